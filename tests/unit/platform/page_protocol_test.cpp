// The page protocol without a display: what a page may post to the bridge,
// which window operations it may ask for, and the script that hands an event
// to a page, fed with the hostile texts a page or a payload can carry.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/api/bounded_json.h"
#include "platform/fake/fake_shell.h"
#include "platform/page_protocol.h"

namespace {

using namespace orlavine::platform;
using nlohmann::json;

// The constant is copied into a std::string so every error comparison below compares text,
// whatever form the constant itself takes.
const std::string kMalformed(kMalformedMessage);

// ---- decoding ----

struct GoodMessage {
    // Label printed with any failure, so a broken case can be told apart from the others in the
    // same loop.
    const char* what;
    std::string text;
    // The message the text must decode to; the loop compares its variant alternative first and
    // then its fields.
    BridgeMessage expected;
};

// Every case here decodes, including arguments that are null, an array or a text, which all come
// out as an empty object, and members the kind does not use, which are dropped.
TEST(DecodeBridgeMessage, GoodMessagesDecode) {
    const std::vector<GoodMessage> cases = {
        {"invoke with arguments", R"({"kind":"invoke","command":"settings_set","args":{"patch":{"a":1}}})",
         InvokeMessage{"settings_set", {{"patch", {{"a", 1}}}}}},
        {"invoke without arguments", R"({"kind":"invoke","command":"app_info"})", InvokeMessage{"app_info", json::object()}},
        {"arguments null", R"({"kind":"invoke","command":"x","args":null})", InvokeMessage{"x", json::object()}},
        {"arguments an array", R"({"kind":"invoke","command":"x","args":[1,2]})", InvokeMessage{"x", json::object()}},
        {"arguments a text", R"({"kind":"invoke","command":"x","args":"{}"})", InvokeMessage{"x", json::object()}},
        {"empty command name", R"({"kind":"invoke","command":""})", InvokeMessage{"", json::object()}},
        {"extra members", R"({"kind":"invoke","command":"x","op":"close","more":[1]})", InvokeMessage{"x", json::object()}},
        {"close", R"({"kind":"window","op":"close"})", WindowMessage{"close"}},
        {"unknown operation is still a message", R"({"kind":"window","op":"maximize"})", WindowMessage{"maximize"}},
        {"escaped text", R"({"kind":"invoke","command":"h\u00e9\"\\<\/","args":{"s":"\u2028"}})",
         InvokeMessage{"h\u00e9\"\\</", {{"s", "\u2028"}}}},
    };
    // Comparing the variant index before any std::get keeps a wrong alternative a test failure and
    // not a thrown std::bad_variant_access.
    for (const auto& c : cases) {
        auto decoded = decode_bridge_message(c.text);
        ASSERT_TRUE(decoded) << c.what << ": " << decoded.error();
        ASSERT_EQ(decoded->index(), c.expected.index()) << c.what;
        if (auto* invoke = std::get_if<InvokeMessage>(&*decoded)) {
            const auto& want = std::get<InvokeMessage>(c.expected);
            EXPECT_EQ(invoke->command, want.command) << c.what;
            EXPECT_EQ(invoke->args, want.args) << c.what;
        } else {
            EXPECT_EQ(std::get<WindowMessage>(*decoded).op, std::get<WindowMessage>(c.expected).op) << c.what;
        }
    }
}

