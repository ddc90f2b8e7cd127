// The program's shell with its windows in a window host process: a page
// served through the host calls the program's commands and gets its events,
// the host goes with the last window, and a host that dies or hangs costs
// its windows but never the program. The program itself never maps the web
// engine.

#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/embed/embedded_files.h"
#include "desktop/windows/app_context.h"
#include "desktop/windows/settings_window.h"
#include "platform/linux/window_host_shell.h"
#include "tests/desktop/gtk_pump.h"
#include "tests/desktop/processes.h"

namespace orlavine::generated {
std::span<const core::EmbeddedEntry> shell_test_pages();
}

namespace {

using namespace orlavine;
using namespace std::chrono_literals;
using platform::linux_backend::WindowHostShell;
using platform::linux_backend::WindowHostTiming;
using nlohmann::json;
using orlavine::desktop_test::descendants;
using orlavine::desktop_test::mapped_files;
using orlavine::gtk_test::pump_until;

// A process that still runs (a zombie has ended).
bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The web engine's libraries, or the GL driver it loads, mapped here.
std::vector<std::string> engine_mapped() {
    return mapped_files([](const std::string& file) {
        return file.starts_with("libwebkit2gtk") || file.starts_with("libjavascriptcoregtk") ||
               file.starts_with("libLLVM") || file.find("_dri.so") != std::string::npos ||
               file.starts_with("libEGL_mesa") || file.starts_with("libgallium");
    });
}

class Reports {
public:
    void add(std::string what, json data) {
        std::lock_guard guard(lock_);
        reports_.emplace_back(std::move(what), std::move(data));
    }
    std::optional<json> find(const std::string& what) const {
        std::lock_guard guard(lock_);
        for (const auto& [w, data] : reports_)
            if (w == what) return data;
        return std::nullopt;
    }
    void clear() {
        std::lock_guard guard(lock_);
        reports_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::pair<std::string, json>> reports_;
};

class WindowHostShellTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        files_ = new core::EmbeddedFiles(generated::shell_test_pages());
        shell_ = make_shell({});
    }

    static WindowHostShell* make_shell(WindowHostTiming timing, const char* host = ORLAVINE_WINDOW_HOST) {
        auto* shell = new WindowHostShell(host, timing);
        auto started = shell->start(desktop::shell_config(desktop::build_app_context(*files_)));
        EXPECT_TRUE(started) << started.error();
        shell->set_command_handler([](platform::CommandCall& call) {
            if (call.name == "report") {
                reports_.add(call.args.value("what", ""), call.args.value("data", json()));
                call.responder.resolve(nullptr);
                return true;
            }
            if (call.name == "echo") {
                std::thread([args = call.args, responder = call.responder] { responder.resolve(args); }).detach();
                return true;
            }
            if (call.name == "refuse") {
                call.responder.reject("nope: a plain text");
                return true;
            }
            return false;
        });
        return shell;
    }

    void SetUp() override { reports_.clear(); }

    void TearDown() override {
        if (shell_->has_window(desktop::kSettingsLabel)) (void)shell_->close(desktop::kSettingsLabel);
        pump_until([] { return !shell_->has_window(desktop::kSettingsLabel); });
    }

    static void open_and_wait(WindowHostShell& shell) {
        reports_.clear();
        desktop::show_settings_window(shell, "account", "de");
        ASSERT_TRUE(pump_until([] { return reports_.find("listening").has_value(); }))
            << "the page did not finish its checks";
    }

    static inline WindowHostShell* shell_ = nullptr;
    static inline core::EmbeddedFiles* files_ = nullptr;
    static inline Reports reports_;
};

