/*
 * Converts the settings record to and from JSON text and loads or saves it in the program's data
 * directory. Parsing feeds the JSON library's events into SettingsReader, which starts from the
 * defaults and fills fields as values arrive, keeping a stack of frames for the root, the
 * microphone choice, the gains map and ignored values. The record may be an object keyed by name
 * or an array giving the fields in kKeys order. Writing builds the text by hand in that same
 * order, in a pretty or a compact form; files get the pretty one. Loading falls back to the
 * defaults when the file cannot be read or parsed.
 */
#include "desktop/base/settings/settings.h"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/base/data_files.h"
#include "platform/platform.h"

namespace orlavine::desktop {

namespace {

// Key names in file order; a key's position here is its Field value and, in the array form of the
// record, the index of the value that sets it.
constexpr std::array<std::string_view, 19> kKeys = {
    "device_id",     "shortcut",        "cancel_shortcut", "copy_to_clipboard", "language",
    "paste_with",    "paste_with_chosen", "sounds",        "account_email",     "account_name",
    "account_picture", "close_hint_shown", "low_time_warned", "setup_done",     "start_at_login",
    "start_at_login_applied", "tray_shown", "mic_gains",   "mic",
};

// Must name the same fields in the same order as kKeys, because positions from field_index and
// from the array form are compared with these values.
enum Field : int {
    kDeviceId, kShortcut, kCancelShortcut, kCopyToClipboard, kLanguage, kPasteWith, kPasteWithChosen,
    kSounds, kAccountEmail, kAccountName, kAccountPicture, kCloseHintShown, kLowTimeWarned, kSetupDone,
    kStartAtLogin, kStartAtLoginApplied, kTrayShown, kMicGains, kMic,
};

// Linear search; -1 means a key not in kKeys, which the reader skips rather than refuses.
int field_index(std::string_view key) {
    for (std::size_t i = 0; i < kKeys.size(); ++i)
        if (kKeys[i] == key) return static_cast<int>(i);
    return -1;
}

using json = nlohmann::json;

// Reads the record straight from the parser's events, so that repeated keys
// can be refused (a DOM keeps only one of them) and so that values under
// unknown keys are skipped without being built.
class SettingsReader final : public nlohmann::json_sax<json> {
public:
    // Starts from the defaults, so a field absent from the text keeps its default value.
    Settings result = settings_default();
    std::string error;

    bool null() override { return scalar(Scalar{Kind::Null}); }
    bool boolean(bool v) override { return scalar(Scalar{Kind::Bool, v}); }
    // Every number becomes a float whichever event carries it; only a gain accepts a number, so
    // elsewhere it is a type error or skipped.
    bool number_integer(number_integer_t v) override {
        return scalar(Scalar{Kind::Number, false, static_cast<float>(v)});
    }
    bool number_unsigned(number_unsigned_t v) override {
        return scalar(Scalar{Kind::Number, false, static_cast<float>(v)});
    }
    bool number_float(number_float_t v, const string_t&) override {
        return scalar(Scalar{Kind::Number, false, static_cast<float>(v)});
    }
    // Points at the parser's own string so a field can take it by move.
    bool string(string_t& v) override { return scalar(Scalar{Kind::String, false, 0.0f, &v}); }
    bool binary(binary_t&) override { return fail("unexpected binary value"); }

    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }

    // Only an object produces keys, so frames_ holds that object's frame. Keys inside an ignored
    // value are dropped; any other key first clears the mark left by an earlier unknown key.
    bool key(string_t& k) override {
        Frame& f = frames_.back();
        if (f.role == Role::Skip) return true;
        f.skip_next = false;
        // Gain names are free text: each key is kept for the value that follows, and a repeated
        // name overwrites the earlier gain.
        if (f.role == Role::Gains) {
            f.gain_name = k;
            return true;
        }
        // In the root object the name is looked up in kKeys; in a microphone object "id" is 0 and
        // "label" 1; anything else marks the next value for skipping.
        int idx = f.role == Role::RootObject ? field_index(k) : k == "id" ? 0 : k == "label" ? 1 : -1;
        if (idx < 0) {
            f.skip_next = true;
            return true;
        }
        // Example: {"sounds":true,"sounds":false} stops here with "duplicate field `sounds`";
        // repeats of unknown keys are not tracked.
        if (f.seen[idx]) return fail("duplicate field `" + k + "`");
        f.seen[idx] = true;
        f.field = idx;
        return true;
    }

