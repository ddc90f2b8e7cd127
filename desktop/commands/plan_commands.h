#pragma once
// The account's plan and payments live at the service: the program asks for
// the address of a checkout or billing-portal page and opens it in the
// browser, asks for the free month, and passes the person's feedback on.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/base/service_access.h"

namespace orlavine::desktop {

using PlanResult = std::expected<nlohmann::json, std::string>;

// Null once the browser was started with the page; a browser that could not
// be started answers the opener's own error text. Only an https address (or
// one of the service's own scheme) is opened; any other counts as a bad
// answer, like a missing one.
// A service answer names a page for the browser, never a local file or
// another program's link: https, or the scheme the service itself is reached
// by (a service on this machine speaks plain http).
bool page_address_allowed(std::string_view address, std::string_view base_url);

PlanResult open_portal(const ServiceAccess& access);
PlanResult open_checkout(const ServiceAccess& access);
// The service's answer, unchanged.
PlanResult free_month_start(const ServiceAccess& access);
// The message as the page gave it; the rating is sent as `sentiment`, null
// when none.
PlanResult send_feedback(const ServiceAccess& access, const std::string& message,
                         const std::optional<std::string>& rating);

}  // namespace orlavine::desktop
