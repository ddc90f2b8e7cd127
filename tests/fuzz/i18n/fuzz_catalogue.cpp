// libFuzzer target for the catalogue loader. The first line is the language
// list of the environment (pieces split by ":", as in LANGUAGE), the rest the
// catalogue script. Any script gives a catalogue (null when damaged) and a
// preferred list that is never empty, and every lookup gives a text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/base/i18n.h"

using namespace orlavine::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto line_end = input.find('\n');
    const std::string_view languages = input.substr(0, line_end);
    const std::string_view script = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

    std::vector<std::string> candidates;
    for (std::string_view rest = languages;;) {
        const auto colon = rest.find(':');
        candidates.emplace_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }

    const I18nData loaded = load_i18n_from(script, candidates);
    if (loaded.preferred.empty()) {
        std::fprintf(stderr, "catalogue fuzz: no preferred language\n");
        std::abort();
    }
    for (const auto& candidate : candidates) (void)match_language(loaded.codes, candidate);

    // Keys of the catalogue's own texts and one it lacks, with placeholders
    // whose values hold placeholders again.
    std::vector<std::string> keys{"missing.key", ""};
    if (loaded.catalogue.is_object()) {
        auto catalogs = loaded.catalogue.find("catalogs");
        if (catalogs != loaded.catalogue.end() && catalogs->is_object()) {
            for (const auto& [language, texts] : catalogs->items()) {
                if (!texts.is_object()) continue;
                for (const auto& [key, text] : texts.items()) {
                    if (keys.size() >= 16) break;
                    keys.push_back(key);
                }
            }
        }
    }
    const TranslationArgs args{{"name", "{name}{count}"}, {"count", "{name}"}, {"", "x"}};
    for (const auto& key : keys) {
        (void)translate_in(loaded, key);
        (void)translate_in(loaded, key, args);
    }
    return 0;
}
