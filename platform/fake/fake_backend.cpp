/*
 * Copies each fake's shared pointer into a Backend and installs it, so the installed backend and
 * the FakeBackend share the same fakes and a test keeps scripting and inspecting them.
 */
#include "platform/fake/fake_backend.h"

namespace orlavine::platform::fake {

void FakeBackend::install() const {
    Backend backend;
    backend.system = system;
    backend.windows = windows;
    backend.shell = shell;
    backend.notifier = notifier;
    backend.browser = browser;
    backend.login = login;
    backend.single_instance = single_instance;
    backend.audio = audio;
    backend.clipboard = clipboard;
    backend.keyboard = keyboard;
    backend.hotkeys = hotkeys;
    backend.tray = tray;
    platform::install(std::move(backend));
}

}  // namespace orlavine::platform::fake
