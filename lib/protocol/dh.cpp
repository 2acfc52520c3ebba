/*
 * Supplies Diffie-Hellman groups and does the arithmetic of one exchange. A group comes from a
 * random pick among the best-sized primes of a moduli file or from a built-in prime; dh_gen_key
 * then adds a key pair, dh_pub_is_valid can test the peer's value, and dh_shared_secret derives K.
 * The order matters, since the derivation needs the keys already in the DhGroup. A DhGroup owns
 * its numbers and dh_free wipes them. A missing file falls back to group 14, while failures in
 * dh_gen_key and dh_shared_secret are fatal.
 */
#include "protocol/dh.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/param_build.h>

#include "support/bsd_string.h"
#include "support/config.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/random.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

constexpr char kModuliFile[] = VELK_SYSCONFDIR "/moduli";
constexpr char kPrimesFile[] = VELK_SYSCONFDIR "/primes";

// RFC 2409 Oakley group 2.
constexpr char kGroup1Prime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

// RFC 3526 group 14.
constexpr char kGroup14Prime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF";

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
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* b) const {
        OSSL_PARAM_BLD_free(b);
    }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const {
        OSSL_PARAM_free(p);
    }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const {
        BN_CTX_free(c);
    }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// A whole decimal field in [lo, hi], or -1.
long long decimal_field(const char* s, long long lo, long long hi) {
    if (s == nullptr || *s == '\0') return -1;
    const char* errstr = nullptr;
    long long v = strtonum(s, lo, hi, &errstr);
    return errstr != nullptr ? -1 : v;
}

// A whole non-empty hexadecimal field as a new number, or null.
BIGNUM* hex_field(const char* s) {
    if (s == nullptr || *s == '\0') return nullptr;
    BIGNUM* bn = nullptr;
    int n = BN_hex2bn(&bn, s);
    // BN_hex2bn stops at the first character that is not a hex digit and returns how many it took:
    // for "12xz" that is 2 against a length of 4, so the field is refused.
    if (n <= 0 || static_cast<size_t>(n) != strlen(s)) {
        BN_clear_free(bn);
        return nullptr;
    }
    return bn;
}

int count_bits_set(const BIGNUM* bn) {
    int n = BN_num_bits(bn);
    int set = 0;
    for (int i = 0; i <= n; i++)
        if (BN_is_bit_set(bn, i)) set++;
    return set;
}

// The group as a library key: public only, or with the private exponent.
EVP_PKEY* dh_to_pkey(const DhGroup* dh, const BIGNUM* pub, const BIGNUM* priv) {
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    // The builder keeps only pointers to the pushed numbers until OSSL_PARAM_BLD_to_param copies
    // them, so p, g and the keys must stay alive up to that call.
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, dh->p) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, dh->g) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub) != 1 ||
        (priv != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1))
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1)
        return nullptr;
    return pkey;
}

}  // namespace

// ---- Moduli file ----

int parse_prime(int linenum, char* line, ModuliGroup* dhg) {
    // Both are cleared first so that fail can free them from any point, and so that a ModuliGroup
    // reused for the next line holds no stale pointers.
    dhg->g = nullptr;
    dhg->p = nullptr;
    char* cp = line + strspn(line, " \t");
    char* arg = strdelim(&cp);  // time stamp
    if (arg == nullptr || *arg == '\0' || *arg == '#') return 0;
    // The inner block keeps its variables out of scope at fail, because C++ forbids a goto that
    // jumps past their initialisation.
    if (cp == nullptr || *cp == '\0') goto fail;
    {
        // From here on the fields are separated by exactly one blank.
        long long type = decimal_field(strsep(&cp, " "), 0, 5);
        if (type != MODULI_TYPE_SAFE) goto fail;
        long long tests = decimal_field(strsep(&cp, " "), 0, 0x1f);
        // The composite mark must be absent and at least one other test recorded, so a tests field
        // of 0 is refused too.
        if (tests < 0 || (tests & MODULI_TESTS_COMPOSITE) || (tests & ~MODULI_TESTS_COMPOSITE) == 0)
            goto fail;
        if (decimal_field(strsep(&cp, " "), 1, 1LL << 30) < 0) goto fail;  // tries
        long long size = decimal_field(strsep(&cp, " "), 1, 1LL << 16);
        if (size < 0) goto fail;
        // The file gives the size as one less than the bit length: 2047 stands for a 2048-bit
        // prime. The prime itself is held to this below.
        dhg->size = static_cast<int>(size) + 1;
        dhg->g = hex_field(strsep(&cp, " "));
        if (dhg->g == nullptr || BN_is_zero(dhg->g) || BN_is_one(dhg->g)) goto fail;
        char* prime = strsep(&cp, " ");
        if (cp != nullptr || prime == nullptr) goto fail;  // the prime is the last field
        prime[strcspn(prime, "\n")] = '\0';
        dhg->p = hex_field(prime);
        if (dhg->p == nullptr || BN_num_bits(dhg->p) != dhg->size) goto fail;
        return 1;
    }
fail:
    BN_clear_free(dhg->g);
    BN_clear_free(dhg->p);
    dhg->g = nullptr;
    dhg->p = nullptr;
    error("Bad prime description in line %d", linenum);
    return 0;
}

