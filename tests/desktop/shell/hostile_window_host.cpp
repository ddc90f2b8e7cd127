// The window host with one hostile turn: when the file named by
// ORLAVINE_HOSTILE_FRAMES exists, it takes the file and writes the bytes in
// it on its link, as a host taken over by a page could, then goes on as the
// real host (or ends at once, for a stream cut in the middle of a frame).
// The file's first line says when: "early" (before it says it is ready) or
// "late <label>" (once window <label> is open), each optionally followed by
// " end", or by " repeat <count> <ms>": the bytes written <count> times,
// <ms> milliseconds apart, while the host does nothing else (a host that
// keeps talking but answers nothing); the file's name with ".sending" added
// appears once the first were written. A host started when the file is gone
// is the plain host.

#include <glib.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/linux/window_host.h"

namespace {

constexpr int kLink = 3;

void write_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::write(kLink, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{kLink, POLLOUT, 0};
            // The program may rightly stop reading a frame it refused.
            if (poll(&p, 1, 2000) <= 0 || (p.revents & (POLLERR | POLLHUP))) return;
        } else {
            return;
        }
    }
}

struct Turn {
    std::string when;
    std::string label;
    bool end = false;
    int repeat = 1;
    int gap_ms = 0;
    std::string sending;  // made once the first bytes were written
    std::string bytes;
};

void play(const Turn& turn) {
    for (int i = 0; i < turn.repeat; ++i) {
        if (i > 0) ::usleep(static_cast<useconds_t>(turn.gap_ms) * 1000);
        write_all(turn.bytes);
        if (i == 0 && !turn.sending.empty()) std::ofstream(turn.sending).put('\n');
    }
    if (turn.end) _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    static Turn turn;
    const char* path = std::getenv("ORLAVINE_HOSTILE_FRAMES");
    if (path && std::filesystem::exists(path)) {
        std::ifstream in(path, std::ios::binary);
        std::string first;
        std::getline(in, first);
        std::istringstream words(first);
        words >> turn.when;
        if (turn.when == "late") words >> turn.label;
        std::string then;
        words >> then;
        turn.end = then == "end";
        if (then == "repeat") {
            words >> turn.repeat >> turn.gap_ms;
            turn.sending = std::string(path) + ".sending";
        }
        turn.bytes.assign(std::istreambuf_iterator<char>(in), {});
        std::filesystem::remove(path);
    }
    return orlavine::platform::linux_backend::window_host_main(
        argc, argv, [](orlavine::platform::linux_backend::GtkShell& shell) {
            if (turn.when == "early") play(turn);
            if (turn.when != "late") return;
            g_timeout_add(
                50,
                [](gpointer data) -> gboolean {
                    auto* s = static_cast<orlavine::platform::linux_backend::GtkShell*>(data);
                    if (!s->has_window(turn.label)) return G_SOURCE_CONTINUE;
                    play(turn);
                    return G_SOURCE_REMOVE;
                },
                &shell);
        });
}
