// Keys of every supported type: the key record and its certificate part,
// type names, creation, copies, comparison, generation, curve helpers, blobs,
// public-key text and certificates.
//
// The numbers of a key live in OpenSSL 3 EVP_PKEY objects, which cannot be
// filled in piece by piece: a crypto object is created whole once its numbers
// are known (decoder, reader, generator, key-file readers), so a fresh record
// from key_new carries no crypto object yet. The key_*_pkey_new builders below
// are the one place such objects are made from big numbers.
#pragma once

#include <cstdint>
#include <cstdio>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "support/buffer.h"

namespace velk {

enum KeyType : int32_t {
    KEY_RSA1 = 0,
    KEY_RSA = 1,
    KEY_DSA = 2,
    KEY_ECDSA = 3,
    KEY_RSA_CERT = 4,
    KEY_DSA_CERT = 5,
    KEY_ECDSA_CERT = 6,
    KEY_RSA_CERT_V00 = 7,
    KEY_DSA_CERT_V00 = 8,
    KEY_UNSPEC = 9,
};

enum CertType : uint32_t {
    CERT_TYPE_USER = 1,
    CERT_TYPE_HOST = 2,
};

// The private half lives on a PKCS#11 token.
constexpr uint32_t KEY_FLAG_ON_TOKEN = 0x1;

constexpr uint32_t CERT_MAX_PRINCIPALS = 256;

struct KeyRecord;

struct KeyCertificate {
    ByteBuffer certblob;  // the whole signed certificate blob
    uint32_t type;        // CertType
    uint64_t serial;
    char* key_id;
    uint32_t nprincipals;
    char** principals;
    uint64_t valid_after;
    uint64_t valid_before;
    ByteBuffer critical;    // encoded (name, data) string pairs
    ByteBuffer extensions;  // encoded (name, data) string pairs
    KeyRecord* signature_key;
};

struct KeyRecord {
    KeyType type;
    uint32_t flags;
    EVP_PKEY* rsa;  // types 0, 1, 4, 7
    EVP_PKEY* dsa;  // types 2, 5, 8
    int32_t ecdsa_nid;
    EVP_PKEY* ecdsa;  // types 3, 6
    KeyCertificate* cert;
};

// Creation, release and copies.
KeyRecord* key_new(KeyType type);
void key_add_private(KeyRecord* k);
KeyRecord* key_new_private(KeyType type);
void key_free(KeyRecord* k);
KeyCertificate* key_cert_alloc();
void key_cert_release(KeyCertificate* cert);
void key_cert_copy(const KeyRecord* from, KeyRecord* to);
KeyRecord* key_from_private(const KeyRecord* k);
KeyRecord* key_demote(const KeyRecord* k);

// Comparison.
int key_equal_public(const KeyRecord* a, const KeyRecord* b);
int key_equal(const KeyRecord* a, const KeyRecord* b);
int key_cert_blobs_equal(const ByteBuffer* a, const ByteBuffer* b);

// Names and sizes.
const char* key_type(const KeyRecord* k);
const char* key_cert_type(const KeyRecord* k);
const char* key_velk_name(const KeyRecord* k);
const char* key_velk_name_plain(const KeyRecord* k);
const char* key_velk_name_of_type(int type, int nid);
uint32_t key_size(const KeyRecord* k);
KeyType key_type_from_name(const char* name);
int key_ecdsa_nid_from_name(const char* name);
int key_names_valid2(const char* names);

// Generation.
KeyRecord* key_generate(int type, uint32_t bits);

// Curves.
int key_ecdsa_bits_to_nid(int bits);
int key_curve_name_to_nid(const char* name);
uint32_t key_curve_nid_to_bits(int nid);
const char* key_curve_nid_to_name(int nid);
const EVP_MD* key_ec_nid_to_evpmd(int nid);
// May replace *pkey by an equal key whose group is named; -1 when the curve is
// none of ours.
int key_ecdsa_key_to_nid(EVP_PKEY** pkey);

// Type predicates.
int key_is_cert(const KeyRecord* k);
int key_type_plain(int type);
int key_cert_is_legacy(const KeyRecord* k);

// Crypto objects from numbers (null on failure). The private numbers may be
// null for a public key. Nothing passed in is taken over.
EVP_PKEY* key_rsa_pkey_new(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p,
                           const BIGNUM* q, const BIGNUM* dmp1, const BIGNUM* dmq1, const BIGNUM* iqmp);
EVP_PKEY* key_dsa_pkey_new(const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* pub_key,
                           const BIGNUM* priv_key);
EVP_PKEY* key_ec_pkey_new(int nid, const EC_POINT* pub, const BIGNUM* priv);
// A new copy of one number of a key ("n", "e", "d", "rsa-factor1", "p", "q",
// "g", "pub", "priv", ...: the OSSL_PKEY_PARAM names), or null when absent.
BIGNUM* key_pkey_get_bn(const EVP_PKEY* pkey, const char* param);
// The public point of an EC key on the given group, or null.
EC_POINT* key_ec_get_public_point(const EVP_PKEY* pkey, const EC_GROUP* group);
// 1 when the crypto object holds a private half.
int key_pkey_has_private(const EVP_PKEY* pkey);

// Blobs and public-key text.
KeyRecord* key_from_blob(const unsigned char* blob, uint32_t blen);
uint32_t key_to_blob(const KeyRecord* k, unsigned char** blobp, uint32_t* lenp);
uint32_t key_blob_encode(const KeyRecord* k, unsigned char** blobp, uint32_t* lenp, int plain);
int key_read(KeyRecord* k, char** cpp);
int key_write(const KeyRecord* k, FILE* f);
int read_decimal_bignum(char** cpp, BIGNUM* value);
int write_bignum(FILE* f, const BIGNUM* num);

// Certificates.
int key_certify(KeyRecord* k, const KeyRecord* ca);
int key_cert_check_authority(const KeyRecord* k, int want_host, int require_principal, const char* name,
                             const char** reason);
int key_to_certified(KeyRecord* k, int legacy);
int key_drop_cert(KeyRecord* k);

// Signatures and EC checks (implemented with the signature modules).
int key_sign(const KeyRecord* key, unsigned char** sigp, uint32_t* lenp, const unsigned char* data,
             uint32_t datalen);
int key_verify(const KeyRecord* key, const unsigned char* signature, uint32_t signaturelen,
               const unsigned char* data, uint32_t datalen);
int key_ec_validate_public(const EC_GROUP* group, const EC_POINT* public_point);
int key_ec_validate_private(const EVP_PKEY* key);

}  // namespace velk
