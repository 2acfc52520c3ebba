// Dynamic forwarding: SOCKS requests read from an application over a socket
// pair, decoded across split reads, answered only once the peer confirmed
// the forwarded open, and refused by closing without a reply.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "protocol/channels.h"
#include "tests/protocol/channel_fixture.h"

namespace velk {
namespace {

using chantest::Body;
using chantest::read_now;
using chantest::Reader;
using chantest::write_all;

// Built from ints so that values above 127, such as 0xbb, need no cast at each use. Zero bytes
// survive because each is pushed singly instead of read as a C string.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

// SOCKS 4 reply of eight bytes: version 0, code 90 for granted, then a zero port and address.
const std::string kSocks4Granted = bytes({0, 90, 0, 0, 0, 0, 0, 0});
// Method selection reply: version 5, method 0, no authentication.
const std::string kSocks5Method = bytes({5, 0});
// SOCKS 5 reply of ten bytes: version 5, status 0, a reserved byte, address type 1, then a zero
// IPv4 address and port.
const std::string kSocks5Granted = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

// One request and its expected outcome. When refused is true, path, port and reply are not looked
// at; early_reply is compared in both cases.
struct Row {
    const char* name;
    std::string request;
    std::vector<size_t> pieces;  // sizes of the writes before the rest
    bool refused;
    std::string path;
    uint32_t port;
    std::string early_reply;  // what the application gets before the open is confirmed
    std::string reply;        // after the confirmation
    // Null skips the log check, as for the row with version 6.
    const char* log = nullptr;
};

class SocksTest : public chantest::ChannelFixture {
protected:
    // The application's end of the socket pair; the other end belongs to the channel.
    int app = -1;
    ChannelRecord* c = nullptr;
    // Kept apart from c because the channel may be freed during a pass, after which c must not be
    // dereferenced.
    int id = -1;

    void start() {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        app = sv[1];
        // Nonblocking, so a read with nothing pending returns instead of hanging the test.
        set_nonblock(app);
        c = channel_new("dynamic-tcpip", VELK_CHANNEL_DYNAMIC, sv[0], sv[0], -1, CHAN_TCP_WINDOW_DEFAULT,
                        CHAN_TCP_PACKET_DEFAULT, 0, "dynamic-tcpip", 1);
        c->listening_port = 1080;
        id = c->self;
    }

    // Looks the channel up by number and merely compares the pointer, so a stale c does no harm.
    // The handler is silenced meanwhile to keep whatever the lookup logs out of logs.
    bool alive() {
        set_log_handler([](LogLevel, const char*, void*) {}, nullptr);
        bool ok = channel_by_id(id) == c;
        set_log_handler(chantest::collect, &logs);
        return ok;
    }

    std::vector<testpeer::Frame> frames;
    std::string app_got;

    // Drains both sides after each round: frames sent to the peer and bytes returned to the
    // application. Both pile up until a test clears them, so a check sees everything since the
    // last clear.
    void passes(int n = 3) {
        for (int i = 0; i < n; i++) {
            pass();
            for (auto& f : sent()) frames.push_back(f);
            app_got += read_now(app);
        }
    }

