#include "desktop/base/api_client_builder.h"

#include "desktop/base/state.h"
#include "desktop/base/i18n.h"

namespace orlavine::desktop {

core::ApiClient api_client() {
    State& state = app_state();
    std::string device_id = state.current_settings.lock()->device_id;
    std::optional<std::string> token = state.session_token.copy();
    core::ApiClient client;
    client.base_url = std::string(core::kServiceBaseUrl);
    client.ext_version = ORLAVINE_VERSION;
    client.device_id = std::move(device_id);
    client.token = std::move(token);
    client.ui_lang = current_language();
    return client;
}

}  // namespace orlavine::desktop
