/*
 * Runs the microphone check: one capture at a time whose blocks are metered, resampled, processed
 * and fed to a voice gate until the check ends as silent, good or no speech. begin_mic_check stops
 * the earlier check by bumping a shared generation counter and sending on its stop channel, then
 * stores a new stop sender and gives mic_test the new generation. RunVoice drops every emit once
 * that counter has moved on. mic_check_start_with queues mic_test on a serial runner, so a new
 * check begins only after the earlier one has closed its capture. All outside effects go through
 * MicCheckPorts.
 */
#include "desktop/mic/mic_check.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "core/audio/clip_meter.h"
#include "core/audio/resampler.h"
#include "core/lib/diag.h"
#include "core/lib/spawn.h"
#include "desktop/base/events.h"
#include "desktop/base/i18n.h"
#include "desktop/mic/device_list.h"
#include "desktop/mic/mic_commands.h"
#include "desktop/mic/mic_state.h"
#include "desktop/mic/serial_runs.h"
#include "desktop/mic/wave_frame.h"

namespace orlavine::desktop {

namespace {

// How many of the most recent raw samples are kept for the wave display.
constexpr std::size_t kRawWindow = 4096;
// Below this the device delivers nothing but zeros, as far as anyone can hear.
constexpr float kSilentPeak = 0.000001F;
// A check can count as good only once the gate reports at least this many speech windows.
constexpr std::uint32_t kGoodSpeechWindows = 10;
// A pause after heard speech must be strictly longer than this many milliseconds.
constexpr std::uint32_t kGoodPauseMs = 449;

// Guards mic_test_state together with the generation bump in stop_mic_check.
std::mutex mic_test_lock;
std::optional<Sender<std::monostate>> mic_test_state;
// Bumped at each stop and each begin; a run is current only while the counter equals its
// generation.
std::atomic<std::uint64_t> mic_check_generation{0};

SerialRuns& check_runs() {
    // Created on first use and never deleted.
    static auto* runs = new SerialRuns("microphone check");
    return *runs;
}

// One run's emits, each checked against the run's generation just before it
// goes out: a run that was stopped or replaced says nothing more.
class RunVoice {
public:
    RunVoice(std::uint64_t generation, MicCheckPorts& ports) : generation_(generation), ports_(ports) {}
    bool current() const { return mic_check_current(generation_); }
    void emit(std::string_view event, const nlohmann::json& payload = nullptr) const {
        if (current()) ports_.emit(event, payload);
    }

private:
    std::uint64_t generation_;
    MicCheckPorts& ports_;
};

nlohmann::json phase(std::string_view name, const std::string& mic) { return {{"mic", mic}, {"phase", name}}; }

void report_mic_result(const RunVoice& voice, MicCheckPorts& ports, std::string_view kind, const std::string& mic,
                       bool problem) {
    // A run that ended meanwhile reports nothing, not even the problem card's microphone.
    if (!voice.current()) return;
    std::string title;
    std::string text;
    if (problem) {
        // A problem stores the reported microphone, and a good result clears it.
        store_reported_mic(mic);
        std::tie(title, text) = mic_problem_texts(ports.input_state().muted.value_or(false), mic);
    } else {
        store_reported_mic(std::nullopt);
    }
    // The result goes out first, followed by a problem event with a null payload.
    voice.emit(kEventMicResult, {{"kind", kind}, {"mic", mic}, {"text", text}, {"title", title}});
    voice.emit(kEventMicProblem);
}

struct Checker {
    core::ClipMeter meter;
    core::Resampler resampler;
    core::AudioProcessor processor;
    core::VoiceGate gate;
    LevelFollower level;
    std::vector<float> raw;
    std::vector<float> resampled;
    Clock::time_point t0;
    Clock::time_point last_wave;
    bool speak_shown = false;
    bool louder_shown = false;
    std::optional<Clock::time_point> good_since;

