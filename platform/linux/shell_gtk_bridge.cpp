// The pages' bridge: the page script in every frame, and the messages pages
// post to the script message handler, answered through its reply.

#include "platform/linux/shell_gtk_internal.h"
#include "platform/page_protocol.h"

namespace orlavine::platform::linux_backend {

// An answer to a page waiting on the reply of its message.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    bool sent = false;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        // WebKit objects are released on the event-loop thread.
        struct Refs {
            WebKitScriptMessageReply* reply;
            JSCContext* context;
        };
        auto* refs = new Refs{reply, context};
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* r = static_cast<Refs*>(data);
                webkit_script_message_reply_unref(r->reply);
                g_object_unref(r->context);
                delete r;
                return G_SOURCE_REMOVE;
            },
            refs);
    }

    // The page's promise resolves with the envelope's JSON text; the page
    // script turns it into the answer or rejects with the error text.
    void send(const std::expected<nlohmann::json, std::string>& answer) {
        if (sent) return;
        sent = true;
        auto text = reply_envelope(answer);
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

std::expected<void, std::string> GtkShell::Impl::add_bridge(WebKitUserContentManager* content,
                                                            const std::string& label) {
    WebKitUserScript* bridge =
        webkit_user_script_new(page_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    std::string name(kBridgeName);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(), nullptr))
        return std::unexpected("cannot register the page bridge");
    connect(content, ("script-message-with-reply-received::" + name).c_str(), &Impl::on_message, label);
    return {};
}

gboolean GtkShell::Impl::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* ref = static_cast<Ref*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    ref->impl->handle_message(ref->label, value, pending);
    return TRUE;
}

Responder GtkShell::Impl::responder_for(std::shared_ptr<PendingReply> pending) {
    return Responder([this, pending](std::expected<nlohmann::json, std::string> answer) {
        if (owner->on_main_thread()) {
            pending->send(answer);
        } else {
            owner->run_on_main([pending, answer = std::move(answer)] { pending->send(answer); });
        }
    });
}

void GtkShell::Impl::handle_message(const std::string& label, JSCValue* value,
                                    const std::shared_ptr<PendingReply>& pending) {
    Responder responder = responder_for(pending);
    Window* window = find(label);
    // Only pages of the program's own origin reach the back end.
    if (!window || !is_own_address(webkit_web_view_get_uri(window->view))) {
        responder.reject(std::string(kNotOwnPage));
        return;
    }
    // Anything but a text is no message; the protocol refuses the empty text.
    std::string text;
    if (jsc_value_is_string(value)) {
        char* chars = jsc_value_to_string(value);
        if (chars) text = chars;
        g_free(chars);
    }
    handle_bridge_message(label, text, config.windows_that_close_and_drag, command_handler, responder,
                          [this, label, window](WindowOp op) {
                              if (op == WindowOp::Close) {
                                  // Once the answer went out: closing destroys the page.
                                  owner->run_on_main([this, label] { (void)owner->close(label); });
                              } else {
                                  start_drag(*window);
                              }
                          });
}

}  // namespace orlavine::platform::linux_backend
