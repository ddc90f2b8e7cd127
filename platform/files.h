#pragma once
// Files the program keeps for itself: folders only the user may enter, and
// files replaced whole, so that a crash, a full disk or a concurrent reader
// never sees half a file. Plain functions over the system's file calls: the
// same on every backend, and tests use them on real temporary folders.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orlavine::platform {

// What went wrong, and with which file or folder: the one named is the one
// that could not be made, read or written (a missing parent is named, never
// a temporary file).
struct FileError {
    std::filesystem::path path;
    std::string reason;  // the system's words, e.g. "Permission denied"
};

// Creates the folder and its missing parents; the folders it creates get mode
// 0700. A folder that is already there is success, whatever its mode.
std::expected<void, FileError> make_private_dir(const std::filesystem::path& dir);

// Replaces the file with `bytes` and gives it `mode`: written to a temporary
// sibling, flushed to the disk, then renamed over the old file. On failure the
// old file is left as it was and no temporary file remains. The folder must
// exist.
std::expected<void, FileError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                 unsigned mode);

// Longest file read_file takes unless told otherwise.
inline constexpr std::size_t kMaxFileRead = 16 * 1024 * 1024;

// The whole file, when it (or what its symbolic link leads to) is a regular
// file of at most `max_bytes`: anything else in its place (a folder, a named
// pipe, a device) is refused at once, without waiting on it ("not a regular
// file"), and a longer file is refused with "File too large".
std::expected<std::string, FileError> read_file(const std::filesystem::path& path,
                                                std::size_t max_bytes = kMaxFileRead);

}  // namespace orlavine::platform
