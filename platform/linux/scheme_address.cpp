/*
 * Extracts the decoded path of an address whose host is exactly "localhost".
 */
#include "platform/linux/scheme_address.h"

#include <glib.h>

namespace orlavine::platform::linux_backend {

std::optional<std::string> embedded_path_of(const char* address) {
    if (!address) return std::nullopt;
    GUri* uri = g_uri_parse(address, G_URI_FLAGS_NONE, nullptr);
    if (!uri) return std::nullopt;
    std::optional<std::string> path;
    // g_strcmp0 accepts a null host, which gives no path.
    if (g_strcmp0(g_uri_get_host(uri), "localhost") == 0) path = g_uri_get_path(uri);
    g_uri_unref(uri);
    return path;
}

}  // namespace orlavine::platform::linux_backend
