/*
 * Tests the packet layer over a local socket pair against a test peer that frames and parses
 * packets with its own copy of the keys. Packets reach the layer through the socket and
 * packet_read(), or are put into its input by feed() and decoded with packet_read_poll_seqnr().
 * The layer's state is global, so the fixture binds a new connection for each test and resets the
 * settings afterwards. Fatal paths run as death tests in a child process: the parent's state does
 * not move, but bytes the child writes to the socket still reach the peer.
 */
#include "protocol/packet.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/compat.h"
#include "protocol/compress.h"
#include "protocol/ssh2.h"
#include "support/misc.h"
#include "tests/protocol/packet_peer.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace velk {
namespace {

using testpeer::Algo;
using testpeer::at;
using testpeer::Bytes;
using testpeer::Craft;
using testpeer::Frame;
using testpeer::pattern;

// One captured message with its level, so that tests can search the log after the fact.
struct LogLine {
    int level;
    std::string text;
};

// Lines up to INFO also go to stderr, where death tests look for them.
void collect(LogLevel level, const char* msg, void* ctx) {
    // ctx is the fixture's logs vector, as registered in SetUp(), so the handler has to be removed
    // before the fixture goes away.
    static_cast<std::vector<LogLine>*>(ctx)->push_back({level, msg});
    // A death test sees its child's stderr but not its memory, so lines the child adds to the
    // vector are lost to the parent.
    if (level <= SYSLOG_LEVEL_INFO) fprintf(stderr, "[%s] %s\n", log_level_name(level), msg);
}

// With no cipher and no MAC, the packet lengths seen by the peer reflect compression, framing and
// padding alone.
const Algo kNoneZlib{"none", "", COMP_ZLIB};
// Negotiates compression that stays off until the user is authenticated.
const Algo kNoneDelayed{"none", "", COMP_DELAYED};
const Algo kCtrHmac{"aes128-ctr", "hmac-sha2-256"};
// Encrypt-then-MAC leaves the length field in the clear, so that field does not count towards the
// padded blocks.
const Algo kCtrEtm{"aes128-ctr", at("hmac-sha2-256-etm")};
// CBC with the MAC over plaintext is the combination for which corrupt input is read and discarded
// instead of being answered.
const Algo kCbcHmac{"aes128-cbc", "hmac-sha1"};
const Algo kCbcEtm{"aes128-cbc", at("hmac-sha1-etm")};
// The cipher brings its own authentication tag, hence the empty MAC name.
const Algo kGcm{at("aes128-gcm"), ""};

// Holds one connection: the layer owns fds[0], and the peer works on fds[1]. The helpers keep both
// sides' keys and sequence numbers in step, which is needed for MACs to verify.
class PacketTest : public ::testing::Test {
protected:
    int fds[2] = {-1, -1};
    testpeer::Peer peer;
    std::vector<LogLine> logs;

    void SetUp() override {
        // Writing to a closed peer should come back as an error; by default the signal would kill
        // the whole test program.
        signal(SIGPIPE, SIG_IGN);
        log_init("test_packet", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_USER, 1);
        set_log_handler(collect, &logs);
        compat20 = 1;
        bind_new_connection();
    }

    void TearDown() override {
        // Has to come before packet_close(), which can still log, for example compression
        // statistics, and before logs is destroyed.
        set_log_handler(nullptr, nullptr);
        packet_close();
        close(fds[1]);
        // Clears keys still waiting in the slots, so that the next test does not find a pointer to
        // freed ones.
        for (auto& k : current_keys) {
            testpeer::free_keys(k);
            k = nullptr;
        }
        // These settings sit in the shared state. A set-once mark such as maxsize_set left at 1
        // would make a later test's first call count as its second.
        active_state->server = 0;
        active_state->interactive_set = 0;
        active_state->maxsize_set = 0;
        active_state->max_packet_size = PACKET_DEFAULT_MAX_SIZE;
        active_state->timeout_ms = -1;
        active_state->rekey_limit = 0;
        datafellows = 0;
    }

    // Uses one descriptor for both directions. The peer's end is non-blocking so that it can
    // collect what has arrived and return.
    void bind_new_connection() {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        set_nonblock(fds[1]);
        packet_set_connection(fds[0], fds[0]);
        peer.fd = fds[1];
    }

    // A new connection on the same record, and a peer without keys.
    void reconnect() {
        // The order follows ownership: the layer lets go of its end first, then the test closes
        // its own and drops the peer's keys and unread bytes. Leftovers would otherwise be parsed
        // as part of the new connection.
        packet_close();
        close(fds[1]);
        peer.in.clear();
        peer.out.clear();
        peer.pending.clear();
        bind_new_connection();
    }

    // Compares whole lines, so a text that is only part of a message does not match.
    bool logged(const std::string& text) const {
        for (const auto& l : logs)
            if (l.text == text) return true;
        return false;
    }

    // Waits until the output is written, so that a following peer.recv() finds the packet. During
    // a key exchange a held type is only queued and nothing arrives.
    void layer_send(uint8_t type, const Bytes& body = {}) {
        packet_start(type);
        if (!body.empty()) packet_put_raw(body.data(), static_cast<uint32_t>(body.size()));
        packet_send();
        packet_write_wait();
    }

    // Switches the layer's outgoing keys (NEWKEYS goes out under the old ones).
    void rekey_out(const Algo& a, uint32_t seed) {
        // The keys must be in place before NEWKEYS is sent, as that message puts them to use. The
        // peer gets the same algorithms and seed, derives equal keys and changes over after
        // reading NEWKEYS.
        current_keys[MODE_OUT] = testpeer::make_keys(a, seed);
        layer_send(SSH2_MSG_NEWKEYS);
        auto frames = peer.recv(&a, seed);
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_EQ(frames[0].type, SSH2_MSG_NEWKEYS);
    }

    // Mirror of rekey_out(): the layer changes its incoming keys on reading NEWKEYS, so they have
    // to be in current_keys by then.
    void rekey_in(const Algo& a, uint32_t seed) {
        current_keys[MODE_IN] = testpeer::make_keys(a, seed);
        peer.send(SSH2_MSG_NEWKEYS, {});
        // Done after sending, because NEWKEYS itself still travels under the old keys; installed
        // earlier, the layer could not read it.
        peer.out.install(a, seed, CIPHER_ENCRYPT);
        ASSERT_EQ(packet_read(), SSH2_MSG_NEWKEYS);
    }

    // Returns a copy, since the pointer leads into the layer's own storage, which later reads may
    // reuse.
    Bytes body_of_incoming() {
        uint32_t n = 0;
        auto* p = static_cast<uint8_t*>(packet_get_raw(&n));
        return Bytes(p, p + n);
    }

    // Goes around the socket, which gives a test exact control over how many bytes the decoder has
    // at each step.
    void feed(const Bytes& b) {
        packet_process_incoming(reinterpret_cast<const char*>(b.data()), static_cast<uint32_t>(b.size()));
    }
};

// ---- Framing ----

struct FramingCase {
    const char* name;
    bool keyed;
    Algo algo;
    size_t payload;  // type and fields
    // Counts the padding length byte, payload and padding, but not its own four bytes: 1 + 1 + 10
    // = 12 for the first row.
    uint32_t length;
    uint8_t padlen;
    // Everything sent, including the length field and the MAC or tag.
    size_t wire;
};

// Padding fills up to the block size and is at least 4. With B=16 and a 10-byte payload, MAC over
// plaintext counts 4 + 1 + 10 = 15, where 1 byte would be too short, so 17 are added to reach 32.
// Encrypt-then-MAC and AEAD leave out the length field: 1 + 10 = 11, and 5 bytes give 16.
TEST_F(PacketTest, FramingSizesFollowBlockSizeAndClearLength) {
    const FramingCase cases[] = {
        {"no keys, type only", false, {}, 1, 12, 10, 16},
        {"B=16 encrypt-then-MAC", true, kCtrEtm, 10, 16, 5, 4 + 16 + 32},
        {"B=16 MAC over plaintext", true, kCtrHmac, 10, 28, 17, 32 + 32},
        {"B=16 AEAD", true, kGcm, 10, 16, 5, 4 + 16 + 16},
        {"B=8 MAC over plaintext", true, {"3des-cbc", "hmac-md5"}, 10, 20, 9, 24 + 16},
    };
    uint32_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row without keys has to stay first, as keys cannot be taken off again within a
        // connection.
        if (c.keyed) rekey_out(c.algo, seed++);
        // The payload size includes the type byte, so the body is one byte shorter.
        layer_send(SSH2_MSG_CHANNEL_DATA, pattern(c.payload - 1, 3));
        auto frames = peer.recv();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].length, c.length);
        EXPECT_EQ(frames[0].padlen, c.padlen);
        EXPECT_EQ(frames[0].wire, c.wire);
        EXPECT_EQ(frames[0].body, pattern(c.payload - 1, 3));
    }
}

