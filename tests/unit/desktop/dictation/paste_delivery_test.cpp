// The paste delivery against a fake clipboard, keyboard and clock. What a
// paste does after its keys (the wait for the application, the Space, the
// restore) is caught instead of started on a thread, so a test decides what
// happens before it runs. Unless a test says otherwise, the focused
// application takes the words the moment the paste keys go down.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/dictation/paste_delivery.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_keyboard.h"
#include "platform/fake/fake_paste_target.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardContent;
using platform::ClipboardImage;
using platform::SynthKey;
using platform::fake::FakeClipboard;
using platform::fake::FakeClock;
using platform::fake::FakeKeyboard;
using platform::fake::play_paste_target;
using Op = FakeClipboard::Op;
using Event = FakeKeyboard::Event;

class PasteDeliveryTest : public testing::Test {
protected:
    PasteDeliveryTest() {
        clipboard.set_clock(&clock);
        keyboard.set_clock(&clock);
        context.clipboard = &clipboard;
        context.keyboard = &keyboard;
        context.clock = &clock;
        context.shared = std::make_shared<ClipboardShared>();
        context.timing_mark = [this](std::string_view label) { marks.emplace_back(label); };
        context.start_restore = [this](std::function<void()> job) { restores.push_back(std::move(job)); };
        context.paste_not_taken = [this] { ++not_taken_told; };
        play_paste_target(keyboard, clipboard, 0ms);
        start = clock.now();
    }

    // Runs the restores caught so far, oldest first.
    void run_restores() {
        auto jobs = std::move(restores);
        restores.clear();
        for (auto& job : jobs) job();
    }
    Clock::duration since_start(Clock::time_point at) const { return at - start; }

    // Runs the caught pastes, doing `act` once inside the first one's wait
    // before its restore (380 ms, after its Space); false when no such wait came.
    bool run_restores_acting_before_a_restore(const std::function<void()>& act) {
        bool acted = false;
        clock.on_sleep([&](Clock::duration slept) {
            if (acted || slept != 380ms) return;
            acted = true;
            act();
        });
        run_restores();
        clock.on_sleep(nullptr);
        return acted;
    }

    FakeClock clock;
    FakeClipboard clipboard;
    FakeKeyboard keyboard;
    PasteContext context;
    std::vector<std::string> marks;
    std::vector<std::function<void()>> restores;
    int not_taken_told = 0;
    Clock::time_point start;
};

std::optional<Clock::duration> first_space_at(const FakeKeyboard& keyboard, Clock::time_point start) {
    for (const auto& e : keyboard.events()) {
        if (e.key == SynthKey::space && e.down) return e.at - start;
    }
    return std::nullopt;
}

TEST_F(PasteDeliveryTest, PastesTypesSpaceAndRestoresInOrderAndOnTime) {
    clipboard.copy_by_other_program(std::string("before"));

    ASSERT_TRUE(deliver_words("hello world ", false, context));

    // The words went on without the trailing space, marked out of history.
    auto calls = clipboard.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, Op::read);
    EXPECT_EQ(calls[1].op, Op::write_text);
    EXPECT_EQ(calls[1].content, ClipboardContent(std::string("hello world")));
    EXPECT_TRUE(calls[1].keep_out_of_history);
    EXPECT_EQ(since_start(calls[1].at), 0ms);

    EXPECT_EQ(marks, (std::vector<std::string>{"clipboards saved", "words on the clipboard", "paste keys pressed"}));
    ASSERT_EQ(restores.size(), 1u);
    // The rest of the paste: the Space and, timed from the moment the
    // application took the words, the restore.
    run_restores();

    const auto t = [&](auto d) { return start + d; };
    EXPECT_EQ(keyboard.events(), (std::vector<Event>{
                                     {SynthKey::control, true, t(30ms)},
                                     {SynthKey::v, true, t(30ms)},
                                     {SynthKey::v, false, t(30ms)},
                                     {SynthKey::control, false, t(30ms)},
                                     {SynthKey::space, true, t(50ms)},
                                     {SynthKey::space, false, t(50ms)},
                                 }));
    calls = clipboard.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].op, Op::write_text);
    EXPECT_EQ(calls[2].content, ClipboardContent(std::string("before")));
    EXPECT_FALSE(calls[2].keep_out_of_history);
    EXPECT_EQ(since_start(calls[2].at), 430ms);
    EXPECT_EQ(clock.sleeps(), (std::vector<Clock::duration>{30ms, 20ms, 380ms}));
}