DhGroup* choose_dh(int min, int wantbits, int max) {
    return choose_dh_from(kModuliFile, kPrimesFile, min, wantbits, max);
}

// Makes two passes over the file: the first finds the best size and counts its primes, the second
// stops at a randomly drawn one. Only the size and the count are kept in between, so no list of
// primes is needed.
DhGroup* choose_dh_from(const char* moduli_file, const char* fallback_file, int min, int wantbits, int max) {
    const char* file = moduli_file;
    FILE* f = fopen(file, "r");
    if (f == nullptr) {
        // The second file is tried only when the first cannot be opened, not when it holds no
        // suitable prime.
        file = fallback_file;
        f = fopen(file, "r");
    }
    if (f == nullptr) {
        logit("WARNING: %s does not exist, using fixed modulus", moduli_file);
        return dh_new_group14();
    }

    char line[4096];
    ModuliGroup dhg;
    int linenum = 0, best = 0, bestcount = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        linenum++;
        if (!parse_prime(linenum, line, &dhg)) continue;
        BN_clear_free(dhg.g);
        BN_clear_free(dhg.p);
        if (dhg.size > max || dhg.size < min) continue;
        // A size above wantbits wins if it is smaller than the best so far; while the best is
        // below wantbits any larger size wins. For wantbits 3000 and sizes 2048, 4096, 3072 the
        // best goes 2048, 4096, 3072.
        if ((dhg.size > wantbits && dhg.size < best) || (dhg.size > best && best < wantbits)) {
            best = dhg.size;
            bestcount = 0;
        }
        if (dhg.size == best) bestcount++;
    }
    rewind(f);

    if (bestcount == 0) {
        fclose(f);
        logit("WARNING: no suitable primes in %s", file);
        return dh_new_group14();
    }

    int which = static_cast<int>(arc4random_uniform(static_cast<uint32_t>(bestcount)));
    linenum = 0;
    bestcount = 0;
    bool found = false;
    while (fgets(line, sizeof(line), f) != nullptr) {
        linenum++;
        if (!parse_prime(linenum, line, &dhg)) continue;
        // The counter is tested last, so it moves only for primes of the chosen size: with which
        // at 2, two are freed and the third is kept. Its numbers are not freed, as dh_new_group
        // takes them over.
        if (dhg.size > max || dhg.size < min || dhg.size != best || bestcount++ != which) {
            BN_clear_free(dhg.g);
            BN_clear_free(dhg.p);
            continue;
        }
        found = true;
        break;
    }
    fclose(f);
    if (!found) fatal("WARNING: line %d disappeared in %s, giving up", which, file);
    return dh_new_group(dhg.g, dhg.p);
}

// ---- Groups ----

DhGroup* dh_new_group(BIGNUM* gen, BIGNUM* modulus) {
    // Takes ownership of both numbers. The zeroed key fields matter: dh_gen_key allocates pub_key
    // only when it is null, and dh_compute_key refuses a group without keys.
    auto* dh = static_cast<DhGroup*>(xcalloc(1, sizeof(DhGroup)));
    dh->p = modulus;
    dh->g = gen;
    return dh;
}

DhGroup* dh_new_group_asc(const char* gen, const char* modulus) {
    auto* dh = static_cast<DhGroup*>(xcalloc(1, sizeof(DhGroup)));
    if (BN_hex2bn(&dh->p, modulus) == 0) fatal("BN_hex2bn p");
    if (BN_hex2bn(&dh->g, gen) == 0) fatal("BN_hex2bn g");
    return dh;
}

DhGroup* dh_new_group1() {
    return dh_new_group_asc("2", kGroup1Prime);
}

DhGroup* dh_new_group14() {
    return dh_new_group_asc("2", kGroup14Prime);
}

void dh_free(DhGroup* dh) {
    if (dh == nullptr) return;
    BN_clear_free(dh->p);
    BN_clear_free(dh->g);
    BN_clear_free(dh->priv_key);
    BN_clear_free(dh->pub_key);
    xfree(dh);
}

// ---- Keys ----

