#include "platform/linux/hotkeys_x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/lib/fatal.h"
#include "core/lib/spawn.h"
#include "platform/linux/x11_errors.h"

namespace orlavine::platform::linux_backend {

namespace {

// The handler, set from any thread and called on the connection's thread.
struct Delivery {
    std::mutex lock;
    HotkeyHandler handler;

    void deliver(const Hotkey& hotkey, HotkeyState state, std::uint32_t time_ms) {
        HotkeyHandler call;
        {
            std::lock_guard guard(lock);
            call = handler;
        }
        if (call) call(hotkey, state, time_ms);
    }
};

// Errors of the grabs are recorded for this connection alone (the one
// process-wide X error handler is shared with the clipboard and the keys), and
// read back after a round trip.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) : display_(display) {
        XSync(display_, False);
        (void)take_x_error(display_);
    }
    // The code of an error of the requests made meanwhile; 0 for none.
    int finish() {
        XSync(display_, False);
        finished_ = true;
        return take_x_error(display_);
    }
    ~ErrorTrap() {
        if (!finished_) finish();
    }

private:
    Display* display_;
    bool finished_ = false;
};

KeySym keysym_of(std::string_view name) {
    if (name.size() == 4 && name.starts_with("Key")) return XK_a + (name[3] - 'A');
    if (name.size() == 6 && name.starts_with("Digit")) return XK_0 + (name[5] - '0');
    if (name.size() == 7 && name.starts_with("Numpad") && name[6] >= '0' && name[6] <= '9')
        return XK_KP_0 + (name[6] - '0');
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
        int n = std::atoi(std::string(name.substr(1)).c_str());
        if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
    }
    static const std::map<std::string_view, KeySym> named = {
        {"Space", XK_space},
        {"Enter", XK_Return},
        {"Tab", XK_Tab},
        {"Escape", XK_Escape},
        {"Backspace", XK_BackSpace},
        {"Delete", XK_Delete},
        {"Insert", XK_Insert},
        {"Home", XK_Home},
        {"End", XK_End},
        {"PageUp", XK_Prior},
        {"PageDown", XK_Next},
        {"ArrowUp", XK_Up},
        {"ArrowDown", XK_Down},
        {"ArrowLeft", XK_Left},
        {"ArrowRight", XK_Right},
        {"Minus", XK_minus},
        {"Equal", XK_equal},
        {"BracketLeft", XK_bracketleft},
        {"BracketRight", XK_bracketright},
        {"Backslash", XK_backslash},
        {"Semicolon", XK_semicolon},
        {"Quote", XK_apostrophe},
        {"Backquote", XK_grave},
        {"Comma", XK_comma},
        {"Period", XK_period},
        {"Slash", XK_slash},
        {"IntlBackslash", XK_less},
        {"PrintScreen", XK_Print},
        {"ScrollLock", XK_Scroll_Lock},
        {"Pause", XK_Pause},
        {"ContextMenu", XK_Menu},
        {"NumpadAdd", XK_KP_Add},
        {"NumpadSubtract", XK_KP_Subtract},
        {"NumpadMultiply", XK_KP_Multiply},
        {"NumpadDivide", XK_KP_Divide},
        {"NumpadDecimal", XK_KP_Decimal},
        {"NumpadEnter", XK_KP_Enter},
        {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
        {"AudioVolumeDown", XF86XK_AudioLowerVolume},
        {"AudioVolumeMute", XF86XK_AudioMute},
        {"MediaPlayPause", XF86XK_AudioPlay},
        {"MediaStop", XF86XK_AudioStop},
        {"MediaTrackNext", XF86XK_AudioNext},
        {"MediaTrackPrevious", XF86XK_AudioPrev},
    };
    auto it = named.find(name);
    return it == named.end() ? NoSymbol : it->second;
}

