#pragma once
// The microphone test of the setup: opens the microphone a dictation would
// use, runs the recording's conditioning and level following over what it
// hears, shows its phases and a live trace, and decides within 25 s whether
// the microphone is silent, hears speech or hears no speech. Nothing is kept.
// One test runs at a time; a stop or a new start ends the running one, and a
// run that was ended emits nothing more.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/audio/audio_processor.h"
#include "core/lib/channel.h"
#include "core/lib/clock.h"
#include "core/voice/voice_gate.h"
#include "desktop/mic/capture.h"
#include "desktop/mic/input_level.h"

namespace orlavine::desktop {

// What the test reads of the voice gate.
struct MicGateView {
    bool has_model = false;
    bool speech_heard = false;
    std::uint32_t silence_ms = 0;
    std::uint32_t speech_windows = 0;
};
MicGateView mic_gate_view(const core::VoiceGate& gate);

struct MicCheckTiming {
    Clock::duration block_wait = std::chrono::milliseconds(30);
    Clock::duration wave_interval = std::chrono::milliseconds(33);
    Clock::duration silent_after = std::chrono::milliseconds(1500);
    Clock::duration speak_after = std::chrono::milliseconds(900);
    Clock::duration louder_after = std::chrono::seconds(9);
    Clock::duration nospeech_after = std::chrono::seconds(25);
    Clock::duration good_hold = std::chrono::seconds(3);
};

// Everything the test touches outside itself.
struct MicCheckPorts {
    Clock* clock = &steady_clock();
    MicCheckTiming timing;
    std::function<std::expected<CaptureHandle, std::string>(BlockSender)> open;
    // The next block, waiting at most the given time.
    std::function<std::expected<CaptureBlock, RecvError>(BlockReceiver&, Clock::duration)> receive;
    std::function<core::AudioProcessor()> make_processor;
    std::function<core::VoiceGate()> make_gate;
    std::function<MicGateView(const core::VoiceGate&)> gate_view;
    std::function<InputState()> input_state;
    std::function<void(std::int32_t level)> apply_level;
    std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
    std::function<bool()> packaged;
};

// The program's own: the chosen microphone, the library's processing, the
// process's voice model, events to every window.
MicCheckPorts mic_check_ports();

// One registered run: its stop channel and its generation.
struct MicCheckRun {
    Receiver<std::monostate> stop;
    std::uint64_t generation = 0;
};

// Ends the running test, if any: sends its stop message and makes its
// generation stale.
void stop_mic_check();
// Ends the running test and registers a new one.
MicCheckRun begin_mic_check();
// Whether `generation` is still the newest run.
bool mic_check_current(std::uint64_t generation);

// Whether a test thread is going; there is never more than one.
bool mic_check_running();

// The test thread's body.
void mic_test(MicCheckRun run, MicCheckPorts& ports);

// The commands.
void mic_check_start();
void mic_check_stop();
// `mic_check_start` on other ports (tests).
void mic_check_start_with(std::shared_ptr<MicCheckPorts> ports);

}  // namespace orlavine::desktop
