/*
 * Runs one streamed upload on a worker thread and gives the recording side calls that return at
 * once. The caller's StreamUpload holds the command sender, a running byte count and the shared
 * record. Audio, speculate, end and abort travel to the worker as commands over the channel, while
 * the byte and stall fields of the shared record are written here under its lock.
 * finish_stream_upload is the only call that waits: it either gives up at once from the shared
 * record or sends End and joins the worker for its outcome.
 */
#include "core/stream/stream_upload.h"

#include "core/stream/stream_connect.h"

namespace orlavine::core {

StreamWorker::StreamWorker(std::function<StreamOutcome()> body)
    : result_(std::make_shared<std::optional<StreamOutcome>>()) {
    // The result lives in a record shared with the thread, so it stays valid even if this
    // StreamWorker is moved or dropped before the thread ends.
    thread_ = spawn_joinable("stream worker", [body = std::move(body), result = result_, mark = StreamThreadMark()] {
        // A fault leaves the result empty, which the join reports.
        try {
            *result = body();
        } catch (...) {
        }
    });
}

StreamWorker& StreamWorker::operator=(StreamWorker&& other) noexcept {
    if (this != &other) {
        thread_ = std::move(other.thread_);  // lets a thread of ours run on
        result_ = std::move(other.result_);
    }
    return *this;
}

StreamWorker::~StreamWorker() = default;

StreamOutcome StreamWorker::join() {
    if (!thread_.joinable()) return std::unexpected(std::string("stream thread failed"));
    thread_.join();
    if (!*result_) return std::unexpected(std::string("stream thread failed"));
    return std::move(**result_);
}

StreamUpload start_stream_upload(ApiClient client, std::optional<std::string> style_lang, Clock& clock,
                                 StreamTiming timing) {
    auto shared = std::make_shared<StreamShared>(clock, timing);
    auto [commands, receiver] = make_channel<StreamCommand>();
    StreamUpload upload;
    upload.commands = std::move(commands);
    upload.shared = shared;
    upload.worker = StreamWorker(
        [client = std::move(client), style_lang = std::move(style_lang), receiver = std::make_shared<Receiver<StreamCommand>>(std::move(receiver)), shared]() mutable {
            return stream_worker_main(std::move(client), std::move(style_lang), std::move(*receiver), std::move(shared));
        });
    return upload;
}

void stream_send_audio(StreamUpload& upload, std::vector<std::uint8_t> chunk) {
    if (chunk.empty()) return;
    upload.bytes_sent += chunk.size();
    {
        auto& shared = *upload.shared;
        std::lock_guard guard(shared.lock);
        // queued_bytes is the running total, not the chunk size: after chunks of 3200 and 1600
        // bytes it is 4800.
        shared.queued_bytes = upload.bytes_sent;
        shared.all_acked_at.reset();
        // The stall clock starts only at the first unacknowledged chunk while connected; later
        // chunks keep that earlier start.
        if (shared.connected && !shared.stall_since) shared.stall_since = shared.clock->now();
    }
    upload.commands.send(StreamCommand{StreamCommand::Audio{std::move(chunk)}});
}

void stream_speculate(StreamUpload& upload) {
    // Repeat calls with no new audio send no second Speculate; clear_speculation lets the same
    // count be sent again.
    if (upload.bytes_sent == 0 || upload.speculated_bytes == upload.bytes_sent) return;
    upload.speculated_bytes = upload.bytes_sent;
    upload.commands.send(StreamCommand{StreamCommand::Speculate{}});
}

void clear_speculation(StreamUpload& upload) { upload.speculated_bytes.reset(); }

void abort_stream_upload(StreamUpload upload) {
    upload.commands.send(StreamCommand{StreamCommand::Abort{}});
    // Leaving scope drops the sender and the shared record and lets the
    // worker run on to its end unjoined.
}

StreamOutcome finish_stream_upload(StreamUpload upload, std::string idempotency_key) {
    std::optional<std::string> give_up;
    {
        auto& shared = *upload.shared;
        std::lock_guard guard(shared.lock);
        if (stream_is_stalled(shared)) {
            give_up = "no_ack";
        } else if (!shared.connected && shared.last_error) {
            give_up = *shared.last_error;
        }
    }
    if (give_up) {
        // Giving up still tells the worker to stop; the worker is left unjoined when upload goes
        // out of scope.
        upload.commands.send(StreamCommand{StreamCommand::Abort{}});
        return std::unexpected(std::move(*give_up));
    }
    upload.commands.send(StreamCommand{StreamCommand::End{upload.speculated_bytes, std::move(idempotency_key)}});
    return upload.worker.join();
}

}  // namespace orlavine::core
