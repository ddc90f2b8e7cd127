// How the words of a dictation reach a field of ours on the headless desktop,
// with the real program against the local fake service: the stop press held
// down and let go as people do (on X11 the shortcut's grab holds the whole
// keyboard until its key goes up, and its modifiers change what the paste
// keys mean), a field that never takes a paste (once and twice in a row),
// quitting right after a paste while a clipboard manager runs, and a
// clipboard history tool that fetches the text beside the field.
//
// The test never reads the clipboard while the program waits for the field to
// take the words: where the program cannot tell which application has the
// focus, a read is a fetch of its text like a paste.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <X11/keysym.h>
#include <nlohmann/json.hpp>

#include "tests/desktop/e2e/e2e_one_sentence.h"
// After the fake service's headers: Xlib's macros (Status) would clash with them.
#include "tests/desktop/clipboard_manager_stand_in.h"
#include "tests/desktop/history_tool_stand_in.h"

namespace orlavine::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class PasteEndToEnd : public OneSentenceEndToEnd {
protected:
    void SetUp() override { fresh_desktop(); }

    // Starts a recording, plays the sentence, presses the shortcut again
    // held for `held`.
    void dictate(std::chrono::milliseconds held = 0ms) {
        ASSERT_TRUE(desktop->begin_recording()) << "the program did not record";
        ASSERT_TRUE(desktop->play(speech_file)) << "paplay failed";
        desktop->press_shortcut_held(held);
    }

    // The run's first dictation, until the program has pressed the paste
    // keys for its words.
    void dictate_to_the_paste_keys() {
        dictate();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(desktop->pump_until([&] { return times_logged("paste keys pressed") == 1; }, 30s))
            << "the words never came back from the service";
    }

    // The notice that says the words are copied for the person to paste.
    std::optional<E2eDesktop::Notice> copied_notice() {
        for (const auto& n : desktop->notices())
            if (n.summary == "Your words are copied") return n;
        return std::nullopt;
    }

    std::size_t times_logged(const std::string& label) {
        std::size_t n = 0;
        for (const auto& line : desktop->timing_lines())
            if (line.find(label) != std::string::npos) ++n;
        return n;
    }

    // The words and one Space reach the field (never a bare "v", never a
    // second paste), and the person's clipboard is back; row `row` of a run.
    void expect_pasted(const std::string& what, const std::string& before, std::size_t row) {
        const std::string expected = std::string(kWords) + " ";
        ASSERT_TRUE(desktop->pump_until([&] { return times_logged("words pasted") == row; }, 30s))
            << "the words never came back from the service";
        // Within the longest wait for the keys, then for the field.
        const bool arrived = desktop->pump_until([&] { return desktop->field_text() == expected; }, 20s);
        EXPECT_TRUE(arrived) << "field holds \"" << desktop->field_text() << "\"; notices: " << notices_text();
        if (arrived) {
            EXPECT_TRUE(desktop->pump_until([&] { return desktop->clipboard() == before; }, 10s))
                << "clipboard holds \"" << desktop->clipboard() << "\"";
            // Nothing else arrives later: no second paste, no second Space.
            desktop->pump_for(500ms);
            EXPECT_EQ(desktop->field_text(), expected);
        }
        std::printf("%s: field \"%s\", clipboard \"%s\"\n", what.c_str(), desktop->field_text().c_str(),
                    desktop->clipboard().c_str());
        EXPECT_FALSE(desktop->recording()) << "holding the key started another recording";
        ASSERT_TRUE(desktop->pump_until([&] { return desktop->keys_up(); }, 5s)) << "a key stays down";
    }

    std::string notices_text() {
        std::string text;
        for (const auto& n : desktop->notices()) text += "\"" + n.summary + "\" / \"" + n.body + "\"; ";
        return text.empty() ? "none" : text;
    }
};

