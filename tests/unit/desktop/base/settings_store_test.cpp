/*
 * Exercises the settings file on disk inside a temporary folder that a fake platform backend
 * reports as the config directory. The tests cover folder and file modes, saving without leaving a
 * temporary file, and falling back to defaults when the file is missing or damaged. Loading only
 * reads; the first following save moves whatever blocks the path to a .damaged copy, reports it
 * once on standard error and writes a fresh file. A helper drops root's file-mode override
 * capabilities so the permission case also holds when run as root.
 */
#include "desktop/base/settings/settings_store.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <functional>

#include "desktop/base/data_files.h"
#include "desktop/base/settings/settings_json.h"
#include "platform/fake/fake_backend.h"
#include "tests/support/temp_dir.h"

namespace orlavine::desktop {
namespace {

namespace fs = std::filesystem;

class SettingsFiles : public ::testing::Test {
protected:
    // After install, data_dir resolves under root_/config, as the first test checks.
    SettingsFiles() {
        fakes_.system->config = root_ / "config";
        fakes_.install();
    }

    test_support::TempDir temp_;
    // Initialized after temp_ because members are initialized in declaration order.
    const fs::path root_ = temp_.path();
    platform::fake::FakeBackend fakes_;
};

TEST_F(SettingsFiles, FolderAndFilesArePrivate) {
    EXPECT_EQ(data_dir(), root_ / "config" / "orlavine-desktop");
    ::umask(022);
    // The umask would let group and world read; the modes checked below show the code sets them
    // itself.
    ASSERT_TRUE(save_settings(settings_default()).has_value());
    ASSERT_TRUE(write_private_file(session_path(), "token").has_value());
    struct stat st{};
    ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(settings_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(session_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_settings(), settings_default());
    // Only the settings and session files remain, so the save's temporary file did not stay
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 2) << "no temporary file left";
}

TEST_F(SettingsFiles, SavedFileEndsWithBraceAndReadsBack) {
    Settings s;
    s.sounds = false;
    ASSERT_TRUE(save_settings(s).has_value());
    auto text = read_file(settings_path()).value();
    EXPECT_EQ(text.back(), '}');
    // The first 18 characters open the pretty form, and the last one is the brace, so the file is
    // the pretty text with no trailing newline.
    EXPECT_EQ(text.substr(0, 18), "{\n  \"device_id\": \"");
    EXPECT_EQ(load_settings(), s);
}

TEST_F(SettingsFiles, DamagedOrMissingFileGivesDefaults) {
    EXPECT_EQ(load_settings(), settings_default());
    ASSERT_TRUE(make_private_dir(data_dir()).has_value());
    // Cut off mid-value, so parsing fails and load_settings gives the defaults.
    ASSERT_TRUE(write_private_file(settings_path(), R"({"sounds":false,"language":)").has_value());
    EXPECT_EQ(load_settings(), settings_default());
}

TEST_F(SettingsFiles, FailedWriteLeavesTheOldFileWhole) {
    Settings old;
    old.language = "de";
    ASSERT_TRUE(save_settings(old).has_value());

    // A file-size limit makes the write of the new text fail half-way, even
    // for root, where folder permissions would not stop it.
    Settings fresh;
    // Far more than the 100-byte limit set below, so the write fails part way.
    fresh.language = std::string(4096, 'x');
    // Past the limit the kernel sends SIGXFSZ, which kills the process by default; ignored, the
    // write just returns an error.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The old limit is restored right after the call so the rest of the test can write.
    auto result = save_settings(fresh);
    ::setrlimit(RLIMIT_FSIZE, &saved);

    EXPECT_FALSE(result.has_value());
    // The old file still reads back whole, so the failed save never overwrote it in place.
    EXPECT_EQ(load_settings(), old);
    // Only settings.json is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1) << "temporary file removed";
}

TEST(SettingsDataDir, UnresolvableFolderIsRelative) {
    platform::fake::FakeBackend fakes;
    // With no config folder from the platform, data_dir falls back to a path relative to the
    // working directory.
    fakes.system->config.reset();
    fakes.install();
    EXPECT_EQ(data_dir(), fs::path(".") / "orlavine-desktop");
}

// A file of a real installation, worth keeping when it cannot be read.
std::string kept_worthy_file() {
    Settings s;
    s.device_id = "0b6f1a8e-3c2d-4f5a-9e7b-1c2d3e4f5a6b";
    s.shortcut = "Alt+Shift+D";
    s.language = "de";
    s.account_email = "a@example.com";
    s.start_at_login = false;
    // Pretty text of a record with non-default values, so a kept copy can be compared byte for
    // byte.
    return settings_to_pretty(s);
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    // Records a failure but still returns the text unchanged, so a stale pattern does not abort
    // building the case list.
    if (at == std::string::npos) ADD_FAILURE() << "no " << from << " in the file";
    else text.replace(at, from.size(), to);
    return text;
}

std::size_t count_lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

struct DamagedCase {
    const char* name;
    // Puts the damaged thing where the settings file belongs.
    std::function<void(const fs::path& file)> damage;
    // Checks that what was there survives, moved to the kept copy.
    std::function<void(const fs::path& kept)> survives;
    // What the standard-error line says of the reason.
    std::string reason;
};

void write_bytes(const fs::path& file, const std::string& bytes) {
    ASSERT_TRUE(write_private_file(file, bytes).has_value());
}

// Both lambdas capture the bytes by value, so the case outlives this call; the kept copy must
// match them exactly.
DamagedCase bytes_case(const char* name, std::string bytes, std::string reason) {
    return DamagedCase{
        name,
        [bytes](const fs::path& file) { write_bytes(file, bytes); },
        [bytes](const fs::path& kept) { EXPECT_EQ(read_file(kept).value_or("(unreadable)"), bytes); },
        std::move(reason),
    };
}

DamagedCase link_case(const char* name, fs::path target, std::string reason) {
    return DamagedCase{
        name,
        [target](const fs::path& file) { fs::create_symlink(target, file); },
        [target](const fs::path& kept) {
            // The link itself must have been moved, not the file it points to, and its target must
            // be unchanged.
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(kept)));
            EXPECT_EQ(fs::read_symlink(kept), target);
        },
        std::move(reason),
    };
}

