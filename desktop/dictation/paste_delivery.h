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
// Deliveries run one at a time, in order: words that come while an earlier
// paste is still under way wait for it on its thread, never in the caller, so
// that an application slow to take the earlier words does not get these
// instead. Words nobody took stay with the words of the next delivery, until
// the person pastes them: once the focused application has fetched them they
// are the person's, like anything else on the clipboard.
//
// On X11 a global shortcut's key grab holds the whole keyboard while its key
// is down, and a modifier still held turns Ctrl+V into another shortcut or
// leaves a bare "v"; so the paste keys and the Space wait until every key of
// the shortcut is up. That wait is the paste's own, never the caller's: a
// person who keeps a modifier down and presses the shortcut again starts the
// next recording while the words still wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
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
        // Set when what was saved are words of earlier pastes nobody took:
        // put back, they are still the person's to paste.
        std::optional<std::string> untaken;
    };
    std::optional<PendingRestore> pending_restore;

    // Guarded by `clipboard_lock`: the words of pastes nobody took, as they
    // were left on the clipboard for the person to paste, and the counter
    // value of that write. A delivery that finds them still there keeps them
    // with its own words instead of taking them for the person's content.
    struct UntakenWords {
        std::uint64_t generation = 0;
        std::string text;
        // The focused application's text fetches when they were left there:
        // one more means the person pasted them.
        std::uint64_t fetches = 0;
    };
    std::optional<UntakenWords> untaken;

    // Set under `clipboard_lock` once the exit has put the person's content
    // back: from then on no paste writes the clipboard or presses a key, so
    // nothing of ours lands over what is handed to a clipboard manager.
    std::atomic<bool> ended{false};

    // Guards the two below; never held together with `clipboard_lock`.
    std::mutex paste_lock;
    // From the start of a delivery until its paste has ended (taken and
    // spaced, or given up), and on while deliveries wait.
    bool paste_under_way = false;
    // Deliveries that came while a paste was under way, oldest first. The
    // paste that ends runs the next on its own thread, handing it the shared
    // state then (held here, it would keep itself alive). Each answers true
    // when its own paste goes on on a thread of its own.
    std::deque<std::move_only_function<bool(std::shared_ptr<ClipboardShared>)>> waiting_deliveries;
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
// The error of a delivery the program's exit came before.
inline constexpr const char* kProgramEnding = "the program ended before the words went in";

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
    // Told as a delivery begins, on the thread that runs it, with the words
    // of earlier pastes nobody took that are still on the clipboard ("" when
    // none): they stay with these words. May be empty.
    std::function<void(const std::string& untaken_before)> delivery_begun;
    // Told once the delivery's paste keys are pressed, or with the error text
    // when the words were left on the clipboard instead; on the thread that
    // runs the delivery. May be empty.
    std::function<void(const std::expected<void, std::string>& keys)> keys_done;
};

// How a delivery was handed over.
enum class Delivery {
    keys_pressed,
    // An earlier paste is still under way: these words follow it, on its
    // thread, and `keys_done` tells what became of them.
    queued,
    // The words are on the clipboard, but a key of the shortcut is still
    // down: the paste keys go once every key is up, on a thread of their
    // own, and `keys_done` tells what became of them.
    waiting_for_keys,
};

// The current platform backend, the steady clock, the default waits, the
// shared clipboard state, the main shortcut's keys and detached restore
// threads; no timing marks and no word when a paste is not taken.
PasteContext paste_context();

// Delivers the words (the transcript trimmed, with one space after it) into
// the focused application. Never waits for an earlier paste: while one is
// under way the words are queued behind it and the value says so at once; so
// it does while a key of the shortcut is still down. Otherwise the value says
// the paste keys were pressed; the rest of the paste
// (the wait for the application to take the words, the Space, the restore)
// then goes on through `start_restore`. The error text says the keys could
// not be pressed and the words were left on the clipboard.
//
// Words left on the clipboard because nobody took them are kept with the
// words that follow: put back by the restore when this paste is taken, and
// left on the clipboard before these when it is not.
std::expected<Delivery, std::string> deliver_words(std::string_view words, bool copy_to_clipboard,
                                                   const PasteContext& context);

// At exit: lets the paste under way and the deliveries queued behind it
// finish (at most `limit`; the ones still waiting then are dropped), then
// puts back at once the content a pending restore would have, so that the
// person's own content, not the words, is what outlives the program. A paste
// still going on after that writes and presses nothing more.
void restore_clipboard_now(const PasteContext& context, Clock::duration limit);

// Puts the text on the clipboard as an ordinary entry.
std::expected<void, std::string> set_clipboard_text(const std::string& text, const PasteContext& context);
std::expected<void, std::string> set_clipboard_text(const std::string& text);

// Reports that the words could not be pasted and leaves them on the
// clipboard as an ordinary entry, where the next delivery keeps them unless
// the focused application fetches them first; returns the error text.
// `fetches_since` is the application's fetch count from which on a fetch was
// of these words (they may have been on the clipboard for a while); none:
// from now.
std::string paste_failed(const std::string& text, const std::string& error, const PasteContext& context,
                         std::optional<std::uint64_t> fetches_since = std::nullopt);

}  // namespace orlavine::desktop
