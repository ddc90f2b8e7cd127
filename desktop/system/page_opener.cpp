#include "desktop/system/page_opener.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/lib/diag.h"
#include "core/lib/spawn.h"
#include "platform/platform.h"

namespace orlavine::desktop {

namespace {

// Parts of program names of browsers that open a new window on request.
constexpr std::array<std::string_view, 17> kNewWindowBrowsers = {
    "chrome",  "chromium", "msedge",    "microsoft-edge", "com.microsoft.edge", "brave",
    "vivaldi", "opera",    "yandex",    "thorium",        "firefox",            "librewolf",
    "waterfox", "floorp",  "zen-browser", "zen_browser",  "epiphany",
};

std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

// The system's handler would open any scheme it knows: a local file, another
// program's link. Only web pages are ever meant.
bool web_address(std::string_view address) {
    const auto colon = address.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string scheme = ascii_lower(std::string(address.substr(0, colon)));
    return scheme == "https" || scheme == "http";
}

// The direct way; gives the reason when it cannot be taken.
std::expected<void, std::string> open_in_new_window(const std::shared_ptr<platform::Browser>& owner,
                                                    const std::string& address) {
    auto& browser = *owner;
    // Anything else would reach the browser's command line, where an address
    // beginning with "-" is a switch.
    if (!address.starts_with("https://") && !address.starts_with("http://")) {
        return std::unexpected(std::string("not a web address"));
    }
    auto handler = browser.default_https_handler();
    if (!handler) return std::unexpected("no default browser (" + handler.error() + ")");
    const std::string name = std::filesystem::path(*handler).stem().string();
    const std::string lower = ascii_lower(name);
    const bool known = std::any_of(kNewWindowBrowsers.begin(), kNewWindowBrowsers.end(),
                                   [&lower](std::string_view part) { return lower.find(part) != std::string::npos; });
    if (!known) return std::unexpected("not a browser known to open new windows: " + name);
    auto started = browser.start(*handler, {"--new-window", address});
    if (!started) return std::unexpected("could not start " + name + ": " + started.error());
    // The reaper holds the browser it started from: it may outlive a change of
    // the installed backend (tests install a fresh one each).
    spawn_detached("browser reaper", [owner, process = *started] { reap_browser(*owner, process); });
    return {};
}

}  // namespace

std::expected<void, std::string> open_page(const std::string& address) {
    if (!web_address(address)) return std::unexpected(std::string("not a web address"));
    auto browser = platform::current().browser;
    auto direct = open_in_new_window(browser, address);
    if (direct) return {};
    diag("opening the page the usual way", direct.error());
    return browser->open_default(address);
}

void reap_browser(platform::Browser& browser, platform::StartedProcess process) { browser.wait(process); }

}  // namespace orlavine::desktop