TEST_F(WindowHostShellTest, PageTalksToTheProgramAndTheHostGoesWithTheWindow) {
    ASSERT_EQ(shell_->host_pid(), 0) << "no host before the first window";
    open_and_wait(*shell_);
    pid_t host = shell_->host_pid();
    ASSERT_GT(host, 0);

    // The files and their policy are the program's, served through the host.
    auto loaded = reports_.find("loaded").value();
    EXPECT_EQ(loaded["lang"], "de");
    EXPECT_EQ(loaded["indexStatus"], 404);
    EXPECT_EQ(loaded["policy"], desktop::content_security_policy());
    EXPECT_EQ(reports_.find("echo").value(), json({{"text", "h\u00e9llo \"quoted\""}, {"n", 3}}));
    EXPECT_EQ(reports_.find("refused").value(), json({{"type", "string"}, {"text", "nope: a plain text"}}));
    EXPECT_EQ(reports_.find("unknown-refused").value(),
              json({{"type", "string"}, {"text", platform::command_not_found_text("no_such_command")}}));

    // Events from a worker thread reach the page.
    std::thread([] { shell_->emit("ping", json({{"a", json::array({1, 2})}, {"s", "</script>\u2028"}})); }).join();
    ASSERT_TRUE(pump_until([] { return reports_.find("pinged").has_value(); }));
    EXPECT_EQ(reports_.find("pinged").value(), json({{"a", json::array({1, 2})}, {"s", "</script>\u2028"}}));

    // Operations that answer with values come back from the host.
    auto inner = shell_->inner_size_physical(desktop::kSettingsLabel);
    ASSERT_TRUE(inner) << inner.error();
    EXPECT_GT(inner->width, 0);
    EXPECT_EQ(shell_->scale_factor(desktop::kSettingsLabel).value(), 1);
    EXPECT_TRUE(shell_->current_monitor(desktop::kSettingsLabel));
    EXPECT_EQ(shell_->scale_factor("nobody").error(), "no window labelled nobody");
    platform::WindowOptions twin;
    twin.label = desktop::kSettingsLabel;
    EXPECT_FALSE(shell_->create_window(twin)) << "a second window of the same label";

    // The engine's processes run below the host, and must not outlive it
    // as orphans.
    auto engine = descendants(host);
    EXPECT_FALSE(engine.empty());
    ASSERT_TRUE(shell_->close(desktop::kSettingsLabel));
    EXPECT_FALSE(shell_->has_window(desktop::kSettingsLabel));
    EXPECT_TRUE(pump_until([host] { return !running(host); }, 10s)) << "the window host outlived its windows";
    EXPECT_TRUE(pump_until([&] { return std::ranges::none_of(engine, running, &desktop_test::Process::pid); }, 10s))
        << "a web engine process outlived the window host";
    EXPECT_EQ(shell_->host_pid(), 0);
    EXPECT_EQ(engine_mapped(), std::vector<std::string>{});
}

TEST_F(WindowHostShellTest, PageClosingItsOwnWindowEndsTheHost) {
    open_and_wait(*shell_);
    pid_t host = shell_->host_pid();
    shell_->emit("close-yourself", nullptr);
    ASSERT_TRUE(pump_until([] { return !shell_->has_window(desktop::kSettingsLabel); }));
    EXPECT_TRUE(pump_until([host] { return !running(host); }, 10s));
}

// What each open descriptor of a process refers to ("socket:[123]", a path),
// by descriptor number.
std::map<int, std::string> descriptors(pid_t pid) {
    std::map<int, std::string> found;
    std::error_code error;
    const auto folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error) found[std::stoi(entry.path().filename())] = target.string();
    }
    return found;
}

// The web engine's processes get nothing of the program or the host: a page
// that took over its web process could otherwise speak for the host on the
// link (change settings, end the program) or use the program's files.
TEST_F(WindowHostShellTest, OnlyTheHostHoldsTheLinkAndNoDescriptorReachesTheEngine) {
    open_and_wait(*shell_);
    const pid_t host = shell_->host_pid();
    auto engine = descendants(host);
    ASSERT_FALSE(engine.empty());

    auto host_fds = descriptors(host);
    ASSERT_TRUE(host_fds.contains(3));
    const std::string link = host_fds[3];
    ASSERT_TRUE(link.starts_with("socket:")) << link;

    // The program's descriptors and the host's, each beyond standard input,
    // output and error; the link is the one the host has of the program.
    std::map<std::string, std::string> owner;
    for (const auto& [fd, target] : descriptors(getpid()))
        if (fd > 2) owner.emplace(target, "the program's fd " + std::to_string(fd));
    for (const auto& [fd, target] : host_fds)
        if (fd > 2) owner.emplace(target, "the host's fd " + std::to_string(fd));
    for (const auto& process : engine) {
        if (process.state == 'Z') continue;
        for (const auto& [fd, target] : descriptors(process.pid)) {
            EXPECT_NE(target, link) << process.command << " (" << process.pid << ") holds the link as fd " << fd;
            // Sockets and pipes are told apart by their inode; files
            // anyone may open (libraries, /dev/null) are no one's to give away.
            if (fd <= 2 || !(target.starts_with("socket:") || target.starts_with("pipe:")))
                continue;
            auto it = owner.find(target);
            EXPECT_TRUE(it == owner.end()) << process.command << " (" << process.pid << ") fd " << fd << " is "
                                           << (it == owner.end() ? "" : it->second) << ": " << target;
        }
    }
}

