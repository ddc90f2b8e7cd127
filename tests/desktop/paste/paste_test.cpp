// The paste delivery on the headless desktop with the X11 clipboard and XTest:
// the words go into a focused text field of a window of the test's own, and
// another client (xclip) reads and writes the clipboard around them. The
// field can be made to handle Ctrl+V late, as a busy application does, to
// ask for the text as a given target, as older X programs do, or to take no
// paste at all; a clipboard history tool stand-in can fetch beside it.
//
// The restore waits for the test: it runs when the test finishes the paste,
// so that what the test does while the words are on (reading them with
// xclip, copying over them) never races it, however loaded the machine.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "desktop/dictation/paste_delivery.h"
#include "platform/linux/clipboard_x11.h"
#include "platform/linux/keyboard_xtest.h"
#include "tests/desktop/history_tool_stand_in.h"
#include "tests/desktop/gated_clock.h"
#include "tests/desktop/late_paste.h"
#include "tests/desktop/processes.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;
using desktop_test::run_command;

std::string read_by_xclip(const std::string& target = "UTF8_STRING") {
    return run_command("xclip -selection clipboard -o -t '" + target + "' 2>/dev/null");
}

// Whether a TARGETS list as xclip prints it (one name a line) names `target`.
bool lists(const std::string& targets, const std::string& target) {
    return ("\n" + targets).find("\n" + target + "\n") != std::string::npos;
}

