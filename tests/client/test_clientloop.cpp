/*
 * Checks how the client answers a server: channel opens and requests, global replies, session
 * set-up, xauth data, escape characters and the main loop. Most tests hand one message to its
 * handler with deliver() and then look at the frames sent, the log lines and the channel record;
 * the last group runs client_loop itself while a ServerThread plays the server. The code under
 * test keeps its state in process-wide variables such as options, session_ident, exit_status and
 * datafellows, so table-driven tests set what a row depends on before the call. Paths that end the
 * process run inside EXPECT_EXIT, in a child, and leave the parent's state as it was.
 */
#include "client/clientloop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/config.h"
#include "tests/client/clientloop_fixture.h"

namespace velk {
namespace {

using chantest::read_now;
using chantest::write_all;
using clienttest::Body;
using clienttest::bytes;
using clienttest::Reader;
using clienttest::ServerThread;
using clienttest::StderrCapture;
using clienttest::text;
using testpeer::Bytes;
using testpeer::Frame;

// Adds a loopback listener, message builders and temporary directories to the shared fixture.
// Directories made through tmpdir() are removed in TearDown, also when a test stops early at a
// failed ASSERT.
class ClientLoopTest : public clienttest::ClientFixture {
protected:
    // Binds with sin_port left at 0, so the kernel picks a free port, and getsockname then reads
    // back which one it was. The caller closes the returned socket.
    int tcp_listener(int* port) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
        EXPECT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)), 0);
        EXPECT_EQ(listen(s, 4), 0);
        socklen_t len = sizeof(sin);
        getsockname(s, reinterpret_cast<struct sockaddr*>(&sin), &len);
        *port = ntohs(sin.sin_port);
        return s;
    }

    // A CHANNEL_OPEN from the server.
    static Body open_msg(const std::string& ctype, uint32_t rchan, uint32_t window = 65536,
                         uint32_t maxpack = 16384) {
        // Builds the four fields that channel opens of every type begin with; callers chain the
        // fields of their own type behind them.
        return Body().str(ctype).u32(rchan).u32(window).u32(maxpack);
    }

    // The one frame sent since the last look.
    Frame only_frame() {
        // sent() hands over the frames since the previous call, so a frame left unread by an
        // earlier step would be counted here. With no frame at all an empty one is returned, and
        // the caller's checks fail instead of reading past the vector.
        std::vector<Frame> f = sent();
        EXPECT_EQ(f.size(), 1u);
        return f.empty() ? Frame() : f[0];
    }

    std::string tmpdir() {
        // mkdtemp overwrites the X characters in place, which is why the template is a local array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/velk-clientloop-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        dirs.push_back(tmpl);
        return tmpl;
    }

    // Removes the directories with their contents, since the tests leave scripts, sockets and logs
    // in them. DISPLAY is cleared as well, so that a display set by one test is not seen by the
    // next.
    void TearDown() override {
        for (const std::string& d : dirs) {
            std::string cmd = "rm -rf '" + d + "'";
            EXPECT_EQ(system(cmd.c_str()), 0);
        }
        unsetenv("DISPLAY");
        clienttest::ClientFixture::TearDown();
    }

    std::vector<std::string> dirs;
};

// ---------------------------------------------------------------- channel opens

