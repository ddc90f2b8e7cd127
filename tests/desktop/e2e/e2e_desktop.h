#pragma once
// The headless desktop around one run of the real program for the end-to-end
// dictation test and its benchmark: a fake service (TLS, streaming endpoint),
// a text field window of our own holding the keyboard focus, a notification
// service on the session bus, spoken audio played into the virtual
// microphone, shortcut presses through XTest, and the program itself started
// with a fresh HOME and data folder and stopped by process id.
//
// Everything runs on the calling thread, which also serves the toolkit's loop
// while it waits (pump_until).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/desktop/processes.h"
#include "tests/fake_service/fake_service.h"
#include "tests/fake_service/stream_service.h"

namespace orlavine::e2e {

// 16-bit mono samples at a known rate.
struct Pcm {
    int rate = 0;
    std::vector<std::int16_t> samples;
    double seconds() const { return rate > 0 ? static_cast<double>(samples.size()) / rate : 0.0; }
};

// Samples of a WAV file (PCM 16-bit, first channel); none when unreadable.
std::optional<Pcm> read_wav(const std::filesystem::path& path);
// Decodes Opus in WebM (mkvextract, opusdec) at 16 kHz; an error text when it fails.
std::expected<Pcm, std::string> decode_webm(const std::string& webm, const std::filesystem::path& scratch);
// Does `heard` carry `spoken`: about its length (no shorter, at most `slack`
// seconds longer) and a loudness envelope that follows it (correlation of
// 20 ms frame levels at the best offset)? An error text says what differs.
std::expected<void, std::string> check_follows(const Pcm& spoken, const Pcm& heard, double slack_seconds);
// The WebM file inside a multipart upload body; empty when there is none.
std::string webm_in_upload(const std::string& body);

class E2eDesktop {
public:
    // Starts the service, the window and the notification service; throws
    // std::runtime_error when the desktop is not usable.
    explicit E2eDesktop(std::filesystem::path program);
    ~E2eDesktop();
    E2eDesktop(const E2eDesktop&) = delete;
    E2eDesktop& operator=(const E2eDesktop&) = delete;

