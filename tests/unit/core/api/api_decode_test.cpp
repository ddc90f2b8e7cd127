// Decoding of answers, records and identifiers, without a network.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/api/api_client.h"
#include "core/api/bounded_json.h"
#include "core/api/random_id.h"
#include "core/api/records.h"
#include "core/api/transcribe_upload.h"
#include "tests/support/nested_json.h"

namespace orlavine::core {
namespace {

using nlohmann::json;
using test_json::nested_arrays;
using test_json::nested_objects;
using test_json::unclosed_arrays;

TEST(ApiUrl, TrailingSlashesOfTheBaseAreDropped) {
    struct Case {
        std::string base, path, url;
    } cases[] = {
        {"https://api.example.com", "/v1/identify", "https://api.example.com/v1/identify"},
        {"https://api.example.com//", "/v1/identify", "https://api.example.com/v1/identify"},
        {"https://api.example.com/", "/v1/bootstrap?with=language",
         "https://api.example.com/v1/bootstrap?with=language"},
        {"", "/v1/warmup", "/v1/warmup"},
        // The path is kept as it stands, doubled slash included.
        {"http://127.0.0.1:8080", "//x", "http://127.0.0.1:8080//x"},
    };
    // The streamed base and path name the failing pair, because the loop itself does not stop at
    // the first mismatch.
    for (const auto& c : cases) EXPECT_EQ(api_url(c.base, c.path), c.url) << c.base << " + " << c.path;
}

// Success depends on the status alone. Any 2xx succeeds, and a body that is empty, not JSON or cut
// short reads as a null value instead of an error. Every other status, 304 included, becomes a
// server error.
TEST(DecodeReply, StatusAndBodyMapToValueOrServerError) {
    struct Case {
        const char* name;
        std::uint16_t status;
        std::string text;
        bool ok;
        json value;  // the answer, or the error's body
        // The body's "error" member when that is a string; otherwise the fallback "The server
        // answered N." with the status, as the 402 object and array bodies show.
        std::string message;
        // Kept only when the body's "code" is a string: in the 429 case a numeric code is dropped
        // while its string message still counts.
        std::optional<std::string> code;
    } cases[] = {
        {"204 empty", 204, "", true, nullptr, "", std::nullopt},
        {"200 object", 200, R"({"a":1})", true, json{{"a", 1}}, "", std::nullopt},
        {"2xx not JSON", 200, "hello", true, nullptr, "", std::nullopt},
        {"2xx truncated JSON", 201, R"({"a":)", true, nullptr, "", std::nullopt},
        {"500 error and code", 500, R"({"error":"Boom","code":"all_providers_failed"})", false,
         json{{"error", "Boom"}, {"code", "all_providers_failed"}}, "Boom", "all_providers_failed"},
        {"404 HTML", 404, "<html><body>Not Found</body></html>", false, nullptr,
         "The server answered 404.", std::nullopt},
        {"402 error is an object", 402, R"({"error":{"text":"x"},"code":"quota"})", false,
         json{{"error", {{"text", "x"}}}, {"code", "quota"}}, "The server answered 402.", "quota"},
        {"code not a string", 429, R"({"error":"Slow down","code":7})", false,
         json{{"error", "Slow down"}, {"code", 7}}, "Slow down", std::nullopt},
        {"array body", 503, R"(["error"])", false, json::array({"error"}), "The server answered 503.",
         std::nullopt},
        {"3xx is a refusal", 304, "", false, nullptr, "The server answered 304.", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_reply(c.status, c.text);
        ASSERT_EQ(r.has_value(), c.ok);
        // A success carries only the parsed value, or null, so the server-error fields are not
        // checked for it.
        if (c.ok) {
            EXPECT_EQ(*r, c.value);
            continue;
        }
        // as_server gives a null pointer for other error kinds; ASSERT_NE ends the test before
        // that pointer is dereferenced.
        const auto* s = r.error().as_server();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->status, c.status);
        EXPECT_EQ(s->message, c.message);
        EXPECT_EQ(s->code, c.code);
        // The whole parsed body is kept even when message and code fell back, and an HTML body is
        // kept as null.
        EXPECT_EQ(s->body, c.value);
    }
}

// Network errors print with the prefix "network: " and server errors with their status and a
// colon. The code and body never appear in the text.
TEST(ApiErrorDisplay, NetworkAndServerTexts) {
    EXPECT_EQ(to_string(ApiError::network("Operation timed out after 20001 milliseconds")),
              "network: Operation timed out after 20001 milliseconds");
    EXPECT_EQ(to_string(ApiError::server(500, "Boom", "x", nullptr)), "500: Boom");
    EXPECT_EQ(to_string(ApiError::server(404, "The server answered 404.", std::nullopt, nullptr)),
              "404: The server answered 404.");
}

// A body that is incomplete, not valid UTF-8 (bad byte, overlong form, surrogate, cut sequence) or
// over kMaxBodyBytes still succeeds, with empty text and the status kept. Only a transport
// failure, given as an unexpected string, is an error.
TEST(ReadReply, UnreadableBodiesReadAsEmptyTextWithTheStatusKept) {
    struct Case {
        const char* name;
        HttpOutcome outcome;
        std::uint16_t status;
        std::string text;
    } cases[] = {
        {"complete", HttpAnswer{200, R"({"a":"é"})", true}, 200, R"({"a":"é"})"},
        {"broken body", HttpAnswer{200, "", false}, 200, ""},
        {"not UTF-8", HttpAnswer{500, "{\"error\":\"\xff\"}", true}, 500, ""},
        {"overlong encoding", HttpAnswer{200, "\xc0\xaf", true}, 200, ""},
        {"surrogate", HttpAnswer{200, "\xed\xa0\x80", true}, 200, ""},
        {"cut multibyte", HttpAnswer{200, "ab\xe2\x82", true}, 200, ""},
        {"four-byte ok", HttpAnswer{200, "\xf0\x9f\x98\x80", true}, 200, "\xf0\x9f\x98\x80"},
        {"over the limit", HttpAnswer{200, std::string(kMaxBodyBytes + 1, ' '), true}, 200, ""},
    };
    // The loop variable is not const because each outcome is moved into read_reply.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_reply(std::move(c.outcome));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->text, c.text);
    }
    // A transport failure carries no status, so the message becomes a network error with the text
    // unchanged.
    auto failed = read_reply(std::unexpected(std::string("Could not resolve host: x")));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(to_string(failed.error()), "network: Could not resolve host: x");
}

// random_id(n) is the unpadded base64url form of n random bytes, so its length is ceil(8n/6). For
// example, 16 bytes give 128 bits, and 128/6 = 21.3 rounds up to 22; 1 byte gives 2 and 0 gives 0.
TEST(RandomId, LengthsAndAlphabet) {
    struct Case {
        std::size_t bytes, chars;
    } cases[] = {{12, 16}, {16, 22}, {24, 32}, {32, 43}, {1, 2}, {2, 3}, {0, 0}};
    for (const auto& c : cases) {
        // Fifty draws for each size, because a single draw could easily miss a character outside
        // the alphabet.
        for (int i = 0; i < 50; ++i) {
            std::string id = random_id(c.bytes);
            ASSERT_EQ(id.size(), c.chars) << c.bytes;
            ASSERT_EQ(id.find_first_not_of(
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                      std::string::npos)
                << id;
        }
    }
    // A hundred 16-byte ids must all differ; with 128 random bits each, a repeat would mean the
    // ids are not drawn afresh.
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) seen.insert(random_id(16));
    EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomId, EncodingFollowsTheUrlSafeAlphabet) {
    // RFC 4648 test vectors, plus bytes that hit "-" and "_".
    struct Case {
        std::string bytes, encoded;
    } cases[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},
        {"foo", "Zm9v"},    {"foob", "Zm9vYg"},   {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
    };
    // Padding is dropped, so "f" encodes as "Zg" and not "Zg==". The cast is needed because the
    // encoder takes unsigned bytes.
    for (const auto& c : cases) {
        EXPECT_EQ(base64url_nopad(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()),
                  c.encoded);
    }
}

// Text has words when it holds at least one letter or number in any script, across the Nd, Nl and
// No number categories. Emoji, punctuation and whitespace alone do not count, but one letter next
// to emoji does, and invalid UTF-8 reads as false instead of failing.
TEST(HasWords, LettersAndNumbersOfAnyScript) {
    struct Case {
        const char* text;
        bool words;
    } cases[] = {
        {"Hello", true},
        {"Привет", true},        // Cyrillic
        {"你好", true},          // CJK
        {"こんにちは", true},    // Hiragana
        {"مرحبا", true},         // Arabic
        {"42", true},
        {"٣", true},             // Arabic-Indic digit, Nd
        {"Ⅻ", true},             // Roman numeral, Nl
        {"½", true},             // vulgar fraction, No
        {"²", true},             // superscript two, No
        {"  ...!?, ", false},
        {"", false},
        {"😀🎉", false},
        {"\t\n", false},
        {"— «» …", false},
        {"😀a", true},
        {"\xff\xfe", false},     // damaged bytes are no words
    };
    for (const auto& c : cases) EXPECT_EQ(has_words(c.text), c.words) << c.text;
}

// A 200 answer yields a Transcript from either an object or a three-element array. Any decoding
// failure comes back as a network error starting with "bad answer: ". A body that is not JSON is
// treated as null, which is why its message names null.
TEST(TranscriptReply, ReadsTheRecordFromSuccessfulAnswers) {
    struct Case {
        const char* name;
        std::string text;
        // transcription_id must fit a signed 64-bit integer: 9223372036854775807 reads, while one
        // more, a fraction or a numeric string is refused.
        std::optional<Transcript> transcript;  // none: an error
        std::string error;
    } cases[] = {
        {"full", R"({"text":"Hi","provider":"p","transcription_id":12,"quota":{}})",
         Transcript{"Hi", "p", 12}, ""},
        {"id null", R"({"text":"Hi","provider":null,"transcription_id":null})",
         Transcript{"Hi", std::nullopt, std::nullopt}, ""},
        {"id missing", R"({"text":"Hi"})", Transcript{"Hi", std::nullopt, std::nullopt}, ""},
        {"negative id", R"({"text":"Hi","transcription_id":-5})", Transcript{"Hi", std::nullopt, -5}, ""},
        {"largest id", R"({"text":"","transcription_id":9223372036854775807})",
         Transcript{"", std::nullopt, 9223372036854775807LL}, ""},
        {"id fraction", R"({"text":"Hi","transcription_id":12.5})", std::nullopt,
         "bad answer: invalid type: floating point `12.5`, expected i64"},
        {"id text", R"({"text":"Hi","transcription_id":"12"})", std::nullopt,
         "bad answer: invalid type: string \"12\", expected i64"},
        {"id above i64", R"({"text":"Hi","transcription_id":9223372036854775808})", std::nullopt,
         "bad answer: invalid value: integer `9223372036854775808`, expected i64"},
        {"array form", R"(["Hi",null,7])", Transcript{"Hi", std::nullopt, 7}, ""},
        {"array too short", R"(["Hi",null])", std::nullopt,
         "bad answer: invalid length 2, expected struct Transcript with 3 elements"},
        {"array too long", R"(["Hi",null,7,8])", std::nullopt,
         "bad answer: invalid length 4, expected fewer elements in array"},
        {"missing text", R"({"provider":"p"})", std::nullopt, "bad answer: missing field `text`"},
        {"text not a string", R"({"text":5})", std::nullopt,
         "bad answer: invalid type: integer `5`, expected a string"},
        {"duplicate text", R"({"text":"a","text":"b"})", std::nullopt, "bad answer: duplicate field `text`"},
        {"unknown members twice", R"({"text":"a","x":1,"x":2})", Transcript{"a", std::nullopt, std::nullopt},
         ""},
        {"not JSON", "Internal", std::nullopt, "bad answer: invalid type: null, expected struct Transcript"},
        {"a string", R"("Hi")", std::nullopt,
         "bad answer: invalid type: string \"Hi\", expected struct Transcript"},
    };
    // Duplicating the known field "text" is an error, but duplicated unknown members are ignored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = transcript_reply(200, c.text);
        if (c.transcript) {
            ASSERT_TRUE(r.has_value()) << to_string(r.error());
            EXPECT_EQ(r->transcript, *c.transcript);
            // body keeps the whole parsed answer, including members such as quota that the record
            // itself does not take.
            EXPECT_EQ(r->body, json::parse(c.text));
        } else {
            ASSERT_FALSE(r.has_value());
            // Decoding failures are network errors, not server errors, even though the status was
            // 200.
            ASSERT_NE(r.error().as_network(), nullptr);
            EXPECT_EQ(r.error().as_network()->message, c.error);
        }
    }
}

