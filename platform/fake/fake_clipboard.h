#pragma once
// A clipboard in memory. It records every call of the program with the time
// of the clock it was given, plays scripted failures, and lets a test play
// another program that copies something or pastes (fetches the text) at a
// given time.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/lib/clock.h"
#include "platform/clipboard.h"

namespace orlavine::platform::fake {

class FakeClipboard final : public Clipboard {
public:
    enum class Op { read, write_text, write_image, clear, hand_to_manager };
    struct Call {
        Op op;
        ClipboardContent content;          // what was written (writes only)
        bool keep_out_of_history = false;  // write_text only
        Clock::time_point at;
    };

    // Calls are stamped with this clock's time (a default time without one).
    void set_clock(Clock* clock) {
        std::lock_guard guard(lock_);
        clock_ = clock;
    }
    // The next call of that kind fails with this error; queued per kind. A
    // failed write leaves the clipboard as it was.
    void fail_next(Op op, std::string error) {
        std::lock_guard guard(lock_);
        failures_[static_cast<int>(op)].push_back(std::move(error));
    }
    // Another program copies: the clipboard holds its content from now on.
    void copy_by_other_program(ClipboardContent content) {
        std::lock_guard guard(lock_);
        content_ = std::move(content);
        own_ = false;
    }

    // Another program takes the text as text at that time of the clock: from
    // then on `text_fetches` counts it.
    void fetch_text_at(Clock::time_point at) {
        std::lock_guard guard(lock_);
        fetch_times_.push_back(at);
    }

    std::vector<Call> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }
    ClipboardContent content() const {
        std::lock_guard guard(lock_);
        return content_;
    }
    // Whether the current content was written with the history mark.
    bool kept_out_of_history() const {
        std::lock_guard guard(lock_);
        return out_of_history_;
    }

    std::expected<ClipboardContent, std::string> read() override {
        std::lock_guard guard(lock_);
        record(Op::read, {}, false);
        if (auto error = take_failure(Op::read)) return std::unexpected(*error);
        return content_;
    }
    std::expected<void, std::string> write_text(const std::string& text, bool keep_out_of_history) override {
        return write(Op::write_text, text, keep_out_of_history);
    }
    std::expected<void, std::string> write_image(const ClipboardImage& image) override {
        return write(Op::write_image, image, false);
    }
    std::expected<void, std::string> clear() override {
        return write(Op::clear, std::monostate{}, false);
    }
    bool holds_own_write() override {
        std::lock_guard guard(lock_);
        return own_;
    }
    std::uint64_t text_fetches() override {
        std::lock_guard guard(lock_);
        auto now = clock_ ? clock_->now() : Clock::time_point{};
        return static_cast<std::uint64_t>(
            std::count_if(fetch_times_.begin(), fetch_times_.end(), [&](auto at) { return at <= now; }));
    }
    void hand_to_manager(std::chrono::milliseconds) override {
        std::lock_guard guard(lock_);
        record(Op::hand_to_manager, {}, false);
    }

private:
    std::expected<void, std::string> write(Op op, ClipboardContent content, bool keep_out_of_history) {
        std::lock_guard guard(lock_);
        record(op, content, keep_out_of_history);
        if (auto error = take_failure(op)) return std::unexpected(*error);
        // An emptied clipboard holds nothing of ours any more.
        own_ = op != Op::clear;
        out_of_history_ = keep_out_of_history;
        content_ = std::move(content);
        return {};
    }
    void record(Op op, ClipboardContent content, bool keep_out_of_history) {
        calls_.push_back({op, std::move(content), keep_out_of_history, clock_ ? clock_->now() : Clock::time_point{}});
    }
    std::optional<std::string> take_failure(Op op) {
        auto& queue = failures_[static_cast<int>(op)];
        if (queue.empty()) return std::nullopt;
        auto error = std::move(queue.front());
        queue.pop_front();
        return error;
    }

    mutable std::mutex lock_;
    Clock* clock_ = nullptr;
    ClipboardContent content_;
    bool own_ = false;
    bool out_of_history_ = false;
    std::deque<std::string> failures_[5];
    std::vector<Clock::time_point> fetch_times_;
    std::vector<Call> calls_;
};

}  // namespace orlavine::platform::fake
