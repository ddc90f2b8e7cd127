#pragma once
// The streaming endpoint of the fake service: a WebSocket on
// "/v1/transcribe/stream" of a FakeService, played from a script per
// connection, logging every frame it received with its arrival time.
//
// The service checks the protocol as it goes: every connection must begin
// with a "start" text message, and the audio of every connection must be the
// one stream resent from byte 0 (each connection's bytes and the longest
// stream seen so far agree where both have bytes). Broken rules are collected
// in violations().

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fake_service/fake_service.h"

namespace orlavine::service_fake {

struct StreamConnection;

// What the service does on one connection.
struct StreamScript {
    enum class Handshake {
        Accept,    // answer 101 and play the rest of the script
        Refuse,    // close the connection without an answer
        Hang,      // never answer; hold the connection until the client leaves
        Status,    // answer `status` without upgrading
        Redirect,  // answer `status` (default 302) with `location`
    };
    Handshake handshake = Handshake::Accept;
    std::uint16_t status = 0;
    std::string location;
    std::chrono::milliseconds handshake_delay{0};  // before answering at all
    // While set and false, the handshake is not answered: the test decides
    // when the client stops connecting.
    std::shared_ptr<std::atomic<bool>> handshake_gate;

    // After the 101: false holds the connection without reading anything
    // (a peer that stopped reading).
    bool read = true;

    // Acknowledgements of audio: one ack with the total bytes after each
    // audio message, sent `ack_delay` late, or none at all.
    bool acks = true;
    std::chrono::milliseconds ack_delay{0};

    // Text sent right after "start" arrived (for example a result before end).
    std::optional<std::string> after_start;
    // Once this many audio bytes arrived on the connection: a Close frame...
    std::optional<std::uint64_t> close_after_bytes;
    // (Either Close frame of this script goes out on its own and the TCP
    // connection stays open until the client leaves: a peer that never
    // finishes the closing handshake.)
    bool hold_after_close = false;
    // ...or an error message, with this code (none: without a code).
    std::optional<std::uint64_t> error_after_bytes;
    std::optional<std::string> error_code;

    // After "end": acks (with the total bytes) every `ack_interval`, this
    // many times (-1: until the client leaves), then `result` if any.
    int acks_after_end = 0;
    std::chrono::milliseconds ack_interval{20};
    // Then a Close frame instead of `result`.
    bool close_after_end = false;
    std::optional<std::string> result = R"({"body":"{\"text\":\"hello\"}","status":200,"type":"result"})";
    // When set, decides the answer after "end" instead of `result`, from what
    // the connection received so far (none: no answer).
    std::function<std::optional<std::string>(const StreamConnection&)> result_for;
    // After the result: hold the connection without reading, so the
    // client's Close is never answered.
    bool hold_after_result = false;
};

struct StreamFrame {
    std::chrono::steady_clock::time_point at;
    bool text = false;
    std::string data;
};

struct StreamConnection {
    std::uint64_t number = 0;  // 1, 2, ... in the order the upgrade requests arrived
    ReceivedRequest request;   // the handshake request
    bool accepted = false;
    std::vector<StreamFrame> frames;
    bool close_received = false;    // the client sent a Close frame
    bool ended = false;             // the service is done with the connection
    int acks_after_end_sent = 0;    // acks after "end" that were written successfully

    // The text messages parsed as JSON (null for text that is not JSON).
    std::vector<nlohmann::json> messages() const;
    // The audio bytes, concatenated.
    std::string audio() const;
};

class StreamService {
public:
    // Registers the endpoint on `service`. Stop the service before this
    // object goes: its connection threads call into it.
    explicit StreamService(FakeService& service);

    // Scripts are used one per connection in the order given; after them,
    // the default script.
    void script(StreamScript script);
    void default_script(StreamScript script);

    std::vector<StreamConnection> connections() const;
    std::vector<std::string> violations() const;
    // Waits until the predicate holds over the connections; false on time-out.
    bool wait_until(const std::function<bool(const std::vector<StreamConnection>&)>& ready,
                    std::chrono::milliseconds timeout) const;
    bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const;

private:
    void serve(FakeConnection& conn, const UpgradeRequest& request);
    StreamScript next_script();
    template <typename F>
    void update(std::size_t index, F&& change);
    void check_audio(std::size_t index);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<StreamScript> scripts_;
    StreamScript default_;
    std::vector<StreamConnection> connections_;
    std::string longest_audio_;
    std::vector<std::string> violations_;
};

}  // namespace orlavine::service_fake