TEST_F(PacketTest, PaddingIsZeroWithoutKeysAndRandomWithThem) {
    for (int i = 0; i < 4; i++) layer_send(SSH2_MSG_IGNORE, pattern(i, 1));
    // Sizes 0 to 3 give different padding lengths, and each must be zero throughout.
    for (const auto& f : peer.recv()) EXPECT_EQ(f.padding, Bytes(f.padlen, 0));
    rekey_out(kCtrHmac, 9);
    Bytes all;
    for (int i = 0; i < 4; i++) layer_send(SSH2_MSG_IGNORE, pattern(i, 1));
    for (const auto& f : peer.recv()) all.insert(all.end(), f.padding.begin(), f.padding.end());
    // Four packets with at least 4 bytes of padding each pool 16 bytes or more, so random padding
    // being all zero by chance can be ruled out in practice.
    EXPECT_NE(all, Bytes(all.size(), 0));
}

// A request for extra padding and what should become of it; the exact length is compared only
// where the request is accepted.
struct ExtraPaddingCase {
    const char* name;
    bool keyed;
    uint8_t request;
    size_t payload;
    uint32_t length;  // expected packet length field
    bool refused;
};

// The whole packet grows to a multiple of the request. A payload of 30 takes 4 + 1 + 30 + 13 = 48
// bytes and becomes 64, giving length 60. A payload of 46 already makes 64 and still gains a full
// unit, giving 128 and length 124. A request of 241 would round up to 256, more than the one-byte
// padding length can hold.
TEST_F(PacketTest, ExtraPaddingRoundsToBlocksAndRefusesOverflow) {
    const ExtraPaddingCase cases[] = {
        {"padded 48 grows to 64", true, 64, 30, 60, false},
        {"padded 64 grows to 128", true, 64, 46, 124, false},
        {"224 still fits with B=16", true, 224, 30, 220, false},
        {"232 rounds past 255 with B=16", true, 232, 30, 44, true},
        {"241 rounds to 256 with B=16", true, 241, 30, 44, true},
    };
    bool keyed = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.keyed && !keyed) {
            rekey_out(kCtrHmac, 5);
            keyed = true;
        }
        // The refusal is looked for in the log, so lines from an earlier row must be gone.
        logs.clear();
        // Has to precede the send, since the request applies to the next packet alone.
        packet_add_padding(c.request);
        layer_send(SSH2_MSG_USERAUTH_REQUEST, pattern(c.payload - 1, 2));
        auto frames = peer.recv();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].body, pattern(c.payload - 1, 2));
        // The request is used up whether it was granted or refused; left in place it would also
        // pad the following packet.
        EXPECT_EQ(active_state->extra_padding, 0);
        if (c.refused) {
            bool found = false;
            for (const auto& l : logs) found |= l.text.find("extra padding") != std::string::npos;
            EXPECT_TRUE(found);
            // A refused request still sends the packet, with ordinary padding of 4 up to the block
            // size plus 3 bytes, so 19 at most here.
            EXPECT_LE(frames[0].padlen, peer.in.block_size() + 3);
        } else {
            EXPECT_EQ(frames[0].length, c.length);
        }
    }
    // Without keys (B=8) 255 rounds to 256: a fresh connection.
    reconnect();
    packet_add_padding(255);
    layer_send(SSH2_MSG_USERAUTH_REQUEST, pattern(29, 2));
    auto frames = peer.recv();
    ASSERT_EQ(frames.size(), 1u);
    // The same bound for B=8: 8 + 3 = 11.
    EXPECT_LE(frames[0].padlen, 11);
}

// Starting a packet discards one that was begun and not sent, so the integer 1 must not show up in
// the body.
TEST_F(PacketTest, PacketStartTwiceKeepsOnlyTheSecond) {
    packet_start(SSH2_MSG_CHANNEL_DATA);
    packet_put_int(1);
    packet_start(SSH2_MSG_CHANNEL_EOF);
    packet_put_int(2);
    packet_send();
    packet_write_wait();
    auto frames = peer.recv();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, SSH2_MSG_CHANNEL_EOF);
    EXPECT_EQ(frames[0].body, (Bytes{0, 0, 0, 2}));
}

// ---- Decoding ----

TEST_F(PacketTest, DecoderResumesAcrossSingleBytes) {
    // Each row takes another path through length, payload and MAC decoding. All of them must be
    // able to stop after any byte and carry on with the next.
    const struct {
        const char* name;
        bool keyed;
        Algo algo;
    } cases[] = {
        {"no keys", false, {}},
        {"CBC, MAC over plaintext", true, kCbcHmac},
        {"CTR, encrypt-then-MAC", true, {"aes128-ctr", at("umac-64-etm")}},
        {"AEAD", true, kGcm},
        {"stream cipher, truncated MAC", true, {"arcfour256", "hmac-md5-96"}},
    };
    uint32_t seed = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.keyed) rekey_in(c.algo, seed++);
        Bytes wire;
        // Covers an empty body, a short one and one of many blocks, sent back to back so that one
        // packet's end and the next one's start are also split.
        for (size_t n : {0, 17, 300}) {
            Bytes w = peer.out.frame(SSH2_MSG_CHANNEL_DATA, pattern(n, static_cast<uint32_t>(n)));
            wire.insert(wire.end(), w.begin(), w.end());
        }
        std::vector<Bytes> got;
        for (uint8_t b : wire) {
            feed(Bytes{b});
            int type = packet_read_poll_seqnr(nullptr);
            // No type means that the packet is still incomplete, which is the normal result for
            // all but its last byte.
            if (type == SSH_MSG_NONE) continue;
            EXPECT_EQ(type, SSH2_MSG_CHANNEL_DATA);
            got.push_back(body_of_incoming());
        }
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], pattern(0, 0));
        EXPECT_EQ(got[1], pattern(17, 17));
        EXPECT_EQ(got[2], pattern(300, 300));
        // Zero means that the decoder is between packets and does not remember a half-read one.
        EXPECT_EQ(active_state->pending_length, 0u);
    }
}

TEST_F(PacketTest, ConnectionReadsTakeSeveralPacketsIntoASmallBuffer) {
    rekey_in(kGcm, 70);
    Bytes wire;
    std::vector<Bytes> want;
    for (uint32_t i = 0; i < 64; i++) {
        // Sizes and contents differ from packet to packet, so a lost, repeated or swapped one
        // shows up in the final comparison.
        want.push_back(pattern(30000 + i, i));
        Bytes w = peer.out.frame(SSH2_MSG_CHANNEL_DATA, want.back());
        wire.insert(wire.end(), w.begin(), w.end());
    }
    std::vector<Bytes> got;
    size_t off = 0;
    int reads = 0;
    uint32_t largest_alloc = 0;
    while (got.size() < want.size()) {
        if (off < wire.size()) {
            // The peer's end does not block: it takes what fits, and a failed write leaves off
            // unchanged for another try after the layer has read.
            ssize_t w = write(fds[1], wire.data() + off, wire.size() - off);
            if (w > 0) off += static_cast<size_t>(w);
        }
        struct pollfd p = {fds[0], POLLIN, 0};
        // The limit of five seconds turns a stalled transfer into a failure instead of a hang.
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        int cont = 0;
        ASSERT_GT(packet_read_connection(&cont), 0);
        reads++;
        largest_alloc = std::max(largest_alloc, active_state->input.alloc);
        // Takes out all complete packets before reading on; a partial one stays in the input
        // buffer for the next round.
        for (int type; (type = packet_read_poll_seqnr(nullptr)) != SSH_MSG_NONE;) {
            ASSERT_EQ(type, SSH2_MSG_CHANNEL_DATA);
            got.push_back(body_of_incoming());
        }
    }
    EXPECT_EQ(got, want);
    // Asks for two packets per read on average: 64 packets may take 32 reads at most.
    EXPECT_LE(reads * 2, static_cast<int>(want.size()));
    // Compacted as it goes: a few reads' worth, never the buffer's growth limit.
    EXPECT_LE(largest_alloc, 3u * 256 * 1024);
}

// packet_read_seqnr() deals with ignore, debug and unimplemented messages itself and returns at
// the first type meant for its caller.
TEST_F(PacketTest, TransportMessagesAreHandledAndAnswerKeepalive) {
    rekey_in(kCtrEtm, 3);
    // Set to a nonzero value so that the reset caused by incoming packets can be seen.
    packet_set_alive_timeouts(5);
    // Builds a debug message: a display flag of 1, the string "hello" with its length of 5, and an
    // empty language string.
    Bytes debug_body{1};
    Bytes msg = {'h', 'e', 'l', 'l', 'o'};
    Bytes s{0, 0, 0, 5};
    debug_body.insert(debug_body.end(), s.begin(), s.end());
    debug_body.insert(debug_body.end(), msg.begin(), msg.end());
    debug_body.insert(debug_body.end(), {0, 0, 0, 0});
    peer.send(SSH2_MSG_IGNORE, {0, 0, 0, 2, 'x', 'y'});
    peer.send(SSH2_MSG_DEBUG, debug_body);
    peer.send(SSH2_MSG_UNIMPLEMENTED, {0, 0, 0, 7});
    peer.send(SSH2_MSG_CHANNEL_DATA, {9});
    uint32_t seq = 0;
    EXPECT_EQ(packet_read_seqnr(&seq), SSH2_MSG_CHANNEL_DATA);
    // The skipped messages use up numbers as well: ignore 1, debug 2, unimplemented 3, data 4.
    EXPECT_EQ(seq, 4u);  // NEWKEYS was 0
    EXPECT_EQ(body_of_incoming(), Bytes{9});
    EXPECT_EQ(active_state->alive_timeouts, 0);
    EXPECT_TRUE(logged("Received VELK2_MSG_IGNORE"));
    EXPECT_TRUE(logged("Remote: hello"));
    EXPECT_TRUE(logged("Received VELK2_MSG_UNIMPLEMENTED for 7"));
}

