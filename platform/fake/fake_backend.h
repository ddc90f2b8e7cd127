/*
 * Bundles one fake per platform service, each held by a shared pointer, so a test scripts and
 * reads the fakes through these fields while the installed backend uses the very same objects.
 * install copies whatever pointers the fields hold at the moment it is called, so a field replaced
 * before then is the one installed.
 */
#pragma once
// A backend made of fakes, installed as the current one for a test's lifetime.

#include <memory>

#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_browser.h"
#include "platform/fake/fake_login.h"
#include "platform/fake/fake_notifier.h"
#include "platform/fake/fake_shell.h"
#include "platform/fake/fake_single_instance.h"
#include "platform/fake/fake_system.h"
#include "platform/fake/fake_windows_glue.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_keyboard.h"
#include "platform/fake/fake_hotkeys.h"
#include "platform/fake/fake_tray.h"
#include "platform/platform.h"

namespace orlavine::platform::fake {

struct FakeBackend {
    // Each field is made on construction, so a default FakeBackend is complete without further
    // setup.
    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
    std::shared_ptr<FakeWindowsGlue> windows = std::make_shared<FakeWindowsGlue>();
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    std::shared_ptr<FakeBrowser> browser = std::make_shared<FakeBrowser>();
    std::shared_ptr<FakeLogin> login = std::make_shared<FakeLogin>();
    std::shared_ptr<FakeSingleInstance> single_instance = std::make_shared<FakeSingleInstance>();
    std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>();
    std::shared_ptr<FakeHotkeys> hotkeys = std::make_shared<FakeHotkeys>();
    std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();

    // Installs these fakes as the current backend.
    void install() const;
};

}  // namespace orlavine::platform::fake
