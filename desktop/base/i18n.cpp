/*
 * Chooses the run's interface language from the environment and looks up texts in the built-in
 * catalogue script. `load_i18n_from` parses the JSON after the marker, collects the language
 * codes, picks a language from the candidates and builds the preferred list. `translate_in` walks
 * that list for a key and then fills in placeholders. `run_data` builds this once, on first use,
 * and keeps it for the whole process. `init_i18n`, `i18n_data`, `translate` and `current_language`
 * all read through it.
 */
#include "desktop/base/i18n.h"

#include <algorithm>

#include "core/api/bounded_json.h"
#include "desktop/base/catalogue_script.h"
#include "platform/platform.h"

namespace orlavine::desktop {

namespace {

constexpr std::string_view kMarker = "ORL_I18N_DATA = ";

using json = nlohmann::json;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool has_code(const std::vector<std::string>& codes, std::string_view code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Cut at the first "." or "@" (encoding and modifier), "_" becomes "-".
std::string normalise_candidate(std::string_view candidate) {
    // With no "." or "@", `npos` keeps the whole text. "de_DE.UTF-8" becomes "de-DE", and
    // "sr_RS@latin" becomes "sr-RS".
    auto cut = candidate.find_first_of(".@");
    std::string text(candidate.substr(0, cut));
    std::replace(text.begin(), text.end(), '_', '-');
    return text;
}

json parse_script(std::string_view script) {
    // Only the first marker is used, and everything before it is ignored.
    auto at = script.find(kMarker);
    if (at == std::string_view::npos) return nullptr;
    auto rest = script.substr(at + kMarker.size());
    while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
    while (!rest.empty() && rest.back() == ';') rest.remove_suffix(1);
    json value = core::parse_bounded_json(rest);
    // A discarded parse gives a null catalogue. The codes list is then empty, every lookup fails,
    // and `translate` returns the key itself.
    if (value.is_discarded()) return nullptr;
    return value;
}

std::vector<std::string> catalogue_codes(const json& catalogue) {
    std::vector<std::string> codes;
    if (!catalogue.is_object()) return codes;
    auto languages = catalogue.find("languages");
    if (languages == catalogue.end() || !languages->is_array()) return codes;
    for (const auto& entry : *languages) {
        if (!entry.is_object()) continue;
        auto code = entry.find("code");
        if (code != entry.end() && code->is_string()) codes.push_back(code->get<std::string>());
    }
    return codes;
}

std::optional<std::string> variant_of(const json& catalogue, const std::string& language) {
    if (!catalogue.is_object()) return std::nullopt;
    auto languages = catalogue.find("languages");
    if (languages == catalogue.end() || !languages->is_array()) return std::nullopt;
    for (const auto& entry : *languages) {
        if (!entry.is_object()) continue;
        auto code = entry.find("code");
        // The first entry with a matching code decides; a later entry with the same code is never
        // reached.
        if (code == entry.end() || !code->is_string() || code->get_ref<const std::string&>() != language) continue;
        auto base = entry.find("variantOf");
        if (base != entry.end() && base->is_string()) return base->get<std::string>();
        return std::nullopt;
    }
    return std::nullopt;
}

const std::string* lookup(const json& catalogue, const std::string& language, const std::string& stored_key) {
    if (!catalogue.is_object()) return nullptr;
    auto catalogs = catalogue.find("catalogs");
    if (catalogs == catalogue.end() || !catalogs->is_object()) return nullptr;
    auto texts = catalogs->find(language);
    if (texts == catalogs->end() || !texts->is_object()) return nullptr;
    auto text = texts->find(stored_key);
    if (text == texts->end() || !text->is_string()) return nullptr;
    const auto& s = text->get_ref<const std::string&>();
    // An empty text counts as missing, so the next preferred language is tried.
    return s.empty() ? nullptr : &s;
}

void replace_all(std::string& text, const std::string& needle, const std::string& value) {
    // Moves past each inserted value, so a value holding its own placeholder
    // is not replaced again.
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + value.size())) {
        // With needle "{x}" and value "[{x}]", "a{x}b" becomes "a[{x}]b", and the search resumes 5
        // characters after the insertion point.
        text.replace(at, needle.size(), value);
    }
}

// A function-local static is initialised exactly once even when first calls race, so whichever
// thread comes first reads the environment.
const I18nData& run_data() {
    // Never destroyed: detached threads may translate while the process ends.
    static const I18nData* data = new I18nData(load_i18n());
    return *data;
}

}  // namespace

