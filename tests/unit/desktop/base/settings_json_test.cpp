/*
 * Pins the JSON form of the settings record from both sides: the writer against exact golden texts
 * in pretty and compact form, and the reader against a table of accepted and refused inputs. The
 * reader cases cover a positional array form, duplicate keys, nesting limits and the float range
 * of gains. The key-table test ties every entry of kSettingsKeys to its own member through
 * writing, reading and the array form. A seeded random round trip checks that a written record
 * reads back equal. Each test builds its own Settings, so no state passes between tests.
 */
#include "desktop/base/settings/settings_json.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

namespace orlavine::desktop {
namespace {

// Golden text of the defaults: two-space indent, keys in table order, absent optionals as null,
// empty gains as {}, and no newline after the closing brace.
constexpr std::string_view kDefaultFile = R"({
  "device_id": "",
  "shortcut": "Ctrl+Space",
  "cancel_shortcut": "Escape",
  "copy_to_clipboard": false,
  "language": "unknown",
  "paste_with": "ctrl_v",
  "paste_with_chosen": false,
  "sounds": true,
  "account_email": null,
  "account_name": null,
  "account_picture": null,
  "close_hint_shown": false,
  "low_time_warned": "",
  "setup_done": false,
  "start_at_login": true,
  "start_at_login_applied": false,
  "tray_shown": false,
  "mic_gains": {},
  "mic": null
})";

// Compared as whole strings, so any change of key order, spacing or default value fails here.
TEST(SettingsWriter, DefaultFileGolden) { EXPECT_EQ(settings_to_pretty(settings_default()), kDefaultFile); }

TEST(SettingsWriter, NestedMicAndGainsGolden) {
    Settings s;
    s.device_id = "00010203-0405-4607-8809-0a0b0c0d0e0f";
    s.account_email = "a@example.com";
    // Inserted out of order; the golden lists a, b, c because the map is ordered by key. 1.0f
    // comes out as 1.0 and 0.1f as 0.1, so whole numbers keep a decimal point and the float is
    // written as the short text that reads back to it.
    s.mic_gains = {{"b", 1.0f}, {"a", 0.25f}, {"c", 0.1f}};
    // The quote and newline in the label must come out escaped as \" and \n.
    s.mic = MicChoice{"pulse:alsa_input.usb", "USB \"Mic\"\n"};
    constexpr std::string_view expected = R"({
  "device_id": "00010203-0405-4607-8809-0a0b0c0d0e0f",
  "shortcut": "Ctrl+Space",
  "cancel_shortcut": "Escape",
  "copy_to_clipboard": false,
  "language": "unknown",
  "paste_with": "ctrl_v",
  "paste_with_chosen": false,
  "sounds": true,
  "account_email": "a@example.com",
  "account_name": null,
  "account_picture": null,
  "close_hint_shown": false,
  "low_time_warned": "",
  "setup_done": false,
  "start_at_login": true,
  "start_at_login_applied": false,
  "tray_shown": false,
  "mic_gains": {
    "a": 0.25,
    "b": 1.0,
    "c": 0.1
  },
  "mic": {
    "id": "pulse:alsa_input.usb",
    "label": "USB \"Mic\"\n"
  }
})";
    EXPECT_EQ(settings_to_pretty(s), expected);
}

TEST(SettingsWriter, CompactGolden) {
    Settings s;
    s.mic_gains = {{"x", 0.7f}};
    s.mic = MicChoice{"i", "l"};
    // Same key order as the pretty form, with no whitespace between tokens.
    EXPECT_EQ(settings_to_compact(s),
              R"({"device_id":"","shortcut":"Ctrl+Space","cancel_shortcut":"Escape","copy_to_clipboard":false,)"
              R"("language":"unknown","paste_with":"ctrl_v","paste_with_chosen":false,"sounds":true,)"
              R"("account_email":null,"account_name":null,"account_picture":null,"close_hint_shown":false,)"
              R"("low_time_warned":"","setup_done":false,"start_at_login":true,"start_at_login_applied":false,)"
              R"("tray_shown":false,"mic_gains":{"x":0.7},"mic":{"id":"i","label":"l"}})");
}

TEST(SettingsWriter, ControlCharactersAreEscaped) {
    Settings s;
    // Length given explicitly so the string holds exactly these four bytes.
    s.low_time_warned = std::string("\x01\x1f\t\\", 4);
    auto text = settings_to_compact(s);
    EXPECT_NE(text.find(R"("low_time_warned":"\u0001\u001f\t\\")"), std::string::npos) << text;
}

