// The settings page under the real shell reads the settings and changes one
// through the pages' bridge, and the change reaches the settings file.

#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "desktop/base/settings/settings_store.h"
#include "desktop/commands/command_dispatch.h"
#include "desktop/windows/app_context.h"
#include "desktop/windows/settings_window.h"
#include "platform/linux/shell_gtk.h"
#include "tests/desktop/gtk_pump.h"
#include "tests/support/desktop_fixture.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;
using platform::linux_backend::GtkShell;

using gtk_test::pump_until;

class SettingsBridge : public test_support::DesktopFixture {
protected:
    // The static local makes the shell start once per process, and every later fixture reuses it.
    // A failed start is reported only in the first test that builds the fixture.
    SettingsBridge() {
        // GTK starts once per process: the shell outlives the test.
        static GtkShell* shell = [] {
            auto* s = new GtkShell();
            auto started = s->start(shell_config(build_app_context(ui_files())));
            EXPECT_TRUE(started) << started.error();
            return s;
        }();
        shell_ = shell;
        // The handler is replaced on every construction, so its captured this is the live fixture.
        // Each call's name is logged under lock_ before the usual handling runs.
        shell_->set_command_handler([this](platform::CommandCall& call) {
            {
                std::lock_guard guard(lock_);
                names_.push_back(call.name);
            }
            return invoke_handler(call);
        });
        // The no-op deleter keeps the process-wide shell alive when the backend's shared pointer
        // is released.
        platform::Backend backend{fakes.system, fakes.windows, std::shared_ptr<platform::Shell>(shell_, [](auto*) {}),
                                  fakes.notifier, fakes.browser, fakes.login, fakes.single_instance,
                                  fakes.audio, fakes.clipboard, fakes.keyboard, fakes.hotkeys, fakes.tray};
        platform::install(backend);
    }
    ~SettingsBridge() override {
        // Closing the settings window and pumping until it is gone leaves the shared shell with no
        // settings window for the next test.
        if (shell_->has_window(kSettingsLabel)) (void)shell_->close(kSettingsLabel);
        pump_until([this] { return !shell_->has_window(kSettingsLabel); });
    }

    // Counted under lock_, since the command handler appends names to the same vector.
    std::size_t calls_of(const std::string& name) {
        std::lock_guard guard(lock_);
        return static_cast<std::size_t>(std::ranges::count(names_, name));
    }

    GtkShell* shell_ = nullptr;
    std::mutex lock_;
    std::vector<std::string> names_;
};

// Clicks the sounds box once it is usable (the page enables it when the
// settings arrive), once per `mark`, until `done` holds.
bool click_sounds_until(GtkShell& shell, const std::string& mark, const std::function<bool()>& done) {
    // The script clicks at most once per mark, because it stamps data-clicked with the mark before
    // clicking. Further runs with "off" do nothing, while a later call with "on" finds a different
    // stamp and clicks again. A box that is still missing or disabled is left alone until a later
    // run.
    const std::string script = "(() => { const box = document.getElementById('sounds');"
                               " if (box && !box.disabled && box.dataset.clicked !== '" + mark + "') {"
                               " box.dataset.clicked = '" + mark + "'; box.click(); } })();";
    auto deadline = std::chrono::steady_clock::now() + 60s;
    auto next_try = std::chrono::steady_clock::now();
    while (!done()) {
        auto now = std::chrono::steady_clock::now();
        if (now > deadline) return false;
        // The script is sent at most every 50 ms. Between sends the loop runs one GLib iteration
        // at a time, sleeping 1 ms when nothing was pending, until done holds or 60 s pass.
        if (now >= next_try) {
            shell.run_script(kSettingsLabel, script);
            next_try = now + 50ms;
        }
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST_F(SettingsBridge, PageChangesASettingAndTheFileFollows) {
    // The test turns sounds off and back on, so it needs the setting on at the start.
    ASSERT_TRUE(settings().sounds);
    show_settings_window(*shell_, "account", "en");
    ASSERT_TRUE(pump_until([this] { return calls_of("settings_get") > 0; })) << "the page did not read the settings";

    ASSERT_TRUE(click_sounds_until(*shell_, "off", [this] { return calls_of("settings_set") > 0 && !settings().sounds; }))
        << "the page did not change the setting";
    // Read back from the settings file itself, not from the in-memory settings that the done check
    // used.
    EXPECT_FALSE(load_settings_from(settings_file()).sounds);

    // The wait asks for more than one settings_set, so the first change alone cannot satisfy it.
    ASSERT_TRUE(click_sounds_until(*shell_, "on", [this] { return calls_of("settings_set") > 1 && settings().sounds; }));
    EXPECT_TRUE(load_settings_from(settings_file()).sounds);
}

}  // namespace
}  // namespace orlavine::desktop
