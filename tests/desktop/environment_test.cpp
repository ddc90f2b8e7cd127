// Proves that the headless desktop the desktop tests run in is really up.

#include <gtest/gtest.h>
#include "tests/desktop/processes.h"
// After these: Xlib's None and Bool macros would break their templates.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using orlavine::desktop_test::run_command;

TEST(HeadlessDesktop, DisplayOpens) {
    Display* display = XOpenDisplay(nullptr);
    // The failure message names the DISPLAY the test ran with, or "(unset)", so a missing display
    // can be told from a dead server.
    ASSERT_NE(display, nullptr) << "DISPLAY=" << (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(unset)");
    // A width above zero shows the server answered with a usable default screen.
    EXPECT_GT(DisplayWidth(display, DefaultScreen(display)), 0);
    XCloseDisplay(display);
}

TEST(HeadlessDesktop, VirtualMicrophonesAreListed) {
    const char* mic = std::getenv("ORLAVINE_TEST_MIC");
    const char* pipe = std::getenv("ORLAVINE_TEST_PIPE_SOURCE");
    ASSERT_NE(mic, nullptr) << "run inside scripts/headless-desktop";
    ASSERT_NE(pipe, nullptr);
    // Each source name only has to appear somewhere in pactl's listing, as a substring.
    auto sources = run_command("pactl list short sources");
    EXPECT_NE(sources.find(mic), std::string::npos) << sources;
    EXPECT_NE(sources.find(pipe), std::string::npos) << sources;
}

TEST(HeadlessDesktop, PrivateSessionBus) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr);
    // Asks the bus named by DBUS_SESSION_BUS_ADDRESS which names it could start on demand.
    auto names = run_command("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                     "org.freedesktop.DBus.ListActivatableNames");
    // The bus lists its own name, so finding it shows a reply came.
    EXPECT_NE(names.find("org.freedesktop.DBus"), std::string::npos) << names;
    // The notification service must be missing from that list.
    EXPECT_EQ(names.find("org.freedesktop.Notifications"), std::string::npos) << "nothing may be activatable";
}

}  // namespace
