#pragma once
// The one place that holds the current backend. The executable fills it with
// the Linux backend before anything else runs; tests fill it with fakes.

#include <memory>

#include "platform/audio.h"
#include "platform/browser.h"
#include "platform/login.h"
#include "platform/notifier.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "platform/system.h"
#include "platform/windows_glue.h"
#include "platform/clipboard.h"
#include "platform/keyboard.h"
#include "platform/hotkeys.h"
#include "platform/tray.h"

namespace orlavine::platform {

struct Backend {
    std::shared_ptr<System> system;
    std::shared_ptr<WindowsGlue> windows;
    std::shared_ptr<Shell> shell;
    std::shared_ptr<Notifier> notifier;
    std::shared_ptr<Browser> browser;
    std::shared_ptr<Login> login;
    std::shared_ptr<SingleInstance> single_instance;
    std::shared_ptr<Audio> audio;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<Keyboard> keyboard;
    std::shared_ptr<Hotkeys> hotkeys;
    std::shared_ptr<Tray> tray;
};

// Replaces the current backend. Call before other threads use it.
void install(Backend backend);
// The current backend; stops the program when none was installed.
Backend& current();

inline System& system() { return *current().system; }
inline WindowsGlue& windows() { return *current().windows; }
inline Shell& shell() { return *current().shell; }
inline Notifier& notifier() { return *current().notifier; }
inline Browser& browser() { return *current().browser; }
inline Login& login() { return *current().login; }
inline SingleInstance& single_instance() { return *current().single_instance; }
inline Audio& audio() { return *current().audio; }
inline Clipboard& clipboard() { return *current().clipboard; }
inline Keyboard& keyboard() { return *current().keyboard; }
inline Hotkeys& hotkeys() { return *current().hotkeys; }
inline Tray& tray() { return *current().tray; }

}  // namespace orlavine::platform
