#pragma once
// Folders of the program's own outside the data folder: the single-instance
// lock and socket, the tray's images. In a shared place such as /tmp another
// user could make the folder first, or put a link where a file is written.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orlavine::platform::linux_backend {

// Makes `dir` with mode 0700 when missing (its parent must exist) and checks
// that it is a folder, not a link, owned by this user and closed to everyone
// else; otherwise the error "unsafe {what} {dir} (not a private folder of
// this user)" or the system's reason.
std::expected<void, std::string> claim_private_dir(const std::filesystem::path& dir, std::string_view what);

// The folder for the tray's images: "orlavine" in $XDG_RUNTIME_DIR when that
// is set, else a folder made afresh for this process in the temporary folder
// (mkdtemp: 0700, a name nobody held before). Made once per process.
std::expected<std::filesystem::path, std::string> tray_image_dir();

// The same for a given runtime folder (empty: none is set) and temporary
// folder; for tests.
std::expected<std::filesystem::path, std::string> make_tray_image_dir(const std::string& runtime,
                                                                       const std::filesystem::path& temp);

}  // namespace orlavine::platform::linux_backend
