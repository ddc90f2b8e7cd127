// A signal to end the program (a session's end, `kill`, `pkill -x orlavine`,
// Ctrl+C, a closed terminal) on the headless desktop, with the real program
// against the local fake service, after a dictation pasted into a field of
// ours while a clipboard manager runs: the program ends as its tray's Quit
// does, so the person's content outlives it with the manager; a second
// signal while it ends ends it at once, and a window host that stops
// answering as it starts holds up neither.
//
// The test never reads the clipboard while the program still runs: a read is
// a fetch of the program's text like a paste.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <vector>

#include "tests/desktop/e2e/e2e_one_sentence.h"
#include "tests/desktop/processes.h"
// After the fake service's headers: Xlib's macros (Status) would clash with them.
#include "tests/desktop/clipboard_manager_stand_in.h"

namespace orlavine::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBefore = "copied before";

// A desktop of its own for each program run (fresh_desktop).
class EndSignalEndToEnd : public OneSentenceEndToEnd {
protected:
    // Starts the program over the person's copied text and dictates into
    // the field until the words are there.
    void dictate_into_the_field() {
        start_over_copied(kBefore);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(desktop->begin_recording()) << "the program did not record";
        ASSERT_TRUE(desktop->play(speech_file)) << "paplay failed";
        desktop->press_shortcut();
        ASSERT_TRUE(desktop->pump_until([&] { return desktop->field_text().starts_with(kWords); }, 30s))
            << "field holds \"" << desktop->field_text() << "\"";
    }

    // Signals the program to end: it ends with 0 as by its Quit, within 5 s,
    // having asked the manager once to keep the person's content, which the
    // clipboard holds after it.
    void expect_a_quit_that_hands_over(int signal_number, desktop_test::ClipboardManagerStandIn& manager) {
        ASSERT_EQ(::kill(desktop->program_pid(), signal_number), 0);
        const auto code = desktop->wait_for_program_end(5s);
        EXPECT_TRUE(code) << "the program still runs 5 s after the signal";
        if (code) {
            EXPECT_EQ(*code, 0) << "-1: the signal ended the process where it stood";
        }
        EXPECT_EQ(manager.save_requests().size(), 1u) << "how often the manager was asked to save the clipboard";
        EXPECT_TRUE(desktop->pump_until([&] { return desktop->clipboard() == kBefore; }, 5s))
            << "clipboard holds \"" << desktop->clipboard() << "\" after the program ended";
    }
};

// Each signal that asks a program to end, before the person's content is
// back on the clipboard (its restore still pending) and after: the manager
// is asked, keeps the person's content, and the program ends with 0 as by
// its Quit. A signal that only ended the process left the clipboard empty.
TEST_F(EndSignalEndToEnd, ASignalToEndAfterADictationHandsThePersonsContentToTheClipboardManager) {
    struct Row {
        const char* name;
        int signal_number;
        std::chrono::milliseconds after_the_words;
    };
    const std::vector<Row> rows{
        {"SIGTERM while the restore is pending", SIGTERM, 100ms},
        {"SIGTERM once the content is back", SIGTERM, 1500ms},
        {"SIGINT", SIGINT, 1500ms},
        {"SIGHUP", SIGHUP, 100ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fresh_desktop();
        if (HasFatalFailure()) return;
        desktop_test::ClipboardManagerStandIn manager;
        ASSERT_TRUE(manager.running());
        dictate_into_the_field();
        if (HasFatalFailure()) return;
        desktop->pump_for(row.after_the_words);
        expect_a_quit_that_hands_over(row.signal_number, manager);
    }
}

// The person who signals again does not want to wait: a second signal while
// the program is still ending (here waiting for a clipboard manager that
// never answers) ends it at once, by that signal, instead of the 0 of a quit
// that ran its course.
TEST_F(EndSignalEndToEnd, ASecondSignalWhileTheProgramEndsEndsItAtOnce) {
    fresh_desktop();
    if (HasFatalFailure()) return;
    desktop_test::ClipboardManagerStandIn manager(/*answer=*/false);
    ASSERT_TRUE(manager.running());
    dictate_into_the_field();
    if (HasFatalFailure()) return;
    desktop->pump_for(100ms);

    ASSERT_EQ(::kill(desktop->program_pid(), SIGTERM), 0);
    ASSERT_TRUE(desktop->pump_until([&] { return !manager.save_requests().empty(); }, 5s))
        << "the program never asked the manager to save the clipboard";
    ASSERT_EQ(::kill(desktop->program_pid(), SIGTERM), 0);
    const auto code = desktop->wait_for_program_end(5s);
    ASSERT_TRUE(code) << "the program still runs 5 s after the second signal";
    EXPECT_EQ(*code, -1) << "the program ran its quit to the end instead of ending at the second signal";
}

// A settings window asked for while the program owns the person's content,
// and the window host started for it stops before it answers (a machine
// under load, a host that hangs as it loads): a signal to end gives up that
// start at once, ending the stopped host, and the quit runs its course with
// the manager. The program used to wait for the host up to its start limit
// of 30 s first, where a session's end would have killed it.
TEST_F(EndSignalEndToEnd, ASignalToEndWhileAWindowHostStartsEndsTheStartAndQuits) {
    fresh_desktop();
    if (HasFatalFailure()) return;
    desktop_test::ClipboardManagerStandIn manager;
    ASSERT_TRUE(manager.running());
    dictate_into_the_field();
    if (HasFatalFailure()) return;
    desktop->pump_for(1500ms);

    const auto stopped = desktop->open_settings_with_its_host_stopped();
    ASSERT_TRUE(stopped) << stopped.error();
    const desktop_test::Process host = *stopped;
    // A stopped process takes no SIGTERM: should the program leave its host,
    // the test's own clean-up would wait on it.
    struct Kill {
        desktop_test::Process host;
        ~Kill() { desktop_test::kill_if_still_running(host); }
    } kill_host{host};
    // The program's loop waits for the host's first answer by now.
    desktop->pump_for(300ms);

    expect_a_quit_that_hands_over(SIGTERM, manager);
    EXPECT_FALSE(desktop_test::still_running(host)) << "the stopped window host outlived the program";
}

}  // namespace
}  // namespace orlavine::e2e
