#include "protocol/kex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/providers.h"
#include "protocol/compat.h"
#include "protocol/dispatch.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "support/misc.h"
#include "support/xmalloc.h"
#include "tests/protocol/packet_peer.h"
#include "tests/protocol/pyref.h"

namespace velk {
namespace {

using pyref::hex;
using testpeer::Bytes;

struct LogLine {
    LogLevel level;
    std::string text;
};

// Keeps each line in the vector behind ctx, where the tests search for it. Levels up to info also
// go to stderr, because EXPECT_EXIT matches the stderr of a child process, and the child's copy of
// the vector is lost to the parent.
void collect(LogLevel level, const char* msg, void* ctx) {
    static_cast<std::vector<LogLine>*>(ctx)->push_back({level, msg});
    if (level <= SYSLOG_LEVEL_INFO) fprintf(stderr, "%s\n", msg);
}

// Releases a record whatever it holds.
void release(DirectionKeys* k) {
    // A slot whose keys were handed over holds null, so TearDown can pass the current_keys entries
    // without checking them.
    if (k == nullptr) return;
    // This runs first, while the mac's name and key and the record around them still exist.
    mac_clear(&k->mac);
    // Any of these can be null on its own: the derivation test starts from zeroed records without
    // names, and a cipher that carries its own tag leaves mac.name null.
    for (void* p :
         {static_cast<void*>(k->enc.name), static_cast<void*>(k->enc.key), static_cast<void*>(k->enc.iv),
          static_cast<void*>(k->mac.name), static_cast<void*>(k->mac.key), static_cast<void*>(k->comp.name)})
        if (p != nullptr) xfree(p);
    xfree(k);
}

using Proposal = std::array<std::string, PROPOSAL_MAX>;

// One supported name per slot, so two copies agree on everything and a test changes only the slots
// it is about. The entries follow the PROPOSAL_ index order, which is also the order on the wire,
// with the two language lists empty.
Proposal base_proposal() {
    return {"diffie-hellman-group14-sha1",
            "ssh-rsa",
            "aes128-ctr",
            "aes128-ctr",
            "hmac-sha1",
            "hmac-sha1",
            "none",
            "none",
            "",
            ""};
}

// An independent encoding of a KEXINIT body (cookie onwards).
Bytes kexinit_body(const Proposal& p, int follows = 0, uint8_t cookie_seed = 7) {
    Bytes b;
    // The cookie counts up from the seed, 7 to 22 by default, so its bytes are predictable to the
    // caller.
    for (int i = 0; i < 16; i++) b.push_back(static_cast<uint8_t>(cookie_seed + i));
    for (const auto& s : p) {
        // A list travels as a big-endian 32-bit length and then the characters without a
        // terminator: "ssh-rsa" becomes 0 0 0 7 and seven letters, and an empty list is four zero
        // bytes.
        uint32_t n = static_cast<uint32_t>(s.size());
        for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<uint8_t>(n >> sh));
        b.insert(b.end(), s.begin(), s.end());
    }
    // The guess flag is one byte and the reserved word four zero bytes. For base_proposal the body
    // is 16 cookie bytes, 40 of lengths, 80 of names and these 5, 141 in all.
    b.push_back(static_cast<uint8_t>(follows));
    for (int i = 0; i < 4; i++) b.push_back(0);
    return b;
}

// What the stand-in method saw and does.
struct MethodScript {
    bool read_next = false;  // read one packet and note its type
    // Stays -1 unless the method really read a packet, so a skipped read cannot pass for a message
    // type.
    int next_type = -1;
    int calls = 0;
};
// Global because a method is a plain function that receives only the KexState; SetUp resets it so
// that call counts start at zero.
MethodScript script;

// Takes the place of a real exchange method. Setting done is what lets dispatch_run return;
// without it the loop would block for a packet that the peer never sends.
void stand_in_method(KexState* k) {
    script.calls++;
    // The method runs inside the handling of the peer's KEXINIT, so this read gets the first
    // packet left after negotiation. That shows whether a guessed packet was dropped or kept.
    if (script.read_next) script.next_type = packet_read();
    k->done = 1;
}

// Owns one connection and one KexState per round. SetUp and TearDown are also called by hand
// inside looping tests, so TearDown has to leave a state from which SetUp can start again. The
// logs vector is not emptied between such rounds, so a line found by logged may stem from an
// earlier one.
class KexTest : public ::testing::Test {
protected:
    int fds[2] = {-1, -1};
    testpeer::Peer peer;
    std::vector<LogLine> logs;
    KexState* kex = nullptr;

    void SetUp() override {
        // A write to a closed socket then fails with an error instead of killing the whole test
        // program.
        signal(SIGPIPE, SIG_IGN);
        // The most verbose level is set because several tests look for debug lines.
        log_init("test_kex", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_USER, 1);
        set_log_handler(collect, &logs);
        compat20 = 1;
        datafellows = 0;
        script = MethodScript();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Only the peer's end is non-blocking: reading it when nothing has arrived returns at
        // once, which lets a test assert that nothing was sent.
        set_nonblock(fds[1]);
        // The same descriptor serves as input and output, as with a real socket.
        packet_set_connection(fds[0], fds[0]);
        peer.fd = fds[1];
    }