// When the focused application takes the words decides when the Space goes
// and when the earlier content returns.
struct PasteTakenCase {
    const char* name;
    std::optional<Clock::duration> takes_after;  // after the paste keys; none: never
    bool copy_to_clipboard;
    bool tray_copy_after_keys;  // another clipboard write of the program while waiting
    bool taken;
    std::optional<Clock::duration> space_at;    // from the start
    std::optional<Clock::duration> restore_at;  // from the start
    ClipboardContent after;
};

class PasteTakenTest : public PasteDeliveryTest, public testing::WithParamInterface<PasteTakenCase> {};

TEST_P(PasteTakenTest, SpaceAndRestoreFollowThePaste) {
    const auto& c = GetParam();
    context.timing.paste_poll = 1ms;
    clipboard.copy_by_other_program(std::string("before"));
    keyboard.on_event([&](const FakeKeyboard::Event& event) {
        if (event.key != SynthKey::v || !event.down) return;
        if (c.takes_after) clipboard.fetch_text_at(event.at + *c.takes_after);
        if (c.tray_copy_after_keys) {
            EXPECT_TRUE(set_clipboard_text("from the tray", context));
        }
    });

    testing::internal::CaptureStderr();
    auto result = deliver_words("said words ", c.copy_to_clipboard, context);
    EXPECT_TRUE(result) << "the keys went out";
    run_restores();
    auto err = testing::internal::GetCapturedStderr();

    if (c.taken) {
        EXPECT_EQ(err, "");
        EXPECT_EQ(not_taken_told, 0);
    } else {
        EXPECT_EQ(err, std::string("[orlavine] could not paste: ") + kPasteNotTaken + "\n");
        EXPECT_EQ(not_taken_told, 1);
        EXPECT_FALSE(clipboard.kept_out_of_history()) << "left as an ordinary entry";
    }
    EXPECT_EQ(first_space_at(keyboard, start), c.space_at);

    auto calls = clipboard.calls();
    std::optional<Clock::duration> restore_at;
    for (std::size_t i = 2; i < calls.size(); ++i) {
        if (calls[i].content == ClipboardContent(std::string("before"))) restore_at = since_start(calls[i].at);
    }
    EXPECT_EQ(restore_at, c.restore_at);
    EXPECT_EQ(clipboard.content(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, PasteTakenTest,
    testing::Values(
        PasteTakenCase{"prompt", 0ms, false, false, true, 50ms, 430ms, std::string("before")},
        PasteTakenCase{"early", 5ms, false, false, true, 55ms, 435ms, std::string("before")},
        PasteTakenCase{"late", 1500ms, false, false, true, 1550ms, 1930ms, std::string("before")},
        // No Space into an application that took nothing, and no restore:
        // the words stay for the person to paste, as the notice says.
        PasteTakenCase{"never", std::nullopt, false, false, false, std::nullopt, std::nullopt,
                       std::string("said words")},
        PasteTakenCase{"never_with_copy_kept", std::nullopt, true, false, false, std::nullopt, std::nullopt,
                       std::string("said words")},
        // The newer write owns the clipboard: this delivery neither types
        // after it nor puts anything back over it.
        PasteTakenCase{"tray_copy_meanwhile", 100ms, false, true, true, std::nullopt, std::nullopt,
                       std::string("from the tray")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PasteDeliveryTest, AFetchBeforeTheKeysIsNotThePaste) {
    // A clipboard manager that copies every new entry at once.
    clipboard.fetch_text_at(start);
    play_paste_target(keyboard, clipboard, 700ms);
    context.timing.paste_poll = 1ms;
    ASSERT_TRUE(deliver_words("hello ", false, context));
    run_restores();
    EXPECT_EQ(first_space_at(keyboard, start), 750ms);
}

TEST_F(PasteDeliveryTest, CopyToClipboardKeepsTheWordsAsAnOrdinaryEntry) {
    clipboard.copy_by_other_program(std::string("before"));

    ASSERT_TRUE(deliver_words("hello  ", true, context));
    run_restores();

    EXPECT_EQ(clipboard.content(), ClipboardContent(std::string("hello")));
    EXPECT_FALSE(clipboard.kept_out_of_history());
    auto calls = clipboard.calls();
    ASSERT_EQ(calls.size(), 2u);  // the read and the words; no restore write
    EXPECT_FALSE(calls[1].keep_out_of_history);
    EXPECT_THAT(keyboard.events(), testing::Contains(testing::Field(&Event::key, SynthKey::space)));
}

TEST_F(PasteDeliveryTest, WordsWithoutTrailingSpaceTypeNoSpace) {
    ASSERT_TRUE(deliver_words("hello", false, context));
    EXPECT_THAT(keyboard.events(), testing::Not(testing::Contains(testing::Field(&Event::key, SynthKey::space))));
    EXPECT_EQ(clock.sleeps(), (std::vector<Clock::duration>{30ms}));
}

struct RestoreCase {
    const char* name;
    ClipboardContent before;
    bool read_fails;
    Op restore_op;
    ClipboardContent after;
};

class RestoreTest : public PasteDeliveryTest, public testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreTest, PutsBackWhatWasSaved) {
    const auto& c = GetParam();
    clipboard.copy_by_other_program(c.before);
    if (c.read_fails) clipboard.fail_next(Op::read, "no answer");

    ASSERT_TRUE(deliver_words("words ", false, context));
    run_restores();

    auto calls = clipboard.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].op, c.restore_op);
    EXPECT_EQ(clipboard.content(), c.after);
    EXPECT_FALSE(clipboard.kept_out_of_history());
}

INSTANTIATE_TEST_SUITE_P(
    Contents, RestoreTest,
    testing::Values(
        RestoreCase{"text", std::string("earlier"), false, Op::write_text, std::string("earlier")},
        RestoreCase{"text_cut_at_nul", std::string("ear\0lier", 8), false, Op::write_text, std::string("ear")},
        RestoreCase{"image", ClipboardImage{"\x89PNG\r\n\x1a\nbytes"}, false, Op::write_image,
                    ClipboardImage{"\x89PNG\r\n\x1a\nbytes"}},
        RestoreCase{"empty_is_cleared", std::monostate{}, false, Op::clear, std::monostate{}},
        RestoreCase{"unreadable_is_cleared", std::string("secret"), true, Op::clear, std::monostate{}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PasteDeliveryTest, ProgramWriteWithinTheWaitCancelsTheRestore) {
    clipboard.copy_by_other_program(std::string("before"));
    ASSERT_TRUE(deliver_words("first ", false, context));

    ASSERT_TRUE(set_clipboard_text("copied from the tray", context));
    run_restores();

    EXPECT_EQ(clipboard.content(), ClipboardContent(std::string("copied from the tray")));
    EXPECT_EQ(clipboard.calls().back().op, Op::write_text);
    EXPECT_FALSE(clipboard.calls().back().keep_out_of_history);
}

// A second delivery within the first one's 400 ms finds the first one's
// words on the clipboard; what it must put back is what the person had.
TEST_F(PasteDeliveryTest, ADeliveryBeforeTheEarlierRestoreCarriesThePersonsContent) {
    clipboard.copy_by_other_program(std::string("before"));
    ASSERT_TRUE(deliver_words("first ", false, context));
    // The first paste, with the second delivery inside its wait.
    ASSERT_TRUE(run_restores_acting_before_a_restore([&] { ASSERT_TRUE(deliver_words("second ", false, context)); }));
    EXPECT_EQ(clipboard.content(), ClipboardContent(std::string("second"))) << "the first restore stood aside";
    run_restores();

    EXPECT_EQ(clipboard.content(), ClipboardContent(std::string("before")));
    for (const auto& call : clipboard.calls()) {
        if (call.op == Op::write_text && call.content == ClipboardContent(std::string("first"))) {
            EXPECT_TRUE(call.keep_out_of_history) << "the first words were put back as an entry of their own";
        }
    }
}

// An application slow to take the first words must get those words, not the
// second ones; and the caller of the second delivery (the result handler,
// with the controller waiting on it) must not wait for the first paste.
TEST_F(PasteDeliveryTest, ALaterDeliveryQueuesBehindAPasteStillUnderWay) {
    play_paste_target(keyboard, clipboard, 1500ms);
    context.timing.paste_poll = 1ms;
    std::vector<std::string> keys_done;
    context.keys_done = [&](const std::expected<void, std::string>& keys) {
        keys_done.push_back(keys ? "pressed" : keys.error());
    };
    clipboard.copy_by_other_program(std::string("before"));
    ASSERT_TRUE(deliver_words("first ", false, context));
    ASSERT_EQ(restores.size(), 1u);

    auto second = deliver_words("second ", false, context);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, Delivery::queued);
    EXPECT_EQ(since_start(clock.now()), 30ms) << "the second delivery waited in its caller";
    EXPECT_EQ(keys_done, std::vector<std::string>{"pressed"}) << "told of the second keys before they went";
    EXPECT_EQ(clipboard.content(), ClipboardContent(std::string("first")));

    // The first paste ends (taken at 1530 ms, spaced), and the second
    // delivery follows it on its thread.
    run_restores();
    EXPECT_EQ(keys_done, (std::vector<std::string>{"pressed", "pressed"}));
    Clock::time_point second_written{};
    for (const auto& call : clipboard.calls()) {
        if (call.op == Op::write_text && call.content == ClipboardContent(std::string("second"))) {
            second_written = call.at;
        }
    }
    EXPECT_GE(since_start(second_written), 1550ms) << "written before the first words were taken and spaced";
    ASSERT_EQ(restores.size(), 1u) << "the second paste goes on on a thread of its own";
    run_restores();
    std::vector<Clock::duration> spaces;
    for (const auto& e : keyboard.events())
        if (e.key == SynthKey::space && e.down) spaces.push_back(since_start(e.at));
    EXPECT_EQ(spaces, (std::vector<Clock::duration>{1550ms, 3100ms}));
    EXPECT_EQ(clipboard.content(), ClipboardContent(std::string("before")));

    // Nothing under way: the next delivery runs at once again.
    auto third = deliver_words("third ", false, context);
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, Delivery::keys_pressed);
}

// Words a paste left on the clipboard because nobody took them were promised
// to the person ("Your words are copied / Press Ctrl+V"). The next delivery
// must not save them as the person's content and drop them.
struct UntakenCase {
    const char* name;
    // The second delivery comes while the first still waits for its
    // application; otherwise after the first was given up.
    bool queued;
    bool second_taken;
    // Between the two pastes (not queued only).
    std::optional<std::string> person_copies;
    bool tray_copies;
    std::string begun_with;  // the earlier untaken words the second delivery was told of
    ClipboardContent after;
    int not_taken_told;
    // The focused application fetches the first words this long after their
    // paste keys, past the wait for it: the person pasted them, as the
    // notice said, or a busy field took them just too late (not queued only).
    std::optional<Clock::duration> first_fetched_after = std::nullopt;
};

class UntakenWordsTest : public PasteDeliveryTest, public testing::WithParamInterface<UntakenCase> {};

TEST_P(UntakenWordsTest, StayWithTheNextDeliverysWords) {
    const auto& c = GetParam();
    context.timing.paste_poll = 1ms;
    std::vector<std::string> begun;
    context.delivery_begun = [&](const std::string& untaken_before) { begun.push_back(untaken_before); };
    clipboard.copy_by_other_program(std::string("before"));
    play_paste_target(keyboard, clipboard, c.first_fetched_after);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(deliver_words("First dictation. ", false, context));
    if (!c.queued) {
        run_restores();
        clock.advance(5s);
        if (c.person_copies) clipboard.copy_by_other_program(*c.person_copies);
        if (c.tray_copies) {
            ASSERT_TRUE(set_clipboard_text("from the tray", context));
        }
    }
    play_paste_target(keyboard, clipboard, c.second_taken ? std::optional<Clock::duration>(0ms) : std::nullopt);
    ASSERT_TRUE(deliver_words("Second dictation. ", false, context));
    // Queued, the second delivery runs once the first paste is given up.
    run_restores();
    run_restores();
    (void)testing::internal::GetCapturedStderr();

    EXPECT_EQ(begun, (std::vector<std::string>{"", c.begun_with}));
    EXPECT_EQ(clipboard.content(), c.after);
    EXPECT_FALSE(clipboard.kept_out_of_history());
    EXPECT_EQ(not_taken_told, c.not_taken_told);
}

INSTANTIATE_TEST_SUITE_P(
    Pastes, UntakenWordsTest,
    testing::Values(
        // Both notices stay true: Ctrl+V pastes both dictations.
        UntakenCase{"neither_taken", true, false, std::nullopt, false, "First dictation.",
                    std::string("First dictation. Second dictation."), 2},
        UntakenCase{"neither_taken_one_after_the_other", false, false, std::nullopt, false, "First dictation.",
                    std::string("First dictation. Second dictation."), 2},
        // The restore puts back what the first notice promised.
        UntakenCase{"second_taken", true, true, std::nullopt, false, "First dictation.",
                    std::string("First dictation."), 1},
        // What the person copied is theirs, not words to keep.
        UntakenCase{"person_copied_between", false, false, std::string("copied"), false, "",
                    std::string("Second dictation."), 2},
        UntakenCase{"person_copied_between_second_taken", false, true, std::string("copied"), false, "",
                    std::string("copied"), 1},
        // The person chose the tray's copy: that is their content now.
        UntakenCase{"tray_copied_between_second_taken", false, true, std::nullopt, true, "",
                    std::string("from the tray"), 1},
        // Words the person pasted are theirs: they go in once, and the next
        // delivery saves and puts them back like anything the person copied.
        UntakenCase{"pasted_late_second_taken", false, true, std::nullopt, false, "",
                    std::string("First dictation."), 1, 4s},
        UntakenCase{"pasted_late_second_not_taken", false, false, std::nullopt, false, "",
                    std::string("Second dictation."), 2, 4s},
        // A busy field that takes them a moment after the wait gave up.
        UntakenCase{"taken_just_past_the_wait", false, true, std::nullopt, false, "",
                    std::string("First dictation."), 1, 3000ms + 500us}),
    [](const auto& info) { return std::string(info.param.name); });

// Untaken words put back by a taken paste's restore are still the person's
// to paste: a third paste nobody takes keeps them too.
TEST_F(PasteDeliveryTest, UntakenWordsPutBackByARestoreStayWithLaterWords) {
    clipboard.copy_by_other_program(std::string("before"));
    play_paste_target(keyboard, clipboard, std::nullopt);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(deliver_words("one ", false, context));
    run_restores();
    play_paste_target(keyboard, clipboard, 0ms);
    ASSERT_TRUE(deliver_words("two ", false, context));
    run_restores();
    EXPECT_EQ(clipboard.content(), ClipboardContent(std::string("one")));
    play_paste_target(keyboard, clipboard, std::nullopt);
    ASSERT_TRUE(deliver_words("three ", false, context));
    run_restores();
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(clipboard.content(), ClipboardContent(std::string("one three")));
}

// When a key of the shortcut is down, by the keyboard's own state, over
// spans of time from the delivery's start.
struct KeysHeld {
    const char* name;
    std::vector<std::pair<Clock::duration, Clock::duration>> down;  // [from, to)
    bool unreadable = false;
    // Whether the delivery handed the wait for the keys to the paste's own
    // thread, leaving its caller free at once.
    bool waits_on_its_own = false;
    // What follows: the paste keys and the Space (none: not sent), the
    // delivery's error, standard error, and the clipboard at the end.
    std::optional<Clock::duration> keys_at;
    std::optional<Clock::duration> space_at;
    std::optional<std::string> error;
    std::string stderr_text;
    std::string clipboard_after;
};

class KeysHeldTest : public PasteDeliveryTest, public testing::WithParamInterface<KeysHeld> {};

TEST_P(KeysHeldTest, KeysAndSpaceWaitForEveryKeyOfTheShortcutToBeUp) {
    const auto& c = GetParam();
    clipboard.copy_by_other_program(std::string("before"));
    context.shortcut_keys_down = [&]() -> std::optional<bool> {
        if (c.unreadable) return std::nullopt;
        const auto t = clock.now() - start;
        for (const auto& [from, to] : c.down)
            if (t >= from && t < to) return true;
        return false;
    };

    std::vector<std::expected<void, std::string>> told;
    context.keys_done = [&](const std::expected<void, std::string>& keys) { told.push_back(keys); };

    testing::internal::CaptureStderr();
    auto result = deliver_words("held ", false, context);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.waits_on_its_own ? Delivery::waiting_for_keys : Delivery::keys_pressed);
    EXPECT_EQ(since_start(clock.now()), 30ms) << "the delivery's caller waited for the keys";
    run_restores();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);

    ASSERT_EQ(told.size(), 1u);
    if (c.error) {
        ASSERT_FALSE(told[0]);
        EXPECT_EQ(told[0].error(), *c.error);
        EXPECT_TRUE(restores.empty());
    } else {
        EXPECT_TRUE(told[0]);
    }
    std::optional<Clock::duration> keys_at;
    for (const auto& e : keyboard.events())
        if (e.key == SynthKey::control && e.down && !keys_at) keys_at = e.at - start;
    EXPECT_EQ(keys_at, c.keys_at);
    EXPECT_EQ(first_space_at(keyboard, start), c.space_at);
    EXPECT_TRUE(keyboard.held().empty());
    EXPECT_EQ(clipboard.content(), ClipboardContent(c.clipboard_after));
    // Words left for the person to paste are an ordinary entry.
    if (c.clipboard_after == "held") {
        EXPECT_FALSE(clipboard.kept_out_of_history());
    }
}