std::vector<std::string> language_candidates(const EnvLookup& env) {
    std::vector<std::string> candidates;
    // ORLAVINE_LANG is taken even when empty; an empty candidate later matches nothing.
    if (auto lang = env("ORLAVINE_LANG")) candidates.push_back(*lang);
    if (auto list = env("LANGUAGE")) {
        std::string_view rest = *list;
        while (true) {
            auto colon = rest.find(':');
            auto piece = rest.substr(0, colon);
            // Empty pieces are skipped: "de:fr::en" gives "de", "fr" and "en".
            if (!piece.empty()) candidates.emplace_back(piece);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto value = env(name); value && !value->empty()) candidates.push_back(*value);
    }
    return candidates;
}

std::optional<std::string> match_language(const std::vector<std::string>& codes, std::string_view candidate) {
    const std::string tag = normalise_candidate(candidate);
    // "C" and "POSIX", for example from LANG=C.UTF-8, give no language, so the next candidate is
    // tried.
    if (tag.empty() || tag == "C" || tag == "POSIX") return std::nullopt;
    for (const auto& code : codes) {
        // Returns the catalogue's own spelling, so "pt-br" yields "pt-BR" when that code exists.
        if (equal_ignoring_ascii_case(code, tag)) return code;
    }
    const auto dash = tag.find('-');
    const bool has_dash = dash != std::string::npos;
    std::string primary = tag.substr(0, dash);
    std::transform(primary.begin(), primary.end(), primary.begin(), ascii_lower);
    // Any Spanish region other than Spain maps to es-419 when the catalogue has it: "es_MX" gives
    // "es-419". Plain "es" and "es_ES" fall through to "es" when that code exists.
    if (primary == "es" && has_dash && !equal_ignoring_ascii_case(tag, "es-ES") && has_code(codes, "es-419")) {
        return "es-419";
    }
    if (primary == "pt" && has_code(codes, "pt-BR") && has_code(codes, "pt-PT")) {
        // This is reached only after no exact match. With both codes present, plain "pt" gives
        // pt-BR, and a region such as "pt_AO" gives pt-PT.
        return has_dash ? "pt-PT" : "pt-BR";
    }
    // The primary subtag is lower-cased, so "DE_AT" gives "de" when the catalogue has "de" but not
    // "de-AT".
    if (has_code(codes, primary)) return primary;
    // "en" is accepted even when the catalogue does not list it.
    if (primary == "en") return "en";
    return std::nullopt;
}

std::string choose_language(const std::vector<std::string>& codes, const std::vector<std::string>& candidates) {
    for (const auto& candidate : candidates) {
        if (auto language = match_language(codes, candidate)) return *language;
    }
    // With no candidates, or none that match, the result is "en".
    return "en";
}

I18nData load_i18n_from(std::string_view script, const std::vector<std::string>& candidates) {
    I18nData data;
    data.catalogue = parse_script(script);
    data.codes = catalogue_codes(data.catalogue);
    const std::string language = choose_language(data.codes, candidates);
    data.preferred.push_back(language);
    // The preferred list is the chosen language, then its `variantOf` if one is given, then "en"
    // unless "en" was chosen.
    if (auto base = variant_of(data.catalogue, language)) data.preferred.push_back(*base);
    if (language != "en") data.preferred.push_back("en");
    return data;
}

I18nData load_i18n() {
    auto& system = platform::system();
    auto candidates = language_candidates([&system](const std::string& name) { return system.env(name); });
    return load_i18n_from(i18n_catalogue_script(), candidates);
}

std::string translate_in(const I18nData& data, std::string_view key, const TranslationArgs& args) {
    std::string stored_key(key);
    // Stored keys use "_" where the key has ".", so "menu.quit" is looked up as "menu_quit". The
    // fallback text keeps the dots.
    std::replace(stored_key.begin(), stored_key.end(), '.', '_');
    std::string text(key);
    for (const auto& language : data.preferred) {
        if (const std::string* found = lookup(data.catalogue, language, stored_key)) {
            text = *found;
            break;
        }
    }
    // Arguments are applied one after another, so a value inserted by an earlier argument that
    // holds a later argument's "{name}" is replaced too.
    for (const auto& [name, value] : args) replace_all(text, "{" + name + "}", value);
    return text;
}

void init_i18n() { (void)run_data(); }

const I18nData& i18n_data() { return run_data(); }

std::string translate(std::string_view key, const TranslationArgs& args) { return translate_in(run_data(), key, args); }

// `front()` always exists because `load_i18n_from` always pushes the chosen language.
const std::string& current_language() { return run_data().preferred.front(); }

}  // namespace orlavine::desktop
