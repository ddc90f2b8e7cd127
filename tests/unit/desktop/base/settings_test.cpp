/*
 * Checks the settings record's text form and its files. The pretty and compact writers are pinned
 * to golden text. parse_settings is driven by a table of accepted and refused inputs in both the
 * object and the array form. Random records must come back equal after writing and reading. The
 * file tests point the fake platform's config folder at a fresh temporary folder, then check
 * permissions, replacement that keeps the old file when a write fails, defaults for a missing or
 * damaged file, and how the session token is trimmed.
 */
#include "desktop/base/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <random>

#include "desktop/base/data_files.h"
#include "platform/fake/fake_backend.h"

namespace orlavine::desktop {
namespace {

namespace fs = std::filesystem;

// The exact pretty text for settings_default(): two-space indent, keys in field order, absent
// optionals as null and an empty gain map as {}. The raw string ends right after the closing
// brace, so the expected file has no trailing newline.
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

// Compared byte for byte, so any change to key order, spacing or a default value fails here first.
TEST(SettingsWriter, DefaultFileGolden) { EXPECT_EQ(settings_to_pretty(settings_default()), kDefaultFile); }

TEST(SettingsWriter, NestedMicAndGainsGolden) {
    Settings s;
    s.device_id = "00010203-0405-4607-8809-0a0b0c0d0e0f";
    s.account_email = "a@example.com";
    // The gains are given out of order (b, a, c) and the expected text lists them a, b, c, because
    // the map keeps its keys sorted. The expected text also shows 0.1f written as 0.1 and 1.0f as
    // 1.0.
    s.mic_gains = {{"b", 1.0f}, {"a", 0.25f}, {"c", 0.1f}};
    // The label holds a quote and a newline, which must appear escaped as \" and \n in the written
    // text.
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
    // The compact form keeps the same key order as the pretty one, with no spaces or line breaks
    // anywhere.
    EXPECT_EQ(settings_to_compact(s),
              R"({"device_id":"","shortcut":"Ctrl+Space","cancel_shortcut":"Escape","copy_to_clipboard":false,)"
              R"("language":"unknown","paste_with":"ctrl_v","paste_with_chosen":false,"sounds":true,)"
              R"("account_email":null,"account_name":null,"account_picture":null,"close_hint_shown":false,)"
              R"("low_time_warned":"","setup_done":false,"start_at_login":true,"start_at_login_applied":false,)"
              R"("tray_shown":false,"mic_gains":{"x":0.7},"mic":{"id":"i","label":"l"}})");
}

TEST(SettingsWriter, ControlCharactersAreEscaped) {
    Settings s;
    s.low_time_warned = std::string("\x01\x1f\t\\", 4);
    auto text = settings_to_compact(s);
    EXPECT_NE(text.find(R"("low_time_warned":"\u0001\u001f\t\\")"), std::string::npos) << text;
}

TEST(SettingsWriter, NonFiniteGainIsLeftOutSoTheFileStaysReadable) {
    Settings s;
    // JSON has no literal for infinity or NaN, so the writer drops those entries; only "ok"
    // survives the round trip.
    s.mic_gains = {{"bad", std::numeric_limits<float>::infinity()},
                   {"nan", std::numeric_limits<float>::quiet_NaN()},
                   {"ok", 0.5f}};
    auto text = settings_to_pretty(s);
    auto back = parse_settings(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->mic_gains, (std::map<std::string, float>{{"ok", 0.5f}}));
}

// One reader case: name labels a failure, and ok says whether parse_settings must succeed on text.
struct ReaderCase {
    const char* name;
    std::string text;
    bool ok;
};

TEST(SettingsReader, AcceptsAndRefusesAsTheFormatSays) {
    // The top level must be an object or an array; scalars, empty text, a byte-order mark,
    // comments and trailing text are refused. An array may be shorter than the record's nineteen
    // fields but not longer, which is why twenty elements fail. A repeated known key is refused
    // while a repeated unknown key is not. Unknown values are skipped however deep they nest, but
    // a value nested inside the gains is refused because each gain must be a number. The mic takes
    // an object or an array of at most two texts.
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
        {"deep unknown value", std::string(R"({"other":)") + std::string(5000, '[') + std::string(5000, ']') + "}", true},
        {"deep known value", std::string(R"({"mic_gains":{"a":)") + std::string(50, '[') + std::string(50, ']') + "}}", false},
        {"comment", "{/* x */}", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_settings(c.text);
        // A failure names the case, so one bad entry does not hide the rest.
        EXPECT_EQ(parsed.has_value(), c.ok) << c.name;
    }
}

TEST(SettingsReader, ReadsFieldsAndSkipsUnknownKeys) {
    // Shows several reader rules at once. The unknown "extra" key is skipped with all its nested
    // content. A mic without an id gets an empty id. A repeated key inside mic_gains keeps its
    // last value (2), unlike a repeated top-level field. The whole number 1 is read as a float.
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
    // The sixth element fills paste_with, so an array in that place must be refused.
    auto s = parse_settings(R"(["id-1","Alt+X","F1",true,"fr",["ignored"]])");
    EXPECT_FALSE(s.has_value()) << "paste_with must be a string";
    // All nineteen fields in declaration order. The mic given as a one-element array fills only
    // the id and leaves the label empty.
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
    // The error text names the repeated key inside backticks.
    EXPECT_EQ(s.error(), "duplicate field `sounds`");
}

TEST(SettingsRoundTrip, RandomRecordsSurviveWriteAndRead) {
    // The fixed seed makes every run draw the same 300 records, so a failure can be reproduced.
    std::mt19937 rng(7);
    auto text = [&] {
        std::string s;
        // Texts are 0 to 11 pieces long, so empty strings are drawn often.
        int n = rng() % 12;
        for (int i = 0; i < n; ++i) {
            // The pieces mix plain characters with ones the writer must escape and with multi-byte
            // sequences.
            static const std::string alphabet[] = {"a", "Z", "0", " ", "\"", "\\", "\n", "\x01", "\xC3\xA9", "\xE2\x82\xAC", "/"};
            s += alphabet[rng() % std::size(alphabet)];
        }
        return s;
    };
    auto flag = [&] { return (rng() & 1) != 0; };
    // Half the optionals are absent, so both null and text are written for each of the three
    // account fields.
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
            // A random bit pattern read as a float reaches subnormals, negative zero and extreme
            // exponents. Non-finite patterns are replaced because the writer drops them, as the
            // test above shows.
            std::uint32_t bits = rng();
            float value;
            std::memcpy(&value, &bits, sizeof value);
            if (!std::isfinite(value)) value = static_cast<float>(rng()) / 1e6f;
            s.mic_gains[text()] = value;
        }
        if (flag()) s.mic = MicChoice{text(), text()};
        // Both writers must produce text that parse_settings reads back.
        for (bool pretty : {true, false}) {
            auto written = pretty ? settings_to_pretty(s) : settings_to_compact(s);
            auto back = parse_settings(written);
            ASSERT_TRUE(back.has_value()) << back.error() << "\n" << written;
            // Exact equality, so each float's written text must read back to the very same float.
            ASSERT_EQ(*back, s) << written;
        }
    }
}

