// The real program's settings window on the headless desktop: it opens, the
// page reads the settings, a click on the Sound effects switch (sent through
// XTest like a person's) changes the settings file on disk, and so do keys
// pressed in the Shortcuts section. A picture of the window is kept under the
// build folder (artefacts/settings_window.png).
//
// The program reports where the page's controls are through its test probe
// (ORLAVINE_TEST_PROBE_FILE, see e2e_windows_main.cpp); the test waits on
// state only, with generous limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <nlohmann/json.hpp>

#include "tests/desktop/e2e/e2e_screen.h"
#include "tests/desktop/processes.h"

extern char** environ;

namespace {

using namespace orlavine::e2e::screen;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<json> read_json(const fs::path& path) {
    auto parsed = json::parse(read_file(path), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

// Polls `done` until it holds; false at the limit.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The program started with a fresh HOME and data folder, stopped by its id.
class Program {
public:
    explicit Program(fs::path dir) : dir_(std::move(dir)) {}
    ~Program() { stop(); }

    bool start(const std::vector<std::string>& args) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            for (const char* name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=", "ORLAVINE_"}) {
                if (entry.starts_with(name)) entry.clear();
            }
            if (!entry.empty()) env.push_back(entry);
        }
        // The sound server listens in the desktop's runtime folder, which the
        // program no longer sees with a runtime folder of its own.
        if (!std::getenv("PULSE_SERVER") && std::getenv("XDG_RUNTIME_DIR"))
            env.push_back(std::string("PULSE_SERVER=unix:") + std::getenv("XDG_RUNTIME_DIR") + "/pulse/native");
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "run");
        fs::permissions(dir_ / "run", fs::perms::owner_all);
        env.push_back("HOME=" + (dir_ / "home").string());
        env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
        env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
        env.push_back("ORLAVINE_TIMING=1");
        env.push_back("ORLAVINE_LANG=en");
        // Nothing listens there: the program's calls to the service fail at once.
        env.push_back("ORLAVINE_TEST_SERVICE_URL=https://127.0.0.1:9");
        env.push_back("ORLAVINE_TEST_PROBE_FILE=" + probe_file().string());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        std::vector<std::string> argv_text{ORLAVINE_E2E_PROGRAM};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = log_file().string();
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return false;
        pid_ = pid;
        return true;
    }

    // Reaped once it has ended: its number may then be another process's,
    // which `stop` must not signal.
    bool alive() {
        if (pid_ <= 0) return false;
        if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        orlavine::desktop_test::stop_process_and_its_own(pid_);
        pid_ = -1;
    }

    fs::path probe_file() const { return dir_ / "probe.json"; }
    fs::path log_file() const { return dir_ / "program.log"; }
    std::string log() const { return read_file(log_file()); }
    // The page's last report: where its controls are and what they show.
    json probe() const { return read_json(probe_file()).value_or(json::object()); }

private:
    fs::path dir_;
    pid_t pid_ = -1;
};

// The centre of a control the probe located, in the window's pixels.
std::optional<std::pair<int, int>> centre(const json& probe, const char* control) {
    if (!probe.contains(control) || !probe[control].is_object()) return std::nullopt;
    const auto& r = probe[control];
    const double scale = probe.value("scale", 1.0);
    return std::pair{static_cast<int>((r.value("x", 0.0) + r.value("width", 0.0) / 2) * scale),
                     static_cast<int>((r.value("y", 0.0) + r.value("height", 0.0) / 2) * scale)};
}

// The centre of a button of the page, found by its id among those the probe saw.
std::optional<std::pair<int, int>> button_centre(const json& probe, const std::string& id) {
    if (!probe.contains("buttons") || !probe["buttons"].is_array()) return std::nullopt;
    for (const auto& b : probe["buttons"]) {
        if (b.is_object() && b.value("id", "") == id) {
            const double scale = probe.value("scale", 1.0);
            return std::pair{static_cast<int>((b.value("x", 0.0) + b.value("width", 0.0) / 2) * scale),
                             static_cast<int>((b.value("y", 0.0) + b.value("height", 0.0) / 2) * scale)};
        }
    }
    return std::nullopt;
}

// Holds `modifier` down, presses and lets go of `key`, then lets go of the
// modifier, as a person's fingers would, to whatever window has the keyboard.
void press_with(Display* display, KeySym modifier, KeySym key) {
    const KeyCode held = XKeysymToKeycode(display, modifier);
    const KeyCode pressed = XKeysymToKeycode(display, key);
    XTestFakeKeyEvent(display, held, True, CurrentTime);
    XTestFakeKeyEvent(display, pressed, True, CurrentTime);
    XTestFakeKeyEvent(display, pressed, False, CurrentTime);
    XTestFakeKeyEvent(display, held, False, CurrentTime);
    XSync(display, False);
}

