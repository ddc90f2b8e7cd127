#pragma once
// The signed-in session: a bearer token kept in the data folder's session file.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orlavine::desktop {

// The session token: the file's text trimmed of white space; none when the
// file is missing, unreadable, blank, or not a regular file of the data
// folder's size (read_data_file).
std::optional<std::string> read_session_token(const std::filesystem::path& path);

// Writes the token, exactly and with nothing added, as the whole file: the
// folder is made first, and the file is written like the settings file (0600,
// a temporary file renamed over the old one).
std::expected<void, std::string> write_session_file(const std::filesystem::path& path, std::string_view token);

// Deletes the file. A read-only file goes too: removing a name needs only the
// folder's permission. No file is not an error.
std::expected<void, std::string> remove_session_file(const std::filesystem::path& path);

}  // namespace orlavine::desktop
