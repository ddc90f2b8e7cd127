// The file calls of platform/files.h over POSIX. Built into the platform
// library itself, not the Linux backend: nothing here needs the desktop, and
// tests without a display use it too.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/files.h"

namespace orlavine::platform {

namespace {

FileError failure(const std::filesystem::path& path, int err) { return FileError{path, std::strerror(err)}; }

bool is_dir(const std::filesystem::path& dir) {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `dir` alone, once its parent exists; the error is the system's.
int make_one_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return 0;
    int err = errno;
    if (err == EEXIST && is_dir(dir)) return 0;  // there already, or made by someone else meanwhile
    return err;
}

}  // namespace

std::expected<void, FileError> make_private_dir(const std::filesystem::path& dir) {
    if (dir.empty() || is_dir(dir)) return {};
    int err = make_one_dir(dir);
    if (err == ENOENT) {
        // A parent is missing: make the parents first, and report the first
        // of them that cannot be made, since that is the cause.
        auto parent = dir.parent_path();
        if (parent.empty() || parent == dir) return std::unexpected(failure(dir, err));
        if (auto made = make_private_dir(parent); !made) return made;
        err = make_one_dir(dir);
    }
    if (err != 0) return std::unexpected(failure(dir, err));
    return {};
}

std::expected<void, FileError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                 unsigned mode) {
    // A hidden sibling: the rename stays within one file system, and folder
    // listings do not show it while it is being written.
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(failure(path, errno));
    auto fail = [&](int err) -> std::expected<void, FileError> {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(failure(path, err));
    };
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    return {};
}

std::expected<std::string, FileError> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // Not blocking: a named pipe in the file's place would otherwise hold the
    // open until some writer came. Whatever it is, it is looked at before a
    // byte is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(failure(path, errno));
    auto fail = [&](FileError error) -> std::expected<std::string, FileError> {
        ::close(fd);
        return std::unexpected(std::move(error));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(failure(path, errno));
    if (S_ISDIR(st.st_mode)) return fail(failure(path, EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(FileError{path, "not a regular file"});
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(failure(path, EFBIG));
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(failure(path, errno));
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (text.size() + static_cast<std::size_t>(n) > max_bytes) return fail(failure(path, EFBIG));
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace orlavine::platform
