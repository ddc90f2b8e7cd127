// Which fetches of the words the X11 clipboard counts as the paste: those of
// the application that has the keyboard focus, and any fetch where the focused
// application cannot be told. The applications here are X connections of the
// test's own (one process), xclip (a process of its own), and a history tool
// stand-in that gives up on its request before it is answered: a requestor
// that is gone by then is no application at all, least of all the focused one.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/linux/clipboard_x11.h"
#include "tests/desktop/history_tool_stand_in.h"
#include "tests/desktop/processes.h"
#include "tests/desktop/x_client.h"

namespace orlavine::platform::linux_backend {
namespace {

using desktop_test::HistoryToolStandIn;
using desktop_test::run_command;
using desktop_test::XClient;

enum class Focus { client, other_client_same_process, window_manager, pointer_root, none, root };
enum class Asker {
    xclip,
    focused_client,
    other_client_same_process,
    gone_window,             // destroys its window before the answer, stays connected
    gone_window_and_client,  // destroys its window, then disconnects
    gone_client,             // disconnects right after asking
    focused_client_gone_window,  // the focused process's own, destroys its window before the answer
};

struct Row {
    const char* name;
    Focus focus;
    Asker asker;
    bool counted;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class WhoseFetchCounts : public testing::TestWithParam<Row> {
protected:
    void TearDown() override {
        std::remove(stand_in_log.c_str());
        // Leave the display as tests expect to find it.
        if (a.display) {
            XDeleteProperty(a.display, DefaultRootWindow(a.display), XInternAtom(a.display, "_NET_SUPPORTING_WM_CHECK", False));
            XSetInputFocus(a.display, PointerRoot, RevertToPointerRoot, CurrentTime);
            XSync(a.display, False);
        }
    }

    void focus(Focus where) {
        Display* d = a.display;
        switch (where) {
            case Focus::client:
                XSetInputFocus(d, a.window, RevertToPointerRoot, CurrentTime);
                break;
            case Focus::other_client_same_process:
                XSetInputFocus(d, b.window, RevertToPointerRoot, CurrentTime);
                break;
            case Focus::window_manager: {
                // A window manager names a window of its own on the root.
                long check = static_cast<long>(b.window);
                XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW,
                                32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
                XSetInputFocus(d, b.window, RevertToPointerRoot, CurrentTime);
                break;
            }
            case Focus::pointer_root:
                XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
                break;
            case Focus::none:
                XSetInputFocus(d, None, RevertToNone, CurrentTime);
                break;
            case Focus::root:
                XSetInputFocus(d, DefaultRootWindow(d), RevertToPointerRoot, CurrentTime);
                break;
        }
        XSync(d, False);
    }

    std::string fetch(Asker asker) {
        switch (asker) {
            case Asker::xclip:
                return run_command("xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null");
            case Asker::focused_client:
                return a.fetch();
            case Asker::other_client_same_process:
                return b.fetch();
            default:
                return {};
        }
    }

    // The fetches counted once every request made so far has been served.
    // The owner counts a fetch only after its answer is on its way, so the
    // asker can have the words before the count; a later request's answer
    // comes only once the owner has gone on from the earlier one. Asking for
    // the targets is no fetch of the text, counted or not.
    std::uint64_t fetches_once_served() {
        all_served();
        return clipboard.text_fetches();
    }
    void all_served() { EXPECT_NE(b.fetch(std::chrono::seconds(10), "TARGETS"), "(no answer)"); }

    XClient a, b;
    X11Clipboard clipboard;
    // The history tool stand-in's log, this process's own: another run of
    // the test beside this one would otherwise remove it, or say "gave up"
    // in it first.
    const std::string stand_in_log = testing::TempDir() + "/gives-up-" + std::to_string(::getpid()) + ".log";
};

std::optional<HistoryToolStandIn::GivesUp> gives_up(Asker asker) {
    switch (asker) {
        case Asker::gone_window:
            return HistoryToolStandIn::GivesUp::drops_window;
        case Asker::gone_window_and_client:
            return HistoryToolStandIn::GivesUp::drops_window_and_ends;
        case Asker::gone_client:
            return HistoryToolStandIn::GivesUp::ends;
        default:
            return std::nullopt;
    }
}

TEST_P(WhoseFetchCounts, OnlyTheFocusedApplicationsOrWhereItCannotBeTold) {
    ASSERT_TRUE(a.display && b.display);
    focus(GetParam().focus);
    ASSERT_TRUE(clipboard.write_text("the words", true));
    auto before = clipboard.text_fetches();
    auto how = gives_up(GetParam().asker);
    if (!how && GetParam().asker != Asker::focused_client_gone_window) {
        EXPECT_EQ(fetch(GetParam().asker), "the words");
        EXPECT_EQ(fetches_once_served() - before, GetParam().counted ? 1u : 0u);
        return;
    }
    // A requestor gone before its answer: nothing to read, so the count is
    // looked at once later requests, xclip's among them, are answered;
    // requests are served in turn. Xclip, another program, counts only where
    // the focus cannot be told.
    if (how) {
        HistoryToolStandIn tool(std::chrono::milliseconds(0), stand_in_log, *how);
        ASSERT_TRUE(tool.running());
        ASSERT_TRUE(tool.ask_and_give_up());
        // The request given up is served before xclip comes: a client that
        // connects once the requestor has gone may be given the number its
        // window had, and with it the answer meant for that window.
        all_served();
        EXPECT_EQ(fetch(Asker::xclip), "the words");
    } else {
        a.ask_and_drop_window();
        EXPECT_EQ(fetch(Asker::xclip), "the words");
    }
    bool focus_told = GetParam().focus == Focus::client || GetParam().focus == Focus::other_client_same_process;
    EXPECT_EQ(fetches_once_served() - before, (GetParam().counted ? 1u : 0u) + (focus_told ? 0u : 1u));
}

INSTANTIATE_TEST_SUITE_P(
    Fetches, WhoseFetchCounts,
    testing::Values(Row{"another_program_beside_the_focused_one", Focus::client, Asker::xclip, false},
                    Row{"the_focused_client", Focus::client, Asker::focused_client, true},
                    Row{"another_connection_of_the_focused_process", Focus::other_client_same_process,
                        Asker::focused_client, true},
                    Row{"focus_on_the_window_manager", Focus::window_manager, Asker::xclip, true},
                    Row{"focus_follows_the_pointer", Focus::pointer_root, Asker::xclip, true},
                    Row{"no_focus", Focus::none, Asker::xclip, true},
                    Row{"focus_on_the_root", Focus::root, Asker::xclip, true},
                    Row{"a_requestor_whose_window_is_gone", Focus::client, Asker::gone_window, false},
                    Row{"a_requestor_whose_window_and_then_client_are_gone", Focus::client,
                        Asker::gone_window_and_client, false},
                    Row{"a_requestor_whose_client_is_gone", Focus::client, Asker::gone_client, false},
                    Row{"a_requestor_gone_while_the_focus_cannot_be_told", Focus::pointer_root, Asker::gone_client,
                        true},
                    Row{"the_focused_applications_requestor_whose_window_is_gone", Focus::other_client_same_process,
                        Asker::focused_client_gone_window, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orlavine::platform::linux_backend
