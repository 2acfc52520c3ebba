// Protocol-1 RSA operations over the crypto library's EVP interface.
#include "crypto/rsa.h"

#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "crypto/key.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const {
        EVP_PKEY_CTX_free(p);
    }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Wipes the number before release, since these may hold secrets such as p - 1 in
// rsa_generate_additional_parameters.
struct BnClearFree {
    void operator()(BIGNUM* p) const {
        BN_clear_free(p);
    }
};
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;

struct BnCtxFree {
    void operator()(BN_CTX* p) const {
        BN_CTX_free(p);
    }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;

// Zero-filled area of len bytes, wiped and released with its owner.
struct SecretBytes {
    unsigned char* p;
    size_t len;
    explicit SecretBytes(size_t n) : p(static_cast<unsigned char*>(xcalloc(1, n))), len(n) {}
    ~SecretBytes() {
        // A plain memset just before the free could be dropped by the compiler as a dead store;
        // explicit_bzero is not.
        explicit_bzero(p, len);
        xfree(p);
    }
    // A copy would share p and release it twice.
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
};

// The in number as unsigned big-endian bytes of its own length.
size_t bn_bytes_len(const BIGNUM* in) {
    size_t n = static_cast<size_t>(BN_num_bytes(in));
    // Zero has no bytes of its own, so it is given one, and the padded conversion then yields a
    // single 0x00.
    return n == 0 ? 1 : n;
}

}  // namespace

void rsa_public_encrypt(BIGNUM* out, const BIGNUM* in, EVP_PKEY* key) {
    BnPtr e(key_pkey_get_bn(key, OSSL_PKEY_PARAM_RSA_E));
    // An exponent of 1 would leave the padded message unchanged, and an even one cannot be
    // inverted. So 1 fails the size test, 2 fails the odd test and 3 passes; a missing exponent is
    // fatal too.
    if (!e || BN_num_bits(e.get()) < 2 || !BN_is_odd(e.get()))
        fatal("rsa_public_encrypt() exponent too small or not odd");

    // The modulus size rounded up to whole bytes: 1024 bits give 128, 1025 give 129. PKCS#1
    // padding takes at least 11 of them, so a 1024-bit key accepts at most 117 input bytes and
    // longer input is fatal.
    size_t olen = static_cast<size_t>((EVP_PKEY_get_bits(key) + 7) / 8);
    size_t ilen = bn_bytes_len(in);
    SecretBytes outbuf(olen);
    SecretBytes inbuf(ilen);
    BN_bn2binpad(in, inbuf.p, static_cast<int>(ilen));

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    // Goes in as the room in outbuf and comes back as the number of bytes written.
    size_t len = olen;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), outbuf.p, &len, inbuf.p, ilen) <= 0 || len < 1)
        fatal("rsa_public_encrypt() failed");
    if (BN_bin2bn(outbuf.p, static_cast<int>(len), out) == nullptr)
        fatal("rsa_public_encrypt: BN_bin2bn failed");
}

// Returns the plaintext length, which out alone cannot give because a number drops leading zero
// bytes: a 32-byte plaintext starting with 0x00 becomes a 31-byte number, yet 32 is returned.
// Unlike in encryption, a failed operation is reported to the caller, not fatal.
int rsa_private_decrypt(BIGNUM* out, const BIGNUM* in, EVP_PKEY* key) {
    size_t olen = static_cast<size_t>((EVP_PKEY_get_bits(key) + 7) / 8);
    size_t ilen = bn_bytes_len(in);
    SecretBytes outbuf(olen);
    SecretBytes inbuf(ilen);
    BN_bn2binpad(in, inbuf.p, static_cast<int>(ilen));

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = olen;
    int ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) > 0 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0;
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
    // Newer libraries hide padding failures behind a random result; callers
    // here must see the failure.
    if (ok) {
        // The parameter array points at this variable, so it must stay alive until the set call
        // below.
        unsigned int off = 0;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &off),
                               OSSL_PARAM_construct_end()};
        ok = EVP_PKEY_CTX_set_params(ctx.get(), params) > 0;
    }
#endif
    int result = -1;
    if (ok && EVP_PKEY_decrypt(ctx.get(), outbuf.p, &len, inbuf.p, ilen) > 0) result = static_cast<int>(len);
    // An empty plaintext also lands here and returns 0, while failures return -1; out is untouched
    // in both cases.
    if (result < 1) {
        // Empties the library's error queue so that a later, unrelated check does not pick up this
        // failure.
        ERR_clear_error();
        error("rsa_private_decrypt() failed");
        return result < 0 ? -1 : result;
    }
    if (BN_bin2bn(outbuf.p, result, out) == nullptr) fatal("rsa_private_decrypt: BN_bin2bn failed");
    return result;
}

// Derives the two exponents for decryption by the Chinese remainder theorem, d mod (p - 1) and d
// mod (q - 1). With p = 5, q = 11 and d = 27, dmp1 is 27 mod 4 = 3 and dmq1 is 27 mod 10 = 7.
void rsa_generate_additional_parameters(const BIGNUM* d, const BIGNUM* p, const BIGNUM* q, BIGNUM* dmp1,
                                        BIGNUM* dmq1) {
    BnPtr aux(BN_new());
    if (!aux) fatal("rsa_generate_additional_parameters: BN_new failed");
    BnCtxPtr ctx(BN_CTX_new());
    if (!ctx) fatal("rsa_generate_additional_parameters: BN_CTX_new failed");
    // aux serves both halves, so each subtraction must come right before its own reduction; the ||
    // chain keeps that order and stops at the first failure.
    if (BN_sub(aux.get(), q, BN_value_one()) == 0 || BN_mod(dmq1, d, aux.get(), ctx.get()) == 0 ||
        BN_sub(aux.get(), p, BN_value_one()) == 0 || BN_mod(dmp1, d, aux.get(), ctx.get()) == 0)
        fatal("rsa_generate_additional_parameters: BN_sub/mod failed");
}

}  // namespace velk
