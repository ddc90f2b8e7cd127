// Two dictations in a row through the result handler, on the headless
// desktop with the X11 clipboard and XTest: a focused text field of the
// test's own that takes the paste or not, the person pasting the words the
// notice told of, and a clipboard history tool stand-in beside it. What the
// field, the clipboard and the tray's "Copy last dictation" hold at the end
// is what the person sees.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "desktop/base/i18n.h"
#include "desktop/dictation/dictation_values.h"
#include "desktop/dictation/result_handler.h"
#include "platform/linux/clipboard_x11.h"
#include "platform/linux/keyboard_xtest.h"
#include "tests/desktop/gtk_pump.h"
#include "tests/desktop/history_tool_stand_in.h"
#include "tests/desktop/processes.h"
#include "tests/support/desktop_fixture.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;
using desktop_test::run_command;

std::string read_by_xclip() { return run_command("xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null"); }

core::TranscriptReply reply(std::string text) {
    return core::TranscriptReply{.transcript = {.text = std::move(text), .provider = std::nullopt, .transcription_id = 7},
                                 .body = nlohmann::json::object()};
}

// Who fetches the first dictation's words, which no field took at first.
enum class FirstFetch {
    // The person pastes them into the focused field after the notice.
    by_the_field_late,
    by_a_history_tool_only,
    never,
};

struct TwoDictations {
    const char* name;
    FirstFetch first;
    bool second_taken;
    // At the end: the field, the clipboard, the tray's "Copy last dictation".
    std::string field;
    std::string clipboard;
    std::string copy_last;
    int notices;  // "Your words are copied"
};

void PrintTo(const TwoDictations& row, std::ostream* out) { *out << row.name; }

class TwoDictationsTest : public test_support::DesktopFixture, public testing::WithParamInterface<TwoDictations> {
protected:
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

    void SetUp() override {
        values = &reset_dictation_values_for_tests();
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        entry = gtk_entry_new();
        g_signal_connect(entry, "key-press-event", G_CALLBACK(on_key), this);
        gtk_container_add(GTK_CONTAINER(window), entry);
        gtk_widget_show_all(window);
        ASSERT_TRUE(gtk_test::pump_until([&] { return gtk_widget_get_mapped(window); }));
        gtk_window_present(GTK_WINDOW(window));
        gtk_widget_grab_focus(entry);
        ASSERT_TRUE(gtk_test::pump_until([&] { return gtk_window_is_active(GTK_WINDOW(window)) && gtk_widget_has_focus(entry); }))
            << "the test window did not get the keyboard focus";

        context.paste.clipboard = &clipboard;
        context.paste.keyboard = &keyboard;
        context.paste.clock = &steady_clock();
        context.paste.shared = std::make_shared<ClipboardShared>();
        // The rest of each paste on a thread of its own, as the program runs it.
        context.paste.start_restore = [this](std::function<void()> job) {
            std::lock_guard guard(rests_lock);
            rests.push_back(std::async(std::launch::async, std::move(job)));
        };
        context.clock = &steady_clock();
        context.start_timing_report = [](TimingReport) {};
    }

    // The notices that say the words are on the clipboard to paste.
    int copied_notices() {
        fakes.shell->run_pending();
        int count = 0;
        for (const auto& n : fakes.notifier->shown()) count += n.title == translate("desktop.notify.copied");
        return count;
    }

    void TearDown() override {
        finish_pastes();
        gtk_widget_destroy(window);
        gtk_test::pump_for(100ms);
    }

