/*
 * Checks the startup steps that run before any window opens: reading one-shot switches from the
 * command line, adding the hidden switch when a packaged startup task launches the app, building
 * and keeping the device id, and the core run that loads settings and the session token. The core
 * tests install fakes with a scripted random source and make a private data folder under a
 * temporary root. Each run therefore sees fixed random bytes and real files.
 */
#include "desktop/app/startup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/base/data_files.h"
#include "desktop/base/settings/settings_store.h"
#include "platform/fake/fake_backend.h"
#include "tests/support/temp_dir.h"

namespace orlavine::desktop {
namespace {

namespace fs = std::filesystem;
using Kind = OneShotMode::Kind;
using namespace std::chrono_literals;

// --report-uninstall counts anywhere after the program path and wins over --mic-find-test.
// --mic-find-test counts only as the first argument and takes an optional whole number. The number
// stays 15 when it is negative, empty, a lone plus, has trailing letters or is past the 64-bit
// range: 18446744073709551615 is kept, one more is not.
TEST(StartupArgs, OneShotModes) {
    struct Case {
        std::vector<std::string> argv;
        OneShotMode expected;
    };
    const Case cases[] = {
        {{"orlavine"}, {}},
        {{"orlavine", "--hidden"}, {}},
        {{"orlavine", "a", "b", "--report-uninstall", "c"}, {Kind::ReportUninstall}},
        {{"orlavine", "--mic-find-test", "--report-uninstall"}, {Kind::ReportUninstall}},
        {{"--report-uninstall"}, {}},  // the program path is never a switch
        {{"orlavine", "--mic-find-test"}, {Kind::MicFindTest, 15}},
        {{"orlavine", "--mic-find-test", "+20"}, {Kind::MicFindTest, 20}},
        {{"orlavine", "--mic-find-test", "20"}, {Kind::MicFindTest, 20}},
        {{"orlavine", "--mic-find-test", "-5"}, {Kind::MicFindTest, 15}},
        {{"orlavine", "--mic-find-test", "abc"}, {Kind::MicFindTest, 15}},
        {{"orlavine", "--mic-find-test", ""}, {Kind::MicFindTest, 15}},
        {{"orlavine", "--mic-find-test", "+"}, {Kind::MicFindTest, 15}},
        {{"orlavine", "--mic-find-test", "12x"}, {Kind::MicFindTest, 15}},
        {{"orlavine", "--mic-find-test", "18446744073709551615"}, {Kind::MicFindTest, 18446744073709551615ull}},
        {{"orlavine", "--mic-find-test", "18446744073709551616"}, {Kind::MicFindTest, 15}},
        {{"orlavine", "--hidden", "--mic-find-test"}, {}},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Brackets make empty arguments visible in the failure message.
        for (auto& a : c.argv) shown += "[" + a + "]";
        EXPECT_EQ(classify_args(c.argv), c.expected) << shown;
    }
}

// start_arguments drops the program path. The hidden switch is appended for a package name with
// activation 1020. With activation 0, or when the query fails, the arguments pass through
// unchanged.
TEST(StartupArgs, PackagedStartupTaskLaunchAddsHidden) {
    platform::fake::FakeWindowsGlue windows;
    std::vector<std::string> argv = {"orlavine", "--toggle"};
    // Without a package name nothing is added.
    EXPECT_EQ(start_arguments(argv, windows), (std::vector<std::string>{"--toggle"})) << "not packaged";

    windows.package_name = "Orlavine_1.0_x64__abc";
    windows.activation = 1020u;
    EXPECT_EQ(start_arguments(argv, windows), (std::vector<std::string>{"--toggle", "--hidden"}));

    windows.activation = 0u;  // launched by hand
    EXPECT_EQ(start_arguments(argv, windows), (std::vector<std::string>{"--toggle"}));

    windows.activation = std::unexpected(std::string("query failed"));
    EXPECT_EQ(start_arguments(argv, windows), (std::vector<std::string>{"--toggle"}));
}

// Bytes 0..15 show the layout. Byte 6 (0x06) comes out as 0x46 and byte 8 (0x08) as 0x88, so the
// version nibble is forced to 4 and the top bits of byte 8 to 10. With all bytes 0xff, those two
// become 0x4f and 0xbf.
TEST(DeviceId, Golden) {
    std::array<std::uint8_t, 16> bytes{};
    for (std::uint8_t i = 0; i < 16; ++i) bytes[i] = i;
    EXPECT_EQ(device_id_from_bytes(bytes), "00010203-0405-4607-8809-0a0b0c0d0e0f");
    bytes.fill(0xff);
    EXPECT_EQ(device_id_from_bytes(bytes), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

// Only the length is checked, so a stored id of exactly 36 characters is kept even when it is not
// hexadecimal. The return value reports whether a replacement was made.
TEST(DeviceId, ReplacedOnlyWhenNotThirtySixBytes) {
    platform::fake::FakeSystem system;
    struct Case {
        std::string stored;
        bool replaced;
    };
    const Case cases[] = {
        {"", true},
        {std::string(35, 'a'), true},
        {std::string(37, 'a'), true},
        {std::string(36, '?'), false},  // whatever it contains
    };
    for (const auto& c : cases) {
        Settings s;
        s.device_id = c.stored;
        EXPECT_EQ(ensure_device_id(s, system), c.replaced) << c.stored;
        if (c.replaced)
            EXPECT_EQ(s.device_id, "00000000-0000-4000-8000-000000000000");
        else
            EXPECT_EQ(s.device_id, c.stored);
    }
}

// Each test gets its own temporary root as the fake config folder, plus sixteen scripted random
// bytes 0..15. A freshly made device id is therefore the golden one from DeviceId.Golden.
class StartupCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakes_.system->config = root_;
        for (std::uint8_t i = 0; i < 16; ++i) fakes_.system->random_script.push_back(i);
        fakes_.install();
        // The data folder already exists when a test starts, so a test that wants it missing or
        // blocked must remove it first, as FailedDeviceIdSaveIsReportedOnce does.
        ASSERT_TRUE(make_private_dir(data_dir()).has_value());
    }

    test_support::TempDir temp_;
    // Declared after temp_ because members are initialised in declaration order, so the temporary
    // folder exists when its path is read.
    const fs::path root_ = temp_.path();
    platform::fake::FakeBackend fakes_;
};

// A settings file holding only "{" cannot be parsed. The core starts from defaults, takes a new
// device id from the scripted bytes and saves defaults plus that id. It keeps the bad bytes in a
// separate file, whose path ends the single stderr message.
TEST_F(StartupCoreTest, DamagedFileGivesDefaultsWithANewDeviceIdAndIsKept) {
    ASSERT_TRUE(write_private_file(settings_path(), "{").has_value());
    ::testing::internal::CaptureStderr();
    auto core = run_startup_core({"orlavine"});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(core.settings.device_id, "00010203-0405-4607-8809-0a0b0c0d0e0f");
    auto saved = load_settings();
    Settings expected;
    expected.device_id = core.settings.device_id;
    EXPECT_EQ(saved, expected);
    const auto kept = damaged_settings_path(settings_path());
    EXPECT_EQ(read_file(kept).value_or("(unreadable)"), "{");
    EXPECT_TRUE(err.starts_with("[orlavine] settings: the file is not valid: ")) << err;
    EXPECT_TRUE(err.ends_with(kept.string() + "\n")) << err;
}

TEST_F(StartupCoreTest, FailedDeviceIdSaveIsReportedOnce) {
    // Replacing the data folder with a regular file makes every save below it fail.
    fs::remove_all(data_dir());
    ASSERT_TRUE(write_private_file(data_dir(), "in the way").has_value());
    ::testing::internal::CaptureStderr();
    auto core = run_startup_core({"orlavine"});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(core.settings.device_id.size(), 36u) << "kept in memory for the next save";
    // Exactly one line reaches stderr even though a new id was made and its save refused.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.starts_with("[orlavine] settings: ")) << err;
}

// The stored id is already 36 characters, so nothing new is saved. The paste method is reset only
// in the returned settings, and the file still says type.
TEST_F(StartupCoreTest, PasteMethodIsResetInMemoryOnly) {
    Settings stored;
    stored.device_id = std::string(36, 'd');
    stored.paste_with = "type";
    stored.paste_with_chosen = true;
    ASSERT_TRUE(save_settings(stored).has_value());
    auto core = run_startup_core({"orlavine", "--hidden"});
    EXPECT_EQ(core.settings.paste_with, "ctrl_v");
    EXPECT_FALSE(core.settings.paste_with_chosen);
    // The program path is dropped and --hidden is kept, since no package name is set on the fakes.
    EXPECT_EQ(core.start_args, (std::vector<std::string>{"--hidden"}));
    EXPECT_EQ(load_settings().paste_with, "type") << "no save without a new device id";
}

// No session file gives no token. The content is trimmed of blanks and newlines, so a file that
// trims to nothing also gives none.
TEST_F(StartupCoreTest, SessionToken) {
    EXPECT_EQ(run_startup_core({"orlavine"}).session_token, std::nullopt);
    ASSERT_TRUE(write_private_file(session_path(), "   \n").has_value());
    EXPECT_EQ(run_startup_core({"orlavine"}).session_token, std::nullopt);
    ASSERT_TRUE(write_private_file(session_path(), " abc\n").has_value());
    EXPECT_EQ(run_startup_core({"orlavine"}).session_token, "abc");
}

}  // namespace
}  // namespace orlavine::desktop
