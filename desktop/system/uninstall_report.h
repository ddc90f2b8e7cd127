#pragma once
// The one-shot mode "--report-uninstall": tells the service this device is
// gone, forgets the device id and switches start at login off.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/api/api_client.h"

namespace orlavine::desktop {

// The device id as a query value: every byte but A-Z, a-z, 0-9 and "-._~"
// percent-encoded.
std::string percent_encode(std::string_view text);

struct UninstallReportTarget {
    std::string base_url = std::string(core::kServiceBaseUrl);
    std::filesystem::path settings_file;
    std::chrono::milliseconds timeout = core::kUninstallReportTimeout;
};

// The report and the device id's removal against the given service and
// settings file; then start at login is switched off. Never fails visibly:
// its outcome is one line on standard error.
void send_uninstall_report(const UninstallReportTarget& target);

// The mode itself: reports, then ends the process with code 0.
[[noreturn]] void report_uninstall();

}  // namespace orlavine::desktop
