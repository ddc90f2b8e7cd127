// libFuzzer target for the settings reader. Any text is either refused or
// gives a record that both written forms give back unchanged: what the
// program writes, it reads again as the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/base/settings/settings.h"
#include "desktop/base/settings/settings_json.h"

using namespace orlavine::desktop;

namespace {

[[noreturn]] void fail(const char* what, const std::string& form) {
    std::fprintf(stderr, "settings fuzz: %s\n%s\n", what, form.c_str());
    std::abort();
}

void check_round_trip(const Settings& record, const std::string& form) {
    auto again = parse_settings(form);
    if (!again) fail(("written form does not read back: " + again.error()).c_str(), form);
    if (!(*again == record)) fail("written form reads back as another record", form);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_settings(text);
    if (!parsed) return 0;
    const std::string pretty = settings_to_pretty(*parsed);
    const std::string compact = settings_to_compact(*parsed);
    check_round_trip(*parsed, pretty);
    check_round_trip(*parsed, compact);
    return 0;
}
