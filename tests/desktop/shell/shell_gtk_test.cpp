// The real shell under the headless desktop: a page served from the embedded
// files talks to the back end through the bridge, receives events, is held to
// its content security policy and cannot leave the program's origin.

#include <gtest/gtest.h>

#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/embed/embedded_files.h"
#include "desktop/windows/settings_window.h"
#include "desktop/windows/app_context.h"
#include "platform/linux/shell_gtk.h"
#include "tests/desktop/gtk_pump.h"
#include "tests/desktop/processes.h"

namespace orlavine::generated {
// The embedded entries every shell in this file serves; the suite's shared shell and the idle
// test's own shell both build their files and config from this span.
std::span<const core::EmbeddedEntry> shell_test_pages();
}

namespace {

using namespace orlavine;
using namespace std::chrono_literals;
using platform::linux_backend::GtkShell;
using platform::linux_backend::Snapshot;
using nlohmann::json;

using orlavine::desktop_test::descendants;
using orlavine::desktop_test::mapped_files;
using orlavine::gtk_test::pump_until;

// The web engine's processes among this process's descendants, by name.
std::vector<std::string> web_engine_processes() {
    std::vector<std::string> found;
    // Walks the whole tree below this test process, not only its children, so engine processes
    // started by a helper of the shell count too.
    for (const auto& p : descendants(::getpid())) {
        // A zombie has ended already; only its parent's bookkeeping is left.
        if (p.state == 'Z') continue;
        // Matched by name only: any command starting with "WebKit", plus bwrap and xdg-dbus-proxy,
        // counts as part of the web engine here. The pid is appended so a failure message names
        // the process that was left.
        if (p.command.starts_with("WebKit") || p.command == "bwrap" || p.command == "xdg-dbus-proxy")
            found.push_back(p.command + " " + std::to_string(p.pid));
    }
    return found;
}

// Separates items with ", " and adds no leading separator: {"a", "b"} gives "a, b". An empty list
// gives an empty string, which the idle test's expected "processes: [] gl: []" depends on.
std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// The GL implementation's libraries mapped into this process: Mesa's vendor
// libraries, its drivers and the compiler they bring. The small dispatch
// libraries the web engine links against do not count.
std::vector<std::string> gl_implementation_mapped() {
    // Prefixes and the "_dri.so" substring match any versioned file name of these libraries.
    // mapped_files lists each file once, however many mappings it has.
    return mapped_files([](const std::string& file) {
        return file.starts_with("libEGL_mesa") || file.starts_with("libGLX_mesa") ||
               file.find("_dri.so") != std::string::npos || file.starts_with("libgallium") ||
               file.starts_with("libLLVM");
    });
}

// One report from the page: its label in `what` and the JSON it attached, which is null when the
// page sent no "data".
struct Report {
    std::string what;
    json data;
};

// What the page reported through the command "report".
class Reports {
public:
    // Every member takes lock_, so reports can be added and read from different threads without
    // further locking.
    void add(Report r) {
        std::lock_guard guard(lock_);
        reports_.push_back(std::move(r));
    }
    // Returns the earliest report of that name, so a later one of the same name is seen only
    // through count() or after clear().
    std::optional<json> find(const std::string& what) const {
        std::lock_guard guard(lock_);
        for (const auto& r : reports_)
            if (r.what == what) return r.data;
        return std::nullopt;
    }
    std::size_t count(const std::string& what) const {
        std::lock_guard guard(lock_);
        std::size_t n = 0;
        // A bool adds as 0 or 1, so n counts the matching reports.
        for (const auto& r : reports_) n += r.what == what;
        return n;
    }
    void clear() {
        std::lock_guard guard(lock_);
        reports_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<Report> reports_;
};

class ShellGtkTest : public ::testing::Test {
protected:
    // One shell serves the whole suite; files_ is kept in a static beside it because the app
    // context and config are built from it.
    static void SetUpTestSuite() {
        shell_ = new GtkShell();
        files_ = new core::EmbeddedFiles(generated::shell_test_pages());
        auto context = desktop::build_app_context(*files_);
        auto config = desktop::shell_config(context);
        auto started = shell_->start(std::move(config));
        // An ASSERT in a static function only returns from it, so a failed start leaves the
        // command handler unregistered.
        ASSERT_TRUE(started) << started.error();
        // Returning false leaves the command unhandled; the page's call to no_such_command depends
        // on this to be rejected with command_not_found_text.
        shell_->set_command_handler([](platform::CommandCall& call) {
            if (call.name == "report") {
                reports_.add({call.args.value("what", ""), call.args.value("data", json())});
                call.responder.resolve(nullptr);
                return true;
            }
            if (call.name == "echo") {
                // Answered later from another thread, as asynchronous commands are.
                std::thread([args = call.args, responder = call.responder] { responder.resolve(args); }).detach();
                return true;
            }
            if (call.name == "hold") {
                // The responder is kept unanswered until a test resolves it;
                // AnswerAfterThePageWentAwayIsHarmless answers it after its window has closed.
                held_.push_back(call.responder);
                return true;
            }
            if (call.name == "refuse") {
                call.responder.reject("nope: a plain text");
                return true;
            }
            return false;
        });
        // Each refused address is kept so that refused() can look it up under the same lock.
        shell_->on_navigation_refused([](std::string, std::string uri) {
            std::lock_guard guard(refused_lock_);
            refused_.push_back(uri);
        });
    }

