// The program's page scripts in the real web view under the headless
// desktop: a page loads the embedded catalogue, translates itself, and its
// inline script is refused by the program's content security policy.

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/embed/embedded_files.h"
#include "desktop/windows/app_context.h"
#include "desktop/windows/settings_window.h"
#include "platform/linux/shell_gtk.h"
#include "tests/desktop/gtk_pump.h"

namespace orlavine::generated {
std::span<const core::EmbeddedEntry> pages_smoke_files();
}

namespace {

using namespace orlavine;
using namespace std::chrono_literals;
using nlohmann::json;

using orlavine::gtk_test::pump_until;

TEST(PagesSmoke, PageTranslatesItselfAndItsInlineScriptIsRefused) {
    std::mutex lock;
    std::optional<json> report;

    platform::linux_backend::GtkShell shell;
    auto config = desktop::shell_config(desktop::build_app_context(desktop::ui_files()));
    // The test's page stands in for settings.html; everything else is the
    // program's own embedded files.
    core::EmbeddedFiles smoke(generated::pages_smoke_files());
    config.look_up_file = [smoke, program = config.look_up_file](std::string_view path) {
        if (auto bytes = smoke.look_up(path)) return bytes;
        return program(path);
    };
    auto started = shell.start(std::move(config));
    ASSERT_TRUE(started) << started.error();
    shell.set_command_handler([&](platform::CommandCall& call) {
        if (call.name != "report") return false;
        std::lock_guard guard(lock);
        report = call.args;
        call.responder.resolve(nullptr);
        return true;
    });

    // The page asks for German and gets the catalogue's German texts.
    desktop::show_settings_window(shell, "account", "de");
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard guard(lock);
        return report.has_value();
    })) << "the page never reported";

    json got = *report;
    EXPECT_TRUE(got["catalogue"].get<bool>());
    EXPECT_EQ(got["lang"], "de");
    EXPECT_EQ(got["title"], "Orlavine-Einstellungen");
    EXPECT_EQ(got["ready"], "Orlavine ist bereit");
    EXPECT_EQ(got["placeholder"], "name@beispiel.de");
    EXPECT_EQ(got["closeLabel"], "Schließen");
    EXPECT_FALSE(got["inlineRan"].get<bool>());
    EXPECT_NE(std::ranges::find(got["violations"], json("script-src-elem")), got["violations"].end()) << got.dump();

    (void)shell.close(desktop::kSettingsLabel);
    pump_until([&] { return !shell.has_window(desktop::kSettingsLabel); });
}

}  // namespace
