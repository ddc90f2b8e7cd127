/*
 * Runs a program as a child process with this process's environment and blocks until it ends. A
 * failure to spawn or to wait comes back as the text of its error number, and the child's end
 * comes back as an exit code.
 */
#include "platform/linux/windows_glue_linux.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace orlavine::platform::linux_backend {

std::expected<int, std::string> LinuxWindowsGlue::run_and_wait(const std::filesystem::path& program,
                                                               const std::vector<std::string>& args) {
    std::vector<std::string> owned;
    owned.push_back(program.string());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, owned[0].c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawn returns its error number rather than setting errno, so that number is what gets
    // turned into text.
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    }
    // A child ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace orlavine::platform::linux_backend
