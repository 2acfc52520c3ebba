/*
 * Checks RSA encryption, decryption and key assembly against results obtained by other means. One
 * 1024-bit key is generated on first use and shared by the tests, which read its numbers through
 * param() and wrap them in owning pointers. Ciphertexts are opened both by the function under test
 * and by raw_block(), so the padding is seen as well as the payload. Fatal errors are tested in a
 * child process, while ordinary decryption failures are checked through the return value and the
 * captured log.
 */
#include "crypto/rsa.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "crypto/key.h"
#include "support/log.h"
#include "tests/common/log_capture.h"

namespace velk {
namespace {

struct BnFree {
    void operator()(BIGNUM* b) const {
        BN_clear_free(b);
    }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct PkeyFree {
    void operator()(EVP_PKEY* p) const {
        EVP_PKEY_free(p);
    }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The key is built once and kept until the process ends. Callers borrow the pointer, so it must
// not be put in a PkeyPtr.
EVP_PKEY* rsa_key() {
    static KeyRecord* k = key_generate(KEY_RSA1, 1024);
    return k->rsa;
}

// The number handed back belongs to the caller, so it is wrapped at once and freed with the BnPtr.
BnPtr param(const EVP_PKEY* pk, const char* name) {
    return BnPtr(key_pkey_get_bn(pk, name));
}

BnPtr from_hex(const char* hex) {
    // Starting from null makes BN_hex2bn allocate the number itself.
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, hex);
    return BnPtr(b);
}

// The plain PKCS#1 block inside c: c^d mod n, computed without the library's
// padding code.
std::vector<unsigned char> raw_block(const BIGNUM* c, const EVP_PKEY* pk) {
    BnPtr n = param(pk, OSSL_PKEY_PARAM_RSA_N);
    BnPtr d = param(pk, OSSL_PKEY_PARAM_RSA_D);
    BnPtr m(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(m.get(), c, d.get(), n.get(), ctx);
    BN_CTX_free(ctx);
    std::vector<unsigned char> out(static_cast<size_t>(BN_num_bytes(n.get())));
    // Pads on the left to the modulus length. A plain conversion would drop the leading 00 of the
    // block and shift every index the caller checks.
    BN_bn2binpad(m.get(), out.data(), static_cast<int>(out.size()));
    return out;
}

TEST(Rsa1, EncryptDecryptRoundTripWithType2Padding) {
    EVP_PKEY* pk = rsa_key();
    const char* values[] = {
        "01",
        "C0FFEE",
        "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF",
        // The largest payload a 1024-bit modulus carries: 128 - 11 bytes.
        "0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F"
        "303132333435363738393A3B3C3D3E3F404142434445464748494A4B4C4D4E4F505152535455565758595A5B5C5D5E5F"
        "606162636465666768696A6B6C6D6E6F707172737475",
    };
    for (const char* hex : values) {
        SCOPED_TRACE(hex);
        BnPtr in = from_hex(hex);
        BnPtr enc(BN_new());
        BnPtr dec(BN_new());
        rsa_public_encrypt(enc.get(), in.get(), pk);
        std::vector<unsigned char> block = raw_block(enc.get(), pk);
        // The length comes from the number, not the hex text: the third value is written as 32
        // bytes but starts with 00, so plen is 31.
        size_t plen = static_cast<size_t>(BN_num_bytes(in.get()));
        // 00 02, at least 8 non-zero padding bytes, 00, the payload.
        ASSERT_EQ(block[0], 0);
        ASSERT_EQ(block[1], 2);
        // For the 117-byte payload this is 128 - 117 - 1 = 10, which leaves indexes 2 to 9 for
        // exactly 8 padding bytes.
        size_t sep = block.size() - plen - 1;
        EXPECT_GE(sep, 10u);
        EXPECT_EQ(block[sep], 0);
        for (size_t i = 2; i < sep; i++) EXPECT_NE(block[i], 0) << i;
        EXPECT_EQ(rsa_private_decrypt(dec.get(), enc.get(), pk), static_cast<int>(plen));
        EXPECT_EQ(BN_cmp(dec.get(), in.get()), 0);
    }
}

TEST(Rsa1, ExponentCheckBeforeEncrypting) {
    BnPtr n = param(rsa_key(), OSSL_PKEY_PARAM_RSA_N);
    BnPtr in = from_hex("1234");
    // An exponent must be odd and at least 3: 1 fails on size, 2 and 65536 on being even.
    struct {
        unsigned long e;
        bool refused;
    } cases[] = {{1, true}, {65536, true}, {2, true}, {3, false}, {65537, false}};
    for (const auto& c : cases) {
        BnPtr e(BN_new());
        BN_set_word(e.get(), c.e);
        PkeyPtr pub(key_rsa_pkey_new(n.get(), e.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
        ASSERT_NE(pub, nullptr);
        BnPtr out(BN_new());
        if (c.refused) {
            // The refusal ends the process with code 255, so it runs in a child process and its
            // message is matched as a regular expression.
            EXPECT_EXIT(rsa_public_encrypt(out.get(), in.get(), pub.get()), testing::ExitedWithCode(255),
                        "rsa_public_encrypt\\(\\) exponent too small or not odd")
                << c.e;
        } else {
            rsa_public_encrypt(out.get(), in.get(), pub.get());
            EXPECT_GT(BN_num_bits(out.get()), 0) << c.e;
        }
    }
}

TEST(Rsa1, OversizedPayloadIsFatal) {
    // 128 - 10 bytes no longer fit the padding of a 1024-bit modulus.
    BnPtr in(BN_new());
    // Setting bit 943 alone gives a number exactly 118 bytes long, one more than the 117 that fit.
    BN_set_bit(in.get(), 118 * 8 - 1);
    BnPtr out(BN_new());
    EXPECT_EXIT(rsa_public_encrypt(out.get(), in.get(), rsa_key()), testing::ExitedWithCode(255),
                "rsa_public_encrypt\\(\\) failed");
}

TEST(Rsa1, DecryptingGarbageFailsAndLeavesOutput) {
    EVP_PKEY* pk = rsa_key();
    // The output starts with a known value so that a write during the failed decryption would
    // show.
    BnPtr out = from_hex("ABCDEF");
    BnPtr garbage = from_hex("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
    LogCapture log;
    EXPECT_LT(rsa_private_decrypt(out.get(), garbage.get(), pk), 1);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "rsa_private_decrypt() failed");
    BnPtr same = from_hex("ABCDEF");
    EXPECT_EQ(BN_cmp(out.get(), same.get()), 0);
}

TEST(Rsa1, AdditionalParametersMatchTheLibrary) {
    EVP_PKEY* pk = rsa_key();
    BnPtr d = param(pk, OSSL_PKEY_PARAM_RSA_D);
    BnPtr p = param(pk, OSSL_PKEY_PARAM_RSA_FACTOR1);
    BnPtr q = param(pk, OSSL_PKEY_PARAM_RSA_FACTOR2);
    BnPtr dmp1(BN_new());
    BnPtr dmq1(BN_new());
    rsa_generate_additional_parameters(d.get(), p.get(), q.get(), dmp1.get(), dmq1.get());
    BnPtr want_dmp1 = param(pk, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    BnPtr want_dmq1 = param(pk, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    EXPECT_EQ(BN_cmp(dmp1.get(), want_dmp1.get()), 0);
    EXPECT_EQ(BN_cmp(dmq1.get(), want_dmq1.get()), 0);

    // Small numbers worked by hand: d = 2753, p = 61, q = 53.
    BnPtr sd = from_hex("AC1");
    BnPtr sp = from_hex("3D");
    BnPtr sq = from_hex("35");
    // Reuses the outputs of the large key, so the old values must be fully replaced. The results
    // are 2753 mod 60 = 53 and 2753 mod 52 = 49.
    rsa_generate_additional_parameters(sd.get(), sp.get(), sq.get(), dmp1.get(), dmq1.get());
    EXPECT_EQ(BN_get_word(dmp1.get()), 2753u % 60u);
    EXPECT_EQ(BN_get_word(dmq1.get()), 2753u % 52u);
}

TEST(Rsa1, KeyRebuiltFromProtocol1NumbersDecrypts) {
    EVP_PKEY* pk = rsa_key();
    BnPtr n = param(pk, OSSL_PKEY_PARAM_RSA_N);
    BnPtr e = param(pk, OSSL_PKEY_PARAM_RSA_E);
    BnPtr d = param(pk, OSSL_PKEY_PARAM_RSA_D);
    BnPtr p = param(pk, OSSL_PKEY_PARAM_RSA_FACTOR1);
    BnPtr q = param(pk, OSSL_PKEY_PARAM_RSA_FACTOR2);
    // The coefficient is taken from the library because the call below fills in only the two
    // exponents.
    BnPtr iqmp = param(pk, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    BnPtr dmp1(BN_new());
    BnPtr dmq1(BN_new());
    rsa_generate_additional_parameters(d.get(), p.get(), q.get(), dmp1.get(), dmq1.get());
    PkeyPtr rebuilt(
        key_rsa_pkey_new(n.get(), e.get(), d.get(), p.get(), q.get(), dmp1.get(), dmq1.get(), iqmp.get()));
    ASSERT_NE(rebuilt, nullptr);
    BnPtr in = from_hex("5E55104E4B4559");
    BnPtr enc(BN_new());
    BnPtr dec(BN_new());
    // Encrypting with the original key and decrypting with the rebuilt one shows that both hold
    // the same key pair. The expected result 7 is the payload's byte count.
    rsa_public_encrypt(enc.get(), in.get(), pk);
    EXPECT_EQ(rsa_private_decrypt(dec.get(), enc.get(), rebuilt.get()), 7);
    EXPECT_EQ(BN_cmp(dec.get(), in.get()), 0);
}

}  // namespace
}  // namespace velk
