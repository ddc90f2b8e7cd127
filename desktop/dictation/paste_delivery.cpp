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
// grab; keys sent meanwhile would never reach the focused application.
void wait_for_keys_up(const PasteContext& context) {
    if (context.wait_for_shortcut_release) context.wait_for_shortcut_release(context.timing.longest_key_hold);
}

// An earlier delivery's paste still under way is let finish, at most as long
// as it can take: its application may not have fetched the words yet, and
// new words on the clipboard would be pasted in their place.
void wait_for_earlier_paste(const PasteContext& context) {
    auto& clock = *context.clock;
    const auto& timing = context.timing;
    const auto give_up_at =
        clock.now() + timing.longest_paste + timing.before_space + timing.longest_key_hold;
    for (;;) {
        auto now = clock.now();
        if (context.shared->paste_in_flight.load() == 0 || now >= give_up_at) return;
        clock.sleep_for(std::min(timing.paste_poll, give_up_at - now));
    }
}

// Under the lock: the delivery of that counter value will not restore.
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
    context.wait_for_shortcut_release = [](Clock::duration limit) { (void)wait_for_shortcut_release(limit); };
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

std::string paste_failed(const std::string& text, const std::string& error, const PasteContext& context) {
    diag("could not paste", error);
    (void)set_clipboard_text(text, context);
    return error;
}

std::expected<void, std::string> deliver_words(std::string_view words, bool copy_to_clipboard,
                                               const PasteContext& context) {
    auto& shared = *context.shared;
    wait_for_earlier_paste(context);

    platform::ClipboardContent saved;
    {
        std::lock_guard guard(shared.clipboard_lock);
        // An earlier delivery's words are still on, waiting for its restore:
        // what the person had is what that restore holds, not those words.
        auto pending = std::exchange(shared.pending_restore, std::nullopt);
        if (pending && pending->generation == shared.clipboard_generation.load() &&
            context.clipboard->holds_own_write()) {
            saved = std::move(pending->saved);
        } else if (auto read = context.clipboard->read()) {
            // An unreadable clipboard saves nothing; the restore then empties it.
            saved = std::move(*read);
        }
    }
    if (auto* text = std::get_if<std::string>(&saved)) {
        if (auto nul = text->find('\0'); nul != std::string::npos) text->resize(nul);
    }
    mark(context, "clipboards saved");

    const std::uint64_t generation = shared.clipboard_generation.fetch_add(1) + 1;
    std::string text(words);
    while (!text.empty() && text.back() == ' ') text.pop_back();

    std::expected<void, std::string> written;
    {
        std::lock_guard guard(shared.clipboard_lock);
        written = context.clipboard->write_text(text, !copy_to_clipboard);
        if (written && !copy_to_clipboard) shared.pending_restore = ClipboardShared::PendingRestore{generation, saved};
    }
    if (!written) return std::unexpected(paste_failed(text, written.error(), context));
    mark(context, "words on the clipboard");

    context.clock->sleep_for(context.timing.before_keys);
    wait_for_keys_up(context);
    // A clipboard manager may fetch the words as soon as they are on; only
    // fetches after the keys are the paste.
    const std::uint64_t fetches_before = context.clipboard->text_fetches();
    if (auto keys = press_paste_keys(*context.keyboard); !keys) {
        drop_pending_restore(shared, generation);
        return std::unexpected(paste_failed(text, keys.error(), context));
    }
    mark(context, "paste keys pressed");

    shared.paste_in_flight.store(generation);
    PasteFollowUp follow_up{
        .text = text,
        .space = text.size() < words.size(),
        .fetches_before = fetches_before,
        .job = RestoreJob{std::move(saved), generation, copy_to_clipboard, {}},
    };
    context.start_restore(
        [follow_up = std::move(follow_up), context]() mutable { finish_paste(std::move(follow_up), context); });
    return {};
}

void finish_paste(PasteFollowUp follow_up, const PasteContext& context) {
    auto& shared = *context.shared;
    const std::uint64_t generation = follow_up.job.generation;
    auto done = [&] {
        auto expected = generation;
        shared.paste_in_flight.compare_exchange_strong(expected, 0);
    };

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
                (void)paste_failed(follow_up.text, kPasteNotTaken, context);
                if (context.paste_not_taken) context.paste_not_taken();
            }
            done();
            return;
        case PasteTaken::Kind::taken:
            break;
    }

    if (follow_up.space) {
        sleep_until(*context.clock, taken.at + context.timing.before_space);
        wait_for_keys_up(context);
        if (auto space = click_space(*context.keyboard); !space) diag("space after the words", space.error());
    }
    done();
    follow_up.job.restore_at = taken.at + context.timing.before_restore;
    restore_clipboard_later(follow_up.job, context);
}

void restore_clipboard_now(const PasteContext& context, Clock::duration limit) {
    auto& shared = *context.shared;
    auto& clock = *context.clock;
    const auto give_up_at = clock.now() + limit;
    while (shared.paste_in_flight.load() != 0 && clock.now() < give_up_at) {
        clock.sleep_for(std::min(context.timing.paste_poll, give_up_at - clock.now()));
    }
    std::lock_guard guard(shared.clipboard_lock);
    auto pending = std::exchange(shared.pending_restore, std::nullopt);
    if (!pending || pending->generation != shared.clipboard_generation.load()) return;
    if (!context.clipboard->holds_own_write()) return;
    put_back(pending->saved, context);
}

void restore_clipboard_later(const RestoreJob& job, const PasteContext& context) {
    auto& shared = *context.shared;
    sleep_until(*context.clock, job.restore_at);
    // Another write of the program came in between: a later delivery, the
    // tray's copy, a failed paste.
    if (shared.clipboard_generation.load() != job.generation) return;

    std::lock_guard guard(shared.clipboard_lock);
    if (job.copy_to_clipboard) return;
    // A later delivery carried the saved content over, or the exit put it
    // back already.
    if (!shared.pending_restore || shared.pending_restore->generation != job.generation) return;
    shared.pending_restore.reset();
    // Checked again under the lock: a writer that raised the counter after
    // the first look may already have written and let go of the lock.
    if (shared.clipboard_generation.load() != job.generation) return;
    // Someone copied since the words went on: what they copied stays.
    if (!context.clipboard->holds_own_write()) return;
    put_back(job.saved, context);
}

}  // namespace orlavine::desktop
