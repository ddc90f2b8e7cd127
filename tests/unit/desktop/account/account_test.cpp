// Account loading, identification, sign-in and sign-out against the fake service.

#include "desktop/account/account.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/api/api_client.h"
#include "desktop/base/state.h"
#include "tests/support/account_fixture.h"

namespace orlavine::desktop {
namespace {

using nlohmann::json;
using service_fake::FakeReply;
using service_fake::ReceivedRequest;
using test_support::kDeviceId;

// Every client request must carry this agent, built from the compile-time version macro so the
// expectation follows the build.
const std::string kUserAgent = "Orlavine-Desktop/" ORLAVINE_VERSION " (Linux)";

// A user object shaped like the service's; the default name and picture pass the profile rules, so
// tests that care only about the e-mail still get a complete profile.
json user(const std::string& email, const std::string& name = "Ann Lee",
          const std::string& picture = "https://lh3.googleusercontent.com/a/ann") {
    return {{"email", email}, {"name", name}, {"picture_url", picture}, {"id", 7}};
}

// Wraps a user, or null for no user, with a quota state in the shape account_load reads; the page
// receives this answer unchanged, so tests compare it whole.
json bootstrap(json user_value, const std::string& quota_state) {
    return {{"user", std::move(user_value)}, {"quota", {{"state", quota_state}, {"percent_remaining", 40}}}};
}

// Authorization is expected as "Bearer <token>" only when a session token is held and absent
// otherwise; for example, token "tok-1" gives "Bearer tok-1".
void expect_client_headers(const ReceivedRequest& r, const std::optional<std::string>& token) {
    EXPECT_EQ(r.header("User-Agent"), kUserAgent);
    EXPECT_EQ(r.header("X-Orlavine-Device-Id"), kDeviceId);
    EXPECT_EQ(r.header("Authorization"), token ? std::optional("Bearer " + *token) : std::nullopt);
}

TEST(ProfileRules, NamesAreTrimmedAndPicturesComeOnlyFromThePictureDomain) {
    struct Case {
        json user;
        std::optional<std::string> name;
        std::optional<std::string> picture;
    };
    const std::string ok = "https://lh3.googleusercontent.com/a/ann=s96";
    auto with_picture = [](json picture) { return json{{"name", "Ann"}, {"picture_url", std::move(picture)}}; };
    // A name is trimmed of surrounding whitespace; a blank or non-string name, or a user that is
    // not an object, gives none. A picture is kept only for an https address whose host is the
    // picture domain or one of its subdomains. Plain http, look-alike hosts, the domain placed in
    // the path, query, fragment or user part, a backslash and an empty host all give none.
    const Case cases[] = {
        {json{{"name", "  Ann Lee \n"}, {"picture_url", ok}}, "Ann Lee", ok},
        {json{{"name", " \t "}}, std::nullopt, std::nullopt},
        {json{{"name", 7}}, std::nullopt, std::nullopt},
        {json{{"email", "a@example.com"}}, std::nullopt, std::nullopt},
        {json(nullptr), std::nullopt, std::nullopt},
        {json("Ann"), std::nullopt, std::nullopt},
        {with_picture("https://googleusercontent.com/a"), "Ann", "https://googleusercontent.com/a"},
        {with_picture("https://lh3.googleusercontent.com"), "Ann", "https://lh3.googleusercontent.com"},
        {with_picture("http://lh3.googleusercontent.com/a"), "Ann", std::nullopt},
        {with_picture("https://evilgoogleusercontent.com/a"), "Ann", std::nullopt},
        {with_picture("https://googleusercontent.com.example.net/a"), "Ann", std::nullopt},
        {with_picture("https://example.net/lh3.googleusercontent.com"), "Ann", std::nullopt},
        // The host ends where a browser ends it, not at the third "/".
        {with_picture("https://example.net#.googleusercontent.com"), "Ann", std::nullopt},
        {with_picture("https://example.net?.googleusercontent.com"), "Ann", std::nullopt},
        {with_picture("https://example.net\\.googleusercontent.com/a"), "Ann", std::nullopt},
        {with_picture("https://lh3.googleusercontent.com@example.net/a"), "Ann", std::nullopt},
        {with_picture("https:///lh3.googleusercontent.com"), "Ann", std::nullopt},
        {with_picture(42), "Ann", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user.dump());
        // Starting from an old name and picture shows that apply_profile overwrites both fields in
        // every case, clearing them when the user offers nothing usable, rather than leaving the
        // old values.
        Settings record = settings_default();
        record.account_name = "old name";
        record.account_picture = "https://lh3.googleusercontent.com/old";
        apply_profile(record, c.user);
        EXPECT_EQ(record.account_name, c.name);
        EXPECT_EQ(record.account_picture, c.picture);
    }
}

class AccountLoad : public test_support::AccountFixture {};

TEST_F(AccountLoad, AsksForTheLanguageOnlyWhenSignedInWithoutOne) {
    struct Case {
        std::optional<std::string> token;
        std::string language;
        std::string target;
    };
    // The "with=language" query is added only when a session token is held and the language is
    // still "unknown"; without a token, or with a language already set, the plain path is
    // requested.
    const Case cases[] = {
        {std::nullopt, "unknown", "/v1/bootstrap"},
        {"tok-1", "unknown", "/v1/bootstrap?with=language"},
        {"tok-1", "de", "/v1/bootstrap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        *state().session_token.lock() = c.token;
        state().current_settings.lock()->language = c.language;
        // A signed-in case answers with a user and an anonymous one with null, so each answer
        // matches the session that asked.
        const json answer = bootstrap(c.token ? user("ann@example.com") : json(nullptr), "anonymous");
        service.reply_once("GET", "/v1/bootstrap", FakeReply::json(200, answer));
        // Requests pile up on the shared service across cases, so counting from here isolates this
        // case's single request.
        auto before = service.requests().size();
        EXPECT_EQ(account_load(access()), answer) << "the page gets the answer unchanged";
        auto requests = service.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const auto& r = requests.back();
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.body, "");
        expect_client_headers(r, c.token);
    }
}

TEST_F(AccountLoad, AnUnknownDeviceIsIdentifiedAndLoadedAgain) {
    struct Case {
        const char* name;
        FakeReply identify;
        std::vector<std::string> paths;
        std::string state_answered;
    };
    // The first bootstrap says "no_device", so account_load posts identify. If identify succeeds
    // it loads again and the second answer reaches the page. If identify is refused, the first
    // answer stands and no second bootstrap is sent.
    const Case cases[] = {
        {"identified", FakeReply::json(200, {{"state", "anonymous"}}),
         {"/v1/bootstrap", "/v1/identify", "/v1/bootstrap"}, "anonymous"},
        {"identification refused", FakeReply::json(500, {{"error", "down"}}), {"/v1/bootstrap", "/v1/identify"},
         "no_device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh service per case, so replies queued for one case cannot answer the next.
        service_fake::FakeService local;
        local.reply_once("GET", "/v1/bootstrap", FakeReply::json(200, bootstrap(nullptr, "no_device")));
        local.reply_once("GET", "/v1/bootstrap", FakeReply::json(200, bootstrap(nullptr, "anonymous")));
        local.reply_once("POST", "/v1/identify", c.identify);
        auto answer = account_load(access_at(local.base_url()));
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ((*answer)["quota"]["state"], c.state_answered);
        // The cached quota state follows whichever answer the page received.
        EXPECT_EQ(cached_quota_state(), c.state_answered);
        auto requests = local.requests();
        std::vector<std::string> paths;
        for (const auto& r : requests) paths.push_back(r.path());
        EXPECT_EQ(paths, c.paths);
        ASSERT_GE(requests.size(), 2u);
        // In both cases the second request is the identify call.
        const auto& identify = requests[1];
        EXPECT_EQ(identify.body, R"({"device_id":")" + kDeviceId + R"("})");
        EXPECT_EQ(identify.header("Content-Type"), "application/json; charset=utf-8");
        // Identify carries no Authorization here because no token is held in these cases.
        expect_client_headers(identify, std::nullopt);
    }
}

TEST_F(AccountLoad, ANullUserForgetsTheSessionOnlyWhileItsTokenIsHeld) {
    // While the load is in flight, another sign-in may finish: its token is
    // not the one the load sent, so the load's null user does not undo it.
    for (bool sign_in_meanwhile : {false, true}) {
        SCOPED_TRACE(sign_in_meanwhile ? "a sign-in finished meanwhile" : "nothing happened meanwhile");
        // Each pass begins from new_run, a tray, an old session with stored account fields and a
        // "signed_in" quota, so either outcome shows as a change from that state.
        new_run();
        ASSERT_TRUE(build_tray().has_value());
        signed_in("tok-old");
        update_settings(
            [](Settings& s) {
                s.account_email = "old@example.com";
                s.account_name = "Old";
                return true;
            },
            SettingsEvent::Quiet);
        store_quota_state(json{{"state", "signed_in"}});
        // The handler runs while account_load waits for its reply, so completing a sign-in inside
        // it is a sign-in finishing mid-flight; the reply still carries a null user either way.
        service.handle("GET", "/v1/bootstrap", [sign_in_meanwhile](const ReceivedRequest&) {
            if (sign_in_meanwhile) complete_sign_in("tok-new", user("new@example.com", "New"), std::nullopt);
            return FakeReply::json(200, bootstrap(nullptr, "anonymous"));
        });

        auto answer = account_load(access());
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ((*answer)["user"], json(nullptr)) << "the page still gets the answer";
        auto s = settings_on_disk();
        // With a newer sign-in, the null user leaves the new token, file, account and tray alone.
        // Without one, the old session is forgotten: token cleared, session file removed, account
        // fields emptied in memory and on disk, and the tray back to "Sign in".
        if (sign_in_meanwhile) {
            EXPECT_EQ(token(), "tok-new");
            EXPECT_EQ(session_on_disk(), "tok-new");
            EXPECT_EQ(s.account_email, "new@example.com");
            EXPECT_EQ(s.account_name, "New");
            EXPECT_EQ(fakes.tray->item("account").text, "Account: new@example.com");
        } else {
            EXPECT_EQ(token(), std::nullopt);
            EXPECT_FALSE(std::filesystem::exists(session_file()));
            EXPECT_EQ(s.account_email, std::nullopt);
            EXPECT_EQ(s.account_name, std::nullopt);
            EXPECT_EQ(settings().account_email, std::nullopt);
            EXPECT_EQ(fakes.tray->item("account").text, "Sign in");
        }
    }
}

TEST_F(AccountLoad, AUserWithAnEmailFillsTheAccountAndARepeatWritesNothing) {
    state().current_settings.lock()->language = "unknown";
    // The name " Ann Lee " must come back trimmed, and the service's "fr" is adopted because the
    // current language is "unknown".
    const json answer = {{"user", user("ann@example.com", " Ann Lee ")},
                         {"quota", {{"state", "anonymous"}}},
                         {"language", "fr"}};
    service.reply("GET", "/v1/bootstrap", FakeReply::json(200, answer));
    ASSERT_TRUE(account_load(access()).has_value());
    EXPECT_EQ(token(), std::nullopt) << "account fields never sign in";
    auto s = settings_on_disk();
    EXPECT_EQ(s.account_email, "ann@example.com");
    EXPECT_EQ(s.account_name, "Ann Lee");
    EXPECT_EQ(s.account_picture, "https://lh3.googleusercontent.com/a/ann");
    EXPECT_EQ(s.language, "fr") << "the service's language is taken while none is set";

    // With the file removed, a second identical load that writes nothing leaves no file. This
    // shows settings are saved only when a field actually changes.
    std::filesystem::remove(settings_file());
    ASSERT_TRUE(account_load(access()).has_value());
    EXPECT_FALSE(std::filesystem::exists(settings_file())) << "the same account does not rewrite the settings";
}

TEST_F(AccountLoad, AUserWithoutAnEmailChangesNothing) {
    // Without an e-mail the whole user is ignored: no account fields, no adoption of the service's
    // language, and no settings file written.
    state().current_settings.lock()->language = "unknown";
    service.reply("GET", "/v1/bootstrap",
                  FakeReply::json(200, {{"user", {{"name", "Ann"}}}, {"quota", {{"state", "anonymous"}}},
                                        {"language", "fr"}}));
    ASSERT_TRUE(account_load(access()).has_value());
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    EXPECT_EQ(settings().account_name, std::nullopt);
    EXPECT_EQ(settings().language, "unknown");
}

TEST_F(AccountLoad, AFailedLoadIsWordedAndChangesNothing) {
    struct Case {
        const char* name;
        std::optional<FakeReply> reply;  // none: no service at all
        std::string language;
        std::string error;
    };
    // English shows the service's own words. Another language gets a generic German message
    // instead of untranslated text, unless the error code is known, like user_blocked, which has
    // its own translation. No reachable service gives the fixed no-connection message.
    const Case cases[] = {
        {"service words, English", FakeReply::json(403, {{"error", "Slow down."}, {"code", "rate_limited"}}), "en",
         "Slow down."},
        {"service words, German", FakeReply::json(403, {{"error", "Slow down."}, {"code", "rate_limited"}}), "de",
         "Etwas ist schiefgelaufen."},
        {"known code", FakeReply::json(403, {{"error", "No."}, {"code", "user_blocked"}}), "de",
         "Dieses Konto wurde für das Diktieren gesperrt."},
        {"no connection", std::nullopt, "en", "No connection. Check your internet and try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        new_run();
        signed_in("tok-1");
        store_quota_state(json{{"state", "signed_in"}});
        service_fake::FakeService local;
        // The address is taken before stop so that, with no reply wanted, the load goes to a port
        // nobody serves.
        std::string base = local.base_url();
        if (c.reply)
            local.reply("GET", "/v1/bootstrap", *c.reply);
        else
            local.stop();
        EXPECT_EQ(account_load(access_at(base, c.language)), std::unexpected(c.error));
        // A failed load keeps the token, the session file and the cached quota exactly as they
        // were.
        EXPECT_EQ(token(), "tok-1");
        EXPECT_EQ(session_on_disk(), "tok-1");
        EXPECT_EQ(cached_quota_state(), "signed_in");
    }
}

TEST_F(AccountLoad, TwoLoadsAtOnceEachGetTheirAnswer) {
    // Both loads must send their own bootstrap request and get their own answer, so two requests
    // reach the service and neither caller is left without a result.
    std::expected<json, std::string> first, second;
    std::thread other([&] { first = account_load(access()); });
    second = account_load(access());
    other.join();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*first)["quota"]["state"], "anonymous");
    EXPECT_EQ((*second)["quota"]["state"], "anonymous");
    EXPECT_EQ(service.requests_to("/v1/bootstrap").size(), 2u);
}

class SignInAndOut : public test_support::AccountFixture {};

TEST_F(SignInAndOut, CompleteSignInKeepsTheTokenLikeTheSettingsFile) {
    ASSERT_TRUE(build_tray().has_value());
    state().current_settings.lock()->language = "unknown";
    store_quota_state(json{{"state", "out_of_quota_anon"}});
    // The token "tok-9 " keeps its trailing space. The http picture is refused, and the "pt"
    // passed in replaces the unknown language.
    complete_sign_in("tok-9 ", user("ann@example.com", "Ann", "http://lh3.googleusercontent.com/a"), "pt");

    EXPECT_EQ(token(), "tok-9 ");
    EXPECT_EQ(session_on_disk(), "tok-9 ") << "the token exactly, nothing added";
    struct stat st{};
    ASSERT_EQ(::stat(session_file().c_str(), &st), 0);
    // Only the owner may read or write the session file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(session_file().parent_path()))
        left.push_back(entry.path().filename().string());
    std::ranges::sort(left);
    // The directory holds just these two files, so any temporary file used while writing the
    // session is gone.
    EXPECT_EQ(left, (std::vector<std::string>{"session", "settings.json"})) << "no temporary file stays behind";
    // The quota cached for the earlier anonymous device no longer applies, so it is cleared.
    EXPECT_EQ(cached_quota_state(), std::nullopt) << "the old account's quota no longer holds";
    auto s = settings_on_disk();
    EXPECT_EQ(s.account_email, "ann@example.com");
    EXPECT_EQ(s.account_name, "Ann");
    EXPECT_EQ(s.account_picture, std::nullopt);
    EXPECT_EQ(s.language, "pt");
    EXPECT_EQ(fakes.tray->item("account").text, "Account: ann@example.com");
}

TEST_F(SignInAndOut, ACompleteSignInThatCannotWriteTheFileStillSignsInForThisRun) {
    // A directory at the session file's path makes the write fail; the sign-in still holds in
    // memory, and stderr gets a line with the session prefix.
    ASSERT_TRUE(make_private_dir(session_file()).has_value()) << "a folder where the file should be";
    ::testing::internal::CaptureStderr();
    complete_sign_in("tok-9", user("ann@example.com"), std::nullopt);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(token(), "tok-9");
    EXPECT_TRUE(err.starts_with("[orlavine] session: cannot write ")) << err;
}

TEST_F(SignInAndOut, SignOutTellsTheServiceAndForgetsEvenAReadOnlySessionFile) {
    struct Case {
        const char* name;
        bool service_up;
        FakeReply logout;
    };
    // Logout may be accepted, refused, or unreachable; in every case the local session and account
    // are cleared all the same.
    const Case cases[] = {
        {"accepted", true, FakeReply::json(200, json::object())},
        {"refused", true, FakeReply::json(401, {{"error", "no session"}})},
        {"no connection", false, FakeReply::json(200, json::object())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        new_run();
        ASSERT_TRUE(build_tray().has_value());
        signed_in("tok-1");
        // A read-only session file must still be removed on sign-out.
        ASSERT_EQ(::chmod(session_file().c_str(), 0400), 0);
        update_settings(
            [](Settings& s) {
                s.account_email = "ann@example.com";
                s.account_name = "Ann";
                s.account_picture = "https://lh3.googleusercontent.com/a";
                return true;
            },
            SettingsEvent::Quiet);
        store_quota_state(json{{"state", "signed_in"}});
        service_fake::FakeService local;
        std::string base = local.base_url();
        local.reply("POST", "/auth/logout", c.logout);
        if (!c.service_up) local.stop();
        // sign_out answers null JSON whatever the service replied.
        EXPECT_EQ(sign_out(access_at(base)), json(nullptr));
        // The logout request is checked only when the service was up. It is a POST with body "{}"
        // carrying the old token.
        if (c.service_up) {
            auto requests = local.requests_to("/auth/logout");
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].method, "POST");
            EXPECT_EQ(requests[0].body, "{}");
            expect_client_headers(requests[0], "tok-1");
        }
        EXPECT_EQ(token(), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(session_file()));
        EXPECT_EQ(cached_quota_state(), std::nullopt);
        auto s = settings_on_disk();
        EXPECT_EQ(s.account_email, std::nullopt);
        EXPECT_EQ(s.account_name, std::nullopt);
        EXPECT_EQ(s.account_picture, std::nullopt);
        EXPECT_EQ(fakes.tray->item("account").text, "Sign in");
    }
}

class IdentifyDevice : public test_support::AccountFixture {};

TEST_F(IdentifyDevice, CachesTheAnswersStateOrSaysWhyNot) {
    struct Case {
        const char* name;
        FakeReply reply;
        std::optional<std::string> cached;
        std::string err;
    };
    // A top-level state is cached. A reply with no top-level state leaves the cache at
    // "signed_in", even when a nested quota state is present. A refusal leaves the cache and
    // writes "identify: <status>: <error>" to stderr.
    const Case cases[] = {
        {"state at the top", FakeReply::json(200, {{"state", "out_of_quota_anon"}}), "out_of_quota_anon", ""},
        {"no state", FakeReply::json(200, {{"quota", {{"state", "anonymous"}}}}), "signed_in", ""},
        {"refused", FakeReply::json(500, {{"error", "down"}}), "signed_in", "[orlavine] identify: 500: down\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_dictation_values_for_tests();
        // Seeding "signed_in" first lets an unchanged cache show up as that value rather than as
        // none.
        store_quota_state(json{{"state", "signed_in"}});
        service.reply_once("POST", "/v1/identify", c.reply);
        ::testing::internal::CaptureStderr();
        identify_device(access());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(cached_quota_state(), c.cached);
        // The last recorded request is the identify call, sent with the device id and without
        // Authorization.
        auto r = service.requests().back();
        EXPECT_EQ(r.path(), "/v1/identify");
        EXPECT_EQ(r.body, R"({"device_id":")" + kDeviceId + R"("})");
        expect_client_headers(r, std::nullopt);
    }
}

}  // namespace
}  // namespace orlavine::desktop
