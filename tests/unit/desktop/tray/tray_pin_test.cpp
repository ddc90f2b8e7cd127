/*
 * Tests pin_tray_icon, which lists the subkeys under kNotifyIconSettingsKey in the fake registry.
 * It looks for the entry whose ExecutablePath names this program, ignoring letter case, and writes
 * IsPromoted = 1 there. Between listings it sleeps one second on the injected FakeClock, up to 30
 * listings. Success sets tray_shown, saves the settings file and emits one settings-changed event.
 * should_pin_tray_icon decides whether to try at all, and lower_case_path folds a path to lower
 * case.
 */
#include "desktop/tray/tray_pin.h"

#include <gtest/gtest.h>

#include "desktop/base/settings/settings_store.h"
#include "platform/fake/fake_clock.h"
#include "tests/support/desktop_fixture.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;
using Value = platform::fake::FakeWindowsGlue::RegistryValue;

// Kept as a std::string so subkey paths can be built with +.
const std::string kKey = kNotifyIconSettingsKey;

// A registry value holds either text or a DWORD; these helpers fill one and leave the other empty.
Value text(std::string t) { return Value{.text = std::move(t), .dword = std::nullopt}; }
Value dword(std::uint32_t d) { return Value{.text = std::nullopt, .dword = d}; }

class TrayPinTest : public test_support::DesktopFixture {
protected:
    // The program path that entries are matched against.
    TrayPinTest() { fakes.system->exe = "C:\\Users\\Ann\\AppData\\Local\\Orlavine\\Orlavine.exe"; }

    int settings_changed_events() {
        int n = 0;
        // Adds the bool from each comparison, so each settings-changed event counts 1.
        for (const auto& e : fakes.shell->emitted()) n += e.event == "settings-changed";
        return n;
    }

    platform::fake::FakeClock clock_;
};

TEST_F(TrayPinTest, AnEntryThatAppearsLaterIsPinnedOnTheAttemptThatFindsIt) {
    fakes.windows->add_key(kKey);
    fakes.windows->add_key(kKey + "\\111", {{"ExecutablePath", text("C:\\Other\\app.exe")}});
    // The system writes the icon's entry 5 seconds after start.
    fakes.windows->before_listing = [this](auto& keys) {
        // before_listing runs before every listing. Once five sleeps have passed (the sixth
        // listing), the entry appears, with a path that differs from the program's only in case.
        if (clock_.sleeps().size() == 5)
            keys.push_back({kKey + "\\222", {{"ExecutablePath", text("c:\\users\\ann\\appdata\\local\\orlavine\\ORLAVINE.EXE")},
                                             {"IsPromoted", dword(0)}}});
    };
    pin_tray_icon(clock_);
    EXPECT_EQ(fakes.windows->listings(), 6);
    // Five one-second sleeps, one after each of the five empty listings; none after the listing
    // that matched.
    EXPECT_EQ(clock_.sleeps(), std::vector<Clock::duration>(5, 1s));
    EXPECT_EQ(fakes.windows->value(kKey + "\\222", "IsPromoted"), dword(1));
    EXPECT_EQ(fakes.windows->value(kKey + "\\111", "IsPromoted"), std::nullopt) << "only its own entry";
    EXPECT_TRUE(settings().tray_shown);
    EXPECT_TRUE(load_settings_from(settings_file()).tray_shown) << "saved";
    EXPECT_EQ(settings_changed_events(), 1);
}

TEST_F(TrayPinTest, AnEntryAlreadyPromotedIsWrittenAgainAndCounts) {
    fakes.windows->add_key(kKey);
    // The entry already has IsPromoted = 1. It is written again, counts as success on the first
    // listing, and no sleep happens.
    fakes.windows->add_key(kKey + "\\1", {{"ExecutablePath", text(fakes.system->exe.string())}, {"IsPromoted", dword(1)}});
    pin_tray_icon(clock_);
    EXPECT_TRUE(clock_.sleeps().empty());
    EXPECT_EQ(fakes.windows->value(kKey + "\\1", "IsPromoted"), dword(1));
    EXPECT_TRUE(settings().tray_shown);
}

