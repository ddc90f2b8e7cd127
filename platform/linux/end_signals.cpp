#include "platform/linux/end_signals.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "core/lib/diag.h"

namespace orlavine::platform::linux_backend {

namespace {

constexpr std::array<int, 3> kEndSignals{SIGTERM, SIGINT, SIGHUP};

// Made once and never closed: a handler still running on another thread when
// an instance goes may write to it yet.
int wake_read = -1;
int wake_write = -1;
std::once_flag wake_made;
// The read end while an instance catches the signals.
std::atomic<int> watched{-1};

// Set before the handler is installed, read by the handler.
std::array<std::atomic<bool>, kEndSignals.size()> caught{};
std::array<struct sigaction, kEndSignals.size()> previous{};

static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs a lock-free flag");
std::atomic<bool> requested{false};

struct sigaction default_action() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    return action;
}

// Only async-signal-safe calls from here on.
void on_end_signal(int signal_number) {
    const int saved_errno = errno;
    const struct sigaction fallback = default_action();
    if (!requested.exchange(true)) {
        for (std::size_t i = 0; i < kEndSignals.size(); ++i)
            if (caught[i]) sigaction(kEndSignals[i], &fallback, nullptr);
        const char byte = 1;
        (void)!write(wake_write, &byte, 1);
    } else {
        // A second one that came on another thread before the first one's
        // handler took the handler away: it ends the process. It stays
        // blocked on this thread until the handler returns.
        sigaction(signal_number, &fallback, nullptr);
        raise(signal_number);
    }
    errno = saved_errno;
}

bool ignored(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

EndSignals::EndSignals(std::function<void()> on_end) : on_end_(std::move(on_end)) {
    std::call_once(wake_made, [] {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            diag("signals", std::string("cannot make the wake-up pipe: ") + std::strerror(errno));
            return;
        }
        wake_read = ends[0];
        wake_write = ends[1];
    });
    // Without the pipe the signals keep their actions: the process ends
    // where it stands, as it would without this.
    if (wake_read < 0) return;
    // A wake-up an earlier instance never read is not this one's.
    char scratch[16];
    while (read(wake_read, scratch, sizeof scratch) > 0) {
    }
    requested.store(false);
    watch_ = g_unix_fd_add(wake_read, G_IO_IN, &EndSignals::on_wake, this);
    watched.store(wake_read);

    struct sigaction action {};
    action.sa_handler = &on_end_signal;
    // The other end signals wait while it runs on a thread: by then the
    // handler has given them their default action.
    sigemptyset(&action.sa_mask);
    for (int signal_number : kEndSignals) sigaddset(&action.sa_mask, signal_number);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kEndSignals.size(); ++i) {
        sigaction(kEndSignals[i], nullptr, &previous[i]);
        caught[i] = !ignored(previous[i]);
        if (caught[i].load()) sigaction(kEndSignals[i], &action, nullptr);
    }
}

EndSignals::~EndSignals() {
    watched.store(-1);
    for (std::size_t i = 0; i < kEndSignals.size(); ++i) {
        if (caught[i]) sigaction(kEndSignals[i], &previous[i], nullptr);
        caught[i] = false;
    }
    if (watch_) g_source_remove(watch_);
}

gboolean EndSignals::on_wake(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<EndSignals*>(data);
    char scratch[16];
    while (read(fd, scratch, sizeof scratch) > 0) {
    }
    self->watch_ = 0;
    if (self->on_end_) self->on_end_();
    return G_SOURCE_REMOVE;
}

int end_signal_descriptor() { return watched.load(); }

bool end_signal_caught() { return watched.load() >= 0 && requested.load(); }

}  // namespace orlavine::platform::linux_backend
