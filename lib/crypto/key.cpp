// Key records: types and names, creation, copies, comparison, generation,
// curves, blobs, public-key text and certificates.
#include "crypto/key.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "support/base64.h"
#include "support/bsd_string.h"
#include "support/bufaux.h"
#include "support/config.h"
#include "support/log.h"
#include "support/random.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// Turns a library free function into a deleter type for unique_ptr. The function is a template
// argument, so the deleter stores nothing. BnPtr uses BN_clear_free, which wipes a number before
// releasing it, so copies of private numbers do not linger in freed memory.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const {
        F(p);
    }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;


// One row ties a name to a type. The first two columns answer lookups by name; the protocol flag
// limits which names are written back, so a short name such as "rsa" is understood but not
// produced.
struct KeyName {
    const char* name;
    KeyType type;
    int nid;        // curve of an ECDSA name, -1 for none
    bool protocol;  // a protocol algorithm name (not a short name)
};

// Tried in this order by name; the first protocol name of a type (and curve)
// is the one written.
constexpr KeyName keynames[] = {
    {"rsa1", KEY_RSA1, -1, false},
    {"rsa", KEY_RSA, -1, false},
    {"dsa", KEY_DSA, -1, false},
    {"ssh-rsa", KEY_RSA, -1, true},
    {"ssh-dss", KEY_DSA, -1, true},
    {"ecdsa", KEY_ECDSA, -1, false},
    {"ecdsa-sha2-nistp256", KEY_ECDSA, NID_X9_62_prime256v1, true},
    {"ecdsa-sha2-nistp384", KEY_ECDSA, NID_secp384r1, true},
    {"ecdsa-sha2-nistp521", KEY_ECDSA, NID_secp521r1, true},
    {"ssh-rsa-cert-v00" VELK_AT, KEY_RSA_CERT_V00, -1, true},
    {"ssh-dss-cert-v00" VELK_AT, KEY_DSA_CERT_V00, -1, true},
    {"ssh-rsa-cert-v01" VELK_AT, KEY_RSA_CERT, -1, true},
    {"ssh-dss-cert-v01" VELK_AT, KEY_DSA_CERT, -1, true},
    {"ecdsa-sha2-nistp256-cert-v01" VELK_AT, KEY_ECDSA_CERT, NID_X9_62_prime256v1, true},
    {"ecdsa-sha2-nistp384-cert-v01" VELK_AT, KEY_ECDSA_CERT, NID_secp384r1, true},
    {"ecdsa-sha2-nistp521-cert-v01" VELK_AT, KEY_ECDSA_CERT, NID_secp521r1, true},
    {nullptr, KEY_UNSPEC, -1, false},
};

struct CurveInfo {
    int nid;
    const char* name;
    uint32_t bits;
};

// The row with a null name ends the table and the loops below stop there. Sizes are matched
// exactly: 521 is the size of the largest curve, and a request for 512 finds nothing.
constexpr CurveInfo curves[] = {
    {NID_X9_62_prime256v1, "nistp256", 256},
    {NID_secp384r1, "nistp384", 384},
    {NID_secp521r1, "nistp521", 521},
    {-1, nullptr, 0},
};

// Returns null without logging, so callers can probe a curve before using the lookups that report
// an error.
const CurveInfo* curve_by_nid(int nid) {
    for (const CurveInfo* c = curves; c->name != nullptr; c++)
        if (c->nid == nid) return c;
    return nullptr;
}

// Relies on the order of the enum, with KEY_RSA1 first and KEY_UNSPEC last; a new type has to be
// placed between them.
bool type_in_range(int type) {
    return type >= KEY_RSA1 && type <= KEY_UNSPEC;
}

// key_type_plain leaves KEY_RSA1 as it is, so the protocol-1 type needs a test of its own.
bool is_rsa_type(int type) {
    return type == KEY_RSA1 || key_type_plain(type) == KEY_RSA;
}

bool is_dsa_type(int type) {
    return key_type_plain(type) == KEY_DSA;
}

bool is_ecdsa_type(int type) {
    return key_type_plain(type) == KEY_ECDSA;
}

// The crypto object that holds the numbers of a key of this type.
EVP_PKEY* key_pkey(const KeyRecord* k) {
    // A certificate keeps its numbers in the same slot as its plain type, which is why the helpers
    // map the type first. The result is borrowed from the record and may be null when no numbers
    // were set.
    if (is_rsa_type(k->type)) return k->rsa;
    if (is_dsa_type(k->type)) return k->dsa;
    if (is_ecdsa_type(k->type)) return k->ecdsa;
    return nullptr;
}

// p must not be null, and len must not exceed the allocation.
void wipe_free(void* p, size_t len) {
    explicit_bzero(p, len);
    xfree(p);
}

// Common last step of the three constructors below. selection tells the library whether private
// numbers are expected. The caller owns the result; null means that the library refused the
// numbers.
EVP_PKEY* pkey_fromdata(const char* algorithm, OSSL_PARAM_BLD* bld, int selection) {
    // The builder refers to the pushed numbers until this call copies them, so the callers keep
    // them alive up to here.
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
    if (!params) return nullptr;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) != 1)
        return nullptr;
    return pkey;
}

// A null number is skipped and counts as success, which lets the constructors pass optional
// private numbers straight through. Required numbers must be checked for null beforehand.
bool push_bn(OSSL_PARAM_BLD* bld, const char* name, const BIGNUM* bn) {
    return bn == nullptr || OSSL_PARAM_BLD_push_BN(bld, name, bn) == 1;
}

// A public-only copy of the crypto object of k, or null when it has none or
// the copy fails.
EVP_PKEY* public_pkey_copy(const KeyRecord* k) {
    // The copy is built anew from numbers read out of the object, with null in place of the
    // private ones. Taking another reference to the same object would carry the private part
    // along.
    if (is_rsa_type(k->type)) {
        if (k->rsa == nullptr) return nullptr;
        BnPtr n(key_pkey_get_bn(k->rsa, OSSL_PKEY_PARAM_RSA_N));
        BnPtr e(key_pkey_get_bn(k->rsa, OSSL_PKEY_PARAM_RSA_E));
        if (!n || !e) return nullptr;
        return key_rsa_pkey_new(n.get(), e.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    if (is_dsa_type(k->type)) {
        if (k->dsa == nullptr) return nullptr;
        BnPtr p(key_pkey_get_bn(k->dsa, OSSL_PKEY_PARAM_FFC_P));
        BnPtr q(key_pkey_get_bn(k->dsa, OSSL_PKEY_PARAM_FFC_Q));
        BnPtr g(key_pkey_get_bn(k->dsa, OSSL_PKEY_PARAM_FFC_G));
        BnPtr y(key_pkey_get_bn(k->dsa, OSSL_PKEY_PARAM_PUB_KEY));
        if (!p || !q || !g || !y) return nullptr;
        return key_dsa_pkey_new(p.get(), q.get(), g.get(), y.get(), nullptr);
    }
    // Elliptic-curve keys end here too: copying them needs the curve's group, so copy_public_parts
    // handles them itself.
    return nullptr;
}

// Copies the public numbers of `from` into the fresh record `to`; the texts
// name what failed for the caller's fatal messages.
void copy_public_parts(const KeyRecord* from, KeyRecord* to, const char* func, const char* bn_msg,
                       const char* ec_msg) {
    if (is_ecdsa_type(from->type)) {
        // A record without numbers is copied as an equally empty one; this is no error.
        if (from->ecdsa == nullptr) return;
        GroupPtr group(EC_GROUP_new_by_curve_name(from->ecdsa_nid));
        if (!group) fatal("%s: EC_KEY_new_by_curve_name failed", func);
        PointPtr point(key_ec_get_public_point(from->ecdsa, group.get()));
        // The null private number makes the new object public. If the point could not be read,
        // to->ecdsa stays null and the next line ends the program.
        if (point) to->ecdsa = key_ec_pkey_new(from->ecdsa_nid, point.get(), nullptr);
        if (to->ecdsa == nullptr) fatal("%s: %s", func, ec_msg);
        return;
    }
    // As above, missing numbers are accepted. Once they exist, a failed copy is fatal, so the
    // caller does not get a half-filled record.
    if (key_pkey(from) == nullptr) return;
    EVP_PKEY* copy = public_pkey_copy(from);
    if (copy == nullptr) fatal("%s", bn_msg);
    if (is_rsa_type(from->type))
        to->rsa = copy;
    else
        to->dsa = copy;
}

}  // namespace

// --- crypto objects from numbers ---

EVP_PKEY* key_rsa_pkey_new(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p,
                           const BIGNUM* q, const BIGNUM* dmp1, const BIGNUM* dmq1, const BIGNUM* iqmp) {
    // n and e are required. Without d the remaining arguments are ignored and a public key
    // results; with d but an incomplete set of CRT numbers the key is built from n, e and d.
    if (n == nullptr || e == nullptr) return nullptr;
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !push_bn(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) ||
        !push_bn(bld.get(), OSSL_PKEY_PARAM_RSA_E, e))
        return nullptr;
    if (d != nullptr) {
        if (!push_bn(bld.get(), OSSL_PKEY_PARAM_RSA_D, d)) return nullptr;
        // The library takes the CRT numbers only as a complete set.
        if (p != nullptr && q != nullptr && dmp1 != nullptr && dmq1 != nullptr && iqmp != nullptr &&
            (!push_bn(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p) ||
             !push_bn(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q) ||
             !push_bn(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1) ||
             !push_bn(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1) ||
             !push_bn(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp)))
            return nullptr;
    }
    return pkey_fromdata("RSA", bld.get(), d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
}

EVP_PKEY* key_dsa_pkey_new(const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* pub_key,
                           const BIGNUM* priv_key) {
    // Everything but priv_key is required. Its presence alone decides between a key pair and a
    // public key.
    if (p == nullptr || q == nullptr || g == nullptr || pub_key == nullptr) return nullptr;
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !push_bn(bld.get(), OSSL_PKEY_PARAM_FFC_P, p) ||
        !push_bn(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q) || !push_bn(bld.get(), OSSL_PKEY_PARAM_FFC_G, g) ||
        !push_bn(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub_key) ||
        !push_bn(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv_key))
        return nullptr;
    return pkey_fromdata("DSA", bld.get(), priv_key != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
}

// Needs the public point, the private number or both. The returned object belongs to the caller.
EVP_PKEY* key_ec_pkey_new(int nid, const EC_POINT* pub, const BIGNUM* priv) {
    const char* sn = OBJ_nid2sn(nid);
    if (sn == nullptr || (pub == nullptr && priv == nullptr)) return nullptr;
    GroupPtr group(EC_GROUP_new_by_curve_name(nid));
    if (!group) return nullptr;
    PointPtr computed;
    // Without a given point the public one is computed as the private number times the curve's
    // generator. computed owns it until the function returns, so pub stays valid for the encoding
    // below.
    if (pub == nullptr) {
        computed.reset(EC_POINT_new(group.get()));
        if (!computed || EC_POINT_mul(group.get(), computed.get(), priv, nullptr, nullptr, nullptr) != 1)
            return nullptr;
        pub = computed.get();
    }
    unsigned char oct[BUFFER_MAX_ECPOINT];
    // The uncompressed form is one lead byte and two coordinates, for nistp521 1 + 2 * 66 = 133
    // bytes. A length of 0 means that the encoding failed or did not fit.
    size_t octlen =
        EC_POINT_point2oct(group.get(), pub, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof(oct), nullptr);
    if (octlen == 0) return nullptr;
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    // The curve is given by name and marked as a named group, so that the key is later written
    // with the name rather than with explicit parameters. key_ecdsa_key_to_nid relies on this when
    // it rebuilds a key.
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, sn, 0) != 1 ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_GROUP,
                                        0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, oct, octlen) != 1 ||
        !push_bn(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv))
        return nullptr;
    return pkey_fromdata("EC", bld.get(), priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
}

