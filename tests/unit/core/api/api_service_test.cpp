// The service client against the local fake service.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/api/api_client.h"
#include "core/api/bounded_json.h"
#include "core/api/service_calls.h"
#include "core/api/transcribe_upload.h"
#include "tests/fake_service/fake_service_fixture.h"
#include "tests/support/nested_json.h"

namespace orlavine::core {
namespace {

using nlohmann::json;
using service_fake::FakeReply;
using service_fake::FakeService;
using service_fake::ReceivedRequest;
using namespace std::chrono_literals;

// Our own headers in the order received, skipping those the HTTP client adds.
std::vector<std::string> own_header_names(const ReceivedRequest& r) {
    std::vector<std::string> names;
    for (const auto& name : r.header_names()) {
        // Skipping these keeps each expected list to the headers the program writes itself, and
        // push_back keeps their order, so the vector comparisons check order as well as presence.
        if (name == "Host" || name == "Accept" || name == "Accept-Encoding" || name == "Content-Length") continue;
        names.push_back(name);
    }
    return names;
}

// Fixture over the fake service base, which supplies the running service and client(), a factory
// for an ApiClient pointed at it, taking an optional token.
class ApiServiceTest : public service_fake::FakeServiceTest {
protected:
    // Records a failure unless exactly one request reached the fake, yet still returns a value: an
    // empty log yields a default ReceivedRequest instead of calling front() on an empty vector,
    // and a longer log yields its first entry.
    ReceivedRequest only_request() {
        auto log = service.requests();
        EXPECT_EQ(log.size(), 1u);
        return log.empty() ? ReceivedRequest{} : log.front();
    }
};

TEST_F(ApiServiceTest, JsonCallHeadersInOrderWithAndWithoutToken) {
    struct Case {
        const char* name;
        bool post;
        std::optional<std::string> token;
        std::vector<std::string> headers;
    } cases[] = {
        {"post signed out", true, std::nullopt, {"User-Agent", "X-Orlavine-Device-Id", "Content-Type"}},
        {"post signed in", true, "tok-1", {"User-Agent", "X-Orlavine-Device-Id", "Authorization", "Content-Type"}},
        {"get signed out", false, std::nullopt, {"User-Agent", "X-Orlavine-Device-Id"}},
        {"get signed in", false, "tok-1", {"User-Agent", "X-Orlavine-Device-Id", "Authorization"}},
    };
    // The four cases share one fake, so the request log grows by one per case; seen counts the
    // calls made so far.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = c.post ? post_json(client(c.token), "/v1/feedback", json{{"message", "m"}, {"sentiment", nullptr}})
                             : get_json(client(c.token), "/v1/bootstrap");
        ASSERT_TRUE(answer.has_value()) << to_string(answer.error());
        auto log = service.requests();
        // Comparing against ++seen proves each call sent exactly one request, with no retry or
        // extra round trip.
        ASSERT_EQ(log.size(), ++seen);
        const auto& r = log.back();
        EXPECT_EQ(r.method, c.post ? "POST" : "GET");
        EXPECT_EQ(own_header_names(r), c.headers);
        // The program's first header leads the request, right after Host.
        ASSERT_GE(r.headers.size(), 2u);
        EXPECT_EQ(r.headers[1].first, "User-Agent");
        // The agent is the product name, the version macro from the build and the platform.
        EXPECT_EQ(r.header("User-Agent"), "Orlavine-Desktop/" ORLAVINE_VERSION " (Linux)");
        // A client() made without a token reports the same device id as the client that made the
        // call, so the fixture hands out one stable id.
        EXPECT_EQ(r.header("X-Orlavine-Device-Id"), client().device_id);
        // With a token the header is exactly Bearer plus the token, e.g. Bearer tok-1; without one
        // the header is absent, not empty.
        EXPECT_EQ(r.header("Authorization"), c.token ? std::optional("Bearer " + *c.token) : std::nullopt);
        if (c.post) {
            EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        } else {
            // A GET goes out with no body at all.
            EXPECT_EQ(r.body, "");
        }
        // The HTTP client adds this header itself, which is why it is filtered above, but it must
        // still offer gzip so the service may compress answers.
        EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
        // No Expect header means a POST body is sent at once, not after waiting for an interim 100
        // reply.
        EXPECT_EQ(r.header("Expect"), std::nullopt);
    }
}

// Keys go in as sentiment, message, nested but must come out sorted at every depth: nested's z,a
// becomes a,z and the inner y,x becomes x,y. The accented and CJK characters stay raw UTF-8 rather
// than escaped, and no spaces appear.
TEST_F(ApiServiceTest, BodiesAreCompactWithSortedKeys) {
    json body = json::object();
    body["sentiment"] = "positive";
    body["message"] = "Très bien — 好";
    body["nested"] = {{"z", 1}, {"a", json::array({json{{"y", true}, {"x", nullptr}}})}};
    ASSERT_TRUE(post_json(client(), "/v1/feedback", body).has_value());
    EXPECT_EQ(only_request().body,
              R"({"message":"Très bien — 好","nested":{"a":[{"x":null,"y":true}],"z":1},"sentiment":"positive"})");
}

// Two extra slashes are appended, yet the target has a single slash, so every trailing slash is
// dropped before the path is joined, not only one.
TEST_F(ApiServiceTest, BaseUrlTrailingSlashesAreIgnored) {
    auto c = client();
    c.base_url += "//";
    ASSERT_TRUE(post_identify(c).has_value());
    auto r = only_request();
    EXPECT_EQ(r.target, "/v1/identify");
    // The identify body holds only the device id of the client that sent it.
    EXPECT_EQ(r.body, R"({"device_id":")" + c.device_id + R"("})");
}

TEST_F(ApiServiceTest, AnswersAreDecodedWhateverTheirTransport) {
    // One byte over the limit; quoted as a JSON string the body becomes kMaxBodyBytes + 3 bytes,
    // enough to trip the cap both for plain transport and after gzip is undone.
    const std::string big(kMaxBodyBytes + 1, 'a');
    struct Case {
        const char* name;
        FakeReply reply;
        bool ok;
        json value;  // the answer or the error's body
        std::string message;
    } cases[] = {
        {"gzip", [] { auto r = FakeReply::json(200, {{"a", "b"}}); r.gzip = true; return r; }(), true,
         json{{"a", "b"}}, ""},
        {"gzip error", [] { auto r = FakeReply::json(500, {{"error", "Boom"}}); r.gzip = true; return r; }(),
         false, json{{"error", "Boom"}}, "Boom"},
        {"204", FakeReply::empty(204), true, nullptr, ""},
        {"500 with code", FakeReply::json(500, {{"error", "Boom"}, {"code", "c"}}), false,
         json{{"error", "Boom"}, {"code", "c"}}, "Boom"},
        {"404 HTML", FakeReply::text(404, "<html>no</html>", "text/html"), false, nullptr,
         "The server answered 404."},
        {"2xx over 10 MiB", FakeReply::text(200, "\"" + big + "\"", "application/json"), true, nullptr, ""},
        {"500 over 10 MiB", FakeReply::text(500, R"({"error":")" + big + "\"}", "application/json"), false,
         nullptr, "The server answered 500."},
        {"gzip over 10 MiB", [&] { auto r = FakeReply::text(200, "\"" + big + "\""); r.gzip = true; return r; }(),
         true, nullptr, ""},
        {"not UTF-8", FakeReply::text(500, "{\"error\":\"caf\xe9\"}", "application/json"), false, nullptr,
         "The server answered 500."},
        {"truncated 2xx", [] { auto r = FakeReply::json(200, {{"a", "bbbbbbbbbb"}}); r.truncate_after = 5; return r; }(),
         true, nullptr, ""},
        {"truncated error", [] { auto r = FakeReply::json(503, {{"error", "later"}}); r.truncate_after = 3; return r; }(),
         false, nullptr, "The server answered 503."},
        {"damaged gzip", [] {
             // The header claims gzip over a plain body, so decompression fails; like a truncated
             // 2xx, that still yields a null success, not an error.
             auto r = FakeReply::text(200, "not gzip at all", "application/json");
             r.headers.push_back({"Content-Encoding", "gzip"});
             return r;
         }(), true, nullptr, ""},
    };
    // Each reply_once serves only the next request, so every case gets its own reply. Across the
    // table, a 2xx whose body cannot be read (too big, cut short, badly compressed) is a success
    // with null, while an error status with such a body keeps its status but gets the generic
    // message and a null body.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.reply_once("GET", "/v1/bootstrap", c.reply);
        auto r = get_json(client(), "/v1/bootstrap");
        ASSERT_EQ(r.has_value(), c.ok) << (r ? r->dump() : to_string(r.error()));
        if (c.ok) {
            EXPECT_EQ(*r, c.value);
        } else {
            const auto* s = r.error().as_server();
            ASSERT_NE(s, nullptr) << to_string(r.error());
            // The status is the fake's own even when its body was discarded.
            EXPECT_EQ(s->status, c.reply.status);
            EXPECT_EQ(s->message, c.message);
            EXPECT_EQ(s->body, c.value);
        }
    }
}