TEST_F(WindowHostShellTest, ProgramOutlivesAKilledHostAndOpensTheWindowAgain) {
    open_and_wait(*shell_);
    pid_t first = shell_->host_pid();
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(pump_until([] { return !shell_->has_window(desktop::kSettingsLabel); }))
        << "the killed host's window is still counted";
    EXPECT_EQ(shell_->host_pid(), 0);

    open_and_wait(*shell_);
    EXPECT_NE(shell_->host_pid(), first);
    EXPECT_EQ(reports_.find("echo").value(), json({{"text", "h\u00e9llo \"quoted\""}, {"n", 3}}));
}

// A host silent for longer than the program waits is hung: it is ended and
// its window opens again in a new host, once; a window opened again that
// hangs too is given up on, and the program goes on.
TEST_F(WindowHostShellTest, HungHostIsEndedAndItsWindowOpensAgainOnce) {
    // Its own shell, so a short silence makes the test quick.
    static WindowHostShell* impatient = make_shell({.start = 15s, .silence = 300ms, .unused = 15s});
    const std::string label = desktop::kSettingsLabel;
    open_and_wait(*impatient);
    pid_t host = impatient->host_pid();
    reports_.clear();
    ASSERT_EQ(kill(host, SIGSTOP), 0);

    EXPECT_FALSE(impatient->scale_factor(label));
    EXPECT_TRUE(pump_until([host] { return !running(host); }, 10s));
    ASSERT_TRUE(pump_until([] { return reports_.find("listening").has_value(); })) << "the window did not open again";
    EXPECT_TRUE(impatient->has_window(label));
    const pid_t second = impatient->host_pid();
    EXPECT_NE(second, host);
    EXPECT_EQ(reports_.find("echo").value(), json({{"text", "h\u00e9llo \"quoted\""}, {"n", 3}}));

    ASSERT_EQ(kill(second, SIGSTOP), 0);
    EXPECT_FALSE(impatient->scale_factor(label));
    EXPECT_TRUE(pump_until([second] { return !running(second); }, 10s));
    pump_until([] { return impatient->has_window(desktop::kSettingsLabel); }, 5s);
    EXPECT_FALSE(impatient->has_window(label)) << "a window opened again was opened a second time";
    EXPECT_EQ(impatient->host_pid(), 0);

    open_and_wait(*impatient);
    EXPECT_TRUE(impatient->close(label));
}

// A host held up (a busy machine; here, stopped) for seconds is slow, not
// dead: the window asked for meanwhile opens once it goes on, and an
// operation on an open window waits for its answer.
TEST_F(WindowHostShellTest, SlowHostIsNotADeadOne) {
    const std::string label = desktop::kSettingsLabel;
    auto hold = [](pid_t pid) {
        EXPECT_EQ(kill(pid, SIGSTOP), 0);
        return std::thread([pid] {
            std::this_thread::sleep_for(6s);
            kill(pid, SIGCONT);
        });
    };
    shell_->expect_window();
    const pid_t host = shell_->host_pid();
    ASSERT_GT(host, 0);
    auto held = hold(host);
    open_and_wait(*shell_);
    held.join();
    EXPECT_EQ(shell_->host_pid(), host);

    held = hold(host);
    auto monitor = shell_->current_monitor(label);
    held.join();
    EXPECT_TRUE(monitor) << monitor.error();
    EXPECT_TRUE(shell_->has_window(label));
    EXPECT_EQ(shell_->host_pid(), host);
    shell_->emit("ping", json({{"after", "a pause"}}));
    ASSERT_TRUE(pump_until([] { return reports_.find("pinged").has_value(); }));
}

// One frame on the link as the host writes it: head and body sizes, then both.
std::string frame(const std::string& head, const std::string& body = {}) {
    std::string out;
    for (std::uint32_t size : {static_cast<std::uint32_t>(head.size()), static_cast<std::uint32_t>(body.size())})
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
    return out + head + body;
}

