// The real program's first run on the headless desktop: with a fresh data
// folder its window opens on the setup layer, which the test walks to the end
// by clicks sent through XTest, speaking into the virtual microphone where
// the microphone step listens. The account, the dictation language and the
// practice are passed over by the layer's own Skip button: each is an
// optional step, and the sign-in and the dictation have end-to-end tests of
// their own. At the end the settings file holds setup_done, the window is
// gone and the ready notification was raised. A picture of every step is
// kept under the build folder (artefacts/first_run_*.png).
//
// Where the controls are comes from the window host's probe
// (ORLAVINE_TEST_PROBE_FILE, see e2e_windows_main.cpp); the test waits on
// state only, with generous limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/desktop/e2e/e2e_desktop.h"
#include "tests/desktop/e2e/e2e_screen.h"

namespace orlavine::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kSentence = "Testing my microphone. One, two, three. This is how I sound when I speak.";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

json read_json(const fs::path& path) {
    auto parsed = json::parse(read_text(path), nullptr, false);
    return parsed.is_object() ? parsed : json::object();
}

class FirstRun : public testing::Test {
protected:
    void SetUp() override {
        desktop = std::make_unique<E2eDesktop>(ORLAVINE_E2E_PROGRAM);
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr) << "no display (run under scripts/headless-desktop)";
        auto wav = desktop->speak_to_file(kSentence, "speech");
        ASSERT_TRUE(wav) << wav.error();
        speech = *wav;
    }

    void TearDown() override {
        if (desktop) {
            desktop->stop_program();
            if (HasFailure()) std::printf("program log:\n%s\n", desktop->program_log().c_str());
            std::fflush(stdout);
        }
        desktop.reset();
        if (display) XCloseDisplay(display);
    }

    std::string play_command() const {
        const char* sink = std::getenv("ORLAVINE_TEST_SINK");
        return "paplay " + (sink ? "--device='" + std::string(sink) + "' " : std::string()) + "'" + speech.string() +
               "' 2>&1";
    }

    fs::path probe_file() const { return desktop->dir() / "probe.json"; }
    fs::path settings_file() const { return desktop->dir() / "config" / "orlavine-desktop" / "settings.json"; }
    json probe() const { return read_json(probe_file()); }

    // The layer's shown step, empty while there is none.
    std::string step() const {
        const json p = probe();
        return p.contains("layer") && p["layer"].is_object() ? p["layer"].value("step", "") : "";
    }
    std::string state() const {
        const json p = probe();
        return p.contains("layer") && p["layer"].is_object() ? p["layer"].value("state", "") : "";
    }

    // The program's window as the probe last measured it.
    std::optional<Window> window() {
        const json p = probe();
        const double scale = p.value("scale", 1.0);
        const int width = static_cast<int>(p.value("width", 0.0) * scale);
        const int height = static_cast<int>(p.value("height", 0.0) * scale);
        if (!width || !height) return std::nullopt;
        return screen::find_window(display, "Orlavine", width, height);
    }

    // The centre of the pressable button with this id, in the window's pixels;
    // the layer's buttons come last and win over the page's beneath.
    std::optional<std::pair<int, int>> button(const std::string& id) {
        const json p = probe();
        if (!p.contains("buttons") || !p["buttons"].is_array()) return std::nullopt;
        const double scale = p.value("scale", 1.0);
        std::optional<std::pair<int, int>> found;
        for (const auto& b : p["buttons"]) {
            if (!b.is_object() || b.value("id", "") != id) continue;
            found = std::pair{static_cast<int>((b.value("x", 0.0) + b.value("width", 0.0) / 2) * scale),
                              static_cast<int>((b.value("y", 0.0) + b.value("height", 0.0) / 2) * scale)};
        }
        return found;
    }

    void picture(const std::string& name) {
        auto shown = window();
        if (!shown) {
            ADD_FAILURE() << "no window to picture for " << name;
            return;
        }
        const fs::path file = fs::path(ORLAVINE_TEST_ARTEFACTS) / ("first_run_" + name + ".png");
        EXPECT_EQ(screen::save_screenshot(display, *shown, file), "") << file;
    }

    // Clicks the button until the layer leaves `from` (a click that lands
    // while the step still fades in is not taken). After each click it waits
    // a good while for the step to change: the probe reports late on a busy
    // machine, and a second click taken by the next step's button at the
    // same place would press that one too (the last step's Skip opens the
    // settings instead of finishing).
    bool click_away(const std::string& id, const std::string& from) {
        return desktop->pump_until(
            [&] {
                if (step() != from) return true;
                auto shown = window();
                auto at = button(id);
                if (shown && at) {
                    screen::click(display, *shown, at->first, at->second);
                    (void)desktop->pump_until([&] { return step() != from; }, 5s);
                }
                return step() != from;
            },
            60s);
    }

    std::unique_ptr<E2eDesktop> desktop;
    Display* display = nullptr;
    fs::path speech;
};

