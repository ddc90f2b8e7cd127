#include "desktop/dictation/dictation_ports.h"

#include "core/lib/diag.h"
#include "core/lib/spawn.h"
#include "desktop/base/events.h"
#include "desktop/base/state.h"
#include "desktop/dictation/dictation_controller.h"
#include "desktop/dictation/quota_state.h"
#include "desktop/dictation/recording_worker.h"
#include "desktop/dictation/transcription.h"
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

void start_recording_worker(WorkerInputs inputs) {
    auto ports = default_worker_ports(result_handoff_stand_in());
    spawn_detached("recording worker", [inputs = std::move(inputs), ports = std::move(ports)]() mutable {
        run_dictation_worker(std::move(inputs), std::move(ports));
    });
}

void start_retry(UnsentRecording recording) {
    spawn_detached("retry", [recording = std::move(recording)]() mutable {
        retry_dictation(std::move(recording), result_handoff_stand_in());
    });
}

}  // namespace

DictationPorts default_dictation_ports() {
    return DictationPorts{
        .open_capture = open_capture_not_built,
        .start_worker = start_recording_worker,
        .start_warm_up = [] { spawn_detached("warm-up", [] { warm_up_service(); }); },
        .start_retry = start_retry,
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
        // The tray menu follows here once the tray exists.
        .refresh_tray_menu = [] {},
        .notify = show_notification,
        .emit = [](std::string_view event, const nlohmann::json& payload) { emit_event(event, payload); },
        .sounds_enabled = [] { return sounds_enabled(); },
        .send_command = send_dictation_command,
    };
}

}  // namespace orlavine::desktop
