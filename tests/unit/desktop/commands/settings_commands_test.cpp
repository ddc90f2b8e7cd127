/*
 * Runs the settings window's commands through the fixture's fake platform, the way the event-loop
 * thread invokes them, and checks their answers and their side effects. Each test starts from
 * fresh_run. It resets the tray, starts a run, applies an optional quiet edit to the held record
 * and registers the main shortcut, so every case begins with exactly one hotkey registration. call
 * builds a CommandCall whose responder captures the Answer before invoke_handler returns, so a
 * command that answers later fails the test. The checks compare the held record (settings()), the
 * stored file (file_record, stored_bytes) and the call logs of the hotkey, login, shell, browser
 * and notifier fakes.
 */
#include "desktop/commands/settings_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/base/api_client_builder.h"
#include "desktop/base/i18n.h"
#include "desktop/base/service_texts.h"
#include "desktop/base/settings/settings_json.h"
#include "desktop/base/settings/settings_store.h"
#include "desktop/shortcuts/shortcut_parser.h"
#include "desktop/shortcuts/shortcut_pause.h"
#include "desktop/tray/tray_menu.h"
#include "desktop/windows/settings_window.h"
#include "tests/support/desktop_fixture.h"

namespace orlavine::desktop {
namespace {

using nlohmann::json;
using platform::fake::Answer;

// parse_shortcut yields an expected-like result, and .value() throws when the text does not parse,
// so only texts known to be valid shortcuts may be passed here.
Hotkey hotkey(std::string_view text) { return parse_shortcut(text).value(); }

// Builds the oversized inputs for the length limits, for example 300 copies of a two-byte
// character for the label cap. A count of zero gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Builds the exact refusal text the commands answer when a shortcut collides, naming the
// translated action that already holds the key, so the tests can compare the error strings for
// equality.
std::string bound_to(const char* action_key) {
    return translate("settings.shortcuts.alreadyBound", {{"action", translate(action_key)}});
}

// The commands as the event-loop thread runs them, against a fresh run whose
// main shortcut "Ctrl+Space" is registered.
class SettingsCommands : public test_support::DesktopFixture {
protected:
    // Running fresh_run here means even a single-case test starts with Ctrl+Space registered. The
    // destructor resets the tray so that a tray built by one test is not seen by the next.
    SettingsCommands() { fresh_run(); }
    ~SettingsCommands() override { reset_tray_for_tests(); }

    // A new run whose held record `before` has changed, with its main
    // shortcut registered as the start would.
    void fresh_run(const std::function<void(Settings&)>& before = {}) {
        // The tray is reset before the new run because table-driven tests call fresh_run many
        // times inside one test object.
        reset_tray_for_tests();
        start_run();
        // The edit goes through update_settings with SettingsEvent::Quiet, and the lambda returns
        // true so the change is kept.
        if (before)
            update_settings(
                [&](Settings& s) {
                    before(s);
                    return true;
                },
                SettingsEvent::Quiet);
        // Registration comes after the edit, so a case that changes the shortcut in `before` has
        // its own shortcut registered. ASSERT_TRUE in this void helper only returns from the
        // helper, so the caller continues after a fatal failure.
        ASSERT_TRUE(fakes.hotkeys->register_hotkey(hotkey(settings().shortcut)));
    }

    // window defaults to the settings window's label. Callers pass another label to test commands
    // that check which window is calling.
    Answer call(const std::string& name, json args = json::object(), const std::string& window = kSettingsLabel) {
        std::optional<Answer> got;
        platform::CommandCall c{window, name, std::move(args),
                                platform::Responder([&](Answer a) { got = std::move(a); })};
        // Both checks are non-fatal, so a missing handler or a deferred answer is reported and the
        // call still returns a value.
        EXPECT_TRUE(invoke_handler(c)) << name << " is not handled";
        EXPECT_TRUE(got.has_value()) << name << " did not answer inside the call";
        // When nothing answered, an error Answer is returned instead of calling value() on an
        // empty optional, so the test fails on its own checks rather than on an exception.
        return got.value_or(std::unexpected(std::string("no answer")));
    }

    // The default size is the settings window's own size, so window_mode tests that pass no size
    // start from an exact fit.
    void open_window(platform::Size size = {kSettingsWidth, kSettingsHeight}) {
        platform::WindowOptions options;
        options.label = kSettingsLabel;
        options.size = size;
        ASSERT_TRUE(fakes.shell->create_window(options));
        // As the running program does, closing its window does not end the loop.
        fakes.shell->set_run_event_handler([](const platform::RunEvent&) { return true; });
        // Calls made while creating the window are cleared, so the tests that expect an empty
        // shell log see only what the command did.
        fakes.shell->clear_calls();
    }

    // Reads the record back from disk, so a test can tell what was written apart from what is held
    // in memory.
    Settings file_record() { return load_settings_from(settings_file()); }

