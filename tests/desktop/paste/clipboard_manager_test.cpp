// The clipboard outlives the program when a clipboard manager runs: at exit
// the X11 backend asks the manager (the owner of CLIPBOARD_MANAGER) to save
// its targets. The manager here is a small stand-in on an X connection of its
// own (tests/desktop/clipboard_manager_stand_in.h). With no manager, a
// clipboard history tool that watches the clipboard is what keeps it, so it
// is let fetch what the program holds before the program goes
// (tests/desktop/history_tool_stand_in.h).

#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/clipboard_x11.h"
#include "tests/desktop/clipboard_manager_stand_in.h"
#include "tests/desktop/history_tool_stand_in.h"
#include "tests/desktop/x_client.h"
#include "tests/desktop/processes.h"

namespace orlavine::platform::linux_backend {
namespace {

using namespace std::chrono_literals;
using desktop_test::ClipboardManagerStandIn;
using desktop_test::HistoryToolStandIn;
using desktop_test::run_command;

std::string read_by_xclip() { return run_command("xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null"); }

TEST(ClipboardAtExit, AManagerKeepsTheTextAfterTheProgramIsGone) {
    ClipboardManagerStandIn manager;
    ASSERT_TRUE(manager.running());
    auto clipboard = std::make_unique<X11Clipboard>();
    ASSERT_TRUE(clipboard->write_text("the person's text", false));

    clipboard->hand_to_manager(2000ms);
    clipboard.reset();

    EXPECT_EQ(read_by_xclip(), "the person's text");
    auto requests = manager.save_requests();
    ASSERT_EQ(requests.size(), 1u);
    std::sort(requests[0].begin(), requests[0].end());
    EXPECT_EQ(requests[0], (std::vector<std::string>{"COMPOUND_TEXT", "STRING", "TEXT", "UTF8_STRING", "text/plain",
                                                     "text/plain;charset=utf-8"}));
}

TEST(ClipboardAtExit, WithoutAManagerNothingChanges) {
    X11Clipboard clipboard;
    ASSERT_TRUE(clipboard.write_text("still ours", false));
    auto before = std::chrono::steady_clock::now();
    clipboard.hand_to_manager(2000ms);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms) << "nobody to wait for";
    EXPECT_EQ(read_by_xclip(), "still ours");
    EXPECT_TRUE(clipboard.holds_own_write());
}

TEST(ClipboardAtExit, AManagerThatNeverAnswersCostsAtMostTheLimit) {
    ClipboardManagerStandIn manager(false);
    ASSERT_TRUE(manager.running());
    X11Clipboard clipboard;
    ASSERT_TRUE(clipboard.write_text("words", false));
    auto before = std::chrono::steady_clock::now();
    clipboard.hand_to_manager(300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(manager.save_requests().size(), 1u);
}

TEST(ClipboardAtExit, WordsKeptOutOfHistoryAreNotHandedOver) {
    ClipboardManagerStandIn manager;
    ASSERT_TRUE(manager.running());
    X11Clipboard clipboard;
    ASSERT_TRUE(clipboard.write_text("dictated words", true));
    clipboard.hand_to_manager(2000ms);
    EXPECT_TRUE(manager.save_requests().empty());
}

// A window of the test's own has the keyboard, as the field the words went
// to does, so the history tool's fetches are told apart from a paste.
struct FocusedWindow : desktop_test::XClient {
    FocusedWindow() {
        if (!display) return;
        XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
        XSync(display, False);
    }
    ~FocusedWindow() {
        if (!display) return;
        XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
        XSync(display, False);
    }
};

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The person's text, put back just before the exit, is what a history tool
// would put on the emptied clipboard; without the wait its fetch finds no
// owner and the tool's newest entry is the dictated words.
TEST(ClipboardAtExit, WithoutAManagerAWatchingHistoryToolGetsWhatIsHeldBeforeTheProgramGoes) {
    FocusedWindow field;
    ASSERT_TRUE(field.display);
    HistoryToolStandIn tool(20ms, testing::TempDir() + "/history-at-exit.log");
    ASSERT_TRUE(tool.running());
    auto clipboard = std::make_unique<X11Clipboard>();
    ASSERT_TRUE(clipboard->write_text("dictated words", true));
    ASSERT_TRUE(eventually([&] { return tool.fetched("dictated words"); })) << tool.fetches_text();

    ASSERT_TRUE(clipboard->write_text("the person's text", false));
    clipboard->hand_to_manager(2000ms);
    clipboard.reset();

    ASSERT_TRUE(eventually([&] { return tool.fetches().size() >= 2; })) << tool.fetches_text();
    EXPECT_TRUE(tool.fetched("the person's text")) << tool.fetches_text();
}

// Whatever the tool does, the wait ends within the exit's limit.
TEST(ClipboardAtExit, AHistoryToolThatStopsLookingCostsAtMostTheLimit) {
    FocusedWindow field;
    ASSERT_TRUE(field.display);
    auto tool = std::make_unique<HistoryToolStandIn>(20ms, testing::TempDir() + "/history-gone.log");
    ASSERT_TRUE(tool->running());
    X11Clipboard clipboard;
    ASSERT_TRUE(clipboard.write_text("dictated words", true));
    ASSERT_TRUE(eventually([&] { return tool->fetched("dictated words"); })) << tool->fetches_text();
    tool.reset();

    ASSERT_TRUE(clipboard.write_text("the person's text", false));
    auto before = std::chrono::steady_clock::now();
    clipboard.hand_to_manager(300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_TRUE(clipboard.holds_own_write());
}

}  // namespace
}  // namespace orlavine::platform::linux_backend
