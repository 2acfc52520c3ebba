/*
 * Makes a throwaway EC key pair and combines it with the peer's point into the shared number,
 * through OpenSSL's EVP interface. A caller first generates its key, then passes it as own
 * together with the peer's point on the same curve. The smart pointers release the contexts and
 * the peer key, while own and both results stay with the caller.
 */
#include "protocol/ecdh.h"

#include <cstring>
#include <memory>

#include <openssl/core_names.h>

#include "crypto/key.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const {
        EVP_PKEY_free(p);
    }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const {
        EVP_PKEY_CTX_free(c);
    }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace

EVP_PKEY* kex_ecdh_generate(int nid, const char* func) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    const char* curve = OBJ_nid2sn(nid);
    if (!ctx || curve == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_group_name(ctx.get(), curve) != 1)
        fatal("%s: EC_KEY_new_by_curve_name failed", func);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) != 1 || key == nullptr)
        fatal("%s: EC_KEY_generate_key failed", func);
    return key;
}

BIGNUM* kex_ecdh_shared_secret(EVP_PKEY* own, int nid, const EC_GROUP* group, const EC_POINT* peer_point,
                               const char* func) {
    // Rounds the field size up to whole bytes: 256 bits give 32, 521 bits give (521 + 7) / 8 = 66.
    size_t klen = (static_cast<size_t>(EC_GROUP_get_degree(group)) + 7) / 8;
    auto* kbuf = static_cast<uint8_t*>(xmalloc(klen));
    PkeyPtr peer(key_ec_pkey_new(nid, peer_point, nullptr));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    size_t got = klen;
    // The derived length must equal klen, because the conversion below reads exactly klen bytes,
    // leading zeros included.
    if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 || EVP_PKEY_derive(ctx.get(), kbuf, &got) != 1 ||
        got != klen)
        fatal("%s: ECDH_compute_key failed", func);
    BIGNUM* shared_secret = BN_new();
    if (shared_secret == nullptr) fatal("%s: BN_new failed", func);
    if (BN_bin2bn(kbuf, static_cast<int>(klen), shared_secret) == nullptr)
        fatal("%s: BN_bin2bn failed", func);
    explicit_bzero(kbuf, klen);
    xfree(kbuf);
    return shared_secret;
}

}  // namespace velk
