#pragma once
// The per-recording worker: takes the microphone's blocks through the
// recording chain, streams the WebM bytes while the person speaks and keeps
// the whole recording; after the stop it encodes the tail, checks the
// microphone, drops recordings without speech, ends the stream, falls back
// to or hedges with a full upload, waits for the answer and hands it on.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/audio/recording_chain.h"
#include "core/lib/channel.h"
#include "core/lib/clock.h"
#include "desktop/dictation/dictation_command.h"
#include "desktop/dictation/dictation_ports.h"
#include "desktop/dictation/transcription.h"
#include "desktop/mic/input_level.h"
#include "desktop/mic/mic_check.h"

namespace orlavine::desktop {

// What the worker reads of the voice gate: the same view as the microphone test's.
using GateView = MicGateView;
GateView gate_view(const core::RecordingChain& chain);

// What the hedge test reads of the stream.
struct StreamProgress {
    bool stalled = false;
    bool connected = false;
    std::optional<Clock::time_point> all_acked_at = std::nullopt;
};

// The worker's side of the network: one streamed upload and at most one full
// upload beside it.
class UploadSide {
public:
    virtual ~UploadSide() = default;
    virtual void start_stream(std::optional<std::string> language) = 0;
    virtual void send_audio(std::vector<std::uint8_t> chunk) = 0;
    virtual bool speculated() = 0;  // the stream holds a speculation
    virtual void speculate() = 0;
    virtual void clear_speculation() = 0;
    // Gives the stream up (no outcome follows); a no-op once given up or finished.
    virtual void abort_stream() = 0;
    // Starts the finish thread, whose outcome goes to `outcomes`.
    virtual void finish_stream(std::string idempotency_key, Sender<UploadOutcome> outcomes) = 0;
    virtual StreamProgress progress() = 0;
    // Starts a full upload thread.
    virtual void start_full_upload(const UploadContext& context, std::string reason) = 0;
    // The upload again on the calling thread, after the stream's answer named
    // an unknown device.
    virtual UploadResult transcribe(const UploadContext& context) = 0;
};

// The streamed upload and full uploads of core/stream and transcription.
std::unique_ptr<UploadSide> service_upload_side(std::function<core::ApiClient()> client, Clock& clock,
                                                core::StreamTiming timing = {});

// Microphone-page notices shown recently, per device.
class MicNoticeLog {
public:
    // True (and remembered) when `device` had no notice within `interval`.
    bool admit(const std::string& device, Clock::time_point now, Clock::duration interval);

private:
    std::mutex lock_;
    std::vector<std::pair<std::string, Clock::time_point>> shown_;
};
MicNoticeLog& mic_notice_log();

struct WorkerTiming {
    Clock::duration outcome_poll = std::chrono::milliseconds(250);
    std::uint32_t speculation_silence_ms = 500;
    std::uint32_t max_speculations = 6;
    Clock::duration slow_notice_after = std::chrono::seconds(4);
    Clock::duration notice_interval = std::chrono::hours(24);
};

// How long the worker gives the stream before hedging: 3000 ms plus one
// millisecond per 240 bytes of the recording, at most 8000 ms.
std::chrono::milliseconds hedge_wait(std::size_t recording_bytes);
// The stream-fallback header made of a stream failure text.
std::string fallback_reason(std::string_view failure);
// Stores the gain under `device` when it is new or differs by 0.5 or more,
// making room among at most 20 names by dropping the first in byte order.
// Gives whether the map changed. A gain that is not finite is never stored.
bool write_back_gain(std::map<std::string, float>& gains, const std::string& device, float gain);

using StopInstant = std::optional<std::chrono::steady_clock::time_point>;

struct WorkerPorts {
    Clock* clock = &steady_clock();
    WorkerTiming timing;
    std::function<std::unique_ptr<UploadSide>()> upload;
    std::function<std::expected<core::RecordingChain, std::string>(std::uint32_t device_rate)> make_chain;
    std::function<std::vector<std::uint8_t>(core::RecordingChain&, std::span<const float>)> push;
    std::function<std::expected<std::vector<std::uint8_t>, std::string>(core::RecordingChain&)> finish;
    std::function<GateView(const core::RecordingChain&)> gate;
    // Waits for the next outcome at most the given time; none when nothing came.
    std::function<std::optional<UploadOutcome>(Receiver<UploadOutcome>&, Clock::duration)> receive;
    std::function<DictationOptions()> options;
    std::function<float(const std::string& device)> stored_gain;
    std::function<void(const std::string& device, float gain)> store_gain;
    std::function<bool()> setup_done;
    std::function<InputState()> input_state;
    // Starts a thread that sets the level (0..255).
    std::function<void(std::int32_t level)> apply_level;
    std::function<std::string(bool muted, const std::string& device)> mic_problem_title;
    std::function<std::string(std::string_view key)> translate;
    std::function<void(const std::string& title, const std::string& body)> notify;
    std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
    std::function<void(std::string page)> open_settings_page;
    std::function<void(DictationCommand)> send_command;
    std::function<std::string()> make_key;
    std::function<void(std::string_view label)> timing_log;
    MicNoticeLog* notices = &mic_notice_log();
    ResultHandoff result_handler;
};

// The running program's pieces; the result goes to `handoff`.
WorkerPorts default_worker_ports(ResultHandoff handoff);

void dictation_worker(WorkerInputs inputs, WorkerPorts& ports);
// Thread body.
void run_dictation_worker(WorkerInputs inputs, WorkerPorts ports);

}  // namespace orlavine::desktop