// Only the sizes of a frame, followed by `bytes` of it.
std::string frame_start(std::uint32_t head, std::uint32_t body, std::size_t bytes) {
    std::string out = frame(std::string(), std::string());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((head >> (8 * i)) & 0xff);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>((body >> (8 * i)) & 0xff);
    return out + std::string(bytes, ' ');
}

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A host turned hostile (a page that took over its web process writes on
// the link) costs its windows, never the program: whatever it sends, before
// its window is made or once it is open, the program ends that host and
// serves the next window.
TEST_F(WindowHostShellTest, NoHostFrameEndsTheProgram) {
    const std::string label = desktop::kSettingsLabel;
    const std::string call = R"({"t":"call","id":1,"window":")" + label + R"(","name":"echo",)";
    const std::string event = R"({"t":"event","window":")" + label + R"(",)";
    struct Row {
        const char* name;
        const char* when;  // "early" or "late", as the hostile host reads it
        std::string bytes;
    };
    const std::vector<Row> rows{
        {"kind is a number", "early", frame(R"({"t":5})")},
        {"kind is unknown", "early", frame(R"({"t":"shout"})")},
        {"no kind", "early", frame("{}")},
        {"head is a list", "early", frame("[1,2]")},
        {"head is cut short", "early", frame(R"({"t":"ready",)")},
        {"head is no UTF-8", "early", frame("{\"t\":\"\xff\"}")},
        {"failure's error is a number", "early", frame(R"({"t":"failed","error":5})")},
        {"ready with a body", "early", frame(R"({"t":"ready"})", "x")},
        {"answer's id is a text", "early", frame(R"({"t":"answer","id":"1","ok":true})")},
        {"answer's ok is a text", "early", frame(R"({"t":"answer","id":1,"ok":"yes"})")},
        {"refusal without its error", "early", frame(R"({"t":"answer","id":1,"ok":false})")},
        {"file's id is a text", "early", frame(R"({"t":"file","id":"1","path":"settings.html"})")},
        {"file's path is a list", "early", frame(R"({"t":"file","id":1,"path":["settings.html"]})")},
        {"too deep", "early", frame(call + R"("args":{"a":)" + nested(20000) + "}}")},
        {"head too large", "early", frame_start(384u << 20, 0, 1u << 20)},
        {"body too large", "early", frame_start(10, 256u << 20, 1u << 20)},
        {"stream ends inside a frame", "early end", frame_start(100, 0, 10)},
        {"event's kind is a number", "late", frame(event + R"("kind":5})")},
        {"event's window is a list", "late", frame(R"({"t":"event","kind":"destroyed","window":[")" + label + R"("]})")},
        {"event of unknown kind", "late", frame(event + R"("kind":"explode"})")},
        {"call's id is a text", "late", frame(R"({"t":"call","id":"1","window":")" + label + R"(","name":"echo","args":{}})")},
        {"call's name is a number", "late", frame(call.substr(0, call.find("\"name\"")) + R"("name":5,"args":{}})")},
        {"call's args are a list", "late", frame(call + R"("args":[1]})")},
        {"call without window", "late", frame(R"({"t":"call","id":1,"name":"echo","args":{}})")},
        {"unasked answer's ok is a text", "late", frame(R"({"t":"answer","id":99,"ok":"yes"})")},
        {"too deep, late", "late", frame(call + R"("args":{"a":)" + nested(20000) + "}}")},
        {"stream ends inside a frame, late", "late end", frame_start(100, 0, 10)},
    };

    const auto turn_file = std::filesystem::temp_directory_path() / ("hostile-" + std::to_string(getpid()));
    setenv("ORLAVINE_HOSTILE_FRAMES", turn_file.c_str(), 1);
    static WindowHostShell* shell = make_shell({}, ORLAVINE_HOSTILE_HOST);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string when = row.when;
        {
            std::ofstream out(turn_file, std::ios::binary);
            if (when.starts_with("late")) {
                out << "late " << label << when.substr(4) << "\n";
            } else {
                out << when << "\n";
            }
            out << row.bytes;
        }
        shell->expect_window();
        const pid_t hostile = shell->host_pid();
        ASSERT_GT(hostile, 0);
        if (when.starts_with("late")) {
            desktop::show_settings_window(*shell, "account", "de");
            EXPECT_TRUE(pump_until([] { return !shell->has_window(desktop::kSettingsLabel); }, 10s))
                << "the hostile host's window is still counted";
            EXPECT_EQ(shell->host_pid(), 0);
        }
        // The next window is served by a host that behaves (for a frame
        // before the first window was made, that very window, by a new host).
        open_and_wait(*shell);
        EXPECT_NE(shell->host_pid(), hostile);
        EXPECT_EQ(reports_.find("echo").value(), json({{"text", "h\u00e9llo \"quoted\""}, {"n", 3}}));
        EXPECT_TRUE(pump_until([hostile] { return !running(hostile); }, 10s)) << "the hostile host goes on";
        EXPECT_FALSE(std::filesystem::exists(turn_file)) << "the hostile host never ran";
        ASSERT_TRUE(shell->close(label));
        ASSERT_TRUE(pump_until([] { return shell->host_pid() == 0; }));
    }
    unsetenv("ORLAVINE_HOSTILE_FRAMES");
}

