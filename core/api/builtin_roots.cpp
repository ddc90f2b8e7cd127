/*
 * Makes the PEM bundle linked into read-only data available as text, keeps a process-wide snapshot
 * of that text plus any test CA behind one mutex, and loads every certificate of the snapshot into
 * an OpenSSL store. trusted_roots_pem builds the snapshot lazily and set_test_root_ca replaces it,
 * so callers that already hold a snapshot keep the old one.
 */
#include "core/api/builtin_roots.h"

#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

// The CA bundle is assembled into read-only data at build time; its path comes
// from the build (ORLAVINE_CA_BUNDLE).
asm(".section .rodata\n"
    ".balign 16\n"
    ".global orlavine_ca_bundle_begin\n"
    "orlavine_ca_bundle_begin:\n"
    ".incbin \"" ORLAVINE_CA_BUNDLE "\"\n"
    ".global orlavine_ca_bundle_end\n"
    "orlavine_ca_bundle_end:\n"
    ".byte 0\n"
    ".previous\n");

// The two labels bracket the embedded bytes; the zero byte placed after the end label lies outside
// the view that builtin_roots_pem returns.
extern "C" const char orlavine_ca_bundle_begin[];
extern "C" const char orlavine_ca_bundle_end[];

namespace orlavine::core {
namespace {

// combined stays null until the first trusted_roots_pem or set_test_root_ca call; a shared_ptr
// lets a replaced snapshot live on while an exchange still reads it.
struct Roots {
    std::mutex mutex;
    std::shared_ptr<const std::string> combined;
};

Roots& roots() {
    static Roots r;
    return r;
}

}  // namespace

std::string_view builtin_roots_pem() {
    return std::string_view(orlavine_ca_bundle_begin,
                            static_cast<std::size_t>(orlavine_ca_bundle_end - orlavine_ca_bundle_begin));
}

void set_test_root_ca(std::string pem) {
    // The combined text is built outside the lock, so the lock is held only for the pointer swap.
    auto combined = std::make_shared<std::string>(builtin_roots_pem());
    if (!pem.empty()) {
        // Without this newline the first test certificate's BEGIN line would run on from the
        // bundle's last line and could not be read.
        if (!combined->empty() && combined->back() != '\n') *combined += '\n';
        *combined += pem;
    }
    auto& r = roots();
    std::lock_guard lock(r.mutex);
    r.combined = std::move(combined);
}

std::shared_ptr<const std::string> trusted_roots_pem() {
    auto& r = roots();
    std::lock_guard lock(r.mutex);
    if (!r.combined) r.combined = std::make_shared<const std::string>(builtin_roots_pem());
    return r.combined;
}

std::expected<void, std::string> add_trusted_roots(ssl_ctx_st* ctx) {
    auto pem = trusted_roots_pem();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    // The BIO reads the snapshot's memory in place; pem keeps that memory alive until the function
    // returns.
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    if (bio == nullptr) return std::unexpected(std::string("out of memory reading the root certificates"));
    std::expected<void, std::string> result;
    int added = 0;
    // Reading stops at the first block that does not parse, normally the end of the text.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) != 1) {
            unsigned long e = ERR_peek_last_error();
            // The same root twice is harmless.
            if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                char text[256];
                ERR_error_string_n(e, text, sizeof text);
                result = std::unexpected(std::string("root certificate refused: ") + text);
                X509_free(cert);
                break;
            }
        }
        // A certificate that was already in the store also counts as added.
        ++added;
        X509_free(cert);
    }
    ERR_clear_error();  // the end of the PEM text leaves a "no start line" error
    BIO_free(bio);
    // Text that held no readable certificate, such as an empty bundle, fails here instead of
    // leaving TLS with no roots.
    if (result && added == 0) return std::unexpected(std::string("no root certificates"));
    return result;
}

}  // namespace orlavine::core