// The modifier bit that a key such as Num Lock sets in this modifier map.
unsigned modifier_mask_in(const XModifierKeymap* map, Display* display, KeySym sym, unsigned fallback) {
    KeyCode code = XKeysymToKeycode(display, sym);
    if (code == 0) return fallback;
    for (int mod = 0; mod < 8; ++mod)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (map->modifiermap[mod * map->max_keypermod + k] == code) return 1u << mod;
    return fallback;
}

// The same on this keyboard now.
unsigned modifier_mask_of(Display* display, KeySym sym, unsigned fallback) {
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return fallback;
    unsigned mask = modifier_mask_in(map, display, sym, fallback);
    XFreeModifiermap(map);
    return mask;
}

// The keys that make the modifier of `mask` on this keyboard, per its
// modifier map: for Control both Control keys, for Super both Super keys.
void modifier_keys(const XModifierKeymap* map, unsigned mask, std::vector<KeyCode>& keys) {
    for (int mod = 0; mod < 8; ++mod) {
        if (!(mask & (1u << mod))) continue;
        for (int k = 0; k < map->max_keypermod; ++k)
            if (KeyCode code = map->modifiermap[mod * map->max_keypermod + k]; code != 0) keys.push_back(code);
    }
}

struct Grab {
    Hotkey hotkey;
    KeyCode keycode = 0;
    unsigned mods = 0;
};

}  // namespace

unsigned long hotkey_keysym(std::string_view name) { return keysym_of(name); }

struct X11Hotkeys::Impl {
    std::optional<std::string> display_name;

    // The connection that reads the keyboard's state, and its lock.
    std::mutex query_lock;
    Display* query_display = nullptr;
    std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>();

    // Serialises start-up and the calls of the owner.
    std::mutex calls;
    Display* display = nullptr;
    int wake_fd = -1;
    JoinableThread thread;

    std::mutex requests_lock;
    std::deque<std::function<void()>> requests;
    bool stopping = false;

    // The connection's thread only. Grabs are made and released there too,
    // between two events, so no event of a hotkey is handed on after its
    // release: a cancel key's late press cannot turn into a toggle.
    std::vector<Grab> grabs;
    std::map<KeyCode, Hotkey> down;
    unsigned ctrl = ControlMask, shift = ShiftMask, alt = Mod1Mask, super = Mod4Mask;
    // Lock keys that must not change whether a hotkey is seen.
    std::vector<unsigned> lock_variants;

