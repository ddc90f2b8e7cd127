#pragma once

#include <functional>

#include "platform/login.h"

namespace orlavine::platform::linux_backend {

// The file name of the autostart entry under $XDG_CONFIG_HOME/autostart.
inline constexpr const char* kAutostartFileName = "app.orlavine.desktop.desktop";

// The Exec value that starts `program` with "--hidden": the path as one
// quoted argument, escaped by the Desktop Entry rules (quoting, then "%%"
// for field codes, then the string escapes). Fails for a path holding a
// control character other than tab, line feed and carriage return.
std::expected<std::string, std::string> autostart_exec_line(const std::string& program);

// The whole autostart entry for `program`.
std::expected<std::string, std::string> autostart_entry(const std::string& program);

// Start at login through an XDG autostart entry. This system has no packages:
// the start-up task and the website copy are absent.
class LinuxLogin final : public Login {
public:
    // `config_dir` gives the user's configuration folder when asked.
    explicit LinuxLogin(std::function<std::optional<std::filesystem::path>()> config_dir);

    std::expected<void, std::string> add_login_entry(const std::filesystem::path& program) override;
    std::expected<void, std::string> remove_login_entry() override;
    std::expected<void, std::string> repoint_login_entry(const std::filesystem::path& program) override;
    std::expected<std::shared_ptr<StartupTask>, std::string> startup_task() override;
    std::optional<std::string> website_uninstall_string() override { return std::nullopt; }

private:
    std::expected<std::filesystem::path, std::string> entry_path();
    std::function<std::optional<std::filesystem::path>()> config_dir_;
};

}  // namespace orlavine::platform::linux_backend
