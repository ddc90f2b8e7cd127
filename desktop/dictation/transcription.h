#pragma once
// The dictation's own service requests beside the stream: the options read
// from the settings, the full upload of a finished recording (fallback, hedge
// and retry) with its one re-identification, the warm-up, and the timing
// report.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/api_client.h"
#include "core/api/api_error.h"
#include "core/api/records.h"
#include "core/lib/channel.h"
#include "core/stream/stream_session.h"
#include "desktop/dictation/dictation_values.h"

namespace orlavine::desktop {

struct DictationOptions {
    std::optional<std::string> language;  // sent as "style_lang"
};

// `language` under the settings lock; none when it is "unknown".
DictationOptions dictation_options();

// What a full upload gives.
using UploadResult = std::expected<core::TranscriptReply, core::ApiError>;

// One message on the worker's outcome channel: the stream's outcome or a
// full upload's result.
struct UploadOutcome {
    std::variant<core::StreamOutcome, UploadResult> value;
    explicit UploadOutcome(core::StreamOutcome stream) : value(std::move(stream)) {}
    explicit UploadOutcome(UploadResult upload) : value(std::move(upload)) {}
};

using Recording = std::shared_ptr<const std::vector<std::uint8_t>>;

// True when the service answered that it does not know this installation.
bool names_unknown_device(const UploadResult& result);

// The full upload with one re-identification: a service error with the code
// "unknown_device" is answered with one identify request (whose result is
// dropped) and one more upload, whose result stands.
UploadResult transcribe_recording(const core::ApiClient& client, const std::vector<std::uint8_t>& recording,
                                  const std::optional<std::string>& language, const std::string& idempotency_key,
                                  const std::optional<std::string>& fallback_reason,
                                  const core::ApiTiming& timing = {});
// The same with this installation's client.
UploadResult transcribe_recording(const std::vector<std::uint8_t>& recording,
                                  const std::optional<std::string>& language, const std::string& idempotency_key,
                                  const std::optional<std::string>& fallback_reason);

// What a full upload needs from the worker; each copy holds a sender.
struct UploadContext {
    Sender<UploadOutcome> outcomes;
    Recording recording;
    std::optional<std::string> language;
    std::string idempotency_key;
    // Builds the client on the upload's thread (the installation's by default).
    std::function<core::ApiClient()> client;
};

struct FullUploadJob {
    UploadContext context;
    std::string fallback_reason;
};

// Thread body: the upload's result goes to the worker, or nowhere when the
// worker no longer listens.
void run_full_upload(FullUploadJob job);
// Starts run_full_upload on its own thread with copies of everything.
void start_full_upload(const UploadContext& context, std::string fallback_reason);

// What the worker hands to the result handler: the final outcome, the whole
// recording, its key and the stop instant (none for a retry).
using ResultHandoff = std::function<void(UploadResult outcome, std::vector<std::uint8_t> recording,
                                         std::string idempotency_key,
                                         std::optional<std::chrono::steady_clock::time_point> stop)>;

// What a retried recording's outcome becomes; true when the recording was
// kept again because the service cannot take it now.
using RetryHandoff =
    std::function<bool(UploadResult outcome, std::vector<std::uint8_t> recording, std::string idempotency_key)>;

// Thread body of a retry: the kept recordings uploaded again oldest first,
// each with its own key, each result handed to `handoff` as it arrives. Once
// one is kept again, the ones after it are kept behind it unsent.
void retry_dictation(std::vector<UnsentRecording> recordings, const RetryHandoff& handoff);
void retry_dictation(std::vector<UnsentRecording> recordings, const RetryHandoff& handoff,
                     const core::ApiClient& client);

// Thread body: GET "/v1/warmup" with only the User-Agent, 5 s; the answer and
// any failure are dropped.
void warm_up_service(const core::ApiClient& client);
void warm_up_service();

struct TimingReport {
    std::optional<std::int64_t> transcription_id;
    std::string idempotency_key;
    std::uint64_t e2e_ms = 0;
};

nlohmann::json timing_report_body(const TimingReport& report);
// Thread body: POST "/v1/transcribe/timing"; the answer and any failure are
// dropped.
void report_timing(const core::ApiClient& client, const TimingReport& report);
void report_timing(TimingReport report);

}  // namespace orlavine::desktop