// Each text must be refused with the one shared malformed text, so a page cannot learn which check
// it failed.
TEST(DecodeBridgeMessage, MalformedAndHostileTextsAreRefused) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty text", ""},
        {"not JSON", "invoke settings_get"},
        {"truncated", R"({"kind":"invoke","command":"x")"},
        {"trailing text", R"({"kind":"window","op":"close"} {"kind":"window","op":"close"})"},
        {"an array", R"(["invoke","x"])"},
        {"a text", R"("{\"kind\":\"invoke\",\"command\":\"x\"}")"},
        {"a number", "42"},
        {"null", "null"},
        {"kind missing", R"({"command":"x"})"},
        {"kind a number", R"({"kind":1,"command":"x"})"},
        {"kind null", R"({"kind":null,"op":"close"})"},
        {"kind unknown", R"({"kind":"event","command":"x"})"},
        {"kind in another case", R"({"kind":"Invoke","command":"x"})"},
        {"command missing", R"({"kind":"invoke","args":{}})"},
        {"command a number", R"({"kind":"invoke","command":7})"},
        {"command null", R"({"kind":"invoke","command":null})"},
        {"command an array", R"({"kind":"invoke","command":["x"]})"},
        {"op missing", R"({"kind":"window"})"},
        {"op a number", R"({"kind":"window","op":5})"},
        {"op an array", R"({"kind":"window","op":["close"]})"},
        {"op an object", R"({"kind":"window","op":{"name":"close"}})"},
        {"op null", R"({"kind":"window","op":null})"},
        {"op true", R"({"kind":"window","op":true})"},
        {"invalid UTF-8", "{\"kind\":\"invoke\",\"command\":\"\xff\xfe\"}"},
        {"lone surrogate", R"({"kind":"invoke","command":"\ud800"})"},
        {"nul byte inside", std::string("{\"kind\":\"window\",\0\"op\":\"close\"}", 31)},
        {"deeply nested array", std::string(200000, '[')},
    };
    // ASSERT_FALSE stops at the first case that decodes, since calling error() on a value would be
    // invalid.
    for (const auto& [what, text] : cases) {
        auto decoded = decode_bridge_message(text);
        ASSERT_FALSE(decoded) << what;
        EXPECT_EQ(decoded.error(), kMalformed) << what;
    }
}

// A page may send much, but not so deep that copying or freeing the value
// would take the stack of the process that reads it.
TEST(DecodeBridgeMessage, HugeArgumentsDecodeWholeAndTooDeepOnesAreRefused) {
    // 16 << 20 is 16,777,216 bytes of 'x', so a large body must pass whole, with no size cut.
    std::string big(16 << 20, 'x');
    auto huge = decode_bridge_message(json({{"kind", "invoke"}, {"command", "x"}, {"args", {{"s", big}}}}).dump());
    ASSERT_TRUE(huge);
    EXPECT_EQ(std::get<InvokeMessage>(*huge).args["s"].get_ref<const std::string&>().size(), big.size());

    // Builds a message whose args.a nests depth arrays; depth 2 gives {"a":[[]]}, depth 3 gives
    // {"a":[[[]]]}.
    auto args_nested = [](int depth) {
        return R"({"kind":"invoke","command":"x","args":{"a":)" + std::string(depth, '[') + std::string(depth, ']') +
               "}}";
    };
    // The message and its arguments are two levels of their own.
    constexpr int deepest = orlavine::core::kMaxJsonDepth - 2;
    // The deepest allowed nesting must decode and keep all its levels, not be flattened or cut.
    auto nested = decode_bridge_message(args_nested(deepest));
    ASSERT_TRUE(nested);
    // The walk starts at args.a as level 1 and steps into the first element until it reaches the
    // empty innermost array. For depth 3: [[[]]] is level 1, [[]] level 2, [] level 3, so levels
    // ends at 3.
    const json* level = &std::get<InvokeMessage>(*nested).args["a"];
    int levels = 1;
    while (!level->empty()) {
        level = &level->front();
        ++levels;
    }
    EXPECT_EQ(levels, deepest);

    // One level past the limit is the first refused depth; 100000 checks that a far deeper text is
    // refused the same way and does not exhaust the stack.
    for (int depth : {deepest + 1, 100000}) {
        auto refused = decode_bridge_message(args_nested(depth));
        ASSERT_FALSE(refused) << depth;
        EXPECT_EQ(refused.error(), kMalformed) << depth;
    }
}

// ---- window operations ----

struct OpCase {
    std::string op;
    std::string window;
    // The windows that may close and drag; an empty list lets no window do either.
    std::vector<std::string> allowed;
    // Empty means the call must be refused with exactly the refusal text.
    std::optional<WindowOp> expected;
    std::string refusal;
};

