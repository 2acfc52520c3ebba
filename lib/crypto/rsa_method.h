// RSA keys whose private half lives outside this process (on a token, or in
// the token helper): the public numbers are held here, and the private-key
// operation goes to hooks of the owner. Such keys stay on the crypto
// library's legacy path, so the ordinary signature functions serve them.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

namespace velk {

struct ExternalRsaOps {
    const char* name;  // the method's name
    // PKCS#1 v1.5 private "encryption" (a signature) of from[0..flen) into
    // to, which holds the modulus size: the length written, or -1.
    int (*private_encrypt)(void* app, int flen, const unsigned char* from, unsigned char* to, int padding);
    // The key is being freed: release app (may be null).
    void (*finish)(void* app);
};

// A new key of the public numbers whose private operations go to ops with
// app; null on failure (app is then not taken over). ops must outlive it.
EVP_PKEY* rsa_external_pkey_new(const BIGNUM* n, const BIGNUM* e, const ExternalRsaOps* ops, void* app);

// The app of a key made above with these ops, else null.
void* rsa_external_app(const EVP_PKEY* pkey, const ExternalRsaOps* ops);

}  // namespace velk
