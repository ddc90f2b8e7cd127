#pragma once
// One stream session: connects (with retries), sends the audio as it comes,
// watches the acknowledgements, reconnects and resends everything from the
// first byte when a connection breaks or stalls, then sends "end" and reads
// the result. It runs on the stream worker thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api/api_client.h"
#include "core/lib/channel.h"
#include "core/stream/stream_command.h"
#include "core/stream/stream_shared.h"
#include "core/stream/stream_socket.h"

namespace orlavine::core {

struct StreamResult {
    std::uint16_t status = 0;
    std::string body;  // the transcription answer as JSON text
    bool operator==(const StreamResult&) const = default;
};

// The stream's final answer or its failure text.
using StreamOutcome = std::expected<StreamResult, std::string>;

struct StreamSessionState {
    std::uint32_t attempts = 0;
    std::uint32_t in_flight = 0;
    std::string last_error = "open_timeout";
    std::vector<std::vector<std::uint8_t>> chunks;  // every chunk of the stream, kept for replay
    std::optional<std::string> held_end;            // idempotency key of an End held while first connecting
    std::uint64_t sent_bytes = 0;                   // audio bytes sent on the current connection
    std::unique_ptr<StreamSocket> socket;
};

// Runs the whole stream; timing and clock are those of `shared`.
StreamOutcome run_stream_session(const ApiClient& client, const std::optional<std::string>& style_lang,
                                 Receiver<StreamCommand>& commands, const std::shared_ptr<StreamShared>& shared);

// The body of the stream worker thread.
StreamOutcome stream_worker_main(ApiClient client, std::optional<std::string> style_lang,
                                 Receiver<StreamCommand> commands, std::shared_ptr<StreamShared> shared);

// Reads messages after "end" until the outcome is known. Each read waits at
// most `result_read`; the whole wait is capped at `result_limit`. The socket
// is left open after a result: closing it is the caller's part.
StreamOutcome read_stream_result(StreamSocket& socket, StreamShared& shared, std::uint64_t sent_bytes);

// A stream that cannot go on: discards commands until End or Abort has been
// taken or the channel has closed, then fails with the text.
StreamOutcome fail_stream_session(Receiver<StreamCommand>& commands, std::string text);

}  // namespace orlavine::core