// Operation names and window labels are matched exactly and case-sensitively. A known operation on
// an unlisted window is refused as "window.<op> not allowed on window <label>", and an unknown
// operation as "window.<op> not allowed".
TEST(CheckWindowOp, OnlyCloseAndDragAndOnlyForListedWindows) {
    const std::vector<std::string> settings = {"settings"};
    const std::vector<OpCase> cases = {
        {"close", "settings", settings, WindowOp::Close, ""},
        {"startDragging", "settings", settings, WindowOp::StartDragging, ""},
        {"close", "b", {"a", "b"}, WindowOp::Close, ""},
        {"close", "other", settings, std::nullopt, "window.close not allowed on window other"},
        {"startDragging", "other", settings, std::nullopt, "window.startDragging not allowed on window other"},
        {"close", "Settings", settings, std::nullopt, "window.close not allowed on window Settings"},
        {"close", "", settings, std::nullopt, "window.close not allowed on window "},
        {"close", "settings", {}, std::nullopt, "window.close not allowed on window settings"},
        {"maximize", "settings", settings, std::nullopt, "window.maximize not allowed"},
        {"Close", "settings", settings, std::nullopt, "window.Close not allowed"},
        {"close ", "settings", settings, std::nullopt, "window.close  not allowed"},
        {"start_dragging", "settings", settings, std::nullopt, "window.start_dragging not allowed"},
        {"", "settings", settings, std::nullopt, "window. not allowed"},
        // An operation that does not exist is refused before the window is looked at.
        {"setTitle", "other", settings, std::nullopt, "window.setTitle not allowed"},
    };
    for (const auto& c : cases) {
        // The operation and window are passed separately, so the window test runs on a label, not
        // on anything parsed from the message.
        auto checked = check_window_op(c.op, c.window, c.allowed);
        if (c.expected) {
            ASSERT_TRUE(checked) << c.op << " in " << c.window << ": " << checked.error();
            EXPECT_EQ(*checked, *c.expected) << c.op;
        } else {
            ASSERT_FALSE(checked) << c.op << " in " << c.window;
            EXPECT_EQ(checked.error(), c.refusal);
        }
    }
}

// ---- routing ----

using Answer = std::expected<json, std::string>;

// One page message through the bridge, with what it reached.
class Routing : public ::testing::Test {
protected:
    // Posts one text from the given window, with only "settings" allowed to close and drag. The
    // answer stays empty if the responder is never called. The window-operation callback records
    // each operation and whether an answer had already gone out when it ran.
    std::optional<Answer> post(const std::string& window, const std::string& text) {
        std::optional<Answer> answer;
        Responder responder([&](Answer a) { answer = std::move(a); });
        handle_bridge_message(window, text, {"settings"}, handler_, responder, [&](WindowOp op) {
            performed_.push_back(op);
            answered_before_performing_ = responder.answered();
        });
        return answer;
    }

    // Records every call as "window name args" and answers only "known", echoing its arguments.
    // Returning false for any other name is what turns into the command-not-found answer.
    CommandHandler handler_ = [this](CommandCall& call) {
        calls_.push_back(call.window + " " + call.name + " " + call.args.dump());
        if (call.name != "known") return false;
        call.responder.resolve(call.args);
        return true;
    };
    // Each entry is one call that reached the handler, in order, so a message refused before
    // routing leaves no entry.
    std::vector<std::string> calls_;
    std::vector<WindowOp> performed_;
    // Set by the last operation performed; false means that operation ran before its answer was
    // sent.
    bool answered_before_performing_ = false;
};

TEST_F(Routing, CommandsReachTheHandlerWithTheirWindow) {
    // The answer is the handler's echo of the arguments, and the handler sees the sending window.
    EXPECT_EQ(post("settings", R"({"kind":"invoke","command":"known","args":{"n":1}})"), Answer(json{{"n", 1}}));
    // A name the handler does not know still reaches it, from any window. Its missing arguments
    // arrive as {}, as the second recorded call shows.
    EXPECT_EQ(post("other", R"({"kind":"invoke","command":"unknown"})"),
              Answer(std::unexpected(command_not_found_text("unknown"))));
    EXPECT_EQ(calls_, (std::vector<std::string>{R"(settings known {"n":1})", "other unknown {}"}));
    // Commands never perform a window operation.
    EXPECT_TRUE(performed_.empty());
}

