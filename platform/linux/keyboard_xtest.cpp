/*
 * Synthesizes key presses and releases through XTest on a connection the keyboard opens itself on
 * the first press or release and reuses after that. connection() opens the display, checks for the
 * XTest extension, and only then hands the display to adopt_x_connection. The destructor passes it
 * to forget_x_connection before closing it. send() holds the mutex for the whole exchange. It
 * opens the connection if needed, maps the key to a keycode, fakes the event, syncs, and turns any
 * X error code that take_x_error returns into an error text.
 */
#include "platform/linux/keyboard_xtest.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/linux/x11_errors.h"

namespace orlavine::platform::linux_backend {

namespace {

// The key that types "v" in the layout in use right now. Looked up afresh
// each time: the person may switch layouts between two dictations. With a
// layout that has no "v" (Cyrillic, Greek) the key that types it in another
// layout is used, which is what applications match Ctrl+V against there.
KeyCode key_for_v(Display* display) {
    KeyCode found = 0;
    XkbStateRec state;
    if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
        if (XkbDescPtr desc = XkbGetMap(display, XkbKeySymsMask | XkbKeyTypesMask, XkbUseCoreKbd)) {
            for (int code = desc->min_key_code; code <= desc->max_key_code && !found; ++code) {
                // A key with fewer groups than the active one is skipped instead of being read
                // past its groups. Level 0 is the key's unshifted symbol.
                if (state.group < XkbKeyNumGroups(desc, code) &&
                    XkbKeySymEntry(desc, code, 0, state.group) == XK_v) {
                    found = static_cast<KeyCode>(code);
                }
            }
            // True frees the whole description that XkbGetMap allocated, not just its parts.
            XkbFreeKeyboard(desc, 0, True);
        }
    }
    // This also covers a failed XkbGetState or XkbGetMap. A result of 0 here makes send report
    // that no key types "V".
    if (!found) found = XKeysymToKeycode(display, XK_v);
    return found;
}

KeyCode key_code(Display* display, SynthKey key) {
    switch (key) {
        case SynthKey::control: return XKeysymToKeycode(display, XK_Control_L);
        case SynthKey::v: return key_for_v(display);
        case SynthKey::space: return XKeysymToKeycode(display, XK_space);
    }
    // This is reached only for a value outside the enumerators. Keycode 0 makes send fail with "no
    // key types".
    return 0;
}

const char* key_name(SynthKey key) {
    switch (key) {
        case SynthKey::control: return "Control";
        case SynthKey::v: return "V";
        case SynthKey::space: return "Space";
    }
    return "?";
}

}  // namespace

XTestKeyboard::XTestKeyboard(std::optional<std::string> display_name) : display_name_(std::move(display_name)) {}

XTestKeyboard::~XTestKeyboard() {
    if (display_) {
        forget_x_connection(display_);
        XCloseDisplay(display_);
    }
}

std::expected<Display*, std::string> XTestKeyboard::connection() {
    if (display_) return display_;
    // A null name makes Xlib use $DISPLAY.
    Display* display = XOpenDisplay(display_name_ ? display_name_->c_str() : nullptr);
    if (!display) return std::unexpected("cannot open the X display");
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        // display_ stays null on this path, so the next call tries the whole connection again.
        XCloseDisplay(display);
        return std::unexpected("the X server has no XTest extension");
    }
    adopt_x_connection(display);
    display_ = display;
    return display_;
}

std::expected<void, std::string> XTestKeyboard::press(SynthKey key) { return send(key, true); }
std::expected<void, std::string> XTestKeyboard::release(SynthKey key) { return send(key, false); }

std::expected<void, std::string> XTestKeyboard::send(SynthKey key, bool down) {
    // The lock covers the lazy opening too, so two threads cannot both open a connection.
    std::lock_guard guard(lock_);
    auto display = connection();
    if (!display) return std::unexpected(display.error());
    KeyCode code = key_code(*display, key);
    if (!code) return std::unexpected(std::string("no key types ") + key_name(key) + " in the keyboard layout");
    (void)take_x_error(*display);
    if (!XTestFakeKeyEvent(*display, code, down ? True : False, CurrentTime)) {
        return std::unexpected(std::string("XTest refused the ") + key_name(key) + " key");
    }
    // XSync waits until the server has handled the fake event, so an error it causes has arrived
    // before the check below.
    XSync(*display, False);
    if (int error = take_x_error(*display); error != Success) {
        return std::unexpected(std::string("X error ") + std::to_string(error) + " on the " + key_name(key) + " key");
    }
    return {};
}

}  // namespace orlavine::platform::linux_backend
