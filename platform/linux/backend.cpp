/*
 * Builds the Linux backend by making one object per platform service and filling the Backend
 * record with them. The same system object is kept in the record and captured by the login's
 * callback, so both use one instance.
 */
#include "platform/linux/backend.h"

#include "platform/linux/audio_pulse.h"
#include "platform/linux/browser_linux.h"
#include "platform/linux/end_signals.h"
#include "platform/linux/login_linux.h"
#include "platform/linux/notifier_linux.h"
#include "platform/linux/window_host_shell.h"
#include "platform/linux/single_instance_linux.h"
#include "platform/linux/system_linux.h"
#include "platform/linux/windows_glue_linux.h"
#include "platform/linux/clipboard_x11.h"
#include "platform/linux/keyboard_xtest.h"
#include "platform/linux/hotkeys_x11.h"
#include "platform/linux/tray_appindicator.h"

namespace orlavine::platform::linux_backend {

Backend make_backend() {
    Backend backend;
    auto system = std::make_shared<LinuxSystem>();
    backend.system = system;
    backend.notifier = std::make_shared<LinuxNotifier>();
    backend.browser = std::make_shared<LinuxBrowser>();
    // The login is given a function rather than a path, so the configuration directory is looked
    // up each time it is needed.
    backend.login = std::make_shared<LinuxLogin>([system] { return system->config_dir(); });
    backend.windows = std::make_shared<LinuxWindowsGlue>();
    backend.shell = std::make_shared<WindowHostShell>(WindowHostShell::host_beside_executable());
    auto single_instance = std::make_shared<UnixSingleInstance>(UnixSingleInstance::default_dir());
    // A launch taken after a signal to end would go with the quit.
    single_instance->refuse_launches_when(end_signal_caught);
    backend.single_instance = single_instance;
    backend.audio = std::make_shared<PulseAudioHost>();
    backend.clipboard = std::make_shared<X11Clipboard>();
    backend.keyboard = std::make_shared<XTestKeyboard>();
    backend.hotkeys = std::make_shared<X11Hotkeys>();
    // Both callbacks call platform::shell() at the moment they run, not when the tray is built,
    // and pass main-thread work and checks to it.
    backend.tray = std::make_shared<AppIndicatorTray>(
        [](std::function<void()> job) { return platform::shell().run_on_main(std::move(job)); },
        [] { return platform::shell().on_main_thread(); });
    return backend;
}

}  // namespace orlavine::platform::linux_backend