// Each reason is a substring of the single report line. The looping link points at its own name
// and the dangling one at a name that does not exist.
std::vector<DamagedCase> damaged_cases() {
    const std::string good = kept_worthy_file();
    return {
        bytes_case("wrong type", replaced(good, R"("sounds": true)", R"("sounds": "yes")"),
                   "the file is not valid: invalid type for `sounds`"),
        bytes_case("invalid utf-8", replaced(good, "a@example.com", "a@exa\xFFmple.com"),
                   "invalid string: ill-formed UTF-8 byte"),
        bytes_case("truncated", good.substr(0, good.size() / 2), "the file is not valid: "),
        bytes_case("empty", "", "the file is not valid: "),
        // Unreadable whoever runs the test, root included:
        DamagedCase{
            "folder in its place",
            [good](const fs::path& file) {
                // A folder cannot be read as the settings text by anyone, and the note inside
                // shows the whole folder was moved.
                fs::create_directory(file);
                write_bytes(file / "note", good);
            },
            [good](const fs::path& kept) { EXPECT_EQ(read_file(kept / "note").value_or("(unreadable)"), good); },
            "settings.json is not a regular file;",
        },
        link_case("looping link", "settings.json", "is not a regular file (Too many levels of symbolic links)"),
        link_case("dangling link", "moved-away.json", "is not a regular file (No such file or directory)"),
    };
}

TEST_F(SettingsFiles, DamagedFileGivesDefaultsAndIsKeptAsideBeforeTheFirstSave) {
    for (const auto& c : damaged_cases()) {
        SCOPED_TRACE(c.name);
        // Cleared for every case so one case's kept copy cannot affect the next.
        fs::remove_all(data_dir());
        ASSERT_TRUE(make_private_dir(data_dir()).has_value());
        c.damage(settings_path());
        const fs::path kept = data_dir() / "settings.json.damaged";
        // The kept copy sits beside the file, named with a .damaged suffix.
        ASSERT_EQ(damaged_settings_path(settings_path()), kept);

        EXPECT_EQ(load_settings(), settings_default());
        // symlink_status so that a moved dangling link would still count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(kept))) << "reading alone moves nothing";

        Settings fresh;
        fresh.device_id = "00010203-0405-4607-8809-0a0b0c0d0e0f";
        ::testing::internal::CaptureStderr();
        auto saved = save_settings(fresh);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(saved.has_value()) << saved.error();

        // Exactly one line: a fixed prefix, the reason, and the kept path at the end.
        EXPECT_EQ(count_lines(err), 1u) << err;
        EXPECT_TRUE(err.starts_with("[orlavine] settings: ")) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_TRUE(err.ends_with("; the defaults are used and the file is kept as " + kept.string() + "\n")) << err;
        c.survives(kept);
        // The fresh record reads back, so the damaged thing no longer blocks the path.
        EXPECT_EQ(load_settings(), fresh) << "the save wrote a whole new file";

        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(save_settings(fresh).has_value());
        // The second save finds a good file and prints nothing, and the kept copy stays as it was.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "set aside once";
        c.survives(kept);
    }
}