    void TearDown() override {
        set_log_handler(nullptr, nullptr);
        kex_free(kex);
        // SetUp does not reset kex, so a test that calls TearDown itself and stops before the next
        // setup would otherwise free the state twice.
        kex = nullptr;
        packet_close();
        // The other end, fds[0], was given to the packet layer in SetUp, so only the peer's end is
        // closed by hand.
        close(fds[1]);
        // Keys that a test derived but did not collect are still here; they are freed and cleared
        // so that the next round does not find them.
        for (auto& k : current_keys) {
            release(k);
            k = nullptr;
        }
        datafellows = 0;
    }

    bool logged(const std::string& text) const {
        // The whole line must be equal, including the trailing spaces that some messages have.
        for (const auto& l : logs)
            if (l.text == text) return true;
        return false;
    }

    // Creates the state and, through kex_setup, puts our KEXINIT on its way. The role is filled in
    // afterwards but before any packet is read, because negotiation depends on which side is the
    // client.
    void setup(const Proposal& mine, bool server) {
        const char* p[PROPOSAL_MAX];
        for (int i = 0; i < PROPOSAL_MAX; i++) p[i] = mine[i].c_str();
        kex = kex_setup(p);
        kex->server = server ? 1 : 0;
        for (auto& m : kex->kex) m = stand_in_method;
    }

    // Our KEXINIT goes out; the peer's comes in and the exchange runs.
    void exchange(const Proposal& mine, const Proposal& theirs, bool server, int follows = 0) {
        setup(mine, server);
        // The peer's message waits in the socket before the blocking loop starts, since nothing
        // else runs that could send it later.
        peer.send(SSH2_MSG_KEXINIT, kexinit_body(theirs, follows));
        dispatch_run(DISPATCH_BLOCK, &kex->done, kex);
    }

    std::vector<testpeer::Frame> sent() {
        // Queued output must be flushed first, or the peer would find nothing to read. Frames are
        // consumed by reading, so a second call returns only what was sent since.
        packet_write_wait();
        return peer.recv();
    }
};

TEST_F(KexTest, ProposalBufferLayoutAndParse) {
    Proposal p = base_proposal();
    // A non-empty language list shows that this slot is encoded and parsed too, not just skipped
    // over.
    p[PROPOSAL_LANG_CTOS] = "en";
    const char* lists[PROPOSAL_MAX];
    for (int i = 0; i < PROPOSAL_MAX; i++) lists[i] = p[i].c_str();
    ByteBuffer b;
    buffer_init(&b);
    // The four stray bytes must be gone from the result: kex_proposal_to_buffer starts the buffer
    // afresh instead of appending to it.
    buffer_append(&b, "junk", 4);
    kex_proposal_to_buffer(lists, &b);
    Bytes got(static_cast<uint8_t*>(buffer_ptr(&b)), static_cast<uint8_t*>(buffer_ptr(&b)) + buffer_len(&b));
    Bytes want = kexinit_body(p, 0, 0);
    for (int i = 0; i < 16; i++) want[i] = 0;  // a zero cookie
    EXPECT_EQ(got, want);

    // Starts at a value the parser would not store for a zero flag, so the check for 0 proves that
    // it was written.
    int follows = -1;
    char** parsed = kex_parse_kexinit(&b, &follows);
    for (int i = 0; i < PROPOSAL_MAX; i++) EXPECT_EQ(p[i], parsed[i]) << i;
    EXPECT_EQ(follows, 0);
    EXPECT_EQ(buffer_len(&b), got.size());  // the payload is left as it was
    kex_proposal_free(parsed);
    EXPECT_TRUE(logged("kex_parse_kexinit: first_kex_follows 0 "));
    EXPECT_TRUE(logged("kex_parse_kexinit: reserved 0 "));
    buffer_free(&b);
}

// Checks that creating the state sends exactly one KEXINIT, and that the copy kept in kex->my
// matches the sent body byte for byte. The exchange hash covers both sides' KEXINIT, so a
// difference between the two would make the peers compute different hashes.
TEST_F(KexTest, SetupSendsKexinitWithTheStoredCookieOnce) {
    Proposal mine = base_proposal();
    setup(mine, true);
    EXPECT_TRUE(kex->flags & KEX_INIT_SENT);
    EXPECT_EQ(dispatch[SSH2_MSG_KEXINIT], kex_input_kexinit);
    // SSH reserves the numbers 1 to 49 for the transport layer; the two ends of that range are
    // sampled to see that they are refused during an exchange.
    EXPECT_EQ(dispatch[1], kex_protocol_error);
    EXPECT_EQ(dispatch[49], kex_protocol_error);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, SSH2_MSG_KEXINIT);
    const auto* my = static_cast<const uint8_t*>(buffer_ptr(&kex->my));
    EXPECT_EQ(frames[0].body, Bytes(my, my + buffer_len(&kex->my)));
    // The cookie has to be random, and 16 zero bytes would mean it was never filled in.
    EXPECT_NE(Bytes(my, my + 16), Bytes(16, 0));
    Bytes rest = kexinit_body(mine, 0, 0);
    // Only the part after the cookie is predictable, so the comparison starts at byte 16.
    EXPECT_EQ(Bytes(frames[0].body.begin() + 16, frames[0].body.end()), Bytes(rest.begin() + 16, rest.end()));

    // With KEX_INIT_SENT set, a second call logs and sends nothing; without a state it logs and
    // returns.
    kex_send_kexinit(kex);
    EXPECT_TRUE(logged("KEX_INIT_SENT"));
    EXPECT_TRUE(sent().empty());
    kex_send_kexinit(nullptr);
    EXPECT_TRUE(logged("kex_send_kexinit: no kex, cannot rekey"));
}

