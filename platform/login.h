#pragma once
// Starting the program when the person logs in, and the installation forms
// that decide how: an unpackaged program has a login entry of its own; a
// packaged one has a start-up task declared by its package. Systems without
// packages answer the packaged calls with errors, and have no website copy.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace orlavine::platform {

// The states of a packaged app's start-up task, as the system numbers them.
enum class StartupTaskState : std::int32_t {
    Disabled = 0,
    DisabledByUser = 1,
    Enabled = 2,
    DisabledByPolicy = 3,
    EnabledByPolicy = 4,
};

class StartupTask {
public:
    virtual ~StartupTask() = default;
    // The raw state; values outside the enumeration may occur.
    virtual std::expected<std::int32_t, std::string> state() = 0;
    // Asks the system to enable the task and waits for its answer.
    virtual std::expected<void, std::string> request_enable() = 0;
    virtual std::expected<void, std::string> disable() = 0;
};

class Login {
public:
    virtual ~Login() = default;
    // Writes the entry that starts `program` with "--hidden" at login,
    // replacing any earlier one. Blocks until done.
    virtual std::expected<void, std::string> add_login_entry(const std::filesystem::path& program) = 0;
    // Removes that entry; an absent entry is success.
    virtual std::expected<void, std::string> remove_login_entry() = 0;
    // When the entry is there just as add_login_entry writes it, but for
    // another program, makes it start `program` instead. No entry, or one the
    // person or the desktop changed, is left as it is. Blocks until done.
    virtual std::expected<void, std::string> repoint_login_entry(const std::filesystem::path& program) = 0;
    // The packaged app's start-up task, waiting for the system's lookup.
    virtual std::expected<std::shared_ptr<StartupTask>, std::string> startup_task() = 0;
    // The raw uninstall command of a copy installed from the website, as the
    // system stores it, or none.
    virtual std::optional<std::string> website_uninstall_string() = 0;
};

}  // namespace orlavine::platform
