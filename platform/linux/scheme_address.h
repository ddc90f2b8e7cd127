#pragma once
// Which embedded file a page's address names. The address comes from the web
// engine, and so from the pages: it is read by GLib's address parser and
// only its path goes on, to a look-up by exact path.

#include <optional>
#include <string>

namespace orlavine::platform::linux_backend {

// The path of an address whose host is "localhost" ("orlavine://localhost/a.js"
// gives "/a.js"; percent escapes decoded); none for any other host or for an
// address that does not parse. A null address gives none.
std::optional<std::string> embedded_path_of(const char* address);

}  // namespace orlavine::platform::linux_backend
