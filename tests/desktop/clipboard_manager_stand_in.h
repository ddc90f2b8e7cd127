/*
 * Runs an X selection owner on a thread of its own. The constructor opens a display, makes a 1×1
 * window, interns its atoms, claims CLIPBOARD_MANAGER and starts loop, which hands each
 * SelectionRequest to serve. serve sends SAVE_TARGETS requests to save, answers UTF8_STRING and
 * TARGETS on CLIPBOARD only once a save has stored text, and refuses everything else with a None
 * property. save records the asked-for target names under lock_, where save_requests reads them
 * from the test's thread; saved_ is used by the manager thread alone.
 */
#pragma once
// A clipboard manager stand-in on an X connection of its own: it owns
// CLIPBOARD_MANAGER, and when asked to save the clipboard's targets
// (SAVE_TARGETS, as a program does at exit) it takes the text in one MULTIPLE
// request, as common managers do, then owns the clipboard with it. It does
// nothing else: it never fetches the clipboard on its own.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/lib/spawn.h"

namespace orlavine::desktop_test {

class ClipboardManagerStandIn {
public:
    // `answer` false: the stand-in takes save requests and never answers them.
    explicit ClipboardManagerStandIn(bool answer = true) : answer_(answer) {
        // When no display opens, the constructor returns here: no thread starts, running() reports
        // false, and the destructor finds nothing to join or close.
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        auto intern = [&](const char* name) { return XInternAtom(display_, name, False); };
        clipboard_ = intern("CLIPBOARD");
        manager_ = intern("CLIPBOARD_MANAGER");
        save_targets_ = intern("SAVE_TARGETS");
        targets_ = intern("TARGETS");
        utf8_ = intern("UTF8_STRING");
        into_ = intern("STAND_IN_SAVED");
        multiple_ = intern("MULTIPLE");
        atom_pair_ = intern("ATOM_PAIR");
        pairs_ = intern("STAND_IN_PAIRS");
        // Claimed and synced before the thread starts. By the time the constructor returns, the
        // server already names this window as the manager, so a program's SAVE_TARGETS request can
        // reach it.
        XSetSelectionOwner(display_, manager_, window_, CurrentTime);
        XSync(display_, False);
        // From here on only this thread reads events from the connection; the destructor ends it
        // through stop_.
        thread_ = spawn_joinable("manager stand-in", [this] { loop(); });
    }
    ~ClipboardManagerStandIn() {
        // Set before the join. loop checks the flag once per round, after a poll of at most 20 ms,
        // so the join waits about that long, or for a save in progress with its 2 s wait.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }
    bool running() const { return display_ != nullptr; }

    // The targets each save request asked for, by name.
    std::vector<std::vector<std::string>> save_requests() {
        std::lock_guard guard(lock_);
        return requests_;
    }

private:
    // Drains every queued event, then sleeps in poll until the connection has data or 20 ms pass,
    // so stop_ is seen even with no traffic. Events other than SelectionRequest are dropped.
    void loop() {
        while (!stop_) {
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == SelectionRequest) serve(event.xselectionrequest);
            }
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            poll(&fd, 1, 20);
        }
    }

    // A SelectionNotify to the requestor closes its request. Property None tells it the conversion
    // was refused; otherwise the data waits in the named property.
    void reply(const XSelectionRequestEvent& request, Atom property) {
        XSelectionEvent answer{};
        answer.type = SelectionNotify;
        answer.requestor = request.requestor;
        answer.selection = request.selection;
        answer.target = request.target;
        answer.property = property;
        answer.time = request.time;
        XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
        XFlush(display_);
    }

