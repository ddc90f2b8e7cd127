// A clipboard history tool stand-in, a program of its own as such tools are:
// it watches the clipboard's owner (XFixes) and DELAY_MS after each change
// fetches the text as UTF8_STRING, whatever marks the owner offers beside it.
// Each fetch is appended to LOG_FILE as a line "fetched: TEXT" (newlines in
// the text written as "\n"), or "refused" when the owner refused it; the
// first line, "ready", says that it watches. It runs until it is ended.
//
// With GIVES_UP it watches nothing: on SIGUSR1 it asks once and gives up
// before the answer can come, as a tool does that is closing or has stopped
// waiting. "drops-window" destroys the window the answer was to go to and
// stays connected, "drops-window-and-ends" does that and ends, "ends" ends
// at once. It holds the server from its request until it has given up, so
// the owner learns of the request but can ask the server nothing about it
// before then. It logs "gave up" just before it lets the server go.
//
// usage: orlavine_history_tool_stand_in DELAY_MS LOG_FILE [GIVES_UP]

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

struct Tool {
    Display* display = nullptr;
    Window window = None;
    Atom clipboard = None, utf8 = None, into = None, incr = None;
    int fixes_event = 0;
    std::string log_path;
    std::deque<Clock::time_point> due;

    void log(const std::string& line) {
        std::ofstream(log_path, std::ios::app) << line << '\n';
    }

    void note(const XEvent& event) {
        if (event.type != fixes_event + XFixesSelectionNotify) return;
        const auto& change = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
        if (change.selection == clipboard && change.owner != None && change.owner != window) {
            due.push_back(Clock::now() + delay);
        }
    }

    // Waits for the owner's answer, noting owner changes meanwhile.
    bool answered(XEvent& event) {
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        for (;;) {
            while (XPending(display)) {
                XNextEvent(display, &event);
                if (event.type == SelectionNotify && event.xselection.requestor == window) return true;
                note(event);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(left));
        }
    }

    void fetch() {
        if (!gives_up.empty()) {
            ask_and_give_up();
            return;
        }
        XDeleteProperty(display, window, into);
        XConvertSelection(display, clipboard, utf8, into, window, CurrentTime);
        XFlush(display);
        XEvent event;
        if (!answered(event)) {
            log("no answer");
            return;
        }
        if (event.xselection.property == None) {
            log("refused");
            return;
        }
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::string text;
        if (XGetWindowProperty(display, window, into, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success &&
            data) {
            text.assign(reinterpret_cast<const char*>(data), count);
        }
        if (data) XFree(data);
        if (type == incr) {
            // Large content is not what this stand-in is for.
            log("incr");
            return;
        }
        std::string line = "fetched: ";
        for (char c : text) line += c == '\n' ? std::string("\\n") : std::string(1, c);
        log(line);
    }

    void ask_and_give_up() {
        XGrabServer(display);
        XConvertSelection(display, clipboard, utf8, into, window, CurrentTime);
        if (gives_up != "ends") XDestroyWindow(display, window);
        XSync(display, False);
        log("gave up");
        // The end of the connection lets the server go.
        if (gives_up != "drops-window") _exit(0);
        XUngrabServer(display);
        XSync(display, False);
        // Connected, with no window to be answered at, until it is ended.
        for (;;) pause();
    }

    std::chrono::milliseconds delay{100};
    std::string gives_up;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string gives_up = argc == 4 ? argv[3] : "";
    if ((argc != 3 && argc != 4) ||
        (argc == 4 && gives_up != "drops-window" && gives_up != "drops-window-and-ends" && gives_up != "ends")) {
        std::fprintf(stderr, "usage: %s DELAY_MS LOG_FILE [drops-window|drops-window-and-ends|ends]\n", argv[0]);
        return 2;
    }
    Tool tool;
    tool.delay = std::chrono::milliseconds(std::atoi(argv[1]));
    tool.log_path = argv[2];
    tool.gives_up = gives_up;
    tool.display = XOpenDisplay(nullptr);
    if (!tool.display) {
        std::fprintf(stderr, "history tool stand-in: cannot open the display\n");
        return 1;
    }
    int error_base;
    if (!XFixesQueryExtension(tool.display, &tool.fixes_event, &error_base)) {
        std::fprintf(stderr, "history tool stand-in: no XFixes\n");
        return 1;
    }
    tool.window = XCreateSimpleWindow(tool.display, DefaultRootWindow(tool.display), 0, 0, 1, 1, 0, 0, 0);
    tool.clipboard = XInternAtom(tool.display, "CLIPBOARD", False);
    tool.utf8 = XInternAtom(tool.display, "UTF8_STRING", False);
    tool.into = XInternAtom(tool.display, "HISTORY_STAND_IN", False);
    tool.incr = XInternAtom(tool.display, "INCR", False);
    if (!gives_up.empty()) {
        sigset_t ask;
        sigemptyset(&ask);
        sigaddset(&ask, SIGUSR1);
        sigprocmask(SIG_BLOCK, &ask, nullptr);
        XSync(tool.display, False);
        tool.log("ready");
        int signal = 0;
        sigwait(&ask, &signal);
        tool.fetch();
        return 0;
    }
    XFixesSelectSelectionInput(tool.display, DefaultRootWindow(tool.display), tool.clipboard,
                               XFixesSetSelectionOwnerNotifyMask);
    XSync(tool.display, False);
    tool.log("ready");

    for (;;) {
        while (XPending(tool.display)) {
            XEvent event;
            XNextEvent(tool.display, &event);
            tool.note(event);
        }
        if (!tool.due.empty() && tool.due.front() <= Clock::now()) {
            tool.due.pop_front();
            tool.fetch();
            continue;
        }
        int wait = -1;
        if (!tool.due.empty()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(tool.due.front() - Clock::now()).count();
            wait = static_cast<int>(std::max<long long>(left, 0));
        }
        pollfd fd{ConnectionNumber(tool.display), POLLIN, 0};
        poll(&fd, 1, wait);
    }
}
