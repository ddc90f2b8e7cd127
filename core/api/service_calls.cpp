/*
 * Two calls that build a JSON body and post it with post_json, passing its errors through
 * unchanged; the exchange also reads the answer as a SignedIn record.
 */
#include "core/api/service_calls.h"

namespace orlavine::core {

std::expected<SignedIn, ApiError> google_exchange(const ApiClient& client, std::string_view code,
                                                  std::string_view verifier, const ApiTiming& timing) {
    nlohmann::json body = {{"code", code}, {"verifier", verifier}};
    auto answer = post_json(client, "/auth/app/google/exchange", body, timing);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto signed_in = signed_in_from_json(std::move(*answer));
    // An answer that parses as JSON but does not read as a SignedIn record becomes a Network error
    // carrying the reader's description.
    if (!signed_in) return std::unexpected(ApiError::network("bad answer: " + signed_in.error()));
    return std::move(*signed_in);
}

std::expected<nlohmann::json, ApiError> post_identify(const ApiClient& client, const ApiTiming& timing) {
    nlohmann::json body = {{"device_id", client.device_id}};
    return post_json(client, "/v1/identify", body, timing);
}

}  // namespace orlavine::core
