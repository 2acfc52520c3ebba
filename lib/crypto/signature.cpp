// SSH-2 signatures: the key_sign/key_verify dispatch, the RSA, DSA and ECDSA
// blob formats with the peer-compatibility variants, our own PKCS#1 v1.5
// DigestInfo check, and the validation of EC public points and scalars.
//
// Signature blobs come from peers, agents and files. They are parsed with the
// non-exiting readers: a malformed blob is an error result, never the end of
// the process (a long-lived agent verifies certificates it is handed).
#include "crypto/signature.h"

#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include "crypto/compat_flags.h"
#include "support/bufaux.h"
#include "support/bsd_string.h"
#include "support/buffer.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// The deleters below let the smart pointers free library objects on each early return. A
// unique_ptr does not call its deleter on null, so a failed allocation needs only the null test at
// its use.
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const {
        EVP_PKEY_CTX_free(p);
    }
};
struct DsaSigFree {
    void operator()(DSA_SIG* p) const {
        DSA_SIG_free(p);
    }
};
struct EcdsaSigFree {
    void operator()(ECDSA_SIG* p) const {
        ECDSA_SIG_free(p);
    }
};
// BN_CTX_end must pair with a BN_CTX_start, so whoever makes a BnCtxPtr calls BN_CTX_start right
// after the null test. Numbers taken with BN_CTX_get belong to the context and end with it; they
// are not freed one by one.
struct BnCtxFree {
    void operator()(BN_CTX* p) const {
        BN_CTX_end(p);
        BN_CTX_free(p);
    }
};
// Wipes the number before freeing it, because key_ec_validate_private keeps a private scalar in a
// BnPtr.
struct BnClearFree {
    void operator()(BIGNUM* p) const {
        BN_clear_free(p);
    }
};
struct EcPointFree {
    void operator()(EC_POINT* p) const {
        EC_POINT_free(p);
    }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using DsaSigPtr = std::unique_ptr<DSA_SIG, DsaSigFree>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, EcdsaSigFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;
using EcPointPtr = std::unique_ptr<EC_POINT, EcPointFree>;

// The DER prefixes of a PKCS#1 v1.5 DigestInfo for SHA-1 and MD5.
constexpr unsigned char id_sha1[] = {
    0x30, 0x21,                    // type Sequence, length 0x21 (33)
    0x30, 0x09,                    // type Sequence, length 0x09
    0x06, 0x05,                    // type OID, length 0x05
    0x2b, 0x0e, 0x03, 0x02, 0x1a,  // id-sha1 OID
    0x05, 0x00,                    // NULL
    0x04, 0x14,                    // Octet string, length 0x14 (20), followed by sha1 hash
};
// The Sequence length counts what follows its own two bytes: 16 more prefix bytes and the 16 of
// the hash make 0x20. A change to one part must be carried into the lengths around it.
constexpr unsigned char id_md5[] = {
    0x30, 0x20,                                      // type Sequence, length 0x20 (32)
    0x30, 0x0c,                                      // type Sequence, length 0x0c (12)
    0x06, 0x08,                                      // type OID, length 0x08
    0x2a, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05,  // id-md5
    0x05, 0x00,                                      // NULL
    0x04, 0x10,                                      // Octet string, length 0x10 (16), followed by md5 hash
};

// Bytes given to each of r and s in a DSA signature blob. The fixed width is what lets the
// verifier split the blob without length fields.
constexpr uint32_t INTBLOB_LEN = 20;

// Takes the oldest entry off the library's error queue and returns buf, so that the call can stand
// directly among the arguments of error().
const char* openssl_error_text(char* buf, size_t len) {
    ERR_error_string_n(ERR_get_error(), buf, len);
    return buf;
}

// Certificates sign and verify with the plain key inside them, so they pass as the same algorithm.
// The sign and verify functions test this themselves as well as key_sign and key_verify, since
// they can also be called directly.
bool is_rsa_type(int type) {
    return type == KEY_RSA || type == KEY_RSA_CERT || type == KEY_RSA_CERT_V00;
}
bool is_dsa_type(int type) {
    return type == KEY_DSA || type == KEY_DSA_CERT || type == KEY_DSA_CERT_V00;
}
bool is_ecdsa_type(int type) {
    return type == KEY_ECDSA || type == KEY_ECDSA_CERT;
}

// Signing and verifying both ask here, so the two directions agree on the hash for a given peer.
// The result depends on datafellows at the time of the call and is not stored with the key.
int rsa_digest_nid() {
    return (datafellows & VELK_BUG_RSA_MD5) ? NID_md5 : NID_sha1;
}

// A new copy of a finished blob for the caller.
void hand_out(ByteBuffer* b, unsigned char** sigp, uint32_t* lenp) {
    // Either out pointer may be null when the caller does not want that part. The copy is the
    // caller's to free, and b stays with the function that built it.
    uint32_t len = buffer_len(b);
    if (lenp != nullptr) *lenp = len;
    if (sigp != nullptr) {
        *sigp = static_cast<unsigned char*>(xmalloc(len));
        memcpy(*sigp, buffer_ptr(b), len);
    }
}

void hand_out_bytes(const unsigned char* p, uint32_t len, unsigned char** sigp, uint32_t* lenp) {
    if (lenp != nullptr) *lenp = len;
    if (sigp != nullptr) {
        *sigp = static_cast<unsigned char*>(xmalloc(len));
        memcpy(*sigp, p, len);
    }
}

// Signs a digest with the key's own algorithm: the library's DER or
// PKCS#1 form in *out (new, of *outlen bytes). 1 on success.
int pkey_sign_digest(EVP_PKEY* pkey, const EVP_MD* md, int rsa_padding, const unsigned char* digest,
                     size_t dlen, unsigned char** out, size_t* outlen) {
    // An rsa_padding of 0 means that the key is not RSA and the padding call is skipped. On
    // failure neither *out nor *outlen is written, so callers have nothing to free.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return 0;
    if (rsa_padding != 0 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), rsa_padding) <= 0) return 0;
    // Naming the hash lets the library check the digest's length and, for RSA with PKCS#1 padding,
    // put the matching DigestInfo prefix in front of it.
    if (EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) return 0;
    size_t len = 0;
    // With a null buffer the call only reports the largest size a signature can take. The second
    // call sets len to the size really written, which for DER can be smaller, since r and s vary
    // in length; *outlen is therefore the true size and not the allocated one.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest, dlen) <= 0 || len == 0) return 0;
    auto* buf = static_cast<unsigned char*>(xmalloc(len));
    if (EVP_PKEY_sign(ctx.get(), buf, &len, digest, dlen) <= 0) {
        explicit_bzero(buf, len);
        xfree(buf);
        return 0;
    }
    *out = buf;
    *outlen = len;
    return 1;
}