// Only a server that is given reason 11, disconnect by application, logs at INFO. The same reason
// on a client and other failures log at ERROR.
TEST_F(PacketTest, DisconnectLogLevelDependsOnSideAndReason) {
    const struct {
        int server;
        uint32_t reason;
        const char* level;
    } cases[] = {{1, 11, "INFO"}, {1, 2, "ERROR"}, {0, 11, "ERROR"}, {0, 2, "ERROR"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        Bytes body(4);
        // Reason code, the text "bye" with its length, then an empty language string.
        put_u32(body.data(), c.reason);
        body.insert(body.end(), {0, 0, 0, 3, 'b', 'y', 'e', 0, 0, 0, 0});
        Bytes wire = peer.out.frame(SSH2_MSG_DISCONNECT, body);
        // The frame is consumed only in the child, so the number is taken back to keep the peer in
        // step with the parent's layer.
        peer.out.seqnr--;
        // The bracketed level comes from collect(), which is what lets a death test check it.
        std::string re = std::string("\\[") + c.level +
                         "\\] Received disconnect from .*: " + std::to_string(c.reason) + ": bye";
        EXPECT_EXIT(
            {
                active_state->server = c.server;
                feed(wire);
                packet_read_poll_seqnr(nullptr);
            },
            ::testing::ExitedWithCode(255), re);
    }
}

// ---- Corrupt input ----

struct CorruptCase {
    const char* name;
    bool keyed;
    Algo algo;
    Craft craft;
    long flip;  // byte to flip from the start (>= 0) or the end (< 0); 0 none
    // Decides whether a byte is flipped at all, since 0 is a valid offset. Any negative flip
    // selects the last byte, which lies in the MAC or tag.
    bool flip_set;
    // A regular expression for the child's stderr; the (.|\n)* parts let it run across several
    // lines.
    const char* expect;
    bool sends_disconnect;
};

// Covers a failed MAC, a failed tag, a length out of range and too little padding. Whatever the
// fault, the process must exit with 255 before the packet reaches a caller.
TEST_F(PacketTest, CorruptPacketsEndTheConnection) {
    Craft len4;
    len4.force_length = true;
    len4.length = 4;
    Craft len_big;
    len_big.force_length = true;
    // One above 262144, the 256 KiB that the discard test below also counts to.
    len_big.length = 262145;
    Craft pad3;
    pad3.force_padlen = true;
    // One below the minimum of 4 padding bytes.
    pad3.padlen = 3;
    const CorruptCase cases[] = {
        {"CTR, MAC over plaintext, ciphertext flipped",
         true,
         kCtrHmac,
         {},
         20,
         true,
         "Corrupted MAC on input\\.(.|\n)*Disconnecting: Packet corrupt",
         true},
        {"CBC, encrypt-then-MAC, ciphertext flipped",
         true,
         kCbcEtm,
         {},
         20,
         true,
         "Corrupted MAC on input\\.(.|\n)*Disconnecting: Packet corrupt",
         true},
        {"CTR, encrypt-then-MAC, MAC flipped",
         true,
         {"aes256-ctr", at("umac-128-etm")},
         {},
         -1,
         true,
         "Disconnecting: Packet corrupt",
         true},
        {"AEAD, ciphertext flipped", true, kGcm, {}, 20, true, "Decryption integrity check failed", false},
        {"AEAD, tag flipped",
         true,
         {at("aes256-gcm"), ""},
         {},
         -1,
         true,
         "Decryption integrity check failed",
         false},
        {"CTR, length 4", true, kCtrHmac, len4, 0, false, "Bad packet length 4\\.(.|\n)*Packet corrupt",
         true},
        {"encrypt-then-MAC, length 262145", true, kCtrEtm, len_big, 0, false,
         "Bad packet length 262145\\.(.|\n)*Packet corrupt", true},
        {"no keys, length 4", false, {}, len4, 0, false, "Bad packet length 4\\.(.|\n)*Packet corrupt", true},
        {"padding length 3", true, kCtrEtm, pad3, 0, false, "Corrupted padlen 3 on input\\.", true},
        {"no keys, padding length 3", false, {}, pad3, 0, false, "Corrupted padlen 3 on input\\.", true},
    };
    uint32_t seed = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Framing advances the peer's sequence number while the parent's layer reads nothing, so
        // each row starts over with a new connection and new keys.
        reconnect();
        if (c.keyed) rekey_in(c.algo, seed++);
        Bytes wire = peer.out.frame(SSH2_MSG_CHANNEL_DATA, pattern(40, 1), c.craft);
        // Offset 20 lies past the length field and the first 16 bytes, so the length still reads
        // correctly and the fault is left for the MAC or tag check to find.
        if (c.flip_set) wire[c.flip >= 0 ? static_cast<size_t>(c.flip) : wire.size() - 1] ^= 0x10;
        // With further bytes at hand the decoder cannot put off its decision by waiting for input.
        wire.resize(wire.size() + 64);  // followed by more data
        EXPECT_EXIT(
            {
                feed(wire);
                packet_read_poll_seqnr(nullptr);
                fprintf(stderr, "not stopped\n");
                _exit(0);
            },
            ::testing::ExitedWithCode(255), c.expect);
        // A disconnect tells the peer why; a failed tag check ends silently.
        auto frames = peer.recv();
        // The child shares the socket, so its disconnect can be read here in the parent. It comes
        // in the clear, because rekey_in() changed only the other direction.
        if (c.sends_disconnect) {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].type, SSH2_MSG_DISCONNECT);
            EXPECT_EQ(get_u32(frames[0].body.data()), SSH2_DISCONNECT_PROTOCOL_ERROR);
        } else {
            EXPECT_TRUE(frames.empty());
        }
    }
}

// Packets that decrypt and authenticate but break the framing or payload
// rules end the connection with a DISCONNECT that names the fault.
TEST_F(PacketTest, MalformedPayloadsEndWithADisconnect) {
    Craft pad255;
    pad255.force_padlen = true;
    // 255 is the largest value the field can hold and more than a packet with a 40-byte body
    // contains.
    pad255.padlen = 255;
    Craft empty;
    // With a raw payload the body is sent as it is, so an empty one lacks even the type byte.
    empty.raw_payload = true;
    // The last row holds one byte more than the buffer limit of 10 MiB. Zeros deflate by about a
    // thousand to one, so the packet itself stays well below the length limit and the fault
    // appears only while inflating.
    const struct {
        const char* name;
        Algo algo;
        Craft craft;
        Bytes body;
        const char* expect;
    } cases[] = {
        {"padding longer than the packet", kCtrEtm, pad255, pattern(40, 1),
         "Corrupted padlen 255 on input: longer than the packet\\."},
        {"no payload", kCtrEtm, empty, {}, "Empty packet on input\\."},
        {"compressed, no payload", kNoneZlib, empty, {}, "Empty packet on input\\."},
        {"compressed, inflating past the buffer limit", kNoneZlib, Craft(), Bytes(BUFFER_MAX_LEN + 1, 0),
         "Compressed packet inflates beyond 10485760 bytes\\."},
    };
    uint32_t seed = 80;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reconnect();
        rekey_in(c.algo, seed++);
        Bytes wire = peer.out.frame(SSH2_MSG_CHANNEL_DATA, c.body, c.craft);
        EXPECT_EXIT(
            {
                feed(wire);
                packet_read_poll_seqnr(nullptr);
                fprintf(stderr, "not stopped\n");
                _exit(0);
            },
            ::testing::ExitedWithCode(255), c.expect);
        auto frames = peer.recv();
        // Exactly one frame: the connection ends with the disconnect and nothing else is sent.
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].type, SSH2_MSG_DISCONNECT);
        EXPECT_EQ(get_u32(frames[0].body.data()), SSH2_DISCONNECT_PROTOCOL_ERROR);
    }
}

