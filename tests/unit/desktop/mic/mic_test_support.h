/*
 * PassThroughUnit copies each frame from input to output and never recommends a volume, so
 * pass_through_processor gives an AudioProcessor whose output is its input. EventLog keeps its
 * events behind one mutex; all() copies them under the lock, and lines() and count() work only on
 * that copy, so they never hold the lock while formatting or counting.
 */
#pragma once
// Shared pieces of the microphone test and finder tests: a processing unit
// that hands its input back unchanged, signals, and a thread-safe log of the
// events a run emitted with the fake clock's time of each.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/audio/audio_processor.h"
#include "platform/fake/fake_clock.h"

namespace orlavine::desktop::test_support {

struct PassThroughUnit : core::ProcessingUnit {
    void set_applied_input_volume(int) override {}
    bool process_frame(std::span<const float, core::processing_frame_samples> in,
                       std::span<float, core::processing_frame_samples> out) override {
        // The spans are both fixed at processing_frame_samples, so the copy always fills out
        // exactly.
        std::copy(in.begin(), in.end(), out.begin());
        return true;
    }
    std::optional<int> recommended_input_volume() override { return std::nullopt; }
};

inline core::AudioProcessor pass_through_processor() {
    return core::audio_processor_new(std::make_unique<PassThroughUnit>());
}

// A 440 Hz tone at 48 kHz, continuing across calls through `phase`.
inline std::vector<float> tone(std::size_t n, float amplitude, std::uint64_t& phase) {
    std::vector<float> out(n);
    for (auto& s : out) {
        // phase counts samples, not radians: at phase 48000 the argument is 2π·440, one second of
        // tone, and the next call carries on from the caller's phase.
        s = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(phase++) / 48000.0));
    }
    return out;
}

inline long long ms_of(platform::fake::FakeClock& clock) {
    // The fake clock's time since its epoch, truncated to whole milliseconds.
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
}

struct LoggedEvent {
    long long at_ms;
    std::string event;
    nlohmann::json payload;
};

class EventLog {
public:
    EventLog() = default;
    // Copies through all(), holding the source's lock while its events are read; the new log gets
    // its own mutex, since a mutex cannot be copied.
    EventLog(const EventLog& other) : events_(other.all()) {}
    void clear() {
        std::lock_guard guard(lock_);
        events_.clear();
    }
    void add(long long at_ms, std::string_view event, const nlohmann::json& payload) {
        std::lock_guard guard(lock_);
        events_.push_back({at_ms, std::string(event), payload});
    }
    std::vector<LoggedEvent> all() const {
        std::lock_guard guard(lock_);
        return events_;
    }
    // "<ms> <event> <detail>" for everything but the traces.
    std::vector<std::string> lines(const std::vector<std::string>& skip = {"mic-wave", "micfind-wave"}) const {
        std::vector<std::string> out;
        for (const auto& e : all()) {
            if (std::find(skip.begin(), skip.end(), e.event) != skip.end()) continue;
            std::string detail;
            // phase wins over kind, and kind over status; a status payload is dumped whole as
            // JSON, and an event with none of these gets no detail, e.g. "120 mic-result good".
            if (e.payload.is_object() && e.payload.contains("phase")) detail = e.payload["phase"].get<std::string>();
            else if (e.payload.is_object() && e.payload.contains("kind")) detail = e.payload["kind"].get<std::string>();
            else if (e.payload.is_object() && e.payload.contains("status")) detail = e.payload.dump();
            out.push_back(std::to_string(e.at_ms) + " " + e.event + (detail.empty() ? "" : " " + detail));
        }
        return out;
    }
    std::size_t count(std::string_view event) const {
        std::size_t n = 0;
        // The comparison adds 0 or 1.
        for (const auto& e : all()) n += e.event == event;
        return n;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex lock_;
    std::vector<LoggedEvent> events_;
};

}  // namespace orlavine::desktop::test_support
