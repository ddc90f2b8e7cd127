/*
 * Drives setup_hook, along with the second-launch and run-event handlers, against fake backends.
 * The fixture's spawn job runs each body at once, so every job finishes inside setup_hook, and
 * started_ records the exact start order. Afterwards, run_pending runs whatever setup queued for
 * the event loop. Windows are checked through the shell's created addresses. Dictation commands
 * are drained from a channel that is reopened for each run. The tray, hotkey, notifier and
 * single-instance effects are checked on their fakes. start_over resets the run, the tray and the
 * channel, so one test can run several setups.
 */
#include "desktop/app/setup_hook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "desktop/base/settings/settings_store.h"
#include "desktop/dictation/dictation_controller.h"
#include "tests/support/desktop_fixture.h"
#include "desktop/shortcuts/shortcut_parser.h"
#include "desktop/tray/tray_menu.h"
#include "platform/fake/fake_backend.h"

namespace orlavine::desktop {
namespace {

using platform::RunEvent;

// The setup hook stores the app handle itself.
class SetupHookTest : public test_support::DesktopFixture {
protected:
    // LeftToTheTest leaves the app handle unset, so the first test can check that setup_hook
    // stores it.
    SetupHookTest() : DesktopFixture(Handle::LeftToTheTest) {
        reset_tray_for_tests();
        // Reopened after the tray reset, so commands_ sees only what this run sends on to
        // dictation.
        commands_ = open_dictation_channel();
    }
    ~SetupHookTest() override { reset_tray_for_tests(); }

    // Each case needs a fresh run, tray and channel, so that windows and commands from an earlier
    // case are not counted again.
    void start_over() {
        start_run();
        reset_tray_for_tests();
        commands_ = open_dictation_channel();
    }

    // Runs the setup with recorded jobs, then what it queued for the event loop.
    void setup(std::vector<std::string> args) {
        // Each job only records its name, so nothing real starts, and the order in which
        // setup_hook spawns them becomes visible.
        SetupJobs jobs{
            .spawn = [this](std::string_view, ThreadBody body) { body(); },
            .dictation_controller =
                [this](Receiver<DictationCommand> commands) {
                    // try_recv only takes what is already queued, so this records the commands
                    // sent before the controller started.
                    started_.push_back("dictation_controller");
                    while (auto c = commands.try_recv()) controller_got_.push_back(*c);
                },
            .preload_voice_model = [this] { started_.push_back("preload_voice_model"); },
            .apply_start_at_login = [this] { started_.push_back("apply_start_at_login"); },
            .pin_tray_icon = [this] { started_.push_back("pin_tray_icon"); },
            .identify_device = [this] { started_.push_back("identify_device"); },
        };
        // Sending on early_tx before setup_hook mimics commands that arrive before the controller
        // exists.
        auto [early_tx, early_rx] = make_channel<DictationCommand>();
        for (auto c : sent_early_) early_tx.send(c);
        ASSERT_TRUE(setup_hook(AppHandle{&state()}, std::move(early_rx), std::move(args), jobs).has_value());
        // Window creation and other queued work happen only here, so created_addresses is empty
        // until this runs.
        fakes.shell->run_pending();
    }

    std::vector<std::string> created_addresses() {
        std::vector<std::string> out;
        // Only addresses are compared, in creation order.
        for (const auto& w : fakes.shell->created()) out.push_back(w.address);
        return out;
    }

    // Drains the channel, so each call returns only the commands sent since the previous call.
    std::vector<DictationCommand> sent_commands() {
        std::vector<DictationCommand> out;
        while (auto c = commands_.try_recv()) out.push_back(*c);
        return out;
    }

