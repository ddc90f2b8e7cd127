/*
 * Drives the program end to end on a headless desktop. The constructor sets up a temporary home
 * and runtime folder, a TLS fake service, a notification service on the session bus, and a GTK
 * window whose text field holds the keyboard focus. start_program writes settings, builds the
 * environment and waits for the instance socket. Tests then press keys through XTest on a display
 * of its own, watch recording through the sound server, and read back the field, the clipboard,
 * the notifications and the tray menu over D-Bus. pump_until keeps the GLib loop running during
 * every wait, last_release_ spaces key presses, and pid_ tracks the program until it is stopped or
 * reaped.
 */
#include "tests/desktop/e2e/e2e_desktop.h"

#include "tests/desktop/dbus_service.h"
#include "tests/desktop/late_paste.h"
#include "tests/fake_service/fake_service_fixture.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

extern char** environ;

namespace orlavine::e2e {

using namespace std::chrono_literals;

namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Wraps text in single quotes for the shell. Each quote becomes '\'', which ends the quoting, adds
// an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Reads four bytes at `at` as a little-endian number; callers must keep at + 4 within the string.
// The top byte is widened before its 24-bit shift, so a byte of 0x80 or above does not shift into
// an int's sign bit.
std::uint32_t le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
           static_cast<std::uint8_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}

// Level of each 20 ms frame, in decibels above a floor, so that quiet gaps
// and loud syllables weigh alike whatever the overall gain.
std::vector<double> envelope(const Pcm& pcm) {
    std::vector<double> levels;
    // A frame is rate/50 samples, which is 20 ms: 320 samples at 16000 Hz. A trailing part shorter
    // than a frame is dropped, and a rate under 50 gives no levels.
    const std::size_t frame = static_cast<std::size_t>(pcm.rate / 50);
    for (std::size_t at = 0; frame > 0 && at + frame <= pcm.samples.size(); at += frame) {
        double sum = 0;
        for (std::size_t i = at; i < at + frame; ++i) sum += static_cast<double>(pcm.samples[i]) * pcm.samples[i];
        double rms = std::sqrt(sum / static_cast<double>(frame)) / 32768.0;
        // A full-scale signal gives about 0 dB. The 1e-9 keeps the log of silence finite, and the
        // floor clamps it, so silence reads -60.
        levels.push_back(std::max(20.0 * std::log10(rms + 1e-9), -60.0));
    }
    return levels;
}

// Pearson correlation of a against the stretch of b that starts at offset; b must hold offset +
// a.size() values. A flat stretch, with zero variance on either side, gives 0.
double correlation(const std::vector<double>& a, const std::vector<double>& b, std::size_t offset) {
    const std::size_t n = a.size();
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ma += a[i];
        mb += b[offset + i];
    }
    ma /= n;
    mb /= n;
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double da = a[i] - ma, db = b[offset + i] - mb;
        sab += da * db;
        saa += da * da;
        sbb += db * db;
    }
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

// Starts `words` (the program first) with exactly `env`, both its output
// streams going to `log`, opened with `mode` (O_TRUNC or O_APPEND).
std::expected<pid_t, std::string> spawn_logged(std::vector<std::string> words, std::vector<std::string> env,
                                               const std::filesystem::path& log, int mode) {
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout is opened on the log, and stderr is made a copy of it, so both streams share one
    // open file and one offset. O_APPEND lets several runs add to the same log.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | mode, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so words[0] must be a path. Its failure code comes back as
    // the return value, not in errno.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::unexpected("cannot start " + words[0] + ": " + std::strerror(spawned));
    return pid;
}

}  // namespace

std::optional<Pcm> read_wav(const std::filesystem::path& path) {
    const std::string b = read_file(path);
    // A RIFF header is 12 bytes: the RIFF id, a size, then WAVE. Chunks follow from byte 12.
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return std::nullopt;
    Pcm pcm;
    int channels = 0, bits = 0;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::string id = b.substr(at, 4);
        std::size_t size = le32(b, at + 4);
        const std::size_t body = at + 8;
        // A fmt body gives channels at byte 2, the rate at byte 4 and bits per sample at byte 14.
        // A data chunk met before any fmt leaves channels at 0 and is refused.
        if (id == "fmt " && size >= 16 && body + 16 <= b.size()) {
            channels = static_cast<std::uint8_t>(b[body + 2]) | static_cast<std::uint8_t>(b[body + 3]) << 8;
            pcm.rate = static_cast<int>(le32(b, body + 4));
            bits = static_cast<std::uint8_t>(b[body + 14]) | static_cast<std::uint8_t>(b[body + 15]) << 8;
        } else if (id == "data") {
            if (channels < 1 || bits != 16) return std::nullopt;
            // A streamed WAV may announce a length it never wrote.
            size = std::min(size, b.size() - body);
            // Only the first channel's sample of each frame is kept. With 2 channels step is 4, so
            // bytes i and i+1 of every 4 become one sample.
            const std::size_t step = 2 * static_cast<std::size_t>(channels);
            for (std::size_t i = body; i + step <= body + size; i += step) {
                pcm.samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(b[i]) |
                                                                static_cast<std::uint8_t>(b[i + 1]) << 8));
            }
            return pcm;
        }
        // Chunks are padded to an even length, so a 13-byte chunk is followed by one pad byte.
        at = body + size + (size & 1);
    }
    return std::nullopt;
}

