/*
 * Pins down the key record code from creation to text. Shared keys, generated once, are turned
 * into blobs and lines and read back, and the results are compared with key_equal. Tables of cases
 * cover the name, curve and type mappings and the refusals, where the exact log message shows
 * which check fired. Tests that read messages use the KeyTest fixture, which collects them; those
 * where the program ends use EXPECT_EXIT, which runs the call in a child process and matches what
 * it prints, with exit code 255. Records made inside a test are released with key_free, while the
 * shared ones stay alive.
 */
#include "crypto/key.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include "support/bufaux.h"
#include "support/config.h"
#include "support/log.h"
#include "support/xmalloc.h"
#include "tests/common/log_capture.h"

namespace velk {
namespace {

// Records every log line of the test at any level.
class KeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_init("test", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_AUTH, 1);
        set_log_handler(collect, &logs);
    }
    void TearDown() override {
        log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_AUTH, 1);
    }
    // Looks for a whole message; tests that loop over cases clear logs first, so an earlier case
    // cannot satisfy the check.
    bool logged(const std::string& text) const {
        for (const auto& c : logs)
            if (c.text == text) return true;
        return false;
    }
    bool logged_at(LogLevel level) const {
        for (const auto& c : logs)
            if (c.level == level) return true;
        return false;
    }
    std::vector<Captured> logs;
};

// Keys generated once for the whole file; DSA parameter generation is slow.
struct Keys {
    KeyRecord* rsa = key_generate(KEY_RSA, 1024);
    // Same type and size as rsa, so a comparison of the two can fail only on the numbers.
    KeyRecord* rsa2 = key_generate(KEY_RSA, 1024);
    KeyRecord* dsa = key_generate(KEY_DSA, 1024);
    KeyRecord* ec256 = key_generate(KEY_ECDSA, 256);
    KeyRecord* ec384 = key_generate(KEY_ECDSA, 384);
    KeyRecord* ec521 = key_generate(KEY_ECDSA, 521);
};

const Keys& keys() {
    static Keys k;
    return k;
}

// Returns the wire form of k, or an empty vector when the key cannot be encoded, since the length
// is then 0.
std::vector<unsigned char> blob_of(const KeyRecord* k) {
    unsigned char* blob = nullptr;
    uint32_t len = key_to_blob(k, &blob, nullptr);
    std::vector<unsigned char> v(blob, blob + len);
    if (blob != nullptr) xfree(blob);
    return v;
}

std::vector<unsigned char> bytes_of(ByteBuffer* b) {
    auto* p = static_cast<unsigned char*>(buffer_ptr(b));
    return std::vector<unsigned char>(p, p + buffer_len(b));
}

// Returns what key_write puts out and, if asked, its return value, so a refusal shows as an empty
// string with result 0. The stream is closed before the text is read, because only then are out
// and len final.
std::string text_of(const KeyRecord* k, int* result = nullptr) {
    char* out = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&out, &len);
    int r = key_write(k, f);
    fclose(f);
    if (result != nullptr) *result = r;
    std::string s(out, len);
    free(out);  // allocated by the C library's memory stream
    return s;
}

// --- creation ---

TEST_F(KeyTest, NewRecordsByType) {
    // The types are consecutive numbers from KEY_RSA1, 0, to KEY_UNSPEC, 9, so one loop covers
    // them. The five certificate types lie in one range, 4 to 8, and only these get a certificate
    // part.
    for (int t = KEY_RSA1; t <= KEY_UNSPEC; t++) {
        KeyRecord* k = key_new(static_cast<KeyType>(t));
        EXPECT_EQ(k->type, t);
        EXPECT_EQ(k->flags, 0u);
        EXPECT_EQ(k->ecdsa_nid, -1);
        EXPECT_EQ(k->rsa, nullptr);
        EXPECT_EQ(k->dsa, nullptr);
        EXPECT_EQ(k->ecdsa, nullptr);
        EXPECT_EQ(k->cert != nullptr, t >= KEY_RSA_CERT && t <= KEY_DSA_CERT_V00) << t;
        if (k->cert != nullptr) {
            EXPECT_EQ(buffer_len(&k->cert->certblob), 0u);
            EXPECT_EQ(k->cert->key_id, nullptr);
            EXPECT_EQ(k->cert->signature_key, nullptr);
            EXPECT_EQ(k->cert->nprincipals, 0u);
        }
        key_free(k);
    }
    KeyRecord* k = key_new(KEY_UNSPEC);
    EXPECT_EQ(key_size(k), 0u);
    EXPECT_STREQ(key_type(k), "unknown");
    key_free(k);
}

TEST(KeyDeath, NewAndFreeRefuseBadTypes) {
    // 10 is the first value past KEY_UNSPEC and -1 the last before KEY_RSA1, so both ends of the
    // range are tested.
    EXPECT_EXIT(key_new(static_cast<KeyType>(10)), ::testing::ExitedWithCode(255),
                "key_new: bad key type 10");
    EXPECT_EXIT(key_new(static_cast<KeyType>(-1)), ::testing::ExitedWithCode(255),
                "key_new: bad key type -1");
    EXPECT_EXIT(key_free(nullptr), ::testing::ExitedWithCode(255), "key_free: key is NULL");
    // The record is valid when created and spoilt afterwards, as key_new would refuse the type
    // itself.
    EXPECT_EXIT(
        {
            KeyRecord* k = key_new(KEY_RSA);
            k->type = static_cast<KeyType>(11);
            key_free(k);
        },
        ::testing::ExitedWithCode(255), "key_free: bad key type 11");
}

// --- names ---

