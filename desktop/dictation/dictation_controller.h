#pragma once
// Everyone who wants a dictation started, stopped, cancelled or retried sends
// one byte to the controller; the controller alone decides what it means.
// Because it handles one command at a time in arrival order, no two
// recordings can overlap and a stop can never race a start.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/lib/channel.h"
#include "core/lib/clock.h"
#include "desktop/dictation/dictation_command.h"
#include "desktop/dictation/dictation_ports.h"

namespace orlavine::desktop {

// Makes the command channel of this run and keeps its sending end for
// `send_dictation_command`; the receiving end goes to the controller. A second
// call (tests) replaces the channel, so the old receiver sees it closed.
Receiver<DictationCommand> open_dictation_channel();

// Sends the byte on the running program's command channel. Never blocks;
// dropped silently when the controller is gone or no channel was opened.
// Callable from any thread.
void send_dictation_command(DictationCommand command);

enum class DictationPhase { Idle, Recording, Sending };

struct ControllerTiming {
    // A toggle this soon after the start drops the recording instead of sending it.
    std::chrono::milliseconds shortest_recording{500};
    // How long the controller waits for the microphone to report; past it the
    // start fails as a microphone that could not be started.
    std::chrono::milliseconds capture_report_limit{std::chrono::seconds(10)};
};

// The recording in progress: its open microphone and the sending end of its
// stop channel.
struct ActiveRecording {
    std::unique_ptr<CaptureSession> capture;
    Sender<StopSignal> stop;
    // Set by this recording's capture when its microphone went away for good;
    // a word about the microphone of an earlier recording finds it unset.
    std::shared_ptr<std::atomic<bool>> microphone_lost;
};

class DictationController {
public:
    // `started_at` is the instant the controller clock counts from.
    DictationController(DictationPorts ports, Clock& clock, Clock::time_point started_at,
                        ControllerTiming timing = {});
    ~DictationController();
    DictationController(const DictationController&) = delete;
    DictationController& operator=(const DictationController&) = delete;

    void handle(DictationCommand command);
    // The channel is closed: the recording, if any, is dropped, so its capture
    // ends and its worker sees a cancel.
    void shut_down();

    DictationPhase phase() const { return phase_; }
    bool holds_recording() const { return active_.has_value(); }

private:
    std::uint64_t clock_ms();
    void toggle();
    void start_path();
    void stop_path();
    void cancel_path();
    void retry_path();
    void finished_path();
    void microphone_lost_path();
    bool sounds();

    DictationPorts ports_;
    Clock& clock_;
    Clock::time_point started_at_;
    ControllerTiming timing_;
    DictationPhase phase_ = DictationPhase::Idle;
    std::uint64_t recording_started_ms_ = 0;
    std::optional<ActiveRecording> active_;
    // Set while a quota recheck runs, so that toggles meanwhile start no second one.
    std::shared_ptr<std::atomic<bool>> recheck_running_;
};

// Handles the commands in arrival order until the channel closes.
void run_dictation_controller(Receiver<DictationCommand> commands, DictationController& controller);

// Thread body of the running program's controller: its real pieces, the
// steady clock counted from the start of the run.
void dictation_controller(Receiver<DictationCommand> commands);

// Opens the microphone through `open` on a thread of its own and waits at
// most `limit` for its report; a capture that opens later is closed again.
std::expected<RecordingCapture, std::string> open_capture_within(
    const std::function<std::expected<RecordingCapture, std::string>(Sender<std::vector<float>>,
                                                                     std::function<void()>)>& open,
    Sender<std::vector<float>> blocks, std::function<void()> on_lost, std::chrono::milliseconds limit);

}  // namespace orlavine::desktop
