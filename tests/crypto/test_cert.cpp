/*
 * Exercises certificate keys end to end: building and signing them, decoding their blobs, reading
 * and writing them as text, checking their authority, copying them and fingerprinting them.
 * Subjects and signers come from one shared set of generated keys, which the tests copy before
 * changing. Certificates arise in two ways, through certify, which uses the library's own signing
 * call, and through CertFields, which writes the blob by hand so that the decoder is not tested
 * only against its matching encoder. Refusals are checked by the result and, in the fixture tests,
 * mostly by the exact log line too, so the wording of those messages is part of what is tested.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "crypto/fingerprint.h"
#include "crypto/key.h"
#include "support/bufaux.h"
#include "support/config.h"
#include "support/log.h"
#include "support/xmalloc.h"
#include "tests/common/log_capture.h"

namespace velk {
namespace {

using Bytes = std::vector<unsigned char>;

// Collects log messages for the tests that need to see why a call was refused. The handler is
// given a pointer to logs, so it must not run once the fixture has been destroyed.
class CertTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_init("test", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_AUTH, 1);
        set_log_handler(collect, &logs);
    }
    void TearDown() override {
        log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_AUTH, 1);
    }
    // Compares whole messages, not parts, and looks at every line captured since the last clear. A
    // test that checks the same text twice must therefore clear logs in between, or the earlier
    // line would satisfy the later check.
    bool logged(const std::string& text) const {
        for (const auto& c : logs)
            if (c.text == text) return true;
        return false;
    }
    std::vector<Captured> logs;
};

// Generating keys is slow, so one set serves the whole test program. The records are never freed,
// and const Keys& guards only the pointers, not the records behind them: a test that wants to
// change a key has to work on a copy from key_from_private.
struct Keys {
    KeyRecord* rsa = key_generate(KEY_RSA, 1024);
    KeyRecord* dsa = key_generate(KEY_DSA, 1024);
    KeyRecord* ec256 = key_generate(KEY_ECDSA, 256);
    KeyRecord* ec384 = key_generate(KEY_ECDSA, 384);
    KeyRecord* ec521 = key_generate(KEY_ECDSA, 521);
    KeyRecord* ca_rsa = key_generate(KEY_RSA, 1024);
    KeyRecord* ca_dsa = key_generate(KEY_DSA, 1024);
    KeyRecord* ca_ec = key_generate(KEY_ECDSA, 384);
};

const Keys& keys() {
    // Built on the first call and kept until the program ends, so tests can run in any order or
    // alone.
    static Keys k;
    return k;
}

// Copies the content out, so the result stays valid after buffer_free. The helpers below rely on
// this and call it before they free their buffer.
Bytes bytes_of(const ByteBuffer* b) {
    auto* p = static_cast<unsigned char*>(buffer_ptr(b));
    return Bytes(p, p + buffer_len(b));
}

// With plain set to 1 a certificate is encoded as its bare subject key; with 0 it gives the signed
// blob. If the encoder leaves blob null and returns 0, the result is an empty vector and there is
// nothing to free.
Bytes blob_of(const KeyRecord* k, int plain = 0) {
    unsigned char* blob = nullptr;
    uint32_t len = key_blob_encode(k, &blob, nullptr, plain);
    Bytes v(blob, blob + len);
    if (blob != nullptr) xfree(blob);
    return v;
}

// Encodes options as a flat run of name and data strings, each with its own 4-byte length.
// {"permit-pty", ""} gives 4 + 10 + 4 = 18 bytes: an empty value still has its zero length. No
// outer length is added; whoever places the list in a blob does that.
Bytes pairs(std::initializer_list<std::pair<std::string, std::string>> list) {
    ByteBuffer b;
    buffer_init(&b);
    for (const auto& [name, data] : list) {
        buffer_put_cstring(&b, name.c_str());
        buffer_put_string(&b, data.data(), static_cast<uint32_t>(data.size()));
    }
    Bytes v = bytes_of(&b);
    buffer_free(&b);
    return v;
}

// Like pairs, but with one string per entry, so {"alice"} gives 4 + 5 = 9 bytes. Used for option
// lists, it yields a name whose data is missing, which is how the tests build broken options.
Bytes strings(const std::vector<std::string>& list) {
    ByteBuffer b;
    buffer_init(&b);
    for (const auto& s : list) buffer_put_string(&b, s.data(), static_cast<uint32_t>(s.size()));
    Bytes v = bytes_of(&b);
    buffer_free(&b);
    return v;
}

// A signed certificate made through key_to_certified and key_certify.
KeyRecord* certify(const KeyRecord* subject, int legacy, const KeyRecord* ca, uint32_t type = CERT_TYPE_USER,
                   std::vector<std::string> principals = {"alice", "bob"}, uint64_t after = 0,
                   uint64_t before = UINT64_MAX, const Bytes& critical = {}, const Bytes& extensions = {}) {
    // The copy holds only the public half, which is enough for a subject; only the CA needs its
    // private key. The caller owns the returned record and releases it with key_free.
    KeyRecord* k = key_from_private(subject);
    // EXPECT is used because gtest's fatal assertions can't stand in a function that returns a
    // value. A failure is recorded and the function goes on.
    EXPECT_EQ(key_to_certified(k, legacy), 0);
    KeyCertificate* c = k->cert;
    c->type = type;
    // Version 00 has no serial field, so a serial set here would be lost on the way through the
    // blob and a decoded certificate would show 0.
    c->serial = legacy ? 0 : 0x0102030405060708ULL;
    c->key_id = xstrdup("key id");
    c->nprincipals = static_cast<uint32_t>(principals.size());
    // With no principals the array stays null and the count 0, so nothing is allocated for an
    // empty list. The array and its strings belong to the certificate.
    c->principals = c->nprincipals ? static_cast<char**>(xcalloc(c->nprincipals, sizeof(char*))) : nullptr;
    for (size_t i = 0; i < principals.size(); i++) c->principals[i] = xstrdup(principals[i].c_str());
    c->valid_after = after;
    c->valid_before = before;
    if (!critical.empty())
        buffer_append(&c->critical, critical.data(), static_cast<uint32_t>(critical.size()));
    if (!extensions.empty())
        buffer_append(&c->extensions, extensions.data(), static_cast<uint32_t>(extensions.size()));
    // Comes last because the signature covers the fields set above; a field changed afterwards
    // would no longer agree with certblob.
    EXPECT_EQ(key_certify(k, ca), 0);
    return k;
}

// The fields of a certificate blob, encoded here independently of
// key_certify so that single fields can be spoilt before signing.
struct CertFields {
    std::string name;
    bool legacy = false;
    // Fixed bytes keep the hand-made blob repeatable up to its signature. 32 is also the nonce
    // length that the layout test finds in the library's own certificates.
    Bytes nonce = Bytes(32, 0xaa);
    Bytes key_parts;
    uint64_t serial = 7;
    uint32_t type = CERT_TYPE_USER;
    std::string key_id = "id";
    // Held without the outer length, as are critical and extensions. encode_signed adds it, so a
    // test can put broken content inside a field while the field around it stays well formed.
    Bytes principals = strings({"alice"});
    uint64_t valid_after = 0;
    uint64_t valid_before = UINT64_MAX;
    Bytes critical = pairs({{"force-command", "x"}});
    Bytes extensions = pairs({{"permit-pty", ""}});
    Bytes reserved;
    Bytes signature_key;

    // Fills in what depends on the keys: the certificate's algorithm name, the subject's key parts
    // and the CA's blob. The other fields keep valid defaults, so a test need only change the one
    // it is about.
    CertFields(const KeyRecord* subject, const KeyRecord* ca, bool legacy_format) : legacy(legacy_format) {
        // A throwaway copy is converted just to learn the name that belongs to this key type and
        // version.
        KeyRecord* tmp = key_from_private(subject);
        key_to_certified(tmp, legacy);
        name = key_velk_name(tmp);
        key_free(tmp);
        Bytes plain = blob_of(subject);
        // A plain blob is a 4-byte length, the algorithm name, then the key parts. For an RSA key
        // the name is "ssh-rsa", so namelen is 7 and the parts start at byte 11. Only the parts go
        // into the certificate, which carries its own name.
        uint32_t namelen = get_u32(plain.data());
        key_parts.assign(plain.begin() + 4 + namelen, plain.end());
        signature_key = blob_of(ca);
    }

    // Writes the fields in wire order and signs them with ca. The signer is separate from
    // signature_key, which names the CA inside the blob, so a test can have one key named and
    // another one sign.
    Bytes encode_signed(const KeyRecord* ca) const {
        ByteBuffer b;
        buffer_init(&b);
        auto put = [&](const Bytes& v) { buffer_put_string(&b, v.data(), static_cast<uint32_t>(v.size())); };
        buffer_put_cstring(&b, name.c_str());
        // The versions differ in three places. Version 01 has the nonce right after the name and a
        // serial after the key parts; version 00 has neither there and puts the nonce where
        // version 01 has its extensions. serial and extensions are thus ignored when legacy is
        // set.
        if (!legacy) put(nonce);
        buffer_append(&b, key_parts.data(), static_cast<uint32_t>(key_parts.size()));
        if (!legacy) buffer_put_int64(&b, serial);
        buffer_put_int(&b, type);
        buffer_put_string(&b, key_id.data(), static_cast<uint32_t>(key_id.size()));
        put(principals);
        buffer_put_int64(&b, valid_after);
        buffer_put_int64(&b, valid_before);
        put(critical);
        put(legacy ? nonce : extensions);
        put(reserved);
        put(signature_key);
        unsigned char* sig = nullptr;
        uint32_t slen = 0;
        // The signature covers everything written so far, from the name to the CA's key. It has to
        // be made before the next line appends it, since it can't cover itself.
        EXPECT_EQ(key_sign(ca, &sig, &slen, static_cast<unsigned char*>(buffer_ptr(&b)), buffer_len(&b)), 0);
        buffer_put_string(&b, sig, slen);
        xfree(sig);
        Bytes v = bytes_of(&b);
        buffer_free(&b);
        return v;
    }
};

std::string text_of(const KeyRecord* k) {
    char* out = nullptr;
    size_t len = 0;
    // The memory stream sets out and len when it is flushed or closed, so the string can be built
    // only after fclose. The length is used instead of a search for the end, and a key that writes
    // nothing gives an empty string.
    FILE* f = open_memstream(&out, &len);
    key_write(k, f);
    fclose(f);
    std::string s(out, len);
    free(out);  // from the C library's memory stream
    return s;
}

// --- signing and decoding ---

TEST_F(CertTest, EveryVersionSubjectAndAuthorityRoundTrips) {
    const Keys& K = keys();
    struct {
        const KeyRecord* subject;
        int legacy;
        KeyType type;
    } subjects[] = {
        {K.rsa, 0, KEY_RSA_CERT},     {K.dsa, 0, KEY_DSA_CERT},     {K.ec256, 0, KEY_ECDSA_CERT},
        {K.ec384, 0, KEY_ECDSA_CERT}, {K.ec521, 0, KEY_ECDSA_CERT}, {K.rsa, 1, KEY_RSA_CERT_V00},
        {K.dsa, 1, KEY_DSA_CERT_V00},
    };
    const KeyRecord* cas[] = {K.ca_rsa, K.ca_dsa, K.ca_ec};
    Bytes critical = pairs({{"force-command", "/bin/true"}, {"source-address", "127.0.0.1"}});
    Bytes extensions = pairs({{"permit-pty", ""}});
    // Seven subjects by three CAs make 21 certificates. The CA's algorithm is independent of the
    // subject's, so mixed pairs such as an ECDSA subject under a DSA CA must work as well.
    for (const auto& s : subjects) {
        for (const KeyRecord* ca : cas) {
            logs.clear();
            KeyRecord* cert = certify(s.subject, s.legacy, ca, CERT_TYPE_HOST, {"h1", "h2", "h3"}, 100, 200,
                                      critical, s.legacy ? Bytes{} : extensions);
            ASSERT_EQ(cert->type, s.type);
            Bytes blob = blob_of(cert);
            // For a signed certificate the encoder must hand out the stored blob unchanged.
            // Putting it together anew could yield bytes that the signature no longer covers.
            EXPECT_EQ(blob, bytes_of(&cert->cert->certblob));
            KeyRecord* back = key_from_blob(blob.data(), static_cast<uint32_t>(blob.size()));
            ASSERT_NE(back, nullptr) << key_type(cert) << " by " << key_type(ca);
            EXPECT_TRUE(logs.empty() || logs.back().level != SYSLOG_LEVEL_ERROR);
            const KeyCertificate* c = back->cert;
            EXPECT_EQ(back->type, s.type);
            EXPECT_EQ(back->ecdsa_nid, s.subject->ecdsa_nid);
            EXPECT_EQ(c->type, CERT_TYPE_HOST);
            EXPECT_EQ(c->serial, s.legacy ? 0u : 0x0102030405060708ULL);
            EXPECT_STREQ(c->key_id, "key id");
            ASSERT_EQ(c->nprincipals, 3u);
            EXPECT_STREQ(c->principals[0], "h1");
            EXPECT_STREQ(c->principals[2], "h3");
            EXPECT_EQ(c->valid_after, 100u);
            EXPECT_EQ(c->valid_before, 200u);
            EXPECT_EQ(bytes_of(&c->critical), critical);
            EXPECT_EQ(bytes_of(&c->extensions), s.legacy ? Bytes{} : extensions);
            ASSERT_NE(c->signature_key, nullptr);
            EXPECT_EQ(key_equal(c->signature_key, ca), 1);
            // key_equal takes the certificate into account and key_equal_public only the key
            // itself. The decoded record therefore equals the certificate under both views of the
            // key, but matches the plain subject only under key_equal_public.
            EXPECT_EQ(key_equal(back, cert), 1);
            EXPECT_EQ(key_equal_public(back, s.subject), 1);
            EXPECT_EQ(key_equal(back, s.subject), 0);
            EXPECT_EQ(key_size(back), key_size(s.subject));
            // The plain form of the certificate is the subject's own blob.
            EXPECT_EQ(blob_of(back, 1), blob_of(s.subject));
            key_free(back);
            key_free(cert);
        }
    }
}

TEST_F(CertTest, LayoutOfBothVersions) {
    const Keys& K = keys();
    Bytes plain = blob_of(K.rsa);
    Bytes parts(plain.begin() + 4 + 7, plain.end());  // e and n after "ssh-rsa"
    KeyRecord* v01 = certify(K.rsa, 0, K.ca_ec);
    Bytes b = bytes_of(&v01->cert->certblob);
    std::string name = "ssh-rsa-cert-v01" VELK_AT;
    // Offset of the first byte after the name: a 4-byte length and the name itself. The offsets
    // that follow are counted from here.
    size_t at = 4 + name.size();
    // Fatal, because the range copied below ends at at + 36 + parts.size() and has to lie inside
    // b.
    ASSERT_GT(b.size(), at + 4 + 32 + parts.size());
    EXPECT_EQ(std::string(b.begin() + 4, b.begin() + static_cast<long>(at)), name);
    EXPECT_EQ(get_u32(&b[at]), 32u);  // the nonce
    // The nonce takes 4 + 32 = 36 bytes, so the key parts start at at + 36. They are the same
    // bytes as in the plain blob, without a length around them, and the 8-byte serial follows
    // directly.
    EXPECT_EQ(
        Bytes(b.begin() + static_cast<long>(at + 36), b.begin() + static_cast<long>(at + 36 + parts.size())),
        parts);
    EXPECT_EQ(get_u64(&b[at + 36 + parts.size()]), 0x0102030405060708ULL);

    // Version 00: the key parts follow the name, and the nonce the critical
    // options.
    KeyRecord* v00 = certify(K.rsa, 1, K.ca_ec, CERT_TYPE_USER, {}, 5, 6);
    b = bytes_of(&v00->cert->certblob);
    name = "ssh-rsa-cert-v00" VELK_AT;
    at = 4 + name.size();
    EXPECT_EQ(std::string(b.begin() + 4, b.begin() + static_cast<long>(at)), name);
    EXPECT_EQ(Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + parts.size())),
              parts);
    at += parts.size();
    EXPECT_EQ(get_u32(&b[at]), CERT_TYPE_USER);
    EXPECT_EQ(get_u32(&b[at + 4]), 6u);  // "key id"
    // Steps over the type, the key id's length and the 6 bytes of "key id". From here the offsets
    // are fixed: principals length at 0, the two times at 4 and 12, critical options length at 20,
    // nonce length at 24, reserved length at 24 + 4 + 32 = 60 and the CA key's length at 64.
    at += 4 + 4 + 6;
    EXPECT_EQ(get_u32(&b[at]), 0u);  // no principals
    EXPECT_EQ(get_u64(&b[at + 4]), 5u);
    EXPECT_EQ(get_u64(&b[at + 12]), 6u);
    EXPECT_EQ(get_u32(&b[at + 20]), 0u);   // critical options
    EXPECT_EQ(get_u32(&b[at + 24]), 32u);  // nonce
    EXPECT_EQ(get_u32(&b[at + 60]), 0u);   // reserved
    Bytes ca = blob_of(K.ca_ec);
    EXPECT_EQ(get_u32(&b[at + 64]), ca.size());
    key_free(v00);
    key_free(v01);
}

// Blobs encoded field by field and signed here decode to the same fields.
TEST_F(CertTest, IndependentlyEncodedCertificatesDecode) {
    const Keys& K = keys();
    for (bool legacy : {false, true}) {
        CertFields f(K.dsa, K.ca_rsa, legacy);
        Bytes blob = f.encode_signed(K.ca_rsa);
        KeyRecord* k = key_from_blob(blob.data(), static_cast<uint32_t>(blob.size()));
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->type, legacy ? KEY_DSA_CERT_V00 : KEY_DSA_CERT);
        // The legacy blob was made from the same defaults, serial 7 and permit-pty, but has no
        // place for either. The decoder must report 0 and an empty list instead of taking the
        // nonce for extensions.
        EXPECT_EQ(k->cert->serial, legacy ? 0u : 7u);
        EXPECT_STREQ(k->cert->key_id, "id");
        EXPECT_EQ(bytes_of(&k->cert->extensions), legacy ? Bytes{} : f.extensions);
        key_free(k);
    }
}

TEST_F(CertTest, DecodingRefusals) {
    const Keys& K = keys();
    KeyRecord* cert_ca = certify(K.ca_rsa, 0, K.ca_ec);
    std::vector<std::string> many(256, "p");
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas can't capture anything; each works on the
        // CertFields alone. Strings with a NUL inside are built with an explicit length, since
        // otherwise "al\0ce" would end at the NUL and become the valid principal "al".
        void (*spoil)(CertFields&);
        const char* log;
    } cases[] = {
        {"257 principals", [](CertFields& f) { f.principals = strings(std::vector<std::string>(257, "p")); },
         "cert_parse: Too many principals"},
        {"type 3", [](CertFields& f) { f.type = 3; }, "Unknown certificate type 3"},
        {"type 0", [](CertFields& f) { f.type = 0; }, "Unknown certificate type 0"},
        {"option without data", [](CertFields& f) { f.critical = strings({"force-command"}); },
         "cert_parse: critical option data invalid"},
        {"extension without data", [](CertFields& f) { f.extensions = strings({"permit-pty"}); },
         "cert_parse: extension data invalid"},
        {"principal with NUL", [](CertFields& f) { f.principals = strings({std::string("al\0ce", 5)}); },
         "cert_parse: Principals data invalid"},
        {"principals cut short",
         [](CertFields& f) {
             // The inner length promises 9 bytes and one follows. The field as a whole still gets
             // its correct outer length of 5, so the fault lies within the list and the rest of
             // the blob can be read.
             f.principals = {0, 0, 0, 9, 'a'};
         },
         "cert_parse: Principals data invalid"},
        {"key id with NUL", [](CertFields& f) { f.key_id = std::string("i\0d", 3); },
         "cert_parse: parse error"},
        {"signature key cut short",
         [](CertFields& f) {
             // Again 9 bytes are promised and one is there, this time where the CA key's algorithm
             // name should be.
             f.signature_key = {0, 0, 0, 9, 'x'};
         },
         "cert_parse: Signature key invalid"},
        {"signature key of unknown algorithm", [](CertFields& f) { f.signature_key = strings({"x"}); },
         "cert_parse: Invalid signature key type unknown (9)"},
        {"signature key is RSA1", [](CertFields& f) { f.signature_key = strings({"rsa1"}); },
         "cert_parse: Signature key invalid"},
    };
    for (const auto& c : cases) {
        logs.clear();
        // Fresh fields for each case, so only one thing is wrong at a time. The spoilt blob is
        // then signed properly, which keeps a bad signature from being the reason for the refusal.
        CertFields f(K.rsa, K.ca_rsa, false);
        c.spoil(f);
        Bytes blob = f.encode_signed(K.ca_rsa);
        EXPECT_EQ(key_from_blob(blob.data(), static_cast<uint32_t>(blob.size())), nullptr) << c.what;
        EXPECT_TRUE(logged(c.log)) << c.what;
        EXPECT_TRUE(logged("key_from_blob: can't parse cert data")) << c.what;
    }

    // 256 principals are still fine.
    CertFields ok(K.rsa, K.ca_rsa, false);
    // The limit itself is allowed: 256 passes here, while 257 is refused in the table above.
    ok.principals = strings(many);
    Bytes blob = ok.encode_signed(K.ca_rsa);
    KeyRecord* k = key_from_blob(blob.data(), static_cast<uint32_t>(blob.size()));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->cert->nprincipals, 256u);
    key_free(k);

    // Signed by a certificate key: refused by the CA's type.
    logs.clear();
    CertFields by_cert(K.rsa, K.ca_rsa, false);
    // A certificate can't act as a CA, even though its key here is the very one that signs. This
    // keeps authority from being passed on through chains.
    by_cert.signature_key = bytes_of(&cert_ca->cert->certblob);
    blob = by_cert.encode_signed(K.ca_rsa);
    EXPECT_EQ(key_from_blob(blob.data(), static_cast<uint32_t>(blob.size())), nullptr);
    EXPECT_TRUE(logged("cert_parse: Invalid signature key type RSA-CERT (4)"));
    key_free(cert_ca);

    // Signed by another key than the one named.
    logs.clear();
    CertFields other(K.rsa, K.ca_rsa, false);
    // Both keys are RSA, so the signature has the right form for the CA named in the blob and
    // simply does not match it. That is the ordinary mismatch, logged differently from the DSA
    // case below.
    blob = other.encode_signed(K.rsa);
    EXPECT_EQ(key_from_blob(blob.data(), static_cast<uint32_t>(blob.size())), nullptr);
    EXPECT_TRUE(logged("cert_parse: Invalid signature on certificate"));

    // A signature the CA's algorithm cannot handle at all.
    logs.clear();
    other.signature_key = blob_of(K.ca_rsa);
    blob = other.encode_signed(K.ca_dsa);
    EXPECT_EQ(key_from_blob(blob.data(), static_cast<uint32_t>(blob.size())), nullptr);
    EXPECT_TRUE(logged("cert_parse: Certificate signature verification failed"));
}

// Any changed byte before the signature breaks it.
TEST_F(CertTest, TamperedCertificatesAreRefused) {
    const Keys& K = keys();
    KeyRecord* cert = certify(K.ec256, 0, K.ca_ec);
    Bytes blob = bytes_of(&cert->cert->certblob);
    std::string name = "ecdsa-sha2-nistp256-cert-v01" VELK_AT;
    // The key id follows name, nonce, curve, point, serial and type.
    size_t key_id_at = 4 + name.size() + 36 + 12 + 69 + 8 + 4 + 4;
    ASSERT_EQ(std::string(blob.begin() + static_cast<long>(key_id_at),
                          blob.begin() + static_cast<long>(key_id_at + 6)),
              "key id");
    // Turns 'k' (0x6b) into 'K' (0x4b). No length changes and the key id remains valid text, so
    // the blob still parses and only the signature can give the change away.
    blob[key_id_at] ^= 0x20;
    logs.clear();
    EXPECT_EQ(key_from_blob(blob.data(), static_cast<uint32_t>(blob.size())), nullptr);
    EXPECT_TRUE(logged("cert_parse: Invalid signature on certificate"));
    // Every cut of the blob is refused without ending the program.
    Bytes good = bytes_of(&cert->cert->certblob);
    // Starts at 0, so the empty blob is covered, and stops one byte short of the full length,
    // which is the only one that would decode.
    for (size_t len = 0; len < good.size(); len++)
        EXPECT_EQ(key_from_blob(good.data(), static_cast<uint32_t>(len)), nullptr) << len;
    key_free(cert);
}

TEST_F(CertTest, NonceRunningPastTheEndIsRefused) {
    ByteBuffer b;
    buffer_init(&b);
    // Only the name is valid; the nonce is the first thing read after it, and 3 bytes are there
    // where 1000 are announced.
    buffer_put_cstring(&b, "ssh-rsa-cert-v01" VELK_AT);
    buffer_put_int(&b, 1000);  // a nonce length past the end
    buffer_append(&b, "abc", 3);
    EXPECT_EQ(key_from_blob(static_cast<unsigned char*>(buffer_ptr(&b)), buffer_len(&b)), nullptr);
    buffer_free(&b);
}

// --- text ---

TEST_F(CertTest, TextRoundTrip) {
    const Keys& K = keys();
    KeyRecord* cert = certify(K.rsa, 0, K.ca_rsa);
    std::string text = text_of(cert);
    EXPECT_EQ(text.rfind("ssh-rsa-cert-v01" VELK_AT " ", 0), 0u) << text;
    // An untyped record takes on the type found in the text, and one created as an RSA certificate
    // accepts its own type. The line is built anew on each pass because key_read gets a writable
    // pointer into it.
    for (KeyType record : {KEY_UNSPEC, KEY_RSA_CERT}) {
        std::string line = text + " user@host";
        char* cp = line.data();
        KeyRecord* k = key_new(record);
        ASSERT_EQ(key_read(k, &cp), 1);
        // key_read moves cp just past the key and leaves the space and the comment for the caller.
        EXPECT_STREQ(cp, " user@host");
        EXPECT_EQ(key_equal(k, cert), 1);
        EXPECT_STREQ(k->cert->principals[1], "bob");
        key_free(k);
    }
    // A plain record does not take a certificate.
    std::string line = text;
    char* cp = line.data();
    KeyRecord* k = key_new(KEY_RSA);
    EXPECT_EQ(key_read(k, &cp), -1);
    key_free(k);
    key_free(cert);
}

// --- authority checks ---

TEST(CertAuthority, Checks) {
    // Read once for the whole table. The check reads the clock later, so its time is equal to or
    // after this value, which makes the rows at the limits hold however long the test takes.
    uint64_t now = static_cast<uint64_t>(time(nullptr));
    // The rows fix these rules: valid_after is inclusive, so a start of now is accepted, while
    // valid_before is exclusive, so an end of now is already expired. An empty principal list is
    // refused only if require is set. A null name skips the name match. Names are compared
    // exactly: "Alice" is not "alice", and "alice*" is no pattern for "alice2".
    struct {
        uint32_t type;
        std::vector<std::string> principals;
        uint64_t after, before;
        int want_host, require;
        const char* name;
        const char* reason;  // null: accepted
    } cases[] = {
        {CERT_TYPE_USER, {"alice"}, 0, UINT64_MAX, 0, 1, "alice", nullptr},
        {CERT_TYPE_HOST, {"h"}, 0, UINT64_MAX, 1, 1, "h", nullptr},
        {CERT_TYPE_USER, {"h"}, 0, UINT64_MAX, 1, 1, "h", "Certificate invalid: not a host certificate"},
        {CERT_TYPE_HOST,
         {"alice"},
         0,
         UINT64_MAX,
         0,
         1,
         "alice",
         "Certificate invalid: not a user certificate"},
        {CERT_TYPE_USER, {"alice"}, now, UINT64_MAX, 0, 1, "alice", nullptr},
        {CERT_TYPE_USER,
         {"alice"},
         now + 3600,
         UINT64_MAX,
         0,
         1,
         "alice",
         "Certificate invalid: not yet valid"},
        {CERT_TYPE_USER, {"alice"}, 0, now, 0, 1, "alice", "Certificate invalid: expired"},
        {CERT_TYPE_USER, {"alice"}, 0, 1, 0, 1, "alice", "Certificate invalid: expired"},
        {CERT_TYPE_USER, {}, 0, UINT64_MAX, 0, 1, "alice", "Certificate lacks principal list"},
        {CERT_TYPE_USER, {}, 0, UINT64_MAX, 0, 0, "alice", nullptr},
        {CERT_TYPE_USER, {"alice", "bob"}, 0, UINT64_MAX, 0, 1, nullptr, nullptr},
        {CERT_TYPE_USER, {"alice", "bob"}, 0, UINT64_MAX, 0, 1, "bob", nullptr},
        {CERT_TYPE_USER,
         {"alice", "bob"},
         0,
         UINT64_MAX,
         0,
         1,
         "Alice",
         "Certificate invalid: name is not a listed principal"},
        {CERT_TYPE_USER,
         {"alice*"},
         0,
         UINT64_MAX,
         0,
         1,
         "alice2",
         "Certificate invalid: name is not a listed principal"},
    };
    for (const auto& c : cases) {
        KeyRecord* k = key_from_private(keys().rsa);
        // The certificate is converted and filled in but never signed. key_cert_check_authority
        // looks at the fields alone, so checking the signature is a separate matter, done when a
        // blob is decoded.
        ASSERT_EQ(key_to_certified(k, 0), 0);
        KeyCertificate* cert = k->cert;
        cert->type = c.type;
        cert->valid_after = c.after;
        cert->valid_before = c.before;
        cert->nprincipals = static_cast<uint32_t>(c.principals.size());
        cert->principals =
            cert->nprincipals ? static_cast<char**>(xcalloc(cert->nprincipals, sizeof(char*))) : nullptr;
        for (size_t i = 0; i < c.principals.size(); i++)
            cert->principals[i] = xstrdup(c.principals[i].c_str());
        const char* reason = nullptr;
        int r = key_cert_check_authority(k, c.want_host, c.require, c.name, &reason);
        if (c.reason == nullptr) {
            EXPECT_EQ(r, 0) << (reason ? reason : "");
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_STREQ(reason, c.reason);
        }
        key_free(k);
    }
}

// --- conversions ---

TEST_F(CertTest, ToCertifiedAndBack) {
    const Keys& K = keys();
    struct {
        const KeyRecord* key;
        int legacy;
        int type;
    } cases[] = {
        {K.rsa, 0, KEY_RSA_CERT},     {K.rsa, 1, KEY_RSA_CERT_V00}, {K.dsa, 0, KEY_DSA_CERT},
        {K.dsa, 1, KEY_DSA_CERT_V00}, {K.ec256, 0, KEY_ECDSA_CERT},
    };
    for (const auto& c : cases) {
        KeyRecord* k = key_from_private(c.key);
        ASSERT_EQ(key_to_certified(k, c.legacy), 0);
        EXPECT_EQ(k->type, c.type);
        ASSERT_NE(k->cert, nullptr);
        // Conversion only prepares the record; the blob stays empty until key_certify fills it.
        EXPECT_EQ(buffer_len(&k->cert->certblob), 0u);
        // Dropping must undo the conversion fully: the type goes back to the plain one, cert is
        // null, and the key again equals the one it was copied from.
        EXPECT_EQ(key_drop_cert(k), 0);
        EXPECT_EQ(k->type, c.key->type);
        EXPECT_EQ(k->cert, nullptr);
        EXPECT_EQ(key_equal(k, c.key), 1);
        key_free(k);
    }
    KeyRecord* rsa1 = key_new(KEY_RSA1);
    EXPECT_EQ(key_to_certified(rsa1, 0), -1);
    EXPECT_TRUE(logged("key_to_certified: key has incorrect type RSA1"));
    key_free(rsa1);
    KeyRecord* plain = key_from_private(K.rsa);
    EXPECT_EQ(key_drop_cert(plain), -1);
    EXPECT_TRUE(logged("key_drop_cert: key has incorrect type RSA"));
    key_free(plain);
}

TEST(CertDeath, LegacyEcdsaCertificate) {
    KeyRecord* k = key_from_private(keys().ec256);
    // The statement runs in a child process, so its exit does not end the test program and k is
    // still whole here and has to be freed. The pattern is matched against the child's stderr.
    EXPECT_EXIT(key_to_certified(k, 1), ::testing::ExitedWithCode(255),
                "key_to_certified: legacy ECDSA certificates are not supported");
    key_free(k);
}

TEST_F(CertTest, CertifyRefusals) {
    const Keys& K = keys();
    KeyRecord* plain = key_from_private(K.rsa);
    EXPECT_EQ(key_certify(plain, K.ca_rsa), -1);
    EXPECT_TRUE(logged("key_certify: key lacks cert info"));
    // A certificate is attached by hand, without key_to_certified, so the record still has its
    // plain RSA type. Having cert info is not enough for key_certify; the type must be a
    // certificate type too.
    plain->cert = key_cert_alloc();
    plain->cert->type = CERT_TYPE_USER;
    EXPECT_EQ(key_certify(plain, K.ca_rsa), -1);
    EXPECT_TRUE(logged("key_certify: certificate has unknown type 1"));
    key_cert_release(plain->cert);
    // Cleared after the release so that plain holds no dangling pointer when key_free gets it at
    // the end.
    plain->cert = nullptr;

    KeyRecord* cert_ca = certify(K.ca_rsa, 0, K.ca_ec);
    KeyRecord* rsa1 = key_new(KEY_RSA1);
    KeyRecord* k = key_from_private(K.rsa);
    key_to_certified(k, 0);
    k->cert->key_id = xstrdup("x");
    k->cert->type = CERT_TYPE_USER;
    EXPECT_EQ(key_certify(k, cert_ca), -1);
    EXPECT_TRUE(logged("key_certify: CA key has unsupported type RSA-CERT"));
    EXPECT_EQ(key_certify(k, rsa1), -1);
    EXPECT_TRUE(logged("key_certify: CA key has unsupported type RSA1"));
    // A CA without its private half cannot sign: nothing half-built is left.
    KeyRecord* public_ca = key_from_private(K.ca_rsa);
    EXPECT_EQ(key_certify(k, public_ca), -1);
    EXPECT_TRUE(logged("key_certify: signature operation failed"));
    EXPECT_EQ(buffer_len(&k->cert->certblob), 0u);
    unsigned char* blob = nullptr;
    // Without a signed blob there is nothing to hand out: encoding gives length 0 and text_of an
    // empty string, so an unsigned certificate can't leave the program by mistake.
    EXPECT_EQ(key_to_blob(k, &blob, nullptr), 0u);
    EXPECT_EQ(text_of(k), "");
    // Signing again replaces the blob rather than appending.
    ASSERT_EQ(key_certify(k, K.ca_rsa), 0);
    uint32_t first = buffer_len(&k->cert->certblob);
    ASSERT_EQ(key_certify(k, K.ca_rsa), 0);
    // Equal lengths are a sound test here because the CA is RSA: its signatures have a fixed size,
    // 128 bytes for 1024 bits. An ECDSA signature may vary by a few bytes from one signing to the
    // next.
    EXPECT_EQ(buffer_len(&k->cert->certblob), first);
    Bytes b = bytes_of(&k->cert->certblob);
    KeyRecord* back = key_from_blob(b.data(), static_cast<uint32_t>(b.size()));
    EXPECT_NE(back, nullptr);
    if (back) key_free(back);
    key_free(public_ca);
    key_free(k);
    key_free(rsa1);
    key_free(cert_ca);
    key_free(plain);
}

// --- copies ---

TEST_F(CertTest, CopiesCarryTheCertificate) {
    const Keys& K = keys();
    KeyRecord* cert = certify(K.ec384, 0, K.ca_dsa, CERT_TYPE_USER, {"a", "b"}, 1, 2,
                              pairs({{"force-command", "ls"}}), pairs({{"permit-pty", ""}}));
    KeyRecord* pub = key_from_private(cert);
    KeyRecord* demoted = key_demote(cert);
    for (const KeyRecord* c : {pub, demoted}) {
        EXPECT_EQ(key_equal(c, cert), 1);
        // The copies must own separate certificates, since every record is freed on its own below.
        // A shared pointer would be released more than once.
        ASSERT_NE(c->cert, cert->cert);
        EXPECT_EQ(bytes_of(&c->cert->critical), bytes_of(&cert->cert->critical));
        EXPECT_EQ(bytes_of(&c->cert->extensions), bytes_of(&cert->cert->extensions));
        EXPECT_STREQ(c->cert->key_id, "key id");
        EXPECT_EQ(c->cert->nprincipals, 2u);
        EXPECT_STREQ(c->cert->principals[1], "b");
        EXPECT_EQ(c->cert->valid_after, 1u);
        EXPECT_EQ(c->cert->valid_before, 2u);
        EXPECT_EQ(c->cert->serial, cert->cert->serial);
        EXPECT_EQ(c->cert->type, CERT_TYPE_USER);
        EXPECT_EQ(c->cert->signature_key, nullptr);  // signing does not set it
    }
    // A decoded certificate's authority key is copied as a public key.
    Bytes b = blob_of(cert);
    // Decoding does set signature_key, from the CA key in the blob, so this is the way to get a
    // certificate on which copying that key can be tested.
    KeyRecord* decoded = key_from_blob(b.data(), static_cast<uint32_t>(b.size()));
    ASSERT_NE(decoded, nullptr);
    KeyRecord* copy = key_from_private(decoded);
    ASSERT_NE(copy->cert->signature_key, nullptr);
    EXPECT_NE(copy->cert->signature_key, decoded->cert->signature_key);
    EXPECT_EQ(key_equal(copy->cert->signature_key, K.ca_dsa), 1);

    // Copying from a key without certificate leaves none.
    key_cert_copy(K.rsa, copy);
    EXPECT_EQ(copy->cert, nullptr);
    // Copying a certificate onto its own key keeps it intact.
    key_cert_copy(decoded, decoded);
    EXPECT_EQ(bytes_of(&decoded->cert->certblob), b);
    EXPECT_STREQ(decoded->cert->principals[0], "a");
    key_free(copy);
    key_free(decoded);
    key_free(demoted);
    key_free(pub);
    key_free(cert);
}

TEST(CertDeath, CopyRefusesTooManyPrincipals) {
    KeyRecord* k = key_from_private(keys().rsa);
    key_to_certified(k, 0);
    // Only the count is raised; no 257 entries stand behind it. The limit must therefore be
    // checked before the principals are read.
    k->cert->nprincipals = 257;
    KeyRecord* to = key_new(KEY_RSA_CERT);
    EXPECT_EXIT(key_cert_copy(k, to), ::testing::ExitedWithCode(255),
                "key_cert_copy: nprincipals \\(257\\) > CERT_MAX_PRINCIPALS \\(256\\)");
    // The exit happened in the child, so the false count is still set here. It goes back to 0 so
    // that key_free does not walk entries that don't exist.
    k->cert->nprincipals = 0;
    key_free(to);
    key_free(k);
}

// --- fingerprints ---

TEST(CertFingerprint, SameAsThePlainKey) {
    const Keys& K = keys();
    for (const KeyRecord* subject : {K.rsa, K.dsa, K.ec521}) {
        KeyRecord* cert = certify(subject, 0, K.ca_ec);
        for (FingerprintDigest d : {FP_MD5, FP_SHA1, FP_SHA256}) {
            // The digest must be taken over the plain key and not the certificate blob, whose
            // nonce and signature would give each certificate of the same key its own fingerprint.
            // Both strings are allocated by key_fingerprint and freed by the caller.
            char* a = key_fingerprint(cert, d, FP_HEX);
            char* b = key_fingerprint(subject, d, FP_HEX);
            EXPECT_STREQ(a, b);
            xfree(a);
            xfree(b);
        }
        key_free(cert);
    }
}

}  // namespace
}  // namespace velk
