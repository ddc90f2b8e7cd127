// The embedded files, served to the web views from the program's own secure
// scheme with the pages' security policy.

#include <libsoup/soup.h>

#include "core/embed/embedded_files.h"
#include "platform/linux/scheme_address.h"
#include "platform/linux/shell_gtk_internal.h"

namespace orlavine::platform::linux_backend {

// Registers `serve` for `kScheme` on `context` with this Impl as raw user data and no destroy
// function, so `context` must already exist and the Impl must outlive it. Marking the scheme
// secure lets pages loaded from it count as a secure context.
void GtkShell::Impl::register_scheme() {
    webkit_web_context_register_uri_scheme(context, kScheme, &Impl::serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
}

// Any address that `embedded_path_of` cannot map, or any path the configured lookup does not find,
// gets a 404 with the body "not found" as plain text. Every answer, found or not, carries the
// configured Content-Security-Policy header.
void GtkShell::Impl::serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::optional<std::string> body;
    const std::string path = embedded_path_of(webkit_uri_scheme_request_get_uri(request)).value_or("");
    if (!path.empty() && self->config.look_up_file) body = self->config.look_up_file(path);

    int status = body ? 200 : 404;
    std::string content = body ? std::move(*body) : std::string("not found");
    std::string type = body ? std::string(core::mime_type(path)) : std::string("text/plain; charset=utf-8");

    gsize size = content.size();
    // `content` is local and ends with this call, so its bytes are copied into memory that the
    // GBytes then owns.
    GBytes* bytes = g_bytes_new_take(g_memdup2(content.data(), size), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", self->config.content_security_policy.c_str());
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request has been finished with the response, so only this function's own references are
    // dropped here.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace orlavine::platform::linux_backend
