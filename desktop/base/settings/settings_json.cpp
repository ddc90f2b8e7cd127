/*
 * Converts the settings record to and from JSON text, driven by kSettingsKeys and kMicChoiceKeys
 * so each key is read and written by the type of its member. SettingsReader receives the JSON
 * library's events, starts from the defaults and keeps a stack of frames for the root object or
 * array, the microphone choice, the gains map and ignored values; gains_ and mic_ point into the
 * result while those frames are open. It also limits nesting depth, refuses gains beyond a float's
 * range and trims the library's messages. serialise walks the same table with a pretty or compact
 * Layout, using NestedObject for the gains and the microphone.
 */
#include "desktop/base/settings/settings_json.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

namespace orlavine::desktop {

namespace {

using json = nlohmann::json;

// Merges lambdas into one visitor so std::visit picks a branch by member-pointer type.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out for clang before 17, which builds the fuzz target.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

using Gains = std::map<std::string, float>;

// Halfway between the largest float and the next power of two: a number of at
// least this size rounds to an infinite float.
constexpr double kFloatOverflow = 0x1.ffffffp127;

// Index in kSettingsKeys, or -1 for an unknown key, which the reader skips rather than refuses.
int settings_field(std::string_view key) {
    for (std::size_t i = 0; i < kSettingsKeys.size(); ++i)
        if (kSettingsKeys[i].name == key) return static_cast<int>(i);
    return -1;
}

// 0 for "id", 1 for "label", -1 otherwise.
int mic_field(std::string_view key) {
    for (std::size_t i = 0; i < kMicChoiceKeys.size(); ++i)
        if (kMicChoiceKeys[i].name == key) return static_cast<int>(i);
    return -1;
}

std::string quoted(std::string_view name) { return "`" + std::string(name) + "`"; }

// The parser's message without its exception tag and without the bytes it
// last read, which may be anything the file holds.
std::string parse_message(const nlohmann::detail::exception& ex) {
    std::string text = ex.what();
    if (auto tag = text.find("] "); text.starts_with("[json.exception") && tag != std::string::npos)
        text.erase(0, tag + 2);
    if (auto last = text.find("; last read"); last != std::string::npos) text.resize(last);
    return text;
}

// Reads the record straight from the parser's events, so that repeated keys
// can be refused (a DOM keeps only one of them) and so that values under
// unknown keys are skipped without being built.
class SettingsReader final : public nlohmann::json_sax<json> {
public:
    Settings result = settings_default();
    std::string error;

    bool null() override { return scalar(Scalar{Kind::Null}); }
    bool boolean(bool v) override { return scalar(Scalar{Kind::Bool, v}); }
    // A 64-bit integer lies well inside a float's range, so integers need no overflow check.
    bool number_integer(number_integer_t v) override { return scalar(number(static_cast<float>(v))); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(number(static_cast<float>(v))); }
    bool number_float(number_float_t v, const string_t&) override {
        // Example: 1e39 is beyond kFloatOverflow, so it arrives marked as not fitting and a gain
        // of that size is refused; the negated comparison also marks a NaN.
        if (!(std::fabs(v) < kFloatOverflow)) return scalar(Scalar{Kind::Number, false, 0.0f, nullptr, false});
        return scalar(number(static_cast<float>(v)));
    }
    // Points at the parser's own string so a field can take it by move.
    bool string(string_t& v) override { return scalar(Scalar{Kind::String, false, 0.0f, &v}); }
    bool binary(binary_t&) override { return fail("unexpected binary value"); }

    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }

    // Only an object produces keys, so frames_ holds that object's frame. Keys inside ignored
    // values are dropped; any other key first clears the mark left by an earlier unknown key.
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
        // The root object looks names up in kSettingsKeys and a microphone object in
        // kMicChoiceKeys; an unknown name marks the next value for skipping.
        int idx = f.role == Role::RootObject ? settings_field(k) : mic_field(k);
        if (idx < 0) {
            f.skip_next = true;
            return true;
        }
        // Example: {"mic":null,"mic":null} stops here with "duplicate field `mic`"; repeats of
        // unknown keys are not tracked.
        if (f.seen[idx]) return fail("duplicate field `" + k + "`");
        f.seen[idx] = true;
        f.field = idx;
        return true;
    }

