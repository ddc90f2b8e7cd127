#include "desktop/base/data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orlavine::desktop {

namespace {
std::string errno_text(std::string_view what, const std::filesystem::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}
}  // namespace

std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
        if (auto r = make_private_dir(parent); !r) return r;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text("create", dir));
    return {};
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    static std::atomic<unsigned> counter{0};
    auto tmp = path;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_text("create", tmp));
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(text));
    };
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text("write", tmp));
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno_text("sync", tmp));
    if (::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return std::unexpected(errno_text("close", tmp));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        auto text = errno_text("rename", path);
        ::unlink(tmp.c_str());
        return std::unexpected(text);
    }
    return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(errno_text("open", path));
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::unexpected(errno_text("read", path));
    return std::move(buf).str();
}

std::string_view trim_space(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::string> read_session_token(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    auto token = trim_space(*text);
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

}  // namespace orlavine::desktop
