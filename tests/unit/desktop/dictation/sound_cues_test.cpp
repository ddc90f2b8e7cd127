/*
 * Tests the dictation sound cues in three layers: the sample buffers from synthesize_cue, the
 * on_cue_data callback that copies those samples into device buffers, and play_cue and
 * spawn_cue_player, which open the default output through a FakeAudio host. A test Clock stands in
 * for time, and its sleep_for is where the fake device is made to pull buffers, so the played
 * bytes can be checked afterwards against a fresh synthesis. Failures show up as the line play_cue
 * writes to stderr and as what the fake records about the stream being built, started and
 * released.
 */
#include "desktop/dictation/sound_cues.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fake/fake_audio.h"
#include "tests/support/desktop_fixture.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;
using platform::AudioDevice;
using platform::SampleFormat;
using platform::StreamFormat;
using platform::fake::FakeAudio;
using platform::fake::FakeDevice;

const AudioDevice kSpeakers{"speakers", "Speakers", false};

// Builds a fake output device with the kSpeakers identity and the given stream format; the failure
// tests then change one of its other fields.
FakeDevice speakers(StreamFormat format) {
    FakeDevice d;
    d.device = kSpeakers;
    d.format = format;
    return d;
}

// A clock whose sleeps stand for the device playing: each sleep asks the
// fake's first playback stream for as many frames as real time would.
class PlayingClock final : public Clock {
public:
    PlayingClock(FakeAudio& audio, std::uint32_t rate) : audio_(audio), rate_(rate) {}
    // now() returns the same default time point on every call, so only sleep_for drives playback
    // in these tests.
    time_point now() override { return {}; }
    void sleep_for(duration d) override {
        sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        // Converts the sleep to frames at the stream rate: 260 ms at 44100 Hz is 11466 frames, and
        // rendering in steps of 100 rounds that up to 115 calls and 11500 frames, so the device is
        // asked for at least as much as the sleep covers.
        const auto frames = static_cast<std::size_t>(sleeps.back().count()) * rate_ / 1000;
        for (std::size_t done = 0; done < frames; done += 100) audio_.render(0, 100);
    }
    // Every requested sleep in whole milliseconds, in call order, so a test can assert exactly
    // which sleeps happened.
    std::vector<std::chrono::milliseconds> sleeps;

private:
    FakeAudio& audio_;
    std::uint32_t rate_;
};