// A key held down for the object's life and let go at its end, also when a
// test stops early: a key left down would change every later test on the display.
class HeldKey {
public:
    HeldKey(Display* display, KeySym key) : display_(display), code_(XKeysymToKeycode(display, key)) {
        XTestFakeKeyEvent(display_, code_, True, CurrentTime);
        XSync(display_, False);
    }
    ~HeldKey() {
        XTestFakeKeyEvent(display_, code_, False, CurrentTime);
        XSync(display_, False);
    }
    HeldKey(const HeldKey&) = delete;
    HeldKey& operator=(const HeldKey&) = delete;

private:
    Display* display_;
    KeyCode code_;
};

// Shortcuts pressed with Super, each Super key once: the keys and what the
// settings file then holds.
struct WithSuper {
    KeySym super;
    KeySym key;
    const char* stored;
};
constexpr WithSuper kWithSuper[] = {{XK_Super_L, XK_F9, "Super+F9"}, {XK_Super_R, XK_d, "Super+KeyD"}};

class SettingsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orlavine-settings-window.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const auto data = dir_ / "config" / "orlavine-desktop";
        fs::create_directories(data);
        fs::permissions(dir_ / "config", fs::perms::owner_all);
        fs::permissions(data, fs::perms::owner_all);
        // Setup done, so the program opens the settings window and nothing else.
        std::ofstream(data / "settings.json") << R"({"setup_done":true,"start_at_login":false,"sounds":true})";
        settings_file_ = data / "settings.json";
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr) << "no display (run under scripts/headless-desktop)";
        program_.emplace(dir_);
    }
    void TearDown() override {
        if (program_) program_->stop();
        if (display_) XCloseDisplay(display_);
        std::error_code ignored;
        if (!::testing::Test::HasFailure()) fs::remove_all(dir_, ignored);
    }

    std::optional<bool> sounds_on_disk() const {
        auto settings = read_json(settings_file_);
        if (!settings || !settings->contains("sounds") || !(*settings)["sounds"].is_boolean()) return std::nullopt;
        return (*settings)["sounds"].get<bool>();
    }

    // Starts the program with --settings and waits for its window, with the
    // page ready (it has its answer to settings_get): the page's first probe
    // and the window.
    std::optional<std::pair<json, Window>> open_settings_window() {
        auto& program = *program_;
        if (!program.start({"--settings"})) {
            ADD_FAILURE() << "the program did not start\n" << program.log();
            return std::nullopt;
        }
        if (!wait_until([&] { return !program.alive() || program.probe().value("soundsReady", false); }, 90s) ||
            !program.alive()) {
            ADD_FAILURE() << "the settings page never read the settings\n" << program.log();
            return std::nullopt;
        }
        json probe = program.probe();
        const int width = static_cast<int>(probe.value("width", 0) * probe.value("scale", 1.0));
        const int height = static_cast<int>(probe.value("height", 0) * probe.value("scale", 1.0));
        std::optional<Window> window;
        if (!wait_until([&] { return (window = find_window(display_, "Orlavine", width, height)).has_value(); })) {
            ADD_FAILURE() << "no shown window titled Orlavine of " << width << "x" << height;
            return std::nullopt;
        }
        return std::pair{probe, *window};
    }

    // Shows the Shortcuts section of the opened window: the centre of the
    // start/stop row's Change button.
    std::optional<std::pair<int, int>> show_shortcuts(json probe, Window window) {
        auto& program = *program_;
        auto shortcuts = centre(probe, "shortcuts");
        if (!shortcuts) {
            ADD_FAILURE() << "no Shortcuts item: " << probe.dump();
            return std::nullopt;
        }
        click(display_, window, shortcuts->first, shortcuts->second);
        if (!wait_until([&] {
                probe = program.probe();
                return probe.value("page", "") == "shortcuts" &&
                       button_centre(probe, "shortcut-toggle-change").has_value();
            })) {
            ADD_FAILURE() << "the Shortcuts section did not show: " << probe.dump();
            return std::nullopt;
        }
        return button_centre(probe, "shortcut-toggle-change");
    }

    // Opens the window on its Shortcuts section: the window and the centre
    // of the start/stop row's Change button.
    std::optional<std::pair<Window, std::pair<int, int>>> open_shortcuts() {
        auto opened = open_settings_window();
        if (!opened) return std::nullopt;
        auto change = show_shortcuts(opened->first, opened->second);
        if (!change) return std::nullopt;
        return std::pair{opened->second, *change};
    }

    // Clicks the start/stop row's Change button and waits until the row
    // waits for keys.
    bool start_capture(Window window, std::pair<int, int> change) {
        auto& program = *program_;
        click(display_, window, change.first, change.second);
        if (!wait_until([&] { return program.probe().value("capturing", "") == "toggle"; })) {
            ADD_FAILURE() << "the start/stop row does not wait for keys: " << program.probe().dump();
            return false;
        }
        return true;
    }

    // Binds each shortcut of kWithSuper on the start/stop row of the opened
    // Shortcuts section and checks that the settings file holds it with
    // Super. `press` presses its keys on the window, calling `capture` (the
    // click on Change, true once the row waits for keys) when the fingers
    // are in place; a key it holds in `held` stays down until the outcome
    // has been read.
    using Press = std::function<void(const WithSuper&, Window, const std::function<bool()>& capture,
                                     std::optional<HeldKey>& held)>;
    void expect_bound_with_super(const Press& press) {
        auto& program = *program_;
        const auto opened = open_shortcuts();
        ASSERT_TRUE(opened);
        const auto [window, change] = *opened;
        for (const auto& with : kWithSuper) {
            SCOPED_TRACE(with.stored);
            // The last outcome's line clears itself first, so that the line
            // read below is this press's.
            ASSERT_TRUE(wait_until([&] { return program.probe().value("shortcutStatus", "x").empty(); }));
            const std::string before = shortcut_on_disk();
            std::optional<HeldKey> held;
            press(with, window, [&] { return start_capture(window, change); }, held);
            if (HasFatalFailure()) return;
            auto status = capture_outcome(before);
            ASSERT_TRUE(status);
            EXPECT_EQ(shortcut_on_disk(), with.stored) << "the page said: " << *status;
        }
        EXPECT_TRUE(program.alive()) << program.log();
    }

    // Waits for the outcome of a press while the start/stop row captures:
    // the line the page showed, once the settings file holds what it says.
    std::optional<std::string> capture_outcome(const std::string& before) {
        auto& program = *program_;
        json probe;
        std::string status;
        if (!wait_until([&] {
                probe = program.probe();
                status = probe.value("shortcutStatus", "");
                return probe.value("capturing", "x").empty() && !status.empty();
            })) {
            ADD_FAILURE() << "the page showed no outcome: " << probe.dump();
            return std::nullopt;
        }
        if (status.starts_with("Bound to")) wait_until([&] { return shortcut_on_disk() != before; });
        return status;
    }

    std::string shortcut_on_disk() const {
        auto settings = read_json(settings_file_);
        if (!settings || !settings->contains("shortcut") || !(*settings)["shortcut"].is_string()) return {};
        return (*settings)["shortcut"].get<std::string>();
    }

    fs::path dir_;
    fs::path settings_file_;
    Display* display_ = nullptr;
    std::optional<Program> program_;
};