TEST(KeyNames, ProtocolNamesOfTypes) {
    // A name depends on the nid only for ECDSA types: the DSA row passes a curve number and still
    // gets ssh-dss. An ECDSA type with a curve outside the three supported ones, or a type outside
    // the list, gives velk-unknown, as do KEY_RSA1 and KEY_UNSPEC, which have no protocol name.
    struct {
        int type;
        int nid;
        const char* name;
    } cases[] = {
        {KEY_RSA, -1, "ssh-rsa"},
        {KEY_DSA, 415, "ssh-dss"},
        {KEY_ECDSA, NID_X9_62_prime256v1, "ecdsa-sha2-nistp256"},
        {KEY_ECDSA, NID_secp384r1, "ecdsa-sha2-nistp384"},
        {KEY_ECDSA, NID_secp521r1, "ecdsa-sha2-nistp521"},
        {KEY_ECDSA, NID_secp256k1, "velk-unknown"},
        {KEY_ECDSA, -1, "velk-unknown"},
        {KEY_RSA_CERT, -1, "ssh-rsa-cert-v01" VELK_AT},
        {KEY_DSA_CERT, -1, "ssh-dss-cert-v01" VELK_AT},
        {KEY_ECDSA_CERT, NID_X9_62_prime256v1, "ecdsa-sha2-nistp256-cert-v01" VELK_AT},
        {KEY_ECDSA_CERT, NID_secp384r1, "ecdsa-sha2-nistp384-cert-v01" VELK_AT},
        {KEY_ECDSA_CERT, NID_secp521r1, "ecdsa-sha2-nistp521-cert-v01" VELK_AT},
        {KEY_ECDSA_CERT, 12345, "velk-unknown"},
        {KEY_RSA_CERT_V00, -1, "ssh-rsa-cert-v00" VELK_AT},
        {KEY_DSA_CERT_V00, -1, "ssh-dss-cert-v00" VELK_AT},
        {KEY_RSA1, -1, "velk-unknown"},
        {KEY_UNSPEC, -1, "velk-unknown"},
        {42, -1, "velk-unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(key_velk_name_of_type(c.type, c.nid), c.name) << c.type << "/" << c.nid;
        // Every protocol name reads back as its own type and curve.
        if (strcmp(c.name, "velk-unknown") != 0) {
            EXPECT_EQ(key_type_from_name(c.name), c.type) << c.name;
            // Only ECDSA names, plain or certified, carry a curve, so others are not asked for
            // one.
            if (key_type_plain(c.type) == KEY_ECDSA) {
                EXPECT_EQ(key_ecdsa_nid_from_name(c.name), c.nid);
            }
        }
    }
}

TEST_F(KeyTest, TypesFromNames) {
    // Names must match in full, in case and including the suffix of a certificate name. The short
    // forms rsa1, rsa, dsa and ecdsa are accepted as types, but ecdsa says nothing about a curve
    // and so gives nid -1.
    struct {
        const char* name;
        int type;
        int nid;
    } cases[] = {
        {"rsa1", KEY_RSA1, -1},
        {"rsa", KEY_RSA, -1},
        {"dsa", KEY_DSA, -1},
        {"ecdsa", KEY_ECDSA, -1},
        {"ssh-rsa", KEY_RSA, -1},
        {"ssh-dss", KEY_DSA, -1},
        {"ecdsa-sha2-nistp384", KEY_ECDSA, NID_secp384r1},
        {"ecdsa-sha2-nistp521-cert-v01" VELK_AT, KEY_ECDSA_CERT, NID_secp521r1},
        {"SSH-RSA", KEY_UNSPEC, -1},
        {"ssh-rsa-cert-v01@", KEY_UNSPEC, -1},
        {"ssh-rsa-cert-v01", KEY_UNSPEC, -1},
        {"ssh-ed25519", KEY_UNSPEC, -1},
        {"", KEY_UNSPEC, -1},
    };
    for (const auto& c : cases) {
        logs.clear();
        EXPECT_EQ(key_type_from_name(c.name), c.type) << c.name;
        EXPECT_EQ(logged("key_type_from_name: unknown key type '" + std::string(c.name) + "'"),
                  c.type == KEY_UNSPEC)
            << c.name;
        // The two lookups are judged apart: ssh-rsa is a known type, yet the curve lookup logs it
        // as non-ECDSA.
        logs.clear();
        EXPECT_EQ(key_ecdsa_nid_from_name(c.name), c.nid) << c.name;
        EXPECT_EQ(logged("key_ecdsa_nid_from_name: unknown/non-ECDSA key type '" + std::string(c.name) + "'"),
                  c.nid == -1);
    }
}

TEST_F(KeyTest, NameListsValidity) {
    // A list is refused when it is null or empty, or when a name before the first empty element is
    // unknown or is rsa1. In ssh-rsa,,rsa1 only ssh-rsa is looked at, and in ,rsa1 nothing is, so
    // both count as valid.
    struct {
        const char* list;
        int valid;
    } cases[] = {
        {nullptr, 0},         {"", 0},
        {"ssh-rsa", 1},       {"ssh-rsa,ssh-dss,ecdsa-sha2-nistp256,ssh-rsa-cert-v01" VELK_AT, 1},
        {"ssh-rsa,rsa1", 0},  {"ssh-rsa,bogus", 0},
        {"ssh-rsa,,rsa1", 1},  // the scan ends at the empty element
        {",rsa1", 1},         {"rsa", 1},
    };
    for (const auto& c : cases) {
        logs.clear();
        EXPECT_EQ(key_names_valid2(c.list), c.valid) << (c.list ? c.list : "(null)");
        if (c.valid) {
            EXPECT_TRUE(logged(std::string("key names ok: [") + c.list + "]"));
        }
    }
}

TEST(KeyNames, DisplayNamesAndCertTypes) {
    // Indexed by the type number, so the entries must stay in the order of KeyType.
    const char* expect[] = {"RSA1",     "RSA",        "DSA",          "ECDSA",        "RSA-CERT",
                            "DSA-CERT", "ECDSA-CERT", "RSA-CERT-V00", "DSA-CERT-V00", "unknown"};
    for (int t = KEY_RSA1; t <= KEY_UNSPEC; t++) {
        KeyRecord* k = key_new(static_cast<KeyType>(t));
        EXPECT_STREQ(key_type(k), expect[t]);
        key_free(k);
    }
    KeyRecord* c = key_new(KEY_RSA_CERT);
    const struct {
        uint32_t type;
        const char* name;
    } certs[] = {{1, "user"}, {2, "host"}, {0, "unknown"}, {3, "unknown"}};
    for (const auto& ct : certs) {
        c->cert->type = ct.type;
        EXPECT_STREQ(key_cert_type(c), ct.name);
    }
    key_free(c);
}

TEST(KeyNames, TypePredicates) {
    // Plain maps a certificate type to the type of the key inside it, and only the V00 types are
    // legacy.
    struct {
        int type;
        int plain;
        int cert;
        int legacy;
    } cases[] = {
        {KEY_RSA1, KEY_RSA1, 0, 0},        {KEY_RSA, KEY_RSA, 0, 0},
        {KEY_DSA, KEY_DSA, 0, 0},          {KEY_ECDSA, KEY_ECDSA, 0, 0},
        {KEY_RSA_CERT, KEY_RSA, 1, 0},     {KEY_DSA_CERT, KEY_DSA, 1, 0},
        {KEY_ECDSA_CERT, KEY_ECDSA, 1, 0}, {KEY_RSA_CERT_V00, KEY_RSA, 1, 1},
        {KEY_DSA_CERT_V00, KEY_DSA, 1, 1}, {KEY_UNSPEC, KEY_UNSPEC, 0, 0},
    };
    for (const auto& c : cases) {
        KeyRecord* k = key_new(static_cast<KeyType>(c.type));
        EXPECT_EQ(key_type_plain(c.type), c.plain);
        EXPECT_EQ(key_is_cert(k), c.cert);
        EXPECT_EQ(key_cert_is_legacy(k), c.legacy);
        key_free(k);
    }
    // An unknown number comes back unchanged instead of ending the program, and a null record
    // counts as no certificate.
    EXPECT_EQ(key_type_plain(77), 77);
    EXPECT_EQ(key_is_cert(nullptr), 0);
}

// --- curves ---

TEST_F(KeyTest, CurveFunctions) {
    struct {
        int nid;
        const char* name;
        uint32_t bits;
        const EVP_MD* md;
    } cases[] = {
        {NID_X9_62_prime256v1, "nistp256", 256, EVP_sha256()},
        {NID_secp384r1, "nistp384", 384, EVP_sha384()},
        {NID_secp521r1, "nistp521", 521, EVP_sha512()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(key_curve_name_to_nid(c.name), c.nid);
        EXPECT_STREQ(key_curve_nid_to_name(c.nid), c.name);
        EXPECT_EQ(key_curve_nid_to_bits(c.nid), c.bits);
        EXPECT_EQ(key_ecdsa_bits_to_nid(static_cast<int>(c.bits)), c.nid);
        // Compared by digest type, not by pointer, since two EVP_MD handles for one digest need
        // not be the same object.
        EXPECT_EQ(EVP_MD_get_type(key_ec_nid_to_evpmd(c.nid)), EVP_MD_get_type(c.md));
    }
    EXPECT_EQ(key_ecdsa_bits_to_nid(224), -1);
    EXPECT_EQ(key_curve_name_to_nid("nistp224"), -1);
    EXPECT_TRUE(logged("key_curve_name_to_nid: unsupported EC curve name \"nistp224\""));
    std::string long_name(150, 'z');
    EXPECT_EQ(key_curve_name_to_nid(long_name.c_str()), -1);
    // The message keeps only the first 100 characters of the name, which bounds what an overlong
    // name puts in the log.
    EXPECT_TRUE(logged("key_curve_name_to_nid: unsupported EC curve name \"" + std::string(100, 'z') + "\""));
    EXPECT_EQ(key_curve_nid_to_bits(NID_secp256k1), 0u);
    // 714 is OpenSSL's number for secp256k1, a curve it knows and this code does not accept.
    EXPECT_TRUE(logged("key_curve_nid_to_bits: unsupported EC curve nid 714"));
    EXPECT_EQ(key_curve_nid_to_name(NID_secp256k1), nullptr);
    EXPECT_TRUE(logged("key_curve_nid_to_name: unsupported EC curve nid 714"));
}

TEST(KeyDeath, DigestOfUnknownCurve) {
    // Unlike the other curve lookups, which return -1, 0 or null, this one ends the program, so
    // callers must pass a supported nid.
    EXPECT_EXIT(key_ec_nid_to_evpmd(714), ::testing::ExitedWithCode(255),
                "key_ec_nid_to_evpmd: invalid nid 714");
}

// A key file may describe its curve by explicit parameters; the curve is
// recognised and the key moved onto the named group.
TEST_F(KeyTest, CurveOfExplicitParameterKey) {
    EVP_PKEY* named = nullptr;
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_secp384r1), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_ec_param_enc(ctx, 0 /* explicit */), 1);
        ASSERT_EQ(EVP_PKEY_generate(ctx, &named), 1);
        EVP_PKEY_CTX_free(ctx);
    }
    // Round trip through PEM with explicit parameters, as a file would hold it.
    BIO* bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio, named, nullptr, nullptr, 0, nullptr, nullptr), 1);
    EVP_PKEY* loaded = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(loaded, nullptr);
    // Yields an empty string if the key has no such parameter, so a failed query cannot pass for
    // either encoding.
    auto encoding = [](const EVP_PKEY* p) {
        char text[64] = "";
        EVP_PKEY_get_utf8_string_param(p, OSSL_PKEY_PARAM_EC_ENCODING, text, sizeof(text), nullptr);
        return std::string(text);
    };
    // Without this the test could pass on a key that was loaded as a named one and prove nothing.
    ASSERT_EQ(encoding(loaded), "explicit");
    EVP_PKEY* before = loaded;
    // Takes the address of the handle because it may replace the key. before is kept for its
    // address only and must not be used as a key after this call, and the test frees just the
    // handle left in loaded.
    EXPECT_EQ(key_ecdsa_key_to_nid(&loaded), NID_secp384r1);
    EXPECT_NE(loaded, before);
    EXPECT_EQ(encoding(loaded), "named_curve");
    char gname[64];
    ASSERT_EQ(
        EVP_PKEY_get_utf8_string_param(loaded, OSSL_PKEY_PARAM_GROUP_NAME, gname, sizeof(gname), nullptr), 1);
    EXPECT_STREQ(gname, "secp384r1");
    // The move must not change the key itself: the public numbers still equal the original, and
    // the private part is still there.
    EXPECT_EQ(EVP_PKEY_eq(loaded, named), 1);
    EXPECT_EQ(key_pkey_has_private(loaded), 1);
    EXPECT_TRUE(logged("key_ecdsa_key_to_nid: nid = 715"));
    // A named key answers at once and stays as it is.
    before = loaded;
    EXPECT_EQ(key_ecdsa_key_to_nid(&loaded), NID_secp384r1);
    EXPECT_EQ(loaded, before);
    EVP_PKEY_free(loaded);
    EVP_PKEY_free(named);
}