// The null start value makes the library allocate the number, which the caller must free. A null
// result also covers a number that the key lacks, such as the private one of a public key;
// key_pkey_has_private builds on that.
BIGNUM* key_pkey_get_bn(const EVP_PKEY* pkey, const char* param) {
    BIGNUM* bn = nullptr;
    if (pkey == nullptr || EVP_PKEY_get_bn_param(pkey, param, &bn) != 1) return nullptr;
    return bn;
}

// group must be the curve of the key, because the stored bytes are decoded as a point on it. The
// caller frees the point.
EC_POINT* key_ec_get_public_point(const EVP_PKEY* pkey, const EC_GROUP* group) {
    unsigned char oct[BUFFER_MAX_ECPOINT];
    size_t octlen = 0;
    if (pkey == nullptr ||
        EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof(oct), &octlen) != 1)
        return nullptr;
    PointPtr point(EC_POINT_new(group));
    if (!point || EC_POINT_oct2point(group, point.get(), oct, octlen, nullptr) != 1) return nullptr;
    return point.release();
}

// There is no flag to ask, so the private number itself is fetched: d for RSA, the common private
// parameter for DSA and elliptic curves. The fetched copy is wiped when bn goes out of scope.
int key_pkey_has_private(const EVP_PKEY* pkey) {
    if (pkey == nullptr) return 0;
    const char* param =
        EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_PRIV_KEY;
    BnPtr bn(key_pkey_get_bn(pkey, param));
    return bn ? 1 : 0;
}

// --- creation, release and copies ---

KeyCertificate* key_cert_alloc() {
    // The buffers need their own initialisation. The zeroed rest means no key id, no principals
    // and no signature key, a state that key_cert_release accepts, so a certificate can be
    // released at any stage of being filled.
    auto* cert = static_cast<KeyCertificate*>(xcalloc(1, sizeof(KeyCertificate)));
    buffer_init(&cert->certblob);
    buffer_init(&cert->critical);
    buffer_init(&cert->extensions);
    return cert;
}

// Accepts null and certificates that were filled in part. nprincipals must count the entries
// really stored, since the loop frees exactly that many.
void key_cert_release(KeyCertificate* cert) {
    if (cert == nullptr) return;
    buffer_free(&cert->certblob);
    buffer_free(&cert->critical);
    buffer_free(&cert->extensions);
    if (cert->key_id != nullptr) xfree(cert->key_id);
    for (uint32_t i = 0; i < cert->nprincipals; i++) xfree(cert->principals[i]);
    if (cert->principals != nullptr) xfree(cert->principals);
    if (cert->signature_key != nullptr) key_free(cert->signature_key);
    explicit_bzero(cert, sizeof(*cert));
    xfree(cert);
}

// The record starts without numbers and without a curve, for which ecdsa_nid is -1. A certificate
// type gets an empty certificate at once, so k->cert can be filled without a check.
KeyRecord* key_new(KeyType type) {
    if (!type_in_range(type)) fatal("key_new: bad key type %d", static_cast<int>(type));
    auto* k = static_cast<KeyRecord*>(xcalloc(1, sizeof(KeyRecord)));
    k->type = type;
    k->flags = 0;
    k->ecdsa_nid = -1;
    k->rsa = k->dsa = k->ecdsa = nullptr;
    k->cert = key_is_cert(k) ? key_cert_alloc() : nullptr;
    return k;
}

void key_add_private(KeyRecord* /*k*/) {
    // The private numbers arrive together with the crypto object (see the
    // header): nothing to prepare.
}

KeyRecord* key_new_private(KeyType type) {
    KeyRecord* k = key_new(type);
    key_add_private(k);
    return k;
}

// Unlike key_cert_release this treats null as a fatal mistake, so callers test optional keys
// first. EVP_PKEY_free does accept null, which is why the three slots need no test.
void key_free(KeyRecord* k) {
    if (k == nullptr) fatal("key_free: key is NULL");
    if (!type_in_range(k->type)) fatal("key_free: bad key type %d", static_cast<int>(k->type));
    EVP_PKEY_free(k->rsa);
    EVP_PKEY_free(k->dsa);
    EVP_PKEY_free(k->ecdsa);
    if (k->cert != nullptr) key_cert_release(k->cert);
    explicit_bzero(k, sizeof(*k));
    xfree(k);
}

// Makes a deep copy that shares nothing with the source. If the source has no certificate, the
// target loses its own.
void key_cert_copy(const KeyRecord* from_key, KeyRecord* to_key) {
    const KeyCertificate* from = from_key->cert;
    KeyCertificate* to = nullptr;
    if (from != nullptr) {
        // The count sizes the array below, so a value over the limit ends the program before
        // anything is allocated.
        if (from->nprincipals > CERT_MAX_PRINCIPALS)
            fatal("%s: nprincipals (%u) > CERT_MAX_PRINCIPALS (%u)", "key_cert_copy", from->nprincipals,
                  CERT_MAX_PRINCIPALS);
        to = key_cert_alloc();
        buffer_append(&to->certblob, buffer_ptr(&from->certblob), buffer_len(&from->certblob));
        buffer_append(&to->critical, buffer_ptr(&from->critical), buffer_len(&from->critical));
        buffer_append(&to->extensions, buffer_ptr(&from->extensions), buffer_len(&from->extensions));
        to->serial = from->serial;
        to->type = from->type;
        to->key_id = from->key_id == nullptr ? nullptr : xstrdup(from->key_id);
        to->valid_after = from->valid_after;
        to->valid_before = from->valid_before;
        // Despite its name key_from_private returns a public copy, so the signature key brings no
        // private numbers along.
        to->signature_key = from->signature_key == nullptr ? nullptr : key_from_private(from->signature_key);
        if (from->nprincipals > 0) {
            to->principals = static_cast<char**>(xcalloc(from->nprincipals, sizeof(char*)));
            for (uint32_t i = 0; i < from->nprincipals; i++) to->principals[i] = xstrdup(from->principals[i]);
        }
        to->nprincipals = from->nprincipals;
    }
    // Built before the old one goes, so copying a key onto itself is safe.
    if (to_key->cert != nullptr) key_cert_release(to_key->cert);
    to_key->cert = to;
}