    // Records the library's message unless a handler already set one; returning false ends the
    // parse.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        if (error.empty()) error = ex.what();
        (void)position;
        return false;
    }

private:
    enum class Kind { Null, Bool, Number, String };
    // One scalar event: the kind says which of b, f or s is meaningful.
    struct Scalar {
        Kind kind;
        bool b = false;
        float f = 0.0f;
        std::string* s = nullptr;
    };
    enum class Role { RootObject, RootArray, MicObject, MicArray, Gains, Skip };
    struct Frame {
        Role role = Role::Skip;
        int field = -1;          // the field the next value sets
        bool skip_next = false;  // the next value belongs to an unknown key
        std::size_t index = 0;   // position in an array form
        std::array<bool, 19> seen{};
        std::string gain_name;
        // Containers opened inside an ignored value; only at zero does a close end the Skip frame
        // itself.
        std::size_t skip_depth = 0;
    };

    bool fail(std::string text) {
        if (error.empty()) error = std::move(text);
        return false;
    }

    // Where the next value goes, given the innermost frame.
    enum class Slot { Root, Skip, SettingsField, MicField, Gain, Bad };
    struct Target {
        Slot slot;
        int field = -1;
    };

    // Decides from the innermost frame where an incoming value lands; an array form past its last
    // field yields Bad with -2, reported as "invalid length".
    Target target() {
        if (frames_.empty()) return {Slot::Root};
        Frame& f = frames_.back();
        switch (f.role) {
            case Role::Skip:
                return {Slot::Skip};
            case Role::RootObject:
                return f.skip_next ? Target{Slot::Skip} : Target{Slot::SettingsField, f.field};
            case Role::RootArray:
                // Example: a root array of 20 values fails on the 20th, since kKeys has 19; a
                // shorter array leaves the later fields at their defaults.
                if (f.index >= kKeys.size()) return {Slot::Bad, -2};
                return {Slot::SettingsField, static_cast<int>(f.index)};
            case Role::MicObject:
                return f.skip_next ? Target{Slot::Skip} : Target{Slot::MicField, f.field};
            case Role::MicArray:
                // Example: ["a","b","c"] as `mic` fails on "c" with "invalid length".
                if (f.index >= 2) return {Slot::Bad, -2};
                return {Slot::MicField, static_cast<int>(f.index)};
            case Role::Gains:
                return {Slot::Gain};
        }
        return {Slot::Bad};
    }

    // Runs after each complete value: advances the array position and clears the unknown-key mark.
    void consumed() {
        if (frames_.empty()) return;
        Frame& f = frames_.back();
        if (f.role == Role::RootArray || f.role == Role::MicArray) ++f.index;
        f.skip_next = false;
    }

    bool open(bool object) {
        // Inside an ignored value a nested container only deepens the count and pushes no frame.
        if (!frames_.empty() && frames_.back().role == Role::Skip) {
            ++frames_.back().skip_depth;
            return true;
        }
        Target t = target();
        Frame frame;
        frame.role = Role::Skip;
        switch (t.slot) {
            case Slot::Root:
                frame.role = object ? Role::RootObject : Role::RootArray;
                break;
            case Slot::Skip:
                frame.role = Role::Skip;
                break;
            case Slot::SettingsField:
                // An object or array for `mic` resets the choice to empty texts before its members
                // arrive, so an omitted member reads as "".
                if (t.field == kMic) {
                    frame.role = object ? Role::MicObject : Role::MicArray;
                    result.mic = MicChoice{};
                } else if (t.field == kMicGains && object) {
                    frame.role = Role::Gains;
                    result.mic_gains.clear();
                } else {
                    // Example: {"sounds":[]} fails with "invalid type for `sounds`".
                    return fail(std::string("invalid type for `") + std::string(kKeys[t.field]) + "`");
                }
                break;
            case Slot::Bad:
                return fail(t.field == -2 ? "invalid length" : "invalid type");
            // A container as a gain or as a microphone member lands here.
            default:
                return fail("invalid type");
        }
        frames_.push_back(std::move(frame));
        return true;
    }

    // An end event either closes a container nested in an ignored value, or pops the innermost
    // frame and counts that container as one consumed value of its parent.
    bool close() {
        Frame& f = frames_.back();
        if (f.role == Role::Skip && f.skip_depth > 0) {
            --f.skip_depth;
            return true;
        }
        frames_.pop_back();
        consumed();
        return true;
    }

