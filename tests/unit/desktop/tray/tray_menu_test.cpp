/*
 * Tests the tray menu that build_tray installs on the fake tray: its entries and accelerators; the
 * text, enabled state, tooltip and image each look gives; the items that follow settings and kept
 * data; and where each chosen item leads. Chosen items go out as commands on the dictation
 * channel, or open the settings window or the help page, or quit. The fixture forces English
 * texts, drops spawned jobs, and opens the dictation channel so sent() can read commands back.
 * set_look and refresh_tray_menu push state into a built tray, and before build_tray succeeds
 * neither reaches it.
 */
#include "desktop/tray/tray_menu.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "desktop/dictation/dictation_controller.h"
#include "desktop/dictation/dictation_values.h"
#include "desktop/system/page_opener.h"
#include "desktop/tray/tray_icon.h"
#include "tests/support/desktop_fixture.h"

namespace orlavine::desktop {
namespace {

using platform::TrayMenuEntry;

class TrayMenuTest : public test_support::DesktopFixture {
protected:
    TrayMenuTest() {
        ::setenv("ORLAVINE_LANG", "en", 1);
        // Called in the constructor and destructor so a tray built by one test never carries into
        // the next.
        reset_tray_for_tests();
        auto& values = reset_dictation_values_for_tests();
        values.spawn = [](std::function<void()>) {};
        // Opened after the reset, so commands from chosen items arrive at this receiver.
        commands_ = open_dictation_channel();
    }
    ~TrayMenuTest() override { reset_tray_for_tests(); }

    void build() { ASSERT_TRUE(build_tray().has_value()); }

    // Drains everything queued without blocking; try_recv yields nothing once the channel is
    // empty.
    std::vector<DictationCommand> sent() {
        std::vector<DictationCommand> out;
        while (auto c = commands_.try_recv()) out.push_back(*c);
        return out;
    }