TEST_F(Routing, NoHandlerRefusesEveryCommand) {
    // With no handler at all, a command gets the same not-found answer as one the handler
    // declines.
    handler_ = nullptr;
    EXPECT_EQ(post("settings", R"({"kind":"invoke","command":"known"})"),
              Answer(std::unexpected(command_not_found_text("known"))));
}

TEST_F(Routing, AllowedWindowOperationRunsBeforeItsAnswer) {
    // An allowed operation answers with a JSON null on success.
    EXPECT_EQ(post("settings", R"({"kind":"window","op":"startDragging"})"), Answer(nullptr));
    EXPECT_EQ(post("settings", R"({"kind":"window","op":"close"})"), Answer(nullptr));
    EXPECT_EQ(performed_, (std::vector<WindowOp>{WindowOp::StartDragging, WindowOp::Close}));
    // Only the last post sets this flag, so it shows the close ran before its answer.
    EXPECT_FALSE(answered_before_performing_);
}

// Each refusal happens before anything is reached: neither the handler nor the window callback
// runs.
TEST_F(Routing, RefusedOrMalformedMessagesReachNothing) {
    EXPECT_EQ(post("other", R"({"kind":"window","op":"close"})"),
              Answer(std::unexpected("window.close not allowed on window other")));
    EXPECT_EQ(post("settings", R"({"kind":"window","op":"minimize"})"),
              Answer(std::unexpected("window.minimize not allowed")));
    // A malformed message answers with the malformed text even from an allowed window.
    EXPECT_EQ(post("settings", R"({"kind":"window","op":7})"), Answer(std::unexpected(kMalformed)));
    EXPECT_EQ(post("settings", R"({"kind":"invoke","command":{"name":"known"}})"), Answer(std::unexpected(kMalformed)));
    EXPECT_TRUE(performed_.empty());
    EXPECT_TRUE(calls_.empty());
}

// ---- answers ----

TEST(ReplyEnvelope, CarriesAnswerOrErrorAndSurvivesInvalidText) {
    // A value answer is wrapped as ok plus value, with null members kept.
    EXPECT_EQ(json::parse(reply_envelope(json{{"a", nullptr}})), json({{"ok", true}, {"value", {{"a", nullptr}}}}));
    EXPECT_EQ(json::parse(reply_envelope(json(nullptr))), json({{"ok", true}, {"value", nullptr}}));
    // Error texts travel as JSON text, so "</script>" survives parsing unchanged.
    EXPECT_EQ(json::parse(reply_envelope(std::unexpected("nope </script>"))),
              json({{"ok", false}, {"error", "nope </script>"}}));
    // A device name or service text in broken UTF-8 must not cost the page its answer.
    EXPECT_EQ(json::parse(reply_envelope(std::unexpected("mic \xff"))),
              json({{"ok", false}, {"error", "mic \xEF\xBF\xBD"}}));
    // A lone lead byte 0xC3 in a value becomes U+FFFD instead of making the envelope fail to
    // serialize.
    EXPECT_EQ(json::parse(reply_envelope(json("\xc3"))), json({{"ok", true}, {"value", "\xEF\xBF\xBD"}}));
}

// ---- events ----

// Reads the JavaScript string literal at the front of `rest` as JSON (which
// it is) and moves past it; none when the front is no closed literal.
std::optional<std::string> take_literal(std::string_view& rest) {
    // The literal must begin at the very front; anything else yields none.
    if (rest.empty() || rest[0] != '"') return std::nullopt;
    std::size_t i = 1;
    while (i < rest.size() && rest[i] != '"') i += rest[i] == '\\' ? 2 : 1;
    // Also covers a trailing backslash, whose skip of 2 carries the index past the end.
    if (i >= rest.size()) return std::nullopt;
    // The substring includes both quotes, so it parses as a JSON string and its escapes are
    // undone.
    auto text = json::parse(rest.substr(0, i + 1)).get<std::string>();
    rest.remove_prefix(i + 1);
    return text;
}