    std::expected<void, std::string> start() {
        if (display) return {};
        display = XOpenDisplay(display_name ? display_name->c_str() : nullptr);
        if (!display) return std::unexpected(std::string("cannot open the X display"));
        adopt_x_connection(display);
        wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd < 0) fatal("hotkeys: eventfd");
        // Held keys then repeat as presses alone, with no release in between.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(display, True, &supported);
        alt = modifier_mask_of(display, XK_Alt_L, Mod1Mask);
        super = modifier_mask_of(display, XK_Super_L, Mod4Mask);
        unsigned num_lock = modifier_mask_of(display, XK_Num_Lock, Mod2Mask);
        lock_variants = {0, LockMask, num_lock, LockMask | num_lock};
        thread = spawn_joinable("shortcut keys", [this] { run(); });
        return {};
    }

    void stop() {
        if (!display) return;
        {
            std::lock_guard guard(requests_lock);
            stopping = true;
        }
        wake();
        thread.join();
        forget_x_connection(display);
        XCloseDisplay(display);
        close(wake_fd);
        display = nullptr;
    }

    void wake() {
        std::uint64_t one = 1;
        (void)!write(wake_fd, &one, sizeof one);
    }

    // Runs `work` on the connection's thread and waits for its answer.
    std::expected<void, std::string> on_thread(std::function<std::expected<void, std::string>()> work) {
        std::packaged_task<std::expected<void, std::string>()> task(std::move(work));
        auto answer = task.get_future();
        auto shared = std::make_shared<decltype(task)>(std::move(task));
        {
            std::lock_guard guard(requests_lock);
            requests.emplace_back([shared] { (*shared)(); });
        }
        wake();
        return answer.get();
    }

    unsigned x_mods(std::uint32_t modifiers) const {
        unsigned mods = 0;
        if (modifiers & kModCtrl) mods |= ctrl;
        if (modifiers & kModShift) mods |= shift;
        if (modifiers & kModAlt) mods |= alt;
        if (modifiers & kModSuper) mods |= super;
        return mods;
    }

    std::expected<void, std::string> grab(const Hotkey& hotkey) {
        if (std::ranges::any_of(grabs, [&](const Grab& g) { return g.hotkey == hotkey; }))
            return std::unexpected(std::string("the shortcut is registered already"));
        auto name = hotkey_key_name(hotkey.key);
        KeySym sym = keysym_of(name);
        KeyCode keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
        if (keycode == 0) return std::unexpected("this keyboard has no " + std::string(name) + " key");
        Grab g{hotkey, keycode, x_mods(hotkey.modifiers)};
        Window root = DefaultRootWindow(display);

        int error = 0;
        {
            ErrorTrap trap(display);
            for (unsigned variant : lock_variants)
                XGrabKey(display, keycode, g.mods | variant, root, False, GrabModeAsync, GrabModeAsync);
            error = trap.finish();
        }
        if (error != 0) {
            ungrab(g);
            if (error == BadAccess) return std::unexpected(std::string("another program holds this shortcut"));
            return std::unexpected("the X server refused the shortcut (error " + std::to_string(error) + ")");
        }
        grabs.push_back(g);
        return {};
    }

    void ungrab(const Grab& g) {
        ErrorTrap trap(display);
        for (unsigned variant : lock_variants)
            XUngrabKey(display, g.keycode, g.mods | variant, DefaultRootWindow(display));
    }

    std::expected<void, std::string> release(const Hotkey& hotkey) {
        auto it = std::ranges::find_if(grabs, [&](const Grab& g) { return g.hotkey == hotkey; });
        if (it == grabs.end()) return std::unexpected(std::string("the shortcut is not registered"));
        ungrab(*it);
        grabs.erase(it);
        std::erase_if(down, [&](const auto& held) { return held.second == hotkey; });
        return {};
    }

    // On this thread, not the event loop's: a press must not wait behind
    // whatever the event loop is doing (a window that takes seconds to open).
    void send(const Hotkey& hotkey, HotkeyState state, Time time) {
        delivery->deliver(hotkey, state, static_cast<std::uint32_t>(time));
    }

    void on_event(XEvent& event) {
        if (event.type == KeyPress) {
            KeyCode keycode = static_cast<KeyCode>(event.xkey.keycode);
            unsigned mods = event.xkey.state & (ctrl | shift | alt | super);
            auto it = std::ranges::find_if(grabs, [&](const Grab& g) { return g.keycode == keycode && g.mods == mods; });
            if (it == grabs.end()) return;
            // A key that is down already repeats: holding it is one press.
            if (!down.emplace(keycode, it->hotkey).second) return;
            send(it->hotkey, HotkeyState::Pressed, event.xkey.time);
        } else if (event.type == KeyRelease) {
            KeyCode keycode = static_cast<KeyCode>(event.xkey.keycode);
            // Where the server cannot leave out the releases of a repeat, a
            // repeat is a release directly followed by a press of the same
            // key at the same time.
            if (XEventsQueued(display, QueuedAfterReading) > 0) {
                XEvent next;
                XPeekEvent(display, &next);
                if (next.type == KeyPress && next.xkey.keycode == event.xkey.keycode &&
                    next.xkey.time == event.xkey.time) {
                    XNextEvent(display, &next);
                    return;
                }
            }
            auto it = down.find(keycode);
            if (it == down.end()) return;
            Hotkey hotkey = it->second;
            down.erase(it);
            send(hotkey, HotkeyState::Released, event.xkey.time);
        }
    }

    void run() {
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_fd, POLLIN, 0}};
        for (;;) {
            std::deque<std::function<void()>> work;
            bool stop_now = false;
            {
                std::lock_guard guard(requests_lock);
                work.swap(requests);
                stop_now = stopping;
            }
            for (auto& job : work) job();
            if (stop_now) return;
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                on_event(event);
            }
            if (poll(fds, 2, -1) < 0 && errno != EINTR) fatal("hotkeys: poll");
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!read(wake_fd, &count, sizeof count);
            }
        }
    }
};

