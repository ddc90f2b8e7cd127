/*
 * Fills the dictation controller's ports with the running program's pieces. The microphone port
 * wraps the capture handle of the chosen device in a MicCaptureSession that the controller can
 * close. The worker, warm-up, retry and quota recheck each run on a detached thread, so their
 * ports return at once. The outcomes of the worker and of the retry both end in the result
 * handler, and a retry tells the controller it has finished by sending a command back on the
 * command channel.
 */
#include "desktop/dictation/dictation_ports.h"

#include "core/lib/diag.h"
#include "core/lib/spawn.h"
#include "desktop/base/events.h"
#include "desktop/base/state.h"
#include "desktop/dictation/dictation_controller.h"
#include "desktop/dictation/quota_state.h"
#include "desktop/dictation/recording_worker.h"
#include "desktop/dictation/result_handler.h"
#include "desktop/dictation/sound_cues.h"
#include "desktop/dictation/transcription.h"
#include "desktop/mic/device_list.h"
#include "desktop/shortcuts/shortcuts.h"
#include "desktop/system/notifications.h"

namespace orlavine::desktop {

namespace {

// The controller's hold on an open microphone. Dropping it lets the capture
// thread end by itself; close() waits for it, so every block the device
// delivered is queued before the stop reaches the worker.
class MicCaptureSession final : public CaptureSession {
public:
    explicit MicCaptureSession(CaptureHandle handle) : handle_(std::move(handle)) {}
    // Moving the handle out and emptying the optional before closing makes a second close return
    // at once, so close_capture is reached only once for a handle.
    void close() override {
        if (!handle_) return;
        CaptureHandle handle = std::move(*handle_);
        handle_.reset();
        close_capture(std::move(handle));
    }

private:
    std::optional<CaptureHandle> handle_;
};

std::expected<RecordingCapture, std::string> open_chosen_microphone(Sender<std::vector<float>> blocks,
                                                                    std::function<void()> on_lost) {
    auto handle = start_capture_with_choice(std::move(blocks), std::move(on_lost));
    if (!handle) return std::unexpected(std::move(handle.error()));
    // The fields are copied out of the handle before it is moved into the session below; moving it
    // first would read device_name and the rest from a moved-from handle.
    RecordingCapture capture{
        .session = nullptr,
        .device_name = handle->device_name,
        .sample_rate = handle->sample_rate,
        .is_default_device = handle->is_default_device,
    };
    capture.session = std::make_unique<MicCaptureSession>(std::move(*handle));
    return capture;
}

// The worker's and the retry's outcomes go to the result handler, on the
// thread that produced them.
ResultHandoff result_handler_handoff() {
    return [](UploadResult outcome, std::vector<std::uint8_t> recording, std::string idempotency_key,
              std::optional<std::chrono::steady_clock::time_point> stop) {
        result_handler(std::move(outcome), std::move(recording), std::move(idempotency_key), stop);
    };
}

void start_recording_worker(WorkerInputs inputs) {
    // The worker's ports are built on the calling thread and moved into the new thread together
    // with its inputs.
    auto ports = default_worker_ports(result_handler_handoff());
    spawn_detached("recording worker", [inputs = std::move(inputs), ports = std::move(ports)]() mutable {
        run_dictation_worker(std::move(inputs), std::move(ports));
    });
}

void start_retry(std::vector<UnsentRecording> recordings) {
    spawn_detached("retry", [recordings = std::move(recordings)]() mutable {
        ResultContext context = result_context();
        // Each retry run gets its own empty retry_words string, shared with no other run.
        context.retry_words = std::make_shared<std::string>();
        retry_dictation(std::move(recordings),
                        [&context](UploadResult outcome, std::vector<std::uint8_t> recording, std::string key) {
                            // Retried recordings have no stop press, so no stop instant goes with
                            // their outcomes.
                            return handle_outcome(std::move(outcome), std::move(recording), std::move(key),
                                                  std::nullopt, context);
                        });
        // Sent only after retry_dictation has returned, so the controller hears finished after the
        // last recording's outcome.
        send_dictation_command(DictationCommand::Finished);
    });
}

}  // namespace

DictationPorts default_dictation_ports() {
    return DictationPorts{
        .open_capture = open_chosen_microphone,
        .start_worker = start_recording_worker,
        .start_warm_up = [] { spawn_detached("warm-up", [] { warm_up_service(); }); },
        .start_retry = start_retry,
        .start_recheck =
            [](std::string seen, RecheckToken running) {
                // The token is captured only so that the thread's closure holds it; recheck_quota
                // is given the seen state alone.
                spawn_detached("quota recheck", [seen = std::move(seen), running = std::move(running)] {
                    recheck_quota(seen, default_quota_recheck());
                });
            },
        .play_cue = spawn_cue_player,
        .set_cancel_shortcut_active = set_cancel_shortcut_active,
        .set_look = set_look,
        .refresh_tray_menu = refresh_tray_menu_hook,
        .notify = show_notification,
        .emit = [](std::string_view event, const nlohmann::json& payload) { emit_event(event, payload); },
        .sounds_enabled = [] { return sounds_enabled(); },
        .send_command = send_dictation_command,
    };
}

}  // namespace orlavine::desktop
