// The X11 hotkeys on the headless desktop's X server, driven by key presses
// that XTest makes there as a keyboard would.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "desktop/shortcuts/shortcuts.h"
#include "platform/linux/hotkeys_x11.h"
#include "tests/support/desktop_fixture.h"

namespace orlavine::platform::linux_backend {
namespace {

using namespace std::chrono_literals;
using desktop::parse_shortcut;

Hotkey hotkey(std::string_view text) { return parse_shortcut(text).value(); }

// Errors of the test's own connections (an expected refusal of a grab) are
// counted rather than ending the process.
std::mutex errors_lock;
std::vector<int> errors_seen;
int record_error(Display*, XErrorEvent* event) {
    std::lock_guard guard(errors_lock);
    errors_seen.push_back(event->error_code);
    return 0;
}
// The test's handler for the errors of its own connections. Installed once,
// before the program's connections adopt theirs: the program's handler keeps
// the one it found and passes other connections' errors on to it, so
// installing ours again later would take the program's handler away.
void record_errors_of_other_connections() {
    static const bool installed = [] {
        XSetErrorHandler(record_error);
        return true;
    }();
    (void)installed;
}

std::vector<int> take_errors() {
    std::lock_guard guard(errors_lock);
    return std::exchange(errors_seen, {});
}

struct Seen {
    Hotkey hotkey;
    HotkeyState state;
    bool operator==(const Seen&) const = default;
};

// What the handler was given, beyond the key: its thread and the keyboard's time.
struct Delivered {
    Seen seen;
    std::uint32_t time_ms = 0;
    std::thread::id thread;
};

// One press and its release.
std::vector<Seen> tapped(const Hotkey& h) { return {{h, HotkeyState::Pressed}, {h, HotkeyState::Released}}; }

void PrintTo(const Seen& seen, std::ostream* out) {
    *out << hotkey_key_name(seen.hotkey.key) << " with modifiers " << seen.hotkey.modifiers
         << (seen.state == HotkeyState::Pressed ? " pressed" : " released");
}

class X11HotkeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        // First, so that Xlib is made ready for threads before any connection opens.
        hotkeys = std::make_unique<X11Hotkeys>();
        record_errors_of_other_connections();
        keyboard = XOpenDisplay(nullptr);
        ASSERT_NE(keyboard, nullptr);
        int event_base, error_base, major, minor;
        ASSERT_TRUE(XTestQueryExtension(keyboard, &event_base, &error_base, &major, &minor));
        hotkeys->set_handler([this](const Hotkey& h, HotkeyState state, std::uint32_t time_ms) {
            std::lock_guard guard(lock);
            delivered.push_back({{h, state}, time_ms, std::this_thread::get_id()});
            arrived.notify_all();
        });
        take_errors();
    }
    void TearDown() override {
        hotkeys.reset();
        if (keyboard) XCloseDisplay(keyboard);
    }

    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(keyboard, XKeysymToKeycode(keyboard, sym), down ? True : False, CurrentTime);
        XSync(keyboard, False);
    }
    void tap(KeySym modifier, KeySym sym) {
        key(modifier, true);
        key(sym, true);
        key(sym, false);
        key(modifier, false);
    }
    // Waits a long while at most until `done` holds of what was delivered.
    bool wait_until(const std::function<bool(const std::vector<Delivered>&)>& done) {
        std::unique_lock guard(lock);
        return arrived.wait_for(guard, 20s, [&] { return done(delivered); });
    }
    // Waits until `count` events were delivered; the keys of those that were.
    std::vector<Seen> wait_for(std::size_t count) {
        EXPECT_TRUE(wait_until([&](const auto& d) { return d.size() >= count; }))
            << "only " << seen().size() << " of " << count << " events arrived";
        return seen();
    }
    std::vector<Seen> seen() {
        std::lock_guard guard(lock);
        std::vector<Seen> keys;
        for (const auto& d : delivered) keys.push_back(d.seen);
        return keys;
    }
    void clear() {
        std::lock_guard guard(lock);
        delivered.clear();
    }
    // Everything the server sent before now has been delivered: a tap of a
    // marker hotkey comes after it.
    std::vector<Seen> settle() {
        auto marker = hotkey("Ctrl+F12");
        EXPECT_TRUE(hotkeys->register_hotkey(marker).has_value());
        tap(XK_Control_L, XK_F12);
        EXPECT_TRUE(wait_until([&](const auto& d) {
            return !d.empty() && d.back().seen == Seen{marker, HotkeyState::Released};
        }));
        EXPECT_TRUE(hotkeys->unregister_hotkey(marker).has_value());
        auto keys = seen();
        clear();
        return {keys.begin(), keys.end() - 2};
    }
    unsigned locked_mods() {
        XkbStateRec state;
        XkbGetState(keyboard, XkbUseCoreKbd, &state);
        return state.locked_mods;
    }

    std::unique_ptr<X11Hotkeys> hotkeys;
    Display* keyboard = nullptr;
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<Delivered> delivered;
};

