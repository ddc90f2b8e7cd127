#pragma once
// The secrets of one browser sign-in: the verifier that only this program
// knows, its S256 challenge that the service sees first (RFC 7636), and the
// state that ties the browser's redirect to the sign-in that started it.

#include <string>
#include <string_view>

namespace orlavine::desktop {

// 32 random bytes as URL-safe base64 without padding: 43 characters.
std::string pkce_verifier();

// The SHA-256 digest of the verifier's characters as URL-safe base64
// without padding: 43 characters.
std::string pkce_challenge(std::string_view verifier);

// 24 random bytes as URL-safe base64 without padding: 32 characters.
std::string sign_in_state();

}  // namespace orlavine::desktop