struct Delivered {
    std::string event;
    // Still JSON text at this point; the tests parse it to compare with the payload sent.
    std::string payload_text;
};

// The script's two arguments, checked to be the only thing it passes.
std::optional<Delivered> arguments_of(std::string_view script) {
    // The script must be exactly `globalThis.F && globalThis.F("event", "payload");`, where F is
    // the delivery function name. The guard before the call means a page without the function
    // ignores the script.
    const std::string call = "globalThis." + std::string(kDeliverFunction);
    const std::string head = call + " && " + call + "(";
    if (!script.starts_with(head) || !script.ends_with(");")) return std::nullopt;
    script.remove_prefix(head.size());
    auto event = take_literal(script);
    if (!event || !script.starts_with(", ")) return std::nullopt;
    script.remove_prefix(2);
    auto payload = take_literal(script);
    // Nothing may follow the second literal but the closing `);`, so no extra statement can slip
    // in after the arguments.
    if (!payload || script != ");") return std::nullopt;
    return Delivered{*event, *payload};
}

// The names and payloads carry script ends, closing quotes, template syntax, line separators and
// NUL bytes. Each must come back as the same two literals and nothing more.
TEST(EventDeliveryScript, HostileNamesAndPayloadsStayLiterals) {
    const std::vector<std::pair<std::string, json>> cases = {
        {"ping", json{{"a", json::array({1, 2})}}},
        {"look", "recording"},
        {"quota-changed", nullptr},
        {"</script><script>alert(1)</script>", "</script><!--"},
        {"x\u2028y\u2029z", "line\u2028para\u2029"},
        {"\"); alert(1); (\"", "'; alert(1); '\"\\"},
        {"`${alert(1)}`", json{{"k\"ey", "`${x}`"}}},
        {"new\nline\r\t", std::string("nul\0byte", 8)},
        {"", json::array()},
        {"mic-wave", json(std::vector<int>(32, 128))},
    };
    for (const auto& [event, payload] : cases) {
        std::string script = event_delivery_script(event, payload);
        // Nothing an HTML parser or an older script engine reads as an end.
        EXPECT_EQ(script.find('<'), std::string::npos) << script;
        EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos) << script;
        EXPECT_EQ(script.find("\xE2\x80\xA9"), std::string::npos) << script;
        EXPECT_EQ(script.find('\n'), std::string::npos) << script;
        auto delivered = arguments_of(script);
        ASSERT_TRUE(delivered) << script;
        EXPECT_EQ(delivered->event, event);
        // The payload is sent as JSON text inside a string literal, so it is parsed a second time
        // before comparing.
        EXPECT_EQ(json::parse(delivered->payload_text), payload) << script;
    }
}

TEST(EventDeliveryScript, InvalidUtf8IsReplacedNotThrown) {
    // A stray 0xFF in the name and a cut 0xC3 in the payload must each become U+FFFD, not an
    // exception.
    auto delivered = arguments_of(event_delivery_script("bad\xff", json("mic \xc3")));
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->event, "bad\xEF\xBF\xBD");
    EXPECT_EQ(json::parse(delivered->payload_text), "mic \xEF\xBF\xBD");
}

TEST(JsStringLiteral, EscapesOnlyWhatItMust) {
    // Plain and non-ASCII text passes unescaped; only the quotes are added.
    EXPECT_EQ(js_string_literal("plain h\u00e9llo"), "\"plain h\u00e9llo\"");
    EXPECT_EQ(js_string_literal("</script>"), "\"\\u003c/script>\"");
    EXPECT_EQ(js_string_literal("a\u2028b\u2029c"), "\"a\\u2028b\\u2029c\"");
    // A quote and a backslash each get a backslash.
    EXPECT_EQ(js_string_literal("\"\\"), "\"\\\"\\\\\"");
    // Other characters in the same block pass as they are.
    EXPECT_EQ(js_string_literal("\u2026\u2027\u202A"), "\"\u2026\u2027\u202A\"");
}