template <typename T>
std::vector<T> as_values(const std::vector<std::byte>& bytes) {
    // Only whole values of T are kept, since the count is bytes.size() / sizeof(T); memcpy copies
    // the bytes instead of reading the byte buffer through a T pointer.
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// --- synthesis -------------------------------------------------------------

struct LengthCase {
    Cue cue;
    std::uint32_t rate;
    // Lengths in frames: the attack ramp of each note, the first note, the second note and the
    // trailing silence.
    std::size_t attack, first, second, silence;
};

TEST(CueSynthesis, NotesAndSilenceHaveTheirLengthsAndEachNoteStartsFromNothing) {
    // At 48000 Hz the first note's 2880 frames are 60 ms, the second note 4800 frames (100 ms) or
    // 5760 for Cancelled (120 ms), the attack 576 (12 ms) and the silence 960 (20 ms); at 44100 Hz
    // the same times give 2646, 4410, 5292 and 882, and 12 ms gives 529.2, truncated to 529.
    const LengthCase cases[] = {
        {Cue::Started, 48000, 576, 2880, 4800, 960},
        {Cue::Stopped, 48000, 576, 2880, 4800, 960},
        {Cue::Cancelled, 48000, 576, 2880, 5760, 960},
        {Cue::Started, 44100, 529, 2646, 4410, 882},
        {Cue::Cancelled, 44100, 529, 2646, 5292, 882},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "cue " << static_cast<int>(c.cue) << " at " << c.rate);
        const auto s = synthesize_cue(c.cue, c.rate);
        // The length is the two notes plus the silence with no gap, so the second note begins
        // exactly at index first.
        ASSERT_EQ(s.size(), c.first + c.second + c.silence);
        EXPECT_EQ(s[0], 0.0F);
        EXPECT_NE(s[1], 0.0F);
        EXPECT_EQ(s[c.first], 0.0F) << "the second note starts again at phase and envelope 0";
        EXPECT_NE(s[c.first + 1], 0.0F);
        // Every sample after the second note must be exactly zero, not merely quiet.
        for (std::size_t i = c.first + c.second; i < s.size(); ++i) ASSERT_EQ(s[i], 0.0F) << i;

        // The envelope peaks at the attack with the cue's amplitude.
        const CueShape shape = cue_shape(c.cue);
        const float rate = static_cast<float>(c.rate);
        for (const auto& [start, note] : {std::pair{std::size_t{0}, shape.first}, std::pair{c.first, shape.second}}) {
            const float i = static_cast<float>(c.attack);
            // The expected value repeats the synthesis formula in float with the same 2π constant,
            // so EXPECT_FLOAT_EQ holds: sample i is sin(i / rate * f * 2π) times an envelope that
            // reaches the full amplitude at the attack frame.
            const float peak = std::sin((i / rate) * (note.frequency * 6.2831855F)) * shape.amplitude;
            EXPECT_FLOAT_EQ(s[start + c.attack], peak);
            // Halfway through the attack the envelope is amplitude * half / attack, a linear ramp
            // from zero; attack / 2 is integer division, so 529 gives 264.
            const float half = static_cast<float>(c.attack / 2);
            EXPECT_FLOAT_EQ(s[start + c.attack / 2],
                            std::sin((half / rate) * (note.frequency * 6.2831855F)) * (shape.amplitude * half) /
                                static_cast<float>(c.attack));
        }
        // The loudest sample must stay within the amplitude but come within 5% of it, so the
        // envelope neither overshoots nor leaves the tones faint.
        float loudest = 0;
        for (float x : s) loudest = std::max(loudest, std::abs(x));
        EXPECT_LE(loudest, shape.amplitude);
        EXPECT_GT(loudest, shape.amplitude * 0.95F);
    }
}

// Sign changes of a stretch: twice its frequency times its length.
int sign_changes(const std::vector<float>& s, std::size_t from, std::size_t to) {
    int changes = 0;
    // Comparison starts with the pair (from + 1, from + 2), so a note's first sample, which is
    // exactly 0 and counts as non-negative, is never paired with its neighbour.
    for (std::size_t i = from + 2; i < to; ++i) changes += (s[i - 1] < 0) != (s[i] < 0);
    return changes;
}

TEST(CueSynthesis, EachNoteSoundsAtItsFrequency) {
    for (Cue cue : {Cue::Started, Cue::Stopped, Cue::Cancelled}) {
        const auto s = synthesize_cue(cue, 48000);
        const CueShape shape = cue_shape(cue);
        // These lengths repeat the 48000 Hz rows above; a sine of f Hz changes sign about 2f times
        // a second, and the tolerance of 2 absorbs where the note's edges fall inside a cycle.
        const std::size_t first = 2880, second = cue == Cue::Cancelled ? 5760 : 4800;
        EXPECT_NEAR(sign_changes(s, 0, first), 2 * shape.first.frequency * 0.06, 2);
        EXPECT_NEAR(sign_changes(s, first, first + second), 2 * shape.second.frequency * shape.second.duration, 2);
    }
}

// --- the data callback -----------------------------------------------------

