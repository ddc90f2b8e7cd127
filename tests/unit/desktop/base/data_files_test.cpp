// Saving into the data folder on real temporary folders: what is made, with
// which modes, and what a failed save says. Root runs the tests too, so every
// failure here is one that permissions alone would not cause.

#include "desktop/base/data_files.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <cstdlib>
#include <fstream>
#include <ostream>

#include "desktop/base/settings/settings_store.h"

namespace orlavine::desktop {
namespace {

namespace fs = std::filesystem;

// Every test works in its own folder made by mkdtemp under /tmp. It holds a regular file called
// file and a folder at data/settings.json, so a path can meet a file where a folder is wanted and
// a folder where a file is wanted.
class DataFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orlavine-data-files-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::ofstream(root_ / "file") << "a regular file";
        fs::create_directories(root_ / "data" / "settings.json");
    }
    // The root is removed whole after each test, including anything a failed save left.
    void TearDown() override { fs::remove_all(root_); }

    std::string at(const std::string& relative) const { return (root_ / relative).string(); }

    // Temporary files left anywhere below the root.
    std::vector<std::string> leftovers() const {
        // A temporary file is recognised by a leading dot in its name, so any dot file found after
        // a save is one the save left behind.
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(root_))
            if (e.path().filename().string().starts_with(".")) found.push_back(e.path().string());
        return found;
    }

    fs::path root_;
};

