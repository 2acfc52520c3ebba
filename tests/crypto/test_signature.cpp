/*
 * Exercises signing and verification for RSA, DSA and ECDSA keys, then the range checks on EC
 * points and private scalars. Keys are generated once and shared, and sign() and verify() pass
 * through the type dispatch to the algorithm code. Blob and split() build signature blobs and take
 * them apart, so tests can alter one part and leave the rest valid. Verification results keep
 * three meanings apart: 1 for a match, 0 for a well-formed signature that does not match, and -1
 * for input or a key that is refused. Compatibility variants depend on the global datafellows,
 * which Flags sets for a scope.
 */
#include "crypto/signature.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include "protocol/compat.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/xmalloc.h"
#include "tests/common/log_capture.h"

namespace velk {
namespace {

using Bytes = std::vector<unsigned char>;

struct KeyFree {
    void operator()(KeyRecord* k) const {
        key_free(k);
    }
};
using KeyPtr = std::unique_ptr<KeyRecord, KeyFree>;

// One key of each kind, generated once for the whole binary.
struct Keys {
    KeyPtr rsa, rsa512, dsa, ec256, ec384, ec521;
};
// The initializer runs on the first call only, and the keys live until the process ends. Tests
// share them, so they must change copies and not these records.
const Keys& keys() {
    static Keys* k = [] {
        auto* r = new Keys;
        r->rsa.reset(key_generate(KEY_RSA, 1024));
        // Large enough to sign with but below the verifier's minimum size, for the small-modulus
        // test.
        r->rsa512.reset(key_generate(KEY_RSA, 512));
        r->dsa.reset(key_generate(KEY_DSA, 1024));
        r->ec256.reset(key_generate(KEY_ECDSA, 256));
        r->ec384.reset(key_generate(KEY_ECDSA, 384));
        r->ec521.reset(key_generate(KEY_ECDSA, 521));
        return r;
    }();
    return *k;
}

// A public copy retyped as a certificate key (signing dispatches on type).
KeyPtr as_cert_type(const KeyRecord* k, KeyType type) {
    // The type is changed on a demoted copy, which leaves the shared key as it was. No certificate
    // contents are filled in, so such a key tests only how its type is handled.
    KeyRecord* c = key_demote(k);
    c->type = type;
    return KeyPtr(c);
}

// Sets the global compatibility flags for the lifetime of the object. The destructor writes 0 and
// does not restore the earlier value, so instances must not be nested.
struct Flags {
    explicit Flags(uint32_t f) {
        datafellows = f;
    }
    ~Flags() {
        datafellows = 0;
    }
};

// Signs and copies the result into a vector, then releases the buffer that key_sign allocated. The
// flags in force at the time of the call decide the format.
Bytes sign(const KeyRecord* k, const Bytes& data) {
    unsigned char* sig = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(key_sign(k, &sig, &len, data.data(), static_cast<uint32_t>(data.size())), 0);
    Bytes out(sig, sig + len);
    xfree(sig);
    return out;
}

int verify(const KeyRecord* k, const Bytes& sig, const Bytes& data) {
    return key_verify(k, sig.data(), static_cast<uint32_t>(sig.size()), data.data(),
                      static_cast<uint32_t>(data.size()));
}

// Builds blobs with the wire encodings.
struct Blob {
    ByteBuffer b;
    Blob() {
        buffer_init(&b);
    }
    ~Blob() {
        buffer_free(&b);
    }
    // Writes a length-prefixed string. The text passes through c_str(), so it would end at an
    // embedded zero byte. Each writer returns the Blob so that calls can be chained.
    Blob& str(const std::string& s) {
        buffer_put_cstring(&b, s.c_str());
        return *this;
    }
    Blob& bytes(const Bytes& v) {
        buffer_put_string(&b, v.data(), static_cast<uint32_t>(v.size()));
        return *this;
    }
    // Appends without a length prefix, which is how tests add stray bytes after a complete field.
    Blob& raw(const Bytes& v) {
        buffer_append(&b, v.data(), static_cast<uint32_t>(v.size()));
        return *this;
    }
    Blob& mpint(const BIGNUM* n) {
        buffer_put_bignum2(&b, n);
        return *this;
    }
    // Returns a copy, so the bytes stay usable after the Blob and its buffer are gone.
    Bytes get() const {
        auto* p = static_cast<const unsigned char*>(buffer_ptr(&b));
        return Bytes(p, p + buffer_len(&b));
    }
};

// Splits an outer signature blob into its name and value.
void split(const Bytes& sig, std::string* name, Bytes* value) {
    ByteBuffer b;
    buffer_init(&b);
    buffer_append(&b, sig.data(), static_cast<uint32_t>(sig.size()));
    // Both reads return allocated copies, which are released below once their contents have been
    // stored.
    char* n = buffer_get_cstring(&b, nullptr);
    uint32_t len = 0;
    auto* v = static_cast<unsigned char*>(buffer_get_string(&b, &len));
    // A well-formed outer blob holds these two strings and nothing after them.
    EXPECT_EQ(buffer_len(&b), 0u);
    *name = n;
    value->assign(v, v + len);
    xfree(n);
    xfree(v);
    buffer_free(&b);
}

const Bytes kData = {'e', 'x', 'c', 'h', 'a', 'n', 'g', 'e', ' ', 'h', 'a', 's', 'h'};

TEST(Signature, RoundTripEveryKindAndVariant) {
    const Keys& k = keys();
    KeyPtr rsa_cert = as_cert_type(k.rsa.get(), KEY_RSA_CERT);
    KeyPtr rsa_v00 = as_cert_type(k.rsa.get(), KEY_RSA_CERT_V00);
    KeyPtr dsa_cert = as_cert_type(k.dsa.get(), KEY_DSA_CERT);
    KeyPtr ec_cert = as_cert_type(k.ec384.get(), KEY_ECDSA_CERT);
    KeyPtr rsa_pub(key_from_private(k.rsa.get()));
    KeyPtr dsa_pub(key_from_private(k.dsa.get()));
    KeyPtr ec_pub(key_from_private(k.ec521.get()));
    // Signers hold the private key, and most checkers are public or certificate-typed copies. The
    // fixed lengths are the 128 bytes of a 1024-bit modulus and two 20-byte numbers for DSA. An
    // ECDSA value holds two variable-length integers, so its size is not fixed.
    struct {
        const KeyRecord* signer;
        const KeyRecord* checker;
        uint32_t flags;
        const char* name;  // null: bare value
        size_t value_len;  // 0: not fixed
    } cases[] = {
        {k.rsa.get(), rsa_pub.get(), 0, "ssh-rsa", 128},
        {k.rsa.get(), rsa_pub.get(), VELK_BUG_RSA_MD5, "ssh-rsa", 128},
        {k.rsa.get(), rsa_cert.get(), 0, "ssh-rsa", 128},
        {k.rsa.get(), rsa_v00.get(), 0, "ssh-rsa", 128},
        {k.dsa.get(), dsa_pub.get(), 0, "ssh-dss", 40},
        {k.dsa.get(), dsa_cert.get(), 0, "ssh-dss", 40},
        {k.dsa.get(), dsa_pub.get(), VELK_BUG_DSA_RAWSIG, nullptr, 40},
        {k.ec256.get(), k.ec256.get(), 0, "ecdsa-sha2-nistp256", 0},
        {k.ec384.get(), ec_cert.get(), 0, "ecdsa-sha2-nistp384", 0},
        {k.ec521.get(), ec_pub.get(), 0, "ecdsa-sha2-nistp521", 0},
        // The flags touch RSA and DSA only.
        {k.ec256.get(), k.ec256.get(), VELK_BUG_RSA_MD5 | VELK_BUG_DSA_RAWSIG, "ecdsa-sha2-nistp256", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(key_type(c.checker)) + " flags " + std::to_string(c.flags));
        // Must cover the verification as well as the signing, since both sides read the flags.
        Flags f(c.flags);
        Bytes sig = sign(c.signer, kData);
        if (c.name == nullptr) {
            EXPECT_EQ(sig.size(), c.value_len);
        } else {
            std::string name;
            Bytes value;
            split(sig, &name, &value);
            EXPECT_EQ(name, c.name);
            if (c.value_len != 0) {
                EXPECT_EQ(value.size(), c.value_len);
            }
        }
        EXPECT_EQ(verify(c.checker, sig, kData), 1);
        Bytes other = kData;
        // One changed bit in the message must give 0 and not -1, because the signature itself
        // still parses.
        other[0] ^= 1;
        EXPECT_EQ(verify(c.checker, sig, other), 0);
        Bytes bad = sig;
        // Changes the last byte of the value and leaves the name and lengths intact, so the
        // failure comes from the signature check and not from parsing.
        bad.back() ^= 0x40;
        EXPECT_EQ(verify(c.checker, bad, kData), 0);
    }
}

TEST(Signature, SignerAndVerifierOfDifferentVariantsDisagree) {
    const Keys& k = keys();
    Bytes sha1_sig = sign(k.rsa.get(), kData);
    {
        Flags f(VELK_BUG_RSA_MD5);
        LogCapture log;
        // The verifier now expects an MD5 digest but recovers a SHA-1 one. The blob is well
        // formed, so the result is 0.
        EXPECT_EQ(verify(k.rsa.get(), sha1_sig, kData), 0);
        // A SHA-1 DigestInfo is 15 + 20 bytes, an MD5 one 18 + 16.
        EXPECT_TRUE(log.has("bad decrypted len: 35 != 16 + 18")) << log.all();
        EXPECT_TRUE(log.has("velk_rsa_verify: signature incorrect"));
    }
    Bytes dsa_blob = sign(k.dsa.get(), kData);
    {
        Flags f(VELK_BUG_DSA_RAWSIG);
        LogCapture log;
        // In raw mode the whole blob is taken as the bare value. Its 4 + 7 + 4 + 40 = 55 bytes
        // cannot be one, so this is an error and not a mismatch.
        EXPECT_EQ(verify(k.dsa.get(), dsa_blob, kData), -1);
        EXPECT_TRUE(log.has("bad sigbloblen 55 != SIGBLOB_LEN")) << log.all();
    }
    Bytes raw;
    {
        Flags f(VELK_BUG_DSA_RAWSIG);
        raw = sign(k.dsa.get(), kData);
    }
    // The bare value is the last 40 bytes of the typed blob's layout.
    Blob typed;
    // The flags are back to 0 here. Adding the name and length around the bare value is enough to
    // make it verify as an ordinary blob.
    typed.str("ssh-dss").bytes(raw);
    EXPECT_EQ(verify(k.dsa.get(), typed.get(), kData), 1);
}

TEST(Signature, DispatchRefusals) {
    const Keys& k = keys();
    LogCapture log;
    // An empty signature is refused without a message. The log is checked at once, before the
    // later refusals add lines to it.
    EXPECT_EQ(key_verify(k.rsa.get(), kData.data(), 0, kData.data(), 3), -1);
    EXPECT_TRUE(log.lines.empty()) << log.all();

    KeyPtr rsa1(key_demote(k.rsa.get()));
    rsa1->type = KEY_RSA1;
    unsigned char* sig = nullptr;
    // The length pointer may be null because the key type is refused before any output is written.
    // The untouched sig shows that there is nothing to free.
    EXPECT_EQ(key_sign(rsa1.get(), &sig, nullptr, kData.data(), 3), -1);
    EXPECT_EQ(sig, nullptr);
    EXPECT_TRUE(log.has("key_sign: invalid key type 0"));
    KeyPtr unspec(key_new(KEY_UNSPEC));
    EXPECT_EQ(key_verify(unspec.get(), kData.data(), 3, kData.data(), 3), -1);
    EXPECT_TRUE(log.has("key_verify: invalid key type 9"));
}

TEST(Signature, AlgorithmFunctionsRefuseOtherKeys) {
    const Keys& k = keys();
    // Has the right type but no key material, so a check of the type alone would let it through.
    KeyPtr empty_rsa(key_new(KEY_RSA));
    using Signer = int (*)(const KeyRecord*, unsigned char**, uint32_t*, const unsigned char*, uint32_t);
    using Verifier =
        int (*)(const KeyRecord*, const unsigned char*, uint32_t, const unsigned char*, uint32_t);
    struct {
        Signer s;
        Verifier v;
        const KeyRecord* key;
        const char* sign_msg;
        const char* verify_msg;
    } cases[] = {
        {velk_rsa_sign, velk_rsa_verify, k.dsa.get(), "velk_rsa_sign: no RSA key",
         "velk_rsa_verify: no RSA key"},
        {velk_rsa_sign, velk_rsa_verify, empty_rsa.get(), "velk_rsa_sign: no RSA key",
         "velk_rsa_verify: no RSA key"},
        {velk_rsa_sign, velk_rsa_verify, nullptr, "velk_rsa_sign: no RSA key", "velk_rsa_verify: no RSA key"},
        {velk_dss_sign, velk_dss_verify, k.ec256.get(), "velk_dss_sign: no DSA key",
         "velk_dss_verify: no DSA key"},
        {velk_ecdsa_sign, velk_ecdsa_verify, k.rsa.get(), "velk_ecdsa_sign: no ECDSA key",
         "velk_ecdsa_verify: no ECDSA key"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // Null output pointers are enough here, since the key is expected to be refused before
        // they are used. The function name in each message shows which check answered.
        EXPECT_EQ(c.s(c.key, nullptr, nullptr, kData.data(), 3), -1);
        EXPECT_EQ(c.v(c.key, kData.data(), 3, kData.data(), 3), -1);
        EXPECT_TRUE(log.has(c.sign_msg)) << log.all();
        EXPECT_TRUE(log.has(c.verify_msg)) << log.all();
    }
}

// Signs varying data until the signature's value starts with a zero byte.
Bytes sign_until_leading_zero(const KeyRecord* k, size_t value_offset, Bytes* data) {
    // The counter is appended low byte first, so i = 300 adds 2C 01 and no message repeats. A zero
    // first byte turns up about once in 256 signatures or more often, so running out of tries is
    // very unlikely. The data that was signed goes back through the pointer, as the caller needs
    // it to verify.
    for (int i = 0; i < 20000; i++) {
        *data = kData;
        data->push_back(static_cast<unsigned char>(i));
        data->push_back(static_cast<unsigned char>(i >> 8));
        Bytes sig = sign(k, *data);
        if (sig[value_offset] == 0) return sig;
    }
    ADD_FAILURE() << "no signature with a leading zero byte";
    return {};
}

TEST(Signature, RsaValueShorterThanModulusIsPaddedLongerRefused) {
    const Keys& k = keys();
    Bytes data;
    // name string (4 + 7), value length (4), then the value.
    Bytes sig = sign_until_leading_zero(k.rsa.get(), 15, &data);
    ASSERT_FALSE(sig.empty());
    std::string name;
    Bytes value;
    split(sig, &name, &value);
    ASSERT_EQ(value.size(), 128u);

    // Dropping the leading zero leaves the same number in 127 bytes. The verifier must pad it back
    // to the modulus length and accept it.
    Bytes shorter(value.begin() + 1, value.end());
    Blob b1;
    b1.str("ssh-rsa").bytes(shorter);
    {
        LogCapture log;
        EXPECT_EQ(verify(k.rsa.get(), b1.get(), data), 1);
        EXPECT_TRUE(log.has("velk_rsa_verify: add padding: modlen 128 > len 127")) << log.all();
    }
    Bytes longer = value;
    // An extra zero in front does not change the number either, but 129 bytes exceed the modulus
    // length and must be refused before any RSA work.
    longer.insert(longer.begin(), 0);
    Blob b2;
    b2.str("ssh-rsa").bytes(longer);
    {
        LogCapture log;
        EXPECT_EQ(verify(k.rsa.get(), b2.get(), data), -1);
        EXPECT_TRUE(log.has("velk_rsa_verify: len 129 > modlen 128")) << log.all();
    }
}

TEST(Signature, DsaValueKeepsFixedWidthWithShortR) {
    const Keys& k = keys();
    Bytes data;
    // Offset 15 is the first byte of r, after the 4 + 7 byte name and the 4-byte length. A short r
    // must keep its leading zero, or s would no longer start at byte 20 of the value.
    Bytes sig = sign_until_leading_zero(k.dsa.get(), 15, &data);
    // Also stops the test when the search found nothing and returned an empty vector.
    ASSERT_EQ(sig.size(), 4u + 7 + 4 + 40);
    EXPECT_EQ(verify(k.dsa.get(), sig, data), 1);
}

TEST(Signature, RsaSmallModulusNeverVerifies) {
    const Keys& k = keys();
    // Signing has no such size limit, so the signature is genuine and only the modulus size can
    // cause the refusal.
    Bytes sig = sign(k.rsa512.get(), kData);
    LogCapture log;
    EXPECT_EQ(verify(k.rsa512.get(), sig, kData), -1);
    EXPECT_TRUE(log.has("velk_rsa_verify: RSA modulus too small: 512 < minimum 768 bits")) << log.all();
}

TEST(Signature, MalformedBlobsAreErrors) {
    const Keys& k = keys();
    Bytes rsa_sig = sign(k.rsa.get(), kData);
    Bytes dsa_sig = sign(k.dsa.get(), kData);
    Bytes ec_sig = sign(k.ec256.get(), kData);
    std::string name;
    Bytes rsa_val, dsa_val, ec_val;
    split(rsa_sig, &name, &rsa_val);
    split(dsa_sig, &name, &dsa_val);
    split(ec_sig, &name, &ec_val);

    BIGNUM* one = BN_new();
    BN_one(one);
    Blob ec_inner_extra;
    // Two valid integers followed by one stray byte, all inside the inner string, so the outer
    // blob still parses cleanly.
    ec_inner_extra.raw(ec_val).raw({0});
    Blob ec_inner_short;
    // Holds a single integer, so reading the second one fails.
    ec_inner_short.mpint(one);
    BN_free(one);

    // The tail lies outside both strings, which makes it leftover data in the outer blob.
    auto blob = [](const std::string& n, const Bytes& v, const Bytes& tail = {}) {
        Blob b;
        b.str(n).bytes(v).raw(tail);
        return b.get();
    };
    Bytes truncated = rsa_sig;
    // The value's length field still says 128 while only 123 bytes follow, so the read runs past
    // the end.
    truncated.resize(truncated.size() - 5);
    struct {
        const KeyRecord* key;
        Bytes sig;
        const char* msg;
    } cases[] = {
        {k.rsa.get(), blob("ssh-dss", rsa_val), "velk_rsa_verify: cannot handle type ssh-dss"},
        {k.rsa.get(), blob("ssh-rsa", rsa_val, {1, 2, 3}), "velk_rsa_verify: remaining bytes in signature 3"},
        {k.rsa.get(), truncated, "velk_rsa_verify: cannot parse signature"},
        {k.rsa.get(), Bytes{0, 0, 0}, "velk_rsa_verify: cannot parse signature"},
        {k.dsa.get(), blob("ssh-rsa", dsa_val), "velk_dss_verify: cannot handle type ssh-rsa"},
        {k.dsa.get(), blob("ssh-dss", dsa_val, {9}), "velk_dss_verify: remaining bytes in signature 1"},
        {k.dsa.get(), blob("ssh-dss", Bytes(dsa_val.begin(), dsa_val.end() - 1)),
         "bad sigbloblen 39 != SIGBLOB_LEN"},
        {k.ec256.get(), blob("ecdsa-sha2-nistp384", ec_val),
         "velk_ecdsa_verify: cannot handle type ecdsa-sha2-nistp384"},
        {k.ec256.get(), blob("ecdsa-sha2-nistp256", ec_val, {7, 7}),
         "velk_ecdsa_verify: remaining bytes in signature 2"},
        {k.ec256.get(), blob("ecdsa-sha2-nistp256", ec_inner_extra.get()),
         "velk_ecdsa_verify: remaining bytes in inner sigblob"},
        {k.ec256.get(), blob("ecdsa-sha2-nistp256", ec_inner_short.get()),
         "velk_ecdsa_verify: cannot parse inner sigblob"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(verify(c.key, c.sig, kData), -1) << c.msg;
        EXPECT_TRUE(log.has(c.msg)) << log.all();
    }
    {
        Flags f(VELK_BUG_DSA_RAWSIG);
        LogCapture log;
        // One byte over the fixed 40, so the length alone must cause the refusal, whatever the
        // bytes are.
        Bytes raw41(41, 1);
        EXPECT_EQ(verify(k.dsa.get(), raw41, kData), -1);
        EXPECT_TRUE(log.has("bad sigbloblen 41 != SIGBLOB_LEN")) << log.all();
    }
}

// Signs the given bytes with bare PKCS#1 v1.5 type-1 padding.
Bytes raw_pkcs1_sign(EVP_PKEY* pkey, const Bytes& payload) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
    // No digest is set on the context, so the library pads the payload as given and adds no prefix
    // of its own. That lets the caller sign deliberately malformed digest blocks.
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    Bytes out(static_cast<size_t>(EVP_PKEY_get_size(pkey)));
    // Passed in as the buffer's capacity and set by the call to the number of bytes written.
    size_t len = out.size();
    EXPECT_EQ(EVP_PKEY_sign(ctx, out.data(), &len, payload.data(), payload.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    out.resize(len);
    return out;
}

TEST(Signature, Pkcs1DigestCheck) {
    const Keys& k = keys();
    EVP_PKEY* rsa = k.rsa->rsa;
    Bytes digest(20, 0x5a);
    const Bytes sha1_prefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                               0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    Bytes good = sha1_prefix;
    good.insert(good.end(), digest.begin(), digest.end());
    Bytes bad_oid = good;
    // Changes one bit within the 15-byte prefix. The total length and the digest stay right, so
    // only the prefix comparison can fail.
    bad_oid[10] ^= 1;
    Bytes sig_good = raw_pkcs1_sign(rsa, good);
    Bytes sig_bad_oid = raw_pkcs1_sign(rsa, bad_oid);
    // Leaves 15 + 19 = 34 bytes where 35 are expected.
    Bytes sig_short_payload = raw_pkcs1_sign(rsa, Bytes(good.begin(), good.end() - 1));
    Bytes other_digest(20, 0xa5);
    Bytes garbage(128, 0x01);

    // Each failing row breaks one condition and keeps the others valid, so its message identifies
    // the check that fired. The SHA-256 row is refused without a message.
    struct {
        int nid;
        const Bytes* hash;
        const Bytes* sig;
        uint32_t siglen;  // 0: the signature's size
        int expect;
        const char* msg;  // null: nothing logged
    } cases[] = {
        {NID_sha1, &digest, &sig_good, 0, 1, nullptr},
        {NID_sha256, &digest, &sig_good, 0, 0, nullptr},
        {NID_md5, &digest, &sig_good, 0, 0, "bad hashlen"},
        {NID_sha1, &digest, &sig_good, 129, 0, "bad siglen"},
        {NID_sha1, &other_digest, &sig_good, 0, 0, "hash mismatch"},
        {NID_sha1, &digest, &sig_bad_oid, 0, 0, "oid mismatch"},
        {NID_sha1, &digest, &sig_short_payload, 0, 0, "bad decrypted len: 34 != 20 + 15"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Bytes sig = *c.sig;
        uint32_t siglen = c.siglen != 0 ? c.siglen : static_cast<uint32_t>(sig.size());
        // Grows the copy to the claimed length, so that the 129-byte case never points past the
        // end of the buffer.
        sig.resize(std::max<size_t>(sig.size(), siglen));
        EXPECT_EQ(rsa_pkcs1_verify_digest(c.nid, c.hash->data(), static_cast<uint32_t>(c.hash->size()),
                                          sig.data(), siglen, rsa),
                  c.expect);
        if (c.msg == nullptr) {
            EXPECT_TRUE(log.lines.empty()) << log.all();
        } else {
            EXPECT_TRUE(log.has(c.msg)) << log.all();
        }
    }
    {
        LogCapture log;
        // A length of 0 means "use the real size" in the table, so a truly empty signature needs
        // its own call.
        EXPECT_EQ(rsa_pkcs1_verify_digest(NID_sha1, digest.data(), 20, sig_good.data(), 0, rsa), 0);
        EXPECT_TRUE(log.has("bad siglen"));
    }
    {
        LogCapture log;
        EXPECT_EQ(rsa_pkcs1_verify_digest(NID_sha1, digest.data(), 20, garbage.data(), 128, rsa), 0);
        ASSERT_FALSE(log.lines.empty());
        // Only the start of the line is compared, because the rest is the library's own error
        // text.
        EXPECT_EQ(log.lines[0].rfind("RSA_public_decrypt failed: ", 0), 0u) << log.all();
    }
}

// EC points and scalars.

struct GroupFree {
    void operator()(EC_GROUP* g) const {
        EC_GROUP_free(g);
    }
};
struct PointFree {
    void operator()(EC_POINT* p) const {
        EC_POINT_free(p);
    }
};
// Shares its name with a deleter in test_rsa.cpp that has a different body. The unnamed namespaces
// keep the two types apart.
struct BnFree {
    void operator()(BIGNUM* b) const {
        BN_free(b);
    }
};
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using BigPtr = std::unique_ptr<BIGNUM, BnFree>;

// The first curve point whose x is start, start + 1, ...
PointPtr point_with_x_from(const EC_GROUP* g, const BIGNUM* start) {
    BigPtr x(BN_dup(start));
    PointPtr p(EC_POINT_new(g));
    // About half of the x values have a matching point on the curve, and setting the compressed
    // form fails for the others. 200 tries are therefore ample. On failure the result is null.
    for (int i = 0; i < 200; i++) {
        if (EC_POINT_set_compressed_coordinates(g, p.get(), x.get(), 0, nullptr) == 1) return p;
        BN_add_word(x.get(), 1);
    }
    ADD_FAILURE() << "no point found";
    return nullptr;
}

TEST(EcChecks, PublicPoints) {
    GroupPtr g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    BigPtr order(BN_new());
    EC_GROUP_get_order(g.get(), order.get(), nullptr);
    BigPtr small(BN_new());
    BN_set_word(small.get(), 1);
    // The order of this curve is smaller than its field prime, so points with x at or above order
    // - 1 exist and the search can find one.
    BigPtr near_order(BN_dup(order.get()));
    BN_sub_word(near_order.get(), 1);

    PointPtr infinity(EC_POINT_new(g.get()));
    EC_POINT_set_to_infinity(g.get(), infinity.get());
    PointPtr small_x = point_with_x_from(g.get(), small.get());
    PointPtr big_x = point_with_x_from(g.get(), near_order.get());
    PointPtr generator(EC_POINT_dup(EC_GROUP_get0_generator(g.get()), g.get()));
    BigPtr x(BN_new());
    EC_POINT_get_affine_coordinates(g.get(), small_x.get(), x.get(), nullptr, nullptr);
    // The search may step past the first x, so the expected bit count is taken from the point
    // found. Half of the 256-bit order gives the 128.
    std::string small_msg = "key_ec_validate_public: public key x coordinate too small: bits(x) = " +
                            std::to_string(BN_num_bits(x.get())) + ", bits(order)/2 = 128";

    struct {
        const EC_POINT* point;
        int expect;
        std::string msg;
    } cases[] = {
        {generator.get(), 0, ""},
        {infinity.get(), -1, "key_ec_validate_public: received degenerate public key (infinity)"},
        {small_x.get(), -1, small_msg},
        {big_x.get(), -1, "key_ec_validate_public: public key x coordinate >= group order - 1"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(key_ec_validate_public(g.get(), c.point), c.expect) << c.msg;
        if (c.msg.empty()) {
            EXPECT_TRUE(log.lines.empty()) << log.all();
        } else {
            EXPECT_TRUE(log.has(c.msg)) << log.all();
        }
    }
    // The generated keys' points pass.
    for (const KeyRecord* k : {keys().ec256.get(), keys().ec384.get(), keys().ec521.get()}) {
        // Each point is checked against the group of its own curve, looked up from the key's nid.
        GroupPtr kg(EC_GROUP_new_by_curve_name(k->ecdsa_nid));
        PointPtr q(key_ec_get_public_point(k->ecdsa, kg.get()));
        EXPECT_EQ(key_ec_validate_public(kg.get(), q.get()), 0);
    }
}

TEST(EcChecks, BinaryFieldGroupIsRefused) {
    GroupPtr g(EC_GROUP_new_by_curve_name(NID_sect163k1));
    // Some builds of OpenSSL leave out binary curves, and the lookup then returns null.
    if (!g) GTEST_SKIP() << "no binary curves in this library";
    LogCapture log;
    EXPECT_EQ(key_ec_validate_public(g.get(), EC_GROUP_get0_generator(g.get())), -1);
    EXPECT_TRUE(log.has("key_ec_validate_public: group is not a prime field")) << log.all();
}

TEST(EcChecks, PrivateScalars) {
    GroupPtr g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    BigPtr order(BN_new());
    EC_GROUP_get_order(g.get(), order.get(), nullptr);
    BigPtr n_minus_1(BN_dup(order.get()));
    BN_sub_word(n_minus_1.get(), 1);
    BigPtr n_minus_2(BN_dup(order.get()));
    BN_sub_word(n_minus_2.get(), 2);
    BigPtr five(BN_new());
    BN_set_word(five.get(), 5);
    // The upper limit excludes order - 1, which makes order - 2 the largest accepted scalar. Five
    // is binary 101, hence the 3 bits in its message, far below half the order's 128.
    struct {
        const BIGNUM* priv;
        int expect;
        const char* msg;
    } cases[] = {
        {n_minus_2.get(), 0, nullptr},
        {n_minus_1.get(), -1, "key_ec_validate_private: private key >= group order - 1"},
        {five.get(), -1, "key_ec_validate_private: private key too small: bits(y) = 3, bits(order)/2 = 128"},
    };
    for (const auto& c : cases) {
        EVP_PKEY* pk = key_ec_pkey_new(NID_X9_62_prime256v1, nullptr, c.priv);
        ASSERT_NE(pk, nullptr);
        // Created after the key is built, so it captures only what the validation logs.
        LogCapture log;
        EXPECT_EQ(key_ec_validate_private(pk), c.expect);
        if (c.msg != nullptr) {
            EXPECT_TRUE(log.has(c.msg)) << log.all();
        }
        EVP_PKEY_free(pk);
    }
    EXPECT_EQ(key_ec_validate_private(keys().ec521->ecdsa), 0);
}

}  // namespace
}  // namespace velk