// --- generation ---

TEST(KeyGenerate, EveryGeneratedType) {
    struct {
        KeyType type;
        uint32_t bits;
        int nid;
    } cases[] = {
        {KEY_RSA1, 1024, -1},
        {KEY_RSA, 1024, -1},
        {KEY_ECDSA, 256, NID_X9_62_prime256v1},
        {KEY_ECDSA, 384, NID_secp384r1},
        {KEY_ECDSA, 521, NID_secp521r1},
    };
    for (const auto& c : cases) {
        KeyRecord* k = key_generate(c.type, c.bits);
        EXPECT_EQ(k->type, c.type);
        EXPECT_EQ(key_size(k), c.bits);
        EXPECT_EQ(k->ecdsa_nid, c.nid);
        EXPECT_EQ(k->cert, nullptr);
        // RSA1 and RSA keys share the rsa slot, so this branch serves both; the other rows are
        // ECDSA.
        if (k->rsa != nullptr) {
            BIGNUM* e = key_pkey_get_bn(k->rsa, OSSL_PKEY_PARAM_RSA_E);
            EXPECT_TRUE(BN_is_word(e, 65537));
            BN_free(e);
            EXPECT_EQ(key_pkey_has_private(k->rsa), 1);
        } else {
            ASSERT_NE(k->ecdsa, nullptr);
            EXPECT_EQ(key_pkey_has_private(k->ecdsa), 1);
        }
        key_free(k);
    }
    // DSA: parameters of the size asked, with the 160-bit q the signature
    // format needs.
    const KeyRecord* dsa = keys().dsa;
    EXPECT_EQ(dsa->type, KEY_DSA);
    EXPECT_EQ(key_size(dsa), 1024u);
    BIGNUM* q = key_pkey_get_bn(dsa->dsa, OSSL_PKEY_PARAM_FFC_Q);
    EXPECT_EQ(BN_num_bits(q), 160);
    BN_free(q);
    EXPECT_EQ(key_pkey_has_private(dsa->dsa), 1);
}