    Receiver<DictationCommand> commands_;
};

TEST_F(TrayMenuTest, TheMenuAsBuilt) {
    state().current_settings.lock()->shortcut = "Ctrl+Shift+KeyD";
    build();
    auto options = fakes.tray->options();
    EXPECT_EQ(options.id, "orlavine");
    EXPECT_EQ(options.tooltip, "Orlavine");
    EXPECT_TRUE(options.menu_on_left_click);
    // Built with defaults: idle look, dark panel, 96 DPI.
    EXPECT_EQ(options.image, draw_tray_icon(Look::Idle, false, 96));

    // "Ctrl+Shift+KeyD" becomes the Ctrl and Shift modifier bits with the KeyD code. Cancel always
    // shows Escape with no modifiers.
    auto ctrl_shift_d = platform::Hotkey{platform::kModCtrl | platform::kModShift, *platform::hotkey_key_code("KeyD")};
    auto escape = platform::Hotkey{0, *platform::hotkey_key_code("Escape")};
    // Each row gives id, text, enabled, accelerator and a flag that marks the two separators. When
    // idle, cancel, copy_last and retry are disabled.
    const std::vector<TrayMenuEntry> expected = {
        {"toggle", "Start dictation", true, ctrl_shift_d, false},
        {"cancel", "Cancel dictation", false, escape, false},
        {"copy_last", "Copy last dictation", false, std::nullopt, false},
        {"retry", "Try sending again", false, std::nullopt, false},
        {"", "", true, std::nullopt, true},
        {"account", "Sign in", true, std::nullopt, false},
        {"settings", "Settings", true, std::nullopt, false},
        {"help", "Help", true, std::nullopt, false},
        {"", "", true, std::nullopt, true},
        {"quit", "Quit Orlavine", true, std::nullopt, false},
    };
    EXPECT_EQ(options.menu, expected);
}

TEST_F(TrayMenuTest, AShortcutTheMenuCannotReadGivesNoAccelerator) {
    // The modifiers parse but the key does not, so the whole accelerator is dropped while the item
    // text stays.
    state().current_settings.lock()->shortcut = "Ctrl+Nothing";
    build();
    auto toggle = fakes.tray->item("toggle");
    EXPECT_EQ(toggle.text, "Start dictation");
    EXPECT_EQ(toggle.accelerator, std::nullopt);

    // Updates the already built toggle item in place.
    set_tray_toggle_shortcut("Alt+Space");
    EXPECT_EQ(fakes.tray->item("toggle").accelerator,
              (platform::Hotkey{platform::kModAlt, *platform::hotkey_key_code("Space")}));
}

TEST_F(TrayMenuTest, AFailedBuildIsAnErrorAndLeavesNoTray) {
    // The backend's error text comes back unchanged from build_tray.
    fakes.tray->build_error = "no panel";
    auto built = build_tray();
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "no panel");
    EXPECT_EQ(tray_handles(), std::nullopt);
    set_look(Look::Recording);  // must not reach the tray
    refresh_tray_menu();
    // A count of zero shows that neither set_look nor the refresh reached the fake tray.
    EXPECT_EQ(fakes.tray->images_set(), 0);
}

TEST_F(TrayMenuTest, EachLookShowsItsTexts) {
    build();
    struct Case {
        Look look;
        std::string toggle;
        bool toggle_enabled;
        bool cancel_enabled;
        std::string tooltip;
    };
    const Case cases[] = {
        {Look::Recording, "Stop and send", true, true, "Orlavine: listening"},
        {Look::Sending, "Sending...", false, false, "Orlavine: typing it out"},
        {Look::Done, "Start dictation", true, false, "Orlavine"},
        {Look::Idle, "Start dictation", true, false, "Orlavine"},
    };
    // Each set_look redraws the image with the panel shade read at that moment and stores the
    // shade in light_taskbar: 1 for light, 0 for dark.
    for (bool light : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(look_name(c.look)) + (light ? " light" : " dark"));
            fakes.tray->light = light;
            set_look(c.look);
            EXPECT_EQ(fakes.tray->item("toggle").text, c.toggle);
            EXPECT_EQ(fakes.tray->item("toggle").enabled, c.toggle_enabled);
            EXPECT_EQ(fakes.tray->item("cancel").enabled, c.cancel_enabled);
            EXPECT_EQ(fakes.tray->options().tooltip, c.tooltip);
            EXPECT_EQ(fakes.tray->options().image, draw_tray_icon(c.look, light, 96));
            EXPECT_EQ(light_taskbar().load(), light ? 1 : 0);
        }
}

TEST_F(TrayMenuTest, TheAccountItemFollowsTheSignIn) {
    build();
    // The account text is read from account_email on each refresh: absent gives "Sign in", present
    // gives "Account: " plus the address.
    refresh_tray_menu();
    EXPECT_EQ(fakes.tray->item("account").text, "Sign in");
    state().current_settings.lock()->account_email = "ann@example.com";
    refresh_tray_menu();
    EXPECT_EQ(fakes.tray->item("account").text, "Account: ann@example.com");
    state().current_settings.lock()->account_email.reset();
    refresh_tray_menu();
    EXPECT_EQ(fakes.tray->item("account").text, "Sign in");
}

TEST_F(TrayMenuTest, CopyLastAndRetryFollowWhatIsKept) {
    build();
    bool has_text = false;
    int copies = 0;
    // copy_last is enabled whenever present() returns true, and choosing it calls
    // copy_to_clipboard.
    set_last_text_access({.present = [&] { return has_text; }, .copy_to_clipboard = [&] { ++copies; }});
    refresh_tray_menu();
    EXPECT_FALSE(fakes.tray->item("copy_last").enabled);
    EXPECT_FALSE(fakes.tray->item("retry").enabled);

    has_text = true;
    // Two kept recordings; retry is enabled while any are kept.
    keep_unsent_recording(UnsentRecording{{1, 2, 3}, "key"});
    keep_unsent_recording(UnsentRecording{{4}, "key-2"});
    refresh_tray_menu();
    EXPECT_TRUE(fakes.tray->item("copy_last").enabled);
    EXPECT_TRUE(fakes.tray->item("retry").enabled);

    (void)take_unsent_recordings();
    refresh_tray_menu();
    EXPECT_TRUE(fakes.tray->item("copy_last").enabled) << "stays once there was a transcript";
    EXPECT_FALSE(fakes.tray->item("retry").enabled);

    fakes.tray->choose("copy_last");
    EXPECT_EQ(copies, 1);
}

