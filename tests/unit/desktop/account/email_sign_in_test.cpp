// Sign-in by an e-mailed code against the fake service.

#include "desktop/account/email_sign_in.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/account_fixture.h"

namespace orlavine::desktop {
namespace {

using nlohmann::json;
using service_fake::FakeReply;
using test_support::kDeviceId;
using test_support::kNoConnection;

class EmailSignIn : public test_support::AccountFixture {};

TEST_F(EmailSignIn, StartSendsTheTrimmedAddressInTheInterfaceLanguage) {
    struct Case {
        const char* name;
        std::string email;
        std::string language;
        FakeReply reply;
        std::string body;
        std::expected<std::string, std::string> answer;
    };
    // The address is trimmed, newline included, and sent with the interface language. A request_id
    // that is not a string, or a reply that is not a JSON object, reads as no connection. A
    // refusal shows the service's text in English and a generic German message in German.
    const Case cases[] = {
        {"accepted", " ann@example.com \n", "de", FakeReply::json(200, {{"request_id", "req-7"}}),
         R"({"email":"ann@example.com","lang":"de"})", "req-7"},
        {"request id a number", "ann@example.com", "en", FakeReply::json(200, {{"request_id", 7}}),
         R"({"email":"ann@example.com","lang":"en"})", std::unexpected(kNoConnection)},
        {"not an object", "ann@example.com", "en", FakeReply::text(200, "ok"),
         R"({"email":"ann@example.com","lang":"en"})", std::unexpected(kNoConnection)},
        {"refused, English", "ann", "en", FakeReply::json(400, {{"error", "That is not an e-mail address."}}),
         R"({"email":"ann","lang":"en"})", std::unexpected("That is not an e-mail address.")},
        {"refused, German", "ann", "de", FakeReply::json(400, {{"error", "That is not an e-mail address."}}),
         R"({"email":"ann","lang":"de"})", std::unexpected("Etwas ist schiefgelaufen.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.reply_once("POST", "/auth/app/email/start", c.reply);
        EXPECT_EQ(email_code_start(access(c.language), c.email), c.answer);
        auto r = service.requests().back();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/auth/app/email/start");
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("X-Orlavine-Device-Id"), kDeviceId);
        // No Authorization in these cases because no session is held when starting.
        EXPECT_EQ(r.header("Authorization"), std::nullopt);
        // Starting only asks for a code; nothing is signed in until the code is verified.
        EXPECT_EQ(token(), std::nullopt) << "starting changes nothing here";
    }
}

TEST_F(EmailSignIn, AnAcceptedCodeSignsIn) {
    ASSERT_TRUE(build_tray().has_value());
    state().current_settings.lock()->language = "unknown";
    store_quota_state(json{{"state", "out_of_quota_anon"}});
    const json user = {{"email", "ann@example.com"},
                       {"name", "Ann"},
                       {"picture_url", "https://lh3.googleusercontent.com/a/ann"},
                       {"plan", "free"}};
    service.reply_once("POST", "/auth/app/email/verify",
                       FakeReply::json(200, {{"token", "tok-42"}, {"user", user}, {"language", "it"}}));

    // The code " 123456\r\n" is sent trimmed as "123456". The user object reaches the page
    // unchanged, including the extra "plan" field.
    EXPECT_EQ(email_code_verify(access(), "req-7", " 123456\r\n"), user) << "the page gets the user object";
    auto r = service.requests().back();
    EXPECT_EQ(r.target, "/auth/app/email/verify");
    // Keys appear in sorted order because the JSON object keeps its keys sorted.
    EXPECT_EQ(r.body, R"({"code":"123456","request_id":"req-7"})");
    EXPECT_EQ(token(), "tok-42");
    EXPECT_EQ(session_on_disk(), "tok-42");
    // The quota cached for the anonymous device is dropped once an account signs in.
    EXPECT_EQ(cached_quota_state(), std::nullopt);
    auto s = settings_on_disk();
    EXPECT_EQ(s.account_email, "ann@example.com");
    EXPECT_EQ(s.account_name, "Ann");
    EXPECT_EQ(s.account_picture, "https://lh3.googleusercontent.com/a/ann");
    EXPECT_EQ(s.language, "it");
    EXPECT_EQ(fakes.tray->item("account").text, "Account: ann@example.com");

    // The next request carries the new session.
    EXPECT_TRUE(email_code_start(access(), "bob@example.com").has_value());
    // The following request uses the token just stored.
    EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer tok-42");
}

TEST_F(EmailSignIn, AFailedVerificationLeavesTheOldSession) {
    struct Case {
        const char* name;
        FakeReply reply;
        std::string language;
        std::string error;
    };
    // A 200 reply without a token is worded as no connection in the interface language, as the
    // German case shows. A refused code shows the service's text in English and a generic German
    // message in German.
    const Case cases[] = {
        {"no token", FakeReply::json(200, {{"user", {{"email", "ann@example.com"}}}}), "en", kNoConnection},
        {"not a sign-in record", FakeReply::json(200, {{"ok", true}}), "de",
         "Keine Verbindung. Prüfen Sie Ihre Internetverbindung und versuchen Sie es erneut."},
        {"wrong code, English", FakeReply::json(400, {{"error", "That code has expired."}, {"code", "code_expired"}}),
         "en", "That code has expired."},
        {"wrong code, German", FakeReply::json(400, {{"error", "That code has expired."}, {"code", "code_expired"}}),
         "de", "Etwas ist schiefgelaufen."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        new_run();
        signed_in("tok-old");
        // The e-mail is set in memory only, so a settings file appearing at the end would mean
        // something was saved.
        state().current_settings.lock()->account_email = "old@example.com";
        service.reply_once("POST", "/auth/app/email/verify", c.reply);
        EXPECT_EQ(email_code_verify(access(c.language), "req-7", "123456"), std::unexpected(c.error));
        EXPECT_EQ(token(), "tok-old");
        EXPECT_EQ(session_on_disk(), "tok-old");
        EXPECT_EQ(settings().account_email, "old@example.com");
        EXPECT_FALSE(std::filesystem::exists(settings_file())) << "nothing was saved";
    }
}

}  // namespace
}  // namespace orlavine::desktop
