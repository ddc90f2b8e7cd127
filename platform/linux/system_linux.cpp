/*
 * Linux answers to the program's system questions: random bytes come from the core library,
 * environment variables from the process, the config folder from XDG or the home folder, and its
 * own path from /proc.
 */
#include "platform/linux/system_linux.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/lib/random.h"

namespace orlavine::platform::linux_backend {

void LinuxSystem::random_bytes(std::span<std::uint8_t> out) { orlavine::random_bytes(out); }

std::optional<std::string> LinuxSystem::env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // An unset variable gives nullopt, while one set to nothing gives an empty string.
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> LinuxSystem::config_dir() {
    // The XDG rules ignore relative paths in these variables.
    if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') return std::filesystem::path(*xdg);
    std::string home;
    // An empty HOME counts as unset, so the password database is asked instead, and its home is
    // taken only when absolute.
    if (auto h = env("HOME"); h && !h->empty()) {
        home = *h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
        home = pw->pw_dir;
    }
    if (home.empty()) return std::nullopt;
    return std::filesystem::path(home) / ".config";
}

std::filesystem::path LinuxSystem::own_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Any failure to read the link gives an empty path rather than an error.
    return ec ? std::filesystem::path() : path;
}

Clock& LinuxSystem::clock() { return steady_clock(); }

}  // namespace orlavine::platform::linux_backend