// Checks both ends of the accepted range: 0 and 192 are refused, and 191 is returned to the
// caller.
TEST_F(PacketTest, ReservedAndZeroTypesAreRefused) {
    for (int type : {0, 192, 200, 255}) {
        SCOPED_TRACE(type);
        Craft raw;
        raw.raw_payload = true;
        // As the payload is raw, its first byte is what the layer reads as the type.
        Bytes wire = peer.out.frame(0, Bytes{static_cast<uint8_t>(type), 1, 2}, raw);
        // The parent's layer does not see this frame, and the accepted one after the loop has to
        // carry the number it expects.
        peer.out.seqnr--;
        EXPECT_EXIT(
            {
                feed(wire);
                packet_read_poll_seqnr(nullptr);
                _exit(0);
            },
            ::testing::ExitedWithCode(255), "Invalid velk2 packet type: " + std::to_string(type));
    }
    // 191 is the highest type a peer may send.
    Craft raw;
    raw.raw_payload = true;
    feed(peer.out.frame(0, Bytes{191}, raw));
    EXPECT_EQ(packet_read_poll_seqnr(nullptr), 191);
}

// Under CBC without encrypt-then-MAC a corrupt packet is not answered: the
// layer reads on to a fixed count and then ends without a word to the peer.
struct DiscardCase {
    const char* name;
    Craft craft;
    bool flip;
    // Used as the start of a regular expression, in which a dot matches any character.
    const char* first_log;
    // bytes the layer still waits for, from the frame's wire size
    uint32_t (*remaining)(size_t wire, uint32_t bs, uint32_t maclen, size_t extra);
};

// Each row first checks the number of bytes still to be read, then feeds all but one of them and
// at last that one. The process must end at exactly that point, with nothing sent to the peer.
TEST_F(PacketTest, CbcCorruptionDiscardsUpToTheLimitWithoutReply) {
    Craft len4;
    len4.force_length = true;
    len4.length = 4;
    Craft len13;
    len13.force_length = true;
    len13.length = 13;  // 13 + 4 - 16 is not a multiple of the block size
    const DiscardCase cases[] = {
        {"MAC mismatch",
         {},
         true,
         "Corrupted MAC on input.",
         [](size_t wire, uint32_t bs, uint32_t maclen, size_t extra) {
             // For a frame of 84 bytes with a 20-byte MAC and 16-byte blocks, need is 84 - 20 - 16
             // = 48. With 100 extra bytes, 262144 - 48 - 20 - 100 = 261976 are left; the first
             // block is not counted.
             uint32_t need = static_cast<uint32_t>(wire) - maclen - bs;
             return static_cast<uint32_t>(262144 - need - maclen - extra);
         }},
        {"bad length", len4, false, "Bad packet length 4.",
         [](size_t wire, uint32_t, uint32_t, size_t extra) {
             // The length is rejected before anything is consumed, so the whole frame counts:
             // 262144 - 84 - 100 = 261960.
             return static_cast<uint32_t>(262144 - wire - extra);
         }},
        {"padding error", len13, false, "padding error: need 1 block 16 mod 1",
         [](size_t wire, uint32_t bs, uint32_t, size_t extra) {
             // The first block has been taken already and the rest is still buffered. The two
             // block terms cancel, so an 84-byte frame again leaves 261960.
             return static_cast<uint32_t>(262144 - bs - (wire - bs) - extra);
         }},
    };
    uint32_t seed = 80;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reconnect();
        rekey_in(kCbcHmac, seed++);
        Bytes wire = peer.out.frame(SSH2_MSG_CHANNEL_DATA, pattern(40, 1), c.craft);
        // Byte 20 is in the second cipher block, so the first one, which holds the length, still
        // decrypts correctly.
        if (c.flip) wire[20] ^= 0x01;
        const size_t extra = 100;  // bytes that arrived with the packet
        Bytes chunk = wire;
        chunk.resize(wire.size() + extra);
        // AES has 16-byte blocks and an HMAC-SHA1 value is 20 bytes long.
        uint32_t expect_remaining = c.remaining(wire.size(), 16, 20, extra);
        // The line "still waiting" lies between the two expected messages in the pattern, so a
        // discard that ended too early would not match. The child leaves with 1 or 0 when a check
        // fails or the layer does not stop, and neither is the 255 asked for.
        EXPECT_EXIT(
            {
                feed(chunk);
                if (packet_read_poll_seqnr(nullptr) != SSH_MSG_NONE) _exit(1);
                if (active_state->discard_remaining != expect_remaining) {
                    fprintf(stderr, "remaining %u, expected %u\n", active_state->discard_remaining,
                            expect_remaining);
                    _exit(1);
                }
                // Keepalive answers and decoding stop while discarding.
                active_state->alive_timeouts = 3;
                feed(Bytes(expect_remaining - 1, 0));
                if (active_state->alive_timeouts != 0 || packet_read_poll_seqnr(nullptr) != SSH_MSG_NONE)
                    _exit(1);
                fprintf(stderr, "still waiting\n");
                feed(Bytes{0});
                _exit(0);
            },
            ::testing::ExitedWithCode(255),
            std::string(c.first_log) + "(.|\n)*still waiting(.|\n)*Finished discarding for");
        // A corrupt packet under the other modes is answered with a disconnect or ends at once;
        // here the peer must learn nothing at all.
        EXPECT_TRUE(peer.recv().empty());
    }
}

// When the buffer already holds as much as would be discarded, the poll that finds the fault must
// also end the process instead of waiting for input that may not come.
TEST_F(PacketTest, CbcDiscardEndsAtOnceWhenEnoughIsBuffered) {
    rekey_in(kCbcHmac, 90);
    Bytes wire = peer.out.frame(SSH2_MSG_CHANNEL_DATA, pattern(40, 1));
    wire[20] ^= 0x01;
    wire.resize(wire.size() + 262144);
    EXPECT_EXIT(
        {
            feed(wire);
            packet_read_poll_seqnr(nullptr);
            _exit(0);
        },
        ::testing::ExitedWithCode(255), "Finished discarding for");
}

// ---- Sequence numbers and counters ----

TEST_F(PacketTest, SequenceNumbersWrapInBothDirections) {
    rekey_out(kCtrHmac, 11);
    rekey_in(kCtrEtm, 12);
    // Three packets then use 0xfffffffe, 0xffffffff and 0, which leaves the count at 1.
    packet_set_state(MODE_OUT, 0xfffffffe, 0, 0, 0);
    // The MAC covers the sequence number, so the peer has to start from the same value.
    peer.in.seqnr = 0xfffffffe;
    for (int i = 0; i < 3; i++) layer_send(SSH2_MSG_CHANNEL_DATA, pattern(i * 7, i));
    auto frames = peer.recv();  // a wrong sequence number fails the MAC check
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(peer.in.seqnr, 1u);
    EXPECT_TRUE(logged("outgoing seqnr wraps around"));

    // The incoming side wraps between two packets: the first is reported as 0xffffffff and the
    // second as 0.
    packet_set_state(MODE_IN, 0xffffffff, 0, 0, 0);
    peer.out.seqnr = 0xffffffff;
    peer.send(SSH2_MSG_CHANNEL_DATA, {1});
    peer.send(SSH2_MSG_CHANNEL_DATA, {2});
    uint32_t seq = 0;
    EXPECT_EQ(packet_read_seqnr(&seq), SSH2_MSG_CHANNEL_DATA);
    EXPECT_EQ(seq, 0xffffffffu);
    EXPECT_EQ(packet_read_seqnr(&seq), SSH2_MSG_CHANNEL_DATA);
    EXPECT_EQ(seq, 0u);
    EXPECT_TRUE(logged("incoming seqnr wraps around"));

    // Started at 9 so that a value which is not written would stand out.
    uint32_t s = 9, packets = 9;
    uint64_t blocks = 0, bytes = 0;
    packet_get_state(MODE_IN, &s, &blocks, &packets, &bytes);
    EXPECT_EQ(s, 1u);
    // packet_set_state() put the counter at 0, and two packets have come in since.
    EXPECT_EQ(packets, 2u);
    // Each of the output pointers may be null when the caller does not want the value.
    packet_get_state(MODE_OUT, nullptr, nullptr, nullptr, nullptr);
}

// The packet counter allows no reuse after wrapping, since the keys would protect too many
// packets. A peer that cannot rekey is let through instead of being cut off.
TEST_F(PacketTest, PacketCounterWrapIsFatalUnlessThePeerCannotRekey) {
    rekey_out(kCtrHmac, 13);
    // At the highest 32-bit value the next packet wraps the counter to 0.
    packet_set_state(MODE_OUT, 5, 0, 0xffffffff, 0);
    EXPECT_EXIT(layer_send(SSH2_MSG_IGNORE), ::testing::ExitedWithCode(255),
                "XXX too many packets with same key");
    datafellows = VELK_BUG_NO_REKEY;
    // The child sent with its own copy of the state, so the parent's next packet still has number
    // 5.
    peer.in.seqnr = 5;
    layer_send(SSH2_MSG_IGNORE);
    EXPECT_EQ(peer.recv().size(), 1u);
}

