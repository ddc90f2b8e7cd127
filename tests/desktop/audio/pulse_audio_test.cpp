// The microphone room on the real sound server of the headless desktop: its
// virtual microphones, a capture of the source fed through a FIFO, a source
// that goes away mid-capture, and the default source's level and mute as
// pactl sees them.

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

TEST_F(PulseAudioTest, TheVirtualMicrophonesAreListedAndTheMonitorIsHidden) {
    auto sources = platform::audio().input_devices();
    ASSERT_TRUE(sources.has_value()) << sources.error();
    const bool monitor_present = std::ranges::any_of(
        *sources, [](const auto& d) { return d.id == env("ORLAVINE_TEST_SINK") + ".monitor"; });
    EXPECT_TRUE(monitor_present) << "the server should offer the sink's monitor";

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