int dh_pub_is_valid(const DhGroup* dh, const BIGNUM* dh_pub) {
    // The values 0, 1 and p-1 are refused because they would confine the shared secret to 0, 1 or
    // p-1 whatever the private key.
    if (BN_is_negative(dh_pub)) {
        logit("invalid public DH value: negative");
        return 0;
    }
    if (BN_cmp(dh_pub, BN_value_one()) != 1) {
        logit("invalid public DH value: <= 1");
        return 0;
    }
    BIGNUM* tmp = BN_new();
    if (tmp == nullptr) {
        error("%s: BN_new failed", __func__);
        return 0;
    }
    if (BN_sub(tmp, dh->p, BN_value_one()) != 1 || BN_cmp(dh_pub, tmp) != -1) {
        BN_clear_free(tmp);
        logit("invalid public DH value: >= p-1");
        return 0;
    }
    BN_clear_free(tmp);
    int bits_set = count_bits_set(dh_pub);
    debug2("bits set: %d/%d", bits_set, BN_num_bits(dh->p));
    // A single set bit means a power of two. With generator 2 that is what an exponent too small
    // to wrap around p produces, and the bit's position would give the exponent away.
    if (bits_set > 1) return 1;
    logit("invalid public DH value (%d/%d)", bits_set, BN_num_bits(dh->p));
    return 0;
}

void dh_gen_key(DhGroup* dh, int need) {
    if (need < 0) fatal("dh_gen_key: need < 0");
    if (dh->p == nullptr) fatal("dh_gen_key: dh->p == NULL");
    int pbits = BN_num_bits(dh->p);
    // Twice the wanted strength, but never as long as the prime: a 1024-bit
    // group with a 512-bit MAC key is a legal choice of both sides.
    if (need > INT_MAX / 2 || pbits < 2)
        fatal("dh_gen_key: group too small: %d (2*need %d)", pbits, need > INT_MAX / 2 ? INT_MAX : 2 * need);
    // need is in bits. A 2048-bit prime with need 256 gets a 512-bit exponent; a 1024-bit prime
    // with need 512 gets 1023, not 1024.
    int bits = 2 * need < pbits - 1 ? 2 * need : pbits - 1;

    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    if (!ctx) fatal("dh_gen_key: BN_CTX_new failed");
    int tries = 0;
    do {
        BN_clear_free(dh->priv_key);
        dh->priv_key = BN_secure_new();
        if (dh->priv_key == nullptr) fatal("dh_gen_key: BN_new failed");
        if (BN_priv_rand(dh->priv_key, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1)
            fatal("dh_gen_key: BN_rand failed");
        if (dh->pub_key == nullptr) dh->pub_key = BN_new();
        // The constant-time exponentiation keeps the private exponent from showing in the running
        // time.
        if (dh->pub_key == nullptr ||
            BN_mod_exp_mont_consttime(dh->pub_key, dh->g, dh->priv_key, dh->p, ctx.get(), nullptr) != 1)
            fatal("DH_generate_key");
        debug2("dh_gen_key: priv key bits set: %d/%d", count_bits_set(dh->priv_key),
               BN_num_bits(dh->priv_key));
        // Eleven rejected keys are tolerated; the twelfth pass is fatal before its key is checked.
        if (tries++ > 10) fatal("dh_gen_key: too many bad keys: giving up");
    } while (!dh_pub_is_valid(dh, dh->pub_key));
}

int dh_estimate(int bits) {
    if (bits <= 128) return 1024;
    if (bits <= 192) return 2048;
    return 4096;
}

int dh_size(const DhGroup* dh) {
    return BN_num_bytes(dh->p);
}

// buf must have room for dh_size bytes. The return value is the length written, which can be
// shorter, or -1 on failure.
int dh_compute_key(const DhGroup* dh, const BIGNUM* peer_pub, uint8_t* buf) {
    if (dh->priv_key == nullptr || dh->pub_key == nullptr) return -1;
    PkeyPtr own(dh_to_pkey(dh, dh->pub_key, dh->priv_key));
    PkeyPtr peer(dh_to_pkey(dh, peer_pub, nullptr));
    if (!own || !peer) return -1;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    size_t len = static_cast<size_t>(dh_size(dh));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 || EVP_PKEY_derive(ctx.get(), buf, &len) != 1)
        return -1;
    return static_cast<int>(len);
}

BIGNUM* dh_shared_secret(const DhGroup* dh, const BIGNUM* peer_pub, const char* func) {
    uint32_t klen = static_cast<uint32_t>(dh_size(dh));
    auto* kbuf = static_cast<uint8_t*>(xmalloc(klen));
    // The derivation drops leading zero bytes: K is made of what it returns.
    int kout = dh_compute_key(dh, peer_pub, kbuf);
    if (kout < 0) fatal("DH_compute_key: failed");
    BIGNUM* shared_secret = BN_new();
    if (shared_secret == nullptr) fatal("%s: BN_new failed", func);
    // Missing leading zeros do not change the number: 255 bytes out of 256 still read as the same
    // big-endian value.
    if (BN_bin2bn(kbuf, kout, shared_secret) == nullptr) fatal("%s: BN_bin2bn failed", func);
    // The secret is wiped over the whole allocation, not just the kout bytes; the caller owns the
    // returned number and must free it.
    explicit_bzero(kbuf, klen);
    xfree(kbuf);
    return shared_secret;
}

}  // namespace velk
