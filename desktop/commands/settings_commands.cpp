/*
 * Serves the settings, environment and setup commands, and each of them runs on the event-loop
 * thread. A settings patch is handled in two phases. check_patch first validates every key against
 * a copy of the stored record without doing anything. Then the system-facing effects run: start at
 * login, then the global hotkey, with the first undone if the second fails. Only after that are
 * the accepted keys written back through update_settings. The other commands read the stored
 * record, environment variables, the os-release file or the startup task, and answer JSON, or open
 * a page or system settings address.
 */
#include "desktop/commands/settings_commands.h"

#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "core/api/http.h"
#include "core/lib/clock.h"
#include "core/lib/spawn.h"
#include "desktop/base/api_client_builder.h"
#include "desktop/base/data_files.h"
#include "desktop/base/i18n.h"
#include "desktop/base/service_texts.h"
#include "desktop/base/settings/settings_json.h"
#include "desktop/base/state.h"
#include "desktop/shortcuts/shortcut_parser.h"
#include "desktop/shortcuts/shortcut_pause.h"
#include "desktop/system/notifications.h"
#include "desktop/system/page_opener.h"
#include "desktop/system/start_at_login.h"
#include "desktop/tray/tray_menu.h"
#include "desktop/windows/app_context.h"
#include "desktop/windows/settings_window.h"
#include "platform/platform.h"

