/*
 * Runs one recording from the microphone's blocks to a result. ServiceUploadSide connects the core
 * stream-upload calls to the UploadSide interface, and WorkerPorts supplies every other effect.
 * dictation_worker feeds each block through the recording chain, streams the encoded bytes and
 * asks for speculative text during pauses after speech. After the stop it encodes the tail, checks
 * the microphone, drops a recording without speech and hands the stream to a finish thread.
 * wait_for_outcome then reads one channel that both the stream and any full upload feed, and
 * hedges when the stream is slow. default_worker_ports wires all of this to the running program.
 */
#include "desktop/dictation/recording_worker.h"

#include <algorithm>
#include <cmath>

#include "core/api/random_id.h"
#include "core/api/records.h"
#include "core/audio/capture_stats.h"
#include "core/lib/diag.h"
#include "core/lib/spawn.h"
#include "core/stream/stream_upload.h"
#include "desktop/base/api_client_builder.h"
#include "desktop/base/data_files.h"
#include "desktop/base/events.h"
#include "desktop/base/i18n.h"
#include "desktop/base/state.h"
#include "desktop/dictation/dictation_controller.h"
#include "desktop/dictation/timing_log.h"
#include "desktop/mic/mic_state.h"
#include "desktop/system/notifications.h"
#include "desktop/windows/settings_window.h"

namespace orlavine::desktop {

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The most devices write_back_gain keeps a gain for; a new device beyond this evicts the entry
// with the smallest key.
constexpr std::size_t kMaxGains = 20;
// Smaller changes are not written back, so a gain of 2.0 stays when 2.3 is measured but becomes
// 2.6 when 2.6 is measured.
constexpr float kGainDifference = 0.5F;

// Holds at most one stream in upload_, and every call is a no-op without one. shared_ outlives
// upload_, so progress() still reads the stream after finish_stream has moved it away.
class ServiceUploadSide final : public UploadSide {
public:
    ServiceUploadSide(std::function<core::ApiClient()> client, Clock& clock, core::StreamTiming timing)
        : client_(std::move(client)), clock_(clock), timing_(timing) {}