// People hold the stop press for a moment, and while they do, the
// shortcut's key grab holds the keyboard: paste keys sent then go to the
// program, not to the field. Each row is a dictation of one program run.
TEST_F(PasteEndToEnd, AStopPressHeldAsPeopleHoldKeysPastesOnceTheKeysAreUp) {
    ASSERT_TRUE(desktop->start_program()) << desktop->program_log();
    const std::chrono::milliseconds holds[] = {0ms, 80ms, 250ms, 1000ms};
    std::size_t row = 0;
    for (const auto held : holds) {
        ++row;
        const std::string what = "stop press held " + std::to_string(held.count()) + " ms";
        SCOPED_TRACE(what);
        const std::string before = "copied before the dictation, " + what;
        ASSERT_TRUE(desktop->copy_to_clipboard(before));
        ASSERT_TRUE(desktop->focus_field());
        desktop->clear_field();

        dictate(held);
        if (HasFatalFailure()) return;
        expect_pasted(what, before, row);
        if (HasFatalFailure()) return;
    }
}

// A person who keeps Ctrl down from the first start to the last stop and
// presses Space for each: the next start comes 300 ms after a stop, while
// the first words still wait for every key to be up. That press starts the
// second recording; once Ctrl is let go both dictations' words go in, in
// order, and the person's clipboard comes back.
TEST_F(PasteEndToEnd, CtrlHeldThroughTwoDictationsPastesBothInOrder) {
    const std::string before = "copied before the dictations";
    start_over_copied(before);
    if (HasFatalFailure()) return;
    auto space = [&] {
        desktop->hold_keys({XK_space});
        desktop->let_go(XK_space);
    };
    desktop->hold_keys({XK_Control_L});
    // A press before the program grabbed its shortcut reaches the field, so
    // the first start is pressed until the program records.
    bool started = false;
    for (int attempt = 0; attempt < 10 && !started; ++attempt) {
        space();
        started = desktop->pump_until([&] { return desktop->recording(); }, 3s);
    }
    ASSERT_TRUE(started) << "the program did not record";
    desktop->clear_field();
    ASSERT_TRUE(desktop->play(speech_file)) << "paplay failed";
    space();
    ASSERT_TRUE(desktop->pump_until([&] { return times_logged("words on the clipboard") == 1; }, 30s))
        << "the words never came back from the service";
    desktop->pump_for(300ms);

    space();
    ASSERT_TRUE(desktop->pump_until([&] { return desktop->recording(); }, 10s))
        << "the press while the first words waited started no recording";
    ASSERT_TRUE(desktop->play(speech_file)) << "paplay failed";
    space();
    EXPECT_TRUE(desktop->pump_until([&] { return !desktop->recording(); }, 10s)) << "the second stop was not taken";
    EXPECT_EQ(desktop->field_text(), "") << "words went in while Ctrl was down";
    desktop->let_go(XK_Control_L);

    const std::string both = std::string(kWords) + " " + kWords + " ";
    EXPECT_TRUE(desktop->pump_until([&] { return desktop->field_text() == both; }, 30s))
        << "field holds \"" << desktop->field_text() << "\"; notices: " << notices_text();
    EXPECT_TRUE(desktop->pump_until([&] { return desktop->clipboard() == before; }, 10s))
        << "clipboard holds \"" << desktop->clipboard() << "\"";
    desktop->pump_for(500ms);
    EXPECT_EQ(desktop->field_text(), both) << "something arrived after both dictations";
    EXPECT_FALSE(desktop->recording());
}

// How a person lets go of the stop press: the key first and the modifiers a
// moment later, or the modifiers first. A modifier still down as the paste
// keys go out makes them another shortcut (Ctrl+Alt+V), and a Control let go
// between the program's Control and its "v" leaves a bare "v".
struct LettingGo {
    std::string name;
    bool key_first = true;
    std::chrono::microseconds gap{0};  // from the first let-go to the second
    // Held this long from the press; zero: until the program has put the
    // words on the clipboard and waits to press the paste keys.
    std::chrono::milliseconds held{0};
};