TEST_F(SettingsWindow, ARealClickOnTheSoundSwitchChangesTheSettingsFile) {
    auto& program = *program_;
    // The switch becomes usable once the page has its answer to settings_get.
    auto opened = open_settings_window();
    ASSERT_TRUE(opened);
    json probe = opened->first;
    const Window window = opened->second;
    EXPECT_TRUE(probe.value("soundsOn", false)) << probe.dump();

    // To the General section through its menu entry, then the switch.
    auto general = centre(probe, "general");
    ASSERT_TRUE(general) << probe.dump();
    click(display_, window, general->first, general->second);
    ASSERT_TRUE(wait_until([&] {
        probe = program.probe();
        return probe.value("page", "") == "general" && centre(probe, "sounds").has_value();
    })) << "the General section did not show: " << probe.dump();

    auto sounds = centre(probe, "sounds");
    click(display_, window, sounds->first, sounds->second);
    ASSERT_TRUE(wait_until([&] { return sounds_on_disk() == false; }))
        << "the settings file kept sounds on:\n" << read_file(settings_file_) << "\n" << program.log();
    ASSERT_TRUE(wait_until([&] { return !program.probe().value("soundsOn", true); })) << "the switch still shows on";

    const fs::path picture = fs::path(ORLAVINE_TEST_ARTEFACTS) / "settings_window.png";
    const std::string failed = save_screenshot(display_, window, picture);
    EXPECT_EQ(failed, "");
    EXPECT_GT(fs::exists(picture) ? fs::file_size(picture) : 0, 0u);

    // And back on.
    click(display_, window, sounds->first, sounds->second);
    ASSERT_TRUE(wait_until([&] { return sounds_on_disk() == true; }))
        << "the settings file kept sounds off:\n" << read_file(settings_file_);
    EXPECT_TRUE(program.alive()) << program.log();
}