namespace orlavine::desktop {

namespace {

using nlohmann::json;

// Reported as "system" in both app_info and setup_info.
constexpr const char* kSystemName = "Linux";
// The id limit is in bytes and refuses the id; the label limit is in characters and only shortens
// the label.
constexpr std::size_t kMicIdMaxBytes = 511;
constexpr std::size_t kMicLabelMaxChars = 200;

// Only A–Z change, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// An environment variable as text; "" when unset or not valid UTF-8.
std::string env_text(const std::string& name) {
    auto value = platform::system().env(name);
    if (!value || !core::valid_utf8(*value)) return {};
    return *value;
}

// True when the platform reports a package full name; that decides "packaged" in setup_info and
// whether startup_state consults the startup task.
bool packaged() { return platform::windows().package_full_name().has_value(); }

// Goes through the compact settings text, so the page gets the same shape the record is stored in.
json settings_answer(const Settings& record) { return json::parse(settings_to_compact(record)); }

// Accepts "unknown" or two or three lower-case ASCII letters: "de" and "fil" pass, while "De", "d"
// and "deut" are refused.
bool language_acceptable(const std::string& language) {
    if (language == "unknown") return true;
    if (language.size() < 2 || language.size() > 3) return false;
    for (char c : language)
        if (c < 'a' || c > 'z') return false;
    return true;
}

// An unusable value yields nullopt rather than an error; check_patch still marks the mic as given,
// so {"mic": null} or {"mic": {"id": ""}} clears the stored microphone.
std::optional<MicChoice> mic_choice_of(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto id = value.find("id");
    if (id == value.end() || !id->is_string()) return std::nullopt;
    const auto& text = id->get_ref<const std::string&>();
    if (text.empty() || text.size() > kMicIdMaxBytes) return std::nullopt;
    std::string label;
    // A missing or non-string label leaves it empty rather than refusing the choice.
    if (auto l = value.find("label"); l != value.end() && l->is_string())
        label = first_characters(l->get_ref<const std::string&>(), kMicLabelMaxChars);
    return MicChoice{text, std::move(label)};
}

// A member of the patch when it has the wanted JSON type; otherwise it is
// skipped, as if absent.
const json* member(const json& patch, const char* name, json::value_t type) {
    auto it = patch.find(name);
    if (it == patch.end() || it->type() != type) return nullptr;
    return &*it;
}

const json* text_member(const json& patch, const char* name) { return member(patch, name, json::value_t::string); }
const json* bool_member(const json& patch, const char* name) { return member(patch, name, json::value_t::boolean); }

// The refusal text names the action that already uses the key combination.
std::string already_bound(const char* action_key) {
    return translate("settings.shortcuts.alreadyBound", {{"action", translate(action_key)}});
}

// What a patch asks for, every key checked. Nothing has happened yet.
struct SettingsChange {
    std::optional<bool> sounds;
    std::optional<bool> copy_to_clipboard;
    bool mic_given = false;
    std::optional<MicChoice> mic;
    std::optional<std::string> cancel_shortcut;
    std::optional<bool> start_at_login;
    std::optional<std::string> language;
    std::optional<std::string> shortcut;
    std::optional<Hotkey> shortcut_hotkey;
};

// Checks every key of the patch against the record, in the order the keys
// are taken; the first refusal is the answer.
std::expected<SettingsChange, std::string> check_patch(const json& patch, const Settings& record) {
    SettingsChange change;
    if (auto* v = bool_member(patch, "sounds")) change.sounds = v->get<bool>();
    if (auto* v = bool_member(patch, "copy_to_clipboard")) change.copy_to_clipboard = v->get<bool>();
    // Any value, of any type, counts as given; mic_choice_of decides whether it sets or clears.
    if (auto it = patch.find("mic"); it != patch.end()) {
        change.mic_given = true;
        change.mic = mic_choice_of(*it);
    }

    // Starts as the stored cancel shortcut and follows the patch, so the main-shortcut check below
    // compares against the cancel key it will actually sit beside.
    std::string cancel_text = record.cancel_shortcut;
    if (auto* v = text_member(patch, "cancel_shortcut")) {
        const auto& text = v->get_ref<const std::string&>();
        auto cancel = parse_shortcut(text);
        if (!cancel) return std::unexpected(cancel.error());
        // A stored main shortcut that does not parse is not compared, so the cancel shortcut is
        // accepted.
        auto main = parse_shortcut(record.shortcut);
        if (main && *main == *cancel) return std::unexpected(already_bound("popup.shortcuts.startStop"));
        change.cancel_shortcut = text;
        cancel_text = text;
    }

    if (auto* v = bool_member(patch, "start_at_login")) change.start_at_login = v->get<bool>();

    if (auto* v = text_member(patch, "language")) {
        const auto& text = v->get_ref<const std::string&>();
        if (!language_acceptable(text)) return std::unexpected(std::string("Unknown language."));
        change.language = text;
    }

    if (auto* v = text_member(patch, "shortcut")) {
        const auto& text = v->get_ref<const std::string&>();
        auto main = parse_shortcut(text);
        if (!main) return std::unexpected(main.error());
        auto cancel = parse_shortcut(cancel_text);
        if (cancel && *cancel == *main) return std::unexpected(already_bound("common.cancel"));
        change.shortcut = text;
        change.shortcut_hotkey = *main;
    }
    return change;
}

// Moves the main hotkey from the registered one to `wanted`; when the system
// refuses it, the old one is registered again and the layer's text returned.
std::expected<void, std::string> move_main_hotkey(const std::string& registered_text, const Hotkey& wanted) {
    auto& hotkeys = platform::hotkeys();
    auto old = parse_shortcut(registered_text);
    // The old key is released before the new one is registered.
    if (old) (void)hotkeys.unregister_hotkey(*old);
    auto registered = hotkeys.register_hotkey(wanted);
    if (registered) return {};
    if (old) (void)hotkeys.register_hotkey(*old);
    return std::unexpected(registered.error());
}

// Copies only the keys the patch carried, leaving every other field of the held record as it was.
void apply_change(Settings& record, const SettingsChange& change) {
    if (change.sounds) record.sounds = *change.sounds;
    if (change.copy_to_clipboard) record.copy_to_clipboard = *change.copy_to_clipboard;
    if (change.mic_given) record.mic = change.mic;
    if (change.cancel_shortcut) record.cancel_shortcut = *change.cancel_shortcut;
    if (change.start_at_login) {
        record.start_at_login = *change.start_at_login;
        // Marked applied together with the value, since settings_set_command has already switched
        // the system before this runs.
        record.start_at_login_applied = true;
    }
    if (change.language) record.language = *change.language;
    if (change.shortcut) record.shortcut = *change.shortcut;
}

// shortcut_hotkey is not tested because it is set only when shortcut is.
bool changes_anything(const SettingsChange& change) {
    return change.sounds || change.copy_to_clipboard || change.mic_given || change.cancel_shortcut ||
           change.start_at_login || change.language || change.shortcut;
}

struct SystemPage {
    std::string_view which;
    std::string_view address;
};

// The only values of "which" that open_system_settings_command accepts; each maps to the address
// handed to the default opener.
constexpr std::array<SystemPage, 4> kSystemPages{{
    {"windows-microphone", "ms-settings:privacy-microphone"},
    {"windows-taskbar", "ms-settings:taskbar"},
    {"mac-microphone", "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
    {"mac-accessibility", "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
}};

}  // namespace

// Checked in list order, so the first family found wins: "Budgie:GNOME" gives "budgie",
// "X-Cinnamon" gives "cinnamon", and "Unity" gives "other".
std::string desktop_family(std::string_view current_desktop) {
    auto name = lower_ascii(current_desktop);
    for (const char* family : {"budgie", "cinnamon", "xfce", "mate", "gnome", "kde"})
        if (name.find(family) != std::string::npos) return family;
    return "other";
}

// Lower-cases first, so "ID=" lines match. The id and id_like lines are joined with spaces, then
// families are searched as substrings in a fixed order. For example,
// "ID=linuxmint\nID_LIKE=ubuntu" gives "id=linuxmint id_like=ubuntu", which is "debian".
std::string distro_family(std::string_view os_release) {
    auto text = lower_ascii(os_release);
    std::string ids;
    std::size_t start = 0;
    // Uses <= so a last line without a newline is still read; start then moves past the end and
    // the loop stops.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        // Drops the carriage return of a CRLF line so it does not trail the collected value.
        if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
        if (line.starts_with("id=") || line.starts_with("id_like=")) {
            if (!ids.empty()) ids += ' ';
            ids += line;
        }
        start = end + 1;
    }
    auto holds = [&](const char* word) { return ids.find(word) != std::string::npos; };
    if (holds("fedora") || holds("rhel")) return "fedora";
    if (holds("debian") || holds("ubuntu")) return "debian";
    if (holds("arch")) return "arch";
    if (holds("suse")) return "suse";
    return "";
}

// Stops at the lead byte of character count+1: "héllo" with count 2 gives "hé" (three bytes), and
// any non-empty text with count 0 gives "".
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A character starts at every byte that does not continue one.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == count) return std::string(text.substr(0, i));
            ++chars;
        }
    }
    return std::string(text);
}