    // Without this, open_and_wait could see the previous test's "listening" report and return
    // before the new page has run its checks.
    void SetUp() override {
        reports_.clear();
        std::lock_guard guard(refused_lock_);
        refused_.clear();
    }

    // Closes the window and waits until it is gone, so the next test's show_settings_window opens
    // a fresh page instead of navigating the old one, as SecondOpenNavigatesTheSameWindow shows it
    // would.
    void TearDown() override {
        if (shell_->has_window(desktop::kSettingsLabel)) (void)shell_->close(desktop::kSettingsLabel);
        pump_until([] { return !shell_->has_window(desktop::kSettingsLabel); });
    }

    void open_and_wait(const std::string& page) {
        desktop::show_settings_window(*shell_, page, "de");
        // The tests read the page's load-time reports ("loaded", "echo", "refused") right after
        // this returns, as already present.
        ASSERT_TRUE(pump_until([] { return reports_.find("listening").has_value(); }))
            << "the page did not finish its checks";
    }

    static bool refused(const std::string& uri) {
        std::lock_guard guard(refused_lock_);
        return std::ranges::find(refused_, uri) != refused_.end();
    }

    static inline GtkShell* shell_ = nullptr;
    static inline core::EmbeddedFiles* files_ = nullptr;
    static inline Reports reports_;
    static inline std::vector<platform::Responder> held_;
    static inline std::mutex refused_lock_;
    static inline std::vector<std::string> refused_;
};

TEST_F(ShellGtkTest, PageOpensAtItsAddressWithTheLanguageBeforeItsScripts) {
    open_and_wait("account");
    EXPECT_EQ(shell_->address(desktop::kSettingsLabel).value(), "orlavine://localhost/settings.html#account");
    auto loaded = reports_.find("loaded").value();
    EXPECT_EQ(loaded["lang"], "de");
    EXPECT_EQ(loaded["hash"], "#account");
    // No index page stands in for a path that is not embedded.
    EXPECT_EQ(loaded["indexStatus"], 404);
    // The page reports the policy it was served, which must equal the program's own.
    EXPECT_EQ(loaded["policy"], desktop::content_security_policy());

    auto size = shell_->window_size(desktop::kSettingsLabel).value();
    // 840 by 660 is the window size the settings window gets from show_settings_window.
    EXPECT_EQ(size.width, 840);
    EXPECT_EQ(size.height, 660);
}

TEST_F(ShellGtkTest, EveryFrameOfTheWindowGetsTheLanguage) {
    open_and_wait("account");
    shell_->emit("frame", nullptr);
    ASSERT_TRUE(pump_until([] { return reports_.find("frame-lang").has_value(); }));
    EXPECT_EQ(reports_.find("frame-lang").value(), "de");
}

TEST_F(ShellGtkTest, InlineScriptIsBlockedByThePolicy) {
    open_and_wait("account");
    auto loaded = reports_.find("loaded").value();
    EXPECT_FALSE(loaded["inlineRan"].get<bool>());
    // "violations" must hold "script-src-elem"; on failure the whole report is printed.
    EXPECT_NE(std::ranges::find(loaded["violations"], json("script-src-elem")), loaded["violations"].end())
        << loaded.dump();
}

TEST_F(ShellGtkTest, InvokeRoundTripsAndRefusalsRejectWithPlainText) {
    open_and_wait("account");
    // The text holds a non-ASCII letter and quotes, so the round trip checks the escaping both
    // ways.
    EXPECT_EQ(reports_.find("echo").value(), json({{"text", "h\u00e9llo \"quoted\""}, {"n", 3}}));
    EXPECT_EQ(reports_.find("refused").value(), json({{"type", "string"}, {"text", "nope: a plain text"}}));
    EXPECT_EQ(reports_.find("unknown-refused").value(),
              json({{"type", "string"}, {"text", platform::command_not_found_text("no_such_command")}}));
    // An empty optional converts to false: the page never saw these calls resolve.
    EXPECT_FALSE(reports_.find("refuse-resolved"));
    EXPECT_FALSE(reports_.find("unknown-resolved"));
}

TEST_F(ShellGtkTest, EmittedEventReachesTheListenerUntilItStops) {
    open_and_wait("account");
    // From another thread, as the program's workers emit.
    std::thread([] { shell_->emit("ping", json({{"a", json::array({1, 2})}, {"s", "</script>\u2028"}})); }).join();
    ASSERT_TRUE(pump_until([] { return reports_.find("pinged").has_value(); }));
    // The payload holds "</script>" and U+2028; comparing the whole JSON shows it arrived
    // unchanged.
    EXPECT_EQ(reports_.find("pinged").value(), json({{"a", json::array({1, 2})}, {"s", "</script>\u2028"}}));

    shell_->emit("ping-off", nullptr);
    ASSERT_TRUE(pump_until([] { return reports_.find("ping-stopped").has_value(); }));
    // Sent after the listener stopped, so the page must not report it.
    shell_->emit("ping", 2);
    // A round trip after the second ping proves it was delivered (and ignored) first.
    shell_->emit("ping-off", nullptr);
    // The second "ping-stopped" comes only after the page has handled the second ping, so the
    // count below is final.
    ASSERT_TRUE(pump_until([] { return reports_.count("ping-stopped") == 2; }));
    // Only the first ping, sent while the listener was still attached, reached it.
    EXPECT_EQ(reports_.count("pinged"), 1u);
}

// Accepts nothing itself: a connection attempt would show in its backlog.
class Listener {
public:
    // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back.
    // The socket is non-blocking, so accept() in contacted() returns at once.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 8);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    bool contacted() const {
        // On the non-blocking socket accept fails at once when no connection is waiting, giving
        // false.
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return false;
        ::close(client);
        return true;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(ShellGtkTest, NavigationAndNewWindowsOutsideTheProgramAreRefused) {
    open_and_wait("account");
    Listener outside;
    std::string address = "http://127.0.0.1:" + std::to_string(outside.port()) + "/";

    shell_->emit("go", address);
    // The shell's refusal callback records the address; waiting for it shows the navigation was
    // refused and not merely slow.
    ASSERT_TRUE(pump_until([&] { return refused(address); }));
    shell_->emit("open", address + "popup");
    ASSERT_TRUE(pump_until([] { return reports_.find("opened").has_value(); }));
    // The page reports whether window.open gave it a window; false means the popup was refused.
    EXPECT_EQ(reports_.find("opened").value(), false);

    // The page is still there and still answers.
    reports_.clear();
    shell_->emit("ping", "still here");
    ASSERT_TRUE(pump_until([] { return reports_.find("pinged").has_value(); }));
    EXPECT_EQ(shell_->address(desktop::kSettingsLabel).value(), "orlavine://localhost/settings.html#account");
    // Nothing connected to the loopback listener, so no request left the program.
    EXPECT_FALSE(outside.contacted());
}

TEST_F(ShellGtkTest, SecondOpenNavigatesTheSameWindow) {
    open_and_wait("account");
    desktop::show_settings_window(*shell_, "microphone-check", "de");
    ASSERT_TRUE(pump_until([] { return reports_.find("navigated").has_value(); }));
    EXPECT_EQ(reports_.find("navigated").value(), "#microphone-check");
    EXPECT_EQ(shell_->address(desktop::kSettingsLabel).value(), "orlavine://localhost/settings.html#microphone-check");
    // A second "loaded" would mean a reload; the page only took the new hash.
    EXPECT_EQ(reports_.count("loaded"), 1u) << "the page must not load a second time";
}

TEST_F(ShellGtkTest, FixedSizeChangesBothWays) {
    open_and_wait("account");
    // Returns a predicate for pump_until that checks the width stays at 840 while the height
    // reaches the asked value.
    auto size_is = [](double height) {
        return [height] {
            auto size = shell_->window_size(desktop::kSettingsLabel);
            return size && size->width == 840 && size->height == height;
        };
    };
    desktop::set_fixed_window_size(*shell_, desktop::kSettingsLabel, 500);
    EXPECT_TRUE(pump_until(size_is(500))) << shell_->window_size(desktop::kSettingsLabel)->height;
    desktop::set_fixed_window_size(*shell_, desktop::kSettingsLabel, 700);
    EXPECT_TRUE(pump_until(size_is(700))) << shell_->window_size(desktop::kSettingsLabel)->height;
    // Asking for 2000 on the 1024-high screen gives 944, which is 80 less than the screen height.
    EXPECT_EQ(desktop::fit_window_height(*shell_, desktop::kSettingsLabel, 2000), 1024 - 80) << "Xvfb's 1280x1024 screen";
}

TEST_F(ShellGtkTest, SnapshotShowsThePainting) {
    open_and_wait("account");
    // The page's background, #336699, in the middle of the view once painted.
    std::optional<Snapshot> shot;
    std::string last_error;
    bool waiting = false;
    // One snapshot is in flight at a time: waiting holds off new requests until the callback
    // clears it, and each later pass checks the last shot.
    bool painted = pump_until([&] {
        if (waiting) return false;
        // The mask keeps the low three bytes of the pixel for the comparison with 0x336699.
        if (shot && shot->width > 0 && (shot->at(shot->width / 2, shot->height / 2) & 0xffffff) == 0x336699)
            return true;
        waiting = true;
        // The callback captures locals by reference; pump_until only returns after the callback
        // has run or the wait gives up.
        shell_->snapshot(desktop::kSettingsLabel, [&](std::expected<Snapshot, std::string> result) {
            waiting = false;
            if (result) {
                shot = std::move(*result);
            } else {
                last_error = result.error();
            }
        });
        return false;
    });
    // On failure the last error the snapshot reported is printed.
    ASSERT_TRUE(painted) << last_error;
    EXPECT_EQ(shot->width, 840);
    EXPECT_EQ(shot->height, 660);
}

TEST_F(ShellGtkTest, SettingsWindowClosesItselfFromThePage) {
    open_and_wait("account");
    // The settings window may drag itself; the page reports that it did before it closes itself.
    shell_->emit("drag", nullptr);
    ASSERT_TRUE(pump_until([] { return reports_.find("dragged").has_value(); }));
    shell_->emit("close-yourself", nullptr);
    ASSERT_TRUE(pump_until([] { return !shell_->has_window(desktop::kSettingsLabel); }));
}

TEST_F(ShellGtkTest, MalformedBridgeMessagesAreRefusedNotFatal) {
    open_and_wait("account");
    // Each message breaks a different rule: an op that is a number or a list, no op, a command
    // that is a number, a numeric kind, and a list instead of an object.
    const std::vector<json> messages = {
        {{"kind", "window"}, {"op", 5}},
        {{"kind", "window"}, {"op", json::array({"close"})}},
        {{"kind", "window"}},
        {{"kind", "invoke"}, {"command", 7}},
        {{"kind", 1}},
        json::array({"invoke"}),
    };
    for (const auto& message : messages) {
        // Cleared for each message, so the answer read below is the answer to this one.
        reports_.clear();
        shell_->emit("raw", message);
        ASSERT_TRUE(pump_until([] { return reports_.find("raw-answered").has_value(); })) << message.dump();
        auto answer = reports_.find("raw-answered").value();
        EXPECT_EQ(answer, json({{"ok", false}, {"error", "malformed message"}})) << message.dump();
    }
    // None of the malformed messages closed the window.
    EXPECT_TRUE(shell_->has_window(desktop::kSettingsLabel));
}

TEST_F(ShellGtkTest, AnswerAfterThePageWentAwayIsHarmless) {
    open_and_wait("account");
    held_.clear();
    shell_->emit("hold", nullptr);
    ASSERT_TRUE(pump_until([] { return !held_.empty(); }));
    ASSERT_TRUE(shell_->close(desktop::kSettingsLabel));
    // The late answer comes from another thread after the page has gone.
    std::thread([] { held_[0].resolve("late"); }).join();
    // Everything queued before this job has run once it runs.
    bool flushed = false;
    // A job queued after the late answer; once it has run, any delivery of that answer has had its
    // turn.
    shell_->run_on_main([&] { flushed = true; });
    ASSERT_TRUE(pump_until([&] { return flushed; }));
    EXPECT_FALSE(reports_.find("held"));
    // The shell still serves a new window.
    reports_.clear();
    open_and_wait("account");
}

// The web engine lives only while a window does: closing the last one ends
// every engine process, and the next window gets a new engine that serves
// the pages and their bridge as before.
TEST_F(ShellGtkTest, LastWindowClosingEndsTheWebEngineAndAWindowOpensAgain) {
    // Opens a second window beside the settings window, so that closing one leaves the engine a
    // window to serve.
    open_and_wait("account");
    platform::WindowOptions options;
    options.label = "other";
    options.address = "settings.html#other";
    options.size = {400, 300};
    // Cleared first, so the "listening" waited for below is the new window's.
    reports_.clear();
    ASSERT_TRUE(shell_->create_window(options));
    ASSERT_TRUE(pump_until([] { return reports_.find("listening").has_value(); }));
    ASSERT_FALSE(web_engine_processes().empty()) << "open windows have their engine";

    // Another window still open keeps the engine: it still answers.
    ASSERT_TRUE(shell_->close(desktop::kSettingsLabel));
    reports_.clear();
    shell_->emit("ping", "other");
    ASSERT_TRUE(pump_until([] { return reports_.find("pinged").has_value(); }));
    EXPECT_EQ(reports_.find("pinged").value(), "other");

    ASSERT_TRUE(shell_->close("other"));
    // Engine processes can take a while to exit, hence the longer wait.
    EXPECT_TRUE(pump_until([] { return web_engine_processes().empty(); }, 15s))
        << "left after the last window closed: " << joined(web_engine_processes());

    reports_.clear();
    open_and_wait("account");
    // The new engine serves the pages and their bridge as before: the page's echo round trip is
    // whole again.
    EXPECT_EQ(reports_.find("echo").value(), json({{"text", "h\u00e9llo \"quoted\""}, {"n", 3}}));
    EXPECT_EQ(shell_->address(desktop::kSettingsLabel).value(), "orlavine://localhost/settings.html#account");
    EXPECT_FALSE(web_engine_processes().empty());
}

// The emits carry no window name; only the page in "other" is open here to refuse them.
TEST_F(ShellGtkTest, OtherWindowsMayNeitherCloseNorDragThemselves) {
    platform::WindowOptions options;
    options.label = "other";
    options.address = "settings.html#other";
    options.size = {400, 300};
    ASSERT_TRUE(shell_->create_window(options));
    ASSERT_TRUE(pump_until([] { return reports_.find("listening").has_value(); }));
    shell_->emit("close-yourself", nullptr);
    shell_->emit("drag", nullptr);
    ASSERT_TRUE(pump_until([] { return reports_.find("drag-refused").has_value(); }));
    ASSERT_TRUE(pump_until([] { return reports_.find("close-refused").has_value(); }));
    // The refusal text names the window that asked.
    EXPECT_EQ(reports_.find("close-refused").value()["text"], "window.close not allowed on window other");
    EXPECT_TRUE(shell_->has_window("other"));
    ASSERT_TRUE(shell_->close("other"));
    EXPECT_FALSE(shell_->has_window("other"));
}

}  // namespace

namespace {

// A shell that waits in the tray without a window: no engine process runs
// and the GL implementation stays unloaded. In a process of its own, since
// neither can be undone once a window was open.
TEST(ShellGtkIdle, StartedShellWithoutAWindowRunsNoWebEngineAndLoadsNoGl) {
    // The threadsafe style runs the test in a freshly started copy of the test program, so no
    // engine or GL library from an earlier test is already present.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            GtkShell shell;
            core::EmbeddedFiles files(generated::shell_test_pages());
            auto context = desktop::build_app_context(files);
            if (auto started = shell.start(desktop::shell_config(context)); !started) {
                // Exit code 2 tells a failed start apart from code 1, where an engine process or a
                // GL library was found.
                std::cerr << "start: " << started.error() << std::endl;
                std::_Exit(2);
            }
            // Long enough for an engine started at once to show.
            auto until = std::chrono::steady_clock::now() + 2s;
            pump_until([&] { return std::chrono::steady_clock::now() > until; });
            std::cerr << "processes: [" << joined(web_engine_processes()) << "] gl: ["
                      << joined(gl_implementation_mapped()) << "]" << std::endl;
            std::_Exit(web_engine_processes().empty() && gl_implementation_mapped().empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "processes: \\[\\] gl: \\[\\]");
}

// Closing the last window asks to exit without a code, which the program
// refuses; an exit with a code from another thread ends the loop with it.
TEST(ShellGtkRun, LastWindowClosingIsRefusedAndExitWithACodeEndsTheLoop) {
    // Uses a shell of its own, not the suite's, because run() ends the loop for good.
    GtkShell shell;
    platform::ShellConfig config;
    // Every path gets the same plain page, so this test needs no embedded files.
    config.look_up_file = [](std::string_view) -> std::optional<std::string> {
        return std::string("<!doctype html><p>plain</p>");
    };
    ASSERT_TRUE(shell.start(std::move(config)));
    platform::WindowOptions options;
    options.label = "only";
    options.address = "page.html";
    options.size = {300, 200};
    ASSERT_TRUE(shell.create_window(options));

    std::vector<std::string> events;
    // Queued before run(), so the close happens once the loop is running.
    shell.run_on_main([&] { (void)shell.close("only"); });
    // A handler that returns true refuses the event; only the exit request without a code is
    // refused here.
    int code = shell.run([&](const platform::RunEvent& event) {
        using Kind = platform::RunEvent::Kind;
        switch (event.kind) {
        case Kind::WindowDestroyed:
            events.push_back("destroyed " + event.window);
            return false;
        case Kind::ExitRequested:
            events.push_back(event.exit_code ? "exit " + std::to_string(*event.exit_code) : "exit without code");
            // The exit with code 3 comes from another thread and arrives as a second
            // ExitRequested, which is let through.
            if (!event.exit_code) std::thread([&shell] { shell.exit(3); }).detach();
            return !event.exit_code.has_value();
        case Kind::ThemeChanged:
        case Kind::EndRequested:
            return false;
        }
        return false;
    });
    EXPECT_EQ(code, 3);
    EXPECT_EQ(events, (std::vector<std::string>{"destroyed only", "exit without code", "exit 3"}));
    // run_on_main reports false once the loop has ended, since the job will never run.
    EXPECT_FALSE(shell.run_on_main([] {})) << "nothing runs after the loop ended";
}

}  // namespace
