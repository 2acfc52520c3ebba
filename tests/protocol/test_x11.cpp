// X11 and agent forwarding: the fake cookie and its check with real-cookie
// substitution, the daemon's display listeners, the client's display
// connection, the agent listener and terminal size changes.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/channels.h"
#include "support/port.h"
#include "tests/protocol/channel_fixture.h"

namespace velk {
namespace {

using chantest::Body;
using chantest::read_now;
using chantest::Reader;
using chantest::write_all;

const char kProto[] = "MIT-MAGIC-COOKIE-1";  // 18 bytes: padded to 20 on the wire
// Hex form of kReal; the two must stay in step, since requests take this one and the substitution
// is compared with the other.
const char kRealHex[] = "00112233445566778899aabbccddeeff";
// The explicit length is needed because the first byte is zero, which would otherwise end the
// string at once.
const std::string kReal = std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
// The ".2" is the screen number that the request carries as its last field.
const char kDisplay[] = "localhost:10.2";

// Global to the process, like the cookies it mirrors: it is filled once and outlives the fixture
// of the test that filled it.
std::string fake_cookie;  // as the first request sent it
std::string fake_hex;

// The X connection set-up: byte order, version, name and data lengths in
// that order, both padded to four bytes.
std::string x11_setup(char order, const std::string& proto, const std::string& data, size_t trailing = 0) {
    // Any order byte other than 'l' is written high byte first, so the row with the bad byte 'A'
    // still has a well-shaped message and fails for that byte alone. The length 18 is 0x12 0x00
    // with 'l' and 0x00 0x12 otherwise.
    auto u16 = [order](size_t v) {
        std::string s(2, '\0');
        if (order == 'l') {
            s[0] = static_cast<char>(v & 0xff);
            s[1] = static_cast<char>(v >> 8);
        } else {
            s[0] = static_cast<char>(v >> 8);
            s[1] = static_cast<char>(v & 0xff);
        }
        return s;
    };
    std::string s(1, order);
    s += '\0';
    // Twelve bytes with the two above: protocol version 11.0, the two lengths and two unused
    // bytes.
    s += u16(11) + u16(0) + u16(proto.size()) + u16(data.size()) + std::string(2, '\0');
    // The outer remainder avoids four bytes of padding when the length already fits: 18 gets 2, 16
    // gets 0. The filler is not zero, so a change to it would be seen.
    s += proto + std::string((4 - proto.size() % 4) % 4, 'p');
    s += data + std::string((4 - data.size() % 4) % 4, 'q');
    s += std::string(trailing, 't');
    return s;
}

class X11Test : public chantest::ChannelFixture {
protected:
    // The first forwarding request of the process fixes the cookies.
    void ensure_forwarding() {
        // Later tests in the same process return here and use the values captured earlier.
        if (!fake_cookie.empty()) return;
        ChannelRecord* s = open_channel(-1, -1, -1, CHANNEL_EXT_IGNORE);
        // The final argument asks for a reply and appears as the byte 1 read after the request
        // name.
        x11_request_forwarding_with_spoofing(s->self, kDisplay, kProto, kRealHex, 1);
        auto frames = sent();
        ASSERT_EQ(frames.size(), 1u);
        Reader r(frames[0].body);
        r.u32();
        EXPECT_EQ(r.str(), "x11-req");
        EXPECT_EQ(r.u8(), 1);
        EXPECT_EQ(r.u8(), 0);  // not single-connection
        EXPECT_EQ(r.str(), kProto);
        fake_hex = r.str();
        EXPECT_EQ(r.u32(), 2u);  // screen
        EXPECT_TRUE(r.done());
        // Turns each pair of hex digits into one byte, giving the binary form that an X client
        // would present.
        for (size_t i = 0; i + 1 < fake_hex.size(); i += 2)
            fake_cookie.push_back(static_cast<char>(std::stoi(fake_hex.substr(i, 2), nullptr, 16)));
        channel_free(s);
    }

