// The executable's one-shot "--report-uninstall" mode, run as a process with
// a private configuration folder and no settings file: no request, exit code
// 0, and start at login switched off.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(ReportUninstallMode, WithoutSettingsSwitchesStartAtLoginOff) {
    // mkdtemp replaces the six X characters in place, so the string must be writable, and
    // afterwards it names the created directory.
    std::string pattern = (fs::temp_directory_path() / "orlavine-mode-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    // The entry sits in the autostart folder under the XDG_CONFIG_HOME given to the child, so the
    // test can see whether the mode removes it.
    const fs::path entry = dir / "autostart" / "app.orlavine.desktop.desktop";
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Orlavine\nExec=\"/x/orlavine\" --hidden\n";
    const fs::path err = dir / "stderr";

    // The child gets only these variables, so its configuration and home resolve inside the
    // temporary directory.
    std::vector<std::string> env_text = {"XDG_CONFIG_HOME=" + dir.string(), "HOME=" + dir.string(),
                                         "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    // posix_spawn needs both argv and envp to end with a null pointer.
    envp.push_back(nullptr);
    std::string exe = ORLAVINE_EXECUTABLE;
    std::string flag = "--report-uninstall";
    char* argv[] = {exe.data(), flag.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 2 in the child is opened on err, so anything it prints to stderr can be checked
    // below.
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    // WEXITSTATUS only means something when the child exited normally rather than by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(fs::file_size(err), 0u) << "no request, so no line";
    EXPECT_FALSE(fs::exists(entry)) << "start at login switched off";
    EXPECT_FALSE(fs::exists(dir / "orlavine-desktop" / "settings.json")) << "nothing saved";
    fs::remove_all(dir);
}

}  // namespace