    // A second call replaces the held upload through emplace.
    void start_stream(std::optional<std::string> language) override {
        upload_.emplace(core::start_stream_upload(client_(), std::move(language), clock_, timing_));
        shared_ = upload_->shared;
    }
    void send_audio(Bytes chunk) override {
        if (upload_) core::stream_send_audio(*upload_, std::move(chunk));
    }
    bool speculated() override { return upload_ && upload_->speculated_bytes.has_value(); }
    void speculate() override {
        if (upload_) core::stream_speculate(*upload_);
    }
    void clear_speculation() override {
        if (upload_) core::clear_speculation(*upload_);
    }
    // Moving the upload out and resetting it makes a later abort or finish return at once.
    void abort_stream() override {
        if (!upload_) return;
        core::abort_stream_upload(std::move(*upload_));
        upload_.reset();
    }
    // The upload moves into a detached thread that reports through `outcomes`; from then on
    // send_audio, speculate and abort do nothing.
    void finish_stream(std::string key, Sender<UploadOutcome> outcomes) override {
        if (!upload_) return;
        spawn_detached("stream finish", [upload = std::move(*upload_), key = std::move(key),
                                         outcomes = std::move(outcomes)]() mutable {
            core::finish_stream_upload(std::move(upload), std::move(key), outcomes);
        });
        upload_.reset();
    }
    // Before any stream has started this returns all-false progress with no ack time, so no hedge
    // is triggered by a stall.
    StreamProgress progress() override {
        if (!shared_) return {};
        std::lock_guard guard(shared_->lock);
        return StreamProgress{.stalled = core::stream_is_stalled(*shared_),
                              .connected = shared_->connected,
                              .all_acked_at = shared_->all_acked_at};
    }
    // The worker builds its context with an empty client, so this side's own client factory is
    // filled in on that path.
    void start_full_upload(const UploadContext& context, std::string reason) override {
        UploadContext copy = context;
        if (!copy.client) copy.client = client_;
        desktop::start_full_upload(copy, std::move(reason));
    }
    // A context without recording bytes uploads an empty body instead of dereferencing null.
    UploadResult transcribe(const UploadContext& context) override {
        static const Bytes nothing;
        return transcribe_recording(client_(), context.recording ? *context.recording : nothing, context.language,
                                    context.idempotency_key, std::nullopt);
    }

private:
    std::function<core::ApiClient()> client_;
    Clock& clock_;
    core::StreamTiming timing_;
    std::optional<core::StreamUpload> upload_;
    std::shared_ptr<core::StreamShared> shared_;
};

// True only with a voice model, after speech, and once silence reaches the threshold: with the
// default 500 ms, 600 ms of silence qualifies and 400 ms does not.
bool pause_for_speculation(const GateView& gate, const WorkerTiming& timing) {
    return gate.has_model && gate.speech_heard && gate.silence_ms >= timing.speculation_silence_ms;
}

// A NaN or infinite stored gain becomes 0; finite values are clamped, so 35 gives 20 and -2 gives
// 0.
float usable_gain(float gain) { return std::isfinite(gain) ? std::clamp(gain, 0.0F, 20.0F) : 0.0F; }

// Ends a stopped recording that sends nothing: the controller hears it once.
void end_without_sending(UploadSide& upload, WorkerPorts& ports) {
    upload.abort_stream();
    ports.send_command(DictationCommand::Finished);
}

void notify_not_prepared(WorkerPorts& ports) {
    ports.notify(ports.translate("desktop.notify.failed"), ports.translate("desktop.notify.notPrepared"));
}

// A capture that is not silent clears a report stored for this device. A silent one stores the
// device and emits the event so open pages refresh. Outside setup, a notice follows: when speech
// was heard or no model judged it, it appears at most once per device per notice_interval.
// Otherwise it appears every time, together with the microphone-check page.
void check_microphone(const WorkerInputs& inputs, const core::CaptureStats& stats, const GateView& gate,
                      WorkerPorts& ports) {
    const std::string& device = inputs.device_name;
    if (!stats.silent) {
        if (load_reported_mic() == device) {
            store_reported_mic(std::nullopt);
            ports.emit("mic-problem", nullptr);
        }
        return;
    }
    store_reported_mic(device);
    ports.emit("mic-problem", nullptr);
    const bool muted = ports.input_state().muted.value_or(false);
    const std::string title = ports.mic_problem_title(muted, device);
    // During the setup the pages answer the event themselves.
    if (!ports.setup_done()) return;
    if (gate.speech_heard || !gate.has_model) {
        if (ports.notices->admit(device, ports.clock->now(), ports.timing.notice_interval)) {
            ports.notify(title, ports.translate("desktop.notify.micPageSee"));
        }
        return;
    }
    ports.notify(title, ports.translate("desktop.notify.micPageOpen"));
    ports.open_settings_page("microphone-check");
}

// The stream's success is final. Its failure starts a full upload unless one already runs. A
// failed full upload is held until the stream also fails and is returned only then. While nothing
// arrives and no full upload runs, a stalled stream hedges at once; after hedge_after, so does a
// disconnected stream or one acked 3 s earlier with no answer.
UploadResult wait_for_outcome(UploadSide& upload, Receiver<UploadOutcome>& outcomes, const UploadContext& context,
                              Clock::time_point stop_at, Clock::time_point handed_over, WorkerPorts& ports) {
    Clock& clock = *ports.clock;
    bool full_upload_started = false;
    bool stream_failed = false;
    bool slow_notice_shown = false;
    std::optional<core::ApiError> held_error;
    const auto hedge_after = hedge_wait(context.recording->size());

    for (;;) {
        auto arrived = ports.receive(outcomes, ports.timing.outcome_poll);
        if (arrived) {
            if (auto* stream = std::get_if<core::StreamOutcome>(&arrived->value)) {
                if (stream->has_value()) {
                    auto reply = core::transcript_reply((*stream)->status, (*stream)->body);
                    // Repeats the upload synchronously on this thread; its result is returned
                    // without waiting for anything else.
                    if (names_unknown_device(reply)) return upload.transcribe(context);
                    return reply;
                }
                diag("stream fell back to a full upload", stream->error());
                if (!full_upload_started) {
                    upload.start_full_upload(context, fallback_reason(stream->error()));
                    full_upload_started = true;
                } else if (held_error) {
                    return std::unexpected(std::move(*held_error));
                }
                stream_failed = true;
            } else {
                auto& result = std::get<UploadResult>(arrived->value);
                // Once the stream has failed, the full upload's result ends the wait whether it
                // succeeded or not.
                if (result || stream_failed) return std::move(result);
                held_error = std::move(result.error());
            }
        } else if (!full_upload_started) {
            auto progress = upload.progress();
            bool hedge = progress.stalled;
            const auto now = clock.now();
            if (!hedge && now - handed_over >= hedge_after) {
                hedge = !progress.connected || (progress.all_acked_at && now - *progress.all_acked_at >= 3s);
            }
            if (hedge) {
                diag_line("stream is slow, sending the full upload too");
                upload.start_full_upload(context, "hedged");
                full_upload_started = true;
            }
        }
        // Checked on every pass, so the notice appears about slow_notice_after past the stop even
        // while outcomes keep arriving.
        if (!slow_notice_shown && clock.now() - stop_at >= ports.timing.slow_notice_after) {
            ports.notify("Orlavine", ports.translate("indicator.slow"));
            slow_notice_shown = true;
        }
    }
}

}  // namespace

