#pragma once
// The interface language of the run and the texts of the back end, from the
// same catalogue the pages use. The language is chosen once per run from the
// environment and never stored.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orlavine::desktop {

// A placeholder name and its value.
using TranslationArg = std::pair<std::string, std::string>;
using TranslationArgs = std::vector<TranslationArg>;

struct I18nData {
    // The JSON after the script's marker; null when the script is damaged.
    nlohmann::json catalogue;
    // The codes of "languages" in their order.
    std::vector<std::string> codes;
    // The chosen language, its "variantOf", then "en"; never empty.
    std::vector<std::string> preferred;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The language candidates of the environment in the order they are tried:
// ORLAVINE_LANG, each piece of LANGUAGE, then LC_ALL, LC_MESSAGES and LANG.
// (The desktop's language reaches us through these variables; there is no
// separate interface-language query on this system.)
std::vector<std::string> language_candidates(const EnvLookup& env);

// The catalogue code one candidate gives, or none when it gives no language.
std::optional<std::string> match_language(const std::vector<std::string>& codes, std::string_view candidate);

// The first language a candidate gives, else "en".
std::string choose_language(const std::vector<std::string>& codes, const std::vector<std::string>& candidates);

// Parses a catalogue script and chooses among the candidates.
I18nData load_i18n_from(std::string_view script, const std::vector<std::string>& candidates);

// The built-in catalogue with the candidates of the current environment.
I18nData load_i18n();

// The key's text along the preferred list (the key itself when none has
// one), with every "{name}" of each argument replaced, argument by argument.
std::string translate_in(const I18nData& data, std::string_view key, const TranslationArgs& args = {});

// Loads the catalogue and reads the environment now. Call once on the main
// thread at start, before other threads exist; otherwise the first caller of
// `translate` or `current_language` does it.
void init_i18n();

// The run's catalogue and language; callable from any thread.
const I18nData& i18n_data();
// The same over the run's catalogue; callable from any thread.
std::string translate(std::string_view key, const TranslationArgs& args = {});
// The chosen interface language, such as "de" or "pt-BR".
const std::string& current_language();

}  // namespace orlavine::desktop
