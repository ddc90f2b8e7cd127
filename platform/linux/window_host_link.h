#pragma once
// The line between the program and its window host: messages over a stream
// socket, each a JSON head with an optional body of raw bytes (an embedded
// file, an icon). Both ends use it on their event-loop thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.h"

namespace orlavine::platform::linux_backend {

struct HostMessage {
    nlohmann::json head;  // always an object
    std::string body;
    std::size_t size = 0;  // of the whole frame, as it came
};

// What one end takes from the other before it counts the stream as broken.
struct FrameLimits {
    std::uint32_t head = 256u << 20;
    std::uint32_t body = 256u << 20;
    // Received and not taken yet, all messages together.
    std::size_t queued = std::size_t{1} << 30;
};

// The largest head the host may send. Its frames are the pages' command
// calls (a feedback text of 2,000 characters is the longest, about 12 KiB
// with every character escaped), window events and short answers, so a
// head beyond this is no frame of a working host.
inline constexpr std::uint32_t kMaxHostHead = 64u << 10;
// What the program takes from its host: the head above, never a body, and a
// backlog that a host flooding the program cannot grow without bound.
inline constexpr FrameLimits kHostFrameLimits{kMaxHostHead, 0, std::size_t{16} << 20};

// Whether a received head (an object) and body make a message this end
// understands; the error says what is wrong with it.
using FrameCheck = std::function<std::expected<void, std::string>(const nlohmann::json& head, std::string_view body)>;

// The program's check of every frame from its host: a known kind, each of
// its fields of the type that kind needs.
std::expected<void, std::string> check_host_frame(const nlohmann::json& head, std::string_view body);

class HostLink {
public:
    // Takes the socket, which it makes non-blocking and closes at the end.
    // A frame beyond `limits`, no JSON object or deeper than a service
    // answer may be, or one `check` refuses, breaks the link.
    explicit HostLink(int fd, FrameLimits limits = {}, FrameCheck check = {});
    ~HostLink();
    HostLink(const HostLink&) = delete;
    HostLink& operator=(const HostLink&) = delete;

    int fd() const { return fd_; }
    // True until the other end went away or the stream broke.
    bool open() const { return open_; }
    // Why the stream broke when the other end sent something wrong; empty
    // while it is open or when it merely ended.
    const std::string& fault() const { return fault_; }

    // Writes a whole message, waiting at most `timeout` for room: a peer
    // that stopped reading breaks the link instead of stopping this end.
    bool send(const nlohmann::json& head, std::string_view body = {},
              std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

    // Reads what arrived without waiting and queues the whole messages.
    // False once the other end closed or the stream cannot be read.
    bool read_available();

    // The messages received and not taken yet, oldest first.
    std::deque<HostMessage>& inbox() { return inbox_; }

    // Waits for a message `wanted` accepts and takes it out of the inbox,
    // giving up `timeout` after the call, whatever else came meanwhile.
    // Meanwhile `serve` may take messages that must be answered for the
    // other end to go on (true when it took one); the rest stay queued in
    // order. It gives up at once, too, when `give_up` (a descriptor, -1 for
    // none) turns readable; that one is not read.
    std::expected<HostMessage, std::string> wait_for(const std::function<bool(const HostMessage&)>& wanted,
                                                     const std::function<bool(HostMessage&)>& serve,
                                                     std::chrono::milliseconds timeout, int give_up = -1);

private:
    void parse();
    void broken(std::string fault = {});

    int fd_;
    FrameLimits limits_;
    FrameCheck check_;
    bool open_ = true;
    std::string fault_;
    // At least what the inbox holds: counted as messages arrive, counted
    // again only when it passes the limit.
    std::size_t queued_ = 0;
    std::string incoming_;
    std::deque<HostMessage> inbox_;
};

// Fields of a received head, read without throwing: a text ("" when absent
// or of another type), an integer, a flag (`otherwise` unless a boolean).
std::string text_field(const nlohmann::json& head, const char* name);
std::optional<std::int64_t> integer_field(const nlohmann::json& head, const char* name);
bool flag_field(const nlohmann::json& head, const char* name, bool otherwise = false);
// The field itself, null when absent.
nlohmann::json any_field(const nlohmann::json& head, const char* name);

// The shapes of the shell's records in the host's messages.
nlohmann::json size_json(const std::optional<Size>& size);
std::optional<Size> size_from(const nlohmann::json& value);
nlohmann::json monitor_json(const MonitorInfo& monitor);
MonitorInfo monitor_from(const nlohmann::json& value);
nlohmann::json options_json(const WindowOptions& options);
WindowOptions options_from(const nlohmann::json& value);
// An outcome as the answers to window operations and to the pages' calls
// carry it: message `type` for request `id`.
nlohmann::json outcome_json(std::string_view type, std::int64_t id,
                            const std::expected<nlohmann::json, std::string>& outcome);
std::expected<nlohmann::json, std::string> outcome_from(const nlohmann::json& head);

}  // namespace orlavine::platform::linux_backend
