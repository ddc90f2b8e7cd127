// The microphone room on the real sound server of the headless desktop: its
// virtual microphones, a capture of the source fed through a FIFO, a source
// that goes away mid-capture (followed by the new default, or reported), no
// microphone but a speaker's monitor, and the default source's level and mute
// as pactl sees them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/mic/capture.h"
#include "desktop/mic/device_list.h"
#include "desktop/mic/input_level.h"
#include "desktop/mic/mic_commands.h"
#include "platform/platform.h"
#include "tests/desktop/processes.h"
#include "tests/desktop/sound_server.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;
using desktop_test::env;
using desktop_test::run_command;

// Waits this long at most for something the server does at once; only keeps a
// broken run from hanging, never a measure of speed.
constexpr auto kPatience = 20s;

std::string trim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// The strongest frequency (10 Hz steps) of a stretch of samples.
double dominant_frequency(const std::vector<float>& x, double rate) {
    double best = 0, best_power = -1;
    for (double f = 100; f <= 5000; f += 10) {
        double re = 0, im = 0;
        for (std::size_t n = 0; n < x.size(); ++n) {
            const double phase = 2 * std::numbers::pi * f * static_cast<double>(n) / rate;
            re += x[n] * std::cos(phase);
            im -= x[n] * std::sin(phase);
        }
        const double power = re * re + im * im;
        if (power > best_power) best_power = power, best = f;
    }
    return best;
}

