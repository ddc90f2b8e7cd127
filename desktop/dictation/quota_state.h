#pragma once
// The last quota state the service reported, and the gate it puts before a
// new recording: while the state says the dictation time is used up, the
// microphone stays closed and the service is asked again instead.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/api/api_client.h"
#include "desktop/dictation/cue.h"

namespace orlavine::desktop {

// Replaces the cached state with the quota object's "state" when that is a
// JSON string; anything else leaves the cache as it is.
void store_quota_state(const nlohmann::json& quota);

// Sign-in and sign-out: the state of the former account no longer holds.
void clear_quota_state();

// The cached state when it begins with "out_of_quota", else none.
std::optional<std::string> out_of_quota_state();

// Stores the quota's state, shows the out-of-time notice (signed-in wording
// for "out_of_quota_signed_in", else the free-time wording) and opens the
// account page.
void notify_out_of_quota(const nlohmann::json& quota);

// What a recheck needs besides the cache.
struct QuotaRecheck {
    std::function<core::ApiClient()> client;
    std::function<void(Cue)> play_cue;
    core::ApiTiming timing{};
};
// The service client of the running program and its cue player.
QuotaRecheck default_quota_recheck();

// Thread body, started by the controller with the out-of-quota state it saw:
// asks the service for the quota again; when time is available after all it
// sends toggle, so the controller starts the recording; otherwise it plays
// the refusal cue (when sounds are on) and shows the notice. A failed request
// is not reported: the notice then follows the state the controller saw.
void recheck_quota(std::string seen, const QuotaRecheck& how);

}  // namespace orlavine::desktop