GateView gate_view(const core::RecordingChain& chain) { return mic_gate_view(chain.gate); }

std::unique_ptr<UploadSide> service_upload_side(std::function<core::ApiClient()> client, Clock& clock,
                                                core::StreamTiming timing) {
    return std::make_unique<ServiceUploadSide>(std::move(client), clock, timing);
}

// Entries older than `interval` are dropped first. With a 24 h interval, a device noticed 2 h ago
// is refused and one noticed 25 h ago is admitted and re-stamped.
bool MicNoticeLog::admit(const std::string& device, Clock::time_point now, Clock::duration interval) {
    std::lock_guard guard(lock_);
    std::erase_if(shown_, [&](const auto& entry) { return now - entry.second >= interval; });
    for (const auto& entry : shown_) {
        if (entry.first == device) return false;
    }
    shown_.emplace_back(device, now);
    return true;
}

MicNoticeLog& mic_notice_log() {
    static auto* log = new MicNoticeLog();  // never destroyed: threads may outlive main
    return *log;
}

// For example, 480,000 bytes add 2000 ms for 5000 ms in all; 1,200,000 bytes or more reach the cap
// of 8000 ms.
std::chrono::milliseconds hedge_wait(std::size_t recording_bytes) {
    return std::chrono::milliseconds(3000 + std::min<std::size_t>(recording_bytes / 240, 5000));
}

// Keeps the text before the first colon (all of it when there is none), trimmed, with spaces
// turned to underscores: "connect timed out: x" gives "connect_timed_out".
std::string fallback_reason(std::string_view failure) {
    std::string reason(trim_space(failure.substr(0, failure.find(':'))));
    std::replace(reason.begin(), reason.end(), ' ', '_');
    return reason;
}

// A stored value that is not finite is always overwritten. The stored gain is rounded to one
// decimal, so 2.64 is kept as 2.6. Eviction happens only for a device not yet present.
bool write_back_gain(std::map<std::string, float>& gains, const std::string& device, float gain) {
    if (!std::isfinite(gain) || device.empty()) return false;
    auto found = gains.find(device);
    if (found != gains.end() && std::isfinite(found->second) &&
        std::fabs(found->second - gain) < kGainDifference) {
        return false;
    }
    if (found == gains.end() && gains.size() >= kMaxGains) gains.erase(gains.begin());
    gains[device] = std::round(gain * 10.0F) / 10.0F;
    return true;
}