X11Hotkeys::X11Hotkeys(std::optional<std::string> display) : impl_(std::make_unique<Impl>()) {
    // The grabs run on a thread of their own beside the toolkit's connection.
    static std::once_flag threads;
    std::call_once(threads, [] { XInitThreads(); });
    impl_->display_name = std::move(display);
}

X11Hotkeys::~X11Hotkeys() {
    {
        std::lock_guard guard(impl_->calls);
        impl_->stop();
    }
    std::lock_guard guard(impl_->query_lock);
    if (impl_->query_display) {
        forget_x_connection(impl_->query_display);
        XCloseDisplay(impl_->query_display);
    }
}

void X11Hotkeys::set_handler(HotkeyHandler handler) {
    std::lock_guard guard(impl_->delivery->lock);
    impl_->delivery->handler = std::move(handler);
}

std::expected<void, std::string> X11Hotkeys::register_hotkey(const Hotkey& hotkey) {
    std::lock_guard guard(impl_->calls);
    if (auto started = impl_->start(); !started) return started;
    auto* impl = impl_.get();
    return impl->on_thread([impl, hotkey] { return impl->grab(hotkey); });
}

std::expected<void, std::string> X11Hotkeys::unregister_hotkey(const Hotkey& hotkey) {
    std::lock_guard guard(impl_->calls);
    if (!impl_->display) return std::unexpected(std::string("the shortcut is not registered"));
    auto* impl = impl_.get();
    return impl->on_thread([impl, hotkey] { return impl->release(hotkey); });
}

std::optional<bool> X11Hotkeys::keys_down(const Hotkey& hotkey) {
    std::lock_guard guard(impl_->query_lock);
    Display*& display = impl_->query_display;
    if (!display) {
        display = XOpenDisplay(impl_->display_name ? impl_->display_name->c_str() : nullptr);
        if (!display) return std::nullopt;
        adopt_x_connection(display);
    }

    // Looked up afresh each time: the keyboard's map may change meanwhile.
    std::vector<KeyCode> keys;
    if (KeySym sym = keysym_of(hotkey_key_name(hotkey.key)); sym != NoSymbol) {
        if (KeyCode code = XKeysymToKeycode(display, sym); code != 0) keys.push_back(code);
    }
    if (hotkey.modifiers != 0) {
        XModifierKeymap* map = XGetModifierMapping(display);
        if (!map) return std::nullopt;
        unsigned mask = 0;
        if (hotkey.modifiers & kModCtrl) mask |= ControlMask;
        if (hotkey.modifiers & kModShift) mask |= ShiftMask;
        if (hotkey.modifiers & kModAlt) mask |= modifier_mask_in(map, display, XK_Alt_L, Mod1Mask);
        if (hotkey.modifiers & kModSuper) mask |= modifier_mask_in(map, display, XK_Super_L, Mod4Mask);
        modifier_keys(map, mask, keys);
        XFreeModifiermap(map);
    }

    char state[32] = {};
    (void)take_x_error(display);
    XQueryKeymap(display, state);
    if (take_x_error(display) != Success) return std::nullopt;
    return std::ranges::any_of(keys, [&](KeyCode code) { return (state[code / 8] >> (code % 8)) & 1; });
}

}  // namespace orlavine::platform::linux_backend