    // Goes through fail, so a message a handler already recorded keeps priority.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        return fail(parse_message(ex));
    }

private:
    enum class Kind { Null, Bool, Number, String };
    struct Scalar {
        Kind kind;
        bool b = false;
        float f = 0.0f;
        std::string* s = nullptr;
        bool fits_float = true;  // a number within the range of a 32-bit float
    };
    // A number that fits; number_float builds the other case itself.
    static Scalar number(float f) { return Scalar{Kind::Number, false, f}; }

    enum class Role { RootObject, RootArray, MicObject, MicArray, Gains, Skip };
    struct Frame {
        Role role = Role::Skip;
        int field = -1;          // the field the next value sets
        bool skip_next = false;  // the next value belongs to an unknown key
        std::size_t index = 0;   // position in an array form
        // One flag per record key; a microphone frame uses only the first two.
        std::array<bool, kSettingsKeys.size()> seen{};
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
    enum class Slot { Root, Skip, SettingsField, MicField, Gain, TooLong };
    struct Target {
        Slot slot;
        int field = -1;
    };

    // Maps the innermost frame to where the next value lands; an array form with more values than
    // its table gives TooLong, and a shorter one leaves later fields at their defaults.
    Target target() const {
        if (frames_.empty()) return {Slot::Root};
        const Frame& f = frames_.back();
        switch (f.role) {
            case Role::Skip:
                return {Slot::Skip};
            case Role::RootObject:
                return f.skip_next ? Target{Slot::Skip} : Target{Slot::SettingsField, f.field};
            case Role::RootArray:
                // Example: with 19 keys, a root array of 20 values fails on the 20th.
                if (f.index >= kSettingsKeys.size()) return {Slot::TooLong};
                return {Slot::SettingsField, static_cast<int>(f.index)};
            case Role::MicObject:
                return f.skip_next ? Target{Slot::Skip} : Target{Slot::MicField, f.field};
            case Role::MicArray:
                if (f.index >= kMicChoiceKeys.size()) return {Slot::TooLong};
                return {Slot::MicField, static_cast<int>(f.index)};
            case Role::Gains:
                return {Slot::Gain};
        }
        return {Slot::TooLong};
    }

    // Runs after each complete value: advances the array position and clears the unknown-key mark.
    void consumed() {
        if (frames_.empty()) return;
        Frame& f = frames_.back();
        if (f.role == Role::RootArray || f.role == Role::MicArray) ++f.index;
        f.skip_next = false;
    }

    bool invalid_type(int field) { return fail("invalid type for " + quoted(kSettingsKeys[field].name)); }

    bool open(bool object) {
        // Counts every opened container, those inside ignored values too, so deep nesting fails
        // even under an unknown key.
        if (++depth_ > kMaxSettingsDepth)
            return fail("nesting deeper than " + std::to_string(kMaxSettingsDepth) + " levels");
        // Inside an ignored value a nested container only deepens the count and pushes no frame.
        if (!frames_.empty() && frames_.back().role == Role::Skip) {
            ++frames_.back().skip_depth;
            return true;
        }
        Target t = target();
        Frame frame;
        switch (t.slot) {
            case Slot::Root:
                frame.role = object ? Role::RootObject : Role::RootArray;
                break;
            case Slot::Skip:
                frame.role = Role::Skip;
                break;
            case Slot::SettingsField: {
                // Only the gains map and the microphone may open a container; an array for
                // `mic_gains`, or a container for a text or flag member, is an invalid type.
                bool opened = std::visit(
                    Overloaded{
                        [&](Gains Settings::*m) {
                            if (!object) return false;
                            (result.*m).clear();
                            // Emptied first so only the text's gains remain; later gains are
                            // stored through this pointer.
                            gains_ = &(result.*m);
                            frame.role = Role::Gains;
                            return true;
                        },
                        [&](std::optional<MicChoice> Settings::*m) {
                            // An object or array for `mic` starts from empty texts, so an omitted
                            // member reads as "".
                            result.*m = MicChoice{};
                            mic_ = &*(result.*m);
                            frame.role = object ? Role::MicObject : Role::MicArray;
                            return true;
                        },
                        [](auto) { return false; },
                    },
                    kSettingsKeys[t.field].member);
                if (!opened) return invalid_type(t.field);
                break;
            }
            // Example: ["a","b",{}] as `mic` fails on the object with "invalid length".
            case Slot::TooLong:
                return fail("invalid length");
            // A container as a microphone member or as a gain is refused here.
            case Slot::MicField:
                return fail("invalid type in `mic`");
            case Slot::Gain:
                return fail("invalid type in `mic_gains`");
        }
        frames_.push_back(std::move(frame));
        return true;
    }

    bool close() {
        // Undoes the count from open on every container end.
        --depth_;
        Frame& f = frames_.back();
        if (f.role == Role::Skip && f.skip_depth > 0) {
            --f.skip_depth;
            return true;
        }
        frames_.pop_back();
        consumed();
        return true;
    }

    // Scalars are routed by target(): skipped ones only advance the frame, and a bare top-level
    // scalar such as 5 is refused.
    bool scalar(const Scalar& v) {
        Target t = target();
        switch (t.slot) {
            case Slot::Root:
                return fail("expected an object or an array");
            case Slot::Skip:
                consumed();
                return true;
            case Slot::TooLong:
                return fail("invalid length");
            case Slot::Gain:
                // The gain's name comes from the last key read in this frame.
                if (v.kind != Kind::Number) return fail("invalid type in `mic_gains`");
                // Refused rather than stored, since the float would be infinite.
                if (!v.fits_float) return fail("gain out of range in `mic_gains`");
                (*gains_)[frames_.back().gain_name] = v.f;
                return true;
            case Slot::MicField:
                if (v.kind != Kind::String) return fail("invalid type in `mic`");
                // The field index picks the member through kMicChoiceKeys, by key or by position
                // in the array form.
                mic_->*kMicChoiceKeys[t.field].member = std::move(*v.s);
                consumed();
                return true;
            case Slot::SettingsField:
                if (!set_field(kSettingsKeys[t.field].member, v)) return invalid_type(t.field);
                consumed();
                return true;
        }
        return fail("invalid type");
    }

    // Stores the scalar if its kind matches the member's type; false becomes an invalid-type error
    // naming the key.
    bool set_field(const SettingsMember& member, const Scalar& v) {
        Settings& s = result;
        return std::visit(Overloaded{
                              [&](std::string Settings::*m) {
                                  if (v.kind != Kind::String) return false;
                                  s.*m = std::move(*v.s);
                                  return true;
                              },
                              [&](bool Settings::*m) {
                                  if (v.kind != Kind::Bool) return false;
                                  s.*m = v.b;
                                  return true;
                              },
                              [&](std::optional<std::string> Settings::*m) {
                                  // Null clears an optional text, a string sets it, anything else
                                  // is refused.
                                  if (v.kind == Kind::Null) {
                                      (s.*m).reset();
                                      return true;
                                  }
                                  if (v.kind != Kind::String) return false;
                                  s.*m = std::move(*v.s);
                                  return true;
                              },
                              [](Gains Settings::*) { return false; },  // only an object
                              [&](std::optional<MicChoice> Settings::*m) {
                                  // `mic` accepts only null here, which removes the choice; its
                                  // object and array forms go through open.
                                  if (v.kind != Kind::Null) return false;
                                  (s.*m).reset();
                                  return true;
                              },
                          },
                          member);
    }

    std::vector<Frame> frames_;
    // Open containers, ignored ones included, checked against kMaxSettingsDepth.
    std::size_t depth_ = 0;
    Gains* gains_ = nullptr;      // the map a Gains frame fills
    MicChoice* mic_ = nullptr;    // the choice a MicObject or MicArray frame fills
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

// The white space of one of the two forms.
struct Layout {
    const char* line_end;
    const char* indent;         // a member of the record
    const char* nested_indent;  // a member of a nested object
    const char* colon;
};

// kPretty is the file's form: each member on its own line, two spaces in, nested members four;
// kCompact has no white space.
constexpr Layout kPretty{"\n", "  ", "    ", ": "};
constexpr Layout kCompact{"", "", "", ":"};

// A nested object from its members: "{}" when there are none, else one member
// a line, closed at the record's indentation.
class NestedObject {
public:
    // Writes straight into out: after each member() the caller appends that member's value, and
    // close() ends the object.
    NestedObject(std::string& out, const Layout& layout) : out_(out), layout_(layout) {}

    void member(std::string_view name) {
        // The first member opens the brace; if none is added, close writes {}.
        out_ += any_ ? "," : "{";
        out_ += layout_.line_end;
        out_ += layout_.nested_indent;
        append_json_string(out_, name);
        out_ += layout_.colon;
        any_ = true;
    }

    void close() {
        if (!any_) {
            out_ += "{}";
            return;
        }
        out_ += layout_.line_end;
        out_ += layout_.indent;
        out_ += "}";
    }

private:
    std::string& out_;
    const Layout& layout_;
    bool any_ = false;
};

// Walks kSettingsKeys, so every key appears once in table order, and the visitor writes each value
// by its member's type.
std::string serialise(const Settings& s, const Layout& layout) {
    std::string out = "{";
    out += layout.line_end;
    bool first = true;
    for (const auto& key : kSettingsKeys) {
        if (!first) {
            out += ",";
            out += layout.line_end;
        }
        first = false;
        out += layout.indent;
        append_json_string(out, key.name);
        out += layout.colon;
        std::visit(Overloaded{
                       [&](std::string Settings::*m) { append_json_string(out, s.*m); },
                       [&](bool Settings::*m) { out += s.*m ? "true" : "false"; },
                       [&](std::optional<std::string> Settings::*m) {
                           if (s.*m)
                               append_json_string(out, *(s.*m));
                           else
                               out += "null";
                       },
                       [&](Gains Settings::*m) {
                           // A non-finite gain would be written as null, which the reader
                           // refuses, and the whole file would fall back to the defaults:
                           // leave it out.
                           NestedObject gains(out, layout);
                           for (const auto& [name, gain] : s.*m) {
                               // Example: gains a = 0.5 and b = infinity write only "a"; the map's
                               // name order keeps equal gains as equal text.
                               if (!std::isfinite(gain)) continue;
                               gains.member(name);
                               append_gain(out, gain);
                           }
                           gains.close();
                       },
                       [&](std::optional<MicChoice> Settings::*m) {
                           if (!(s.*m)) {
                               out += "null";
                               return;
                           }
                           NestedObject mic(out, layout);
                           // Id then label, the order the reader's array form expects.
                           for (const auto& mic_key : kMicChoiceKeys) {
                               mic.member(mic_key.name);
                               append_json_string(out, (*(s.*m)).*mic_key.member);
                           }
                           mic.close();
                       },
                   },
                   key.member);
    }
    out += layout.line_end;
    out += "}";
    return out;
}

}  // namespace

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

// The file's form; the compact one differs only in white space.
std::string settings_to_pretty(const Settings& record) { return serialise(record, kPretty); }

std::string settings_to_compact(const Settings& record) { return serialise(record, kCompact); }

}  // namespace orlavine::desktop
