#pragma once
// What every part of the running program shares: the settings, the session
// and when the run began. Each feature room keeps its own state beside its
// code. The state lives until the process ends and is never destroyed: the
// process ends with threads still running, so nothing here may depend on
// static destructors.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/base/settings/settings.h"

namespace orlavine::desktop {

// A value and the mutex that guards it; callers hold the lock for a copy or a
// short update, never across a request, a socket operation or a sleep.
template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    class Locked {
    public:
        Locked(std::mutex& m, T& v) : guard_(m), value_(v) {}
        T& operator*() { return value_; }
        T* operator->() { return &value_; }

    private:
        std::unique_lock<std::mutex> guard_;
        T& value_;
    };

    Locked lock() { return Locked(mutex_, value_); }
    T copy() {
        std::lock_guard guard(mutex_);
        return value_;
    }

private:
    std::mutex mutex_;
    T value_{};
};

struct State {
    State(std::chrono::steady_clock::time_point started_at, Settings settings,
          std::optional<std::string> session_token)
        : started_at(started_at), current_settings(std::move(settings)), session_token(std::move(session_token)) {}

    const std::chrono::steady_clock::time_point started_at;
    Guarded<Settings> current_settings;
    Guarded<std::optional<std::string>> session_token;
};

// The handle through which every thread reaches the running program. The
// shell's part is added when the shell exists.
struct AppHandle {
    State* state = nullptr;
};

// Stores the handle once; a second store is a programming error.
void set_app_handle(AppHandle handle);
// Tests only: drops the stored handle (not the state it points to) so that a
// test can store its own.
void reset_app_handle_for_tests();
// The stored handle, or none before setup.
const AppHandle* app_handle();
// The running program's state; stops the program with "app handle" when no
// handle was stored yet.
State& app_state();

// `sounds` read under the settings lock.
bool sounds_enabled();

// Whether a change of the settings is announced to the windows.
enum class SettingsEvent { Quiet, Announce };

// The one way the running settings change. `change` runs with the settings
// lock held and says whether it changed anything; a change is saved before the
// lock is released, so two changes never overwrite each other in memory or in
// the file, and a value that depends on the old one is computed under the same
// lock. A failed save is one line on standard error; the record stays changed
// and the next save writes it. An announced change sends "settings-changed"
// once the lock is released. Gives whether anything changed.
bool update_settings(const std::function<bool(Settings&)>& change, SettingsEvent event);

}  // namespace orlavine::desktop