    // Feeds one row through a new channel: the pieces with passes between them, then the rest,
    // then either the refusal checks or the open, its confirmation and the final reply.
    void run(const Row& row) {
        SCOPED_TRACE(row.name);
        logs.clear();
        frames.clear();
        app_got.clear();
        start();
        size_t off = 0;
        for (size_t n : row.pieces) {
            write_all(app, row.request.substr(off, n));
            off += n;
            passes();
            // Holds for strict prefixes only. In the first row 9 bytes go out as 3, 4 and a last
            // 2, so the check runs at offsets 3 and 7.
            if (off < row.request.size()) {
                EXPECT_TRUE(frames.empty()) << "decoded before the request was complete";
            }
        }
        if (off < row.request.size()) write_all(app, row.request.substr(off));
        passes();
        if (row.log != nullptr) {
            EXPECT_TRUE(logged(row.log)) << row.log;
        }
        // A refusal shows as no open to the peer, a freed channel and end of file at the
        // application, with nothing beyond the early reply. For SOCKS 5 that early reply may still
        // be the method selection.
        if (row.refused) {
            EXPECT_TRUE(frames.empty());
            EXPECT_FALSE(alive());
            bool eof;
            app_got += read_now(app, &eof);
            EXPECT_TRUE(eof);
            EXPECT_EQ(app_got, row.early_reply);
            close(app);
            return;
        }
        // Must hold before c is used below, since a freed channel would leave it dangling.
        ASSERT_TRUE(alive());
        EXPECT_EQ(c->type, VELK_CHANNEL_OPENING);
        EXPECT_EQ(c->path, row.path);
        EXPECT_EQ(c->host_port, static_cast<int>(row.port));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].type, SSH2_MSG_CHANNEL_OPEN);
        // Fields are read in wire order. The originator pair is consumed unchecked so that done()
        // can show that nothing follows it.
        Reader r(frames[0].body);
        EXPECT_EQ(r.str(), "direct-tcpip");
        EXPECT_EQ(r.u32(), static_cast<uint32_t>(id));
        EXPECT_EQ(r.u32(), CHAN_TCP_WINDOW_DEFAULT);
        EXPECT_EQ(r.u32(), CHAN_TCP_PACKET_DEFAULT);
        EXPECT_EQ(r.str(), row.path);
        EXPECT_EQ(r.u32(), row.port);
        r.str();  // originator address
        r.u32();  // originator port
        EXPECT_TRUE(r.done());
        // Taken before the confirmation is delivered: a granted reply written too early would fail
        // here.
        EXPECT_EQ(app_got, row.early_reply);
        // The peer accepts with its own channel number 55, a window of 1 MiB and packets up to
        // 32768 bytes.
        deliver(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, Body().u32(id).u32(55).u32(1 << 20).u32(32768));
        passes();
        EXPECT_EQ(app_got, row.early_reply + row.reply);
        // Each row starts its own channel, so this one is released before the next.
        channel_free(c);
        close(app);
    }
};

TEST_F(SocksTest, RequestsDecodedAcrossSplitReads) {
    const Row rows[] = {
        {"SOCKS 4, empty user, header split",
         bytes({4, 1, 0, 80, 10, 0, 0, 1, 0}),
         {3, 4},
         false,
         "10.0.0.1",
         80,
         "",
         kSocks4Granted},
        {"SOCKS 4, user id byte by byte",
         bytes({4, 1, 0x1f, 0x90, 192, 0, 2, 9}) + "bob" + bytes({0}),
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         false,
         "192.0.2.9",
         8080,
         "",
         kSocks4Granted},
        {"SOCKS 4A by name",
         bytes({4, 1, 1, 0xbb, 0, 0, 0, 1}) + "u" + bytes({0}) + "example.org" + bytes({0}),
         {9, 5},
         false,
         "example.org",
         443,
         "",
         kSocks4Granted},
        {"SOCKS 5 IPv4, request with the method selection",
         bytes({5, 2, 2, 0}) + bytes({5, 1, 0, 1, 192, 0, 2, 5, 0x1f, 0x90}),
         {},
         false,
         "192.0.2.5",
         8080,
         kSocks5Method,
         kSocks5Granted},
        {"SOCKS 5 name, in pieces",
         bytes({5, 1, 0}) + bytes({5, 1, 0, 3, 12}) + "host.example" + bytes({0, 22}),
         {2, 1, 4, 1, 6},
         false,
         "host.example",
         22,
         kSocks5Method,
         kSocks5Granted},
        {"SOCKS 5 IPv6",
         bytes({5, 1, 0}) +
             bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb}),
         {3, 10},
         false,
         "2001:db8::1",
         443,
         kSocks5Method,
         kSocks5Granted},
        {"SOCKS 5 empty name",
         bytes({5, 1, 0}) + bytes({5, 1, 0, 3, 0, 0, 80}),
         {3},
         false,
         "",
         80,
         kSocks5Method,
         kSocks5Granted},
    };
    for (const Row& row : rows) run(row);
}

