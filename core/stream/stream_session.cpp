/*
 * Drives one upload stream on the worker thread in three phases. connection_phase waits for an
 * attempt to report a socket. opened_connection sends the start message and replays every chunk
 * kept so far. streaming_phase forwards commands while polling for acks, and it goes back to
 * connecting when a connection breaks, closes or stops acknowledging. Replay chunks and attempt
 * counters live in StreamSessionState across reconnects, the ack state in StreamShared is touched
 * only under its lock, and an End taken during the first attempt is held and sent right after the
 * replay.
 */
#include "core/stream/stream_session.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/api/bounded_json.h"
#include "core/stream/stream_connect.h"

namespace orlavine::core {

namespace {

using nlohmann::json;

// Counts attempts over the whole session, including extra ones started on a deadline; once this
// many have started and none is in flight, the session fails with the last error.
constexpr std::uint32_t max_attempts = 8;

// Compact, keys in ascending byte order (json objects keep them sorted); text
// that is not valid UTF-8 is replaced rather than failing the stream.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// An absent value goes out as JSON null, so the key is present either way.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// attempt carries the count of attempts started so far, so it is 1 only when the first attempt is
// the one that opened.
std::string start_message(const ApiClient& client, const std::optional<std::string>& style_lang,
                          std::uint32_t attempt) {
    json message = json::object();
    message["attempt"] = attempt;
    message["device_id"] = client.device_id;
    message["ext_version"] = client.ext_version;
    message["mime"] = "audio/webm";
    message["style_lang"] = optional_text(style_lang);
    message["token"] = optional_text(client.token);
    message["type"] = "start";
    message["ui_lang"] = client.ui_lang;
    return compact(message);
}

// bytes is the audio sent on this connection at the moment the pause was marked.
std::string speculate_message(std::uint64_t bytes) {
    json message = json::object();
    message["bytes"] = bytes;
    message["type"] = "speculate";
    return compact(message);
}

// speculated_bytes is left out when absent rather than sent as null; bytes is the audio sent on
// the current connection, which after a replay counts from the first byte again.
std::string end_message(std::uint64_t bytes, const std::string& key, std::optional<std::uint64_t> speculated) {
    json message = json::object();
    message["bytes"] = bytes;
    message["idempotency_key"] = key;
    if (speculated) message["speculated_bytes"] = *speculated;
    message["type"] = "end";
    return compact(message);
}

std::string abort_message() { return R"({"type":"abort"})"; }

// A missing key, a negative number, a float or a non-number all give nullopt; for example, -5 and
// 2.0 both yield nothing.
std::optional<std::uint64_t> non_negative_integer(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// The parse of one server text message; only the fields that belong to its type are filled.
struct ServerMessage {
    enum class Type { Ack, Result, Error, Other };
    Type type = Type::Other;
    std::uint64_t ack_bytes = 0;
    StreamResult result;
    std::string code;
};

// A message that is not JSON, or is nested too deep to be read safely, is of
// no known type and is passed over.
ServerMessage parse_server_message(const std::string& text) {
    ServerMessage out;
    auto value = parse_bounded_json(text);
    if (!value.is_object()) return out;
    auto type = value.find("type");
    if (type == value.end() || !type->is_string()) return out;
    const auto& name = type->get_ref<const std::string&>();
    if (name == "ack") {
        out.type = ServerMessage::Type::Ack;
        // An ack without a usable count reads as 0, which cannot move acked_bytes back because
        // stream_on_ack keeps the maximum.
        out.ack_bytes = non_negative_integer(value, "bytes").value_or(0);
    } else if (name == "result") {
        out.type = ServerMessage::Type::Result;
        // A status that cannot be an HTTP status is a server fault, not a
        // status to be cut down to 16 bits (65736 would become 200).
        auto status = non_negative_integer(value, "status");
        // A missing or negative status also becomes 500, and a missing or non-string body leaves
        // the body empty.
        out.result.status = status && *status <= std::numeric_limits<std::uint16_t>::max()
                                ? static_cast<std::uint16_t>(*status)
                                : std::uint16_t{500};
        auto body = value.find("body");
        if (body != value.end() && body->is_string()) out.result.body = body->get<std::string>();
    } else if (name == "error") {
        out.type = ServerMessage::Type::Error;
        auto code = value.find("code");
        // An error without a string code is reported as "server: error".
        out.code = code != value.end() && code->is_string() ? code->get<std::string>() : "error";
    }
    return out;
}

StreamOutcome failure(std::string text) { return std::unexpected(std::move(text)); }

class Session {
public:
    // Keeps references to every argument and to the timing and clock of shared, so all of them
    // must outlive run().
    Session(const ApiClient& client, const std::optional<std::string>& style_lang, Receiver<StreamCommand>& commands,
            StreamShared& shared)
        : client_(client),
          style_lang_(style_lang),
          commands_(commands),
          shared_(shared),
          timing_(shared.timing),
          clock_(*shared.clock) {
        auto [tx, rx] = make_channel<ConnectReport>();
        connect_tx_ = std::move(tx);
        connect_rx_ = std::move(rx);
    }

    // Each pass connects, opens and streams; a Connect answer from opened_connection or
    // streaming_phase starts the next pass with the same kept chunks and counters.
    StreamOutcome run() {
        for (;;) {
            if (connection_phase() == Next::End) break;
            auto next = opened_connection();
            if (next == Next::Connect) continue;
            if (next == Next::End) break;
            if (streaming_phase() == Next::End) break;
        }
        // After a result or the peer's Close the closing handshake is due;
        // it finishes on its own thread so the outcome is not held up by a
        // peer that is slow to answer. Otherwise the TCP connection just
        // closes; a Close frame went out only where one was due.
        if (state_.socket && (outcome_->has_value() || state_.socket->peer_closed())) {
            close_in_background(std::move(state_.socket), timing_.close_limit);
        }
        // A socket not handed to the closing thread is dropped here, which closes its TCP
        // connection with no further Close frame.
        state_.socket.reset();
        return std::move(*outcome_);
    }

private:
    enum class Next { Connect, Stream, End };

    // The only place the outcome is set; every Next::End comes from here, so run() always finds
    // outcome_ filled.
    Next end_with(StreamOutcome outcome) {
        outcome_ = std::move(outcome);
        return Next::End;
    }

    // The replay chunks and counters stay; dropping the socket closes this connection before the
    // next connection_phase.
    Next reconnect(std::string error) {
        state_.last_error = std::move(error);
        state_.socket.reset();
        return Next::Connect;
    }

    // spawn_stream_connect raises attempts and in_flight itself, before the thread runs.
    void spawn() { spawn_stream_connect(client_, connect_tx_, state_.attempts, state_.in_flight, timing_); }

    // Runs at the start of each connect round, so stall detection starts fresh with max_ack_delay
    // at zero; the error is published only once an attempt has been made, so before the first one
    // shared.last_error keeps its prior value.
    void reset_connection_fields() {
        std::lock_guard guard(shared_.lock);
        shared_.connected = false;
        shared_.acked_bytes = 0;
        shared_.stall_since.reset();
        shared_.all_acked_at.reset();
        shared_.unacked.clear();
        shared_.max_ack_delay = Clock::duration::zero();
        if (state_.attempts >= 1) shared_.last_error = state_.last_error;
    }

    // Ends with an open socket in state_.socket (Next::Stream) or with the
    // session's outcome (Next::End).
    Next connection_phase() {
        for (;;) {
            reset_connection_fields();
            // A new attempt starts only when none is running; an attempt still in flight from an
            // earlier round is waited for instead, and its socket is used if it opens.
            if (state_.in_flight == 0) {
                if (state_.attempts >= max_attempts) {
                    // Waits for End or Abort before failing, so commands sent in the meantime are
                    // consumed.
                    return end_with(fail_stream_session(commands_, state_.last_error));
                }
                // The pause comes between attempts only, never before the first one.
                if (state_.attempts >= 1) clock_.sleep_for(timing_.retry_pause);
                spawn();
            }
            // open_deadline bounds the wait for this round; connect_wait is only the interval
            // between checks for commands.
            auto deadline = clock_.now() + timing_.open_deadline;
            for (bool next_attempt = false; !next_attempt;) {
                auto report = connect_rx_.recv_timeout(timing_.connect_wait);
                if (report) {
                    // Each report, whether a socket or a failure, ends one in-flight attempt.
                    --state_.in_flight;
                    if (*report) {
                        state_.socket = std::move(**report);
                        return Next::Stream;
                    }
                    state_.last_error = "connect: " + report->error();
                    // Moving on to a new attempt waits until nothing else is in flight; while
                    // another attempt runs, its report is awaited instead.
                    if (state_.in_flight == 0) {
                        // With an End already held there is no retry: the stream fails as soon as
                        // no attempt is left running.
                        if (state_.held_end) return end_with(failure(state_.last_error));
                        next_attempt = true;
                        continue;
                    }
                } else if (report.error() == RecvError::Disconnected) {
                    return end_with(failure("connect"));
                }

                // Once an End is held, later commands stay untouched in the channel.
                if (!state_.held_end) {
                    if (auto ended = take_commands_while_connecting()) return end_with(std::move(*ended));
                }

                // When the deadline passes, a second attempt is started beside the slow one, never
                // more than two at once, up to max_attempts. The deadline then restarts; for
                // example, with an open_deadline of 5 s, a hung first attempt gets a parallel
                // second one after 5 s.
                if (clock_.now() > deadline) {
                    state_.last_error = "open_timeout";
                    if (state_.held_end) return end_with(failure("open_timeout"));
                    if (state_.in_flight <= 1 && state_.attempts < max_attempts) spawn();
                    deadline = clock_.now() + timing_.open_deadline;
                }
            }
        }
    }

    // Nothing is sent while connecting: audio is kept for the replay and
    // speculation points are forgotten.
    std::optional<StreamOutcome> take_commands_while_connecting() {
        // Takes only what is already queued, without waiting, so the connect loop keeps its own
        // pacing.
        while (auto command = commands_.try_recv()) {
            if (auto* audio = std::get_if<StreamCommand::Audio>(&command->value)) {
                // Audio is only stored here; opened_connection sends it in the replay.
                state_.chunks.push_back(std::move(audio->bytes));
            } else if (auto* end = std::get_if<StreamCommand::End>(&command->value)) {
                // Only the first attempt may still open in time for a held End;
                // a later one means the stream has already failed once.
                if (state_.attempts != 1) return failure(state_.last_error);
                // The End is held, not sent: opened_connection sends it after the replay without
                // speculated_bytes, and any commands behind it stay in the channel.
                state_.held_end = std::move(end->idempotency_key);
                return std::nullopt;
            } else if (std::holds_alternative<StreamCommand::Abort>(command->value)) {
                return failure("aborted");
            }
        }
        return std::nullopt;
    }

    Next opened_connection() {
        auto& socket = *state_.socket;
        // The start message goes first on every connection, before any audio.
        if (auto sent = socket.send_text(start_message(client_, style_lang_, state_.attempts), timing_.send_limit);
            !sent) {
            return reconnect("send: " + sent.error());
        }
        // sent_bytes starts again from zero because the replay resends the stream from its first
        // byte; for example, after chunks of 100 and 60 bytes it is 160 again once the replay is
        // done.
        state_.sent_bytes = 0;
        for (const auto& chunk : state_.chunks) {
            if (auto sent = socket.send_binary(chunk, timing_.send_limit); !sent) return reconnect("send: " + sent.error());
            state_.sent_bytes += chunk.size();
            // Each replayed chunk records its own end offset, so later acks retire them one by one
            // and ack delays are measured per chunk.
            std::lock_guard guard(shared_.lock);
            stream_record_sent(shared_, state_.sent_bytes);
        }
        {
            std::lock_guard guard(shared_.lock);
            // connected is set only after the replay, and the old connection error is cleared at
            // the same time.
            shared_.connected = true;
            shared_.last_error.reset();
        }
        if (state_.held_end) {
            auto sent = socket.send_text(end_message(state_.sent_bytes, *state_.held_end, std::nullopt), timing_.send_limit);
            // A failed send of the held End ends the stream instead of reconnecting.
            if (!sent) return end_with(failure("send: " + sent.error()));
            return end_with(read_stream_result(socket, shared_, state_.sent_bytes));
        }
        return Next::Stream;
    }

    // Reads what has arrived; a failure text when the connection cannot go on.
    std::optional<std::string> poll() {
        auto& socket = *state_.socket;
        for (;;) {
            auto message = socket.read(timing_.poll_read);
            if (!message) {
                // A time-out is the normal end of a poll, not a failure.
                if (message.error().timed_out) return std::nullopt;
                return "read: " + message.error().text;
            }
            // A peer Close is treated like a broken connection, so streaming_phase reconnects.
            if (message->kind == SocketMessage::Kind::Close) return std::string("closed");
            if (message->kind != SocketMessage::Kind::Text) continue;
            auto parsed = parse_server_message(message->data);
            if (parsed.type == ServerMessage::Type::Ack) {
                std::lock_guard guard(shared_.lock);
                // sent_bytes lets stream_on_ack tell whether everything sent is now acknowledged.
                stream_on_ack(shared_, parsed.ack_bytes, state_.sent_bytes);
            } else if (parsed.type == ServerMessage::Type::Error) {
                // Only an error message stops streaming; results and unknown types seen here are
                // passed over.
                return "server: " + parsed.code;
            }
        }
    }

    // Each turn polls incoming messages, checks for a stall, then waits up to command_wait for one
    // command, so acks are read between commands even when none arrive.
    Next streaming_phase() {
        for (;;) {
            if (auto failed = poll()) {
                if (failed->starts_with("server:")) {
                    // The service has given the stream up: its connection is
                    // let go now rather than held until the person stops.
                    state_.socket.reset();
                    // With the socket already dropped, run() starts no Close handshake;
                    // fail_stream_session still waits for End or Abort.
                    return end_with(fail_stream_session(commands_, std::move(*failed)));
                }
                // Read errors and a peer Close lead to a new connection and a full replay.
                return reconnect(std::move(*failed));
            }
            bool stalled;
            {
                std::lock_guard guard(shared_.lock);
                stalled = stream_is_stalled(shared_);
            }
            // A stall drops this connection and replays everything on a new one.
            if (stalled) return reconnect("no_ack");

            auto command = commands_.recv_timeout(timing_.command_wait);
            if (!command) {
                // The sending side is gone, so no End can come.
                if (command.error() == RecvError::Disconnected) return end_with(failure("stream dropped"));
                continue;
            }
            auto& socket = *state_.socket;
            if (auto* audio = std::get_if<StreamCommand::Audio>(&command->value)) {
                // The chunk is stored before it is sent, so after a failed send the replay on the
                // next connection delivers it.
                state_.chunks.push_back(std::move(audio->bytes));
                const auto& chunk = state_.chunks.back();
                if (auto sent = socket.send_binary(chunk, timing_.send_limit); !sent) {
                    return reconnect("send: " + sent.error());
                }
                state_.sent_bytes += chunk.size();
                std::lock_guard guard(shared_.lock);
                stream_record_sent(shared_, state_.sent_bytes);
            } else if (std::holds_alternative<StreamCommand::Speculate>(command->value)) {
                (void)socket.send_text(speculate_message(state_.sent_bytes), timing_.send_limit);
            } else if (auto* end = std::get_if<StreamCommand::End>(&command->value)) {
                // speculated_bytes goes out as the caller gave it, unlike a held End.
                auto sent = socket.send_text(end_message(state_.sent_bytes, end->idempotency_key, end->speculated_bytes),
                                             timing_.send_limit);
                // A failed End send is final; no reconnect follows.
                if (!sent) return end_with(failure("send: " + sent.error()));
                return end_with(read_stream_result(socket, shared_, state_.sent_bytes));
            } else {
                (void)socket.send_text(abort_message(), timing_.send_limit);
                // The abort text's send result is ignored; the connection is closed here within
                // close_limit either way.
                socket.close(timing_.close_limit);
                return end_with(failure("aborted"));
            }
        }
    }

    const ApiClient& client_;
    const std::optional<std::string>& style_lang_;
    Receiver<StreamCommand>& commands_;
    StreamShared& shared_;
    const StreamTiming& timing_;
    Clock& clock_;
    // Outlives each connection and carries the replay chunks and attempt counts across reconnects.
    StreamSessionState state_;
    // The session keeps a sender of its own and hands copies to each attempt thread.
    Sender<ConnectReport> connect_tx_;
    Receiver<ConnectReport> connect_rx_;
    std::optional<StreamOutcome> outcome_;
};

}  // namespace

// give_up_at is measured on the clock of shared.
StreamOutcome read_stream_result(StreamSocket& socket, StreamShared& shared, std::uint64_t sent_bytes) {
    auto& clock = *shared.clock;
    const auto& timing = shared.timing;
    // Each message restarts the silence limit, so acks alone could keep this
    // going for ever; the whole wait is capped as well.
    auto give_up_at = clock.now() + timing.result_limit;
    for (;;) {
        auto left = give_up_at - clock.now();
        if (left <= Clock::duration::zero()) return failure("read: no result in time");
        // Each read waits for the silence limit or for what is left of the cap, whichever is
        // shorter.
        auto message = socket.read(std::min<Clock::duration>(timing.result_read, left));
        if (!message) {
            if (!message.error().timed_out) return failure("read: " + message.error().text);
            // Tells the two time-outs apart. For example, with result_read at 20 s, result_limit
            // at 60 s and 10 s left, the read waits 10 s and ends as "no result in time", not as a
            // silence time-out.
            if (timing.result_read < left) return failure("read: timed out");
            return failure("read: no result in time");
        }
        if (message->kind == SocketMessage::Kind::Close) return failure("closed");
        if (message->kind != SocketMessage::Kind::Text) continue;
        auto parsed = parse_server_message(message->data);
        switch (parsed.type) {
            case ServerMessage::Type::Ack: {
                std::lock_guard guard(shared.lock);
                // Acks can still arrive after "end" and keep updating the shared state.
                stream_on_ack(shared, parsed.ack_bytes, sent_bytes);
                break;
            }
            case ServerMessage::Type::Error:
                return failure("server: " + parsed.code);
            case ServerMessage::Type::Result:
                // The caller closes the connection; the result is not held
                // back for the closing handshake.
                return std::move(parsed.result);
            case ServerMessage::Type::Other:
                break;
        }
    }
}

StreamOutcome fail_stream_session(Receiver<StreamCommand>& commands, std::string text) {
    while (auto command = commands.recv()) {
        if (std::holds_alternative<StreamCommand::End>(command->value) ||
            std::holds_alternative<StreamCommand::Abort>(command->value)) {
            break;
        }
    }
    return failure(std::move(text));
}

StreamOutcome run_stream_session(const ApiClient& client, const std::optional<std::string>& style_lang,
                                 Receiver<StreamCommand>& commands, const std::shared_ptr<StreamShared>& shared) {
    // The session borrows *shared for the call, and the caller's shared_ptr keeps it alive
    // throughout.
    return Session(client, style_lang, commands, *shared).run();
}

StreamOutcome stream_worker_main(ApiClient client, std::optional<std::string> style_lang,
                                 Receiver<StreamCommand> commands, std::shared_ptr<StreamShared> shared) {
    // Takes its arguments by value, so the thread depends on nothing from the thread that spawned
    // it; the shared_ptr keeps the ack state alive for the other threads that read it.
    return run_stream_session(client, style_lang, commands, shared);
}

}  // namespace orlavine::core