// A host that keeps sending something (events, stray answers, file
// requests) but answers no operation holds the program's event loop only
// until that operation's deadline: the operation gives up, the host is ended
// and its window opens again in a new host.
TEST_F(WindowHostShellTest, AHostThatKeepsTalkingButNeverAnswersIsGivenUpOn) {
    const std::string label = desktop::kSettingsLabel;
    struct Row {
        const char* name;
        std::string bytes;
    };
    const std::vector<Row> rows{
        {"window events", frame(R"({"t":"event","kind":"theme","window":")" + label + R"("})")},
        {"answers to operations never asked", frame(R"({"t":"answer","id":999999,"ok":true})")},
        {"file requests", frame(R"({"t":"file","id":1,"path":"nothing-here.html"})")},
    };
    const auto turn_file = std::filesystem::temp_directory_path() / ("talkative-" + std::to_string(getpid()));
    const std::filesystem::path sending = turn_file.string() + ".sending";
    setenv("ORLAVINE_HOSTILE_FRAMES", turn_file.c_str(), 1);
    // A short time limit keeps the test quick; the host talks for ten times
    // as long, twenty times as often.
    static WindowHostShell* shell = make_shell({.start = 15s, .silence = 500ms, .unused = 15s}, ORLAVINE_HOSTILE_HOST);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(sending);
        {
            std::ofstream out(turn_file, std::ios::binary);
            out << "late " << label << " repeat 200 25\n" << row.bytes;
        }
        reports_.clear();
        auto made = shell->create_window(desktop::settings_window_options("account", "de", shell->primary_monitor()));
        ASSERT_TRUE(made) << made.error();
        const pid_t talkative = shell->host_pid();
        ASSERT_GT(talkative, 0);
        ASSERT_TRUE(pump_until([&sending] { return std::filesystem::exists(sending); }, 10s))
            << "the host never began to talk";

        EXPECT_FALSE(shell->scale_factor(label)) << "the operation waited until the host stopped talking";
        EXPECT_TRUE(pump_until([talkative] { return !running(talkative); }, 10s)) << "the talkative host goes on";
        ASSERT_TRUE(pump_until([] { return reports_.find("listening").has_value(); }))
            << "the window did not open again";
        EXPECT_NE(shell->host_pid(), talkative);
        ASSERT_TRUE(shell->close(label));
        ASSERT_TRUE(pump_until([] { return shell->host_pid() == 0; }));
    }
    unsetenv("ORLAVINE_HOSTILE_FRAMES");
    std::filesystem::remove(sending);
}

// The first window's operation is on its way before the host has started:
// a host that fails to start must take that window with it, not leave it
// counted or the program waiting, and the next window starts a new host.
TEST_F(WindowHostShellTest, HostThatCannotStartFailsTheWindowAskedFor) {
    std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    setenv("DISPLAY", ":98765", 1);
    auto made = shell_->create_window(desktop::settings_window_options("account", "de", shell_->primary_monitor()));
    setenv("DISPLAY", display.c_str(), 1);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "cannot open the display");
    EXPECT_FALSE(shell_->has_window(desktop::kSettingsLabel));
    EXPECT_EQ(shell_->host_pid(), 0);

    open_and_wait(*shell_);
    EXPECT_EQ(reports_.find("echo").value(), json({{"text", "h\u00e9llo \"quoted\""}, {"n", 3}}));
}

