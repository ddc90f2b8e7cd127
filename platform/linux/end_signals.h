#pragma once
// The signals that ask a program to end (SIGTERM from a session's end or
// `kill`, SIGINT, SIGHUP) taken as a request on the GTK loop's thread, so
// that the program can end the way its own Quit does instead of where it
// stands.
//
// The handler itself only notes the signal and wakes the loop through a
// pipe: it may run on any thread of the process (the kernel picks one that
// does not block the signal), and threads started before it was installed
// need nothing of their own for it. Its first run gives the signals their
// default action back, so that a second one ends the process at once even
// while the program is busy ending (the loop may have stopped already).

#include <glib.h>

#include <functional>

namespace orlavine::platform::linux_backend {

class EndSignals {
public:
    // Catches the signals and calls `on_end` once, on the thread of GLib's
    // default main context, for the first one. A signal the process was
    // started with ignored (a hangup under nohup) stays ignored. One
    // instance at a time in a process.
    explicit EndSignals(std::function<void()> on_end);
    // Gives the signals back the actions they had before: from then on one
    // ends the process as it would have without this.
    ~EndSignals();
    EndSignals(const EndSignals&) = delete;
    EndSignals& operator=(const EndSignals&) = delete;

private:
    static gboolean on_wake(gint fd, GIOCondition condition, gpointer data);

    std::function<void()> on_end_;
    guint watch_ = 0;
};

// Readable from a signal to end until the loop has taken it (then the
// program is on its way out), -1 while no EndSignals catches them: a wait on
// the loop's thread watches it, without reading it, to give up at once
// instead of holding the quit up.
int end_signal_descriptor();

// Whether a signal to end has come while an EndSignals catches them, from
// the moment its handler runs, before the loop has taken it. Callable from
// any thread.
bool end_signal_caught();

}  // namespace orlavine::platform::linux_backend