// The first name on the client's list that the server also has wins, whichever side we are. In the
// third case the client offers blowfish-cbc first, which we lack, so its second name aes192-cbc is
// taken although our own list starts with 3des-cbc.
TEST_F(KexTest, ClientOrderDecidesEverySlot) {
    struct Case {
        bool server;
        const char* my_enc;
        const char* peer_enc;
        const char* chosen;
    };
    const Case cases[] = {
        // As server the peer's list is the client's; as client our own.
        {true, "aes256-ctr,aes128-ctr", "aes128-ctr,aes256-ctr", "aes128-ctr"},
        {false, "aes256-ctr,aes128-ctr", "aes128-ctr,aes256-ctr", "aes256-ctr"},
        {true, "3des-cbc,aes192-cbc", "blowfish-cbc,aes192-cbc,3des-cbc", "aes192-cbc"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.chosen);
        // The framework has already run SetUp once, so that connection is closed before a new one
        // is opened. A fresh script record also makes the check for one call hold in each round.
        TearDown();
        SetUp();
        Proposal mine = base_proposal(), theirs = base_proposal();
        mine[PROPOSAL_ENC_ALGS_CTOS] = mine[PROPOSAL_ENC_ALGS_STOC] = tc.my_enc;
        theirs[PROPOSAL_ENC_ALGS_CTOS] = theirs[PROPOSAL_ENC_ALGS_STOC] = tc.peer_enc;
        mine[PROPOSAL_KEX_ALGS] = "diffie-hellman-group1-sha1,ecdh-sha2-nistp384";
        theirs[PROPOSAL_KEX_ALGS] = "ecdh-sha2-nistp384,diffie-hellman-group1-sha1";
        exchange(mine, theirs, tc.server);
        EXPECT_STREQ(kex->newkeys[MODE_IN]->enc.name, tc.chosen);
        EXPECT_STREQ(kex->newkeys[MODE_OUT]->enc.name, tc.chosen);
        // The method follows the same rule: as server we take the peer's first name, as client our
        // own.
        EXPECT_STREQ(kex->name, tc.server ? "ecdh-sha2-nistp384" : "diffie-hellman-group1-sha1");
        EXPECT_EQ(script.calls, 1);
    }
}

// Both sides send the same lists, so the first name of each slot is chosen, and the two directions
// are given different names so that mixing them up would show.
TEST_F(KexTest, NegotiatedTransformsPerDirection) {
    // As server: slots 2, 4, 6 are client to server, i.e. MODE_IN.
    Proposal mine = base_proposal(), theirs;
    mine[PROPOSAL_ENC_ALGS_CTOS] = "aes256-ctr,aes128-cbc";
    mine[PROPOSAL_ENC_ALGS_STOC] = "3des-cbc,aes128-ctr";
    mine[PROPOSAL_MAC_ALGS_CTOS] = "hmac-sha2-512,hmac-md5";
    mine[PROPOSAL_MAC_ALGS_STOC] = "hmac-md5,hmac-sha1";
    mine[PROPOSAL_COMP_ALGS_CTOS] = "zlib" VELK_AT ",none";
    mine[PROPOSAL_COMP_ALGS_STOC] = "zlib,none";
    theirs = mine;
    exchange(mine, theirs, true);
    const DirectionKeys* in = kex->newkeys[MODE_IN];
    const DirectionKeys* out = kex->newkeys[MODE_OUT];
    EXPECT_STREQ(in->enc.name, "aes256-ctr");
    EXPECT_EQ(in->enc.key_len, 32u);
    EXPECT_EQ(in->enc.block_size, 16u);
    EXPECT_EQ(in->enc.iv_len, 16u);
    EXPECT_EQ(in->enc.cipher, cipher_by_name("aes256-ctr"));
    // Negotiation only selects the algorithms; the key stays null and the cipher disabled until
    // derivation and the switch to new keys.
    EXPECT_EQ(in->enc.enabled, 0);
    EXPECT_EQ(in->enc.key, nullptr);
    EXPECT_STREQ(in->mac.name, "hmac-sha2-512");
    EXPECT_EQ(in->mac.key_len, 64u);
    // The suffixed zlib name selects delayed compression, the plain one used in the other
    // direction immediate compression.
    EXPECT_EQ(in->comp.type, COMP_DELAYED);
    EXPECT_STREQ(out->enc.name, "3des-cbc");
    EXPECT_STREQ(out->mac.name, "hmac-md5");
    EXPECT_EQ(out->comp.type, COMP_ZLIB);
    // The largest need wins: 64 bytes for the hmac-sha2-512 key, against 32 for aes256-ctr, 24 for
    // 3des-cbc and 16 for hmac-md5.
    EXPECT_EQ(kex->key_material_len, 64u);
    EXPECT_TRUE(logged("kex: client->server aes256-ctr hmac-sha2-512 zlib" VELK_AT));
    EXPECT_TRUE(logged("kex: server->client 3des-cbc hmac-md5 zlib"));
}

