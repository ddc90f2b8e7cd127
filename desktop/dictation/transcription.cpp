/*
 * Runs the dictation's full uploads and side requests. transcribe_recording gives each upload one
 * re-identification and second try; start_full_upload runs it on a detached thread that posts the
 * result to the worker's outcome channel, and retry_dictation runs it for each kept recording in
 * turn, stopping at the first one kept again. The warm-up and the timing report drop their
 * answers.
 */
#include "desktop/dictation/transcription.h"

#include "core/api/service_calls.h"
#include "core/api/transcribe_upload.h"
#include "core/lib/spawn.h"
#include "desktop/base/api_client_builder.h"
#include "desktop/base/state.h"

namespace orlavine::desktop {

DictationOptions dictation_options() {
    std::string language = app_state().current_settings.lock()->language;
    // The setting "unknown" sends no language: the default options have none.
    if (language == "unknown") return {};
    return DictationOptions{.language = std::move(language)};
}

bool names_unknown_device(const UploadResult& result) {
    if (result) return false;
    const auto* server = result.error().as_server();
    // A success, or an error without a server answer, never counts.
    return server && server->code == "unknown_device";
}

UploadResult transcribe_recording(const core::ApiClient& client, const std::vector<std::uint8_t>& recording,
                                  const std::optional<std::string>& language, const std::string& idempotency_key,
                                  const std::optional<std::string>& fallback_reason, const core::ApiTiming& timing) {
    auto result = core::transcribe_upload(client, recording, language, idempotency_key, fallback_reason, timing);
    if (!names_unknown_device(result)) return result;
    // The service lost track of this installation: introduce it once more and
    // try again once; whatever that gives stands.
    (void)core::post_identify(client, timing);
    return core::transcribe_upload(client, recording, language, idempotency_key, fallback_reason, timing);
}

UploadResult transcribe_recording(const std::vector<std::uint8_t>& recording,
                                  const std::optional<std::string>& language, const std::string& idempotency_key,
                                  const std::optional<std::string>& fallback_reason) {
    return transcribe_recording(api_client(), recording, language, idempotency_key, fallback_reason);
}

void run_full_upload(FullUploadJob job) {
    const auto& context = job.context;
    // One empty vector for the whole program, so a context without a recording still has something
    // to pass.
    static const std::vector<std::uint8_t> nothing;
    const auto& recording = context.recording ? *context.recording : nothing;
    // Without a factory in the context the installation's client is used; either way it is built
    // on this thread.
    auto client = context.client ? context.client() : api_client();
    auto result = transcribe_recording(client, recording, context.language, context.idempotency_key,
                                       job.fallback_reason);
    // False once the worker has its final outcome: the result is dropped.
    (void)context.outcomes.send(UploadOutcome(std::move(result)));
}

void start_full_upload(const UploadContext& context, std::string fallback_reason) {
    FullUploadJob job{.context = context, .fallback_reason = std::move(fallback_reason)};
    spawn_detached("full upload", [job = std::move(job)]() mutable { run_full_upload(std::move(job)); });
}

void retry_dictation(std::vector<UnsentRecording> recordings, const RetryHandoff& handoff) {
    retry_dictation(std::move(recordings), handoff, api_client());
}

void retry_dictation(std::vector<UnsentRecording> recordings, const RetryHandoff& handoff,
                     const core::ApiClient& client) {
    // The settings are read once for the whole retry.
    auto options = dictation_options();
    auto next = recordings.begin();
    while (next != recordings.end()) {
        // The iterator moves on before the handoff, so after a break `next` is the first recording
        // not yet sent.
        UnsentRecording& recording = *next++;
        auto result =
            transcribe_recording(client, recording.audio, options.language, recording.idempotency_key, std::nullopt);
        // Kept again: the service cannot take recordings now, so the later
        // ones wait behind it in their order rather than fail one by one.
        if (handoff(std::move(result), std::move(recording.audio), std::move(recording.idempotency_key))) break;
    }
    // Those left are kept again unsent, in their order, after the one the handoff just kept.
    for (; next != recordings.end(); ++next) keep_unsent_recording(std::move(*next));
}

void warm_up_service(const core::ApiClient& client) {
    (void)core::get_bare(client, "/v1/warmup", std::chrono::seconds(5));
}

void warm_up_service() { warm_up_service(api_client()); }

nlohmann::json timing_report_body(const TimingReport& report) {
    nlohmann::json body = nlohmann::json::object();
    body["e2e_ms"] = report.e2e_ms;
    body["idempotency_key"] = report.idempotency_key;
    // A missing id is sent as JSON null, e.g.
    // {"e2e_ms":850,"idempotency_key":"k1","transcription_id":null}.
    body["transcription_id"] = report.transcription_id ? nlohmann::json(*report.transcription_id) : nlohmann::json();
    return body;
}

void report_timing(const core::ApiClient& client, const TimingReport& report) {
    (void)core::post_json(client, "/v1/transcribe/timing", timing_report_body(report));
}

void report_timing(TimingReport report) { report_timing(api_client(), report); }

}  // namespace orlavine::desktop
