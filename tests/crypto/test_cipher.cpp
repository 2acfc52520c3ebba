/*
 * Tests the cipher layer: the descriptor table and its lookups, encryption and decryption across
 * its rows, export and import of running state, and the fatal checks on misuse. Deterministic
 * keys, IVs and packets come from pattern and Keying; init and crypt wrap the library calls, and
 * run_all drives a whole packet sequence through one state. Packet order matters, because a state
 * carries its chain, counter or key stream from one packet to the next. Expected values come
 * mostly from comparing two runs of the library or from fixed lengths and messages, not from
 * published ciphertext vectors. Misuse and tampering end the process, so those cases run in child
 * processes that are judged by exit code and stderr.
 */
#include "crypto/cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/config.h"
#include "support/log.h"

namespace velk {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kGcm128 = "aes128-gcm" VELK_AT;

// The bytes depend only on n and seed, so a second run, even in another process, rebuilds the same
// data. Values wrap modulo 256: with seed 11, byte 0 is 11, byte 1 is 48, and byte 8 is 11 + 296 +
// 1 = 308, stored as 52.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + 37 * i + (i >> 3));
    return b;
}

// The name must exist in the table: the expectation only records a failure and does not stop the
// test, so the null still goes back to the caller.
const CipherDescriptor* row(const std::string& name) {
    const CipherDescriptor* c = cipher_by_name(name.c_str());
    EXPECT_NE(c, nullptr) << name;
    return c;
}

// The sign of the number tells the protocols apart. The "none" row has number 0, so it counts as
// protocol 1 here and is keyed without an IV.
bool is_protocol1(const CipherDescriptor* c) {
    return c->number >= 0;
}

// Key and IV of the lengths a row needs; protocol-1 rows run without an IV.
struct Keying {
    Bytes key, iv;
    // An explicit keylen wins, then the row's own key_len, and a row that states 0 gets 16 bytes.
    // The differing seeds, 11 and 99, keep the key and IV from starting with the same bytes.
    explicit Keying(const CipherDescriptor* c, uint32_t keylen = 0)
        : key(pattern(keylen ? keylen : (c->key_len ? c->key_len : 16), 11)),
          iv(is_protocol1(c) ? Bytes() : pattern(cipher_ivlen(c), 99)) {}
    // An empty IV is passed as a null pointer with length 0, which is how protocol-1 rows are
    // keyed.
    const uint8_t* ivp() const {
        return iv.empty() ? nullptr : iv.data();
    }
};

void init(CipherState* cc, const CipherDescriptor* c, const Keying& k, int dir) {
    cipher_init(cc, c, k.key.data(), static_cast<uint32_t>(k.key.size()), k.ivp(),
                static_cast<uint32_t>(k.iv.size()), dir);
}

// One packet through the state: the 4 clear bytes and the tag only for rows with a tag.
Bytes crypt(CipherState* cc, const Bytes& in) {
    uint32_t authlen = cc->row->auth_len;
    uint32_t aadlen = authlen ? 4 : 0;
    uint32_t tag_in = cc->direction == CIPHER_DECRYPT ? authlen : 0;
    uint32_t len = static_cast<uint32_t>(in.size()) - aadlen - tag_in;
    Bytes out(aadlen + len + authlen);
    cipher_crypt(cc, out.data(), in.data(), len, aadlen, authlen);
    // The buffer was sized with room for a tag in both directions; after decryption that tail is
    // not part of the plaintext and is cut off.
    if (cc->direction == CIPHER_DECRYPT) out.resize(aadlen + len);
    return out;
}

// Payloads are whole blocks, as cipher_crypt demands. Packets 0 and 4 are identical, both one
// block with seed 7, so a state that loses its position between packets is easier to expose.
std::vector<Bytes> plain_packets(const CipherDescriptor* c) {
    std::vector<Bytes> p;
    uint32_t aad = c->auth_len ? 4 : 0;
    for (uint32_t blocks : {1u, 4u, 2u, 3u, 1u, 6u})
        p.push_back(pattern(aad + blocks * c->block_size, 7 * blocks));
    return p;
}

// One state serves the whole sequence, so each result depends on the packets before it. Decryption
// must therefore be given the sealed packets in the order they were made.
std::vector<Bytes> run_all(const CipherDescriptor* c, const Keying& k, int dir,
                           const std::vector<Bytes>& in) {
    CipherState cc{};
    init(&cc, c, k, dir);
    std::vector<Bytes> out;
    for (const auto& p : in) out.push_back(crypt(&cc, p));
    cipher_cleanup(&cc);
    return out;
}