TEST(CueData, EveryChannelOfAFrameGetsTheSampleConvertedAndSilenceFollowsTheEnd) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN and values beyond ±1 test how each format treats out-of-range input; F32 passes them
    // through unchanged.
    const std::vector<float> samples{0.5F, -1.0F, 1.0F, nan, 2.0F, -2.0F};
    // Expected I32 value per frame: 0.5 gives 2^30, -1 and -2 give the minimum, 1 and 2 the
    // maximum, NaN gives 0, and the two frames past the end are 0.
    const std::vector<std::int32_t> i32{1073741824, std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::max(), 0,
                                        std::numeric_limits<std::int32_t>::max(),
                                        std::numeric_limits<std::int32_t>::min(), 0, 0};
    // Expected I16 value per frame: 0.5 becomes 16383, -1.0 becomes -32767 while -2.0 becomes
    // -32768, and NaN and the frames past the end become 0.
    const std::vector<std::int16_t> i16{16383, -32767, 32767, 0, 32767, -32768, 0, 0};

    for (std::uint16_t channels : {1, 2, 6}) {
        SCOPED_TRACE(::testing::Message() << channels << " channels");
        // Two frames more than there are samples, so the callback must write silence once the cue
        // runs out.
        const std::size_t frames = samples.size() + 2;
        {
            CueSamples cue{samples};
            // Filled with 0x55 so that any byte the callback leaves unwritten shows up as a wrong
            // value.
            std::vector<std::byte> data(frames * channels * 4, std::byte{0x55});
            on_cue_data(cue, SampleFormat::F32, channels, data);
            const auto v = as_values<float>(data);
            for (std::size_t f = 0; f < frames; ++f)
                for (std::size_t c = 0; c < channels; ++c) {
                    const float want = f < samples.size() ? samples[f] : 0.0F;
                    // NaN never compares equal to itself, so it is checked with isnan instead.
                    if (std::isnan(want)) EXPECT_TRUE(std::isnan(v[f * channels + c]));
                    else EXPECT_EQ(v[f * channels + c], want) << f << "/" << c;
                }
            EXPECT_EQ(cue.next.load(), frames) << "one count per frame, not per value";
        }
        {
            CueSamples cue{samples};
            std::vector<std::byte> data(frames * channels * 4, std::byte{0x55});
            on_cue_data(cue, SampleFormat::I32, channels, data);
            const auto v = as_values<std::int32_t>(data);
            for (std::size_t f = 0; f < frames; ++f)
                for (std::size_t c = 0; c < channels; ++c) EXPECT_EQ(v[f * channels + c], i32[f]) << f << "/" << c;
        }
        {
            CueSamples cue{samples};
            std::vector<std::byte> data(frames * channels * 2, std::byte{0x55});
            on_cue_data(cue, SampleFormat::I16, channels, data);
            const auto v = as_values<std::int16_t>(data);
            for (std::size_t f = 0; f < frames; ++f)
                for (std::size_t c = 0; c < channels; ++c) EXPECT_EQ(v[f * channels + c], i16[f]) << f << "/" << c;
        }
    }
}

TEST(CueData, BuffersContinueWhereTheLastOneEnded) {
    CueSamples cue{{0.1F, 0.2F, 0.3F, 0.4F, 0.5F}};
    // Buffer a holds 2 stereo frames and b holds 4; with 5 samples, b gets the last 3 samples and
    // one frame of silence, which shows that the read position carries over between calls.
    std::vector<std::byte> a(2 * 2 * sizeof(float)), b(4 * 2 * sizeof(float));
    on_cue_data(cue, SampleFormat::F32, 2, a);
    on_cue_data(cue, SampleFormat::F32, 2, b);
    EXPECT_EQ(as_values<float>(a), (std::vector<float>{0.1F, 0.1F, 0.2F, 0.2F}));
    EXPECT_EQ(as_values<float>(b), (std::vector<float>{0.3F, 0.3F, 0.4F, 0.4F, 0.5F, 0.5F, 0.0F, 0.0F}));
}

// --- playing ---------------------------------------------------------------

struct PlayCase {
    Cue cue;
    StreamFormat format;
    std::chrono::milliseconds sleep;
};