void dictation_worker(WorkerInputs inputs, WorkerPorts& ports) {
    Clock& clock = *ports.clock;
    const auto options = ports.options();
    // Read once per recording; it is used only for the capture statistics after the stop.
    const float gain = usable_gain(ports.stored_gain(inputs.device_name));

    auto chain = ports.make_chain(inputs.sample_rate);
    // Without a chain the blocks are never read. Only a stop that carries an instant produces the
    // notice and Finished; a stop without one, or a closed channel, ends quietly.
    if (!chain) {
        diag("encoder", chain.error());
        // The blocks queue up unread until the capture closes.
        auto stop = inputs.stop.recv();
        if (stop && *stop) {
            notify_not_prepared(ports);
            ports.send_command(DictationCommand::Finished);
        }
        return;
    }

    std::optional<std::int32_t> start_level;
    // Only the default device gets a starting level; the follower and the processor both start
    // from it, or from none.
    if (inputs.is_default_device) start_level = starting_input_level(ports.input_state());
    chain->processor.input_level = start_level;
    LevelFollower level(start_level, clock.now());

    auto upload = ports.upload();
    upload->start_stream(options.language);
    // Whatever bytes the chain holds at creation are streamed before the first block's output.
    upload->send_audio(chain->recording);

    std::uint32_t speculations = 0;
    while (auto block = inputs.blocks.recv()) {
        // After an encoder failure the loop keeps draining blocks without pushing them. The second
        // check catches a failure raised by this push, whose output is then dropped.
        if (chain->encoder_failure) continue;
        auto out = ports.push(*chain, *block);
        if (chain->encoder_failure) continue;
        upload->send_audio(std::move(out));
        if (auto applied = level.after_block(chain->processor.input_level, clock.now())) ports.apply_level(*applied);

        // Each pause after speech asks once for the text so far; it stays
        // valid only while the pause lasts.
        if (pause_for_speculation(ports.gate(*chain), ports.timing)) {
            // One speculation per pause, up to max_speculations (6 by default) per recording. The
            // chain's cut bytes are sent before the speculation request.
            if (!upload->speculated() && speculations < ports.timing.max_speculations) {
                upload->send_audio(core::recording_chain_cut_cluster(*chain));
                upload->speculate();
                ++speculations;
            }
        } else if (upload->speculated()) {
            upload->clear_speculation();
        }
    }

    // The stop is read only after the block channel closes. A missing stop, or one without an
    // instant, abandons the stream without sending Finished.
    auto stop = inputs.stop.recv();
    if (!stop || !*stop) {
        upload->abort_stream();
        return;
    }
    const auto stop_at = **stop;
    ports.timing_log("worker got the stop");
    if (chain->encoder_failure) {
        diag("encoder", *chain->encoder_failure);
        upload->abort_stream();
        notify_not_prepared(ports);
        ports.send_command(DictationCommand::Finished);
        return;
    }
    ports.timing_log("encoder finishing");
    // An encoder failure here ends without any notice, unlike the failure during the block loop.
    auto tail = ports.finish(*chain);
    if (!tail) {
        diag("encoder", tail.error());
        end_without_sending(*upload, ports);
        return;
    }
    upload->send_audio(std::move(*tail));
    ports.timing_log("encoder tail written");

    const GateView gate = ports.gate(*chain);
    const auto stats = core::capture_stats(gate.speech_windows, gate.has_model, chain->meter, gain);
    // Runs before the speech check, so a silent microphone is reported even for a recording that
    // is then dropped.
    check_microphone(inputs, stats, gate, ports);

    // Without a voice model, speech_heard is not consulted and the recording is always sent.
    if (gate.has_model && !gate.speech_heard) {
        ports.timing_log("no speech heard: nothing sent");
        ports.emit("dictation-silent", nullptr);
        end_without_sending(*upload, ports);
        return;
    }
    ports.timing_log("encoder finished");

    if (stats.speech_measured && !inputs.device_name.empty()) ports.store_gain(inputs.device_name, stats.gain);
    // Uses the gate after the tail was encoded, so a pause that ended in the final audio drops the
    // speculation.
    if (upload->speculated() && !pause_for_speculation(gate, ports.timing)) upload->clear_speculation();

    // The stream's finish thread and any full upload report through this one channel. They share
    // the idempotency key and the recording, which is moved out of the chain into shared read-only
    // bytes.
    auto [sender, receiver] = make_channel<UploadOutcome>();
    UploadContext context{
        .outcomes = std::move(sender),
        .recording = std::make_shared<const Bytes>(std::move(chain->recording)),
        .language = options.language,
        .idempotency_key = ports.make_key(),
        .client = {},
    };
    // Taken before the handover; hedge_wait is measured from this instant, while the slow notice
    // counts from the stop.
    const auto handed_over = clock.now();
    upload->finish_stream(context.idempotency_key, context.outcomes);

    auto outcome = wait_for_outcome(*upload, receiver, context, stop_at, handed_over, ports);
    ports.timing_log("answer received");
    ports.result_handler(std::move(outcome), *context.recording, context.idempotency_key, stop_at);
}