// Returns a new record with the public numbers and, for a certificate, a copy of its data. flags
// are not taken over; key_demote differs in exactly that. KEY_UNSPEC is fatal here although
// key_new accepts it.
KeyRecord* key_from_private(const KeyRecord* k) {
    if (k->type < KEY_RSA1 || k->type > KEY_DSA_CERT_V00)
        fatal("key_from_private: unknown type %d", static_cast<int>(k->type));
    KeyRecord* n = key_new(k->type);
    n->ecdsa_nid = k->ecdsa_nid;
    copy_public_parts(k, n, "key_from_private", "key_from_private: BN_copy failed",
                      "EC_KEY_set_public_key failed");
    // key_new already gave n an empty certificate; key_cert_copy releases it when it installs the
    // copy.
    if (key_is_cert(k)) key_cert_copy(k, n);
    return n;
}

// Takes over flags as well, otherwise like key_from_private. The original stays untouched, and
// both records must be freed separately.
KeyRecord* key_demote(const KeyRecord* k) {
    if (k->type < KEY_RSA1 || k->type > KEY_DSA_CERT_V00)
        fatal("key_demote: bad key type %d", static_cast<int>(k->type));
    KeyRecord* pk = key_new(k->type);
    pk->flags = k->flags;
    pk->ecdsa_nid = k->ecdsa_nid;
    if (key_is_cert(k)) key_cert_copy(k, pk);
    copy_public_parts(k, pk, "key_demote", "key_demote: BN_dup failed", "EC_KEY_set_public_key failed");
    return pk;
}

// --- comparison ---

int key_cert_blobs_equal(const ByteBuffer* a, const ByteBuffer* b) {
    // Two missing blobs count as equal and a single missing one as different. Lengths are compared
    // first, so the constant-time comparison reads the same number of bytes from both.
    if (a == nullptr && b == nullptr) return 1;
    if (a == nullptr || b == nullptr) return 0;
    if (buffer_len(a) != buffer_len(b)) return 0;
    return timingsafe_bcmp(buffer_ptr(a), buffer_ptr(b), buffer_len(a)) == 0 ? 1 : 0;
}

// Types are compared in plain form, so a certificate equals the plain key it certifies. The
// known-hosts lookup uses this to match revoked keys against certificates.
int key_equal_public(const KeyRecord* a, const KeyRecord* b) {
    if (a == nullptr || b == nullptr || key_type_plain(a->type) != key_type_plain(b->type)) return 0;
    // Reached when both plain types agree, so two KEY_UNSPEC records end the program here, while
    // one of them against a real key just gives 0.
    if (a->type < KEY_RSA1 || a->type > KEY_DSA_CERT_V00)
        fatal("key_equal: bad key type %d", static_cast<int>(a->type));
    EVP_PKEY* pa = key_pkey(a);
    EVP_PKEY* pb = key_pkey(b);
    // A record without numbers equals nothing, not even itself.
    if (pa == nullptr || pb == nullptr) return 0;
    // Compares the public numbers (and domain parameters or curve) only.
    return EVP_PKEY_eq(pa, pb) == 1 ? 1 : 0;
}

// Stricter than key_equal_public: the exact types must agree, and for certificates the complete
// signed blobs too. Two certificates issued for one key under different serial numbers are
// therefore different.
int key_equal(const KeyRecord* a, const KeyRecord* b) {
    if (a == nullptr || b == nullptr || a->type != b->type) return 0;
    if (key_is_cert(a) && !key_cert_blobs_equal(a->cert == nullptr ? nullptr : &a->cert->certblob,
                                                b->cert == nullptr ? nullptr : &b->cert->certblob))
        return 0;
    return key_equal_public(a, b);
}

// --- names and sizes ---

const char* key_type(const KeyRecord* k) {
    // The enum value is the index, so the order of these texts must follow the enum.
    static constexpr const char* names[] = {
        "RSA1", "RSA", "DSA", "ECDSA", "RSA-CERT", "DSA-CERT", "ECDSA-CERT", "RSA-CERT-V00", "DSA-CERT-V00"};
    if (k->type >= KEY_RSA1 && k->type <= KEY_DSA_CERT_V00) return names[k->type];
    return "unknown";
}

// k->cert must not be null.
const char* key_cert_type(const KeyRecord* k) {
    switch (k->cert->type) {
        case CERT_TYPE_USER:
            return "user";
        case CERT_TYPE_HOST:
            return "host";
        default:
            return "unknown";
    }
}

const char* key_velk_name_of_type(int type, int nid) {
    // Short names are passed over by the protocol flag, and a row with nid -1 fits any curve.
    // KEY_ECDSA with NID_secp384r1 gives "ecdsa-sha2-nistp384", while KEY_RSA1 has no protocol
    // name and falls through.
    for (const KeyName* kn = keynames; kn->name != nullptr; kn++)
        if (kn->protocol && kn->type == type && (kn->nid == -1 || kn->nid == nid)) return kn->name;
    return "velk-unknown";
}

const char* key_velk_name(const KeyRecord* k) {
    return key_velk_name_of_type(k->type, k->ecdsa_nid);
}

// For a certificate this names the algorithm of the key inside it, without the "-cert-" part.
const char* key_velk_name_plain(const KeyRecord* k) {
    return key_velk_name_of_type(key_type_plain(k->type), k->ecdsa_nid);
}

// The size in bits is that of the modulus for RSA, of the prime p for DSA, and of the curve for
// elliptic keys. The curve case looks at ecdsa_nid alone and so works before any numbers are set.
uint32_t key_size(const KeyRecord* k) {
    const char* param = nullptr;
    if (is_rsa_type(k->type))
        param = OSSL_PKEY_PARAM_RSA_N;
    else if (is_dsa_type(k->type))
        param = OSSL_PKEY_PARAM_FFC_P;
    else if (is_ecdsa_type(k->type))
        return key_curve_nid_to_bits(k->ecdsa_nid);
    else
        return 0;
    // Without numbers the lookup returns null and the size is 0.
    BnPtr bn(key_pkey_get_bn(key_pkey(k), param));
    return bn ? static_cast<uint32_t>(BN_num_bits(bn.get())) : 0;
}

// The comparison is exact and accepts short names as well as protocol names. KEY_UNSPEC is the
// answer for an unknown name, not an error that stops the caller.
KeyType key_type_from_name(const char* name) {
    for (const KeyName* kn = keynames; kn->name != nullptr; kn++)
        if (strcmp(name, kn->name) == 0) return kn->type;
    debug2("key_type_from_name: unknown key type '%s'", name);
    return KEY_UNSPEC;
}

// The bare "ecdsa" has no curve and gives -1 like an unknown name. Callers must therefore test the
// type separately if they need to tell the two apart.
int key_ecdsa_nid_from_name(const char* name) {
    for (const KeyName* kn = keynames; kn->name != nullptr; kn++)
        if (kn->nid != -1 && strcmp(name, kn->name) == 0) return kn->nid;
    debug2("%s: unknown/non-ECDSA key type '%s'", "key_ecdsa_nid_from_name", name);
    return -1;
}

int key_names_valid2(const char* names) {
    if (names == nullptr || *names == '\0') return 0;
    // strsep overwrites the commas, so it works on a copy and names stays intact for the debug
    // line.
    char* s = xstrdup(names);
    char* cp = s;
    for (char* p = strsep(&cp, ","); p != nullptr && *p != '\0'; p = strsep(&cp, ",")) {
        KeyType type = key_type_from_name(p);
        // "rsa1" is a known name but has no place in a protocol-2 list, so it is refused along
        // with unknown names.
        if (type == KEY_RSA1 || type == KEY_UNSPEC) {
            xfree(s);
            return 0;
        }
    }
    debug3("key names ok: [%s]", names);
    xfree(s);
    return 1;
}

// --- generation ---

namespace {

EVP_PKEY* rsa_generate_private_key(uint32_t bits) {
    const char* func = "rsa_generate_private_key";
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx) fatal("%s: RSA_new failed", func);
    BnPtr f4(BN_new());
    // RSA_F4 is the public exponent 65537. The context takes a copy of it further down, so f4 may
    // go out of scope here.
    if (!f4 || BN_set_word(f4.get(), RSA_F4) != 1) fatal("%s: BN_new failed", func);
    // The library takes the size as an int; the bound stands before the cast so that a huge value
    // fails instead of turning negative.
    if (EVP_PKEY_keygen_init(ctx.get()) != 1 || bits > INT_MAX ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1)
        fatal("%s: key generation failed.", func);
    if (EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), f4.get()) != 1) fatal("%s: BN_new failed", func);
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &pkey) != 1) fatal("%s: key generation failed.", func);
    return pkey;
}

