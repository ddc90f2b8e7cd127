// Plan, billing and feedback requests against the fake service.

#include "desktop/commands/plan_commands.h"

#include <gtest/gtest.h>

#include "tests/support/account_fixture.h"

namespace orlavine::desktop {
namespace {

using nlohmann::json;
using service_fake::FakeReply;
using test_support::kDeviceId;
using test_support::kNoConnection;

// AccountFixture supplies the fake service, the platform fakes, signing in, access() to reach the
// service in a chosen language, and new_run() between cases.
class PlanCommands : public test_support::AccountFixture {};

TEST_F(PlanCommands, EachSendsItsBodyToItsPath) {
    // Each plan command runs on a ServiceAccess and must send one POST with the given path and
    // exact body.
    struct Case {
        const char* name;
        std::function<PlanResult(const ServiceAccess&)> run;
        std::string path;
        std::string body;
    };
    // Feedback bodies carry the message unchanged, with no trimming and the newline escaped. A
    // missing rating is sent as a null "sentiment".
    const Case cases[] = {
        {"portal", open_portal, "/v1/stripe/portal", "{}"},
        {"checkout", open_checkout, "/v1/stripe/checkout", R"({"interval":"month"})"},
        {"free month", free_month_start, "/v1/unlimited/free-month", "{}"},
        {"feedback without rating",
         [](const ServiceAccess& a) { return send_feedback(a, "Works well.\nThanks", std::nullopt); },
         "/v1/feedback", R"({"message":"Works well.\nThanks","sentiment":null})"},
        {"feedback with rating", [](const ServiceAccess& a) { return send_feedback(a, " ok ", "love"); },
         "/v1/feedback", R"({"message":" ok ","sentiment":"love"})"},
    };
    // The token given here must come back as the bearer value of every request.
    signed_in("tok-1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.run(access()).has_value());
        // Only the newest recorded request is checked, the one this case just sent.
        auto r = service.requests().back();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, c.path);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r.header("X-Orlavine-Device-Id"), kDeviceId);
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
    }
}

