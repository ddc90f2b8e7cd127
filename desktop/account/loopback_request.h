#pragma once
// The request a browser sends to the loopback sign-in listener, read from
// whoever connects: its head under fixed caps, and the redirect's query.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orlavine::desktop {

// Longest request line read; a longer one is dropped without an answer.
inline constexpr std::size_t kMaxRequestLine = 8 * 1024;
// Most header bytes read away after it (browsers send all their cookies for
// the address); more drops the request without an answer.
inline constexpr std::size_t kMaxRequestHeaders = 256 * 1024;

// The head of one request as its bytes arrive: the request line is kept, the
// header lines after it are only counted, since none of them matters here
// (a browser sends every cookie it holds for the address along).
struct RequestHead {
    std::string line;  // with its line end, once complete
    bool line_done = false;
    std::size_t header_bytes = 0;  // header bytes read so far
    std::string tail{};            // the last bytes read, for a blank line split across reads
};

enum class HeadState {
    More,   // the head goes on
    Drop,   // the line or the headers are too long: no answer
    Ready,  // the blank line that ends the head has come; what follows is ignored
};

// Takes the next bytes of a request; however the bytes are split, the state
// reached is the same.
HeadState take_request_bytes(RequestHead& head, std::string_view bytes);

// The values of a redirect's query, taken as they stand (no decoding); a name
// given twice keeps its last value.
struct RedirectQuery {
    std::optional<std::string> state;
    std::optional<std::string> code;
};

// The query of a request line whose target begins with "/done?"; none for any
// other request (answered 404 while the wait goes on).
std::optional<RedirectQuery> redirect_query(std::string_view request_line);

// Both present, the state exactly the expected one, and a code of 1 to 128
// characters of A-Z, a-z, 0-9, "-" and "_".
bool redirect_valid(const RedirectQuery& query, std::string_view expected_state);

}  // namespace orlavine::desktop