// The library's verdict on a DER signature over a digest: 1, 0 or -1.
int pkey_verify_digest(EVP_PKEY* pkey, const EVP_MD* md, const unsigned char* der, size_t derlen,
                       const unsigned char* digest, size_t dlen) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return -1;
    if (EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) return -1;
    // The library may answer with a negative value for a signature it cannot process, and this is
    // kept apart from 0, a well-formed signature that does not match. The error queue is emptied
    // so that a rejected signature does not show up in the message of some later, unrelated
    // failure.
    int ret = EVP_PKEY_verify(ctx.get(), der, derlen, digest, dlen);
    ERR_clear_error();
    if (ret > 1) ret = 1;
    return ret < 0 ? -1 : ret;
}

const char* verdict(int ret) {
    return ret == 1 ? "correct" : ret == 0 ? "incorrect" : "error";
}

// Reads the outer "name, string" layout of a signature blob. On success
// *ktype and *value are new allocations; -1 after logging otherwise.
int parse_outer_blob(const char* func, const unsigned char* signature, uint32_t signaturelen,
                     const char* want_name, char** ktype_out, unsigned char** value, uint32_t* vlen) {
    // Works on a private copy of the signature, so the caller's bytes stay as they are. Each
    // failure path frees what was allocated up to that point, so after -1 the caller owns nothing
    // and must not free *ktype_out or *value.
    ByteBuffer b;
    buffer_init(&b);
    buffer_append(&b, signature, signaturelen);
    char* ktype = buffer_get_cstring_ret(&b, nullptr);
    if (ktype == nullptr) {
        error("%s: cannot parse signature", func);
        buffer_free(&b);
        return -1;
    }
    // The name in the blob has to equal the one expected for the key. The blob cannot choose the
    // algorithm; it can only confirm it.
    if (strcmp(want_name, ktype) != 0) {
        error("%s: cannot handle type %s", func, ktype);
        buffer_free(&b);
        xfree(ktype);
        return -1;
    }
    *value = static_cast<unsigned char*>(buffer_get_string_ret(&b, vlen));
    if (*value == nullptr) {
        error("%s: cannot parse signature", func);
        buffer_free(&b);
        xfree(ktype);
        return -1;
    }
    // The length is read before buffer_free, which ends the buffer's contents. Bytes after the
    // second string are refused, so a signature with something appended does not pass as the same
    // signature.
    uint32_t rlen = buffer_len(&b);
    buffer_free(&b);
    if (rlen != 0) {
        error("%s: remaining bytes in signature %d", func, static_cast<int>(rlen));
        explicit_bzero(*value, *vlen);
        xfree(*value);
        *value = nullptr;
        xfree(ktype);
        return -1;
    }
    *ktype_out = ktype;
    return 0;
}

