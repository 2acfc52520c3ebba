// Protocol-1 RSA user authentication: the user's key looked up in the
// authorized-keys files (protocol-1 lines), and the challenge the client
// proves it holds the private key with (shared with rhosts-RSA).
#pragma once

#include <openssl/bn.h>

struct passwd;

namespace velk {

struct AuthContext;
struct KeyRecord;

// 1 when the client holds a private key listed for the user.
int auth_rsa(AuthContext* authctxt, const BIGNUM* client_n);

// 1 with the matching key (protocol-1 RSA) in *rkey when client_n is listed
// for pw; the line's options are then in effect. Else 0.
int auth_rsa_key_allowed(struct passwd* pw, const BIGNUM* client_n, KeyRecord** rkey);

// Sends the challenge encrypted under key and checks the client's answer.
int auth_rsa_challenge_dialog(KeyRecord* key);

// A random 256-bit number reduced modulo the key's modulus.
BIGNUM* auth_rsa_generate_challenge(KeyRecord* key);
// 1 when response is MD5(challenge as 32 bytes, session id).
int auth_rsa_verify_response(KeyRecord* key, const BIGNUM* challenge, const unsigned char response[16]);

}  // namespace velk
