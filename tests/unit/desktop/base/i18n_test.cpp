/*
 * Checks how the desktop picks a display language from environment variables and loads its texts
 * from the catalogue script, which is a comment line plus one assignment of a JSON object.
 * load_i18n_from parses the object after ORL_I18N_DATA and matches the candidates against its
 * language list. The result is the preferred list that translate_in walks for each key, ending
 * with English. A damaged or too deeply nested script leaves a null catalogue with only English
 * preferred, and keys are shown as themselves. In the fixture, es has empty texts and es-419 a
 * single one, so the fallback order shows in which language answers.
 */
#include "desktop/base/i18n.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/api/bounded_json.h"
#include "desktop/base/catalogue_script.h"
#include "tests/support/nested_json.h"

namespace orlavine::desktop {
namespace {

// The real language list with a few texts, in the script's own form.
const std::string kFixture = R"(// generated
globalThis.ORL_I18N_DATA = {"languages":[{"code":"en"},{"code":"de"},{"code":"fr"},{"code":"es"},)"
                             R"({"code":"es-419","variantOf":"es"},{"code":"it"},{"code":"pt-BR"},{"code":"pt-PT"},)"
                             R"({"code":"pl"},{"code":"nl"},{"code":"el"},{"code":"cs"},{"code":"sv"},{"code":"hu"},)"
                             R"({"code":"uk"},{"code":"ru"}],"catalogs":{)"
                             R"("en":{"desktop_tray_account":"Account: {email}","keys_space":"Space",)"
                             R"("only_en":"English only","desktop_notify_failed":"Dictation failed",)"
                             R"("pair":"{a} and {b}"},)"
                             R"("es":{"desktop_notify_failed":"","keys_space":"Espacio","only_en":""},)"
                             R"("es-419":{"keys_space":"Barra"},)"
                             R"("de":{"desktop_tray_account":"Konto: {email}","keys_space":7}}};
)";

// One environment, with the language and preferred list it should give.
struct ChoiceCase {
    const char* name;
    std::map<std::string, std::string> env;
    std::string language;
    std::vector<std::string> preferred;
};

class LanguageChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(LanguageChoice, PicksLanguageAndPreferredList) {
    const auto& c = GetParam();
    // Stands in for the environment: a name missing from the case reads as unset.
    auto env = [&c](const std::string& name) -> std::optional<std::string> {
        auto it = c.env.find(name);
        if (it == c.env.end()) return std::nullopt;
        return it->second;
    };
    // The candidates come from the environment and are matched against the fixture's codes. The
    // preferred list starts with the chosen language, then its base when it is a variant, then en.
    auto data = load_i18n_from(kFixture, language_candidates(env));
    EXPECT_EQ(data.preferred.front(), c.language);
    EXPECT_EQ(data.preferred, c.preferred);
}

// ORLAVINE_LANG overrides the locale variables. LANGUAGE is a colon list searched before LANG, and
// only its first known code is kept. LC_ALL comes before LC_MESSAGES and LANG, and empty, C and
// POSIX values are passed over. Region, encoding and modifier are cut before matching, but es-MX
// gives es-419 while es-ES gives es, and bare pt gives pt-BR while pt_AO gives pt-PT.
INSTANTIATE_TEST_SUITE_P(
    Table, LanguageChoice,
    testing::Values(
        ChoiceCase{"region_and_encoding_dropped", {{"ORLAVINE_LANG", "de_AT.UTF-8"}}, "de", {"de", "en"}},
        ChoiceCase{"latin_american_spanish", {{"ORLAVINE_LANG", "es-MX"}}, "es-419", {"es-419", "es", "en"}},
        ChoiceCase{"spain_is_plain_spanish", {{"ORLAVINE_LANG", "es-ES"}}, "es", {"es", "en"}},
        ChoiceCase{"spain_in_any_case", {{"LANG", "ES_es.UTF-8"}}, "es", {"es", "en"}},
        ChoiceCase{"bare_portuguese_is_brazilian", {{"LANG", "pt"}}, "pt-BR", {"pt-BR", "en"}},
        ChoiceCase{"other_portuguese_region_is_european", {{"LANG", "pt_AO.UTF-8"}}, "pt-PT", {"pt-PT", "en"}},
        ChoiceCase{"exact_code_ignores_case", {{"ORLAVINE_LANG", "PT-br"}}, "pt-BR", {"pt-BR", "en"}},
        ChoiceCase{"language_list_skips_unknown", {{"LANGUAGE", "zz:fr:de"}, {"LANG", "it_IT.UTF-8"}}, "fr",
                   {"fr", "en"}},
        ChoiceCase{"empty_pieces_of_language_list", {{"LANGUAGE", "::nl:"}}, "nl", {"nl", "en"}},
        ChoiceCase{"c_locale_passed_over", {{"LANG", "C.UTF-8"}}, "en", {"en"}},
        ChoiceCase{"posix_then_real_locale", {{"LC_ALL", "POSIX"}, {"LANG", "sv_SE.UTF-8"}}, "sv", {"sv", "en"}},
        ChoiceCase{"british_english", {{"LANG", "en_GB.UTF-8"}}, "en", {"en"}},
        ChoiceCase{"modifier_cut_then_unknown", {{"LANG", "sr@latin"}}, "en", {"en"}},
        ChoiceCase{"empty_override_falls_through", {{"ORLAVINE_LANG", ""}, {"LANG", "cs_CZ.UTF-8"}}, "cs",
                   {"cs", "en"}},
        ChoiceCase{"empty_lc_all_skipped", {{"LC_ALL", ""}, {"LC_MESSAGES", "uk_UA.UTF-8"}, {"LANG", "de_DE"}},
                   "uk", {"uk", "en"}},
        ChoiceCase{"override_beats_locale", {{"ORLAVINE_LANG", "ru"}, {"LANG", "de_DE.UTF-8"}}, "ru", {"ru", "en"}},
        ChoiceCase{"nothing_set", {}, "en", {"en"}}),
    [](const auto& info) { return std::string(info.param.name); });

// English matches even when it is missing from the given codes, while an unknown language such as
// ja gives no match.
TEST(LanguageChoice, EnglishEvenWithoutEnglishInTheCatalogue) {
    EXPECT_EQ(match_language({"de", "fr"}, "en_US.UTF-8"), "en");
    EXPECT_EQ(match_language({"de", "fr"}, "ja_JP.UTF-8"), std::nullopt);
}

// One lookup: the candidates loaded, the dotted key, the arguments and the text expected.
struct TranslateCase {
    const char* name;
    std::vector<std::string> candidates;
    std::string key;
    TranslationArgs args;
    std::string expected;
};

class Translate : public testing::TestWithParam<TranslateCase> {};

// Dotted keys are looked up with dots turned into underscores, so desktop.tray.account finds
// desktop_tray_account.
TEST_P(Translate, GivesTheText) {
    const auto& c = GetParam();
    auto data = load_i18n_from(kFixture, c.candidates);
    EXPECT_EQ(translate_in(data, c.key, c.args), c.expected);
}

// A text is taken from each preferred language in turn, skipping missing, empty and non-string
// entries, with English last; a key found nowhere comes back as given. Arguments fill placeholders
// one after another, so a value can bring in a placeholder for a later argument ({a} becomes {b},
// then b fills it, giving 2 and 2). An argument does not refill its own placeholder inside the
// value it inserted.
INSTANTIATE_TEST_SUITE_P(
    Table, Translate,
    testing::Values(
        TranslateCase{"placeholder_filled", {"en"}, "desktop.tray.account", {{"email", "a@b.c"}}, "Account: a@b.c"},
        TranslateCase{"chosen_language", {"de"}, "desktop.tray.account", {{"email", "x"}}, "Konto: x"},
        TranslateCase{"variant_first", {"es-MX"}, "keys.space", {}, "Barra"},
        TranslateCase{"empty_text_in_base_falls_to_english", {"es-MX"}, "desktop.notify.failed", {},
                      "Dictation failed"},
        TranslateCase{"empty_text_falls_to_english", {"es"}, "only.en", {}, "English only"},
        TranslateCase{"non_string_text_falls_to_english", {"de"}, "keys.space", {}, "Space"},
        TranslateCase{"missing_key_is_the_dotted_key", {"de"}, "desktop.tray.nothing", {{"email", "x"}},
                      "desktop.tray.nothing"},
        TranslateCase{"placeholder_without_argument_stays", {"en"}, "pair", {{"a", "1"}}, "1 and {b}"},
        TranslateCase{"later_argument_sees_earlier_value", {"en"}, "pair", {{"a", "{b}"}, {"b", "2"}}, "2 and 2"},
        TranslateCase{"value_holding_its_own_placeholder", {"en"}, "pair", {{"a", "{a}{a}"}}, "{a}{a} and {b}"}),
    [](const auto& info) { return std::string(info.param.name); });

// The root object is one level, so a member value of kMaxJsonDepth nested arrays goes one past the
// limit while kMaxJsonDepth - 1 fits. Nesting too deep anywhere, even beside valid texts, discards
// the whole catalogue.
TEST(Translate, CatalogueNestedPastTheLimitIsADamagedScript) {
    const std::string head = "// generated\nglobalThis.ORL_I18N_DATA = ";
    const std::string texts = R"({"languages":[{"code":"en"},{"code":"de"}],"catalogs":{"de":{"keys_space":"Leertaste"}},)";
    struct Case {
        const char* name;
        std::string data;
        bool reads;
    } cases[] = {
        {"100,000 unclosed arrays", test_json::unclosed_arrays(100000), false},
        {"58,000 closed arrays", test_json::nested_arrays(58000), false},
        {"a deep member beside the texts", texts + R"("x":)" + test_json::nested_objects(58000) + "}", false},
        {"one level over the limit", texts + R"("x":)" + test_json::nested_arrays(core::kMaxJsonDepth) + "}",
         false},
        {"a member nested up to the limit",
         texts + R"("x":)" + test_json::nested_arrays(core::kMaxJsonDepth - 1) + "}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A locale string given as a candidate is matched like an environment value: de_DE.UTF-8
        // gives de.
        auto data = load_i18n_from(head + c.data + ";\n", {"de_DE.UTF-8"});
        if (c.reads) {
            EXPECT_EQ(data.preferred, (std::vector<std::string>{"de", "en"}));
            EXPECT_EQ(translate_in(data, "keys.space", {}), "Leertaste");
        } else {
            EXPECT_TRUE(data.catalogue.is_null());
            EXPECT_EQ(data.preferred, std::vector<std::string>{"en"});
            EXPECT_EQ(translate_in(data, "keys.space", {}), "keys.space");
        }
    }
}

// A script with no ORL_I18N_DATA assignment, one whose JSON is cut short, and an empty script all
// give the same damaged result.
TEST(Translate, DamagedScriptGivesKeysAndEnglish) {
    for (std::string script : {std::string("var x = {};\n"), std::string("// x\nORL_I18N_DATA = {\"languages\":[;\n"),
                               std::string()}) {
        auto data = load_i18n_from(script, {"de_DE.UTF-8"});
        EXPECT_TRUE(data.catalogue.is_null()) << script;
        EXPECT_EQ(data.preferred, std::vector<std::string>{"en"}) << script;
        EXPECT_EQ(translate_in(data, "desktop.tray.account", {{"email", "x"}}), "desktop.tray.account");
    }
}

// The assignment need not start with globalThis, and any run of semicolons and blanks may follow
// the object.
TEST(Translate, TrailingSemicolonsAndBlanksAccepted) {
    auto data = load_i18n_from("ORL_I18N_DATA = {\"languages\":[{\"code\":\"en\"}],"
                               "\"catalogs\":{\"en\":{\"a_b\":\"ok\"}}};;  \n\n",
                               {});
    EXPECT_EQ(translate_in(data, "a.b"), "ok");
}

// The catalogue built into the program has exactly two lines, a comment and the assignment, and
// lists sixteen codes in a fixed order.
TEST(BuiltInCatalogue, IsTheTwoLineScriptWithEveryLanguage) {
    std::string_view script = i18n_catalogue_script();
    ASSERT_FALSE(script.empty());
    EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 2);
    EXPECT_TRUE(script.starts_with("//"));
    EXPECT_TRUE(script.ends_with(";\n"));
    EXPECT_NE(script.find("\nglobalThis.ORL_I18N_DATA = {"), std::string_view::npos);

    // es_MX.UTF-8 gives es-419 first, then es, then en.
    auto data = load_i18n_from(script, {"es_MX.UTF-8"});
    EXPECT_EQ(data.codes, (std::vector<std::string>{"en", "de", "fr", "es", "es-419", "it", "pt-BR", "pt-PT", "pl",
                                                    "nl", "el", "cs", "sv", "hu", "uk", "ru"}));
    EXPECT_EQ(data.preferred, (std::vector<std::string>{"es-419", "es", "en"}));
    // es-419 holds only its own texts; the rest come from es.
    EXPECT_EQ(translate_in(data, "desktop.notify.failed"), "Falló el dictado");
    EXPECT_EQ(translate_in(data, "desktop.notify.ready"), "Orlavine está listo");
    EXPECT_EQ(translate_in(data, "desktop.notify.unsent.text", {{"retry", "Volver a enviar"}}),
              "Elige «Volver a enviar» en el menú de Orlavine.");
    // The de catalogue names its own code in meta_locale.
    EXPECT_EQ(data.catalogue["catalogs"]["de"]["meta_locale"], "de");
}

}  // namespace
}  // namespace orlavine::desktop