// The head is held for 10 s against a 300 ms limit for JSON calls, so the call must give up and
// report a network error whose text says it timed out.
TEST_F(ApiServiceTest, NoAnswerWithinTheTimeOutIsANetworkError) {
    auto r = FakeReply::json(200, json::object());
    r.head_delay = 10s;
    service.reply("POST", "/v1/identify", r);
    ApiTiming timing;
    timing.json_call = 300ms;
    auto answer = post_identify(client(), timing);
    ASSERT_FALSE(answer.has_value());
    ASSERT_NE(answer.error().as_network(), nullptr);
    EXPECT_NE(to_string(answer.error()).find("network: "), std::string::npos);
    EXPECT_NE(answer.error().as_network()->message.find("timed out"), std::string::npos)
        << answer.error().as_network()->message;
}

// Here the head arrives in time and only the body stalls past the 300 ms limit; a 2xx is then
// treated like an unreadable body, a success with null, not a network error.
TEST_F(ApiServiceTest, StalledBodyAfterTheHeadIsAnEmptyBody) {
    auto r = FakeReply::json(200, {{"a", 1}});
    r.body_delay = 10s;
    service.reply("GET", "/v1/bootstrap", r);
    ApiTiming timing;
    timing.json_call = 300ms;
    auto answer = get_json(client(), "/v1/bootstrap", timing);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, nullptr);
}

