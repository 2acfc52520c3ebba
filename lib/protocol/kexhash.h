// The exchange hash H of the three method families (fixed-group and
// group-exchange Diffie-Hellman, elliptic-curve Diffie-Hellman), and the
// mapping of the elliptic-curve method names to curves and digests. Each
// hash is written into a buffer of its function that the next call of the
// same function overwrites; a caller that keeps H copies it.
#pragma once

#include <cstdint>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

namespace velk {

// KEXINIT bodies are passed as kept (cookie onwards, without the type byte).
void kex_dh_hash(const char* client_version_string, const char* server_version_string,
                 const uint8_t* ckexinit, uint32_t ckexinitlen, const uint8_t* skexinit, uint32_t skexinitlen,
                 const uint8_t* serverhostkeyblob, uint32_t sbloblen, const BIGNUM* client_dh_pub,
                 const BIGNUM* server_dh_pub, const BIGNUM* shared_secret, uint8_t** hash, uint32_t* hashlen);

// min or max of -1 marks the old one-size request: only wantbits is hashed.
void kexgex_hash(const EVP_MD* evp_md, const char* client_version_string, const char* server_version_string,
                 const uint8_t* ckexinit, uint32_t ckexinitlen, const uint8_t* skexinit, uint32_t skexinitlen,
                 const uint8_t* serverhostkeyblob, uint32_t sbloblen, int min, int wantbits, int max,
                 const BIGNUM* prime, const BIGNUM* gen, const BIGNUM* client_dh_pub,
                 const BIGNUM* server_dh_pub, const BIGNUM* shared_secret, uint8_t** hash, uint32_t* hashlen);

void kex_ecdh_hash(const EVP_MD* evp_md, const EC_GROUP* ec_group, const char* client_version_string,
                   const char* server_version_string, const uint8_t* ckexinit, uint32_t ckexinitlen,
                   const uint8_t* skexinit, uint32_t skexinitlen, const uint8_t* serverhostkeyblob,
                   uint32_t sbloblen, const EC_POINT* client_dh_pub, const EC_POINT* server_dh_pub,
                   const BIGNUM* shared_secret, uint8_t** hash, uint32_t* hashlen);

// The curve of an "ecdh-sha2-" method name, -1 when unsupported; a name
// shorter than the prefix is fatal.
int kex_ecdh_name_to_nid(const char* kexname);
// The curve's digest; fatal for an unsupported curve.
const EVP_MD* kex_ecdh_name_to_evpmd(const char* kexname);

}  // namespace velk