constexpr auto kForever = std::chrono::hours(1);

INSTANTIATE_TEST_SUITE_P(
    Keys, KeysHeldTest,
    testing::Values(
        KeysHeld{"none_down", {}, false, false, 30ms, 50ms, std::nullopt, "", "before"},
        // Let go while the delivery waits: the keys go once all are up.
        KeysHeld{"let_go_250ms_in", {{0ms, 250ms}}, false, true, 250ms, 270ms, std::nullopt, "", "before"},
        // Pressed again for the next recording as the Space is due.
        KeysHeld{"held_before_the_space", {{40ms, 1040ms}}, false, false, 30ms, 1040ms, std::nullopt, "", "before"},
        // Up at the last look before the bound.
        KeysHeld{"let_go_at_the_bound", {{0ms, 10030ms}}, false, true, 10030ms, 10050ms, std::nullopt, "",
                 "before"},
        // Held past it: a paste nobody takes, whose words stay for the person.
        KeysHeld{"held_past_the_bound", {{0ms, kForever}}, false, true, std::nullopt, std::nullopt, kShortcutHeld,
                 "[orlavine] could not paste: the keys of the shortcut were held down\n", "held"},
        KeysHeld{"held_past_the_bound_before_the_space", {{40ms, kForever}}, false, false, 30ms, std::nullopt,
                 std::nullopt, "[orlavine] space after the words: the keys of the shortcut were held down\n",
                 "before"},
        // A keyboard that cannot be read holds nothing up.
        KeysHeld{"unreadable", {{0ms, kForever}}, true, false, 30ms, 50ms, std::nullopt, "", "before"}),
    [](const auto& info) { return std::string(info.param.name); });