// get_bare gives the status itself as the result, so a 503 counts as a success here, and the call
// must return before the stalled body is read.
TEST_F(ApiServiceTest, GetBareReturnsTheStatusWithoutReadingTheBody) {
    auto r = FakeReply::text(503, std::string(100000, 'x'));
    r.body_delay = 10s;  // longer than the time-out: reading the body would fail
    service.reply("GET", "/v1/uninstall", r);
    auto status = get_bare(client("tok-1"), "/v1/uninstall?d=abc", 2s);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(*status, 503);
    auto req = only_request();
    EXPECT_EQ(req.target, "/v1/uninstall?d=abc");
    // Even with a token, a bare call sends only the agent header: no device id and no
    // Authorization.
    EXPECT_EQ(own_header_names(req), std::vector<std::string>{"User-Agent"});
    EXPECT_EQ(req.header("User-Agent"), "Orlavine-Desktop/" ORLAVINE_VERSION " (Linux)");
}

TEST_F(ApiServiceTest, GetBareReportsTransportFailures) {
    auto c = client();
    service.stop();  // nothing listens on the port any more
    // get_bare reports failure as a non-empty text, while get_json wraps the same failure as the
    // network kind of error.
    auto status = get_bare(c, "/v1/warmup", 2s);
    ASSERT_FALSE(status.has_value());
    EXPECT_FALSE(status.error().empty());
    auto answer = get_json(c, "/v1/bootstrap");
    ASSERT_FALSE(answer.has_value());
    ASSERT_NE(answer.error().as_network(), nullptr);
}