// The web view by itself tells nothing of a held Super key on the keys pressed
// with it (no metaKey, no modifier state); Super still has to reach the stored
// shortcut, or Super+F9 would take F9 from every application and Super+D
// would be refused for want of a modifier.
TEST_F(SettingsWindow, ShortcutsPressedWithSuperAreStoredWithSuper) {
    expect_bound_with_super([&](const WithSuper& with, Window, const std::function<bool()>& capture,
                                std::optional<HeldKey>&) {
        ASSERT_TRUE(capture());
        press_with(display_, with.super, with.key);
    });
}

// A person who holds Super and then brings the window forward: the page never
// hears Super's own press, as it came while another window had the keyboard.
// The key pressed with it still carries Super, or Change then F9 would take F9
// from every application and Super+D would be refused for want of a modifier.
TEST_F(SettingsWindow, SuperHeldBeforeTheWindowHasTheKeyboardIsStoredWithTheKey) {
    auto& program = *program_;
    expect_bound_with_super([&](const WithSuper& with, Window window, const std::function<bool()>& capture,
                                std::optional<HeldKey>& held) {
        XSetInputFocus(display_, None, RevertToNone, CurrentTime);
        XSync(display_, False);
        ASSERT_TRUE(wait_until([&] { return !program.probe().value("focused", true); }))
            << "the window kept the keyboard: " << program.probe().dump();
        held.emplace(display_, with.super);
        XSetInputFocus(display_, window, RevertToParent, CurrentTime);
        XSync(display_, False);
        ASSERT_TRUE(wait_until([&] { return program.probe().value("focused", false); }))
            << "the window did not get the keyboard: " << program.probe().dump();

        ASSERT_TRUE(capture());
        const KeyCode pressed = XKeysymToKeycode(display_, with.key);
        XTestFakeKeyEvent(display_, pressed, True, CurrentTime);
        XTestFakeKeyEvent(display_, pressed, False, CurrentTime);
        XSync(display_, False);
    });
}

// What a desktop reads to show the window as the program's own: its class
// (by which it finds the program's desktop entry) and its icon, the logo.
// Nothing on standard error that a person would take for an error.
TEST_F(SettingsWindow, TheWindowIsTheProgramsOwnAndStartsQuietly) {
    auto& program = *program_;
    ASSERT_TRUE(program.start({"--settings"}));
    std::optional<Window> window;
    ASSERT_TRUE(wait_until([&] {
        return !program.alive() || (window = find_window(display_, "Orlavine", 0, 0)).has_value();
    }, 90s) && window) << "no window titled Orlavine\n" << program.log();

    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(display_, *window, &hint));
    const std::string name = hint.res_name ? hint.res_name : "";
    const std::string class_name = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    EXPECT_EQ(name, "orlavine");
    EXPECT_EQ(class_name, "Orlavine");

    // _NET_WM_ICON: for each size, width, height, then the pixels as ARGB,
    // each in a long. The logo is a dark rounded square with a white
    // microphone: its corner is transparent, the capsule's middle white.
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(XGetWindowProperty(display_, *window, XInternAtom(display_, "_NET_WM_ICON", False), 0, 1 << 22, False,
                                 XA_CARDINAL, &type, &format, &count, &after, &data),
              Success);
    ASSERT_NE(data, nullptr) << "the window has no icon";
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    unsigned long largest = 0;
    bool logo = false;
    for (unsigned long at = 0; at + 2 <= count;) {
        const unsigned long width = values[at], height = values[at + 1];
        if (width == 0 || height == 0 || at + 2 + width * height > count) break;
        const unsigned long* pixels = values + at + 2;
        const auto pixel = [&](double x, double y) {
            return pixels[static_cast<unsigned long>(y * height) * width + static_cast<unsigned long>(x * width)] &
                   0xFFFFFFFFul;
        };
        largest = std::max(largest, width);
        if (width >= 32 && pixel(0, 0) >> 24 == 0 && pixel(0.5, 0.4) == 0xFFFFFFFFul) logo = true;
        at += 2 + width * height;
    }
    XFree(data);
    EXPECT_GE(largest, 128u);
    EXPECT_TRUE(logo) << "the icon is not the logo";

    const std::string log = program.log();
    for (const char* noise : {"WARNING", "CRITICAL", "hardware acceleration", "libnotify"})
        EXPECT_EQ(log.find(noise), std::string::npos) << noise << " in:\n" << log;
}

}  // namespace
