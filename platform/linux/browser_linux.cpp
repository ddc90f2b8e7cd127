/*
 * Starts programs on behalf of a browser and opens addresses through GIO. default_https_handler
 * asks GIO which application handles https and returns its executable. start launches any program
 * detached with posix_spawnp, and wait reaps it by its id. open_default leaves the whole launch to
 * GIO.
 */
#include "platform/linux/browser_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include <gio/gio.h>

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace orlavine::platform::linux_backend {

namespace {

// Releases the spawn records on every path out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::expected<std::string, std::string> LinuxBrowser::default_https_handler() {
    GAppInfo* info = g_app_info_get_default_for_uri_scheme("https");
    if (!info) return std::unexpected(std::string("no program is set to open https addresses"));
    // The executable string belongs to info, so it is copied before the unref below.
    const char* executable = g_app_info_get_executable(info);
    std::string program = executable ? executable : "";
    g_object_unref(info);
    if (program.empty()) return std::unexpected(std::string("the https handler names no program"));
    return program;
}

std::expected<StartedProcess, std::string> LinuxBrowser::start(const std::string& program,
                                                               const std::vector<std::string>& args) {
    // argv needs writable char pointers, so the arguments are copied and the program becomes
    // argv[0]: start("x", {"a", "b"}) yields x, a, b, then the terminating null.
    std::vector<std::string> owned;
    owned.push_back(program);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    SpawnSetup setup;
    // Stdin reads from /dev/null and stdout and stderr are discarded, so the child never reads or
    // writes our terminal.
    int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    // Our descriptors (sockets, the single-instance lock, pipes) are not the
    // browser's business, whether or not they were opened close-on-exec.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // An empty mask and default dispositions for every signal keep the child from inheriting what
    // this process blocks or ignores.
    sigset_t no_signals;
    sigset_t all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &no_signals);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all_signals);
    if (rc == 0) {
        // SETSID gives the child its own session, so a hangup or a signal to our process group
        // does not reach it.
        rc = posix_spawnattr_setflags(&setup.attr,
                                      POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    // Each step runs only if all earlier ones succeeded, so rc holds the first error.
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));

    pid_t pid = 0;
    // posix_spawnp searches PATH when the program name has no slash.
    rc = ::posix_spawnp(&pid, owned[0].c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    return StartedProcess{static_cast<long>(pid)};
}

void LinuxBrowser::wait(StartedProcess process) {
    int status = 0;
    // Retries only on EINTR; any other failure ends the wait, and the exit status is ignored.
    while (::waitpid(static_cast<pid_t>(process.id), &status, 0) < 0 && errno == EINTR) {
    }
}

std::expected<void, std::string> LinuxBrowser::open_default(const std::string& address) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) return {};
    std::string text = error && error->message ? error->message : "the address could not be opened";
    // The GError is owned by the caller, so it is freed once its message is copied.
    if (error) g_error_free(error);
    return std::unexpected(text);
}

}  // namespace orlavine::platform::linux_backend