std::expected<Pcm, std::string> decode_webm(const std::string& webm, const std::filesystem::path& scratch) {
    std::filesystem::create_directories(scratch);
    const auto file = scratch / "audio.webm";
    std::ofstream(file, std::ios::binary) << webm;
    const auto ogg = scratch / "audio.opus";
    const auto wav = scratch / "audio.wav";
    // Old outputs are removed first, so a failed step cannot leave an earlier WAV to be read as
    // this one.
    std::filesystem::remove(ogg);
    std::filesystem::remove(wav);
    // Track 0 is extracted as Opus and decoded at 16 kHz. Both tools' output is kept for the error
    // message.
    const std::string out = run_command("mkvextract tracks " + quoted(file.string()) + " 0:" + quoted(ogg.string()) +
                                        " 2>&1 && opusdec --quiet --rate 16000 " + quoted(ogg.string()) + " " +
                                        quoted(wav.string()) + " 2>&1");
    auto pcm = read_wav(wav);
    if (!pcm) return std::unexpected("the audio does not decode: " + out);
    return *pcm;
}

std::expected<void, std::string> check_follows(const Pcm& spoken, const Pcm& heard, double slack_seconds) {
    // The heard audio may be at most 50 ms shorter than the speech and at most slack_seconds
    // longer.
    if (heard.seconds() + 0.05 < spoken.seconds() || heard.seconds() > spoken.seconds() + slack_seconds) {
        return std::unexpected("heard " + std::to_string(heard.seconds()) + " s for " +
                               std::to_string(spoken.seconds()) + " s of speech");
    }
    const auto a = envelope(spoken);
    const auto b = envelope(heard);
    // At least 10 frames, 200 ms of speech, are needed, and the heard envelope must be at least as
    // long, so that every offset fits.
    if (a.size() < 10 || b.size() < a.size()) return std::unexpected(std::string("too little audio to compare"));
    double best = -1;
    // Slides the speech envelope across the heard one frame by frame, in 20 ms steps, and keeps
    // the best correlation; 0.7 is the pass mark.
    for (std::size_t offset = 0; offset + a.size() <= b.size(); ++offset) best = std::max(best, correlation(a, b, offset));
    if (best < 0.7) return std::unexpected("the loudness does not follow the speech (correlation " + std::to_string(best) + ")");
    return {};
}

// Returns the body from the first occurrence of the four-byte marker up to the next multipart
// boundary line, or to the end of the body. The result is empty when the marker is absent.
std::string webm_in_upload(const std::string& body) {
    const std::string magic("\x1a\x45\xdf\xa3", 4);
    const auto start = body.find(magic);
    if (start == std::string::npos) return {};
    const auto end = body.find("\r\n--", start);
    return body.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

struct E2eDesktop::Gui {
    GtkWidget* window = nullptr;
    GtkWidget* entry = nullptr;
    std::chrono::milliseconds paste_late{0};
    bool never_paste = false;
    Display* display = nullptr;
    // The desktop's notification service, which answers on a thread of its own:
    // it records the summaries it is asked to show.
    std::mutex notified_lock;
    std::vector<std::string> notified;
    std::vector<Notice> notified_with_bodies;
    std::optional<desktop_test::BusService> notification_service;

    // Runs on the notification service's thread, so the recorded lists are guarded by
    // notified_lock. Notify's summary and body are its fourth and fifth arguments. The reply id is
    // the count of notices so far, so ids start at 1 and grow by one.
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                        GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<Gui*>(self_ptr);
        const std::string name = method;
        if (name == "Notify") {
            const char* summary = nullptr;
            const char* body = nullptr;
            g_variant_get_child(params, 3, "&s", &summary);
            g_variant_get_child(params, 4, "&s", &body);
            std::lock_guard lock(self->notified_lock);
            self->notified.push_back(summary ? summary : "");
            self->notified_with_bodies.push_back({summary ? summary : "", body ? body : ""});
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", static_cast<guint32>(self->notified.size())));
        } else if (name == "GetCapabilities") {
            const char* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "e2e", "orlavine", "1", "1.2"));
        } else {
            // Any other method, such as CloseNotification, gets an empty reply.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }
};