// A 16-byte block allows 2^32 blocks; smaller ones are held to 1 GiB, which makes 2^30 / 8 =
// 134217728. A rekey limit is given in bytes and lowers this: 1048576 / 16 = 65536 blocks for AES
// and 1048576 / 8 = 131072 for 3DES.
TEST_F(PacketTest, BlockLimitsFollowBlockSizeAndRekeyLimit) {
    const struct {
        const char* cipher;
        uint32_t rekey_limit;
        uint64_t limit;
    } cases[] = {
        {"aes128-ctr", 0, 4294967296ULL},  {"3des-cbc", 0, 134217728ULL},
        {"blowfish-cbc", 0, 134217728ULL}, {"arcfour", 0, 134217728ULL},
        {"aes128-ctr", 1048576, 65536ULL}, {"3des-cbc", 1048576, 131072ULL},
    };
    uint32_t seed = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cipher) + " " + std::to_string(c.rekey_limit));
        // Set before the new keys, so that it is already in force when they are installed.
        packet_set_rekey_limit(c.rekey_limit);
        Algo a{c.cipher, "hmac-sha1"};
        rekey_out(a, seed);
        rekey_in(a, seed + 1);
        seed += 2;
        EXPECT_EQ(active_state->max_blocks_out, c.limit);
        EXPECT_EQ(active_state->max_blocks_in, c.limit);
    }
}

// The limits themselves are still allowed: rekeying is due at lim + 1 blocks or at 2^31 + 1 =
// 2147483649 packets, in either direction.
TEST_F(PacketTest, RekeyingIsDueOnlyPastALimit) {
    rekey_out(kCtrHmac, 20);
    rekey_in(kCtrHmac, 21);
    const uint64_t lim = active_state->max_blocks_out;
    const struct {
        int mode;
        uint64_t blocks;
        uint32_t packets;
        int due;
    } cases[] = {
        {MODE_OUT, lim, 0, 0},        {MODE_OUT, lim + 1, 0, 1},     {MODE_IN, lim, 0, 0},
        {MODE_IN, lim + 1, 0, 1},     {MODE_OUT, 0, 2147483648u, 0}, {MODE_OUT, 0, 2147483649u, 1},
        {MODE_IN, 0, 2147483648u, 0}, {MODE_IN, 0, 2147483649u, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.blocks << " " << c.packets);
        // Both directions go back to zero first, so that only the counter of this row can make
        // rekeying due.
        packet_set_state(MODE_OUT, 0, 0, 0, 0);
        packet_set_state(MODE_IN, 0, 0, 0, 0);
        packet_set_state(c.mode, 0, c.blocks, c.packets, 0);
        datafellows = 0;
        EXPECT_EQ(packet_need_rekeying(), c.due);
        // A peer that cannot rekey is not asked to, however far the counters have gone.
        datafellows = VELK_BUG_NO_REKEY;
        EXPECT_EQ(packet_need_rekeying(), 0);
    }
}

// ---- Rekeying queue ----

TEST_F(PacketTest, KeyExchangeHoldsNonTransportPacketsUntilNewkeys) {
    layer_send(SSH2_MSG_CHANNEL_DATA, {1});
    EXPECT_EQ(peer.recv().size(), 1u);

    // A KEXINIT from the peer does not hold anything back; our own does.
    peer.send(SSH2_MSG_KEXINIT, {});
    EXPECT_EQ(packet_read(), SSH2_MSG_KEXINIT);
    EXPECT_EQ(active_state->rekeying, 0);
    layer_send(SSH2_MSG_KEXINIT);
    EXPECT_EQ(active_state->rekeying, 1);

    // The position of each entry is also sent as its body, which makes the order of the queued
    // packets visible later.
    const int sent[] = {94, 5, 2, 1, 30, 49, 6, 0, 50, 3, 4, 7, 20};
    // The leading 20 is our own KEXINIT from above, which the peer had not read yet. Types 1 to 4
    // and 7 and the key exchange messages 20, 30 and 49 pass at once.
    const std::vector<int> at_once = {20, 2, 1, 30, 49, 3, 4, 7, 20};
    // Service request and accept, 5 and 6, are held as well, although their numbers lie among
    // those that pass.
    const std::vector<int> held = {94, 5, 6, 0, 50};
    int n = 0;
    for (int type : sent) layer_send(static_cast<uint8_t>(type), {static_cast<uint8_t>(n++)});
    std::vector<int> types;
    for (const auto& f : peer.recv()) types.push_back(f.type);
    EXPECT_EQ(types, at_once);
    for (int t : held) EXPECT_TRUE(logged("enqueue packet: " + std::to_string(t)));

    current_keys[MODE_OUT] = testpeer::make_keys(kCtrEtm, 30);
    // Sending NEWKEYS ends the hold and flushes the queue. The held packets follow it under the
    // new keys, so the peer needs the algorithm and seed to read them.
    layer_send(SSH2_MSG_NEWKEYS);
    EXPECT_EQ(active_state->rekeying, 0);
    types.clear();
    std::vector<uint8_t> order;
    for (const auto& f : peer.recv(&kCtrEtm, 30)) {
        types.push_back(f.type);
        // NEWKEYS has an empty body, so there is no first byte to take.
        if (f.type != SSH2_MSG_NEWKEYS) order.push_back(f.body[0]);
    }
    std::vector<int> after = {21};
    after.insert(after.end(), held.begin(), held.end());
    EXPECT_EQ(types, after);
    // These are the positions of 94, 5, 6, 0 and 50 in the list above, so the queue kept its
    // order.
    EXPECT_EQ(order, (std::vector<uint8_t>{0, 1, 6, 7, 8}));
    for (int t : held) EXPECT_TRUE(logged("dequeue packet: " + std::to_string(t)));

    // With the exchange finished, data goes straight out again.
    layer_send(SSH2_MSG_CHANNEL_DATA, {2});
    EXPECT_EQ(peer.recv().size(), 1u);
}

// ---- Field access ----

TEST_F(PacketTest, TrailingBytesFailTheEndOfMessageCheck) {
    peer.send(SSH2_MSG_CHANNEL_DATA, {0, 0, 0, 7, 0xee});
    ASSERT_EQ(packet_read(), SSH2_MSG_CHANNEL_DATA);
    uint32_t raw_len = 0;
    packet_get_raw(&raw_len);
    // Nothing has been read yet, so the raw length and the remaining count are both 5.
    EXPECT_EQ(static_cast<int>(raw_len), packet_remaining());
    EXPECT_EQ(packet_get_int(), 7u);
    // After the integer one byte is left over, which is fatal. The check runs in a child, so the
    // parent can still read that byte and then pass the same check.
    EXPECT_EXIT(packet_check_eom(), ::testing::ExitedWithCode(255),
                "Packet integrity error \\(1 bytes remaining\\) at test_packet:[0-9]+(.|\n)*"
                "Disconnecting: Packet integrity error\\.");
    EXPECT_EQ(packet_get_char(), 0xeeu);
    packet_check_eom();  // nothing left: no effect
    auto frames = peer.recv();
    EXPECT_EQ(frames.size(), 1u);  // the dying child's disconnect
}

TEST_F(PacketTest, FieldsRoundTripThroughTheLayer) {
    BIGNUM* bn = BN_new();
    BN_set_word(bn, 0x123456789abcULL);
    packet_start(SSH2_MSG_CHANNEL_REQUEST);
    // Only the low eight bits are sent: 0x1ff arrives as 0xff.
    packet_put_char(0x1ff);
    packet_put_int(0xdeadbeef);
    packet_put_int64(0x0102030405060708ULL);
    // The zero byte inside shows that the string goes by its length and does not stop at a
    // terminator.
    packet_put_string("ab\0c", 4);
    packet_put_cstring("text");
    packet_put_bignum2(bn);
    packet_put_raw("xyz", 3);
    packet_send();
    packet_write_wait();
    auto frames = peer.recv();
    ASSERT_EQ(frames.size(), 1u);
    // Send the same fields back and read them with the getters.
    peer.send(frames[0].type, frames[0].body);
    ASSERT_EQ(packet_read(), SSH2_MSG_CHANNEL_REQUEST);
    EXPECT_EQ(packet_get_char(), 0xffu);
    EXPECT_EQ(packet_get_int(), 0xdeadbeefu);
    EXPECT_EQ(packet_get_int64(), 0x0102030405060708ULL);
    uint32_t len = 0;
    // The returned string belongs to the caller, who releases it with xfree().
    char* s = static_cast<char*>(packet_get_string(&len));
    EXPECT_EQ(std::string(s, len), std::string("ab\0c", 4));
    xfree(s);
    char* t = packet_get_cstring(nullptr);
    EXPECT_STREQ(t, "text");
    xfree(t);
    BIGNUM* got = BN_new();
    packet_get_bignum2(got);
    EXPECT_EQ(BN_cmp(got, bn), 0);
    // Raw bytes carry no length in front, so the three written last simply remain.
    EXPECT_EQ(packet_remaining(), 3);
    BN_free(got);
    BN_free(bn);
}

