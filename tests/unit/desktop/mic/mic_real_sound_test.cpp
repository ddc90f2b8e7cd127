// The microphone test's and the finder's thresholds on real sound through the
// real conditioning and voice model: espeak-ng speech, digital silence and
// steady noise, delivered through the scripted audio host in device-sized
// blocks on a fake clock.

#include <gtest/gtest.h>

#include <random>

#include "desktop/mic/mic_check.h"
#include "desktop/mic/mic_finder.h"
#include "tests/unit/desktop/mic/mic_fixture.h"
#include "tests/unit/desktop/mic/mic_test_support.h"
#include "tests/unit/desktop/mic/speech_fixture.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeClock;
using test_support::bytes_of;
using test_support::EventLog;
using test_support::ms_of;

// Quiet speech: 60 dB below espeak-ng's own level, just above the faint
// noise under it. The conditioning's gain and the voice model still take
// speech 50 dB down for speech.
constexpr float kQuietGain = 0.001F;

// What the device hears at a given time since the start, one block at a time.
using Source = std::function<std::vector<float>(long long t_ms, std::size_t n)>;

class RealSoundTest : public test_support::MicFixture {
protected:
    static void SetUpTestSuite() {
        speech_ = new std::optional<test_support::Speech>(
            test_support::speak(test_support::kSentence, std::filesystem::temp_directory_path() /
                                                            ("orlavine-speech-" + std::to_string(::getpid()) + ".wav")));
    }
    static void TearDownTestSuite() {
        std::filesystem::remove(std::filesystem::temp_directory_path() /
                                ("orlavine-speech-" + std::to_string(::getpid()) + ".wav"));
        delete speech_;
    }

    void SetUp() override {
        ASSERT_TRUE(speech_->has_value()) << "espeak-ng did not speak";
        speech = &**speech_;
        auto desk = device("desk", "Desk Mic");
        desk.format = platform::StreamFormat{1, speech->rate, platform::SampleFormat::F32};
        audio().set_default(desk);
        audio().set_devices({desk});
        audio().set_volume(platform::SourceVolume{0.5F, false});
    }

    // 20 ms blocks at the speech's rate.
    std::size_t block_size() const { return speech->rate / 50; }

    // The sentence again and again with a 0.6 s pause after each, at `gain`,
    // over faint noise, starting at `from_ms`.
    Source sentence(float gain, long long from_ms = 500) {
        return [this, gain, from_ms, noise = std::make_shared<std::mt19937>(7)](long long t, std::size_t n) {
            std::uniform_real_distribution<float> faint(-0.0003F, 0.0003F);
            std::vector<float> out(n);
            const std::size_t period = speech->samples.size() + speech->rate * 6 / 10;
            for (std::size_t i = 0; i < n; ++i) {
                out[i] = faint(*noise);
                if (t < from_ms) continue;
                const auto at = static_cast<std::size_t>((t - from_ms) * speech->rate / 1000) + i;
                const std::size_t k = at % period;
                if (k < speech->samples.size()) out[i] += gain * speech->samples[k];
            }
            return out;
        };
    }

    EventLog run_check(Source source) {
        EventLog log;
        MicCheckPorts ports = mic_check_ports();
        ports.clock = &clock;
        ports.receive = [this, source](BlockReceiver& blocks, Clock::duration) -> std::expected<CaptureBlock, RecvError> {
            const long long t = ms_of(clock);
            audio().deliver(0, bytes_of(source(t, block_size())));
            clock.advance(20ms);
            return blocks.try_recv();
        };
        ports.apply_level = [](std::int32_t) {};
        ports.emit = [&](std::string_view event, const nlohmann::json& payload) { log.add(ms_of(clock), event, payload); };
        ports.packaged = [] { return false; };
        mic_test(begin_mic_check(), ports);
        return log;
    }

    static std::optional<test_support::Speech>* speech_;
    const test_support::Speech* speech = nullptr;
    FakeClock clock;
};

std::optional<test_support::Speech>* RealSoundTest::speech_ = nullptr;

