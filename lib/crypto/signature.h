// SSH-2 signatures with RSA, DSA and ECDSA keys, and the checks every EC
// key from outside passes. key_sign, key_verify and the EC checks are
// declared with the key record (crypto/key.h); the per-algorithm forms and
// the PKCS#1 v1.5 digest check are here.
#pragma once

#include <cstdint>

#include <openssl/evp.h>

#include "crypto/key.h"

namespace velk {

// The raw DSA signature: r and s, 20 bytes each.
constexpr uint32_t SIGBLOB_LEN = 2 * 20;

// Smallest RSA modulus whose signatures are checked at all.
constexpr int VELK_RSA_MINIMUM_MODULUS_SIZE = 768;

// Each signer returns 0 with a new signature (release with xfree) in *sigp
// and its length in *lenp (both optional), or -1. Each verifier returns 1
// valid, 0 invalid, -1 error.
int velk_rsa_sign(const KeyRecord* key, unsigned char** sigp, uint32_t* lenp, const unsigned char* data,
                  uint32_t datalen);
int velk_rsa_verify(const KeyRecord* key, const unsigned char* signature, uint32_t signaturelen,
                    const unsigned char* data, uint32_t datalen);
int velk_dss_sign(const KeyRecord* key, unsigned char** sigp, uint32_t* lenp, const unsigned char* data,
                  uint32_t datalen);
int velk_dss_verify(const KeyRecord* key, const unsigned char* signature, uint32_t signaturelen,
                    const unsigned char* data, uint32_t datalen);
int velk_ecdsa_sign(const KeyRecord* key, unsigned char** sigp, uint32_t* lenp, const unsigned char* data,
                    uint32_t datalen);
int velk_ecdsa_verify(const KeyRecord* key, const unsigned char* signature, uint32_t signaturelen,
                      const unsigned char* data, uint32_t datalen);

// 1 when sigbuf is a PKCS#1 v1.5 signature by the RSA key over the digest of
// type (NID_md5 or NID_sha1); 0 otherwise.
int rsa_pkcs1_verify_digest(int type, const unsigned char* hash, uint32_t hashlen,
                            const unsigned char* sigbuf, uint32_t siglen, EVP_PKEY* rsa);

}  // namespace velk
