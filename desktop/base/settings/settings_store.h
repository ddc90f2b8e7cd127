#pragma once
// The settings file in the program's data folder, and the folder's paths.
//
// A file that is there but cannot be used (unreadable, not a file, not valid)
// gives the defaults, like a missing one, but is never written over: before
// the first save to its path it is moved aside to "settings.json.damaged"
// (replacing an older damaged copy), with one line on standard error.

#include <expected>
#include <filesystem>
#include <string>

#include "desktop/base/settings/settings.h"

namespace orlavine::desktop {

// The program's data folder and its two files.
std::filesystem::path data_dir();
std::filesystem::path settings_path();
std::filesystem::path session_path();

// Where a damaged settings file is kept.
std::filesystem::path damaged_settings_path(const std::filesystem::path& settings_file);

// The record in the file, or the defaults when the file is missing or cannot
// be used.
Settings load_settings();
Settings load_settings_from(const std::filesystem::path& path);

// Writes the whole record, first moving a damaged file found by the last load
// of this path aside; when that fails, nothing is written. Callers hold the
// settings lock (or run before any other thread exists).
std::expected<void, std::string> save_settings(const Settings& record);
std::expected<void, std::string> save_settings_to(const std::filesystem::path& path, const Settings& record);

}  // namespace orlavine::desktop
