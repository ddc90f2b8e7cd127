/*
 * Reads service answers into Transcript and SignedIn records. Each record has three fields and may
 * come as an object keyed by field name or as an array in field order. Read failures become texts
 * of the form "invalid type: null, expected struct Transcript". transcript_reply joins
 * decode_reply, a check for duplicate members in the raw text and the record reader, and wraps
 * read failures as Network errors prefixed "bad answer: ". A 402 answer whose body still carries
 * words is returned as a transcript rather than an error.
 */
#include "core/api/records.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <limits>
#include <set>

#include "core/api/api_client.h"
#include "core/api/bounded_json.h"

namespace orlavine::core {
namespace {

using nlohmann::json;

// How the reader names a value that did not fit.
std::string describe(const json& v) {
    // Strings are shown through dump, quoted and escaped; arrays and objects are named only by
    // kind, so their contents never enter the message.
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case json::value_t::string: return "string " + v.dump();
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

using ReadError = std::string;

std::expected<std::string, ReadError> read_string(const json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

std::expected<std::optional<std::string>, ReadError> read_optional_string(const json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    auto s = read_string(v);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

std::expected<std::optional<std::int64_t>, ReadError> read_optional_i64(const json& v) {
    if (v.is_null()) return std::optional<std::int64_t>{};
    // An unsigned value above the int64 maximum, such as 9223372036854775808, is refused instead
    // of wrapping to a negative number.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected("invalid value: integer `" + v.dump() + "`, expected i64");
        }
        return std::optional<std::int64_t>(static_cast<std::int64_t>(u));
    }
    if (v.is_number_integer()) return std::optional<std::int64_t>(v.get<std::int64_t>());
    return std::unexpected(invalid_type(v, "i64"));
}

// Reads a record of three fields, from an object by name or from an array of
// exactly three elements in field order. read_field(i, value) reads field i;
// absent optional members are read as null. Json is json when the reader may
// move a field out of the value, const json otherwise.
template <typename Json, typename ReadField>
std::expected<void, ReadError> read_three(Json& value, std::string_view record,
                                          const std::array<std::string_view, 3>& names,
                                          const std::array<bool, 3>& required, ReadField read_field) {
    std::string expected_struct = "struct " + std::string(record);
    // Array form: elements are read in field order until the first missing index, so ["hi"] fails
    // with "invalid length 1, expected struct Transcript with 3 elements". A type error in element
    // 0 is reported before the length.
    if (value.is_array()) {
        std::size_t n = value.size();
        for (std::size_t i = 0; i < 3; ++i) {
            if (i >= n) {
                return std::unexpected("invalid length " + std::to_string(n) + ", expected " +
                                       expected_struct + " with 3 elements");
            }
            if (auto r = read_field(i, value[i]); !r) return r;
        }
        // Extra elements are refused only after all three fields have read successfully.
        if (n > 3) {
            return std::unexpected("invalid length " + std::to_string(n) +
                                   ", expected fewer elements in array");
        }
        return {};
    }
    if (!value.is_object()) return std::unexpected(invalid_type(value, expected_struct));
    json null_value;
    // Object form: members that are present are read first, in field order; members not named in
    // names are ignored.
    for (std::size_t i = 0; i < 3; ++i) {
        auto it = value.find(std::string(names[i]));
        if (it == value.end()) continue;
        if (auto r = read_field(i, *it); !r) return r;
    }
    // Absent members come second, so a type error in a present field is reported before a missing
    // required one. An absent optional field is read as null and becomes nullopt.
    for (std::size_t i = 0; i < 3; ++i) {
        if (value.contains(std::string(names[i]))) continue;
        if (required[i]) return std::unexpected("missing field `" + std::string(names[i]) + "`");
        if (auto r = read_field(i, null_value); !r) return r;
    }
    return {};
}

// A parsed value has lost its duplicate members; the text still has them.
std::optional<std::string> duplicate_member(std::string_view text,
                                            const std::array<std::string_view, 3>& names) {
    std::set<std::string> seen;
    std::optional<std::string> duplicate;
    // Looks only at member names of the top-level object (depth 1) that match one of the three
    // field names; duplicates of any other name pass. Only the first repeat found is kept.
    json::parser_callback_t check = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 && !duplicate) {
            const auto& key = parsed.get_ref<const std::string&>();
            for (auto name : names) {
                if (key == name && !seen.insert(key).second) duplicate = key;
            }
        }
        return true;
    };
    // This is the same bounded parse, so text nested too deep stops the scan at that point.
    json ignored = parse_bounded_json(text, check);
    (void)ignored;
    return duplicate;
}

const std::array<std::string_view, 3> kTranscriptFields = {"text", "provider", "transcription_id"};
const std::array<std::string_view, 3> kSignedInFields = {"token", "user", "language"};

ApiError bad_answer(std::string_view description) {
    return ApiError::network("bad answer: " + std::string(description));
}

}  // namespace

