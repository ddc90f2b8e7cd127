/*
 * Synthesises a two-note chime as mono float samples at the output device's own rate and plays it
 * once. The stream's callback pulls samples from a shared CueSamples through its atomic counter
 * and writes each one, converted, to every channel, while the playing thread sleeps for the cue's
 * length plus a margin and then destroys the stream. Formats other than 32-bit float and 16- or
 * 32-bit signed integer are refused before a stream is built, and every failure ends as a
 * diagnostic line.
 */
#include "desktop/dictation/sound_cues.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <expected>
#include <limits>
#include <memory>
#include <utility>

#include "core/lib/diag.h"
#include "core/lib/spawn.h"
#include "platform/platform.h"

namespace orlavine::desktop {

using platform::SampleFormat;

namespace {

constexpr float kAttackSeconds = 0.012F;
constexpr float kSilenceSeconds = 0.02F;
constexpr float kTwoPi = 6.2831855F;
// Past the cue's own length, so the device has played it before the stream goes.
constexpr auto kPlayMargin = std::chrono::milliseconds(80);

// A count of whole samples: truncated, and nothing for a negative value.
std::uint64_t whole_samples(float value) {
    // The negated comparison makes NaN, zero and negative values all give 0; 48000 Hz times the
    // 0.012 s attack gives 576.
    if (!(value > 0.0F)) return 0;
    return static_cast<std::uint64_t>(value);
}

// A sine whose envelope rises linearly from 0 to `amplitude` over `attack` samples, then falls
// linearly toward 0 at the note's last sample: at 48000 Hz a 0.10 s note is 4800 samples, 576
// rising and 4224 falling. Time counts from the note's own first sample, so each note starts at
// phase 0.
void append_note(std::vector<float>& out, const CueNote& note, float amplitude, float rate, std::uint64_t attack) {
    const std::uint64_t n = whole_samples(note.duration * rate);
    if (n == 0) return;
    const float w = note.frequency * kTwoPi;
    const float attack_f = static_cast<float>(attack);
    // Only read where i >= attack, so at least 1 there.
    const float release = static_cast<float>(n - std::min(n, attack));
    for (std::uint64_t i = 0; i < n; ++i) {
        const float fi = static_cast<float>(i);
        const float envelope =
            i < attack ? (amplitude * fi) / attack_f : (1.0F - (fi - attack_f) / release) * amplitude;
        out.push_back(std::sin((fi / rate) * w) * envelope);
    }
}

// 2147483520 is the largest float below 2^31, so anything above it saturates to INT32_MAX instead
// of an out-of-range cast; -1.0 lands exactly on INT32_MIN, and NaN gives 0.
std::int32_t to_i32(float x) {
    const float v = x * 2147483648.0F;
    if (std::isnan(v)) return 0;
    if (v > 2147483520.0F) return std::numeric_limits<std::int32_t>::max();
    if (v < -2147483648.0F) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// 1.0 gives 32767 and -1.0 gives -32767; NaN is turned into 0 first because the clamp would pass
// it through.
std::int16_t to_i16(float x) {
    const float v = x * 32767.0F;
    if (std::isnan(v)) return 0;
    return static_cast<std::int16_t>(std::clamp(v, -32768.0F, 32767.0F));
}

// Each frame claims one sample index by fetch_add, so the counter keeps rising past the end and
// those frames get silence. Relaxed order suffices: the samples are all written before the stream
// exists, and only the counter changes. Bytes after the last whole frame are left as they were.
template <typename T, typename Convert>
void fill_frames(CueSamples& cue, std::uint16_t channels, std::span<std::byte> data, Convert convert) {
    const std::size_t frame_bytes = sizeof(T) * channels;
    // Zero channels would make the division below a division by zero.
    if (frame_bytes == 0) return;
    const std::size_t frames = data.size() / frame_bytes;
    std::byte* at = data.data();
    for (std::size_t f = 0; f < frames; ++f) {
        const std::uint64_t k = cue.next.fetch_add(1, std::memory_order_relaxed);
        const T value = convert(k < cue.samples.size() ? cue.samples[k] : 0.0F);
        for (std::uint16_t c = 0; c < channels; ++c, at += sizeof(T)) std::memcpy(at, &value, sizeof(T));
    }
}

std::string_view format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I24: return "I24";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U24: return "U24";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
        case SampleFormat::DsdU8: return "DsdU8";
        case SampleFormat::DsdU16: return "DsdU16";
        case SampleFormat::DsdU32: return "DsdU32";
    }
    return "unknown";
}

// Steps up to the end of the playing; the error text of what failed.
std::expected<void, std::string> play(Cue cue, const CuePlayer& player) {
    platform::Audio& audio = player.audio();
    auto device = audio.default_output();
    if (!device) return std::unexpected(std::string("no speakers"));
    auto format = audio.default_output_format(*device);
    if (!format) return std::unexpected(format.error());

    // The callback captures its own copy of this pointer, so the samples stay alive while the
    // stream holds the callback, whatever this call does.
    auto samples = std::make_shared<CueSamples>();
    samples->samples = synthesize_cue(cue, format->sample_rate);
    const std::uint64_t total = samples->samples.size();

    // Checked before the stream is built, so on_cue_data is only handed a format it writes.
    if (auto refused = speaker_format_refusal(format->format); !refused.empty())
        return std::unexpected(std::move(refused));
    const SampleFormat sample_format = format->format;
    const std::uint16_t channels = format->channels;
    auto stream = audio.build_output_stream(
        *device, *format,
        [samples, sample_format, channels](std::span<std::byte> data) {
            on_cue_data(*samples, sample_format, channels, data);
        },
        on_speaker_error);
    if (!stream) return std::unexpected(stream.error());
    if (auto started = (*stream)->start(); !started) return std::unexpected(started.error());

    // At 48000 Hz a Started cue is 2880 + 4800 + 960 = 8640 samples, 180 ms, so the thread sleeps
    // 260 ms with the margin; a rate of 0 gives 0 instead of dividing by zero.
    const std::uint64_t length_ms = format->sample_rate ? total * 1000 / format->sample_rate : 0;
    player.clock->sleep_for(std::chrono::milliseconds(length_ms) + kPlayMargin);
    stream->reset();
    return {};
}

}  // namespace