TEST_F(PacketTest, OversizedStringEndsTheProgram) {
    // The length bytes 0, 4, 0, 1 mean 4 * 65536 + 1 = 262145. Only one byte follows, yet it is
    // the length that must be reported, so the limit is checked before the available data.
    peer.send(SSH2_MSG_CHANNEL_DATA, {0, 4, 0, 1, 'x'});
    ASSERT_EQ(packet_read(), SSH2_MSG_CHANNEL_DATA);
    EXPECT_EXIT(packet_get_string(nullptr), ::testing::ExitedWithCode(255), "bad string length 262145");
}

// ---- Compression ----

TEST_F(PacketTest, ZlibCompressesEachPacketOnItsOwnWithACarriedDictionary) {
    rekey_out(kNoneZlib, 1);
    rekey_in(kNoneZlib, 2);
    // Includes an empty body, the same body twice to test the dictionary, a long run of one byte
    // and a single byte.
    const std::vector<Bytes> bodies = {{}, pattern(10000, 5), pattern(10000, 5), Bytes(50000, 'z'), {1}};
    for (const auto& b : bodies) layer_send(SSH2_MSG_CHANNEL_DATA, b);
    auto frames = peer.recv();
    ASSERT_EQ(frames.size(), bodies.size());
    for (size_t i = 0; i < bodies.size(); i++) {
        EXPECT_TRUE(frames[i].compressed);
        EXPECT_EQ(frames[i].body, bodies[i]) << i;
    }
    // The repeated body costs little the second time: the dictionary carried over.
    EXPECT_LT(frames[2].length, 2000u);
    // The incoming stream has a dictionary of its own, and the packets have to be inflated in the
    // order in which they were sent.
    for (const auto& b : bodies) peer.send(SSH2_MSG_CHANNEL_DATA, b);
    for (const auto& b : bodies) {
        ASSERT_EQ(packet_read(), SSH2_MSG_CHANNEL_DATA);
        EXPECT_EQ(body_of_incoming(), b);
    }
}

// Sends the same 3000 bytes before and after new keys. A stream that went on would shrink the
// second copy to a few back references, so a length above 2000 shows that both sides began again.
TEST_F(PacketTest, ZlibRestartsAtEveryNewkeys) {
    rekey_out(kNoneZlib, 1);
    layer_send(SSH2_MSG_CHANNEL_DATA, pattern(3000, 1));
    ASSERT_EQ(peer.recv().size(), 1u);
    rekey_out(kNoneZlib, 2);  // the peer starts a fresh inflate stream
    layer_send(SSH2_MSG_CHANNEL_DATA, pattern(3000, 1));
    auto frames = peer.recv();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].body, pattern(3000, 1));
    EXPECT_GT(frames[0].length, 2000u);  // nothing remembered from before
}

// The inflated payload and the deflate stream's output share no storage: a
// handler that sends before it has read all of its message still reads what
// arrived, and so does the handler of the next message.
TEST_F(PacketTest, AnInflatedPayloadOutlivesTheHandlersOwnCompressedSends) {
    rekey_out(kNoneZlib, 1);
    rekey_in(kNoneZlib, 2);
    // The three sizes differ and the second message is larger than the first, so the storage for
    // inflated data has to grow while sends take place in between.
    const Bytes first = pattern(20000, 21), reply = pattern(60000, 22), second = pattern(70000, 23);
    for (const Bytes* b : {&first, &second}) {
        Bytes body(4);
        // The length in front turns the body into a string field that packet_get_string_ptr() can
        // return.
        put_u32(body.data(), static_cast<uint32_t>(b->size()));
        body.insert(body.end(), b->begin(), b->end());
        peer.send(SSH2_MSG_CHANNEL_DATA, body);
    }
    ASSERT_EQ(packet_read(), SSH2_MSG_CHANNEL_DATA);
    uint32_t len = 0;
    // This is a pointer into the layer's payload and not a copy, so the send that follows would
    // damage it if the two shared a buffer.
    const auto* view = static_cast<const uint8_t*>(packet_get_string_ptr(&len));
    layer_send(SSH2_MSG_CHANNEL_DATA, reply);
    EXPECT_EQ(Bytes(view, view + len), first);
    EXPECT_EQ(packet_remaining(), 0);
    ASSERT_EQ(packet_read(), SSH2_MSG_CHANNEL_DATA);
    view = static_cast<const uint8_t*>(packet_get_string_ptr(&len));
    EXPECT_EQ(Bytes(view, view + len), second);
    auto frames = peer.recv();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].body, reply);
}

// The payloads a reader keeps, and what they held each time the layer asked
// for them back.
std::vector<std::pair<const uint8_t*, uint32_t>> kept_views;
// One entry per release, each with copies of all payloads kept at that moment.
std::vector<std::vector<Bytes>> seen_at_release;

// The callback has no context argument, so it works through the two globals. It copies the bytes
// because the views are not to be used after it returns.
void record_release() {
    std::vector<Bytes> now;
    for (auto [p, n] : kept_views) now.push_back(Bytes(p, p + n));
    seen_at_release.push_back(now);
}

TEST_F(PacketTest, KeptPayloadsStayWhereTheyWereReadUntilAnotherTypeOrNothingIsRead) {
    const struct {
        const char* name;
        Algo algo;
    } cases[] = {
        {"CTR, MAC over plaintext", kCtrHmac},
        {"AEAD", kGcm},
        {"compressed", kNoneZlib},
    };
    uint32_t seed = 90;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rekey_in(c.algo, seed++);
        // kept_views still holds the pointers of the previous row here, but nothing is kept at
        // this point, so no callback will follow them.
        seen_at_release.clear();
        const Bytes first = pattern(30000, 1), second = pattern(20000, 2), other = pattern(100, 3);
        // All of it buffered: running dry would ask for the payloads back.
        feed(peer.out.frame(SSH2_MSG_CHANNEL_DATA, first));
        feed(peer.out.frame(SSH2_MSG_CHANNEL_DATA, second));
        feed(peer.out.frame(SSH2_MSG_CHANNEL_WINDOW_ADJUST, other));
        kept_views.clear();
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(packet_read_poll_seqnr(nullptr), SSH2_MSG_CHANNEL_DATA);
            uint32_t n = 0;
            auto* p = static_cast<const uint8_t*>(packet_get_raw(&n));
            kept_views.push_back({p, n});
            // A result of 1 means that the payload is kept: the next read must leave these bytes
            // in place.
            ASSERT_EQ(packet_keep_payload(SSH2_MSG_CHANNEL_DATA, record_release), 1);
        }
        // Another type cannot add to what is kept.
        EXPECT_EQ(packet_keep_payload(SSH2_MSG_CHANNEL_EOF, record_release), 0);
        // The second data packet was read while the first was kept, and that must not have caused
        // a release.
        EXPECT_TRUE(seen_at_release.empty());
        ASSERT_EQ(packet_read_poll_seqnr(nullptr), SSH2_MSG_CHANNEL_WINDOW_ADJUST);
        EXPECT_EQ(body_of_incoming(), other);
        // One callback covers both payloads, and it runs while their contents are still intact.
        ASSERT_EQ(seen_at_release.size(), 1u);
        EXPECT_EQ(seen_at_release[0], (std::vector<Bytes>{first, second}));
        EXPECT_EQ(active_state->nkept, 0u);
        // With nothing kept, reading on asks for nothing back.
        EXPECT_EQ(packet_read_poll_seqnr(nullptr), SSH_MSG_NONE);
        EXPECT_EQ(seen_at_release.size(), 1u);
    }
}

TEST_F(PacketTest, AtMostAFixedNumberOfPayloadsAreKeptAndNoneOnceReadingRunsDry) {
    kept_views.clear();
    seen_at_release.clear();
    // Feeds one packet more than can be kept.
    for (uint32_t i = 0; i <= PACKET_MAX_KEPT; i++)
        feed(peer.out.frame(SSH2_MSG_CHANNEL_DATA, pattern(10, i)));
    for (uint32_t i = 0; i < PACKET_MAX_KEPT; i++) {
        ASSERT_EQ(packet_read_poll_seqnr(nullptr), SSH2_MSG_CHANNEL_DATA);
        ASSERT_EQ(packet_keep_payload(SSH2_MSG_CHANNEL_DATA, record_release), 1);
    }
    ASSERT_EQ(packet_read_poll_seqnr(nullptr), SSH2_MSG_CHANNEL_DATA);
    // The packet past the limit is refused, but it can still be read in the usual way.
    EXPECT_EQ(packet_keep_payload(SSH2_MSG_CHANNEL_DATA, record_release), 0);
    EXPECT_EQ(body_of_incoming(), pattern(10, PACKET_MAX_KEPT));
    EXPECT_EQ(packet_read_poll_seqnr(nullptr), SSH_MSG_NONE);
    // Running out of input releases all kept payloads with a single call. kept_views is empty
    // here, so the test counts the calls and not their contents.
    EXPECT_EQ(seen_at_release.size(), 1u);
    EXPECT_EQ(active_state->nkept, 0u);
}

