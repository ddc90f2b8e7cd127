/*
 * Creates and vets folders that only this user may use. claim_private_dir creates a folder and
 * then rejects it unless it is a real directory owned by the effective user with no group or other
 * permission bits. tray_image_dir picks "orlavine" under an absolute XDG_RUNTIME_DIR, or else a
 * fresh mkdtemp folder. It caches the first success for the process behind a mutex.
 */
#include "platform/linux/private_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace orlavine::platform::linux_backend {

namespace {

std::string sys_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::expected<void, std::string> claim_private_dir(const std::filesystem::path& dir, std::string_view what) {
    // EEXIST is accepted, so an existing folder goes through the same checks as a new one.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sys_error("create " + dir.string()));
    struct stat st{};
    // lstat does not follow a symbolic link, so a link fails S_ISDIR.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(sys_error("inspect " + dir.string()));
    // Mode 0755 gives 0755 & 077 = 055, so it is refused; 0700 gives 0.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected("unsafe " + std::string(what) + " " + dir.string() +
                               " (not a private folder of this user)");
    return {};
}

std::expected<std::filesystem::path, std::string> make_tray_image_dir(const std::string& runtime,
                                                                       const std::filesystem::path& temp) {
    // An empty or relative runtime value falls through to the temporary folder.
    if (!runtime.empty() && runtime.front() == '/') {
        const auto dir = std::filesystem::path(runtime) / "orlavine";
        if (auto claimed = claim_private_dir(dir, "image folder"); !claimed) return std::unexpected(claimed.error());
        return dir;
    }
    std::string pattern = (temp / "orlavine-tray-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX inside the string's own buffer, so pattern then holds the
    // created path.
    if (!::mkdtemp(pattern.data())) return std::unexpected(sys_error("create " + pattern));
    return std::filesystem::path(pattern);
}

std::expected<std::filesystem::path, std::string> tray_image_dir() {
    // A fresh folder per call would leave one behind for each image.
    static std::mutex mutex;
    static std::optional<std::filesystem::path> made;
    std::lock_guard guard(mutex);
    if (made) return *made;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    auto dir = make_tray_image_dir(runtime ? runtime : "", temp);
    // Only a success is cached; after a failure the next call tries again.
    if (dir) made = *dir;
    return dir;
}

}  // namespace orlavine::platform::linux_backend