TEST_F(X11HotkeysTest, APressAndReleaseOfTheShortcutReachTheHandler) {
    auto ctrl_space = hotkey("Ctrl+Space");
    ASSERT_TRUE(hotkeys->register_hotkey(ctrl_space).has_value());
    tap(XK_Control_L, XK_space);
    EXPECT_EQ(wait_for(2), tapped(ctrl_space));
    clear();

    // The same key without its modifier, or with another, is not the shortcut.
    key(XK_space, true);
    key(XK_space, false);
    tap(XK_Shift_L, XK_space);
    EXPECT_EQ(settle(), std::vector<Seen>{});

    // A release comes even when the modifier is let go first.
    key(XK_Control_L, true);
    key(XK_space, true);
    key(XK_Control_L, false);
    key(XK_space, false);
    EXPECT_EQ(settle(), tapped(ctrl_space));
}

// The handler runs on the layer's own thread, so a press is handled while the
// event loop is busy (here the test's thread, asleep), with the time the
// keyboard made it rather than the time it is handled.
TEST_F(X11HotkeysTest, EventsReachTheHandlerOnTheLayersThreadWithTheKeyboardsTimes) {
    auto ctrl_space = hotkey("Ctrl+Space");
    ASSERT_TRUE(hotkeys->register_hotkey(ctrl_space).has_value());
    key(XK_Control_L, true);
    key(XK_space, true);
    std::this_thread::sleep_for(300ms);
    key(XK_space, false);
    key(XK_Control_L, false);
    EXPECT_EQ(wait_for(2), tapped(ctrl_space));

    std::lock_guard guard(lock);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_NE(delivered[0].thread, std::this_thread::get_id());
    // The release was made after the test's sleep; the clock may wrap.
    const std::uint32_t held = delivered[1].time_ms - delivered[0].time_ms;
    EXPECT_GE(held, 300u);
    EXPECT_LT(held, 60000u);
}

TEST_F(X11HotkeysTest, LockKeysDoNotHideTheShortcut) {
    auto ctrl_space = hotkey("Ctrl+Space");
    ASSERT_TRUE(hotkeys->register_hotkey(ctrl_space).has_value());
    const std::vector<std::vector<KeySym>> locks = {{XK_Num_Lock}, {XK_Caps_Lock}, {XK_Num_Lock, XK_Caps_Lock}};
    for (const auto& on : locks) {
        for (KeySym lock : on) key(lock, true), key(lock, false);
        ASSERT_NE(locked_mods(), 0u) << "the lock did not engage";
        tap(XK_Control_L, XK_space);
        EXPECT_EQ(wait_for(2), tapped(ctrl_space))
            << "with " << on.size() << " lock(s) on, first " << XKeysymToString(on[0]);
        clear();
        for (KeySym lock : on) key(lock, true), key(lock, false);
        ASSERT_EQ(locked_mods(), 0u);
    }
}

