/*
 * Runs dictation as a three-phase machine: Idle, Recording and Sending. The machine is driven by
 * one-byte commands that any thread may post through the one process-wide sender. A single loop
 * receives the commands and feeds them to DictationController::handle, so the phase and the active
 * recording are touched only there. A start opens the microphone on a helper thread within a time
 * limit, then starts the worker that reads the audio blocks. A stop or cancel closes the capture
 * and sends the worker its stop signal. Finished, posted by whatever completes the upload or by
 * stop_path itself, returns the machine to Idle.
 */
#include "desktop/dictation/dictation_controller.h"

#include <mutex>
#include <optional>

#include "core/lib/spawn.h"
#include "desktop/base/events.h"
#include "desktop/base/i18n.h"
#include "desktop/base/state.h"
#include "desktop/dictation/quota_state.h"
#include "desktop/dictation/timing_log.h"

namespace orlavine::desktop {

namespace {

// The mutex guards the optional sender, which stays empty until open_dictation_channel runs and is
// replaced on each later call.
struct CommandChannel {
    std::mutex lock;
    std::optional<Sender<DictationCommand>> sender;
};

// Never destroyed: threads may still send while the process ends.
CommandChannel& command_channel() {
    static auto* channel = new CommandChannel();
    return *channel;
}

using CaptureOpen = std::expected<RecordingCapture, std::string>;

}  // namespace

Receiver<DictationCommand> open_dictation_channel() {
    auto [sender, receiver] = make_channel<DictationCommand>();
    auto& channel = command_channel();
    std::lock_guard guard(channel.lock);
    channel.sender = std::move(sender);
    return std::move(receiver);
}

// Copies the sender under the lock and sends after releasing it; before any channel is opened, the
// command is dropped.
void send_dictation_command(DictationCommand command) {
    auto& channel = command_channel();
    std::optional<Sender<DictationCommand>> sender;
    {
        std::lock_guard guard(channel.lock);
        sender = channel.sender;
    }
    if (sender) (void)sender->send(command);
}

// Runs `open` on a detached thread and waits up to `limit` for its report. The job is shared, so
// the thread keeps its inputs after this function has returned. A timeout gives the cantStart
// text; a report channel that closes unanswered gives the microphone-stopped text.
std::expected<RecordingCapture, std::string> open_capture_within(
    const std::function<CaptureOpen(Sender<std::vector<float>>, std::function<void()>)>& open,
    Sender<std::vector<float>> blocks, std::function<void()> on_lost, std::chrono::milliseconds limit) {
    struct Job {
        std::function<CaptureOpen(Sender<std::vector<float>>, std::function<void()>)> open;
        Sender<std::vector<float>> blocks;
        std::function<void()> on_lost;
        Sender<CaptureOpen> report;
    };
    auto [report, reports] = make_channel<CaptureOpen>();
    auto job = std::make_shared<Job>(Job{open, std::move(blocks), std::move(on_lost), std::move(report)});
    // A capture that reports after the wait is over is dropped with the
    // report, and a dropped session ends its capture.
    spawn_detached("microphone opener", [job] {
        (void)job->report.send(job->open(std::move(job->blocks), std::move(job->on_lost)));
    });
    auto got = reports.recv_timeout(limit);
    if (got) return std::move(*got);
    if (got.error() == RecvError::Timeout)
        return std::unexpected(
            translate("desktop.mic.cantStart", {{"error", "the microphone did not answer in time"}}));
    return std::unexpected(translate("desktop.mic.stopped"));
}

DictationController::DictationController(DictationPorts ports, Clock& clock, Clock::time_point started_at,
                                         ControllerTiming timing)
    : ports_(std::move(ports)),
      clock_(clock),
      started_at_(started_at),
      timing_(timing),
      recheck_running_(std::make_shared<std::atomic<bool>>(false)) {}

DictationController::~DictationController() = default;

// Milliseconds since started_at; a clock reading earlier than that start counts as 0.
std::uint64_t DictationController::clock_ms() {
    auto since = clock_.now() - started_at_;
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool DictationController::sounds() { return ports_.sounds_enabled(); }

void DictationController::handle(DictationCommand command) {
    switch (command) {
        case DictationCommand::Toggle:
            toggle();
            return;
        case DictationCommand::Cancel:
            if (phase_ == DictationPhase::Recording) cancel_path();
            return;
        case DictationCommand::Retry:
            // While recording, the microphone is open and only a stop or a
            // cancel may end it; the kept recording waits for the next retry.
            if (phase_ == DictationPhase::Idle) retry_path();
            return;
        case DictationCommand::Finished:
            // Nothing that is answered can be running while a recording is:
            // a stray finished must not drop the phase with the capture open.
            if (phase_ != DictationPhase::Recording) finished_path();
            return;
        case DictationCommand::MicrophoneLost:
            if (phase_ == DictationPhase::Recording && active_ && active_->microphone_lost &&
                active_->microphone_lost->load())
                microphone_lost_path();
            return;
    }
}

// A second toggle before shortest_recording has passed cancels rather than sends. With a limit of
// 300 ms, a toggle 120 ms after the start cancels, and one at 450 ms stops.
void DictationController::toggle() {
    switch (phase_) {
        case DictationPhase::Idle:
            start_path();
            return;
        case DictationPhase::Recording: {
            std::uint64_t now = clock_ms();
            // Guards against an earlier reading, which would otherwise wrap the unsigned
            // difference.
            std::uint64_t elapsed = now > recording_started_ms_ ? now - recording_started_ms_ : 0;
            if (elapsed < static_cast<std::uint64_t>(timing_.shortest_recording.count()))
                cancel_path();
            else
                stop_path();
            return;
        }
        // A press while sending is ignored; the recording already handed over is not disturbed.
        case DictationPhase::Sending:
            return;
    }
}

// While quota is exhausted, no microphone is opened: a recheck starts instead. recheck_running_
// makes a second press during a recheck return at once, and the token handed to start_recheck
// carries the step that clears it.
void DictationController::start_path() {
    if (auto seen = out_of_quota_state()) {
        // Two rechecks would both send toggle: a start and, at once, its cancel.
        if (recheck_running_->exchange(true)) return;
        auto running = recheck_running_;
        RecheckToken token(nullptr, [running](void*) { running->store(false); });
        ports_.start_recheck(std::move(*seen), std::move(token));
        return;
    }

    std::uint64_t started = clock_ms();
    auto [block_sender, block_receiver] = make_channel<std::vector<float>>();
    auto microphone_lost = std::make_shared<std::atomic<bool>>(false);
    // The flag is set before the command is sent, so handle already sees it true when
    // MicrophoneLost arrives.
    auto on_lost = [microphone_lost, send = ports_.send_command] {
        microphone_lost->store(true);
        send(DictationCommand::MicrophoneLost);
    };
    auto opened = open_capture_within(ports_.open_capture, std::move(block_sender), std::move(on_lost),
                                      timing_.capture_report_limit);
    // On failure the phase stays Idle and no worker is started; the error text both goes to the
    // page and is shown as a notification.
    if (!opened) {
        ports_.emit(kEventMicError, opened.error());
        ports_.notify(translate("desktop.notify.micUnavailable"), opened.error());
        return;
    }

    auto [stop_sender, stop_receiver] = make_channel<StopSignal>();
    ports_.start_worker(WorkerInputs{
        .blocks = std::move(block_receiver),
        .stop = std::move(stop_receiver),
        .device_name = opened->device_name,
        .sample_rate = opened->sample_rate,
        .is_default_device = opened->is_default_device,
    });
    // Any earlier recording is dropped before the new one takes its place.
    active_.reset();
    active_ = ActiveRecording{std::move(opened->session), std::move(stop_sender), std::move(microphone_lost)};
    // Before the person is told that it records: a press of the cancel key
    // that comes before its grab goes to the focused application and is lost.
    ports_.set_cancel_shortcut_active(true);
    if (sounds()) ports_.play_cue(Cue::Started);
    ports_.set_look(Look::Recording);
    ports_.start_warm_up();
    // The phase and start time are set last, after every port call has run.
    phase_ = DictationPhase::Recording;
    recording_started_ms_ = started;
}

// With no active recording there is no worker to report back, so this posts Finished itself, and
// the machine returns to Idle on the next command.
void DictationController::stop_path() {
    auto stopped_at = clock_.now();
    *dictation_values().timing_mark.lock() = stopped_at;
    if (sounds()) ports_.play_cue(Cue::Stopped);
    if (!active_) {
        ports_.set_cancel_shortcut_active(false);
        ports_.set_look(Look::Sending);
        timing_log("tray icon set");
        ports_.send_command(DictationCommand::Finished);
        phase_ = DictationPhase::Sending;
        return;
    }
    ActiveRecording recording = std::move(*active_);
    active_.reset();
    // Closed first, so the block channel ends after the last block before the
    // worker reads the stop.
    recording.capture->close();
    (void)recording.stop.send(stopped_at);
    timing_log("recording handed to the upload");
    // Replaces the stop sender with an empty one once the stop signal has been sent.
    recording.stop = Sender<StopSignal>();
    ports_.set_cancel_shortcut_active(false);
    ports_.set_look(Look::Sending);
    timing_log("tray icon set");
    phase_ = DictationPhase::Sending;
}

// Sending nullopt instead of a stop time tells the worker to discard the recording; the cue and
// the Idle look follow even with nothing active.
void DictationController::cancel_path() {
    ports_.set_cancel_shortcut_active(false);
    if (active_) {
        ActiveRecording recording = std::move(*active_);
        active_.reset();
        recording.capture->close();
        (void)recording.stop.send(std::nullopt);
    }
    if (sounds()) ports_.play_cue(Cue::Cancelled);
    ports_.set_look(Look::Idle);
    phase_ = DictationPhase::Idle;
}

// Moves to Sending only when unsent recordings were kept. The tray menu is refreshed and the start
// time reset either way.
void DictationController::retry_path() {
    std::uint64_t now = clock_ms();
    std::vector<UnsentRecording> kept = take_unsent_recordings();
    if (!kept.empty()) {
        ports_.set_look(Look::Sending);
        ports_.start_retry(std::move(kept));
        phase_ = DictationPhase::Sending;
    }
    ports_.refresh_tray_menu();
    recording_started_ms_ = now;
}

// What was recorded is worth sending: the recording ends as a stop would end
// it, whatever its length, and the person hears why it ended.
void DictationController::microphone_lost_path() {
    stop_path();
    ports_.notify(translate("desktop.notify.micUnavailable"), translate("desktop.mic.stopped"));
}

// exchange(false) shows the Done look once per paste; the next Finished without a paste shows
// Idle.
void DictationController::finished_path() {
    bool pasted = dictation_values().words_pasted.exchange(false);
    ports_.set_look(pasted ? Look::Done : Look::Idle);
    ports_.refresh_tray_menu();
    phase_ = DictationPhase::Idle;
}

// Dropping the active recording releases its capture session and stop sender when the loop ends.
void DictationController::shut_down() { active_.reset(); }

// Handles commands until recv yields nothing, then shuts the controller down.
void run_dictation_controller(Receiver<DictationCommand> commands, DictationController& controller) {
    while (auto command = commands.recv()) controller.handle(*command);
    controller.shut_down();
}

void dictation_controller(Receiver<DictationCommand> commands) {
    DictationController controller(default_dictation_ports(), steady_clock(), app_state().started_at);
    run_dictation_controller(std::move(commands), controller);
}

}  // namespace orlavine::desktop