TEST_F(ApiServiceTest, HeaderValueWithControlCharactersIsNotSent) {
    // The four tokens carry a CR LF pair, a lone LF, a NUL byte (hence the length-3 constructor,
    // since a C string would stop at it) and a DEL. Each must be refused by both the JSON path and
    // the upload before anything is sent.
    for (std::string token : {std::string("abc\r\nX-Evil: 1"), std::string("abc\ndef"), std::string("a\0b", 3),
                              std::string("a\x7f")}) {
        auto answer = get_json(client(token), "/v1/bootstrap");
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(to_string(answer.error()), "network: invalid header value");
        std::vector<std::uint8_t> webm = {1, 2, 3};
        auto upload = transcribe_upload(client(token), webm, std::nullopt, "key", std::nullopt);
        ASSERT_FALSE(upload.has_value());
        EXPECT_EQ(to_string(upload.error()), "network: invalid header value");
    }
    auto c = client();
    // A control character in the device id is refused the same way.
    c.device_id = "id\r\n";
    EXPECT_FALSE(post_identify(c).has_value());
    // A tab is allowed.
    EXPECT_TRUE(get_json(client("a\tb"), "/v1/bootstrap").has_value());
    // Only the tab call reached the fake, which shows that every refusal happened before
    // connecting.
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(ApiServiceTest, BodyThatIsNotUtf8IsNotSent) {
    // The message holds a byte that is not valid UTF-8; the call fails as a network error and the
    // log stays empty, so the check happens before sending.
    auto answer = post_json(client(), "/v1/feedback", json{{"message", "caf\xe9"}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().as_network(), nullptr);
    EXPECT_TRUE(service.requests().empty());
}

// The two calls use separate ApiClient values and different methods, yet share one connection id,
// so the idle connection is kept beyond a single ApiClient value.
TEST_F(ApiServiceTest, IdleConnectionsAreReused) {
    ASSERT_TRUE(get_json(client(), "/v1/bootstrap").has_value());
    ASSERT_TRUE(post_identify(client()).has_value());
    auto log = service.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].connection, log[1].connection);
}

TEST_F(ApiServiceTest, ConcurrentCallsEachGetTheirOwnAnswer) {
    service.handle("POST", "/v1/feedback", [](const ReceivedRequest& r) {
        return FakeReply::json(200, {{"echo", json::parse(r.body)}});
    });
    constexpr int kThreads = 8;
    constexpr int kCalls = 10;
    // One counter per thread, so each thread writes only its own element and needs no lock.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                json body = {{"thread", t}, {"call", i}};
                auto answer = post_json(client(), "/v1/feedback", body);
                // A failure or an echo of another thread's body counts as wrong, which catches
                // answers crossed between concurrent calls.
                if (!answer || (*answer)["echo"] != body) ++wrong[t];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    // 8 × 10 = 80 logged requests, so every call was sent exactly once.
    EXPECT_EQ(service.requests().size(), std::size_t{kThreads * kCalls});
}

TEST_F(ApiServiceTest, RedirectsAreFollowedUpToTen) {
    service.reply("GET", "/old", [] {
        auto r = FakeReply::empty(302);
        r.headers.push_back({"Location", "/v1/bootstrap"});
        return r;
    }());
    // The 302 is followed to the default bootstrap answer, which holds quota.
    auto answer = get_json(client(), "/old");
    ASSERT_TRUE(answer.has_value()) << to_string(answer.error());
    EXPECT_TRUE(answer->contains("quota"));

    service.handle("GET", "/loop", [](const ReceivedRequest&) {
        auto r = FakeReply::empty(302);
        r.headers.push_back({"Location", "/loop"});
        return r;
    });
    auto looped = get_json(client(), "/loop");
    ASSERT_FALSE(looped.has_value());
    EXPECT_NE(looped.error().as_network(), nullptr);
    // 11 is the first request plus ten followed redirects, after which the client stops with a
    // network error.
    EXPECT_EQ(service.requests_to("/loop").size(), 11u);
}