TEST_F(PacketTest, DelayedCompressionOnTheServerStartsAfterUserauthSuccess) {
    packet_set_server();
    rekey_out(kNoneDelayed, 1);
    rekey_in(kNoneDelayed, 2);
    // Sent before authentication, so it must go out uncompressed even though delayed compression
    // was negotiated.
    layer_send(SSH2_MSG_USERAUTH_FAILURE, {1});
    peer.send(SSH2_MSG_USERAUTH_REQUEST, {2});
    ASSERT_EQ(packet_read(), SSH2_MSG_USERAUTH_REQUEST);
    EXPECT_EQ(body_of_incoming(), Bytes{2});
    // The success message is the last one in the clear; the layer's streams start right after it
    // in both directions.
    layer_send(SSH2_MSG_USERAUTH_SUCCESS);
    auto frames = peer.recv();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].type, SSH2_MSG_USERAUTH_SUCCESS);  // read without inflating
    // The peer does not work out the change by itself, so the test switches both of its directions
    // by hand.
    peer.in.start_compression();
    peer.out.start_compression();
    layer_send(SSH2_MSG_CHANNEL_DATA, pattern(5000, 3));
    frames = peer.recv();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].body, pattern(5000, 3));
    EXPECT_LT(frames[0].length, 5000u + 100);
    peer.send(SSH2_MSG_CHANNEL_DATA, pattern(5000, 4));
    ASSERT_EQ(packet_read(), SSH2_MSG_CHANNEL_DATA);
    EXPECT_EQ(body_of_incoming(), pattern(5000, 4));
    // Once authenticated, a later key exchange starts compression at once.
    current_keys[MODE_OUT] = testpeer::make_keys(kNoneDelayed, 3);
    layer_send(SSH2_MSG_NEWKEYS);
    // Passing kNoneZlib makes the peer inflate from NEWKEYS on, without a call to
    // start_compression().
    peer.recv(&kNoneZlib, 3);  // the peer's stream starts fresh, as the layer's must
    layer_send(SSH2_MSG_CHANNEL_DATA, pattern(100, 5));
    frames = peer.recv();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].body, pattern(100, 5));
}

TEST_F(PacketTest, DelayedCompressionOnTheClientStartsAfterDecodingUserauthSuccess) {
    rekey_out(kNoneDelayed, 1);
    rekey_in(kNoneDelayed, 2);
    peer.send(SSH2_MSG_USERAUTH_FAILURE, {});
    ASSERT_EQ(packet_read(), SSH2_MSG_USERAUTH_FAILURE);
    EXPECT_EQ(active_state->authenticated, 0);
    peer.send(SSH2_MSG_USERAUTH_SUCCESS, {});
    // The peer compresses from here on, so the data packet already waits behind the success
    // message in the socket. The layer has to switch while decoding that message, before it looks
    // at the next one.
    peer.out.start_compression();
    peer.in.start_compression();
    peer.send(SSH2_MSG_CHANNEL_DATA, pattern(3000, 6));
    ASSERT_EQ(packet_read(), SSH2_MSG_USERAUTH_SUCCESS);
    ASSERT_EQ(packet_read(), SSH2_MSG_CHANNEL_DATA);
    EXPECT_EQ(body_of_incoming(), pattern(3000, 6));
    layer_send(SSH2_MSG_CHANNEL_DATA, pattern(3000, 7));
    auto frames = peer.recv();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].body, pattern(3000, 7));
}

// Closing must report the totals even when nothing was compressed, without dividing by zero for
// the factor.
TEST_F(PacketTest, CompressionStreamsLogTheirStatisticsAtClose) {
    rekey_out(kNoneZlib, 1);
    packet_close();
    EXPECT_TRUE(logged("compress outgoing: raw data 0, compressed 0, factor 0.00"));
    EXPECT_EQ(compress_init_send_called, 0);
    // The connection was closed inside the test, so a new one is bound to give TearDown()
    // something to close.
    close(fds[1]);
    bind_new_connection();
}

// Runs without the fixture and works on the global stream directly.
TEST(CompressTest, EmptyInputProducesNothingAndBadLevelsAreFatal) {
    log_init("test_packet", SYSLOG_LEVEL_DEBUG1, SYSLOG_FACILITY_USER, 1);
    buffer_compress_init_send(6);
    ByteBuffer in, out;
    buffer_init(&in);
    buffer_init(&out);
    buffer_compress(&in, &out);
    // Not even a stream header may appear for empty input.
    EXPECT_EQ(buffer_len(&out), 0u);
    buffer_free(&in);
    buffer_free(&out);
    // 0 and 10 lie just outside the accepted levels 1 to 9.
    for (int level : {0, 10})
        EXPECT_EXIT(buffer_compress_init_send(level), ::testing::ExitedWithCode(255),
                    "Bad compression level " + std::to_string(level));
    // There is no packet_close() here to end the stream, so it is ended by hand and its mark
    // cleared for whichever test runs next.
    deflateEnd(&outgoing_stream);
    compress_init_send_called = 0;
}

// ---- Key release ----

#if defined(__SANITIZE_ADDRESS__)
// Reads a freed buffer: under AddressSanitizer freed memory keeps its bytes,
// except for the allocator's own first 8.
Bytes peek_freed(const uint8_t* p, size_t n) {
    // Lifts the ban on the region just long enough to copy it, then restores it so that real uses
    // after free are still caught. n must be at least 8, and the result has n - 8 bytes.
    __asan_unpoison_memory_region(p, n);
    Bytes b(p + 8, p + n);
    __asan_poison_memory_region(p, n);
    return b;
}

// Needs AddressSanitizer, because reading released memory would otherwise prove nothing.
TEST_F(PacketTest, RekeyingWipesWholeOldKeyBuffers) {
    DirectionKeys* k = testpeer::make_keys(kCtrHmac, 1);
    // Derivation hands over buffers longer than the lengths in use.
    const uint32_t size = 64;
    for (uint8_t** buf : {&k->enc.key, &k->enc.iv, &k->mac.key}) {
        xfree(*buf);
        *buf = static_cast<uint8_t*>(xmalloc(size));
        // A nonzero filling makes bytes that were not wiped stand out.
        memset(*buf, 0xaa, size);
    }
    // The sizes now cover the whole buffers while the lengths in use stay shorter, so a wipe that
    // goes by the used length would leave a tail of 0xaa.
    k->enc.key_size = k->enc.iv_size = k->mac_key_size = size;
    // The pointers are saved because k itself is gone after the second NEWKEYS.
    const uint8_t* old[] = {k->enc.key, k->enc.iv, k->mac.key};
    current_keys[MODE_OUT] = k;
    layer_send(SSH2_MSG_NEWKEYS);
    current_keys[MODE_OUT] = testpeer::make_keys(kGcm, 2);
    layer_send(SSH2_MSG_NEWKEYS);  // framed under k, which is then released
    for (const uint8_t* p : old) EXPECT_EQ(peek_freed(p, size), Bytes(size - 8, 0));
}
#endif

// ---- Binding ----

TEST_F(PacketTest, RebindingAfterCloseStartsFromAFreshState) {
    // First brings the layer into as many unusual states as possible at once: keys, compression, a
    // held packet, requested padding, compatibility flags and a discard in progress.
    rekey_out({"aes128-ctr", "hmac-sha1", COMP_ZLIB}, 1);
    rekey_in(kCbcHmac, 2);
    layer_send(SSH2_MSG_KEXINIT);
    layer_send(SSH2_MSG_CHANNEL_DATA, {1});  // held
    packet_add_padding(64);
    packet_set_alive_timeouts(3);
    datafellows = VELK_BUG_NO_REKEY | VELK_BUG_NO_DEBUG_MSG;
    Bytes wire = peer.out.frame(SSH2_MSG_CHANNEL_DATA, pattern(40, 1));
    wire[20] ^= 1;
    feed(wire);
    ASSERT_EQ(packet_read_poll_seqnr(nullptr), SSH_MSG_NONE);
    // The test would prove little if the discard or the queue had not come about, so both are
    // required here.
    ASSERT_NE(active_state->discard_remaining, 0u);
    ASSERT_NE(active_state->queue_head, nullptr);

    packet_close();
    close(fds[1]);
    // packet_close() itself clears the flags; no new connection is bound yet.
    EXPECT_EQ(datafellows, 0u);
    peer.out.clear();
    peer.in.clear();
    peer.pending.clear();
    bind_new_connection();

    PacketState& s = *active_state;
    EXPECT_EQ(s.pending_length, 0u);
    EXPECT_EQ(s.discard_remaining, 0u);
    EXPECT_EQ(s.discard_mac, nullptr);
    EXPECT_EQ(s.rekeying, 0);
    EXPECT_EQ(s.queue_head, nullptr);
    EXPECT_EQ(s.extra_padding, 0);
    EXPECT_EQ(s.alive_timeouts, 0);
    EXPECT_EQ(s.max_blocks_in, 0u);
    EXPECT_EQ(s.max_blocks_out, 0u);
    EXPECT_EQ(s.compression_buffer_ready, 0);
    EXPECT_EQ(compress_init_send_called, 0);
    EXPECT_EQ(compress_init_recv_called, 0);
    EXPECT_EQ(packet_get_newkeys(MODE_IN), nullptr);
    EXPECT_EQ(packet_get_newkeys(MODE_OUT), nullptr);
    for (int mode : {MODE_IN, MODE_OUT}) {
        // Starting at 1 shows that the zeros below were written by the call.
        uint32_t seq = 1, packets = 1;
        uint64_t blocks = 1, bytes = 1;
        packet_get_state(mode, &seq, &blocks, &packets, &bytes);
        EXPECT_EQ(seq + packets + blocks + bytes, 0u);
    }
    // And the new connection talks in the clear from the start.
    layer_send(SSH2_MSG_CHANNEL_DATA, {5});
    auto frames = peer.recv();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].body, Bytes{5});
    peer.send(SSH2_MSG_CHANNEL_DATA, {6});
    ASSERT_EQ(packet_read(), SSH2_MSG_CHANNEL_DATA);
}

