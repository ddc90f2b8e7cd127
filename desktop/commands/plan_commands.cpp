/*
 * Serves the plan and feedback commands by posting JSON to service paths through the client that
 * ServiceAccess supplies. The portal and checkout requests expect an answer object whose "url"
 * member is a page address. That address is opened in the browser only after page_address_allowed
 * accepts its scheme. A failed request reaches the page as the text ServiceAccess::describe words
 * for it.
 */
#include "desktop/commands/plan_commands.h"

#include <string_view>

#include "desktop/system/page_opener.h"

namespace orlavine::desktop {

namespace {

using nlohmann::json;

std::string scheme_of(std::string_view address) {
    const auto end = address.find("://");
    if (end == std::string_view::npos || end == 0) return {};
    std::string scheme(address.substr(0, end));
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return scheme;
}

// Asks the service for a page address and opens it.
PlanResult open_service_page(const ServiceAccess& access, std::string_view path, const json& body) {
    // The same client is used to post and to supply base_url, so the address is checked against
    // the scheme of the service that answered.
    const core::ApiClient client = access.client();
    auto answer = core::post_json(client, path, body, access.timing);
    if (!answer) return std::unexpected(access.describe(answer.error()));
    if (answer->is_object()) {
        auto url = answer->find("url");
        // A "url" that is missing, not a string, or of another scheme falls through to the
        // bad-answer error below.
        if (url != answer->end() && url->is_string() &&
            page_address_allowed(url->get_ref<const std::string&>(), client.base_url)) {
            if (auto opened = open_page(url->get<std::string>()); !opened) return std::unexpected(opened.error());
            return json(nullptr);
        }
    }
    // An answer that names no page to open did not read as the answer we asked
    // for: worded like any other answer that does not read.
    return std::unexpected(access.describe(core::ApiError::network("bad answer: no page address")));
}

}  // namespace

bool page_address_allowed(std::string_view address, std::string_view base_url) {
    const std::string scheme = scheme_of(address);
    return !scheme.empty() && (scheme == "https" || scheme == scheme_of(base_url));
}

PlanResult open_portal(const ServiceAccess& access) {
    return open_service_page(access, "/v1/stripe/portal", json::object());
}

PlanResult open_checkout(const ServiceAccess& access) {
    // Checkout asks for a monthly interval; the portal request sends an empty object.
    return open_service_page(access, "/v1/stripe/checkout", json{{"interval", "month"}});
}

PlanResult free_month_start(const ServiceAccess& access) {
    auto answer = core::post_json(access.client(), "/v1/unlimited/free-month", json::object(), access.timing);
    if (!answer) return std::unexpected(access.describe(answer.error()));
    return std::move(*answer);
}

PlanResult send_feedback(const ServiceAccess& access, const std::string& message,
                         const std::optional<std::string>& rating) {
    // Without a rating, "sentiment" is sent as JSON null rather than left out.
    json body = {{"message", message}, {"sentiment", rating ? json(*rating) : json(nullptr)}};
    auto answer = core::post_json(access.client(), "/v1/feedback", body, access.timing);
    if (!answer) return std::unexpected(access.describe(answer.error()));
    // Whatever the service answers, a successful post answers null.
    return json(nullptr);
}

}  // namespace orlavine::desktop
