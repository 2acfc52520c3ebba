// The ephemeral keys of elliptic-curve Diffie-Hellman and its shared secret,
// shared by both halves of the method. Failures are fatal and named after
// the calling half (func).
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

namespace velk {

// A fresh key pair on the curve.
EVP_PKEY* kex_ecdh_generate(int nid, const char* func);
// The shared secret with the peer's point as a new number: the x coordinate
// in (degree + 7) / 8 bytes; the work buffer is wiped.
BIGNUM* kex_ecdh_shared_secret(EVP_PKEY* own, int nid, const EC_GROUP* group, const EC_POINT* peer_point,
                               const char* func);

}  // namespace velk
