/*
 * Checks the exchange hashes of the fixed-group, group-exchange and elliptic-curve methods against
 * Python references. A shared set of version strings, KEXINIT bodies and host key bytes goes both
 * to the C++ function and, as hex arguments, to a script that rebuilds the hashed data field by
 * field. Each test appends its method's own values in the order its script unpacks them. The
 * remaining tests cover the lookup of curves by name and the result buffer that successive calls
 * reuse.
 */
#include "protocol/kexhash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/obj_mac.h>

#include "crypto/providers.h"
#include "support/log.h"
#include "tests/protocol/pyref.h"

namespace velk {
namespace {

using pyref::Bytes;
using pyref::hex;

// BN_clear_free wipes the number before freeing it and accepts null, so BnPtr can hold secrets and
// empty values alike.
struct BnFree {
    void operator()(BIGNUM* b) const {
        BN_clear_free(b);
    }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// A number of the given bits; top_set puts a one in the top bit of its top
// byte, so that its mpint needs a leading zero.
BnPtr number(int bits, uint32_t seed, bool top_set) {
    // The size must be a multiple of 8: 1016 bits give 127 bytes. With top_set the mpint grows to
    // 128 bytes, without it 127 are enough, and the 0x40 bit keeps the first byte from being zero.
    Bytes b = pyref::random_bytes(static_cast<size_t>(bits / 8), seed);
    if (top_set)
        b[0] |= 0x80;
    else
        b[0] = static_cast<uint8_t>((b[0] & 0x7f) | 0x40);
    return BnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// The inputs every form shares; the KEXINIT bodies as kept, without the type.
struct Common {
    // The client's and server's version strings; below them the two KEXINIT bodies and the
    // server's host key bytes.
    std::string vc, vs;
    Bytes ic, is, ks;
};

Common common_inputs(uint32_t seed) {
    Common c;
    c.vc = "SSH-2.0-Client_" + std::to_string(seed);
    c.vs = "SSH-2.0-Taldrin_6.2 addendum";
    c.ic = pyref::random_bytes(300, seed + 1);
    // The length differs from the 300 bytes of ic, for example 258 for seed 1, so swapping the two
    // bodies would also change the length fields.
    c.is = pyref::random_bytes(257 + seed % 5, seed + 2);
    c.ks = pyref::random_bytes(279, seed + 3);
    return c;
}

// The order must match the unpacking of a[:5] in kCommonPy, whose unhex drops the leading h of
// each argument.
std::vector<std::string> common_args(const Common& c) {
    return {"h" + hex(c.vc), "h" + hex(c.vs), "h" + hex(c.ic), "h" + hex(c.is), "h" + hex(c.ks)};
}

// V_C, V_S, I_C, I_S and K_S as RFC 4253 section 8 lays them out.
const std::string kCommonPy = std::string(pyref::kMpintPy) + R"(
import sys, hashlib
def unhex(s): return bytes.fromhex(s[1:])
def num(s): return int(s[1:], 16)
a = sys.argv[1:]
vc, vs, ic, is_, ks = [unhex(x) for x in a[:5]]
head = string(vc) + string(vs) + string(b'\x14' + ic) + string(b'\x14' + is_) + string(ks)
rest = a[5:]
)";

class KexHashTest : public ::testing::Test {
protected:
    // Only errors and worse are logged, which still lets through the fatal messages that the exit
    // tests match.
    void SetUp() override {
        log_init("test_kexhash", SYSLOG_LEVEL_ERROR, SYSLOG_FACILITY_USER, 1);
    }
};

// The hash covers the common fields, then e, f and K as mpints. K is one byte shorter than e and
// f, which shows that it is hashed at its own length and not padded to theirs.
TEST_F(KexHashTest, FixedGroupHashIsSha1OverRfc4253Fields) {
    const std::string script = kCommonPy + R"(
e, f, k = [num(x) for x in rest]
print(hashlib.sha1(head + mpint(e) + mpint(f) + mpint(k)).hexdigest())
)";
    // e, f and K with and without the leading zero of their mpints.
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        Common c = common_inputs(seed);
        // Seeds 1 and 3 give e the leading zero and f none, seed 2 the reverse; K has it only for
        // seed 3.
        BnPtr e = number(1024, seed + 10, seed & 1), f = number(1024, seed + 11, !(seed & 1));
        BnPtr k = number(1016, seed + 12, seed == 3);
        uint8_t* hash = nullptr;
        uint32_t hashlen = 0;
        kex_dh_hash(c.vc.c_str(), c.vs.c_str(), c.ic.data(), static_cast<uint32_t>(c.ic.size()), c.is.data(),
                    static_cast<uint32_t>(c.is.size()), c.ks.data(), static_cast<uint32_t>(c.ks.size()),
                    e.get(), f.get(), k.get(), &hash, &hashlen);
        auto args = common_args(c);
        // Appended as e, f, k, the order in which the script reads them from rest.
        for (const BIGNUM* v : {e.get(), f.get(), k.get()}) args.push_back("h" + hex(v));
        EXPECT_EQ(hashlen, 20u);
        EXPECT_EQ(hex(hash, hashlen), pyref::run(script, args));
    }
}

// The client's size request is part of the hash, as 12 bytes for min, n and max or as 4 bytes for
// n alone. The row with min -1 and max 8192 shows that one missing limit is enough for the short
// form, even though the other is given.
TEST_F(KexHashTest, GroupExchangeHashesTheRequestInTheFormItWasMade) {
    const std::string script = kCommonPy + R"(
alg, mn, n, mx = rest[0], int(rest[1]), int(rest[2]), int(rest[3])
p, g, e, f, k = [num(x) for x in rest[4:]]
u32 = lambda v: (v & 0xffffffff).to_bytes(4, 'big')
req = u32(n) if mn == -1 or mx == -1 else u32(mn) + u32(n) + u32(mx)
print(hashlib.new(alg, head + req + mpint(p) + mpint(g) + mpint(e) + mpint(f) + mpint(k)).hexdigest())
)";
    struct Case {
        const char* digest;
        const char* pyname;
        int min, n, max;
        uint32_t len;
    };
    // Either limit at -1 selects the one-size form.
    const Case cases[] = {
        {"SHA1", "sha1", 1024, 2048, 8192, 20},   {"SHA256", "sha256", 512, 1024, 2048, 32},
        {"SHA256", "sha256", -1, 2048, -1, 32},   {"SHA1", "sha1", -1, 4096, 8192, 20},
        {"SHA256", "sha256", 1024, 3072, -1, 32},
    };
    uint32_t seed = 20;
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::string(tc.digest) + " " + std::to_string(tc.min) + " " + std::to_string(tc.max));
        Common c = common_inputs(seed);
        BnPtr p = number(2048, seed + 1, true), g(BN_new());
        // A small generator makes a one-byte mpint next to the 2048-bit numbers.
        BN_set_word(g.get(), 5);
        BnPtr e = number(2040, seed + 2, false), f = number(2048, seed + 3, true),
              k = number(2048, seed + 4, true);
        uint8_t* hash = nullptr;
        uint32_t hashlen = 0;
        kexgex_hash(crypto_digest(tc.digest), c.vc.c_str(), c.vs.c_str(), c.ic.data(),
                    static_cast<uint32_t>(c.ic.size()), c.is.data(), static_cast<uint32_t>(c.is.size()),
                    c.ks.data(), static_cast<uint32_t>(c.ks.size()), tc.min, tc.n, tc.max, p.get(), g.get(),
                    e.get(), f.get(), k.get(), &hash, &hashlen);
        auto args = common_args(c);
        args.insert(args.end(),
                    {tc.pyname, std::to_string(tc.min), std::to_string(tc.n), std::to_string(tc.max)});
        // The order p, g, e, f, k is the order of hashing as well as of the script's arguments.
        for (const BIGNUM* v : {p.get(), g.get(), e.get(), f.get(), k.get()}) args.push_back("h" + hex(v));
        EXPECT_EQ(hashlen, tc.len);
        EXPECT_EQ(hex(hash, hashlen), pyref::run(script, args));
        seed += 10;
    }
}

