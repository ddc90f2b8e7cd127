#pragma once
// A fresh run of the program with a fake service behind its account commands,
// the failures worded in a chosen language, and helpers to look at the
// session as the program keeps it.

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/api/api_client.h"
#include "desktop/base/api_client_builder.h"
#include "desktop/base/catalogue_script.h"
#include "desktop/base/data_files.h"
#include "desktop/base/i18n.h"
#include "desktop/base/service_access.h"
#include "desktop/base/service_texts.h"
#include "desktop/base/settings/settings_store.h"
#include "desktop/dictation/dictation_values.h"
#include "desktop/dictation/quota_state.h"
#include "desktop/tray/tray_menu.h"
#include "tests/fake_service/fake_service.h"
#include "tests/fake_service/fake_service_fixture.h"
#include "tests/support/desktop_fixture.h"

namespace orlavine::desktop::test_support {

inline const std::string kDeviceId = "0b6f1a8e-3c2d-4f5a-9e7b-1c2d3e4f5a6b";
// What an unreachable service reads as in English.
inline const std::string kNoConnection = "No connection. Check your internet and try again.";

class AccountFixture : public DesktopFixture {
protected:
    AccountFixture() {
        service_fake::clear_proxy_environment();
        new_run();
    }

    // Starts over as a new run with this installation's device id and no tray.
    void new_run() {
        start_run();
        reset_dictation_values_for_tests();
        reset_tray_for_tests();
        state().current_settings.lock()->device_id = kDeviceId;
    }
    ~AccountFixture() override { reset_tray_for_tests(); }

    // The running program's client aimed at the fake service, with the
    // interface language `language`, whose catalogue also words the failures.
    ServiceAccess access(const std::string& language = "en") const { return access_at(service.base_url(), language); }
    // The same aimed at another service, such as one that is stopped.
    static ServiceAccess access_at(const std::string& base_url, const std::string& language = "en") {
        auto i18n = std::make_shared<I18nData>(load_i18n_from(i18n_catalogue_script(), {language}));
        return ServiceAccess{
            .client =
                [base_url, language] {
                    core::ApiClient c = api_client();
                    c.base_url = base_url;
                    c.ui_lang = language;
                    return c;
                },
            .describe = [i18n](const core::ApiError& error) { return map_service_error_in(*i18n, error); },
        };
    }

    // Signed in as a previous run left it: the token held and in its file.
    void signed_in(const std::string& token) {
        *state().session_token.lock() = token;
        ASSERT_TRUE(make_private_dir(session_file().parent_path()).has_value());
        ASSERT_TRUE(write_private_file(session_file(), token).has_value());
    }

    std::filesystem::path session_file() const { return dir / "orlavine-desktop" / "session"; }
    std::optional<std::string> session_on_disk() const {
        auto text = read_file(session_file());
        if (!text) return std::nullopt;
        return *text;
    }
    std::optional<std::string> token() { return state().session_token.copy(); }
    std::optional<std::string> cached_quota_state() { return dictation_values().quota_state.copy(); }
    Settings settings_on_disk() const { return load_settings_from(settings_file()); }

    service_fake::FakeService service;
};

}  // namespace orlavine::desktop::test_support