class CipherTest : public ::testing::Test {
protected:
    // Runs before each test, so the DEBUG3 level set by the arcfour256 test does not carry over
    // into the next one.
    void SetUp() override {
        log_init("test_cipher", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
    }
};

TEST_F(CipherTest, TableEndsInSentinelWithUniqueNames) {
    std::set<std::string> names;
    const CipherDescriptor* c = ciphers;
    // The null name ends the walk, leaving c on the sentinel for the check that follows.
    // insert().second is false for a duplicate, and the row's name is then printed.
    for (; c->name != nullptr; c++) EXPECT_TRUE(names.insert(c->name).second) << c->name;
    EXPECT_EQ(c->number, SSH_CIPHER_ILLEGAL);
    EXPECT_EQ(names.size(), 19u);
    EXPECT_TRUE(names.count("rijndael-cbc@" VELK_RIJNDAEL_DOMAIN));
    EXPECT_TRUE(names.count("aes256-gcm" VELK_AT));
}

// cipher_ivlen can be nonzero for a row that keeps no IV in its running state: arcfour256 gives 8
// here, while cipher_get_keyiv_len gives 0 for an RC4 state.
TEST_F(CipherTest, IvAndTagLengths) {
    struct Case {
        std::string name;
        uint32_t ivlen, authlen;
    } cases[] = {
        {kGcm128, 12, 16},  {"aes256-ctr", 16, 0}, {"rijndael-cbc@" VELK_RIJNDAEL_DOMAIN, 16, 0},
        {"3des-cbc", 8, 0}, {"arcfour256", 8, 0},  {"none", 8, 0},
    };
    for (const auto& t : cases) {
        EXPECT_EQ(cipher_ivlen(row(t.name)), t.ivlen) << t.name;
        EXPECT_EQ(cipher_authlen(row(t.name)), t.authlen) << t.name;
    }
}

TEST_F(CipherTest, Lookups) {
    // cipher_by_name matches case exactly, while cipher_number ignores case, so the same spelling
    // fails in one and succeeds in the other.
    EXPECT_EQ(cipher_by_name("AES128-CTR"), nullptr);
    EXPECT_EQ(cipher_number("AES128-CTR"), SSH_CIPHER_SSH2);
    EXPECT_EQ(cipher_number("Blowfish"), SSH_CIPHER_BLOWFISH);
    EXPECT_EQ(cipher_number("bogus"), -1);
    EXPECT_EQ(cipher_number(nullptr), -1);
    // Protocol-2 rows share one number, so going from number to name cannot recover a particular
    // row; it gives "3des-cbc" whichever of them was meant.
    EXPECT_STREQ(cipher_name(SSH_CIPHER_SSH2), "3des-cbc");
    EXPECT_STREQ(cipher_name(SSH_CIPHER_3DES), "3des");
    EXPECT_STREQ(cipher_name(1), "<unknown>");
    EXPECT_STREQ(cipher_name(SSH_CIPHER_ILLEGAL), "<unknown>");
    // The sentinel carries this number, yet the lookup must not hand it out as a row.
    EXPECT_EQ(cipher_by_number(SSH_CIPHER_ILLEGAL), nullptr);
    // 72 is 64 + 8, so bits 6 and 3 are set; an argument of 1 adds bit 2, giving 76.
    EXPECT_EQ(cipher_mask_velk1(0), 72u);
    EXPECT_EQ(cipher_mask_velk1(1), 76u);
}

TEST_F(CipherTest, ValidLists) {
    struct Case {
        const char* list;
        int valid;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"aes256-ctr,3des-cbc", 1},
        {"3des", 0},  // protocol-1 names do not belong in protocol-2 lists
        {"aes128-ctr,none", 0},
        {"aes128-ctr,bogus", 0},
        {"AES128-CTR", 0},
        {"aes128-ctr,", 1},
        {"aes128-ctr,,bogus", 1},  // an empty element ends the scan
        {"arcfour,aes128-gcm" VELK_AT ",rijndael-cbc@" VELK_RIJNDAEL_DOMAIN, 1},
    };
    for (const auto& t : cases) EXPECT_EQ(ciphers_valid(t.list), t.valid) << (t.list ? t.list : "(null)");
}

