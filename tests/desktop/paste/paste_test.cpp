// The paste delivery on the headless desktop with the X11 clipboard and XTest:
// the words go into a focused text field of a window of the test's own, and
// another client (xclip) reads and writes the clipboard around them. The
// field can be made to handle Ctrl+V late, as a busy application does.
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
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "desktop/dictation/paste_delivery.h"
#include "platform/linux/clipboard_x11.h"
#include "platform/linux/keyboard_xtest.h"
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

class PasteOnDesktop : public testing::Test {
protected:
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("paste_test_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        entry = gtk_entry_new();
        desktop_test::paste_late(entry, &paste_late);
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
    std::expected<void, std::string> deliver(const std::string& words, bool copy_to_clipboard) {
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

}  // namespace
}  // namespace orlavine::desktop
