#pragma once
// The public root certificates that TLS trusts: a CA bundle embedded at build
// time. The system certificate store is never consulted, so every TLS user
// (the HTTPS client here, the WebSocket client elsewhere) takes its roots from
// this module.
//
// Tests add a throwaway CA with set_test_root_ca; production code never calls it.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace orlavine::core {

// The embedded bundle as PEM text.
std::string_view builtin_roots_pem();

// Test-only hook: extra PEM certificates trusted beside the built-in ones, for
// the whole process, from the next connection on. An empty text removes them.
void set_test_root_ca(std::string pem);

// The built-in roots followed by the test CA (if any), as one PEM text. The
// snapshot stays valid while the pointer is held.
std::shared_ptr<const std::string> trusted_roots_pem();

// Adds every trusted root to the certificate store of an OpenSSL context, for
// example `add_trusted_roots(asio_ssl_context.native_handle())`. The caller
// sets peer verification itself and must not load the default verify paths.
// Fails with a description when the store refuses a certificate.
std::expected<void, std::string> add_trusted_roots(ssl_ctx_st* ctx);

}  // namespace orlavine::core