TEST(KeyDeath, GenerateRefusals) {
    // Certificate types are refused because a certificate is made from a plain key, not generated.
    // 300 bits is no supported curve size, and 16 bits is below what OpenSSL will generate, so
    // that last failure comes from the library.
    EXPECT_EXIT(key_generate(KEY_ECDSA, 300), ::testing::ExitedWithCode(255),
                "ecdsa_generate_private_key: invalid key length");
    EXPECT_EXIT(key_generate(KEY_ECDSA_CERT, 256), ::testing::ExitedWithCode(255),
                "key_generate: cert keys cannot be generated directly");
    EXPECT_EXIT(key_generate(KEY_RSA_CERT, 2048), ::testing::ExitedWithCode(255),
                "key_generate: cert keys cannot be generated directly");
    EXPECT_EXIT(key_generate(KEY_UNSPEC, 2048), ::testing::ExitedWithCode(255),
                "key_generate: unknown type 9");
    EXPECT_EXIT(key_generate(KEY_RSA, 16), ::testing::ExitedWithCode(255),
                "rsa_generate_private_key: key generation failed.");
}

// --- copies and comparison ---

TEST(KeyCopy, PublicCopiesKeepNumbersAndDropPrivate) {
    const KeyRecord* all[] = {keys().rsa, keys().dsa, keys().ec256, keys().ec521};
    for (const KeyRecord* k : all) {
        // A demoted key keeps the flag, a public copy does not.
        KeyRecord flagged = *k;
        // A struct copy shares the key handles with the shared key, so flagged may be read but
        // must not go to key_free.
        flagged.flags = KEY_FLAG_ON_TOKEN;
        KeyRecord* demoted = key_demote(&flagged);
        KeyRecord* pub = key_from_private(&flagged);
        EXPECT_EQ(demoted->flags, KEY_FLAG_ON_TOKEN);
        EXPECT_EQ(pub->flags, 0u);
        for (const KeyRecord* c : {demoted, pub}) {
            EXPECT_EQ(c->type, k->type);
            EXPECT_EQ(c->ecdsa_nid, k->ecdsa_nid);
            EXPECT_EQ(key_equal(c, k), 1) << key_type(k);
            EXPECT_EQ(blob_of(c), blob_of(k));
            EVP_PKEY* pk = c->rsa ? c->rsa : c->dsa ? c->dsa : c->ecdsa;
            ASSERT_NE(pk, nullptr);
            EXPECT_EQ(key_pkey_has_private(pk), 0) << key_type(k);
        }
        key_free(pub);
        key_free(demoted);
    }
}

