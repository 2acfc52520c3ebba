// Crypto-library providers and the process-wide cache of fetched algorithm
// objects. Every program calls crypto_load_providers at start-up; the daemon
// also calls crypto_prefetch before it changes its root directory, because
// providers are loaded lazily from files that do not exist inside the chroot.
#pragma once

#include <openssl/evp.h>

namespace velk {

// Loads the "default" and "legacy" providers once per process (DES,
// Blowfish, CAST and RC4 live only in the legacy one). Fatal when the default
// provider cannot be loaded; a missing legacy provider is logged and leaves
// those ciphers unavailable.
void crypto_load_providers();

// Fetches every cipher, digest and MAC the cipher and MAC tables use, so that
// later look-ups need no files.
void crypto_prefetch();

// Fetched once per name and kept for the life of the process; null when the
// algorithm is not available. They load the providers first when needed.
const EVP_CIPHER* crypto_cipher(const char* name);
const EVP_MD* crypto_digest(const char* name);
EVP_MAC* crypto_hmac();

}  // namespace velk
