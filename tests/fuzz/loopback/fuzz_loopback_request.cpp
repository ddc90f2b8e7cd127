// libFuzzer target for what anything that connects sends the loopback
// sign-in listener: the request head, read in pieces, and the redirect's
// query. The first byte chooses the size of the pieces; the rest is the
// request. Oracles: the outcome and the kept line never depend on how the
// bytes were split, the kept line stays under its cap, and a redirect is
// valid exactly when its code is well formed and its state is the one asked.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "desktop/account/loopback_request.h"

using namespace orlavine::desktop;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "loopback request fuzz: %s\n", what);
    std::abort();
}

bool well_formed_code(const std::string& code) {
    if (code.empty() || code.size() > 128) return false;
    for (char c : code) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = std::size_t{data[0]} % 64 + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    RequestHead whole;
    const HeadState at_once = take_request_bytes(whole, bytes);
    RequestHead split;
    HeadState in_pieces = HeadState::More;
    for (std::size_t at = 0; at < bytes.size() && in_pieces == HeadState::More; at += piece)
        in_pieces = take_request_bytes(split, bytes.substr(at, piece));
    if (at_once != in_pieces) fail("the outcome depends on how the bytes were split");
    if (whole.line.size() > kMaxRequestLine) fail("the kept line is longer than its cap");
    if (at_once == HeadState::Ready && whole.line != split.line) fail("the kept line depends on the split");
    if (at_once != HeadState::Ready) return 0;

    const std::string_view line = std::string_view(whole.line).substr(0, whole.line.find('\n'));
    auto query = redirect_query(line);
    if (!query) return 0;
    const std::string asked = query->state.value_or("state");
    const bool expected = query->state && query->code && well_formed_code(*query->code);
    if (redirect_valid(*query, asked) != expected) fail("validity differs from the rule");
    if (redirect_valid(*query, asked + "x")) fail("another state was accepted");
    return 0;
}