// Digests data with md into digest; 1 on success.
int digest_data(const EVP_MD* md, const unsigned char* data, uint32_t datalen, unsigned char* digest,
                unsigned int* dlen) {
    return EVP_Digest(data, datalen, digest, dlen, md, nullptr) == 1;
}

}  // namespace

// Returns 0 with a new blob in *sigp, or -1 with sigp and lenp not written. The certificate types
// go to the same function as their plain type.
int key_sign(const KeyRecord* key, unsigned char** sigp, uint32_t* lenp, const unsigned char* data,
             uint32_t datalen) {
    switch (key->type) {
        case KEY_RSA:
        case KEY_RSA_CERT:
        case KEY_RSA_CERT_V00:
            return velk_rsa_sign(key, sigp, lenp, data, datalen);
        case KEY_DSA:
        case KEY_DSA_CERT:
        case KEY_DSA_CERT_V00:
            return velk_dss_sign(key, sigp, lenp, data, datalen);
        case KEY_ECDSA:
        case KEY_ECDSA_CERT:
            return velk_ecdsa_sign(key, sigp, lenp, data, datalen);
        default:
            error("key_sign: invalid key type %d", key->type);
            return -1;
    }
}

// Returns 1 for a correct signature, 0 for an incorrect one and -1 for an error. Callers must
// compare with 1: -1 also counts as true in a plain condition.
int key_verify(const KeyRecord* key, const unsigned char* signature, uint32_t signaturelen,
               const unsigned char* data, uint32_t datalen) {
    // An empty signature is answered here, before any key type's code copies or parses it.
    if (signaturelen == 0) return -1;
    switch (key->type) {
        case KEY_RSA:
        case KEY_RSA_CERT:
        case KEY_RSA_CERT_V00:
            return velk_rsa_verify(key, signature, signaturelen, data, datalen);
        case KEY_DSA:
        case KEY_DSA_CERT:
        case KEY_DSA_CERT_V00:
            return velk_dss_verify(key, signature, signaturelen, data, datalen);
        case KEY_ECDSA:
        case KEY_ECDSA_CERT:
            return velk_ecdsa_verify(key, signature, signaturelen, data, datalen);
        default:
            error("key_verify: invalid key type %d", key->type);
            return -1;
    }
}

// RSA

