#include "platform/linux/login_linux.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/files.h"

namespace orlavine::platform::linux_backend {

namespace {

std::string errno_text(std::string_view what, const std::filesystem::path& path, int err) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

// Written whole through a temporary sibling and a rename, so that the
// session manager never reads half an entry.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes) {
    auto written = write_file_atomic(path, bytes, 0644);
    if (!written) return std::unexpected("Could not write " + path.string() + ": " + written.error().reason);
    return {};
}

// An Exec line as autostart_exec_line writes it, for some program.
bool own_exec_line(std::string_view line) { return line.starts_with("Exec=\"") && line.ends_with("\" --hidden"); }

// Whether two entries differ in their Exec lines only, each as we write one.
bool same_but_exec(std::string_view a, std::string_view b) {
    for (;;) {
        const auto a_end = a.find('\n'), b_end = b.find('\n');
        const std::string_view a_line = a.substr(0, a_end), b_line = b.substr(0, b_end);
        if (a_line != b_line && !(own_exec_line(a_line) && own_exec_line(b_line))) return false;
        if (a_end == std::string_view::npos || b_end == std::string_view::npos)
            return a_end == std::string_view::npos && b_end == std::string_view::npos;
        a.remove_prefix(a_end + 1);
        b.remove_prefix(b_end + 1);
    }
}

}  // namespace

std::expected<std::string, std::string> autostart_exec_line(const std::string& program) {
    std::string quoted = "\"";
    for (char c : program) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F) {
            return std::unexpected(std::string("the program's path holds a control character"));
        }
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += "\" --hidden";
    // Field codes, then the escapes of every string value, which readers undo
    // first.
    std::string line;
    for (char c : quoted) {
        switch (c) {
            case '%': line += "%%"; break;
            case '\\': line += "\\\\"; break;
            case '\n': line += "\\n"; break;
            case '\t': line += "\\t"; break;
            case '\r': line += "\\r"; break;
            default: line += c;
        }
    }
    return line;
}

std::expected<std::string, std::string> autostart_entry(const std::string& program) {
    auto exec = autostart_exec_line(program);
    if (!exec) return std::unexpected(exec.error());
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Orlavine\n"
           "Exec=" + *exec + "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

LinuxLogin::LinuxLogin(std::function<std::optional<std::filesystem::path>()> config_dir)
    : config_dir_(std::move(config_dir)) {}

std::expected<std::filesystem::path, std::string> LinuxLogin::entry_path() {
    auto base = config_dir_();
    if (!base) return std::unexpected(std::string("Could not find the configuration folder."));
    return *base / "autostart" / kAutostartFileName;
}

std::expected<void, std::string> LinuxLogin::add_login_entry(const std::filesystem::path& program) {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    auto entry = autostart_entry(program.string());
    if (!entry) return std::unexpected(entry.error());
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected("Could not create " + path->parent_path().string() + ": " + ec.message());
    return replace_file(*path, *entry);
}

std::expected<void, std::string> LinuxLogin::remove_login_entry() {
    auto path = entry_path();
    if (!path) return {};  // no folder, so no entry either
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(errno_text("Could not remove", *path, errno));
    }
    return {};
}

std::expected<void, std::string> LinuxLogin::repoint_login_entry(const std::filesystem::path& program) {
    auto path = entry_path();
    if (!path) return {};
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) return {};
    // An entry is a few hundred bytes; anything much larger is not ours.
    auto current = read_file(*path, 64 * 1024);
    if (!current) return std::unexpected("Could not read " + path->string() + ": " + current.error().reason);
    auto wanted = autostart_entry(program.string());
    if (!wanted) return std::unexpected(wanted.error());
    // A desktop that turns an entry off writes that into it (Hidden=true, or
    // X-GNOME-Autostart-enabled=false), so such an entry is never taken over.
    if (*current == *wanted || !same_but_exec(*current, *wanted)) return {};
    return replace_file(*path, *wanted);
}

std::expected<std::shared_ptr<StartupTask>, std::string> LinuxLogin::startup_task() {
    return std::unexpected(std::string("this system has no packaged start-up task"));
}

}  // namespace orlavine::platform::linux_backend