// A host started ahead serves the window that follows; one no window came
// for goes again with its engine, and one that died meanwhile costs nothing.
TEST_F(WindowHostShellTest, HostStartedAheadOfItsWindow) {
    shell_->expect_window();
    pid_t ahead = shell_->host_pid();
    ASSERT_GT(ahead, 0);
    shell_->expect_window();
    EXPECT_EQ(shell_->host_pid(), ahead) << "a second hint starts no second host";
    open_and_wait(*shell_);
    EXPECT_EQ(shell_->host_pid(), ahead);
    EXPECT_EQ(reports_.find("echo").value(), json({{"text", "h\u00e9llo \"quoted\""}, {"n", 3}}));
    ASSERT_TRUE(shell_->close(desktop::kSettingsLabel));
    EXPECT_TRUE(pump_until([ahead] { return !running(ahead); }, 10s));

    static WindowHostShell* brief = make_shell({.start = 15s, .silence = 3s, .unused = 300ms});
    brief->expect_window();
    pid_t unused = brief->host_pid();
    ASSERT_GT(unused, 0);
    EXPECT_TRUE(pump_until([unused] { return !running(unused); }, 10s)) << "the host waited on for no window";
    EXPECT_EQ(brief->host_pid(), 0);
    EXPECT_EQ(engine_mapped(), std::vector<std::string>{});

    shell_->expect_window();
    pid_t killed = shell_->host_pid();
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    ASSERT_TRUE(pump_until([killed] { return !running(killed); }, 10s));
    open_and_wait(*shell_);
    EXPECT_NE(shell_->host_pid(), killed);
    EXPECT_EQ(reports_.find("echo").value(), json({{"text", "h\u00e9llo \"quoted\""}, {"n", 3}}));
}

// The action a signal has in this process now.
void (*action_of(int signal_number))(int) {
    struct sigaction action {};
    sigaction(signal_number, nullptr, &action);
    return action.sa_handler;
}

// Sends the signal to this process, unless it would end it: a shell that
// does not take it fails the test instead of ending the whole test program.
void signal_this_process(int signal_number) {
    if (action_of(signal_number) == SIG_DFL) {
        ADD_FAILURE() << "signal " << signal_number << " is not taken while the loop runs";
        return;
    }
    ASSERT_EQ(kill(getpid(), signal_number), 0);
}

// A signal to end reaches the program as one request on its loop, whichever
// thread the kernel gave it to. From that moment the signals have their
// default action, so that a second one ends the process at once however
// busy the program is with ending; a hangup the process was started to
// ignore (nohup) stays ignored, and once the loop has ended every signal
// has the action it had before.
TEST_F(WindowHostShellTest, ASignalToEndIsOneRequestAndTheNextOneEndsTheProcess) {
    const int end_signals[] = {SIGTERM, SIGINT, SIGHUP};
    struct Row {
        const char* name;
        std::vector<int> sent;
        bool hangup_ignored = false;
    };
    const std::vector<Row> rows{
        {"SIGTERM", {SIGTERM}},
        {"SIGINT", {SIGINT}},
        {"SIGHUP", {SIGHUP}},
        {"SIGHUP under nohup, then SIGTERM", {SIGHUP, SIGTERM}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.hangup_ignored) signal(SIGHUP, SIG_IGN);
        std::unique_ptr<WindowHostShell> shell(make_shell({}));
        std::vector<std::string> events;
        std::vector<int> not_default_while_ending;
        shell->run_on_main([&] {
            for (int signal_number : row.sent) {
                if (signal_number == SIGHUP && row.hangup_ignored) {
                    ASSERT_EQ(action_of(SIGHUP), SIG_IGN);
                    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
                } else {
                    signal_this_process(signal_number);
                }
            }
        });
        // Ends a loop that no request reached.
        const guint give_up = g_timeout_add_seconds(
            20, [](gpointer data) { static_cast<WindowHostShell*>(data)->exit(99); return G_SOURCE_REMOVE; },
            shell.get());
        const int code = shell->run([&](const platform::RunEvent& event) {
            using Kind = platform::RunEvent::Kind;
            if (event.kind == Kind::EndRequested) {
                events.push_back("end requested");
                for (int signal_number : end_signals) {
                    const bool stays_ignored = signal_number == SIGHUP && row.hangup_ignored;
                    if (action_of(signal_number) != (stays_ignored ? SIG_IGN : SIG_DFL))
                        not_default_while_ending.push_back(signal_number);
                }
                shell->exit(0);
            } else if (event.kind == Kind::ExitRequested) {
                events.push_back(event.exit_code ? "exit " + std::to_string(*event.exit_code) : "exit without code");
            }
            return false;
        });
        if (code != 99) g_source_remove(give_up);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(events, (std::vector<std::string>{"end requested", "exit 0"}));
        EXPECT_EQ(not_default_while_ending, std::vector<int>{}) << "signals a second one of would not end the process";
        EXPECT_EQ(action_of(SIGTERM), SIG_DFL);
        EXPECT_EQ(action_of(SIGINT), SIG_DFL);
        EXPECT_EQ(action_of(SIGHUP), row.hangup_ignored ? SIG_IGN : SIG_DFL);
        signal(SIGHUP, SIG_DFL);
    }
}