E2eDesktop::E2eDesktop(std::filesystem::path program)
    : program_(std::move(program)), shortcut_keys_{XK_Control_L, XK_space} {
    // mkdtemp fills in the six X's in place and creates the folder with owner-only access.
    char pattern[] = "/tmp/orlavine-e2e.XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("no work folder");
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "run");
    // The program's runtime folder is made owner-only, as is expected of a runtime folder.
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    service_fake::clear_proxy_environment();

    service_ = std::make_unique<service_fake::FakeService>(service_fake::FakeService::Options{.tls = true});
    stream_ = std::make_unique<service_fake::StreamService>(*service_);
    // The fake service's CA certificate is written to a file, which the program's environment
    // points at.
    std::ofstream(dir_ / "ca.pem") << service_->certificates()->ca_cert_pem;

    gtk_init(nullptr, nullptr);
    gui_ = std::make_unique<Gui>();
    // A second connection to the X server, used for XTest key events and keymap queries apart from
    // GTK's own connection.
    gui_->display = XOpenDisplay(nullptr);
    if (!gui_->display) throw std::runtime_error("no X display");

    gui_->notification_service.emplace(desktop_test::BusService::Options{
        .name = "org.freedesktop.Notifications",
        .path = "/org/freedesktop/Notifications",
        .xml = desktop_test::kNotificationsXml,
        .on_call = &Gui::on_call,
        .user_data = gui_.get(),
    });
    // The constructor waited for the bus to grant or refuse the name. A refusal or a timeout stops
    // the whole desktop here.
    if (!gui_->notification_service->ready()) throw std::runtime_error("no notification service on the session bus");

    gui_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(gui_->window), "e2e text field");
    gui_->entry = gtk_entry_new();
    desktop_test::paste_late(gui_->entry, &gui_->paste_late);
    // Returning TRUE from a key-press handler stops GTK's own handling of the key, so with
    // never_paste set a Ctrl+V never reaches the entry.
    g_signal_connect(gui_->entry, "key-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer gui) -> gboolean {
                         const bool ctrl_v = (event->state & GDK_CONTROL_MASK) &&
                                             (event->keyval == GDK_KEY_v || event->keyval == GDK_KEY_V);
                         return ctrl_v && static_cast<Gui*>(gui)->never_paste;
                     }),
                     gui_.get());
    gtk_container_add(GTK_CONTAINER(gui_->window), gui_->entry);
    gtk_widget_show_all(gui_->window);
    if (!focus_field()) throw std::runtime_error("the text field did not get the keyboard focus");
}

