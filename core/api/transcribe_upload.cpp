/*
 * Builds a multipart/form-data body from a WebM recording and an optional style language, then
 * posts it to the transcription endpoint with the client's identifying headers. multipart_body
 * checks the style language before writing anything, so a refused value never leaves the process.
 * transcribe_upload picks a fresh boundary for each call and adds the token and fallback headers
 * only when present. It hands the reply's status and text to transcript_reply for decoding.
 */
#include "core/api/transcribe_upload.h"

#include "core/api/random_id.h"

namespace orlavine::core {

std::expected<std::string, ApiError> multipart_body(std::span<const std::uint8_t> webm,
                                                    const std::optional<std::string>& style_lang,
                                                    std::string_view boundary) {
    if (style_lang) {
        // The value is written raw into the form: a line break or the boundary
        // would corrupt it.
        for (unsigned char c : *style_lang) {
            // Bytes below 0x20 include CR and LF, which would end the value's line early and split
            // it into extra lines of the form.
            if (c < 0x20 || c == 0x7f) {
                return std::unexpected(ApiError::network("invalid style language"));
            }
        }
        // A value containing the boundary as a substring would be read as a part delimiter, so it
        // is refused.
        if (style_lang->find(boundary) != std::string::npos) {
            return std::unexpected(ApiError::network("invalid style language"));
        }
    }
    std::string body;
    body.reserve(webm.size() + 512);
    body += "--";
    body += boundary;
    body += "\r\n";
    body += "Content-Disposition: form-data; name=\"audio\"; filename=\"orlavine.webm\"\r\n";
    body += "Content-Type: audio/webm\r\n";
    body += "\r\n";
    body.append(reinterpret_cast<const char*>(webm.data()), webm.size());
    body += "\r\n";
    if (style_lang) {
        body += "--";
        body += boundary;
        body += "\r\n";
        body += "Content-Disposition: form-data; name=\"style_lang\"\r\n";
        body += "\r\n";
        body += *style_lang;
        body += "\r\n";
    }
    // The closing delimiter carries two dashes after the boundary, which marks the end of the last
    // part.
    body += "--";
    body += boundary;
    body += "--\r\n";
    return body;
}

std::expected<TranscriptReply, ApiError> transcribe_upload(
    const ApiClient& client, std::span<const std::uint8_t> webm,
    const std::optional<std::string>& style_lang, std::string_view idempotency_key,
    const std::optional<std::string>& stream_fallback, const ApiTiming& timing) {
    // Each request gets its own random boundary, and the style language is checked against this
    // exact string.
    std::string boundary = "----orlavine" + random_id(12);
    auto body = multipart_body(webm, style_lang, boundary);
    if (!body) return std::unexpected(std::move(body.error()));

    HttpRequest request;
    request.method = "POST";
    request.url = api_url(client.base_url, "/v1/transcribe");
    request.headers = {
        {"User-Agent", user_agent(client)},
        {"X-Orlavine-Device-Id", client.device_id},
        {"X-Orlavine-Idempotency-Key", std::string(idempotency_key)},
        {"X-Orlavine-Ext-Version", client.ext_version},
        {"X-Orlavine-UI-Lang", client.ui_lang},
        {"Content-Type", "multipart/form-data; boundary=" + boundary},
    };
    if (client.token) request.headers.push_back({"Authorization", "Bearer " + *client.token});
    if (stream_fallback) request.headers.push_back({"X-Orlavine-Stream-Fallback", *stream_fallback});
    request.body = std::move(*body);
    request.timeout = timing.upload;

    auto reply = read_reply(http_exchange(request));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return transcript_reply(reply->status, reply->text);
}

}  // namespace orlavine::core
