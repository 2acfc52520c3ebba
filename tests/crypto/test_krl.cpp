/*
 * Exercises the key revocation list in four stages: the in-memory model, the binary reader and
 * writer, the exact bytes and split points of large lists, and the check of a key against a list
 * on disk. Most tests are tables whose rows each run on a new list, so no revocation leaks from
 * one row to the next. Generated keys serve where only behaviour matters, and keys parsed from
 * constant text serve where the output bytes are hashed. Encoded lists come either from the real
 * writer through encode or from Blob, which assembles input by hand, including input the writer
 * would not give. Both go through read_list, and its ReadResult holds the return code, the parsed
 * list and the captured log together.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "crypto/fingerprint.h"
#include "crypto/key.h"
#include "crypto/krl.h"
#include "support/bufaux.h"
#include "support/xmalloc.h"
#include "tests/common/log_capture.h"

namespace velk {
namespace {

using Bytes = std::vector<unsigned char>;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// The largest serial a list can name. It also serves as the validity end of test certificates, so
// that they do not expire.
constexpr uint64_t U64_MAX = ~static_cast<uint64_t>(0);

// Two authorities of different types, ca and ca2, let tests check that a revocation under one does
// not reach certificates of the other. The struct has no destructor, so the keys live until the
// process ends.
struct Keys {
    KeyRecord* rsa = key_generate(KEY_RSA, 1024);
    KeyRecord* dsa = key_generate(KEY_DSA, 1024);
    KeyRecord* ec = key_generate(KEY_ECDSA, 256);
    KeyRecord* ca = key_generate(KEY_ECDSA, 256);
    KeyRecord* ca2 = key_generate(KEY_RSA, 1024);
};

// The keys are generated on the first call and shared by the tests after that. The const reference
// protects the pointers but not the records behind them, so a test that altered a key would change
// the input of later tests. Use key_from_private to get a private copy.
const Keys& keys() {
    static Keys k;
    return k;
}

// Owns one list for a scope, so a failed ASSERT, which returns from the test at once, still frees
// it. Copying is deleted because two owners would free the same list twice.
struct ListPtr {
    RevocationList* krl = velk_krl_init();
    ~ListPtr() {
        velk_krl_free(krl);
    }
    // Declaring the copy constructor suppresses the implicit default constructor, so it has to be
    // requested here.
    ListPtr() = default;
    ListPtr(const ListPtr&) = delete;
    ListPtr& operator=(const ListPtr&) = delete;
    RevocationList* operator->() const {
        return krl;
    }
};

// Takes ownership of the key it is given. Wrap only keys made for the test, such as the results of
// certificate or key_from_private, and not the shared ones from keys(), which other tests still
// use.
struct KeyPtr {
    KeyRecord* k;
    explicit KeyPtr(KeyRecord* key) : k(key) {}
    ~KeyPtr() {
        if (k != nullptr) key_free(k);
    }
    KeyPtr(const KeyPtr&) = delete;
    KeyPtr& operator=(const KeyPtr&) = delete;
};

// A signed user certificate of subject by ca.
KeyRecord* certificate(const KeyRecord* subject, const KeyRecord* ca, int v00, uint64_t serial,
                       const char* id) {
    // Working on a copy leaves the shared subject key a plain key. The caller owns the result.
    KeyRecord* c = key_from_private(subject);
    // This has to come first, because the assignments below write through c->cert. The checks in
    // this helper are EXPECT and not ASSERT because ASSERT returns without a value, which a
    // function with a result cannot do.
    EXPECT_EQ(key_to_certified(c, v00), 0);
    c->cert->type = CERT_TYPE_USER;
    c->cert->serial = serial;
    // The certificate gets its own heap copy of the id, so it does not depend on the lifetime of
    // the caller's string.
    c->cert->key_id = xstrdup(id);
    c->cert->valid_before = U64_MAX;
    c->cert->signature_key = key_from_private(ca);
    // Signing comes last, after the serial, key id, validity and authority have been filled in. A
    // field changed later would no longer match what was signed.
    EXPECT_EQ(key_certify(c, ca), 0);
    return c;
}

// Flattens one authority's ranges into pairs that can be compared and printed. An index past the
// end gives an empty result, so a missing authority shows up as a failed comparison and not as an
// out-of-bounds read.
Ranges ranges_of(const RevocationList* krl, size_t ca_index = 0) {
    Ranges out;
    if (ca_index >= krl->ca_entries.size()) return out;
    for (const auto& r : krl->ca_entries[ca_index]->serial_ranges) out.emplace_back(r.first, r.last);
    return out;
}

// Copies the encoded key into a vector and releases the C buffer. Tests use it both to predict
// what an explicit revocation stores and to write or recognise the authority in a certificates
// section.
Bytes blob_of(const KeyRecord* k, int plain = 0) {
    unsigned char* blob = nullptr;
    uint32_t len = key_blob_encode(k, &blob, nullptr, plain);
    Bytes v(blob, blob + len);
    if (blob != nullptr) xfree(blob);
    return v;
}

// The digest in the form the list keeps in key_digests. The raw buffer belongs to this function,
// so it is copied before it is freed.
Bytes sha1_of(const KeyRecord* k) {
    uint32_t len = 0;
    unsigned char* d = key_fingerprint_raw(k, FP_SHA1, &len);
    Bytes v(d, d + len);
    xfree(d);
    return v;
}

// ---- the model ----

TEST(KrlModel, SerialRangesMergeInBothDirectionsAndAtTheEdges) {
    struct Row {
        const char* what;
        Ranges revoke;
        Ranges expect;
    };
    // The revoke ranges are applied from left to right, so their order decides which neighbour is
    // already present. In the first row 1-5 and 7-9 stay apart until 6 arrives, which touches both
    // and leaves 1-9. The rows at U64_MAX matter because a test for adjacency that computes last +
    // 1 would wrap to 0 there.
    const Row rows[] = {
        {"filling a gap joins both sides", {{1, 5}, {7, 9}, {6, 6}}, {{1, 9}}},
        {"touching above extends", {{1, 9}, {10, 20}}, {{1, 20}}},
        {"touching below extends", {{10, 20}, {1, 9}}, {{1, 20}}},
        {"a gap keeps two ranges", {{1, 5}, {7, 7}}, {{1, 5}, {7, 7}}},
        {"one range swallows many", {{2, 2}, {4, 4}, {6, 6}, {8, 8}, {1, 9}}, {{1, 9}}},
        {"overlap on both ends", {{5, 10}, {20, 30}, {8, 25}}, {{5, 30}}},
        {"inside an existing range", {{1, 100}, {40, 50}}, {{1, 100}}},
        {"the top of the range",
         {{U64_MAX - 15, U64_MAX}, {U64_MAX - 15, U64_MAX}},
         {{U64_MAX - 15, U64_MAX}}},
        {"joining the top", {{U64_MAX, U64_MAX}, {U64_MAX - 3, U64_MAX - 1}}, {{U64_MAX - 3, U64_MAX}}},
        {"the bottom", {{2, 3}, {1, 1}}, {{1, 3}}},
        {"everything", {{1, U64_MAX}, {5, 5}}, {{1, U64_MAX}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ListPtr krl;
        // The authority is the same for the whole row, so the ranges meet in a single entry, which
        // ranges_of reads at its default index 0.
        for (auto [lo, hi] : row.revoke)
            ASSERT_EQ(velk_krl_revoke_cert_by_serial_range(krl.krl, keys().ca, lo, hi), 0);
        EXPECT_EQ(ranges_of(krl.krl), row.expect);
    }
}

// Serial 0 is refused, as is a range whose start lies above its end. The empty ca_entries at the
// end shows that the arguments are checked before an entry for the authority is created, so a
// refused call leaves no empty entry behind.
TEST(KrlModel, BadSerialRangesChangeNothing) {
    ListPtr krl;
    EXPECT_EQ(velk_krl_revoke_cert_by_serial_range(krl.krl, keys().ca, 0, 5), -1);
    EXPECT_EQ(velk_krl_revoke_cert_by_serial_range(krl.krl, keys().ca, 7, 6), -1);
    EXPECT_EQ(velk_krl_revoke_cert_by_serial(krl.krl, keys().ca, 0), -1);
    EXPECT_TRUE(krl->ca_entries.empty());
}

// ca_copy is a different object holding the same key, so the two entries expected at the end (ca
// and ca2) show that authorities are matched by key value and not by pointer. Revoking something
// twice still returns 0 and leaves one element in the set. The entry for ca is at index 0 because
// it was revoked first.
TEST(KrlModel, EntriesAreHeldOnceAndEqualAuthoritiesShareOne) {
    ListPtr krl;
    KeyPtr ca_copy(key_from_private(keys().ca));
    ASSERT_EQ(velk_krl_revoke_cert_by_key_id(krl.krl, keys().ca, "some id"), 0);
    ASSERT_EQ(velk_krl_revoke_cert_by_key_id(krl.krl, ca_copy.k, "some id"), 0);
    ASSERT_EQ(velk_krl_revoke_key_explicit(krl.krl, keys().rsa), 0);
    ASSERT_EQ(velk_krl_revoke_key_explicit(krl.krl, keys().rsa), 0);
    ASSERT_EQ(velk_krl_revoke_cert_by_serial(krl.krl, keys().ca2, 3), 0);
    ASSERT_EQ(krl->ca_entries.size(), 2u);
    EXPECT_EQ(krl->ca_entries[0]->key_ids.size(), 1u);
    EXPECT_EQ(krl->explicit_keys.size(), 1u);
    EXPECT_EQ(*krl->explicit_keys.begin(), blob_of(keys().rsa));
}

// A plain key is stored as its SHA-1 digest and not as a blob. A certificate goes by serial if it
// has a nonzero one, here 42. With serial 0, or in the version-00 form, it goes by key id instead,
// because neither gives a serial to revoke by.
TEST(KrlModel, RevokeKeyChoosesByKind) {
    KeyPtr serial42(certificate(keys().rsa, keys().ca, 0, 42, "c42"));
    KeyPtr serial0(certificate(keys().rsa, keys().ca, 0, 0, "c0"));
    KeyPtr v00(certificate(keys().dsa, keys().ca, 1, 0, "old"));
    ListPtr krl;
    ASSERT_EQ(velk_krl_revoke_key(krl.krl, keys().rsa), 0);
    EXPECT_TRUE(krl->explicit_keys.empty());
    ASSERT_EQ(krl->key_digests.size(), 1u);
    EXPECT_EQ(*krl->key_digests.begin(), sha1_of(keys().rsa));
    ASSERT_EQ(velk_krl_revoke_key(krl.krl, serial42.k), 0);
    ASSERT_EQ(velk_krl_revoke_key(krl.krl, serial0.k), 0);
    ASSERT_EQ(velk_krl_revoke_key(krl.krl, v00.k), 0);
    ASSERT_EQ(krl->ca_entries.size(), 1u);
    EXPECT_EQ(ranges_of(krl.krl), (Ranges{{42, 42}}));
    EXPECT_EQ(krl->ca_entries[0]->key_ids, (std::set<std::string>{"c0", "old"}));
}

// The certificates are declared before the table because its rows keep bare pointers to them. Two
// certificates share the id "ec-id" under different authorities, which separates a match on the id
// alone from a match on id and authority together.
TEST(KrlModel, CheckKeyFindsEveryWayOfRevoking) {
    KeyPtr rsa_cert(certificate(keys().rsa, keys().ca, 0, 7, "rsa-id"));
    KeyPtr ec_cert(certificate(keys().ec, keys().ca, 0, 8, "ec-id"));
    KeyPtr other_ca_cert(certificate(keys().ec, keys().ca2, 0, 9, "ec-id"));
    KeyPtr v00_cert(certificate(keys().dsa, keys().ca, 1, 0, "old"));
    struct Row {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything and reach
        // their keys through keys(). They drop the return code of the revoke call, and the check
        // afterwards has to reveal a failure.
        void (*revoke)(RevocationList*);
        const KeyRecord* key;
        int expect;
    };
    // The certificate with serial 7 is caught by the range 5-7 but not by serial 6. Revoking an
    // authority's own key, by blob or by digest, takes its certificates with it. The version-00
    // certificate passes even when serials 1 to U64_MAX are revoked, and only its key id catches
    // it.
    const Row rows[] = {
        {"nothing revoked", [](RevocationList*) {}, rsa_cert.k, 0},
        {"the plain key by digest revokes its certificate",
         [](RevocationList* l) { velk_krl_revoke_key_sha1(l, keys().rsa); }, rsa_cert.k, -1},
        {"the plain key by blob revokes its certificate",
         [](RevocationList* l) { velk_krl_revoke_key_explicit(l, keys().rsa); }, rsa_cert.k, -1},
        {"a certificate revoked explicitly revokes its plain key",
         [](RevocationList* l) { velk_krl_revoke_key_explicit(l, keys().rsa); }, keys().rsa, -1},
        {"by serial", [](RevocationList* l) { velk_krl_revoke_cert_by_serial_range(l, keys().ca, 5, 7); },
         rsa_cert.k, -1},
        {"another serial", [](RevocationList* l) { velk_krl_revoke_cert_by_serial(l, keys().ca, 6); },
         rsa_cert.k, 0},
        {"by key id", [](RevocationList* l) { velk_krl_revoke_cert_by_key_id(l, keys().ca, "ec-id"); },
         ec_cert.k, -1},
        {"a key id of another authority",
         [](RevocationList* l) { velk_krl_revoke_cert_by_key_id(l, keys().ca, "ec-id"); }, other_ca_cert.k,
         0},
        {"the authority's own key", [](RevocationList* l) { velk_krl_revoke_key_explicit(l, keys().ca); },
         ec_cert.k, -1},
        {"the authority's key by digest", [](RevocationList* l) { velk_krl_revoke_key_sha1(l, keys().ca2); },
         other_ca_cert.k, -1},
        {"a version-00 certificate has no serial",
         [](RevocationList* l) { velk_krl_revoke_cert_by_serial_range(l, keys().ca, 1, U64_MAX); },
         v00_cert.k, 0},
        {"a version-00 certificate by key id",
         [](RevocationList* l) { velk_krl_revoke_cert_by_key_id(l, keys().ca, "old"); }, v00_cert.k, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ListPtr krl;
        row.revoke(krl.krl);
        EXPECT_EQ(velk_krl_check_key(krl.krl, row.key), row.expect);
    }
}

// ---- the file format ----

// Builds inputs for the reader field by field.
struct Blob {
    // Each writer method appends to this buffer and returns the object, so calls chain in the
    // order of the fields. In a chain on a temporary, end with bytes(), which copies the data out
    // before the temporary is destroyed.
    ScopedBuffer b;
    Blob& u8(int v) {
        buffer_put_char(&b.b, v);
        return *this;
    }
    Blob& u32(uint32_t v) {
        buffer_put_int(&b.b, v);
        return *this;
    }
    Blob& u64(uint64_t v) {
        buffer_put_int64(&b.b, v);
        return *this;
    }
    // Writes a 4-byte length and then the data, in contrast to raw, which adds no length. Choosing
    // the wrong one shifts every field that follows.
    Blob& str(const Bytes& v) {
        buffer_put_string(&b.b, v.data(), static_cast<uint32_t>(v.size()));
        return *this;
    }
    Blob& str(const std::string& v) {
        buffer_put_string(&b.b, v.data(), static_cast<uint32_t>(v.size()));
        return *this;
    }
    Blob& raw(const Bytes& v) {
        buffer_append(&b.b, v.data(), static_cast<uint32_t>(v.size()));
        return *this;
    }
    // A complete header: magic, format version, list version 3, a constant date, flags 0, the
    // empty reserved string and a comment. Only the format version can be changed, for the row
    // that expects it to be refused.
    Blob& header(uint32_t format = 1) {
        raw(Bytes{'V', 'E', 'L', 'K', 'K', 'R', 'L', '\n'});
        return u32(format).u64(3).u64(1700000000).u64(0).str(std::string()).str(std::string("note"));
    }
    Bytes bytes() const {
        auto* p = static_cast<unsigned char*>(buffer_ptr(&b.b));
        return Bytes(p, p + buffer_len(&b.b));
    }
};

// The framing shared by sections and subsections: one type byte, then the contents as a
// length-prefixed string, so 5 bytes on top of the contents. Type 1 holds certificates, 2 explicit
// keys, 3 digests and 4 a signer's key. The signature itself follows a type 4 section as a
// separate string.
Bytes section(int type, const Bytes& contents) {
    Blob s;
    s.u8(type).str(contents);
    return s.bytes();
}

// The contents start with the authority's key blob and a reserved empty string. The subsections
// then follow one after another with no count, up to the end of the section.
Bytes cert_section(const KeyRecord* ca, const Bytes& subsections) {
    Blob c;
    c.str(blob_of(ca)).str(std::string()).raw(subsections);
    return section(1, c.bytes());
}

// Types used here are 0x20 for a serial list, 0x21 for a range, 0x22 for a bitmap and 0x23 for key
// ids.
Bytes subsection(int type, const Bytes& contents) {
    return section(type, contents);
}

// Runs the real writer, adding one signature for each signer in the order given. The call can
// change the list: a date that was not set is filled in, so compare dates after encoding and not
// before.
Bytes encode(RevocationList* krl, std::vector<KeyRecord*> signers = {}) {
    ScopedBuffer out;
    EXPECT_EQ(velk_krl_to_blob(krl, &out.b, signers.data(), static_cast<unsigned>(signers.size())), 0);
    auto* p = static_cast<unsigned char*>(buffer_ptr(&out.b));
    return Bytes(p, p + buffer_len(&out.b));
}

// Outcome of one read. It owns the parsed list, and read_list fills it through a pointer so that
// there is a single owner. Capture starts at construction, so create it just before the read it is
// meant to observe.
struct ReadResult {
    int ret = -1;
    RevocationList* krl = nullptr;
    LogCapture log;
    // Detailed capture is the default because rejected input is identified by its log line. The
    // tests with very large lists pass SYSLOG_LEVEL_ERROR instead.
    explicit ReadResult(LogLevel level = SYSLOG_LEVEL_DEBUG3) : log(level) {}
    ~ReadResult() {
        velk_krl_free(krl);
    }
};

// With no trusted keys the reader does not require a signature, yet one that is present must still
// verify. The return code alone is not enough to tell the outcome, since input that is not a list
// gives 0 with a null krl.
void read_list(const Bytes& input, ReadResult* r, std::vector<const KeyRecord*> trusted = {}) {
    ScopedBuffer in;
    buffer_append(&in.b, input.data(), static_cast<uint32_t>(input.size()));
    r->ret = velk_krl_from_blob(&in.b, &r->krl, trusted.data(), static_cast<unsigned>(trusted.size()));
    // The input is not consumed.
    EXPECT_EQ(buffer_len(&in.b), input.size());
}

// The serials mix long ranges, close singles, a distant single and a run ending at U64_MAX, so the
// writer meets different shapes and the top edge of the serial space. The final comparison of
// bytes also covers order, which comparing sets alone would not show.
TEST(KrlFormat, RoundTripKeepsEveryRevocation) {
    ListPtr krl;
    velk_krl_set_version(krl.krl, 77);
    velk_krl_set_comment(krl.krl, "a comment");
    krl->flags = 5;
    ASSERT_EQ(velk_krl_revoke_cert_by_serial_range(krl.krl, keys().ca, 1, 1000), 0);
    ASSERT_EQ(velk_krl_revoke_cert_by_serial_range(krl.krl, keys().ca, 5000, 6000), 0);
    for (uint64_t s : {7000, 7002, 7005, 9000})
        ASSERT_EQ(velk_krl_revoke_cert_by_serial(krl.krl, keys().ca, s), 0);
    ASSERT_EQ(velk_krl_revoke_cert_by_serial_range(krl.krl, keys().ca, U64_MAX - 2, U64_MAX), 0);
    ASSERT_EQ(velk_krl_revoke_cert_by_key_id(krl.krl, keys().ca, "id one"), 0);
    ASSERT_EQ(velk_krl_revoke_cert_by_serial(krl.krl, keys().ca2, 3), 0);
    ASSERT_EQ(velk_krl_revoke_key_explicit(krl.krl, keys().rsa), 0);
    ASSERT_EQ(velk_krl_revoke_key_sha1(krl.krl, keys().dsa), 0);
    time_t before = time(nullptr);
    Bytes encoded = encode(krl.krl);
    // No date was set on this list, so the writer must have stored the current time in it. The
    // lower bound was taken before the call and therefore holds even if the clock ticks in
    // between.
    EXPECT_GE(krl->date, static_cast<uint64_t>(before));

    ReadResult r;
    read_list(encoded, &r);
    ASSERT_EQ(r.ret, 0) << r.log.all();
    ASSERT_NE(r.krl, nullptr);
    EXPECT_EQ(r.krl->version, 77u);
    EXPECT_EQ(r.krl->date, krl->date);
    EXPECT_EQ(r.krl->flags, 5u);
    EXPECT_STREQ(r.krl->comment, "a comment");
    ASSERT_EQ(r.krl->ca_entries.size(), 2u);
    EXPECT_EQ(ranges_of(r.krl, 0), ranges_of(krl.krl, 0));
    EXPECT_EQ(ranges_of(r.krl, 1), (Ranges{{3, 3}}));
    EXPECT_EQ(r.krl->ca_entries[0]->key_ids, krl->ca_entries[0]->key_ids);
    EXPECT_TRUE(key_equal(r.krl->ca_entries[1]->ca.get(), keys().ca2));
    EXPECT_EQ(r.krl->explicit_keys, krl->explicit_keys);
    EXPECT_EQ(r.krl->key_digests, krl->key_digests);
    // Writing what was read gives the same bytes.
    EXPECT_EQ(encode(r.krl), encoded);
}

// With a date set beforehand, the writer keeps it, which makes the whole output predictable. The
// final sum counts magic 8, format 4, three 64-bit fields 24, the empty reserved string 4, and the
// comment as 4 plus 3.
TEST(KrlFormat, AnEmptyListIsTheHeaderAlone) {
    ListPtr krl;
    velk_krl_set_comment(krl.krl, "xyz");
    krl->date = 12345;
    Bytes encoded = encode(krl.krl);
    Blob expect;
    expect.raw(Bytes{'V', 'E', 'L', 'K', 'K', 'R', 'L', '\n'}).u32(1).u64(0).u64(12345).u64(0);
    expect.str(std::string()).str(std::string("xyz"));
    EXPECT_EQ(encoded, expect.bytes());
    EXPECT_EQ(encoded.size(), 8u + 4 + 24 + 4 + 4 + 3);
}

// This outcome is separate from a broken list: the call succeeds with 0 but gives no list, so
// callers must look at the pointer too. "VELKKRL" lacks the eighth magic byte, a newline, and the
// last text has another character in its place.
TEST(KrlFormat, InputWithoutTheMagicIsNoList) {
    for (const std::string text : {"", "VELKKRL", "ssh-rsa AAAA", "VELKKRL!xxxxxxxxxxxx"}) {
        ReadResult r;
        read_list(Bytes(text.begin(), text.end()), &r);
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.krl, nullptr);
    }
}

// For each row the whole input is refused: -1, no partial list even if earlier sections were good,
// and a log line naming the cause. That line shows that the row failed for the intended reason and
// not for some other error in the hand-made bytes.
TEST(KrlFormat, TheReaderRejectsWholeListsWithOneLine) {
    KeyRecord* ca = keys().ca;
    Bytes serial5 = Blob().u64(5).bytes();
    ListPtr signed_base;
    ASSERT_EQ(velk_krl_revoke_cert_by_serial(signed_base.krl, ca, 5), 0);
    Bytes signed_by_ec = encode(signed_base.krl, {keys().ec});
    Bytes flipped = signed_by_ec;
    // Bytes 28 to 35 hold the flags, so the list still parses after the flip, and the signature
    // check is what notices the change.
    flipped[30] ^= 0x01;  // inside the header, before the signature
    // Framed like a key blob, a type name followed by data, so it gets past the length checks and
    // fails on the type name.
    Bytes unknown_key = Blob().str(std::string("no-such-type")).str(std::string("x")).bytes();
    ListPtr self_revoking;
    ASSERT_EQ(velk_krl_revoke_key_sha1(self_revoking.krl, keys().ec), 0);

    struct Row {
        const char* what;
        Bytes input;
        std::vector<const KeyRecord*> trusted;
        // Null where only the rejection is checked and not its wording.
        const char* line;
    };
    // Cut inputs stop inside a field: the serial list has 4 of the 8 bytes of a serial, and the
    // cut section announces 9 bytes but holds 1. A bitmap adds bit positions to its base, so base
    // 0 with bit 0 names the invalid serial 0, and base U64_MAX with bits 0 and 1 runs past the
    // last serial. Type 0x24 appears in its log line as decimal 36.
    const Row rows[] = {
        {"format version 2",
         Blob().header(2).bytes(),
         {},
         "velk_krl_from_blob: KRL unsupported format version 2"},
        {"no format version",
         Blob().raw(Bytes{'V', 'E', 'L', 'K', 'K', 'R', 'L', '\n', 0, 0}).bytes(),
         {},
         "velk_krl_from_blob: KRL truncated"},
        {"a cut header",
         Blob().raw(Bytes{'V', 'E', 'L', 'K', 'K', 'R', 'L', '\n'}).u32(1).u64(1).bytes(),
         {},
         "velk_krl_from_blob: buffer error"},
        {"section type 5", Blob().header().raw(section(5, Bytes())).bytes(), {}, "Unsupported KRL section 5"},
        {"subsection 0x24",
         Blob().header().raw(cert_section(ca, subsection(0x24, serial5))).bytes(),
         {},
         "Unsupported KRL certificate section 36"},
        {"a 16-byte SHA-1 entry",
         Blob().header().raw(section(3, Blob().str(Bytes(16, 0xaa)).bytes())).bytes(),
         {},
         "velk_krl_from_blob: bad SHA1 length"},
        {"bitmap base 0 with bit 0",
         Blob()
             .header()
             .raw(cert_section(ca, subsection(0x22, Blob().u64(0).str(Bytes{0x01}).bytes())))
             .bytes(),
         {},
         "parse_revoked_certs: update failed"},
        {"a bitmap past the last serial",
         Blob()
             .header()
             .raw(cert_section(ca, subsection(0x22, Blob().u64(U64_MAX).str(Bytes{0x03}).bytes())))
             .bytes(),
         {},
         "parse_revoked_certs: bitmap wraps u64"},
        {"leftover bytes in a range subsection",
         Blob().header().raw(cert_section(ca, subsection(0x21, Blob().u64(1).u64(2).u64(3).bytes()))).bytes(),
         {},
         "KRL certificate section contains unparsed data"},
        {"a cut serial list",
         Blob().header().raw(cert_section(ca, subsection(0x20, Bytes{0, 0, 0, 5}))).bytes(),
         {},
         "parse_revoked_certs: buffer error"},
        {"a cut section",
         Blob().header().raw(Bytes{2, 0, 0, 0, 9, 1}).bytes(),
         {},
         "velk_krl_from_blob: buffer error"},
        {"a CA key of an unknown type",
         Blob().header().raw(section(1, Blob().str(unknown_key).str(std::string()).bytes())).bytes(),
         {},
         nullptr},
        {"a signer of an unknown type",
         Blob().header().raw(section(4, unknown_key)).str(Bytes{1}).bytes(),
         {},
         "velk_krl_from_blob: invalid signature key"},
        {"a non-signature section after a signature",
         Blob().raw(signed_by_ec).raw(section(2, Bytes())).bytes(),
         {},
         "KRL contains non-signature section after signature"},
        {"a byte flipped before the signature", flipped, {}, "bad signaure on KRL"},
        {"a repeated signer",
         encode(signed_base.krl, {keys().ec, keys().ec}),
         {},
         "KRL signed more than once with the same key"},
        {"every signer revoked",
         encode(self_revoking.krl, {keys().ec}),
         {},
         "All keys used to sign KRL were revoked"},
        {"no trusted signer", signed_by_ec, {keys().ca2}, "KRL not signed with any trusted key"},
        {"unsigned with trusted keys",
         encode(signed_base.krl),
         {keys().ec},
         "KRL not signed with any trusted key"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ReadResult r;
        read_list(row.input, &r, row.trusted);
        EXPECT_EQ(r.ret, -1);
        EXPECT_EQ(r.krl, nullptr);
        if (row.line != nullptr) {
            EXPECT_TRUE(r.log.has(row.line)) << r.log.all();
        }
    }
}

// One signer that is both trusted and not revoked is enough, wherever it stands among the signers.
// The list revokes the rsa key, so in the third row that signature does not count and the ec one
// carries the list. With no trusted keys given, a valid signature from an unrevoked key is
// accepted.
TEST(KrlFormat, SignedListsFromTrustedKeysAreAccepted) {
    ListPtr base;
    ASSERT_EQ(velk_krl_revoke_cert_by_serial(base.krl, keys().ca, 5), 0);
    ASSERT_EQ(velk_krl_revoke_key_sha1(base.krl, keys().rsa), 0);
    struct Row {
        const char* what;
        std::vector<KeyRecord*> signers;
        std::vector<const KeyRecord*> trusted;
    };
    const Row rows[] = {
        {"one signer, trusted", {keys().ec}, {keys().ec}},
        {"two signers, the second trusted", {keys().dsa, keys().ca2}, {keys().ca2}},
        {"a signer revoked, another trusted", {keys().rsa, keys().ec}, {keys().ec}},
        {"signed, no trusted keys asked for", {keys().ec}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ReadResult r;
        read_list(encode(base.krl, row.signers), &r, row.trusted);
        EXPECT_EQ(r.ret, 0) << r.log.all();
        ASSERT_NE(r.krl, nullptr);
        EXPECT_EQ(ranges_of(r.krl), (Ranges{{5, 5}}));
    }
}

// ---- the writer's bytes ----

// Fixed public keys, so that an encoded list is fixed too.
constexpr const char* FIXED_CA_EC =
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBBKQ1eCc/oNw7Nb22i0HQS++w+2Gb1SPYEAH+FqzzgWak6MM/"
    "UunOgJRVhISlMV858Fb6QMIs9LLaMC/c4fokzs=";
// A second authority of another type, whose blob has a different length from the first.
// fill_cert_section measures the blob, so it works for both.
constexpr const char* FIXED_CA_RSA =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQDXqOtqPeJBuvxxBDNUHR9Baam37f4j+"
    "mpS7vQCGvykqDrosfZrLLhSCmWqppcQ89DRPnqZKn53kr9"
    "5lJKdah8B2AFPsocQqo2wHsQv5vdLt5fKkd+11tu1hp9MFXroC0lehz/Sga5tV7Vkb6bBTbC8GJZLJbXChDSs39TDA2zzow==";
// One key each of the RSA, DSA and ECDSA types. Changing a key here, or either authority above,
// changes the hashes of the lists that use it.
constexpr const char* FIXED_KEYS[] = {
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQCerTuxNJDymE8mcS/XP2gKV9tLLIh/"
    "gbZUrTzppmkcJGJto6VSiVi1vQsShm0emv++ABP9+My5b8n"
    "nTEYUiqCZMMT7sLIcLJZ5b57+T7Xlt5GE262Ej0HnLGPknJ70wpzsshU+7MyKw40hu/45fOAsAlEGvD7KAUmLkJfEtCPYIw==",
    "ssh-dss "
    "AAAAB3NzaC1kc3MAAACBAMFT/"
    "UkK57H7UohlmYhK+dxqKHi+vd17WHXGVwqnIbx9jDeIaLw3FAdT0102SFgrLqyPOApPDXGNaURwsNslv4T"
    "HLh2/CXXjVXHN9h4M0I3bRTv9eEOtkzVBoDPyFYku2NjT9vWNoCHh6tVh3dRYWAgj5KSSJBAE//"
    "2Iuq+PwriDAAAAFQCF9M09O+U9Eo6Cbgn"
    "aRFzimYxmDQAAAIBrcLi/1P600o7M0lrDS59R04DUKioGafxfSTHOfGOrAwyJvSEGn9/"
    "PC9ffYhInHMK+FhVOzJYqSTvlcooqFDwFQezHDOWu"
    "6/4q7jyiPBf8hyhWYUY0VZtXFqFFlldYH6574r/V+9OXgbOGHFuUpaGkDJ/"
    "FUn9uImNP8kFt4sjyKgAAAIBTsVNcDxcEE6XSLmJ7qquo9lIg5"
    "0yh5KwOjFZqwtSG2QUpgQHTXmW8qmmTt3VF2+sotKMWiygd8bwV9gKjwUoZENacgc/"
    "7wrGQAGBq5cewKKcKi4YpkFlet8xGaevKWcjPHeQsRM"
    "SDI8B0vmgPgTQRzYCsgcpor7nRHjcNk6DKXw==",
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBMnD/"
    "PdiS+UwRcamnxLM8DYnZzzrJPdbsd2ur+o5mj9Hq6RxgmEDUdb"
    "VK3zd/LX03QdZ2XokQu83tpSu4C28GdE=",
};

// key_read takes the address of a char pointer, so it works on a writable local copy and not on
// the literal. Starting from KEY_UNSPEC lets one function read lines of any of the three key
// types. The caller owns the key.
KeyRecord* key_of_line(const char* line) {
    std::string text(line);
    char* cp = text.data();
    KeyRecord* k = key_new(KEY_UNSPEC);
    EXPECT_EQ(key_read(k, &cp), 1) << line;
    return k;
}

// Parses the constant lines once and, unlike Keys, frees the records when it is destroyed at
// process exit.
struct FixedKeys {
    KeyRecord* ca = key_of_line(FIXED_CA_EC);
    KeyRecord* ca2 = key_of_line(FIXED_CA_RSA);
    std::vector<KeyRecord*> keys;
    FixedKeys() {
        for (const char* line : FIXED_KEYS) keys.push_back(key_of_line(line));
    }
    ~FixedKeys() {
        for (KeyRecord* key : keys) key_free(key);
        key_free(ca);
        key_free(ca2);
    }
};

const FixedKeys& fixed_keys() {
    static FixedKeys k;
    return k;
}

// Turns each digest byte into two hex digits, with leading zeros kept, so the result can be
// compared with the 64-character constants in the table.
std::string sha256_hex(const Bytes& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
    std::string hex;
    // Two digits and the terminating zero.
    char two[3];
    for (unsigned int i = 0; i < len; i++) {
        snprintf(two, sizeof(two), "%02x", md[i]);
        hex += two;
    }
    return hex;
}

// The longest string, in bytes, that a reader accepts. It limits a section's contents and does not
// count the type byte and length field in front of them.
constexpr uint32_t MAX_STRING = 262144;

// Serials 1, 1001, 2001, ...: a serial list.
void spaced_serials(RevocationList* krl, const KeyRecord* ca, uint64_t count) {
    // A distance of 1000 makes each serial its own range and keeps a plain list of 8-byte serials
    // shorter than a bitmap, so the size grows by exactly 8 bytes per serial. A failed ASSERT
    // returns from this helper only, and the calling test carries on.
    for (uint64_t i = 0; i < count; i++) ASSERT_EQ(velk_krl_revoke_cert_by_serial(krl, ca, 1 + 1000 * i), 0);
}

// nserials spaced serials and one key id, its length chosen so that the
// certificates section of ca holds exactly size bytes.
void fill_cert_section(RevocationList* krl, const KeyRecord* ca, uint64_t nserials, size_t size) {
    spaced_serials(krl, ca, nserials);
    // In order: the length and bytes of the authority's blob, the empty reserved string, the
    // header of the serial list, the serials, the header of the key-id subsection and the length
    // of the id. For a 104-byte ECDSA blob and 32000 serials this is 256126, so the key id gets
    // 6018 bytes to reach 262144.
    size_t used = 4 + blob_of(ca).size() + 4 + 5 + 8 * nserials + 5 + 4;
    // Without this check, size - used could wrap around as an unsigned value and ask for an
    // enormous string.
    ASSERT_LT(used, size);
    ASSERT_EQ(velk_krl_revoke_cert_by_key_id(krl, ca, std::string(size - used, 'k').c_str()), 0);
}

// count distinct entries of len bytes each (a digest, or a made-up blob: the
// writer and the reader take a revoked blob as bytes).
void fill_blobs(RevokedBlobSet* set, size_t count, size_t len) {
    // Entries go straight into the set, bypassing the revoke functions, so no real keys are
    // needed.
    for (size_t i = 0; i < count; i++) {
        RevokedBlob b(len, 0x5a);
        // The index is written into the leading bytes, lowest byte first, which makes the entries
        // distinct so that the set keeps them all. With i = 258 the entry starts with 2, 1, 0.
        // This needs len to be at least sizeof(size_t), and the shortest entries used here have 20
        // bytes.
        for (size_t j = 0; j < sizeof(i); j++) b[j] = static_cast<unsigned char>(i >> (8 * j));
        set->insert(b);
    }
}

// A list of four sections at or near the string limit whose file, with the
// 44 bytes of the header, is exactly 1 MiB.
void fill_one_mib(RevocationList* krl, const FixedKeys& k) {
    // The contents are 262144, 262096, 64 * 4096 = 262144 and 10922 * 24 = 262128 bytes, together
    // 1048512. Four section headers of 5 bytes and the 44-byte header bring this to 1048576. The
    // 48 bytes taken off the second section make the sum come out exactly, so a change to any
    // number here needs another to balance it.
    fill_cert_section(krl, k.ca, 32000, MAX_STRING);
    fill_cert_section(krl, k.ca2, 32000, MAX_STRING - 48);
    fill_blobs(&krl->explicit_keys, 64, 4092);
    fill_blobs(&krl->key_digests, 10922, 20);
}

// Lists within what every reader takes, each with the SHA-256 of the bytes
// the writer gave for it before it learnt to split sections: a list that
// needs no split is written exactly as before.
TEST(KrlFormat, ListsWithinTheReadersLimitsKeepTheirBytes) {
    const FixedKeys& k = fixed_keys();
    struct Row {
        const char* what;
        void (*fill)(RevocationList*, const FixedKeys&);
        // Zero means that the size is not checked separately. The hash covers the length as well.
        size_t size;
        const char* sha256;
    };
    const Row rows[] = {
        {"empty, with a comment",
         [](RevocationList* krl, const FixedKeys&) {
             velk_krl_set_version(krl, 3);
             velk_krl_set_comment(krl, "a comment");
         },
         0, "0f3a0f81663b4eac6f6ba0c5f072fcc4ac9125ff52e1ee9203da2f62101029d1"},
        {"every encoding, two authorities, keys and digests",
         [](RevocationList* krl, const FixedKeys& k) {
             velk_krl_set_version(krl, 77);
             krl->flags = 5;
             velk_krl_set_comment(krl, "every kind");
             ASSERT_EQ(velk_krl_revoke_cert_by_serial(krl, k.ca, 5), 0);
             ASSERT_EQ(velk_krl_revoke_cert_by_serial_range(krl, k.ca, 100, 1000), 0);
             ASSERT_EQ(velk_krl_revoke_cert_by_serial_range(krl, k.ca, 5000, 6000), 0);
             for (uint64_t s : {7000, 7002, 7005, 7010, 9000, 9100})
                 ASSERT_EQ(velk_krl_revoke_cert_by_serial(krl, k.ca, s), 0);
             ASSERT_EQ(velk_krl_revoke_cert_by_serial_range(krl, k.ca, U64_MAX - 2, U64_MAX), 0);
             ASSERT_EQ(velk_krl_revoke_cert_by_key_id(krl, k.ca, "id one"), 0);
             ASSERT_EQ(velk_krl_revoke_cert_by_key_id(krl, k.ca, "id two"), 0);
             ASSERT_EQ(velk_krl_revoke_cert_by_serial(krl, k.ca2, 3), 0);
             ASSERT_EQ(velk_krl_revoke_cert_by_key_id(krl, k.ca2, "x"), 0);
             for (KeyRecord* key : k.keys) {
                 ASSERT_EQ(velk_krl_revoke_key_explicit(krl, key), 0);
                 ASSERT_EQ(velk_krl_revoke_key_sha1(krl, key), 0);
             }
         },
         0, "633d3e04ff5f8d7fe1f352c5d063260e33f2b194bc0ef0dc5622b7742563a600"},
        {"a bitmap of 65535 bits, the widest an integer of 8192 bytes holds",
         [](RevocationList* krl, const FixedKeys& k) {
             // These 32768 serials would take 262144 bytes as a list but 8192 as a bitmap. Bit 0
             // stands for serial 1 and the highest bit, 65534, for serial 65535, which makes 65535
             // bits, one fewer than 8192 * 8.
             for (uint64_t s = 1; s <= 65535; s += 2)
                 ASSERT_EQ(velk_krl_revoke_cert_by_serial(krl, k.ca, s), 0);
         },
         0, "bb10022fcfd8e021d4e14bc3d4c7a386f4a17c8701c13b5a8eb4962e01967910"},
        {"a certificates section of 262144 bytes",
         [](RevocationList* krl, const FixedKeys& k) { fill_cert_section(krl, k.ca, 32000, MAX_STRING); }, 0,
         "0958407c6784eda549b47902d3427a04914d12c9397de16ff82d7e417d639932"},
        {"an explicit-key section of 262144 bytes and a digest section of 262128",
         [](RevocationList* krl, const FixedKeys&) {
             // The explicit keys fill their section to the last byte. Digests take 24 bytes each
             // with their length, so 10922 of them reach 262128, and one more would pass the
             // limit.
             fill_blobs(&krl->explicit_keys, 64, 4092);
             fill_blobs(&krl->key_digests, 10922, 20);
         },
         0, "ec7d6a31af178f9d7209a9adfea0bad904e7ef06f491b39bd67ad422b6b19dde"},
        {"a file of 1 MiB", fill_one_mib, 1024 * 1024,
         "a500a300c4761df754e51c8c660e360d4564ee04078df9d2c0ba250a910827fe"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ListPtr krl;
        // The date is part of the hashed bytes. Left unset, it would be filled in with the current
        // time and the hash would differ on each run.
        krl->date = 1700000000;
        row.fill(krl.krl, k);
        Bytes encoded = encode(krl.krl);
        if (row.size != 0) {
            EXPECT_EQ(encoded.size(), row.size);
        }
        EXPECT_EQ(sha256_hex(encoded), row.sha256);
        ReadResult r(SYSLOG_LEVEL_ERROR);
        read_list(encoded, &r);
        // Matching the stored hash shows that the bytes are unchanged, and this read shows that
        // they are still accepted at the limits.
        EXPECT_EQ(r.ret, 0) << r.log.all();
    }
}

// The sections of an encoded list, one word each: "C<n>:<subsection types>"
// for a certificates section of the n-th of cas, "K" explicit keys, "D"
// digests. Every string, and a bitmap's integer, must be within what a
// reader takes.
std::string layout_of(const Bytes& encoded, const std::vector<const KeyRecord*>& cas) {
    ScopedBuffer in;
    buffer_append(&in.b, encoded.data(), static_cast<uint32_t>(encoded.size()));
    // Skips the magic, the format version and the three 64-bit fields. The two strings after them
    // vary in length and are read as strings.
    buffer_consume(&in.b, 8 + 4 + 24);
    EXPECT_NE(buffer_get_string_ptr_ret(&in.b, nullptr), nullptr);  // reserved
    EXPECT_NE(buffer_get_string_ptr_ret(&in.b, nullptr), nullptr);  // comment
    std::string layout;
    while (buffer_len(&in.b) > 0) {
        int type = buffer_get_char(&in.b);
        uint32_t len = 0;
        const void* p = buffer_get_string_ptr_ret(&in.b, &len);
        EXPECT_NE(p, nullptr) << layout;
        // Stops here because the position of the next section is unknown once a string cannot be
        // read. The marker makes the comparison with the expected layout fail.
        if (p == nullptr) return layout + " (unreadable)";
        layout += layout.empty() ? "" : " ";
        if (type != 1) {
            layout += type == 2 ? "K" : type == 3 ? "D" : "?";
            continue;
        }
        // A copy of its own lets the subsections be consumed without moving the position in the
        // outer buffer.
        ScopedBuffer sect;
        buffer_append(&sect.b, p, len);
        uint32_t ca_len = 0;
        auto* ca = static_cast<const unsigned char*>(buffer_get_string_ptr_ret(&sect.b, &ca_len));
        buffer_get_string_ptr_ret(&sect.b, nullptr);  // reserved
        // Ends equal to cas.size() if the authority is not among those given, so with two
        // authorities an unknown one appears as C2.
        size_t n = 0;
        while (n < cas.size() && blob_of(cas[n]) != Bytes(ca, ca + ca_len)) n++;
        layout += "C" + std::to_string(n) + ":";
        // The separator is empty for the first subsection and a comma afterwards, giving for
        // example "C0:20,23".
        for (const char* sep = ""; buffer_len(&sect.b) > 0; sep = ",") {
            int sub = buffer_get_char(&sect.b);
            uint32_t sub_len = 0;
            const void* q = buffer_get_string_ptr(&sect.b, &sub_len);
            char hex[8];
            snprintf(hex, sizeof(hex), "%s%02x", sep, sub);
            layout += hex;
            // The other subsection types have no inner integer with a limit of its own, so the
            // type alone is recorded.
            if (sub != 0x22) continue;
            ScopedBuffer bitmap;
            buffer_append(&bitmap.b, q, sub_len);
            // Read only to move past the 8-byte base and reach the bitmap's integer.
            buffer_get_int64(&bitmap.b);  // base
            uint32_t bits_len = 0;
            EXPECT_NE(buffer_get_string_ptr_ret(&bitmap.b, &bits_len), nullptr);
            EXPECT_LE(bits_len, 8192u) << layout;
        }
    }
    return layout;
}

using Fill = void (*)(RevocationList*);

// Gaps of one serial keep neighbours from merging into ranges while staying dense enough that a
// bitmap is the shorter form.
void odd_serials_up_to(RevocationList* krl, uint64_t top) {
    for (uint64_t s = 1; s <= top; s += 2) ASSERT_EQ(velk_krl_revoke_cert_by_serial(krl, keys().ca, s), 0);
}

// Lists past the string or the integer limit are split where they would pass
// it, and read back whole: a certificates section continues in another for
// the same authority, a serial list or key-id subsection in another, a
// bitmap in another; explicit keys and digests in further sections.
TEST(KrlFormat, ListsPastTheStringAndIntegerLimitsAreSplit) {
    struct Row {
        const char* what;
        Fill fill;
        const char* layout;
    };
    // The rows sit at and just past each limit. Odd serials up to 65535 fit one bitmap, while
    // 65537 needs a second. 35000 serials take 280000 bytes and 30000 key ids take 12 bytes each,
    // 360000 in all, so both need two sections. 64 blobs of 4092 bytes fill a section exactly, and
    // the 65th opens another.
    const Row rows[] = {
        {"odd serials 1 to 140000", [](RevocationList* krl) { odd_serials_up_to(krl, 140000); },
         "C0:22,22,22"},
        {"odd serials 1 to 65535: 65535 bits", [](RevocationList* krl) { odd_serials_up_to(krl, 65535); },
         "C0:22"},
        {"odd serials 1 to 65537: a bit more", [](RevocationList* krl) { odd_serials_up_to(krl, 65537); },
         "C0:22,22"},
        {"runs of 100 with gaps of 1 over 80000 serials",
         [](RevocationList* krl) {
             // Each run covers s to s + 99 and leaves out s + 100. The runs span more than 80000
             // serials, which is over the 65535 bits of one bitmap.
             for (uint64_t s = 1; s < 80000; s += 101)
                 ASSERT_EQ(velk_krl_revoke_cert_by_serial_range(krl, keys().ca, s, s + 99), 0);
         },
         "C0:22,22"},
        {"35000 serials spaced by 1000", [](RevocationList* krl) { spaced_serials(krl, keys().ca, 35000); },
         "C0:20 C0:20"},
        {"30000 key ids",
         [](RevocationList* krl) {
             char id[16];
             for (int i = 0; i < 30000; i++) {
                 snprintf(id, sizeof(id), "id-%05d", i);
                 ASSERT_EQ(velk_krl_revoke_cert_by_key_id(krl, keys().ca, id), 0);
             }
         },
         "C0:23 C0:23"},
        {"a section of 262144 bytes",
         [](RevocationList* krl) { fill_cert_section(krl, keys().ca, 32000, MAX_STRING); }, "C0:20,23"},
        {"that section and one more serial",
         [](RevocationList* krl) {
             fill_cert_section(krl, keys().ca, 32000, MAX_STRING);
             // This is the next serial in the spacing, so it adds 8 bytes to the list. The key-id
             // subsection no longer fits behind it and moves whole into a second section for the
             // same authority.
             ASSERT_EQ(velk_krl_revoke_cert_by_serial(krl, keys().ca, 1 + 1000 * 32000), 0);
         },
         "C0:20 C0:23"},
        {"one authority continued, then another",
         [](RevocationList* krl) {
             spaced_serials(krl, keys().ca, 35000);
             ASSERT_EQ(velk_krl_revoke_cert_by_serial(krl, keys().ca2, 3), 0);
         },
         "C0:20 C0:20 C1:20"},
        {"3000 explicit keys and 12000 digests",
         [](RevocationList* krl) {
             fill_blobs(&krl->explicit_keys, 3000, 104);
             // One real key among the made-up blobs, stored through the normal revoke call.
             ASSERT_EQ(velk_krl_revoke_key_explicit(krl, keys().ec), 0);
             fill_blobs(&krl->key_digests, 12000, 20);
         },
         "K K D D"},
        {"an explicit-key section of 262144 bytes",
         [](RevocationList* krl) { fill_blobs(&krl->explicit_keys, 64, 4092); }, "K"},
        {"and one blob more", [](RevocationList* krl) { fill_blobs(&krl->explicit_keys, 65, 4092); }, "K K"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ListPtr krl;
        row.fill(krl.krl);
        Bytes encoded = encode(krl.krl);
        EXPECT_EQ(layout_of(encoded, {keys().ca, keys().ca2}), row.layout);
        ReadResult r(SYSLOG_LEVEL_ERROR);
        read_list(encoded, &r);
        ASSERT_EQ(r.ret, 0) << r.log.all();
        // Equal counts show that an authority spread over several sections came back as one entry
        // and not as one per section.
        ASSERT_EQ(r.krl->ca_entries.size(), krl->ca_entries.size());
        for (size_t i = 0; i < krl->ca_entries.size(); i++) {
            EXPECT_EQ(ranges_of(r.krl, i), ranges_of(krl.krl, i));
            EXPECT_EQ(r.krl->ca_entries[i]->key_ids, krl->ca_entries[i]->key_ids);
        }
        EXPECT_EQ(r.krl->explicit_keys, krl->explicit_keys);
        EXPECT_EQ(r.krl->key_digests, krl->key_digests);
        // The reread list splits at the same places, so the choice of sections depends on the
        // contents and not on how the list was built.
        EXPECT_EQ(encode(r.krl), encoded);
    }
}

// What the splitting writer gives: sections and subsections repeated, an
// authority's section more than once; the reader merges them all.
TEST(KrlFormat, TheReaderMergesRepeatedSectionsAndSubsections) {
    const KeyRecord* ca = keys().ca;
    const KeyRecord* ca2 = keys().ca2;
    Bytes list5 = subsection(0x20, Blob().u64(5).bytes());
    Bytes list7 = subsection(0x20, Blob().u64(7).u64(9).bytes());
    // Base 20 with 0x05, which is bits 0 and 2, revokes serials 20 and 22.
    Bytes bitmap = subsection(0x22, Blob().u64(20).str(Bytes{0x05}).bytes());
    Bytes ids_a = subsection(0x23, Blob().str(std::string("a")).bytes());
    Bytes ids_b = subsection(0x23, Blob().str(std::string("b")).bytes());
    // The sections of ca are separated by one for ca2, so merging cannot rely on them being
    // adjacent. The last one repeats the bitmap and id "b", which must not create duplicates.
    // list5 appears under both authorities and has to stay separate for each.
    Bytes input = Blob()
                      .header()
                      .raw(cert_section(ca, list5))
                      .raw(cert_section(ca2, list5))
                      .raw(cert_section(ca, Blob().raw(list7).raw(bitmap).raw(ids_a).raw(ids_b).bytes()))
                      .raw(cert_section(ca, Blob().raw(bitmap).raw(ids_b).bytes()))
                      .raw(section(2, Blob().str(Bytes{1, 2}).bytes()))
                      .raw(section(2, Blob().str(Bytes{3}).bytes()))
                      .raw(section(3, Blob().str(Bytes(20, 1)).bytes()))
                      .raw(section(3, Blob().str(Bytes(20, 2)).bytes()))
                      .bytes();
    ReadResult r;
    read_list(input, &r);
    ASSERT_EQ(r.ret, 0) << r.log.all();
    ASSERT_EQ(r.krl->ca_entries.size(), 2u);
    EXPECT_EQ(ranges_of(r.krl, 0), (Ranges{{5, 5}, {7, 7}, {9, 9}, {20, 20}, {22, 22}}));
    EXPECT_EQ(r.krl->ca_entries[0]->key_ids, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(ranges_of(r.krl, 1), (Ranges{{5, 5}}));
    EXPECT_EQ(r.krl->explicit_keys, (RevokedBlobSet{{1, 2}, {3}}));
    EXPECT_EQ(r.krl->key_digests, (RevokedBlobSet{Bytes(20, 1), Bytes(20, 2)}));
}

// A list whose file a reader could not load is not written.
TEST(KrlFormat, AListPastWhatAReaderLoadsIsNotWritten) {
    struct Row {
        const char* what;
        void (*fill)(RevocationList*);
        std::vector<KeyRecord*> signers;
    };
    // The first two rows start from the list of exactly 1 MiB, so a single comment byte or a
    // signature takes it over. In the third, each section can be split within the string limit,
    // but 140000 serials of 8 bytes come to 1120000 bytes, more than the whole file may hold.
    const Row rows[] = {
        {"a byte past 1 MiB",
         [](RevocationList* krl) {
             fill_one_mib(krl, fixed_keys());
             velk_krl_set_comment(krl, "x");
         },
         {}},
        {"a signature past 1 MiB", [](RevocationList* krl) { fill_one_mib(krl, fixed_keys()); }, {keys().ec}},
        {"140000 serials spaced by 1000",
         [](RevocationList* krl) { spaced_serials(krl, keys().ca, 140000); },
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ListPtr krl;
        row.fill(krl.krl);
        ScopedBuffer out;
        LogCapture log(SYSLOG_LEVEL_ERROR);
        // The row is const and the writer takes an array of non-const pointers, so it is handed a
        // copy.
        std::vector<KeyRecord*> signers = row.signers;
        EXPECT_EQ(velk_krl_to_blob(krl.krl, &out.b, signers.data(), static_cast<unsigned>(signers.size())),
                  -1);
        EXPECT_TRUE(log.has("velk_krl_to_blob: KRL larger than the 1048576 bytes a reader loads"))
            << log.all();
        // Limits how far the buffer may have grown when the writer gives up: at most one full
        // section, 262144 bytes of contents and its 5-byte header, beyond 1 MiB. On failure the
        // buffer can hold partial output, which must not be used.
        EXPECT_LE(buffer_len(&out.b), 1024u * 1024 + 262144 + 5);
    }
}

// ---- the file check ----

class KrlFileTest : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array and not a
    // pointer to a literal. Each test gets a directory of its own.
    void SetUp() override {
        char tmpl[] = "/tmp/velk-krl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // Removes the directory with whatever the test wrote into it, so tests need no cleanup of
    // their own.
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Binary mode matters because the lists contain arbitrary bytes. The returned path has to
    // outlive any c_str() pointer taken from it.
    std::string write(const char* name, const Bytes& data) {
        std::string path = dir + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
        return path;
    }
    std::string dir;
};

// The result is 0 for a key that is not revoked or when no file is named, -1 for a revoked key or
// a file that cannot be used, and -2 for a readable file that is not a list. Callers have to treat
// -2 separately from the other two.
TEST_F(KrlFileTest, FailsClosed) {
    ListPtr krl;
    ASSERT_EQ(velk_krl_revoke_key_sha1(krl.krl, keys().rsa), 0);
    std::string list = write("list", encode(krl.krl));
    std::string plain = write("plain", Bytes{'s', 's', 'h', '-', 'r', 's', 'a', ' ', 'A', 'A', '\n'});
    Bytes broken = encode(krl.krl);
    // A lone section type with no length after it, which makes an otherwise good list invalid.
    broken.push_back(9);
    std::string invalid = write("invalid", broken);
    // One byte over the size limit. The log line expected for it is about reading the file, not
    // about its contents.
    std::string big = write("big", Bytes(1024 * 1024 + 1, 'V'));
    struct Row {
        const char* what;
        const char* path;
        const KeyRecord* key;
        int expect;
        const char* line;
    };
    // The rows keep pointers into these path strings, so the strings are created before the table
    // and stay unchanged while it is used.
    std::string missing = dir + "/missing";
    // The failure rows use the ec key, which the list does not revoke, so their -1 can only come
    // from refusing the file. The row "another key" shows the same key passing with a good list.
    const Row rows[] = {
        {"no file named", nullptr, keys().rsa, 0, nullptr},
        {"a revoked key", list.c_str(), keys().rsa, -1, nullptr},
        {"another key", list.c_str(), keys().ec, 0, nullptr},
        {"no list", plain.c_str(), keys().rsa, -2, nullptr},
        {"an invalid list", invalid.c_str(), keys().ec, -1,
         "Invalid KRL, refusing public key authentication"},
        {"a missing file", missing.c_str(), keys().ec, -1,
         "Revoked keys file not accessible - refusing public key authentication"},
        {"a directory", dir.c_str(), keys().ec, -1,
         "Revoked keys file not readable - refusing public key authentication"},
        {"over 1 MiB", big.c_str(), keys().ec, -1,
         "Revoked keys file not readable - refusing public key authentication"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Created anew for each row, so a message from an earlier row cannot satisfy a later
        // check.
        LogCapture log;
        EXPECT_EQ(velk_krl_file_contains_key(row.path, row.key), row.expect);
        if (row.line != nullptr) {
            EXPECT_TRUE(log.has(row.line)) << log.all();
        }
    }
}

}  // namespace
}  // namespace velk
