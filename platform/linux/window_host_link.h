#pragma once
// The line between the program and its window host: messages over a stream
// socket, each a JSON head with an optional body of raw bytes (an embedded
// file, an icon). Both ends use it on their event-loop thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.h"

namespace orlavine::platform::linux_backend {

struct HostMessage {
    nlohmann::json head;
    std::string body;
};

class HostLink {
public:
    // Takes the socket, which it makes non-blocking and closes at the end.
    explicit HostLink(int fd);
    ~HostLink();
    HostLink(const HostLink&) = delete;
    HostLink& operator=(const HostLink&) = delete;

    int fd() const { return fd_; }
    // True until the other end went away or the stream broke.
    bool open() const { return open_; }

    // Writes a whole message, waiting at most `timeout` for room: a peer
    // that stopped reading breaks the link instead of stopping this end.
    bool send(const nlohmann::json& head, std::string_view body = {},
              std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

    // Reads what arrived without waiting and queues the whole messages.
    // False once the other end closed or the stream cannot be read.
    bool read_available();

    // The messages received and not taken yet, oldest first.
    std::deque<HostMessage>& inbox() { return inbox_; }

    // Waits up to `timeout` for a message `wanted` accepts and takes it out
    // of the inbox. Meanwhile `serve` may take messages that must be
    // answered for the other end to go on (true when it took one); the rest
    // stay queued in order.
    std::expected<HostMessage, std::string> wait_for(const std::function<bool(const HostMessage&)>& wanted,
                                                     const std::function<bool(HostMessage&)>& serve,
                                                     std::chrono::milliseconds timeout);

private:
    void parse();
    void broken();

    int fd_;
    bool open_ = true;
    std::string incoming_;
    std::deque<HostMessage> inbox_;
};

// The shapes of the shell's records in the host's messages.
nlohmann::json size_json(const std::optional<Size>& size);
std::optional<Size> size_from(const nlohmann::json& value);
nlohmann::json monitor_json(const MonitorInfo& monitor);
MonitorInfo monitor_from(const nlohmann::json& value);
nlohmann::json options_json(const WindowOptions& options);
WindowOptions options_from(const nlohmann::json& value);
// An outcome as the answers to window operations and to the pages' calls
// carry it: message `type` for request `id`.
nlohmann::json outcome_json(std::string_view type, std::int64_t id,
                            const std::expected<nlohmann::json, std::string>& outcome);
std::expected<nlohmann::json, std::string> outcome_from(const nlohmann::json& head);

}  // namespace orlavine::platform::linux_backend
