/*
 * Starts threads through pthreads so that a stack size can be set: start hands a heap-owned body
 * to run_body, which frees it when done, and turns any refusal into one fatal message.
 * spawn_detached discards the thread handle; spawn_joinable wraps it in a JoinableThread, whose
 * join waits and whose destruction or overwriting detaches.
 */
#include "core/lib/spawn.h"

#include <pthread.h>

#include <memory>
#include <string>

#include "core/lib/fatal.h"

namespace orlavine {

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// The one place where a refused thread ends the program.
[[noreturn]] void refused(std::string_view what, std::size_t stack_bytes) {
    std::string text;
    // A size of 8388608 reads "unable to create thread with 8MiB stack"; 1000 reads "with a 1000
    // byte stack".
    if (stack_bytes == 0) {
        text = "failed to spawn thread";
    } else if (stack_bytes % kMiB == 0) {
        text = "unable to create thread with " + std::to_string(stack_bytes / kMiB) + "MiB stack";
    } else {
        text = "unable to create thread with a " + std::to_string(stack_bytes) + " byte stack";
    }
    fatal(text + ": " + std::string(what));
}

// An exception leaving the body ends the program, as it would on a std::thread.
void* run_body(void* arg) noexcept {
    std::unique_ptr<ThreadBody> body(static_cast<ThreadBody*>(arg));
    (*body)();
    return nullptr;
}

pthread_t start(std::string_view what, ThreadBody body, std::size_t stack_bytes, bool detached) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) refused(what, stack_bytes);
    // Each later step runs only while rc is 0, so the first failure skips the rest; the attribute
    // is destroyed whether or not creation succeeded.
    int rc = 0;
    if (detached) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A size below the system's minimum makes pthread_attr_setstacksize fail, and that failure
    // ends in refused.
    if (rc == 0 && stack_bytes != 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
    auto owned = std::make_unique<ThreadBody>(std::move(body));
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, run_body, owned.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) refused(what, stack_bytes);
    owned.release();  // the thread frees it
    return thread;
}

}  // namespace

void spawn_detached(std::string_view what, ThreadBody body) { start(what, std::move(body), 0, true); }

struct JoinableThread::Handle {
    pthread_t thread;
};

JoinableThread spawn_joinable(std::string_view what, ThreadBody body, std::size_t stack_bytes) {
    JoinableThread thread;
    // Built with new: clang before 16 cannot make_unique an aggregate (the fuzz build).
    thread.handle_.reset(new JoinableThread::Handle{start(what, std::move(body), stack_bytes, false)});
    return thread;
}

JoinableThread::JoinableThread() = default;

JoinableThread::JoinableThread(JoinableThread&& other) noexcept = default;

JoinableThread& JoinableThread::operator=(JoinableThread&& other) noexcept {
    if (this != &other) {
        let_go();
        handle_ = std::move(other.handle_);
    }
    return *this;
}

JoinableThread::~JoinableThread() { let_go(); }

void JoinableThread::join() {
    if (!handle_) return;
    // Resetting handle_ after the join makes a second join do nothing and keeps the destructor
    // from detaching the thread.
    pthread_join(handle_->thread, nullptr);
    handle_.reset();
}

void JoinableThread::let_go() {
    if (!handle_) return;
    pthread_detach(handle_->thread);
    handle_.reset();
}

}  // namespace orlavine