TEST_F(X11HotkeysTest, HoldingTheShortcutIsOnePress) {
    auto ctrl_space = hotkey("Ctrl+Space");
    ASSERT_TRUE(hotkeys->register_hotkey(ctrl_space).has_value());
    const std::vector<Seen> once = {{ctrl_space, HotkeyState::Pressed}, {ctrl_space, HotkeyState::Released}};

    // The server's own repeat, made quick so that a short hold repeats many times.
    unsigned delay = 0, interval = 0;
    ASSERT_TRUE(XkbGetAutoRepeatRate(keyboard, XkbUseCoreKbd, &delay, &interval));
    XAutoRepeatOn(keyboard);
    ASSERT_TRUE(XkbSetAutoRepeatRate(keyboard, XkbUseCoreKbd, 20, 10));
    XSync(keyboard, False);
    key(XK_Control_L, true);
    key(XK_space, true);
    std::this_thread::sleep_for(300ms);
    key(XK_space, false);
    key(XK_Control_L, false);
    XkbSetAutoRepeatRate(keyboard, XkbUseCoreKbd, delay, interval);
    XSync(keyboard, False);
    EXPECT_EQ(settle(), once) << "held by the server's repeat";

    // Presses of a key that is down already, as a client may send them.
    key(XK_Control_L, true);
    for (int i = 0; i < 5; ++i) key(XK_space, true);
    key(XK_space, false);
    key(XK_Control_L, false);
    EXPECT_EQ(settle(), once) << "pressed again while down";
}

// The server's own record of the keyboard, registered or not: a release
// the grab never reported cannot leave a key down here.
TEST_F(X11HotkeysTest, KeysDownAsksTheServerAboutTheKeyAndEitherSidesModifierKeys) {
    struct Case {
        const char* shortcut;
        std::vector<KeySym> held;
        bool down;
    };
    const std::vector<Case> cases = {
        {"Ctrl+Alt+KeyD", {}, false},
        {"Ctrl+Alt+KeyD", {XK_d}, true},
        {"Ctrl+Alt+KeyD", {XK_Control_L}, true},
        {"Ctrl+Alt+KeyD", {XK_Control_R}, true},
        {"Ctrl+Alt+KeyD", {XK_Alt_L}, true},
        {"Ctrl+Alt+KeyD", {XK_Shift_L}, false},
        {"Ctrl+Alt+KeyD", {XK_e}, false},
        {"Super+KeyD", {XK_Super_L}, true},
        {"Super+KeyD", {XK_Super_R}, true},
        {"Super+KeyD", {XK_Control_L, XK_Alt_L}, false},
        {"Ctrl+Space", {XK_space}, true},
        {"Shift+F9", {XK_Shift_R}, true},
        {"F9", {XK_Control_L, XK_Shift_L}, false},
    };
    for (const auto& c : cases) {
        std::string held;
        for (KeySym sym : c.held) held += std::string(" ") + XKeysymToString(sym);
        SCOPED_TRACE(std::string(c.shortcut) + " with" + (held.empty() ? " nothing" : held) + " held");
        for (KeySym sym : c.held) ASSERT_NE(XKeysymToKeycode(keyboard, sym), 0) << "no such key";
        for (KeySym sym : c.held) key(sym, true);
        EXPECT_EQ(hotkeys->keys_down(hotkey(c.shortcut)), c.down);
        for (KeySym sym : c.held) key(sym, false);
        EXPECT_EQ(hotkeys->keys_down(hotkey(c.shortcut)), false) << "after all were let go";
    }

    // Held while grabbed and let go while not: up all the same.
    auto ctrl_alt_d = hotkey("Ctrl+Alt+KeyD");
    ASSERT_TRUE(hotkeys->register_hotkey(ctrl_alt_d).has_value());
    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    key(XK_d, true);
    EXPECT_EQ(wait_for(1), (std::vector<Seen>{{ctrl_alt_d, HotkeyState::Pressed}}));
    ASSERT_TRUE(hotkeys->unregister_hotkey(ctrl_alt_d).has_value());
    key(XK_d, false);
    EXPECT_EQ(hotkeys->keys_down(ctrl_alt_d), true) << "Control and Alt are still down";
    key(XK_Alt_L, false);
    key(XK_Control_L, false);
    EXPECT_EQ(hotkeys->keys_down(ctrl_alt_d), false);
}

