// The program's folders outside the data folder, on real temporary folders.

#include "platform/linux/private_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/temp_dir.h"

namespace orlavine::platform::linux_backend {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder under root_, and the cases inside a test use distinct
// names beneath it.
class PrivateDirs : public ::testing::Test {
protected:
    // Uses lstat, so a symbolic link reports its own mode, not its target's. The 07777 mask keeps
    // the setuid, setgid and sticky bits, so 01700 would not equal 0700. A path that cannot be
    // read gives 0, which no check accepts.
    static unsigned mode_of(const fs::path& dir) {
        struct stat st{};
        return ::lstat(dir.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    test_support::TempDir temp_{"orlavine-private-dirs"};
    // Declared after temp_, so it is set from a folder that already exists.
    const fs::path root_ = temp_.path();
};

TEST_F(PrivateDirs, OnlyAFolderOfThisUsersAloneIsUsed) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> before;
        bool usable;
    };
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, true},
        {"ours and closed", [](const fs::path& dir) { ::mkdir(dir.c_str(), 0700); }, true},
        {"open to others",
         [](const fs::path& dir) {
             ::mkdir(dir.c_str(), 0700);
             ::chmod(dir.c_str(), 0755);
         },
         false},
        {"a link to a private folder",
         [this](const fs::path& dir) {
             ::mkdir((root_ / "elsewhere").c_str(), 0700);
             // The link's target is itself a 0700 folder of this user, so refusing it shows that
             // the link is judged, not where it points.
             fs::create_directory_symlink(root_ / "elsewhere", dir);
         },
         false},
        {"a file", [](const fs::path& dir) { ::close(::creat(dir.c_str(), 0600)); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a path named after it, so the cases run in order without touching each
        // other's folders.
        const fs::path dir = root_ / c.name;
        c.before(dir);
        auto claimed = claim_private_dir(dir, "test folder");
        EXPECT_EQ(claimed.has_value(), c.usable);
        if (claimed) {
            // A claimed folder, including one that was missing and so made by the claim, must end
            // up exactly 0700.
            EXPECT_EQ(mode_of(dir), 0700U);
        } else {
            EXPECT_EQ(claimed.error(), "unsafe test folder " + dir.string() + " (not a private folder of this user)");
        }
    }
}

// The temp folder gets its mode from chmod as 01777, because mkdir's mode is reduced by the umask.
// This makes it shared and sticky, as a system temporary folder is.
TEST_F(PrivateDirs, TrayImagesGoToTheRuntimeFolderOrAFreshFolderOfTheirOwn) {
    ::mkdir((root_ / "runtime").c_str(), 0700);
    ::mkdir((root_ / "temp").c_str(), 0777);
    ::chmod((root_ / "temp").c_str(), 01777);

    auto in_runtime = make_tray_image_dir((root_ / "runtime").string(), root_ / "temp");
    ASSERT_TRUE(in_runtime.has_value()) << in_runtime.error();
    EXPECT_EQ(*in_runtime, root_ / "runtime" / "orlavine");
    EXPECT_EQ(mode_of(*in_runtime), 0700U);

    // Without a runtime folder, a name another user chose first in the
    // shared folder is never used: each process makes a new folder.
    ::mkdir((root_ / "temp" / ("orlavine-" + std::to_string(::getuid()))).c_str(), 0777);
    // An empty runtime value and a relative one both fall back to the temp folder.
    for (const std::string runtime : {"", "relative/runtime"}) {
        SCOPED_TRACE(runtime);
        auto first = make_tray_image_dir(runtime, root_ / "temp");
        auto second = make_tray_image_dir(runtime, root_ / "temp");
        ASSERT_TRUE(first.has_value()) << first.error();
        ASSERT_TRUE(second.has_value()) << second.error();
        EXPECT_NE(*first, *second);
        EXPECT_EQ(first->parent_path(), root_ / "temp");
        EXPECT_TRUE(first->filename().string().starts_with("orlavine-tray-")) << *first;
        EXPECT_EQ(mode_of(*first), 0700U);
    }

    // A runtime folder whose "orlavine" is not ours alone is refused.
    ::mkdir((root_ / "runtime2").c_str(), 0700);
    ::mkdir((root_ / "runtime2" / "orlavine").c_str(), 0777);
    ::chmod((root_ / "runtime2" / "orlavine").c_str(), 0777);
    EXPECT_FALSE(make_tray_image_dir((root_ / "runtime2").string(), root_ / "temp").has_value());
}

}  // namespace
}  // namespace orlavine::platform::linux_backend
