/*
 * A mutex-guarded deque, shared through a shared_ptr, links Sender and Receiver: senders push and
 * notify, and the receiver waits on the condition variable. The core counts live senders and
 * records whether the receiver lives. The last Sender to go wakes the receiver so it can drain
 * what is left and then see the end, and a Receiver going away makes later sends fail and drops
 * queued values. make_channel starts each pair with the sender count already at 1.
 */
#pragma once
// One channel type for every hand-over between threads: unbounded, many
// senders, one receiver. It closes for the receiver when the last sender is
// gone, and sends fail once the receiver is gone.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orlavine {

// Timeout: nothing arrived in time; Empty: nothing queued but senders remain; Disconnected: no
// senders and nothing queued, or an empty receiver handle.
enum class RecvError { Timeout, Empty, Disconnected };

namespace detail {
template <typename T>
struct ChannelCore {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<T> queue;
    // Starts at 1 for the Sender that make_channel builds; copies add to it, moves do not.
    std::size_t senders = 1;
    bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
public:
    Sender() = default;
    // Does not add to senders, so only make_channel should call it, since the count already
    // includes this sender.
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Sender(const Sender& other) : core_(other.core_) { add_ref(); }
    // The moved-from sender is left empty, so its release does nothing and the count stays
    // unchanged.
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            // Releasing the old channel first may wake its receiver if this was its last sender.
            release();
            core_ = other.core_;
            add_ref();
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // False when the receiver is gone (or this sender is empty); the value is dropped.
    bool send(T value) const {
        if (!core_) return false;
        {
            std::lock_guard guard(core_->lock);
            if (!core_->receiver_alive) return false;
            core_->queue.push_back(std::move(value));
        }
        // Notifying after unlocking lets the woken receiver take the mutex without waiting for it.
        core_->ready.notify_one();
        return true;
    }

    explicit operator bool() const { return static_cast<bool>(core_); }

private:
    void add_ref() {
        if (!core_) return;
        std::lock_guard guard(core_->lock);
        ++core_->senders;
    }
    void release() {
        if (!core_) return;
        bool last;
        {
            std::lock_guard guard(core_->lock);
            last = --core_->senders == 0;
        }
        // notify_all wakes any blocked recv so that it sees senders == 0.
        if (last) core_->ready.notify_all();
        core_.reset();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // Blocks until a value arrives; none once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        if (!core_) return std::nullopt;
        std::unique_lock guard(core_->lock);
        // Values still queued are delivered before the end is reported, even after every sender is
        // gone.
        core_->ready.wait(guard, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return take(guard);
    }

    template <typename Rep, typename Period>
    std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        if (!core_) return std::unexpected(RecvError::Disconnected);
        std::unique_lock guard(core_->lock);
        bool woke = core_->ready.wait_for(guard, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
        // wait_for returns the predicate's value, so false means the time passed with nothing
        // queued and senders remaining.
        if (!woke) return std::unexpected(RecvError::Timeout);
        if (auto value = take(guard)) return std::move(*value);
        return std::unexpected(RecvError::Disconnected);
    }

    std::expected<T, RecvError> try_recv() {
        if (!core_) return std::unexpected(RecvError::Disconnected);
        std::unique_lock guard(core_->lock);
        if (auto value = take(guard)) return std::move(*value);
        return std::unexpected(core_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
    }

    explicit operator bool() const { return static_cast<bool>(core_); }

private:
    // The lock parameter is unused; it only requires callers to hold core_->lock.
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (core_->queue.empty()) return std::nullopt;
        T value = std::move(core_->queue.front());
        core_->queue.pop_front();
        return value;
    }
    void release() {
        if (!core_) return;
        std::deque<T> dropped;
        {
            std::lock_guard guard(core_->lock);
            core_->receiver_alive = false;
            // Queued values are moved out under the lock and destroyed after it is released, when
            // dropped leaves scope.
            dropped.swap(core_->queue);
        }
        core_.reset();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace orlavine