    bool scalar(const Scalar& v) {
        Target t = target();
        switch (t.slot) {
            case Slot::Root:
                // A bare top-level scalar such as 5 or "x" is refused.
                return fail("expected an object or an array");
            case Slot::Skip:
                consumed();
                return true;
            case Slot::Bad:
                return fail(t.field == -2 ? "invalid length" : "invalid type");
            case Slot::Gain:
                // A Gains frame uses neither the array position nor the skip mark, so nothing is
                // advanced after a gain.
                if (v.kind != Kind::Number) return fail("invalid type in `mic_gains`");
                result.mic_gains[frames_.back().gain_name] = v.f;
                return true;
            // Field 0 is the id and 1 the label, chosen by key in the object form or by position
            // in the array form.
            case Slot::MicField:
                if (v.kind != Kind::String) return fail("invalid type in `mic`");
                (t.field == 0 ? result.mic->id : result.mic->label) = std::move(*v.s);
                consumed();
                return true;
            case Slot::SettingsField:
                if (!set_field(t.field, v)) return fail(std::string("invalid type for `") + std::string(kKeys[t.field]) + "`");
                consumed();
                return true;
        }
        return fail("invalid type");
    }

    // Stores the scalar if its kind matches the field's type; false makes the caller report an
    // invalid type for that key.
    bool set_field(int field, const Scalar& v) {
        auto text = [&](std::string& out) {
            if (v.kind != Kind::String) return false;
            out = std::move(*v.s);
            return true;
        };
        auto flag = [&](bool& out) {
            if (v.kind != Kind::Bool) return false;
            out = v.b;
            return true;
        };
        // Null clears an account text, a string sets it, anything else is refused.
        auto optional_text = [&](std::optional<std::string>& out) {
            if (v.kind == Kind::Null) {
                out.reset();
                return true;
            }
            if (v.kind != Kind::String) return false;
            out = std::move(*v.s);
            return true;
        };
        Settings& s = result;
        switch (field) {
            case kDeviceId: return text(s.device_id);
            case kShortcut: return text(s.shortcut);
            case kCancelShortcut: return text(s.cancel_shortcut);
            case kCopyToClipboard: return flag(s.copy_to_clipboard);
            case kLanguage: return text(s.language);
            case kPasteWith: return text(s.paste_with);
            case kPasteWithChosen: return flag(s.paste_with_chosen);
            case kSounds: return flag(s.sounds);
            case kAccountEmail: return optional_text(s.account_email);
            case kAccountName: return optional_text(s.account_name);
            case kAccountPicture: return optional_text(s.account_picture);
            case kCloseHintShown: return flag(s.close_hint_shown);
            case kLowTimeWarned: return text(s.low_time_warned);
            case kSetupDone: return flag(s.setup_done);
            case kStartAtLogin: return flag(s.start_at_login);
            case kStartAtLoginApplied: return flag(s.start_at_login_applied);
            case kTrayShown: return flag(s.tray_shown);
            case kMicGains: return false;  // only an object
            // `mic` accepts null here, which removes the choice; its object and array forms go
            // through open.
            case kMic:
                if (v.kind != Kind::Null) return false;
                s.mic.reset();
                return true;
        }
        return false;
    }

    std::vector<Frame> frames_;
};

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xf]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// Shortest text that reads back as the same 32-bit float, always with a
// fraction or an exponent so that it reads back as a number with a fraction.
void append_gain(std::string& out, float value) {
    char buf[64];
    // Example: 2.0f prints as "2" and becomes "2.0"; 0.25f stays "0.25".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, end);
    auto e = text.find('e');
    if (e != std::string::npos) {
        // "1e-07" -> "1e-7", "1e+20" -> "1e20"
        std::string mantissa = text.substr(0, e);
        std::string exponent = text.substr(e + 1);
        bool negative = !exponent.empty() && exponent[0] == '-';
        if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
        while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
        text = mantissa + "e" + (negative ? "-" : "") + exponent;
    } else if (text.find('.') == std::string::npos) {
        text += ".0";
    }
    out += text;
}

void append_optional(std::string& out, const std::optional<std::string>& value) {
    if (value)
        append_json_string(out, *value);
    else
        out += "null";
}