std::vector<std::string> kinds(const EventLog& log) {
    std::vector<std::string> out;
    for (const auto& e : log.all()) {
        if (e.event == "mic-check") out.push_back(e.payload["phase"]);
        if (e.event == "mic-result") out.push_back(e.payload["kind"]);
    }
    return out;
}

TEST_F(RealSoundTest, SpeechAtNormalLevelIsGood) {
    const auto log = run_check(sentence(1.0F));
    EXPECT_EQ(kinds(log), (std::vector<std::string>{"checking", "speak", "good"}));
    EXPECT_LT(log.all().back().at_ms, 9000);
}

TEST_F(RealSoundTest, DigitalSilenceIsSilent) {
    const auto log = run_check([](long long, std::size_t n) { return std::vector<float>(n, 0.0F); });
    EXPECT_EQ(kinds(log), (std::vector<std::string>{"checking", "silent"}));
}

TEST_F(RealSoundTest, SteadyNoiseIsNoSpeech) {
    auto noise = std::make_shared<std::mt19937>(11);
    const auto log = run_check([noise](long long, std::size_t n) {
        std::normal_distribution<float> hiss(0.0F, 0.05F);
        std::vector<float> out(n);
        for (auto& s : out) s = hiss(*noise);
        return out;
    });
    EXPECT_EQ(kinds(log), (std::vector<std::string>{"checking", "speak", "louder", "nospeech"}));
}

// Too quiet to count until the page asks for more; spoken up, it is good.
TEST_F(RealSoundTest, QuietSpeechAsksLouderThenIsGood) {
    auto quiet = sentence(kQuietGain);
    auto normal = sentence(1.0F, 9500);
    const auto log = run_check([&](long long t, std::size_t n) { return t < 9500 ? quiet(t, n) : normal(t, n); });
    EXPECT_EQ(kinds(log), (std::vector<std::string>{"checking", "speak", "louder", "good"}));
}

// The finder through the real processing: the speech reaches the microphone
// in use, and steady noise on every microphone is never taken for a voice.
TEST_F(RealSoundTest, FinderHearsSpeechButNotNoise) {
    auto other = device("usb", "USB Mic");
    other.format = platform::StreamFormat{1, speech->rate, platform::SampleFormat::F32};
    auto desk = device("desk", "Desk Mic");
    desk.format = other.format;
    audio().set_devices({desk, other});

    for (bool speaking : {true, false}) {
        EventLog log;
        FinderPorts ports = finder_ports();
        ports.clock = &clock;
        ports.chosen = [] { return std::optional<MicChoice>{}; };
        ports.emit = [&](std::string_view event, const nlohmann::json& payload) { log.add(ms_of(clock), event, payload); };
        const long long start = ms_of(clock);
        auto voice = sentence(1.0F);
        auto noise = std::make_shared<std::mt19937>(3);
        ports.sleep = [&, start](Clock::duration d) {
            const long long t = ms_of(clock) - start;
            clock.sleep_for(d);
            const std::size_t n = speech->rate * 33 / 1000;
            for (std::size_t i = 0; i < audio().stream_count(); ++i) {
                if (audio().stream(i).released) continue;
                std::vector<float> block;
                if (speaking && audio().stream(i).device.id == "desk") {
                    block = voice(t, n);
                } else {
                    std::normal_distribution<float> hiss(0.0F, 0.03F);
                    block.resize(n);
                    for (auto& s : block) s = hiss(*noise);
                }
                (void)audio().deliver(i, bytes_of(block));
            }
        };
        mic_find_stop();
        mic_finder(std::nullopt, mic_find_generation_now(), 8000, ports);
        const auto events = log.all();
        ASSERT_FALSE(events.empty());
        const nlohmann::json expected =
            speaking ? nlohmann::json{{"id", "pulse:desk"}, {"status", "same"}} : nlohmann::json{{"status", "none"}};
        EXPECT_EQ(events.back().payload, expected)
            << (speaking ? "speech" : "noise");
    }
}

}  // namespace
}  // namespace orlavine::desktop