// Every row: decrypting what was encrypted gives the data back, packet by packet.
TEST_F(CipherTest, EveryRowRoundTrips) {
    for (const CipherDescriptor* c = ciphers; c->name != nullptr; c++) {
        SCOPED_TRACE(c->name);
        Keying k(c);
        auto plain = plain_packets(c);
        auto sealed = run_all(c, k, CIPHER_ENCRYPT, plain);
        // The "none" row is left out because it applies no encryption, so its output is not
        // expected to differ from its input.
        if (c->number != SSH_CIPHER_NONE) {
            EXPECT_NE(sealed[1], plain[1]);
        }
        EXPECT_EQ(run_all(c, k, CIPHER_DECRYPT, sealed), plain);
    }
}

// The hand-over of a live connection: run half the packets, export the running
// state, import it into a fresh state keyed like the first, and continue. The
// output must equal an uninterrupted run, in both directions.
void check_handover(const CipherDescriptor* c, int dir, bool import_by_init) {
    Keying k(c);
    auto plain = plain_packets(c);
    auto input = dir == CIPHER_ENCRYPT ? plain : run_all(c, k, CIPHER_ENCRYPT, plain);
    auto expected = run_all(c, k, dir, input);
    // Packets 0 to 2, seven blocks in all, go through the first state, and packets 3 to 5 through
    // the second.
    const size_t half = 3;

    CipherState a{};
    init(&a, c, k, dir);
    for (size_t i = 0; i < half; i++) crypt(&a, input[i]);
    Bytes iv;
    // The IV calls end the process for the "none" row, so it skips both export and import of an
    // IV.
    if (c->number != SSH_CIPHER_NONE) {
        iv.resize(static_cast<size_t>(cipher_get_keyiv_len(&a)));
        cipher_get_keyiv(&a, iv.data(), static_cast<uint32_t>(iv.size()));
    }
    // The call with a null buffer only reports the size; the second call copies and must return
    // that same size. The size is 0 for rows other than RC4.
    Bytes context(static_cast<size_t>(cipher_get_keycontext(&a, nullptr)));
    EXPECT_EQ(cipher_get_keycontext(&a, context.data()), static_cast<int>(context.size()));
    // The first state is gone before the second is keyed, so the second can continue only from the
    // exported bytes.
    cipher_cleanup(&a);

    CipherState b{};
    Keying kb = k;
    // RC4 rows export an empty IV and keep the derived one here; their progress travels in the key
    // context instead.
    if (import_by_init && !iv.empty()) kb.iv = iv;  // the exported IV replaces the derived one
    init(&b, c, kb, dir);
    if (!import_by_init && c->number != SSH_CIPHER_NONE) cipher_set_keyiv(&b, iv.data());
    // The import must follow init, which keys the state afresh and would otherwise discard the
    // imported position.
    if (!context.empty()) cipher_set_keycontext(&b, context.data());
    for (size_t i = half; i < input.size(); i++)
        EXPECT_EQ(crypt(&b, input[i]), expected[i]) << "packet " << i;
    cipher_cleanup(&b);
}

TEST_F(CipherTest, EveryRowResumesFromExportedState) {
    for (const CipherDescriptor* c = ciphers; c->name != nullptr; c++) {
        for (int dir : {CIPHER_ENCRYPT, CIPHER_DECRYPT}) {
            // The label relies on CIPHER_DECRYPT being zero and CIPHER_ENCRYPT being nonzero.
            SCOPED_TRACE(std::string(c->name) + (dir ? " encrypt" : " decrypt"));
            check_handover(c, dir, false);
            // Protocol 2 re-keys the receiving side with the running IV in place of the derived one.
            if (c->number == SSH_CIPHER_SSH2) check_handover(c, dir, true);
        }
    }
}

TEST_F(CipherTest, KeyContextOnlyForRc4Rows) {
    for (const CipherDescriptor* c = ciphers; c->name != nullptr; c++) {
        CipherState cc{};
        init(&cc, c, Keying(c), CIPHER_ENCRYPT);
        bool rc4 = strncmp(c->name, "arcfour", 7) == 0;
        EXPECT_EQ(cipher_get_keycontext(&cc, nullptr), rc4 ? CIPHER_RC4_CONTEXT_SIZE : 0) << c->name;
        if (rc4) {
            // An RC4 state has no IV: nothing is copied.
            EXPECT_EQ(cipher_get_keyiv_len(&cc), 0);
            // Known nonzero bytes make a write visible: the first and last must survive the call
            // even though the full buffer size is offered.
            uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            cipher_get_keyiv(&cc, iv, sizeof(iv));
            EXPECT_EQ(iv[0], 1);
            EXPECT_EQ(iv[7], 8);
        }
        cipher_cleanup(&cc);
    }
}