// One writer for both forms: `pretty` chooses the file's layout.
std::string serialise(const Settings& s, bool pretty) {
    // Pretty puts each member on its own line, two spaces in for record members and four inside
    // nested objects; compact has no white space.
    const char* nl = pretty ? "\n" : "";
    const char* ind1 = pretty ? "  " : "";
    const char* ind2 = pretty ? "    " : "";
    const char* colon = pretty ? ": " : ":";
    std::string out = "{";
    out += nl;
    // Suppresses the comma before the first key.
    bool first = true;
    auto key = [&](std::string_view name) {
        if (!first) {
            out += ",";
            out += nl;
        }
        first = false;
        out += ind1;
        append_json_string(out, name);
        out += colon;
    };
    auto text = [&](std::string_view name, std::string_view v) { key(name); append_json_string(out, v); };
    auto flag = [&](std::string_view name, bool v) { key(name); out += v ? "true" : "false"; };
    auto opt = [&](std::string_view name, const std::optional<std::string>& v) { key(name); append_optional(out, v); };

    text("device_id", s.device_id);
    text("shortcut", s.shortcut);
    text("cancel_shortcut", s.cancel_shortcut);
    flag("copy_to_clipboard", s.copy_to_clipboard);
    text("language", s.language);
    text("paste_with", s.paste_with);
    flag("paste_with_chosen", s.paste_with_chosen);
    flag("sounds", s.sounds);
    opt("account_email", s.account_email);
    opt("account_name", s.account_name);
    opt("account_picture", s.account_picture);
    flag("close_hint_shown", s.close_hint_shown);
    text("low_time_warned", s.low_time_warned);
    flag("setup_done", s.setup_done);
    flag("start_at_login", s.start_at_login);
    flag("start_at_login_applied", s.start_at_login_applied);
    flag("tray_shown", s.tray_shown);

    // The map iterates in name order, so equal gains give equal text.
    key("mic_gains");
    {
        // A non-finite gain would be written as null, which the reader refuses,
        // and the whole file would fall back to the defaults: leave it out.
        bool any = false;
        for (const auto& [name, gain] : s.mic_gains) {
            if (!std::isfinite(gain)) continue;
            // The first written gain opens the brace; if every gain is skipped the object is
            // written as {}.
            out += any ? "," : "{";
            out += nl;
            out += ind2;
            append_json_string(out, name);
            out += colon;
            append_gain(out, gain);
            any = true;
        }
        if (any) {
            out += nl;
            out += ind1;
            out += "}";
        } else {
            out += "{}";
        }
    }

    key("mic");
    // Writes id then label, the order the reader's array form expects.
    if (s.mic) {
        out += "{";
        out += nl;
        out += ind2;
        append_json_string(out, "id");
        out += colon;
        append_json_string(out, s.mic->id);
        out += ",";
        out += nl;
        out += ind2;
        append_json_string(out, "label");
        out += colon;
        append_json_string(out, s.mic->label);
        out += nl;
        out += ind1;
        out += "}";
    } else {
        out += "null";
    }
    out += nl;
    out += "}";
    return out;
}

}  // namespace

Settings settings_default() { return Settings{}; }

Settings settings_clone(const Settings& record) { return record; }

std::expected<Settings, std::string> parse_settings(std::string_view text) {
    // The JSON library quietly skips a byte-order mark; the file format does not allow one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("byte-order mark"));
    SettingsReader reader;
    // Strict parsing: anything after the top-level value is an error, and comments are not
    // accepted.
    bool ok = json::sax_parse(text, &reader, json::input_format_t::json, true, false);
    // Falls back to a generic message when neither the library nor the reader recorded one.
    if (!ok) return std::unexpected(reader.error.empty() ? std::string("invalid settings") : reader.error);
    return std::move(reader.result);
}

std::string settings_to_pretty(const Settings& record) { return serialise(record, true); }

std::string settings_to_compact(const Settings& record) { return serialise(record, false); }

// Without a configuration directory from the platform, the data directory is relative to the
// current working directory.
std::filesystem::path data_dir() {
    auto base = platform::system().config_dir();
    return (base ? *base : std::filesystem::path(".")) / "orlavine-desktop";
}

std::filesystem::path settings_path() { return data_dir() / "settings.json"; }

std::filesystem::path session_path() { return data_dir() / "session"; }

// A missing or unreadable file and any parse error give the defaults, so one bad value discards
// every stored field.
Settings load_settings_from(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return settings_default();
    auto parsed = parse_settings(*text);
    return parsed ? std::move(*parsed) : settings_default();
}

Settings load_settings() { return load_settings_from(settings_path()); }

// Creates the private parent directory before writing the pretty form; a failure of either comes
// back as text.
std::expected<void, std::string> save_settings_to(const std::filesystem::path& path, const Settings& record) {
    if (auto made = make_private_dir(path.parent_path()); !made) return made;  // names the real cause
    return write_private_file(path, settings_to_pretty(record));
}

std::expected<void, std::string> save_settings(const Settings& record) {
    return save_settings_to(settings_path(), record);
}

}  // namespace orlavine::desktop