// The shortcut flags are fixed false on this platform; "session" is "" when XDG_SESSION_TYPE is
// unset.
json app_info() {
    json info;
    info["api"] = api_client().base_url;
    info["gnome_shortcut"] = false;
    info["kde_shortcut"] = false;
    info["session"] = env_text("XDG_SESSION_TYPE");
    info["system"] = kSystemName;
    info["version"] = kVersion;
    return info;
}

// Takes one copy of the settings, so the account, language and shortcut fields agree with each
// other. The mac, top bar and tray-pending fields have fixed values here.
json setup_info_from(const std::filesystem::path& os_release) {
    json info;
    info["packaged"] = packaged();
    info["session"] = env_text("XDG_SESSION_TYPE");
    info["desktop"] = desktop_family(env_text("XDG_CURRENT_DESKTOP"));
    // Signed in means a session token is held, checked under its lock.
    info["signed_in"] = app_state().session_token.lock()->has_value();
    auto record = app_state().current_settings.copy();
    info["email"] = record.account_email ? json(*record.account_email) : json(nullptr);
    info["name"] = record.account_name ? json(*record.account_name) : json(nullptr);
    info["picture"] = record.account_picture ? json(*record.account_picture) : json(nullptr);
    info["language"] = record.language;
    info["shortcut"] = record.shortcut;
    info["done"] = record.setup_done;
    info["tray_shown"] = record.tray_shown;

    // An unreadable os-release file reads as empty text, so "distro" is "".
    info["distro"] = distro_family(read_file(os_release).value_or(""));

    info["gnome_shortcut"] = false;
    info["kde_shortcut"] = false;
    info["mac_major"] = 0;
    info["mac_trusted"] = true;
    info["system"] = kSystemName;
    info["top_bar"] = false;
    info["tray"] = true;
    info["tray_host"] = platform::tray().host_present();
    info["tray_pending"] = false;
    return info;
}