// At exit the person's content is put back at once instead of with the
// process gone; a paste still under way is let finish first.
TEST_F(PasteDeliveryTest, RestoreNowPutsThePersonsContentBackAtOnce) {
    clipboard.copy_by_other_program(std::string("before"));
    ASSERT_TRUE(deliver_words("words ", false, context));
    ASSERT_TRUE(run_restores_acting_before_a_restore([&] {
        restore_clipboard_now(context, 3s);
        EXPECT_EQ(clipboard.content(), ClipboardContent(std::string("before")));
    }));
    EXPECT_EQ(clipboard.calls().size(), 3u) << "the later restore put nothing back again";
}

TEST_F(PasteDeliveryTest, RestoreNowLeavesWhatWasCopiedMeanwhileAndKeptWords) {
    // Someone copied after the words went on.
    clipboard.copy_by_other_program(std::string("before"));
    ASSERT_TRUE(deliver_words("words ", false, context));
    clipboard.copy_by_other_program(std::string("copied meanwhile"));
    restore_clipboard_now(context, 0ms);
    EXPECT_EQ(clipboard.content(), ClipboardContent(std::string("copied meanwhile")));
    run_restores();

    // Words kept on the clipboard by the setting, in the next run.
    context.shared = std::make_shared<ClipboardShared>();
    ASSERT_TRUE(deliver_words("kept ", true, context));
    restore_clipboard_now(context, 0ms);
    EXPECT_EQ(clipboard.content(), ClipboardContent(std::string("kept")));
}

