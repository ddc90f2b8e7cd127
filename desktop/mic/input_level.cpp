/*
 * Reads and sets the default input's level and mute through the platform audio layer, and converts
 * between its 0..1 level and the audio processing's 0..255 scale. starting_input_level turns the
 * read state into the processing's first level. LevelFollower then picks, block by block, which
 * recommendations go back through apply_mic_level, which scales down and calls set_input_level.
 */
#include "desktop/mic/input_level.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/lib/diag.h"
#include "desktop/base/i18n.h"
#include "platform/platform.h"

namespace orlavine::desktop {

InputState read_input_state() {
    auto volume = platform::audio().default_input_volume();
    // An unreadable volume leaves both level and mute empty.
    if (!volume) return {};
    return {volume->level, volume->muted};
}

void set_input_level(float level) {
    // Written so that NaN ends at 0 as well.
    const float clamped = level > 0.0F ? (level < 1.0F ? level : 1.0F) : 0.0F;
    if (auto done = platform::audio().set_default_input_level(clamped); !done) diag("input level", done.error());
}

// 255 maps to 1.0, and 128 maps to about 0.502.
void apply_mic_level(std::int32_t level) { set_input_level(static_cast<float>(level) / 255.0F); }

std::pair<std::string, std::string> mic_problem_texts(bool muted, const std::string& name) {
    const std::string title_key = muted ? "desktop.mic.muted.title" : "desktop.mic.silent.title";
    const std::string body_key = muted ? "desktop.mic.muted.text" : "desktop.mic.silent.text";
    // The "Named" variant of the key takes the device name as its `name` parameter.
    std::string body = name.empty() ? translate(body_key) : translate(body_key + "Named", {{"name", name}});
    return {translate(title_key), std::move(body)};
}

std::optional<std::int32_t> starting_input_level(const InputState& state) {
    // An unknown mute counts as not muted, and a muted input gives none, so the follower never
    // steers it.
    if (!state.level || state.muted.value_or(false)) return std::nullopt;
    // E.g. a level of 0.5 gives round(127.5) = 128.
    const double scaled = std::round(static_cast<double>(*state.level) * 255.0);
    std::int32_t whole;
    // NaN and out-of-range values are handled before the cast, because such a cast to int is
    // undefined.
    if (std::isnan(scaled)) {
        whole = 0;
    } else if (scaled >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        whole = std::numeric_limits<std::int32_t>::max();
    } else if (scaled <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        whole = std::numeric_limits<std::int32_t>::min();
    } else {
        whole = static_cast<std::int32_t>(scaled);
    }
    // E.g. 1.2 gives 306, which becomes 255; -0.1 gives -26, which becomes 0.
    return std::clamp(whole, 0, 255);
}

LevelFollower::LevelFollower(std::optional<std::int32_t> start, Clock::time_point now)
    : last_applied_(start), last_time_(now) {}

std::optional<std::int32_t> LevelFollower::after_block(std::optional<std::int32_t> recommended,
                                                       Clock::time_point now) {
    if (!last_applied_ || !recommended || *recommended == *last_applied_) return std::nullopt;
    // The interval counts from the last applied change, or from construction.
    if (now - last_time_ < kMinInterval) return std::nullopt;
    last_time_ = now;
    // Only an applied change is remembered, so a skipped recommendation can still be applied once
    // the interval has passed.
    last_applied_ = recommended;
    return recommended;
}

}  // namespace orlavine::desktop
