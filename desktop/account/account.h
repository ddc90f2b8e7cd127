#pragma once
// The account as the program keeps it: a session token (in State and in the
// session file), three display fields in the settings, and the last quota
// state. Loading the account and quota for the pages, identifying the device
// at start, signing in and signing out.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/base/service_access.h"
#include "desktop/base/settings/settings.h"

namespace orlavine::desktop {

// The sign-in provider's profile-picture domain: the only host family whose
// pictures the pages show.
inline constexpr std::string_view kPictureDomain = "googleusercontent.com";

// True for an "https://" address whose host is the picture domain or ends with
// "." followed by it. The host ends at the first "/", "\", "?" or "#", as a
// browser reads it, so "https://x.example#.googleusercontent.com" is refused.
bool is_profile_picture_address(std::string_view address);

// Sets `account_name` (the trimmed name; none when blank or not a text) and
// `account_picture` (an allowed picture address, else none) from a user object.
// The caller holds the settings lock.
void apply_profile(Settings& record, const nlohmann::json& user);

// Signs in with what the service's sign-in answered: clears the quota state,
// writes the session file, holds the token, fills the account fields and
// saves them, takes the proposed dictation language, refreshes the tray.
// File failures are reported on standard error only: the sign-in then holds
// for this run.
void complete_sign_in(const std::string& token, const nlohmann::json& user, const std::optional<std::string>& language);

// Signs out locally: clears the quota state, deletes the session file, drops
// the token, clears and saves the account fields, refreshes the tray.
void forget_account();

// As forget_account, but only while `token` is still the token held: a load
// that carried an older token must not undo a sign-in that finished while it
// was in flight. Gives whether the account was forgotten.
bool forget_account_if_held(const std::string& token);

// Thread body, once at start: registers the device with the service and
// caches the quota state of the answer. A failure is one line on standard error.
void identify_device(const ServiceAccess& access = default_service_access());

// The blocking work of the commands: the answer for the page, or the
// sentence of the failure.
// The service's bootstrap answer, unchanged.
std::expected<nlohmann::json, std::string> account_load(const ServiceAccess& access);
// Always null: a failed logout request still signs out here.
std::expected<nlohmann::json, std::string> sign_out(const ServiceAccess& access);

}  // namespace orlavine::desktop