TEST(KeyDeath, CopiesRefuseUnspecified) {
    KeyRecord* k = key_new(KEY_UNSPEC);
    EXPECT_EXIT(key_from_private(k), ::testing::ExitedWithCode(255), "key_from_private: unknown type 9");
    EXPECT_EXIT(key_demote(k), ::testing::ExitedWithCode(255), "key_demote: bad key type 9");
    EXPECT_EXIT(key_equal_public(k, k), ::testing::ExitedWithCode(255), "key_equal: bad key type 9");
    key_free(k);
}

TEST(KeyCompare, EqualAndEqualPublic) {
    const Keys& K = keys();
    // The same numbers as a protocol-1 key: a different plain type.
    KeyRecord* rsa1 = key_new(KEY_RSA1);
    KeyRecord* pub = key_from_private(K.rsa);
    // The numbers move over, and pub gets the empty slot back. So rsa1 has the numbers of K.rsa
    // under another type, and pub is an RSA record with no numbers; both must compare unequal to
    // K.rsa. Each record still owns what it holds, so both can be freed.
    std::swap(rsa1->rsa, pub->rsa);
    // Both functions agree on all of these rows, and a null record equals nothing, not even
    // another null.
    struct {
        const KeyRecord* a;
        const KeyRecord* b;
        int equal;
        int equal_public;
    } cases[] = {
        {K.rsa, K.rsa, 1, 1},     {K.rsa, pub, 0, 0},       {K.rsa, K.rsa2, 0, 0},    {K.rsa, rsa1, 0, 0},
        {K.ec256, K.ec384, 0, 0}, {K.ec256, K.ec256, 1, 1}, {K.dsa, K.dsa, 1, 1},     {K.rsa, K.dsa, 0, 0},
        {K.rsa, nullptr, 0, 0},   {nullptr, K.rsa, 0, 0},   {nullptr, nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(key_equal(c.a, c.b), c.equal);
        EXPECT_EQ(key_equal_public(c.a, c.b), c.equal_public);
    }
    key_free(pub);
    key_free(rsa1);
}

TEST(KeyCompare, CertBlobsEqual) {
    ByteBuffer a, b;
    buffer_init(&a);
    buffer_init(&b);
    // Here two nulls do count as equal, unlike in key_equal, but null and an empty buffer do not.
    EXPECT_EQ(key_cert_blobs_equal(nullptr, nullptr), 1);
    EXPECT_EQ(key_cert_blobs_equal(&a, nullptr), 0);
    EXPECT_EQ(key_cert_blobs_equal(nullptr, &a), 0);
    EXPECT_EQ(key_cert_blobs_equal(&a, &b), 1);
    buffer_append(&a, "abc", 3);
    EXPECT_EQ(key_cert_blobs_equal(&a, &b), 0);
    buffer_append(&b, "abd", 3);
    EXPECT_EQ(key_cert_blobs_equal(&a, &b), 0);
    // Drops the d and puts a c in its place, so the contents become equal without a new buffer.
    buffer_consume_end(&b, 1);
    buffer_append(&b, "c", 1);
    EXPECT_EQ(key_cert_blobs_equal(&a, &b), 1);
    buffer_free(&a);
    buffer_free(&b);
}

// --- blobs ---

TEST_F(KeyTest, BlobsRoundTripForEveryPlainType) {
    const KeyRecord* all[] = {keys().rsa, keys().dsa, keys().ec256, keys().ec384, keys().ec521};
    for (const KeyRecord* k : all) {
        std::vector<unsigned char> blob = blob_of(k);
        ASSERT_FALSE(blob.empty());
        uint32_t len = 0;
        // With no place for the blob the call only reports the length, both as its result and
        // through len.
        EXPECT_EQ(key_to_blob(k, nullptr, &len), blob.size());
        EXPECT_EQ(len, blob.size());
        KeyRecord* back = key_from_blob(blob.data(), static_cast<uint32_t>(blob.size()));
        ASSERT_NE(back, nullptr) << key_type(k);
        EXPECT_EQ(key_equal(back, k), 1);
        EXPECT_EQ(back->ecdsa_nid, k->ecdsa_nid);
        key_free(back);
    }
    EXPECT_FALSE(logged_at(SYSLOG_LEVEL_ERROR));
}

// The layouts built field by field with the wire encoders.
TEST(KeyBlob, LayoutsFieldByField) {
    const Keys& K = keys();
    ByteBuffer b;
    buffer_init(&b);
    // Expected bytes are built from the raw numbers, so a mistake made alike in encoder and
    // decoder, which a round trip would miss, shows here. For ssh-rsa the exponent comes before
    // the modulus.
    BIGNUM* e = key_pkey_get_bn(K.rsa->rsa, OSSL_PKEY_PARAM_RSA_E);
    BIGNUM* n = key_pkey_get_bn(K.rsa->rsa, OSSL_PKEY_PARAM_RSA_N);
    buffer_put_cstring(&b, "ssh-rsa");
    buffer_put_bignum2(&b, e);
    buffer_put_bignum2(&b, n);
    EXPECT_EQ(blob_of(K.rsa), bytes_of(&b));
    BN_free(e);
    BN_free(n);

    buffer_clear(&b);
    buffer_put_cstring(&b, "ssh-dss");
    // The order p, q, g, y is part of the format; the last name stands for y, the public value.
    for (const char* p :
         {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PUB_KEY}) {
        BIGNUM* v = key_pkey_get_bn(K.dsa->dsa, p);
        buffer_put_bignum2(&b, v);
        BN_free(v);
    }
    EXPECT_EQ(blob_of(K.dsa), bytes_of(&b));

    buffer_clear(&b);
    unsigned char point[200];
    size_t plen = 0;
    ASSERT_EQ(
        EVP_PKEY_get_octet_string_param(K.ec384->ecdsa, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &plen),
        1);
    EXPECT_EQ(point[0], 0x04);
    // An uncompressed point is one byte 0x04 and two coordinates of 48 bytes for a 384-bit curve:
    // 1 + 2 * 48 = 97.
    EXPECT_EQ(plen, 97u);
    buffer_put_cstring(&b, "ecdsa-sha2-nistp384");
    buffer_put_cstring(&b, "nistp384");
    buffer_put_string(&b, point, static_cast<uint32_t>(plen));
    EXPECT_EQ(blob_of(K.ec384), bytes_of(&b));
    buffer_free(&b);
}

TEST_F(KeyTest, BlobDecodingRefusals) {
    const Keys& K = keys();
    std::vector<unsigned char> rsa = blob_of(K.rsa);
    std::vector<unsigned char> ec = blob_of(K.ec256);
    unsigned char point[200];
    size_t plen = 0;
    ASSERT_EQ(
        EVP_PKEY_get_octet_string_param(K.ec256->ecdsa, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &plen),
        1);

    // Runs fill on a fresh buffer and returns its bytes, so each row can spell out its blob field
    // by field.
    auto build = [](auto fill) {
        ByteBuffer b;
        buffer_init(&b);
        fill(&b);
        std::vector<unsigned char> v = bytes_of(&b);
        buffer_free(&b);
        return v;
    };
    // An unknown name is not a refusal: it gives a record of type KEY_UNSPEC, with a message only
    // if bytes follow. A known type with missing or bad fields gives null. Leftover bytes are
    // logged but do not spoil the key, as the first row shows with 3 extra bytes.
    struct Case {
        const char* what;
        std::vector<unsigned char> blob;
        int type;  // -1: refused
        const char* log;
    };
    std::vector<unsigned char> rsa_plus3 = rsa;
    rsa_plus3.insert(rsa_plus3.end(), {1, 2, 3});
    std::vector<unsigned char> bad_point(point, point + plen);
    bad_point[plen - 1] ^= 1;  // no longer on the curve
    Case cases[] = {
        {"trailing bytes", rsa_plus3, KEY_RSA, "key_from_blob: remaining bytes in key blob 3"},
        {"unknown name", build([](ByteBuffer* b) { buffer_put_cstring(b, "ssh-foo"); }), KEY_UNSPEC, nullptr},
        {"unknown name and more", build([](ByteBuffer* b) {
             buffer_put_cstring(b, "ssh-foo");
             buffer_put_int(b, 7);
         }),
         KEY_UNSPEC, "key_from_blob: remaining bytes in key blob 4"},
        {"curve mismatch", build([&](ByteBuffer* b) {
             buffer_put_cstring(b, "ecdsa-sha2-nistp256");
             buffer_put_cstring(b, "nistp384");
             buffer_put_string(b, point, static_cast<uint32_t>(plen));
         }),
         -1, "key_from_blob: ecdsa curve doesn't match type"},
        {"short ecdsa name", build([&](ByteBuffer* b) {
             // The bare name passes as a type but fixes no curve, so even a valid curve name
             // cannot match it.
             buffer_put_cstring(b, "ecdsa");
             buffer_put_cstring(b, "nistp256");
             buffer_put_string(b, point, static_cast<uint32_t>(plen));
         }),
         -1, "key_from_blob: ecdsa curve doesn't match type"},
        {"short ecdsa name, unknown curve", build([&](ByteBuffer* b) {
             // Both lookups give -1 here, for the type name and for the curve, so comparing the
             // two numbers alone would let this through.
             buffer_put_cstring(b, "ecdsa");
             buffer_put_cstring(b, "nistp999");
             buffer_put_string(b, point, static_cast<uint32_t>(plen));
         }),
         -1, "key_from_blob: ecdsa curve doesn't match type"},
        {"rsa1", build([](ByteBuffer* b) { buffer_put_cstring(b, "rsa1"); }), -1,
         "key_from_blob: cannot handle type rsa1"},
        {"empty", {}, -1, "key_from_blob: can't read key type"},
        {"rsa without n", build([](ByteBuffer* b) {
             buffer_put_cstring(b, "ssh-rsa");
             buffer_put_string(b, "\x01\x00\x01", 3);
         }),
         -1, "key_from_blob: can't read rsa key"},
        {"dsa without y", build([](ByteBuffer* b) {
             buffer_put_cstring(b, "ssh-dss");
             // Three numbers fill p, q and g; the fourth, y, is missing.
             for (int i = 0; i < 3; i++) buffer_put_string(b, "\x05", 1);
         }),
         -1, "key_from_blob: can't read dsa key"},
        {"ecdsa without curve", build([](ByteBuffer* b) { buffer_put_cstring(b, "ecdsa-sha2-nistp256"); }),
         -1, "key_from_blob: can't read ecdsa curve"},
        {"ecdsa point off the curve", build([&](ByteBuffer* b) {
             buffer_put_cstring(b, "ecdsa-sha2-nistp256");
             buffer_put_cstring(b, "nistp256");
             buffer_put_string(b, bad_point.data(), static_cast<uint32_t>(bad_point.size()));
         }),
         -1, "key_from_blob: can't read ecdsa key point"},
        {"ecdsa without point", build([&](ByteBuffer* b) {
             buffer_put_cstring(b, "ecdsa-sha2-nistp256");
             buffer_put_cstring(b, "nistp256");
         }),
         -1, "key_from_blob: can't read ecdsa key point"},
    };
    for (const auto& c : cases) {
        logs.clear();
        KeyRecord* k = key_from_blob(c.blob.data(), static_cast<uint32_t>(c.blob.size()));
        if (c.type == -1) {
            EXPECT_EQ(k, nullptr) << c.what;
        } else {
            ASSERT_NE(k, nullptr) << c.what;
            EXPECT_EQ(k->type, c.type) << c.what;
            key_free(k);
        }
        if (c.log != nullptr)
            EXPECT_TRUE(logged(c.log)) << c.what;
        else
            EXPECT_FALSE(logged_at(SYSLOG_LEVEL_ERROR)) << c.what;
    }
}

// Every cut of a valid blob is refused without ending the program.
TEST_F(KeyTest, TruncatedBlobsAreRefused) {
    for (const KeyRecord* k : {keys().rsa, keys().dsa, keys().ec256}) {
        std::vector<unsigned char> blob = blob_of(k);
        // The full length is left out, as that one decodes. Length 0 and cuts at a field boundary
        // are included, so a missing field and a half one both have to give null.
        for (size_t len = 0; len < blob.size(); len++)
            EXPECT_EQ(key_from_blob(blob.data(), static_cast<uint32_t>(len)), nullptr)
                << key_type(k) << " " << len;
    }
}

TEST_F(KeyTest, EncodingRefusals) {
    EXPECT_EQ(key_to_blob(nullptr, nullptr, nullptr), 0u);
    EXPECT_TRUE(logged("key_to_blob: key == NULL"));
    KeyRecord* rsa1 = key_generate(KEY_RSA1, 1024);
    unsigned char* blob = reinterpret_cast<unsigned char*>(1);
    EXPECT_EQ(key_to_blob(rsa1, &blob, nullptr), 0u);
    EXPECT_TRUE(logged("key_to_blob: unsupported key type 0"));
    key_free(rsa1);
    // The type is one that can be encoded, but the record has no numbers.
    KeyRecord* empty = key_new(KEY_RSA);
    EXPECT_EQ(key_to_blob(empty, nullptr, nullptr), 0u);
    key_free(empty);
}

// --- text ---

TEST_F(KeyTest, TextRoundTripForEveryType) {
    KeyRecord* rsa1 = key_generate(KEY_RSA1, 1024);
    const KeyRecord* all[] = {keys().rsa, keys().dsa, keys().ec256, keys().ec384, keys().ec521, rsa1};
    for (const KeyRecord* k : all) {
        int r = 0;
        std::string text = text_of(k, &r);
        EXPECT_EQ(r, 1);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.find('\n'), std::string::npos);
        std::string line = text + " comment here";
        char* cp = line.data();
        // Protocol-1 text has no type name, so the record must already say KEY_RSA1; the other
        // lines name their type, and KEY_UNSPEC lets key_read take it from there.
        KeyRecord* back = key_new(k->type == KEY_RSA1 ? KEY_RSA1 : KEY_UNSPEC);
        ASSERT_EQ(key_read(back, &cp), 1) << text;
        // Reading stops right behind the key, with the blank still there for the caller to skip.
        EXPECT_STREQ(cp, " comment here");
        EXPECT_EQ(key_equal(back, k), 1) << text;
        key_free(back);
    }
    // Protocol-1 text: bits, e and n in decimal.
    BIGNUM* n = key_pkey_get_bn(rsa1->rsa, OSSL_PKEY_PARAM_RSA_N);
    char* dec = BN_bn2dec(n);
    EXPECT_EQ(text_of(rsa1), std::string("1024 65537 ") + dec);
    OPENSSL_free(dec);
    BN_free(n);
    key_free(rsa1);
}