    // Receives the commands that start and second-launch switches pass on to dictation.
    Receiver<DictationCommand> commands_;
    // Job names in the order spawn ran them.
    std::vector<std::string> started_;
    // Commands put on the early channel before setup_hook is called.
    std::vector<DictationCommand> sent_early_;
    // What the recorded dictation_controller job drained at its start.
    std::vector<DictationCommand> controller_got_;
};

// Without setup_done and with no arguments, the first-run setup page opens and all five jobs
// start.
TEST_F(SetupHookTest, StartsItsThreadsAndOpensTheSetupOnAFirstRun) {
    setup({});
    EXPECT_EQ(app_handle()->state, &state());
    EXPECT_EQ(started_,
              (std::vector<std::string>{"dictation_controller", "preload_voice_model", "apply_start_at_login",
                                                  "pin_tray_icon", "identify_device"}));
    EXPECT_EQ(created_addresses(), (std::vector<std::string>{"settings.html#setup"}));
}

TEST_F(SetupHookTest, TheControllerGetsWhatWasQueuedBeforeItStarted) {
    sent_early_ = {DictationCommand::Toggle, DictationCommand::Cancel};
    setup({"--hidden"});
    // Both early commands reach the controller in order, even with --hidden.
    EXPECT_EQ(controller_got_, sent_early_);
}

TEST_F(SetupHookTest, StartArgumentsDecideTheWindow) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> windows;
        std::vector<DictationCommand> commands;
    };
    // Each --toggle or --cancel becomes one command, in order. Unknown switches and a bare "--"
    // open nothing. A lone "-" or a plain file name opens the account page, as a launch without
    // arguments does.
    const Case cases[] = {
        {{"--hidden"}, {}, {}},
        {{"--settings"}, {"settings.html#dictation"}, {}},
        {{"--toggle"}, {}, {DictationCommand::Toggle}},
        {{"--toggle", "--cancel", "--toggle"}, {}, {DictationCommand::Toggle, DictationCommand::Cancel, DictationCommand::Toggle}},
        {{"--unknown"}, {}, {}},
        {{"--"}, {}, {}},
        {{"-"}, {"settings.html#account"}, {}},
        {{"file.txt"}, {"settings.html#account"}, {}},
    };
    for (const auto& c : cases) {
        start_over();
        // With setup marked done, the setup page is not forced, so only the arguments decide the
        // window.
        state().current_settings.lock()->setup_done = true;
        setup(c.args);
        std::string shown;
        for (auto& a : c.args) shown += a + " ";
        EXPECT_EQ(created_addresses(), c.windows) << shown;
        EXPECT_EQ(sent_commands(), c.commands) << shown;
        // Said before anything else is set up, so the window can get ready meanwhile.
        auto calls = fakes.shell->calls();
        // Whenever a window will open, expect_window must be the shell's very first call; when
        // none opens, it must not come first.
        bool expected = !calls.empty() && calls.front() == "expect_window";
        EXPECT_EQ(expected, !c.windows.empty()) << shown;
    }
}

// After a hidden start, each later launch's switches are handled the same way, on the existing
// instance.
TEST_F(SetupHookTest, SecondLaunchSwitches) {
    state().current_settings.lock()->setup_done = true;
    setup({"--hidden"});
    ASSERT_TRUE(created_addresses().empty());

    on_second_instance({"/usr/bin/orlavine", "--cancel"}, "/tmp");
    fakes.shell->run_pending();
    EXPECT_TRUE(created_addresses().empty()) << "cancel opens nothing";
    EXPECT_EQ(sent_commands(), (std::vector<DictationCommand>{DictationCommand::Cancel}));

    on_second_instance({"/usr/bin/orlavine", "--hidden"}, "/tmp");
    fakes.shell->run_pending();
    EXPECT_TRUE(created_addresses().empty());

    on_second_instance({"/usr/bin/orlavine"}, "/tmp");
    fakes.shell->run_pending();
    EXPECT_EQ(created_addresses(), (std::vector<std::string>{"settings.html#account"}));

    // Clears the call log so the reuse below is judged on its own.
    fakes.shell->clear_calls();
    on_second_instance({"/usr/bin/orlavine", "--settings"}, "/tmp");
    fakes.shell->run_pending();
    // --settings does not create a second window: it navigates the open one to the dictation page.
    EXPECT_EQ(fakes.shell->created().size(), 1u) << "the open window is reused";
    ASSERT_FALSE(fakes.shell->emitted().empty());
    EXPECT_EQ(fakes.shell->emitted().back(), (platform::fake::EmittedEvent{"navigate", "dictation"}));
}