TEST_F(ClientLoopTest, OpensTheClientDoesNotAcceptAreRefusedWithTheirWarnings) {
    // One refusal per row. The last row has agent forwarding switched on and still fails, because
    // the fixture's SetUp removed VELK_AUTH_SOCK and there is no agent to connect to.
    struct Row {
        const char* what;
        std::string ctype;
        int forwardx11;
        int forwardagent;
        uint32_t datafellows;
        // Whether the failure carries its two closing strings, the message and the language tag.
        // With VELK_BUG_SHORT_OPEN_FAILURE the body ends right after the reason code.
        bool long_failure;
        const char* log;  // a line that must be logged, or none
    } rows[] = {
        {"a session from the server", "session", 1, 1, 0, true, "failure session"},
        {"an unknown type", "direct-tcpip", 1, 1, 0, true, "failure direct-tcpip"},
        {"a peer wanting short failures", "session", 1, 1, VELK_BUG_SHORT_OPEN_FAILURE, false, nullptr},
        {"X11 while it is off", "x11", 0, 1, 0, true, "Warning: velk server tried X11 forwarding."},
        {"an agent while it is off", std::string("auth-agent") + VELK_AT, 1, 0, 0, true,
         "Warning: velk server tried agent forwarding."},
        {"an agent with no local agent", std::string("auth-agent") + VELK_AT, 1, 1, 0, true,
         "failure auth-agent"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        logs.clear();
        options.forwardx11 = row.forwardx11;
        options.forwardagent = row.forwardagent;
        // Set for each row, so the flag of the short-failure row does not carry over to the rows
        // behind it, which expect the long form.
        datafellows = row.datafellows;
        deliver(SSH2_MSG_CHANNEL_OPEN, open_msg(row.ctype, 77));
        Frame f = only_frame();
        EXPECT_EQ(f.type, SSH2_MSG_CHANNEL_OPEN_FAILURE);
        Reader r(f.body);
        // The failure must name the sender's channel number, here 77, because a refused open has
        // no number on the client's side.
        EXPECT_EQ(r.u32(), 77u);
        EXPECT_EQ(r.u32(), SSH2_OPEN_ADMINISTRATIVELY_PROHIBITED);
        if (row.long_failure) {
            EXPECT_EQ(r.str(), "open failed");
            EXPECT_EQ(r.str(), "");
        }
        EXPECT_TRUE(r.done());
        if (row.log != nullptr) {
            EXPECT_TRUE(logged(row.log)) << row.log;
        }
        // The second warning belongs to the two rows where the server asked for a forwarding the
        // user had switched off; the other refusals do not claim a break-in attempt.
        if (!row.forwardx11 || !row.forwardagent) {
            EXPECT_TRUE(logged("Warning: this is probably a break-in attempt by a malicious server."));
        }
        // A refused open must not leave a channel behind that would keep a session alive.
        EXPECT_EQ(channel_still_open(), 0);
    }
}

// Follows a forwarded connection through its stages: the forwarding is recorded, the server's open
// starts a connection to the recorded target, and the confirmation goes out in a later pass, once
// that connection stands.
TEST_F(ClientLoopTest, ForwardedConnectionsReachTheRecordedTargetAndAreConfirmedOnceConnected) {
    int port;
    int ls = tcp_listener(&port);
    int idx = channel_request_remote_forwarding(nullptr, 8022, "127.0.0.1", static_cast<uint16_t>(port));
    ASSERT_GE(idx, 0);
    // Called for its effect: it takes the request out, so that the emptiness check below sees just
    // what the open caused.
    sent();  // the tcpip-forward request

    // After the common fields come the listening address and port, then the originator's address
    // and port. Port 8022 is what leads to the recorded target; the originator shows up in the log
    // line.
    deliver(SSH2_MSG_CHANNEL_OPEN, open_msg("forwarded-tcpip", 31, 100000, 20000)
                                       .str("localhost")
                                       .u32(8022)
                                       .str("192.0.2.9")
                                       .u32(40000));
    EXPECT_TRUE(logged(
        "client_request_forwarded_tcpip: listen localhost port 8022, originator 192.0.2.9 port 40000"));
    EXPECT_TRUE(sent().empty()) << "a connecting channel is confirmed when the connection completes";
    // The client's own number for the channel is first told to the server in the confirmation, so
    // the record is looked up by the server's number, 31, among the first ten ids.
    ChannelRecord* c = nullptr;
    for (int i = 0; i < 10 && c == nullptr; i++) {
        ChannelRecord* x = channel_by_id(i);
        if (x != nullptr && x->remote_id == 31) c = x;
    }
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->remote_window, 100000u);
    EXPECT_EQ(c->remote_maxpacket, 20000u);

    int accepted = accept(ls, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    Frame confirm;
    // A default Frame has type 0, which stands for "not confirmed yet". The channel's state
    // advances inside pass(), so up to 50 passes are given for the finished connection to be
    // noticed.
    for (int i = 0; i < 50 && confirm.type == 0; i++) {
        pass();
        for (const Frame& f : sent())
            if (f.type == SSH2_MSG_CHANNEL_OPEN_CONFIRMATION) confirm = f;
    }
    ASSERT_EQ(confirm.type, SSH2_MSG_CHANNEL_OPEN_CONFIRMATION);
    Reader r(confirm.body);
    EXPECT_EQ(r.u32(), 31u);
    // The confirmation carries the server's number first and then the client's own; swapping the
    // two would send later data to the wrong channel.
    EXPECT_EQ(r.u32(), static_cast<uint32_t>(c->self));
    close(accepted);
    close(ls);

    // A port nothing was forwarded from is refused.
    deliver(SSH2_MSG_CHANNEL_OPEN,
            open_msg("forwarded-tcpip", 32).str("localhost").u32(8023).str("192.0.2.9").u32(40001));
    // Port 8023 differs by one from the recorded 8022, so this shows that the port is really
    // compared and that the server cannot pick a target freely.
    EXPECT_EQ(only_frame().type, SSH2_MSG_CHANNEL_OPEN_FAILURE);
}

TEST_F(ClientLoopTest, X11OpensConnectToTheDisplayUntilTheRefuseTime) {
    // A display of our own on a free TCP port above 6000.
    int display = -1, ls = -1;
    // Display n listens on TCP port 6000 + n, so n = 150 tries port 6150 and the last try is 6399.
    // A port that cannot be bound or listened on is closed and the next one is tried.
    for (int n = 150; n < 400 && ls < 0; n++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(6000 + n));
        inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
        if (bind(s, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) == 0 && listen(s, 4) == 0) {
            ls = s;
            display = n;
        } else {
            close(s);
        }
    }
    ASSERT_GE(ls, 0);
    // The address in front of the colon makes this a TCP display; a bare ":150" would mean a local
    // socket instead.
    setenv("DISPLAY", ("127.0.0.1:" + std::to_string(display)).c_str(), 1);
    options.forwardx11 = 1;

    // Nobody accepts on the listener: the kernel completes the connection through the backlog.
    // Unlike a forwarded TCP connection, this open is confirmed within deliver(), without a pass
    // of the loop.
    deliver(SSH2_MSG_CHANNEL_OPEN, open_msg("x11", 12, 50000, 8000).str("192.0.2.5").u32(6010));
    EXPECT_TRUE(logged("client_request_x11: request from 192.0.2.5 6010"));
    Frame f = only_frame();
    ASSERT_EQ(f.type, SSH2_MSG_CHANNEL_OPEN_CONFIRMATION);
    Reader r(f.body);
    EXPECT_EQ(r.u32(), 12u);
    int id = static_cast<int>(r.u32());
    // The window and packet size here are what the client grants for X11. They are independent of
    // the 50000 and 8000 the server offered, which end up in the channel's remote side.
    EXPECT_EQ(r.u32(), CHAN_TCP_WINDOW_DEFAULT);
    EXPECT_EQ(r.u32(), CHAN_X11_PACKET_DEFAULT);
    ChannelRecord* c = channel_by_id(id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, VELK_CHANNEL_X11_OPEN);
    EXPECT_EQ(c->force_drain, 1);
    EXPECT_EQ(c->remote_window, 50000u);

    // A peer that leaves out the originator port.
    datafellows = VELK_BUG_X11_NO_PORT;
    // The body stops after the address. With the flag set the handler must not try to read a port,
    // as there are no bytes left for one.
    deliver(SSH2_MSG_CHANNEL_OPEN, open_msg("x11", 13).str("192.0.2.6"));
    EXPECT_TRUE(logged("buggy server: x11 request w/o originator_port"));
    EXPECT_EQ(only_frame().type, SSH2_MSG_CHANNEL_OPEN_CONFIRMATION);
    // Has to be cleared before the next open, which does carry a port again; with the flag still
    // set that field would not be expected.
    datafellows = 0;

    // One second in the past, so the limit has already expired whatever the clock does during the
    // test. The opens above passed with the fixture's value 0, which means that no limit is set.
    x11_refuse_time = static_cast<uint32_t>(time(nullptr)) - 1;
    deliver(SSH2_MSG_CHANNEL_OPEN, open_msg("x11", 14).str("192.0.2.5").u32(6011));
    EXPECT_TRUE(logged("Rejected X11 connection after ForwardX11Timeout expired"));
    EXPECT_EQ(only_frame().type, SSH2_MSG_CHANNEL_OPEN_FAILURE);
    close(ls);
}

// Stands in for the agent with a listening Unix socket. It has to be listening and named in
// VELK_AUTH_SOCK before the open is delivered, because the handler connects while it processes the
// message.
TEST_F(ClientLoopTest, AgentOpensConnectToTheLocalAgentSocket) {
    std::string dir = tmpdir();
    std::string path = dir + "/agent.sock";
    int ls = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(ls, reinterpret_cast<struct sockaddr*>(&sun), sizeof(sun)), 0);
    ASSERT_EQ(listen(ls, 4), 0);
    setenv("VELK_AUTH_SOCK", path.c_str(), 1);
    options.forwardagent = 1;

    deliver(SSH2_MSG_CHANNEL_OPEN, open_msg(std::string("auth-agent") + VELK_AT, 21, 70000, 9000));
    Frame f = only_frame();
    ASSERT_EQ(f.type, SSH2_MSG_CHANNEL_OPEN_CONFIRMATION);
    Reader r(f.body);
    EXPECT_EQ(r.u32(), 21u);
    // Reads from the frame happen in wire order: the server's number, the client's number, the
    // window, the maximum packet. Moving one of these lines would shift the values that follow.
    ChannelRecord* c = channel_by_id(static_cast<int>(r.u32()));
    EXPECT_EQ(r.u32(), 65536u) << "window";
    EXPECT_EQ(r.u32(), 32768u) << "maximum packet";
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, VELK_CHANNEL_OPEN);
    EXPECT_EQ(c->force_drain, 1);
    // The 70000 from the server's open limits what the client may send, while the 65536 checked
    // above limits what the server may send.
    EXPECT_EQ(c->remote_window, 70000u);
    int accepted = accept(ls, nullptr, nullptr);
    EXPECT_GE(accepted, 0) << "the channel is connected to the agent";
    close(accepted);
    close(ls);
    unsetenv("VELK_AUTH_SOCK");
}

