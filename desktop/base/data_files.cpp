/*
 * Wraps the platform file calls and turns each `FileError` into one text of the form "<what>
 * <path>: <reason>".
 */
#include "desktop/base/data_files.h"

#include "platform/files.h"

namespace orlavine::desktop {

namespace {
std::string error_text(std::string_view what, const platform::FileError& error) {
    return std::string(what) + " " + error.path.string() + ": " + error.reason;
}
}  // namespace

std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
    auto made = platform::make_private_dir(dir);
    if (!made) return std::unexpected(error_text("cannot create folder", made.error()));
    return {};
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    // The atomic write with mode 0600 is what keeps the old file intact when writing fails.
    auto written = platform::write_file_atomic(path, bytes, 0600);
    if (!written) return std::unexpected(error_text("cannot write", written.error()));
    return {};
}

// No size limit is passed here, unlike `read_data_file`.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    auto text = platform::read_file(path);
    if (!text) return std::unexpected(error_text("cannot read", text.error()));
    return std::move(*text);
}

std::expected<std::string, std::string> read_data_file(const std::filesystem::path& path) {
    // Passing `kMaxDataFile` is the only difference from `read_file`; the limit and the
    // regular-file check are applied inside the platform read.
    auto text = platform::read_file(path, kMaxDataFile);
    if (!text) return std::unexpected(error_text("cannot read", text.error()));
    return std::move(*text);
}

// Trims the six ASCII whitespace characters from both ends. Text made only of spaces gives an
// empty view.
std::string_view trim_space(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace orlavine::desktop