TEST_F(ApiServiceTest, UpperCaseHttpProxyIsHonoured) {
    // The fake plays the proxy: it receives the absolute target of a host that
    // does not exist.
    ::setenv("HTTP_PROXY", service.base_url().c_str(), 1);
    auto c = client();
    c.base_url = "http://service.invalid";
    // A .invalid host never resolves, so the call can only succeed by going through the proxy.
    auto answer = get_json(c, "/v1/bootstrap?with=language");
    ::unsetenv("HTTP_PROXY");
    // The variable was unset right after the call, before any assertion, so a failing one cannot
    // leave the proxy set for later tests.
    ASSERT_TRUE(answer.has_value()) << to_string(answer.error());
    EXPECT_EQ(only_request().target, "http://service.invalid/v1/bootstrap?with=language");
}

TEST_F(ApiServiceTest, NoProxyHostsGoDirect) {
    // A second fake stands in as the proxy, so any request sent through it would show in its own
    // log.
    FakeService proxy;
    ::setenv("http_proxy", proxy.base_url().c_str(), 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    // NO_PROXY names the loopback address the fake listens on, so the lower-case http_proxy must
    // be bypassed for this call.
    auto answer = get_json(client(), "/v1/bootstrap");
    service_fake::clear_proxy_environment();
    ASSERT_TRUE(answer.has_value()) << to_string(answer.error());
    // An origin-form target shows the request came direct, not in the absolute form a proxy
    // receives.
    EXPECT_EQ(only_request().target, "/v1/bootstrap");
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(ApiServiceTest, UploadHeadersAndMultipartBodyByteForByte) {
    std::vector<std::uint8_t> webm = {0x1a, 0x45, 0xdf, 0xa3, 0x00, 0x0d, 0x0a, '-', '-', 0xff};
    const std::string audio(webm.begin(), webm.end());
    // Unlike JSON calls, uploads write Authorization and the fallback header after Content-Type,
    // and the fallback header only when one is given; the expected lists keep that order.
    struct Case {
        const char* name;
        std::optional<std::string> token;
        std::optional<std::string> style_lang;
        std::optional<std::string> fallback;
        std::vector<std::string> headers;
    } cases[] = {
        {"signed out, plain", std::nullopt, std::nullopt, std::nullopt,
         {"User-Agent", "X-Orlavine-Device-Id", "X-Orlavine-Idempotency-Key", "X-Orlavine-Ext-Version",
          "X-Orlavine-UI-Lang", "Content-Type"}},
        {"signed in, style and fallback", "tok-9", "de", "no_ack",
         {"User-Agent", "X-Orlavine-Device-Id", "X-Orlavine-Idempotency-Key", "X-Orlavine-Ext-Version",
          "X-Orlavine-UI-Lang", "Content-Type", "Authorization", "X-Orlavine-Stream-Fallback"}},
        {"fallback only", std::nullopt, std::nullopt, "hedged",
         {"User-Agent", "X-Orlavine-Device-Id", "X-Orlavine-Idempotency-Key", "X-Orlavine-Ext-Version",
          "X-Orlavine-UI-Lang", "Content-Type", "X-Orlavine-Stream-Fallback"}},
    };
    std::set<std::string> boundaries;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every upload reuses the same idempotency key; the fake's default reply supplies the
        // transcript checked below.
        auto reply = transcribe_upload(client(c.token), webm, c.style_lang, "KEY-22-characters-abcd", c.fallback);
        ASSERT_TRUE(reply.has_value()) << to_string(reply.error());
        EXPECT_EQ(reply->transcript.text, "hello world");
        EXPECT_EQ(reply->transcript.transcription_id, 1);
        EXPECT_TRUE(reply->body.contains("quota"));

        const auto r = service.requests().back();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/v1/transcribe");
        EXPECT_EQ(own_header_names(r), c.headers);
        EXPECT_EQ(r.header("X-Orlavine-Idempotency-Key"), "KEY-22-characters-abcd");
        EXPECT_EQ(r.header("X-Orlavine-Ext-Version"), ORLAVINE_VERSION);
        EXPECT_EQ(r.header("X-Orlavine-UI-Lang"), "en");
        EXPECT_EQ(r.header("X-Orlavine-Stream-Fallback"), c.fallback);
        EXPECT_EQ(r.header("Authorization"), c.token ? std::optional("Bearer " + *c.token) : std::nullopt);

        const std::string type = r.header("Content-Type").value_or("");
        const std::string prefix = "multipart/form-data; boundary=";
        // rfind at position 0 is a prefix test: it can only match at the start.
        ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
        const std::string boundary = type.substr(prefix.size());
        // 28 characters: the 12-character fixed prefix checked next plus 16 more.
        EXPECT_EQ(boundary.size(), 28u);
        EXPECT_EQ(boundary.rfind("----orlavine", 0), 0u);
        boundaries.insert(boundary);

        // The audio part comes first with its bytes verbatim, then the style_lang part only when
        // one is given, then the closing delimiter with its trailing dashes.
        std::string expected = "--" + boundary + "\r\n" +
                               "Content-Disposition: form-data; name=\"audio\"; filename=\"orlavine.webm\"\r\n" +
                               "Content-Type: audio/webm\r\n\r\n" + audio + "\r\n";
        if (c.style_lang) {
            expected += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"style_lang\"\r\n\r\n" +
                        *c.style_lang + "\r\n";
        }
        expected += "--" + boundary + "--\r\n";
        EXPECT_EQ(r.body, expected);
    }
    EXPECT_EQ(boundaries.size(), 3u);  // a new boundary for every upload, same key
}

TEST_F(ApiServiceTest, UploadAnswersFollowTheTranscriptRules) {
    std::vector<std::uint8_t> webm(2000, 0x42);
    struct Case {
        const char* name;
        FakeReply reply;
        std::string outcome;  // the words, or the error's display
    } cases[] = {
        {"402 with words", FakeReply::json(402, {{"error", "Out of time"}, {"text", "Guten Tag"}}), "Guten Tag"},
        {"402 without words", FakeReply::json(402, {{"error", "Out of time"}, {"text", "?!"}}),
         "402: Out of time"},
        {"2xx not a transcript", FakeReply::text(200, "OK"),
         "network: bad answer: invalid type: null, expected struct Transcript"},
        {"500", FakeReply::json(500, {{"error", "Boom"}, {"text", "words"}}), "500: Boom"},
    };
    // A 402 still delivers its words, so Guten Tag is a success, but a text of only punctuation is
    // not, and a 500 is an error even with words. Errors display as status, colon, message; a 2xx
    // that is not JSON reads as null and fails to decode as a transcript.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.reply_once("POST", "/v1/transcribe", c.reply);
        auto r = transcribe_upload(client(), webm, std::string("fr"), "k", std::nullopt);
        EXPECT_EQ(r ? r->transcript.text : to_string(r.error()), c.outcome);
    }
    // Uploads have their own limit, timing.upload, separate from json_call; the 10 s head delay
    // exceeds it.
    ApiTiming timing;
    timing.upload = 300ms;
    auto slow = FakeReply::json(200, {{"text", "late"}});
    slow.head_delay = 10s;
    service.reply_once("POST", "/v1/transcribe", slow);
    auto r = transcribe_upload(client(), webm, std::nullopt, "k", std::nullopt, timing);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().as_network(), nullptr);
}

