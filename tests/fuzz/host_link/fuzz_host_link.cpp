// libFuzzer target for the program's reader of its window host's frames: the
// bytes come over a socket as the host would write them. Whatever they are,
// the reader never throws or crashes; every message it lets through is an
// object no deeper than the bound, within the size limits, that the frame
// check accepts, and the program's reads of its fields never throw.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/api/bounded_json.h"
#include "platform/linux/window_host_link.h"
#include "tests/fuzz/json_oracle.h"

using namespace orlavine::platform::linux_backend;
using nlohmann::json;

namespace {

[[noreturn]] void fail(const char* what) { orlavine::fuzz::fail("host link", what); }

using orlavine::fuzz::depth_of;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
    // The input is small next to the socket's buffer, so it fits at once.
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::write(ends[1], data + sent, size - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(ends[1]);
    HostLink link(ends[0], kHostFrameLimits, check_host_frame);
    while (link.read_available()) {
    }
    for (const auto& message : link.inbox()) {
        if (!message.head.is_object()) fail("a head that is no object");
        if (depth_of(message.head) > orlavine::core::kMaxJsonDepth) fail("a head deeper than the bound");
        if (message.size > 8 + std::size_t{kHostFrameLimits.head} + kHostFrameLimits.body) fail("a frame past the limits");
        if (!check_host_frame(message.head, message.body)) fail("a frame the check refuses");
        // The program's reads of any field, as its handlers make them.
        const auto kind = text_field(message.head, "t");
        (void)integer_field(message.head, "id");
        (void)text_field(message.head, "window");
        (void)text_field(message.head, "name");
        (void)any_field(message.head, "args");
        auto outcome = outcome_from(message.head);
        if (kind == "answer" && !outcome && !message.head.at("error").is_string()) fail("a refusal without its text");
        (void)size_from(any_field(message.head, "value"));
        (void)options_from(any_field(message.head, "args"));
    }
    if (link.open()) fail("the link stays open after the other end closed");
    return 0;
}