// ---- the page side ----

TEST(PageScript, SpeaksToTheBridgeAndDeliveryFunctionByTheirNames) {
    // The page script is looked up by its fixed fragments, which tie it to the bridge name, the
    // delivery function name and the message kinds decoded above.
    const std::string& script = page_script();
    EXPECT_NE(script.find("messageHandlers." + std::string(kBridgeName) + ";"), std::string::npos);
    EXPECT_NE(script.find("defineProperty(globalThis, '" + std::string(kDeliverFunction) + "'"), std::string::npos);
    EXPECT_NE(script.find("kind: 'invoke', command:"), std::string::npos);
    EXPECT_NE(script.find("kind: 'window', op: 'close'"), std::string::npos);
    EXPECT_NE(script.find("kind: 'window', op: 'startDragging'"), std::string::npos);
}

// ---- the fake shell speaks the same protocol ----

class FakeShellBridge : public ::testing::Test {
protected:
    // Only "settings" may close and drag, and the handler echoes the window and arguments for
    // "echo" alone.
    void SetUp() override {
        ShellConfig config;
        config.windows_that_close_and_drag = {"settings"};
        ASSERT_TRUE(shell_.start(std::move(config)));
        shell_.set_command_handler([](CommandCall& call) {
            if (call.name != "echo") return false;
            call.responder.resolve(json{{"window", call.window}, {"args", call.args}});
            return true;
        });
        for (const char* label : {"settings", "other"}) {
            WindowOptions options;
            options.label = label;
            // Both windows exist before each test, so "other" is an existing window without close
            // and drag, unlike "gone".
            ASSERT_TRUE(shell_.create_window(options));
        }
        // Clears what setup recorded, so calls() in a test lists only what that test caused.
        shell_.clear_calls();
    }

    // Takes the answer from what the shell's post returns, so each call here ends with its answer
    // in hand.
    Answer post(const std::string& window, const std::string& text) { return shell_.post(window, text).get(); }

    fake::FakeShell shell_;
};

TEST_F(FakeShellBridge, RoutesCommandsAndRefusesWhatTheRealShellRefuses) {
    // Array arguments become an empty object here too, and the answer names the sending window.
    EXPECT_EQ(post("other", R"({"kind":"invoke","command":"echo","args":[1]})"),
              Answer(json{{"window", "other"}, {"args", json::object()}}));
    EXPECT_EQ(post("settings", R"({"kind":"invoke","command":"nope"})"),
              Answer(std::unexpected(command_not_found_text("nope"))));
    EXPECT_EQ(post("settings", R"({"kind":"window","op":5})"), Answer(std::unexpected(kMalformed)));
    // "gone" was never created, so its text is refused as not coming from the shell's own page
    // before any decoding.
    EXPECT_EQ(post("gone", R"({"kind":"invoke","command":"echo"})"), Answer(std::unexpected(std::string(kNotOwnPage))));
    EXPECT_EQ(post("other", R"({"kind":"window","op":"close"})"),
              Answer(std::unexpected("window.close not allowed on window other")));
    // Runs any queued work, so a refused close would show as a missing window below.
    shell_.run_pending();
    EXPECT_TRUE(shell_.has_window("other"));
}

TEST_F(FakeShellBridge, AllowedWindowClosesOnTheEventLoopAfterItsAnswer) {
    // Both operations answer with null at once, before the close has taken effect.
    EXPECT_EQ(post("settings", R"({"kind":"window","op":"startDragging"})"), Answer(nullptr));
    EXPECT_EQ(post("settings", R"({"kind":"window","op":"close"})"), Answer(nullptr));
    // The window survives until the event loop runs, since the close is queued after its answer.
    EXPECT_TRUE(shell_.has_window("settings"));
    shell_.run_pending();
    EXPECT_FALSE(shell_.has_window("settings"));
    // Dragging and the close request are recorded first, and the window's destruction only when
    // pending work runs.
    EXPECT_EQ(shell_.calls(),
              (std::vector<std::string>{"start_dragging settings", "close settings", "destroyed settings"}));
}

}  // namespace