    // total != 0 keeps a check that has received nothing yet from counting as silent.
    bool hears_only_zeros() const { return meter.total != 0 && meter.peak < kSilentPeak; }
};

}  // namespace

MicGateView mic_gate_view(const core::VoiceGate& gate) {
    return {.has_model = gate.model != nullptr,
            .speech_heard = gate.speech_heard,
            .silence_ms = gate.silence_ms,
            .speech_windows = gate.speech_windows};
}

bool mic_check_running() { return check_runs().running(); }

bool mic_check_current(std::uint64_t generation) { return mic_check_generation.load() == generation; }

// The sender is taken under the lock and signalled outside it, and the counter moves even when no
// sender was stored.
void stop_mic_check() {
    std::optional<Sender<std::monostate>> sender;
    {
        std::lock_guard guard(mic_test_lock);
        sender.swap(mic_test_state);
        mic_check_generation.fetch_add(1);
    }
    if (sender) (void)sender->send(std::monostate{});
}

MicCheckRun begin_mic_check() {
    // The earlier check is stopped before the new sender is stored, so its stop cannot reach the
    // new run.
    stop_mic_check();
    auto [sender, receiver] = make_channel<std::monostate>();
    std::lock_guard guard(mic_test_lock);
    mic_test_state = std::move(sender);
    // fetch_add returns the old value, so +1 is the value now stored, e.g. 4 becomes 5 and the run
    // gets 5.
    const std::uint64_t generation = mic_check_generation.fetch_add(1) + 1;
    return {std::move(receiver), generation};
}

void mic_test(MicCheckRun run, MicCheckPorts& ports) {
    const RunVoice voice(run.generation, ports);
    if (!voice.current()) return;  // replaced or stopped before it began
    auto [block_sender, blocks] = make_channel<CaptureBlock>();
    auto handle = ports.open(std::move(block_sender));
    if (!handle) {
        diag("microphone check", handle.error());
        // The text names this system's own settings: the page shows no button for another system's.
        const char* body = ports.packaged() ? "desktop.mic.unavailable.windowsStore" : "desktop.mic.unavailable.linux";
        voice.emit(kEventMicResult, {{"kind", "unavailable"},
                                     {"text", translate(body)},
                                     {"title", translate("desktop.mic.unavailable.title")}});
        return;
    }
    const std::string mic = handle->device_name;
    voice.emit(kEventMicCheck, phase("checking", mic));

    Clock& clock = *ports.clock;
    const auto& timing = ports.timing;
    std::optional<std::int32_t> start_level;
    // Only a capture of the default input gets a start level; without one the follower never
    // applies a level.
    if (handle->is_default_device) start_level = starting_input_level(ports.input_state());
    const auto t0 = clock.now();
    Checker c{.meter = {},
              .resampler = core::resampler_new(handle->sample_rate),
              .processor = ports.make_processor(),
              .gate = ports.make_gate(),
              .level = LevelFollower(start_level, t0),
              .raw = {},
              .resampled = {},
              .t0 = t0,
              .last_wave = t0 - std::chrono::seconds(1),
              .speak_shown = false,
              .louder_shown = false,
              .good_since = std::nullopt};
    c.processor.input_level = start_level;
    // A block of up to 4096 samples can be appended before the trim without reallocation.
    c.raw.reserve(kRawWindow + 4096);

    while (true) {
        // Both a stop message and a closed stop channel end the check; an empty channel goes on.
        if (auto stop = run.stop.try_recv(); stop || stop.error() == RecvError::Disconnected) break;

        auto block = ports.receive(blocks, timing.block_wait);
        // On a timeout the timing checks below still run, so a device that delivers nothing still
        // gets a result.
        if (!block && block.error() == RecvError::Disconnected) break;
        if (block) {
            core::clip_meter_update(c.meter, *block);
            c.raw.insert(c.raw.end(), block->begin(), block->end());
            // Keeps the newest kRawWindow samples, e.g. 4000 + 512 = 4512 drops the first 416.
            if (c.raw.size() > kRawWindow) c.raw.erase(c.raw.begin(), c.raw.end() - kRawWindow);
            // resample_push appends, so the buffer is cleared for each block.
            c.resampled.clear();
            core::resample_push(c.resampler, *block, c.resampled);
            auto processed = core::audio_processor_process(c.processor, c.resampled, false);
            (void)core::voice_gate_push(c.gate, processed);
            // The processor's input_level holds its recommendation, which is applied only when the
            // follower allows it.
            if (auto applied = c.level.after_block(c.processor.input_level, clock.now())) ports.apply_level(*applied);
        }

        const auto now = clock.now();
        const auto since = now - c.t0;
        if (now - c.last_wave >= timing.wave_interval && c.raw.size() >= kWaveSamples) {
            c.last_wave = now;
            voice.emit(kEventMicWave, wave_json(wave_frame(c.raw)));
        }
        // Silence is tested before the good result, so hearing only zeros ends the check as
        // silent.
        if (since >= timing.silent_after && c.hears_only_zeros()) {
            report_mic_result(voice, ports, "silent", mic, true);
            break;
        }
        if (!c.speak_shown && since >= timing.speak_after && !c.hears_only_zeros()) {
            voice.emit(kEventMicCheck, phase("speak", mic));
            c.speak_shown = true;
        }
        const MicGateView gate = ports.gate_view(c.gate);
        // A good result needs a gate model.
        if (gate.has_model && gate.speech_windows >= kGoodSpeechWindows) {
            if (!c.good_since) c.good_since = now;
            // Good means speech followed by a pause over kGoodPauseMs, or good_hold elapsed since
            // enough windows were first reached; good_since is never reset.
            if ((gate.speech_heard && gate.silence_ms > kGoodPauseMs) || now - *c.good_since >= timing.good_hold) {
                report_mic_result(voice, ports, "good", mic, false);
                break;
            }
            // While the gate holds enough speech windows, the louder prompt and the no-speech
            // timeout are skipped.
            continue;
        }
        if (!c.louder_shown && since >= timing.louder_after) {
            voice.emit(kEventMicCheck, phase("louder", mic));
            c.louder_shown = true;
        }
        if (since >= timing.nospeech_after) {
            // Unlike report_mic_result, this leaves the stored reported microphone unchanged.
            voice.emit(kEventMicResult,
                       {{"kind", "nospeech"},
                        {"mic", mic},
                        {"text", translate("desktop.mic.noSpeech.text", {{"mic", mic}})},
                        {"title", translate("setup.mic.problem.unheard.title")}});
            break;
        }
    }
    // Every exit from the loop reaches here, so the capture is released and its thread joined
    // before the serial runner starts the next check.
    close_capture(std::move(*handle));
}

MicCheckPorts mic_check_ports() {
    MicCheckPorts ports;
    // No on_lost is passed, so a vanished device shows only as missing blocks or a closed block
    // channel.
    ports.open = [](BlockSender blocks) { return start_capture_with_choice(std::move(blocks)); };
    ports.receive = [](BlockReceiver& blocks, Clock::duration wait) { return blocks.recv_timeout(wait); };
    ports.make_processor = [] { return core::audio_processor_new(); };
    ports.make_gate = [] { return core::voice_gate_new(); };
    ports.gate_view = mic_gate_view;
    ports.input_state = read_input_state;
    // The level is set on a detached thread, so the check loop does not wait for the system call.
    ports.apply_level = [](std::int32_t level) { spawn_detached("mic level", [level] { apply_mic_level(level); }); };
    ports.emit = [](std::string_view event, const nlohmann::json& payload) { emit_event(event, payload); };
    ports.packaged = runs_packaged;
    return ports;
}

void mic_check_start_with(std::shared_ptr<MicCheckPorts> ports) {
    // Stops the running test; this one begins once it has released its
    // microphone.
    auto run = begin_mic_check();
    check_runs().start([run = std::move(run), ports = std::move(ports)]() mutable {
        mic_test(std::move(run), *ports);
    });
}

void mic_check_start() { mic_check_start_with(std::make_shared<MicCheckPorts>(mic_check_ports())); }

void mic_check_stop() { stop_mic_check(); }

}  // namespace orlavine::desktop