TEST_F(SettingsFiles, NewestDamagedCopyIsKept) {
    ASSERT_TRUE(make_private_dir(data_dir()).has_value());
    const fs::path kept = damaged_settings_path(settings_path());
    // First a folder, then a file: the older copy of another kind makes way.
    fs::create_directory(settings_path());
    (void)load_settings();
    ::testing::internal::CaptureStderr();
    // This save moves the folder aside.
    ASSERT_TRUE(save_settings(settings_default()).has_value());
    // A damage of another kind; the next save replaces the kept folder with this file, and each of
    // the two saves prints one line.
    write_bytes(settings_path(), "{\"sounds\":0}");
    (void)load_settings();
    ASSERT_TRUE(save_settings(settings_default()).has_value());
    EXPECT_EQ(count_lines(::testing::internal::GetCapturedStderr()), 2u);
    EXPECT_EQ(read_file(kept).value_or("(unreadable)"), "{\"sounds\":0}");
}

// Root reads and writes files whatever their mode through two capabilities.
// While this lives, the calling thread works without them, so a file's mode
// stops root as it stops anyone; capabilities belong to a thread, so nothing
// else in the process is touched, and they are back in force at the end.
class WithoutFileModeOverride {
public:
    WithoutFileModeOverride() {
        // capget with the version 3 header fills two data words; if it fails nothing is lowered
        // and in_force then depends only on not being root.
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        // Both capabilities are below 32, so they sit in the first word. Only the effective set is
        // cleared; the permitted set stays, so the destructor can raise them again.
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutFileModeOverride() {
        // Restores only what this object lowered.
        if (lowered_ && ::syscall(SYS_capset, &header_, saved_) != 0) ADD_FAILURE() << "capabilities not restored";
    }
    WithoutFileModeOverride(const WithoutFileModeOverride&) = delete;
    WithoutFileModeOverride& operator=(const WithoutFileModeOverride&) = delete;
    // A process that is not root is bound by file modes anyway.
    bool in_force() const { return lowered_ || ::geteuid() != 0; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool lowered_ = false;
};

TEST_F(SettingsFiles, FileWithoutReadPermissionIsKept) {
    WithoutFileModeOverride mode_applies;
    if (!mode_applies.in_force()) GTEST_SKIP() << "root's capabilities cannot be lowered here";
    ASSERT_TRUE(make_private_dir(data_dir()).has_value());
    const std::string good = kept_worthy_file();
    write_bytes(settings_path(), good);
    // No permission bits at all, so opening the file fails with Permission denied.
    fs::permissions(settings_path(), fs::perms::none);
    EXPECT_EQ(load_settings(), settings_default());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save_settings(settings_default()).has_value());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("the file cannot be read: cannot read " + settings_path().string() + ": Permission denied"),
              std::string::npos)
        << err;
    const fs::path kept = damaged_settings_path(settings_path());
    // The kept copy still has no permission bits, so owner read is given back before its bytes are
    // compared.
    fs::permissions(kept, fs::perms::owner_read);
    EXPECT_EQ(read_file(kept).value_or("(unreadable)"), good);
}

TEST_F(SettingsFiles, MissingOrGoodFileIsNotDamaged) {
    EXPECT_EQ(load_settings(), settings_default());
    ::testing::internal::CaptureStderr();
    Settings s;
    s.language = "fr";
    ASSERT_TRUE(save_settings(s).has_value());
    // A good file, loaded and saved again, is neither reported nor kept aside.
    EXPECT_EQ(load_settings(), s);
    ASSERT_TRUE(save_settings(s).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(damaged_settings_path(settings_path())));
}

TEST_F(SettingsFiles, FileDamagedAndThenRemovedIsNotLookedFor) {
    ASSERT_TRUE(make_private_dir(data_dir()).has_value());
    // Damaged when loaded but removed before the save: the save judges what is at the path at that
    // moment, so nothing is reported or moved.
    write_bytes(settings_path(), "{");
    (void)load_settings();
    fs::remove(settings_path());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save_settings(settings_default()).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(damaged_settings_path(settings_path())));
}

}  // namespace
}  // namespace orlavine::desktop