TEST_F(ApiServiceTest, GoogleExchangeSendsCodeAndVerifierAndReadsSignedIn) {
    auto signed_in = google_exchange(client(), "the-code", "the-verifier");
    ASSERT_TRUE(signed_in.has_value()) << to_string(signed_in.error());
    // session-token-1 comes from the fake's default exchange reply.
    EXPECT_EQ(signed_in->token, "session-token-1");
    // The request body holds the code and the verifier under sorted keys.
    EXPECT_EQ(only_request().body, R"({"code":"the-code","verifier":"the-verifier"})");

    service.reply_once("POST", "/auth/app/google/exchange", FakeReply::json(200, {{"token", "t"}}));
    auto missing = google_exchange(client(), "c", "v");
    ASSERT_FALSE(missing.has_value());
    // A reply without user fails decoding, and the display names the missing field.
    EXPECT_EQ(to_string(missing.error()), "network: bad answer: missing field `user`");

    service.reply_once("POST", "/auth/app/google/exchange",
                       FakeReply::json(400, {{"error", "Code expired"}, {"code", "invalid_code"}}));
    auto refused = google_exchange(client(), "c", "v");
    ASSERT_FALSE(refused.has_value());
    ASSERT_NE(refused.error().as_server(), nullptr);
    // The server's code field is kept on the error next to its message.
    EXPECT_EQ(refused.error().as_server()->code, "invalid_code");
}