CommandResult settings_get_command(const CommandArgs&) {
    return settings_answer(app_state().current_settings.copy());
}

// Order: check everything, switch start at login, move the hotkey, then store. A start-at-login
// failure returns before the hotkey is touched, and nothing is stored after any failure.
CommandResult settings_set_command(const CommandArgs& args) {
    const auto& patch = args.object("patch");
    auto record = app_state().current_settings.copy();

    // Every key is checked before anything is done, so a refused patch
    // leaves the system as it found it.
    auto checked = check_patch(patch, record);
    if (!checked) return std::unexpected(checked.error());
    const auto& change = *checked;

    if (change.start_at_login) {
        auto switched = set_start_at_login(*change.start_at_login);
        if (!switched) return std::unexpected(switched.error());
    }

    if (change.shortcut) {
        auto moved = move_main_hotkey(record.shortcut, *change.shortcut_hotkey);
        if (!moved) {
            // The stored record keeps the old value, so the system goes back to it.
            if (change.start_at_login && *change.start_at_login != record.start_at_login)
                (void)set_start_at_login(record.start_at_login);
            return std::unexpected(translate("desktop.shortcut.taken", {{"error", moved.error()}}));
        }
        // The tray learns the new shortcut only after the system has accepted the hotkey.
        set_tray_toggle_shortcut(*change.shortcut);
    }

    // Only the keys of the patch are written, so a change another thread made
    // meanwhile (microphone gains, the account) stays.
    Settings stored;
    bool changed = changes_anything(change);
    // The callback's return says whether anything was written; an empty patch writes nothing, yet
    // the answer is still the record as currently held.
    update_settings(
        [&](Settings& held) {
            if (changed) apply_change(held, change);
            stored = held;
            return changed;
        },
        SettingsEvent::Quiet);
    return settings_answer(stored);
}

// Any "then" other than "settings" closes the settings window. Setup is marked done either way,
// but close_hint_shown is set only on the closing path.
CommandResult setup_finish_command(const CommandArgs& args) {
    const bool to_settings = args.text("then") == "settings";
    std::string shortcut;
    update_settings(
        [&](Settings& held) {
            held.setup_done = true;
            if (!to_settings) held.close_hint_shown = true;
            // Read inside the update, so the notification names the shortcut that is stored now.
            shortcut = held.shortcut;
            return true;
        },
        SettingsEvent::Quiet);
    if (to_settings) {
        open_settings_page("account");
        return nullptr;
    }

    // The caller's window is closed after it has had its answer: closing it
    // inside its own call would leave the call unanswered.
    auto& shell = platform::shell();
    (void)shell.run_on_main([&shell, shortcut = std::move(shortcut)] {
        if (auto window = settings_window(shell)) (void)shell.close(*window);
        show_notification(translate("desktop.notify.ready"), next_steps_text(shortcut));
    });
    return nullptr;
}