// At exit, deliveries queued behind a paste under way still go out when
// their turn comes within the bound; past it they are dropped, and the
// person's content is what stays.
TEST_F(PasteDeliveryTest, RestoreNowLetsQueuedDeliveriesEndWithinItsBound) {
    context.timing.paste_poll = 1ms;
    clipboard.copy_by_other_program(std::string("before"));
    play_paste_target(keyboard, clipboard, 500ms);
    ASSERT_TRUE(deliver_words("first ", false, context));
    ASSERT_TRUE(deliver_words("second ", false, context));
    // The pastes go on, each on its own thread, while the exit waits.
    clock.on_sleep([&](Clock::duration) {
        auto jobs = std::move(restores);
        restores.clear();
        for (auto& job : jobs) job();
    });
    restore_clipboard_now(context, 3s);
    clock.on_sleep(nullptr);
    EXPECT_THAT(clipboard.calls(), testing::Contains(testing::Field(&FakeClipboard::Call::content,
                                                                    ClipboardContent(std::string("second")))));
    EXPECT_EQ(clipboard.content(), ClipboardContent(std::string("before")));

    // One that never gets its turn within the bound, in the next run.
    context.shared = std::make_shared<ClipboardShared>();
    play_paste_target(keyboard, clipboard, std::nullopt);
    ASSERT_TRUE(deliver_words("third ", false, context));
    ASSERT_TRUE(deliver_words("fourth ", false, context));
    testing::internal::CaptureStderr();
    restore_clipboard_now(context, 100ms);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[orlavine] could not paste: the program ended while the words waited for an earlier paste\n");
    EXPECT_EQ(clipboard.content(), ClipboardContent(std::string("before")));
    testing::internal::CaptureStderr();
    run_restores();
    (void)testing::internal::GetCapturedStderr();
    EXPECT_THAT(clipboard.calls(), testing::Not(testing::Contains(testing::Field(
                                       &FakeClipboard::Call::content, ClipboardContent(std::string("fourth"))))));
}