TEST(PlayCue, TheCueIsPlayedOnEveryChannelAndTheStreamReleasedAfterItsLength) {
    // Each expected sleep is the cue's length plus 80 ms: 2880 + 4800 + 960 frames at 48000 Hz are
    // 180 ms, slept as 260 ms, and Cancelled's 9600 frames are 200 ms, slept as 280 ms; at 44100
    // Hz the lengths are again 180 and 200 ms.
    const PlayCase cases[] = {
        {Cue::Started, {2, 48000, SampleFormat::F32}, 260ms},
        {Cue::Cancelled, {1, 48000, SampleFormat::F32}, 280ms},
        {Cue::Stopped, {2, 44100, SampleFormat::I16}, 260ms},
        {Cue::Cancelled, {2, 44100, SampleFormat::I32}, 280ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "cue " << static_cast<int>(c.cue) << " at " << c.format.sample_rate);
        FakeAudio audio;
        audio.set_default_output(speakers(c.format));
        PlayingClock clock(audio, c.format.sample_rate);

        ::testing::internal::CaptureStderr();
        // The audio host is passed in through a getter; play_cue returns only after its sleep and
        // the release, so the checks below read finished state.
        play_cue(c.cue, CuePlayer{[&]() -> platform::Audio& { return audio; }, &clock});
        // A successful play writes nothing to stderr.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

        EXPECT_EQ(clock.sleeps, std::vector{c.sleep});
        ASSERT_EQ(audio.output_count(), 1u);
        const auto out = audio.output(0);
        EXPECT_EQ(out.device, kSpeakers);
        EXPECT_EQ(out.format, c.format);
        EXPECT_TRUE(out.started);
        EXPECT_TRUE(out.released);
        EXPECT_FALSE(audio.render(0, 1)) << "no buffer is asked for after the release";

        // Each channel carries the cue, then silence.
        const auto cue = synthesize_cue(c.cue, c.format.sample_rate);
        std::vector<float> played;
        // Integer formats are scaled back to floats, I16 by 32767 and I32 by 2^31, and compared
        // within 1e-4, which covers their rounding.
        if (c.format.format == SampleFormat::F32) played = as_values<float>(out.played);
        if (c.format.format == SampleFormat::I16)
            for (auto v : as_values<std::int16_t>(out.played)) played.push_back(v / 32767.0F);
        if (c.format.format == SampleFormat::I32)
            for (auto v : as_values<std::int32_t>(out.played)) played.push_back(v / 2147483648.0F);
        const std::size_t ch = c.format.channels;
        // The sleep outlasts the cue, so more frames are played than the cue holds, and the tail
        // must be silence.
        ASSERT_GT(played.size() / ch, cue.size());
        for (std::size_t f = 0; f < played.size() / ch; ++f)
            for (std::size_t k = 0; k < ch; ++k)
                ASSERT_NEAR(played[f * ch + k], f < cue.size() ? cue[f] : 0.0F, 1e-4) << f << "/" << k;
    }
}

struct FailureCase {
    const char* name;
    std::optional<FakeDevice> output;
    std::string line;
    bool built;
};