// The loop waits for a starting host's first answer, up to its start limit
// (a busy machine can take long to load the web engine). A signal to end
// that comes during that wait, or before a window is asked for and not
// taken yet, gives the start up at once and ends the host: the quit goes on
// instead of waiting for the limit, and no host outlives the program.
TEST_F(WindowHostShellTest, ASignalToEndGivesUpAHostThatIsStarting) {
    struct Row {
        const char* name;
        bool host_ahead;    // started ahead of the window, and stopped
        bool signal_first;  // else it comes while the window waits
    };
    const std::vector<Row> rows{
        {"a host started ahead stops, then the signal comes while the window waits for it", true, false},
        // Where the signal overtakes the window: the host started ahead is
        // given up all the same.
        {"a host started ahead stops, and the signal comes before a window is asked for", true, true},
        {"the signal comes, then a window is asked for", false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<WindowHostShell> shell(make_shell({.start = 20s, .silence = 20s, .unused = 20s}));
        std::vector<std::string> events;
        std::optional<std::expected<void, std::string>> made;
        std::chrono::steady_clock::duration waited{};
        pid_t host = 0;
        std::thread signaller;
        shell->run_on_main([&] {
            if (row.host_ahead) {
                shell->expect_window();
                host = shell->host_pid();
                ASSERT_GT(host, 0);
                ASSERT_EQ(kill(host, SIGSTOP), 0);
            }
            if (row.signal_first) {
                signal_this_process(SIGTERM);
            } else {
                signaller = std::thread([] {
                    std::this_thread::sleep_for(300ms);
                    signal_this_process(SIGTERM);
                });
            }
            const auto asked = std::chrono::steady_clock::now();
            made = shell->create_window(desktop::settings_window_options("account", "de", shell->primary_monitor()));
            waited = std::chrono::steady_clock::now() - asked;
        });
        // Ends a loop that no request reached.
        const guint give_up = g_timeout_add_seconds(
            60, [](gpointer data) { static_cast<WindowHostShell*>(data)->exit(99); return G_SOURCE_REMOVE; },
            shell.get());
        const int code = shell->run([&](const platform::RunEvent& event) {
            using Kind = platform::RunEvent::Kind;
            if (event.kind == Kind::EndRequested) {
                events.push_back("end requested");
                shell->exit(0);
            } else if (event.kind == Kind::ExitRequested) {
                events.push_back(event.exit_code ? "exit " + std::to_string(*event.exit_code) : "exit without code");
            }
            return false;
        });
        if (signaller.joinable()) signaller.join();
        if (code != 99) g_source_remove(give_up);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(events, (std::vector<std::string>{"end requested", "exit 0"}));
        ASSERT_TRUE(made.has_value()) << "no window was asked for";
        EXPECT_FALSE(*made) << "a window was made while the program ends";
        if (!*made) {
            EXPECT_EQ(made->error(), "the program is ending");
        }
        // Far below the start limit of 20 s: only a wait that ran to it
        // takes this long.
        EXPECT_LT(waited, 10s) << "the start was waited for as if no signal had come";
        EXPECT_FALSE(shell->has_window(desktop::kSettingsLabel));
        EXPECT_EQ(shell->host_pid(), 0);
        // Killed only while it runs: once gone, its number may be another's.
        if (host > 0 && !pump_until([host] { return !running(host); }, 10s)) {
            ADD_FAILURE() << "the stopped host was left";
            kill(host, SIGKILL);
        }
    }
}

TEST_F(WindowHostShellTest, MissingHostProgramIsAnErrorAtStart) {
    WindowHostShell shell("/nonexistent/orlavine-windows");
    auto started = shell.start(desktop::shell_config(desktop::build_app_context(*files_)));
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find("/nonexistent/orlavine-windows"), std::string::npos);
}

}  // namespace