// text is required; provider and transcription_id may be null or absent. For example, ["hi", null,
// 7] gives text "hi", no provider and id 7.
std::expected<Transcript, std::string> transcript_from_json(const json& value) {
    Transcript t;
    auto r = read_three(value, "Transcript", kTranscriptFields, {true, false, false},
                        [&](std::size_t i, const json& v) -> std::expected<void, ReadError> {
                            if (i == 0) {
                                auto s = read_string(v);
                                if (!s) return std::unexpected(s.error());
                                t.text = std::move(*s);
                            } else if (i == 1) {
                                auto s = read_optional_string(v);
                                if (!s) return std::unexpected(s.error());
                                t.provider = std::move(*s);
                            } else {
                                auto id = read_optional_i64(v);
                                if (!id) return std::unexpected(id.error());
                                t.transcription_id = *id;
                            }
                            return {};
                        });
    if (!r) return std::unexpected(r.error());
    return t;
}

// Taken by value so that the user member can be moved out of it. token and user must be present;
// user may be any JSON value, including null.
std::expected<SignedIn, std::string> signed_in_from_json(json value) {
    SignedIn s;
    auto r = read_three(value, "SignedIn", kSignedInFields, {true, true, false},
                        [&](std::size_t i, json& v) -> std::expected<void, ReadError> {
                            if (i == 0) {
                                auto token = read_string(v);
                                if (!token) return std::unexpected(token.error());
                                s.token = std::move(*token);
                            } else if (i == 1) {
                                // Moved, not copied: a copy recurses once per level.
                                s.user = std::move(v);
                            } else {
                                auto lang = read_optional_string(v);
                                if (!lang) return std::unexpected(lang.error());
                                s.language = std::move(*lang);
                            }
                            return {};
                        });
    if (!r) return std::unexpected(r.error());
    return s;
}

bool has_words(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // U8_NEXT sets c negative for an ill-formed sequence, which is skipped instead of ending
        // the scan.
        U8_NEXT(s, i, length, c);
        if (c < 0) continue;
        // True at the first alphabetic character or number of any kind. Text of only spaces,
        // punctuation or symbols, such as " ?!", gives false, and the empty text gives false.
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
        auto category = u_charType(c);
        if (category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
            category == U_OTHER_NUMBER) {
            return true;
        }
    }
    return false;
}

std::expected<TranscriptReply, ApiError> transcript_reply(std::uint16_t status, std::string_view text) {
    auto decoded = decode_reply(status, text);
    if (decoded) {
        // The raw text is scanned because parsing keeps only one of two equal member names.
        if (auto dup = duplicate_member(text, kTranscriptFields)) {
            return std::unexpected(bad_answer("duplicate field `" + *dup + "`"));
        }
        // A 2xx body that is not JSON decodes to null, which fails here as "invalid type: null,
        // expected struct Transcript".
        auto transcript = transcript_from_json(*decoded);
        if (!transcript) return std::unexpected(bad_answer(transcript.error()));
        return TranscriptReply{std::move(*transcript), std::move(*decoded)};
    }
    ApiError& error = decoded.error();
    // Only a 402 whose object body has a string "text" containing words turns into a transcript;
    // the whole body is moved into the reply with it.
    if (auto* server = std::get_if<ApiError::Server>(&error.value); server != nullptr && server->status == 402) {
        if (server->body.is_object()) {
            auto it = server->body.find("text");
            if (it != server->body.end() && it->is_string() && has_words(it->get_ref<const std::string&>())) {
                // Words past the quota are still delivered; the body tells the
                // quota state.
                std::string words = it->get<std::string>();
                return TranscriptReply{Transcript{std::move(words), std::nullopt, std::nullopt},
                                       std::move(server->body)};
            }
        }
    }
    // Every other failure, including a 402 without words, is passed on unchanged.
    return std::unexpected(std::move(error));
}

}  // namespace orlavine::core