TEST_F(FirstRun, TheSetupIsWalkedToTheEndByClicksAndSpeech) {
    ASSERT_FALSE(fs::exists(settings_file()));
    ASSERT_TRUE(desktop->start_program({.first_run = true, .probe_file = probe_file()}));
    ASSERT_TRUE(desktop->pump_until([&] { return step() == "mic" && window().has_value(); }, 90s))
        << "the setup layer did not show its microphone step: " << probe().dump();

    // The check listens to the default microphone; speech played into it
    // leads on, by itself, through the microphone search when the check heard
    // only silence before the speech began.
    std::string heard;
    std::future<std::string> playing;
    int plays = 0;
    ASSERT_TRUE(desktop->pump_until(
        [&] {
            const std::string at = step();
            if (at != "mic" && at != "micfind") return true;
            const std::string now = state();
            if (now == "good" || now == "found" || now == "same") {
                if (heard.empty()) {
                    heard = at + ":" + now;
                    picture("1_" + at + "_" + now);
                }
                return false;
            }
            // Played beside the loop, so that a short-lived state is still seen.
            if (!playing.valid() || playing.wait_for(0s) == std::future_status::ready) {
                if (playing.valid()) ++plays;
                playing = std::async(std::launch::async, [this] { return run_command(play_command()); });
            }
            return false;
        },
        120s))
        << "the microphone step never heard the speech: " << probe().dump();
    ASSERT_FALSE(heard.empty()) << "the microphone step was left without hearing the speech";
    std::printf("the microphone step heard the speech as %s after %d full plays\n", heard.c_str(), plays);
    if (playing.valid()) playing.wait();

    // Past the microphone: the optional steps are skipped, the last one finishes.
    for (int walked = 0; walked < 6 && step() != "ready"; ++walked) {
        const std::string at = step();
        ASSERT_TRUE(at == "account" || at == "lang" || at == "practice") << "unexpected step " << at;
        picture(std::to_string(2 + walked) + "_" + at);
        ASSERT_TRUE(click_away("skip", at)) << "Skip did not leave " << at << ": " << probe().dump();
    }
    ASSERT_EQ(step(), "ready");
    ASSERT_TRUE(desktop->pump_until([&] { return button("ready-finish").has_value(); }, 30s)) << probe().dump();
    picture("9_ready");
    auto shown = window();
    ASSERT_TRUE(shown);
    auto finish = button("ready-finish");
    screen::click(display, *shown, finish->first, finish->second);

    ASSERT_TRUE(desktop->pump_until([&] { return read_json(settings_file()).value("setup_done", false); }, 60s))
        << "setup_done was not stored:\n" << read_text(settings_file());
    EXPECT_TRUE(desktop->pump_until([&] { return !screen::find_window(display, "Orlavine", 0, 0); }, 60s))
        << "the window stayed open";
    EXPECT_TRUE(desktop->pump_until(
        [&] {
            const auto seen = desktop->notifications();
            return std::find(seen.begin(), seen.end(), "Orlavine is ready") != seen.end();
        },
        60s))
        << "notifications: " << testing::PrintToString(desktop->notifications());
}

}  // namespace
}  // namespace orlavine::e2e