// At exit a paste that goes on past the bound (an application that has not
// fetched its words, or the person's keys still down) writes and presses
// nothing more: what was put back is what a clipboard manager is handed.
class PasteAfterExitTest : public PasteDeliveryTest, public testing::WithParamInterface<bool> {};

TEST_P(PasteAfterExitTest, WritesAndPressesNothingOverWhatWasPutBack) {
    const bool keys_held = GetParam();
    clipboard.copy_by_other_program(std::string("before"));
    play_paste_target(keyboard, clipboard, std::nullopt);
    bool held = keys_held;
    context.shortcut_keys_down = [&]() -> std::optional<bool> { return held; };
    std::vector<std::expected<void, std::string>> told;
    context.keys_done = [&](const std::expected<void, std::string>& keys) { told.push_back(keys); };

    ASSERT_TRUE(deliver_words("words ", false, context));
    restore_clipboard_now(context, 100ms);
    ASSERT_EQ(clipboard.content(), ClipboardContent(std::string("before")));
    const auto calls_at_exit = clipboard.calls().size();
    const auto keys_at_exit = keyboard.events().size();

    // The keys come up, or the application's wait runs out, after the exit.
    held = false;
    testing::internal::CaptureStderr();
    run_restores();
    (void)testing::internal::GetCapturedStderr();

    EXPECT_EQ(clipboard.content(), ClipboardContent(std::string("before")));
    EXPECT_EQ(clipboard.calls().size(), calls_at_exit) << "a paste wrote after the exit's restore";
    EXPECT_EQ(keyboard.events().size(), keys_at_exit) << "a key was pressed after the exit's restore";
    EXPECT_EQ(not_taken_told, 0) << "told to paste words the clipboard no longer holds";
    if (keys_held) {
        ASSERT_EQ(told.size(), 1u);
        ASSERT_FALSE(told[0]);
        EXPECT_EQ(told[0].error(), kProgramEnding);
    }
}