// DSA needs two rounds: the first generates the domain parameters p, q and g, the second draws a
// key pair on them. The parameter object serves as input to the second context and is released at
// the end.
EVP_PKEY* dsa_generate_private_key(uint32_t bits) {
    const char* func = "dsa_generate_private_key";
    PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    if (!pctx) fatal("%s: DSA_new failed", func);
    EVP_PKEY* params = nullptr;
    // The protocol's DSA signatures carry 160-bit r and s: q has 160 bits.
    if (EVP_PKEY_paramgen_init(pctx.get()) != 1 || bits > INT_MAX ||
        EVP_PKEY_CTX_set_dsa_paramgen_type(pctx.get(), "fips186_2") != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), static_cast<int>(bits)) != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), 160) != 1 ||
        EVP_PKEY_generate(pctx.get(), &params) != 1)
        fatal("%s: DSA_generate_parameters failed", func);
    PkeyPtr paramkey(params);
    PkeyCtxPtr kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, paramkey.get(), nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_generate(kctx.get(), &pkey) != 1)
        fatal("%s: DSA_generate_key failed.", func);
    return pkey;
}

EVP_PKEY* ecdsa_generate_private_key(uint32_t bits, int32_t* nid) {
    const char* func = "ecdsa_generate_private_key";
    *nid = bits > INT_MAX ? -1 : key_ecdsa_bits_to_nid(static_cast<int>(bits));
    // The size must be exactly that of a supported curve: 256 selects NID_X9_62_prime256v1,
    // whereas 512 finds no curve and ends the program. *nid is written before that, and
    // key_generate keeps it in the record.
    if (*nid == -1) fatal("%s: invalid key length", func);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), *nid) != 1)
        fatal("%s: EC_KEY_new_by_curve_name failed", func);
    // Named, so that key files carry the curve's name rather than its parameters.
    if (EVP_PKEY_CTX_set_ec_param_enc(ctx.get(), OPENSSL_EC_NAMED_CURVE) != 1)
        fatal("%s: EC_KEY_generate_key failed", func);
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &pkey) != 1) fatal("%s: EC_KEY_generate_key failed", func);
    return pkey;
}

}  // namespace

KeyRecord* key_generate(int type, uint32_t bits) {
    // The record starts as KEY_UNSPEC and gets its type at the end, once the numbers exist. Every
    // failure on the way is fatal, so a returned key is complete.
    KeyRecord* k = key_new(KEY_UNSPEC);
    switch (type) {
        case KEY_RSA1:
        // Both protocol versions use the same kind of RSA key; they differ just in the type set
        // below.
        case KEY_RSA:
            k->rsa = rsa_generate_private_key(bits);
            break;
        case KEY_DSA:
            k->dsa = dsa_generate_private_key(bits);
            break;
        case KEY_ECDSA:
            k->ecdsa = ecdsa_generate_private_key(bits, &k->ecdsa_nid);
            break;
        case KEY_RSA_CERT:
        case KEY_DSA_CERT:
        case KEY_ECDSA_CERT:
        case KEY_RSA_CERT_V00:
        case KEY_DSA_CERT_V00:
            // A certificate comes from a plain key instead: generate it, convert it with
            // key_to_certified, fill in the fields and sign with key_certify.
            fatal("key_generate: cert keys cannot be generated directly");
        default:
            fatal("key_generate: unknown type %d", type);
    }
    k->type = static_cast<KeyType>(type);
    return k;
}

// --- curves ---

int key_ecdsa_bits_to_nid(int bits) {
    for (const CurveInfo* c = curves; c->name != nullptr; c++)
        if (static_cast<int>(c->bits) == bits) return c->nid;
    return -1;
}

// These are the curve names inside a key blob, such as "nistp256", not the algorithm names that
// key_ecdsa_nid_from_name takes.
int key_curve_name_to_nid(const char* name) {
    for (const CurveInfo* c = curves; c->name != nullptr; c++)
        if (strcmp(name, c->name) == 0) return c->nid;
    debug("%s: unsupported EC curve name \"%.100s\"", "key_curve_name_to_nid", name);
    return -1;
}

// An unknown curve is logged and gives 0, which key_ec_nid_to_evpmd turns into a fatal error.
uint32_t key_curve_nid_to_bits(int nid) {
    const CurveInfo* c = curve_by_nid(nid);
    if (c == nullptr) {
        error("%s: unsupported EC curve nid %d", "key_curve_nid_to_bits", nid);
        return 0;
    }
    return c->bits;
}

const char* key_curve_nid_to_name(int nid) {
    const CurveInfo* c = curve_by_nid(nid);
    if (c == nullptr) {
        error("%s: unsupported EC curve nid %d", "key_curve_nid_to_name", nid);
        return nullptr;
    }
    return c->name;
}

const EVP_MD* key_ec_nid_to_evpmd(int nid) {
    // The hash grows with the curve: 256 bits take SHA-256, 384 take SHA-384, and 521 exceeds both
    // limits and takes SHA-512.
    uint32_t kbits = key_curve_nid_to_bits(nid);
    if (kbits == 0) fatal("%s: invalid nid %d", "key_ec_nid_to_evpmd", nid);
    if (kbits <= 256) return EVP_sha256();
    if (kbits <= 384) return EVP_sha384();
    return EVP_sha512();
}

namespace {

// The group of an EC key given by explicit parameters, or null.
EC_GROUP* explicit_group_of(const EVP_PKEY* pkey) {
    OSSL_PARAM* raw = nullptr;
    // Exporting the domain parameters and importing them again gives a group that can be compared
    // with the named curves, even when the library has no name for it.
    if (EVP_PKEY_todata(pkey, EVP_PKEY_KEY_PARAMETERS, &raw) != 1) return nullptr;
    ParamPtr params(raw);
    return EC_GROUP_new_from_params(params.get(), nullptr, nullptr);
}

}  // namespace

// Returns the curve of an elliptic-curve key, or -1 if it cannot be told. The call may free *pkey
// and put a rebuilt key in its place, so the caller must own that reference and drop older copies
// of the pointer.
int key_ecdsa_key_to_nid(EVP_PKEY** pkey) {
    const char* func = "key_ecdsa_key_to_nid";
    char text[80];
    int nid = -1;
    if (EVP_PKEY_get_utf8_string_param(*pkey, OSSL_PKEY_PARAM_GROUP_NAME, text, sizeof(text), nullptr) == 1) {
        // The library may report a short name such as "prime256v1" or a NIST name such as "P-256";
        // the second lookup covers the latter.
        nid = OBJ_sn2nid(text);
        if (nid == NID_undef) nid = EC_curve_nist2nid(text);
        if (nid <= 0) nid = -1;
    }
    // The library names a curve given by explicit parameters when it knows
    // it, but the key would still be written with the parameters.
    bool is_explicit = EVP_PKEY_get_utf8_string_param(*pkey, OSSL_PKEY_PARAM_EC_ENCODING, text, sizeof(text),
                                                      nullptr) == 1 &&
                       strcmp(text, OSSL_PKEY_EC_ENCODING_EXPLICIT) == 0;
    // A key that already carries its curve by name is left as it is, whether or not the curve is
    // in our table.
    if (nid > 0 && !is_explicit) return nid;
    GroupPtr eg(explicit_group_of(*pkey));
    // Without a name the parameters are compared with each supported curve. EC_GROUP_cmp returns 0
    // for equal groups, so the first 0 settles the curve.
    if (nid == -1 && eg) {
        BnCtxPtr bnctx(BN_CTX_new());
        if (!bnctx) fatal("%s: BN_CTX_new() failed", func);
        for (const CurveInfo* c = curves; c->name != nullptr; c++) {
            GroupPtr g(EC_GROUP_new_by_curve_name(c->nid));
            if (!g) fatal("%s: EC_GROUP_new_by_curve_name failed", func);
            if (EC_GROUP_cmp(g.get(), eg.get(), bnctx.get()) == 0) {
                nid = c->nid;
                break;
            }
        }
    }
    // Rebuilding is limited to supported curves; a key on another one is returned unchanged
    // together with its nid.
    if (nid != -1 && curve_by_nid(nid) != nullptr && eg) {
        // Rebuild the key on the named group so that it is written by name.
        PointPtr pub(key_ec_get_public_point(*pkey, eg.get()));
        // A public key has no private number; the null is passed on and the rebuilt key is public
        // too.
        BnPtr priv(key_pkey_get_bn(*pkey, OSSL_PKEY_PARAM_PRIV_KEY));
        EVP_PKEY* named = pub ? key_ec_pkey_new(nid, pub.get(), priv.get()) : nullptr;
        if (named == nullptr) fatal("%s: EC_KEY_set_group", func);
        // The old key goes only after the new one exists, since the point and the private number
        // were read from it.
        EVP_PKEY_free(*pkey);
        *pkey = named;
    }
    debug3("%s: nid = %d", func, nid);
    return nid;
}

// --- type predicates ---

