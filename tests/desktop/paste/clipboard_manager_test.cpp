// The clipboard outlives the program when a clipboard manager runs: at exit
// the X11 backend asks the manager (the owner of CLIPBOARD_MANAGER) to save
// its targets. The manager here is a small stand-in on an X connection of its
// own (tests/desktop/clipboard_manager_stand_in.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/clipboard_x11.h"
#include "tests/desktop/clipboard_manager_stand_in.h"
#include "tests/desktop/processes.h"

namespace orlavine::platform::linux_backend {
namespace {

using namespace std::chrono_literals;
using desktop_test::ClipboardManagerStandIn;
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

}  // namespace
}  // namespace orlavine::platform::linux_backend
