/*
 * Builds the two kinds of ApiError and renders them as text; operator<< writes what to_string
 * gives, so a Server error with status 404 and message "not found" reads "404: not found".
 */
#include "core/api/api_error.h"

namespace orlavine::core {

ApiError ApiError::network(std::string message) {
    return ApiError{Network{std::move(message)}};
}

ApiError ApiError::server(std::uint16_t status, std::string message,
                          std::optional<std::string> code, nlohmann::json body) {
    return ApiError{Server{status, std::move(message), std::move(code), std::move(body)}};
}

std::string to_string(const ApiError& error) {
    if (const auto* n = error.as_network()) return "network: " + n->message;
    // Any error that is not Network is Server, the variant's only other alternative, so this
    // std::get cannot throw.
    const auto& s = std::get<ApiError::Server>(error.value);
    return std::to_string(s.status) + ": " + s.message;
}

std::ostream& operator<<(std::ostream& out, const ApiError& error) {
    return out << to_string(error);
}

}  // namespace orlavine::core