TEST(SettingsWriter, NonFiniteGainIsLeftOutSoTheFileStaysReadable) {
    Settings s;
    s.mic_gains = {{"bad", std::numeric_limits<float>::infinity()},
                   {"nan", std::numeric_limits<float>::quiet_NaN()},
                   {"ok", 0.5f}};
    // Infinity and NaN have no JSON form; the writer drops those entries, so only "ok" comes back
    // and the rest of the file still parses.
    auto text = settings_to_pretty(s);
    auto back = parse_settings(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->mic_gains, (std::map<std::string, float>{{"ok", 0.5f}}));
}

struct ReaderCase {
    const char* name;
    std::string text;
    bool ok;
};

TEST(SettingsReader, AcceptsAndRefusesAsTheFormatSays) {
    // Scalars and empty input are refused at the top level, while an empty array or object is
    // accepted. The golden has nineteen keys, so twenty array elements is one too many. A repeated
    // known key is refused but a repeated unknown key is skipped. Under an unknown key 63 nested
    // arrays are accepted and 64 refused, even though the value is never used; the 50 levels under
    // a gain fail because a gain must be a number.
    const ReaderCase cases[] = {
        {"empty", "", false},
        {"null", "null", false},
        {"true", "true", false},
        {"number", "5", false},
        {"empty array", "[]", true},
        {"empty object with white space", " \t\r\n{}\n ", true},
        {"twenty elements", "[\"\",\"\",\"\",false,\"\",\"\",false,true,null,null,null,false,\"\",false,true,false,false,{},null,1]", false},
        {"number for boolean", R"({"sounds":0})", false},
        {"duplicate key", R"({"sounds":false,"sounds":true})", false},
        {"duplicate unknown key is fine", R"({"x":1,"x":2})", true},
        {"trailing text", R"({} x)", false},
        {"two values", R"({}{})", false},
        {"byte-order mark", "\xEF\xBB\xBF{}", false},
        {"invalid utf-8 in a string", "{\"language\":\"\xC3\x28\"}", false},
        {"string for optional", R"({"account_email":"a"})", true},
        {"number for optional", R"({"account_email":1})", false},
        {"null for text", R"({"language":null})", false},
        {"gains with a string", R"({"mic_gains":{"a":"1"}})", false},
        {"gains as array", R"({"mic_gains":[1]})", false},
        {"gains null", R"({"mic_gains":null})", false},
        {"mic with three elements", R"({"mic":["a","b","c"]})", false},
        {"mic with a number", R"({"mic":{"id":1}})", false},
        {"mic with repeated id", R"({"mic":{"id":"a","id":"b"}})", false},
        {"mic with unknown nested key", R"({"mic":{"x":[[{"y":1}]],"id":"a"}})", true},
        {"mic as text", R"({"mic":"a"})", false},
        {"unclosed object", "{", false},
        {"unknown value at the depth limit", std::string(R"({"other":)") + std::string(63, '[') + std::string(63, ']') + "}", true},
        {"unknown value beyond the depth limit", std::string(R"({"other":)") + std::string(64, '[') + std::string(64, ']') + "}", false},
        {"deep known value", std::string(R"({"mic_gains":{"a":)") + std::string(50, '[') + std::string(50, ']') + "}}", false},
        {"comment", "{/* x */}", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_settings(c.text);
        // Only acceptance is checked here; the case name labels a failure.
        EXPECT_EQ(parsed.has_value(), c.ok) << c.name;
    }
}

TEST(SettingsReader, ReadsFieldsAndSkipsUnknownKeys) {
    // Shows how the reader merges: "extra" is skipped whatever its shape, a mic object without
    // "id" gets an empty id, a repeated key inside mic_gains keeps the last value (b ends as 2),
    // and null for an optional leaves it empty.
    auto s = parse_settings(R"({"sounds":false,"extra":[1,{"a":2}],"mic":{"label":"Desk"},)"
                            R"("mic_gains":{"b":1,"a":0.25,"b":2},"account_name":null})");
    ASSERT_TRUE(s.has_value()) << s.error();
    Settings expected;
    expected.sounds = false;
    expected.mic = MicChoice{"", "Desk"};
    expected.mic_gains = {{"a", 0.25f}, {"b", 2.0f}};
    EXPECT_EQ(*s, expected);
}

TEST(SettingsReader, ArrayFormFillsFieldsInOrder) {
    // Array elements are taken in key-table order, so the sixth lands on paste_with, which must be
    // a string; the whole text is refused. A shorter array is otherwise allowed, as the
    // empty-array case shows.
    auto s = parse_settings(R"(["id-1","Alt+X","F1",true,"fr",["ignored"]])");
    EXPECT_FALSE(s.has_value()) << "paste_with must be a string";
    // Nineteen elements, one per key. The last, mic, may itself be an array of id then label; a
    // missing label reads as empty.
    s = parse_settings(R"(["id-1","Alt+X","F1",true,"fr","type",true,false,"e@x",null,null,false,"w",true,false,true,true,{"m":0.5},["i"]])");
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->device_id, "id-1");
    EXPECT_EQ(s->cancel_shortcut, "F1");
    EXPECT_EQ(s->language, "fr");
    EXPECT_EQ(s->account_email, "e@x");
    EXPECT_TRUE(s->tray_shown);
    EXPECT_EQ(s->mic_gains.at("m"), 0.5f);
    EXPECT_EQ(s->mic, (MicChoice{"i", ""}));
}