    // The settings file as stored; none while there is no file.
    std::optional<std::string> stored_bytes() {
        // The file is opened in binary so the bytes compare exactly. A file that cannot be opened
        // counts as absent.
        std::ifstream in(settings_file(), std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// Each case misses an argument, gives it as null, or gives it with the wrong JSON type. A patch
// given as an array or as a string holding JSON text is refused, not unwrapped. A missing prompt
// for mac_access is refused just like a wrong type.
TEST_F(SettingsCommands, BadArgumentsAreRefusedBeforeTheCommandRuns) {
    struct Case {
        std::string command;
        json args;
        std::string argument;
    };
    const std::vector<Case> cases = {
        {"settings_set", json::object(), "patch"},
        {"settings_set", {{"patch", nullptr}}, "patch"},
        {"settings_set", {{"patch", json::array({json{{"sounds", false}}})}}, "patch"},
        {"settings_set", {{"patch", "{\"sounds\":false}"}}, "patch"},
        {"setup_finish", json::object(), "then"},
        {"setup_finish", {{"then", 1}}, "then"},
        {"window_mode", {{"mode", nullptr}}, "mode"},
        {"open_system_settings", {{"which", json::array({"windows-taskbar"})}}, "which"},
        {"mac_access", {{"prompt", "yes"}}, "prompt"},
        {"mac_access", json::object(), "prompt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        // A fresh run and a fresh window for each case keep one case's effects out of the next
        // case's checks.
        fresh_run();
        open_window();
        auto before = settings();
        auto answer = call(c.command, c.args);
        ASSERT_FALSE(answer.has_value());
        // The error must name both the argument and the command, so a page can tell which call and
        // which field were wrong.
        EXPECT_NE(answer.error().find(c.argument), std::string::npos) << answer.error();
        EXPECT_NE(answer.error().find(c.command), std::string::npos) << answer.error();
        EXPECT_EQ(settings(), before);
        // A fresh run writes no settings file, so any file here would mean the refused command
        // stored something.
        EXPECT_FALSE(std::filesystem::exists(settings_file()));
        // The only hotkey call allowed is the registration made by fresh_run.
        EXPECT_EQ(fakes.hotkeys->calls(), std::vector<std::string>{"register " + std::to_string(hotkey("Ctrl+Space").id())});
        EXPECT_TRUE(fakes.browser->opened().empty());
        EXPECT_TRUE(fakes.shell->calls().empty());
    }
}

TEST_F(SettingsCommands, SettingsGetAnswersTheHeldRecord) {
    // sounds and mic are changed away from their defaults, so the answer is shown to carry the
    // held record and not a default one.
    update_settings(
        [](Settings& s) {
            s.sounds = false;
            s.mic = MicChoice{"pulse:usb", "USB"};
            return true;
        },
        SettingsEvent::Quiet);
    auto answer = call("settings_get");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The answer is the record's compact JSON form parsed back. The next line shows that mic is an
    // object with its id inside.
    EXPECT_EQ(*answer, json::parse(settings_to_compact(settings())));
    EXPECT_EQ((*answer)["mic"]["id"], "pulse:usb");
}

// For each case, `before` shapes the record through fresh_run, and `expected` is applied to a copy
// of the held record to give the wanted result. A boolean given as text or as a number is skipped
// without an error. A mic whose id is empty, numeric, 512 bytes or longer, or whose value is null
// or plain text, clears the choice. An id of 511 bytes is kept. A non-text label becomes empty.
TEST_F(SettingsCommands, SettingsSetTakesEachKeyByItsRules) {
    const MicChoice chosen{"pulse:usb", "USB"};
    struct Case {
        std::string name;
        json patch;
        std::function<void(Settings&)> before;    // the held record before the call
        std::function<void(Settings&)> expected;  // what the call changes in it
    };
    auto none = [](Settings&) {};
    auto with_mic = [&](Settings& s) { s.mic = chosen; };
    // 300 copies of a two-byte character make 600 bytes. The label keeps 200 characters, which is
    // 400 bytes, so the cut counts characters and not bytes.
    const std::string label300 = repeat("\u00e9", 300);
    const std::vector<Case> cases = {
        {"sounds off", {{"sounds", false}}, none, [](Settings& s) { s.sounds = false; }},
        {"sounds as text is skipped", {{"sounds", "false"}}, none, none},
        {"copy on", {{"copy_to_clipboard", true}}, none, [](Settings& s) { s.copy_to_clipboard = true; }},
        {"copy as number is skipped", {{"copy_to_clipboard", 1}}, none, none},
        {"a microphone", {{"mic", {{"id", "pulse:usb"}, {"label", "USB"}}}}, none, with_mic},
        {"a microphone without a label text", {{"mic", {{"id", "pulse:usb"}, {"label", 3}}}}, none,
         [](Settings& s) { s.mic = MicChoice{"pulse:usb", ""}; }},
        {"a 300-character label keeps 200 characters", {{"mic", {{"id", "pulse:usb"}, {"label", label300}}}}, none,
         [](Settings& s) { s.mic = MicChoice{"pulse:usb", repeat("\u00e9", 200)}; }},
        {"an id of 511 bytes", {{"mic", {{"id", repeat("a", 511)}}}}, none,
         [](Settings& s) { s.mic = MicChoice{repeat("a", 511), ""}; }},
        {"an id of 512 bytes clears", {{"mic", {{"id", repeat("a", 512)}}}}, with_mic,
         [](Settings& s) { s.mic.reset(); }},
        {"an empty id clears", {{"mic", {{"id", ""}, {"label", "USB"}}}}, with_mic, [](Settings& s) { s.mic.reset(); }},
        {"a numeric id clears", {{"mic", {{"id", 7}}}}, with_mic, [](Settings& s) { s.mic.reset(); }},
        {"null clears", {{"mic", nullptr}}, with_mic, [](Settings& s) { s.mic.reset(); }},
        {"a text clears", {{"mic", "pulse:usb"}}, with_mic, [](Settings& s) { s.mic.reset(); }},
        {"language de", {{"language", "de"}}, none, [](Settings& s) { s.language = "de"; }},
        {"language of three letters", {{"language", "yue"}}, none, [](Settings& s) { s.language = "yue"; }},
        {"language unknown", {{"language", "unknown"}}, [](Settings& s) { s.language = "de"; },
         [](Settings& s) { s.language = "unknown"; }},
        {"language as number is skipped", {{"language", 5}}, none, none},
        {"cancel shortcut", {{"cancel_shortcut", "Alt+KeyX"}}, none,
         [](Settings& s) { s.cancel_shortcut = "Alt+KeyX"; }},
        {"start at login off", {{"start_at_login", false}}, none,
         [](Settings& s) {
             s.start_at_login = false;
             // Switching start at login off also sets start_at_login_applied in the held and the
             // stored record.
             s.start_at_login_applied = true;
         }},
        {"start at login as text is skipped", {{"start_at_login", "false"}}, none, none},
        {"the pages' reset of both shortcuts",
         {{"shortcut", "Ctrl+Space"}, {"cancel_shortcut", "Escape"}},
         [](Settings& s) {
             s.shortcut = "Alt+KeyD";
             s.cancel_shortcut = "Ctrl+Space";
         },
         [](Settings& s) {
             s.shortcut = "Ctrl+Space";
             s.cancel_shortcut = "Escape";
         }},
        {"unknown keys are ignored", {{"device_id", "x"}, {"setup_done", true}}, none, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_run(c.before);
        auto wanted = settings();
        // wanted starts as the record after fresh_run, so only the fields the case names may
        // differ afterwards.
        c.expected(wanted);

        auto answer = call("settings_set", {{"patch", c.patch}});
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(settings(), wanted);
        EXPECT_EQ(*answer, json::parse(settings_to_compact(wanted)));
        // The stored file must match too, so a successful patch is written out and not only held
        // in memory.
        EXPECT_EQ(file_record(), wanted);
    }
}

// A refused patch is all or nothing: the held record, the stored file, the login entry and the
// hotkey registration all stay as they were, and the error text must match exactly.
TEST_F(SettingsCommands, SettingsSetRefusalsChangeNothing) {
    struct Case {
        std::string name;
        json patch;
        std::string error;
        // A default member initializer lets most cases leave `before` out and start from the plain
        // fresh run.
        std::function<void(Settings&)> before = [](Settings&) {};
    };
    const std::vector<Case> cases = {
        {"language pt-BR", {{"language", "pt-BR"}}, "Unknown language."},
        {"language DE", {{"language", "DE"}}, "Unknown language."},
        {"language of one letter", {{"language", "d"}}, "Unknown language."},
        {"cancel shortcut that is not one", {{"cancel_shortcut", "Ctrl+Nothing"}},
         parse_shortcut("Ctrl+Nothing").error()},
        {"cancel shortcut equal to the main one", {{"cancel_shortcut", "Control+space"}},
         bound_to("popup.shortcuts.startStop")},
        {"main shortcut that is not one", {{"shortcut", "Ctrl+Nothing"}}, parse_shortcut("Ctrl+Nothing").error()},
        {"main shortcut equal to the cancel one", {{"shortcut", "escape"}}, bound_to("common.cancel")},
        {"new cancel checked against the old main one",
         {{"cancel_shortcut", "Ctrl+Space"}, {"shortcut", "Alt+KeyD"}},
         bound_to("popup.shortcuts.startStop")},
        {"new main checked against the new cancel one",
         {{"cancel_shortcut", "Alt+KeyD"}, {"shortcut", "Alt+KeyD"}},
         bound_to("common.cancel")},
        {"a refused language keeps start at login as it was",
         {{"sounds", false}, {"start_at_login", false}, {"language", "pt-BR"}},
         "Unknown language."},
        {"a bad shortcut keeps the other keys", {{"sounds", false}, {"mic", nullptr}, {"shortcut", "Ctrl+"}},
         parse_shortcut("Ctrl+").error(), [](Settings& s) { s.mic = MicChoice{"pulse:usb", "USB"}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_run(c.before);
        auto before = settings();
        auto answer = call("settings_set", {{"patch", c.patch}});
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.error);
        EXPECT_EQ(settings(), before);
        EXPECT_EQ(file_record(), before);
        EXPECT_TRUE(fakes.login->calls().empty());
        EXPECT_EQ(fakes.hotkeys->registered(), std::vector<Hotkey>{hotkey(before.shortcut)});
        // One hotkey call means only fresh_run's registration: a refused shortcut is not even
        // tried.
        EXPECT_EQ(fakes.hotkeys->calls().size(), 1u);
    }
}

TEST_F(SettingsCommands, WaitingForKeysPausesTheMainShortcutUntilResumedOrTheLeaseEnds) {
    // The pause state is reset first because it is not reset by fresh_run.
    reset_shortcut_pause_for_tests();
    const std::vector<Hotkey> main{hotkey("Ctrl+Space")};
    const std::vector<Hotkey> none{};

    EXPECT_EQ(call("shortcuts_pause", {{"paused", true}}), Answer(nullptr));
    EXPECT_TRUE(shortcuts_paused());
    // While paused, the main shortcut is unregistered, so the page receives the keys itself.
    EXPECT_EQ(fakes.hotkeys->registered(), none) << "the page sees the keys";
    EXPECT_EQ(call("shortcuts_pause", {{"paused", false}}), Answer(nullptr));
    EXPECT_FALSE(shortcuts_paused());
    EXPECT_EQ(fakes.hotkeys->registered(), main);
    const auto calls = fakes.hotkeys->calls().size();
    EXPECT_EQ(call("shortcuts_pause", {{"paused", false}}), Answer(nullptr));
    // Resuming when nothing is paused makes no hotkey calls.
    EXPECT_EQ(fakes.hotkeys->calls().size(), calls) << "resuming twice registers nothing twice";

    // A page that dies while it waits: only the newest lease's end resumes.
    const auto first = pause_shortcuts();
    const auto renewed = pause_shortcuts();
    // Ending an older lease after a newer one was taken leaves the pause in place, so a page that
    // died while waiting cannot undo a newer wait.
    end_shortcut_pause_lease(first);
    EXPECT_TRUE(shortcuts_paused());
    EXPECT_EQ(fakes.hotkeys->registered(), none);
    end_shortcut_pause_lease(renewed);
    EXPECT_FALSE(shortcuts_paused());
    EXPECT_EQ(fakes.hotkeys->registered(), main);

    // A new shortcut saved while paused is the one registered afterwards.
    (void)pause_shortcuts();
    ASSERT_TRUE(call("settings_set", {{"patch", {{"shortcut", "Alt+KeyD"}}}}).has_value());
    resume_shortcuts();
    // The shortcut saved while paused is not registered until resume, and then it is the new one
    // that gets registered.
    EXPECT_EQ(fakes.hotkeys->registered(), std::vector<Hotkey>{hotkey("Alt+KeyD")});
}

TEST_F(SettingsCommands, NewMainShortcutMovesTheRegistrationAndTheTrayLabel) {
    // The tray is built so the test can check that its toggle item's accelerator follows the new
    // shortcut.
    ASSERT_TRUE(build_tray());
    auto answer = call("settings_set", {{"patch", {{"shortcut", "Alt+KeyD"}}}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["shortcut"], "Alt+KeyD");
    EXPECT_EQ(settings().shortcut, "Alt+KeyD");
    EXPECT_EQ(file_record().shortcut, "Alt+KeyD");
    EXPECT_EQ(fakes.hotkeys->registered(), std::vector<Hotkey>{hotkey("Alt+KeyD")});
    EXPECT_EQ(fakes.tray->item("toggle").accelerator, hotkey("Alt+KeyD"));
}

TEST_F(SettingsCommands, TakenShortcutKeepsTheOldRegistrationAndStartAtLogin) {
    ASSERT_TRUE(build_tray());
    // The fake refuses this hotkey's id with the given reason, which the answer then carries
    // inside the translated "taken" text.
    fakes.hotkeys->refused[hotkey("Alt+KeyD").id()] = "BadAccess";
    auto before = settings();
    // The default record has start at login on, so the patch's `false` is a real change that the
    // refusal must undo.
    ASSERT_TRUE(before.start_at_login);
    const auto stored_before = stored_bytes();
    auto answer = call("settings_set", {{"patch", {{"start_at_login", false}, {"shortcut", "Alt+KeyD"}}}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), translate("desktop.shortcut.taken", {{"error", "BadAccess"}}));
    EXPECT_EQ(settings(), before);
    EXPECT_TRUE(settings().start_at_login);
    // Comparing raw bytes, absence included, shows that the file was not rewritten at all.
    EXPECT_EQ(stored_bytes(), stored_before) << "the refused patch was written";
    EXPECT_EQ(fakes.hotkeys->registered(), std::vector<Hotkey>{hotkey("Ctrl+Space")});
    EXPECT_EQ(fakes.tray->item("toggle").accelerator, hotkey("Ctrl+Space"));
    // Switched off for the change, then on again as the record still says.
    EXPECT_EQ(fakes.login->calls(), (std::vector<std::string>{"remove", "add /opt/orlavine/orlavine"}));
}

TEST_F(SettingsCommands, FailedStartAtLoginAnswersItsTextAndStoresNothing) {
    // The login entry fails to be removed. The error answer is the login fake's own text, and the
    // sounds and shortcut keys of the same patch are not applied.
    fakes.login->remove_result = std::unexpected(std::string("cannot remove the entry"));
    auto before = settings();
    auto answer = call("settings_set", {{"patch", {{"sounds", false}, {"start_at_login", false}, {"shortcut", "Alt+KeyD"}}}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "cannot remove the entry");
    EXPECT_EQ(settings(), before);
    // The registered list still holds only the old main shortcut.
    EXPECT_EQ(fakes.hotkeys->registered(), std::vector<Hotkey>{hotkey("Ctrl+Space")});
}

TEST_F(SettingsCommands, ChangesMadeMeanwhileByOthersSurvive) {
    // This hook runs another writer while start at login is being changed. The checks below show
    // the patch is applied to the latest record, so the other writer's mic gain and account email
    // survive instead of being overwritten.
    fakes.login->during_change = [] {
        update_settings(
            [](Settings& s) {
                s.mic_gains["pulse:usb"] = 0.5f;
                s.account_email = "a@example.org";
                return true;
            },
            SettingsEvent::Quiet);
    };
    auto answer = call("settings_set", {{"patch", {{"start_at_login", false}, {"sounds", false}}}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    auto now = settings();
    EXPECT_FALSE(now.sounds);
    EXPECT_FALSE(now.start_at_login);
    EXPECT_EQ(now.mic_gains.at("pulse:usb"), 0.5f);
    EXPECT_EQ(now.account_email, "a@example.org");
    // The answer is the merged record, so it includes the account email written meanwhile.
    EXPECT_EQ((*answer)["account_email"], "a@example.org");
    EXPECT_EQ(file_record(), now);
}

TEST_F(SettingsCommands, SetupFinishOpensTheAccountPageOrClosesAfterAnswering) {
    struct Case {
        std::string then;
        bool closes;
    };
    // Only "settings" keeps the window open. "close" and the differently cased "Settings" both
    // close it. close_hint_shown is set exactly when the window closes.
    for (const auto& c : std::vector<Case>{{"settings", false}, {"close", true}, {"Settings", true}}) {
        SCOPED_TRACE(c.then);
        fresh_run();
        open_window();
        auto answer = call("setup_finish", {{"then", c.then}});
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, nullptr);
        // The caller's window is still there when the answer goes out.
        EXPECT_TRUE(fakes.shell->has_window(kSettingsLabel));
        EXPECT_TRUE(settings().setup_done);
        EXPECT_TRUE(file_record().setup_done);
        EXPECT_EQ(settings().close_hint_shown, c.closes);

        // run_pending executes the deferred close or navigation, so the effects after it are the
        // ones that follow the answer.
        fakes.shell->run_pending();
        EXPECT_EQ(fakes.shell->has_window(kSettingsLabel), !c.closes);
        auto shown = fakes.notifier->shown();
        if (c.closes) {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].title, translate("desktop.notify.ready"));
            // The body is built from the current main shortcut, which is Ctrl+Space after a fresh
            // run.
            EXPECT_EQ(shown[0].body, next_steps_text("Ctrl+Space"));
        } else {
            EXPECT_TRUE(shown.empty());
            // When the window stays open, the page is sent a navigate event to the account page
            // and no notification is shown.
            EXPECT_EQ(fakes.shell->emitted(), (std::vector<platform::fake::EmittedEvent>{{"navigate", "account"}}));
        }
    }
}

TEST_F(SettingsCommands, SetupFinishWithoutAWindowStillNotifies) {
    // No window was opened here, yet the command answers and its deferred step still shows the
    // notification.
    ASSERT_TRUE(call("setup_finish", {{"then", "close"}}).has_value());
    fakes.shell->run_pending();
    EXPECT_EQ(fakes.notifier->shown().size(), 1u);
}

// A resize happens only when the width or the height is off by 1.5 or more. For example, 841.5 -
// 840 = 1.5 resizes back to 840 x 660, while 841.4 gives 1.4 and is left alone. When the size or
// the scale cannot be read, or the monitor is unknown, the command sets 840 x 660 anyway instead
// of skipping. A resized window is also made non-resizable.
TEST_F(SettingsCommands, WindowModeResizesOnlyWhenOffByAPixelAndAHalf) {
    struct Case {
        std::string name;
        platform::Size size;
        double scale;
        std::expected<platform::MonitorInfo, std::string> monitor;
        std::vector<std::string> failing;
        std::optional<double> new_height;  // none: left as it is
    };
    const platform::MonitorInfo large{2160, 2};
    const std::vector<Case> cases = {
        {"exact", {840, 660}, 1, large, {}, std::nullopt},
        {"exact at a scale of 1.25", {840, 660}, 1.25, large, {}, std::nullopt},
        {"1.4 wider", {841.4, 660}, 1, large, {}, std::nullopt},
        {"1.4 lower", {840, 658.6}, 1, large, {}, std::nullopt},
        {"1.5 wider", {841.5, 660}, 1, large, {}, 660},
        {"1.5 higher", {840, 661.5}, 1, large, {}, 660},
        {"fitted to a small monitor", {840, 660}, 1, platform::MonitorInfo{700, 1}, {}, 620},
        {"already at the fitted height", {840, 620}, 1, platform::MonitorInfo{700, 1}, {}, std::nullopt},
        {"unknown monitor keeps 660", {840, 600}, 1, std::unexpected(std::string("no monitor")), {}, 660},
        {"size not readable", {840, 660}, 1, large, {"inner_size_physical"}, 660},
        {"scale not readable", {840, 660}, 1, large, {"scale_factor"}, 660},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_run();
        open_window(c.size);
        fakes.shell->window_scales[kSettingsLabel] = c.scale;
        fakes.shell->window_monitors[kSettingsLabel] = c.monitor;
        // failing_ops names the shell reads that fail for this case.
        fakes.shell->failing_ops = c.failing;
        auto answer = call("window_mode", {{"mode", "settings"}});
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, nullptr);
        auto calls = fakes.shell->calls();
        // Any set_size entry in the shell log counts as a resize, whatever its arguments.
        bool resized = std::ranges::any_of(calls, [](const std::string& s) { return s.starts_with("set_size"); });
        EXPECT_EQ(resized, c.new_height.has_value());
        if (c.new_height) {
            auto window = fakes.shell->window(kSettingsLabel);
            ASSERT_TRUE(window);
            EXPECT_EQ(window->size, (platform::Size{840, *c.new_height}));
            EXPECT_FALSE(window->resizable);
        }
    }
}

TEST_F(SettingsCommands, WindowModeFromAnotherCallerIsRefused) {
    open_window();
    // The same command sent from the "popup" label is refused with the given error and makes no
    // shell call, so window_mode only acts on the calling window.
    auto answer = call("window_mode", {{"mode", "settings"}}, "popup");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "current webview is not a WebviewWindow");
    EXPECT_TRUE(fakes.shell->calls().empty());
}

TEST_F(SettingsCommands, StartupStateFollowsTheSettingOrThePackagesTask) {
    struct Case {
        std::string name;
        bool setting;
        bool packaged;
        std::expected<std::int32_t, std::string> task_state;
        std::optional<std::string> task_error;
        json answer;
    };
    // Answers are compared by dump(), so the key order "blocked" before "on" is part of what is
    // checked.
    auto state = [](bool blocked, bool on) { return json{{"blocked", blocked}, {"on", on}}; };
    const std::vector<Case> cases = {
        {"unpackaged, on", true, false, 1, std::nullopt, state(false, true)},
        {"unpackaged, off", false, false, 2, std::nullopt, state(false, false)},
        {"disabled", true, true, 0, std::nullopt, state(false, false)},
        {"disabled by the person", true, true, 1, std::nullopt, state(true, false)},
        {"enabled", false, true, 2, std::nullopt, state(false, true)},
        {"disabled by policy", true, true, 3, std::nullopt, state(true, false)},
        {"enabled by policy", false, true, 4, std::nullopt, state(false, true)},
        {"a state we do not know", true, true, 9, std::nullopt, state(false, false)},
        {"state not readable keeps the setting", true, true, std::unexpected(std::string("x")), std::nullopt,
         state(false, true)},
        {"no task keeps the setting", false, true, 2, std::string("no task"), state(false, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_run([&](Settings& s) { s.start_at_login = c.setting; });
        // Setting a package name is what makes the run count as packaged.
        if (c.packaged) fakes.windows->package_name = "Orlavine_1.0_x64__abc";
        fakes.login->task->state_result = c.task_state;
        fakes.login->task_error = c.task_error;
        auto answer = call("startup_state");
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(answer->dump(), c.answer.dump());
    }
}

// The name must match a table entry exactly, so a different case or a trailing space is refused.
// The extra argument is ignored. Addresses go through the browser fake's open, and its starts()
// log stays empty.
TEST_F(SettingsCommands, OpenSystemSettingsOpensTheTablesAddressWithTheSystemsHandler) {
    struct Case {
        std::string which;
        std::optional<std::string> address;  // none: not in the table
    };
    const std::vector<Case> cases = {
        {"windows-microphone", "ms-settings:privacy-microphone"},
        {"windows-taskbar", "ms-settings:taskbar"},
        {"mac-microphone", "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
        {"mac-accessibility", "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
        {"Windows-microphone", std::nullopt},
        {"windows-microphone ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.which);
        fresh_run();
        auto answer = call("open_system_settings", {{"which", c.which}, {"extra", 1}});
        if (c.address) {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ(*answer, nullptr);
            EXPECT_EQ(fakes.browser->opened(), std::vector<std::string>{*c.address});
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), "Unknown settings page.");
            EXPECT_TRUE(fakes.browser->opened().empty());
        }
        EXPECT_TRUE(fakes.browser->starts().empty());
    }
}

TEST_F(SettingsCommands, OpenSystemSettingsAnswersTheOpenersError) {
    fakes.browser->open_result = std::unexpected(std::string("no application handles ms-settings"));
    auto answer = call("open_system_settings", {{"which", "windows-microphone"}});
    ASSERT_FALSE(answer.has_value());
    // The opener's error text is answered unchanged.
    EXPECT_EQ(answer.error(), "no application handles ms-settings");
}

// Both the browser lookup and the open fail. open_admin still answers null, while open_help
// answers the error with a prefix, as its comment says. Both addresses are attempted: the admin
// page under the API client's base URL, and an https help page.
TEST_F(SettingsCommands, AdminAndHelpOpenTheirPages) {
    fakes.browser->handler = std::unexpected(std::string("no default browser"));
    fakes.browser->open_result = std::unexpected(std::string("cannot open"));
    auto admin = call("open_admin");
    auto help = call("open_help");
    ASSERT_TRUE(admin.has_value());
    EXPECT_EQ(*admin, nullptr);
    // Help is the person's own click: a browser that cannot open is told, with the opener's reason.
    EXPECT_EQ(help, Answer(std::unexpected(std::string("Could not open your browser: cannot open"))));
    auto opened = fakes.browser->opened();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], api_client().base_url + "/admin");
    EXPECT_TRUE(opened[1].starts_with("https://")) << opened[1];
    EXPECT_TRUE(opened[1].ends_with("/help.html")) << opened[1];
}

TEST_F(SettingsCommands, OtherSystemsCommandsAnswerFixedValues) {
    // On this system mac_access answers true whatever the prompt is, and neither command opens a
    // page or touches the shell.
    EXPECT_EQ(call("mac_access", {{"prompt", true}}), Answer(true));
    EXPECT_EQ(call("mac_access", {{"prompt", false}}), Answer(true));
    EXPECT_EQ(call("mac_front_app"), Answer(""));
    EXPECT_EQ(call("mac_front_setup"), Answer(nullptr));
    EXPECT_TRUE(fakes.browser->opened().empty());
    EXPECT_TRUE(fakes.shell->calls().empty());
}

TEST_F(SettingsCommands, AppInfoDescribesThisSystem) {
    struct Case {
        std::optional<std::string> session;
        std::string answered;
    };
    // The session comes from XDG_SESSION_TYPE. An unset variable answers "", and so does a value
    // that is not text.
    for (const auto& c : std::vector<Case>{{"x11", "x11"}, {"wayland", "wayland"}, {std::nullopt, ""}, {"\xff", ""}}) {
        SCOPED_TRACE(c.answered);
        fresh_run();
        if (c.session) fakes.system->environment["XDG_SESSION_TYPE"] = *c.session;
        auto answer = call("app_info");
        ASSERT_TRUE(answer.has_value());
        // The answer's keys come out in name order, and the exact dump pins the whole answer,
        // including its fixed member values on this system.
        EXPECT_EQ(answer->dump(), R"({"api":)" + json(api_client().base_url).dump() +
                                      R"(,"gnome_shortcut":false,"kde_shortcut":false,"session":)" +
                                      json(c.answered).dump() + R"(,"system":"Linux","version":"0.1.67"})");
    }
}

// The desktop comes from XDG_CURRENT_DESKTOP, matched without regard to case and read as a
// colon-separated list. With Budgie:GNOME, budgie is answered. Names not listed here answer
// "other". The distribution comes only from lines that start with ID= or ID_LIKE=, with quotes and
// CR line ends allowed. For example, rocky with ID_LIKE "rhel centos fedora" answers "fedora", and
// ubuntu with ID_LIKE debian answers "debian". A desktop value that is not text answers "other"
// while the distribution is still read.
TEST_F(SettingsCommands, SetupInfoReadsTheDesktopAndTheDistribution) {
    struct Case {
        std::string name;
        std::optional<std::string> desktop_variable;
        std::optional<std::string> os_release;  // none: no file
        std::string desktop;
        std::string distro;
    };
    const std::vector<Case> cases = {
        {"unset desktop, no file", std::nullopt, std::nullopt, "other", ""},
        {"Cinnamon in capitals", "X-CINNAMON", "ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", "cinnamon", "debian"},
        {"ubuntu's GNOME", "ubuntu:GNOME", "ID=ubuntu\r\nID_LIKE=debian\r\n", "gnome", "debian"},
        {"budgie before gnome", "Budgie:GNOME", "ID=debian\n", "budgie", "debian"},
        {"KDE on Fedora", "KDE", "NAME=Fedora Linux\nID=fedora\n", "kde", "fedora"},
        {"rhel family", "XFCE", "ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "xfce", "fedora"},
        {"MATE on Arch", "MATE", "ID=arch\n", "mate", "arch"},
        {"openSUSE", "sway", "ID=\"opensuse-tumbleweed\"\nID_LIKE=\"opensuse suse\"\n", "other", "suse"},
        {"names outside the id lines do not count", "LXQt", "NAME=Debian\nPRETTY_NAME=Ubuntu\nID=nixos\n", "other",
         ""},
        {"an id line must begin the line", "", " ID=debian\nXID=ubuntu\n", "other", ""},
        {"empty file", "GNOME", "", "gnome", ""},
        {"desktop that is not text", "GNOME\xff", "ID=debian", "other", "debian"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_run();
        if (c.desktop_variable) fakes.system->environment["XDG_CURRENT_DESKTOP"] = *c.desktop_variable;
        auto path = dir / "os-release";
        // The file is removed before each case because the directory is shared. Removing a file
        // that is not there just returns false.
        std::filesystem::remove(path);
        if (c.os_release) std::ofstream(path, std::ios::binary) << *c.os_release;
        // setup_info_from takes the os-release path, so the tests can supply their own file.
        auto info = setup_info_from(path);
        EXPECT_EQ(info["desktop"], c.desktop);
        EXPECT_EQ(info["distro"], c.distro);
    }
}

TEST_F(SettingsCommands, SetupInfoAnswersEveryMemberInNameOrder) {
    fakes.system->environment["XDG_SESSION_TYPE"] = "x11";
    fakes.system->environment["XDG_CURRENT_DESKTOP"] = "GNOME";
    *state().session_token.lock() = "token";
    update_settings(
        [](Settings& s) {
            s.account_email = "a@example.org";
            s.account_picture = "https://pictures.example.org/a.png";
            s.language = "de";
            s.shortcut = "Alt+KeyD";
            s.setup_done = true;
            s.tray_shown = true;
            return true;
        },
        SettingsEvent::Quiet);
    // A missing os-release file answers an empty distro, and the whole answer is pinned in name
    // order, including the null name.
    auto info = setup_info_from(dir / "missing");
    EXPECT_EQ(info.dump(),
              R"({"desktop":"gnome","distro":"","done":true,"email":"a@example.org","gnome_shortcut":false,)"
              R"("kde_shortcut":false,"language":"de","mac_major":0,"mac_trusted":true,"name":null,"packaged":false,)"
              R"("picture":"https://pictures.example.org/a.png","session":"x11","shortcut":"Alt+KeyD",)"
              R"("signed_in":true,"system":"Linux","top_bar":false,"tray":true,"tray_host":true,"tray_pending":false,)"
              R"("tray_shown":true})");

    // After fresh_run, the answer is back to signed out with no email and setup not done, and the
    // package name set on the next line makes packaged true.
    fresh_run();
    fakes.windows->package_name = "Orlavine_1.0_x64__abc";
    auto answer = call("setup_info");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["packaged"], true);
    EXPECT_EQ((*answer)["signed_in"], false);
    EXPECT_EQ((*answer)["email"], nullptr);
    EXPECT_EQ((*answer)["done"], false);
}

// The ready step tells where the icon is only when a panel shows tray icons.
TEST_F(SettingsCommands, SetupInfoAsksTheDesktopForATrayHostEachTime) {
    // The tray host is read on each call, so changing the fake between calls changes the answer.
    fakes.tray->host = false;
    EXPECT_EQ(setup_info_from(dir / "missing")["tray_host"], false);
    fakes.tray->host = true;
    EXPECT_EQ(setup_info_from(dir / "missing")["tray_host"], true);
}

TEST(FirstCharacters, CutsOnCharactersNotBytes) {
    EXPECT_EQ(first_characters("abc", 2), "ab");
    EXPECT_EQ(first_characters("abc", 3), "abc");
    // The count is taken in characters of one, two and four bytes, so three characters here keep
    // the four-byte one whole and drop the final "b".
    EXPECT_EQ(first_characters("a\u00e9\U0001F3A4b", 3), "a\u00e9\U0001F3A4");
    EXPECT_EQ(first_characters("\U0001F3A4\U0001F3A4", 1), "\U0001F3A4");
    // An empty input gives an empty result, and a count longer than the text keeps the whole text.
    EXPECT_EQ(first_characters("", 200), "");
}

}  // namespace
}  // namespace orlavine::desktop