// A 402 whose JSON body has a string "text" that has_words accepts delivers those words unchanged,
// surrounding spaces included, as a transcript with no provider or id. Punctuation only, a missing
// or non-string text, a body that is not JSON, or any other status such as 500 returns the server
// error.
TEST(TranscriptReply, PaymentRequiredStillDeliversWords) {
    struct Case {
        const char* name;
        std::uint16_t status;
        std::string text;
        std::optional<std::string> words;  // none: the Server error comes back
    } cases[] = {
        {"402 with words", 402, R"({"error":"Out of time","text":"Hello there","quota":{"state":"x"}})",
         "Hello there"},
        {"402 Cyrillic words", 402, R"({"error":"e","text":"  Привет "})", "  Привет "},
        {"402 punctuation only", 402, R"({"error":"Out of time","text":" ... "})", std::nullopt},
        {"402 text missing", 402, R"({"error":"Out of time"})", std::nullopt},
        {"402 text not a string", 402, R"({"error":"Out of time","text":5})", std::nullopt},
        {"402 not JSON", 402, "payment required", std::nullopt},
        {"500 with words", 500, R"({"error":"Boom","text":"Hello"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = transcript_reply(c.status, c.text);
        if (c.words) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->transcript, (Transcript{*c.words, std::nullopt, std::nullopt}));
            EXPECT_EQ(r->body, json::parse(c.text));
        } else {
            ASSERT_FALSE(r.has_value());
            ASSERT_NE(r.error().as_server(), nullptr);
            // Refusals stay server errors with the original status, so callers can still tell a
            // 402 from a 500.
            EXPECT_EQ(r.error().as_server()->status, c.status);
        }
    }
}

