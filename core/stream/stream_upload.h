#pragma once
// The handle through which the recording worker drives one streamed upload.
// Every operation returns at once; the network work happens on the stream
// worker thread and, at the end, on the finish thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api/api_client.h"
#include "core/lib/channel.h"
#include "core/lib/clock.h"
#include "core/lib/spawn.h"
#include "core/stream/stream_command.h"
#include "core/stream/stream_session.h"
#include "core/stream/stream_shared.h"
#include "core/stream/stream_timing.h"

namespace orlavine::core {

// A thread whose result is an outcome. Joining yields "stream thread failed"
// when the body stopped on a fault instead of returning. Destroying it without
// joining lets the thread run on by itself.
class StreamWorker {
public:
    StreamWorker() = default;
    explicit StreamWorker(std::function<StreamOutcome()> body);
    StreamWorker(StreamWorker&&) noexcept = default;
    StreamWorker& operator=(StreamWorker&& other) noexcept;
    ~StreamWorker();

    StreamOutcome join();

private:
    JoinableThread thread_;
    std::shared_ptr<std::optional<StreamOutcome>> result_;
};

// Move-only. Dropping it without finish or abort releases it like
// abort_stream_upload, but without sending Abort.
struct StreamUpload {
    std::optional<std::uint64_t> speculated_bytes;
    Sender<StreamCommand> commands;
    std::shared_ptr<StreamShared> shared;
    StreamWorker worker;
    std::uint64_t bytes_sent = 0;
};

StreamUpload start_stream_upload(ApiClient client, std::optional<std::string> style_lang,
                                 Clock& clock = steady_clock(), StreamTiming timing = {});

// An empty chunk is dropped.
void stream_send_audio(StreamUpload& upload, std::vector<std::uint8_t> chunk);
void stream_speculate(StreamUpload& upload);
void clear_speculation(StreamUpload& upload);

// Gives the stream up; no outcome is delivered.
void abort_stream_upload(StreamUpload upload);

// Ends the stream: at once with "no_ack" when it is stalled, or with the
// failure it is reconnecting after; otherwise sends End and waits for the
// session's outcome. Blocks the calling (finish) thread only.
StreamOutcome finish_stream_upload(StreamUpload upload, std::string idempotency_key);

// The same, delivering the outcome on the recording worker's channel; dropped
// when nobody listens any more.
template <typename Message>
void finish_stream_upload(StreamUpload upload, std::string idempotency_key, const Sender<Message>& outcomes) {
    outcomes.send(Message(finish_stream_upload(std::move(upload), std::move(idempotency_key))));
}

}  // namespace orlavine::core