int key_is_cert(const KeyRecord* k) {
    // Relies on the certificate types standing together in the enum, from KEY_RSA_CERT to
    // KEY_DSA_CERT_V00. Null is no certificate.
    return k != nullptr && k->type >= KEY_RSA_CERT && k->type <= KEY_DSA_CERT_V00 ? 1 : 0;
}

// Plain and unknown types come back unchanged, so applying it twice does no harm.
int key_type_plain(int type) {
    switch (type) {
        case KEY_RSA_CERT:
        case KEY_RSA_CERT_V00:
            return KEY_RSA;
        case KEY_DSA_CERT:
        case KEY_DSA_CERT_V00:
            return KEY_DSA;
        case KEY_ECDSA_CERT:
            return KEY_ECDSA;
        default:
            return type;
    }
}

// The two v00 layouts have no serial number and no extensions, and their nonce follows the
// critical options instead of the algorithm name. The code that reads and writes certificates
// branches on this.
int key_cert_is_legacy(const KeyRecord* k) {
    return k->type == KEY_RSA_CERT_V00 || k->type == KEY_DSA_CERT_V00 ? 1 : 0;
}

// --- blobs ---

namespace {

// Appends the key parts of a plain or certificate key of the given plain type
// (no algorithm name). 0, or -1 when the key has no numbers to write.
int put_key_parts(ByteBuffer* b, const KeyRecord* k, int plain_type) {
    // Each case fetches what it needs before it appends anything, so on -1 the buffer is
    // unchanged. The order of the fields is the wire format and must match the get_..._parts
    // readers below. Private numbers are not written.
    switch (plain_type) {
        case KEY_RSA: {
            BnPtr e(key_pkey_get_bn(k->rsa, OSSL_PKEY_PARAM_RSA_E));
            BnPtr n(key_pkey_get_bn(k->rsa, OSSL_PKEY_PARAM_RSA_N));
            if (!e || !n) return -1;
            buffer_put_bignum2(b, e.get());  // e
            buffer_put_bignum2(b, n.get());  // n
            return 0;
        }
        case KEY_DSA: {
            BnPtr p(key_pkey_get_bn(k->dsa, OSSL_PKEY_PARAM_FFC_P));
            BnPtr q(key_pkey_get_bn(k->dsa, OSSL_PKEY_PARAM_FFC_Q));
            BnPtr g(key_pkey_get_bn(k->dsa, OSSL_PKEY_PARAM_FFC_G));
            BnPtr y(key_pkey_get_bn(k->dsa, OSSL_PKEY_PARAM_PUB_KEY));
            if (!p || !q || !g || !y) return -1;
            buffer_put_bignum2(b, p.get());  // p
            buffer_put_bignum2(b, q.get());  // q
            buffer_put_bignum2(b, g.get());  // g
            buffer_put_bignum2(b, y.get());  // y
            return 0;
        }
        case KEY_ECDSA: {
            // The silent curve_by_nid is asked first, because key_curve_nid_to_name would log an
            // error for a key without a curve.
            const char* curve = curve_by_nid(k->ecdsa_nid) ? key_curve_nid_to_name(k->ecdsa_nid) : nullptr;
            if (curve == nullptr || k->ecdsa == nullptr) return -1;
            GroupPtr group(EC_GROUP_new_by_curve_name(k->ecdsa_nid));
            if (!group) return -1;
            PointPtr point(key_ec_get_public_point(k->ecdsa, group.get()));
            if (!point) return -1;
            buffer_put_cstring(b, curve);                     // curve name
            buffer_put_ecpoint(b, group.get(), point.get());  // Q
            return 0;
        }
        default:
            // KEY_RSA1 ends here: protocol-1 keys have no blob form.
            return -1;
    }
}

// Reads e and n into a new public RSA object of k. 0 or -1.
int get_rsa_parts(ByteBuffer* b, KeyRecord* k) {
    BnPtr e(BN_new()), n(BN_new());
    if (!e || !n) fatal("key_new: BN_new failed");
    if (buffer_get_bignum2_ret(b, e.get()) == -1 ||  // e
        buffer_get_bignum2_ret(b, n.get()) == -1)    // n
        return -1;
    // Null for the six private numbers makes this a public key. If the library refuses the two
    // numbers, the blob counts as unreadable.
    k->rsa = key_rsa_pkey_new(n.get(), e.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return k->rsa == nullptr ? -1 : 0;
}

// Reads p, q, g and y in the order in which put_key_parts writes them. After a failure the numbers
// read so far are freed and k->dsa stays null.
int get_dsa_parts(ByteBuffer* b, KeyRecord* k) {
    BnPtr p(BN_new()), q(BN_new()), g(BN_new()), y(BN_new());
    if (!p || !q || !g || !y) fatal("key_new: BN_new failed");
    if (buffer_get_bignum2_ret(b, p.get()) == -1 ||  // p
        buffer_get_bignum2_ret(b, q.get()) == -1 ||  // q
        buffer_get_bignum2_ret(b, g.get()) == -1 ||  // g
        buffer_get_bignum2_ret(b, y.get()) == -1)    // y
        return -1;
    k->dsa = key_dsa_pkey_new(p.get(), q.get(), g.get(), y.get(), nullptr);
    return k->dsa == nullptr ? -1 : 0;
}

// The caller must have set k->ecdsa_nid from the algorithm name. The blob names the curve a second
// time, and both must agree: "ecdsa-sha2-nistp256" followed by "nistp384" is refused.
int get_ecdsa_parts(ByteBuffer* b, KeyRecord* k) {
    char* curve = buffer_get_cstring_ret(b, nullptr);  // curve name
    if (curve == nullptr) {
        error("key_from_blob: can't read ecdsa curve");
        return -1;
    }
    int curve_nid = key_curve_name_to_nid(curve);
    xfree(curve);
    // The bare "ecdsa" name has no curve: no curve name may match it.
    if (curve_nid == -1 || k->ecdsa_nid != curve_nid) {
        error("key_from_blob: ecdsa curve doesn't match type");
        return -1;
    }
    GroupPtr group(EC_GROUP_new_by_curve_name(k->ecdsa_nid));
    if (!group) fatal("key_from_blob: EC_KEY_new_by_curve_name failed");
    PointPtr point(EC_POINT_new(group.get()));
    if (!point) fatal("key_from_blob: EC_POINT_new failed");
    if (buffer_get_ecpoint_ret(b, group.get(), point.get()) == -1) {  // Q
        error("key_from_blob: can't read ecdsa key point");
        return -1;
    }
    // A point that was decoded still has to pass this check before it becomes a key.
    if (key_ec_validate_public(group.get(), point.get()) != 0) return -1;
    k->ecdsa = key_ec_pkey_new(k->ecdsa_nid, point.get(), nullptr);
    if (k->ecdsa == nullptr) fatal("key_from_blob: EC_KEY_set_public_key failed");
    return 0;
}

// Walks an encoded sequence of (name, data) string pairs.
bool option_pairs_valid(const void* data, uint32_t len) {
    // Works on a copy, so the caller's data is not consumed. An empty sequence is valid, while a
    // name without its data string is not: three strings in a row fail on the missing fourth.
    ScopedBuffer tmp;
    buffer_append(&tmp.b, data, len);
    while (buffer_len(&tmp.b) > 0) {
        if (buffer_get_string_ptr_ret(&tmp.b, nullptr) == nullptr ||  // name
            buffer_get_string_ptr_ret(&tmp.b, nullptr) == nullptr)    // data
            return false;
    }
    return true;
}

// Refuses a certificate as the signature key before decoding it: decoding
// would parse (and recurse into) the nested certificate first.
bool signature_key_is_cert(const unsigned char* blob, uint32_t len, const char* func) {
    ScopedBuffer tmp;
    buffer_append(&tmp.b, blob, len);
    char* name = buffer_get_cstring_ret(&tmp.b, nullptr);
    // An unreadable name is not judged here; key_from_blob then fails on the same bytes and
    // reports it.
    if (name == nullptr) return false;
    KeyType type = key_type_from_name(name);
    xfree(name);
    if (type < KEY_RSA_CERT || type > KEY_DSA_CERT_V00) return false;
    // key_type looks at nothing but the type, so an otherwise empty record on the stack is enough
    // to get the text for the message.
    KeyRecord shell{};
    shell.type = type;
    error("%s: Invalid signature key type %s (%d)", func, key_type(&shell), static_cast<int>(type));
    return true;
}

int cert_parse_principals(KeyCertificate* cert, const void* data, uint32_t len, const char* func) {
    ScopedBuffer tmp;
    buffer_append(&tmp.b, data, len);
    while (buffer_len(&tmp.b) > 0) {
        // Tested before the next name is read, so exactly CERT_MAX_PRINCIPALS names pass and one
        // more fails.
        if (cert->nprincipals >= CERT_MAX_PRINCIPALS) {
            error("%s: Too many principals", func);
            return -1;
        }
        char* principal = buffer_get_cstring_ret(&tmp.b, nullptr);
        if (principal == nullptr) {
            error("%s: Principals data invalid", func);
            return -1;
        }
        cert->principals =
            static_cast<char**>(xrealloc(cert->principals, cert->nprincipals + 1, sizeof(*cert->principals)));
        // The count rises as soon as a name is stored. If a later name is bad, key_cert_release
        // still frees the ones before it.
        cert->principals[cert->nprincipals++] = principal;
    }
    return 0;
}

// The certificate fields after the key parts, and the CA signature.
int cert_parse_fields(ByteBuffer* b, KeyRecord* key, const unsigned char* blob, uint32_t blen) {
    const char* func = "cert_parse";
    KeyCertificate* cert = key->cert;
    bool legacy = key_cert_is_legacy(key) != 0;
    const void *principals, *critical, *exts = nullptr, *sig_key, *sig;
    uint32_t plen, clen, elen = 0, sklen, slen;
    // The || chain reads the fields in wire order and stops at the first failure, so its terms
    // must not be reordered. A v00 certificate skips the serial number and the extensions and has
    // its nonce after the critical options; the reserved field is read and ignored.
    if ((!legacy && buffer_get_int64_ret(&cert->serial, b) != 0) ||              // serial
        buffer_get_int_ret(&cert->type, b) != 0 ||                               // type
        (cert->key_id = buffer_get_cstring_ret(b, nullptr)) == nullptr ||        // key id
        (principals = buffer_get_string_ptr_ret(b, &plen)) == nullptr ||         // principals
        buffer_get_int64_ret(&cert->valid_after, b) != 0 ||                      // valid after
        buffer_get_int64_ret(&cert->valid_before, b) != 0 ||                     // valid before
        (critical = buffer_get_string_ptr_ret(b, &clen)) == nullptr ||           // critical
        (!legacy && (exts = buffer_get_string_ptr_ret(b, &elen)) == nullptr) ||  // extensions
        (legacy && buffer_get_string_ptr_ret(b, nullptr) == nullptr) ||          // nonce
        buffer_get_string_ptr_ret(b, nullptr) == nullptr ||                      // reserved
        (sig_key = buffer_get_string_ptr_ret(b, &sklen)) == nullptr) {           // signature key
        error("%s: parse error", func);
        return -1;
    }
    // The signature covers everything in front of it. b held the whole blob at the start, so the
    // length is what has been read so far: of 1000 bytes with 260 left, the first 740 are signed.
    // This must be computed before the signature is read.
    uint32_t signed_len = blen - buffer_len(b);
    if ((sig = buffer_get_string_ptr_ret(b, &slen)) == nullptr) {  // signature
        error("%s: parse error", func);
        return -1;
    }
    if (cert->type != CERT_TYPE_USER && cert->type != CERT_TYPE_HOST) {
        error("Unknown certificate type %u", cert->type);
        return -1;
    }
    if (cert_parse_principals(cert, principals, plen, func) == -1) return -1;
    // The options are kept in encoded form, just as they were received, and checked for structure;
    // their names are not interpreted here.
    buffer_append(&cert->critical, critical, clen);
    if (!option_pairs_valid(critical, clen)) {
        error("%s: critical option data invalid", func);
        return -1;
    }
    if (!legacy) {
        buffer_append(&cert->extensions, exts, elen);
        if (!option_pairs_valid(exts, elen)) {
            error("%s: extension data invalid", func);
            return -1;
        }
    }
    const auto* skblob = static_cast<const unsigned char*>(sig_key);
    if (signature_key_is_cert(skblob, sklen, func)) return -1;
    // This goes back into key_from_blob, but no deeper than one level, as certificates were
    // refused a line earlier.
    if ((cert->signature_key = key_from_blob(skblob, sklen)) == nullptr) {
        error("%s: Signature key invalid", func);
        return -1;
    }
    int catype = cert->signature_key->type;
    // key_from_blob returns a KEY_UNSPEC record for an unknown algorithm name, so a non-null key
    // is not yet a usable authority.
    if (catype != KEY_RSA && catype != KEY_DSA && catype != KEY_ECDSA) {
        error("%s: Invalid signature key type %s (%d)", func, key_type(cert->signature_key), catype);
        return -1;
    }
    // The fields were stored before the signature was checked. On any failure the caller frees the
    // whole key, so unverified contents do not get out.
    switch (key_verify(cert->signature_key, static_cast<const unsigned char*>(sig), slen, blob, signed_len)) {
        case 1:
            return 0;
        case 0:
            error("%s: Invalid signature on certificate", func);
            return -1;
        default:
            error("%s: Certificate signature verification failed", func);
            return -1;
    }
}

int cert_parse(ByteBuffer* b, KeyRecord* key, const unsigned char* blob, uint32_t blen) {
    // The blob is kept byte for byte: key_blob_encode writes it out again and key_equal compares
    // it. Encoding the fields afresh could give bytes that the signature no longer fits.
    buffer_append(&key->cert->certblob, blob, blen);
    return cert_parse_fields(b, key, blob, blen);
}

}  // namespace

// Reads the algorithm name, then the numbers of that type, then for a certificate the remaining
// fields with the signature check. The caller owns the result. Null means malformed data, but an
// unknown name is answered with a KEY_UNSPEC record, so the type has to be checked as well.
KeyRecord* key_from_blob(const unsigned char* blob, uint32_t blen) {
    ScopedBuffer b;
    buffer_append(&b.b, blob, blen);
    char* ktype = buffer_get_cstring_ret(&b.b, nullptr);  // algorithm name
    if (ktype == nullptr) {
        error("key_from_blob: can't read key type");
        return nullptr;
    }
    KeyType type = key_type_from_name(ktype);
    int nid = key_type_plain(type) == KEY_ECDSA ? key_ecdsa_nid_from_name(ktype) : -1;
    KeyRecord* key = nullptr;
    bool ok = true;
    switch (type) {
        case KEY_UNSPEC:
            key = key_new(type);
            break;
        case KEY_RSA:
        case KEY_DSA:
        case KEY_ECDSA:
        case KEY_RSA_CERT:
        case KEY_DSA_CERT:
        case KEY_ECDSA_CERT:
        case KEY_RSA_CERT_V00:
        case KEY_DSA_CERT_V00:
            // Newer certificates carry a nonce between the name and the numbers. The v00 types
            // have theirs later, where cert_parse_fields reads it.
            if (type >= KEY_RSA_CERT && type <= KEY_ECDSA_CERT)
                (void)buffer_get_string_ptr_ret(&b.b, nullptr);  // nonce
            key = key_new(type);
            // Must precede the reading of the numbers, since get_ecdsa_parts compares the curve in
            // the blob with this value.
            key->ecdsa_nid = nid;
            if (is_rsa_type(type)) {
                ok = get_rsa_parts(&b.b, key) == 0;
                if (!ok) error("key_from_blob: can't read rsa key");
            } else if (is_dsa_type(type)) {
                ok = get_dsa_parts(&b.b, key) == 0;
                if (!ok) error("key_from_blob: can't read dsa key");
            } else {
                ok = get_ecdsa_parts(&b.b, key) == 0;
            }
            // The original blob is passed along with the partly read buffer, because the signature
            // covers the bytes from the algorithm name onwards.
            if (ok && key_is_cert(key) && cert_parse(&b.b, key, blob, blen) == -1) {
                error("key_from_blob: can't parse cert data");
                ok = false;
            }
            break;
        // "rsa1" is a known name and arrives here, since protocol-1 keys have no blob form.
        default:
            error("key_from_blob: cannot handle type %s", ktype);
            ok = false;
            break;
    }
    xfree(ktype);
    if (!ok) {
        if (key != nullptr) key_free(key);
        return nullptr;
    }
    // Surplus bytes are logged but do not make the key fail. For an unknown algorithm everything
    // after the name is surplus.
    if (buffer_len(&b.b) > 0) error("key_from_blob: remaining bytes in key blob %d", buffer_len(&b.b));
    return key;
}

// Returns the length of the blob, or 0 on failure, in which case *blobp and *lenp are not touched.
// The caller frees the blob. With plain set, a certificate is encoded as the key inside it.
uint32_t key_blob_encode(const KeyRecord* k, unsigned char** blobp, uint32_t* lenp, int plain) {
    if (k == nullptr) {
        error("key_to_blob: key == NULL");
        return 0;
    }
    int type = plain ? key_type_plain(k->type) : k->type;
    ScopedBuffer b;
    switch (type) {
        case KEY_RSA:
        case KEY_DSA:
        case KEY_ECDSA:
            buffer_put_cstring(&b.b, key_velk_name_of_type(type, k->ecdsa_nid));
            if (put_key_parts(&b.b, k, type) == -1) {
                error("key_to_blob: key lacks public parts");
                return 0;
            }
            break;
        case KEY_RSA_CERT:
        case KEY_DSA_CERT:
        case KEY_ECDSA_CERT:
        case KEY_RSA_CERT_V00:
        case KEY_DSA_CERT_V00:
            // A certificate is written from its stored blob, which exists once it has been parsed
            // or signed. Before that the blob is empty and the length 0.
            buffer_append(&b.b, buffer_ptr(&k->cert->certblob), buffer_len(&k->cert->certblob));
            break;
        default:
            error("key_to_blob: unsupported key type %d", type);
            return 0;
    }
    uint32_t len = buffer_len(&b.b);
    if (lenp != nullptr) *lenp = len;
    if (blobp != nullptr) {
        *blobp = nullptr;
        if (len > 0) {
            *blobp = static_cast<unsigned char*>(xmalloc(len));
            memcpy(*blobp, buffer_ptr(&b.b), len);
        }
    }
    return len;
}

uint32_t key_to_blob(const KeyRecord* k, unsigned char** blobp, uint32_t* lenp) {
    return key_blob_encode(k, blobp, lenp, 0);
}

// --- public-key text ---

int read_decimal_bignum(char** cpp, BIGNUM* value) {
    char* cp = *cpp;
    while (*cp == ' ' || *cp == '\t') cp++;
    // A sign is refused, because BN_dec2bn would accept a leading minus. On any failure *cpp stays
    // where it was.
    if (!isdigit(static_cast<unsigned char>(*cp))) return 0;
    char* end = cp;
    while (isdigit(static_cast<unsigned char>(*end))) end++;
    size_t len = static_cast<size_t>(end - cp);
    if (len > INT_MAX / 4) return 0;
    char* digits = static_cast<char*>(xmalloc(len + 1));
    memcpy(digits, cp, len);
    digits[len] = '\0';
    // BN_dec2bn stores into the existing number and returns how many characters it took, so
    // anything but the full length is a failure.
    int ok = BN_dec2bn(&value, digits) == static_cast<int>(len);
    // The copy of the digits is wiped on success and failure alike.
    wipe_free(digits, len + 1);
    if (!ok) return 0;
    *cpp = end;
    return 1;
}

int write_bignum(FILE* f, const BIGNUM* num) {
    char* buf = BN_bn2dec(num);
    if (buf == nullptr) {
        error("write_bignum: BN_bn2dec() failed");
        return 0;
    }
    // The leading blank separates the numbers, so key_write can put the size first and call this
    // twice to get "bits e n".
    fprintf(f, " %s", buf);
    OPENSSL_free(buf);
    return 1;
}

namespace {

int key_read_rsa1(KeyRecord* k, char** cpp) {
    char* cp = *cpp;
    // Protocol-1 text is three decimal numbers: size, exponent, modulus. Text that begins with an
    // algorithm name fails on its first letter.
    if (!isdigit(static_cast<unsigned char>(*cp))) return -1;
    long bits = 0;
    for (; isdigit(static_cast<unsigned char>(*cp)); cp++) {
        bits = bits * 10 + (*cp - '0');
        if (bits > INT_MAX / 10) return -1;
    }
    if (bits == 0) return -1;
    BnPtr e(BN_new()), n(BN_new());
    if (!e || !n) fatal("key_new: BN_new failed");
    if (read_decimal_bignum(&cp, e.get()) != 1 || read_decimal_bignum(&cp, n.get()) != 1) return -1;
    // The size is redundant and serves as a check: a line that claims 1024 with a modulus of 1023
    // bits is refused.
    if (bits != BN_num_bits(n.get())) {
        verbose("key_read: claimed key size %d does not match actual %d", static_cast<int>(bits),
                BN_num_bits(n.get()));
        return -1;
    }
    EVP_PKEY* rsa = key_rsa_pkey_new(n.get(), e.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rsa == nullptr) return -1;
    // The old object is released after the new one has been built, so a failed read leaves k as it
    // was.
    EVP_PKEY_free(k->rsa);
    k->rsa = rsa;
    *cpp = cp;
    return 1;
}

// Decodes the base64 word at cp into a key of the named type and curve.
KeyRecord* key_read_blob(const char* cp, KeyType type, int curve_nid) {
    // Base64 turns four characters into three bytes, so twice the text length leaves ample room.
    // key_read has made sure that the text is not empty.
    size_t len = 2 * strlen(cp);
    auto* blob = static_cast<unsigned char*>(xmalloc(len));
    int n = uudecode(cp, blob, len);
    if (n < 0) {
        error("key_read: uudecode %s failed", cp);
        xfree(blob);
        return nullptr;
    }
    KeyRecord* ret = key_from_blob(blob, static_cast<uint32_t>(n));
    wipe_free(blob, len);
    if (ret == nullptr) {
        error("key_read: key_from_blob %s failed", cp);
        return nullptr;
    }
    // The name stands in the text and again inside the blob; both must agree, or the line would be
    // filed under a type that the key does not have. A blob with an unknown name, decoded as
    // KEY_UNSPEC, fails here too.
    if (ret->type != type) {
        error("key_read: type mismatch: encoding error");
        key_free(ret);
        return nullptr;
    }
    if (key_type_plain(type) == KEY_ECDSA && curve_nid != ret->ecdsa_nid) {
        error("key_read: type mismatch: EC curve mismatch");
        key_free(ret);
        return nullptr;
    }
    return ret;
}

// Moves the decoded numbers (and certificate) of `from` into k.
void key_take_parts(KeyRecord* k, KeyRecord* from) {
    k->type = from->type;
    // The certificate changes owner. Clearing from->cert keeps key_free below from releasing what
    // k now holds.
    if (key_is_cert(from)) {
        if (k->cert != nullptr) key_cert_release(k->cert);
        k->cert = from->cert;
        from->cert = nullptr;
    }
    // Swapping leaves the old objects of k in from, where key_free releases them. from must not be
    // used after the call.
    std::swap(k->rsa, from->rsa);
    std::swap(k->dsa, from->dsa);
    std::swap(k->ecdsa, from->ecdsa);
    k->ecdsa_nid = from->ecdsa_nid;
    key_free(from);
}

}  // namespace

int key_read(KeyRecord* k, char** cpp) {
    if (!type_in_range(k->type)) fatal("key_read: bad key type: %d", static_cast<int>(k->type));
    // The type of the record selects the format: KEY_RSA1 expects decimal numbers, KEY_UNSPEC
    // takes any named type, and other types must match the name in the text. Returns 1, or -1 with
    // *cpp unmoved.
    if (k->type == KEY_RSA1) return key_read_rsa1(k, cpp);
    char* cp = *cpp;
    char* space = strchr(cp, ' ');
    if (space == nullptr) {
        debug3("key_read: missing whitespace");
        return -1;
    }
    size_t namelen = static_cast<size_t>(space - cp);
    char* name = static_cast<char*>(xmalloc(namelen + 1));
    memcpy(name, cp, namelen);
    name[namelen] = '\0';
    KeyType type = key_type_from_name(name);
    int curve_nid = key_type_plain(type) == KEY_ECDSA ? key_ecdsa_nid_from_name(name) : -1;
    xfree(name);
    // The bare "ecdsa" maps to a type but not to a curve, so a key cannot be announced by it.
    if (key_type_plain(type) == KEY_ECDSA && curve_nid == -1) {
        debug("key_read: invalid curve");
        return -1;
    }
    if (type == KEY_UNSPEC) {
        debug3("key_read: missing keytype");
        return -1;
    }
    cp = space + 1;
    if (*cp == '\0') {
        debug3("key_read: short string");
        return -1;
    }
    // Checked before the blob is decoded, so a key of an unwanted type costs no parsing.
    if (k->type != KEY_UNSPEC && k->type != type) {
        debug3("key_read: type mismatch");
        return -1;
    }
    KeyRecord* ret = key_read_blob(cp, type, curve_nid);
    if (ret == nullptr) return -1;
    // The record is retyped only once the whole key was read.
    key_take_parts(k, ret);
    while (*cp == ' ' || *cp == '\t') cp++;
    while (*cp != '\0' && *cp != ' ' && *cp != '\t') cp++;
    *cpp = cp;
    return 1;
}

int key_write(const KeyRecord* k, FILE* f) {
    if (key_is_cert(k)) {
        if (k->cert == nullptr) {
            error("%s: no cert data", "key_write");
            return 0;
        }
        // A certificate that was prepared but not yet signed has an empty blob and cannot be
        // written.
        if (buffer_len(&k->cert->certblob) == 0) {
            error("%s: no signed certificate blob", "key_write");
            return 0;
        }
    }
    // Writes the form that key_read_rsa1 reads back, with the size taken from the modulus, so the
    // size check there succeeds.
    if (k->type == KEY_RSA1 && k->rsa != nullptr) {
        BnPtr e(key_pkey_get_bn(k->rsa, OSSL_PKEY_PARAM_RSA_E));
        BnPtr n(key_pkey_get_bn(k->rsa, OSSL_PKEY_PARAM_RSA_N));
        if (!e || !n) {
            error("key_write: failed for RSA key");
            return 0;
        }
        fprintf(f, "%u", static_cast<unsigned>(BN_num_bits(n.get())));
        if (!write_bignum(f, e.get()) || !write_bignum(f, n.get())) {
            error("key_write: failed for RSA key");
            return 0;
        }
        return 1;
    }
    // Refuses KEY_UNSPEC, a KEY_RSA1 record without numbers, and any other key without numbers.
    // Nothing has been written to f at this point.
    if (k->type < KEY_RSA || k->type > KEY_DSA_CERT_V00 || key_pkey(k) == nullptr) return 0;
    unsigned char* blob = nullptr;
    uint32_t len = 0;
    if (key_to_blob(k, &blob, &len) == 0) return 0;
    // Base64 needs four characters for three bytes: a blob of 279 bytes becomes 372 characters and
    // fits into the 558 reserved here.
    size_t ulen = 2 * static_cast<size_t>(len);
    char* uu = static_cast<char*>(xmalloc(ulen));
    int n = uuencode(blob, len, uu, ulen);
    int success = 0;
    if (n > 0) {
        // Neither a line end nor a comment is added; that is left to the caller.
        fprintf(f, "%s %s", key_velk_name(k), uu);
        success = 1;
    }
    xfree(blob);
    xfree(uu);
    return success;
}

// --- certificates ---

int key_certify(KeyRecord* k, const KeyRecord* ca) {
    // Builds the blob of a certificate and signs it with ca. k must have been through
    // key_to_certified and have its fields filled in, since they are encoded as they stand. The
    // field order must mirror cert_parse_fields.
    const char* func = "key_certify";
    if (k == nullptr || k->cert == nullptr) {
        error("%s: key lacks cert info", func);
        return -1;
    }
    if (!key_is_cert(k)) {
        error("%s: certificate has unknown type %d", func, static_cast<int>(k->cert->type));
        return -1;
    }
    // The authority must be a plain protocol-2 key, the same rule that cert_parse_fields applies
    // when it reads the certificate.
    if (ca == nullptr || (ca->type != KEY_RSA && ca->type != KEY_DSA && ca->type != KEY_ECDSA)) {
        error("%s: CA key has unsupported type %s", func, ca == nullptr ? "unknown" : key_type(ca));
        return -1;
    }
    unsigned char* ca_blob = nullptr;
    uint32_t ca_len = 0;
    // Encoded before the certificate is touched, so an unusable authority leaves an earlier signed
    // blob intact.
    if (key_to_blob(ca, &ca_blob, &ca_len) == 0) {
        error("%s: CA key has unsupported type %s", func, key_type(ca));
        return -1;
    }
    KeyCertificate* cert = k->cert;
    ByteBuffer* b = &cert->certblob;
    bool legacy = key_cert_is_legacy(k) != 0;
    unsigned char nonce[32];
    // The blob is assembled in the certificate itself, so signing again replaces the previous one.
    buffer_clear(b);
    buffer_put_cstring(b, key_velk_name(k));  // algorithm name
    // The nonce makes the signed bytes differ from one signing to the next, even with identical
    // fields. It is drawn once and written either here or, for v00, after the critical options.
    arc4random_buf(nonce, sizeof(nonce));
    if (!legacy) buffer_put_string(b, nonce, sizeof(nonce));  // nonce
    if (put_key_parts(b, k, key_type_plain(k->type)) == -1) {
        error("%s: key has incorrect type %s", func, key_type(k));
        // Clearing matters: an empty blob is what key_write recognises as unsigned, whereas a
        // partial one would be written out as a certificate.
        buffer_clear(b);
        xfree(ca_blob);
        return -1;
    }
    if (!legacy) buffer_put_int64(b, cert->serial);  // serial
    buffer_put_int(b, cert->type);                   // type
    buffer_put_cstring(b, cert->key_id);             // key id
    ScopedBuffer principals;
    // The names become strings inside one outer string. Without names the outer string is empty,
    // which reads back as no principals.
    for (uint32_t i = 0; i < cert->nprincipals; i++) buffer_put_cstring(&principals.b, cert->principals[i]);
    buffer_put_string(b, buffer_ptr(&principals.b), buffer_len(&principals.b));      // principals
    buffer_put_int64(b, cert->valid_after);                                          // valid after
    buffer_put_int64(b, cert->valid_before);                                         // valid before
    buffer_put_string(b, buffer_ptr(&cert->critical), buffer_len(&cert->critical));  // critical
    if (!legacy)
        buffer_put_string(b, buffer_ptr(&cert->extensions), buffer_len(&cert->extensions));  // extensions
    else
        buffer_put_string(b, nonce, sizeof(nonce));  // nonce
    buffer_put_string(b, nullptr, 0);                // reserved
    buffer_put_string(b, ca_blob, ca_len);           // signature key
    xfree(ca_blob);
    unsigned char* sig = nullptr;
    uint32_t slen = 0;
    // The buffer now ends with the signature key, so the signature covers exactly the part that
    // cert_parse_fields measures as signed_len. The signature is appended afterwards and does not
    // cover itself.
    if (key_sign(ca, &sig, &slen, static_cast<const unsigned char*>(buffer_ptr(b)), buffer_len(b)) != 0) {
        error("%s: signature operation failed", func);
        buffer_clear(b);
        return -1;
    }
    buffer_put_string(b, sig, slen);  // signature
    xfree(sig);
    return 0;
}

int key_cert_check_authority(const KeyRecord* k, int want_host, int require_principal, const char* name,
                             const char** reason) {
    // Checks kind, validity period and name in that order; the first failure decides. *reason is a
    // constant text that is set on failure and left alone on success. The signature is not checked
    // here, as key_from_blob does that. k->cert must not be null.
    time_t now = time(nullptr);
    const KeyCertificate* cert = k->cert;
    if (want_host) {
        if (cert->type != CERT_TYPE_HOST) {
            *reason = "Certificate invalid: not a host certificate";
            return -1;
        }
    } else if (cert->type != CERT_TYPE_USER) {
        *reason = "Certificate invalid: not a user certificate";
        return -1;
    }
    // Tested before the casts below, which would turn a negative time into a huge one, later than
    // any start date.
    if (now < 0) {
        error("%s: system clock lies before epoch", "key_cert_check_authority");
        *reason = "Certificate invalid: not yet valid";
        return -1;
    }
    if (static_cast<uint64_t>(now) < cert->valid_after) {
        *reason = "Certificate invalid: not yet valid";
        return -1;
    }
    // The start belongs to the period and the end does not: with 100 and 200, the times 100 to 199
    // are accepted.
    if (static_cast<uint64_t>(now) >= cert->valid_before) {
        *reason = "Certificate invalid: expired";
        return -1;
    }
    // An empty list places no limit on the name. A caller that cannot accept this sets
    // require_principal.
    if (cert->nprincipals == 0) {
        if (require_principal) {
            *reason = "Certificate lacks principal list";
            return -1;
        }
        return 0;
    }
    if (name == nullptr) return 0;
    // Names are compared exactly, including case; wildcards in a principal have no effect. A null
    // name skips this comparison.
    for (uint32_t i = 0; i < cert->nprincipals; i++)
        if (strcmp(name, cert->principals[i]) == 0) return 0;
    *reason = "Certificate invalid: name is not a listed principal";
    return -1;
}

// Turns a plain key into an unsigned certificate of the same numbers. The caller then fills in the
// fields and calls key_certify.
int key_to_certified(KeyRecord* k, int legacy) {
    const char* func = "key_to_certified";
    KeyType type;
    switch (k->type) {
        case KEY_RSA:
            type = legacy ? KEY_RSA_CERT_V00 : KEY_RSA_CERT;
            break;
        case KEY_DSA:
            type = legacy ? KEY_DSA_CERT_V00 : KEY_DSA_CERT;
            break;
        case KEY_ECDSA:
            // There is no v00 type for elliptic curves to convert to, so the request is fatal
            // rather than an ordinary failure.
            if (legacy) fatal("%s: legacy ECDSA certificates are not supported", func);
            type = KEY_ECDSA_CERT;
            break;
        default:
            error("%s: key has incorrect type %s", func, key_type(k));
            return -1;
    }
    if (k->cert != nullptr) key_cert_release(k->cert);
    k->cert = key_cert_alloc();
    // Type and certificate change together, because the code above expects a certificate type to
    // have its data. The failing paths return before either changes.
    k->type = type;
    return 0;
}

// Reverses key_to_certified: the numbers and the curve stay, and the certificate with its
// signature is lost. A plain key is refused with -1 and remains unchanged.
int key_drop_cert(KeyRecord* k) {
    if (!key_is_cert(k)) {
        error("%s: key has incorrect type %s", "key_drop_cert", key_type(k));
        return -1;
    }
    if (k->cert != nullptr) key_cert_release(k->cert);
    k->cert = nullptr;
    k->type = static_cast<KeyType>(key_type_plain(k->type));
    return 0;
}

}  // namespace velk