TEST(SettingsReader, DuplicateErrorNamesTheKey) {
    auto s = parse_settings(R"({"sounds":false,"sounds":true})");
    ASSERT_FALSE(s.has_value());
    // The error quotes the key name between backticks.
    EXPECT_EQ(s.error(), "duplicate field `sounds`");
}

// A value for the member unlike its default, different for every key.
void set_unlike_default(Settings& s, const SettingsMember& member, int n) {
    // The member is a variant of member pointers; visit hands the lambda the concrete pointer, so
    // T is the member's own type. Bools are flipped, the map and mic get one entry tagged with n,
    // and everything else is assigned a string tagged with n.
    std::visit(
        [&](auto m) {
            using T = std::remove_reference_t<decltype(s.*m)>;
            if constexpr (std::is_same_v<T, bool>)
                s.*m = !(s.*m);
            else if constexpr (std::is_same_v<T, std::map<std::string, float>>)
                s.*m = {{"mic " + std::to_string(n), 0.5f}};
            else if constexpr (std::is_same_v<T, std::optional<MicChoice>>)
                s.*m = MicChoice{"id " + std::to_string(n), "label"};
            else
                s.*m = "value " + std::to_string(n);
        },
        member);
}

// Every key of the table is written under its name, in table order, from its
// own member, and read back into that member, in both forms and in the array
// form: a key bound to the wrong member or left out of a form shows here.
TEST(SettingsKeyTable, EveryKeyIsWrittenAndReadThroughItsMember) {
    // ordered_json keeps the written key order, which the name check below relies on.
    const auto defaults = nlohmann::ordered_json::parse(settings_to_compact(settings_default()));
    for (std::size_t i = 0; i < kSettingsKeys.size(); ++i) {
        const auto& key = kSettingsKeys[i];
        Settings s = settings_default();
        set_unlike_default(s, key.member, static_cast<int>(i));
        // Guards against a value that happens to equal the default, which would make the
        // comparisons below prove nothing.
        ASSERT_NE(s, settings_default()) << key.name;

        const std::string compact = settings_to_compact(s);
        const auto written = nlohmann::ordered_json::parse(compact);
        std::vector<std::string> names;
        for (const auto& [name, value] : written.items()) {
            names.push_back(name);
            if (name == key.name)
                EXPECT_NE(value, defaults[name]) << key.name << " is written from another member";
            else
                EXPECT_EQ(value, defaults[name]) << name << " changed by a change of " << key.name;
        }
        // Every key is written even when unchanged, and in the same order as the table.
        ASSERT_EQ(names.size(), kSettingsKeys.size());
        for (std::size_t k = 0; k < names.size(); ++k) EXPECT_EQ(names[k], kSettingsKeys[k].name);

        // Both layouts must read back to the exact changed record.
        for (const std::string& text : {compact, settings_to_pretty(s)}) {
            auto back = parse_settings(text);
            ASSERT_TRUE(back.has_value()) << back.error();
            EXPECT_EQ(*back, s) << key.name;
        }
        nlohmann::ordered_json as_array = nlohmann::ordered_json::array();
        // Builds the positional form from the written values in order, so each value lands at its
        // key's index.
        for (const auto& [name, value] : written.items()) as_array.push_back(value);
        auto from_array = parse_settings(as_array.dump());
        ASSERT_TRUE(from_array.has_value()) << from_array.error();
        EXPECT_EQ(*from_array, s) << key.name << " in the array form";
    }
}

