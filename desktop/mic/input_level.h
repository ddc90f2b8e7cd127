#pragma once
// The system's default input: its level and mute read and set, the notices of
// a muted or silent microphone, and the rule by which a recording lets the
// audio processing steer the level.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace orlavine::desktop {

// The default input's level (0..1) and mute flag, each absent when unreadable.
struct InputState {
    std::optional<float> level;
    std::optional<bool> muted;
};

InputState read_input_state();

// Clamps to 0..1 (NaN counts as 0) and sets the default input's level;
// failures are written to standard error and the level stays as it was.
void set_input_level(float level);

// A thread body: sets the level of the audio processing's 0..255 scale.
void apply_mic_level(std::int32_t level);

// (title, body) of the notice for a muted or a silent microphone, translated;
// the body names the device when `name` is not empty.
std::pair<std::string, std::string> mic_problem_texts(bool muted, const std::string& name);

// The audio processing's starting level from the default input's state: none
// when the level is unknown or the input is muted.
std::optional<std::int32_t> starting_input_level(const InputState& state);

// When a recording from the default input hands the audio processing's
// recommended level to the system: at most every 500 ms, and only a change.
class LevelFollower {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kMinInterval{500};

    // `start` is the level the processing started with (none: never follow).
    LevelFollower(std::optional<std::int32_t> start, Clock::time_point now);

    // After a processed block: the level to apply now, if any. A change inside
    // the interval is neither applied nor remembered.
    std::optional<std::int32_t> after_block(std::optional<std::int32_t> recommended, Clock::time_point now);

private:
    std::optional<std::int32_t> last_applied_;
    Clock::time_point last_time_;
};

}  // namespace orlavine::desktop
