#include "desktop/dictation/paste_delivery.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/lib/diag.h"
#include "core/lib/spawn.h"
#include "desktop/shortcuts/shortcuts.h"
#include "platform/platform.h"

namespace orlavine::desktop {

namespace {

struct SharedSlot {
    std::mutex lock;
    std::shared_ptr<ClipboardShared> shared = std::make_shared<ClipboardShared>();
};

// Never destroyed: restore threads may still run while the process ends.
SharedSlot& shared_slot() {
    static auto* slot = new SharedSlot();
    return *slot;
}

void mark(const PasteContext& context, std::string_view label) {
    if (context.timing_mark) context.timing_mark(label);
}

// Control down, the "v" key clicked, Control up. Once Control went down it is
// released whatever happened to "v": a Control left down would turn the
// person's next keystrokes into shortcuts. The first error is the answer.
std::expected<void, std::string> press_paste_keys(platform::Keyboard& keyboard) {
    using platform::SynthKey;
    if (auto down = keyboard.press(SynthKey::control); !down) return down;
    auto v = keyboard.press(SynthKey::v);
    if (v) v = keyboard.release(SynthKey::v);
    auto up = keyboard.release(SynthKey::control);
    if (!v) return v;
    return up;
}

std::expected<void, std::string> click_space(platform::Keyboard& keyboard) {
    if (auto down = keyboard.press(platform::SynthKey::space); !down) return down;
    return keyboard.release(platform::SynthKey::space);
}

void sleep_until(Clock& clock, Clock::time_point at) {
    auto left = at - clock.now();
    if (left > Clock::duration::zero()) clock.sleep_for(left);
}

struct PasteTaken {
    enum class Kind { taken, superseded, not_taken } kind;
    Clock::time_point at;
};

// Waits for the focused application to take the words after the keys: a
// text fetch beyond `fetches_before`. A later clipboard write of the program
// ends the wait: what the application gets is no longer ours to time.
PasteTaken wait_for_paste(const PasteContext& context, std::uint64_t generation, std::uint64_t fetches_before) {
    auto& clock = *context.clock;
    const auto give_up_at = clock.now() + context.timing.longest_paste;
    for (;;) {
        auto now = clock.now();
        if (context.clipboard->text_fetches() > fetches_before) return {PasteTaken::Kind::taken, now};
        if (context.shared->clipboard_generation.load() != generation) return {PasteTaken::Kind::superseded, now};
        if (now >= give_up_at) return {PasteTaken::Kind::not_taken, now};
        clock.sleep_for(std::min(context.timing.paste_poll, give_up_at - now));
    }
}

// The person's hold on the shortcut keeps every key press in the program's
// grab, and a modifier still down changes what the paste keys mean (Alt
// makes Ctrl+Alt+V, a Control let go between ours and the "v" a bare "v").
// Asked of the keyboard itself, not followed from the shortcut's events: a
// release that came while the shortcut was not grabbed is never reported.
// False when a key is still down at the bound; true when all are up or the
// keyboard cannot say.
bool wait_for_keys_up(const PasteContext& context) {
    if (!context.shortcut_keys_down) return true;
    auto& clock = *context.clock;
    const auto give_up_at = clock.now() + context.timing.longest_key_hold;
    for (;;) {
        auto down = context.shortcut_keys_down();
        if (!down.value_or(false)) return true;
        auto now = clock.now();
        if (now >= give_up_at) return false;
        clock.sleep_for(std::min(context.timing.key_poll, give_up_at - now));
    }
}

bool paste_under_way(ClipboardShared& shared) {
    std::lock_guard guard(shared.paste_lock);
    return shared.paste_under_way;
}

// Lets the paste under way and the deliveries queued behind it end (each
// taken and spaced, or given up), at most `limit`: an application may not
// have fetched its words yet.
void wait_for_paste_in_flight(const PasteContext& context, Clock::duration limit) {
    auto& clock = *context.clock;
    const auto give_up_at = clock.now() + limit;
    for (;;) {
        auto now = clock.now();
        if (!paste_under_way(*context.shared) || now >= give_up_at) return;
        clock.sleep_for(std::min(context.timing.paste_poll, give_up_at - now));
    }
}

// The paste under way has ended, or its delivery failed before the keys: the
// next delivery waiting, if any, runs now on this thread.
void pass_on(const std::shared_ptr<ClipboardShared>& shared) {
    for (;;) {
        std::move_only_function<bool(std::shared_ptr<ClipboardShared>)> next;
        {
            std::lock_guard guard(shared->paste_lock);
            if (shared->waiting_deliveries.empty()) {
                shared->paste_under_way = false;
                return;
            }
            next = std::move(shared->waiting_deliveries.front());
            shared->waiting_deliveries.pop_front();
        }
        // Its paste goes on on a thread of its own, which passes on in turn.
        if (next(shared)) return;
    }
}

// With the lock held. Empties the pending restore unless it is a later
// delivery's, and gives its saved content when it is the delivery of
// `generation`, no other write of the program came since, and nobody copied
// over our words. Saved words nobody took are then those words again, not
// fetched since.
std::optional<platform::ClipboardContent> take_pending_restore(const PasteContext& context,
                                                               std::uint64_t generation) {
    auto& shared = *context.shared;
    if (!shared.pending_restore || shared.pending_restore->generation > generation) return std::nullopt;
    auto pending = std::exchange(shared.pending_restore, std::nullopt);
    if (pending->generation != generation || shared.clipboard_generation.load() != generation) return std::nullopt;
    if (!context.clipboard->holds_own_write()) return std::nullopt;
    if (pending->untaken) {
        shared.untaken = ClipboardShared::UntakenWords{generation, std::move(*pending->untaken),
                                                       context.clipboard->text_fetches()};
    }
    return std::move(pending->saved);
}

// The delivery of that counter value will not restore.
void drop_pending_restore(ClipboardShared& shared, std::uint64_t generation) {
    std::lock_guard guard(shared.clipboard_lock);
    if (shared.pending_restore && shared.pending_restore->generation == generation) shared.pending_restore.reset();
}

// Called with the lock held. Failures are dropped without a word.
void put_back(const platform::ClipboardContent& saved, const PasteContext& context) {
    std::visit(
        [&](const auto& content) {
            using T = std::decay_t<decltype(content)>;
            if constexpr (std::is_same_v<T, std::string>) {
                (void)context.clipboard->write_text(content, false);
            } else if constexpr (std::is_same_v<T, platform::ClipboardImage>) {
                (void)context.clipboard->write_image(content);
            } else {
                (void)context.clipboard->clear();
            }
        },
        saved);
}

// With the lock held: puts back what the delivery of `generation` saved, if
// it is still ours to put back.
void put_back_pending(const PasteContext& context, std::uint64_t generation) {
    auto& shared = *context.shared;
    auto saved = take_pending_restore(context, generation);
    if (!saved) return;
    put_back(*saved, context);
    // Fetches of the words this paste put in are not fetches of the untaken
    // words back on now: only those from here on are.
    if (shared.untaken && shared.untaken->generation == generation) {
        shared.untaken->fetches = context.clipboard->text_fetches();
    }
}

// Puts the content the delivery of `generation` saved back on the clipboard,
// `before_restore` after the application took the words.
void restore_clipboard_later(const PasteContext& context, std::uint64_t generation, Clock::time_point taken_at) {
    auto& shared = *context.shared;
    sleep_until(*context.clock, taken_at + context.timing.before_restore);
    // Another write of the program came in between: a later delivery, the
    // tray's copy, a failed paste.
    if (shared.clipboard_generation.load() != generation) return;
    std::lock_guard guard(shared.clipboard_lock);
    // Under the lock the counter is looked at again, since a writer may have
    // raised it and written since; a later delivery or the exit may have
    // taken the content over, or someone copied over the words.
    put_back_pending(context, generation);
}

// What a delivery hands to the thread that finishes its paste.
struct PasteFollowUp {
    std::string text;  // what went on the clipboard
    std::string left;  // what stays there when nobody takes it
    bool space = false;
    std::uint64_t fetches_before = 0;
    std::uint64_t generation = 0;  // the counter's value after the delivery's increase
};

// The rest of one paste, after its keys: waits at most `longest_paste` for
// the application to take the words; then types the Space and, 400 ms after
// the words were taken, puts the saved content back. Words nobody took stay
// on the clipboard as an ordinary entry (a failed paste) and
// `paste_not_taken` is told. Once the paste has ended, the next delivery
// waiting runs.
void finish_paste(PasteFollowUp follow_up, const PasteContext& context) {
    auto& shared = *context.shared;
    const std::uint64_t generation = follow_up.generation;
    auto done = [&] { pass_on(context.shared); };

    auto taken = wait_for_paste(context, generation, follow_up.fetches_before);
    switch (taken.kind) {
        case PasteTaken::Kind::superseded:
            // The newer write owns the clipboard: nothing is typed after it
            // nor put back over it.
            drop_pending_restore(shared, generation);
            done();
            return;
        case PasteTaken::Kind::not_taken:
            // Words nobody took are the person's to paste: they stay on as an
            // ordinary entry, in place of what was there, and the notice says so.
            drop_pending_restore(shared, generation);
            if (shared.clipboard_generation.load() != generation) {
                // A later write of the program came at the last moment.
            } else if (!context.clipboard->holds_own_write()) {
                // The person copied something meanwhile; that stays, and the
                // tray can still copy the words.
                diag("could not paste", kPasteNotTaken);
            } else {
                // A fetch that comes at the last moment, or after, is the
                // person pasting them: from the keys on, every one counts.
                (void)paste_failed(follow_up.left, kPasteNotTaken, context, follow_up.fetches_before);
                if (context.paste_not_taken && !shared.ended.load()) context.paste_not_taken();
            }
            done();
            return;
        case PasteTaken::Kind::taken:
            break;
    }

    if (follow_up.space) {
        sleep_until(*context.clock, taken.at + context.timing.before_space);
        if (!wait_for_keys_up(context)) {
            diag("space after the words", kShortcutHeld);
        } else if (shared.ended.load()) {
            // The program is gone as far as the person knows.
        } else if (auto space = click_space(*context.keyboard); !space) {
            diag("space after the words", space.error());
        }
    }
    done();

    restore_clipboard_later(context, generation, taken.at);
}

}  // namespace

std::shared_ptr<ClipboardShared> clipboard_shared() {
    auto& slot = shared_slot();
    std::lock_guard guard(slot.lock);
    return slot.shared;
}

void reset_clipboard_shared_for_tests() {
    auto& slot = shared_slot();
    std::lock_guard guard(slot.lock);
    slot.shared = std::make_shared<ClipboardShared>();
}

PasteContext paste_context() {
    PasteContext context;
    context.clipboard = &platform::clipboard();
    context.keyboard = &platform::keyboard();
    context.clock = &steady_clock();
    context.shared = clipboard_shared();
    context.shortcut_keys_down = [] { return main_shortcut_keys_down(); };
    context.start_restore = [](std::function<void()> job) { spawn_detached("clipboard restore", std::move(job)); };
    return context;
}

std::expected<void, std::string> set_clipboard_text(const std::string& text, const PasteContext& context) {
    auto& shared = *context.shared;
    shared.clipboard_generation.fetch_add(1);
    std::lock_guard guard(shared.clipboard_lock);
    return context.clipboard->write_text(text, false);
}

std::expected<void, std::string> set_clipboard_text(const std::string& text) {
    return set_clipboard_text(text, paste_context());
}

std::string paste_failed(const std::string& text, const std::string& error, const PasteContext& context,
                         std::optional<std::uint64_t> fetches_since) {
    diag("could not paste", error);
    auto& shared = *context.shared;
    const std::uint64_t generation = shared.clipboard_generation.fetch_add(1) + 1;
    std::lock_guard guard(shared.clipboard_lock);
    // After the exit's restore the person's content stays; the words are
    // still in the tray's copy until the program is gone.
    if (shared.ended.load()) return error;
    const std::uint64_t fetches = fetches_since.value_or(context.clipboard->text_fetches());
    if (context.clipboard->write_text(text, false)) {
        shared.untaken = ClipboardShared::UntakenWords{generation, text, fetches};
    }
    return error;
}

namespace {

// The first half of a delivery: the clipboard saved and the words put on,
// then the short wait before the keys. Runs while no other paste is under way.
std::expected<PasteFollowUp, std::string> put_words_on(std::string_view words, bool copy_to_clipboard,
                                                       const PasteContext& context) {
    auto& shared = *context.shared;
    platform::ClipboardContent saved;
    std::optional<std::string> untaken_before;
    {
        std::lock_guard guard(shared.clipboard_lock);
        const std::uint64_t now = shared.clipboard_generation.load();
        // An earlier delivery's words are still on, waiting for its restore:
        // what the person had is what that restore holds, not those words.
        auto carried = take_pending_restore(context, now);
        // Words nobody took, still there as we left them: the person was
        // told to paste them, so they are not the person's content to save
        // over but words to keep with these. Once the focused application
        // has fetched them the person has pasted them: they are the
        // person's content then, and going in again would double them.
        if (auto untaken = std::exchange(shared.untaken, std::nullopt);
            untaken && untaken->generation == now && context.clipboard->holds_own_write() &&
            context.clipboard->text_fetches() <= untaken->fetches) {
            untaken_before = std::move(untaken->text);
        }
        if (carried) {
            saved = std::move(*carried);
        } else if (auto read = context.clipboard->read()) {
            // An unreadable clipboard saves nothing; the restore then empties it.
            saved = std::move(*read);
        }
    }
    if (auto* text = std::get_if<std::string>(&saved)) {
        if (auto nul = text->find('\0'); nul != std::string::npos) text->resize(nul);
    }
    if (context.delivery_begun) context.delivery_begun(untaken_before.value_or(""));
    mark(context, "clipboards saved");

    const std::uint64_t generation = shared.clipboard_generation.fetch_add(1) + 1;
    std::string text(words);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    // What the person is told to paste when these words go nowhere: the
    // words nobody took before, then these.
    std::string left = untaken_before ? *untaken_before + " " + text : text;

    std::expected<void, std::string> written = std::unexpected(kProgramEnding);
    {
        std::lock_guard guard(shared.clipboard_lock);
        // Past the exit's restore nothing of ours goes over the person's content.
        if (!shared.ended.load()) written = context.clipboard->write_text(text, !copy_to_clipboard);
        // Words the setting keeps on the clipboard have nothing to restore.
        if (written && !copy_to_clipboard) {
            shared.pending_restore = ClipboardShared::PendingRestore{generation, std::move(saved), untaken_before};
        }
    }
    if (!written) return std::unexpected(paste_failed(left, written.error(), context));
    mark(context, "words on the clipboard");

    context.clock->sleep_for(context.timing.before_keys);
    const bool space = text.size() < words.size();
    return PasteFollowUp{
        .text = std::move(text),
        .left = std::move(left),
        .space = space,
        .fetches_before = 0,
        .generation = generation,
    };
}

// The second half: the paste keys, once every key of the shortcut is up.
std::expected<PasteFollowUp, std::string> press_keys_when_up(PasteFollowUp follow_up, const PasteContext& context) {
    auto& shared = *context.shared;
    const std::uint64_t generation = follow_up.generation;
    if (!wait_for_keys_up(context)) {
        drop_pending_restore(shared, generation);
        return std::unexpected(paste_failed(follow_up.left, kShortcutHeld, context));
    }
    if (shared.ended.load()) {
        drop_pending_restore(shared, generation);
        return std::unexpected(paste_failed(follow_up.left, kProgramEnding, context));
    }
    // A clipboard manager may fetch the words as soon as they are on; only
    // fetches after the keys are the paste.
    follow_up.fetches_before = context.clipboard->text_fetches();
    if (auto keys = press_paste_keys(*context.keyboard); !keys) {
        drop_pending_restore(shared, generation);
        return std::unexpected(paste_failed(follow_up.left, keys.error(), context));
    }
    mark(context, "paste keys pressed");
    return follow_up;
}

// Tells `keys_done`, where there is one, whether the paste keys went out.
template <typename T>
void tell_keys_done(const PasteContext& context, const std::expected<T, std::string>& keys) {
    if (!context.keys_done) return;
    if (keys) {
        context.keys_done({});
    } else {
        context.keys_done(std::unexpected(keys.error()));
    }
}

enum class Ran { keys_pressed, waiting_for_keys };

// One delivery. Runs while no other paste is under way. When the keys went
// out, the rest of the paste goes on through `start_restore`. On the
// caller's thread (`own_thread` false) a key of the shortcut still down hands
// the wait for it, and all that follows, to a thread of its own, which tells
// `keys_done` and passes on to the next delivery.
std::expected<Ran, std::string> run_delivery(std::string_view words, bool copy_to_clipboard,
                                             const PasteContext& context, bool own_thread) {
    auto on = put_words_on(words, copy_to_clipboard, context);
    if (!on) return std::unexpected(std::move(on.error()));
    const bool held = context.shortcut_keys_down && context.shortcut_keys_down().value_or(false);
    if (!own_thread && held) {
        context.start_restore([follow_up = std::move(*on), context]() mutable {
            auto keys = press_keys_when_up(std::move(follow_up), context);
            tell_keys_done(context, keys);
            if (!keys) {
                pass_on(context.shared);
                return;
            }
            finish_paste(std::move(*keys), context);
        });
        return Ran::waiting_for_keys;
    }
    auto keys = press_keys_when_up(std::move(*on), context);
    if (!keys) return std::unexpected(std::move(keys.error()));
    context.start_restore(
        [follow_up = std::move(*keys), context]() mutable { finish_paste(std::move(follow_up), context); });
    return Ran::keys_pressed;
}

}  // namespace

std::expected<Delivery, std::string> deliver_words(std::string_view words, bool copy_to_clipboard,
                                                   const PasteContext& context) {
    auto& shared = *context.shared;
    {
        std::lock_guard guard(shared.paste_lock);
        if (shared.paste_under_way) {
            // New words on the clipboard before a slow application fetched
            // the earlier ones would be pasted in their place: these follow
            // that paste on its thread, and the caller goes on at once.
            PasteContext later = context;
            later.shared.reset();
            shared.waiting_deliveries.emplace_back(
                [words = std::string(words), copy_to_clipboard,
                 later = std::move(later)](std::shared_ptr<ClipboardShared> running) mutable {
                    later.shared = std::move(running);
                    auto ran = run_delivery(words, copy_to_clipboard, later, true);
                    tell_keys_done(later, ran);
                    return ran.has_value();
                });
            return Delivery::queued;
        }
        shared.paste_under_way = true;
    }
    auto ran = run_delivery(words, copy_to_clipboard, context, false);
    // Held keys: `keys_done` is told on the paste's thread once they are up.
    if (ran && *ran == Ran::waiting_for_keys) return Delivery::waiting_for_keys;
    tell_keys_done(context, ran);
    if (!ran) {
        pass_on(context.shared);
        return std::unexpected(std::move(ran.error()));
    }
    return Delivery::keys_pressed;
}

void restore_clipboard_now(const PasteContext& context, Clock::duration limit) {
    wait_for_paste_in_flight(context, limit);
    auto& shared = *context.shared;
    std::deque<std::move_only_function<bool(std::shared_ptr<ClipboardShared>)>> dropped;
    {
        std::lock_guard guard(shared.paste_lock);
        dropped.swap(shared.waiting_deliveries);
    }
    // Their turn would come after the program has gone.
    for (std::size_t i = 0; i < dropped.size(); ++i) {
        diag("could not paste", "the program ended while the words waited for an earlier paste");
    }
    dropped.clear();
    std::lock_guard guard(shared.clipboard_lock);
    // A paste still under way past the limit (an application that has not
    // fetched, keys still held) must not write its words over what is put
    // back now, while it is handed to a clipboard manager.
    shared.ended.store(true);
    put_back_pending(context, shared.clipboard_generation.load());
}

}  // namespace orlavine::desktop