// One length serves all derived values, so it must cover the longest key in either direction.
// aes128-ctr with hmac-sha1 needs max(16, 20) = 20, and aes128-ctr with hmac-md5 one way and
// 3des-cbc the other needs max(16, 16, 24) = 24.
TEST_F(KexTest, KeyMaterialLengthIsTheLargestNeed) {
    struct Case {
        const char* enc;
        const char* mac;
        const char* enc2;
        const char* mac2;
        uint32_t need;
    };
    // Both directions take the first pair; a second pair replaces server to client.
    const Case cases[] = {
        {"aes256-ctr", "hmac-sha2-512", nullptr, nullptr, 64},
        {"aes128-ctr", "hmac-sha1", nullptr, nullptr, 20},
        {"aes128-ctr", "hmac-md5", nullptr, nullptr, 16},
        {"3des-cbc", "hmac-md5", nullptr, nullptr, 24},
        {"aes256-cbc", "hmac-sha1-96", nullptr, nullptr, 32},
        {"aes128-ctr", "hmac-md5", "3des-cbc", "hmac-md5", 24},
        {"aes128-ctr", "hmac-md5", "aes128-cbc", "hmac-sha2-256", 32},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.enc + std::string(" ") + tc.mac);
        TearDown();
        SetUp();
        Proposal p = base_proposal();
        p[PROPOSAL_ENC_ALGS_CTOS] = p[PROPOSAL_ENC_ALGS_STOC] = tc.enc;
        p[PROPOSAL_MAC_ALGS_CTOS] = p[PROPOSAL_MAC_ALGS_STOC] = tc.mac;
        if (tc.enc2 != nullptr) {
            p[PROPOSAL_ENC_ALGS_STOC] = tc.enc2;
            p[PROPOSAL_MAC_ALGS_STOC] = tc.mac2;
        }
        exchange(p, p, false);
        EXPECT_EQ(kex->key_material_len, tc.need);
    }
}

// A cipher that authenticates its own data skips MAC matching for its direction, so MAC lists
// without a common name do no harm there. The other direction still negotiates hmac-sha1.
TEST_F(KexTest, CipherWithTagNegotiatesNoMac) {
    Proposal mine = base_proposal(), theirs = base_proposal();
    mine[PROPOSAL_ENC_ALGS_CTOS] = theirs[PROPOSAL_ENC_ALGS_CTOS] = "aes256-gcm" VELK_AT;
    mine[PROPOSAL_MAC_ALGS_CTOS] = "hmac-sha1";
    theirs[PROPOSAL_MAC_ALGS_CTOS] = "hmac-md5";  // nothing in common, and no failure
    exchange(mine, theirs, true);
    EXPECT_EQ(kex->newkeys[MODE_IN]->mac.name, nullptr);
    EXPECT_EQ(kex->newkeys[MODE_IN]->mac.key_len, 0u);
    EXPECT_STREQ(kex->newkeys[MODE_OUT]->mac.name, "hmac-sha1");
    EXPECT_TRUE(logged("kex: client->server aes256-gcm" VELK_AT " <implicit> none"));
    // The aes256 key decides at 32 bytes, above the 20 that hmac-sha1 needs in the other
    // direction.
    EXPECT_EQ(kex->key_material_len, 32u);
}

// Each row ties a method name to its type and digest, and pairs it with a host key name to cover
// that table as well. The three ECDH names share one type and differ only in digest: 32, 48 and 64
// bytes for the curves of 256, 384 and 521 bits.
TEST_F(KexTest, MethodHostKeyAndDigest) {
    struct Case {
        const char* method;
        int type;
        int md_size;
        const char* hostkey;
        int hostkey_type;
    };
    const Case cases[] = {
        {"diffie-hellman-group1-sha1", KEX_DH_GRP1_SHA1, 20, "ssh-dss", KEY_DSA},
        {"diffie-hellman-group14-sha1", KEX_DH_GRP14_SHA1, 20, "ssh-rsa", KEY_RSA},
        {"diffie-hellman-group-exchange-sha1", KEX_DH_GEX_SHA1, 20, "ecdsa-sha2-nistp256", KEY_ECDSA},
        {"diffie-hellman-group-exchange-sha256", KEX_DH_GEX_SHA256, 32, "ssh-rsa-cert-v01" VELK_AT,
         KEY_RSA_CERT},
        {"ecdh-sha2-nistp256", KEX_ECDH_SHA2, 32, "ssh-dss-cert-v00" VELK_AT, KEY_DSA_CERT_V00},
        {"ecdh-sha2-nistp384", KEX_ECDH_SHA2, 48, "ecdsa-sha2-nistp384-cert-v01" VELK_AT, KEY_ECDSA_CERT},
        {"ecdh-sha2-nistp521", KEX_ECDH_SHA2, 64, "ecdsa-sha2-nistp521", KEY_ECDSA},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.method);
        TearDown();
        SetUp();
        Proposal p = base_proposal();
        p[PROPOSAL_KEX_ALGS] = tc.method;
        p[PROPOSAL_SERVER_HOST_KEY_ALGS] = tc.hostkey;
        exchange(p, p, true);
        EXPECT_EQ(kex->kex_type, tc.type);
        // Stops here on null, because the size lookup on the next line needs a digest.
        ASSERT_NE(kex->digest, nullptr);
        EXPECT_EQ(EVP_MD_get_size(kex->digest), tc.md_size);
        EXPECT_EQ(kex->hostkey_type, tc.hostkey_type);
    }
}

