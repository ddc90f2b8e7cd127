#pragma once
// How dictated words reach the focused application: the way a person would
// paste them. The clipboard's content is saved, the words go on the
// clipboard, the paste keys are pressed, a Space is typed as a key of its
// own, and a moment later the saved content goes back, unless the setting
// `copy_to_clipboard` keeps the words there or someone copied meanwhile.
//
// A paste is asynchronous: the application asks for the text whenever it
// handles the keys. So the Space and the restore are timed from the moment it
// took the words, not from the keys; one that never takes them gets no Space,
// and the saved content goes back after a bound.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/lib/clock.h"
#include "platform/clipboard.h"
#include "platform/keyboard.h"

namespace orlavine::desktop {

// The dictation room's clipboard state, shared by every clipboard write of
// the program for the whole run.
struct ClipboardShared {
    // Held by every clipboard write of the program and by the restore; never
    // held while waiting on the event-loop thread.
    std::mutex clipboard_lock;
    // Increased before every clipboard write of the program (never by the
    // restore's own write), outside the lock: a restore that finds it changed
    // leaves the clipboard alone.
    std::atomic<std::uint64_t> clipboard_generation{0};
};

// The running program's shared clipboard state.
std::shared_ptr<ClipboardShared> clipboard_shared();
// Tests only: later callers get a fresh state; threads that still hold the
// old one keep it.
void reset_clipboard_shared_for_tests();

struct PasteTiming {
    Clock::duration before_keys = std::chrono::milliseconds(30);
    // From the application taking the words to the Space, and to the restore.
    Clock::duration before_space = std::chrono::milliseconds(20);
    Clock::duration before_restore = std::chrono::milliseconds(400);
    // An application that has not taken the words this long after the keys
    // takes no pastes.
    Clock::duration longest_paste = std::chrono::seconds(3);
    // How often the wait for the application looks at the clipboard.
    Clock::duration paste_poll = std::chrono::milliseconds(2);
};

// The error of a delivery whose paste keys no application answered.
inline constexpr const char* kPasteNotTaken = "the focused application did not take the words";

// What a delivery works with. `paste_context()` gives the running program's.
struct PasteContext {
    platform::Clipboard* clipboard = nullptr;
    platform::Keyboard* keyboard = nullptr;
    Clock* clock = nullptr;
    PasteTiming timing;
    std::shared_ptr<ClipboardShared> shared;
    // Receives the timing labels of the delivery; may be empty.
    std::function<void(std::string_view label)> timing_mark;
    // Starts the restore on a thread of its own.
    std::function<void(std::function<void()> job)> start_restore;
};

// The current platform backend, the steady clock, the default waits, the
// shared clipboard state and detached restore threads; no timing marks.
PasteContext paste_context();

// What one delivery saved before it put the words on the clipboard.
struct RestoreJob {
    platform::ClipboardContent saved;
    std::uint64_t generation = 0;  // the counter's value after this delivery's increase
    bool copy_to_clipboard = false;
    Clock::time_point restore_at;  // on the context's clock
};

// Delivers the words (the transcript trimmed, with one space after it) into
// the focused application. The value says the paste keys were pressed and
// the application took the words (or a later clipboard write of the program
// took over). The error text says the keys could not be pressed and the words
// were left on the clipboard, or `kPasteNotTaken`: no application took them
// and the saved content is back. Waits for the application at most
// `longest_paste`.
std::expected<void, std::string> deliver_words(std::string_view words, bool copy_to_clipboard,
                                               const PasteContext& context);

// Puts the text on the clipboard as an ordinary entry.
std::expected<void, std::string> set_clipboard_text(const std::string& text, const PasteContext& context);
std::expected<void, std::string> set_clipboard_text(const std::string& text);

// Reports that the words could not be pasted and leaves them on the
// clipboard as an ordinary entry; returns the error text.
std::string paste_failed(const std::string& text, const std::string& error, const PasteContext& context);

// The body of the restore thread: waits until the job's time, then puts the
// saved content back while the clipboard still holds this delivery's words.
void restore_clipboard_later(const RestoreJob& job, const PasteContext& context);

}  // namespace orlavine::desktop