TEST_F(CipherTest, GcmNonceCountsInItsLastEightBytes) {
    const CipherDescriptor* c = row(kGcm128);
    Keying k(c);
    // The counter starts at 0xff so that two packets force a carry: 0xff + 2 = 0x101, which leaves
    // 1, 1 in the last two bytes. The first four bytes stay fixed. The nonce moves once per
    // packet, not per block, as the packets of one and two blocks show.
    k.iv = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0xff};
    CipherState cc{};
    init(&cc, c, k, CIPHER_ENCRYPT);
    uint8_t nonce[12];
    cipher_get_keyiv(&cc, nonce, sizeof(nonce));
    EXPECT_EQ(Bytes(nonce, nonce + 12), k.iv);  // the first packet uses the derived IV
    crypt(&cc, pattern(4 + 16, 1));
    crypt(&cc, pattern(4 + 32, 2));
    cipher_get_keyiv(&cc, nonce, sizeof(nonce));
    EXPECT_EQ(Bytes(nonce, nonce + 12), (Bytes{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 1, 1}));
    cipher_cleanup(&cc);
}

TEST_F(CipherTest, Velk1TripleDesIvState) {
    const CipherDescriptor* c = row("3des");
    CipherState cc{};
    // The Keying temporary dies at the end of this statement while the state is used further on,
    // so cipher_init must not keep pointers into the key or IV it is given.
    init(&cc, c, Keying(c, 32), CIPHER_ENCRYPT);
    // The 24 bytes are three 8-byte chaining values, one for each DES stage, and all start at zero
    // since no IV was supplied.
    ASSERT_EQ(cipher_get_keyiv_len(&cc), 24);
    uint8_t iv[24];
    cipher_get_keyiv(&cc, iv, sizeof(iv));
    EXPECT_EQ(Bytes(iv, iv + 24), Bytes(24, 0));
    Bytes out = crypt(&cc, pattern(16, 3));
    cipher_get_keyiv(&cc, iv, sizeof(iv));
    EXPECT_EQ(Bytes(iv + 16, iv + 24), Bytes(out.begin() + 8, out.end()));  // the last stage's chain
    cipher_cleanup(&cc);
}

