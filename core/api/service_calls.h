#pragma once
// Two small service calls with bodies of their own.

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/api/api_client.h"
#include "core/api/api_error.h"
#include "core/api/records.h"

namespace orlavine::core {

// POST {code, verifier} to "/auth/app/google/exchange"; the answer must read as
// SignedIn, otherwise Network "bad answer: ...".
std::expected<SignedIn, ApiError> google_exchange(const ApiClient& client, std::string_view code,
                                                  std::string_view verifier,
                                                  const ApiTiming& timing = {});

// POST {device_id} to "/v1/identify"; the answer's JSON value.
std::expected<nlohmann::json, ApiError> post_identify(const ApiClient& client,
                                                      const ApiTiming& timing = {});

}  // namespace orlavine::core