TEST_F(KeyTest, ReadIntoTypedRecordAndReplaceNumbers) {
    std::string rsa_text = text_of(keys().rsa);
    // A typed record takes only its own type and gets its numbers replaced.
    KeyRecord* k = key_from_private(keys().rsa2);
    std::string line = rsa_text;
    char* cp = line.data();
    ASSERT_EQ(key_read(k, &cp), 1);
    EXPECT_EQ(*cp, '\0');
    EXPECT_EQ(key_equal(k, keys().rsa), 1);
    key_free(k);
    // Blanks between the name and the base64 word are skipped.
    line = "ssh-rsa   \t" + rsa_text.substr(8) + "\tx";
    // substr(8) drops the seven characters of ssh-rsa and the space, leaving the base64 word.
    cp = line.data();
    k = key_new(KEY_UNSPEC);
    EXPECT_EQ(key_read(k, &cp), 1);
    EXPECT_STREQ(cp, "\tx");
    key_free(k);
}

TEST_F(KeyTest, ReadRefusals) {
    std::string rsa = text_of(keys().rsa);
    std::string b64 = rsa.substr(8);
    std::string ec256 = text_of(keys().ec256);
    std::string ec_b64 = ec256.substr(ec256.find(' ') + 1);
    std::string dsa = text_of(keys().dsa);
    // With a tab in place of the space, the outcome depends on the rest of the line: with no space
    // at all the whitespace is missing, but with a comment the first space comes after the base64
    // word, and everything before it is taken as the type name, which fits none. In the last rows
    // 12345 needs 14 bits, since 8192 <= 12345 < 16384, so a claim of 1023 is refused, as are 0, a
    // leading blank and a missing or non-numeric field.
    struct {
        KeyType record;
        std::string line;
        const char* log;
    } cases[] = {
        {KEY_DSA, rsa, "key_read: type mismatch"},
        {KEY_UNSPEC, "ssh-rsa\t" + b64, "key_read: missing whitespace"},
        {KEY_UNSPEC, "ssh-rsa\t" + b64 + " comment", "key_read: missing keytype"},
        {KEY_UNSPEC, "ecdsa " + ec_b64, "key_read: invalid curve"},
        {KEY_UNSPEC, "ssh-rsa ", "key_read: short string"},
        {KEY_UNSPEC, "ssh-rsa !!!!", "key_read: uudecode !!!! failed"},
        {KEY_UNSPEC, "ssh-rsa AAAA", "key_read: key_from_blob AAAA failed"},
        {KEY_UNSPEC, "ssh-dss " + b64, "key_read: type mismatch: encoding error"},
        {KEY_UNSPEC, "ecdsa-sha2-nistp384 " + ec_b64, "key_read: type mismatch: EC curve mismatch"},
        {KEY_RSA1, "1023 65537 12345", "key_read: claimed key size 1023 does not match actual 14"},
        {KEY_RSA1, " 14 65537 12345", nullptr},
        {KEY_RSA1, "0 65537 12345", nullptr},
        {KEY_RSA1, "14 65537", nullptr},
        {KEY_RSA1, "14 x 12345", nullptr},
    };
    for (const auto& c : cases) {
        logs.clear();
        KeyRecord* k = key_new(c.record);
        std::string line = c.line;
        char* cp = line.data();
        EXPECT_EQ(key_read(k, &cp), -1) << c.line;
        // The position is not moved either, so a caller can try to read the same text another way.
        EXPECT_EQ(cp, line.data()) << c.line;
        // A failed read leaves the record as it was.
        EXPECT_EQ(k->type, c.record);
        EXPECT_EQ(k->rsa, nullptr);
        if (c.log != nullptr) {
            EXPECT_TRUE(logged(c.log)) << c.line;
        }
        key_free(k);
    }
}