CueShape cue_shape(Cue cue) {
    switch (cue) {
        // Started and Stopped use the same two frequencies in opposite order; Cancelled has a
        // lower pair, a longer second note and a softer peak.
        case Cue::Started: return {{659.25F, 0.06F}, {987.77F, 0.10F}, 0.15F};
        case Cue::Stopped: return {{987.77F, 0.06F}, {659.25F, 0.10F}, 0.15F};
        case Cue::Cancelled: return {{349.23F, 0.06F}, {261.63F, 0.12F}, 0.11F};
    }
    return {{349.23F, 0.06F}, {261.63F, 0.12F}, 0.11F};
}

std::vector<float> synthesize_cue(Cue cue, std::uint32_t sample_rate) {
    const CueShape shape = cue_shape(cue);
    const float rate = static_cast<float>(sample_rate);
    const std::uint64_t attack = whole_samples(rate * kAttackSeconds);
    std::vector<float> out;
    out.reserve(whole_samples(shape.first.duration * rate) + whole_samples(shape.second.duration * rate) +
                whole_samples(rate * kSilenceSeconds));
    append_note(out, shape.first, shape.amplitude, rate, attack);
    append_note(out, shape.second, shape.amplitude, rate, attack);
    out.resize(out.size() + whole_samples(rate * kSilenceSeconds), 0.0F);
    return out;
}

void on_cue_data(CueSamples& cue, SampleFormat format, std::uint16_t channels, std::span<std::byte> data) {
    switch (format) {
        case SampleFormat::F32: fill_frames<float>(cue, channels, data, [](float x) { return x; }); return;
        case SampleFormat::I32: fill_frames<std::int32_t>(cue, channels, data, to_i32); return;
        case SampleFormat::I16: fill_frames<std::int16_t>(cue, channels, data, to_i16); return;
        default: return;
    }
}

void on_speaker_error(const std::string& error) { diag("speaker error", error); }

std::string speaker_format_refusal(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32:
        case SampleFormat::I32:
        case SampleFormat::I16: return {};
        default: return "speaker format " + std::string(format_name(format));
    }
}

CuePlayer default_cue_player() {
    return CuePlayer{
        .audio = []() -> platform::Audio& { return platform::audio(); },
        .clock = &steady_clock(),
    };
}

void play_cue(Cue cue, const CuePlayer& player) {
    if (auto played = play(cue, player); !played) diag("chime", played.error());
}

void play_cue(Cue cue) { play_cue(cue, default_cue_player()); }

void spawn_cue_player(Cue cue) {
    // The cue is captured by value; nobody waits for the thread, and its failures reach only the
    // diagnostic line.
    spawn_detached("cue player", [cue] { play_cue(cue); });
}

}  // namespace orlavine::desktop