TEST(SettingsReader, GainMustFitAThirtyTwoBitFloat) {
    struct Case {
        const char* text;
        std::optional<float> gain;  // none: the file is refused
    };
    // Each text becomes the only gain. Out-of-range values, including ones that round up to
    // infinity, refuse the file, while values below the smallest float round to zero and large
    // integers convert to their nearest float.
    const Case cases[] = {
        {"1e39", std::nullopt},
        {"-1e39", std::nullopt},
        {"1e308", std::nullopt},
        {"3.4028236e38", std::nullopt},  // rounds to infinity
        {"3.4028235e38", FLT_MAX},       // how the writer writes the largest float
        {"-3.4028235e38", -FLT_MAX},
        {"1e-50", 0.0f},                 // the nearest float is zero
        {"18446744073709551615", 18446744073709551615.0f},
        {"-9223372036854775808", -9223372036854775808.0f},
        {"0.1", 0.1f},
    };
    for (const auto& c : cases) {
        auto parsed = parse_settings(std::string(R"({"mic_gains":{"m":)") + c.text + "}}");
        ASSERT_EQ(parsed.has_value(), c.gain.has_value()) << c.text;
        if (c.gain) {
            EXPECT_EQ(parsed->mic_gains.at("m"), *c.gain) << c.text;
        }
    }
    // Only a gain is a float: a big number under an unknown key is skipped.
    EXPECT_TRUE(parse_settings(R"({"other":1e39})").has_value());

    // FLT_MAX and its negative, as the writer writes them, must read back exactly rather than tip
    // over the range limit.
    Settings largest;
    largest.mic_gains = {{"m", FLT_MAX}, {"n", -FLT_MAX}};
    auto back = parse_settings(settings_to_pretty(largest));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, largest);
}

TEST(SettingsReader, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    // One million opening brackets and no closing ones: the expected error is the depth message,
    // not an unclosed-value error, so reading gives up once the limit is passed instead of going
    // through every level. Both the skipped-value path and the nested mic path are checked.
    const std::size_t levels = 1'000'000;
    for (const std::string& prefix : {std::string(R"({"other":)"), std::string(R"({"mic":{"x":)")}) {
        std::string text = prefix + std::string(levels, '[');
        auto parsed = parse_settings(text);
        ASSERT_FALSE(parsed.has_value()) << prefix;
        EXPECT_EQ(parsed.error(), "nesting deeper than " + std::to_string(kMaxSettingsDepth) + " levels") << prefix;
    }
}

TEST(SettingsRoundTrip, RandomRecordsSurviveWriteAndRead) {
    // Fixed seed, so every run tests the same 300 records and a failure reproduces.
    std::mt19937 rng(7);
    auto text = [&] {
        std::string s;
        int n = rng() % 12;
        for (int i = 0; i < n; ++i) {
            // Pieces include a quote, backslash, newline, a control byte, multi-byte UTF-8 and a
            // slash, the cases where escaping matters.
            static const std::string alphabet[] = {"a", "Z", "0", " ", "\"", "\\", "\n", "\x01", "\xC3\xA9", "\xE2\x82\xAC", "/"};
            s += alphabet[rng() % std::size(alphabet)];
        }
        return s;
    };
    auto flag = [&] { return (rng() & 1) != 0; };
    auto opt = [&]() -> std::optional<std::string> {
        if (flag()) return std::nullopt;
        return text();
    };
    for (int round = 0; round < 300; ++round) {
        Settings s;
        s.device_id = text();
        s.shortcut = text();
        s.cancel_shortcut = text();
        s.copy_to_clipboard = flag();
        s.language = text();
        s.paste_with = text();
        s.paste_with_chosen = flag();
        s.sounds = flag();
        s.account_email = opt();
        s.account_name = opt();
        s.account_picture = opt();
        s.close_hint_shown = flag();
        s.low_time_warned = text();
        s.setup_done = flag();
        s.start_at_login = flag();
        s.start_at_login_applied = flag();
        s.tray_shown = flag();
        int gains = rng() % 4;
        for (int g = 0; g < gains; ++g) {
            // Random bit patterns cover the whole float range, subnormals included; non-finite
            // ones are replaced because the writer drops them and the record would not come back
            // equal.
            std::uint32_t bits = rng();
            float value;
            std::memcpy(&value, &bits, sizeof value);
            if (!std::isfinite(value)) value = static_cast<float>(rng()) / 1e6f;
            // A repeated random name overwrites the earlier gain, which the map allows.
            s.mic_gains[text()] = value;
        }
        if (flag()) s.mic = MicChoice{text(), text()};
        // Each record goes through both layouts.
        for (bool pretty : {true, false}) {
            auto written = pretty ? settings_to_pretty(s) : settings_to_compact(s);
            auto back = parse_settings(written);
            ASSERT_TRUE(back.has_value()) << back.error() << "\n" << written;
            ASSERT_EQ(*back, s) << written;
        }
    }
}

}  // namespace
}  // namespace orlavine::desktop
