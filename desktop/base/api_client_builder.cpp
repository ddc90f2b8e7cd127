/*
 * Builds the caller description for service calls from the run's state: base URL, version, device
 * id, session token and interface language. A process-wide test URL can replace the built-in base.
 */
#include "desktop/base/api_client_builder.h"

#include <utility>

#include "desktop/base/state.h"
#include "desktop/base/i18n.h"

namespace orlavine::desktop {

namespace {

// Written once by a test's main before any other thread starts.
std::string& test_service_url() {
    // An empty value means the built-in URL is used.
    static std::string url;
    return url;
}

}  // namespace

void set_test_service_url(std::string url) { test_service_url() = std::move(url); }

core::ApiClient api_client() {
    State& state = app_state();
    // The temporary lock is released at the end of this statement, before the token's own lock is
    // taken.
    std::string device_id = state.current_settings.lock()->device_id;
    std::optional<std::string> token = state.session_token.copy();
    core::ApiClient client;
    client.base_url = test_service_url().empty() ? std::string(core::kServiceBaseUrl) : test_service_url();
    client.ext_version = ORLAVINE_VERSION;
    client.device_id = std::move(device_id);
    client.token = std::move(token);
    client.ui_lang = current_language();
    return client;
}

}  // namespace orlavine::desktop