// A second launch's switches act like start switches, each as often as given;
// but it is another process's command line, so thousands of switches must not
// keep the event loop busy: only the first few arguments are looked at.
TEST_F(SetupHookTest, SecondLaunchSwitchesActAsOftenAsGivenWithinABound) {
    state().current_settings.lock()->setup_done = true;
    setup({"--hidden"});

    using enum DictationCommand;
    struct Case {
        std::vector<std::string> args;
        std::vector<DictationCommand> commands;
    };
    const Case cases[] = {
        {{"--toggle", "--toggle"}, {Toggle, Toggle}},
        {{"--cancel", "--toggle", "--cancel"}, {Cancel, Toggle, Cancel}},
        {{"--toggle", "--hidden", "--toggle"}, {Toggle, Toggle}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> launch{"/usr/bin/orlavine"};
        launch.insert(launch.end(), c.args.begin(), c.args.end());
        on_second_instance(launch, "/tmp");
        fakes.shell->run_pending();
        EXPECT_EQ(sent_commands(), c.commands) << ::testing::PrintToString(c.args);
    }

    std::vector<std::string> many{"/usr/bin/orlavine"};
    // 40,000 arguments, alternating --settings and --toggle.
    for (int i = 0; i < 20000; ++i) {
        many.push_back("--settings");
        many.push_back("--toggle");
    }
    on_second_instance(many, "/tmp");
    fakes.shell->run_pending();
    // Only kMaxSecondLaunchArgs arguments after the program path are read, and half of them are
    // --toggle. If the bound were 8, for example, four Toggle commands would come out.
    EXPECT_EQ(sent_commands(), std::vector<DictationCommand>(kMaxSecondLaunchArgs / 2, Toggle));
    EXPECT_EQ(created_addresses(), (std::vector<std::string>{"settings.html#dictation"}))
        << "the window is made once and reused";

    std::vector<std::string> late{"/usr/bin/orlavine"};
    // Exactly the bound's worth of --hidden, so --cancel is the first argument past it.
    late.insert(late.end(), kMaxSecondLaunchArgs, "--hidden");
    late.push_back("--cancel");
    on_second_instance(late, "/tmp");
    fakes.shell->run_pending();
    EXPECT_TRUE(sent_commands().empty()) << "a switch past the bound is ignored";
}

// The default Ctrl+Space shortcut is registered without any notice.
TEST_F(SetupHookTest, RegistersTheMainShortcutAndGoesOnWhenItIsTaken) {
    setup({"--hidden"});
    auto main_key = parse_shortcut("Ctrl+Space").value();
    EXPECT_EQ(fakes.hotkeys->registered(), (std::vector{main_key}));
    EXPECT_TRUE(fakes.notifier->shown().empty());

    start_over();
    started_.clear();
    state().current_settings.lock()->setup_done = true;
    // The fake hotkey backend refuses this key's id with the given reason.
    fakes.hotkeys->refused[main_key.id()] = "another program holds this shortcut";
    ::testing::internal::CaptureStderr();
    setup({"--hidden"});
    // The refusal reason is written as one prefixed stderr line.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[orlavine] shortcut Ctrl+Space: another program holds this shortcut\n");
    ASSERT_EQ(fakes.notifier->shown().size(), 1u);
    EXPECT_EQ(fakes.notifier->shown()[0].title, "Choose a shortcut");
    // The dictation page opens, so another shortcut can be picked there.
    EXPECT_EQ(created_addresses(), (std::vector<std::string>{"settings.html#dictation"}));
    const auto emitted = fakes.shell->emitted();
    // Opening that page may send at most one navigate event.
    EXPECT_LE(std::count_if(emitted.begin(), emitted.end(), [](const auto& e) { return e.event == "navigate"; }), 1);
    EXPECT_EQ(started_, (std::vector<std::string>{"dictation_controller", "preload_voice_model", "apply_start_at_login",
                                                  "pin_tray_icon", "identify_device"}))
        << "start-up goes on";
}

TEST_F(SetupHookTest, BuildsTheTrayAndPinsItOnlyWhenNeeded) {
    // The account line of the menu is expected to show this email.
    state().current_settings.lock()->account_email = "ann@example.com";
    setup({"--hidden"});
    EXPECT_TRUE(fakes.tray->built());
    EXPECT_EQ(fakes.tray->item("account").text, "Account: ann@example.com") << "the menu was refreshed";
    // Exactly one theme watcher is attached to the tray.
    EXPECT_EQ(fakes.tray->theme_watchers(), 1u);

    // pin_tray_icon is left out in both cases: when tray_shown is already stored, and when a
    // package name is present while tray_shown is false.
    for (bool packaged : {false, true}) {
        start_over();
        started_.clear();
        state().current_settings.lock()->tray_shown = !packaged;
        if (packaged) fakes.windows->package_name = "Orlavine_1.0_x64";
        setup({"--hidden"});
        EXPECT_EQ(started_, (std::vector<std::string>{"dictation_controller", "preload_voice_model",
                                                      "apply_start_at_login", "identify_device"}));
    }
}

TEST_F(SetupHookTest, SaysOnceWhenNoPanelShowsTheTrayIcon) {
    state().current_settings.lock()->setup_done = true;
    // host false makes the fake report that no panel shows tray icons.
    fakes.tray->host = false;
    ::testing::internal::CaptureStderr();
    setup({"--hidden"});
    const std::string said = ::testing::internal::GetCapturedStderr();
    // A single line is written, not one per attempt.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_TRUE(said.starts_with("[orlavine] tray: no panel of this desktop shows tray icons")) << said;
    EXPECT_NE(said.find("AppIndicator extension"), std::string::npos) << said;
    EXPECT_TRUE(fakes.tray->built()) << "the program starts all the same";
    EXPECT_EQ(fakes.hotkeys->registered().size(), 1u);
}

TEST_F(SetupHookTest, WithoutATrayTheProgramDoesNotStart) {
    fakes.tray->build_error = "cannot create the tray icon";
    // Jobs that do nothing, since setup is expected to fail before they matter.
    SetupJobs jobs{
        .spawn = [](std::string_view, ThreadBody body) { body(); },
        .dictation_controller = [](Receiver<DictationCommand>) {},
        .preload_voice_model = [] {},
        .apply_start_at_login = [] {},
        .pin_tray_icon = [] {},
        .identify_device = [] {},
    };
    auto [tx, rx] = make_channel<DictationCommand>();
    auto result = setup_hook(AppHandle{&state()}, std::move(rx), {}, jobs);
    ASSERT_FALSE(result.has_value());
    // The tray's build error comes back with a "tray: " prefix.
    EXPECT_EQ(result.error(), "tray: cannot create the tray icon");
    // The failure stops setup before the shortcut is registered.
    EXPECT_TRUE(fakes.hotkeys->registered().empty());
}

TEST_F(SetupHookTest, AThemeChangeOfAWindowRedrawsTheIconWhenThePanelChanged) {
    setup({"--hidden"});
    int images = fakes.tray->images_set();
    // A window's theme change returns false and leaves the icon alone while the panel's light flag
    // is unchanged.
    EXPECT_FALSE(on_run_event({RunEvent::Kind::ThemeChanged, "settings", std::nullopt}));
    EXPECT_EQ(fakes.tray->images_set(), images);
    fakes.tray->light = true;
    on_run_event({RunEvent::Kind::ThemeChanged, "settings", std::nullopt});
    // Once the fake panel turns light, the same event redraws the icon exactly once.
    EXPECT_EQ(fakes.tray->images_set(), images + 1);
}

// An exit that ends the program also stops taking later launches: its loop
// would never act on one, so a start now must wait and run by itself.
TEST_F(SetupHookTest, OnlyAnExitWithACodeEndsTheProgram) {
    // An exit request without a code returns true, and the instance keeps taking later launches.
    EXPECT_TRUE(on_run_event({RunEvent::Kind::ExitRequested, "", std::nullopt}));
    EXPECT_EQ(fakes.single_instance->withdrawn(), 0) << "still running: later launches come here";
    // With a code of 0, it returns false and withdraws from single-instance handling.
    EXPECT_FALSE(on_run_event({RunEvent::Kind::ExitRequested, "", 0}));
    EXPECT_EQ(fakes.single_instance->withdrawn(), 1) << "ending: later launches must not come here";
}

// A signal to end (a session's end, `kill`) ends the loop as the tray's Quit
// does, with 0 and unprevented, so the program's end after the loop (the
// person's clipboard put back and handed on) is the same for both.
TEST_F(SetupHookTest, ASignalToEndEndsTheLoopAsTheTraysQuitDoes) {
    struct Row {
        const char* name;
        std::function<void(platform::fake::FakeShell&)> ask;
    };
    const std::vector<Row> rows{
        {"the tray's Quit", [](platform::fake::FakeShell&) { tray_menu_handler("quit"); }},
        {"a signal to end", [](platform::fake::FakeShell& shell) { shell.request_end(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        start_over();
        auto& shell = *fakes.shell;
        std::vector<std::optional<int>> exits_asked;
        // The ask is queued for the loop to run once it starts.
        ASSERT_TRUE(shell.run_on_main([&] { row.ask(shell); }));
        // Ends a loop the ask left running: a request that went nowhere
        // fails the test instead of holding it.
        ASSERT_TRUE(shell.run_on_main([&] { shell.exit(99); }));
        // Runs the loop, recording the code of each exit request before passing every event to
        // on_run_event.
        const int code = shell.run([&](const RunEvent& event) {
            if (event.kind == RunEvent::Kind::ExitRequested) exits_asked.push_back(event.exit_code);
            return on_run_event(event);
        });
        EXPECT_EQ(code, 0);
        // Both ways ask for exactly one exit, with code 0, and the fallback exit(99) is never
        // reached.
        EXPECT_EQ(exits_asked, (std::vector<std::optional<int>>{0}));
    }
}

TEST_F(SetupHookTest, ClosingTheWindowShowsTheStillRunningNoticeOnce) {
    setup({"--hidden"});
    state().current_settings.lock()->shortcut = "Alt+Shift+D";

    // Only closing the settings window counts, so a window named "other" triggers nothing.
    EXPECT_FALSE(on_run_event({RunEvent::Kind::WindowDestroyed, "other", std::nullopt}));
    EXPECT_FALSE(on_run_event({RunEvent::Kind::WindowDestroyed, "settings", std::nullopt}));
    fakes.shell->run_pending();
    auto shown = fakes.notifier->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Orlavine is still running");
    // The notice names the shortcut set after setup, so it reads the settings at the time of
    // closing.
    EXPECT_NE(shown[0].body.find("Alt"), std::string::npos) << shown[0].body;
    EXPECT_TRUE(load_settings_from(settings_file()).close_hint_shown) << "stored, so a later run stays quiet";

    // The flag is already stored, so a second close shows nothing new.
    on_run_event({RunEvent::Kind::WindowDestroyed, "settings", std::nullopt});
    fakes.shell->run_pending();
    EXPECT_EQ(fakes.notifier->shown().size(), 1u);
}

}  // namespace
}  // namespace orlavine::desktop