// token and user are required, but user may be null or any JSON value, such as 3. language is
// optional, and null means the same as absent. The array form is positional with three slots.
// These errors are bare texts without the "bad answer: " prefix.
TEST(SignedInFromJson, ReadsObjectAndArrayForms) {
    json user = {{"email", "a@example.com"}};
    struct Case {
        const char* name;
        json value;
        std::optional<SignedIn> signed_in;
        std::string error;
    } cases[] = {
        {"full", {{"token", "t"}, {"user", user}, {"language", "de"}}, SignedIn{"t", user, "de"}, ""},
        {"user null", {{"token", "t"}, {"user", nullptr}}, SignedIn{"t", nullptr, std::nullopt}, ""},
        {"language null", {{"token", "t"}, {"user", 3}, {"language", nullptr}}, SignedIn{"t", 3, std::nullopt}, ""},
        {"user missing", {{"token", "t"}, {"language", "de"}}, std::nullopt, "missing field `user`"},
        {"token missing", {{"user", user}}, std::nullopt, "missing field `token`"},
        {"token not a string", {{"token", 1}, {"user", user}}, std::nullopt,
         "invalid type: integer `1`, expected a string"},
        {"language not a string", {{"token", "t"}, {"user", user}, {"language", true}}, std::nullopt,
         "invalid type: boolean `true`, expected a string"},
        {"array", json::array({"t", user, nullptr}), SignedIn{"t", user, std::nullopt}, ""},
        {"empty array", json::array(), std::nullopt, "invalid length 0, expected struct SignedIn with 3 elements"},
        {"long array", json::array({"t", user, nullptr, 1}), std::nullopt,
         "invalid length 4, expected fewer elements in array"},
        {"null", nullptr, std::nullopt, "invalid type: null, expected struct SignedIn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = signed_in_from_json(c.value);
        if (c.signed_in) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, *c.signed_in);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// Every array or object counts as one level toward kMaxJsonDepth. In the mixed case, one object
// plus limit-1 arrays is exactly the limit. A refused text comes back as a discarded value instead
// of throwing.
TEST(BoundedJson, NestingUpToTheLimitParsesAndOneLevelMoreIsRefused) {
    const std::size_t limit = kMaxJsonDepth;
    struct Case {
        const char* name;
        std::string text;
        bool parses;
    } cases[] = {
        {"arrays at the limit", nested_arrays(limit, "1"), true},
        {"objects at the limit", nested_objects(limit), true},
        {"mixed at the limit", "{\"a\":" + nested_arrays(limit - 1) + "}", true},
        {"arrays one over", nested_arrays(limit + 1), false},
        {"objects one over", nested_objects(limit + 1), false},
        {"mixed one over", "{\"a\":" + nested_arrays(limit) + "}", false},
        {"deep member after a flat one", R"({"a":1,"b":)" + nested_objects(limit) + "}", false},
        {"not JSON", "[1,", false},
        {"flat", R"({"a":[1,2],"b":{"c":null}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json value = parse_bounded_json(c.text);
        EXPECT_EQ(!value.is_discarded(), c.parses);
        if (c.parses) {
            // Comparing with an unbounded parse shows that the limit changes nothing for text
            // within it.
            EXPECT_EQ(value.dump(), json::parse(c.text).dump());
        }
    }
}

// Answers nested far past the limit: each reader gives what it gives for an
// answer that is not JSON, and the program goes on.
const std::string kHostileNesting = unclosed_arrays(100000);
// The last case is one object level plus kMaxJsonDepth arrays, which is one level over.
const struct HostileCase {
    const char* name;
    std::string text;
} kHostileAnswers[] = {
    {"100,000 unclosed arrays", kHostileNesting},
    {"58,000 closed arrays", nested_arrays(58000)},
    {"quota of 58,000 arrays", R"({"text":"Hello","quota":)" + nested_arrays(58000) + "}"},
    {"quota of 58,000 objects", R"({"text":"Hello","quota":)" + nested_objects(58000) + "}"},
    {"quota of unclosed arrays", R"({"text":"Hello","quota":)" + kHostileNesting},
    {"quota one level over the limit", R"({"text":"Hello","quota":)" + nested_arrays(kMaxJsonDepth) + "}"},
};

// Overdeep text is handled as if it were not JSON: a 200 decodes to null, and a 500 gets the
// fallback message and a null body.
TEST(HostileNesting, DecodeReplyReadsItAsNoJson) {
    for (const auto& c : kHostileAnswers) {
        SCOPED_TRACE(c.name);
        auto ok = decode_reply(200, c.text);
        ASSERT_TRUE(ok.has_value());
        EXPECT_TRUE(ok->is_null());
        auto refused = decode_reply(500, c.text);
        ASSERT_FALSE(refused.has_value());
        ASSERT_NE(refused.error().as_server(), nullptr);
        EXPECT_EQ(refused.error().as_server()->message, "The server answered 500.");
        EXPECT_TRUE(refused.error().as_server()->body.is_null());
    }
}

// At 200 the null value fails as a Transcript. At 402 the words cannot be read, so the server
// refusal comes back.
TEST(HostileNesting, TranscriptReplyGivesBadAnswerOrTheRefusal) {
    for (const auto& c : kHostileAnswers) {
        SCOPED_TRACE(c.name);
        auto ok = transcript_reply(200, c.text);
        ASSERT_FALSE(ok.has_value());
        ASSERT_NE(ok.error().as_network(), nullptr);
        EXPECT_EQ(ok.error().as_network()->message, "bad answer: invalid type: null, expected struct Transcript");
        // A 402 with words is delivered only when its body reads.
        auto payment = transcript_reply(402, c.text);
        ASSERT_FALSE(payment.has_value());
        ASSERT_NE(payment.error().as_server(), nullptr);
        EXPECT_EQ(payment.error().as_server()->status, 402);
        EXPECT_TRUE(payment.error().as_server()->body.is_null());
    }
}

// The null that decode_reply yields for overdeep text makes signed_in_from_json fail exactly as it
// does for a null answer.
TEST(HostileNesting, SignedInReadsNoRecordFromIt) {
    for (const auto& c : kHostileAnswers) {
        SCOPED_TRACE(c.name);
        auto answer = decode_reply(200, c.text);
        ASSERT_TRUE(answer.has_value());
        auto r = signed_in_from_json(std::move(*answer));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "invalid type: null, expected struct SignedIn");
    }
}

TEST(HostileNesting, AnswersJustUnderTheLimitStillRead) {
    // The answer object is one level, so its member may have one less.
    const std::string deep = nested_arrays(kMaxJsonDepth - 1, "7");
    const std::string transcript = R"({"text":"Hello","quota":)" + deep + "}";
    // Both statuses deliver the words when the body reads, so the depth limit applies the same way
    // on the 402 path.
    for (std::uint16_t status : {200, 402}) {
        SCOPED_TRACE(status);
        auto r = transcript_reply(status, transcript);
        ASSERT_TRUE(r.has_value()) << to_string(r.error());
        EXPECT_EQ(r->transcript.text, "Hello");
        EXPECT_EQ(r->body.dump(), json::parse(transcript).dump());
    }

    // The same depth budget applies under "user": the answer object takes one level, leaving
    // kMaxJsonDepth-1 for the member.
    auto answer = decode_reply(200, R"({"token":"t","user":)" + deep + "}");
    ASSERT_TRUE(answer.has_value());
    auto signed_in = signed_in_from_json(std::move(*answer));
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
    EXPECT_EQ(signed_in->token, "t");
    EXPECT_EQ(signed_in->user.dump(), json::parse(deep).dump());
}

// A style language containing CR or LF, a NUL byte or the boundary is refused with the network
// error "invalid style language". A plain tag such as pt-BR builds a body.
TEST(MultipartBody, StyleLanguageThatWouldBreakTheFormIsRefused) {
    std::vector<std::uint8_t> webm = {0x1a, 0x45, 0xdf, 0xa3};
    const std::string boundary = "----orlavineAAAAAAAAAAAAAAAA";
    // The last value has the boundary inside a longer text, so the refusal covers containing the
    // boundary, not only being equal to it.
    for (std::string bad : {std::string("en\r\nX: y"), std::string("de\n"), std::string("a\0b", 3),
                            "x" + boundary}) {
        auto r = multipart_body(webm, bad, boundary);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(to_string(r.error()), "network: invalid style language");
    }
    EXPECT_TRUE(multipart_body(webm, std::string("pt-BR"), boundary).has_value());
}

}  // namespace
}  // namespace orlavine::core