TEST_F(KexTest, MacKey16PeersGetSixteenByteMacKeys) {
    // Set before the exchange because the shorter length is applied during negotiation; hmac-sha1
    // would otherwise ask for 20 bytes.
    datafellows = VELK_BUG_MAC_KEY16;
    Proposal p = base_proposal();
    p[PROPOSAL_MAC_ALGS_CTOS] = p[PROPOSAL_MAC_ALGS_STOC] = "hmac-sha1";
    exchange(p, p, true);
    EXPECT_EQ(kex->newkeys[MODE_IN]->mac.key_len, 16u);
    EXPECT_EQ(kex->newkeys[MODE_OUT]->mac.key_len, 16u);
}

// The resume name in the peer's method list is a marker, not a candidate: group14 is still
// negotiated, and only a client records the offer.
TEST_F(KexTest, RoamingOfferSeenOnlyByTheClient) {
    Proposal mine = base_proposal(), theirs = base_proposal();
    theirs[PROPOSAL_KEX_ALGS] = "diffie-hellman-group14-sha1," KEX_RESUME;
    exchange(mine, theirs, false);
    EXPECT_EQ(kex->roaming, 1);
    TearDown();
    SetUp();
    exchange(mine, theirs, true);
    EXPECT_EQ(kex->roaming, 0);
}

// A peer may send its first method packet along with KEXINIT, betting on the outcome. The bet
// holds only if both sides' first method and first host key names agree; otherwise that packet,
// type 30 here, must be skipped and the method reads type 31. The last row has differing methods
// but a compatibility flag that keeps the packet.
TEST_F(KexTest, WrongGuessOfThePeerIsDropped) {
    struct Case {
        const char* peer_kex;
        const char* peer_hostkey;
        uint32_t flags;
        int seen;  // type the method reads next
    };
    const Case cases[] = {
        {"diffie-hellman-group14-sha1,diffie-hellman-group1-sha1", "ssh-rsa,ssh-dss", 0, 30},
        {"diffie-hellman-group1-sha1,diffie-hellman-group14-sha1", "ssh-rsa", 0, 31},
        {"diffie-hellman-group14-sha1", "ssh-dss,ssh-rsa", 0, 31},
        {"diffie-hellman-group1-sha1,diffie-hellman-group14-sha1", "ssh-rsa", VELK_BUG_KEEP_GUESSED_KEX, 30},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::string(tc.peer_kex) + " " + tc.peer_hostkey);
        TearDown();
        SetUp();
        // This and read_next are set after SetUp, which resets both.
        datafellows = tc.flags;
        Proposal mine = base_proposal(), theirs = base_proposal();
        mine[PROPOSAL_KEX_ALGS] = "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1";
        mine[PROPOSAL_SERVER_HOST_KEY_ALGS] = "ssh-rsa,ssh-dss";
        theirs[PROPOSAL_KEX_ALGS] = tc.peer_kex;
        theirs[PROPOSAL_SERVER_HOST_KEY_ALGS] = tc.peer_hostkey;
        script.read_next = true;
        setup(mine, true);
        // The 1 announces that a guessed packet follows.
        peer.send(SSH2_MSG_KEXINIT, kexinit_body(theirs, 1));
        peer.send(30, {1, 2, 3});  // the guess
        // A second packet makes the drop visible: when 30 is discarded, the method's read finds 31
        // instead of blocking.
        peer.send(31, {4, 5, 6});
        dispatch_run(DISPATCH_BLOCK, &kex->done, kex);
        EXPECT_EQ(script.next_type, tc.seen);
    }
}

// Names are compared up to the comma or the end, so "a,b" and "a,c" agree, while "ab" and "a"
// differ although one begins the other. Two empty lists count as equal.
TEST_F(KexTest, ProposalsMatchComparesFirstNamesOfMethodAndHostKey) {
    struct Case {
        const char *my_kex, *my_key, *peer_kex, *peer_key;
        int match;
    };
    const Case cases[] = {
        {"a,b", "x,y", "a,c", "x", 1}, {"a,b", "x", "b,a", "x", 0}, {"a", "x,y", "a", "y,x", 0},
        {"ab", "x", "a", "x", 0},      {"a", "x", "ab", "x", 0},    {"", "", "", "", 1},
    };
    for (const Case& tc : cases) {
        // Only the first two slots are filled, so the function must not look at the others, which
        // are null.
        char* my[PROPOSAL_MAX] = {};
        char* peerp[PROPOSAL_MAX] = {};
        // The const_cast hides string literals, so proposals_match must not write to the lists,
        // for instance to cut them at a comma.
        my[0] = const_cast<char*>(tc.my_kex);
        my[1] = const_cast<char*>(tc.my_key);
        peerp[0] = const_cast<char*>(tc.peer_kex);
        peerp[1] = const_cast<char*>(tc.peer_key);
        EXPECT_EQ(proposals_match(my, peerp), tc.match) << tc.my_kex << "/" << tc.peer_kex;
    }
}