int velk_rsa_sign(const KeyRecord* key, unsigned char** sigp, uint32_t* lenp, const unsigned char* data,
                  uint32_t datalen) {
    if (key == nullptr || key->rsa == nullptr || !is_rsa_type(key->type)) {
        error("velk_rsa_sign: no RSA key");
        return -1;
    }
    int nid = rsa_digest_nid();
    const EVP_MD* evp_md = EVP_get_digestbyname(OBJ_nid2sn(nid));
    if (evp_md == nullptr) {
        error("velk_rsa_sign: EVP_get_digestbynid %d failed", nid);
        return -1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    char errbuf[256];
    if (!digest_data(evp_md, data, datalen, digest, &dlen)) {
        error("velk_rsa_sign: RSA_sign failed: %s", openssl_error_text(errbuf, sizeof(errbuf)));
        return -1;
    }
    // For an RSA key this is the modulus length in bytes, for example 256 for a 2048-bit key, and
    // it is the length of the signature string sent.
    uint32_t slen = static_cast<uint32_t>(EVP_PKEY_get_size(key->rsa));
    unsigned char* raw = nullptr;
    size_t rawlen = 0;
    int ok = pkey_sign_digest(key->rsa, evp_md, RSA_PKCS1_PADDING, digest, dlen, &raw, &rawlen);
    explicit_bzero(digest, sizeof(digest));
    if (!ok) {
        error("velk_rsa_sign: RSA_sign failed: %s", openssl_error_text(errbuf, sizeof(errbuf)));
        return -1;
    }
    uint32_t len = static_cast<uint32_t>(rawlen);
    // Guards the subtraction slen - len below, which is unsigned and would wrap to a huge offset
    // if the result were longer than the modulus.
    if (len > slen) {
        error("velk_rsa_sign: slen %u slen2 %u", slen, len);
        explicit_bzero(raw, rawlen);
        xfree(raw);
        return -1;
    }
    // The zeroed buffer supplies the padding. With slen 256 and len 255 the signature is copied to
    // offset 1 and byte 0 stays zero, which leaves the big-endian number unchanged.
    auto* sig = static_cast<unsigned char*>(xcalloc(1, slen));
    if (len < slen) debug("slen %u > len %u", slen, len);
    // Left-pad to the modulus length: the wire form is fixed-size.
    memcpy(sig + (slen - len), raw, len);
    explicit_bzero(raw, rawlen);
    xfree(raw);

    ByteBuffer b;
    buffer_init(&b);
    buffer_put_cstring(&b, "ssh-rsa");
    buffer_put_string(&b, sig, slen);
    hand_out(&b, sigp, lenp);
    buffer_free(&b);
    explicit_bzero(sig, slen);
    xfree(sig);
    return 0;
}

int velk_rsa_verify(const KeyRecord* key, const unsigned char* signature, uint32_t signaturelen,
                    const unsigned char* data, uint32_t datalen) {
    if (key == nullptr || key->rsa == nullptr || !is_rsa_type(key->type)) {
        error("velk_rsa_verify: no RSA key");
        return -1;
    }
    // The size is checked before the blob is parsed, so a key below the minimum is an error
    // whatever its signature says.
    int bits = EVP_PKEY_get_bits(key->rsa);
    if (bits < VELK_RSA_MINIMUM_MODULUS_SIZE) {
        error("velk_rsa_verify: RSA modulus too small: %d < minimum %d bits", bits,
              VELK_RSA_MINIMUM_MODULUS_SIZE);
        return -1;
    }
    char* ktype = nullptr;
    unsigned char* sigblob = nullptr;
    uint32_t len = 0;
    if (parse_outer_blob("velk_rsa_verify", signature, signaturelen, "ssh-rsa", &ktype, &sigblob, &len) != 0)
        return -1;
    xfree(ktype);

    uint32_t modlen = static_cast<uint32_t>(EVP_PKEY_get_size(key->rsa));
    // A signature is a number below the modulus and so cannot need more bytes than it. This test
    // also keeps modlen - len below from wrapping.
    if (len > modlen) {
        error("velk_rsa_verify: len %u > modlen %u", len, modlen);
        explicit_bzero(sigblob, len);
        xfree(sigblob);
        return -1;
    }
    // A blob that lacks its leading zero bytes still stands for the same number, so it is brought
    // back to full width. For modlen 256 and len 254, diff is 2 and the bytes land at offsets 2 to
    // 255. From here on sigblob is the padded copy and len equals modlen, which the wiping below
    // relies on.
    if (len < modlen) {
        uint32_t diff = modlen - len;
        debug("velk_rsa_verify: add padding: modlen %u > len %u", modlen, len);
        auto* padded = static_cast<unsigned char*>(xcalloc(1, modlen));
        if (len > 0) memcpy(padded + diff, sigblob, len);
        if (len > 0) explicit_bzero(sigblob, len);
        xfree(sigblob);
        sigblob = padded;
        len = modlen;
    }
    int nid = rsa_digest_nid();
    const EVP_MD* evp_md = EVP_get_digestbyname(OBJ_nid2sn(nid));
    if (evp_md == nullptr) {
        error("velk_rsa_verify: EVP_get_digestbynid %d failed", nid);
        explicit_bzero(sigblob, len);
        xfree(sigblob);
        return -1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    // Starting from 0 means that a failed digest is reported as an incorrect signature, whereas
    // the DSA and ECDSA verifiers start from -1 and report an error.
    int ret = 0;
    if (digest_data(evp_md, data, datalen, digest, &dlen))
        ret = rsa_pkcs1_verify_digest(nid, digest, dlen, sigblob, len, key->rsa);
    explicit_bzero(digest, sizeof(digest));
    explicit_bzero(sigblob, len);
    xfree(sigblob);
    debug("velk_rsa_verify: signature %scorrect", (ret == 0) ? "in" : "");
    return ret;
}

// Undoes the RSA operation with the public key and compares the result with the one DigestInfo
// that is right for this hash: the fixed prefix followed by the hash bytes. Nothing in the
// recovered data is parsed as DER, so no length or algorithm field in it is ever interpreted.
// Returns 1 on a match and 0 otherwise, errors included.
int rsa_pkcs1_verify_digest(int type, const unsigned char* hash, uint32_t hashlen,
                            const unsigned char* sigbuf, uint32_t siglen, EVP_PKEY* rsa) {
    const unsigned char* oid = nullptr;
    uint32_t oidlen = 0;
    uint32_t hlen = 0;
    switch (type) {
        case NID_md5:
            oid = id_md5;
            oidlen = sizeof(id_md5);
            hlen = 16;
            break;
        case NID_sha1:
            oid = id_sha1;
            oidlen = sizeof(id_sha1);
            hlen = 20;
            break;
        default:
            return 0;
    }
    // The hash comparison below reads hlen bytes from the caller's hash, so a shorter one has to
    // be turned away here.
    if (hashlen != hlen) {
        error("bad hashlen");
        return 0;
    }
    uint32_t rsasize = static_cast<uint32_t>(EVP_PKEY_get_size(rsa));
    if (siglen == 0 || siglen > rsasize) {
        error("bad siglen");
        return 0;
    }
    auto* decrypted = static_cast<unsigned char*>(xcalloc(1, rsasize));
    size_t len = rsasize;
    int ret = 0;
    char errbuf[256];
    // No signature hash is set on this context on purpose: the library then strips only the PKCS#1
    // padding and returns the whole DigestInfo. With a hash set it would check the prefix itself
    // and return the bare hash, and the length test below would fail.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(rsa, nullptr));
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_verify_recover(ctx.get(), decrypted, &len, sigbuf, siglen) <= 0) {
        error("RSA_public_decrypt failed: %s", openssl_error_text(errbuf, sizeof(errbuf)));
        ERR_clear_error();
    } else if (len != hlen + oidlen) {
        error("bad decrypted len: %d != %d + %d", static_cast<int>(len), static_cast<int>(hlen),
              static_cast<int>(oidlen));
    } else {
        // Both comparisons are always made, so timing tells nothing.
        int oidmatch = timingsafe_bcmp(decrypted, oid, oidlen) == 0;
        int hashmatch = timingsafe_bcmp(decrypted + oidlen, hash, hlen) == 0;
        if (!oidmatch) {
            error("oid mismatch");
        } else if (!hashmatch) {
            error("hash mismatch");
        } else {
            ret = 1;
        }
    }
    explicit_bzero(decrypted, rsasize);
    xfree(decrypted);
    return ret;
}

// DSA

int velk_dss_sign(const KeyRecord* key, unsigned char** sigp, uint32_t* lenp, const unsigned char* data,
                  uint32_t datalen) {
    if (key == nullptr || key->dsa == nullptr || !is_dsa_type(key->type)) {
        error("velk_dss_sign: no DSA key");
        return -1;
    }
    const EVP_MD* evp_md = EVP_sha1();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    unsigned char* der = nullptr;
    size_t derlen = 0;
    // SHA-1 is used whatever the compatibility flags say; they only change the blob's layout. The
    // padding argument is 0 because DSA has none.
    int ok = digest_data(evp_md, data, datalen, digest, &dlen) &&
             pkey_sign_digest(key->dsa, evp_md, 0, digest, dlen, &der, &derlen);
    explicit_bzero(digest, sizeof(digest));
    if (!ok) {
        error("velk_dss_sign: sign failed");
        ERR_clear_error();
        return -1;
    }
    // d2i_DSA_SIG moves the pointer it is given past what it has read, so it gets a copy and der
    // still points at the start for the wipe and the free.
    const unsigned char* p = der;
    DsaSigPtr sig(d2i_DSA_SIG(nullptr, &p, static_cast<long>(derlen)));
    explicit_bzero(der, derlen);
    xfree(der);
    if (!sig) {
        error("velk_dss_sign: sign failed");
        return -1;
    }
    // r and s are borrowed from sig and must not be freed or used after it.
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    DSA_SIG_get0(sig.get(), &r, &s);
    uint32_t rlen = static_cast<uint32_t>(BN_num_bytes(r));
    uint32_t slen = static_cast<uint32_t>(BN_num_bytes(s));
    // A key whose subgroup order is 256 bits gives r and s of up to 32 bytes, which do not fit the
    // 20-byte fields; such a signature is refused. The offsets below depend on this limit.
    if (rlen > INTBLOB_LEN || slen > INTBLOB_LEN) {
        error("bad sig size %u %u", rlen, slen);
        return -1;
    }
    // Each number is placed against the end of its 20-byte field, and the zeroed array fills the
    // front. An r of 19 bytes starts one byte into its field, and s always ends on the last byte
    // of the blob.
    unsigned char sigblob[SIGBLOB_LEN] = {};
    BN_bn2bin(r, sigblob + SIGBLOB_LEN - INTBLOB_LEN - rlen);
    BN_bn2bin(s, sigblob + SIGBLOB_LEN - slen);

    // Peers with this flag expect the bare numbers with no name or length in front.
    // velk_dss_verify tests the same flag to read that form.
    if (datafellows & VELK_BUG_DSA_RAWSIG) {
        hand_out_bytes(sigblob, SIGBLOB_LEN, sigp, lenp);
    } else {
        ByteBuffer b;
        buffer_init(&b);
        buffer_put_cstring(&b, "ssh-dss");
        buffer_put_string(&b, sigblob, SIGBLOB_LEN);
        hand_out(&b, sigp, lenp);
        buffer_free(&b);
    }
    explicit_bzero(sigblob, sizeof(sigblob));
    return 0;
}

int velk_dss_verify(const KeyRecord* key, const unsigned char* signature, uint32_t signaturelen,
                    const unsigned char* data, uint32_t datalen) {
    if (key == nullptr || key->dsa == nullptr || !is_dsa_type(key->type)) {
        error("velk_dss_verify: no DSA key");
        return -1;
    }
    unsigned char* sigblob = nullptr;
    uint32_t len = 0;
    if (datafellows & VELK_BUG_DSA_RAWSIG) {
        sigblob = static_cast<unsigned char*>(xmalloc(signaturelen));
        memcpy(sigblob, signature, signaturelen);
        len = signaturelen;
    } else {
        char* ktype = nullptr;
        if (parse_outer_blob("velk_dss_verify", signature, signaturelen, "ssh-dss", &ktype, &sigblob, &len) !=
            0)
            return -1;
        xfree(ktype);
    }
    // Both layouts meet here, and the fixed length must hold before the blob is cut into r and s
    // at byte 20.
    if (len != SIGBLOB_LEN) {
        error("bad sigbloblen %u != SIGBLOB_LEN", len);
        if (len > 0) explicit_bzero(sigblob, len);
        xfree(sigblob);
        return -1;
    }
    DsaSigPtr sig(DSA_SIG_new());
    if (!sig) fatal("velk_dss_verify: DSA_SIG_new failed");
    BIGNUM* r = BN_new();
    BIGNUM* s = BN_new();
    if (r == nullptr || s == nullptr) fatal("velk_dss_verify: BN_new failed");
    if (BN_bin2bn(sigblob, INTBLOB_LEN, r) == nullptr ||
        BN_bin2bn(sigblob + INTBLOB_LEN, INTBLOB_LEN, s) == nullptr)
        fatal("velk_dss_verify: BN_bin2bn failed");
    // From here sig owns r and s. They need no guard of their own before this point, since each
    // failure in between ends the program.
    if (DSA_SIG_set0(sig.get(), r, s) != 1) fatal("velk_dss_verify: DSA_SIG_new failed");
    explicit_bzero(sigblob, len);
    xfree(sigblob);

    // The library verifies DER, so the numbers are encoded anew from the parsed values.
    // i2d_DSA_SIG allocates the buffer because der is null, and that memory must go back through
    // OPENSSL_free, not xfree.
    unsigned char* der = nullptr;
    int derlen = i2d_DSA_SIG(sig.get(), &der);
    const EVP_MD* evp_md = EVP_sha1();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    int ret = -1;
    if (derlen > 0 && digest_data(evp_md, data, datalen, digest, &dlen))
        ret = pkey_verify_digest(key->dsa, evp_md, der, static_cast<size_t>(derlen), digest, dlen);
    explicit_bzero(digest, sizeof(digest));
    OPENSSL_free(der);
    debug("velk_dss_verify: signature %s", verdict(ret));
    return ret;
}

// ECDSA

int velk_ecdsa_sign(const KeyRecord* key, unsigned char** sigp, uint32_t* lenp, const unsigned char* data,
                    uint32_t datalen) {
    if (key == nullptr || key->ecdsa == nullptr || !is_ecdsa_type(key->type)) {
        error("%s: no ECDSA key", __func__);
        return -1;
    }
    // The hash follows from the key's curve, and velk_ecdsa_verify derives it in the same way, so
    // the blob carries no field for it.
    const EVP_MD* evp_md = key_ec_nid_to_evpmd(key->ecdsa_nid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    unsigned char* der = nullptr;
    size_t derlen = 0;
    int ok = digest_data(evp_md, data, datalen, digest, &dlen) &&
             pkey_sign_digest(key->ecdsa, evp_md, 0, digest, dlen, &der, &derlen);
    explicit_bzero(digest, sizeof(digest));
    if (!ok) {
        error("%s: sign failed", __func__);
        ERR_clear_error();
        return -1;
    }
    const unsigned char* p = der;
    EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derlen)));
    explicit_bzero(der, derlen);
    xfree(der);
    if (!sig) {
        error("%s: sign failed", __func__);
        return -1;
    }
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);

    // Two buffers are needed because r and s, each with its own length, form an inner blob that is
    // then stored as one string after the key name. Unlike DSA there is no fixed width, so nothing
    // is padded.
    ByteBuffer bb;
    buffer_init(&bb);
    buffer_put_bignum2(&bb, r);
    buffer_put_bignum2(&bb, s);
    ByteBuffer b;
    buffer_init(&b);
    buffer_put_cstring(&b, key_velk_name_plain(key));
    buffer_put_string(&b, buffer_ptr(&bb), buffer_len(&bb));
    hand_out(&b, sigp, lenp);
    buffer_free(&bb);
    buffer_free(&b);
    return 0;
}

