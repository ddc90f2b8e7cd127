/*
 * Tests remove_website_copy with fake Windows glue, a fake clock and a scripted uninstaller
 * lookup. A packaged run looks up the uninstaller, runs it with /S, then waits on the fake clock
 * and checks again until the copy is gone or sixty checks pass, logging the outcome. An unpackaged
 * run does nothing at all.
 */
#include "desktop/system/website_copy.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_windows_glue.h"

namespace orlavine::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RemovalFixture {
    platform::fake::FakeWindowsGlue windows;
    platform::fake::FakeClock clock;
    // The copy stays for this many lookups after its uninstaller ran; -1: never goes.
    int lookups_until_gone_after_run = 0;
    int lookups = 0;
    // Lookups find this path until the uninstaller has run; when unset, they find nothing.
    std::optional<fs::path> uninstaller = "C:/Users/u/AppData/Local/Orlavine/uninstall.exe";

    // A package name makes the run count as packaged.
    RemovalFixture() { windows.package_name = "pkg"; }
    std::optional<fs::path> lookup() {
        ++lookups;
        if (!uninstaller) return std::nullopt;
        // Before any recorded run the copy is always found, and with -1 it stays after the run as
        // well.
        if (windows.runs.empty() || lookups_until_gone_after_run < 0) return uninstaller;
        if (lookups_until_gone_after_run == 0) return std::nullopt;
        --lookups_until_gone_after_run;
        return uninstaller;
    }
    std::string run() {
        ::testing::internal::CaptureStderr();
        remove_website_copy(windows, [this] { return lookup(); }, clock);
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST(WebsiteCopyRemoval, RemovedAfterAFewChecks) {
    RemovalFixture f;
    f.lookups_until_gone_after_run = 3;
    auto err = f.run();
    ASSERT_EQ(f.windows.runs.size(), 1u);
    EXPECT_EQ(f.windows.runs[0].args, (std::vector<std::string>{"/S"}));
    EXPECT_EQ(err,
              "[orlavine] removing the website copy: C:/Users/u/AppData/Local/Orlavine/uninstall.exe\n"
              "[orlavine] website copy removed\n");
    EXPECT_EQ(f.clock.sleeps().size(), 3u);
}

TEST(WebsiteCopyRemoval, NeverGoneGivesUpAfterSixtyChecks) {
    RemovalFixture f;
    f.lookups_until_gone_after_run = -1;
    auto err = f.run();
    // One lookup before the run, plus one per check.
    EXPECT_EQ(f.lookups, 1 + 60);
    EXPECT_EQ(f.clock.sleeps().size(), 60u);
    // Sixty sleeps adding up to 30 s means each wait on the fake clock is half a second.
    EXPECT_EQ(f.clock.now().time_since_epoch(), 30s);
    EXPECT_NE(err.find("[orlavine] website copy still there after 30 s\n"), std::string::npos) << err;
}

TEST(WebsiteCopyRemoval, StartFailureIsReportedAndTheStartGoesOn) {
    RemovalFixture f;
    f.windows.run_result = std::unexpected(std::string("access denied"));
    auto err = f.run();
    EXPECT_NE(err.find("[orlavine] website copy not removed: access denied\n"), std::string::npos) << err;
    // A failed start ends the removal after the first lookup, without any wait.
    EXPECT_EQ(f.lookups, 1);
    EXPECT_TRUE(f.clock.sleeps().empty());
}

TEST(WebsiteCopyRemoval, OnlyPackagedRunsLookForIt) {
    RemovalFixture f;
    f.windows.package_name.reset();
    EXPECT_EQ(f.run(), "");
    EXPECT_EQ(f.lookups, 0);
    EXPECT_TRUE(f.windows.runs.empty());
}

}  // namespace
}  // namespace orlavine::desktop