TEST_F(ApiServiceTest, HostileNestingInAnAnswerIsABadAnswerForEveryCall) {
    // 116 KB of nested arrays behind the words of a 402, and 100,000 brackets
    // never closed: each call ends with its usual error and the program goes on.
    const std::string quota = R"({"error":"Out of time","text":"Guten Tag","quota":)" + test_json::nested_arrays(58000) + "}";
    // In quota the words come before the deep value, yet the whole body must fail to parse, so the
    // upload 402 below loses its words and falls back to the generic message.
    const std::string unclosed = test_json::unclosed_arrays(100000);
    std::vector<std::uint8_t> webm(100, 0x42);
    struct Case {
        const char* name;
        std::string path;
        FakeReply reply;
        std::function<std::string()> call;  // the outcome's display
        std::string outcome;
    } cases[] = {
        {"upload 402", "/v1/transcribe", FakeReply::text(402, quota, "application/json"),
         [&] {
             auto r = transcribe_upload(client(), webm, std::nullopt, "k", std::nullopt);
             return r ? r->transcript.text : to_string(r.error());
         },
         "402: The server answered 402."},
        {"upload 200", "/v1/transcribe", FakeReply::text(200, unclosed, "application/json"),
         [&] {
             auto r = transcribe_upload(client(), webm, std::nullopt, "k", std::nullopt);
             return r ? r->transcript.text : to_string(r.error());
         },
         "network: bad answer: invalid type: null, expected struct Transcript"},
        {"sign-in", "/auth/app/google/exchange",
         FakeReply::text(200, R"({"token":"t","user":)" + test_json::nested_objects(58000) + "}", "application/json"),
         [&] {
             auto r = google_exchange(client(), "c", "v");
             return r ? r->token : to_string(r.error());
         },
         "network: bad answer: invalid type: null, expected struct SignedIn"},
        {"identify", "/v1/identify", FakeReply::text(200, unclosed, "application/json"),
         [&] {
             // identify returns the parsed JSON as is, so an unparsable body is a success whose
             // dump is null.
             auto r = post_identify(client());
             return r ? r->dump() : to_string(r.error());
         },
         "null"},
        {"refused JSON call", "/v1/bootstrap", FakeReply::text(503, quota, "application/json"),
         [&] {
             auto r = get_json(client(), "/v1/bootstrap");
             // The error body is dumped as well, to show that the deep body was dropped to null.
             return r ? r->dump() : to_string(r.error()) + " " + r.error().as_server()->body.dump();
         },
         "503: The server answered 503. null"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the bootstrap path is a GET; every other call here posts.
        service.reply_once(c.path == "/v1/bootstrap" ? "GET" : "POST", c.path, c.reply);
        EXPECT_EQ(c.call(), c.outcome);
    }

    // A real account object nests a few levels; one at the limit still reads.
    const std::string user = test_json::nested_arrays(kMaxJsonDepth - 1, R"("a@example.com")");
    service.reply_once("POST", "/auth/app/google/exchange",
                       FakeReply::text(200, R"({"token":"t","user":)" + user + "}", "application/json"));
    auto signed_in = google_exchange(client(), "c", "v");
    ASSERT_TRUE(signed_in.has_value()) << to_string(signed_in.error());
    EXPECT_EQ(signed_in->user.dump(), user);
}

}  // namespace
}  // namespace orlavine::core
