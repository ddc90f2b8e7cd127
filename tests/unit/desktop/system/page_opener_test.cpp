/*
 * Checks open_page against a fake browser backend through one parameterized table. Each OpenCase
 * sets what the fake reports: the default handler, whether starting it works, and whether the
 * usual opening works. It also sets what should follow: the processes started, the stderr text,
 * whether the address went the usual way, and the result. A case either launches the handler
 * directly with a new-window switch, falls back to the usual way with a reason on stderr, or
 * refuses the address outright.
 */
#include "desktop/system/page_opener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/fake/fake_backend.h"

namespace orlavine::desktop {
namespace {

using platform::StartedProcess;
using Starts = std::vector<std::vector<std::string>>;  // program, then arguments

// Used as the default address and as the last argument built by started(), so a case that changes
// the address must spell its starts out.
const std::string kAddress = "https://billing.example.com/session?id=1";

struct OpenCase {
    const char* name;
    // The defaults describe the plain success path: a recognised handler that starts as process
    // 4242 and a usual opening that succeeds. Each case overrides only what it tests.
    std::string address = kAddress;
    std::expected<std::string, std::string> handler = std::string("/usr/bin/firefox");
    std::expected<StartedProcess, std::string> start = StartedProcess{4242};
    std::expected<void, std::string> open = {};
    // Expected:
    Starts starts{};
    std::string stderr_text{};
    // When true, the fake must have received this case's address exactly once through the usual
    // opening; when false, nothing at all.
    bool opened_usual_way = false;
    std::expected<void, std::string> result = {};
};

// Expected argument list for a direct launch of the default address: the handler, the new-window
// switch, then the address.
Starts started(const std::string& program) { return {{program, "--new-window", kAddress}}; }

// Prefix of every fallback message; the reason follows it and a newline ends it.
const std::string kUsualWay = "[orlavine] opening the page the usual way: ";

class OpenPage : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenPage, Flow) {
    const auto& c = GetParam();
    platform::fake::FakeBackend fakes;
    fakes.browser->handler = c.handler;
    fakes.browser->start_result = c.start;
    fakes.browser->open_result = c.open;
    fakes.install();

    ::testing::internal::CaptureStderr();
    // Stderr is captured around this call alone, so only open_page's own messages are compared.
    auto result = open_page(c.address);
    std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(err, c.stderr_text);
    Starts starts{};
    // Each recorded start becomes one flat list with the program first, matching the layout of the
    // Starts expectations.
    for (const auto& s : fakes.browser->starts()) {
        starts.push_back({s.program});
        starts.back().insert(starts.back().end(), s.args.begin(), s.args.end());
    }
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(fakes.browser->opened(),
              c.opened_usual_way ? std::vector<std::string>{c.address} : std::vector<std::string>{});

    // Only a started process needs reaping: browser_cannot_start records the attempt but has no
    // process to wait on.
    if (!c.starts.empty() && c.start) {
        // The reaper runs on a thread of its own; give it time to wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls every millisecond for up to 10 s, so a slow reaper still passes, while a missing
        // one fails the check below instead of hanging.
        while (fakes.browser->waited().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // 4242 is the process id that the default start field hands out.
        EXPECT_EQ(fakes.browser->waited(), std::vector<long>{4242});
    }
}

// Handlers in any folder, in capitals, whose name only contains a known one, or given with no
// folder are started directly. An unknown handler, no default handler or a failed start falls back
// to the usual way, and a failing usual way becomes the result. Switch-like, file, foreign-scheme,
// script, schemeless and empty addresses are refused with no start and no usual opening. An
// upper-case scheme skips the direct launch but still opens the usual way and succeeds.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenPage,
    ::testing::Values(
        OpenCase{.name = "chrome_in_any_folder",
                 .handler = std::string("/opt/google/chrome/chrome"),
                 .starts = started("/opt/google/chrome/chrome")},
        OpenCase{.name = "capitals_matched",
                 .handler = std::string("/opt/edge/MSEDGE.EXE"),
                 .starts = started("/opt/edge/MSEDGE.EXE")},
        OpenCase{.name = "part_of_the_name_enough",
                 .handler = std::string("/opt/operagx/operagx"),
                 .starts = started("/opt/operagx/operagx")},
        OpenCase{.name = "name_without_folder", .handler = std::string("firefox-esr"), .starts = started("firefox-esr")},
        OpenCase{.name = "plain_http_address",
                 .address = "http://127.0.0.1:5555/signin",
                 .starts = {{"/usr/bin/firefox", "--new-window", "http://127.0.0.1:5555/signin"}}},
        OpenCase{.name = "not_a_known_browser",
                 .handler = std::string("/usr/bin/iexplore"),
                 .stderr_text = kUsualWay + "not a browser known to open new windows: iexplore\n",
                 .opened_usual_way = true},
        OpenCase{.name = "no_default_browser",
                 .handler = std::unexpected(std::string("no program is set to open https addresses")),
                 .stderr_text = kUsualWay + "no default browser (no program is set to open https addresses)\n",
                 .opened_usual_way = true},
        OpenCase{.name = "browser_cannot_start",
                 .handler = std::string("/usr/bin/chromium"),
                 .start = std::unexpected(std::string("No such file or directory")),
                 .starts = started("/usr/bin/chromium"),
                 .stderr_text = kUsualWay + "could not start chromium: No such file or directory\n",
                 .opened_usual_way = true},
        OpenCase{.name = "usual_way_fails_too",
                 .handler = std::string("/usr/bin/iexplore"),
                 .open = std::unexpected(std::string("Operation not supported")),
                 .stderr_text = kUsualWay + "not a browser known to open new windows: iexplore\n",
                 .opened_usual_way = true,
                 .result = std::unexpected(std::string("Operation not supported"))},
        // Only web pages are opened, neither directly nor the usual way: an
        // address the browser would read as a switch, a local file or another
        // program's link reaches nothing.
        OpenCase{.name = "switch_like_address",
                 .address = "--user-data-dir=/tmp/x https://x",
                 .result = std::unexpected(std::string("not a web address"))},
        OpenCase{.name = "file_address",
                 .address = "file:///etc/passwd",
                 .result = std::unexpected(std::string("not a web address"))},
        OpenCase{.name = "other_programs_scheme",
                 .address = "evilscheme://payload",
                 .result = std::unexpected(std::string("not a web address"))},
        OpenCase{.name = "script_address",
                 .address = "javascript:alert(1)",
                 .result = std::unexpected(std::string("not a web address"))},
        OpenCase{.name = "no_scheme", .address = "example.com/page",
                 .result = std::unexpected(std::string("not a web address"))},
        OpenCase{.name = "empty_address", .address = "", .result = std::unexpected(std::string("not a web address"))},
        OpenCase{.name = "scheme_in_capitals",
                 .address = "HTTPS://example.com/",
                 .stderr_text = kUsualWay + "not a web address\n",
                 .opened_usual_way = true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orlavine::desktop