    static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self_ptr) {
        auto* self = static_cast<TwoDictationsTest*>(self_ptr);
        bool ctrl_v = (event->state & GDK_CONTROL_MASK) && (event->keyval == GDK_KEY_v || event->keyval == GDK_KEY_V);
        return ctrl_v && self->deaf.load();
    }

    // One dictation's words through the result handler, on a thread of its
    // own as the recording worker runs it, while this thread serves the field.
    void dictate(const std::string& text) {
        auto handled = std::async(std::launch::async, [&] {
            result_handler(reply(text), {}, "key", std::nullopt, context);
        });
        ASSERT_TRUE(gtk_test::pump_until([&] { return handled.wait_for(0s) == std::future_status::ready; }));
        handled.get();
    }

    // Lets every paste end (taken and spaced, or given up) and its restore run.
    void finish_pastes() {
        gtk_test::pump_until(
            [&] {
                std::lock_guard guard(rests_lock);
                for (auto& rest : rests)
                    if (rest.wait_for(0s) != std::future_status::ready) return false;
                return true;
            },
            30s);
        // Whatever the field would still handle has arrived by now.
        gtk_test::pump_for(300ms);
    }

    std::string field_text() { return gtk_entry_get_text(GTK_ENTRY(entry)); }

    // Whether the field takes the next paste. Waiting for a field that takes
    // none runs to its end, so that wait is short; one that takes it is
    // waited for as long as a loaded machine could need.
    void field_takes_pastes(bool takes) {
        deaf = !takes;
        context.paste.timing.longest_paste = takes ? std::chrono::milliseconds(30s) : 1500ms;
    }

    GtkWidget* window = nullptr;
    GtkWidget* entry = nullptr;
    platform::linux_backend::X11Clipboard clipboard;
    platform::linux_backend::XTestKeyboard keyboard;
    ResultContext context;
    DictationValues* values = nullptr;
    std::mutex rests_lock;
    std::vector<std::future<void>> rests;
    std::atomic<bool> deaf{false};
};

// Words nobody took are the person's to paste. Once the focused field has
// fetched them (pasted as the notice said, with Ctrl+V or a terminal's own
// keys) they are the person's like anything copied: the next dictation
// neither keeps them with its words nor pastes them again. Fetched only by a
// history tool, or by nobody, they stay with the next dictation's words.
TEST_P(TwoDictationsTest, WordsThePersonPastedAfterTheNoticeAreNotCarriedOn) {
    const auto& row = GetParam();
    std::optional<desktop_test::HistoryToolStandIn> tool;
    if (row.first == FirstFetch::by_a_history_tool_only) {
        tool.emplace(100ms, temp.path() / "history.log");
        ASSERT_TRUE(tool->running()) << "the history tool stand-in did not start";
    }
    std::system("printf %s \"the person's\" | xclip -selection clipboard -i >/dev/null 2>&1");
    ASSERT_TRUE(gtk_test::pump_until([] { return read_by_xclip() == "the person's"; })) << "xclip did not take the clipboard";

    field_takes_pastes(false);
    dictate("One fish.");
    finish_pastes();
    ASSERT_EQ(copied_notices(), 1) << "the first words were taken";
    ASSERT_EQ(read_by_xclip(), "One fish.");
    switch (row.first) {
        case FirstFetch::by_the_field_late:
            g_signal_emit_by_name(entry, "paste-clipboard");
            ASSERT_TRUE(gtk_test::pump_until([&] { return field_text() == "One fish."; })) << "field holds \"" << field_text() << "\"";
            break;
        case FirstFetch::by_a_history_tool_only:
            ASSERT_TRUE(gtk_test::pump_until([&] { return tool->fetched("One fish."); }))
                << "the tool fetched: " << tool->fetches_text();
            break;
        case FirstFetch::never:
            break;
    }

    field_takes_pastes(row.second_taken);
    dictate("Two fish.");
    finish_pastes();

    EXPECT_EQ(field_text(), row.field);
    EXPECT_EQ(read_by_xclip(), row.clipboard);
    EXPECT_EQ(last_text(), row.copy_last);
    EXPECT_EQ(copied_notices(), row.notices);
}

INSTANTIATE_TEST_SUITE_P(
    FirstThenSecond, TwoDictationsTest,
    testing::Values(
        // The person's own paste has no Space after it; the second dictation's
        // words put back what the person had: the first words.
        TwoDictations{"pasted_late_then_taken", FirstFetch::by_the_field_late, true, "One fish.Two fish. ",
                      "One fish.", "Two fish. ", 1},
        TwoDictations{"pasted_late_then_not_taken", FirstFetch::by_the_field_late, false, "One fish.", "Two fish.",
                      "Two fish. ", 2},
        TwoDictations{"history_tool_then_taken", FirstFetch::by_a_history_tool_only, true, "Two fish. ", "One fish.",
                      "One fish. Two fish. ", 1},
        TwoDictations{"history_tool_then_not_taken", FirstFetch::by_a_history_tool_only, false, "",
                      "One fish. Two fish.", "One fish. Two fish. ", 2},
        TwoDictations{"never_then_taken", FirstFetch::never, true, "Two fish. ", "One fish.", "One fish. Two fish. ",
                      1},
        TwoDictations{"never_then_not_taken", FirstFetch::never, false, "", "One fish. Two fish.",
                      "One fish. Two fish. ", 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orlavine::desktop
