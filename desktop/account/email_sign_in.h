#pragma once
// Sign-in without a browser: the service mails a code to the address, the
// person types the code, and the answer signs the program in.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/base/service_access.h"

namespace orlavine::desktop {

// Asks the service to mail a code to the trimmed address, in the client's
// interface language. Gives the attempt's request id.
std::expected<std::string, std::string> email_code_start(const ServiceAccess& access, const std::string& email);

// Sends the trimmed code with the attempt's request id; an accepted code signs
// in (complete_sign_in). Gives the service's user object.
std::expected<nlohmann::json, std::string> email_code_verify(const ServiceAccess& access,
                                                             const std::string& request_id, const std::string& code);

}  // namespace orlavine::desktop