// Covers two kinds of failure per slot: no common name, and a common name that we do not
// implement. We act as server, so the client list in the messages is the peer's.
TEST_F(KexTest, NegotiationFailuresAreFatal) {
    struct Case {
        int slot;
        const char* mine;
        const char* theirs;
        const char* message;
    };
    const Case cases[] = {
        {PROPOSAL_ENC_ALGS_CTOS, "aes256-ctr", "aes128-ctr",
         "no matching cipher found: client aes128-ctr server aes256-ctr"},
        {PROPOSAL_ENC_ALGS_STOC, "foo-cipher", "foo-cipher", "matching cipher is not supported: foo-cipher"},
        {PROPOSAL_MAC_ALGS_CTOS, "hmac-sha1", "hmac-md5",
         "no matching mac found: client hmac-md5 server hmac-sha1"},
        {PROPOSAL_MAC_ALGS_STOC, "foo-mac", "foo-mac", "unsupported mac foo-mac"},
        {PROPOSAL_COMP_ALGS_CTOS, "zlib", "none", "no matching comp found: client none server zlib"},
        {PROPOSAL_COMP_ALGS_STOC, "lz4,none", "lz4", "unsupported comp lz4"},
        {PROPOSAL_KEX_ALGS, "diffie-hellman-group1-sha1", "ecdh-sha2-nistp256",
         "Unable to negotiate a key exchange method"},
        {PROPOSAL_KEX_ALGS, "foo-kex", "foo-kex", "bad kex alg foo-kex"},
        {PROPOSAL_SERVER_HOST_KEY_ALGS, "ssh-rsa", "ssh-dss", "no hostkey alg"},
        {PROPOSAL_SERVER_HOST_KEY_ALGS, "foo-key", "foo-key", "bad hostkey alg 'foo-key'"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.message);
        Proposal mine = base_proposal(), theirs = base_proposal();
        mine[tc.slot] = tc.mine;
        theirs[tc.slot] = tc.theirs;
        // The exchange runs in a child process, so the parent's kex stays null and the loop needs
        // no TearDown and SetUp. The message is a regular expression that may match anywhere in
        // the child's stderr.
        EXPECT_EXIT(exchange(mine, theirs, true), ::testing::ExitedWithCode(255), tc.message);
    }
}

TEST_F(KexTest, KexinitProtocolErrors) {
    Proposal p = base_proposal();
    // A method without a handler.
    EXPECT_EXIT(
        {
            setup(p, true);
            kex->kex[KEX_DH_GRP14_SHA1] = nullptr;
            peer.send(SSH2_MSG_KEXINIT, kexinit_body(p));
            dispatch_run(DISPATCH_BLOCK, &kex->done, kex);
        },
        ::testing::ExitedWithCode(255), "Unsupported key exchange 1");
    // No state to receive it.
    EXPECT_EXIT(
        {
            setup(p, true);
            peer.send(SSH2_MSG_KEXINIT, kexinit_body(p));
            dispatch_run(DISPATCH_BLOCK, &kex->done, nullptr);
        },
        ::testing::ExitedWithCode(255), "kex_input_kexinit: no kex, cannot rekey");
    // Trailing bytes after the reserved word.
    EXPECT_EXIT(
        {
            setup(p, true);
            Bytes body = kexinit_body(p);
            body.push_back(0);
            peer.send(SSH2_MSG_KEXINIT, body);
            dispatch_run(DISPATCH_BLOCK, &kex->done, kex);
        },
        ::testing::ExitedWithCode(255), "Packet integrity error \\(1 bytes remaining\\) at kex:");
}

// A packet that does not belong to the exchange is reported but does not end it: the KEXINIT
// behind it is still handled and the method runs once.
TEST_F(KexTest, OtherMessagesDuringTheExchangeAreLoggedAndIgnored) {
    Proposal p = base_proposal();
    setup(p, true);
    peer.send(SSH2_MSG_SERVICE_REQUEST, {0, 0, 0, 0});
    peer.send(SSH2_MSG_KEXINIT, kexinit_body(p));
    dispatch_run(DISPATCH_BLOCK, &kex->done, kex);
    EXPECT_EQ(script.calls, 1);
    // The sequence number at the end of the line is not fixed here, so the search compares the
    // beginning of the text and the level, where logged would need the full line.
    bool found = false;
    for (const auto& l : logs)
        found = found || (l.level == SYSLOG_LEVEL_ERROR &&
                          l.text.rfind("Hm, kex protocol error: type 5 seq ", 0) == 0);
    EXPECT_TRUE(found);
}

TEST_F(KexTest, PeerStartsTheExchangeAndWeAnswerFirst) {
    // A later exchange begun by the peer: our KEXINIT goes out before we negotiate.
    Proposal p = base_proposal();
    setup(p, true);
    // Takes the first KEXINIT off the socket, so the one counted below can only come from the
    // second exchange.
    sent();
    // Clearing the flags and setting done imitates a finished exchange. With KEX_INIT_SENT clear,
    // the peer's KEXINIT makes us send our own again.
    kex->flags = 0;
    kex->done = 1;
    peer.send(SSH2_MSG_KEXINIT, kexinit_body(p));
    // dispatch_run stops once done is non-zero, so it has to be cleared before the loop.
    kex->done = 0;
    dispatch_run(DISPATCH_BLOCK, &kex->done, kex);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, SSH2_MSG_KEXINIT);
    EXPECT_TRUE(kex->flags & KEX_INIT_SENT);
}

// ---- Key derivation ----

std::string derive_script() {
    return std::string(pyref::kMpintPy) + R"(
import sys, hashlib
alg, k, h, sid, need, withk = sys.argv[1:]
k = int(k[1:], 16); h = bytes.fromhex(h[1:]); sid = bytes.fromhex(sid[1:]); need = int(need)
kenc = mpint(k) if withk == '1' else b''
out = []
for c in b'ABCDEF':
    d = hashlib.new(alg, kenc + h + bytes([c]) + sid).digest()
    while len(d) < need:
        d += hashlib.new(alg, kenc + h + d).digest()
    out.append(d[:need].hex())
print(' '.join(out))
)";
}