TEST_F(PlanCommands, PortalAndCheckoutOpenTheServicesPage) {
    struct Case {
        const char* name;
        std::function<PlanResult(const ServiceAccess&)> run;
        std::string path;
        FakeReply reply;
        std::vector<std::string> opened_in_browser;
        PlanResult answer;
    };
    const std::string portal = "https://billing.example.com/p/1?x=1&y=2";
    // A valid page address is opened in the browser and the command answers null. An answer that
    // is not an object, or has no url or a url that is not a text, or holds a refused scheme,
    // gives the no-connection text and opens nothing. A refusal from the service answers with the
    // service's own error text.
    const Case cases[] = {
        {"portal", open_portal, "/v1/stripe/portal", FakeReply::json(200, {{"url", portal}}), {portal},
         json(nullptr)},
        {"checkout", open_checkout, "/v1/stripe/checkout",
         FakeReply::json(200, {{"url", "https://checkout.example.com/s/1"}}), {"https://checkout.example.com/s/1"},
         json(nullptr)},
        // An answer without a page to open is a bad answer: the network text, nothing opened.
        {"no address", open_portal, "/v1/stripe/portal", FakeReply::json(200, {{"url", nullptr}}), {},
         std::unexpected(kNoConnection)},
        {"address not a text", open_checkout, "/v1/stripe/checkout", FakeReply::json(200, {{"url", 5}}), {},
         std::unexpected(kNoConnection)},
        {"no address at all", open_checkout, "/v1/stripe/checkout", FakeReply::json(200, json::object()), {},
         std::unexpected(kNoConnection)},
        {"not an object", open_portal, "/v1/stripe/portal", FakeReply::json(200, json::array({portal})), {},
         std::unexpected(kNoConnection)},
        {"local file", open_portal, "/v1/stripe/portal", FakeReply::json(200, {{"url", "file:///etc/hostname"}}), {},
         std::unexpected(kNoConnection)},
        {"other program's link", open_checkout, "/v1/stripe/checkout",
         FakeReply::json(200, {{"url", "evilscheme://payload"}}), {}, std::unexpected(kNoConnection)},
        {"the service's own scheme", open_portal, "/v1/stripe/portal",
         FakeReply::json(200, {{"url", "http://127.0.0.1:9/portal"}}), {"http://127.0.0.1:9/portal"}, json(nullptr)},
        {"refused", open_checkout, "/v1/stripe/checkout",
         FakeReply::json(409, {{"error", "Already subscribed."}, {"code", "already_subscribed"}}), {},
         std::unexpected("Already subscribed.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Called before each case; the comparison below expects starts() to hold only that case's
        // launches.
        new_run();
        service.reply_once("POST", c.path, c.reply);
        EXPECT_EQ(c.run(access()), c.answer);
        std::vector<std::string> opened;
        for (const auto& s : fakes.browser->starts()) {
            // Each launch passes exactly two arguments: "--new-window" and the address.
            ASSERT_EQ(s.args.size(), 2u);
            EXPECT_EQ(s.args[0], "--new-window");
            opened.push_back(s.args[1]);
        }
        EXPECT_EQ(opened, c.opened_in_browser);
    }
}

TEST_F(PlanCommands, AnAnswerWithoutAddressIsWordedInTheInterfaceLanguage) {
    service.reply_once("POST", "/v1/stripe/portal", FakeReply::json(200, {{"url", nullptr}}));
    // The same bad answer as before, but worded in German because the access carries "de".
    EXPECT_EQ(open_portal(access("de")),
              PlanResult(std::unexpected(
                  "Keine Verbindung. Prüfen Sie Ihre Internetverbindung und versuchen Sie es erneut.")));
    EXPECT_TRUE(fakes.browser->starts().empty());
}

TEST(PlanPageAddress, HttpsOrTheServicesOwnScheme) {
    struct Case {
        const char* address;
        const char* base_url;
        bool allowed;
    };
    // An address is allowed when its scheme is https, compared without regard to case, or when its
    // scheme equals the scheme of the service's base address. A scheme without "//", an address
    // with no scheme, an empty address, and an empty scheme matched against an empty one are all
    // refused. An empty base address still allows https.
    const Case cases[] = {
        {"https://billing.example.com/p/1", "https://api.orlavine.app", true},
        {"HTTPS://billing.example.com/p/1", "https://api.orlavine.app", true},
        {"https://billing.example.com/p/1", "http://127.0.0.1:5000", true},
        {"http://127.0.0.1:5000/portal", "http://127.0.0.1:5000", true},
        {"http://billing.example.com/p/1", "https://api.orlavine.app", false},
        {"file:///etc/hostname", "https://api.orlavine.app", false},
        {"evilscheme://payload", "https://api.orlavine.app", false},
        {"javascript:alert(1)", "https://api.orlavine.app", false},
        {"https:billing.example.com", "https://api.orlavine.app", false},
        {"//billing.example.com/p/1", "https://api.orlavine.app", false},
        {"", "https://api.orlavine.app", false},
        {"https://x", "", true},
        {"://x", "://api", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(page_address_allowed(c.address, c.base_url), c.allowed) << c.address << " from " << c.base_url;
    }
}

TEST_F(PlanCommands, ABrowserThatCannotStartAnswersTheOpenersText) {
    // Starting the browser fails, and then opening through the system's handler fails too.
    fakes.browser->start_result = std::unexpected("no browser");
    fakes.browser->open_result = std::unexpected("no handler for https addresses");
    ::testing::internal::CaptureStderr();
    // The opener's own error comes back unchanged, even though the access asks for German.
    EXPECT_EQ(open_portal(access("de")), PlanResult(std::unexpected("no handler for https addresses")))
        << "unchanged and untranslated";
    ::testing::internal::GetCapturedStderr();
    // The fallback opener was still asked for the address from the fixture's default portal reply.
    EXPECT_EQ(fakes.browser->opened(), std::vector<std::string>{"https://billing.example.com/p/1"});
}

TEST_F(PlanCommands, FreeMonthAnswersTheServiceAsItCame) {
    const json offer = {{"ok", true}, {"unlimited_until", "2027-01-14T00:00:00Z"}, {"nested", {{"a", 1}}}};
    service.reply_once("POST", "/v1/unlimited/free-month", FakeReply::json(200, offer));
    // A successful answer is passed through exactly as the service sent it, nested members
    // included.
    EXPECT_EQ(free_month_start(access()), offer);

    struct Case {
        std::string language;
        std::string error;
    };
    for (const auto& c : {Case{"en", "The free month was used already."}, Case{"de", "Etwas ist schiefgelaufen."},
                          Case{"fr", "Une erreur s’est produite."}}) {
        SCOPED_TRACE(c.language);
        service.reply_once("POST", "/v1/unlimited/free-month",
                           FakeReply::json(409, {{"error", "The free month was used already."},
                                                 {"code", "free_month_used"}}));
        // English shows the service's own error text, while other languages get a generic text in
        // that language instead.
        EXPECT_EQ(free_month_start(access(c.language)), PlanResult(std::unexpected(c.error)));
    }
}

TEST_F(PlanCommands, FeedbackAnswersNullWhateverTheServiceSaidAndWordsAFailure) {
    service.reply_once("POST", "/v1/feedback", FakeReply::json(200, {{"thanks", true}}));
    // Success answers null whatever body the service sent.
    EXPECT_EQ(send_feedback(access(), "Great", "okay"), json(nullptr));

    service_fake::FakeService gone;
    std::string base = gone.base_url();
    // The stopped service leaves an address that nothing answers, which must give the
    // no-connection text.
    gone.stop();
    EXPECT_EQ(send_feedback(access_at(base), "Great", "trouble"), PlanResult(std::unexpected(kNoConnection)));
}

}  // namespace
}  // namespace orlavine::desktop