CommandResult window_mode_command(const CommandArgs& args) {
    auto& shell = platform::shell();
    const auto& window = args.caller();
    if (!shell.has_window(window)) return std::unexpected(std::string("current webview is not a WebviewWindow"));
    // Compares logical sizes (physical divided by scale). If the target were 600 wide, a physical
    // width of 1201 at scale 2.0 gives 600.5, which is within 1.5 and so needs no resize.
    double height = fit_window_height(shell, window, kSettingsHeight);
    auto inner = shell.inner_size_physical(window);
    auto scale = shell.scale_factor(window);
    // A missing size or scale, or a scale of zero or less, skips the comparison and always sizes
    // the window.
    if (inner && scale && *scale > 0 &&
        std::abs(inner->width / *scale - kSettingsWidth) < kWindowModeTolerance &&
        std::abs(inner->height / *scale - height) < kWindowModeTolerance)
        return nullptr;
    set_fixed_window_size(shell, window, height);
    return nullptr;
}

// The stored value is the answer unless the app is packaged and the startup task reports a state.
// States other than those listed read as off and not blocked.
CommandResult startup_state_command(const CommandArgs&) {
    bool on = app_state().current_settings.lock()->start_at_login;
    bool blocked = false;
    if (packaged()) {
        if (auto task = get_startup_task()) {
            if (auto state = (*task)->state()) {
                using enum platform::StartupTaskState;
                switch (static_cast<platform::StartupTaskState>(*state)) {
                case Disabled:
                    on = false, blocked = false;
                    break;
                case DisabledByUser:
                case DisabledByPolicy:
                    on = false, blocked = true;
                    break;
                case Enabled:
                case EnabledByPolicy:
                    on = true, blocked = false;
                    break;
                default:
                    on = false, blocked = false;
                    break;
                }
            }
        }
    }
    json answer;
    answer["blocked"] = blocked;
    answer["on"] = on;
    return answer;
}

// A known "which" answers null, or the opener's own error; an unknown one is refused.
CommandResult open_system_settings_command(const CommandArgs& args) {
    const auto& which = args.text("which");
    for (const auto& page : kSystemPages) {
        if (page.which != which) continue;
        auto opened = platform::browser().open_default(std::string(page.address));
        if (!opened) return std::unexpected(opened.error());
        return nullptr;
    }
    return std::unexpected(std::string("Unknown settings page."));
}

// Fixed answers on this platform: access counts as granted, there is no front application, and
// front-app setup does nothing.
CommandResult mac_access_command(const CommandArgs&) { return true; }
CommandResult mac_front_app_command(const CommandArgs&) { return ""; }
CommandResult mac_front_setup_command(const CommandArgs&) { return nullptr; }

CommandResult app_info_command(const CommandArgs&) { return app_info(); }
CommandResult setup_info_command(const CommandArgs&) { return setup_info_from(kOsReleasePath); }

// The opener's result is discarded, so the page gets null either way.
CommandResult open_admin_command(const CommandArgs&) {
    (void)open_page(api_client().base_url + "/admin");
    return nullptr;
}

// false resumes at once. true pauses and keeps the returned lease number; a detached thread waits
// kShortcutPauseLease, then hands that number to end_shortcut_pause_lease on the event-loop
// thread.
CommandResult shortcuts_pause_command(const CommandArgs& args) {
    if (!args.flag("paused")) {
        resume_shortcuts();
        return nullptr;
    }
    const std::uint64_t lease = pause_shortcuts();
    spawn_detached("shortcut pause lease", [lease] {
        steady_clock().sleep_for(kShortcutPauseLease);
        (void)platform::shell().run_on_main([lease] { end_shortcut_pause_lease(lease); });
    });
    return nullptr;
}

CommandResult open_help_command(const CommandArgs&) {
    // Help is the person's own click: a browser that cannot be started is told, with the opener's reason,
    // rather than a click that silently does nothing.
    if (auto opened = open_page(kHelpPageAddress); !opened)
        return std::unexpected(translate("desktop.error.browser", {{"error", opened.error()}}));
    return nullptr;
}

}  // namespace orlavine::desktop