INSTANTIATE_TEST_SUITE_P(Exit, PasteAfterExitTest, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "keys_held" : "not_fetched"; });

TEST_F(PasteDeliveryTest, CopyByAnotherProgramWithinTheWaitIsKept) {
    clipboard.copy_by_other_program(std::string("before"));
    ASSERT_TRUE(deliver_words("words ", false, context));

    clipboard.copy_by_other_program(std::string("copied meanwhile"));
    run_restores();

    EXPECT_EQ(clipboard.content(), ClipboardContent(std::string("copied meanwhile")));
    EXPECT_EQ(clipboard.calls().size(), 2u);
}

struct KeyFailure {
    const char* name;
    SynthKey key;
    bool down;
    std::vector<std::pair<SynthKey, bool>> events;  // what went through
};

class KeyFailureTest : public PasteDeliveryTest, public testing::WithParamInterface<KeyFailure> {};

TEST_P(KeyFailureTest, LeavesTheWordsAndReleasesControl) {
    const auto& c = GetParam();
    clipboard.copy_by_other_program(std::string("before"));
    keyboard.fail(c.key, c.down, "XTest refused");

    testing::internal::CaptureStderr();
    auto result = deliver_words("hello ", false, context);
    auto err = testing::internal::GetCapturedStderr();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "XTest refused");
    EXPECT_EQ(err, "[orlavine] could not paste: XTest refused\n");
    std::vector<std::pair<SynthKey, bool>> events;
    for (const auto& e : keyboard.events()) events.emplace_back(e.key, e.down);
    EXPECT_EQ(events, c.events);
    if (!(c.key == SynthKey::control && !c.down)) {
        EXPECT_FALSE(keyboard.held().contains(SynthKey::control));
    }

    // The words stay on as an ordinary entry and nothing is put back.
    EXPECT_TRUE(restores.empty());
    EXPECT_EQ(clipboard.content(), ClipboardContent(std::string("hello")));
    EXPECT_FALSE(clipboard.kept_out_of_history());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyFailureTest,
    testing::Values(
        KeyFailure{"control_down", SynthKey::control, true, {}},
        KeyFailure{"v_down", SynthKey::v, true, {{SynthKey::control, true}, {SynthKey::control, false}}},
        KeyFailure{"v_up", SynthKey::v, false,
                   {{SynthKey::control, true}, {SynthKey::v, true}, {SynthKey::control, false}}},
        KeyFailure{"control_up", SynthKey::control, false,
                   {{SynthKey::control, true}, {SynthKey::v, true}, {SynthKey::v, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PasteDeliveryTest, ClipboardWriteFailureLeavesAnOrdinaryEntryAndPressesNothing) {
    clipboard.fail_next(Op::write_text, "selection refused");

    testing::internal::CaptureStderr();
    auto result = deliver_words("hello ", false, context);
    auto err = testing::internal::GetCapturedStderr();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "selection refused");
    EXPECT_EQ(err, "[orlavine] could not paste: selection refused\n");
    EXPECT_TRUE(keyboard.events().empty());
    EXPECT_TRUE(restores.empty());
    auto calls = clipboard.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(calls[1].keep_out_of_history);
    EXPECT_FALSE(calls[2].keep_out_of_history);
    EXPECT_EQ(clipboard.content(), ClipboardContent(std::string("hello")));
}

TEST_F(PasteDeliveryTest, SpaceFailureIsOnlyReported) {
    clipboard.copy_by_other_program(std::string("before"));
    keyboard.fail(SynthKey::space, true, "no space key");

    testing::internal::CaptureStderr();
    auto result = deliver_words("hello ", false, context);
    run_restores();
    auto err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(result);
    EXPECT_EQ(err, "[orlavine] space after the words: no space key\n");
    EXPECT_EQ(clipboard.content(), ClipboardContent(std::string("before")));
}

TEST_F(PasteDeliveryTest, FailedPasteCancelsAnEarlierRestore) {
    clipboard.copy_by_other_program(std::string("before"));
    ASSERT_TRUE(deliver_words("first ", false, context));
    keyboard.fail(SynthKey::v, true, "gone");
    ASSERT_TRUE(run_restores_acting_before_a_restore([&] {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(deliver_words("second ", false, context));
        (void)testing::internal::GetCapturedStderr();
    }));

    EXPECT_EQ(clipboard.content(), ClipboardContent(std::string("second")));
}

}  // namespace
}  // namespace orlavine::desktop
