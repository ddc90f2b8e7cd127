#pragma once
// What the dictation controller starts things through. The controller decides;
// these carry it out: the microphone, the per-recording worker, the short
// service jobs, the cues, the cancel shortcut, the look, notifications and
// events. The running program fills them with its real pieces; tests with
// recorders.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/lib/channel.h"
#include "desktop/dictation/cue.h"
#include "desktop/dictation/dictation_command.h"
#include "desktop/dictation/dictation_values.h"
#include "desktop/dictation/look.h"

namespace orlavine::desktop {

// The one message of a recording's stop channel: the instant of the stop
// press (send the recording), or none (cancelled). A stop channel that closes
// without a message also means cancelled.
using StopSignal = std::optional<std::chrono::steady_clock::time_point>;

// An open microphone as the controller holds it.
class CaptureSession {
public:
    virtual ~CaptureSession() = default;
    // Stops the capture and waits until its thread has ended: every block the
    // device delivered is then queued and the block channel is closed.
    // Dropping a session without closing it ends the capture without waiting.
    virtual void close() = 0;
};

// A microphone that opened, and what the worker needs to know of it.
struct RecordingCapture {
    std::unique_ptr<CaptureSession> session;
    std::string device_name;
    std::uint32_t sample_rate = 0;
    bool is_default_device = false;
};

// The closure of one recording's worker: the mono blocks at the device rate,
// the stop channel, and the device it records from.
struct WorkerInputs {
    Receiver<std::vector<float>> blocks;
    Receiver<StopSignal> stop;
    std::string device_name;
    std::uint32_t sample_rate = 0;
    bool is_default_device = false;
};

// Cleared when the last copy is gone: a running quota recheck holds it.
using RecheckToken = std::shared_ptr<void>;

struct DictationPorts {
    // Opens the chosen microphone, its blocks going to `blocks`; blocks until
    // the capture reports. An error is a text to show to the person.
    // `on_lost` is called (on the capture's thread) when the microphone goes
    // away during the recording and none takes its place.
    std::function<std::expected<RecordingCapture, std::string>(Sender<std::vector<float>> blocks,
                                                               std::function<void()> on_lost)>
        open_capture;
    // Each starts a thread of its own and returns at once.
    std::function<void(WorkerInputs)> start_worker;
    std::function<void()> start_warm_up;
    // Sends the kept recordings again, oldest first; finished follows the last.
    std::function<void(std::vector<UnsentRecording>)> start_retry;
    std::function<void(std::string seen, RecheckToken running)> start_recheck;
    std::function<void(Cue)> play_cue;
    // Returns once the cancel key is in place (or refused), or dropped.
    std::function<void(bool active)> set_cancel_shortcut_active;
    std::function<void(Look)> set_look;
    std::function<void()> refresh_tray_menu;
    std::function<void(const std::string& title, const std::string& body)> notify;
    std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
    std::function<bool()> sounds_enabled;
    std::function<void(DictationCommand)> send_command;
};

// The running program's pieces: the chosen microphone (falling back to the
// default input), the recording worker and the retry, whose outcomes go to
// the result handler.
DictationPorts default_dictation_ports();

}  // namespace orlavine::desktop
