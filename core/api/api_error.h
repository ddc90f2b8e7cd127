#pragma once
// The error of every service call: the exchange failed (Network) or the service
// refused (Server). Callers show it through to_string or map it to a sentence.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace orlavine::core {

struct ApiError {
    // Transport failure, unbuildable request, or an answer that did not read
    // into the record the caller expects ("bad answer: ...").
    struct Network {
        std::string message;
        bool operator==(const Network&) const = default;
    };
    // The service answered with a status outside 200..299.
    struct Server {
        std::uint16_t status = 0;
        std::string message;
        std::optional<std::string> code;
        nlohmann::json body;
        bool operator==(const Server&) const = default;
    };

    std::variant<Network, Server> value;

    static ApiError network(std::string message);
    static ApiError server(std::uint16_t status, std::string message,
                           std::optional<std::string> code, nlohmann::json body);

    // Null when the error is of the other kind.
    const Network* as_network() const { return std::get_if<Network>(&value); }
    const Server* as_server() const { return std::get_if<Server>(&value); }

    bool operator==(const ApiError&) const = default;
};

// "network: {message}" or "{status}: {message}".
std::string to_string(const ApiError& error);
std::ostream& operator<<(std::ostream& out, const ApiError& error);

}  // namespace orlavine::core
