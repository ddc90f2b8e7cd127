#pragma once
// What a page and the shell say to each other, whatever carries it:
//
// - a page posts one JSON text to the bridge named `kBridgeName`:
//     {"kind": "invoke", "command": <text>, "args": <object>}
//     {"kind": "window", "op": <text>}
//   and gets back one JSON text, the reply envelope:
//     {"ok": true, "value": <answer>} or {"ok": false, "error": <text>};
// - the shell delivers an event by running `event_delivery_script` in the
//   page, which calls the page script's `kDeliverFunction`.
//
// The page side is `page_script()`; both shells route a posted text through
// `handle_bridge_message`, so the rules live here once.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.h"

namespace orlavine::platform {

inline constexpr std::string_view kBridgeName = "orlavine";
inline constexpr std::string_view kDeliverFunction = "__orlavineDeliver";
// The refusal of a text that is not a message of the protocol.
inline constexpr std::string_view kMalformedMessage = "malformed message";
// The refusal of any message from a page that is not one of the program's
// own: only those reach the back end.
inline constexpr std::string_view kNotOwnPage = "message refused: the page is not the program's own";

struct InvokeMessage {
    std::string command;
    nlohmann::json args;  // always an object: anything else arrives as {}
};

struct WindowMessage {
    std::string op;  // any text; whether it is allowed is `check_window_op`'s
};

using BridgeMessage = std::variant<InvokeMessage, WindowMessage>;

// The message in a posted text; `kMalformedMessage` for anything else.
std::expected<BridgeMessage, std::string> decode_bridge_message(std::string_view text);

// The operations a page may ask of its own window.
enum class WindowOp { Close, StartDragging };

// Whether the page in `window` may run `op`: only close and start dragging
// exist, and only for the windows listed. The error is the refusal text.
std::expected<WindowOp, std::string> check_window_op(std::string_view op, std::string_view window,
                                                     const std::vector<std::string>& windows_that_close_and_drag);

// The text that goes back to the page for an answer.
std::string reply_envelope(const std::expected<nlohmann::json, std::string>& answer);

// A command call goes to the handler; one it does not take is refused with
// `command_not_found_text`.
void dispatch_command(const CommandHandler& handler, CommandCall& call);

// Routes what a page in `window` posted: a command to `handler`, an allowed
// window operation to `perform` (answered with null once it returns), and
// everything else refused through `responder`.
void handle_bridge_message(std::string_view window, std::string_view text,
                           const std::vector<std::string>& windows_that_close_and_drag,
                           const CommandHandler& handler, const Responder& responder,
                           const std::function<void(WindowOp)>& perform);

// A script that hands `event` with `payload` to the page's listeners. Safe to
// run in any page: names and payloads are only ever string literals in it.
std::string event_delivery_script(std::string_view event, const nlohmann::json& payload);

// A text as a JavaScript string literal that also stays one inside an HTML
// script element: no raw line or paragraph separator, no "</".
std::string js_string_literal(std::string_view text);

// The script put into every page before its own: the page-side interface of
// the shell as the global object `orlShell`.
//
//   orlShell.invoke(command, args)      -> promise of the JSON answer; rejects
//                                          with the error text itself
//   orlShell.event.listen(name, handler) -> promise of a function that stops
//                                          listening; handler gets {event, payload}
//   orlShell.event.unlisten(name, handler)
//   orlShell.window.close(), orlShell.window.startDragging() -> promises
//
// A press on an element marked `data-drag-region` starts dragging the window.
const std::string& page_script();

}  // namespace orlavine::platform
