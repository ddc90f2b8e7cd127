#pragma once
// Every thread of the program starts here. A thread owns its inputs (a
// move-only body), carries a short name that says which thread it was, and a
// thread the system refuses is not something the program can carry on
// without: the one fatal path below ends the process.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace orlavine {

using ThreadBody = std::move_only_function<void()>;

// Starts `body` on a new detached thread. Stops the program with
// "failed to spawn thread: <what>" when the system refuses one.
void spawn_detached(std::string_view what, ThreadBody body);

// A started thread that is waited for, or let go: destroying or overwriting
// it without join leaves the thread running on by itself.
class JoinableThread {
public:
    JoinableThread();
    JoinableThread(JoinableThread&& other) noexcept;
    JoinableThread& operator=(JoinableThread&& other) noexcept;
    ~JoinableThread();

    bool joinable() const { return handle_ != nullptr; }
    // Waits for the body to return. Does nothing on a thread already joined.
    void join();

private:
    friend JoinableThread spawn_joinable(std::string_view what, ThreadBody body, std::size_t stack_bytes);
    struct Handle;
    void let_go();

    std::unique_ptr<Handle> handle_;
};

// Starts `body` on a new thread to be joined, with a stack of `stack_bytes`
// (0: the system's default). A refusal stops the program with "failed to
// spawn thread: <what>", or, for a thread given its own stack size, "unable to
// create thread with <N>MiB stack: <what>".
JoinableThread spawn_joinable(std::string_view what, ThreadBody body, std::size_t stack_bytes = 0);

}  // namespace orlavine
