// The settings window against the fake shell: where it opens, how big, and
// that a second request reuses it.

#include <gtest/gtest.h>

#include <thread>

#include "desktop/windows/settings_window.h"
#include "desktop/base/state.h"
#include "tests/support/desktop_fixture.h"

namespace {

using namespace orlavine;
using desktop::kSettingsLabel;
using platform::MonitorInfo;
using platform::fake::EmittedEvent;

using Monitor = std::expected<MonitorInfo, std::string>;

TEST(SettingsWindowRules, PageAndAddress) {
    struct Case {
        std::string page;
        bool setup_done;
        std::string address;
    };
    const std::vector<Case> cases = {
        {"account", false, "settings.html#setup"},
        {"account", true, "settings.html#account"},
        {"setup", true, "settings.html#setup"},
        {"dictation", false, "settings.html#dictation"},
        {"microphone-check", false, "settings.html#microphone-check"},
        {"allow", true, "settings.html#allow"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktop::settings_address(desktop::page_to_show(c.page, c.setup_done)), c.address) << c.page;
}

TEST(SettingsWindowRules, HeightFollowsTheMonitor) {
    struct Case {
        Monitor monitor;
        double height;
    };
    // The height is the logical monitor height minus 80, capped at the asked 660 and never under
    // 400. For example, 1080 / 1.5 = 720 gives 640, and 739 gives 659.
    const std::vector<Case> cases = {
        {MonitorInfo{1080, 1.5}, 640},  // 720 logical
        {MonitorInfo{1080, 1.0}, 660},
        {MonitorInfo{400, 1.0}, 400},
        {MonitorInfo{800, 2.0}, 400},   // 400 logical
        {MonitorInfo{300, 1.0}, 400},   // never below 400
        {MonitorInfo{739, 1.0}, 659},
        {std::unexpected("no primary monitor"), 660},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop::height_for_monitor(660, c.monitor), c.height);
}

TEST(SettingsWindowRules, StartScriptCarriesTheLanguageAsJson) {
    EXPECT_EQ(desktop::settings_start_script("pt-BR"), "globalThis.ORL_UI_LANG = \"pt-BR\";");
    // The language is written as a JSON string, so a quote is escaped; "</script>" is left as is.
    EXPECT_EQ(desktop::settings_start_script("a\"b</script>"), "globalThis.ORL_UI_LANG = \"a\\\"b</script>\";");
}

class SettingsWindowTest : public desktop::test_support::DesktopFixture {
protected:
    // A reference into the fixture's fakes, so tests read the same shell that desktop code was
    // given.
    platform::fake::FakeShell& shell = *fakes.shell;
};

TEST_F(SettingsWindowTest, CreatesTheWindowWithItsProperties) {
    shell.primary = MonitorInfo{1080, 1.5};
    desktop::show_settings_window(shell, "dictation", "de");
    auto created = shell.created();
    ASSERT_EQ(created.size(), 1u);
    const auto& w = created[0];
    EXPECT_EQ(w.label, "settings");
    EXPECT_EQ(w.address, "settings.html#dictation");
    EXPECT_EQ(w.title, "Orlavine");
    // 1080 at scale 1.5 gives 640 high, and the width stays 840.
    EXPECT_EQ(w.size, (platform::Size{840, 640}));
    // Minimum and maximum equal the size, which fixes the window's dimensions.
    EXPECT_EQ(w.min_size, w.size);
    EXPECT_EQ(w.max_size, w.size);
    EXPECT_FALSE(w.resizable);
    EXPECT_FALSE(w.maximizable);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.centered);
    EXPECT_EQ(w.background, (platform::Rgba{16, 16, 21, 255}));
    EXPECT_EQ(w.start_script, "globalThis.ORL_UI_LANG = \"de\";");
    // Opened on the primary monitor: no resizing afterwards.
    for (const auto& call : shell.calls()) EXPECT_FALSE(call.starts_with("set_size")) << call;
}

TEST_F(SettingsWindowTest, WindowOnASmallerMonitorIsShrunkAndCentred) {
    shell.primary = MonitorInfo{1080, 1.0};
    // The primary monitor allows 660, but the window lands on a 700-logical monitor, so its height
    // becomes 620.
    shell.window_monitors["settings"] = MonitorInfo{1400, 2.0};  // 700 logical
    desktop::show_settings_window(shell, "account", "en");
    std::vector<std::string> after_create;
    bool seen = false;
    for (const auto& call : shell.calls()) {
        // current_monitor queries are left out because they only read state. Every other call
        // after create is kept in order.
        if (seen && !call.starts_with("current_monitor")) after_create.push_back(call);
        seen = seen || call.starts_with("create");
    }
    // Limits and the fixed flag are lifted before the resize and set back after it, then the
    // window is centred at its new size.
    EXPECT_EQ(after_create, (std::vector<std::string>{
                                "set_resizable settings true",
                                "set_min_size settings none",
                                "set_max_size settings none",
                                "set_size settings 840x620",
                                "set_min_size settings 840x620",
                                "set_max_size settings 840x620",
                                "set_resizable settings false",
                                "center settings",
                            }));
    EXPECT_EQ(shell.window("settings")->size, (platform::Size{840, 620}));
}

TEST_F(SettingsWindowTest, ExistingWindowIsNavigatedAndFocused) {
    desktop::show_settings_window(shell, "account", "en");
    shell.clear_calls();
    // Unminimize fails, yet show and focus still follow.
    shell.failing_ops = {"unminimize"};  // errors of these calls are ignored
    desktop::show_settings_window(shell, "microphone-check", "en");
    EXPECT_EQ(shell.created().size(), 1u);
    // The existing window is told which page to show instead of being created again.
    EXPECT_EQ(shell.emitted(), (std::vector<EmittedEvent>{{"navigate", "microphone-check"}}));
    EXPECT_EQ(shell.calls(),
              (std::vector<std::string>{"unminimize settings", "show settings", "focus settings"}));
    // The settings window is looked up by its label.
    EXPECT_EQ(desktop::settings_window(shell), "settings");
}

TEST_F(SettingsWindowTest, CreationFailureIsOneLineOnStandardError) {
    // The creation error is used by this first create call only.
    shell.create_errors.push_back("no display");
    ::testing::internal::CaptureStderr();
    desktop::show_settings_window(shell, "account", "en");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[orlavine] settings window: no display\n");
    // A failed create leaves no window registered, which is why the next request creates one.
    EXPECT_FALSE(desktop::settings_window(shell));
    // The next request tries again.
    desktop::show_settings_window(shell, "account", "en");
    EXPECT_TRUE(desktop::settings_window(shell));
}

TEST_F(SettingsWindowTest, OpenFromAnyThreadShowsSetupUntilItIsDone) {
    std::thread([] { desktop::open_settings_page("account"); }).join();
    EXPECT_TRUE(shell.created().empty()) << "window work belongs to the event-loop thread";
    // open_settings_page only queues the work. One job runs, and it creates the window.
    EXPECT_EQ(shell.run_pending(), 1u);
    ASSERT_EQ(shell.created().size(), 1u);
    EXPECT_EQ(shell.created()[0].address, "settings.html#setup");

    // The program lives on without windows.
    shell.set_run_event_handler([](const platform::RunEvent& e) { return e.kind == platform::RunEvent::Kind::ExitRequested; });
    // With the window gone the next request creates a new one, and now that setup is done, account
    // shows the account page.
    shell.destroy_window("settings");
    state().current_settings.lock()->setup_done = true;
    desktop::open_settings_page("account");
    shell.run_pending();
    ASSERT_EQ(shell.created().size(), 2u);
    EXPECT_EQ(shell.created()[1].address, "settings.html#account");

    // While it is open, requests only navigate, in the order they were made.
    desktop::open_settings_page("account");
    desktop::open_settings_page("dictation");
    shell.run_pending();
    EXPECT_EQ(shell.created().size(), 2u);
    EXPECT_EQ(shell.emitted(), (std::vector<EmittedEvent>{{"navigate", "account"}, {"navigate", "dictation"}}));
}

}  // namespace
