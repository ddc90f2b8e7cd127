/*
 * Reads what a browser sends to the loopback listener: take_request_bytes keeps the request line
 * and counts header bytes up to the blank line under two caps, redirect_query takes state and code
 * from a "/done?" target, and redirect_valid checks them against the expected state.
 */
#include "desktop/account/loopback_request.h"

#include <algorithm>

namespace orlavine::desktop {

namespace {

bool is_code_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The second white-space-separated word of the line, or none.
std::optional<std::string_view> second_word(std::string_view line) {
    // Skips white space, takes a word, and repeats once; none when the line ends first. Example:
    // "GET /done?code=a HTTP/1.1" gives "/done?code=a".
    std::size_t i = 0;
    for (int word = 0; word < 2; ++word) {
        while (i < line.size() && is_space(line[i])) ++i;
        if (i == line.size()) return std::nullopt;
        std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (word == 1) return line.substr(start, i - start);
    }
    return std::nullopt;
}

}  // namespace

HeadState take_request_bytes(RequestHead& head, std::string_view data) {
    if (!head.line_done) {
        const auto end = data.find('\n');
        const std::size_t take = end == std::string_view::npos ? data.size() : end + 1;
        // The cap counts the line with its line end over all reads, so many small reads are
        // refused at the same length as one large read.
        if (head.line.size() + take > kMaxRequestLine) return HeadState::Drop;
        head.line.append(data.substr(0, take));
        if (end == std::string_view::npos) return HeadState::More;
        head.line_done = true;
        data.remove_prefix(take);
        // The line's last two bytes are kept so a blank line right after it is found: "\r\n" plus
        // next bytes "\r\n" makes "\r\n\r\n", which holds "\n\r\n".
        head.tail = head.line.substr(head.line.size() >= 2 ? head.line.size() - 2 : 0);
    }
    // The blank line may begin in the bytes kept from the last read.
    std::string window = head.tail;
    window.append(data);
    std::size_t end = std::string::npos;
    if (auto at = window.find("\n\n"); at != std::string::npos) end = at + 2;
    // Both endings are searched and the earlier taken, so bare "\n" and "\r\n" line ends both
    // work.
    if (auto at = window.find("\n\r\n"); at != std::string::npos) end = std::min(end, at + 3);
    if (end != std::string::npos) {
        // Counted up to the blank line, so that where the reads split the
        // head never changes whether it is taken.
        const std::size_t used = end > head.tail.size() ? end - head.tail.size() : 0;
        head.header_bytes += used;
        return head.header_bytes > kMaxRequestHeaders ? HeadState::Drop : HeadState::Ready;
    }
    head.header_bytes += data.size();
    if (head.header_bytes > kMaxRequestHeaders) return HeadState::Drop;
    head.tail = window.substr(window.size() >= 2 ? window.size() - 2 : 0);
    return HeadState::More;
}

std::optional<RedirectQuery> redirect_query(std::string_view request_line) {
    constexpr std::string_view prefix = "/done?";
    auto target = second_word(request_line);
    if (!target || target->size() <= 5 || !target->starts_with(prefix)) return std::nullopt;
    RedirectQuery query;
    std::string_view rest = target->substr(prefix.size());
    while (true) {
        std::size_t amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        if (std::size_t eq = part.find('='); eq != std::string_view::npos) {
            std::string_view name = part.substr(0, eq);
            // A value runs from the first '=' to the next '&', so "code=a=b" keeps "a=b", which
            // redirect_valid then refuses; a part without '=' is skipped.
            std::string value(part.substr(eq + 1));
            if (name == "state") query.state = std::move(value);
            if (name == "code") query.code = std::move(value);
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return query;
}

bool redirect_valid(const RedirectQuery& query, std::string_view expected_state) {
    if (!query.state || !query.code) return false;
    if (*query.state != expected_state) return false;
    const std::string& code = *query.code;
    return !code.empty() && code.size() <= 128 && std::ranges::all_of(code, is_code_char);
}

}  // namespace orlavine::desktop
