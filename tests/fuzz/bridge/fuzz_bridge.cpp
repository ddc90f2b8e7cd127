// libFuzzer target for the decoder of what pages post to the bridge, routed
// as the shells route it. Oracle: the window-operation rule. A window
// operation is performed only when the text is a window message whose op is
// exactly "close" or "startDragging" from a window allowed to close and drag,
// and every message gets exactly one answer. Commands reach the handler with
// arguments that are an object within the depth bound.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/bounded_json.h"
#include "platform/page_protocol.h"
#include "tests/fuzz/json_oracle.h"

using namespace orlavine::platform;
using nlohmann::json;

namespace {

[[noreturn]] void fail(const char* what) { orlavine::fuzz::fail("bridge", what); }

using orlavine::fuzz::depth_of;

void route(std::string_view window, std::string_view text) {
    static const std::vector<std::string> allowed{"settings"};
    int answers = 0;
    Responder responder([&answers](std::expected<json, std::string>) { ++answers; });
    std::optional<WindowOp> performed;
    bool handled = false;
    CommandHandler handler = [&](CommandCall& call) {
        handled = true;
        if (!call.args.is_object()) fail("arguments that are no object");
        if (depth_of(call.args) > orlavine::core::kMaxJsonDepth) fail("arguments deeper than the bound");
        call.responder.resolve(nullptr);
        return true;
    };
    handle_bridge_message(window, text, allowed, handler, responder, [&](WindowOp op) { performed = op; });
    if (answers != 1) fail("a message answered other than once");

    auto decoded = decode_bridge_message(text);
    const auto* message = decoded ? std::get_if<WindowMessage>(&*decoded) : nullptr;
    std::optional<WindowOp> expected;
    if (message && window == "settings") {
        if (message->op == "close") expected = WindowOp::Close;
        if (message->op == "startDragging") expected = WindowOp::StartDragging;
    }
    if (performed != expected) fail("a window operation against the rule");
    if (handled != (decoded && std::holds_alternative<InvokeMessage>(*decoded))) fail("a command routed wrongly");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    route("settings", text);
    route("other", text);
    return 0;
}