// Binding again without closing sets up new cipher state but leaves buffered output alone, so a
// packet already framed is not lost.
TEST_F(PacketTest, SecondBindingWithoutCloseKeepsBuffersButDropsKeys) {
    rekey_out(kCtrHmac, 1);
    packet_start(SSH2_MSG_CHANNEL_DATA);
    packet_put_char(3);
    packet_send();  // unwritten output
    uint32_t out_len = buffer_len(packet_get_output());
    packet_set_connection(fds[0], fds[0]);
    EXPECT_EQ(packet_get_newkeys(MODE_OUT), nullptr);
    EXPECT_EQ(buffer_len(packet_get_output()), out_len);
}

// ---- Connection settings ----

TEST_F(PacketTest, TimeoutIsKeptInMilliseconds) {
    // Seconds times count, in milliseconds; a value of zero or less in either turns the timeout
    // off as -1. 2147483 * 1000 still fits an int, while 2147484 * 1000 and 1073742 * 2 * 1000
    // would overflow and are held at INT_MAX.
    const struct {
        int timeout, count, ms;
    } cases[] = {{0, 3, -1},
                 {15, 0, -1},
                 {-1, 2, -1},
                 {15, 3, 45000},
                 {2147483, 1, 2147483000},
                 {2147484, 1, INT_MAX},
                 {1073742, 2, INT_MAX}};
    for (const auto& c : cases) {
        packet_set_timeout(c.timeout, c.count);
        EXPECT_EQ(active_state->timeout_ms, c.ms) << c.timeout << " x " << c.count;
    }
}

// The valid range is 4096 to 1048576. The two refused calls do not use up the single change
// allowed, but after 4096 is accepted even a valid size is turned down.
TEST_F(PacketTest, MaxsizeAcceptsOneValidCall) {
    const struct {
        uint32_t size;
        int result;
    } cases[] = {{4095, -1}, {1048577, -1}, {4096, 4096}, {1048576, -1}, {32768, -1}};
    for (const auto& c : cases) EXPECT_EQ(packet_set_maxsize(c.size), c.result) << c.size;
    EXPECT_EQ(packet_get_maxsize(), 4096u);
    EXPECT_TRUE(logged("packet_set_maxsize: called twice: old 4096 new 1048576"));
}

TEST_F(PacketTest, InteractiveIsSetOnceAndSizesTheOutputThreshold) {
    // The first call wins: the second one asks for the opposite and must have no effect.
    packet_set_interactive(1, 0x10, 0x08);
    packet_set_interactive(0, 0, 0);
    EXPECT_EQ(packet_is_interactive(), 1);
    // The output counts as little below 16384 bytes for an interactive session and below 131072
    // otherwise; the limit itself no longer does.
    const struct {
        int interactive;
        uint32_t bytes;
        int little;
    } cases[] = {{1, 16383, 1}, {1, 16384, 0}, {0, 131071, 1}, {0, 131072, 0}};
    for (const auto& c : cases) {
        // Set in the state directly, because the setter works only once per connection.
        active_state->interactive = c.interactive;
        buffer_clear(packet_get_output());
        buffer_append_space(packet_get_output(), c.bytes);
        EXPECT_EQ(packet_not_very_much_data_to_write(), c.little) << c.bytes;
    }
    // The filler bytes are no packets, so they are removed before the connection is closed.
    buffer_clear(packet_get_output());
}

// A single descriptor needs only to be a socket. Two descriptors must both lead to the same
// internet address, so a duplicated Unix socket gives 0 and a duplicated TCP socket gives 1.
TEST_F(PacketTest, OnSocketNeedsOneInternetPeer) {
    int unix_pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, unix_pair), 0);
    int lst = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    ASSERT_EQ(listen(lst, 1), 0);
    socklen_t sl = sizeof(sin);
    // The port was left at 0 for the system to choose, so the real one has to be fetched before
    // connecting.
    getsockname(lst, reinterpret_cast<sockaddr*>(&sin), &sl);
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    // The connection completes in the listen queue, so no accept() is needed.
    ASSERT_EQ(connect(tcp, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const struct {
        const char* name;
        int in, out, expect;
    } cases[] = {
        {"one descriptor", unix_pair[0], unix_pair[0], 1},
        {"two descriptors, same local peer", unix_pair[0], dup(unix_pair[0]), 0},
        {"two descriptors, same TCP peer", tcp, dup(tcp), 1},
        {"pipe", pipefd[0], pipefd[1], 0},
    };
    int saved_in = active_state->connection_in, saved_out = active_state->connection_out;
    for (const auto& c : cases) {
        active_state->connection_in = c.in;
        active_state->connection_out = c.out;
        EXPECT_EQ(packet_connection_is_on_socket(), c.expect) << c.name;
    }
    // Must be put back before TearDown(), or the layer would work on the descriptors of the table.
    active_state->connection_in = saved_in;
    active_state->connection_out = saved_out;
    // The two duplicates exist only in the table rows, so they are closed from there.
    for (int fd : {unix_pair[0], unix_pair[1], lst, tcp, pipefd[0], pipefd[1], cases[1].out, cases[2].out})
        close(fd);
}

TEST_F(PacketTest, TimeoutAndClosedConnectionEndTheProcess) {
    // The timeout of one second is set in the child and does not affect the parent.
    EXPECT_EXIT(
        {
            packet_set_timeout(1, 1);
            packet_read();
        },
        ::testing::ExitedWithCode(255), "Connection to .* timed out while waiting to read");
    close(fds[1]);
    // Keeps TearDown() from closing a number that may have been given to another descriptor since.
    fds[1] = -1;
    EXPECT_EXIT(packet_read(), ::testing::ExitedWithCode(255), "Connection closed by");
}

TEST_F(PacketTest, WritePollKeepsWhatTheSocketCannotTakeYet) {
    // Otherwise the write could block for good, as the peer reads nothing until later in the same
    // thread.
    packet_set_nonblocking();
    Bytes big = pattern(1000000, 1);
    packet_start(SSH2_MSG_CHANNEL_DATA);
    packet_put_raw(big.data(), static_cast<uint32_t>(big.size()));
    packet_send();
    uint32_t total = buffer_len(packet_get_output());
    packet_write_poll();
    uint32_t left = buffer_len(packet_get_output());
    ASSERT_GT(left, 0u);
    ASSERT_LT(left, total);
    packet_write_poll();  // the socket is full: EAGAIN keeps every byte
    EXPECT_EQ(buffer_len(packet_get_output()), left);
    peer.drain();
    // What the peer received and what is still buffered add up to the whole, so no byte was lost
    // or sent twice.
    EXPECT_EQ(peer.pending.size() + left, total);
    // Writing and draining take turns, because each write can only fill the space that the peer
    // has just freed.
    while (packet_have_data_to_write()) {
        packet_write_poll();
        peer.drain();
    }
    auto frames = peer.recv();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].body, big);
}

TEST_F(PacketTest, DebugAndIgnoreMessages) {
    packet_send_debug("value %d", 42);
    // This only builds the message, so it needs the packet_send() below; packet_send_debug() sends
    // by itself.
    packet_send_ignore(7);
    packet_send();
    packet_write_wait();
    // A peer with this flag cannot take debug messages, so the call must leave nothing behind.
    datafellows = VELK_BUG_NO_DEBUG_MSG;
    packet_send_debug("not sent");
    auto frames = peer.recv();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, SSH2_MSG_DEBUG);
    // A display flag of 0, the length 8, the text "value 42" and an empty language string.
    Bytes want = {0, 0, 0, 0, 8, 'v', 'a', 'l', 'u', 'e', ' ', '4', '2', 0, 0, 0, 0};
    EXPECT_EQ(frames[0].body, want);
    EXPECT_EQ(frames[1].type, SSH2_MSG_IGNORE);
    // The 7 filler bytes follow a four-byte length: 4 + 7 = 11.
    ASSERT_EQ(frames[1].body.size(), 11u);
    EXPECT_EQ(get_u32(frames[1].body.data()), 7u);
}

}  // namespace
}  // namespace velk