class PasteOnDesktop : public testing::Test {
protected:
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("paste_test_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        entry = gtk_entry_new();
        desktop_test::paste_late(entry, &paste_late);
        g_signal_connect(entry, "key-press-event", G_CALLBACK(on_key), this);
        gtk_container_add(GTK_CONTAINER(window), entry);
        gtk_widget_show_all(window);
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window); }));
        gtk_window_present(GTK_WINDOW(window));
        gtk_widget_grab_focus(entry);
        ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(window)) && gtk_widget_has_focus(entry); }))
            << "the test window did not get the keyboard focus";

        context.clipboard = &clipboard;
        context.keyboard = &keyboard;
        context.clock = &clock;
        context.timing.before_restore = desktop_test::GatedClock::kHeld;
        // The field's own lateness is what these cases vary, not the bound.
        context.timing.longest_paste = 30s;
        context.shared = std::make_shared<ClipboardShared>();
        context.start_restore = [this](std::function<void()> job) { restore = std::move(job); };
        context.paste_not_taken = [this] { not_taken = true; };
    }

    // Ctrl+V: swallowed when the field takes no paste; with a target to ask
    // for, the field asks for the clipboard as that target and inserts what
    // it reads.
    static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self_ptr) {
        auto* self = static_cast<PasteOnDesktop*>(self_ptr);
        bool ctrl_v = (event->state & GDK_CONTROL_MASK) && (event->keyval == GDK_KEY_v || event->keyval == GDK_KEY_V);
        if (!ctrl_v || (!self->never_paste && self->ask_for.empty())) return FALSE;
        if (self->never_paste) return TRUE;
        gtk_clipboard_request_contents(
            gtk_widget_get_clipboard(self->entry, GDK_SELECTION_CLIPBOARD), gdk_atom_intern(self->ask_for.c_str(), FALSE),
            +[](GtkClipboard*, GtkSelectionData* data, gpointer field) {
                auto text = text_of(data);
                if (text.empty()) return;
                int at = gtk_editable_get_position(GTK_EDITABLE(field));
                gtk_editable_insert_text(GTK_EDITABLE(field), text.c_str(), static_cast<gint>(text.size()), &at);
                gtk_editable_set_position(GTK_EDITABLE(field), at);
            },
            self->entry);
        return TRUE;
    }

    // The answer as UTF-8, read by the type the owner gave it, with the
    // toolkit's own readers of STRING and COMPOUND_TEXT; empty when refused.
    static std::string text_of(GtkSelectionData* data) {
        if (gtk_selection_data_get_length(data) < 0) return {};
        std::string type = gdk_atom_name(gtk_selection_data_get_data_type(data));
        const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
        std::string raw(bytes, static_cast<std::size_t>(gtk_selection_data_get_length(data)));
        if (type == "UTF8_STRING" || type.starts_with("text/plain")) return raw;
        gchar** list = nullptr;
        gint count = gdk_text_property_to_utf8_list_for_display(
            gdk_display_get_default(), gtk_selection_data_get_data_type(data), gtk_selection_data_get_format(data),
            gtk_selection_data_get_data(data), gtk_selection_data_get_length(data), &list);
        std::string text;
        for (gint i = 0; i < count; ++i) text += list[i];
        g_strfreev(list);
        return text;
    }

    // The clipboard as the focused field reads it as `target` (so counted as
    // a paste: only after the paste in question).
    std::string read_in_field(const std::string& target) {
        GtkSelectionData* data = gtk_clipboard_wait_for_contents(gtk_widget_get_clipboard(entry, GDK_SELECTION_CLIPBOARD),
                                                                 gdk_atom_intern(target.c_str(), FALSE));
        if (!data) return "(refused)";
        auto text = text_of(data);
        gtk_selection_data_free(data);
        return text;
    }

    void TearDown() override {
        finish_rest_of_paste();
        gtk_widget_destroy(window);
        pump_until([] { return false; }, 100ms);
        std::filesystem::remove_all(dir);
    }

    // Runs the toolkit's loop until `done` holds; false at the deadline.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // Another client copies; returns once the clipboard answers with it.
    void copy_by_xclip(const std::string& bytes, const std::string& target) {
        auto file = dir / "copy";
        std::ofstream(file, std::ios::binary) << bytes;
        std::system(("xclip -selection clipboard -t '" + target + "' -i '" + file.string() + "' >/dev/null 2>&1").c_str());
        ASSERT_TRUE(pump_until([&] { return read_by_xclip(target) == bytes; })) << "xclip did not take the clipboard";
    }

    // Delivers on a thread of its own while this thread serves the window.
    std::expected<Delivery, std::string> deliver(const std::string& words, bool copy_to_clipboard) {
        auto delivery = std::async(std::launch::async, [&] { return deliver_words(words, copy_to_clipboard, context); });
        pump_until([&] { return delivery.wait_for(0s) == std::future_status::ready; });
        return delivery.get();
    }

    std::string field_text() { return gtk_entry_get_text(GTK_ENTRY(entry)); }

    // The rest of the paste (the wait for the field, the Space, the restore)
    // on a thread of its own, as the program runs it, while this thread
    // serves the window.
    void start_rest_of_paste() {
        ASSERT_TRUE(restore) << "the delivery left nothing to finish";
        rest_of_paste = std::async(std::launch::async, [job = std::move(restore)] { job(); });
        restore = nullptr;
    }
    // Lets the restore go and waits for the paste to end.
    void finish_rest_of_paste() {
        clock.open();
        if (!rest_of_paste.valid()) return;
        pump_until([&] { return rest_of_paste.wait_for(0s) == std::future_status::ready; }, 40s);
        rest_of_paste.get();
    }

    std::filesystem::path dir;
    GtkWidget* window = nullptr;
    GtkWidget* entry = nullptr;
    platform::linux_backend::X11Clipboard clipboard;
    platform::linux_backend::XTestKeyboard keyboard;
    desktop_test::GatedClock clock;
    PasteContext context;
    std::function<void()> restore;
    std::future<void> rest_of_paste;
    std::chrono::milliseconds paste_late{0};
    bool never_paste = false;
    std::string ask_for;  // the target the field asks for on Ctrl+V; empty: the toolkit's own paste
    std::atomic<bool> not_taken{false};
};

class LateField : public PasteOnDesktop, public testing::WithParamInterface<int> {};

TEST_P(LateField, GetsTheWordsThenTheSpaceAndTheClipboardComesBack) {
    paste_late = std::chrono::milliseconds(GetParam());
    copy_by_xclip("held before", "UTF8_STRING");

    ASSERT_TRUE(deliver("late words ", false));
    start_rest_of_paste();
    finish_rest_of_paste();
    // Whatever the field would still paste has arrived by now.
    pump_until([] { return false; }, 300ms);

    EXPECT_EQ(field_text(), "late words ");
    EXPECT_EQ(read_by_xclip(), "held before");
}

