#include "desktop/dictation/dictation_ports.h"

#include "core/lib/diag.h"
#include "core/lib/spawn.h"
#include "desktop/base/events.h"
#include "desktop/base/state.h"
#include "desktop/dictation/dictation_controller.h"
#include "desktop/dictation/quota_state.h"
#include "desktop/dictation/sound_cues.h"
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
    void close() override {
        if (!handle_) return;
        CaptureHandle handle = std::move(*handle_);
        handle_.reset();
        close_capture(std::move(handle));
    }

private:
    std::optional<CaptureHandle> handle_;
};

std::expected<RecordingCapture, std::string> open_chosen_microphone(Sender<std::vector<float>> blocks) {
    auto handle = start_capture_with_choice(std::move(blocks));
    if (!handle) return std::unexpected(std::move(handle.error()));
    RecordingCapture capture{
        .session = nullptr,
        .device_name = handle->device_name,
        .sample_rate = handle->sample_rate,
        .is_default_device = handle->is_default_device,
    };
    capture.session = std::make_unique<MicCaptureSession>(std::move(*handle));
    return capture;
}

// Stand-in until the recording worker lands; only reached once a microphone
// opens. It keeps the worker's promise to the controller: the blocks are read
// to their end, and a stop (not a cancel) is answered with finished.
void start_worker_not_built(WorkerInputs inputs) {
    auto held = std::make_shared<WorkerInputs>(std::move(inputs));
    spawn_detached("recording worker stand-in", [held] {
        diag("dictation", "the recording worker is not built in this version; the recording is dropped");
        while (held->blocks.recv()) {
        }
        auto stop = held->stop.recv();
        if (stop && *stop) send_dictation_command(DictationCommand::Finished);
    });
}

// Stand-in until the retry upload lands: the recording stays kept.
void start_retry_not_built(UnsentRecording recording) {
    diag("dictation", "sending a kept recording again is not built in this version");
    {
        auto unsent = dictation_values().unsent_recording.lock();
        if (!*unsent) *unsent = std::move(recording);
    }
    send_dictation_command(DictationCommand::Finished);
}

}  // namespace

DictationPorts default_dictation_ports() {
    return DictationPorts{
        .open_capture = open_chosen_microphone,
        .start_worker = start_worker_not_built,
        // The warm-up request comes with the transcription requests.
        .start_warm_up = [] {},
        .start_retry = start_retry_not_built,
        .start_recheck =
            [](std::string seen, RecheckToken running) {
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