    // Runs the check on a private buffer and keeps a copy of what the buffer holds afterwards, so
    // that tests can see whether the cookie was replaced.
    int check(std::string setup) {
        ByteBuffer b;
        buffer_init(&b);
        buffer_append(&b, setup.data(), static_cast<uint32_t>(setup.size()));
        int r = x11_check_cookie(&b);
        // Copied before the buffer is freed; the length is taken explicitly because the contents
        // include zero bytes.
        checked = std::string(static_cast<const char*>(buffer_ptr(&b)), buffer_len(&b));
        buffer_free(&b);
        return r;
    }
    std::string checked;
};

TEST_F(X11Test, TheRequestCarriesAFakeCookieOfTheSameLength) {
    ensure_forwarding();
    // 16 cookie bytes make 32 hex digits, the same length as the real one.
    EXPECT_EQ(fake_hex.size(), 32u);
    EXPECT_EQ(fake_hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(fake_hex, kRealHex);
    EXPECT_EQ(fake_cookie.size(), 16u);
    // A second request reuses the cookies; another display is refused.
    ChannelRecord* s = open_channel(-1, -1, -1, CHANNEL_EXT_IGNORE);
    // Offers a different real cookie for the same display. The request still carries the first
    // fake, so the table of cookies is not made anew.
    x11_request_forwarding_with_spoofing(s->self, kDisplay, kProto, "ffffffffffffffffffffffffffffffff", 0);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    std::string body(frames[0].body.begin(), frames[0].body.end());
    EXPECT_NE(body.find(fake_hex), std::string::npos);
    // Neither the hex nor the binary form of the real cookie may occur anywhere in the body,
    // whatever field it might have slipped into.
    EXPECT_EQ(body.find(kRealHex), std::string::npos);
    EXPECT_EQ(body.find(kReal), std::string::npos);
    x11_request_forwarding_with_spoofing(s->self, ":0", kProto, kRealHex, 0);
    EXPECT_TRUE(logged("x11_request_forwarding_with_spoofing: different $DISPLAY already forwarded"));
    // The refusal happens before any packet is sent.
    EXPECT_TRUE(sent().empty());
}

TEST_F(X11Test, CookieCheckTable) {
    ensure_forwarding();
    // One bit differs in the first byte and in the last, so a comparison that skipped either end
    // would accept one of them.
    std::string wrong_first = fake_cookie, wrong_last = fake_cookie;
    wrong_first[0] = static_cast<char>(wrong_first[0] ^ 1);
    wrong_last[15] = static_cast<char>(wrong_last[15] ^ 0x80);
    // 12 header bytes, 20 for the padded name and 16 for the cookie: 48 in all. The incomplete
    // rows cut it at 11, 31 and 47, each one byte short of finishing a part.
    const std::string full = x11_setup('B', kProto, fake_cookie);
    // Results are 1 for a match, 0 for more bytes needed and -1 for a refusal. The protocol name
    // of equal length makes sure the contents are compared and not just the size.
    struct Row {
        const char* name;
        std::string setup;
        int result;
        const char* log;
    } rows[] = {
        {"most significant byte first", x11_setup('B', kProto, fake_cookie, 8), 1, nullptr},
        {"least significant byte first", x11_setup('l', kProto, fake_cookie), 1, nullptr},
        {"bad byte order", x11_setup('A', kProto, fake_cookie), -1,
         "Initial X11 packet contains bad byte order byte: 0x41"},
        {"other protocol", x11_setup('B', "XDM-AUTHORIZATION-1", fake_cookie), -1,
         "X11 connection uses different authentication protocol."},
        {"protocol of the same length", x11_setup('l', "MIT-MAGIC-COOKIE-2", fake_cookie), -1,
         "X11 connection uses different authentication protocol."},
        {"first cookie byte wrong", x11_setup('B', kProto, wrong_first), -1,
         "X11 auth data does not match fake data."},
        {"last cookie byte wrong", x11_setup('l', kProto, wrong_last), -1,
         "X11 auth data does not match fake data."},
        {"short cookie", x11_setup('B', kProto, fake_cookie.substr(0, 15)), -1,
         "X11 auth data does not match fake data."},
        {"the real cookie itself", x11_setup('B', kProto, kReal), -1,
         "X11 auth data does not match fake data."},
        {"header incomplete", full.substr(0, 11), 0, nullptr},
        {"name padding incomplete", full.substr(0, 12 + 19), 0, nullptr},
        {"cookie incomplete", full.substr(0, full.size() - 1), 0, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this a message logged for an earlier row could satisfy the check of a later one.
        logs.clear();
        EXPECT_EQ(check(row.setup), row.result);
        if (row.log != nullptr) {
            EXPECT_TRUE(logged(row.log));
        }
        if (row.result == 1) {
            // Only the cookie bytes change.
            std::string expect = row.setup;
            // The cookie starts at offset 32, after the header and the padded name. Anything
            // behind it, such as the 8 trailing bytes of the first row, must be unchanged.
            expect.replace(12 + 20, 16, kReal);
            EXPECT_EQ(checked, expect);
        } else {
            // Refused or incomplete input is left as it came, so an incomplete one can be checked
            // again once more bytes have been appended.
            EXPECT_EQ(checked, row.setup);
        }
    }
}

// A client that never asked for forwarding has nothing to compare against
// (run in a fresh process, before any request).
TEST_F(X11Test, WithoutAForwardingRequestEveryConnectionIsRefused) {
    // This style starts the test program again for the child instead of just forking, so cookies
    // fixed by earlier tests in this process are not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string s = x11_setup('B', kProto, std::string(16, 'c'));
            ByteBuffer b;
            buffer_init(&b);
            buffer_append(&b, s.data(), static_cast<uint32_t>(s.size()));
            _exit(x11_check_cookie(&b) == -1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Covers the waiting state of an X11 channel: data is held until the set-up can be checked, then
// sent on in one stream with the cookie replaced.
TEST_F(X11Test, AnX11ChannelPassesTheRealCookieToTheServerOnceComplete) {
    ensure_forwarding();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    set_nonblock(sv[1]);
    ChannelRecord* c =
        open_channel(sv[0], sv[0], -1, CHANNEL_EXT_IGNORE, 1 << 20, 32768, 65536, 16384, "x11");
    // Puts the channel in the state where its incoming data is still subject to the cookie check.
    c->type = VELK_CHANNEL_X11_OPEN;
    std::string setup = x11_setup('l', kProto, fake_cookie) + "rest of the request";
    size_t off = 0;
    // Ends at offset 5, inside the header, and at 25, inside the protocol name. After neither may
    // the X server's end have received a byte.
    for (size_t n : {5u, 20u}) {
        deliver(SSH2_MSG_CHANNEL_DATA, Body().u32(c->self).str(setup.substr(off, n)));
        off += n;
        pass();
        EXPECT_EQ(c->type, VELK_CHANNEL_X11_OPEN);
        EXPECT_EQ(read_now(sv[1]), "");
    }
    deliver(SSH2_MSG_CHANNEL_DATA, Body().u32(c->self).str(setup.substr(off)));
    pass();
    pass();
    EXPECT_EQ(c->type, VELK_CHANNEL_OPEN);
    // The bytes sent after the set-up must follow it unaltered, so the expected text differs from
    // the input in the 16 cookie bytes alone.
    std::string expect = setup;
    expect.replace(32, 16, kReal);
    EXPECT_EQ(read_now(sv[1]), expect);
    close(sv[1]);
}

// The set-up is well formed and its cookie has the right length, so the refusal rests on the
// contents.
TEST_F(X11Test, AWrongCookieClosesOnlyThatChannel) {
    ensure_forwarding();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    set_nonblock(sv[1]);
    ChannelRecord* c =
        open_channel(sv[0], sv[0], -1, CHANNEL_EXT_IGNORE, 1 << 20, 32768, 65536, 16384, "x11");
    c->type = VELK_CHANNEL_X11_OPEN;
    // Saved now, because the channel is gone by the time its number is looked up.
    int id = c->self;
    ChannelRecord* other = open_channel(-1, -1, -1, CHANNEL_EXT_IGNORE);
    deliver(SSH2_MSG_CHANNEL_DATA, Body().u32(id).str(x11_setup('B', kProto, std::string(16, 'x'))));
    pass();
    EXPECT_TRUE(logged("X11 connection rejected because of wrong authentication."));
    std::vector<int> types = sent_types();
    // The refusal ends this channel with an EOF and a close; nothing is sent for the other channel
    // or for the connection as a whole.
    EXPECT_EQ(types, (std::vector<int>{SSH2_MSG_CHANNEL_EOF, SSH2_MSG_CHANNEL_CLOSE}));
    bool eof;
    // End of file without a single byte: the rejected set-up did not reach the X server.
    EXPECT_EQ(read_now(sv[1], &eof), "");
    EXPECT_TRUE(eof);
    // The close handshake needs the peer's close as well; after it the channel is expected to be
    // released.
    deliver(SSH2_MSG_CHANNEL_CLOSE, Body().u32(id));
    pass();
    // Silenced because the number of a released channel is looked up on purpose.
    set_log_handler([](LogLevel, const char*, void*) {}, nullptr);
    EXPECT_EQ(channel_by_id(id), nullptr);
    EXPECT_EQ(channel_by_id(other->self), other);
    set_log_handler(chantest::collect, &logs);
    close(sv[1]);
}

// ---------------------------------------------------------------------------
// Display listeners

// The loopback addresses a display listens on, in the resolver's order.
std::vector<struct sockaddr_storage> loopback_order(int port) {
    // A null host without AI_PASSIVE resolves to the loopback addresses. Naming the socket type
    // keeps an address from being listed once per type.
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* ai = nullptr;
    std::vector<struct sockaddr_storage> out;
    // Failure yields an empty list, which the tests that index into the result rule out with an
    // assertion first.
    if (getaddrinfo(nullptr, std::to_string(port).c_str(), &hints, &ai) != 0) return out;
    for (struct addrinfo* p = ai; p != nullptr; p = p->ai_next) {
        if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
        struct sockaddr_storage ss = {};
        memcpy(&ss, p->ai_addr, p->ai_addrlen);
        out.push_back(ss);
    }
    freeaddrinfo(ai);
    return out;
}

int bind_to(const struct sockaddr_storage& ss) {
    int s = socket(ss.ss_family, SOCK_STREAM, 0);
    int on = 1;
    // Without this an IPv6 socket could also claim the IPv4 port, and the two families could not
    // be held separately.
    if (ss.ss_family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    socklen_t len = ss.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    if (bind(s, reinterpret_cast<const struct sockaddr*>(&ss), len) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Display n uses TCP port 6000 + n. The number is free if each loopback address can be bound; the
// sockets are held until all have been tried, then released for the caller to use.
bool display_free(int n) {
    std::vector<int> held;
    bool ok = true;
    for (const auto& ss : loopback_order(6000 + n)) {
        int s = bind_to(ss);
        if (s < 0)
            ok = false;
        else
            held.push_back(s);
    }
    for (int s : held) close(s);
    return ok;
}

TEST_F(X11Test, DisplayListenersTakeTheFirstFreeNumberFromTheOffset) {
    int offset = -1;
    // Three neighbours are required because the test occupies the first two in different ways and
    // expects the third.
    for (int n = 300; n < 900 && offset < 0; n++)
        if (display_free(n) && display_free(n + 1) && display_free(n + 2)) offset = n;
    ASSERT_GE(offset, 0);
    auto addrs = loopback_order(6000 + offset);
    ASSERT_FALSE(addrs.empty());
    // Display offset taken on every address; offset+1 only on the last one,
    // so the addresses bound before it must be given back.
    std::vector<int> busy;
    // With offset 300, port 6300 is busy on all addresses and 6301 on the last one, so the
    // listener must settle on display 302.
    for (const auto& ss : addrs) busy.push_back(bind_to(ss));
    busy.push_back(bind_to(loopback_order(6000 + offset + 1).back()));
    for (int s : busy) ASSERT_GE(s, 0);

    unsigned int display = 0;
    int* ids = nullptr;
    // The two ones ask for loopback addresses and for a single connection; the latter is read back
    // from each listener below.
    ASSERT_EQ(x11_create_display_inet(offset, 1, 1, &display, &ids), 0);
    EXPECT_EQ(display, static_cast<unsigned>(offset + 2));
    size_t n = 0;
    while (ids[n] != -1) n++;
    // One listener for each address, in a list that ends with -1.
    EXPECT_EQ(n, addrs.size());
    for (size_t i = 0; i < n; i++) {
        ChannelRecord* l = channel_by_id(ids[i]);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->type, VELK_CHANNEL_X11_LISTENER);
        EXPECT_STREQ(l->remote_name, "X11 inet listener");
        EXPECT_EQ(l->local_window_max, CHAN_X11_WINDOW_DEFAULT);
        EXPECT_EQ(l->local_maxpacket, CHAN_X11_PACKET_DEFAULT);
        EXPECT_EQ(l->single_connection, 1);
    }
    // The test's own sockets have to go first, since the one on offset + 1 would make that display
    // look taken.
    for (int s : busy) close(s);
    // Nothing of display offset+1 was kept.
    EXPECT_TRUE(display_free(offset + 1));
    // The list belongs to the caller, while the listeners it names stay open.
    xfree(ids);

    // A missing place for the list is refused, even though the display at the offset is free
    // again.
    EXPECT_EQ(x11_create_display_inet(offset, 1, 0, &display, nullptr), -1);
}

// The search starts at the last permitted number, 999, so one busy address on port 6999 leaves
// nothing to try.
TEST_F(X11Test, NoFreeDisplayBelowOneThousandFails) {
    auto addrs = loopback_order(6999);
    ASSERT_FALSE(addrs.empty());
    // A result of -1 means somebody else holds the port, which serves the test equally well.
    int s = bind_to(addrs.back());  // busy already is as good
    unsigned int display = 0;
    int* ids = nullptr;
    EXPECT_EQ(x11_create_display_inet(999, 1, 0, &display, &ids), -1);
    EXPECT_TRUE(logged("Failed to allocate internet-domain X11 display socket."));
    // No list is handed out on failure, so there is nothing for the caller to free.
    EXPECT_EQ(ids, nullptr);
    if (s >= 0) close(s);
}

TEST_F(X11Test, AnX11ConnectionOpensAnX11ChannelAndSingleConnectionClosesTheListener) {
    int offset = -1;
    for (int n = 400; n < 990 && offset < 0; n++)
        if (display_free(n)) offset = n;
    ASSERT_GE(offset, 0);
    // Restricts the listener to IPv4, so ids[0] is the whole set and the address reported in the
    // open is known.
    channel_set_af(AF_INET);
    for (bool no_port : {false, true}) {
        SCOPED_TRACE(no_port);
        // With the flag set, the open must leave out the originator port; the peer it stands for
        // does not expect that field.
        datafellows = no_port ? VELK_BUG_X11_NO_PORT : 0;
        unsigned int display = 0;
        int* ids = nullptr;
        ASSERT_EQ(x11_create_display_inet(offset, 1, 1, &display, &ids), 0);
        int lid = ids[0];
        ChannelRecord* l = channel_by_id(lid);
        // Frees the list alone; the channel found through it remains valid.
        xfree(ids);
        pass();
        int cs = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(6000 + display));
        inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
        ASSERT_EQ(connect(cs, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)), 0);
        struct sockaddr_in mine = {};
        socklen_t len = sizeof(mine);
        // The client's own port, which the open message should report as the originator's.
        getsockname(cs, reinterpret_cast<struct sockaddr*>(&mine), &len);
        // Waits up to five seconds until the connection is pending on the listener, so that the
        // next pass is certain to find it.
        struct pollfd pfd = {l->sock, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        pass();
        EXPECT_TRUE(logged("single_connection: closing X11 listener."));
        auto frames = sent();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].type, SSH2_MSG_CHANNEL_OPEN);
        Reader r(frames[0].body);
        EXPECT_EQ(r.str(), "x11");
        r.u32();
        EXPECT_EQ(r.u32(), CHAN_X11_WINDOW_DEFAULT);
        EXPECT_EQ(r.u32(), CHAN_X11_PACKET_DEFAULT);
        EXPECT_EQ(r.str(), "127.0.0.1");
        if (!no_port) {
            EXPECT_EQ(r.u32(), ntohs(mine.sin_port));
        }
        // For the round without a port this shows that the message ends right after the address.
        EXPECT_TRUE(r.done());
        // The listener went with its first connection.
        set_log_handler([](LogLevel, const char*, void*) {}, nullptr);
        ChannelRecord* now = channel_by_id(lid);
        set_log_handler(chantest::collect, &logs);
        EXPECT_EQ(now, nullptr);
        // Releases the newly opened channel before the next round creates its listener on the same
        // offset.
        channel_free_all();
        close(cs);
    }
    // The address family is a process-wide setting, so it is put back for later tests.
    channel_set_af(AF_UNSPEC);
}

// ---------------------------------------------------------------------------
// The client's display

TEST_F(X11Test, ConnectingToTheDisplay) {
    const char* saved = getenv("DISPLAY");
    // A copy, because changing the environment may invalidate the pointer getenv returned. That
    // pointer is later tested for null but not read.
    std::string saved_value = saved != nullptr ? saved : "";
    unsetenv("DISPLAY");
    EXPECT_EQ(x11_connect_display(), -1);
    EXPECT_TRUE(logged("DISPLAY not set."));
    // Malformed names fail in parsing. The two forms with number 987654 both lead to the Unix
    // socket path, and fail because no such server exists; the log text stops before the system's
    // own error message.
    struct Row {
        const char* display;
        const char* log;
    } refused[] = {
        {"nocolon", "Could not find ':' in DISPLAY: nocolon"},
        {"127.0.0.1:x", "Could not parse display number from DISPLAY: 127.0.0.1:x"},
        {":x", "Could not parse display number from DISPLAY: :x"},
        {":987654", "connect /tmp/.X11-unix/X987654: "},
        {"unix:987654", "connect /tmp/.X11-unix/X987654: "},
    };
    for (const Row& row : refused) {
        SCOPED_TRACE(row.display);
        setenv("DISPLAY", row.display, 1);
        EXPECT_EQ(x11_connect_display(), -1);
        EXPECT_TRUE(logged(row.log));
    }
    int n = -1;
    for (int d = 500; d < 990 && n < 0; d++)
        if (display_free(d)) n = d;
    ASSERT_GE(n, 0);
    // Stands in for an X server on a free display number.
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(6000 + n));
    inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
    ASSERT_EQ(bind(ls, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    // The ".1" is a screen number and must not affect the port, which stays 6000 + n.
    setenv("DISPLAY", ("127.0.0.1:" + std::to_string(n) + ".1").c_str(), 1);
    // The kernel completes the connection from the listen queue, so connecting before accept in
    // one thread does not block.
    int s = x11_connect_display();
    EXPECT_GE(s, 0);
    int as = accept(ls, nullptr, nullptr);
    EXPECT_GE(as, 0);
    close(as);
    close(s);
    close(ls);
    // Put back as it was, including the case where the variable did not exist.
    if (saved != nullptr)
        setenv("DISPLAY", saved_value.c_str(), 1);
    else
        unsetenv("DISPLAY");

    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/velk-x11-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/X0";
    int us = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(us, reinterpret_cast<struct sockaddr*>(&sun), sizeof(sun)), 0);
    ASSERT_EQ(listen(us, 1), 0);
    int c = x11_connect_unix_path(path.c_str());
    EXPECT_GE(c, 0);
    close(c);
    close(us);
    // The socket's file outlives its descriptor, and the directory cannot be removed until it is
    // gone.
    unlink(path.c_str());
    rmdir(dir);
}

// ---------------------------------------------------------------------------
// Agent listener and window changes

TEST_F(X11Test, AnAgentConnectionOpensAnAgentChannel) {
    char dir[] = "/tmp/velk-agent-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/agent";
    int ls = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(ls, reinterpret_cast<struct sockaddr*>(&sun), sizeof(sun)), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    // Creates the listening channel directly on a socket made by the test; the window and packet
    // sizes given here are those expected in the open message.
    channel_new("auth socket", VELK_CHANNEL_AUTH_SOCKET, ls, ls, -1, CHAN_X11_WINDOW_DEFAULT,
                CHAN_X11_PACKET_DEFAULT, 0, "auth socket", 0);
    pass();
    int cs = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(connect(cs, reinterpret_cast<struct sockaddr*>(&sun), sizeof(sun)), 0);
    pass();
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    Reader r(frames[0].body);
    // The two literals join into one string at compile time.
    EXPECT_EQ(r.str(), "auth-agent" VELK_AT);
    // The sender's channel number in an open is the local one, so it leads straight to the channel
    // made for the accepted connection.
    uint32_t id = r.u32();
    EXPECT_EQ(r.u32(), CHAN_X11_WINDOW_DEFAULT);
    EXPECT_EQ(r.u32(), CHAN_X11_PACKET_DEFAULT);
    EXPECT_TRUE(r.done());
    ChannelRecord* c = channel_by_id(static_cast<int>(id));
    ASSERT_NE(c, nullptr);
    // Still waiting for the peer's answer, so the channel is not yet open for data.
    EXPECT_EQ(c->type, VELK_CHANNEL_OPENING);
    EXPECT_STREQ(c->remote_name, "accepted auth socket");
    close(cs);
    unlink(path.c_str());
    rmdir(dir);
}

TEST_F(X11Test, WindowChangesGoToOpenTerminalChannelsOnly) {
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Four different values, so that any two swapped in the message would be noticed.
    struct winsize ws = {};
    ws.ws_col = 132;
    ws.ws_row = 43;
    ws.ws_xpixel = 1056;
    ws.ws_ypixel = 688;
    ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &ws), 0);
    // The sole channel that qualifies: it is open, marked as the client's terminal, and has a
    // descriptor from which the size can be read.
    ChannelRecord* tty = open_channel(slave, -1, -1, CHANNEL_EXT_IGNORE);
    tty->client_tty = 1;
    // Open and on a terminal descriptor, but without the client_tty mark, so it must be passed
    // over.
    ChannelRecord* plain = open_channel(master, -1, -1, CHANNEL_EXT_IGNORE);
    (void)plain;
    // Marked but not yet open: the peer has not confirmed it, so no request may be sent for it.
    ChannelRecord* opening = open_channel(-1, -1, -1, CHANNEL_EXT_IGNORE);
    opening->client_tty = 1;
    opening->type = VELK_CHANNEL_OPENING;
    channel_send_window_changes();
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    Reader r(frames[0].body);
    // Requests are addressed by the peer's channel number. No reply is asked for, and the sizes
    // follow as columns, rows, then width and height in pixels.
    EXPECT_EQ(r.u32(), static_cast<uint32_t>(tty->remote_id));
    EXPECT_EQ(r.str(), "window-change");
    EXPECT_EQ(r.u8(), 0);
    EXPECT_EQ(r.u32(), 132u);
    EXPECT_EQ(r.u32(), 43u);
    EXPECT_EQ(r.u32(), 1056u);
    EXPECT_EQ(r.u32(), 688u);
    EXPECT_TRUE(r.done());
}

}  // namespace
}  // namespace velk
