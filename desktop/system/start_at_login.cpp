#include "desktop/system/start_at_login.h"

#include <mutex>
#include <string_view>
#include <system_error>

#include "core/lib/diag.h"
#include "desktop/base/data_files.h"
#include "desktop/base/state.h"
#include "desktop/base/i18n.h"
#include "platform/platform.h"

namespace orlavine::desktop {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t min = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::expected<void, std::string> set_startup_task(bool enable) {
    auto task = get_startup_task();
    if (!task) return std::unexpected(task.error());
    if (!enable) return (*task)->disable();
    auto state = (*task)->state();
    if (!state) return std::unexpected(state.error());
    switch (static_cast<platform::StartupTaskState>(*state)) {
        case platform::StartupTaskState::Disabled:
            return (*task)->request_enable();
        case platform::StartupTaskState::DisabledByUser:
        case platform::StartupTaskState::DisabledByPolicy:
            return std::unexpected(translate("desktop.startup.blocked"));
        default:
            return {};
    }
}

}  // namespace

std::expected<std::filesystem::path, std::string> own_program_path() {
    std::string path = platform::system().own_path().string();
    // The link of a replaced or removed executable names the old file so.
    if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
    if (path.empty() || !valid_utf8(path)) return std::unexpected(std::string("Could not find Orlavine's own program."));
    return std::filesystem::path(path);
}

namespace {

// Changes of the login entry, one at a time: taking over the entry at start
// must not write it back just after the settings page removed it.
std::mutex& entry_changes() {
    static std::mutex lock;
    return lock;
}

// The setting is applied once, and the entry then names the program that
// applied it. A copy of the program elsewhere (the installed one, after a
// copy in a build folder) takes over an entry left as the program wrote it,
// so that removing the other copy leaves no dead entry behind.
void follow_this_copy() {
    if (platform::windows().package_full_name()) return;
    auto program = own_program_path();
    if (!program) return;
    std::lock_guard changes(entry_changes());
    if (!app_state().current_settings.lock()->start_at_login) return;
    if (auto repointed = platform::login().repoint_login_entry(*program); !repointed)
        diag("start at login", repointed.error());
}

}  // namespace

std::expected<void, std::string> set_start_at_login(bool enable) {
    auto program = own_program_path();
    if (!program) return std::unexpected(program.error());
    if (platform::windows().package_full_name()) return set_startup_task(enable);
    auto& login = platform::login();
    std::lock_guard changes(entry_changes());
    return enable ? login.add_login_entry(*program) : login.remove_login_entry();
}

std::expected<std::shared_ptr<platform::StartupTask>, std::string> get_startup_task() {
    return platform::login().startup_task();
}

void apply_start_at_login() {
    // The system may take its time (or hang), so the lock is not held while
    // it works: decide under the lock, act, then record under the lock. A
    // change of the setting in between is applied again, so the entry ends
    // up as the setting says.
    while (true) {
        bool wanted = false;
        bool applied = false;
        {
            auto current = app_state().current_settings.lock();
            applied = current->start_at_login_applied;
            wanted = current->start_at_login;
        }
        if (applied) {
            if (wanted) follow_this_copy();
            return;
        }
        auto outcome = set_start_at_login(wanted);
        bool changed_meanwhile = false;
        update_settings(
            [&](Settings& current) {
                if (current.start_at_login_applied) return false;
                if (current.start_at_login != wanted) {
                    changed_meanwhile = true;
                    return false;
                }
                if (!outcome) diag("start at login", outcome.error());
                current.start_at_login_applied = true;
                return true;
            },
            SettingsEvent::Quiet);
        if (!changed_meanwhile) return;
    }
}

std::optional<std::filesystem::path> website_copy_uninstaller() {
    auto raw = platform::login().website_uninstall_string();
    if (!raw) return std::nullopt;
    std::string_view text = *raw;
    text = text.substr(0, text.find('\0'));
    text = trim_space(text);
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    std::filesystem::path path{std::string(text)};
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || ec) return std::nullopt;
    return path;
}

}  // namespace orlavine::desktop