// Standard error goes to a file for a while, so that a test can wait for a
// line that another thread writes.
class StderrTap {
public:
    StderrTap() : path_(std::filesystem::temp_directory_path() / ("orlavine-stderr-" + std::to_string(::getpid()))) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrTap() {
        restore();
        std::filesystem::remove(path_);
    }
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool wait_for(const std::string& needle) const {
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < until) {
            if (text().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    std::filesystem::path path_;
    int saved_ = -1;
};

class PulseAudioTest : public desktop_test::SoundServerTest {};

// The module that made a source, by its name; empty when there is none.
std::string module_of(const std::string& source) {
    std::istringstream modules(run_command("pactl list short modules"));
    for (std::string line; std::getline(modules, line);)
        if (line.find("source_name=" + source + " ") != std::string::npos ||
            line.ends_with("source_name=" + source))
            return line.substr(0, line.find('\t'));
    return {};
}

// Unloads the desktop's microphones (the fed one alone, or both); puts them
// back as the desktop made them when it goes, the virtual one as the default.
class MicrophonesUnloaded {
public:
    explicit MicrophonesUnloaded(bool fed_only = false) : fed_only_(fed_only) {
        unload("ORLAVINE_TEST_PIPE_SOURCE");
        if (!fed_only_) unload("ORLAVINE_TEST_MIC");
    }
    ~MicrophonesUnloaded() {
        if (!fed_only_)
            run_command("pactl load-module module-remap-source source_name=" + env("ORLAVINE_TEST_MIC") +
                        " master=" + env("ORLAVINE_TEST_SINK") +
                        ".monitor source_properties=device.description=Virtual_Microphone");
        run_command("pactl load-module module-pipe-source source_name=" + env("ORLAVINE_TEST_PIPE_SOURCE") +
                    " file=" + env("ORLAVINE_TEST_PIPE") +
                    " format=s16le rate=48000 channels=1 source_properties=device.description=Fed_Microphone");
        run_command("pactl set-default-source " + env("ORLAVINE_TEST_MIC"));
    }
    MicrophonesUnloaded(const MicrophonesUnloaded&) = delete;
    MicrophonesUnloaded& operator=(const MicrophonesUnloaded&) = delete;

private:
    static void unload(const char* source) {
        if (auto module = module_of(env(source)); !module.empty()) run_command("pactl unload-module " + module);
    }
    bool fed_only_;
};

TEST_F(PulseAudioTest, TheVirtualMicrophonesAreListedAndTheMonitorIsHidden) {
    auto sources = platform::audio().input_devices();
    ASSERT_TRUE(sources.has_value()) << sources.error();
    const bool monitor_present = std::ranges::any_of(
        *sources, [](const auto& d) { return d.id == env("ORLAVINE_TEST_SINK") + ".monitor"; });
    EXPECT_FALSE(monitor_present) << "a speaker's monitor is no input";

    const std::vector<MicEntry> entries = list_input_devices();
    ASSERT_GE(entries.size(), 2U);
    EXPECT_EQ(entries[0], (MicEntry{"pulse:" + env("ORLAVINE_TEST_MIC"), "Virtual_Microphone", true}));
    EXPECT_TRUE(std::ranges::count(entries, MicEntry{"pulse:" + env("ORLAVINE_TEST_PIPE_SOURCE"), "Fed_Microphone", false}));
    for (const auto& e : entries) EXPECT_FALSE(e.id.ends_with(".monitor")) << e.id;
}

TEST_F(PulseAudioTest, ACaptureOfTheFedSourceCarriesItsToneAndEndsWithClose) {
    auto [tx, rx] = make_channel<CaptureBlock>();
    auto handle = open_capture_thread(std::move(tx), "pulse:" + env("ORLAVINE_TEST_PIPE_SOURCE"));
    ASSERT_TRUE(handle.has_value()) << handle.error();
    EXPECT_EQ(handle->device_name, "Fed_Microphone");
    EXPECT_EQ(handle->sample_rate, 48000U);
    EXPECT_FALSE(handle->is_default_device);

    // One second of 1 kHz at half scale, s16le mono at 48 kHz, into the FIFO.
    constexpr double rate = 48000, tone = 1000;
    std::vector<std::int16_t> samples(48000);
    for (std::size_t n = 0; n < samples.size(); ++n)
        samples[n] = static_cast<std::int16_t>(std::lround(16384 * std::sin(2 * std::numbers::pi * tone * n / rate)));
    std::thread feeder([&] {
        const int fd = ::open(env("ORLAVINE_TEST_PIPE").c_str(), O_WRONLY);
        if (fd < 0) return;
        const auto* p = reinterpret_cast<const char*>(samples.data());
        std::size_t left = samples.size() * sizeof(std::int16_t);
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::close(fd);
    });

    // Collect from the first loud sample on, half a second's worth.
    std::vector<float> heard;
    std::size_t blocks = 0;
    while (heard.size() < 24000) {
        auto block = rx.recv_timeout(kPatience);
        ASSERT_TRUE(block.has_value()) << "no block";
        ++blocks;
        for (float x : *block)
            if (!heard.empty() || std::fabs(x) > 0.1F) heard.push_back(x);
    }
    feeder.join();
    EXPECT_GT(blocks, 1U);
    const std::vector<float> window(heard.begin() + 480, heard.begin() + 480 + 4800);
    EXPECT_NEAR(dominant_frequency(window, rate), tone, 10.0);
    const float peak = std::ranges::max(window, {}, [](float x) { return std::fabs(x); });
    EXPECT_NEAR(std::fabs(peak), 0.5F, 0.02F);

    close_capture(std::move(*handle));
    // Whatever was queued before the close drains, then the channel is closed:
    // no callback can send any more.
    for (;;) {
        auto block = rx.recv_timeout(kPatience);
        if (!block) {
            EXPECT_EQ(block.error(), RecvError::Disconnected);
            break;
        }
    }
}

TEST_F(PulseAudioTest, ASourceThatGoesAwayIsReportedAndCloseStillReturns) {
    const std::string sink = trim(run_command("pactl load-module module-null-sink sink_name=orlavine_gone_sink"));
    ASSERT_FALSE(sink.empty());
    const std::string source = trim(run_command(
        "pactl load-module module-remap-source source_name=orlavine_gone master=orlavine_gone_sink.monitor "
        "source_properties=device.description=Gone_Microphone"));
    ASSERT_FALSE(source.empty());

    auto [tx, rx] = make_channel<CaptureBlock>();
    auto handle = open_capture_thread(std::move(tx), "pulse:orlavine_gone");
    ASSERT_TRUE(handle.has_value()) << handle.error();
    EXPECT_EQ(handle->device_name, "Gone_Microphone");
    ASSERT_TRUE(rx.recv_timeout(kPatience).has_value()) << "the source should run before it goes";

    StderrTap tap;
    run_command("pactl unload-module " + source);
    const bool reported = tap.wait_for("[orlavine] microphone error: ");
    close_capture(std::move(*handle));
    tap.restore();
    EXPECT_TRUE(reported) << tap.text();

    while (rx.recv_timeout(kPatience)) {
    }
    run_command("pactl unload-module " + sink);
}

// With the microphones gone the server's default source is the speaker's
// monitor: it must never be recorded as speech.
TEST_F(PulseAudioTest, WithOnlyAMonitorLeftThereIsNoMicrophone) {
    MicrophonesUnloaded unloaded;
    ASSERT_NE(run_command("pactl get-default-source").find(".monitor"), std::string::npos)
        << "the server should fall back to the monitor: " << run_command("pactl get-default-source");

    EXPECT_EQ(platform::audio().default_input(), std::nullopt);
    EXPECT_EQ(list_input_devices(), std::vector<MicEntry>{});
    EXPECT_EQ(mic_list().dump(), "[]");
    EXPECT_EQ(mic_info().dump(), R"({"found":false})");
    auto [tx, rx] = make_channel<CaptureBlock>();
    auto handle = start_capture_with_choice(std::move(tx));
    ASSERT_FALSE(handle.has_value()) << "opened " << handle->device_name;
    EXPECT_EQ(handle.error(), "No microphone was found.");
    auto by_id = open_capture_thread(make_channel<CaptureBlock>().first,
                                     "pulse:" + env("ORLAVINE_TEST_SINK") + ".monitor");
    ASSERT_FALSE(by_id.has_value()) << "opened " << by_id->device_name;
    EXPECT_EQ(by_id.error(), "No microphone was found.");
    EXPECT_FALSE(read_input_state().level.has_value()) << "no level of a monitor";
}

// A capture of the default source goes on from the new default when its
// source is unloaded, into the same channel; with none left its owner hears.
TEST_F(PulseAudioTest, ACaptureOfTheDefaultFollowsTheNewDefaultOrSaysItIsGone) {
    // The fed source sounds only while fed: the virtual microphone is the one left.
    MicrophonesUnloaded fed_gone(/*fed_only=*/true);
    const std::string module = trim(run_command(
        "pactl load-module module-remap-source source_name=orlavine_moving master=" + env("ORLAVINE_TEST_SINK") +
        ".monitor source_properties=device.description=Moving_Microphone"));
    ASSERT_FALSE(module.empty());
    run_command("pactl set-default-source orlavine_moving");

    auto [tx, rx] = make_channel<CaptureBlock>();
    auto [lost_tx, lost_rx] = make_channel<int>();
    auto handle = open_capture_thread(std::move(tx), std::nullopt, [lost_tx] { lost_tx.send(1); });
    ASSERT_TRUE(handle.has_value()) << handle.error();
    EXPECT_EQ(handle->device_name, "Moving_Microphone");
    ASSERT_TRUE(rx.recv_timeout(kPatience).has_value()) << "the source should run before it goes";

    StderrTap tap;
    run_command("pactl unload-module " + module);
    const bool followed = tap.wait_for("[orlavine] microphone: the input went away; going on with ");
    // Blocks go on arriving from the new default.
    const auto until = std::chrono::steady_clock::now() + 2s;
    std::size_t after = 0;
    while (std::chrono::steady_clock::now() < until)
        if (rx.recv_timeout(100ms)) ++after;
    const std::string default_now = run_command("pactl get-default-source");
    run_command("pactl unload-module " + module_of(env("ORLAVINE_TEST_MIC")));
    EXPECT_EQ(lost_rx.recv_timeout(kPatience), 1) << "with no input left, the owner hears";
    close_capture(std::move(*handle));
    tap.restore();
    EXPECT_TRUE(followed) << tap.text();
    EXPECT_GT(after, 10U) << "blocks after the source went";
    EXPECT_EQ(default_now.find(".monitor"), std::string::npos) << default_now;
    EXPECT_EQ(lost_rx.try_recv().error(), RecvError::Empty) << "told once";
    // Put back as the desktop made it; the fed one follows when `fed_gone` goes.
    run_command("pactl load-module module-remap-source source_name=" + env("ORLAVINE_TEST_MIC") + " master=" +
                env("ORLAVINE_TEST_SINK") + ".monitor source_properties=device.description=Virtual_Microphone");
}

TEST_F(PulseAudioTest, LevelAndMuteOfTheDefaultSourceAsPactlSeesThem) {
    set_input_level(0.5F);
    EXPECT_NE(run_command("pactl get-source-volume @DEFAULT_SOURCE@").find(" 50% "), std::string::npos)
        << run_command("pactl get-source-volume @DEFAULT_SOURCE@");
    InputState state = read_input_state();
    ASSERT_TRUE(state.level.has_value());
    EXPECT_NEAR(*state.level, 0.5F, 0.001F);
    EXPECT_EQ(state.muted, false);

    run_command("pactl set-source-mute @DEFAULT_SOURCE@ 1");
    EXPECT_EQ(read_input_state().muted, true);
    run_command("pactl set-source-mute @DEFAULT_SOURCE@ 0");
    EXPECT_EQ(read_input_state().muted, false);

    apply_mic_level(255);
    EXPECT_NE(run_command("pactl get-source-volume @DEFAULT_SOURCE@").find(" 100% "), std::string::npos);
}

}  // namespace
}  // namespace orlavine::desktop