TEST(PlayCue, AFailureIsOneChimeLineAndNothingPlays) {
    // Starts from a working stereo 48000 Hz F32 device and applies one change, so each case
    // differs from success in a single field.
    auto device = [](auto change) {
        FakeDevice d = speakers(StreamFormat{2, 48000, SampleFormat::F32});
        change(d);
        return d;
    };
    // Each failure writes one "[orlavine] chime:" line that names the cause; built is true only
    // when the stream was built and then refused to start, and that stream is still released with
    // nothing played.
    const FailureCase cases[] = {
        {"no output device", std::nullopt, "[orlavine] chime: no speakers\n", false},
        {"24-bit output", device([](FakeDevice& d) { d.format = StreamFormat{2, 48000, SampleFormat::I24}; }),
         "[orlavine] chime: speaker format I24\n", false},
        {"64-bit float output", device([](FakeDevice& d) { d.format = StreamFormat{2, 48000, SampleFormat::F64}; }),
         "[orlavine] chime: speaker format F64\n", false},
        {"unsigned 16-bit output",
         device([](FakeDevice& d) { d.format = StreamFormat{2, 48000, SampleFormat::U16}; }),
         "[orlavine] chime: speaker format U16\n", false},
        {"format unreadable", device([](FakeDevice& d) { d.format = std::unexpected(std::string("Device gone")); }),
         "[orlavine] chime: Device gone\n", false},
        {"build refused", device([](FakeDevice& d) { d.build_error = "Access denied"; }),
         "[orlavine] chime: Access denied\n", false},
        {"start refused", device([](FakeDevice& d) { d.start_error = "Connection terminated"; }),
         "[orlavine] chime: Connection terminated\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudio audio;
        audio.set_default_output(c.output);
        PlayingClock clock(audio, 48000);

        ::testing::internal::CaptureStderr();
        play_cue(Cue::Started, CuePlayer{[&]() -> platform::Audio& { return audio; }, &clock});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);

        EXPECT_TRUE(clock.sleeps.empty()) << "the thread ends at once";
        ASSERT_EQ(audio.output_count(), c.built ? 1u : 0u);
        if (c.built) {
            EXPECT_FALSE(audio.output(0).started);
            EXPECT_TRUE(audio.output(0).released);
            EXPECT_TRUE(audio.output(0).played.empty());
        }
    }
}

// A clock that reports a stream error while the cue plays.
class FailingClock final : public Clock {
public:
    explicit FailingClock(FakeAudio& audio) : audio_(audio) {}
    time_point now() override { return {}; }
    // The error is raised from inside the sleep, while the stream is running; reported records
    // whether the fake still had a live callback to deliver it to.
    void sleep_for(duration) override { reported = audio_.report_output_error(0, "playback stream ended: Connection terminated"); }
    bool reported = false;

private:
    FakeAudio& audio_;
};

TEST(PlayCue, AnErrorOfTheRunningStreamIsASpeakerErrorLine) {
    FakeAudio audio;
    audio.set_default_output(speakers(StreamFormat{2, 48000, SampleFormat::F32}));
    FailingClock clock(audio);

    ::testing::internal::CaptureStderr();
    play_cue(Cue::Stopped, CuePlayer{[&]() -> platform::Audio& { return audio; }, &clock});
    // An error from the running stream is logged with the "speaker error" prefix rather than the
    // chime prefix, and the stream is still released.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[orlavine] speaker error: playback stream ended: Connection terminated\n");
    EXPECT_TRUE(clock.reported);
    EXPECT_TRUE(audio.output(0).released);
    EXPECT_FALSE(audio.report_output_error(0, "late")) << "no callback after the release";
}

using SpawnCuePlayer = test_support::DesktopFixture;

// The caller only starts the thread; the cue plays on the installed audio host.
TEST_F(SpawnCuePlayer, PlaysTheCueOnAThreadOfItsOwn) {
    // Mono at 8000 Hz keeps the data small, so the background thread finishes quickly.
    fakes.audio->set_default_output(speakers(StreamFormat{1, 8000, SampleFormat::F32}));
    // spawn_cue_player returns at once, so the test polls the fake until the stream has been both
    // created and released.
    spawn_cue_player(Cue::Cancelled);
    // Only a bound that keeps a broken run from hanging.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!(fakes.audio->output_count() == 1 && fakes.audio->output(0).released) &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    // Asserting again after the wait turns a timeout into a failed test instead of a hang.
    ASSERT_EQ(fakes.audio->output_count(), 1u);
    EXPECT_TRUE(fakes.audio->output(0).started);
    EXPECT_TRUE(fakes.audio->output(0).released);
}

}  // namespace
}  // namespace orlavine::desktop