E2eDesktop::~E2eDesktop() {
    // The program is stopped first, while the fake service still answers. The stream watch, the
    // service and the widgets follow, with a short pump so GTK processes the window's destruction
    // before the display closes.
    stop_program();
    streams_.reset();
    service_->stop();
    if (gui_) {
        if (gui_->window) gtk_widget_destroy(gui_->window);
        pump_for(50ms);
        if (gui_->display) XCloseDisplay(gui_->display);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool E2eDesktop::focus_field() {
    // The window must be mapped before it can be presented.
    if (!pump_until([&] { return gtk_widget_get_mapped(gui_->window); }, 10s)) return false;
    // Asked at the server's present time, as a click would: the time of the
    // last key our window got can be older than the focus another client took
    // since (the program's settings window), and the server ignores a focus
    // request older than the last focus change.
    gtk_window_present_with_time(GTK_WINDOW(gui_->window),
                                 gdk_x11_get_server_time(gtk_widget_get_window(gui_->window)));
    gtk_widget_grab_focus(gui_->entry);
    // Waits up to 10 s for both the window to be active and the entry to hold the focus.
    return pump_until(
        [&] { return gtk_window_is_active(GTK_WINDOW(gui_->window)) && gtk_widget_has_focus(gui_->entry); }, 10s);
}

bool E2eDesktop::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // done is checked before each round, so a condition that already holds returns at once. Each
    // round drains every pending GLib event, then sleeps 1 ms.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// done never holds, so this runs the loop for d and then returns.
void E2eDesktop::pump_for(std::chrono::milliseconds d) { pump_until([] { return false; }, d); }

std::expected<std::filesystem::path, std::string> E2eDesktop::speak_to_file(const std::string& sentence,
                                                                           const std::string& name) {
    const auto wav = dir_ / (name + ".wav");
    // Speaks with voice en at 160 words a minute. Success is judged by whether the WAV reads, not
    // by espeak-ng's exit status.
    const std::string out =
        run_command("espeak-ng -v en -s 160 -w " + quoted(wav.string()) + " " + quoted(sentence) + " 2>&1");
    if (!read_wav(wav)) return std::unexpected("espeak-ng made no speech: " + out);
    return wav;
}

std::vector<std::string> E2eDesktop::program_environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // These are dropped from the inherited environment and set again below, so the program
        // never sees the test's home, config or runtime folders, nor a leftover probe or stop
        // file.
        for (const char* name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=", "ORLAVINE_TIMING=", "ORLAVINE_LANG=",
                                 "ORLAVINE_TEST_PROBE_FILE=", "ORLAVINE_TEST_HOST_STOP_FILE="}) {
            if (entry.starts_with(name)) entry.clear();
        }
        if (!entry.empty()) env.push_back(entry);
    }
    // The sound server listens in the desktop's runtime folder, which the
    // program no longer sees with a runtime folder of its own.
    if (!std::getenv("PULSE_SERVER") && std::getenv("XDG_RUNTIME_DIR"))
        env.push_back(std::string("PULSE_SERVER=unix:") + std::getenv("XDG_RUNTIME_DIR") + "/pulse/native");
    env.push_back("HOME=" + (dir_ / "home").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    // The runtime folder is replaced only after PULSE_SERVER was built from the inherited one: an
    // inherited /r gives unix:/r/pulse/native. A PULSE_SERVER that is already set passes through
    // unchanged.
    env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    env.push_back("ORLAVINE_TIMING=1");
    env.push_back("ORLAVINE_LANG=en");
    env.push_back("ORLAVINE_TEST_SERVICE_URL=" + service_->base_url());
    env.push_back("ORLAVINE_TEST_CA_FILE=" + (dir_ / "ca.pem").string());
    env.push_back("ORLAVINE_TEST_HOST_STOP_FILE=" + (dir_ / "stop-host").string());
    return env;
}

std::expected<void, std::string> E2eDesktop::start_program(const Start& how) {
    const auto config = dir_ / "config" / "orlavine-desktop";
    std::filesystem::create_directories(config);
    // Made owner-only, like the runtime folder.
    std::filesystem::permissions(dir_ / "config" / "orlavine-desktop", std::filesystem::perms::owner_all);
    // Setup done, so the program starts straight into its ordinary running.
    if (!how.first_run) {
        // Sounds and login start are turned off; a given shortcut is added to the file, otherwise
        // the file names none.
        nlohmann::json settings{{"setup_done", true}, {"start_at_login", false}, {"sounds", false}};
        if (!how.shortcut.empty()) settings["shortcut"] = how.shortcut;
        std::ofstream(config / "settings.json") << settings.dump();
    }
    if (!how.shortcut_keys.empty()) shortcut_keys_ = how.shortcut_keys;

    auto env = program_environment();
    if (!how.probe_file.empty()) env.push_back("ORLAVINE_TEST_PROBE_FILE=" + how.probe_file.string());
    std::vector<std::string> words{program_.string()};
    // --hidden is passed only when setup is marked done.
    if (!how.first_run) words.push_back("--hidden");
    auto pid = spawn_logged(words, env, dir_ / "program.log", O_TRUNC);
    if (!pid) return std::unexpected(pid.error());
    pid_ = *pid;
    tray_menu_owner_.clear();

    // It serves as the running instance once it listens on its socket; the
    // shortcut follows shortly after (begin_recording presses until it answers).
    // Probing the shortcut with a grab of our own would take it from the program.
    const auto socket = dir_ / "run" / "orlavine" / "instance.sock";
    int status = 0;
    bool ended = false;
    // waitpid reaps the child once and fails on later calls, so ended remembers the result, and
    // later calls keep reporting the program gone.
    auto alive = [&] {
        if (!ended && waitpid(pid_, &status, WNOHANG) == pid_) ended = true;
        return !ended;
    };
    // Waits up to 30 s for the instance socket. alive is asked again after the wait, so an end
    // that races with the socket's appearance is still reported.
    if (!pump_until([&] { return !alive() || std::filesystem::exists(socket); }, 30s) || !alive()) {
        std::string how = "still running, not listening after 30 s";
        if (ended) {
            // Reaped: its number may be another process's by now.
            pid_ = -1;
            // The message gives the exit status, or the signal's number and name.
            how = WIFEXITED(status) ? "it exited with status " + std::to_string(WEXITSTATUS(status))
                  : WIFSIGNALED(status)
                      ? "it was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                            strsignal(WTERMSIG(status)) + ")"
                      : "it ended";
        }
        return std::unexpected("the program did not start (" + how + "):\n" + program_log());
    }
    return {};
}

