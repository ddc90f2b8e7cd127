#include "desktop/account/session.h"

#include "desktop/base/data_files.h"

namespace orlavine::desktop {

std::optional<std::string> read_session_token(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    auto token = trim_space(*text);
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

}  // namespace orlavine::desktop