// Both public points enter the hash as strings in uncompressed form, the byte 4 followed by X and
// Y: 65 bytes for nistp256, 97 for nistp384 and 133 for nistp521.
TEST_F(KexHashTest, EllipticCurveHashCoversBothUncompressedPoints) {
    // The reference derives the points from the scalars itself.
    const std::string script = kCommonPy + R"(
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import serialization
curve = {'nistp256': ec.SECP256R1(), 'nistp384': ec.SECP384R1(), 'nistp521': ec.SECP521R1()}[rest[0]]
alg = rest[1]
def point(d):
    pub = ec.derive_private_key(d, curve).public_key()
    return pub.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
qc, qs, k = num(rest[2]), num(rest[3]), num(rest[4])
print(hashlib.new(alg, head + string(point(qc)) + string(point(qs)) + mpint(k)).hexdigest())
)";
    struct Case {
        const char* method;
        const char* curve;
        int nid;
        const char* pyname;
        uint32_t len;
    };
    const Case cases[] = {
        {"ecdh-sha2-nistp256", "nistp256", NID_X9_62_prime256v1, "sha256", 32},
        {"ecdh-sha2-nistp384", "nistp384", NID_secp384r1, "sha384", 48},
        {"ecdh-sha2-nistp521", "nistp521", NID_secp521r1, "sha512", 64},
    };
    uint32_t seed = 100;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.method);
        ASSERT_EQ(kex_ecdh_name_to_nid(tc.method), tc.nid);
        const EVP_MD* md = kex_ecdh_name_to_evpmd(tc.method);
        ASSERT_EQ(static_cast<uint32_t>(EVP_MD_get_size(md)), tc.len);
        EC_GROUP* group = EC_GROUP_new_by_curve_name(tc.nid);
        // 128 and 160 bits are well below the order of even the smallest curve here, so both
        // scalars are valid private keys for the Python side too.
        BnPtr dc = number(128, seed, true), ds = number(160, seed + 1, false);
        EC_POINT* qc = EC_POINT_new(group);
        EC_POINT* qs = EC_POINT_new(group);
        // The scalar in this position multiplies the group's generator; the null arguments leave
        // out the optional second product.
        ASSERT_EQ(EC_POINT_mul(group, qc, dc.get(), nullptr, nullptr, nullptr), 1);
        ASSERT_EQ(EC_POINT_mul(group, qs, ds.get(), nullptr, nullptr, nullptr), 1);
        // K is an arbitrary number, not the secret these two points would give, because the hash
        // function takes it as it is.
        BnPtr k = number(256, seed + 2, true);
        Common c = common_inputs(seed);
        uint8_t* hash = nullptr;
        uint32_t hashlen = 0;
        kex_ecdh_hash(md, group, c.vc.c_str(), c.vs.c_str(), c.ic.data(), static_cast<uint32_t>(c.ic.size()),
                      c.is.data(), static_cast<uint32_t>(c.is.size()), c.ks.data(),
                      static_cast<uint32_t>(c.ks.size()), qc, qs, k.get(), &hash, &hashlen);
        auto args = common_args(c);
        args.insert(args.end(),
                    {tc.curve, tc.pyname, "h" + hex(dc.get()), "h" + hex(ds.get()), "h" + hex(k.get())});
        EXPECT_EQ(hashlen, tc.len);
        EXPECT_EQ(hex(hash, hashlen), pyref::run(script, args));
        EC_POINT_free(qc);
        EC_POINT_free(qs);
        EC_GROUP_free(group);
        seed += 10;
    }
}

