/*
 * Tests the exchange of version lines at the start of a connection, with the test as client and
 * exchange_version_banners as the daemon, joined by two pipes. Both sides run in one thread, so
 * the client's bytes have to be in the pipe before the call, and the daemon's output is read after
 * it. Accepted clients are judged by the compat flags, the stored version strings and the bytes
 * left unread. Refused ones end the process, so those calls run in a death test's child, which
 * writes to the same pipes.
 */
#include "server/base/identification.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "protocol/compat.h"
#include "protocol/packet.h"
#include "server/base/servconf.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

constexpr int BOTH = VELK_PROTO_1 | VELK_PROTO_2;
constexpr int V1 = VELK_PROTO_1;
constexpr int V2 = VELK_PROTO_2;

// The daemon reads from c2s and writes to s2c; the test plays the client.
class IdentTest : public ::testing::Test {
protected:
    // Also called between the cases of a table, so it makes new pipes and resets every global that
    // the tests set or check. No byte or version string of one case can then show up in the next.
    void SetUp() override {
        log_init("test", SYSLOG_LEVEL_DEBUG1, SYSLOG_FACILITY_AUTH, 1);
        ASSERT_EQ(pipe(c2s), 0);
        ASSERT_EQ(pipe(s2c), 0);
        // The client's end does not block, so client_receives stops when the pipe is empty instead
        // of waiting for more.
        fcntl(s2c[0], F_SETFL, O_NONBLOCK);
        packet_set_connection(c2s[0], s2c[1]);
        compat20 = compat13 = 0;
        datafellows = 0;
        options.protocol = V2;
        options.version_addendum = nullptr;
        release(&server_version_string);
        release(&client_version_string);
    }
    void TearDown() override {
        for (int fd : {c2s[0], c2s[1], s2c[0], s2c[1]}) close(fd);
        release(&server_version_string);
        release(&client_version_string);
    }
    // Sets the pointer to null after freeing it, so releasing it in TearDown and again in SetUp
    // does no harm.
    static void release(char** s) {
        if (*s != nullptr) xfree(*s);
        *s = nullptr;
    }
    void client_sends(const std::string& bytes) {
        ASSERT_EQ(write(c2s[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void client_closes() {
        close(c2s[1]);
        // The copy is of the read end. A copy of the write end would keep the pipe open, and the
        // daemon would never see the end of input.
        c2s[1] = dup(c2s[0]);  // something harmless for TearDown to close
    }
    std::string client_receives() {
        std::string got;
        char buf[512];
        ssize_t n;
        while ((n = read(s2c[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
        return got;
    }
    // What the daemon left unread of the client's bytes.
    std::string unread() {
        // Changed only here, after the exchange is over, so that the daemon itself reads from an
        // ordinary blocking pipe.
        fcntl(c2s[0], F_SETFL, O_NONBLOCK);
        std::string got;
        char buf[512];
        ssize_t n;
        while ((n = read(c2s[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
        return got;
    }
    int c2s[2], s2c[2];
};

TEST_F(IdentTest, ServerLineFollowsTheEnabledProtocols) {
    // The line ends in CR LF only when protocol 2 alone is enabled; as soon as protocol 1 is
    // offered it ends in a bare LF. An empty addendum adds nothing, not even the space that comes
    // before a non-empty one.
    struct Case {
        int protocol;
        const char* addendum;
        std::string line;
    } cases[] = {
        {BOTH, nullptr, "SSH-1.99-Taldrin_6.2\n"},
        {V2, nullptr, "SSH-2.0-Taldrin_6.2\r\n"},
        {V1, "", "SSH-1.5-Taldrin_6.2\n"},
        {V2, "for tests", "SSH-2.0-Taldrin_6.2 for tests\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TearDown();
        SetUp();
        options.protocol = c.protocol;
        options.version_addendum = const_cast<char*>(c.addendum);
        // The client has to name a version that the daemon accepts, since a refusal would end the
        // test process.
        client_sends(c.protocol & V2 ? "SSH-2.0-peer\n" : "SSH-1.5-peer\n");
        exchange_version_banners(c2s[0], s2c[1]);
        EXPECT_EQ(client_receives(), c.line);
        // The stored string has no line end, so the one that was sent is added before comparing.
        EXPECT_EQ(std::string(server_version_string) + (c.protocol == V2 ? "\r\n" : "\n"), c.line);
    }
    EXPECT_EQ(std::string("SSH-1.99-Taldrin_6.2\n").size(), 21u);
}

TEST_F(IdentTest, AcceptedVersionsChooseTheProtocol) {
    // Version 1.99 counts as protocol 2 wherever that is enabled. compat13 is set for 1.3 alone;
    // 1.5 and 1.7 leave both flags at 0, which means plain protocol 1.
    struct Case {
        int protocol;
        const char* line;
        int compat20;
        int compat13;
    } cases[] = {
        {BOTH, "SSH-2.0-peer\n", 1, 0}, {BOTH, "SSH-1.99-peer\n", 1, 0}, {BOTH, "SSH-1.5-peer\n", 0, 0},
        {BOTH, "SSH-1.3-peer\n", 0, 1}, {V2, "SSH-1.99-peer\n", 1, 0},   {V2, "SSH-2.0-peer 1.0\r\n", 1, 0},
        {V1, "SSH-1.5-peer\n", 0, 0},   {V1, "SSH-1.7-peer\n", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TearDown();
        SetUp();
        options.protocol = c.protocol;
        client_sends(c.line);
        exchange_version_banners(c2s[0], s2c[1]);
        EXPECT_EQ(compat20, c.compat20);
        EXPECT_EQ(compat13, c.compat13);
    }
}

TEST_F(IdentTest, ClientLineIsKeptWithoutItsLineEnd) {
    // In the longest case 301 bytes are sent: 8 of prefix, 292 of x and the LF. The daemon keeps 8
    // + 247 = 255 of them, which leaves 45 of x and the LF, 46 bytes, in the pipe.
    struct Case {
        std::string sent;
        std::string kept;
        std::string left;
    } cases[] = {
        {"SSH-2.0-peer_1.0\r\n", "SSH-2.0-peer_1.0", ""},
        {"SSH-2.0-peer_1.0\n", "SSH-2.0-peer_1.0", ""},
        {"SSH-2.0-peer_1.0\nnext", "SSH-2.0-peer_1.0", "next"},
        // A CR ends the text but not the reading.
        {"SSH-2.0-ab\rcd\nnext", "SSH-2.0-ab", "next"},
        // The old Macintosh client's line ends at its CR.
        {"SSH-1.5-W1.0\rnext", "SSH-1.5-W1.0", "next"},
        // 255 bytes at most; the rest stays for the packet layer.
        {"SSH-2.0-" + std::string(292, 'x') + "\n", "SSH-2.0-" + std::string(247, 'x'),
         std::string(45, 'x') + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        TearDown();
        SetUp();
        options.protocol = BOTH;
        client_sends(c.sent);
        exchange_version_banners(c2s[0], s2c[1]);
        EXPECT_EQ(client_version_string, c.kept);
        // The daemon must not read past the line it takes, because what follows already belongs to
        // the next stage of the protocol.
        EXPECT_EQ(unread(), c.left);
    }
}

TEST_F(IdentTest, RefusedClientsGetAReplyAndTheConnectionEnds) {
    const std::string mismatch = "Protocol mismatch.\n";
    const std::string differ = "Protocol major versions differ.\n";
    // The first three lines do not parse: one is not SSH at all, one has nothing after its last
    // dash and one lacks the minor version. The next four parse but name a protocol that is not
    // enabled; 1.99 is among them when only protocol 1 is on. The last two match known probes and
    // get no reply.
    struct Case {
        int protocol;
        std::string line;
        std::string reply;  // after the daemon's own line
        std::string log;
    } cases[] = {
        {V2, "GET / HTTP/1.1\r\n", mismatch,
         "Bad protocol version identification 'GET / HTTP/1.1' from UNKNOWN"},
        {V2, "SSH-2.0-\n", mismatch, "Bad protocol version identification 'SSH-2.0-' from UNKNOWN"},
        {V2, "SSH-2-peer\n", mismatch, "Bad protocol version identification 'SSH-2-peer' from UNKNOWN"},
        {V2, "SSH-1.5-peer\n", differ,
         "Protocol major versions differ for UNKNOWN: SSH-2.0-Taldrin_6.2 vs. SSH-1.5-peer"},
        {V1, "SSH-1.99-peer\n", differ,
         "Protocol major versions differ for UNKNOWN: SSH-1.5-Taldrin_6.2 vs. SSH-1.99-peer"},
        {V1, "SSH-2.0-peer\n", differ,
         "Protocol major versions differ for UNKNOWN: SSH-1.5-Taldrin_6.2 vs. SSH-2.0-peer"},
        {BOTH, "SSH-3.0-peer\n", differ,
         "Protocol major versions differ for UNKNOWN: SSH-1.99-Taldrin_6.2 vs. SSH-3.0-peer"},
        {V2, "SSH-2.0-Probe-peer\n", "", "probed from UNKNOWN with SSH-2.0-Probe-peer.  Don't panic."},
        {BOTH, "SSH-1.5-SSH_Version_Mapper\n", "",
         "scanned from UNKNOWN with SSH-1.5-SSH_Version_Mapper.  Don't panic."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TearDown();
        SetUp();
        options.protocol = c.protocol;
        client_sends(c.line);
        // The child inherits the pipes, so what it wrote before exiting can be read here. The log
        // text is used as a regular expression, in which a dot matches any character.
        EXPECT_EXIT(exchange_version_banners(c2s[0], s2c[1]), testing::ExitedWithCode(255), c.log);
        std::string got = client_receives();
        // The daemon sends its own line before it judges the client's, so the reply is what
        // follows the first LF, even when that is nothing.
        size_t eol = got.find('\n');
        ASSERT_NE(eol, std::string::npos);
        EXPECT_EQ(got.substr(eol + 1), c.reply);
    }
}

TEST_F(IdentTest, TooOldProtocolOneClientIsDisconnected) {
    options.protocol = BOTH;
    // Version 1.2 is just below the limit: 1.3 is accepted in the table of
    // AcceptedVersionsChooseTheProtocol.
    client_sends("SSH-1.2-peer\n");
    EXPECT_EXIT(exchange_version_banners(c2s[0], s2c[1]), testing::ExitedWithCode(255),
                "Your velk version is too old and is no longer supported.  Please install a newer version.");
}

TEST_F(IdentTest, ClientThatSendsNothingIsDropped) {
    // The client does send 16 bytes, but no line end. When the input ends before the line does,
    // the daemon treats it as no identification at all.
    client_sends("SSH-2.0-unfinish");
    client_closes();
    EXPECT_EXIT(exchange_version_banners(c2s[0], s2c[1]), testing::ExitedWithCode(255),
                "Did not receive identification string from UNKNOWN");
}

}  // namespace
}  // namespace velk
