#pragma once
// The chimes of a dictation: synthesised when asked for and played once on
// the default output device, on a thread of their own, so no caller waits.
// Whether sounds are wanted at all is the caller's business.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/lib/clock.h"
#include "desktop/dictation/cue.h"
#include "platform/audio.h"

namespace orlavine::desktop {

struct CueNote {
    float frequency = 0;  // Hz
    float duration = 0;   // seconds
};

struct CueShape {
    CueNote first;
    CueNote second;
    float amplitude = 0;  // the peak of the sine
};

CueShape cue_shape(Cue cue);

// The cue as one mono sequence at `sample_rate`: both notes, each rising over
// the attack and falling to the note's end, then a short silence.
std::vector<float> synthesize_cue(Cue cue, std::uint32_t sample_rate);

// A synthesised cue as the output stream reads it: the samples are only read,
// the counter of the next sample is the one value both sides change.
struct CueSamples {
    std::vector<float> samples;
    std::atomic<std::uint64_t> next{0};
};

// Fills one interleaved output buffer: every frame takes the next sample (0
// past the end) and writes it, converted to `format`, to all of its
// `channels`. Only formats accepted by `speaker_format_refusal` are written.
void on_cue_data(CueSamples& cue, platform::SampleFormat format, std::uint16_t channels, std::span<std::byte> data);

// Errors of a running output stream: a line on standard error.
void on_speaker_error(const std::string& error);

// "speaker format {}" for an output format the cue cannot be written in;
// empty for 32-bit float and 16- and 32-bit signed integers.
std::string speaker_format_refusal(platform::SampleFormat format);

// How a cue reaches the speakers: the audio host and the clock slept on while
// the cue plays.
struct CuePlayer {
    std::function<platform::Audio&()> audio;
    Clock* clock = nullptr;
};

// The running program's audio host and the real clock.
CuePlayer default_cue_player();

// Synthesises and plays the cue and returns once it is over; a failure is a
// line on standard error and nothing is played.
void play_cue(Cue cue, const CuePlayer& player);
void play_cue(Cue cue);

// Starts `play_cue` on a detached thread of its own and returns at once.
void spawn_cue_player(Cue cue);

}  // namespace orlavine::desktop