// Keeps only the permission bits. A failed stat returns 0, which no expected mode equals, so a
// missing path fails the check.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// With umask 022 a plain mkdir would give 0755. Folders at 0700 and a file at 0600 therefore show
// that the save sets private modes itself on what it creates.
TEST_F(DataFiles, MissingFoldersAreMadePrivateAndTheFileReplacedWhole) {
    ::umask(022);
    const fs::path file = root_ / "new" / "config" / "orlavine-desktop" / "settings.json";
    Settings first;
    first.language = "de";
    auto saved = save_settings_to(file, first);
    ASSERT_TRUE(saved) << saved.error();
    for (const char* dir : {"new", "new/config", "new/config/orlavine-desktop"})
        EXPECT_EQ(mode_of(root_ / dir), 0700u) << dir;
    EXPECT_EQ(mode_of(file), 0600u);

    Settings second;
    second.language = "fr";
    ::chmod(file.parent_path().c_str(), 0755);
    // The parent was opened to 0755 just before. This second save must leave that mode alone and
    // replace the first content entirely.
    saved = save_settings_to(file, second);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(mode_of(file.parent_path()), 0755u) << "a folder that is there keeps its mode";
    EXPECT_EQ(load_settings_from(file), second);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// One row of FailedSaves: the file to save relative to the root, the exact expected error, and
// whether the save runs under a 100-byte file size limit.
struct FailedSave {
    const char* name;
    std::string file;   // below the root
    std::string error;  // "{root}" stands for the root
    bool file_size_limit = false;
};

// Lets gtest print a row by its name instead of its raw bytes.
void PrintTo(const FailedSave& c, std::ostream* os) { *os << c.name; }

class FailedSaves : public DataFiles, public ::testing::WithParamInterface<FailedSave> {};

// The error names what could not be made or written, and why; never a
// temporary file.
TEST_P(FailedSaves, NameTheirRealCause) {
    const auto& c = GetParam();
    std::string expected = c.error;
    // Every error row holds {root}; its six characters are replaced by the real root path.
    expected.replace(expected.find("{root}"), 6, root_.string());

    Settings fresh;
    // A 4096-byte language pushes the written file well past the 100-byte limit in the
    // size-limited row.
    fresh.language = std::string(4096, 'x');
    std::expected<void, std::string> result;
    if (c.file_size_limit) {
        // Ignoring SIGXFSZ makes a write past RLIMIT_FSIZE fail with EFBIG, reported as File too
        // large, instead of ending the test process.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        small.rlim_cur = 100;
        // Only the soft limit is lowered. The saved limits are restored right after the save,
        // before any assertion can return early.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        result = save_settings_to(at(c.file), fresh);
        ::setrlimit(RLIMIT_FSIZE, &saved);
    } else {
        result = save_settings_to(at(c.file), fresh);
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected);
    // A failed save removes its temporary file as well.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// When a folder on the way is a regular file, the error names the file's whole parent folder, for
// example {root}/file/config/orlavine-desktop, not the first level that failed. When the parent
// itself is the regular file, creating it fails with File exists.
INSTANTIATE_TEST_SUITE_P(
    Table, FailedSaves,
    ::testing::Values(
        FailedSave{.name = "data_folder_under_a_regular_file",
                   .file = "file/orlavine-desktop/settings.json",
                   .error = "cannot create folder {root}/file/orlavine-desktop: Not a directory"},
        FailedSave{.name = "deeper_under_a_regular_file",
                   .file = "file/config/orlavine-desktop/settings.json",
                   .error = "cannot create folder {root}/file/config/orlavine-desktop: Not a directory"},
        FailedSave{.name = "data_folder_is_a_regular_file",
                   .file = "file/settings.json",
                   .error = "cannot create folder {root}/file: File exists"},
        FailedSave{.name = "settings_file_is_a_folder",
                   .file = "data/settings.json",
                   .error = "cannot write {root}/data/settings.json: Is a directory"},
        FailedSave{.name = "disk_refuses_the_bytes",
                   .file = "data/other.json",
                   .error = "cannot write {root}/data/other.json: File too large",
                   .file_size_limit = true}),
    [](const auto& info) { return std::string(info.param.name); });

// Read errors carry the path and the system's message for the failing call.
TEST_F(DataFiles, ReadErrorsNameTheFile) {
    auto missing = read_file(root_ / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot read " + at("missing") + ": No such file or directory");
    auto folder = read_file(root_ / "data");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "cannot read " + at("data") + ": Is a directory");
    EXPECT_EQ(read_file(root_ / "file").value_or("(unread)"), "a regular file");
}

// Something other than a file of ours in a data file's place is refused at
// once: a named pipe would hold up the start for good, a device would feed it
// without end.
TEST_F(DataFiles, DataFilesAreReadOnlyAsRegularFilesOfBoundedSize) {
    // A named pipe with no writer would block a plain open for reading.
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    // The link is followed, so the pipe behind it is refused the same way.
    fs::create_symlink(root_ / "pipe", root_ / "link-to-pipe");
    fs::create_symlink(root_ / "file", root_ / "link-to-file");
    // Exactly kMaxDataFile bytes is the largest size that is read; one byte more is refused as
    // File too large.
    std::ofstream(root_ / "largest") << std::string(kMaxDataFile, 'x');
    std::ofstream(root_ / "too-large") << std::string(kMaxDataFile + 1, 'x');
    struct Case {
        std::string path;
        std::string error;  // empty: read whole
    };
    const Case cases[] = {
        {at("pipe"), "cannot read " + at("pipe") + ": not a regular file"},
        {at("link-to-pipe"), "cannot read " + at("link-to-pipe") + ": not a regular file"},
        {"/dev/zero", "cannot read /dev/zero: not a regular file"},
        {at("data"), "cannot read " + at("data") + ": Is a directory"},
        {at("too-large"), "cannot read " + at("too-large") + ": File too large"},
        {at("largest"), ""},
        {at("link-to-file"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A read that hangs is the fault itself: a writer end set free
        // afterwards lets the test report it instead of hanging too.
        auto read = std::async(std::launch::async, [&c] { return read_data_file(c.path); });
        // The read runs on its own thread, so a blocked read becomes a failure after ten seconds
        // instead of a hung test.
        if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the read is still waiting";
            // Opening the pipe's writer end releases a reader stuck on it, so read.wait returns
            // and the future can be dropped.
            int unblock = ::open((root_ / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
            read.wait();
            ::close(unblock);
            continue;
        }
        auto text = read.get();
        if (c.error.empty()) {
            ASSERT_TRUE(text.has_value()) << text.error();
            // The two readable rows are told apart by path: link-to-file ends with file and gives
            // the text, while largest gives kMaxDataFile x characters.
            EXPECT_EQ(*text, c.path.ends_with("file") ? "a regular file" : std::string(kMaxDataFile, 'x'));
        } else {
            ASSERT_FALSE(text.has_value());
            EXPECT_EQ(text.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace orlavine::desktop