TEST_F(ClientLoopTest, OpenFieldsAfterTheLastOneEndTheConnection) {
    int port;
    int ls = tcp_listener(&port);
    channel_request_remote_forwarding(nullptr, 8022, "127.0.0.1", static_cast<uint16_t>(port));
    // The last u32(0) is one field too many and makes up the 4 bytes named in the message. The
    // handler ends the process with status 255, so this runs in a child and the parent can go on
    // to close its listener.
    EXPECT_EXIT(deliver(SSH2_MSG_CHANNEL_OPEN,
                        open_msg("forwarded-tcpip", 31).str("localhost").u32(8022).str("a").u32(1).u32(0)),
                ::testing::ExitedWithCode(255),
                "Packet integrity error \\(4 bytes remaining\\) at clientloop:");
    close(ls);
}

// ---------------------------------------------------------------- channel requests

TEST_F(ClientLoopTest, ExitStatusGoesToTheMainSessionOnlyAndEveryOtherRequestIsRefused) {
    // Two open sessions, of which session_ident names one as the main session. That variable alone
    // decides whose exit status becomes the client's.
    Session main_session = open_session();
    Session other = open_session();
    session_ident = main_session.c->self;
    // The extra bytes follow the want-reply flag on the wire. An expect_reply of 0 covers two
    // cases: the server asked for no answer, or the channel is unknown and there is no peer number
    // to address an answer to.
    struct Row {
        const char* what;
        int id;
        std::string rtype;
        Body extra;
        int reply;
        int expect_reply;  // message type, or 0 for none
        int expect_status;
        const char* log;
    } rows[] = {
        {"exit status of the main session", main_session.c->self, "exit-status", Body().u32(7), 1,
         SSH2_MSG_CHANNEL_SUCCESS, 7, nullptr},
        {"without a reply", main_session.c->self, "exit-status", Body().u32(9), 0, 0, 9, nullptr},
        {"exit status of another channel", other.c->self, "exit-status", Body().u32(3), 1,
         SSH2_MSG_CHANNEL_FAILURE, -1, "client_input_channel_req: no sink for exit-status on channel"},
        {"a signal is ignored", main_session.c->self, "exit-signal",
         Body().str("TERM").u8(0).str("killed").str(""), 1, SSH2_MSG_CHANNEL_FAILURE, -1, nullptr},
        {"an unknown request", main_session.c->self, "keepalive" VELK_AT, Body(), 1, SSH2_MSG_CHANNEL_FAILURE,
         -1, nullptr},
        {"an unknown channel", 42, "exit-status", Body().u32(1), 1, 0, -1,
         "client_input_channel_req: channel 42: unknown channel"},
        {"channel -1", -1, "exit-status", Body().u32(1), 1, 0, -1,
         "client_input_channel_req: request for channel -1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        logs.clear();
        // Without this, the 7 or 9 stored by an earlier row would still be there in the rows that
        // must leave the status at -1.
        exit_status = -1;
        // The id travels as an unsigned 32-bit value, so the row with -1 sends 0xffffffff, which
        // the client has to recognise as -1 and ignore.
        deliver(SSH2_MSG_CHANNEL_REQUEST, Body()
                                              .u32(static_cast<uint32_t>(row.id))
                                              .str(row.rtype)
                                              .u8(static_cast<uint8_t>(row.reply))
                                              .raw(row.extra.b));
        std::vector<Frame> f = sent();
        if (row.expect_reply == 0) {
            EXPECT_TRUE(f.empty());
        } else {
            ASSERT_EQ(f.size(), 1u);
            EXPECT_EQ(f[0].type, row.expect_reply);
            Reader r(f[0].body);
            // The lookup finds a record here, because the rows that expect an answer name one of
            // the two open sessions; the unknown ids take the branch above.
            ChannelRecord* c = channel_by_id(row.id);
            EXPECT_EQ(r.u32(), static_cast<uint32_t>(c->remote_id)) << "answered to the peer's id";
            EXPECT_TRUE(r.done());
        }
        EXPECT_EQ(exit_status, row.expect_status);
        if (row.log != nullptr) {
            EXPECT_TRUE(logged(row.log)) << row.log;
        }
    }
    // Closes the test's three pipe ends of each session. The opposite ends were handed to the
    // channel by open_session and are not touched here.
    for (Session* s : {&main_session, &other}) {
        close(s->in.w);
        close(s->out.r);
        close(s->err.r);
    }
}

TEST_F(ClientLoopTest, EndOfWriteShutsTheLocalInputAndTrailingBytesEndTheConnection) {
    Session s = open_session();
    session_ident = s.c->self;
    // The request does its work and closes the input side, yet the reply is still a failure: a
    // reply of success is kept for an exit status that found its session.
    deliver(SSH2_MSG_CHANNEL_REQUEST, Body().u32(static_cast<uint32_t>(s.c->self)).str("eow" VELK_AT).u8(1));
    EXPECT_EQ(s.c->istate, CHAN_INPUT_CLOSED);
    EXPECT_EQ(only_frame().type, SSH2_MSG_CHANNEL_FAILURE);
    // An exit status is one 32-bit value, so the closing u8(0) is the single byte the message
    // complains about.
    EXPECT_EXIT(deliver(SSH2_MSG_CHANNEL_REQUEST,
                        Body().u32(static_cast<uint32_t>(s.c->self)).str("exit-status").u8(0).u32(1).u8(0)),
                ::testing::ExitedWithCode(255),
                "Packet integrity error \\(1 bytes remaining\\) at clientloop:");
    close(s.in.w);
    close(s.out.r);
    close(s.err.r);
}

TEST_F(ClientLoopTest, GlobalRequestsOfTheServerAreRefused) {
    // The bytes after the want-reply flag belong to a request the client does not know. They are
    // left unread, and the refusal is sent all the same.
    deliver(SSH2_MSG_GLOBAL_REQUEST, Body().str("hostkeys-00@example.org").u8(1).str("data"));
    Frame f = only_frame();
    EXPECT_EQ(f.type, SSH2_MSG_REQUEST_FAILURE);
    EXPECT_TRUE(f.body.empty());
    deliver(SSH2_MSG_GLOBAL_REQUEST, Body().str("keepalive" VELK_AT).u8(0));
    // With want-reply 0 the server is not waiting for anything. An answer it did not ask for would
    // be paired with some other request of its own, as global replies carry no number.
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(logged("client_input_global_request: rtype keepalive" VELK_AT " want_reply 0"));
}

// ---------------------------------------------------------------- reply queues

struct ReplyLog {
    std::vector<std::pair<char, int>> calls;  // context name, message type
};
ReplyLog reply_log;
// Two contexts with different addresses. The address tells the queue whether a registration
// repeats the one before it, and the character tells the test which context was called.
char ctx_a = 'a', ctx_b = 'b';

// Callback for the reply queue: notes the context's letter and the reply's type, so that the order
// of calls can be compared as one list.
void record_reply(int type, uint32_t seq, void* ctx) {
    (void)seq;
    reply_log.calls.push_back({*static_cast<char*>(ctx), type});
}

TEST_F(ClientLoopTest, RepliesPairWithRequestsInOrderAndRepeatedEntriesShareOneRecord) {
    reply_log.calls.clear();
    // Five registrations, repeated neighbours sharing a record: a twice, b once, and twice an
    // entry without a callback. Each reply uses up one registration, so the first two go to a, the
    // third to b, and the last two are consumed silently.
    client_register_global_confirm(record_reply, &ctx_a);
    client_register_global_confirm(record_reply, &ctx_a);
    client_register_global_confirm(record_reply, &ctx_b);
    client_register_global_confirm(nullptr, nullptr);
    client_register_global_confirm(nullptr, nullptr);
    const int replies[] = {SSH2_MSG_REQUEST_SUCCESS, SSH2_MSG_REQUEST_FAILURE, SSH2_MSG_REQUEST_SUCCESS,
                           SSH2_MSG_REQUEST_FAILURE, SSH2_MSG_REQUEST_SUCCESS};
    for (int type : replies) {
        // Starts from 2 so a reset can be told from no change: after a reset the next increment
        // gives 1, without one it gives 3.
        packet_set_alive_timeouts(2);
        global_request_reply(type, 0, nullptr);
        EXPECT_EQ(packet_inc_alive_timeouts(), 1) << "a reply with an entry resets the unanswered count";
    }
    std::vector<std::pair<char, int>> want = {
        {'a', SSH2_MSG_REQUEST_SUCCESS}, {'a', SSH2_MSG_REQUEST_FAILURE}, {'b', SSH2_MSG_REQUEST_SUCCESS}};
    EXPECT_EQ(reply_log.calls, want);

    // Nothing left: an unexpected reply changes nothing, not even the count
    // (which the packet layer resets for any packet received).
    packet_set_alive_timeouts(2);
    global_request_reply(SSH2_MSG_REQUEST_SUCCESS, 0, nullptr);
    EXPECT_EQ(packet_inc_alive_timeouts(), 3);
    EXPECT_EQ(reply_log.calls.size(), 3u);
}

TEST_F(ClientLoopTest, RefusedChannelRequestsWarnCloseOrEndTheProcessByTheirAction) {
    // Covers the three actions. CONFIRM_WARN just logs. CONFIRM_TTY is fatal when the user asked
    // for a terminal with yes or force, and a log line otherwise. CONFIRM_CLOSE is fatal for the
    // main session and closes the channel when it is another one.
    struct Row {
        const char* what;
        const char* request;
        int action;
        int requesttty;
        bool main_session;
        bool closes;
        const char* fatal;  // regex of the fatal message, or none
    } rows[] = {
        {"a warning only", "X11 forwarding", CONFIRM_WARN, REQUEST_TTY_AUTO, true, false, nullptr},
        {"a terminal refused with auto", "PTY allocation", CONFIRM_TTY, REQUEST_TTY_AUTO, true, false,
         nullptr},
        {"a command on another channel", "exec", CONFIRM_CLOSE, REQUEST_TTY_AUTO, false, true, nullptr},
        {"a shell of the main session", "shell", CONFIRM_CLOSE, REQUEST_TTY_AUTO, true, false,
         "shell request failed on channel [0-9]+"},
        {"a terminal asked for with yes", "PTY allocation", CONFIRM_TTY, REQUEST_TTY_YES, true, false,
         "PTY allocation request failed on channel [0-9]+"},
        {"a terminal forced", "PTY allocation", CONFIRM_TTY, REQUEST_TTY_FORCE, true, false,
         "PTY allocation request failed on channel"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        logs.clear();
        Session s = open_session();
        // With -1 no channel is the main session, which turns a refused exec from a fatal error
        // into the closing of that one channel.
        session_ident = row.main_session ? s.c->self : -1;
        options.requesttty = row.requesttty;
        client_expect_confirm(s.c->self, row.request, row.action);
        Body failure = Body().u32(static_cast<uint32_t>(s.c->self));
        if (row.fatal != nullptr) {
            EXPECT_EXIT(deliver(SSH2_MSG_CHANNEL_FAILURE, failure), ::testing::ExitedWithCode(255),
                        row.fatal);
            // The parent's record is still queued; a success consumes it.
            deliver(SSH2_MSG_CHANNEL_SUCCESS, failure);
        } else {
            deliver(SSH2_MSG_CHANNEL_FAILURE, failure);
            std::string line =
                std::string(row.request) + " request failed on channel " + std::to_string(s.c->self);
            EXPECT_TRUE(logged(line)) << line;
            // Compares both directions with the row's flag, so the rows that must not close are
            // checked too: their input and output have to be still open.
            EXPECT_EQ(s.c->istate != CHAN_INPUT_OPEN, row.closes);
            EXPECT_EQ(s.c->ostate != CHAN_OUTPUT_OPEN, row.closes);
        }
        // A new channel is opened for each row, so a half-closed one or a leftover confirmation
        // does not influence the next.
        channel_free(s.c);
        close(s.in.w);
        close(s.out.r);
        close(s.err.r);
    }

    // Success only logs; a record whose channel goes away first is released.
    Session s = open_session();
    client_expect_confirm(s.c->self, "shell", CONFIRM_CLOSE);
    deliver(SSH2_MSG_CHANNEL_SUCCESS, Body().u32(static_cast<uint32_t>(s.c->self)));
    EXPECT_TRUE(logged("shell request accepted on channel " + std::to_string(s.c->self)));
    client_expect_confirm(s.c->self, "exec", CONFIRM_CLOSE);
    channel_free(s.c);
    close(s.in.w);
    close(s.out.r);
    close(s.err.r);
}

// ---------------------------------------------------------------- session requests

struct Request {
    std::string name;
    uint8_t want_reply;
    Bytes rest;
};

// Picks the channel requests out of the frames and splits off the fields they share, checking that
// each is addressed to the server's number for the channel.
std::vector<Request> channel_requests(const std::vector<Frame>& frames, uint32_t remote_id) {
    std::vector<Request> out;
    for (const Frame& f : frames) {
        if (f.type != SSH2_MSG_CHANNEL_REQUEST) continue;
        Reader r(f.body);
        EXPECT_EQ(r.u32(), remote_id);
        Request q;
        q.name = r.str();
        q.want_reply = r.u8();
        // Keeps what follows the shared fields. For "exec" these take 13 bytes: 4 for the channel,
        // 4 + 4 for the name with its length, 1 for the flag; the command string starts there.
        q.rest.assign(f.body.begin() + static_cast<long>(r.off), f.body.end());
        out.push_back(q);
    }
    return out;
}

TEST_F(ClientLoopTest, SessionRequestsCarryTerminalEnvironmentAndCommandInOrder) {
    int master, slave;
    // Four different sizes, so that swapped fields would show. They are set on the terminal
    // itself, from where the set-up reads them through the slave's descriptor.
    struct winsize ws = {};
    ws.ws_row = 33;
    ws.ws_col = 111;
    ws.ws_xpixel = 640;
    ws.ws_ypixel = 480;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    struct termios tio;
    ASSERT_EQ(tcgetattr(slave, &tio), 0);

    Session s = open_session();
    // Allocated copies, because reset_options frees these entries with xfree in TearDown; a
    // literal here would break that.
    options.sendenv[options.num_sendenv++] = xstrdup("LC_*");
    options.sendenv[options.num_sendenv++] = xstrdup("LANG");
    // LANG matches by name and LC_ALL through the pattern LC_*. HOME matches nothing, NOEQUALS has
    // no value to send, and LANGUAGE merely begins with LANG, which is not enough.
    char e1[] = "LANG=C.UTF-8", e2[] = "HOME=/root", e3[] = "NOEQUALS", e4[] = "LC_ALL=de_DE",
         e5[] = "LANGUAGE=x";
    char* env[] = {e1, e2, e3, e4, e5, nullptr};
    ByteBuffer cmd;
    buffer_init(&cmd);
    buffer_append(&cmd, "uname -a", 8);
    client_session2_setup(s.c->self, 1, 0, "xterm-256color", &tio, slave, &cmd, env);

    std::vector<Request> req = channel_requests(sent(), static_cast<uint32_t>(s.c->remote_id));
    // One request for the terminal, two for the environment and one for the command. The order
    // matters to the server: terminal and variables must be in place before the command starts.
    ASSERT_EQ(req.size(), 4u);
    EXPECT_EQ(req[0].name, "pty-req");
    EXPECT_EQ(req[0].want_reply, 1);
    Reader pty(req[0].rest);
    EXPECT_EQ(pty.str(), "xterm-256color");
    // On the wire the columns come before the rows, the reverse of the order in struct winsize.
    EXPECT_EQ(pty.u32(), 111u) << "columns";
    EXPECT_EQ(pty.u32(), 33u) << "rows";
    EXPECT_EQ(pty.u32(), 640u);
    EXPECT_EQ(pty.u32(), 480u);
    std::string modes = pty.str();
    ASSERT_FALSE(modes.empty());
    EXPECT_EQ(modes.back(), '\0') << "the modes end with TTY_OP_END";
    EXPECT_GT(modes.size(), 10u) << "the given attributes are encoded";
    EXPECT_TRUE(pty.done());
    EXPECT_EQ(s.c->client_tty, 1);

    const std::pair<const char*, const char*> sent_env[] = {{"LANG", "C.UTF-8"}, {"LC_ALL", "de_DE"}};
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(req[1 + i].name, "env");
        // Variables are sent without asking for a reply, so one the server declines goes
        // unnoticed, while the terminal and the command are answered.
        EXPECT_EQ(req[1 + i].want_reply, 0);
        Reader r(req[1 + i].rest);
        EXPECT_EQ(r.str(), sent_env[i].first);
        EXPECT_EQ(r.str(), sent_env[i].second);
    }
    EXPECT_TRUE(logged("Ignored env HOME"));
    EXPECT_TRUE(logged("Ignored env LANGUAGE")) << "patterns match whole names";
    EXPECT_EQ(req[3].name, "exec");
    EXPECT_EQ(req[3].want_reply, 1);
    EXPECT_EQ(Reader(req[3].rest).str(), "uname -a");

    buffer_free(&cmd);
    close(master);
    close(slave);
    close(s.in.w);
    close(s.out.r);
    close(s.err.r);
}

TEST_F(ClientLoopTest, ShellSubsystemAndLongCommandsAreRequestedWhole) {
    // The type of request follows from the command and the flag: an empty command asks for a
    // shell, the flag turns the command into a subsystem name, and anything else is an exec.
    struct Row {
        const char* what;
        std::string command;
        int subsystem;
        const char* request;
    } rows[] = {
        {"no command", "", 0, "shell"},
        {"a subsystem", "sftp", 1, "subsystem"},
        {"a long command", std::string(2000, 'x') + "END", 0, "exec"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        logs.clear();
        Session s = open_session();
        ByteBuffer cmd;
        buffer_init(&cmd);
        buffer_append(&cmd, row.command.data(), static_cast<uint32_t>(row.command.size()));
        client_session2_setup(s.c->self, 0, row.subsystem, nullptr, nullptr, -1, &cmd, nullptr);
        std::vector<Request> req = channel_requests(sent(), static_cast<uint32_t>(s.c->remote_id));
        ASSERT_EQ(req.size(), 1u);
        EXPECT_EQ(req[0].name, row.request);
        EXPECT_EQ(req[0].want_reply, 1);
        Reader r(req[0].rest);
        // A shell request has no field of its own, so its body must already be at the end here;
        // the other two carry the command as one string.
        if (!row.command.empty()) {
            EXPECT_EQ(r.str(), row.command);
        }
        EXPECT_TRUE(r.done());
        EXPECT_EQ(s.c->client_tty, 0);
        // The long command has 2003 bytes with END at offset 2000, far behind the 900 that are
        // logged. The comparison above has shown that the request itself was not shortened.
        if (row.command.size() > 900) {
            EXPECT_TRUE(logged("Sending command: " + std::string(900, 'x')));
            EXPECT_FALSE(logged("END")) << "the debug line shows only 900 bytes";
        }
        buffer_free(&cmd);
        channel_free(s.c);
        close(s.in.w);
        close(s.out.r);
        close(s.err.r);
    }
    ByteBuffer cmd;
    buffer_init(&cmd);
    // No channel 9 exists, which is fatal. The exit happens in the child, so the parent still owns
    // cmd and releases it below.
    EXPECT_EXIT(client_session2_setup(9, 0, 0, nullptr, nullptr, -1, &cmd, nullptr),
                ::testing::ExitedWithCode(255), "client_session2_setup: channel 9: unknown channel");
    buffer_free(&cmd);
}

// ---------------------------------------------------------------- X11 data

TEST_F(ClientLoopTest, DisplayNamesOfLettersDigitsAndSeparatorsAreValid) {
    // The name ends up in an xauth command, so spaces, semicolons, backquotes and dollar signs
    // have to be refused. The empty name passes, which means that a result of 1 does not say a
    // display is set.
    struct Row {
        const char* display;
        int valid;
    } rows[] = {
        {":0", 1},
        {"localhost:10.0", 1},
        {"unix:0.1", 1},
        {"/tmp/.X11-unix/X0", 1},
        {"host_name-1:2", 1},
        {"host name:0", 0},
        {"a;rm -rf x:0", 0},
        {"$(id):0", 0},
        {"x`y`:0", 0},
        {"", 1},
    };
    for (const Row& row : rows) EXPECT_EQ(display_is_valid(row.display), row.valid) << row.display;
}

// Checks the form alone: the protocol name and 32 lower-case hex digits, that is 16 bytes. A real
// cookie can look the same, so the tests also check the log for the fallback warning.
bool is_fake_cookie(const std::string& proto, const std::string& data) {
    if (proto != "MIT-MAGIC-COOKIE-1" || data.size() != 32) return false;
    for (char ch : data)
        if (!isxdigit(static_cast<unsigned char>(ch)) || isupper(static_cast<unsigned char>(ch)))
            return false;
    return true;
}

TEST_F(ClientLoopTest, WithoutUsableXauthTheDataIsARandomFakeCookie) {
    std::string dir = tmpdir();
    // The script appends its arguments to this file when it runs, so a missing file at the end
    // proves that it was not started.
    std::string marker = dir + "/ran";
    std::string script = dir + "/xauth";
    {
        std::ofstream f(script);
        f << "#!/bin/sh\necho \"$@\" >> " << marker << "\n";
    }
    chmod(script.c_str(), 0755);
    struct Row {
        const char* what;
        std::string xauth;
        const char* display;
        const char* log;
    } rows[] = {
        {"no xauth program", dir + "/missing", ":0", "No xauth program."},
        {"none configured", "", ":0", "No xauth program."},
        {"an invalid display", script, "host;touch x:0",
         "DISPLAY 'host;touch x:0' invalid, falling back to fake xauth data"},
    };
    std::string first;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        logs.clear();
        char *proto, *data;
        // The empty string in the table stands for "not configured" and is passed on as a null
        // pointer. The third row gives a working script, so there the display name alone causes
        // the fallback.
        client_x11_get_proto(row.display, row.xauth.empty() ? nullptr : row.xauth.c_str(), 1, 1200, &proto,
                             &data);
        EXPECT_TRUE(is_fake_cookie(proto, data)) << proto << " " << data;
        EXPECT_TRUE(logged(row.log));
        EXPECT_TRUE(logged("Warning: No xauth data; using fake authentication data for X11 forwarding."));
        if (first.empty())
            first = data;
        else
            EXPECT_NE(first, data) << "every call makes a new cookie";
    }
    struct stat st;
    EXPECT_NE(stat(marker.c_str(), &st), 0) << "xauth never ran";
}

// Replaces xauth with a script that logs its calls, and checks both ways of getting data: trusted
// data is listed directly, untrusted data is first generated into a temporary file and then listed
// from it.
TEST_F(ClientLoopTest, XauthListsTrustedDataAndGeneratesUntrustedDataInAPrivateFile) {
    std::string dir = tmpdir();
    std::string argslog = dir + "/args";
    std::string script = dir + "/xauth";
    std::string tmp = dir + "/tmp";
    mkdir(tmp.c_str(), 0700);
    {
        // Records its arguments; "generate" fails when the file FAIL exists.
        std::ofstream f(script);
        // For a generate call the second argument is the file named after -f, which the script
        // creates before it exits. Calls without the word generate print one line in the form of
        // an xauth listing.
        f << "#!/bin/sh\necho \"$@\" >> " << argslog << "\n"
          << "case \"$*\" in *generate*) [ -e " << dir << "/FAIL ] && exit 1; touch \"$2\"; exit 0;; esac\n"
          << "echo \"myhost/unix:10  MIT-MAGIC-COOKIE-1  00112233445566778899aabbccddeeff\"\n";
    }
    chmod(script.c_str(), 0755);
    setenv("TMPDIR", tmp.c_str(), 1);
    // Deletes the log after reading it, so each use returns just the calls made since the previous
    // one.
    auto read_args = [&]() {
        std::ifstream f(argslog);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(f, line)) lines.push_back(line);
        unlink(argslog.c_str());
        return lines;
    };

    char *proto, *data;
    client_x11_get_proto("localhost:10.0", script.c_str(), 1, 1200, &proto, &data);
    EXPECT_STREQ(proto, "MIT-MAGIC-COOKIE-1");
    EXPECT_STREQ(data, "00112233445566778899aabbccddeeff");
    // A display on localhost is looked up under "unix:", the name xauth keeps for local displays,
    // so the argument differs from the DISPLAY value passed in.
    EXPECT_EQ(read_args(), std::vector<std::string>{"list unix:10.0"});
    EXPECT_EQ(x11_refuse_time, 0u) << "trusted data sets no refuse time";

    // The clock may tick during the call, so the time is taken on both sides. With before = 1000
    // and after = 1001, the refuse time must lie between 2201 and 2202, one second plus the
    // timeout of 1200 later.
    uint32_t before = static_cast<uint32_t>(time(nullptr));
    client_x11_get_proto(":3", script.c_str(), 0, 1200, &proto, &data);
    uint32_t after = static_cast<uint32_t>(time(nullptr));
    EXPECT_STREQ(data, "00112233445566778899aabbccddeeff");
    std::vector<std::string> args = read_args();
    ASSERT_EQ(args.size(), 2u);
    // Splits the logged line into -f, the file name and the remainder. The remainder keeps its
    // leading space, which the expected text below has too.
    std::istringstream gen(args[0]);
    std::string f_opt, file, rest;
    gen >> f_opt >> file;
    std::getline(gen, rest);
    EXPECT_EQ(f_opt, "-f");
    // rfind with position 0 tests for a prefix. The random part of the name cannot be predicted,
    // just the directory it has to lie in.
    EXPECT_EQ(file.rfind(tmp + "/", 0), 0u) << "the file lies in a new directory below TMPDIR: " << file;
    EXPECT_EQ(rest, " generate :3 MIT-MAGIC-COOKIE-1 untrusted timeout 1200");
    EXPECT_EQ(args[1], "-f " + file + " list :3");
    EXPECT_GE(x11_refuse_time, before + 1 + 1200);
    EXPECT_LE(x11_refuse_time, after + 1 + 1200);
    struct stat st;
    EXPECT_NE(stat(file.c_str(), &st), 0) << "the file and its directory are removed";
    EXPECT_NE(stat(file.substr(0, file.rfind('/')).c_str(), &st), 0);

    // A failed generation falls back to fake data; the refuse time stays.
    uint32_t refuse = x11_refuse_time;
    // The temporary stream is closed at the end of the statement, so the file exists before the
    // script looks for it.
    std::ofstream(dir + "/FAIL").put('x');
    logs.clear();
    // A timeout of 5 instead of 1200 makes an unwanted update visible: it would give a refuse time
    // far earlier than the stored one.
    client_x11_get_proto(":3", script.c_str(), 0, 5, &proto, &data);
    EXPECT_TRUE(logged("Warning: untrusted X11 forwarding setup failed: xauth key data not generated"));
    EXPECT_TRUE(is_fake_cookie(proto, data));
    EXPECT_EQ(read_args().size(), 1u) << "nothing is listed after a failed generation";
    EXPECT_EQ(x11_refuse_time, refuse);
    unsetenv("TMPDIR");
}