TEST_F(X11HotkeysTest, AShortcutAnotherProgramHoldsIsRefused) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    Window root = DefaultRootWindow(other);
    // The other program holds only the variant with Caps Lock on: ours must
    // fail whole, with none of its variants left behind.
    XGrabKey(other, XKeysymToKeycode(other, XK_F5), ControlMask | LockMask, root, False, GrabModeAsync,
             GrabModeAsync);
    XSync(other, False);
    ASSERT_TRUE(take_errors().empty());

    auto refused = hotkeys->register_hotkey(hotkey("Ctrl+F5"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "another program holds this shortcut");

    Display* third = XOpenDisplay(nullptr);
    XGrabKey(third, XKeysymToKeycode(third, XK_F5), ControlMask, root, False, GrabModeAsync, GrabModeAsync);
    XSync(third, False);
    EXPECT_TRUE(take_errors().empty()) << "a variant of the refused shortcut was left grabbed";
    XCloseDisplay(third);

    // Once the other program lets go, the shortcut is ours.
    XCloseDisplay(other);
    EXPECT_TRUE(hotkeys->register_hotkey(hotkey("Ctrl+F5")).has_value());
    EXPECT_FALSE(hotkeys->register_hotkey(hotkey("Ctrl+F5")).has_value()) << "registered twice";
}

TEST_F(X11HotkeysTest, AnUnregisteredShortcutIsFreeAgainAndSilent) {
    auto ctrl_f8 = hotkey("Ctrl+F8");
    ASSERT_TRUE(hotkeys->register_hotkey(ctrl_f8).has_value());
    ASSERT_TRUE(hotkeys->unregister_hotkey(ctrl_f8).has_value());
    EXPECT_FALSE(hotkeys->unregister_hotkey(ctrl_f8).has_value());

    tap(XK_Control_L, XK_F8);
    EXPECT_EQ(settle(), std::vector<Seen>{});

    Display* other = XOpenDisplay(nullptr);
    Window root = DefaultRootWindow(other);
    unsigned num_lock = Mod2Mask;
    for (unsigned variant : {0u, unsigned{LockMask}, num_lock, LockMask | num_lock})
        XGrabKey(other, XKeysymToKeycode(other, XK_F8), ControlMask | variant, root, False, GrabModeAsync,
                 GrabModeAsync);
    XSync(other, False);
    EXPECT_TRUE(take_errors().empty()) << "a variant was still held";
    XCloseDisplay(other);
}

// The main shortcut at start, with the real key grabs behind it: a shortcut
// another program holds is told on standard error and in a notification.
class MainShortcutTaken : public desktop::test_support::DesktopFixture {};

TEST_F(MainShortcutTaken, AsksForAnotherShortcut) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    auto real = std::make_shared<X11Hotkeys>();
    Backend backend = current();
    backend.hotkeys = real;
    install(backend);
    record_errors_of_other_connections();

    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_F9), ControlMask | ShiftMask, DefaultRootWindow(other), False,
             GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    state().current_settings.lock()->shortcut = "Ctrl+Shift+F9";

    ::testing::internal::CaptureStderr();
    desktop::register_main_shortcut();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[orlavine] shortcut Ctrl+Shift+F9: another program holds this shortcut\n");
    fakes.shell->run_pending();
    auto shown = fakes.notifier->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Choose a shortcut");
    EXPECT_EQ(shown[0].body, "Ctrl+Shift+F9 could not be used. Pick another in Orlavine settings.");
    ASSERT_EQ(fakes.shell->created().size(), 1u);
    EXPECT_EQ(fakes.shell->created()[0].address, "settings.html#dictation");
    XCloseDisplay(other);
}

}  // namespace
}  // namespace orlavine::platform::linux_backend