    service_fake::FakeService& service() { return *service_; }
    service_fake::StreamService& stream() { return *stream_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Speech of `sentence` by espeak-ng as a WAV file in the work folder.
    std::expected<std::filesystem::path, std::string> speak_to_file(const std::string& sentence,
                                                                    const std::string& name);

    // How the program starts: by default hidden with the setup done; a first
    // run has no settings file and opens its window. With a probe file, its
    // window host reports where the page's controls are (e2e_windows_main.cpp).
    struct Start {
        bool first_run = false;
        std::filesystem::path probe_file;
        // The setting `shortcut` and the keys (X keysyms, modifiers first)
        // that press it; none: the default Ctrl+Space.
        std::string shortcut{};
        std::vector<unsigned long> shortcut_keys{};
    };
    // Starts the program (timing lines on) and waits until it serves as the
    // running instance; an error text with its log otherwise.
    std::expected<void, std::string> start_program(const Start& how);
    std::expected<void, std::string> start_program() { return start_program(Start{}); }
    void stop_program();
    // At the end of a test: stops the program and prints its timing lines,
    // and its log when the test failed.
    void stop_and_report(const std::string& test_name, bool failed);
    // Starts another instance of the program with `args` and the first one's
    // environment, and does not wait for it: it hands its switches over and
    // ends by itself (reaped with the program).
    std::expected<void, std::string> launch_second(const std::vector<std::string>& args);
    pid_t program_pid() const { return pid_; }
    // The next window host the program starts stops itself (SIGSTOP) as it
    // starts, before it reads anything; find it with descendants() in state 'T'.
    void stop_next_window_host();
    // Opens the settings window by a second launch with the next window host
    // stopped as it starts, and waits (at most 20 s) for that stopped host.
    // The error lists the program's processes.
    std::expected<desktop_test::Process, std::string> open_settings_with_its_host_stopped();
    // Waits until the program ends by itself and reaps it: its exit status,
    // or -1 when a signal ended it; none when it still runs at the limit.
    std::optional<int> wait_for_program_end(std::chrono::milliseconds limit);
    std::string program_log() const;
    std::vector<std::string> timing_lines() const;

    // Toolkit loop until `done` holds; false at the deadline.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
    void pump_for(std::chrono::milliseconds d);

    // Presses and releases keys (X keysyms, modifiers first) through XTest,
    // at least 200 ms after the last release; returns the instant the press
    // was sent.
    std::chrono::steady_clock::time_point tap(std::vector<unsigned long> keysyms);
    std::chrono::steady_clock::time_point press_shortcut();  // the program's, Ctrl+Space by default
    // Ctrl+Space as a person presses it: Control down, Space down, both held
    // for `held`, Space up, Control up; returns the instant of the press.
    std::chrono::steady_clock::time_point press_shortcut_held(std::chrono::milliseconds held);
    void press_cancel();                                     // Escape
    // Presses these keys in order and leaves them down, at least 200 ms
    // after the last release; returns the instant of the press.
    std::chrono::steady_clock::time_point hold_keys(const std::vector<unsigned long>& keysyms);
    // Lets go of one key that hold_keys pressed.
    void let_go(unsigned long keysym);
    // Presses the shortcut until the program records (false after 30 s).
    bool begin_recording();
    // Waits until the program shows that it records: its tray's cancel item
    // enabled, as it is only while the look is "recording", which comes once
    // the cancel key is in place. The instant it was seen; none at the limit.
    std::optional<std::chrono::steady_clock::time_point> wait_until_recording_shown(std::chrono::milliseconds limit);
    // Whether no key is down in the X server. A key pressed through XTest
    // stays down when the client that pressed it ends without releasing it.
    bool keys_up() const;
    // Whether the program records from the default microphone now.
    bool recording() const;
    // From now on notes when the sound server makes a recording stream (as
    // told by `pactl subscribe`, on a thread of its own, so the note is not
    // late by the loop's work).
    bool watch_recording_starts();
    // The first recording stream made at or after `since`; none yet.
    std::optional<std::chrono::steady_clock::time_point> recording_started_after(
        std::chrono::steady_clock::time_point since) const;
    // How long that stream was there, from made to removed; none while it is.
    std::optional<std::chrono::steady_clock::duration> recording_span_after(
        std::chrono::steady_clock::time_point since) const;
    // Plays a WAV file into the virtual microphone, serving the loop meanwhile.
    bool play(const std::filesystem::path& wav);
    // Starts playing it and returns at once; the answer tells whether it played.
    std::future<bool> play_in_background(const std::filesystem::path& wav);

    std::string field_text() const;
    void clear_field();
    // The field handles Ctrl+V this late from now on, as a busy application does.
    void paste_late(std::chrono::milliseconds delay);
    // From now on the field swallows Ctrl+V without asking for the clipboard,
    // as an application that takes no pastes; false lets it paste again.
    void never_paste(bool on);
    bool focus_field();
    std::string clipboard() const;
    bool copy_to_clipboard(const std::string& text);
    std::vector<std::string> notifications() const;
    struct Notice {
        std::string summary;
        std::string body;
    };
    // The same, with their bodies.
    std::vector<Notice> notices() const;
    // Chooses the program's tray menu item with this label, as a panel does
    // through the menu the tray exports on the session bus; waits until the
    // item is there and enabled. False when it never is.
    bool choose_tray_item(const std::string& label, std::chrono::milliseconds limit);
    // The same in two steps, so that the choice itself costs no search: the
    // item found (none when it never is), then chosen.
    struct TrayItem {
        std::string bus_name;
        std::int32_t id = 0;
    };
    std::optional<TrayItem> find_tray_item(const std::string& label, std::chrono::milliseconds limit);
    bool click_tray_item(const TrayItem& item);

private:
    struct Gui;
    struct StreamWatch;
    std::vector<std::string> program_environment() const;
    std::filesystem::path program_;
    std::filesystem::path dir_;
    std::unique_ptr<service_fake::FakeService> service_;
    std::unique_ptr<service_fake::StreamService> stream_;
    std::unique_ptr<Gui> gui_;
    std::unique_ptr<StreamWatch> streams_;
    int pid_ = -1;
    std::vector<int> second_pids_;
    std::chrono::steady_clock::time_point last_release_{};
    std::vector<unsigned long> shortcut_keys_;
    // The program's connection that serves its tray menu, once found.
    std::string tray_menu_owner_;
};

using desktop_test::run_command;

}  // namespace orlavine::e2e