TEST_F(TrayMenuTest, TheControllerReachesTheMenuOnceTheTrayExists) {
    // Before any tray exists the hook does nothing.
    refresh_tray_menu_hook();  // before: nothing to refresh, nothing breaks
    build();
    state().current_settings.lock()->account_email = "bo@example.com";
    refresh_tray_menu_hook();
    EXPECT_EQ(fakes.tray->item("account").text, "Account: bo@example.com");
}

TEST_F(TrayMenuTest, ChosenItems) {
    build();
    // The unknown id and the empty id send nothing, so exactly three commands arrive, in the order
    // chosen.
    for (const char* id : {"toggle", "cancel", "retry", "nonsense", ""}) fakes.tray->choose(id);
    EXPECT_EQ(sent(), (std::vector<DictationCommand>{DictationCommand::Toggle, DictationCommand::Cancel,
                                                     DictationCommand::Retry}));
    // The last-text access was reset in the fixture, so choosing copy_last has nothing to copy.
    fakes.tray->choose("copy_last");  // nothing kept yet: nothing happens

    fakes.tray->choose("account");
    fakes.tray->choose("settings");
    // Both items queue window work on the shell; run_pending runs it and the window is created.
    fakes.shell->run_pending();
    std::vector<std::string> addresses;
    for (const auto& w : fakes.shell->created()) addresses.push_back(w.address);
    ASSERT_FALSE(addresses.empty());
    // setup_done is still false, so account opens the setup page.
    EXPECT_EQ(addresses.front(), "settings.html#setup") << "account is the setup until it is done";

    // The browser fails; stderr is captured only to keep the test output quiet.
    fakes.browser->handler = std::unexpected(std::string("no default browser"));
    ::testing::internal::CaptureStderr();
    fakes.tray->choose("help");
    (void)::testing::internal::GetCapturedStderr();
    // The help address was still handed to the browser once.
    EXPECT_EQ(fakes.browser->opened(), (std::vector<std::string>{kHelpPageAddress}));

    EXPECT_EQ(fakes.shell->exit_code(), std::nullopt);
    fakes.tray->choose("quit");
    // Quit asks the shell to exit with code 0.
    EXPECT_EQ(fakes.shell->exit_code(), 0);
}

TEST_F(TrayMenuTest, ThePointerOverTheIconBringsTheThemeUpToDate) {
    build();
    set_look(Look::Sending);
    auto generation = look_generation();
    fakes.tray->icon_event(platform::TrayIconEvent::Enter);
    // Enter refreshes the theme, but the panel shade has not changed, so the look is not set
    // again.
    EXPECT_EQ(look_generation(), generation) << "the theme did not change";

    fakes.tray->light = true;
    for (auto e : {platform::TrayIconEvent::Click, platform::TrayIconEvent::DoubleClick, platform::TrayIconEvent::Move,
                   platform::TrayIconEvent::Leave})
        fakes.tray->icon_event(e);
    // The shade has now changed, yet click, double click, move and leave trigger no refresh.
    EXPECT_EQ(look_generation(), generation) << "only Enter refreshes";

    fakes.tray->icon_event(platform::TrayIconEvent::Enter);
    // Enter sees the new shade, sets Sending again and redraws it for a light panel.
    EXPECT_EQ(look_generation(), generation + 1);
    EXPECT_EQ(fakes.tray->options().image, draw_tray_icon(Look::Sending, true, 96));
}

}  // namespace
}  // namespace orlavine::desktop