int velk_ecdsa_verify(const KeyRecord* key, const unsigned char* signature, uint32_t signaturelen,
                      const unsigned char* data, uint32_t datalen) {
    if (key == nullptr || key->ecdsa == nullptr || !is_ecdsa_type(key->type)) {
        error("%s: no ECDSA key", __func__);
        return -1;
    }
    char* ktype = nullptr;
    unsigned char* sigblob = nullptr;
    uint32_t len = 0;
    if (parse_outer_blob(__func__, signature, signaturelen, key_velk_name_plain(key), &ktype, &sigblob,
                         &len) != 0)
        return -1;
    xfree(ktype);

    EcdsaSigPtr sig(ECDSA_SIG_new());
    if (!sig) fatal("%s: ECDSA_SIG_new failed", __func__);
    // Unlike in the DSA verifier, r and s are held by smart pointers, because a malformed inner
    // blob returns early while they still belong to this function.
    BnPtr r(BN_new());
    BnPtr s(BN_new());
    if (!r || !s) fatal("%s: BN_new failed", __func__);
    ByteBuffer bb;
    buffer_init(&bb);
    buffer_append(&bb, sigblob, len);
    explicit_bzero(sigblob, len);
    xfree(sigblob);
    // s is read only if r could be read, as the second call continues where the first stopped in
    // the buffer.
    int parsed = buffer_get_bignum2_ret(&bb, r.get()) == 0 && buffer_get_bignum2_ret(&bb, s.get()) == 0;
    uint32_t rest = buffer_len(&bb);
    buffer_free(&bb);
    if (!parsed) {
        error("%s: cannot parse inner sigblob", __func__);
        return -1;
    }
    if (rest != 0) {
        error("%s: remaining bytes in inner sigblob", __func__);
        return -1;
    }
    // On success the signature takes r and s over, so both pointers are released at once;
    // otherwise they would be freed a second time on return.
    if (ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) fatal("%s: ECDSA_SIG_new failed", __func__);
    r.release();
    s.release();

    unsigned char* der = nullptr;
    int derlen = i2d_ECDSA_SIG(sig.get(), &der);
    const EVP_MD* evp_md = key_ec_nid_to_evpmd(key->ecdsa_nid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    int ret = -1;
    if (derlen > 0 && digest_data(evp_md, data, datalen, digest, &dlen))
        ret = pkey_verify_digest(key->ecdsa, evp_md, der, static_cast<size_t>(derlen), digest, dlen);
    explicit_bzero(digest, sizeof(digest));
    OPENSSL_free(der);
    debug("%s: signature %s", __func__, verdict(ret));
    return ret;
}

// EC key checks

int key_ec_validate_public(const EC_GROUP* group, const EC_POINT* public_point) {
    // Returns 0 for an acceptable point and -1 after logging for one that is refused. A bad point
    // is the sender's doing and only yields an error; a failing library call ends the program.
    if (EC_GROUP_get_field_type(group) != NID_X9_62_prime_field) {
        error("%s: group is not a prime field", __func__);
        return -1;
    }
    // The point at infinity has no affine coordinates; refuse it first.
    if (EC_POINT_is_at_infinity(group, public_point)) {
        error("%s: received degenerate public key (infinity)", __func__);
        return -1;
    }
    BnCtxPtr bnctx(BN_CTX_new());
    if (!bnctx) fatal("%s: BN_CTX_new failed", __func__);
    BN_CTX_start(bnctx.get());
    BIGNUM* x = BN_CTX_get(bnctx.get());
    BIGNUM* y = BN_CTX_get(bnctx.get());
    BIGNUM* order = BN_CTX_get(bnctx.get());
    BIGNUM* tmp = BN_CTX_get(bnctx.get());
    // Once BN_CTX_get has failed, later calls on the same context fail too, so testing the last
    // number covers all four.
    if (tmp == nullptr) fatal("%s: BN_CTX_get failed", __func__);

    if (EC_GROUP_get_order(group, order, bnctx.get()) != 1) fatal("%s: EC_GROUP_get_order failed", __func__);
    if (EC_POINT_get_affine_coordinates(group, public_point, x, y, bnctx.get()) != 1)
        fatal("%s: EC_POINT_get_affine_coordinates_GFp", __func__);
    // Both coordinates must have more than half as many bits as the order. For a 256-bit order
    // half is 128: a coordinate of 128 bits is refused and one of 129 passes.
    int half = BN_num_bits(order) / 2;
    if (BN_num_bits(x) <= half) {
        error("%s: public key x coordinate too small: bits(x) = %d, bits(order)/2 = %d", __func__,
              BN_num_bits(x), half);
        return -1;
    }
    if (BN_num_bits(y) <= half) {
        error("%s: public key y coordinate too small: bits(y) = %d, bits(order)/2 = %d", __func__,
              BN_num_bits(y), half);
        return -1;
    }
    EcPointPtr nq(EC_POINT_new(group));
    if (!nq) fatal("%s: BN_CTX_tmp failed", __func__);
    // Computes order times the point; the null argument leaves out the generator's term. A point
    // in the group of that order gives infinity, and any other result shows that the point lies
    // outside it.
    if (EC_POINT_mul(group, nq.get(), nullptr, public_point, order, bnctx.get()) != 1)
        fatal("%s: EC_GROUP_mul failed", __func__);
    if (EC_POINT_is_at_infinity(group, nq.get()) != 1) {
        error("%s: received degenerate public key (nQ != infinity)", __func__);
        return -1;
    }
    // tmp becomes order - 1 and the coordinates must be below it, so the largest value accepted is
    // order - 2. With an order of 23, 21 would pass and 22 would not.
    if (!BN_sub(tmp, order, BN_value_one())) fatal("%s: BN_sub failed", __func__);
    if (BN_cmp(x, tmp) >= 0) {
        error("%s: public key x coordinate >= group order - 1", __func__);
        return -1;
    }
    if (BN_cmp(y, tmp) >= 0) {
        error("%s: public key y coordinate >= group order - 1", __func__);
        return -1;
    }
    return 0;
}

// Applies the same size and upper limits to the private scalar as key_ec_validate_public does to
// the coordinates. It does not check that the scalar belongs to the key's public point.
int key_ec_validate_private(const EVP_PKEY* key) {
    BnCtxPtr bnctx(BN_CTX_new());
    if (!bnctx) fatal("%s: BN_CTX_new failed", __func__);
    BN_CTX_start(bnctx.get());
    BIGNUM* tmp = BN_CTX_get(bnctx.get());
    if (tmp == nullptr) fatal("%s: BN_CTX_get failed", __func__);
    // The pointer must start as null: the library then allocates the number, and the smart pointer
    // below takes it over.
    BIGNUM* order_raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_ORDER, &order_raw) != 1)
        fatal("%s: EC_GROUP_get_order failed", __func__);
    BnPtr order(order_raw);
    BnPtr priv(key_pkey_get_bn(key, OSSL_PKEY_PARAM_PRIV_KEY));
    int half = BN_num_bits(order.get()) / 2;
    // A key without a readable private part counts as 0 bits, which is never above half, so it is
    // refused just below. That return is also what guarantees that priv is not null in the later
    // comparison.
    int privbits = priv ? BN_num_bits(priv.get()) : 0;
    if (privbits <= half) {
        error("%s: private key too small: bits(y) = %d, bits(order)/2 = %d", __func__, privbits, half);
        return -1;
    }
    if (!BN_sub(tmp, order.get(), BN_value_one())) fatal("%s: BN_sub failed", __func__);
    if (BN_cmp(priv.get(), tmp) >= 0) {
        error("%s: private key >= group order - 1", __func__);
        return -1;
    }
    return 0;
}

}  // namespace velk
