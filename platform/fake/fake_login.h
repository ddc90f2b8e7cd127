/*
 * Login-entry and startup-task doubles that record each call and then return the result a test set
 * beforehand. FakeLogin keeps its records under a lock and runs `during_change` right after
 * recording each add, remove or repoint, so a test can act in the middle of a change.
 * `startup_task` hands out one shared FakeStartupTask unless a lookup error is scripted.
 * FakeStartupTask appends to its public `calls` and returns its scripted results unchanged.
 */
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/login.h"

namespace orlavine::platform::fake {

class FakeStartupTask final : public StartupTask {
public:
    // Starts as Disabled, held as its integer value because `state()` reports the state as an
    // int32 rather than the enum.
    std::expected<std::int32_t, std::string> state_result = static_cast<std::int32_t>(StartupTaskState::Disabled);
    std::expected<void, std::string> enable_result;
    std::expected<void, std::string> disable_result;
    std::vector<std::string> calls;  // "state", "request_enable", "disable"

    std::expected<std::int32_t, std::string> state() override {
        calls.push_back("state");
        return state_result;
    }
    std::expected<void, std::string> request_enable() override {
        calls.push_back("request_enable");
        return enable_result;
    }
    std::expected<void, std::string> disable() override {
        calls.push_back("disable");
        return disable_result;
    }
};

class FakeLogin final : public Login {
public:
    // Scripts.
    std::expected<void, std::string> add_result;
    std::expected<void, std::string> remove_result;
    std::expected<void, std::string> repoint_result;
    // The same object comes back from every lookup, so a test can script it and afterwards read
    // the calls the code under test made on it.
    std::shared_ptr<FakeStartupTask> task = std::make_shared<FakeStartupTask>();
    // Checked before `task`: when set, every lookup fails with this text and the task is never
    // handed out.
    std::optional<std::string> task_error;  // the lookup fails with this text
    std::optional<std::string> uninstall_string;
    // Runs inside each change, after it is recorded.
    std::function<void()> during_change;

    // Records: "add {program}", "remove" and "repoint {program}".
    std::vector<std::string> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }

    std::expected<void, std::string> add_login_entry(const std::filesystem::path& program) override {
        record("add " + program.string());
        return add_result;
    }
    std::expected<void, std::string> remove_login_entry() override {
        record("remove");
        return remove_result;
    }
    std::expected<void, std::string> repoint_login_entry(const std::filesystem::path& program) override {
        record("repoint " + program.string());
        return repoint_result;
    }
    std::expected<std::shared_ptr<StartupTask>, std::string> startup_task() override {
        if (task_error) return std::unexpected(*task_error);
        return task;
    }
    // Returns the scripted text as it stands; with nothing scripted the result is empty.
    std::optional<std::string> website_uninstall_string() override { return uninstall_string; }

private:
    // The lock is released before `during_change` runs, so the hook may call `calls()` or start
    // another change without blocking on a non-recursive mutex this thread already holds.
    void record(std::string call) {
        {
            std::lock_guard guard(lock_);
            calls_.push_back(std::move(call));
        }
        if (during_change) during_change();
    }

    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

}  // namespace orlavine::platform::fake
