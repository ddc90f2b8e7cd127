/*
 * Keeps the account consistent across the token in State, the session file and the three account
 * fields of the settings. Sign-in and sign-out change the file and the token together under the
 * token lock, then the settings quietly, then the tray menu. account_load fetches the bootstrap
 * answer, caches its quota state, refreshes the account fields when a user with an email comes
 * back, and forgets the account when the service returns no user for a token still held.
 */
#include "desktop/account/account.h"

#include "core/api/service_calls.h"
#include "core/lib/diag.h"
#include "desktop/account/session.h"
#include "desktop/base/data_files.h"
#include "desktop/base/service_texts.h"
#include "desktop/base/settings/settings_store.h"
#include "desktop/base/state.h"
#include "desktop/dictation/quota_state.h"
#include "desktop/tray/tray_menu.h"

namespace orlavine::desktop {

namespace {

using nlohmann::json;

// None for a non-object, a missing member, or one that is not a string.
std::optional<std::string> text_member(const json& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The text at "/quota/state" of an answer, when there is one.
std::optional<std::string> quota_state_of(const json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto quota = answer.find("quota");
    if (quota == answer.end()) return std::nullopt;
    return text_member(*quota, "state");
}

void report_file_failure(const std::expected<void, std::string>& result) {
    if (!result) diag("session", result.error());
}

// Both ends of the session change the file and the token under the token
// lock, so a sign-in and a sign-out never leave the file and the token
// telling different stories.
void drop_session(State& state) {
    auto token = state.session_token.lock();
    report_file_failure(remove_session_file(session_path()));
    token->reset();
}

void forget_rest() {
    // Clears the three display fields and returns true whatever they held before.
    update_settings(
        [](Settings& settings) {
            settings.account_email.reset();
            settings.account_name.reset();
            settings.account_picture.reset();
            return true;
        },
        SettingsEvent::Quiet);
    refresh_tray_menu();
}

}  // namespace

bool is_profile_picture_address(std::string_view address) {
    constexpr std::string_view scheme = "https://";
    if (!address.starts_with(scheme)) return false;
    std::string_view rest = address.substr(scheme.size());
    std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
    if (host == kPictureDomain) return true;
    return host.size() > kPictureDomain.size() && host.ends_with(kPictureDomain) &&
           host[host.size() - kPictureDomain.size() - 1] == '.';
}

void apply_profile(Settings& record, const json& user) {
    // Both fields are reset first, so a blank name or a refused picture clears an old value
    // instead of keeping it.
    record.account_name.reset();
    if (auto name = text_member(user, "name")) {
        auto trimmed = trim_space(*name);
        if (!trimmed.empty()) record.account_name = std::string(trimmed);
    }
    record.account_picture.reset();
    if (auto picture = text_member(user, "picture_url"); picture && is_profile_picture_address(*picture))
        record.account_picture = *picture;
}

void complete_sign_in(const std::string& token, const json& user, const std::optional<std::string>& language) {
    clear_quota_state();
    State& state = app_state();
    {
        // File and token change under the same lock, as in drop_session; a failed write is only
        // reported, and the token is held anyway.
        auto held = state.session_token.lock();
        report_file_failure(write_session_file(session_path(), token));
        *held = token;
    }
    update_settings(
        [&user](Settings& settings) {
            settings.account_email = text_member(user, "email");
            apply_profile(settings, user);
            return true;
        },
        SettingsEvent::Quiet);
    adopt_service_language(language);
    refresh_tray_menu();
}

void forget_account() {
    clear_quota_state();
    drop_session(app_state());
    forget_rest();
}

bool forget_account_if_held(const std::string& token) {
    State& state = app_state();
    {
        auto held = state.session_token.lock();
        // Any other token, or none, means a newer sign-in or a sign-out already happened, so
        // nothing is touched.
        if (*held != token) return false;
        report_file_failure(remove_session_file(session_path()));
        held->reset();
    }
    clear_quota_state();
    forget_rest();
    return true;
}

void identify_device(const ServiceAccess& access) {
    auto answer = core::post_identify(access.client(), access.timing);
    if (!answer) {
        diag("identify", core::to_string(answer.error()));
        return;
    }
    store_quota_state(*answer);
}

std::expected<json, std::string> account_load(const ServiceAccess& access) {
    // The token this load sends decides, at the end, whether a null user
    // means the session is gone.
    core::ApiClient client = access.client();
    // The language is asked for only with a token and while the setting is still "unknown".
    bool language_unknown = client.token && app_state().current_settings.lock()->language == "unknown";
    const std::string path = language_unknown ? "/v1/bootstrap?with=language" : "/v1/bootstrap";

    auto answer = core::get_json(client, path, access.timing);
    if (!answer) return std::unexpected(access.describe(answer.error()));
    std::optional<std::string> sent = client.token;

    // An optional compared with a string is true only when the state is present and equal. After
    // identifying the device the load is retried with a fresh client; if either call fails, the
    // first answer is kept and sent still names its token.
    if (quota_state_of(*answer) == "no_device") {
        core::ApiClient again = access.client();
        if (core::post_identify(again, access.timing)) {
            if (auto second = core::get_json(again, path, access.timing)) {
                answer = std::move(second);
                sent = again.token;
            }
        }
    }

    // A missing user is treated the same as an explicit null.
    json user = answer->is_object() && answer->contains("user") ? answer->at("user") : json(nullptr);
    if (answer->is_object() && answer->contains("quota")) store_quota_state(answer->at("quota"));

    // Without a token any answer is taken as is; with one, a null user forgets only the token that
    // the used answer was loaded with.
    if (!client.token || !user.is_null()) {
        if (auto email = text_member(user, "email")) {
            adopt_service_language(text_member(*answer, "language"));
            bool changed = update_settings(
                [&](Settings& settings) {
                    // The copy lets the lambda report whether any of the three fields changed, so
                    // the tray is refreshed only on a real change.
                    const Settings before = settings;
                    settings.account_email = *email;
                    apply_profile(settings, user);
                    return settings.account_email != before.account_email ||
                           settings.account_name != before.account_name ||
                           settings.account_picture != before.account_picture;
                },
                SettingsEvent::Quiet);
            if (changed) refresh_tray_menu();
        }
    } else if (sent) {
        forget_account_if_held(*sent);
    }
    return std::move(*answer);
}

std::expected<json, std::string> sign_out(const ServiceAccess& access) {
    // The logout request carries the token, so it is made before the token goes.
    (void)core::post_json(access.client(), "/auth/logout", json::object(), access.timing);
    forget_account();
    return json(nullptr);
}

}  // namespace orlavine::desktop
