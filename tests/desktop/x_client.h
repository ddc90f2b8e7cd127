#pragma once
// A small X client of a test's own: a connection and a mapped window, which
// can be given the keyboard focus and can fetch the clipboard as an
// application does.

#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <string>

namespace orlavine::desktop_test {

// An X client with a mapped window of its own.
struct XClient {
    XClient() {
        display = XOpenDisplay(nullptr);
        if (!display) return;
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
        XMapWindow(display, window);
        XSync(display, False);
    }
    ~XClient() {
        if (display) XCloseDisplay(display);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // Fetches the clipboard as `target`, its text as UTF8_STRING unless
    // told, through a window of this client; "(no answer)" when none came
    // within `limit`.
    std::string fetch(std::chrono::milliseconds limit = std::chrono::seconds(5), const char* target = "UTF8_STRING") {
        Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
        Atom as = XInternAtom(display, target, False);
        Atom into = XInternAtom(display, "FETCH_TEST", False);
        XConvertSelection(display, clipboard, as, into, window, CurrentTime);
        XFlush(display);
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type != SelectionNotify || event.xselection.property == None) continue;
                Atom type;
                int format;
                unsigned long count, after;
                unsigned char* data = nullptr;
                std::string text;
                if (XGetWindowProperty(display, window, into, 0, 1 << 16, True, AnyPropertyType, &type, &format,
                                       &count, &after, &data) == Success &&
                    data)
                    text.assign(reinterpret_cast<char*>(data), count);
                if (data) XFree(data);
                return text;
            }
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            poll(&fd, 1, 20);
        }
        return "(no answer)";
    }

    // Asks for the clipboard and destroys the window the answer was to go
    // to. The server is held from the request until the window is gone, so
    // the owner learns of the request but can ask nothing about it before.
    void ask_and_drop_window() {
        XGrabServer(display);
        XConvertSelection(display, XInternAtom(display, "CLIPBOARD", False),
                          XInternAtom(display, "UTF8_STRING", False), XInternAtom(display, "FETCH_TEST", False), window,
                          CurrentTime);
        XDestroyWindow(display, window);
        window = None;
        XUngrabServer(display);
        XSync(display, False);
    }

    Display* display = nullptr;
    Window window = None;
};

}  // namespace orlavine::desktop_test