struct ShortcutHeld {
    std::string name;
    std::string shortcut;  // the setting
    std::vector<unsigned long> modifiers;
    unsigned long key;
    std::vector<LettingGo> rows;
};

void PrintTo(const ShortcutHeld& held, std::ostream* out) { *out << held.shortcut; }

std::vector<LettingGo> both_orders() {
    std::vector<LettingGo> rows;
    for (bool key_first : {true, false})
        for (auto gap : {0ms, 60ms, 400ms})
            rows.push_back({std::string(key_first ? "key" : "modifiers") + " first, the rest " +
                                std::to_string(gap.count()) + " ms later",
                            key_first, gap});
    return rows;
}

std::vector<LettingGo> control_just_after_space() {
    std::vector<LettingGo> rows;
    // 20 runs, Control let go 0 to 1 ms after Space.
    for (int run = 0; run < 20; ++run) {
        const std::chrono::microseconds gap(run * 1000 / 19);
        rows.push_back({"Control " + std::to_string(gap.count()) + " us after Space", true, gap});
    }
    rows.push_back({"held 2.5 s", true, 0us, 2500ms});
    return rows;
}

class ShortcutLetGo : public PasteEndToEnd, public testing::WithParamInterface<ShortcutHeld> {};

// Each row is a dictation of one program run with this shortcut.
TEST_P(ShortcutLetGo, PastesOnceEveryKeyOfTheShortcutIsUp) {
    const auto& shortcut = GetParam();
    std::vector<unsigned long> keys = shortcut.modifiers;
    keys.push_back(shortcut.key);
    E2eDesktop::Start start;
    start.shortcut = shortcut.shortcut;
    start.shortcut_keys = keys;
    ASSERT_TRUE(desktop->start_program(start)) << desktop->program_log();
    std::size_t row = 0;
    for (const auto& how : shortcut.rows) {
        ++row;
        const std::string what = shortcut.shortcut + ", " + how.name;
        SCOPED_TRACE(what);
        const std::string before = "copied before the dictation, " + what;
        ASSERT_TRUE(desktop->copy_to_clipboard(before));
        ASSERT_TRUE(desktop->focus_field());

        ASSERT_TRUE(desktop->begin_recording()) << "the program did not record";
        // A press before the program grabbed its shortcut reached the field
        // (Super+D types a "d" there).
        desktop->clear_field();
        ASSERT_TRUE(desktop->play(speech_file)) << "paplay failed";
        const auto pressed = desktop->hold_keys(keys);
        if (how.held > 0ms) {
            desktop->pump_until([&] { return std::chrono::steady_clock::now() >= pressed + how.held; }, how.held + 1s);
        } else {
            EXPECT_TRUE(desktop->pump_until([&] { return times_logged("words on the clipboard") == row; }, 30s))
                << "the words never came back from the service";
        }
        auto after_gap = [&] {
            const auto until = std::chrono::steady_clock::now() + how.gap;
            if (how.gap < 2ms) {
                std::this_thread::sleep_until(until);
            } else {
                desktop->pump_until([&] { return std::chrono::steady_clock::now() >= until; }, 2s);
            }
        };
        if (how.key_first) {
            desktop->let_go(shortcut.key);
            after_gap();
            for (auto it = shortcut.modifiers.rbegin(); it != shortcut.modifiers.rend(); ++it) desktop->let_go(*it);
        } else {
            for (auto it = shortcut.modifiers.rbegin(); it != shortcut.modifiers.rend(); ++it) desktop->let_go(*it);
            after_gap();
            desktop->let_go(shortcut.key);
        }

        expect_pasted(what, before, row);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shortcuts, ShortcutLetGo,
    testing::Values(ShortcutHeld{"CtrlAltD", "Ctrl+Alt+KeyD", {XK_Control_L, XK_Alt_L}, XK_d, both_orders()},
                    ShortcutHeld{"SuperD", "Super+KeyD", {XK_Super_L}, XK_d, both_orders()},
                    ShortcutHeld{"CtrlSpace", "Ctrl+Space", {XK_Control_L}, XK_space, control_just_after_space()}),
    [](const auto& info) { return info.param.name; });

// A field that never asks for the clipboard on Ctrl+V: the words stay on the
// clipboard for the person to paste, and they are told so. While the
// program waits for the field, the shortcut starts the next dictation, and
// the cancel key ends it. (How soon the press answers is measured in
// bench/e2e_dictation.)
TEST_F(PasteEndToEnd, AFieldThatTakesNoPasteLeavesTheWordsOnTheClipboardAndTheShortcutAnswers) {
    start_over_copied("copied before");
    if (HasFatalFailure()) return;
    desktop->never_paste(true);

    dictate_to_the_paste_keys();
    if (HasFatalFailure()) return;
    const auto keys = std::chrono::steady_clock::now();
    desktop->pump_until([&] { return std::chrono::steady_clock::now() >= keys + 1s; }, 2s);
    desktop->press_shortcut();
    // As a person does: Escape once the program shows that it records.
    const bool shown = desktop->wait_until_recording_shown(20s).has_value();
    EXPECT_TRUE(shown) << "the press 1 s after the paste keys started no recording";
    if (shown) {
        desktop->press_cancel();
        EXPECT_TRUE(desktop->pump_until([&] { return !desktop->recording(); }, 10s)) << "the cancel key did not end it";
    }

    ASSERT_TRUE(desktop->pump_until([&] { return copied_notice().has_value(); }, 20s))
        << "notices: " << notices_text();
    EXPECT_EQ(copied_notice()->body, "Press Ctrl+V to paste them.");
    EXPECT_EQ(desktop->clipboard(), kWords) << "the words, without the space after them, are there to paste";
    desktop->pump_for(5s);
    EXPECT_EQ(desktop->clipboard(), kWords) << "5 s later";
    EXPECT_EQ(desktop->field_text(), "") << "nothing pasted, and no Space typed";
    if (desktop->recording()) desktop->press_cancel();
}

// Two dictations in a row into a field that takes no paste. Each notice says
// the words are copied; the second paste must not take the first one's words
// for the person's content and drop them. Ctrl+V gives both, and so does the
// tray's copy.
TEST_F(PasteEndToEnd, TwoDictationsNoFieldTakesKeepBothDictationsWords) {
    service_fake::StreamScript script;
    script.result_for = [](const service_fake::StreamConnection& c) -> std::optional<std::string> {
        const char* words = c.number == 1 ? "First dictation." : "Second dictation.";
        return json{{"body", json{{"text", words}}.dump()}, {"status", 200}, {"type", "result"}}.dump();
    };
    desktop->stream().default_script(script);
    start_over_copied("copied before");
    if (HasFatalFailure()) return;
    desktop->never_paste(true);

    auto copied_notices = [&] {
        return std::ranges::count_if(desktop->notices(),
                                     [](const auto& n) { return n.summary == "Your words are copied"; });
    };
    for (long n = 1; n <= 2; ++n) {
        dictate();
        if (HasFatalFailure()) return;
        // Read only once the paste was given up: a read is a fetch like a paste.
        ASSERT_TRUE(desktop->pump_until([&] { return copied_notices() == n; }, 30s))
            << "notices: " << notices_text();
    }
    EXPECT_EQ(desktop->clipboard(), "First dictation. Second dictation.");

    ASSERT_TRUE(desktop->copy_to_clipboard("copied meanwhile"));
    ASSERT_TRUE(desktop->choose_tray_item("Copy last dictation", 10s)) << "no enabled copy item in the tray menu";
    desktop->pump_until([&] { return desktop->clipboard() != "copied meanwhile"; }, 10s);
    EXPECT_EQ(desktop->clipboard(), "First dictation. Second dictation. ") << "what the tray's copy put there";
    EXPECT_EQ(desktop->field_text(), "");
}

// Quitting 100 ms after a paste, before the person's content is back on the
// clipboard: a clipboard manager is handed the person's content, not the
// words, and keeps it once the program is gone.
TEST_F(PasteEndToEnd, QuittingRightAfterAPasteHandsThePersonsContentToTheClipboardManager) {
    desktop_test::ClipboardManagerStandIn manager;
    ASSERT_TRUE(manager.running());
    start_over_copied("copied before");
    if (HasFatalFailure()) return;
    // Found beforehand, so that choosing it costs no search.
    const auto quit = desktop->find_tray_item("Quit Orlavine", 30s);
    ASSERT_TRUE(quit) << "no quit item in the tray menu";

    dictate();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(desktop->pump_until([&] { return desktop->field_text().starts_with(kWords); }, 30s))
        << "field holds \"" << desktop->field_text() << "\"";
    desktop->pump_for(100ms);
    ASSERT_TRUE(desktop->click_tray_item(*quit));
    const auto code = desktop->wait_for_program_end(10s);
    ASSERT_TRUE(code) << "the program still runs 10 s after its quit item";
    EXPECT_EQ(*code, 0);

    EXPECT_TRUE(desktop->pump_until([&] { return desktop->clipboard() == "copied before"; }, 5s))
        << "clipboard holds \"" << desktop->clipboard() << "\" after the program ended; the manager was asked to save "
        << manager.save_requests().size() << " times";
}

// Clipboard history tools fetch the text soon after each owner change, as
// polling tools do, whatever the mark that asks them not to keep it. The
// stand-in here fetches 100 ms after each change, before the field handles
// Ctrl+V: its fetch is not the paste. A field slow to paste gets the words
// and one Space, never a stray Space and the person's earlier content; a
// field that takes no paste gets no lone Space, and the words stay on the
// clipboard with the notice that says so.
class BesideAHistoryTool : public PasteEndToEnd, public testing::WithParamInterface<bool> {};

TEST_P(BesideAHistoryTool, ItsFetchIsNotTakenForThePaste) {
    const bool field_pastes = GetParam();
    desktop_test::HistoryToolStandIn tool(100ms, desktop->dir() / "history.log");
    ASSERT_TRUE(tool.running()) << "the history tool stand-in did not start";
    start_over_copied("PREVIOUS-CLIP");
    if (HasFatalFailure()) return;
    if (field_pastes)
        desktop->paste_late(600ms);
    else
        desktop->never_paste(true);

    dictate_to_the_paste_keys();
    if (HasFatalFailure()) return;
    if (field_pastes) {
        const std::string expected = std::string(kWords) + " ";
        EXPECT_TRUE(desktop->pump_until([&] { return desktop->field_text() == expected; }, 20s))
            << "field holds \"" << desktop->field_text() << "\"; notices: " << notices_text();
        EXPECT_TRUE(desktop->pump_until([&] { return desktop->clipboard() == "PREVIOUS-CLIP"; }, 10s))
            << "clipboard holds \"" << desktop->clipboard() << "\"";
        desktop->pump_for(500ms);
        EXPECT_EQ(desktop->field_text(), expected) << "something arrived after the words";
    } else {
        EXPECT_TRUE(desktop->pump_until([&] { return copied_notice().has_value(); }, 20s))
            << "notices: " << notices_text() << "; clipboard holds \"" << desktop->clipboard() << "\"";
        EXPECT_EQ(desktop->clipboard(), kWords);
        EXPECT_EQ(desktop->field_text(), "") << "nothing pasted, and no Space typed";
    }
    EXPECT_TRUE(tool.fetched(kWords)) << "the tool fetched: " << tool.fetches_text();
}

INSTANTIATE_TEST_SUITE_P(Fields, BesideAHistoryTool, testing::Values(true, false), [](const auto& info) {
    return std::string(info.param ? "AFieldSlowToPaste" : "AFieldThatTakesNoPaste");
});

}  // namespace
}  // namespace orlavine::e2e
