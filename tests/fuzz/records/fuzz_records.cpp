// libFuzzer target for the readers of the service's answers. The first two
// bytes are the HTTP status, the rest the body. Every answer is a record or a
// described error, never a crash; a transcription that reads is the one its
// body gives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/api/api_client.h"
#include "core/api/records.h"

using namespace orlavine::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto status = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

    (void)has_words(text);
    auto decoded = decode_reply(status, text);
    if (!decoded) (void)to_string(decoded.error());

    auto reply = transcript_reply(status, text);
    if (reply) {
        if (status >= 200 && status < 300) {
            auto again = transcript_from_json(reply->body);
            if (!again || !(*again == reply->transcript)) {
                std::fprintf(stderr, "records fuzz: the reply's transcript is not its body's\n");
                std::abort();
            }
        }
    } else {
        (void)to_string(reply.error());
    }

    auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_discarded()) {
        (void)transcript_from_json(value);
        auto signed_in = signed_in_from_json(value);
        if (signed_in) (void)signed_in->user.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}
