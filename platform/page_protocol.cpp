/*
 * Builds both ends of the page bridge. The shell side decodes a posted JSON text, routes a command
 * to the handler and an allowed window operation to a callback, and answers through a responder.
 * The page side, page_script, posts through the webkit message handler and receives events through
 * a hidden global function that event_delivery_script calls. Text going into a page travels only
 * as escaped string literals.
 */
#include "platform/page_protocol.h"

#include <algorithm>

#include "core/api/bounded_json.h"

namespace orlavine::platform {

namespace {

// Invalid UTF-8 becomes U+FFFD instead of an exception: a page gets a
// readable text rather than no answer at all.
std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const nlohmann::json* text_member(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    // A member that exists but is not a string counts as absent, so {"kind": 5} is malformed just
    // like a missing kind.
    return it != object.end() && it->is_string() ? &*it : nullptr;
}

std::string malformed() { return std::string(kMalformedMessage); }

}  // namespace

std::expected<BridgeMessage, std::string> decode_bridge_message(std::string_view text) {
    // Pages are outside input: one nested deeper than any message needs
    // would take the stack of whoever copies or frees it.
    nlohmann::json message = core::parse_bounded_json(text);
    // Arrays, strings, numbers and null are refused with the same text as every other malformed
    // message.
    if (!message.is_object()) return std::unexpected(malformed());
    const nlohmann::json* kind = text_member(message, "kind");
    if (!kind) return std::unexpected(malformed());
    if (*kind == "invoke") {
        const nlohmann::json* command = text_member(message, "command");
        if (!command) return std::unexpected(malformed());
        nlohmann::json args = nlohmann::json::object();
        // Missing args, or args that are an array, a string or null, become an empty object. The
        // object is moved out because message is not read again.
        if (auto it = message.find("args"); it != message.end() && it->is_object()) args = std::move(*it);
        return InvokeMessage{command->get<std::string>(), std::move(args)};
    }
    if (*kind == "window") {
        const nlohmann::json* op = text_member(message, "op");
        if (!op) return std::unexpected(malformed());
        return WindowMessage{op->get<std::string>()};
    }
    // Any other kind, for example "event", is malformed.
    return std::unexpected(malformed());
}

std::expected<WindowOp, std::string> check_window_op(std::string_view op, std::string_view window,
                                                     const std::vector<std::string>& windows_that_close_and_drag) {
    std::string name = "window." + std::string(op);
    // The op is checked before the window. An unknown op such as "resize" reads "window.resize not
    // allowed" on any window, while close from a window named "main" that is not listed reads
    // "window.close not allowed on window main".
    if (op != "close" && op != "startDragging") return std::unexpected(name + " not allowed");
    if (std::ranges::find(windows_that_close_and_drag, window) == windows_that_close_and_drag.end())
        return std::unexpected(name + " not allowed on window " + std::string(window));
    return op == "close" ? WindowOp::Close : WindowOp::StartDragging;
}

std::string reply_envelope(const std::expected<nlohmann::json, std::string>& answer) {
    nlohmann::json envelope;
    if (answer) {
        envelope["ok"] = true;
        envelope["value"] = *answer;
    } else {
        envelope["ok"] = false;
        envelope["error"] = answer.error();
    }
    return dump(envelope);
}

void dispatch_command(const CommandHandler& handler, CommandCall& call) {
    // An empty handler, or one that returns false, leads to the not-found refusal. If that handler
    // had already answered, Responder drops this second answer.
    bool handled = handler && handler(call);
    if (!handled) call.responder.reject(command_not_found_text(call.name));
}

void handle_bridge_message(std::string_view window, std::string_view text,
                           const std::vector<std::string>& windows_that_close_and_drag,
                           const CommandHandler& handler, const Responder& responder,
                           const std::function<void(WindowOp)>& perform) {
    auto message = decode_bridge_message(text);
    if (!message) {
        responder.reject(message.error());
        return;
    }
    if (auto* invoke = std::get_if<InvokeMessage>(&*message)) {
        CommandCall call{std::string(window), std::move(invoke->command), std::move(invoke->args), responder};
        dispatch_command(handler, call);
        return;
    }
    auto op = check_window_op(std::get<WindowMessage>(*message).op, window, windows_that_close_and_drag);
    if (!op) {
        responder.reject(op.error());
        return;
    }
    // The operation runs before the resolve, so the page's promise settles only once perform has
    // returned.
    perform(*op);
    responder.resolve(nullptr);
}

std::string js_string_literal(std::string_view text) {
    // Dumping a JSON string gives its quoted, escaped literal. With replace, an invalid UTF-8 byte
    // becomes U+FFFD instead of raising an error.
    std::string literal = dump(nlohmann::json(text));
    std::string out;
    out.reserve(literal.size());
    for (std::size_t i = 0; i < literal.size(); ++i) {
        char c = literal[i];
        // "\u2028" and "\u2029" end a line in older script engines; "<" keeps
        // "</script>" and "<!--" from meaning anything to an HTML parser.
        if (c == '\xE2' && i + 2 < literal.size() && literal[i + 1] == '\x80' &&
            (literal[i + 2] == '\xA8' || literal[i + 2] == '\xA9')) {
            out += literal[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else if (c == '<') {
            out += "\\u003c";
        } else {
            out += c;
        }
    }
    return out;
}

std::string event_delivery_script(std::string_view event, const nlohmann::json& payload) {
    // The payload travels as the text of its JSON, which the page parses: a
    // value never becomes code.
    std::string deliver = "globalThis." + std::string(kDeliverFunction);
    // The guard makes the script do nothing in a page where the page script has not run. For event
    // "tick" with payload {"n":1}, it reads: globalThis.__orlavineDeliver &&
    // globalThis.__orlavineDeliver("tick", "{\"n\":1}");
    return deliver + " && " + deliver + "(" + js_string_literal(event) + ", " + js_string_literal(dump(payload)) + ");";
}

const std::string& page_script() {
    // Built once, on the first call, with the bridge and delivery names spliced in. The script
    // returns early when orlShell already exists, so running it twice keeps the first listeners.
    // Without the webkit channel, every post rejects instead of throwing.
    static const std::string script = std::string(R"JS(
(() => {
  if (globalThis.orlShell) return;
  const channel = globalThis.webkit && globalThis.webkit.messageHandlers &&
    globalThis.webkit.messageHandlers.)JS") + std::string(kBridgeName) + R"JS(;
  const post = (message) => {
    if (!channel) return Promise.reject('the shell is not available');
    return channel.postMessage(JSON.stringify(message)).then(
      (reply) => {
        const envelope = JSON.parse(reply);
        if (envelope.ok) return envelope.value;
        throw envelope.error;
      },
      (error) => { throw String(error && error.message !== undefined ? error.message : error); });
  };
  const listeners = new Map();
  const unlisten = (name, handler) => {
    const set = listeners.get(String(name));
    if (set) set.delete(handler);
  };
  const listen = (name, handler) => {
    const key = String(name);
    if (typeof handler !== 'function') return Promise.reject('the handler must be a function');
    if (!listeners.has(key)) listeners.set(key, new Set());
    listeners.get(key).add(handler);
    return Promise.resolve(() => unlisten(key, handler));
  };
  const deliver = (name, payloadJson) => {
    const set = listeners.get(name);
    if (!set) return;
    const payload = JSON.parse(payloadJson);
    for (const handler of [...set]) {
      try { handler({ event: name, payload }); } catch (error) { console.error(error); }
    }
  };
  Object.defineProperty(globalThis, ')JS" + std::string(kDeliverFunction) + R"JS(', { value: deliver });
  globalThis.orlShell = Object.freeze({
    invoke: (command, args) => post({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args }),
    event: Object.freeze({ listen, unlisten }),
    window: Object.freeze({
      close: () => post({ kind: 'window', op: 'close' }),
      startDragging: () => post({ kind: 'window', op: 'startDragging' }),
    }),
  });
  globalThis.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.closest('[data-drag-region]')) return;
    event.preventDefault();
    post({ kind: 'window', op: 'startDragging' }).catch(() => {});
  }, true);
})();
)JS";
    return script;
}

}  // namespace orlavine::platform
