#pragma once
// A fresh run of the program for each test, as far as the desktop modules
// need one: the fakes installed, the data folder inside a temporary folder of
// the test's own, and a new State with the default settings and no session,
// reached through the app handle.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <gtest/gtest.h>

#include "desktop/base/settings/settings.h"
#include "desktop/base/state.h"
#include "platform/fake/fake_backend.h"
#include "tests/support/temp_dir.h"

namespace orlavine::desktop::test_support {

using orlavine::test_support::TempDir;

class DesktopFixture : public ::testing::Test {
protected:
    // Who stores the app handle: the fixture, or the code under test (the
    // setup hook stores it itself, once per run).
    enum class Handle { Stored, LeftToTheTest };

    explicit DesktopFixture(Handle handle = Handle::Stored) : handle_(handle) { start_run(); }
    ~DesktopFixture() override { reset_app_handle_for_tests(); }

    // Starts over as a new run: new fakes, an empty data folder and a new State.
    void start_run() {
        reset_app_handle_for_tests();
        fakes = platform::fake::FakeBackend{};
        fakes.system->config = dir;
        fakes.install();
        std::error_code ec;
        std::filesystem::remove_all(dir / "orlavine-desktop", ec);
        state_ = std::make_unique<State>(std::chrono::steady_clock::now(), settings_default(), std::nullopt);
        if (handle_ == Handle::Stored) set_app_handle(AppHandle{state_.get()});
    }

    State& state() { return *state_; }
    Settings settings() { return state().current_settings.copy(); }
    std::filesystem::path settings_file() const { return dir / "orlavine-desktop" / "settings.json"; }

    TempDir temp;
    const std::filesystem::path dir = temp.path();
    platform::fake::FakeBackend fakes;

private:
    Handle handle_;
    std::unique_ptr<State> state_;
};

}  // namespace orlavine::desktop::test_support
