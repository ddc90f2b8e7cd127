/*
 * Makes one browser sign-in's verifier and state with core::random_id, and derives the challenge
 * by hashing the verifier's bytes with SHA-256 and encoding the digest.
 */
#include "desktop/account/pkce.h"

#include <openssl/sha.h>

#include "core/api/random_id.h"

namespace orlavine::desktop {

std::string pkce_verifier() { return core::random_id(32); }

std::string pkce_challenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return core::base64url_nopad(digest, sizeof digest);
}

std::string sign_in_state() { return core::random_id(24); }

}  // namespace orlavine::desktop
