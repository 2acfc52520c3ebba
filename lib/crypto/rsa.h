// Protocol-1 RSA: PKCS#1 v1.5 encryption of big numbers (session keys and
// authentication challenges) and the CRT exponents of a private key.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

namespace velk {

// out = the PKCS#1 v1.5 encryption of in's bytes under the public key. Ends
// the program for an even exponent or one below 3, and on any failure.
void rsa_public_encrypt(BIGNUM* out, const BIGNUM* in, EVP_PKEY* key);
// The length of the decrypted value with out set to it; a value below 1 on
// failure, out then unchanged.
int rsa_private_decrypt(BIGNUM* out, const BIGNUM* in, EVP_PKEY* key);
// dmq1 = d mod (q - 1), dmp1 = d mod (p - 1): what a private key read from a
// protocol-1 file or state lacks before the crypto library can use it.
void rsa_generate_additional_parameters(const BIGNUM* d, const BIGNUM* p, const BIGNUM* q, BIGNUM* dmp1,
                                        BIGNUM* dmq1);

}  // namespace velk
