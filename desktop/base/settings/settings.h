#pragma once
// The settings record, its file and the forms it is written in.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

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

Settings settings_default();
Settings settings_clone(const Settings& record);

// Strict reader of the object and array forms. Any error rejects the whole text.
std::expected<Settings, std::string> parse_settings(std::string_view text);

// The file's form: two-space indentation, no final line end.
std::string settings_to_pretty(const Settings& record);
// The pages' form: one line, no white space between tokens.
std::string settings_to_compact(const Settings& record);

// The program's data folder and its two files.
std::filesystem::path data_dir();
std::filesystem::path settings_path();
std::filesystem::path session_path();

// The record in the file, or the defaults on any failure.
Settings load_settings();
Settings load_settings_from(const std::filesystem::path& path);

// Writes the whole record. Callers hold the settings lock (or run before any
// other thread exists).
std::expected<void, std::string> save_settings(const Settings& record);
std::expected<void, std::string> save_settings_to(const std::filesystem::path& path, const Settings& record);

}  // namespace orlavine::desktop
