/*
 * Checks the MAC layer at three levels: the algorithm table and name lookup, the keyed
 * computation, and the refusal of unusable specs. Tests that compute a MAC go through a helper
 * that runs setup, keying, computation and clearing in the order the API needs. Results are
 * compared either with an independent calculation, by OpenSSL or a directly driven UMAC context,
 * or with a second run of the same code. Misuse that ends the process is checked in child
 * processes.
 */
#include "crypto/mac.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <set>
#include <string>
#include <vector>

#include "crypto/umac.h"
#include "support/config.h"
#include "support/log.h"

namespace velk {
namespace {

using Bytes = std::vector<uint8_t>;

// The cast wraps modulo 256: with seed 3 the bytes run 3, 32, 61, and index 9 gives 264, stored as
// 8. As 29 is odd, no value repeats within 256 bytes, so misplaced or dropped bytes show up.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + 29 * i);
    return b;
}

// A keyed MacSpec with its key bytes.
struct Keyed {
    MacSpec mac{};
    Bytes key;
    explicit Keyed(const char* name, uint32_t keylen = 0) {
        EXPECT_EQ(mac_setup(&mac, name), 0) << name;
        // Must come before the key is built, since key_len sets its size; 0 keeps the length from
        // the table.
        if (keylen) mac.key_len = keylen;
        key = pattern(mac.key_len, 3);
        // Borrowed pointer: key must not be resized while mac uses it. It outlives mac_clear,
        // because members are destroyed after the destructor body.
        mac.key = key.data();
        EXPECT_EQ(mac_init(&mac), 0) << name;
    }
    ~Keyed() {
        mac_clear(&mac);
    }
    Bytes compute(uint32_t seqno, const Bytes& data) {
        uint8_t* m = mac_compute(&mac, seqno, data.data(), static_cast<int>(data.size()));
        // Copies the tag out, so an earlier result can still be compared after later calls.
        return Bytes(m, m + mac.mac_len);
    }
};

class MacTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_init("test_mac", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
    }
};

// Adding or removing a table row means changing the expected count here.
TEST_F(MacTest, TableEndsInSentinelWithUniqueNames) {
    std::set<std::string> names;
    const MacAlgorithm* row = macs;
    for (; row->name != nullptr; row++) EXPECT_TRUE(names.insert(row->name).second) << row->name;
    EXPECT_EQ(row->type, 0);
    EXPECT_EQ(names.size(), 19u);
}

// A "-96" name shortens only the tag: 96 bits give mac_len 12, while hmac-sha1 keeps its 20-byte
// key.
TEST_F(MacTest, SetupFillsLengthsAndFlags) {
    struct Case {
        std::string name;
        int32_t type;
        uint32_t mac_len, key_len;
        int32_t etm;
    } cases[] = {
        {"hmac-sha1", SSH_EVP, 20, 20, 0},
        {"hmac-sha1-96", SSH_EVP, 12, 20, 0},
        {"hmac-sha2-256", SSH_EVP, 32, 32, 0},
        {"hmac-sha2-512-etm" VELK_AT, SSH_EVP, 64, 64, 1},
        {"hmac-md5-96-etm" VELK_AT, SSH_EVP, 12, 16, 1},
        {"hmac-ripemd160" VELK_AT, SSH_EVP, 20, 20, 0},
        {"umac-64" VELK_AT, SSH_UMAC, 8, 16, 0},
        {"umac-128-etm" VELK_AT, SSH_UMAC128, 16, 16, 1},
    };
    for (const auto& t : cases) {
        MacSpec mac{};
        ASSERT_EQ(mac_setup(&mac, t.name.c_str()), 0) << t.name;
        EXPECT_EQ(mac.type, t.type) << t.name;
        EXPECT_EQ(mac.mac_len, t.mac_len) << t.name;
        EXPECT_EQ(mac.key_len, t.key_len) << t.name;
        EXPECT_EQ(mac.etm, t.etm) << t.name;
    }
    // With a null spec the call only looks up the name; case and the suffix after "@" both count.
    EXPECT_EQ(mac_setup(nullptr, "HMAC-SHA1"), -1);
    EXPECT_EQ(mac_setup(nullptr, "umac-64@another.invalid"), -1);
}

TEST_F(MacTest, ValidLists) {
    struct Case {
        const char* list;
        int valid;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"hmac-sha1,umac-64" VELK_AT, 1},
        {"hmac-sha1,", 1},
        {"hmac-sha1,bogus", 0},
        {"hmac-sha1,,bogus", 1},  // an empty element ends the scan
        {"Hmac-sha1", 0},
    };
    for (const auto& t : cases) EXPECT_EQ(mac_valid(t.list), t.valid) << (t.list ? t.list : "(null)");
}