// Derives keys straight from a hand-made state, without a connection, and compares the six values
// with the Python reference. Whole digest blocks are produced, so the recorded sizes are rounded
// up: 33 bytes with SHA-256 take two blocks, 64 bytes, and 24 bytes with SHA-384 take one block of
// 48.
TEST_F(KexTest, DerivedKeysMatchTheReferenceInBothRoles) {
    struct Case {
        const char* digest;
        const char* pyname;
        uint32_t need;
        uint32_t rounded;
        bool server;
        uint32_t flags;
    };
    // SHA-1 with a 64-byte need takes four rounds (80 bytes) per value.
    const Case cases[] = {
        {"SHA1", "sha1", 64, 80, true, 0},
        {"SHA1", "sha1", 64, 80, false, 0},
        {"SHA256", "sha256", 32, 32, true, 0},
        {"SHA256", "sha256", 33, 64, false, 0},
        {"SHA384", "sha384", 24, 48, true, 0},
        {"SHA512", "sha512", 64, 64, false, 0},
        {"SHA1", "sha1", 16, 20, true, VELK_BUG_KEX_WITHOUT_K},
    };
    uint32_t seed = 1;
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::string(tc.digest) + " need " + std::to_string(tc.need) +
                     (tc.server ? " server" : " client"));
        datafellows = tc.flags;
        KexState st{};
        st.digest = crypto_digest(tc.digest);
        st.key_material_len = tc.need;
        st.server = tc.server;
        // The session id differs from H, as in any exchange after the first, so confusing the two
        // would change the result.
        Bytes sid = pyref::random_bytes(20, seed),
              h = pyref::random_bytes(EVP_MD_get_size(st.digest), seed + 1);
        st.session_id = sid.data();
        st.session_id_len = static_cast<uint32_t>(sid.size());
        Bytes kb = pyref::random_bytes(128, seed + 2);
        kb[0] |= static_cast<uint8_t>(seed & 1 ? 0x80 : 0);  // with and without the mpint's leading zero
        kb[0] &= static_cast<uint8_t>(seed & 1 ? 0xff : 0x7f);
        BIGNUM* k = BN_bin2bn(kb.data(), static_cast<int>(kb.size()), nullptr);
        // Derivation fills records that negotiation would have allocated; zeroed ones are enough
        // here because no algorithm names are needed.
        for (auto& nk : st.newkeys) nk = static_cast<DirectionKeys*>(xcalloc(1, sizeof(DirectionKeys)));

        kex_derive_keys(&st, h.data(), static_cast<uint32_t>(h.size()), k);
        // The records have moved to current_keys, so the state no longer refers to them and they
        // have a single owner.
        EXPECT_EQ(st.newkeys[MODE_IN], nullptr);
        EXPECT_EQ(st.newkeys[MODE_OUT], nullptr);

        auto ref =
            pyref::words(pyref::run(derive_script(), {tc.pyname, "h" + hex(k), "h" + hex(h), "h" + hex(sid),
                                                      std::to_string(tc.need), tc.flags ? "0" : "1"}));
        ASSERT_EQ(ref.size(), 6u);
        // Client to server takes A, C, E; server to client B, D, F.
        DirectionKeys* ctos = current_keys[tc.server ? MODE_IN : MODE_OUT];
        DirectionKeys* stoc = current_keys[tc.server ? MODE_OUT : MODE_IN];
        EXPECT_EQ(hex(ctos->enc.iv, tc.need), ref[0]);
        EXPECT_EQ(hex(stoc->enc.iv, tc.need), ref[1]);
        EXPECT_EQ(hex(ctos->enc.key, tc.need), ref[2]);
        EXPECT_EQ(hex(stoc->enc.key, tc.need), ref[3]);
        EXPECT_EQ(hex(ctos->mac.key, tc.need), ref[4]);
        EXPECT_EQ(hex(stoc->mac.key, tc.need), ref[5]);
        EXPECT_EQ(ctos->enc.key_size, tc.rounded);
        EXPECT_EQ(stoc->enc.iv_size, tc.rounded);
        EXPECT_EQ(ctos->mac_key_size, tc.rounded);

        // Ownership passes to the caller and the slot becomes null, so the records are released
        // here and TearDown finds nothing left.
        DirectionKeys* in = kex_get_newkeys(MODE_IN);
        EXPECT_NE(in, nullptr);
        EXPECT_EQ(kex_get_newkeys(MODE_IN), nullptr);  // handed over once
        release(in);
        release(kex_get_newkeys(MODE_OUT));
        BN_free(k);
        seed += 10;
    }
}

