/*
 * Fakes the streaming endpoint "/v1/transcribe/stream" by registering an upgrade handler on a
 * FakeService. Each upgrade takes the next queued StreamScript, or the default once the queue is
 * empty. It records a StreamConnection under mutex_, then refuses, hangs, answers plainly,
 * redirects or accepts, as the script says. On an accepted WebSocket it logs every frame, records
 * protocol breaches in violations_, and replies with acks, errors, results or closes. Tests block
 * on changed_ through wait_until, which every recorded change notifies.
 */
#include "tests/fake_service/stream_service.h"

#include <type_traits>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace orlavine::service_fake {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;

// Unparsable text frames become null so that positions still match the order of text frames, and
// binary frames are skipped.
std::vector<json> StreamConnection::messages() const {
    std::vector<json> out;
    for (const auto& frame : frames) {
        if (!frame.text) continue;
        auto value = json::parse(frame.data, nullptr, false);
        out.push_back(value.is_discarded() ? json(nullptr) : std::move(value));
    }
    return out;
}

std::string StreamConnection::audio() const {
    std::string out;
    for (const auto& frame : frames) {
        // Binary frames are joined in arrival order, so the result is the whole audio this
        // connection sent.
        if (!frame.text) out += frame.data;
    }
    return out;
}

StreamService::StreamService(FakeService& service) {
    // The handler keeps a pointer to this StreamService, so it must outlive any upgrade the
    // service can still hand over on this path; the leftover buffer is not used.
    service.upgrade("/v1/transcribe/stream", [this](FakeConnection& conn, const UpgradeRequest& request,
                                                    beast::flat_buffer&) { serve(conn, request); });
}

void StreamService::script(StreamScript script) {
    std::lock_guard lock(mutex_);
    // Queued scripts are used in FIFO order, one per connection.
    scripts_.push_back(std::move(script));
}

void StreamService::default_script(StreamScript script) {
    std::lock_guard lock(mutex_);
    default_ = std::move(script);
}

std::vector<StreamConnection> StreamService::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

std::vector<std::string> StreamService::violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

bool StreamService::wait_until(const std::function<bool(const std::vector<StreamConnection>&)>& ready,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate runs under mutex_ against the live list; the result is false if it still fails
    // when the timeout ends.
    return changed_.wait_for(lock, timeout, [&] { return ready(connections_); });
}

bool StreamService::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    return wait_until([n](const auto& all) { return all.size() >= n; }, timeout);
}

StreamScript StreamService::next_script() {
    std::lock_guard lock(mutex_);
    // The default is copied, not moved, so it serves every connection after the queue runs dry.
    if (scripts_.empty()) return default_;
    auto next = std::move(scripts_.front());
    scripts_.pop_front();
    return next;
}

template <typename F>
void StreamService::update(std::size_t index, F&& change) {
    {
        std::lock_guard lock(mutex_);
        // Access is by index rather than reference because other connection threads push_back into
        // connections_ and may reallocate it; notify follows after the lock is released.
        change(connections_[index]);
    }
    changed_.notify_all();
}

// Called with mutex_ held.
void StreamService::check_audio(std::size_t index) {
    // Each connection must resend the stream from byte 0. With longest "abcdef", audio "abc"
    // passes, "abx" is a violation, and "abcdefgh" passes and becomes the new longest.
    auto audio = connections_[index].audio();
    auto common = std::min(audio.size(), longest_audio_.size());
    if (audio.compare(0, common, longest_audio_, 0, common) != 0) {
        violations_.push_back("connection " + std::to_string(connections_[index].number) +
                              ": audio is not the stream resent from byte 0");
    } else if (audio.size() > longest_audio_.size()) {
        longest_audio_ = std::move(audio);
    }
}

