#pragma once
// The signed-in session: a bearer token kept in the data folder's session file.

#include <filesystem>
#include <optional>
#include <string>

namespace orlavine::desktop {

// The session token: the file's text trimmed of white space; none when the
// file is missing, unreadable or blank.
std::optional<std::string> read_session_token(const std::filesystem::path& path);

}  // namespace orlavine::desktop
