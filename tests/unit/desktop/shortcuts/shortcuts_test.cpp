#include "desktop/shortcuts/shortcuts.h"

#include <gtest/gtest.h>

#include <optional>

#include "desktop/dictation/dictation_controller.h"
#include "desktop/dictation/dictation_ports.h"
#include "desktop/shortcuts/shortcut_pause.h"
#include "tests/support/desktop_fixture.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;
using platform::HotkeyState;
using Command = DictationCommand;

Hotkey parsed(std::string_view text) { return parse_shortcut(text).value(); }

// The handler as the hotkey layer's thread runs it, with the keyboard's times
// of the events.
class Shortcuts : public test_support::DesktopFixture {
protected:
    Shortcuts() : commands(open_dictation_channel()) { reset_shortcut_values_for_tests(); }

    std::vector<Command> sent() {
        std::vector<Command> out;
        while (auto c = commands.try_recv()) out.push_back(*c);
        return out;
    }
    // Each event a second after the one before, unless a test says otherwise.
    void press(const Hotkey& h) { shortcut_handler(h, HotkeyState::Pressed, time_ms += 1000); }
    void release(const Hotkey& h) { shortcut_handler(h, HotkeyState::Released, time_ms += 1000); }
    std::uint32_t cancel_id() { return shortcut_values().cancel_hotkey_id.load(); }

    std::uint32_t time_ms = 5000;
    Receiver<Command> commands;
    const Hotkey main_key = parsed("Ctrl+Space");
    const Hotkey escape = parsed("Escape");
};

// The events are all handled at once, as they are when they were held up on
// their way: only the times the keyboard made them count.
TEST_F(Shortcuts, APressSoonAfterTheMainShortcutsReleaseIsTheSameKeystroke) {
    struct Step {
        std::uint32_t time_ms;  // the keyboard's
        bool press;
        std::string key;
    };
    struct Case {
        std::string name;
        std::string setting;
        std::vector<Step> steps;
        std::vector<Command> sent;
    };
    const std::vector<Case> cases = {
        {"the first press of the run acts", "Ctrl+Space", {{0, true, "Ctrl+Space"}}, {Command::Toggle}},
        {"a press 30 ms after the release is dropped",
         "Ctrl+Space",
         {{0, true, "Ctrl+Space"}, {200, false, "Ctrl+Space"}, {230, true, "Ctrl+Space"}},
         {Command::Toggle}},
        {"a press 39 ms after the release is dropped",
         "Ctrl+Space",
         {{0, true, "Ctrl+Space"}, {200, false, "Ctrl+Space"}, {239, true, "Ctrl+Space"}},
         {Command::Toggle}},
        {"a press 40 ms after the release acts",
         "Ctrl+Space",
         {{0, true, "Ctrl+Space"}, {200, false, "Ctrl+Space"}, {240, true, "Ctrl+Space"}},
         {Command::Toggle, Command::Toggle}},
        {"only the last release counts",
         "Ctrl+Space",
         {{0, false, "Ctrl+Space"}, {100, false, "Ctrl+Space"}, {130, true, "Ctrl+Space"}},
         {}},
        {"another hotkey's release is not the main shortcut's",
         "Ctrl+Space",
         {{0, false, "Alt+KeyD"}, {1, true, "Ctrl+Space"}},
         {Command::Toggle}},
        {"any press but the cancel hotkey's toggles",
         "Ctrl+Space",
         {{0, true, "Alt+KeyD"}},
         {Command::Toggle}},
        {"with a main shortcut that does not parse every release counts",
         "Ctrl+Nothing",
         {{0, false, "Alt+KeyD"}, {10, true, "Alt+KeyD"}},
         {}},
        {"a stop press made 800 ms after the start's release acts",
         "Ctrl+Space",
         {{1000, true, "Ctrl+Space"}, {1090, false, "Ctrl+Space"}, {1890, true, "Ctrl+Space"}},
         {Command::Toggle, Command::Toggle}},
        {"the keyboard's clock wrapping around between release and press",
         "Ctrl+Space",
         {{0xFFFFFFF0u, false, "Ctrl+Space"},
          {20, true, "Ctrl+Space"},
          {0xFFFFFFF0u, false, "Ctrl+Space"},
          {40, true, "Ctrl+Space"}},
         {Command::Toggle}},
        {"a press weeks after the last release acts",
         "Ctrl+Space",
         {{1000, false, "Ctrl+Space"}, {1000 + 0x90000000u, true, "Ctrl+Space"}},
         {Command::Toggle}},
    };
    for (const auto& c : cases) {
        reset_shortcut_values_for_tests();
        state().current_settings.lock()->shortcut = c.setting;
        for (const auto& step : c.steps)
            shortcut_handler(parsed(step.key), step.press ? HotkeyState::Pressed : HotkeyState::Released, step.time_ms);
        EXPECT_EQ(sent(), c.sent) << c.name;
    }
}

