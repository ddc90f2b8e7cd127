#include "desktop/base/settings/settings_store.h"

#include <map>
#include <mutex>
#include <system_error>

#include "core/lib/diag.h"
#include "desktop/base/data_files.h"
#include "desktop/base/settings/settings_json.h"
#include "platform/platform.h"

namespace orlavine::desktop {

namespace fs = std::filesystem;

namespace {

// The files the last load found damaged, with the reason, until they are set
// aside. Never destroyed: saves may come from threads still running at exit.
struct DamagedFiles {
    std::mutex mutex;
    std::map<fs::path, std::string> reasons;
};

DamagedFiles& damaged_files() {
    static auto* files = new DamagedFiles;
    return *files;
}

void note_damage(const fs::path& path, std::optional<std::string> reason) {
    auto& files = damaged_files();
    std::lock_guard guard(files.mutex);
    if (reason)
        files.reasons[path] = std::move(*reason);
    else
        files.reasons.erase(path);
}

// Moves a file the last load found damaged out of the way of a save.
std::expected<void, std::string> set_damaged_file_aside(const fs::path& path) {
    auto& files = damaged_files();
    std::lock_guard guard(files.mutex);
    auto found = files.reasons.find(path);
    if (found == files.reasons.end()) return {};
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) {
        // Gone since it was read: nothing left to keep.
        files.reasons.erase(found);
        return {};
    }
    const fs::path kept = damaged_settings_path(path);
    fs::rename(path, kept, ec);
    if (ec) {
        // An older copy of another kind (a folder) is in the way; the newest
        // damaged copy is the one worth keeping.
        std::error_code removed;
        fs::remove_all(kept, removed);
        ec.clear();
        fs::rename(path, kept, ec);
    }
    if (ec) return std::unexpected("cannot keep the damaged file as " + kept.string() + ": " + ec.message());
    diag("settings", found->second + "; the defaults are used and the file is kept as " + kept.string());
    files.reasons.erase(found);
    return {};
}

}  // namespace

fs::path data_dir() {
    auto base = platform::system().config_dir();
    return (base ? *base : fs::path(".")) / "orlavine-desktop";
}

fs::path settings_path() { return data_dir() / "settings.json"; }

fs::path session_path() { return data_dir() / "session"; }

fs::path damaged_settings_path(const fs::path& settings_file) {
    fs::path kept = settings_file;
    kept += ".damaged";
    return kept;
}

Settings load_settings_from(const fs::path& path) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) {
        note_damage(path, std::nullopt);
        return settings_default();
    }
    std::string reason;
    if (!fs::is_regular_file(path, ec)) {
        reason = "the file cannot be read: " + path.string() + " is not a regular file" +
                 (ec ? " (" + ec.message() + ")" : "");
    } else if (auto text = read_data_file(path); !text) {
        reason = "the file cannot be read: " + text.error();
    } else if (auto parsed = parse_settings(*text); !parsed) {
        reason = "the file is not valid: " + parsed.error();
    } else {
        note_damage(path, std::nullopt);
        return std::move(*parsed);
    }
    note_damage(path, std::move(reason));
    return settings_default();
}

Settings load_settings() { return load_settings_from(settings_path()); }

std::expected<void, std::string> save_settings_to(const fs::path& path, const Settings& record) {
    if (auto made = make_private_dir(path.parent_path()); !made) return made;  // names the real cause
    if (auto aside = set_damaged_file_aside(path); !aside) return aside;
    return write_private_file(path, settings_to_pretty(record));
}

std::expected<void, std::string> save_settings(const Settings& record) {
    return save_settings_to(settings_path(), record);
}

}  // namespace orlavine::desktop
