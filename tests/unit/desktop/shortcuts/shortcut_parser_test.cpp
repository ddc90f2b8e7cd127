/*
 * Checks parse_shortcut: accepted texts map to a modifier mask and key code, refused texts all get
 * one message with the text quoted, and every named key, alone and after each of several modifier
 * prefixes, parses back to its own code with a distinct nonzero id.
 */
#include "desktop/shortcuts/shortcut_parser.h"

#include <gtest/gtest.h>

#include <set>

namespace orlavine::desktop {
namespace {

using namespace platform;

// value() throws on an unknown name, so a mistyped name in a case fails the test rather than
// building a wrong hotkey.
std::uint16_t key(std::string_view name) { return hotkey_key_code(name).value(); }

TEST(ParseShortcut, ReadsWhatThePagesWriteAndMore) {
    struct Case {
        std::string text;
        Hotkey hotkey;
    };
    const std::vector<Case> cases = {
        {"Ctrl+Space", {kModCtrl, key("Space")}},
        {"Escape", {0, key("Escape")}},
        {"Ctrl+Shift+KeyD", {kModCtrl | kModShift, key("KeyD")}},
        {"Ctrl+Alt+Shift+Super+Digit1", {kModCtrl | kModAlt | kModShift | kModSuper, key("Digit1")}},
        {"Alt+F5", {kModAlt, key("F5")}},
        {"Super+F24", {kModSuper, key("F24")}},
        {"Shift+Numpad7", {kModShift, key("Numpad7")}},
        // Tokens in any letter case, the long and the other platform's names.
        {"ctrl+SHIFT+keyd", {kModCtrl | kModShift, key("KeyD")}},
        {"Control+Meta+ArrowUp", {kModCtrl | kModSuper, key("ArrowUp")}},
        {"Esc", {0, key("Escape")}},
        // Modifiers in another order, or twice, are the same shortcut.
        {"Shift+Ctrl+KeyD", {kModCtrl | kModShift, key("KeyD")}},
        {"Ctrl+Control+Space", {kModCtrl, key("Space")}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_shortcut(c.text);
        // ASSERT stops the test here, since dereferencing a failed parse on the next line would be
        // invalid.
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.hotkey) << c.text;
    }
}

TEST(ParseShortcut, RefusesWithTheWholeTextInQuotes) {
    // Unknown keys, empty or missing parts, a key before a modifier, a trailing space, an unknown
    // modifier and keys just past the numbered ranges.
    for (std::string text : {"Ctrl+Nothing", "", "Ctrl", "Ctrl+", "+Space", "Ctrl++Space", "KeyA+Space",
                             "Space+Ctrl", "Ctrl+Space ", "Hyper+KeyA", "Ctrl+Digit10", "Ctrl+F25"}) {
        auto parsed = parse_shortcut(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error(), "\"" + text + "\" is not a shortcut Orlavine can use.");
    }
}

TEST(ParseShortcut, EqualShortcutsShareAnIdentifierAndNoneIsZero) {
    // Every key the layer knows, alone and with each modifier: distinct
    // identifiers, none 0, and each key's own name reads back as that key.
    std::set<std::uint32_t> ids;
    std::size_t count = 0;
    // Walks codes upward from 1 until the first code without a name; code 0 is never tried.
    for (std::uint16_t code = 1; !hotkey_key_name(code).empty(); ++code) {
        std::string name(hotkey_key_name(code));
        for (std::string prefix : {"", "Ctrl+", "Alt+", "Shift+", "Super+", "Ctrl+Shift+"}) {
            auto parsed = parse_shortcut(prefix + name);
            ASSERT_TRUE(parsed.has_value()) << prefix + name;
            EXPECT_EQ(parsed->key, code) << name;
            EXPECT_NE(parsed->id(), 0u);
            ids.insert(parsed->id());
            ++count;
        }
    }
    // More than 600 parses across six prefixes means more than 100 named keys.
    EXPECT_GT(count, 600u);
    // The set is as large as the number of parses only if no two key-and-modifier pairs share an
    // id.
    EXPECT_EQ(ids.size(), count);
    // Letter case, modifier order and Control for Ctrl leave the id unchanged.
    EXPECT_EQ(parse_shortcut("Ctrl+Shift+KeyD")->id(), parse_shortcut("shift+control+KEYD")->id());
}

}  // namespace
}  // namespace orlavine::desktop
