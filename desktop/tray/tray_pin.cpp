/*
 * Pins the program's own notification-area icon on Windows by finding its entry under the
 * notify-icon registry key and setting IsPromoted to 1. Paths are compared after lower_case_path,
 * which decodes UTF-8, lowers each code point with a Unicode locale and encodes again. Bytes that
 * are not valid UTF-8 survive the round trip unchanged. pin_tray_icon retries try_pin on a clock,
 * and records success in the settings so that should_pin_tray_icon skips later runs.
 */
#include "desktop/tray/tray_pin.h"

#include <clocale>
#include <cwctype>
#include <locale>
#include <string>

#include "desktop/base/state.h"
#include "platform/platform.h"

namespace orlavine::desktop {

namespace {

// Pinned ends the retries with success, Failed means try again, and NoEntries means the key could
// not be listed, so retrying is pointless.
enum class Attempt { Pinned, Failed, NoEntries };

// Decodes UTF-8 into code points; bytes that do not decode stand for themselves.
std::u32string decode(const std::string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte decides the sequence length. For example C3 89 gives extra 1, cp = 0xC3 &
        // 0x1F = 0x03, then (0x03 << 6) | 0x09 = 0xC9 ("É").
        int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        // Stray continuation bytes (0x80–0xBF) and lead bytes from 0xF8 up are rejected at once.
        bool ok = c < 0x80 || (c >= 0xC0 && c < 0xF8);
        for (int k = 1; ok && k <= extra; ++k) {
            if (i + k >= text.size()) {
                ok = false;
                break;
            }
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (next & 0x3F);
        }
        // A rejected sequence consumes only its lead byte, so the following bytes are decoded
        // afresh. Every such byte lands in 0xDC80–0xDCFF, the range encode maps back.
        if (!ok) {
            out.push_back(0xDC00 + c);  // kept aside, turned back into its byte
            ++i;
            continue;
        }
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

std::string encode(const std::u32string& text) {
    std::string out;
    for (char32_t cp : text) {
        // This is the inverse of the kept-aside bytes in decode: 0xDC00 + byte becomes the
        // original byte again.
        if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out.push_back(static_cast<char>(cp - 0xDC00));
        } else if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// The system's Unicode case table, whatever the process's own locale is.
const std::locale& unicode_locale() {
    // Built once and then shared. It falls back to the classic locale when the name C.UTF-8 is not
    // known to the runtime.
    static const std::locale locale = [] {
        try {
            return std::locale("C.UTF-8");
        } catch (const std::exception&) {
            return std::locale::classic();
        }
    }();
    return locale;
}

Attempt try_pin(const std::string& own_path) {
    auto& windows = platform::windows();
    auto subkeys = windows.registry_subkeys(kNotifyIconSettingsKey);
    // An unlistable key ends all attempts, which is the case wherever the system keeps no such
    // entries.
    if (!subkeys) return Attempt::NoEntries;
    std::optional<std::string> match;
    for (const auto& name : *subkeys) {
        auto path = windows.registry_string(std::string(kNotifyIconSettingsKey) + "\\" + name, "ExecutablePath");
        if (!path) continue;
        // The first subkey whose ExecutablePath lowers to the same text wins. `own_path` must
        // already be lowered by the caller.
        if (lower_case_path(*path) == own_path) {
            match = name;
            break;
        }
    }
    if (!match) return Attempt::Failed;
    auto written = windows.set_registry_dword(std::string(kNotifyIconSettingsKey) + "\\" + *match, "IsPromoted", 1);
    return written ? Attempt::Pinned : Attempt::Failed;
}

}  // namespace

std::string lower_case_path(const std::string& text) {
    std::u32string cps = decode(text);
    const auto& ctype = std::use_facet<std::ctype<wchar_t>>(unicode_locale());
    for (char32_t& cp : cps)
        if (cp < 0xDC80 || cp > 0xDCFF) cp = static_cast<char32_t>(ctype.tolower(static_cast<wchar_t>(cp)));
    return encode(cps);
}

bool should_pin_tray_icon() {
    // Packaged installs are never pinned.
    if (platform::windows().package_full_name()) return false;
    return !app_state().current_settings.lock()->tray_shown;
}

void pin_tray_icon(Clock& clock, PinTiming timing) {
    for (int attempt = 0; attempt < timing.attempts; ++attempt) {
        // The own path is read again on every attempt, and an empty path counts as a failure
        // rather than ending the loop.
        std::string own = platform::system().own_path().string();
        Attempt result = own.empty() ? Attempt::Failed : try_pin(lower_case_path(own));
        if (result == Attempt::NoEntries) return;
        if (result == Attempt::Pinned) {
            // Success is saved and announced before returning, so the next run's
            // should_pin_tray_icon answers false.
            update_settings(
                [](Settings& settings) {
                    settings.tray_shown = true;
                    return true;
                },
                SettingsEvent::Announce);
            return;
        }
        // With the default timing this gives up to 30 tries, one second apart.
        clock.sleep_for(timing.between_attempts);
    }
}

}  // namespace orlavine::desktop