TEST(KeyDeath, ReadRefusesBadRecordType) {
    // Here the record itself is invalid, which ends the program, unlike bad text, which returns
    // -1.
    EXPECT_EXIT(
        {
            KeyRecord bad{};
            bad.type = static_cast<KeyType>(10);
            char text[] = "ssh-rsa AAAA";
            char* cp = text;
            key_read(&bad, &cp);
        },
        ::testing::ExitedWithCode(255), "key_read: bad key type: 10");
}

TEST_F(KeyTest, ReadProtocolOneKey) {
    std::string line = "14 65537 12345 a comment";
    char* cp = line.data();
    KeyRecord* k = key_new(KEY_RSA1);
    ASSERT_EQ(key_read(k, &cp), 1);
    EXPECT_STREQ(cp, " a comment");
    // The size is that of the modulus 12345, which must equal the claimed 14.
    EXPECT_EQ(key_size(k), 14u);
    EXPECT_EQ(text_of(k), "14 65537 12345");
    key_free(k);
}

TEST_F(KeyTest, WriteRefusals) {
    // Starts at 1 so that a 0 can only come from key_write.
    int r = 1;
    KeyRecord* k = key_new(KEY_UNSPEC);
    EXPECT_EQ(text_of(k, &r), "");
    EXPECT_EQ(r, 0);
    key_free(k);
    k = key_new(KEY_ECDSA);
    EXPECT_EQ(text_of(k, &r), "");
    EXPECT_EQ(r, 0);
    key_free(k);
    k = key_new(KEY_RSA_CERT);
    EXPECT_EQ(text_of(k, &r), "");
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(logged("key_write: no signed certificate blob"));
    key_cert_release(k->cert);
    // The part was released by hand, so the pointer is cleared to keep key_free from releasing it
    // again.
    k->cert = nullptr;
    EXPECT_EQ(text_of(k, &r), "");
    EXPECT_TRUE(logged("key_write: no cert data"));
    key_free(k);
}

TEST(KeyText, DecimalNumbers) {
    BIGNUM* v = BN_new();
    char text[] = " \t 0042rest";
    char* cp = text;
    // Blanks and leading zeros are passed over, and the number ends at the first character that is
    // no digit.
    EXPECT_EQ(read_decimal_bignum(&cp, v), 1);
    EXPECT_TRUE(BN_is_word(v, 42));
    EXPECT_STREQ(cp, "rest");
    char none[] = "  x1";
    cp = none;
    EXPECT_EQ(read_decimal_bignum(&cp, v), 0);
    // With no digit after the blanks the pointer is left where it started, blanks included.
    EXPECT_EQ(cp, none);
    BN_free(v);
}

}  // namespace
}  // namespace velk