TEST_F(ClientLoopTest, TunnelsCannotBeOpenedOnThisPlatform) {
    // Mode "no" counts as success without doing anything, so callers need no check of their own; a
    // real mode fails before any message is sent.
    EXPECT_EQ(client_request_tun_fwd(SSH_TUNMODE_NO, 0, 0), 0);
    EXPECT_EQ(client_request_tun_fwd(SSH_TUNMODE_POINTOPOINT, 0, 1), -1);
    EXPECT_TRUE(logged("Tunnel device open failed."));
    EXPECT_TRUE(sent().empty());
}

// ---------------------------------------------------------------- escapes

TEST_F(ClientLoopTest, EscapesAreSeenOnlyAtTheStartOfALine) {
    // The bytes for the server are expected in the channel's input buffer, the echo for the user
    // in its extended buffer.
    struct Row {
        const char* what;
        std::vector<std::string> chunks;  // fed one call each
        std::string to_server;
        std::string to_user;
        // Result of the last chunk: the number of bytes put into the input buffer, or -1 to end
        // the session. For "~~x" it is 2, since the doubled escape shrinks to one.
        int last_result;
        bool quits;
    } rows[] = {
        {"~. first ends the session", {"~."}, "", "~.\r\n", -1, true},
        {"~. after other bytes is data", {"ab~."}, "ab~.", "", 4, false},
        {"~. after a newline", {"ls\n~."}, "ls\n", "~.\r\n", -1, true},
        {"~. after a carriage return, split", {"x\r~", "."}, "x\r", "~.\r\n", -1, true},
        {"a doubled escape sends one", {"~~x"}, "~x", "", 2, false},
        {"an unknown command sends both", {"~z"}, "~z", "", 2, false},
        {"another escape character", {"%.", "~."}, "~.", "%.\r\n", 2, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Session s = open_session();
        int esc = row.what == std::string("another escape character") ? '%' : '~';
        channel_register_filter(s.c->self, client_simple_escape_filter, nullptr, client_filter_cleanup,
                                client_new_escape_filter_ctx(esc));
        // The filter remembers between calls whether the previous byte ended a line. A session
        // begins as if after a newline, which is why "~." works as the very first input.
        last_was_cr = 1;
        quit_pending = 0;
        int result = 0;
        bool quit_seen = false;
        for (const std::string& chunk : row.chunks) {
            std::string copy = chunk;
            result = client_simple_escape_filter(s.c, copy.data(), static_cast<int>(copy.size()));
            // Collects the flag over the chunks and clears it after each. The row with '%' needs
            // this: its first chunk quits, and the second, with an ordinary "~.", must then pass
            // as 2 bytes of data.
            if (quit_pending) quit_seen = true;
            quit_pending = 0;
        }
        EXPECT_EQ(std::string(static_cast<char*>(buffer_ptr(&s.c->input)), buffer_len(&s.c->input)),
                  row.to_server);
        EXPECT_EQ(std::string(static_cast<char*>(buffer_ptr(&s.c->extended)), buffer_len(&s.c->extended)),
                  row.to_user);
        EXPECT_EQ(result, row.last_result);
        EXPECT_EQ(quit_seen, row.quits);
        channel_free(s.c);
        close(s.in.w);
        close(s.out.r);
        close(s.err.r);
    }

    // Only channels whose standard error is written locally are filtered.
    Session s = open_session();
    s.c->extended_usage = CHANNEL_EXT_IGNORE;
    EscapeFilterContext* ctx = client_new_escape_filter_ctx('~');
    channel_register_filter(s.c->self, client_simple_escape_filter, nullptr, client_filter_cleanup, ctx);
    char data[] = "~.";
    // The result 0 together with an empty input buffer means the bytes were dropped: neither
    // treated as a command nor passed on.
    EXPECT_EQ(client_simple_escape_filter(s.c, data, 2), 0);
    EXPECT_EQ(buffer_len(&s.c->input), 0u);
    EXPECT_EQ(quit_pending, 0);
    channel_free(s.c);
    close(s.in.w);
    close(s.out.r);
    close(s.err.r);
}

// ---------------------------------------------------------------- the loop

TEST_F(ClientLoopTest, ASessionRunsToItsExitStatusAndTheClientSaysGoodbye) {
    // Runs a complete session. The input is written and its pipe closed before the loop starts, so
    // the loop finds the text followed by the end of the file.
    Session s = open_session();
    const std::string input = "typed input\n";
    write_all(s.in.w, input);
    close(s.in.w);
    // Both numbers are copied now because the loop frees the channel when it is closed, after
    // which s.c must not be used. The server addresses our_id; the client's frames carry the other
    // one.
    uint32_t our_id = static_cast<uint32_t>(s.c->self);
    int remote = s.c->remote_id;

    ServerThread server(&peer);
    std::string server_got;
    Frame goodbye;
    server.start([&](ServerThread& t) {
        t.send(SSH2_MSG_CHANNEL_DATA, Body().u32(our_id).str("remote output"));
        // The 1 is the extended data type for standard error, which takes this text to the third
        // pipe instead of the second.
        t.send(SSH2_MSG_CHANNEL_EXTENDED_DATA, Body().u32(our_id).u32(1).str("remote error"));
        Frame f;
        // The input may arrive split over several data messages, so the pieces are joined until
        // the full length is there. The loop also ends if the client stops sending.
        while (server_got.size() < input.size() && t.next(&f))
            if (f.type == SSH2_MSG_CHANNEL_DATA) {
                Reader r(f.body);
                r.u32();
                server_got += r.str();
            }
        t.until(SSH2_MSG_CHANNEL_EOF, &f);
        // The exit status has to precede the close, because it is accepted for a channel that
        // still exists and the loop ends once the session is gone.
        t.send(SSH2_MSG_CHANNEL_REQUEST, Body().u32(our_id).str("exit-status").u8(0).u32(7));
        t.send(SSH2_MSG_CHANNEL_EOF, Body().u32(our_id));
        t.send(SSH2_MSG_CHANNEL_CLOSE, Body().u32(our_id));
        t.until(SSH2_MSG_DISCONNECT, &goodbye);
    });
    int status = client_loop(0, SSH_ESCAPECHAR_NONE, s.c->self);
    // The thread writes server_got, goodbye and received, so these may be read only after it has
    // finished.
    server.join();

    EXPECT_EQ(status, 7);
    EXPECT_EQ(server_got, input);
    EXPECT_EQ(read_now(s.out.r), "remote output");
    EXPECT_EQ(read_now(s.err.r), "remote error");
    bool closed = false;
    for (const Frame& f : server.received)
        if (f.type == SSH2_MSG_CHANNEL_CLOSE && Reader(f.body).u32() == static_cast<uint32_t>(remote))
            closed = true;
    EXPECT_TRUE(closed) << "the client closes its side of the session";
    ASSERT_EQ(goodbye.type, SSH2_MSG_DISCONNECT);
    Reader r(goodbye.body);
    EXPECT_EQ(r.u32(), SSH2_DISCONNECT_BY_APPLICATION);
    EXPECT_EQ(r.str(), "disconnected by user");
    EXPECT_EQ(r.str(), "");
    EXPECT_TRUE(logged("Transferred: sent "));
    EXPECT_TRUE(logged("Exit status 7"));
    EXPECT_EQ(session_closed, 1);
    close(s.out.r);
    close(s.err.r);
}

TEST_F(ClientLoopTest, AServerThatHangsUpIsReportedWithTheHostName) {
    Session s = open_session();
    ServerThread server(&peer);
    // Gives the client up to 200 ms to send something, then shuts the connection down in both
    // directions without a disconnect message, as a crashed server would.
    server.start([&](ServerThread& t) {
        Frame f;
        t.next(&f, 200);
        shutdown(peer.fd, SHUT_RDWR);
    });
    std::string err;
    int status;
    {
        // Holds descriptor 2 just around the loop. restore() puts it back before the checks, so
        // that messages about failures reach the real standard error.
        StderrCapture capture;
        status = client_loop(0, SSH_ESCAPECHAR_NONE, s.c->self);
        err = capture.restore();
    }
    server.join();
    // No exit status ever arrived, so the fixture's initial -1 is what the loop returns.
    EXPECT_EQ(status, -1);
    EXPECT_NE(err.find("Connection to testhost closed by remote host.\r\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Connection to testhost closed.\r\n"), std::string::npos)
        << "only a session with a terminal";
    close(s.in.w);
    close(s.out.r);
    close(s.err.r);
}

// Sends a termination signal to the loop once its first keep-alive probe
// shows it is waiting.
void signal_after_first_probe(ServerThread* server, int sig) {
    // Takes sig by value, since the thread outlives this function. ServerThread blocks signals in
    // its own thread, so the kill is delivered to the thread that runs the loop. Reading on until
    // the disconnect keeps the connection open while the client shuts down.
    server->start([sig](ServerThread& t) {
        Frame f;
        t.until(SSH2_MSG_GLOBAL_REQUEST, &f);
        kill(getpid(), sig);
        t.until(SSH2_MSG_DISCONNECT, &f);
    });
}

TEST_F(ClientLoopTest, SigtermEndsAForwardingOnlyClientWithStatusZero) {
    // No session and no shell, as for a client that just forwards ports. The interval of one
    // second makes the loop send the probe that the server thread waits for.
    no_shell_flag = 1;
    options.serveraliveinterval = 1;
    ServerThread server(&peer);
    signal_after_first_probe(&server, SIGTERM);
    EXPECT_EQ(client_loop(0, SSH_ESCAPECHAR_NONE, -1), 0);
    server.join();
    ASSERT_FALSE(server.received.empty());
    EXPECT_EQ(server.received.back().type, SSH2_MSG_DISCONNECT);
}

TEST_F(ClientLoopTest, OtherTerminationSignalsKillTheClient) {
    // These cases start a thread inside the death test. The "threadsafe" style runs the child from
    // a newly started test program instead of continuing in a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        int sig;
        // SIGTERM appears here with 0 to contrast with the test above: the quiet end with status 0
        // needs both that signal and a client without a shell.
        int no_shell;
    } rows[] = {{SIGHUP, 1}, {SIGINT, 0}, {SIGQUIT, 1}, {SIGTERM, 0}};
    for (const Row& row : rows) {
        EXPECT_EXIT(
            {
                no_shell_flag = row.no_shell;
                options.serveraliveinterval = 1;
                ServerThread server(&peer);
                signal_after_first_probe(&server, row.sig);
                client_loop(0, SSH_ESCAPECHAR_NONE, -1);
            },
            ::testing::ExitedWithCode(255), "Killed by signal " + std::to_string(row.sig) + "\\.");
    }
}

