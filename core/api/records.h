#pragma once
// Records read from service answers, and the decoding of a transcription answer
// (from the full upload or from the stream's final result).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/api/api_error.h"

namespace orlavine::core {

struct Transcript {
    std::string text;
    std::optional<std::string> provider;
    std::optional<std::int64_t> transcription_id;
    bool operator==(const Transcript&) const = default;
};

struct TranscriptReply {
    Transcript transcript;
    nlohmann::json body;  // the whole answer (its "quota" object is read later)
};

struct SignedIn {
    std::string token;
    nlohmann::json user;  // kept unchanged; null is a value
    std::optional<std::string> language;
    bool operator==(const SignedIn&) const = default;
};

// Read a record from an object (members by name) or a three-element array (in
// field order). The error is the reader's description, e.g. "missing field `text`".
std::expected<Transcript, std::string> transcript_from_json(const nlohmann::json& value);
// The value is taken (move it in where it is not needed after): the user
// member is moved out of it rather than copied.
std::expected<SignedIn, std::string> signed_in_from_json(nlohmann::json value);

// True when the text holds a letter or number in the Unicode sense (Alphabetic,
// or general category Nd, Nl or No).
bool has_words(std::string_view text);

// Decodes a transcription answer. A 402 whose "text" member holds words is
// still a success: the words are delivered and the quota is read from the body.
std::expected<TranscriptReply, ApiError> transcript_reply(std::uint16_t status, std::string_view text);

}  // namespace orlavine::core
