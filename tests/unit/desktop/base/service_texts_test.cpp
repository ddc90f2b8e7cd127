/*
 * Checks the user-facing texts built from the real catalogue: sentences for service errors, key
 * labels for a shortcut, and the next-steps notice. It also covers code that runs on
 * DesktopFixture's shared desktop state. That includes adopting a language the service reports,
 * building an API client from the current settings and session token, and showing notifications,
 * which are queued for the event loop thread rather than shown at once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/api/api_client.h"
#include "desktop/base/api_client_builder.h"
#include "desktop/shortcuts/key_labels.h"
#include "desktop/system/notifications.h"
#include "desktop/base/service_texts.h"
#include "desktop/base/catalogue_script.h"
#include "desktop/base/settings/settings_store.h"
#include "tests/support/desktop_fixture.h"

namespace orlavine::desktop {
namespace {

using core::ApiError;
using test_support::DesktopFixture;

// Loads the built-in catalogue with a single candidate, so each test chooses the language
// directly.
I18nData real_catalogue(const std::string& language) { return load_i18n_from(i18n_catalogue_script(), {language}); }

struct ErrorCase {
    const char* name;
    ApiError error;
    std::string language;
    std::string expected;
};

// Shorthand for a server error with a status, the server's message and an optional code.
ApiError server(std::uint16_t status, std::string message, std::optional<std::string> code) {
    return ApiError::server(status, std::move(message), std::move(code), nullptr);
}

class MapServiceError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(MapServiceError, GivesTheSentence) {
    const auto& c = GetParam();
    EXPECT_EQ(map_service_error_in(real_catalogue(c.language), c.error), c.expected);
}

// A network error and each listed code give a fixed catalogue sentence. Codes must match exactly,
// so User_blocked or a code with a trailing blank counts as unlisted. An unlisted or missing code
// shows the server's own message in English, and the catalogue's generic sentence in other
// languages, including variants such as es-MX.
INSTANTIATE_TEST_SUITE_P(
    Table, MapServiceError,
    ::testing::Values(
        ErrorCase{"network", ApiError::network("Timeout was reached"), "en",
                  "No connection. Check your internet and try again."},
        ErrorCase{"user_blocked", server(403, "Blocked.", "user_blocked"), "en",
                  "This account has been blocked from dictation."},
        ErrorCase{"device_blocked", server(403, "Blocked.", "device_blocked"), "en",
                  "This device has been blocked from dictation."},
        ErrorCase{"audio_too_large", server(413, "Too big.", "audio_too_large"), "en",
                  "That recording is too long to send. Try dictating in shorter segments."},
        ErrorCase{"service_disabled", server(503, "Off.", "service_disabled"), "en",
                  "Transcription is temporarily paused. Try again later."},
        ErrorCase{"no_providers_enabled", server(503, "Off.", "no_providers_enabled"), "de",
                  "Die Transkription ist vorübergehend angehalten. Versuchen Sie es später erneut."},
        ErrorCase{"all_providers_failed", server(502, "Down.", "all_providers_failed"), "en",
                  "Orlavine hit a snag on our end. Hang tight and try again."},
        ErrorCase{"unlisted_code_english", server(402, "You are out of minutes.", "quota_exceeded"), "en",
                  "You are out of minutes."},
        ErrorCase{"unlisted_code_other_language", server(402, "You are out of minutes.", "quota_exceeded"), "de",
                  "Etwas ist schiefgelaufen."},
        ErrorCase{"code_in_other_case", server(403, "Blocked by policy.", "User_blocked"), "en",
                  "Blocked by policy."},
        ErrorCase{"code_with_trailing_blank", server(403, "Blocked by policy.", "user_blocked "), "fr",
                  "Une erreur s’est produite."},
        ErrorCase{"no_code_english", server(500, "The server answered 500.", std::nullopt), "en",
                  "The server answered 500."},
        ErrorCase{"no_code_variant_language", server(500, "The server answered 500.", std::nullopt), "es-MX",
                  "Algo salió mal."}),
    [](const auto& info) { return std::string(info.param.name); });

// Control becomes Ctrl and Escape becomes Esc. The Key and Digit prefixes are cut from a part that
// starts with them. Other parts pass as written, so lower-case ctrl stays ctrl, and Space takes
// the catalogue's label.
TEST(KeyLabels, Table) {
    auto english = real_catalogue("en");
    struct Case {
        std::string shortcut;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {"Ctrl+Shift+KeyD", {"Ctrl", "Shift", "D"}},
        {"ctrl+Space", {"ctrl", "Space"}},
        {"Control+Alt+Digit1", {"Ctrl", "Alt", "1"}},
        {"Super+F5", {"Super", "F5"}},
        {"Escape", {"Esc"}},
        {"Esc+Tab+Enter", {"Esc", "Tab", "Enter"}},
        {"Alt+Digit", {"Alt", ""}},  // five characters: longer than four
        {"Digi", {"Digi"}},
        {"Key", {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(shortcut_key_labels_in(english, c.shortcut), c.labels) << c.shortcut;
}

// The labels are joined with " + " and placed into the sentence's {keys} placeholder.
TEST(NextSteps, EnglishSentenceWithJoinedLabels) {
    EXPECT_EQ(next_steps_text_in(real_catalogue("en"), "Ctrl+Space"),
              "Press Ctrl + Space in any app to dictate. For settings, click the Orlavine icon in the system tray.");
}

// The German fixture has no keys_ctrl, so Ctrl comes from English while Space takes the German
// label; each label falls back on its own.
TEST(NextSteps, LabelsFollowTheLanguage) {
    auto german = load_i18n_from(R"(ORL_I18N_DATA = {"languages":[{"code":"en"},{"code":"de"}],"catalogs":{)"
                                 R"("en":{"keys_space":"Space","keys_ctrl":"Ctrl",)"
                                 R"("desktop_notify_nextSteps_tray":"Press {keys}."},)"
                                 R"("de":{"keys_space":"Leertaste","desktop_notify_nextSteps_tray":"Drücke {keys}."}}};)",
                                 {"de_DE.UTF-8"});
    EXPECT_EQ(next_steps_text_in(german, "Ctrl+Space"), "Drücke Ctrl + Leertaste.");
}

class ServiceLanguage : public DesktopFixture {};

// The service language is taken only while the setting is unknown. The first call saves it and
// emits one settings-changed event with a null payload. The second call finds de already set and
// does nothing.
TEST_F(ServiceLanguage, AdoptedOnceWhileUnknown) {
    adopt_service_language("de");
    EXPECT_EQ(settings().language, "de");
    EXPECT_EQ(load_settings_from(settings_file()).language, "de");
    ASSERT_EQ(fakes.shell->emitted().size(), 1u);
    EXPECT_EQ(fakes.shell->emitted()[0].event, "settings-changed");
    EXPECT_TRUE(fakes.shell->emitted()[0].payload.is_null());

    adopt_service_language("fr");
    EXPECT_EQ(settings().language, "de");
    EXPECT_EQ(load_settings_from(settings_file()).language, "de");
    EXPECT_EQ(fakes.shell->emitted().size(), 1u);
}

// Upper case, digits, one or four letters, an empty or non-ASCII code and no code are each
// refused. The setting stays unknown, no settings file is written and no event goes out.
TEST_F(ServiceLanguage, RefusedCodesChangeNothing) {
    for (const std::optional<std::string>& code :
         {std::optional<std::string>("DE"), std::optional<std::string>("d1"), std::optional<std::string>("d"),
          std::optional<std::string>("deut"), std::optional<std::string>(""), std::optional<std::string>("dé"),
          std::optional<std::string>()}) {
        adopt_service_language(code);
        EXPECT_EQ(settings().language, "unknown") << code.value_or("(none)");
    }
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    EXPECT_TRUE(fakes.shell->emitted().empty());
}

// A language the user already chose is kept over the one the service reports, and no event is
// emitted.
TEST_F(ServiceLanguage, ChosenLanguageKept) {
    state().current_settings.lock()->language = "it";
    adopt_service_language("de");
    EXPECT_EQ(settings().language, "it");
    EXPECT_TRUE(fakes.shell->emitted().empty());
}

class ClientBuilder : public DesktopFixture {};

// Base URL and version come from build definitions, and the device id and language from the
// current settings. Without a session token, no Authorization header is sent.
TEST_F(ClientBuilder, SignedOutHasNoToken) {
    state().current_settings.lock()->device_id = "0b6f1a8e-3c2d-4f5a-9e7b-1c2d3e4f5a6b";
    auto client = api_client();
    EXPECT_EQ(client.base_url, std::string(ORLAVINE_SERVICE_URL));
    EXPECT_EQ(client.ext_version, ORLAVINE_VERSION);
    EXPECT_EQ(client.device_id, "0b6f1a8e-3c2d-4f5a-9e7b-1c2d3e4f5a6b");
    EXPECT_EQ(client.ui_lang, current_language());
    EXPECT_EQ(client.os, "Linux");
    EXPECT_EQ(client.token, std::nullopt);
    for (const auto& header : core::client_headers(client)) EXPECT_NE(header.name, "Authorization");
}

// The token is read from the shared session state when the client is built.
TEST_F(ClientBuilder, SignedInCarriesTheToken) {
    *state().session_token.lock() = "tok-123";
    EXPECT_EQ(api_client().token, "tok-123");
}

class Notifications : public DesktopFixture {};

// A call from another thread only queues the notification. It appears once the fake shell runs
// pending work, and it is shown on that thread.
TEST_F(Notifications, ShownOnTheEventLoopThread) {
    std::thread other([] { show_notification("Orlavine is ready", "Press Ctrl + Space."); });
    other.join();
    EXPECT_TRUE(fakes.notifier->shown().empty()) << "shown before the event loop ran";
    fakes.shell->run_pending();
    auto shown = fakes.notifier->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Orlavine is ready");
    EXPECT_EQ(shown[0].body, "Press Ctrl + Space.");
    EXPECT_EQ(shown[0].thread, std::this_thread::get_id());
}

// Before the app handle exists, show_notification ends the process with a message naming the
// handle. The threadsafe style runs the death test in a fresh process of the test binary.
TEST(NotificationsDeathTest, BeforeTheHandleIsAProgrammingError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(show_notification("a", "b"), "app handle");
}

}  // namespace
}  // namespace orlavine::desktop
