#pragma once
// The service client: who is calling (ApiClient), the JSON calls, the bare GET
// and the decoding of every answer into JSON or an ApiError. All calls block
// the calling thread for at most their time-out and never retry.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/api/api_error.h"
#include "core/api/http.h"

namespace orlavine::core {

// The operating-system name in the user agent and the client record.
inline constexpr std::string_view kOsName = "Linux";
// The service base URL built into the program.
inline constexpr std::string_view kServiceBaseUrl = ORLAVINE_SERVICE_URL;

struct ApiClient {
    std::string base_url;  // scheme and host, no path; trailing "/" ignored
    std::string ext_version;
    std::string device_id;
    std::string ui_lang;
    std::optional<std::string> token;  // absent when signed out
    std::string_view os = kOsName;
};

// Time-outs of the calls, whole exchange each. Tests shorten them.
struct ApiTiming {
    std::chrono::milliseconds json_call{std::chrono::seconds(20)};
    std::chrono::milliseconds upload{std::chrono::seconds(35)};
};

// Time-outs of the two bare GETs, for their callers.
inline constexpr std::chrono::seconds kWarmupTimeout{5};
inline constexpr std::chrono::seconds kUninstallReportTimeout{8};

// "Orlavine-Desktop/{ext_version} ({os})"
std::string user_agent(const ApiClient& client);

// The base URL without its trailing "/" characters, followed by the path.
std::string api_url(std::string_view base_url, std::string_view path);

// Status and body text of an answer.
struct ReplyText {
    std::uint16_t status = 0;
    std::string text;
};

// Transport failure → Network with its description. Otherwise the status and
// the body as UTF-8 text; an unreadable, oversized or non-UTF-8 body reads as
// the empty text.
std::expected<ReplyText, ApiError> read_reply(HttpOutcome outcome);

// 2xx → the body as JSON (null when it is not JSON or nested deeper than
// kMaxJsonDepth); other statuses → Server.
std::expected<nlohmann::json, ApiError> decode_reply(std::uint16_t status, std::string_view text);

// read_reply then decode_reply.
std::expected<nlohmann::json, ApiError> finish_reply(HttpOutcome outcome);

// POST of the body as compact JSON with sorted keys.
std::expected<nlohmann::json, ApiError> post_json(const ApiClient& client, std::string_view path,
                                                  const nlohmann::json& body,
                                                  const ApiTiming& timing = {});

std::expected<nlohmann::json, ApiError> get_json(const ApiClient& client, std::string_view path,
                                                 const ApiTiming& timing = {});

// GET with only the User-Agent header; returns the status as soon as the head
// arrived (the body is never read), or the transport failure's description.
std::expected<std::uint16_t, std::string> get_bare(const ApiClient& client, std::string_view path,
                                                   std::chrono::milliseconds timeout);

// The client headers of post_json/get_json/transcribe_upload, in order:
// User-Agent, X-Orlavine-Device-Id, then Authorization when signed in.
std::vector<HttpHeader> client_headers(const ApiClient& client);

}  // namespace orlavine::core