// Each test gets a new folder from mkdtemp as its config folder. It is made the platform's backend
// through install(), and TearDown deletes the folder with everything in it.
class SettingsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orlavine-settings-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        fakes_.system->config = root_ / "config";
        fakes_.install();
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    platform::fake::FakeBackend fakes_;
};

TEST_F(SettingsFiles, FolderAndFilesArePrivate) {
    // The data folder is a fixed name under the config folder that the fake backend reports.
    EXPECT_EQ(data_dir(), root_ / "config" / "orlavine-desktop");
    ::umask(022);
    ASSERT_TRUE(save_settings(settings_default()).has_value());
    ASSERT_TRUE(write_private_file(session_path(), "token").has_value());
    struct stat st{};
    ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(settings_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(session_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_settings(), settings_default());
    // Exactly the settings and session files remain; a temporary file left by the save would make
    // this three.
    EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 2) << "no temporary file left";
}

TEST_F(SettingsFiles, SavedFileEndsWithBraceAndReadsBack) {
    Settings s;
    s.sounds = false;
    ASSERT_TRUE(save_settings(s).has_value());
    auto text = read_file(settings_path()).value();
    // The saved file ends at the closing brace, with no newline after it.
    EXPECT_EQ(text.back(), '}');
    // The first eighteen characters match the pretty writer's opening, so the file on disk uses
    // the pretty form.
    EXPECT_EQ(text.substr(0, 18), "{\n  \"device_id\": \"");
    EXPECT_EQ(load_settings(), s);
}

TEST_F(SettingsFiles, DamagedOrMissingFileGivesDefaults) {
    // No file at all gives the defaults.
    EXPECT_EQ(load_settings(), settings_default());
    ASSERT_TRUE(make_private_dir(data_dir()).has_value());
    // Cut-off JSON also gives the defaults rather than an error.
    ASSERT_TRUE(write_private_file(settings_path(), R"({"sounds":false,"language":)").has_value());
    EXPECT_EQ(load_settings(), settings_default());
}

TEST_F(SettingsFiles, FailedWriteLeavesTheOldFileWhole) {
    Settings old;
    old.language = "de";
    ASSERT_TRUE(save_settings(old).has_value());

    // A file-size limit makes the write of the new text fail half-way, even
    // for root, where folder permissions would not stop it.
    Settings fresh;
    // The new text is far larger than the 100-byte limit set below, while the old file with a
    // short language already exists.
    fresh.language = std::string(4096, 'x');
    // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignoring it makes
    // the oversized write fail with an error instead.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered, and it is restored straight after the save, before any
    // assertion can return early.
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = save_settings(fresh);
    ::setrlimit(RLIMIT_FSIZE, &saved);

    EXPECT_FALSE(result.has_value());
    // The old text is intact, so the new text must be written elsewhere and put in place only once
    // it is complete.
    EXPECT_EQ(load_settings(), old);
    // Only the settings file is left, so the half-written temporary file was deleted.
    EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1) << "temporary file removed";
}

TEST_F(SettingsFiles, SessionTokenIsTrimmedAndBlankMeansNone) {
    ASSERT_TRUE(make_private_dir(data_dir()).has_value());
    // A missing session file means no token.
    EXPECT_EQ(read_session_token(session_path()), std::nullopt);
    ASSERT_TRUE(write_private_file(session_path(), " \n\t ").has_value());
    // A file holding only white space also means no token.
    EXPECT_EQ(read_session_token(session_path()), std::nullopt);
    ASSERT_TRUE(write_private_file(session_path(), "\n tok en \r\n").has_value());
    // Surrounding spaces, tabs, CR and LF are stripped, while the space inside the token is kept.
    EXPECT_EQ(read_session_token(session_path()), "tok en");
}

TEST(SettingsDataDir, UnresolvableFolderIsRelative) {
    platform::fake::FakeBackend fakes;
    // With no config folder known, data_dir falls back to a path relative to the current folder.
    fakes.system->config.reset();
    fakes.install();
    EXPECT_EQ(data_dir(), fs::path(".") / "orlavine-desktop");
}

}  // namespace
}  // namespace orlavine::desktop
