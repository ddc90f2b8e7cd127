#pragma once
// The full upload of a finished recording to "/v1/transcribe" as a multipart form.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/api/api_client.h"
#include "core/api/api_error.h"
#include "core/api/records.h"

namespace orlavine::core {

// The multipart body with the given boundary; fails with Network when the style
// language could not stand inside the form (control characters or the boundary).
std::expected<std::string, ApiError> multipart_body(std::span<const std::uint8_t> webm,
                                                    const std::optional<std::string>& style_lang,
                                                    std::string_view boundary);

// POSTs the recording with a new boundary; 35 s for the whole exchange.
// stream_fallback is the reason this upload replaces or runs beside a stream
// (for example "no_ack" or "hedged").
std::expected<TranscriptReply, ApiError> transcribe_upload(
    const ApiClient& client, std::span<const std::uint8_t> webm,
    const std::optional<std::string>& style_lang, std::string_view idempotency_key,
    const std::optional<std::string>& stream_fallback, const ApiTiming& timing = {});

}  // namespace orlavine::core
