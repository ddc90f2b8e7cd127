#pragma once
// The pages' questions about the microphone: the device list, the one in use
// with the default input's level and the pending problem, and whether the
// system lets the program use a microphone at all.

#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/mic/device_list.h"

namespace orlavine::desktop {

// Answers of `system_mic_status`.
enum class MicAccessStatus : int { WillAsk = 0, Denied = 2, Allowed = 3 };

// One object per entry, in list order, with the keys "id", "isDefault" and
// "label". (Answers travel as plain JSON values, whose keys are always
// written in byte order.)
nlohmann::json mic_list_json(const std::vector<MicEntry>& entries);

nlohmann::json mic_list();
nlohmann::json mic_info();
MicAccessStatus system_mic_status();
bool system_mic_request();

// The program runs as a packaged app (never on Linux; kept behind the glue).
bool runs_packaged();

}  // namespace orlavine::desktop
