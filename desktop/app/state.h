#pragma once
// The application state of one run and the process-wide globals beside it.
// Both live until the process ends and are never destroyed: the process ends
// with threads still running, so nothing here may depend on static destructors.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/lib/channel.h"
#include "desktop/app/settings.h"
#include "desktop/dictation/dictation_command.h"
#include "desktop/dictation/unsent_recording.h"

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
    State(Sender<DictationCommand> commands, std::chrono::steady_clock::time_point started_at, Settings settings,
          std::optional<std::string> session_token)
        : commands(std::move(commands)),
          started_at(started_at),
          current_settings(std::move(settings)),
          session_token(std::move(session_token)) {}

    const Sender<DictationCommand> commands;
    const std::chrono::steady_clock::time_point started_at;
    Guarded<Settings> current_settings;
    Guarded<std::optional<std::string>> session_token;
    Guarded<std::optional<std::string>> last_text;
    Guarded<std::optional<UnsentRecording>> unsent_recording;
    Guarded<std::uint64_t> shortcut_released_ms;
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

// Process-wide values beside State, each owned by the module that names it.
struct Globals {
    std::mutex quota_state_lock;
    std::optional<std::string> quota_state;
    std::atomic<std::uint8_t> current_look{0};
    std::atomic<std::uint64_t> look_generation{0};
    std::atomic<std::uint8_t> light_taskbar{0};
    std::atomic<std::uint8_t> words_pasted{0};
    std::atomic<std::uint32_t> cancel_hotkey_id{0};
    std::mutex cancel_hotkey_lock;
    std::mutex clipboard_lock;
    std::atomic<std::uint64_t> clipboard_generation{0};
    std::atomic<std::uint16_t> loopback_port{0};
    std::atomic<std::uint64_t> mic_find_generation{0};
    std::mutex mic_test_state;
    std::mutex reported_mic_lock;
    std::optional<std::string> reported_mic;
    std::mutex timing_mark_lock;
    std::optional<std::chrono::steady_clock::time_point> timing_mark;
};

Globals& globals();

}  // namespace orlavine::desktop
