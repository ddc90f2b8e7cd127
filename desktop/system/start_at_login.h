#pragma once
// Start at login in both installation forms, and the copy installed from the
// website that a packaged run removes.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/login.h"

namespace orlavine::desktop {

// The program's own path, as the login entry starts it; an error text for
// the person when it cannot be found or is not valid text.
std::expected<std::filesystem::path, std::string> own_program_path();

// Switches start at login on or off. Unpackaged: the login entry; packaged:
// the start-up task. Blocks until the system has answered, so never call it
// on the event-loop thread. The error is a text for the person.
std::expected<void, std::string> set_start_at_login(bool enable);

// The packaged app's start-up task, or the system's error.
std::expected<std::shared_ptr<platform::StartupTask>, std::string> get_startup_task();

// Once per installation (thread body, run at every start): applies the
// setting `start_at_login` and records that it did, whatever the outcome.
void apply_start_at_login();

// The uninstaller of a website copy, when its uninstall entry names a path
// that exists.
std::optional<std::filesystem::path> website_copy_uninstaller();

}  // namespace orlavine::desktop
