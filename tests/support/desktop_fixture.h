#pragma once
// The running program as far as these modules need it: one State for the test
// program (the handle is stored once), and for each test fresh fakes and a
// fresh data folder, with the settings back at their defaults.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "desktop/base/settings/settings.h"
#include "desktop/base/state.h"
#include "platform/fake/fake_backend.h"

namespace orlavine::desktop::testing {

inline std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orlavine-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
    return pattern;
}

inline State& shared_state() {
    static State* state = [] {
        auto* s = new State(std::chrono::steady_clock::now(), settings_default(), std::nullopt);
        set_app_handle(AppHandle{s});
        return s;
    }();
    return *state;
}

class AppFixture : public ::testing::Test {
protected:
    AppFixture() : dir(make_temp_dir()) {
        fakes.system->config = dir;
        fakes.install();
        State& state = shared_state();
        *state.current_settings.lock() = settings_default();
        *state.session_token.lock() = std::nullopt;
    }
    ~AppFixture() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    State& state() { return shared_state(); }
    Settings settings() { return state().current_settings.copy(); }
    std::filesystem::path settings_file() const { return dir / "orlavine-desktop" / "settings.json"; }

    std::filesystem::path dir;
    platform::fake::FakeBackend fakes;
};

}  // namespace orlavine::desktop::testing