// Bytes are swapped within 4-byte words, in place here. Ten bytes hold two whole words, and the
// remaining 9 and 10 stay put.
TEST_F(CipherTest, ReverseWordBytesLeavesTheTail) {
    uint8_t b[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    reverse_word_bytes(b, b, sizeof(b));
    EXPECT_EQ(Bytes(b, b + 10), (Bytes{4, 3, 2, 1, 8, 7, 6, 5, 9, 10}));
}

// Log handler that stores messages for later checks. The object is passed as the untyped ctx, so
// it must outlive its registration.
struct Captured {
    std::vector<std::string> lines;
    static void collect(LogLevel, const char* msg, void* ctx) {
        static_cast<Captured*>(ctx)->lines.push_back(msg);
    }
};

TEST_F(CipherTest, Arcfour256SetsItsKeyLength) {
    Captured cap;
    log_init("test_cipher", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_USER, 1);
    set_log_handler(Captured::collect, &cap);
    CipherState cc{};
    init(&cc, row("arcfour256"), Keying(row("arcfour256")), CIPHER_ENCRYPT);
    cipher_cleanup(&cc);
    // Unhooks the handler before cap goes out of scope, or later log calls would write through a
    // dangling pointer.
    set_log_handler(nullptr, nullptr);
    EXPECT_NE(std::find(cap.lines.begin(), cap.lines.end(), "cipher_init: set keylen (16 -> 32)"),
              cap.lines.end());
}

// Runs in a fresh process (the warning is once per process): exits with the
// number of warnings two keyings of "des" gave.
TEST_F(CipherTest, DesWarnsOncePerProcess) {
    // In this style the child re-executes the test binary rather than continuing from a fork, so a
    // warning already given in the parent does not count.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Captured cap;
            set_log_handler(Captured::collect, &cap);
            for (int i = 0; i < 2; i++) {
                CipherState cc{};
                // Both keyings happen inside the child, so exit code 1 means exactly one warning:
                // 0 would mean it never came, 2 that it was repeated.
                init(&cc, row("des"), Keying(row("des"), 16), CIPHER_ENCRYPT);
                cipher_cleanup(&cc);
            }
            int n = 0;
            for (const auto& l : cap.lines)
                n += l == "Warning: use of DES is strongly discouraged due to cryptographic weaknesses";
            _exit(n);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(CipherTest, FatalMisuse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Returns a freshly keyed state for a single bad call. The state is static so the returned
    // pointer stays valid after the lambda ends, and it is reset on each use. The calls sit inside
    // the death-test statements, so they run in the child.
    auto keyed = [](const std::string& name, int dir = CIPHER_ENCRYPT) {
        static CipherState cc;
        cc = CipherState{};
        init(&cc, row(name), Keying(row(name)), dir);
        return &cc;
    };
    // Each case below breaks one rule and keeps the rest valid, so the message shows which check
    // fired. For example, 20 bytes is one 16-byte block plus 4, while the authlen cases use a full
    // 16-byte payload so that only the tag length is wrong.
    Bytes key16 = pattern(16, 1), buf(64);
    EXPECT_EXIT(cipher_init(keyed("none"), row("aes256-ctr"), key16.data(), 16, nullptr, 0, CIPHER_ENCRYPT),
                ::testing::ExitedWithCode(255),
                "cipher_init: key length 16 is insufficient for aes256-ctr\\.");
    EXPECT_EXIT(
        cipher_init(keyed("none"), row("aes128-cbc"), key16.data(), 16, key16.data(), 8, CIPHER_ENCRYPT),
        ::testing::ExitedWithCode(255), "cipher_init: iv length 8 is insufficient for aes128-cbc\\.");
    EXPECT_EXIT(cipher_crypt(keyed("aes128-cbc"), buf.data(), buf.data(), 20, 0, 0),
                ::testing::ExitedWithCode(255), "cipher_crypt: bad plaintext length 20");
    EXPECT_EXIT(cipher_crypt(keyed(kGcm128), buf.data(), buf.data(), 16, 4, 12),
                ::testing::ExitedWithCode(255), "cipher_crypt: authlen mismatch 12");
    EXPECT_EXIT(cipher_crypt(keyed("aes128-ctr"), buf.data(), buf.data(), 16, 4, 16),
                ::testing::ExitedWithCode(255), "cipher_crypt: authlen mismatch 16");
    EXPECT_EXIT(cipher_get_keyiv(keyed("none"), buf.data(), 8), ::testing::ExitedWithCode(255),
                "cipher_get_keyiv: bad cipher 0");
    EXPECT_EXIT(cipher_set_keyiv(keyed("none"), buf.data()), ::testing::ExitedWithCode(255),
                "cipher_set_keyiv: bad cipher 0");
    EXPECT_EXIT(cipher_get_keyiv(keyed("aes128-cbc"), buf.data(), 8), ::testing::ExitedWithCode(255),
                "cipher_get_keyiv: wrong iv length 16 != 8");
    // The state is a properly keyed 3des one, so 16 is refused for its length alone; the next case
    // gives the right length, 24, but no context.
    EXPECT_EXIT(velk1_3des_iv(keyed("3des")->des3, 0, buf.data(), 16), ::testing::ExitedWithCode(255),
                "velk1_3des_iv: bad 3des iv length: 16");
    EXPECT_EXIT(velk1_3des_iv(nullptr, 1, buf.data(), 24), ::testing::ExitedWithCode(255),
                "velk1_3des_iv: no 3des context");
}

// Any altered bit of the clear length field, the ciphertext or the tag ends the process.
TEST_F(CipherTest, GcmRejectsAlteredPackets) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* name : {"aes128-gcm" VELK_AT, "aes256-gcm" VELK_AT}) {
        const CipherDescriptor* c = row(name);
        Keying k(c);
        Bytes plain = pattern(4 + 32, 5);
        // Built again in each re-executed child; the fixed patterns give the same packet there as
        // in the parent.
        Bytes sealed = run_all(c, k, CIPHER_ENCRYPT, {plain})[0];
        ASSERT_EQ(sealed.size(), 4u + 32 + 16);
        // The first 4 bytes are authenticated but not encrypted, so they must appear unchanged in
        // the sealed packet.
        EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 4), Bytes(plain.begin(), plain.begin() + 4));
        // The first and last byte of each region in the 52-byte packet: 0 and 3 in the clear
        // field, 4 and 35 in the ciphertext, 36 and 51 in the tag.
        for (size_t pos : {size_t{0}, size_t{3}, size_t{4}, size_t{35}, size_t{36}, sealed.size() - 1}) {
            Bytes bad = sealed;
            bad[pos] ^= 0x80;
            EXPECT_EXIT(run_all(c, k, CIPHER_DECRYPT, {bad}), ::testing::ExitedWithCode(255),
                        "Decryption integrity check failed")
                << name << " byte " << pos;
        }
    }
}

}  // namespace
}  // namespace velk
