/*
 * Makes the two service calls of the mailed-code sign-in: the start call yields a request id, and
 * the verify call sends it back with the code and, on success, signs in through complete_sign_in.
 */
#include "desktop/account/email_sign_in.h"

#include "core/api/records.h"
#include "desktop/account/account.h"
#include "desktop/base/data_files.h"

namespace orlavine::desktop {

using nlohmann::json;

std::expected<std::string, std::string> email_code_start(const ServiceAccess& access, const std::string& email) {
    core::ApiClient client = access.client();
    json body = {{"email", std::string(trim_space(email))}, {"lang", client.ui_lang}};
    auto answer = core::post_json(client, "/auth/app/email/start", body, access.timing);
    if (!answer) return std::unexpected(access.describe(answer.error()));
    // An answer without a string request_id is reported as a network failure with "bad answer".
    if (answer->is_object()) {
        auto id = answer->find("request_id");
        if (id != answer->end() && id->is_string()) return id->get<std::string>();
    }
    return std::unexpected(access.describe(core::ApiError::network("bad answer")));
}

std::expected<json, std::string> email_code_verify(const ServiceAccess& access, const std::string& request_id,
                                                   const std::string& code) {
    core::ApiClient client = access.client();
    json body = {{"code", std::string(trim_space(code))}, {"request_id", request_id}};
    auto answer = core::post_json(client, "/auth/app/email/verify", body, access.timing);
    if (!answer) return std::unexpected(access.describe(answer.error()));
    // An answer the record parser refuses is reported as a bad answer with its reason and signs
    // nothing in; the user is returned only after complete_sign_in.
    auto signed_in = core::signed_in_from_json(std::move(*answer));
    if (!signed_in) return std::unexpected(access.describe(core::ApiError::network("bad answer: " + signed_in.error())));
    complete_sign_in(signed_in->token, signed_in->user, signed_in->language);
    return std::move(signed_in->user);
}

}  // namespace orlavine::desktop