INSTANTIATE_TEST_SUITE_P(PasteAfter, LateField, testing::Values(0, 100, 600, 2000),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

TEST_F(PasteOnDesktop, WordsArriveWithASpaceAndTheEarlierTextComesBack) {
    copy_by_xclip("earlier text", "UTF8_STRING");

    ASSERT_TRUE(deliver("hello world ", false));
    start_rest_of_paste();
    ASSERT_TRUE(pump_until([&] { return field_text() == "hello world "; })) << "field holds \"" << field_text() << "\"";

    // While the words are on, they carry the mark that keeps them out of history.
    ASSERT_TRUE(clock.holding(10s)) << "the restore is not waiting";
    EXPECT_EQ(read_by_xclip(), "hello world");
    EXPECT_NE(read_by_xclip("TARGETS").find("x-kde-passwordManagerHint"), std::string::npos);
    EXPECT_EQ(read_by_xclip("x-kde-passwordManagerHint"), "secret");

    finish_rest_of_paste();
    EXPECT_EQ(read_by_xclip(), "earlier text");
    EXPECT_EQ(read_by_xclip("TARGETS").find("x-kde-passwordManagerHint"), std::string::npos);
}

TEST_F(PasteOnDesktop, AnImageComesBackWhole) {
    // Large enough to travel in pieces both ways.
    std::string image("\x89PNG\r\n\x1a\n", 8);
    std::mt19937 random(7);
    while (image.size() < 2'500'000) image.push_back(static_cast<char>(random()));
    copy_by_xclip(image, "image/png");

    ASSERT_TRUE(deliver("picture words ", false));
    start_rest_of_paste();
    ASSERT_TRUE(pump_until([&] { return field_text() == "picture words "; })) << "field holds \"" << field_text() << "\"";
    finish_rest_of_paste();

    auto back = read_by_xclip("image/png");
    EXPECT_EQ(back.size(), image.size());
    EXPECT_TRUE(back == image);
}

TEST_F(PasteOnDesktop, ACopyByAnotherClientWithinTheWaitIsKept) {
    copy_by_xclip("before", "UTF8_STRING");

    ASSERT_TRUE(deliver("dictated ", false));
    start_rest_of_paste();
    ASSERT_TRUE(pump_until([&] { return field_text() == "dictated "; })) << "field holds \"" << field_text() << "\"";
    ASSERT_TRUE(clock.holding(10s)) << "the restore is not waiting";
    copy_by_xclip("copied meanwhile", "UTF8_STRING");
    finish_rest_of_paste();

    EXPECT_EQ(read_by_xclip(), "copied meanwhile");
}

TEST_F(PasteOnDesktop, CopyToClipboardLeavesTheWordsAsAnOrdinaryEntry) {
    copy_by_xclip("before", "UTF8_STRING");

    ASSERT_TRUE(deliver("kept words ", true));
    start_rest_of_paste();
    ASSERT_TRUE(pump_until([&] { return field_text() == "kept words "; })) << "field holds \"" << field_text() << "\"";
    finish_rest_of_paste();

    EXPECT_EQ(read_by_xclip(), "kept words");
    EXPECT_EQ(read_by_xclip("TARGETS").find("x-kde-passwordManagerHint"), std::string::npos);
}

// A history tool fetches the text 100 ms after each owner change, so before
// the field handles Ctrl+V: its fetch is not the paste. A field that takes
// Ctrl+V late gets the words and one Space, never the person's old content
// after a stray Space; a field that takes no paste leaves the words on the
// clipboard, and no Space.
class BesideAHistoryTool : public PasteOnDesktop, public testing::WithParamInterface<bool> {};

TEST_P(BesideAHistoryTool, ItsFetchIsNotTakenForThePaste) {
    const bool field_pastes = GetParam();
    desktop_test::HistoryToolStandIn tool(100ms, dir / "history.log");
    ASSERT_TRUE(tool.running()) << "the history tool stand-in did not start";
    if (field_pastes) {
        paste_late = 600ms;
    } else {
        never_paste = true;
        context.timing.longest_paste = 3s;  // no field will take them: the wait runs to its end
    }
    copy_by_xclip("previous clip", "UTF8_STRING");

    ASSERT_TRUE(deliver("dictated words ", false));
    start_rest_of_paste();
    // The tool's fetch comes 100 ms after the words go on, but a loaded
    // machine may run it late: the restore waits for it, or the tool would
    // find the person's text back.
    pump_until([&] { return tool.fetched("dictated words"); });
    finish_rest_of_paste();
    // Whatever the field would still paste has arrived by now.
    pump_until([] { return false; }, 300ms);

    EXPECT_EQ(field_text(), field_pastes ? "dictated words " : "") << "no Space without the words";
    EXPECT_EQ(not_taken, !field_pastes) << "the person is told to paste the words exactly when no field took them";
    EXPECT_TRUE(tool.fetched("dictated words")) << "the tool fetched: " << tool.fetches_text();
    EXPECT_EQ(read_by_xclip(), field_pastes ? "previous clip" : "dictated words");
}

INSTANTIATE_TEST_SUITE_P(Fields, BesideAHistoryTool, testing::Values(true, false), [](const auto& info) {
    return std::string(info.param ? "AFieldSlowToPaste" : "AFieldThatTakesNoPaste");
});

// Fields that ask for the text as one target each, as X programs do: each
// gets the words, and then reads the person's restored text the same way.
// Words with a character beyond ISO 8859-1 have no STRING: a program that
// reads nothing else is refused, and the words stay on the clipboard for the
// person, who is told, rather than going in with characters lost.
struct TargetRow {
    const char* target;
    const char* words;
    bool refused = false;
};

void PrintTo(const TargetRow& row, std::ostream* out) {
    *out << row.target << " \"" << row.words << "\"" << (row.refused ? " refused" : "");
}

class FieldAskingFor : public PasteOnDesktop, public testing::WithParamInterface<TargetRow> {};

TEST_P(FieldAskingFor, GetsTheWordsAndThenThePersonsTextOrIsRefused) {
    const TargetRow& row = GetParam();
    ask_for = row.target;
    const std::string words = row.words;
    const std::string before = "d\u00e9j\u00e0 vu";
    // A field that cannot take them: the wait runs to its end.
    if (row.refused) context.timing.longest_paste = 3s;
    copy_by_xclip(before, "UTF8_STRING");

    ASSERT_TRUE(deliver(words, false));
    if (row.refused) {
        const auto targets = read_by_xclip("TARGETS");
        EXPECT_FALSE(lists(targets, row.target)) << targets;
        EXPECT_TRUE(lists(targets, "COMPOUND_TEXT")) << targets;
    }
    start_rest_of_paste();
    // The Space is a key event of its own that the field handles after the
    // paste; the restore waits until the test has seen both.
    if (!row.refused) {
        EXPECT_TRUE(pump_until([&] { return field_text() == words; })) << "field holds \"" << field_text() << "\"";
    }
    finish_rest_of_paste();

    EXPECT_EQ(not_taken, row.refused);
    if (row.refused) {
        EXPECT_EQ(field_text(), "");
        EXPECT_EQ(read_by_xclip(), words.substr(0, words.size() - 1)) << "the words, without their Space";
    } else {
        EXPECT_EQ(read_in_field(row.target), before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, FieldAskingFor,
    testing::Values(TargetRow{"UTF8_STRING", "caf\u00e9 au lait "}, TargetRow{"STRING", "caf\u00e9 au lait "},
                    TargetRow{"TEXT", "caf\u00e9 au lait "}, TargetRow{"TEXT", "\u03a9mega \u65e5\u672c "},
                    TargetRow{"COMPOUND_TEXT", "caf\u00e9 au lait "},
                    TargetRow{"COMPOUND_TEXT", "\u03a9mega \u65e5\u672c \U0001F600 "},
                    TargetRow{"text/plain", "caf\u00e9 au lait "},
                    TargetRow{"text/plain;charset=utf-8", "\u03a9mega \u65e5\u672c "},
                    TargetRow{"STRING", "\u03a9mega ", /*refused=*/true}),
    [](const auto& info) {
        std::string name;
        for (char c : std::string(info.param.target)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name + "_" + std::to_string(info.index) + (info.param.refused ? "_refused" : "");
    });

}  // namespace
}  // namespace orlavine::desktop
