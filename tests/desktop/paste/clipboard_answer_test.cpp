// The clipboard's owner answers every request, however the requests fall
// among its own work. Its thread sleeps in poll() on the X connection; an
// event that Xlib has already read into its queue is one poll() never sees,
// and a request left there waits for the next X traffic, which may be
// minutes away. Paste and restore, round after round, with a requestor of
// its own (another connection, on the test's thread) asking after each
// write: a request that no answer meets within ten seconds has been left so.
// Such a gap is narrow, hence the many rounds; a run under load (busy loops
// on every core) tries it with the owner's thread preempted mid-way too.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/linux/clipboard_x11.h"
#include "tests/desktop/x_client.h"

namespace orlavine::platform::linux_backend {
namespace {

using namespace std::chrono_literals;
using desktop_test::XClient;

// Long enough for any loaded machine to answer, the owner's thread
// preempted for a while included; only a request left unserved waits past
// it, since nothing else comes to wake the owner.
constexpr auto kNoHang = 10s;
constexpr int kRounds = 1000;

TEST(ClipboardOwner, AnswersEveryRequestThroughRoundsOfPasteAndRestore) {
    XClient requestor;
    ASSERT_TRUE(requestor.display);
    X11Clipboard clipboard;
    for (int round = 0; round < kRounds; ++round) {
        const std::string words = "the words of round " + std::to_string(round);
        const std::string restored = "the person's text, round " + std::to_string(round);
        ASSERT_TRUE(clipboard.write_text(words, true));
        ASSERT_EQ(requestor.fetch(kNoHang), words) << "round " << round << ", the words";
        ASSERT_TRUE(clipboard.write_text(restored, false));
        ASSERT_EQ(requestor.fetch(kNoHang), restored) << "round " << round << ", the restored text";
    }
}

}  // namespace
}  // namespace orlavine::platform::linux_backend
