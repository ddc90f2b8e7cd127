/*
 * Sends the uninstall report, then clears what the device leaves behind. `send_uninstall_report`
 * loads the settings file. Only when the device id is 36 characters long does it request the
 * uninstall path with the encoded id, log the answer, clear the id and save the settings. Start at
 * login is switched off in every case. `report_uninstall` runs this against the usual settings
 * path and exits.
 */
#include "desktop/system/uninstall_report.h"

#include <cstdio>
#include <cstdlib>

#include "core/lib/diag.h"
#include "desktop/base/settings/settings_store.h"
#include "desktop/system/start_at_login.h"

namespace orlavine::desktop {

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            // High nibble, then low nibble: a space (0x20) becomes "%20" and byte 0xC3 becomes
            // "%C3".
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

void send_uninstall_report(const UninstallReportTarget& target) {
    Settings settings = load_settings_from(target.settings_file);
    if (settings.device_id.size() == 36) {
        core::ApiClient client;
        client.base_url = target.base_url;
        client.ext_version = ORLAVINE_VERSION;
        const auto answer =
            core::get_bare(client, "/v1/uninstall?d=" + percent_encode(settings.device_id), target.timeout);
        if (answer && *answer >= 200 && *answer <= 299) {
            diag_line("uninstall reported");
        } else {
            diag("uninstall not reported", answer ? "status " + std::to_string(*answer) : answer.error());
        }
        // The id is cleared whether or not the report got through.
        settings.device_id.clear();
        (void)save_settings_to(target.settings_file, settings);
    }
    (void)set_start_at_login(false);
}

void report_uninstall() {
    send_uninstall_report(UninstallReportTarget{.settings_file = settings_path()});
    // `_Exit` runs no exit handlers, so buffered output is flushed first.
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace orlavine::desktop
