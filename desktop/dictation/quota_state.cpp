/*
 * Keeps the account's quota state in the shared dictation values and acts when it says time has
 * run out. A server answer's "state" string is stored as is, and `out_of_quota_state` reports it
 * only when it starts with "out_of_quota". `notify_out_of_quota` stores the state, shows the
 * signed-in or the free notification, and opens the account settings page. `recheck_quota` asks
 * "/v1/bootstrap" again and toggles dictation once a fresh answer is no longer out of quota.
 */
#include "desktop/dictation/quota_state.h"

#include "desktop/base/api_client_builder.h"
#include "desktop/base/i18n.h"
#include "desktop/base/state.h"
#include "desktop/dictation/dictation_controller.h"
#include "desktop/dictation/dictation_ports.h"
#include "desktop/dictation/dictation_values.h"
#include "desktop/system/notifications.h"
#include "desktop/windows/settings_window.h"

namespace orlavine::desktop {

namespace {
constexpr std::string_view kOutOfQuota = "out_of_quota";
}  // namespace

void store_quota_state(const nlohmann::json& quota) {
    // A quota that is not an object or has no string "state" leaves the stored state as it was.
    if (!quota.is_object()) return;
    auto state = quota.find("state");
    if (state == quota.end() || !state->is_string()) return;
    std::string text = state->get<std::string>();
    *dictation_values().quota_state.lock() = std::move(text);
}

void clear_quota_state() { *dictation_values().quota_state.lock() = std::nullopt; }

std::optional<std::string> out_of_quota_state() {
    std::optional<std::string> cached = dictation_values().quota_state.copy();
    // A prefix match, so "out_of_quota_signed_in" counts as well.
    if (cached && cached->starts_with(kOutOfQuota)) return cached;
    return std::nullopt;
}

void notify_out_of_quota(const nlohmann::json& quota) {
    store_quota_state(quota);
    // Any other state, or none, gets the free-time text.
    bool signed_in = quota.is_object() && quota.contains("state") && quota["state"] == "out_of_quota_signed_in";
    if (signed_in)
        show_notification(translate("desktop.notify.outOfTime.title"), translate("desktop.notify.outOfTime.text"));
    else
        show_notification(translate("desktop.notify.outOfFree.title"), translate("desktop.notify.outOfFree.text"));
    open_settings_page("account");
}

QuotaRecheck default_quota_recheck() {
    return QuotaRecheck{
        .client = api_client,
        .play_cue = default_dictation_ports().play_cue,
    };
}

void recheck_quota(std::string seen, const QuotaRecheck& how) {
    bool read = false;
    auto answer = core::get_json(how.client(), "/v1/bootstrap", how.timing);
    if (answer && answer->is_object() && answer->contains("quota")) {
        store_quota_state((*answer)["quota"]);
        read = true;
    }
    std::optional<std::string> still_out = out_of_quota_state();
    // Toggling needs a fresh answer: when the request fails, the person is told again even if the
    // cached state has no out-of-quota prefix.
    if (!still_out && read) {
        send_dictation_command(DictationCommand::Toggle);
        return;
    }
    if (sounds_enabled()) how.play_cue(Cue::Cancelled);
    // With nothing cached out of quota, `seen` picks the notification text instead.
    notify_out_of_quota(nlohmann::json{{"state", still_out ? *still_out : seen}});
}

}  // namespace orlavine::desktop
