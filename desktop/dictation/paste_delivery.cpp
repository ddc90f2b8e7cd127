#include "desktop/dictation/paste_delivery.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/lib/diag.h"
#include "core/lib/spawn.h"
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

    platform::ClipboardContent saved;
    {
        std::lock_guard guard(shared.clipboard_lock);
        // An unreadable clipboard saves nothing; the restore then empties it.
        if (auto read = context.clipboard->read()) saved = std::move(*read);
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
    }
    if (!written) return std::unexpected(paste_failed(text, written.error(), context));
    mark(context, "words on the clipboard");

    context.clock->sleep_for(context.timing.before_keys);
    // A clipboard manager may fetch the words as soon as they are on; only
    // fetches after the keys are the paste.
    const std::uint64_t fetches_before = context.clipboard->text_fetches();
    if (auto keys = press_paste_keys(*context.keyboard); !keys) {
        return std::unexpected(paste_failed(text, keys.error(), context));
    }
    mark(context, "paste keys pressed");

    auto taken = wait_for_paste(context, generation, fetches_before);
    RestoreJob job{std::move(saved), generation, copy_to_clipboard, taken.at + context.timing.before_restore};
    switch (taken.kind) {
        case PasteTaken::Kind::superseded:
            return {};
        case PasteTaken::Kind::not_taken:
            // The words are not left hanging on the clipboard in place of
            // the person's content; the tray can copy them again.
            diag("could not paste", kPasteNotTaken);
            job.restore_at = taken.at;
            restore_clipboard_later(job, context);
            return std::unexpected(std::string(kPasteNotTaken));
        case PasteTaken::Kind::taken:
            break;
    }

    if (text.size() < words.size()) {
        sleep_until(*context.clock, taken.at + context.timing.before_space);
        if (auto space = click_space(*context.keyboard); !space) diag("space after the words", space.error());
    }

    context.start_restore([job = std::move(job), context] { restore_clipboard_later(job, context); });
    return {};
}

void restore_clipboard_later(const RestoreJob& job, const PasteContext& context) {
    auto& shared = *context.shared;
    sleep_until(*context.clock, job.restore_at);
    // Another write of the program came in between: a later delivery, the
    // tray's copy, a failed paste.
    if (shared.clipboard_generation.load() != job.generation) return;

    std::lock_guard guard(shared.clipboard_lock);
    if (job.copy_to_clipboard) return;
    // Checked again under the lock: a writer that raised the counter after
    // the first look may already have written and let go of the lock.
    if (shared.clipboard_generation.load() != job.generation) return;
    // Someone copied since the words went on: what they copied stays.
    if (!context.clipboard->holds_own_write()) return;

    // Failures of the restore are dropped without a word.
    std::visit(
        [&](const auto& saved) {
            using T = std::decay_t<decltype(saved)>;
            if constexpr (std::is_same_v<T, std::string>) {
                (void)context.clipboard->write_text(saved, false);
            } else if constexpr (std::is_same_v<T, platform::ClipboardImage>) {
                (void)context.clipboard->write_image(saved);
            } else {
                (void)context.clipboard->clear();
            }
        },
        job.saved);
}

}  // namespace orlavine::desktop
