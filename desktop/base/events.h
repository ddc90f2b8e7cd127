#pragma once
// The events the back end sends to every window; one way, with a JSON payload.

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orlavine::desktop {

inline constexpr std::string_view kEventLook = "look";
inline constexpr std::string_view kEventSettingsChanged = "settings-changed";
inline constexpr std::string_view kEventQuotaChanged = "quota-changed";
inline constexpr std::string_view kEventNavigate = "navigate";
inline constexpr std::string_view kEventMicError = "mic-error";
inline constexpr std::string_view kEventMicProblem = "mic-problem";
inline constexpr std::string_view kEventDictationSilent = "dictation-silent";
// A dictation that could not reach the service and was kept for a retry.
inline constexpr std::string_view kEventDictationUnsent = "dictation-unsent";
inline constexpr std::string_view kEventMicCheck = "mic-check";
inline constexpr std::string_view kEventMicWave = "mic-wave";
inline constexpr std::string_view kEventMicResult = "mic-result";
inline constexpr std::string_view kEventMicfindMics = "micfind-mics";
inline constexpr std::string_view kEventMicfindWave = "micfind-wave";
inline constexpr std::string_view kEventMicfindResult = "micfind-result";

inline constexpr std::array<std::string_view, 14> kEventNames{
    kEventLook,       kEventSettingsChanged, kEventQuotaChanged, kEventNavigate,    kEventMicError,
    kEventMicProblem, kEventDictationSilent, kEventMicCheck,     kEventMicWave,     kEventMicResult,
    kEventMicfindMics, kEventMicfindWave,    kEventMicfindResult, kEventDictationUnsent,
};

// Sends the event to every window through the shell; callable from any
// thread once the shell exists. A payload of none is sent as null.
void emit_event(std::string_view event, const nlohmann::json& payload = nullptr);

}  // namespace orlavine::desktop