TEST_F(Shortcuts, TheCancelShortcutCancelsOnlyWhileARecordingHoldsIt) {
    press(escape);
    EXPECT_EQ(sent(), (std::vector{Command::Toggle})) << "no cancel hotkey yet";

    register_cancel_shortcut(true);
    EXPECT_TRUE(fakes.hotkeys->is_registered(escape));
    EXPECT_EQ(cancel_id(), escape.id());
    press(escape);
    release(escape);
    EXPECT_EQ(sent(), (std::vector{Command::Cancel}));
    // Its release is not the main shortcut's: the next press acts at once.
    press(main_key);
    EXPECT_EQ(sent(), (std::vector{Command::Toggle}));

    register_cancel_shortcut(false);
    EXPECT_FALSE(fakes.hotkeys->is_registered(escape));
    EXPECT_EQ(cancel_id(), 0u);
    press(escape);
    EXPECT_EQ(sent(), (std::vector{Command::Toggle}));
}

// The handler runs on the hotkey layer's thread, beside the registration on
// the event loop's: a press of the cancel key handed on the instant the system
// grabs it, or just before it lets go, still cancels.
TEST_F(Shortcuts, TheCancelKeyIsNeverTakenForTheMainShortcutWhileItChanges) {
    fakes.hotkeys->while_held = [&](const Hotkey& held) {
        if (held == escape) press(escape);
    };
    register_cancel_shortcut(true);
    EXPECT_EQ(sent(), (std::vector{Command::Cancel})) << "pressed as it was grabbed";
    register_cancel_shortcut(false);
    EXPECT_EQ(sent(), (std::vector{Command::Cancel})) << "pressed as it was let go";
    EXPECT_EQ(cancel_id(), 0u);
}

TEST_F(Shortcuts, TheCancelShortcutComesFromTheSettingWithEscapeToFallBackOn) {
    struct Case {
        std::string setting;
        Hotkey registered;
    };
    const std::vector<Case> cases = {
        {"Escape", parsed("Escape")},
        {"Ctrl+KeyQ", parsed("Ctrl+KeyQ")},
        {"Ctrl+Nothing", parsed("Escape")},
        {"", parsed("Escape")},
    };
    for (const auto& c : cases) {
        state().current_settings.lock()->cancel_shortcut = c.setting;
        register_cancel_shortcut(true);
        EXPECT_EQ(fakes.hotkeys->registered(), (std::vector{c.registered})) << c.setting;
        EXPECT_EQ(cancel_id(), c.registered.id()) << c.setting;
        register_cancel_shortcut(false);
        EXPECT_TRUE(fakes.hotkeys->registered().empty()) << c.setting;
        EXPECT_EQ(cancel_id(), 0u);
    }
}