namespace {

std::string plain_answer(std::uint16_t status, const std::string& location) {
    // The raw response has no body and closes the connection, so the client sees a plain HTTP
    // answer instead of a WebSocket handshake.
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
    if (!location.empty()) head += "Location: " + location + "\r\n";
    return head + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// Carries the cumulative audio count, for 4096 bytes: {"bytes":4096,"type":"ack"}.
std::string ack_text(std::uint64_t bytes) { return R"({"bytes":)" + std::to_string(bytes) + R"(,"type":"ack"})"; }

}  // namespace

void StreamService::serve(FakeConnection& conn, const UpgradeRequest& request) {
    // The script is taken before the connection is recorded, so connection order and script order
    // match.
    auto script = next_script();
    std::size_t index;
    {
        std::lock_guard lock(mutex_);
        StreamConnection c;
        // Numbers are 1-based and used in violation messages.
        c.number = connections_.size() + 1;
        c.request.connection = conn.id();
        c.request.tls = conn.is_tls();
        c.request.method = std::string(request.method_string());
        c.request.target = std::string(request.target());
        for (const auto& field : request) {
            c.request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        connections_.push_back(std::move(c));
        index = connections_.size() - 1;
    }
    changed_.notify_all();
    // Every exit path ends through finish, so ended is set even when the handshake never
    // completes.
    auto finish = [&] { update(index, [](StreamConnection& c) { c.ended = true; }); };

    // Whenever a pause returns false, the connection is given up and marked ended.
    if (script.handshake_delay.count() > 0 && !conn.pause(script.handshake_delay)) return finish();
    // The gate is polled every 5 ms, so a test can hold the handshake until it sets the flag.
    while (script.handshake_gate && !script.handshake_gate->load())
        if (!conn.pause(std::chrono::milliseconds(5))) return finish();
    switch (script.handshake) {
        case StreamScript::Handshake::Refuse:
            conn.close();
            return finish();
        case StreamScript::Handshake::Hang: {
            // Holds the connection until the client gives up on it.
            char byte;
            beast::error_code ec;
            while (!ec) conn.visit([&](auto& s) { s.read_some(boost::asio::buffer(&byte, 1), ec); });
            return finish();
        }
        case StreamScript::Handshake::Status:
            conn.write_all(plain_answer(script.status, ""));
            conn.close();
            return finish();
        case StreamScript::Handshake::Redirect:
            // A status of 0 becomes 302.
            conn.write_all(plain_answer(script.status ? script.status : 302, script.location));
            conn.close();
            return finish();
        case StreamScript::Handshake::Accept:
            break;
    }

    conn.visit([&](auto& s) {
        // The WebSocket wraps a reference to the connection's own stream, so TCP and TLS
        // connections take the same path.
        websocket::stream<std::remove_reference_t<decltype(s)>&> ws(s);
        beast::error_code ec;
        ws.accept(request, ec);
        if (ec) return;
        update(index, [](StreamConnection& c) { c.accepted = true; });
        if (!script.read) {
            // With reading off, the stream is accepted but never read, and held until a pause
            // fails.
            while (conn.pause(std::chrono::milliseconds(50))) {
            }
            return;
        }

        auto write_text = [&](const std::string& text) {
            ws.text(true);
            beast::error_code write_ec;
            ws.write(boost::asio::buffer(text), write_ec);
            return !write_ec;
        };

        // The server's side of a close: the closing handshake, or only the
        // Close frame (unmasked, no code) with the connection held open.
        auto close_stream = [&] {
            if (!script.hold_after_close) {
                ws.close(websocket::close_code::normal, ec);
                return;
            }
            // The Close frame is written raw so that no closing handshake follows and the socket
            // stays open until the client drops it.
            if (!conn.write_all(std::string("\x88\x00", 2))) return;
            char byte;
            beast::error_code read_ec;
            while (!read_ec) conn.visit([&](auto& raw) { raw.read_some(boost::asio::buffer(&byte, 1), read_ec); });
        };

        std::uint64_t audio_bytes = 0;
        bool first = true;
        beast::flat_buffer buffer;
        for (;;) {
            ws.read(buffer, ec);
            // A client Close frame is the normal end; any other error leaves close_received unset.
            if (ec == websocket::error::closed) {
                update(index, [](StreamConnection& c) { c.close_received = true; });
                return;
            }
            if (ec) return;
            StreamFrame frame{std::chrono::steady_clock::now(), ws.got_text(), beast::buffers_to_string(buffer.data())};
            buffer.consume(buffer.size());
            // Binary frames parse to null, so their type stays empty.
            auto message = frame.text ? json::parse(frame.data, nullptr, false) : json();
            std::string type = message.is_object() && message.contains("type") && message["type"].is_string()
                                   ? message["type"].get<std::string>()
                                   : "";
            {
                std::lock_guard lock(mutex_);
                connections_[index].frames.push_back(frame);
                // Only the first frame of the connection is checked for the start rule.
                if (first && type != "start") {
                    violations_.push_back("connection " + std::to_string(connections_[index].number) +
                                          ": first message is not start");
                }
                if (!frame.text) check_audio(index);
            }
            changed_.notify_all();
            first = false;

            if (!frame.text) {
                audio_bytes += frame.data.size();
                // The byte-count close is checked before the scripted error, so it wins when both
                // thresholds are reached.
                if (script.close_after_bytes && audio_bytes >= *script.close_after_bytes) {
                    close_stream();
                    return;
                }
                if (script.error_after_bytes && audio_bytes >= *script.error_after_bytes) {
                    // Reset so the error is sent once; continue skips the ack for that frame.
                    script.error_after_bytes.reset();
                    json error = {{"type", "error"}};
                    if (script.error_code) error["code"] = *script.error_code;
                    if (!write_text(error.dump())) return;
                    continue;
                }
                if (script.acks) {
                    if (script.ack_delay.count() > 0 && !conn.pause(script.ack_delay)) return;
                    if (!write_text(ack_text(audio_bytes))) return;
                }
            } else if (type == "start" && script.after_start) {
                if (!write_text(*script.after_start)) return;
            } else if (type == "end") {
                // A negative acks_after_end keeps sending acks at ack_interval until a pause or
                // write fails.
                for (int i = 0; script.acks_after_end < 0 || i < script.acks_after_end; ++i) {
                    if (!conn.pause(script.ack_interval) || !write_text(ack_text(audio_bytes))) return;
                    update(index, [](StreamConnection& c) { ++c.acks_after_end_sent; });
                }
                if (script.close_after_end) {
                    close_stream();
                    return;
                }
                if (script.result_for) {
                    StreamConnection received;
                    {
                        std::lock_guard lock(mutex_);
                        // A snapshot is copied under the lock so result_for runs without holding
                        // mutex_.
                        received = connections_[index];
                    }
                    script.result = script.result_for(received);
                }
                if (script.result && !write_text(*script.result)) return;
                if (script.hold_after_result) {
                    while (conn.pause(std::chrono::milliseconds(50))) {
                    }
                    return;
                }
            }
        }
    });
    // Every path out of visit returns here, so ended is set after the WebSocket exchange too.
    finish();
}

}  // namespace orlavine::service_fake