// The curve is looked up from what follows the tenth character. An unknown or empty curve name
// gives -1, but a name too short to hold the prefix is fatal, as is an unsupported curve when the
// digest is asked for.
TEST_F(KexHashTest, CurveNamesAfterThePrefix) {
    EXPECT_EQ(kex_ecdh_name_to_nid("ecdh-sha2-nistp256"), NID_X9_62_prime256v1);
    EXPECT_EQ(kex_ecdh_name_to_nid("ecdh-sha2-nistp521"), NID_secp521r1);
    EXPECT_EQ(kex_ecdh_name_to_nid("ecdh-sha2-nistp999"), -1);
    EXPECT_EQ(kex_ecdh_name_to_nid("ecdh-sha2-"), -1);
    // Only the first ten characters are the prefix; they are not checked.
    EXPECT_EQ(kex_ecdh_name_to_nid("xxxxxxxxxxnistp384"), NID_secp384r1);
    EXPECT_EXIT(kex_ecdh_name_to_nid("ecdh"), ::testing::ExitedWithCode(255),
                "kex_ecdh_name_to_nid: kexname too short \"ecdh\"");
    EXPECT_EXIT(kex_ecdh_name_to_evpmd("ecdh-sha2-brainpool"), ::testing::ExitedWithCode(255),
                "kex_ecdh_name_to_evpmd: unsupported ECDH curve \"ecdh-sha2-brainpool\"");
}

// The returned pointer refers to storage that the next call reuses, so a caller must copy a hash
// it wants to keep and must not free it.
TEST_F(KexHashTest, EachCallOverwritesTheFunctionsBuffer) {
    Common c = common_inputs(7);
    BnPtr e = number(512, 1, true), f = number(512, 2, true), k1 = number(512, 3, true),
          k2 = number(512, 4, true);
    uint8_t *h1 = nullptr, *h2 = nullptr;
    uint32_t l1 = 0, l2 = 0;
    // The lengths count, not the sizes of the vectors: only the first 10 bytes of each blob are
    // hashed.
    kex_dh_hash(c.vc.c_str(), c.vs.c_str(), c.ic.data(), 10, c.is.data(), 10, c.ks.data(), 10, e.get(),
                f.get(), k1.get(), &h1, &l1);
    // Copied before the second call, which overwrites the bytes h1 points to.
    Bytes first(h1, h1 + l1);
    kex_dh_hash(c.vc.c_str(), c.vs.c_str(), c.ic.data(), 10, c.is.data(), 10, c.ks.data(), 10, e.get(),
                f.get(), k2.get(), &h2, &l2);
    EXPECT_EQ(h1, h2);
    // Only K differs between the calls, so the changed hash also shows that K is covered.
    EXPECT_NE(first, Bytes(h2, h2 + l2));
}

}  // namespace
}  // namespace velk
