// Protocol-1 framing of the packet layer against a peer that frames and
// unframes on its own: the CRC from zlib's formula, the ciphers through the
// cipher driver, compression through zlib itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "protocol/compat.h"
#include "protocol/packet.h"
#include "protocol/ssh1.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/misc.h"

namespace velk {
namespace {

using Bytes = std::vector<uint8_t>;

// zlib inverts the register on entry and on exit, while protocol 1 does neither. Starting from all
// ones makes the inner register zero, and the last XOR takes back the final inversion. Empty input
// therefore gives 0.
uint32_t ref_crc(const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(crc32(0xffffffffUL, p, static_cast<uInt>(n))) ^ 0xffffffffU;
}

// Starts 0x31, 0x38, 0x3f; the odd step keeps the bytes distinct for these lengths, so a key cut
// short or shifted gives a different cipher state.
Bytes key_bytes(uint32_t n) {
    Bytes k(n);
    for (uint32_t i = 0; i < n; i++) k[i] = static_cast<uint8_t>(0x31 + i * 7);
    return k;
}

// The layer under test owns fds[0] and keeps its state in globals, so SetUp and TearDown also pick
// the protocol version and put it back. The test plays the peer on fds[1] with frame and unframe.
class Proto1Test : public ::testing::Test {
public:
    int fds[2] = {-1, -1};
    CipherState enc{}, dec{};  // the peer's directions
    // Decides whether frame and unframe run the cipher. SetUp leaves it alone, so a test that
    // calls SetUp again has to call set_key before it frames anything.
    bool keyed = false;

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        log_init("test_packet_proto1", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
        compat20 = 0;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        packet_set_connection(fds[0], fds[0]);
    }
    void TearDown() override {
        packet_close();
        close(fds[1]);
        cipher_cleanup(&enc);
        cipher_cleanup(&dec);
        compat20 = 1;
    }

    // Keys the layer and both peer states alike. The cipher states chain from packet to packet, so
    // each frame must be fed, and each packet unframed, exactly once and in order.
    void set_key(int number, uint32_t keylen = 32) {
        Bytes k = key_bytes(keylen);
        packet_set_encryption_key(k.data(), keylen, number);
        const CipherDescriptor* c = cipher_by_number(number);
        cipher_init(&enc, c, k.data(), keylen, nullptr, 0, CIPHER_ENCRYPT);
        cipher_init(&dec, c, k.data(), keylen, nullptr, 0, CIPHER_DECRYPT);
        keyed = true;
    }

    // The peer's packet: length, padding, type and data, CRC; encrypted
    // when keyed. fix alters the plaintext (padding..crc) before encryption.
    Bytes frame(uint8_t type, const Bytes& data, void (*fix)(Bytes&) = nullptr) {
        // The length counts the type byte, the data and the 4 CRC bytes, but neither the padding
        // nor itself.
        uint32_t len = static_cast<uint32_t>(data.size()) + 5;
        // Padding runs from 1 to 8 bytes, never 0: a length of 5 takes 3, and 8 takes a full 8.
        // Length plus padding is thus a multiple of the 8-byte cipher block.
        uint32_t pad = 8 - len % 8;
        Bytes body(pad, 0xa5);
        body.push_back(type);
        body.insert(body.end(), data.begin(), data.end());
        uint8_t c[4];
        // The CRC covers padding, type and data in the clear, so it has to be computed before
        // encryption.
        put_u32(c, ref_crc(body.data(), body.size()));
        body.insert(body.end(), c, c + 4);
        if (fix != nullptr) fix(body);
        if (keyed) cipher_crypt(&enc, body.data(), body.data(), static_cast<uint32_t>(body.size()), 0, 0);
        // The length field goes out unencrypted, as the receiver needs it to know how much to
        // decrypt.
        Bytes wire(4);
        put_u32(wire.data(), len);
        wire.insert(wire.end(), body.begin(), body.end());
        return wire;
    }

    // Hands bytes straight to the layer's input without the socket, so a test decides exactly
    // where a packet is cut.
    void feed(const Bytes& wire) {
        packet_process_incoming(reinterpret_cast<const char*>(wire.data()),
                                static_cast<uint32_t>(wire.size()));
    }