void E2eDesktop::stop_and_report(const std::string& test_name, bool failed) {
    stop_program();
    std::printf("timing lines of %s:\n", test_name.c_str());
    for (const auto& line : timing_lines()) std::printf("%s\n", line.c_str());
    if (failed) std::printf("program log:\n%s\n", program_log().c_str());
    std::fflush(stdout);
}

void E2eDesktop::stop_program() {
    // Second instances are stopped first. Each is stopped once, because the list is swapped for an
    // empty one.
    for (int pid : std::exchange(second_pids_, {})) desktop_test::stop_process(pid);
    if (pid_ <= 0) return;
    desktop_test::stop_process(pid_);
    pid_ = -1;
}

std::expected<void, std::string> E2eDesktop::launch_second(const std::vector<std::string>& args) {
    std::vector<std::string> words{program_.string()};
    words.insert(words.end(), args.begin(), args.end());
    // Every second instance appends to the one second.log and gets the same environment as the
    // main program.
    auto pid = spawn_logged(words, program_environment(), dir_ / "second.log", O_APPEND);
    if (!pid) return std::unexpected(pid.error());
    second_pids_.push_back(*pid);
    return {};
}

// Writes the file named in ORLAVINE_TEST_HOST_STOP_FILE.
void E2eDesktop::stop_next_window_host() { std::ofstream(dir_ / "stop-host") << "stop\n"; }

std::expected<desktop_test::Process, std::string> E2eDesktop::open_settings_with_its_host_stopped() {
    using namespace std::chrono_literals;
    stop_next_window_host();
    if (auto launched = launch_second({"--settings"}); !launched) return std::unexpected(launched.error());
    desktop_test::Process host;
    // Looks through the program's descendants for up to 20 s for one in state 'T', stopped. With
    // several, the last one listed wins.
    const bool found = pump_until(
        [&] {
            for (const auto& p : desktop_test::descendants(pid_))
                if (p.state == 'T') host = p;
            return host.pid > 0;
        },
        20s);
    if (found) return host;
    // On failure the message lists every descendant with its pid, state and command.
    std::string list;
    for (const auto& p : desktop_test::descendants(pid_))
        list += std::to_string(p.pid) + " " + p.state + " " + p.command + "; ";
    return std::unexpected("no window host stopped; the program's processes: " + list);
}

