// Sound cues on the real sound server of the headless desktop: a cue played
// to the default output (the null sink) is heard on the sink's monitor, note
// by note at the cue's frequencies, down to its end.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "desktop/dictation/sound_cues.h"
#include "platform/linux/audio_pulse.h"
#include "tests/desktop/sound_server.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;
using platform::AudioDevice;
using platform::SampleFormat;
using platform::StreamFormat;

using desktop_test::env;

// The power of one frequency in a stretch of samples (Goertzel).
double power_at(const std::vector<float>& x, std::size_t from, std::size_t to, double frequency, double rate) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
    double s1 = 0, s2 = 0;
    for (std::size_t n = from; n < to && n < x.size(); ++n) {
        const double s0 = x[n] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// Records the first channel of a source while it lives.
class Recorder {
public:
    Recorder(platform::Audio& audio, const AudioDevice& source, const StreamFormat& format) : channels_(format.channels) {
        auto stream = audio.build_input_stream(
            source, format,
            [this](std::span<const std::byte> data) {
                const std::size_t values = data.size() / sizeof(float);
                std::lock_guard guard(lock_);
                for (std::size_t i = 0; i + channels_ <= values; i += channels_) {
                    float v;
                    std::memcpy(&v, data.data() + i * sizeof(float), sizeof v);
                    samples_.push_back(v);
                }
            },
            [](const std::string& error) { ADD_FAILURE() << "capture error: " << error; });
        if (!stream) {
            error = stream.error();
            return;
        }
        stream_ = std::move(*stream);
        if (auto started = stream_->start(); !started) error = started.error();
    }
    // Waits until `ready` holds for what was recorded so far (at most 20 s).
    bool wait_until(const std::function<bool(const std::vector<float>&)>& ready) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            {
                std::lock_guard guard(lock_);
                if (ready(samples_)) return true;
            }
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
    }
    std::vector<float> stop() {
        stream_.reset();
        std::lock_guard guard(lock_);
        return samples_;
    }
    std::string error;

private:
    std::size_t channels_;
    std::mutex lock_;
    std::vector<float> samples_;
    std::unique_ptr<platform::CaptureStream> stream_;
};

class CuePlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (env("ORLAVINE_TEST_SINK").empty()) GTEST_SKIP() << "needs scripts/headless-desktop";
    }
    platform::linux_backend::PulseAudioHost host;
};

TEST_F(CuePlaybackTest, TheDefaultOutputIsTheNullSinkInFloat) {
    auto output = host.default_output();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->id, env("ORLAVINE_TEST_SINK"));
    EXPECT_EQ(output->name, "Virtual_Speaker");
    EXPECT_FALSE(output->is_input);
    auto format = host.default_output_format(*output);
    ASSERT_TRUE(format) << format.error();
    EXPECT_EQ(format->sample_rate, 48000u);
    EXPECT_EQ(format->format, SampleFormat::F32);
    EXPECT_GE(format->channels, 1);
}

struct HeardCase {
    Cue cue;
    std::size_t first;   // samples of the first note at 48 kHz
    std::size_t second;  // of the second
};

TEST_F(CuePlaybackTest, ACuePlayedToTheSinkIsHeardOnItsMonitorNoteByNote) {
    auto output = host.default_output();
    ASSERT_TRUE(output);
    auto format = host.default_output_format(*output);
    ASSERT_TRUE(format) << format.error();
    const double rate = format->sample_rate;
    const AudioDevice monitor{env("ORLAVINE_TEST_SINK") + ".monitor", "monitor", true};

    for (const HeardCase& c : {HeardCase{Cue::Started, 2880, 4800}, HeardCase{Cue::Stopped, 2880, 4800},
                               HeardCase{Cue::Cancelled, 2880, 5760}}) {
        SCOPED_TRACE(::testing::Message() << "cue " << static_cast<int>(c.cue));
        const CueShape shape = cue_shape(c.cue);
        Recorder recorder(host, monitor, *format);
        ASSERT_EQ(recorder.error, "");

        ::testing::internal::CaptureStderr();
        play_cue(c.cue, CuePlayer{[this]() -> platform::Audio& { return host; }, &steady_clock()});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // The monitor lags the sink: wait until it has passed on the whole
        // cue and a stretch of what follows it.
        const auto onset_of = [](const std::vector<float>& x) {
            std::size_t onset = 0;
            while (onset < x.size() && std::abs(x[onset]) < 0.005F) ++onset;
            return onset;
        };
        const std::size_t tail = 2400;  // 50 ms
        const bool in_full = recorder.wait_until([&](const std::vector<float>& x) {
            const std::size_t onset = onset_of(x);
            return onset < x.size() && onset + c.first + c.second + tail <= x.size();
        });
        const auto heard = recorder.stop();
        ASSERT_TRUE(in_full) << "the cue was not heard in full";

        const std::size_t onset = onset_of(heard);
        ASSERT_LT(onset + c.first + c.second, heard.size()) << "the cue was not heard in full";
        // The onset is where the attack has risen a little, a few samples in.
        ASSERT_GT(onset, 0u);

        struct Window {
            const char* what;
            std::size_t from, to;
            float frequency, other;
        };
        const Window windows[] = {
            {"first note", onset + 200, onset + c.first - 200, shape.first.frequency, shape.second.frequency},
            {"second note", onset + c.first + 200, onset + c.first + c.second / 2, shape.second.frequency,
             shape.first.frequency},
            // The fading end of the cue: cut off if the stream were released
            // before it played out.
            {"end of the second note", onset + c.first + c.second / 2, onset + c.first + c.second - 300,
             shape.second.frequency, shape.first.frequency},
        };
        for (const auto& w : windows) {
            SCOPED_TRACE(w.what);
            const double wanted = power_at(heard, w.from, w.to, w.frequency, rate);
            const double other = power_at(heard, w.from, w.to, w.other, rate);
            const double off = power_at(heard, w.from, w.to, 1500, rate);
            EXPECT_GT(wanted, 20 * other);
            EXPECT_GT(wanted, 20 * off);
            // A clean sine of the cue's level would give about (A·N/4)² here;
            // ask for a good share of it.
            const double n = static_cast<double>(w.to - w.from);
            EXPECT_GT(wanted, std::pow(0.02 * n / 4, 2)) << "too quiet to be the cue";
        }
        // Then silence.
        float after = 0;
        for (std::size_t i = onset + c.first + c.second + 200; i < heard.size(); ++i)
            after = std::max(after, std::abs(heard[i]));
        EXPECT_LT(after, 0.005F);
    }
}

}  // namespace
}  // namespace orlavine::desktop
