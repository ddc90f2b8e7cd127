#pragma once
// The shared HTTPS agent: one blocking exchange per call on a process-wide
// libcurl setup made on first use. Answers with any status are answers (4xx and
// 5xx are not transport failures). HTTP/1.1, at most 10 redirects over http(s)
// (never from https down to http), idle connections reused and dropped after
// 15 s, gzip answers decoded, proxies from the usual environment variables,
// TLS verified against the built-in roots only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlavine::core {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method;  // "GET" or "POST"
    std::string url;
    std::vector<HttpHeader> headers;  // sent in this order
    std::optional<std::string> body;  // sent as raw bytes when present
    // Limit for the whole exchange, from name resolution to the end of the body
    // (or of the head when head_only).
    std::chrono::milliseconds timeout{20000};
    // Stop after the answer head: the body is never read and the connection is
    // dropped at once.
    bool head_only = false;
};

// The largest answer body that is read; a longer one counts as unreadable.
inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;

struct HttpAnswer {
    std::uint16_t status = 0;
    std::string body;
    // False when the head arrived but the body did not read completely (broken
    // connection, over kMaxBodyBytes, time-out, damaged gzip). body is then empty.
    bool body_complete = true;
};

// The outcome of one exchange: the answer, or the transport failure's
// description (also for a request that could not be built).
using HttpOutcome = std::expected<HttpAnswer, std::string>;

HttpOutcome http_exchange(const HttpRequest& request);

// True when the text may stand as an HTTP header value: no control characters
// other than horizontal tab.
bool valid_header_value(std::string_view value);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool valid_utf8(std::string_view bytes);

}  // namespace orlavine::core