TEST_F(TrayPinTest, EntriesThatCannotBeReadArePassedOver) {
    fakes.windows->add_key(kKey);
    fakes.windows->add_key(kKey + "\\no-path");
    // An entry with no path and one whose path is a DWORD are skipped, and the listing goes on to
    // the matching entry.
    fakes.windows->add_key(kKey + "\\number", {{"ExecutablePath", dword(7)}});
    fakes.windows->add_key(kKey + "\\ours", {{"ExecutablePath", text(fakes.system->exe.string())}});
    pin_tray_icon(clock_);
    EXPECT_EQ(fakes.windows->value(kKey + "\\ours", "IsPromoted"), dword(1));
    EXPECT_TRUE(settings().tray_shown);
}

TEST_F(TrayPinTest, GivesUpAfterThirtyAttemptsWithoutAMatch) {
    fakes.windows->add_key(kKey);
    fakes.windows->add_key(kKey + "\\1", {{"ExecutablePath", text("C:\\Other\\app.exe")}});
    pin_tray_icon(clock_);
    EXPECT_EQ(fakes.windows->listings(), 30);
    // A sleep follows every failed listing, including the thirtieth.
    EXPECT_EQ(clock_.sleeps(), std::vector<Clock::duration>(30, 1s));
    EXPECT_FALSE(settings().tray_shown);
    // With no match nothing is saved, so the settings file is never created.
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    EXPECT_EQ(settings_changed_events(), 0);
}

TEST_F(TrayPinTest, AFailedWriteIsTriedAgain) {
    fakes.windows->add_key(kKey);
    fakes.windows->add_key(kKey + "\\1", {{"ExecutablePath", text(fakes.system->exe.string())}});
    // Writes to the entry are refused until two sleeps have passed. A refused write counts as a
    // failed attempt, so the third listing is the one that pins.
    fakes.windows->refused_writes = {kKey + "\\1"};
    fakes.windows->before_listing = [this](auto&) {
        if (clock_.sleeps().size() == 2) fakes.windows->refused_writes.clear();
    };
    pin_tray_icon(clock_);
    EXPECT_EQ(fakes.windows->listings(), 3);
    EXPECT_TRUE(settings().tray_shown);
}

TEST_F(TrayPinTest, NoEntriesKeyStopsAtOnce) {
    // With the parent key absent, it gives up after one listing and no sleep.
    pin_tray_icon(clock_);
    EXPECT_EQ(fakes.windows->listings(), 1);
    EXPECT_TRUE(clock_.sleeps().empty());
    EXPECT_FALSE(settings().tray_shown);
}

// It tries only when tray_shown is false and the run has no package name.
TEST_F(TrayPinTest, OnlyUnpackagedRunsThatAreNotPinnedYetTry) {
    EXPECT_TRUE(should_pin_tray_icon());
    state().current_settings.lock()->tray_shown = true;
    EXPECT_FALSE(should_pin_tray_icon());
    state().current_settings.lock()->tray_shown = false;
    fakes.windows->package_name = "Orlavine_1.0_x64";
    EXPECT_FALSE(should_pin_tray_icon());
}

TEST(LowerCasePathTest, FoldsLettersBeyondAscii) {
    struct Case {
        std::string in, out;
    };
    // Folding covers accented Latin, Greek and Cyrillic capitals. An invalid byte passes through
    // unchanged, and an empty path stays empty.
    const Case cases[] = {
        {"C:\\Program Files\\ORLAVINE.exe", "c:\\program files\\orlavine.exe"},
        {"C:\\Users\\ÉLODIE\\Ärger\\ΣΑΣ", "c:\\users\\élodie\\ärger\\σασ"},
        {"D:\\ПРОГРАММЫ", "d:\\программы"},
        {"bad \xff byte", "bad \xff byte"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(lower_case_path(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orlavine::desktop