// Takes the ports by value, so the thread owns its copy for the whole recording.
void run_dictation_worker(WorkerInputs inputs, WorkerPorts ports) { dictation_worker(std::move(inputs), ports); }

WorkerPorts default_worker_ports(ResultHandoff handoff) {
    WorkerPorts ports;
    // Each recording gets a new upload side with the default stream timing.
    ports.upload = [] { return service_upload_side([] { return api_client(); }, steady_clock()); };
    ports.make_chain = [](std::uint32_t rate) { return core::recording_chain_new(rate, 1); };
    ports.push = [](core::RecordingChain& chain, std::span<const float> block) {
        return core::recording_chain_push(chain, block);
    };
    ports.finish = [](core::RecordingChain& chain) { return core::recording_chain_finish(chain); };
    ports.gate = gate_view;
    ports.receive = [](Receiver<UploadOutcome>& outcomes, Clock::duration wait) -> std::optional<UploadOutcome> {
        auto got = outcomes.recv_timeout(wait);
        if (!got) return std::nullopt;
        return std::move(*got);
    };
    ports.options = dictation_options;
    // A device without a stored gain reads as 0.
    ports.stored_gain = [](const std::string& device) {
        auto settings = app_state().current_settings.lock();
        auto found = settings->mic_gains.find(device);
        return found == settings->mic_gains.end() ? 0.0F : found->second;
    };
    ports.store_gain = [](const std::string& device, float gain) {
        // The settings change only when write_back_gain reports a change.
        update_settings([&](Settings& s) { return write_back_gain(s.mic_gains, device, gain); },
                        SettingsEvent::Quiet);
    };
    ports.setup_done = [] { return app_state().current_settings.lock()->setup_done; };
    ports.input_state = read_input_state;
    // Setting the level runs on its own thread, so the block loop does not wait for it.
    ports.apply_level = [](std::int32_t level) { spawn_detached("mic level", [level] { apply_mic_level(level); }); };
    ports.mic_problem_title = [](bool muted, const std::string& device) {
        return mic_problem_texts(muted, device).first;
    };
    ports.translate = [](std::string_view key) { return translate(key); };
    ports.notify = show_notification;
    ports.emit = [](std::string_view event, const nlohmann::json& payload) { emit_event(event, payload); };
    ports.open_settings_page = [](std::string page) { open_settings_page(std::move(page)); };
    ports.send_command = send_dictation_command;
    ports.make_key = [] { return core::random_id(16); };
    ports.timing_log = [](std::string_view label) { timing_log(label); };
    ports.result_handler = std::move(handoff);
    return ports;
}

}  // namespace orlavine::desktop
