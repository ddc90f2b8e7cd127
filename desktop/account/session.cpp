/*
 * Reads, writes and deletes the session token file, reporting failure as no token when reading and
 * as error text otherwise.
 */
#include "desktop/account/session.h"

#include <system_error>

#include "desktop/base/data_files.h"

namespace orlavine::desktop {

std::optional<std::string> read_session_token(const std::filesystem::path& path) {
    auto text = read_data_file(path);
    if (!text) return std::nullopt;
    auto token = trim_space(*text);
    // Text that trims to nothing counts as no token.
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

std::expected<void, std::string> write_session_file(const std::filesystem::path& path, std::string_view token) {
    // The folder is made before writing; its failure returns early.
    if (auto made = make_private_dir(path.parent_path()); !made) return std::unexpected(made.error());
    return write_private_file(path, token);
}

std::expected<void, std::string> remove_session_file(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code form never throws, and a missing file leaves ec clear.
    std::filesystem::remove(path, ec);
    if (ec) return std::unexpected("cannot delete " + path.string() + ": " + ec.message());
    return {};
}

}  // namespace orlavine::desktop