// In the SOCKS 5 rows with a first piece of 3 the method selection is answered before the bad
// request arrives, hence the early reply. The unterminated user id makes a request of 8 + 2000
// bytes, which is refused for length instead of being buffered further.
TEST_F(SocksTest, RefusalsCloseWithoutAReply) {
    const Row rows[] = {
        {"SOCKS 4 bind",
         bytes({4, 2, 0, 80, 10, 0, 0, 1, 0}),
         {},
         true,
         "",
         0,
         "",
         "",
         "cannot handle: SOCKS4 cn 2"},
        {"SOCKS 4A bind",
         bytes({4, 2, 0, 80, 0, 0, 0, 1, 0}) + "h" + bytes({0}),
         {},
         true,
         "",
         0,
         "",
         "",
         "cannot handle: SOCKS4A cn 2"},
        {"SOCKS 4 user id without end",
         bytes({4, 1, 0, 80, 10, 0, 0, 1}) + std::string(2000, 'u'),
         {500},
         true,
         "",
         0,
         "",
         "",
         "decode socks4: too long"},
        {"SOCKS 5 without the no-authentication method",
         bytes({5, 1, 2}),
         {},
         true,
         "",
         0,
         "",
         "",
         "method VELK_SOCKS5_NOAUTH not found"},
        {"SOCKS 5 bind",
         bytes({5, 1, 0}) + bytes({5, 2, 0, 1, 1, 2, 3, 4, 0, 80}),
         {3},
         true,
         "",
         0,
         kSocks5Method,
         "",
         "only socks5 connect supported"},
        {"SOCKS 5 reserved byte set",
         bytes({5, 1, 0}) + bytes({5, 1, 1, 1, 1, 2, 3, 4, 0, 80}),
         {3},
         true,
         "",
         0,
         kSocks5Method,
         "",
         "only socks5 connect supported"},
        {"SOCKS 5 unknown address type",
         bytes({5, 1, 0}) + bytes({5, 1, 0, 5, 1, 2, 3, 4, 0, 80}),
         {3},
         true,
         "",
         0,
         kSocks5Method,
         "",
         "bad socks5 atyp 5"},
        {"version 6", bytes({6, 1, 0, 80}), {}, true, "", 0, "", ""},
    };
    for (const Row& row : rows) run(row);
}

TEST_F(SocksTest, APeerRefusalClosesWithoutReplyAndLaterBytesAreForwardedOnceOpen) {
    // Refused by the peer: the application never sees the SOCKS reply.
    start();
    write_all(app, bytes({4, 1, 0, 80, 10, 0, 0, 1, 0}));
    passes();
    ASSERT_EQ(frames.size(), 1u);
    // Reason 2 is a failed connect; the message and an empty language tag follow.
    deliver(SSH2_MSG_CHANNEL_OPEN_FAILURE, Body().u32(id).u32(2).str("no route").str(""));
    passes();
    EXPECT_FALSE(alive());
    bool eof;
    app_got += read_now(app, &eof);
    EXPECT_TRUE(eof);
    EXPECT_EQ(app_got, "");
    close(app);

    // Confirmed: what the application sent after its request follows the reply.
    frames.clear();
    app_got.clear();
    start();
    // The five extra bytes arrive in the same write as the request, so they are already read when
    // decoding finishes and have to be held until the channel opens.
    write_all(app, bytes({4, 1, 0, 80, 10, 0, 0, 1, 0}) + "GET /");
    passes();
    // Just the open so far; the extra bytes must not travel before the peer confirms.
    ASSERT_EQ(frames.size(), 1u);
    frames.clear();
    deliver(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, Body().u32(id).u32(56).u32(1 << 20).u32(32768));
    passes();
    EXPECT_EQ(app_got, kSocks4Granted);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, SSH2_MSG_CHANNEL_DATA);
    Reader r(frames[0].body);
    // Data is addressed by the peer's number from the confirmation, not by the local id.
    EXPECT_EQ(r.u32(), 56u);
    EXPECT_EQ(r.str(), "GET /");
    close(app);
}

}  // namespace
}  // namespace velk
