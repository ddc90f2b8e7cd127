#include "desktop/dictation/dictation_ports.h"

#include "core/lib/diag.h"
#include "core/lib/spawn.h"
#include "desktop/base/events.h"
#include "desktop/base/state.h"
#include "desktop/dictation/dictation_controller.h"
#include "desktop/dictation/quota_state.h"
#include "desktop/shortcuts/shortcuts.h"
#include "desktop/system/notifications.h"

namespace orlavine::desktop {

namespace {

constexpr std::string_view kRecordingNotBuilt = "recording is not built in this version";

// Stand-in until the microphone capture lands: says so and fails, so that the
// person sees the microphone-error notice instead of nothing.
std::expected<RecordingCapture, std::string> open_capture_not_built(Sender<std::vector<float>>) {
    diag("microphone error", kRecordingNotBuilt);
    return std::unexpected(std::string("Recording is not built in this version."));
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
        .open_capture = open_capture_not_built,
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
        // Sound cues come with their own module; until a microphone opens
        // they are not asked for but by a quota refusal.
        .play_cue = [](Cue) {},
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