// Runs the last stage: negotiation, derivation, then kex_finish, which sends our NEWKEYS, waits
// for the peer's and puts the derived keys into use in both directions.
TEST_F(KexTest, FinishExchangesNewkeysAndClosesTheExchange) {
    Proposal p = base_proposal();
    setup(p, true);
    peer.send(SSH2_MSG_KEXINIT, kexinit_body(p));
    dispatch_run(DISPATCH_BLOCK, &kex->done, kex);
    // Drains our KEXINIT, so that the first frame read at the end is NEWKEYS.
    sent();
    Bytes h(20, 0x5a);
    BIGNUM* k = BN_new();
    BN_set_word(k, 0x123456);
    // The state keeps its id until TearDown, after the local h is gone, so it gets a heap copy. In
    // a first exchange the session id is H itself.
    kex->session_id = static_cast<uint8_t*>(xmalloc(20));
    memcpy(kex->session_id, h.data(), 20);
    kex->session_id_len = 20;
    kex_derive_keys(kex, h.data(), 20, k);
    BN_free(k);
    // Queued before kex_finish, which blocks until the peer's NEWKEYS arrives.
    peer.send(SSH2_MSG_NEWKEYS, {});
    kex->done = 0;
    kex_finish(kex);
    EXPECT_EQ(kex->done, 1);
    EXPECT_EQ(kex->flags & KEX_INIT_SENT, 0);
    EXPECT_EQ(kex->name, nullptr);
    EXPECT_EQ(buffer_len(&kex->peer), 0u);
    // Both slots are empty because the packet layer has collected the records.
    EXPECT_EQ(current_keys[MODE_IN], nullptr);
    EXPECT_EQ(current_keys[MODE_OUT], nullptr);
    // The layer now runs the derived keys.
    ASSERT_NE(packet_get_newkeys(MODE_OUT), nullptr);
    EXPECT_STREQ(packet_get_newkeys(MODE_OUT)->enc.name, "aes128-ctr");
    EXPECT_TRUE(logged("VELK2_MSG_NEWKEYS received"));
    auto frames = sent();
    ASSERT_FALSE(frames.empty());
    // Only the first frame is examined, since NEWKEYS is the last message under the old keys.
    EXPECT_EQ(frames[0].type, SSH2_MSG_NEWKEYS);
}

// The list is valid only if each name up to the end, or up to an empty name, is known. A null or
// empty list is invalid.
TEST_F(KexTest, MethodNamesValid) {
    struct Case {
        const char* names;
        int valid;
    };
    const Case cases[] = {
        {"diffie-hellman-group1-sha1", 1},
        {KEX_DEFAULT_KEX, 1},
        {"diffie-hellman-group1-sha1,,unknown-kex", 1},  // the scan stops at the empty name
        {"ecdh-sha2-nistp256,ecdh-sha2-nistp999", 0},
        {"diffie-hellman-group14-sha256", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const Case& tc : cases)
        EXPECT_EQ(kex_names_valid(tc.names), tc.valid) << (tc.names ? tc.names : "null");
}

// Runs the built-in lists through the same validity checks, so a default name that no table knows
// is caught here.
TEST_F(KexTest, DefaultProposalNamesAreSupported) {
    EXPECT_EQ(kex_names_valid(myproposal[PROPOSAL_KEX_ALGS]), 1);
    EXPECT_EQ(ciphers_valid(myproposal[PROPOSAL_ENC_ALGS_CTOS]), 1);
    EXPECT_EQ(mac_valid(myproposal[PROPOSAL_MAC_ALGS_STOC]), 1);
    EXPECT_EQ(key_names_valid2(myproposal[PROPOSAL_SERVER_HOST_KEY_ALGS]), 1);
    EXPECT_STREQ(myproposal[PROPOSAL_COMP_ALGS_CTOS], "none,zlib" VELK_AT ",zlib");
    EXPECT_STREQ(myproposal[PROPOSAL_LANG_STOC], "");
}

TEST_F(KexTest, ProtocolOneSessionId) {
    const std::string script = R"(
import sys, hashlib
print(hashlib.md5(b''.join(bytes.fromhex(a[1:]) for a in sys.argv[1:])).hexdigest())
)";
    Bytes hb = pyref::random_bytes(128, 3), sb = pyref::random_bytes(96, 4),
          cookie = pyref::random_bytes(8, 5);
    // A non-zero first byte keeps the moduli at their full 128 and 96 bytes. BN_bin2bn drops
    // leading zeros, while the reference hashes the raw bytes as they are.
    hb[0] |= 0x80;
    sb[0] |= 0x01;
    BIGNUM* hm = BN_bin2bn(hb.data(), 128, nullptr);
    BIGNUM* sm = BN_bin2bn(sb.data(), 96, nullptr);
    uint8_t id[16];
    derive_velk1_session_id(hm, sm, cookie.data(), id);
    // The id is the MD5 of host modulus, server modulus and cookie, in that order and without
    // length fields.
    EXPECT_EQ(hex(id, 16), pyref::run(script, {"h" + hex(hb), "h" + hex(sb), "h" + hex(cookie)}));

    // Filling with 0xff makes the number exactly as long as asked. The calls sit inside the exit
    // tests, so these numbers are created in the child and vanish with it.
    auto sized = [](int bytes) {
        Bytes b(static_cast<size_t>(bytes), 0xff);
        return BN_bin2bn(b.data(), bytes, nullptr);
    };
    EXPECT_EXIT(derive_velk1_session_id(sized(63), sm, cookie.data(), id), ::testing::ExitedWithCode(255),
                "derive_velk1_session_id: bad host modulus \\(len 63\\)");
    EXPECT_EXIT(derive_velk1_session_id(hm, sized(2049), cookie.data(), id), ::testing::ExitedWithCode(255),
                "derive_velk1_session_id: bad server modulus \\(len 2049\\)");
    BN_free(hm);
    BN_free(sm);
}

}  // namespace
}  // namespace velk