std::optional<int> E2eDesktop::wait_for_program_end(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    // Returns the exit code, -1 when the program ended by a signal, and none when there is no
    // program or it outlives limit. pid_ is cleared only once the program is reaped.
    if (!pump_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string E2eDesktop::program_log() const { return read_file(dir_ / "program.log"); }

std::vector<std::string> E2eDesktop::timing_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(program_log());
    for (std::string line; std::getline(in, line);) {
        // Keeps the matching lines in log order, for stop_and_report to print.
        if (line.find("[timing]") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

std::chrono::steady_clock::time_point E2eDesktop::tap(std::vector<unsigned long> keysyms) {
    // The program takes a press less than 40 ms after the last release for a
    // bouncing key, and a press right after the program starts recording can
    // come that soon; a person's presses are further apart.
    pump_until([&] { return std::chrono::steady_clock::now() >= last_release_ + 200ms; }, 200ms);
    auto* display = gui_->display;
    std::vector<KeyCode> codes;
    for (auto sym : keysyms) codes.push_back(XKeysymToKeycode(display, sym));
    // Keys go down in order and come up in reverse, so modifiers wrap the key: Control down, space
    // down, space up, Control up. The returned time is taken right after the presses are flushed.
    for (auto code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
    XFlush(display);
    const auto pressed = std::chrono::steady_clock::now();
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XFlush(display);
    last_release_ = std::chrono::steady_clock::now();
    return pressed;
}

std::chrono::steady_clock::time_point E2eDesktop::press_shortcut() { return tap(shortcut_keys_); }

// Leaves the keys down; let_go releases one key at a time and resets last_release_.
std::chrono::steady_clock::time_point E2eDesktop::hold_keys(const std::vector<unsigned long>& keysyms) {
    pump_until([&] { return std::chrono::steady_clock::now() >= last_release_ + 200ms; }, 200ms);
    auto* display = gui_->display;
    for (auto sym : keysyms) XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), True, CurrentTime);
    XFlush(display);
    return std::chrono::steady_clock::now();
}

void E2eDesktop::let_go(unsigned long keysym) {
    auto* display = gui_->display;
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, keysym), False, CurrentTime);
    XFlush(display);
    last_release_ = std::chrono::steady_clock::now();
}

// Always presses Control_L and space, whatever shortcut_keys_ holds. It pumps for held, and the
// limit adds a 1 s margin.
std::chrono::steady_clock::time_point E2eDesktop::press_shortcut_held(std::chrono::milliseconds held) {
    pump_until([&] { return std::chrono::steady_clock::now() >= last_release_ + 200ms; }, 200ms);
    auto* display = gui_->display;
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    const KeyCode space = XKeysymToKeycode(display, XK_space);
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    XTestFakeKeyEvent(display, space, True, CurrentTime);
    XFlush(display);
    const auto pressed = std::chrono::steady_clock::now();
    pump_until([&] { return std::chrono::steady_clock::now() >= pressed + held; }, held + 1s);
    XTestFakeKeyEvent(display, space, False, CurrentTime);
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    XFlush(display);
    last_release_ = std::chrono::steady_clock::now();
    return pressed;
}
void E2eDesktop::press_cancel() { tap({XK_Escape}); }

// Makes up to 10 attempts, each pressing once and giving the program 3 s to show a recording, so
// about 30 s in all.
bool E2eDesktop::begin_recording() {
    // A press before the program holds its shortcut goes to our window and is
    // lost, so the press is repeated until the program records.
    for (int attempt = 0; attempt < 10; ++attempt) {
        press_shortcut();
        if (pump_until([&] { return recording(); }, 3s)) return true;
    }
    return false;
}

bool E2eDesktop::recording() const {
    // The virtual microphone's own module listens too, without a client.
    std::istringstream outputs(run_command("pactl list short source-outputs 2>/dev/null"));
    for (std::string line; std::getline(outputs, line);) {
        std::istringstream fields(line);
        std::string index, source, client;
        // Each line reads index, source, client. A client of - marks the module's own listener, so
        // any other output means a program is recording.
        if (fields >> index >> source >> client && client != "-") return true;
    }
    return false;
}

std::future<bool> E2eDesktop::play_in_background(const std::filesystem::path& wav) {
    const char* sink = std::getenv("ORLAVINE_TEST_SINK");
    // ORLAVINE_TEST_SINK, when set, picks the device; otherwise paplay uses the server's default.
    const std::string command = "paplay " + (sink ? "--device=" + quoted(sink) + " " : std::string()) +
                                quoted(wav.string()) + " >/dev/null 2>&1";
    // paplay runs on a thread of its own, so the caller can pump GTK and press keys while it
    // plays. The result is true only when paplay exits 0.
    return std::async(std::launch::async, [command] { return std::system(command.c_str()) == 0; });
}

bool E2eDesktop::play(const std::filesystem::path& wav) {
    auto played = play_in_background(wav);
    // Pumps for up to 60 s; get() then waits for playback to finish, even past that limit.
    pump_until([&] { return played.wait_for(0s) == std::future_status::ready; }, 60s);
    return played.get();
}

// `pactl subscribe` as a child, its lines read on a thread of their own.
struct E2eDesktop::StreamWatch {
    pid_t pid = -1;
    std::thread reader;
    mutable std::mutex lock;
    struct Stream {
        std::string index;
        std::chrono::steady_clock::time_point made;
        std::optional<std::chrono::steady_clock::time_point> removed;
    };
    // Guarded by lock: the reader thread appends, and the test's thread reads.
    std::vector<Stream> made;
    bool ready = false;

    // The index in "Event 'new' on source-output #12".
    static std::string index_in(const char* line) {
        // Reads the digits after the first '#': a line ending in source-output #12 gives 12, and a
        // line without '#' gives an empty index.
        const char* hash = std::strchr(line, '#');
        if (!hash) return {};
        std::string index;
        for (const char* c = hash + 1; *c >= '0' && *c <= '9'; ++c) index += *c;
        return index;
    }

    ~StreamWatch() {
        // The child is stopped first, so its pipe closes and the reader's fgets returns, letting
        // the join end.
        if (pid > 0) desktop_test::stop_process(pid);
        if (reader.joinable()) reader.join();
    }

    bool start() {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, the write end becomes stdout and the read end is closed. The parent closes
        // its write end below, so the reader sees end of file once pactl exits.
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
        std::string path = "pactl", word = "subscribe";
        char* argv[] = {path.data(), word.data(), nullptr};
        const int spawned = posix_spawnp(&pid, "pactl", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipe_ends[1]);
        if (spawned != 0) {
            close(pipe_ends[0]);
            pid = -1;
            return false;
        }
        reader = std::thread([this, fd = pipe_ends[0]] {
            FILE* in = fdopen(fd, "r");
            char line[512];
            while (in && std::fgets(line, sizeof line, in)) {
                const auto now = std::chrono::steady_clock::now();
                std::lock_guard guard(lock);
                // The first line of any kind marks the subscription as live.
                ready = true;
                // A new source-output is recorded with the time its line was read. A remove stamps
                // the matching stream that has not yet been removed.
                if (std::strstr(line, "'new' on source-output")) made.push_back({index_in(line), now, std::nullopt});
                if (std::strstr(line, "'remove' on source-output")) {
                    const std::string index = index_in(line);
                    for (auto& stream : made)
                        if (stream.index == index && !stream.removed) stream.removed = now;
                }
            }
            if (in) std::fclose(in);
        });
        return true;
    }
};

bool E2eDesktop::watch_recording_starts() {
    // Only one watch is ever made; later calls return at once.
    if (streams_) return true;
    auto watch = std::make_unique<StreamWatch>();
    if (!watch->start()) return false;
    streams_ = std::move(watch);
    // Once the subscription is in place, another client's coming and going
    // is an event to wait for.
    return pump_until(
        [&] {
            // Each pactl info connects a client to the sound server, and the subscription reports
            // that as a line. The first line read therefore proves the subscription works; this is
            // retried for up to 10 s.
            run_command("pactl info >/dev/null 2>&1");
            std::lock_guard guard(streams_->lock);
            return streams_->ready;
        },
        10s);
}

std::optional<std::chrono::steady_clock::time_point> E2eDesktop::recording_started_after(
    std::chrono::steady_clock::time_point since) const {
    if (!streams_) return std::nullopt;
    std::lock_guard guard(streams_->lock);
    // Returns the first stream made at or after since, in the order the events came.
    for (const auto& stream : streams_->made)
        if (stream.made >= since) return stream.made;
    return std::nullopt;
}

std::optional<std::chrono::steady_clock::duration> E2eDesktop::recording_span_after(
    std::chrono::steady_clock::time_point since) const {
    if (!streams_) return std::nullopt;
    std::lock_guard guard(streams_->lock);
    for (const auto& stream : streams_->made) {
        if (stream.made < since) continue;
        // Returns none while the first such stream is still open, so a caller can poll until it
        // closes.
        if (!stream.removed) return std::nullopt;
        return *stream.removed - stream.made;
    }
    return std::nullopt;
}

bool E2eDesktop::keys_up() const {
    char keys[32];
    // XQueryKeymap fills 32 bytes, one bit for each of 256 keycodes. All zero means no key is
    // down.
    XQueryKeymap(gui_->display, keys);
    return std::ranges::all_of(keys, [](char k) { return k == 0; });
}

std::string E2eDesktop::field_text() const { return gtk_entry_get_text(GTK_ENTRY(gui_->entry)); }
void E2eDesktop::clear_field() { gtk_entry_set_text(GTK_ENTRY(gui_->entry), ""); }
void E2eDesktop::paste_late(std::chrono::milliseconds delay) { gui_->paste_late = delay; }
void E2eDesktop::never_paste(bool on) { gui_->never_paste = on; }

std::string E2eDesktop::clipboard() const {
    // Reads the clipboard as UTF8_STRING through xclip. The result is empty when nothing owns the
    // clipboard or xclip fails.
    return run_command("xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null");
}

bool E2eDesktop::copy_to_clipboard(const std::string& text) {
    const auto file = dir_ / "copy";
    std::ofstream(file, std::ios::binary) << text;
    std::system(("xclip -selection clipboard -t UTF8_STRING -i " + quoted(file.string()) + " >/dev/null 2>&1").c_str());
    // The text goes through a file so it is passed byte for byte, then is read back until it
    // matches, for up to 10 s.
    return pump_until([&] { return clipboard() == text; }, 10s);
}

std::vector<std::string> E2eDesktop::notifications() const {
    std::lock_guard lock(gui_->notified_lock);
    return gui_->notified;
}

std::vector<E2eDesktop::Notice> E2eDesktop::notices() const {
    std::lock_guard lock(gui_->notified_lock);
    return gui_->notified_with_bodies;
}

namespace {

GVariant* bus_call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
                   const char* method, GVariant* args) {
    // Uses a 5 s timeout. The result is null on any error, which callers read as the call failing.
    return g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// The id of the enabled top-level item with this label in a menu's layout
// (u(ia{sv}av)); none when it is missing or disabled.
std::optional<std::int32_t> enabled_item(GVariant* layout, const std::string& label) {
    std::optional<std::int32_t> found;
    // Child 1 of the layout is the root item, (ia{sv}av). The root's child 2 holds the boxed
    // children, and each is unwrapped to its own (ia{sv}av).
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children) && !found; ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        std::int32_t id = 0;
        g_variant_get_child(child, 0, "i", &id);
        GVariant* props = g_variant_get_child_value(child, 1);
        const char* text = nullptr;
        gboolean enabled = TRUE;
        (void)g_variant_lookup(props, "enabled", "b", &enabled);
        // enabled stays TRUE when the item has no enabled property, so only an explicit false
        // disqualifies a matching label.
        if (g_variant_lookup(props, "label", "&s", &text) && label == text && enabled) found = id;
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    return found;
}

const char* const kTrayMenuPath = "/org/ayatana/NotificationItem/orlavine/Menu";

}  // namespace

