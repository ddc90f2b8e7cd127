// The Linux login entry and browser backends against the real system: files
// in a temporary configuration folder, GIO's associations in temporary XDG
// folders, and real processes.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "desktop/system/page_opener.h"
#include "platform/linux/backend.h"
#include "platform/linux/browser_linux.h"
#include "platform/linux/login_linux.h"

namespace orlavine::platform::linux_backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// mkdtemp replaces the XXXXXX in the string's own buffer. On failure the test is marked failed but
// the unreplaced pattern is still returned.
fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "orlavine-linux-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
    return pattern;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes a shell script with a shebang and gives the owner read, write and execute, so it can be
// started as a program.
void write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

// Waits for a file that a started process writes last; true once it is there.
bool wait_for_file(const fs::path& path) {
    // Polls every 5 ms for up to 20 seconds. The scripts rename their output into place, so an
    // existing file is complete.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// GIO reads the XDG folders once per process: point them at a private set
// before any test runs, with one https handler, a script named "chromium".
class XdgFolders : public ::testing::Environment {
public:
    // Set once in SetUp before any test runs, and read by tests that need the handler path or the
    // browser's output file.
    static fs::path root;
    void SetUp() override {
        root = make_temp_dir();
        fs::create_directories(root / "config");
        fs::create_directories(root / "data" / "applications");
        fs::create_directories(root / "empty");
        fs::create_directories(root / "bin");
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root / "empty").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (root / "empty").c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        std::ofstream(root / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=orltest-chromium.desktop\n";
        // %u is the field code that GIO replaces with the address being opened.
        std::ofstream(root / "data" / "applications" / "orltest-chromium.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << (root / "bin" / "chromium").string()
            << " %u\nMimeType=x-scheme-handler/https;\n";
        // Writes its pid and arguments, then renames the file into place so
        // that readers never see it half written.
        write_script(root / "bin" / "chromium",
                     "out=\"" + (root / "browser-run").string() + "\"\n"
                     "{ echo $$; printf '%s\\n' \"$@\"; } > \"$out.tmp\"\n"
                     "mv \"$out.tmp\" \"$out\"\n");
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a cleanup failure from throwing.
        fs::remove_all(root, ec);
    }
};
fs::path XdgFolders::root;
// Registered during static initialisation so the environment is set before GIO is first used;
// gtest takes ownership of it.
const auto* const xdg_environment = ::testing::AddGlobalTestEnvironment(new XdgFolders);

// ----- login entry -----

TEST(AutostartExecLine, QuotedByTheDesktopEntryRules) {
    struct Case {
        std::string program;
        std::string exec;
    };
    // The program path goes inside double quotes. A quote, $, ` or backslash in it is escaped with
    // a backslash, and every backslash is then doubled for the file, so a quote becomes \\" and a
    // backslash becomes \\\\. % is doubled, while tab and non-ASCII letters stay as they are.
    const Case cases[] = {
        {"/opt/orlavine/orlavine", R"("/opt/orlavine/orlavine" --hidden)"},
        {"/home/a b/My Apps/orlavine", R"("/home/a b/My Apps/orlavine" --hidden)"},
        {R"(/x/"q"/o)", R"("/x/\\"q\\"/o" --hidden)"},
        {"/x/$HOME/o", R"("/x/\\$HOME/o" --hidden)"},
        {"/x/`id`/o", R"("/x/\\`id\\`/o" --hidden)"},
        {R"(/x/back\slash)", R"("/x/back\\\\slash" --hidden)"},
        {"/x/100%u/o", R"("/x/100%%u/o" --hidden)"},
        {"/x/tab\there", R"("/x/tab\there" --hidden)"},
        {"/x/ünï/o", R"("/x/ünï/o" --hidden)"},
    };
    for (const auto& c : cases) EXPECT_EQ(autostart_exec_line(c.program), c.exec) << c.program;
    // Control characters such as 0x01 and DEL cannot be written and give no line.
    EXPECT_FALSE(autostart_exec_line(std::string("/x/\x01/o")));
    EXPECT_FALSE(autostart_exec_line("/x/\x7f/o"));
}

class LoginEntry : public ::testing::Test {
protected:
    // dir is declared before login, so it is built first. The lambda captures this and reads dir
    // each time login asks for its folder.
    LoginEntry() : dir(make_temp_dir()), login([this] { return std::optional<fs::path>(dir / "config"); }) {}
    ~LoginEntry() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The entry file sits under the config folder's autostart directory.
    fs::path entry() const { return dir / "config" / "autostart" / "app.orlavine.desktop.desktop"; }

    fs::path dir;
    LinuxLogin login;
};

TEST_F(LoginEntry, WrittenAndRemoved) {
    ASSERT_TRUE(login.add_login_entry("/opt/orlavine/orlavine"));
    EXPECT_EQ(read_all(entry()),
              "[Desktop Entry]\nType=Application\nName=Orlavine\nExec=\"/opt/orlavine/orlavine\" --hidden\n"
              "Terminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
    // The file mode is 0644: owner read-write, everyone else read-only.
    EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    ASSERT_TRUE(login.add_login_entry("/opt/other/orlavine")) << "replaces the entry";
    EXPECT_NE(read_all(entry()).find("Exec=\"/opt/other/orlavine\" --hidden\n"), std::string::npos);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(entry().parent_path())) ++files;
    // One file in autostart means the replacement left no temporary file beside the entry.
    EXPECT_EQ(files, 1u) << "no temporary file left behind";

    EXPECT_TRUE(login.remove_login_entry());
    EXPECT_FALSE(fs::exists(entry()));
    // Removing twice succeeds both times.
    EXPECT_TRUE(login.remove_login_entry()) << "an absent entry is success";
}

TEST_F(LoginEntry, NoConfigurationFolder) {
    LinuxLogin nowhere([] { return std::optional<fs::path>(); });
    // With no configuration folder, adding fails and removing succeeds, since there is nothing to
    // remove.
    EXPECT_FALSE(nowhere.add_login_entry("/opt/orlavine/orlavine"));
    EXPECT_TRUE(nowhere.remove_login_entry());
}

TEST_F(LoginEntry, ControlCharacterRefusedAndNothingWritten) {
    // The control character is refused before any file is created.
    EXPECT_FALSE(login.add_login_entry("/opt/\x02/orlavine"));
    EXPECT_FALSE(fs::exists(entry()));
}

// A copy of the program elsewhere takes over an entry an earlier copy wrote,
// and only such an entry: one turned off or edited is the person's.
TEST_F(LoginEntry, RepointedOnlyWhenLeftAsWritten) {
    const std::string old_entry =
        "[Desktop Entry]\nType=Application\nName=Orlavine\nExec=\"/home/a/src/build/orlavine\" --hidden\n"
        "Terminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
    const std::string new_exec = "Exec=\"/home/a/.local/bin/orlavine\" --hidden\n";
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no entry
        bool repointed;
    };
    const auto edited = [&](std::string_view from, std::string_view to) {
        std::string text = old_entry;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Repointing happens only when the entry matches what this program writes, with any program
    // path. A disabled, hidden or hand-edited entry stays byte for byte, and a missing one is not
    // created.
    const Case cases[] = {
        {"as an earlier copy wrote it", old_entry, true},
        {"already this program", edited("/home/a/src/build/orlavine", "/home/a/.local/bin/orlavine"), true},
        {"turned off by the desktop", edited("enabled=true", "enabled=false"), false},
        {"hidden by the desktop", old_entry + "Hidden=true\n", false},
        {"its command edited", edited("Exec=\"", "Exec=env LANG=C \""), false},
        {"no entry", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty configuration folder.
        fs::remove_all(dir / "config");
        if (c.before) {
            fs::create_directories(entry().parent_path());
            std::ofstream(entry(), std::ios::binary) << *c.before;
        }
        ASSERT_TRUE(login.repoint_login_entry("/home/a/.local/bin/orlavine"));
        if (!c.before) {
            EXPECT_FALSE(fs::exists(entry())) << "an entry the person removed stays removed";
            continue;
        }
        const std::string after = read_all(entry());
        if (c.repointed) {
            EXPECT_NE(after.find(new_exec), std::string::npos) << after;
            EXPECT_EQ(after.find("/src/build/"), std::string::npos) << after;
        } else {
            EXPECT_EQ(after, *c.before);
        }
    }
    LinuxLogin nowhere([] { return std::optional<fs::path>(); });
    // With no configuration folder there is nothing to repoint, and that counts as success.
    EXPECT_TRUE(nowhere.repoint_login_entry("/home/a/.local/bin/orlavine"));
}

// The entry read back by GIO, as a session manager reads it, starts the very
// program with "--hidden", however odd its path.
TEST_F(LoginEntry, StartsTheProgramAsWritten) {
    // (A "%" in the path is written "%%" as the rules say, but GIO looks the
    // program up before it undoes that, so it cannot take part here.)
    const std::string odd_folders[] = {"plain", "with space", "quote \" inside", "dollar $HOME and `tick`",
                                       "back\\slash", "ünïcode 'single'"};
    int n = 0;
    for (const auto& folder : odd_folders) {
        const fs::path program = dir / folder / "orlavine";
        const fs::path out = dir / ("out-" + std::to_string(n++));
        fs::create_directories(program.parent_path());
        // The script writes $0 and its arguments, one per line, then renames the file into place.
        write_script(program, "{ printf '%s\\n' \"$0\" \"$@\"; } > \"" + out.string() + ".tmp\"\nmv \"" +
                                  out.string() + ".tmp\" \"" + out.string() + "\"\n");
        ASSERT_TRUE(login.add_login_entry(program)) << folder;

        // GIO parses the written entry and launches its Exec line, as a session manager would,
        // with no files and no launch context.
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
        ASSERT_NE(info, nullptr) << folder;
        GError* error = nullptr;
        const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
        EXPECT_TRUE(launched) << folder << ": " << (error ? error->message : "");
        if (error) g_error_free(error);
        g_object_unref(info);
        if (!launched) continue;
        ASSERT_TRUE(wait_for_file(out)) << folder;
        // The program must see its own path unchanged and exactly one argument, --hidden.
        EXPECT_EQ(read_all(out), program.string() + "\n--hidden\n") << folder;
    }
}

// ----- browser -----

// What each open descriptor of a process refers to, by number; one that
// closes while this reads is left out.
std::map<int, std::string> descriptors(const fs::path& proc) {
    std::map<int, std::string> out;
    std::error_code ec;
    // Each /proc/<pid>/fd link names what a descriptor refers to. A listing error ends the loop,
    // and a link that vanishes before it is read is skipped.
    for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code gone;
        auto target = fs::read_symlink(it->path(), gone);
        if (!gone) out[std::stoi(it->path().filename().string())] = target.string();
    }
    return out;
}

TEST(LinuxBrowserStart, DetachedAndReaped) {
    // A file of ours open without close-on-exec, which the browser must not get.
    const fs::path dir = make_temp_dir();
    // open without O_CLOEXEC, so only the browser start itself can keep this descriptor from the
    // child.
    int leaked = ::open((dir / "ours").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(leaked, 3);
    // Taken before start, so the snapshot includes the leaked descriptor.
    const auto ours = descriptors("/proc/self");
    LinuxBrowser browser;
    auto started = browser.start("sleep", {"60"});
    ::close(leaked);
    ASSERT_TRUE(started) << started.error();
    const pid_t pid = static_cast<pid_t>(started->id);
    const fs::path proc = fs::path("/proc") / std::to_string(pid);

    // The browser opens files of its own as it starts (sleep reads its locale
    // files); none of ours may reach it.
    const auto theirs = descriptors(proc);
    for (int fd : {0, 1, 2}) {
        ASSERT_TRUE(theirs.contains(fd)) << fd;
        // The child's standard input, output and error all go to /dev/null.
        EXPECT_EQ(theirs.at(fd), "/dev/null") << fd;
    }
    EXPECT_TRUE(ours.contains(leaked));
    for (const auto& [fd, target] : theirs) {
        if (fd <= 2) continue;
        // None of the child's other descriptors may refer to anything this process had open.
        for (const auto& [our_fd, our_target] : ours) EXPECT_NE(target, our_target) << "our " << our_fd << " as its " << fd;
    }
    fs::remove_all(dir);
    // getsid equal to the pid means the child runs as the leader of a new session.
    EXPECT_EQ(::getsid(pid), pid) << "a session of its own";

    ::kill(pid, SIGTERM);
    browser.wait(*started);
    errno = 0;
    // ECHILD means the pid is no longer a waitable child: wait already collected it.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "the process was reaped, no zombie is left";
}

TEST(LinuxBrowserStart, MissingProgram) {
    LinuxBrowser browser;
    auto started = browser.start("/nonexistent/orlavine-browser", {"--new-window", "https://example.com/"});
    ASSERT_FALSE(started);
    // A failed exec comes back as the system's error text.
    EXPECT_EQ(started.error(), "No such file or directory");
}

TEST(LinuxBrowserDefault, HandlerFromTheAssociations) {
    LinuxBrowser browser;
    // The handler is the Exec program of the test desktop entry, without its %u.
    EXPECT_EQ(browser.default_https_handler(), (XdgFolders::root / "bin" / "chromium").string());
}

TEST(OpenPageOnLinux, KnownBrowserStartedInANewWindowAndReaped) {
    install(make_backend());
    ::testing::internal::CaptureStderr();
    // The address goes to the default https handler as one argument, so ? and & reach it intact.
    // Nothing is written to stderr.
    auto opened = desktop::open_page("https://example.com/billing?session=a&b=c");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(opened) << opened.error();

    const fs::path out = XdgFolders::root / "browser-run";
    ASSERT_TRUE(wait_for_file(out));
    // The script's first line is its pid, and the rest are its arguments, one per line.
    std::istringstream lines(read_all(out));
    std::string pid;
    std::getline(lines, pid);
    std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, "--new-window\nhttps://example.com/billing?session=a&b=c\n");

    // The reaper thread collects the ended process.
    const fs::path proc = fs::path("/proc") / pid;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (fs::exists(proc) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(fs::exists(proc)) << "process " << pid << " was not reaped";
}

TEST(OpenPageOnLinux, NonWebAddressIsRefusedAndNothingOpens) {
    install(make_backend());
    ::testing::internal::CaptureStderr();
    auto opened = desktop::open_page("file:///etc/hostname");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // A file address is refused with this text, and nothing is started.
    EXPECT_EQ(opened, (std::expected<void, std::string>(std::unexpected(std::string("not a web address")))));
}

TEST(LinuxBrowserDefault, UsualWayErrorComesBack) {
    LinuxBrowser browser;
    // No handler exists for this scheme, so the error from the usual way of opening comes back
    // non-empty.
    auto opened = browser.open_default("orltest-nothing:handles-this");
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().empty());
}

}  // namespace
}  // namespace orlavine::platform::linux_backend
