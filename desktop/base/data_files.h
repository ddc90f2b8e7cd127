#pragma once
// The data folder's files hold a bearer token and the device identity, so the
// folder is the user's alone (0700) and files are written 0600. A file is
// written to a temporary sibling and renamed over the old one: a crash or a
// concurrent reader never sees half a file.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orlavine::desktop {

// Creates the folder and its missing parents, new folders with mode 0700. The
// error names the folder that could not be made and why: "cannot create
// folder /x/y: Not a directory".
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir);

// Replaces the file with the bytes, mode 0600, through a temporary file in the
// same folder; on failure the old file is left as it was. The error names
// the file: "cannot write /x/settings.json: Permission denied".
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The whole file, or an error text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Longest file of the data folder that is read.
inline constexpr std::size_t kMaxDataFile = 1024 * 1024;

// A file of the data folder: read only when it is a regular file (not a named
// pipe or a device, which would hold up or flood the start) of at most
// kMaxDataFile bytes; anything else is an error text such as
// "cannot read /x/session: not a regular file".
std::expected<std::string, std::string> read_data_file(const std::filesystem::path& path);

std::string_view trim_space(std::string_view text);

}  // namespace orlavine::desktop