std::optional<E2eDesktop::TrayItem> E2eDesktop::find_tray_item(const std::string& label,
                                                               std::chrono::milliseconds limit) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return std::nullopt;
    const std::string menu_path = kTrayMenuPath;
    // The item's id in the menu of connection `name`; none when it is missing
    // or disabled. `served`: whether that connection serves the menu at all.
    auto find_at = [&](const std::string& name, bool& served) -> std::optional<std::int32_t> {
        // Asks for the layout from the root (0), to any depth (-1), with every property.
        GVariant* layout = bus_call(bus, name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        served = layout != nullptr;
        if (!layout) return std::nullopt;
        // Remembered for any connection that serves the menu, even when the item is missing.
        tray_menu_owner_ = name;
        auto id = enabled_item(layout, label);
        g_variant_unref(layout);
        return id;
    };
    // The tray's menu is served by one of the program's own connections.
    auto find = [&]() -> std::optional<std::pair<std::string, std::int32_t>> {
        // The connection found before is asked alone, so that a wait for an
        // item to change sees the change soon.
        if (!tray_menu_owner_.empty()) {
            const std::string owner = tray_menu_owner_;
            bool served = false;
            auto id = find_at(owner, served);
            if (id) return std::make_pair(owner, *id);
            // The menu is served but the item is missing or disabled: this round gives none,
            // without a full scan.
            if (served) return std::nullopt;
            tray_menu_owner_.clear();
        }
        GVariant* names = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "ListNames", nullptr);
        if (!names) return std::nullopt;
        std::optional<std::pair<std::string, std::int32_t>> found;
        GVariantIter* iter = nullptr;
        g_variant_get(names, "(as)", &iter);
        const char* name = nullptr;
        while (!found && g_variant_iter_loop(iter, "&s", &name)) {
            // Only unique names, which start with ':', are tried, and of those only ones whose
            // process is the running program.
            if (name[0] != ':') continue;
            GVariant* pid = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetConnectionUnixProcessID", g_variant_new("(s)", name));
            if (!pid) continue;
            guint32 number = 0;
            g_variant_get(pid, "(u)", &number);
            g_variant_unref(pid);
            if (static_cast<int>(number) != pid_) continue;
            bool served = false;
            if (auto id = find_at(name, served)) found = std::make_pair(std::string(name), *id);
        }
        g_variant_iter_free(iter);
        g_variant_unref(names);
        return found;
    };
    std::optional<std::pair<std::string, std::int32_t>> item;
    // Retried through the GLib loop until the item is found or limit passes.
    const bool there = pump_until([&] { return (item = find()).has_value(); }, limit);
    g_object_unref(bus);
    if (!there) return std::nullopt;
    return TrayItem{item->first, item->second};
}

bool E2eDesktop::click_tray_item(const TrayItem& item) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    // Sends a clicked event with int32 0 as its data and timestamp 0. Any reply is discarded, and
    // true is returned either way.
    GVariant* done = bus_call(bus, item.bus_name, kTrayMenuPath, "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", item.id, "clicked", g_variant_new_int32(0), 0u));
    if (done) g_variant_unref(done);
    g_object_unref(bus);
    return true;
}

std::optional<std::chrono::steady_clock::time_point> E2eDesktop::wait_until_recording_shown(
    std::chrono::milliseconds limit) {
    // Recording counts as shown once the tray menu has an enabled Cancel dictation item. The time
    // returned is the moment that was seen.
    if (!find_tray_item("Cancel dictation", limit)) return std::nullopt;
    return std::chrono::steady_clock::now();
}

bool E2eDesktop::choose_tray_item(const std::string& label, std::chrono::milliseconds limit) {
    const auto item = find_tray_item(label, limit);
    return item && click_tray_item(*item);
}

}  // namespace orlavine::e2e
