/*
 * Tests update_settings. It hands the in-memory settings to a change function. Only when the
 * function returns true does it save the record to the settings file and, with
 * SettingsEvent::Announce, emit "settings-changed" through the fake shell. DesktopFixture supplies
 * the program state, the fakes and the folder the file lives in.
 */
#include "desktop/base/state.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/base/data_files.h"
#include "desktop/base/settings/settings_store.h"
#include "tests/support/desktop_fixture.h"

namespace orlavine::desktop {
namespace {

namespace fs = std::filesystem;
using platform::fake::EmittedEvent;
using test_support::DesktopFixture;

class UpdateSettings : public DesktopFixture {
protected:
    // Returns false when the language is already "de", so a test can reach the path where nothing
    // changed.
    static bool set_language(Settings& s) {
        if (s.language == "de") return false;
        s.language = "de";
        return true;
    }
};

TEST_F(UpdateSettings, ChangeIsSavedAndAnnouncedOnce) {
    EXPECT_TRUE(update_settings(set_language, SettingsEvent::Announce));
    EXPECT_EQ(settings().language, "de");
    EXPECT_EQ(load_settings_from(settings_file()).language, "de");
    EXPECT_EQ(fakes.shell->emitted(), (std::vector<EmittedEvent>{{"settings-changed", nullptr}}));
}

TEST_F(UpdateSettings, QuietChangeIsSavedOnly) {
    EXPECT_TRUE(update_settings(set_language, SettingsEvent::Quiet));
    EXPECT_EQ(load_settings_from(settings_file()).language, "de");
    EXPECT_TRUE(fakes.shell->emitted().empty());
}

TEST_F(UpdateSettings, NoChangeNeitherSavesNorAnnounces) {
    // Sets the language straight through the locked record, so the change function finds nothing
    // to do.
    state().current_settings.lock()->language = "de";
    EXPECT_FALSE(update_settings(set_language, SettingsEvent::Announce));
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_TRUE(fakes.shell->emitted().empty());
}

TEST_F(UpdateSettings, FailedSaveIsReportedOnceAndTheChangeStays) {
    // A file where the data folder belongs: no save can succeed.
    ASSERT_TRUE(write_private_file(dir / "orlavine-desktop", "").has_value());
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(update_settings(set_language, SettingsEvent::Announce));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The failure is written to stderr as exactly one line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.starts_with("[orlavine] settings: ")) << err;
    EXPECT_EQ(settings().language, "de") << "the next save writes it";
    // The event is still emitted, because the record in memory did change.
    EXPECT_EQ(fakes.shell->emitted().size(), 1u) << "the record in memory did change";
}

TEST_F(UpdateSettings, ChangeSeesTheValueOfTheChangeBefore) {
    auto append = [](Settings& s) {
        s.low_time_warned += "x";
        return true;
    };
    // Each call works on the record left by the call before, so three appends give "xxx" in the
    // saved file.
    for (int i = 0; i < 3; ++i) update_settings(append, SettingsEvent::Quiet);
    EXPECT_EQ(load_settings_from(settings_file()).low_time_warned, "xxx");
}

}  // namespace
}  // namespace orlavine::desktop