    // Reads everything the layer wrote so far.
    Bytes drain() {
        Bytes out;
        uint8_t buf[65536];
        // Without this the last read would block. layer_send has already waited for its output, so
        // an empty socket really means the end.
        set_nonblock(fds[1]);
        for (;;) {
            ssize_t n = read(fds[1], buf, sizeof(buf));
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    // Unframes one packet of the layer: its type and data; checks padding
    // size and CRC on the way.
    std::pair<uint8_t, Bytes> unframe(const Bytes& wire, size_t* at) {
        uint32_t len = get_u32(&wire[*at]);
        // Same as length plus padding: 5 gives 8, 8 gives 16 and 13 gives 16.
        uint32_t padded = (len + 8) & ~7U;
        EXPECT_LE(*at + 4 + padded, wire.size());
        Bytes body(wire.begin() + *at + 4, wire.begin() + *at + 4 + padded);
        *at += 4 + padded;
        if (keyed) cipher_crypt(&dec, body.data(), body.data(), padded, 0, 0);
        EXPECT_EQ(ref_crc(body.data(), padded - 4), get_u32(&body[padded - 4]));
        uint32_t pad = 8 - len % 8;
        // Skips the padding, splits off the type byte and drops the 4 CRC bytes. The caller's
        // position has already moved on to the next packet.
        return {body[pad], Bytes(body.begin() + pad + 1, body.end() - 4)};
    }

    void layer_send(uint8_t type, const Bytes& data) {
        packet_start(type);
        packet_put_raw(data.data(), static_cast<uint32_t>(data.size()));
        packet_send();
        packet_write_wait();
    }
};

TEST_F(Proto1Test, FramingSizes) {
    // length 5 takes 3 bytes of padding, length 8 a full 8; zero padding in clear.
    const struct {
        size_t data;
        size_t wire;
    } cases[] = {{0, 12}, {3, 20}, {4, 20}, {10, 20}, {11, 28}};
    for (const auto& c : cases) {
        // With 3 bytes of data the length is 8, so 8 bytes of padding and the 4-byte length field
        // make 20. With 11 bytes it is 16, and 16 + 8 + 4 = 28.
        layer_send(SSH_MSG_IGNORE, Bytes(c.data, 0x11));
        Bytes w = drain();
        ASSERT_EQ(w.size(), c.wire) << c.data;
        uint32_t pad = 8 - (c.data + 5) % 8;
        for (uint32_t i = 0; i < pad; i++) EXPECT_EQ(w[4 + i], 0) << c.data;
        size_t at = 0;
        auto [type, data] = unframe(w, &at);
        EXPECT_EQ(type, SSH_MSG_IGNORE);
        EXPECT_EQ(data, Bytes(c.data, 0x11));
    }
}

TEST_F(Proto1Test, RoundTripsUnderEachCipherAndCompression) {
    const struct {
        int cipher;
        bool zlib;
    } cases[] = {{SSH_CIPHER_3DES, false}, {SSH_CIPHER_BLOWFISH, false}, {SSH_CIPHER_3DES, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cipher);
        // Each case needs a fresh connection and cipher states that start at the beginning, so the
        // fixture is rebuilt by hand inside the loop.
        TearDown();
        SetUp();
        set_key(c.cipher);
        Bytes data(3000);
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13);
        if (!c.zlib) {
            layer_send(SSH_SMSG_STDOUT_DATA, data);
            layer_send(SSH_SMSG_SUCCESS, {});
            Bytes w = drain();
            size_t at = 0;
            EXPECT_EQ(unframe(w, &at), std::make_pair(SSH_SMSG_STDOUT_DATA, data));
            EXPECT_EQ(unframe(w, &at), std::make_pair(SSH_SMSG_SUCCESS, Bytes{}));
            EXPECT_EQ(at, w.size());
            feed(frame(SSH_CMSG_STDIN_DATA, data));
            EXPECT_EQ(packet_read_poll_seqnr(nullptr), SSH_CMSG_STDIN_DATA);
            uint32_t n = 0;
            auto* p = static_cast<uint8_t*>(packet_get_raw(&n));
            EXPECT_EQ(Bytes(p, p + n), data);
            EXPECT_EQ(packet_get_encryption_key(nullptr), 32u);
        } else {
            packet_start_compression(6);
            layer_send(SSH_SMSG_STDOUT_DATA, data);
            Bytes w = drain();
            size_t at = 0;
            auto [type, body] = unframe(w, &at);
            // The test data repeats every 256 bytes, so 3000 bytes must shrink; equal sizes would
            // mean that compression never started.
            EXPECT_LT(body.size(), data.size());
            z_stream z{};
            inflateInit(&z);
            Bytes plain(8192);
            // The type byte is compressed together with the data, so what unframe took for the
            // type is really the first byte of the zlib stream and has to go back in front.
            Bytes all{type};
            all.insert(all.end(), body.begin(), body.end());
            z.next_in = all.data();
            z.avail_in = static_cast<uInt>(all.size());
            z.next_out = plain.data();
            z.avail_out = static_cast<uInt>(plain.size());
            // The result is Z_OK and not Z_STREAM_END, because the sender only flushes after a
            // packet and keeps the stream open for the next one.
            EXPECT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK);
            plain.resize(plain.size() - z.avail_out);
            inflateEnd(&z);
            ASSERT_FALSE(plain.empty());
            EXPECT_EQ(plain[0], SSH_SMSG_STDOUT_DATA);
            EXPECT_EQ(Bytes(plain.begin() + 1, plain.end()), data);
        }
    }
}

TEST_F(Proto1Test, IncompleteInputDecodesNothing) {
    Bytes w = frame(SSH_CMSG_EOF, {});
    // An empty packet is 4 + 3 + 1 + 4 = 12 bytes, so this holds back just the last one. The layer
    // must keep the 11 bytes for the next poll.
    feed(Bytes(w.begin(), w.begin() + 11));
    EXPECT_EQ(packet_read_poll_seqnr(nullptr), SSH_MSG_NONE);
    feed(Bytes(w.begin() + 11, w.end()));
    EXPECT_EQ(packet_read_poll_seqnr(nullptr), SSH_CMSG_EOF);
}

TEST_F(Proto1Test, TransportMessagesAreAnswered) {
    Bytes dbg = {0, 0, 0, 2, 'h', 'i'};
    feed(frame(SSH_MSG_IGNORE, {1, 2, 3}));
    feed(frame(SSH_MSG_DEBUG, dbg));
    // Three packets wait, yet a single poll returns this one: the two before it are consumed
    // inside the layer and not reported.
    feed(frame(SSH_CMSG_EOF, {}));
    EXPECT_EQ(packet_read_poll_seqnr(nullptr), SSH_CMSG_EOF);
    // The disconnect ends the process, so it is tried in a child, and the pattern checks that the
    // peer's reason reaches the log.
    EXPECT_EXIT(
        {
            feed(frame(SSH_MSG_DISCONNECT, {0, 0, 0, 3, 'b', 'y', 'e'}));
            packet_read_poll_seqnr(nullptr);
        },
        ::testing::ExitedWithCode(255), "Received disconnect from .*: bye");
}

// Builds a header with filler behind it and no valid CRC, for lengths the layer should refuse
// before, or at, the CRC check.
Bytes bare_length(uint32_t len, size_t body) {
    Bytes w(4 + body, 0x01);
    put_u32(w.data(), len);
    return w;
}

TEST_F(Proto1Test, MalformedInputDisconnects) {
    // The accepted lengths run from 5, a type and a CRC, to 262144. That largest one needs (262144
    // + 8) & ~7 = 262152 bytes of body to get as far as the CRC, hence the filler size.
    const struct {
        const char* name;
        int cipher;  // -1: none
        Bytes (*make)(Proto1Test*);
        const char* msg;
    } cases[] = {
        {"length 4", -1, [](Proto1Test*) { return bare_length(4, 8); }, "Bad packet length 4\\."},
        {"length 262145", -1, [](Proto1Test*) { return bare_length(262145, 8); },
         "Bad packet length 262145\\."},
        {"length 262144 reaches the CRC", -1, [](Proto1Test*) { return bare_length(262144, 262152); },
         "Corrupted check bytes on input\\."},
        {"type 255", -1, [](Proto1Test* t) { return t->frame(255, {}); }, "Invalid velk1 packet type: 255"},
        {"type 0", -1, [](Proto1Test* t) { return t->frame(0, {}); }, "Invalid velk1 packet type: 0"},
        {"flipped bit", SSH_CIPHER_3DES,
         [](Proto1Test* t) {
             Bytes w = t->frame(SSH_CMSG_STDIN_DATA, Bytes(40, 7));
             // Byte 20 lies 16 bytes into the ciphertext, past the clear length field. Framing
             // stays intact, and only the decrypted content goes wrong.
             w[20] ^= 0x04;
             return w;
         },
         "Corrupted check bytes on input\\."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Key and input are set up inside the child, so the fixture in this process stays unkeyed
        // and unchanged for the next case.
        EXPECT_EXIT(
            {
                if (c.cipher >= 0) set_key(c.cipher);
                feed(c.make(this));
                packet_read_poll_seqnr(nullptr);
            },
            ::testing::ExitedWithCode(255), c.msg);
    }
}

TEST_F(Proto1Test, SessionKeyLengths) {
    // 20 and 32 are the two ends of the accepted range; 19 and 33 below fall just outside it.
    for (uint32_t ok : {20u, 32u}) {
        Bytes k = key_bytes(ok);
        packet_set_encryption_key(k.data(), ok, SSH_CIPHER_3DES);
        EXPECT_EQ(packet_get_encryption_key(nullptr), ok);
        EXPECT_EQ(packet_get_velk1_cipher(), SSH_CIPHER_3DES);
    }
    // One buffer of the longest length serves all three calls, so even the oversized request
    // points at real memory.
    Bytes k = key_bytes(33);
    EXPECT_EXIT(packet_set_encryption_key(k.data(), 19, SSH_CIPHER_3DES), ::testing::ExitedWithCode(255),
                "keylen too small: 19");
    EXPECT_EXIT(packet_set_encryption_key(k.data(), 33, SSH_CIPHER_3DES), ::testing::ExitedWithCode(255),
                "keylen too big: 33");
    EXPECT_EXIT(packet_set_encryption_key(k.data(), 32, 9), ::testing::ExitedWithCode(255),
                "unknown cipher number 9");
}

}  // namespace
}  // namespace velk
