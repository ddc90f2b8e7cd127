#pragma once
// Sign-in with Google in the person's own browser. The program listens on the
// loopback address for the one redirect that ends the service's Google pages
// (RFC 8252), checks that it carries this sign-in's state, exchanges the code
// together with the PKCE verifier (RFC 7636) for a session, and only then
// tells the browser that the person is signed in.
//
// This is the one place the program listens on a socket for a browser: only
// 127.0.0.1 is bound, every request is read with a time limit and a size cap,
// and nothing from the request reaches anything but the fixed checks below.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/api/api_client.h"
#include "core/api/api_error.h"
#include "core/api/records.h"
#include "desktop/account/loopback_request.h"
#include "desktop/base/i18n.h"

namespace orlavine::desktop {

struct LoopbackTiming {
    // A sign-in that got no redirect by then ends as cancelled.
    std::chrono::milliseconds give_up{std::chrono::seconds(600)};
    // The whole head of one request (request line and headers) must arrive
    // within this time, or the connection is dropped without an answer.
    std::chrono::milliseconds request_read{std::chrono::seconds(5)};
    core::ApiTiming api{};
};

// Connections read at the same time; when more come, the one that has waited
// longest is dropped.
inline constexpr std::size_t kMaxOpenRequests = 128;

// "&" → "&amp;", "<" → "&lt;", ">" → "&gt;"; nothing else changes.
std::string html_escape(std::string_view text);

// The whole answer: status line, the fixed headers and the body.
std::string http_response(int status, std::string_view body);

// The pages the browser is left with; the texts are escaped here.
std::string success_page(std::string_view title, std::string_view text);
std::string failure_page(std::string_view title, std::string_view text);

// The start page of the service's Google sign-in, for a listener at `port`.
std::string google_start_address(const core::ApiClient& client, std::uint16_t port, std::string_view state,
                                 std::string_view challenge);

class SignInTicket;

// The sign-in that waits for its redirect, at most one at a time. A new
// sign-in replaces the waiting one, which then ends at once as cancelled.
class LoopbackSignins {
public:
    // The waiting sign-in's listener port; 0 when none waits.
    std::uint16_t port() const { return port_.load(); }

    // Ends the waiting sign-in (it answers "cancelled"); nothing when none waits.
    void cancel();

    // For a sign-in that starts waiting on `port`: stores the port and ends
    // the one that waited before.
    std::shared_ptr<SignInTicket> begin(std::uint16_t port);
    // For a sign-in that stops waiting: clears the port only while it is still
    // this sign-in's, so an older sign-in never clears a newer one's.
    void end(const std::shared_ptr<SignInTicket>& ticket);

private:
    std::atomic<std::uint16_t> port_{0};
    std::mutex mutex_;  // guards current_ only; held for no system call
    std::shared_ptr<SignInTicket> current_;
};

// The process's sign-in (never destroyed: detached work may outlive main).
LoopbackSignins& loopback_signins();

// What a sign-in reaches outside itself. The running program fills them with
// its real pieces; tests with recorders and a fake service.
struct GoogleSignInPorts {
    std::function<core::ApiClient()> client;
    std::function<std::expected<void, std::string>(const std::string& address)> open_page;
    // Turns the exchanged session into the signed-in state.
    std::function<void(const core::SignedIn& signed_in)> complete;
    // Brings the settings window to the front when it exists.
    std::function<void()> focus_settings;
    std::function<std::string(std::string_view key, const TranslationArgs& args)> translate;
    std::function<std::string(const core::ApiError& error)> map_error;
};

// The blocking work of `google_sign_in`: the user object of the session, or
// the text to show ("cancelled" when the wait was ended by a cancel, a newer
// sign-in or the time limit).
std::expected<nlohmann::json, std::string> google_sign_in(LoopbackSignins& signins, const GoogleSignInPorts& ports,
                                                          const LoopbackTiming& timing = {});

// The running program's pieces.
GoogleSignInPorts default_google_sign_in_ports();

}  // namespace orlavine::desktop