TEST_F(ClientLoopTest, AnsweredKeepAliveProbesKeepTheClient) {
    options.serveraliveinterval = 1;
    // With a limit of 1, a probe left unanswered would soon end the client, so reaching three
    // probes shows that the replies are counted.
    options.serveralivecountmax = 1;
    Session s = open_session();
    uint32_t our_id = static_cast<uint32_t>(s.c->self);
    ServerThread server(&peer);
    int probes = 0;
    server.start([&](ServerThread& t) {
        Frame f;
        // Answers with a failure, which is as good as a success here: any reply proves the server
        // is alive. Other frames, such as the end of the input, are skipped.
        while (probes < 3 && t.next(&f)) {
            if (f.type != SSH2_MSG_GLOBAL_REQUEST) continue;
            Reader r(f.body);
            if (r.str() != "keepalive" VELK_AT || r.u8() != 1) continue;
            probes++;
            t.send(SSH2_MSG_REQUEST_FAILURE, Body());
        }
        t.send(SSH2_MSG_CHANNEL_REQUEST, Body().u32(our_id).str("exit-status").u8(0).u32(3));
        t.send(SSH2_MSG_CHANNEL_CLOSE, Body().u32(our_id));
        t.until(SSH2_MSG_DISCONNECT, &f);
    });
    close(s.in.w);
    // This 3 comes from the exit-status request and merely happens to equal the number of probes.
    EXPECT_EQ(client_loop(0, SSH_ESCAPECHAR_NONE, s.c->self), 3);
    server.join();
    EXPECT_EQ(probes, 3) << "three timeouts in a row with count 1: each answer resets the count";
    close(s.out.r);
    close(s.err.r);
}

TEST_F(ClientLoopTest, UnansweredKeepAliveProbesEndTheClient) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No server thread is started, so the probes stay unanswered. The loop has neither a session
    // nor a shell, which leaves the timeout as what ends it.
    EXPECT_EXIT(
        {
            options.serveraliveinterval = 1;
            options.serveralivecountmax = 1;
            no_shell_flag = 1;
            client_loop(0, SSH_ESCAPECHAR_NONE, -1);
        },
        ::testing::ExitedWithCode(255), "Timeout, server testhost not responding\\.");
}

}  // namespace
}  // namespace velk