TEST_F(Shortcuts, ACancelShortcutTheSystemRefusesIsLeftOutWithoutAWord) {
    fakes.hotkeys->refused[escape.id()] = "another program holds this shortcut";
    ::testing::internal::CaptureStderr();
    register_cancel_shortcut(true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(cancel_id(), 0u);
    fakes.shell->run_pending();
    EXPECT_TRUE(fakes.notifier->shown().empty());
    register_cancel_shortcut(false);
    EXPECT_EQ(fakes.hotkeys->calls(), (std::vector<std::string>{"register " + std::to_string(escape.id())}))
        << "nothing held, nothing to unregister";
}

TEST_F(Shortcuts, TheMainShortcutIsNeverTakenForTheCancelShortcut) {
    // Both settings name the same keys: the cancel registration fails, so
    // stopping the recording cannot unregister the main shortcut.
    state().current_settings.lock()->cancel_shortcut = "Ctrl+Space";
    register_main_shortcut();
    register_cancel_shortcut(true);
    EXPECT_EQ(cancel_id(), 0u);
    press(main_key);
    EXPECT_EQ(sent(), (std::vector{Command::Toggle}));
    register_cancel_shortcut(false);
    EXPECT_EQ(fakes.hotkeys->registered(), (std::vector{main_key}));
}

TEST_F(Shortcuts, AFailedUnregistrationStillClearsTheCancelHotkey) {
    register_cancel_shortcut(true);
    fakes.hotkeys->failing_unregister.push_back(escape.id());
    register_cancel_shortcut(false);
    EXPECT_EQ(cancel_id(), 0u);
    EXPECT_FALSE(shortcut_values().cancel_hotkey.copy().has_value());
}

// The controller shows a recording right after its switch returns, and the
// event loop may be busy meanwhile (here it never runs): the key is in place
// when the switch returns, and gone when it returns from a stop.
TEST_F(Shortcuts, TheControllersSwitchIsDoneWhenItReturnsWithoutTheEventLoop) {
    auto switch_port = default_dictation_ports().set_cancel_shortcut_active;
    switch_port(true);
    EXPECT_EQ(cancel_id(), escape.id());
    EXPECT_EQ(fakes.hotkeys->registered(), (std::vector{escape}));

    // A stop right behind a start still ends with no cancel hotkey.
    switch_port(false);
    switch_port(true);
    switch_port(false);
    EXPECT_EQ(cancel_id(), 0u);
    EXPECT_TRUE(fakes.hotkeys->registered().empty());
    EXPECT_EQ(fakes.shell->run_pending(), 0u) << "nothing left for the event loop";
}

TEST_F(Shortcuts, TheMainShortcutIsRegisteredAtStart) {
    ::testing::internal::CaptureStderr();
    register_main_shortcut();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(fakes.hotkeys->registered(), (std::vector{main_key}));
    fakes.shell->run_pending();
    EXPECT_TRUE(fakes.notifier->shown().empty());
    EXPECT_TRUE(fakes.shell->created().empty());

    // The hotkey layer now calls the handler.
    fakes.hotkeys->press(main_key, 1000);
    EXPECT_EQ(sent(), (std::vector{Command::Toggle}));
}

TEST_F(Shortcuts, AMainShortcutThatCannotBeUsedAsksForAnother) {
    struct Case {
        std::string setting;
        std::optional<std::string> refused;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"Ctrl+Nothing", std::nullopt,
         "[orlavine] shortcut Ctrl+Nothing: \"Ctrl+Nothing\" is not a shortcut Orlavine can use.\n"},
        {"Ctrl+Shift+KeyD", "another program holds this shortcut",
         "[orlavine] shortcut Ctrl+Shift+KeyD: another program holds this shortcut\n"},
    };
    for (const auto& c : cases) {
        platform::fake::FakeBackend fresh;
        fresh.system->config = dir;
        fresh.install();
        if (c.refused) fresh.hotkeys->refused[parsed(c.setting).id()] = *c.refused;
        state().current_settings.lock()->shortcut = c.setting;

        ::testing::internal::CaptureStderr();
        register_main_shortcut();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        fresh.shell->run_pending();
        auto shown = fresh.notifier->shown();
        ASSERT_EQ(shown.size(), 1u) << c.setting;
        EXPECT_EQ(shown[0].title, "Choose a shortcut");
        EXPECT_EQ(shown[0].body, c.setting + " could not be used. Pick another in Orlavine settings.");
        ASSERT_EQ(fresh.shell->created().size(), 1u);
        EXPECT_EQ(fresh.shell->created()[0].address, "settings.html#dictation");
        EXPECT_TRUE(fresh.hotkeys->registered().empty());
        // The tray and the switches still drive dictation through the handler's
        // other users; the handler itself is in place for the cancel shortcut.
        EXPECT_TRUE(fresh.hotkeys->has_handler());
    }
}

}  // namespace
}  // namespace orlavine::desktop

namespace orlavine::desktop {
namespace {

TEST_F(Shortcuts, PressesWhileTheShortcutsArePausedDoNothing) {
    reset_shortcut_pause_for_tests();
    (void)pause_shortcuts();
    press(main_key);
    release(main_key);
    press(escape);
    EXPECT_EQ(sent(), std::vector<Command>{});
    resume_shortcuts();
    press(main_key);
    EXPECT_EQ(sent(), std::vector<Command>{Command::Toggle});
}

}  // namespace
}  // namespace orlavine::desktop

namespace orlavine::desktop {
namespace {

// The paste keys wait on this: the keyboard itself is asked about the keys
// of the shortcut set now, whatever the shortcut's events said.
TEST_F(Shortcuts, TheKeysAskedAboutAreTheMainShortcutsAsSetNow) {
    struct Case {
        std::string setting;
        std::optional<bool> keyboard;  // what the keyboard says
        std::optional<Hotkey> asked;
        std::optional<bool> down;
    };
    const std::vector<Case> cases = {
        {"Ctrl+Alt+KeyD", true, parsed("Ctrl+Alt+KeyD"), true},
        {"Super+KeyD", false, parsed("Super+KeyD"), false},
        {"Ctrl+Space", std::nullopt, parsed("Ctrl+Space"), std::nullopt},
        // No shortcut to ask about: nothing is held.
        {"Ctrl+Nothing", true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        state().current_settings.lock()->shortcut = c.setting;
        fakes.hotkeys->set_keys_down(c.keyboard);
        const auto before = fakes.hotkeys->keys_asked().size();
        EXPECT_EQ(main_shortcut_keys_down(), c.down);
        const auto asked = fakes.hotkeys->keys_asked();
        if (c.asked) {
            ASSERT_EQ(asked.size(), before + 1);
            EXPECT_EQ(asked.back(), *c.asked);
        } else {
            EXPECT_EQ(asked.size(), before);
        }
    }

    // The shortcut's own events do not enter into it: a press whose release
    // was never reported leaves nothing held once the keyboard says so.
    state().current_settings.lock()->shortcut = "Ctrl+Space";
    fakes.hotkeys->set_keys_down(false);
    press(main_key);
    EXPECT_EQ(main_shortcut_keys_down(), false);
}

}  // namespace
}  // namespace orlavine::desktop
