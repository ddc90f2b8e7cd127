#pragma once
// The settings record: everything the program remembers between runs apart
// from the session token, and the one table of its keys.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orlavine::desktop {

// The chosen microphone; both texts are "" when absent in the file.
struct MicChoice {
    std::string id;
    std::string label;
    bool operator==(const MicChoice&) const = default;
};

// Field order is the order of the file and of the pages' answers.
struct Settings {
    std::string device_id;
    std::string shortcut = "Ctrl+Space";
    std::string cancel_shortcut = "Escape";
    bool copy_to_clipboard = false;
    std::string language = "unknown";
    std::string paste_with = "ctrl_v";
    bool paste_with_chosen = false;
    bool sounds = true;
    std::optional<std::string> account_email;
    std::optional<std::string> account_name;
    std::optional<std::string> account_picture;
    bool close_hint_shown = false;
    std::string low_time_warned;
    bool setup_done = false;
    bool start_at_login = true;
    bool start_at_login_applied = false;
    bool tray_shown = false;
    std::map<std::string, float> mic_gains;  // std::map keeps byte order of names
    std::optional<MicChoice> mic;

    bool operator==(const Settings&) const = default;
};

// A member of the record, by its type; the type decides how the value is
// read and written.
using SettingsMember =
    std::variant<std::string Settings::*, bool Settings::*, std::optional<std::string> Settings::*,
                 std::map<std::string, float> Settings::*, std::optional<MicChoice> Settings::*>;

struct SettingsKey {
    std::string_view name;
    SettingsMember member;
};

// Every key with its member, in the order of the record, the file and the
// pages' answers. The reader and both written forms walk this one table, so a
// key is added here and nowhere else.
inline constexpr std::array<SettingsKey, 19> kSettingsKeys{{
    {"device_id", &Settings::device_id},
    {"shortcut", &Settings::shortcut},
    {"cancel_shortcut", &Settings::cancel_shortcut},
    {"copy_to_clipboard", &Settings::copy_to_clipboard},
    {"language", &Settings::language},
    {"paste_with", &Settings::paste_with},
    {"paste_with_chosen", &Settings::paste_with_chosen},
    {"sounds", &Settings::sounds},
    {"account_email", &Settings::account_email},
    {"account_name", &Settings::account_name},
    {"account_picture", &Settings::account_picture},
    {"close_hint_shown", &Settings::close_hint_shown},
    {"low_time_warned", &Settings::low_time_warned},
    {"setup_done", &Settings::setup_done},
    {"start_at_login", &Settings::start_at_login},
    {"start_at_login_applied", &Settings::start_at_login_applied},
    {"tray_shown", &Settings::tray_shown},
    {"mic_gains", &Settings::mic_gains},
    {"mic", &Settings::mic},
}};

struct MicChoiceKey {
    std::string_view name;
    std::string MicChoice::*member;
};

// The keys of a `MicChoice`, in the order of its object and array forms.
inline constexpr std::array<MicChoiceKey, 2> kMicChoiceKeys{{
    {"id", &MicChoice::id},
    {"label", &MicChoice::label},
}};

Settings settings_default();
Settings settings_clone(const Settings& record);

}  // namespace orlavine::desktop
