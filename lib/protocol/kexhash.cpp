/*
 * Builds the exchange hash by serialising its fields into a temporary buffer and digesting that
 * buffer in one call. The three public hash functions share one path: put_common writes the
 * leading fields, the function appends the values of its own method, and finish_hash digests the
 * result into a static array and points the caller at it. Both peers must arrive at the same hash,
 * so the order and encoding of the fields are protocol and cannot be rearranged. The two name
 * functions at the end turn an elliptic-curve method name into its curve and digest.
 */
#include "protocol/kexhash.h"

#include <cstring>

#include "crypto/key.h"
#include "crypto/providers.h"
#include "protocol/ssh2.h"
#include "support/bufaux.h"
#include "support/buffer.h"
#include "support/log.h"

namespace velk {

namespace {

// The fields every form begins with: V_C, V_S, I_C, I_S, K_S.
void put_common(ByteBuffer* b, const char* client_version_string, const char* server_version_string,
                const uint8_t* ckexinit, uint32_t ckexinitlen, const uint8_t* skexinit, uint32_t skexinitlen,
                const uint8_t* serverhostkeyblob, uint32_t sbloblen) {
    buffer_put_cstring(b, client_version_string);
    buffer_put_cstring(b, server_version_string);
    // The kept bodies lack the message number, which the hash covers.
    buffer_put_int(b, ckexinitlen + 1);
    // Length, type byte and body together form the encoding of the full KEXINIT payload as one
    // string: a kept body of 400 bytes is written as length 401, the type byte, then the 400
    // bytes. buffer_append is used because the length is already in place.
    buffer_put_char(b, SSH2_MSG_KEXINIT);
    buffer_append(b, ckexinit, ckexinitlen);
    buffer_put_int(b, skexinitlen + 1);
    buffer_put_char(b, SSH2_MSG_KEXINIT);
    buffer_append(b, skexinit, skexinitlen);
    buffer_put_string(b, serverhostkeyblob, sbloblen);
}

// Digests the whole buffer into out, then wipes and releases the buffer.
void finish_hash(const EVP_MD* md, ByteBuffer* b, uint8_t* out, uint8_t** hash, uint32_t* hashlen,
                 const char* func) {
    unsigned int len = 0;
    // The null test comes first, so an unavailable digest ends here and is not passed to
    // EVP_Digest. The output array must have room for EVP_MAX_MD_SIZE bytes, as the arrays of all
    // three callers do.
    if (md == nullptr || EVP_Digest(buffer_ptr(b), buffer_len(b), out, &len, md, nullptr) != 1)
        fatal("%s: digest failed", func);
    // The buffer contains the encoded shared secret, so it must not outlive the digest.
    buffer_free(b);
    *hash = out;
    *hashlen = len;
}

}  // namespace

void kex_dh_hash(const char* client_version_string, const char* server_version_string,
                 const uint8_t* ckexinit, uint32_t ckexinitlen, const uint8_t* skexinit, uint32_t skexinitlen,
                 const uint8_t* serverhostkeyblob, uint32_t sbloblen, const BIGNUM* client_dh_pub,
                 const BIGNUM* server_dh_pub, const BIGNUM* shared_secret, uint8_t** hash,
                 uint32_t* hashlen) {
    // Static because the caller receives a pointer into it, which must not be freed. Each hash
    // function has its own array, so a call to one leaves the results of the other two intact.
    static uint8_t digest[EVP_MAX_MD_SIZE];
    ByteBuffer b;
    buffer_init(&b);
    put_common(&b, client_version_string, server_version_string, ckexinit, ckexinitlen, skexinit, skexinitlen,
               serverhostkeyblob, sbloblen);
    buffer_put_bignum2(&b, client_dh_pub);  // e
    buffer_put_bignum2(&b, server_dh_pub);  // f
    buffer_put_bignum2(&b, shared_secret);  // K
    // This form is tied to SHA-1, so hashlen comes back as 20; the other two take their digest
    // from the caller.
    finish_hash(crypto_digest("SHA1"), &b, digest, hash, hashlen, __func__);
}

void kexgex_hash(const EVP_MD* evp_md, const char* client_version_string, const char* server_version_string,
                 const uint8_t* ckexinit, uint32_t ckexinitlen, const uint8_t* skexinit, uint32_t skexinitlen,
                 const uint8_t* serverhostkeyblob, uint32_t sbloblen, int min, int wantbits, int max,
                 const BIGNUM* prime, const BIGNUM* gen, const BIGNUM* client_dh_pub,
                 const BIGNUM* server_dh_pub, const BIGNUM* shared_secret, uint8_t** hash,
                 uint32_t* hashlen) {
    static uint8_t digest[EVP_MAX_MD_SIZE];
    ByteBuffer b;
    buffer_init(&b);
    put_common(&b, client_version_string, server_version_string, ckexinit, ckexinitlen, skexinit, skexinitlen,
               serverhostkeyblob, sbloblen);
    // With min 1024, wantbits 2048 and max 8192, three integers are hashed; with min -1 only 2048
    // is. The form must match the request that was exchanged, or the two sides compute different
    // hashes.
    if (min == -1 || max == -1) {
        buffer_put_int(&b, static_cast<uint32_t>(wantbits));  // n
    } else {
        buffer_put_int(&b, static_cast<uint32_t>(min));       // min
        buffer_put_int(&b, static_cast<uint32_t>(wantbits));  // n
        buffer_put_int(&b, static_cast<uint32_t>(max));       // max
    }
    // The group is chosen during the exchange and the method name does not fix it, so the prime
    // and generator are hashed too.
    buffer_put_bignum2(&b, prime);          // p
    buffer_put_bignum2(&b, gen);            // g
    buffer_put_bignum2(&b, client_dh_pub);  // e
    buffer_put_bignum2(&b, server_dh_pub);  // f
    buffer_put_bignum2(&b, shared_secret);  // K
    finish_hash(evp_md, &b, digest, hash, hashlen, __func__);
}

void kex_ecdh_hash(const EVP_MD* evp_md, const EC_GROUP* ec_group, const char* client_version_string,
                   const char* server_version_string, const uint8_t* ckexinit, uint32_t ckexinitlen,
                   const uint8_t* skexinit, uint32_t skexinitlen, const uint8_t* serverhostkeyblob,
                   uint32_t sbloblen, const EC_POINT* client_dh_pub, const EC_POINT* server_dh_pub,
                   const BIGNUM* shared_secret, uint8_t** hash, uint32_t* hashlen) {
    static uint8_t digest[EVP_MAX_MD_SIZE];
    ByteBuffer b;
    buffer_init(&b);
    put_common(&b, client_version_string, server_version_string, ckexinit, ckexinitlen, skexinit, skexinitlen,
               serverhostkeyblob, sbloblen);
    // A point is encoded relative to its curve, so both public points must belong to ec_group.
    buffer_put_ecpoint(&b, ec_group, client_dh_pub);  // Q_C
    buffer_put_ecpoint(&b, ec_group, server_dh_pub);  // Q_S
    buffer_put_bignum2(&b, shared_secret);            // K
    finish_hash(evp_md, &b, digest, hash, hashlen, __func__);
}

int kex_ecdh_name_to_nid(const char* kexname) {
    // sizeof counts the terminating null: 11 - 1 gives the 10 characters of the prefix.
    constexpr size_t prefix_len = sizeof("ecdh-sha2-") - 1;
    // This tests the length alone, so the caller must already know that the name starts with the
    // prefix. "ecdh-sha2-nistp256" leaves "nistp256" for the lookup; a name equal to the prefix
    // leaves an empty curve name.
    if (strlen(kexname) < prefix_len) fatal("%s: kexname too short \"%s\"", __func__, kexname);
    return key_curve_name_to_nid(kexname + prefix_len);
}

const EVP_MD* kex_ecdh_name_to_evpmd(const char* kexname) {
    int nid = kex_ecdh_name_to_nid(kexname);
    // Stops here so that -1 is not looked up as a curve identifier.
    if (nid == -1) fatal("%s: unsupported ECDH curve \"%s\"", __func__, kexname);
    return key_ec_nid_to_evpmd(nid);
}

}  // namespace velk