    void serve(const XSelectionRequestEvent& request) {
        // A request for the manager selection with any other target, and every CLIPBOARD request
        // before a save has stored text, falls through to the refusal.
        if (request.selection == manager_ && request.target == save_targets_) {
            save(request);
        } else if (request.selection == clipboard_ && saved_ && request.target == utf8_) {
            XChangeProperty(display_, request.requestor, request.property, utf8_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(saved_->data()), static_cast<int>(saved_->size()));
            reply(request, request.property);
        } else if (request.selection == clipboard_ && saved_ && request.target == targets_) {
            // TARGETS lists itself and UTF8_STRING, the only two targets this owner converts.
            long list[] = {static_cast<long>(targets_), static_cast<long>(utf8_)};
            XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list), 2);
            reply(request, request.property);
        } else {
            reply(request, None);
        }
    }

    void save(const XSelectionRequestEvent& request) {
        std::vector<std::string> names;
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        // The requestor lists the targets to save as atoms on its property, and up to 1024 are
        // read. For format 32, Xlib hands the items back as longs, hence the cast. A missing or
        // unreadable list still records a request, with no names.
        if (XGetWindowProperty(display_, request.requestor, request.property, 0, 1024, False, XA_ATOM, &type, &format,
                               &count, &after, &data) == Success &&
            data && format == 32) {
            for (unsigned long i = 0; i < count; ++i) {
                char* name = XGetAtomName(display_, static_cast<Atom>(reinterpret_cast<long*>(data)[i]));
                names.emplace_back(name ? name : "");
                if (name) XFree(name);
            }
        }
        if (data) XFree(data);
        {
            std::lock_guard guard(lock_);
            requests_.push_back(names);
        }
        // Without an answer the requestor gets no SelectionNotify at all and is left to its own
        // timeout.
        if (!answer_) return;

        // Fetch the text from the owner, then own the clipboard with it.
        long pairs[] = {static_cast<long>(utf8_), static_cast<long>(into_)};
        // The MULTIPLE property holds (target, property) pairs. Here it holds one pair, asking for
        // UTF8_STRING to be stored in STAND_IN_SAVED on this window.
        XChangeProperty(display_, window_, pairs_, atom_pair_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(pairs), 2);
        XConvertSelection(display_, clipboard_, multiple_, pairs_, window_, CurrentTime);
        XFlush(display_);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        XEvent event;
        bool answered = false;
        // Waits up to 2 s for the owner's SelectionNotify on CLIPBOARD. Any other event read in
        // this loop, other SelectionRequests included, is consumed and not served.
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            while (XPending(display_)) {
                XNextEvent(display_, &event);
                if (event.type == SelectionNotify && event.xselection.selection == clipboard_) {
                    answered = true;
                    break;
                }
            }
            if (!answered) {
                pollfd fd{ConnectionNumber(display_), POLLIN, 0};
                poll(&fd, 1, 20);
            }
        }
        // A None property means the owner refused the whole MULTIPLE request; then ownership is
        // not taken.
        if (answered && event.xselection.property != None) {
            data = nullptr;
            // The length is counted in 32-bit units, so up to 4 MiB is read, and delete True
            // removes the property as it is read. With the owner's 8-bit text, count is its byte
            // length.
            if (XGetWindowProperty(display_, window_, into_, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                                   &after, &data) == Success &&
                data) {
                saved_ = std::string(reinterpret_cast<char*>(data), count);
            }
            if (data) XFree(data);
            // Ownership is taken once the owner answered with a property, even if the read found
            // no text; in that case serve keeps refusing CLIPBOARD requests until saved_ holds
            // text.
            XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        }
        // The save counts as done whenever text is held, whether from this save or an earlier one.
        reply(request, saved_ ? request.property : None);
    }

    const bool answer_;
    Display* display_ = nullptr;
    Window window_ = None;
    Atom clipboard_ = None, manager_ = None, save_targets_ = None, targets_ = None, utf8_ = None, into_ = None,
         multiple_ = None, atom_pair_ = None, pairs_ = None;
    std::optional<std::string> saved_;  // the manager thread's own
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    // Guarded by lock_: the manager thread appends to it, and save_requests copies it on the
    // caller's thread.
    std::vector<std::vector<std::string>> requests_;
    JoinableThread thread_;
};

}  // namespace orlavine::desktop_test
