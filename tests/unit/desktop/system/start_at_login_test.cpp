/*
 * Exercises the start-at-login layer against the fixture's fakes: finding the program's own path,
 * switching start-up on and off, applying the saved setting at start-up, and reading the website
 * copy's uninstaller path. Unpackaged runs go through a login entry with add, remove and repoint
 * calls. Packaged runs touch only a start-up task, whose state decides whether enabling needs a
 * request or is blocked. Applying records in memory and in the settings file that it has run, so
 * later starts only repoint the entry to the running copy.
 */
#include "desktop/system/start_at_login.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "desktop/base/settings/settings_store.h"
#include "tests/support/desktop_fixture.h"

namespace orlavine::desktop {
namespace {

namespace fs = std::filesystem;
using test_support::DesktopFixture;

// Returned when the task state shows start-up was turned off outside the program; the same text is
// what gets logged.
const std::string kBlocked =
    "Turned off in Task Manager. To turn it back on, open Task Manager, go to Startup apps, and enable Orlavine.";

class StartAtLogin : public DesktopFixture {};

TEST_F(StartAtLogin, OwnPath) {
    struct Case {
        fs::path exe;
        std::expected<fs::path, std::string> expected;
    };
    const std::string not_found = "Could not find Orlavine's own program.";
    // A trailing " (deleted)" is cut from the path. An empty path, a path that is only that
    // suffix, and each of the last three paths with raw bytes all give the same not-found error.
    const Case cases[] = {
        {"/opt/orlavine/orlavine", fs::path("/opt/orlavine/orlavine")},
        {"/opt/orlavine/orlavine (deleted)", fs::path("/opt/orlavine/orlavine")},
        {"/home/a b/Orlavine ünicode/orlavine", fs::path("/home/a b/Orlavine ünicode/orlavine")},
        {"", std::unexpected(not_found)},
        {" (deleted)", std::unexpected(not_found)},
        {"/opt/\xff\xfe/orlavine", std::unexpected(not_found)},
        {"/opt/\xc3/orlavine", std::unexpected(not_found)},
        {"/opt/\xed\xa0\x80/orlavine", std::unexpected(not_found)},  // a UTF-16 surrogate
    };
    for (const auto& c : cases) {
        fakes.system->exe = c.exe;
        EXPECT_EQ(own_program_path(), c.expected) << c.exe;
    }
}

TEST_F(StartAtLogin, UnpackagedUsesTheLoginEntry) {
    // No package name is set, so the run is unpackaged and uses the login entry; the path with a
    // space reaches add whole.
    fakes.system->exe = "/opt/My Apps/orlavine";
    EXPECT_TRUE(set_start_at_login(true));
    EXPECT_TRUE(set_start_at_login(false));
    EXPECT_EQ(fakes.login->calls(), (std::vector<std::string>{"add /opt/My Apps/orlavine", "remove"}));

    fakes.login->add_result = std::unexpected(std::string("Could not write x: No space left on device"));
    // The entry layer's error comes back unchanged.
    EXPECT_EQ(set_start_at_login(true), std::unexpected(std::string("Could not write x: No space left on device")));

    // Without its own path even switching off fails, and the call count staying at three shows
    // that no entry call was made.
    fakes.system->exe = "";
    EXPECT_EQ(set_start_at_login(false), std::unexpected(std::string("Could not find Orlavine's own program.")));
    EXPECT_EQ(fakes.login->calls().size(), 3u) << "nothing done without the program's path";
}

struct PackagedCase {
    const char* name;
    bool enable;
    // state is what reading the task state gives, request is the outcome of both enable and
    // disable, and lookup_error is set when the task itself cannot be found.
    std::expected<std::int32_t, std::string> state;
    std::expected<void, std::string> request;
    std::optional<std::string> lookup_error;
    std::expected<void, std::string> expected;
    std::vector<std::string> calls;
};

class PackagedStartAtLogin : public DesktopFixture, public ::testing::WithParamInterface<PackagedCase> {};

TEST_P(PackagedStartAtLogin, FollowsTheTaskState) {
    const auto& c = GetParam();
    // A package name marks the run as packaged; the version comes from the build macro.
    fakes.windows->package_name = "Orlavine_" ORLAVINE_VERSION ".0_x64__abc";
    fakes.login->task->state_result = c.state;
    fakes.login->task->enable_result = c.request;
    fakes.login->task->disable_result = c.request;
    fakes.login->task_error = c.lookup_error;
    EXPECT_EQ(set_start_at_login(c.enable), c.expected);
    EXPECT_EQ(fakes.login->task->calls, c.calls);
    EXPECT_TRUE(fakes.login->calls().empty()) << "no login entry for a packaged run";
}

// Empty expected, meaning success, to keep the table rows short.
const std::expected<void, std::string> kOk;
std::unexpected<std::string> err(const char* text) { return std::unexpected(std::string(text)); }

// Enabling reads the state first. 0 leads to an enable request whose error, if any, is returned; 1
// and 3 are blocked with kBlocked and get no request; 2, 4 and the unlisted 7 count as already on.
// An unreadable state returns that error, and a task that cannot be found returns it before any
// task call. Disabling skips the state and only asks to disable.
INSTANTIATE_TEST_SUITE_P(
    Table, PackagedStartAtLogin,
    ::testing::Values(
        PackagedCase{"disabled_is_enabled", true, 0, kOk, {}, kOk, {"state", "request_enable"}},
        PackagedCase{"enable_request_fails", true, 0, err("Access is denied."), {}, err("Access is denied."),
                     {"state", "request_enable"}},
        PackagedCase{"disabled_by_user_blocked", true, 1, kOk, {}, std::unexpected(kBlocked), {"state"}},
        PackagedCase{"disabled_by_policy_blocked", true, 3, kOk, {}, std::unexpected(kBlocked), {"state"}},
        PackagedCase{"enabled_stays", true, 2, kOk, {}, kOk, {"state"}},
        PackagedCase{"enabled_by_policy_stays", true, 4, kOk, {}, kOk, {"state"}},
        PackagedCase{"unknown_state_accepted", true, 7, kOk, {}, kOk, {"state"}},
        PackagedCase{"state_unreadable", true, err("Element not found."), kOk, {}, err("Element not found."),
                     {"state"}},
        PackagedCase{"task_not_found", true, 0, kOk, "Element not found.", err("Element not found."), {}},
        PackagedCase{"disable", false, 2, kOk, {}, kOk, {"disable"}},
        PackagedCase{"disable_fails", false, 2, err("Access is denied."), {}, err("Access is denied."),
                     {"disable"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartAtLogin, AppliedOnceWithTheSetting) {
    // With the fixture's own path and the setting on, the first apply adds the entry and marks it
    // applied both in memory and in the settings file.
    apply_start_at_login();
    EXPECT_EQ(fakes.login->calls(), (std::vector<std::string>{"add /opt/orlavine/orlavine"}));
    EXPECT_TRUE(settings().start_at_login_applied);
    EXPECT_TRUE(load_settings_from(settings_file()).start_at_login_applied);

    // A second apply adds nothing again; it only repoints the entry to this copy.
    apply_start_at_login();
    EXPECT_EQ(fakes.login->calls(),
              (std::vector<std::string>{"add /opt/orlavine/orlavine", "repoint /opt/orlavine/orlavine"}))
        << "applied once; later starts only let this copy take over the entry";
}

// Once applied, each start lets the running copy take over the entry (the
// login layer decides whether the entry is still the program's to change);
// with the setting off, or with a packaged start-up task, nothing is done.
TEST_F(StartAtLogin, LaterStartsLetThisCopyTakeOverTheEntry) {
    struct Case {
        const char* name;
        bool on;
        bool packaged;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"on", true, false, {"repoint /home/a/.local/bin/orlavine"}},
        {"off", false, false, {}},
        {"packaged", true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_run();
        fakes.system->exe = "/home/a/.local/bin/orlavine";
        if (c.packaged) fakes.windows->package_name = "Orlavine_" ORLAVINE_VERSION ".0_x64__abc";
        {
            auto current = state().current_settings.lock();
            current->start_at_login = c.on;
            // Marking the setting applied puts each case on the later-start path rather than the
            // first apply.
            current->start_at_login_applied = true;
        }
        ::testing::internal::CaptureStderr();
        apply_start_at_login();
        // A successful later start writes nothing to stderr.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(fakes.login->calls(), c.calls);
    }

    start_run();
    // A failed repoint is not returned by apply_start_at_login; it is logged with the
    // start-at-login prefix.
    fakes.login->repoint_result = std::unexpected(std::string("Could not read x: Permission denied"));
    state().current_settings.lock()->start_at_login_applied = true;
    ::testing::internal::CaptureStderr();
    apply_start_at_login();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[orlavine] start at login: Could not read x: Permission denied\n");
}

TEST_F(StartAtLogin, OffSettingRemovesTheEntry) {
    state().current_settings.lock()->start_at_login = false;
    apply_start_at_login();
    EXPECT_EQ(fakes.login->calls(), (std::vector<std::string>{"remove"}));
    // Switched off on the first apply, the entry is removed and the setting is still marked
    // applied.
    EXPECT_TRUE(settings().start_at_login_applied);
}

TEST_F(StartAtLogin, FailureReportedOnceAndNeverRetried) {
    fakes.windows->package_name = "Orlavine_" ORLAVINE_VERSION ".0_x64__abc";
    // State 1 blocks enabling, so this apply fails.
    fakes.login->task->state_result = 1;
    ::testing::internal::CaptureStderr();
    apply_start_at_login();
    apply_start_at_login();
    // Two applies give one message: the failure still marks the setting applied, so the second
    // apply skips the task, as the single state call shows.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[orlavine] start at login: " + kBlocked + "\n");
    EXPECT_EQ(fakes.login->task->calls, std::vector<std::string>{"state"});
    EXPECT_TRUE(load_settings_from(settings_file()).start_at_login_applied);
}

// The settings stay free while the system works: a change of the setting at
// that moment (the settings page) goes through and is applied too.
TEST_F(StartAtLogin, SettingsFreeWhileTheSystemWorks) {
    bool changed = false;
    // The fake calls this hook while a login change is under way. The guard lets only the first
    // change, the add, start the thread, though the later remove calls the hook too.
    fakes.login->during_change = [&] {
        if (changed) return;
        changed = true;
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        // The promise is shared so that it outlives this hook if the wait times out and the
        // detached thread finishes later.
        std::thread([done] {
            app_state().current_settings.lock()->start_at_login = false;
            done->set_value();
        }).detach();
        // Had the settings lock been held during the add, the thread could not take it and this
        // wait would time out.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the settings lock was held while the login entry was written";
    };
    apply_start_at_login();
    // The change made during the add is applied afterwards, so a remove follows and the saved file
    // has the setting off but applied.
    EXPECT_EQ(fakes.login->calls(), (std::vector<std::string>{"add /opt/orlavine/orlavine", "remove"}));
    auto saved = load_settings_from(settings_file());
    EXPECT_FALSE(saved.start_at_login);
    EXPECT_TRUE(saved.start_at_login_applied);
}

class WebsiteCopy : public DesktopFixture {};

TEST_F(WebsiteCopy, UninstallerPath) {
    const fs::path uninstaller = dir / "Orlavine Setup" / "uninstall.exe";
    fs::create_directories(uninstaller.parent_path());
    // The file must exist, since a quoted path to a missing file gives nothing.
    std::ofstream(uninstaller) << "x";
    const std::string u = uninstaller.string();
    struct Case {
        std::optional<std::string> raw;
        std::optional<fs::path> expected;
    };
    // Surrounding spaces, tabs and line ends, single or doubled quotes, and anything after an
    // embedded NUL are stripped. A missing value, an empty or blank string, or a bare pair of
    // quotes gives nothing.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {u, uninstaller},
        {"\"" + u + "\"", uninstaller},
        {" \t\"" + u + "\"\r\n", uninstaller},
        {"\"\"" + u + "\"\"", uninstaller},
        {u + std::string(1, '\0') + "garbage", uninstaller},
        {"\"" + (dir / "gone.exe").string() + "\"", std::nullopt},
        {"", std::nullopt},
        {"\"\"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        fakes.login->uninstall_string = c.raw;
        EXPECT_EQ(website_copy_uninstaller(), c.expected) << c.raw.value_or("(none)");
    }
}

}  // namespace
}  // namespace orlavine::desktop
