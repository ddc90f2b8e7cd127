#pragma once
// How dictated words reach the focused application: the way a person would
// paste them. The clipboard's content is saved, the words go on the
// clipboard, the paste keys are pressed, a Space is typed as a key of its
// own, and a moment later the saved content goes back, unless the setting
// `copy_to_clipboard` keeps the words there or someone copied meanwhile.
//
// A paste is asynchronous: the application asks for the text whenever it
// handles the keys. So the Space and the restore are timed from the moment it
// took the words, not from the keys, on a thread of their own: the delivery
// ends once the keys are pressed, and the next recording need not wait for a
// slow application. One that never takes the words gets no Space and no
// restore; the words stay on the clipboard for the person to paste.
//
// On X11 a global shortcut's key grab holds the whole keyboard while its key
// is down, and a modifier still held turns Ctrl+V into another shortcut or
// leaves a bare "v"; so the paste keys and the Space wait until every key of
// the shortcut is up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

    // Guarded by `clipboard_lock`: the content a delivery saved, held here
    // alone until its restore puts it back. A delivery that starts before then carries it
    // over instead of saving its predecessor's words as the person's own.
    struct PendingRestore {
        std::uint64_t generation = 0;  // the delivery's counter value
        platform::ClipboardContent saved;
    };
    std::optional<PendingRestore> pending_restore;

    // The counter value of the delivery whose paste is still under way (the
    // keys are out, the application has not taken the words yet or the Space
    // is still to come); 0 when none is.
    std::atomic<std::uint64_t> paste_in_flight{0};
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
    // The longest the paste keys and the Space wait for the person to let go
    // of every key of the shortcut, long enough for a slow hand. Keys still
    // held then leave the words on the clipboard, and the Space out.
    Clock::duration longest_key_hold = std::chrono::seconds(10);
    // How often that wait looks at the keyboard.
    Clock::duration key_poll = std::chrono::milliseconds(5);
};

// The error of a delivery whose paste keys no application answered.
inline constexpr const char* kPasteNotTaken = "the focused application did not take the words";
// The error of a delivery whose paste keys could not be pressed because the
// shortcut was held past `longest_key_hold`.
inline constexpr const char* kShortcutHeld = "the keys of the shortcut were held down";

// What a delivery works with. `paste_context()` gives the running program's.
struct PasteContext {
    platform::Clipboard* clipboard = nullptr;
    platform::Keyboard* keyboard = nullptr;
    Clock* clock = nullptr;
    PasteTiming timing;
    std::shared_ptr<ClipboardShared> shared;
    // Receives the timing labels of the delivery; may be empty.
    std::function<void(std::string_view label)> timing_mark;
    // Whether a key of the main shortcut (its key or a modifier) is down now;
    // none when that cannot be known. May be empty. Nothing is waited for
    // unless it says a key is down.
    std::function<std::optional<bool>()> shortcut_keys_down;
    // Starts the rest of a paste (the wait for the application, the Space,
    // the restore) on a thread of its own.
    std::function<void(std::function<void()> job)> start_restore;
    // Told on that thread when no application took the words: they are on
    // the clipboard for the person to paste. May be empty.
    std::function<void()> paste_not_taken;
};

// The current platform backend, the steady clock, the default waits, the
// shared clipboard state, the main shortcut's keys and detached restore
// threads; no timing marks and no word when a paste is not taken.
PasteContext paste_context();

// Delivers the words (the transcript trimmed, with one space after it) into
// the focused application. The value says the paste keys were pressed; the
// rest of the paste (the wait for the application to take the words, the
// Space, the restore) then goes on through `start_restore`. The
// error text says the keys could not be pressed and the words were left on
// the clipboard. A paste of an earlier delivery still under way is waited
// for first, so that an application slow to take those words does not get
// these instead.
std::expected<void, std::string> deliver_words(std::string_view words, bool copy_to_clipboard,
                                               const PasteContext& context);

// At exit: lets a paste under way finish (at most `limit`), then puts back
// at once the content a pending restore would have, so that the person's own
// content, not the words, is what outlives the program.
void restore_clipboard_now(const PasteContext& context, Clock::duration limit);

// Puts the text on the clipboard as an ordinary entry.
std::expected<void, std::string> set_clipboard_text(const std::string& text, const PasteContext& context);
std::expected<void, std::string> set_clipboard_text(const std::string& text);

// Reports that the words could not be pasted and leaves them on the
// clipboard as an ordinary entry; returns the error text.
std::string paste_failed(const std::string& text, const std::string& error, const PasteContext& context);

}  // namespace orlavine::desktop