// Every row keyed and computed twice over the same packet gives the same MAC
// (nothing of one packet stays behind), and a different one for another
// sequence number.
TEST_F(MacTest, EveryRowIsStatelessBetweenPackets) {
    Bytes data = pattern(100, 9);
    for (const MacAlgorithm* row = macs; row->name != nullptr; row++) {
        Keyed k(row->name);
        Bytes first = k.compute(7, data);
        EXPECT_EQ(k.compute(7, data), first) << row->name;
        EXPECT_NE(k.compute(8, data), first) << row->name;
    }
}

TEST_F(MacTest, HmacCoversSequenceNumberThenData) {
    // Also with the key cut to 16 bytes, as for peers that need it.
    for (uint32_t keylen : {0u, 16u}) {
        Keyed k("hmac-sha2-256", keylen);
        Bytes data = pattern(77, 4);
        // Sequence number 0x01020304 as four big-endian bytes, placed ahead of the data.
        Bytes msg = {1, 2, 3, 4};
        msg.insert(msg.end(), data.begin(), data.end());
        uint8_t expected[EVP_MAX_MD_SIZE];
        size_t outlen = 0;
        // Passing mac.key_len rather than key.size() ties the reference to the length the spec
        // itself uses, 32 or 16.
        ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA2-256", nullptr, k.key.data(), k.mac.key_len,
                            msg.data(), msg.size(), expected, sizeof(expected), &outlen),
                  nullptr);
        EXPECT_EQ(k.compute(0x01020304, data), Bytes(expected, expected + outlen)) << keylen;
    }
}

TEST_F(MacTest, UmacNonceIsTheSequenceNumberInEightBytes) {
    Keyed k("umac-64" VELK_AT);
    Bytes data = pattern(64, 1);
    UmacContext* ctx = umac_new(k.key.data());
    // Sequence number 5, big-endian, so only the last byte is set.
    const uint8_t nonce[8] = {0, 0, 0, 0, 0, 0, 0, 5};
    uint8_t tag[8];
    umac_update(ctx, data.data(), data.size());
    umac_final(ctx, tag, nonce);
    umac_delete(ctx);
    EXPECT_EQ(k.compute(5, data), Bytes(tag, tag + 8));
}

TEST_F(MacTest, RekeyAfterClear) {
    Keyed k("umac-128" VELK_AT);
    Bytes data = pattern(40, 2);
    Bytes before = k.compute(1, data);
    mac_clear(&k.mac);
    EXPECT_EQ(k.mac.umac128_ctx, nullptr);
    // Works without another mac_setup because the spec still holds its type, lengths and key
    // pointer after clearing.
    ASSERT_EQ(mac_init(&k.mac), 0);
    EXPECT_EQ(k.compute(1, data), before);
}

TEST_F(MacTest, InitRefusesUnusableSpecs) {
    uint8_t key[16] = {};
    MacSpec none{};
    // A key is set so that the type causes the refusal; a missing key would exit the process
    // instead of returning -1.
    none.key = key;
    EXPECT_EQ(mac_init(&none), -1);  // type 0
    MacSpec nodigest{};
    nodigest.type = SSH_EVP;
    nodigest.key = key;
    EXPECT_EQ(mac_init(&nodigest), -1);
}

TEST_F(MacTest, FatalMisuse) {
    // In this style each child re-executes the test binary and runs this test again from SetUp up
    // to its own EXPECT_EXIT.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MacSpec nokey{};
    ASSERT_EQ(mac_setup(&nokey, "hmac-sha1"), 0);
    EXPECT_EXIT(mac_init(&nokey), ::testing::ExitedWithCode(255), "mac_init: no key");
    uint8_t data[4] = {};
    MacSpec unknown{};
    EXPECT_EXIT(mac_compute(&unknown, 0, data, 4), ::testing::ExitedWithCode(255),
                "mac_compute: unknown MAC type");
    MacSpec toolong{};
    ASSERT_EQ(mac_setup(&toolong, "hmac-sha1"), 0);
    // One more than the 64-byte limit. mac_init is not called, so the length must be rejected
    // before any keyed state is needed.
    toolong.mac_len = 65;
    EXPECT_EXIT(mac_compute(&toolong, 0, data, 4), ::testing::ExitedWithCode(255),
                "mac_compute: mac too long 65 64");
}

}  // namespace
}  // namespace velk
