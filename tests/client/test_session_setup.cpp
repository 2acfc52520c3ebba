/*
 * Exercises the client's session start-up: port, tunnel and stdio forwardings, the opening of the
 * session channel, local commands and raw terminal mode. A test sets global options and flags,
 * calls the function under test, then compares the frames it sent and the lines it logged with
 * what is expected; server replies are injected with deliver() or come from a ServerThread.
 * Options, flags, the command buffer and descriptor 0 belong to the whole process, so what one
 * test changes must be put back before the next. Calls that end the process run in EXPECT_EXIT
 * children, whose changes do not reach the parent.
 */
#include "client/session_setup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/sshtty.h"
#include "support/config.h"
#include "tests/client/clientloop_fixture.h"

namespace velk {
namespace {

using chantest::read_now;
using clienttest::Body;
using clienttest::Reader;
using clienttest::ServerThread;
using testpeer::Frame;

// Adds to the client fixture the globals that session set-up reads, and helpers that build
// forwards and turn sent frames into short labels.
class SessionSetupTest : public clienttest::ClientFixture {
protected:
    void SetUp() override {
        clienttest::ClientFixture::SetUp();
        // The counter is global and a test below expects an exact total of 2, so it has to start
        // from zero each time.
        remote_forward_confirms_received = 0;
        stdio_forward_host = nullptr;
        // Pairs with buffer_free in TearDown. set_command() clears and appends, so it relies on
        // the buffer being initialised here.
        buffer_init(&command);
    }

    void TearDown() override {
        buffer_free(&command);
        stdio_forward_host = nullptr;
        // Done here and not in the X11 test, so that DISPLAY is removed even when an assertion
        // leaves that test early.
        unsetenv("DISPLAY");
        clienttest::ClientFixture::TearDown();
    }

    // A listener on 127.0.0.1 and its port.
    int tcp_listener(int* port) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
        EXPECT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)), 0);
        EXPECT_EQ(listen(s, 4), 0);
        socklen_t len = sizeof(sin);
        // The port was zero at bind, so the kernel chose one. getsockname is how the number is
        // learned, and two listeners open together get different ports.
        getsockname(s, reinterpret_cast<struct sockaddr*>(&sin), &len);
        *port = ntohs(sin.sin_port);
        return s;
    }

    // Parses a forward written as on the command line and adds it to the global options. A failed
    // ASSERT returns only from this helper, not from the test that called it.
    static void add_forward(const std::string& spec, bool remote) {
        ForwardSpec fwd;
        ASSERT_NE(parse_forward(&fwd, spec.c_str(), 0, remote ? 1 : 0), 0) << spec;
        if (remote)
            add_remote_forward(&options, &fwd);
        else
            add_local_forward(&options, &fwd);
        // The parsed names are still this helper's to release after the add. A spec such as
        // 8080:localhost:80 gives no listen address, hence the null checks.
        if (fwd.listen_host != nullptr) xfree(fwd.listen_host);
        if (fwd.connect_host != nullptr) xfree(fwd.connect_host);
    }

    static void set_command(const std::string& text) {
        // Clearing first makes a second call replace the command instead of extending it. The
        // length leaves out the terminating NUL.
        buffer_clear(&command);
        buffer_append(&command, text.data(), static_cast<uint32_t>(text.size()));
    }

    // Labels frames in the order they were sent, so that a whole exchange can be compared with a
    // list. A global request becomes "global " and its name, a channel open "open " and its type,
    // and a channel request its bare name; frames of other types are dropped.
    std::vector<std::string> request_names(const std::vector<Frame>& frames) {
        std::vector<std::string> names;
        for (const Frame& f : frames) {
            Reader r(f.body);
            if (f.type == SSH2_MSG_CHANNEL_REQUEST) {
                // A channel request begins with the recipient's channel number, which must be
                // consumed before the name can be read.
                r.u32();
                names.push_back(r.str());
            } else if (f.type == SSH2_MSG_GLOBAL_REQUEST) {
                names.push_back("global " + r.str());
            } else if (f.type == SSH2_MSG_CHANNEL_OPEN) {
                names.push_back("open " + r.str());
            }
        }
        return names;
    }
};

// Descriptor 0 replaced for the life of the object.
class StdinReplaced {
public:
    explicit StdinReplaced(int fd) {
        // The old descriptor 0 has to be duplicated before dup2 overwrites it, or there would be
        // nothing to go back to. The caller keeps ownership of fd and closes it itself.
        saved_ = dup(STDIN_FILENO);
        dup2(fd, STDIN_FILENO);
    }
    ~StdinReplaced() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

// ---------------------------------------------------------------- forwardings

TEST_F(SessionSetupTest, LocalForwardsThatCannotListenAreErrorsOrFatalByExitOnForwardFailure) {
    int busy_port, free_port;
    int busy = tcp_listener(&busy_port);
    // Binding and closing a probe yields a port that was free a moment ago. The busy listener
    // stays open through the loop, so a second bind to its port fails.
    int probe = tcp_listener(&free_port);
    close(probe);
    struct Row {
        const char* what;
        std::vector<int> ports;
        int exit_on_failure;
        bool error;
        bool fatal;
    } rows[] = {
        {"the only forward fails", {busy_port}, 0, true, false},
        {"one of two fails", {free_port, busy_port}, 0, false, false},
        {"one of two fails, exit on failure", {free_port, busy_port}, 1, false, true},
        {"all listen", {free_port}, 1, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        logs.clear();
        // Drops the forwards of the previous row, which would otherwise be requested again along
        // with the new ones.
        reset_options(&options);
        fill_default_options(&options);
        options.exitonforwardfailure = row.exit_on_failure;
        for (int p : row.ports) add_forward("127.0.0.1:" + std::to_string(p) + ":target.example:80", false);
        // The fatal row opens its listener on free_port in the child only, so the parent can still
        // use that port in the last row.
        if (row.fatal) {
            EXPECT_EXIT(start_forwardings(), ::testing::ExitedWithCode(255),
                        "Could not request local forwarding\\.");
        } else {
            start_forwardings();
            // Without exit on failure, one working listener is enough: the error is expected for
            // the busy port alone, but not for the free and busy pair.
            EXPECT_EQ(logged("Could not request local forwarding."), row.error);
            // This line is expected even when the first port is busy, so it announces the request
            // and does not prove that a listener exists.
            EXPECT_TRUE(logged("Local connections to 127.0.0.1:" + std::to_string(row.ports[0]) +
                               " forwarded to remote address target.example:80"));
        }
        // Closes the row's listeners, because free_port is bound again by a later row.
        channel_stop_listening();
    }
    close(busy);
}

TEST_F(SessionSetupTest, RemoteForwardsAreRequestedAndTheirRepliesHandledInOrder) {
    int target_port;
    int target = tcp_listener(&target_port);
    // Listen port 0 asks the server to choose a port, while the second forward names 8080. The two
    // cases differ in what a success reply must carry.
    add_forward("0:127.0.0.1:" + std::to_string(target_port), true);
    add_forward("*:8080:10.0.0.1:80", true);
    start_forwardings();
    EXPECT_TRUE(logged("Remote connections from LOCALHOST:0 forwarded to local address 127.0.0.1:" +
                       std::to_string(target_port)));
    EXPECT_TRUE(logged("Remote connections from *:8080 forwarded to local address 10.0.0.1:80"));
    std::vector<Frame> frames = sent();
    ASSERT_EQ(frames.size(), 2u);
    // A spec without a bind address is logged as LOCALHOST but sent as localhost, so the wire form
    // is checked apart from the log.
    const std::pair<const char*, uint32_t> binds[] = {{"localhost", 0}, {"", 8080}};
    for (int i = 0; i < 2; i++) {
        Reader r(frames[i].body);
        EXPECT_EQ(r.str(), "tcpip-forward");
        EXPECT_EQ(r.u8(), 1) << "want reply";
        EXPECT_EQ(r.str(), binds[i].first);
        EXPECT_EQ(r.u32(), binds[i].second);
    }

    // Replies to global requests carry no identifier and are matched by order alone. This success
    // therefore belongs to the port 0 forward and brings its port, and the failure after it
    // belongs to 8080.
    deliver(SSH2_MSG_REQUEST_SUCCESS, Body().u32(4321));
    EXPECT_EQ(options.remoteforward[0].allocated_port, 4321);
    EXPECT_TRUE(logged("Allocated port 4321 for remote forward to 127.0.0.1:" + std::to_string(target_port)));
    // One of two replies has arrived. The closing message waits for the second, and a refusal
    // counts as a reply too.
    EXPECT_FALSE(logged("All remote forwarding requests processed"));
    deliver(SSH2_MSG_REQUEST_FAILURE, Body());
    EXPECT_TRUE(logged("Warning: remote port forwarding failed for listen port 8080"));
    EXPECT_TRUE(logged("All remote forwarding requests processed"));
    EXPECT_EQ(remote_forward_confirms_received, 2);

    // The allocated port now leads to the forward's target.
    deliver(SSH2_MSG_CHANNEL_OPEN, Body()
                                       .str("forwarded-tcpip")
                                       .u32(5)
                                       .u32(65536)
                                       .u32(16384)
                                       .str("localhost")
                                       .u32(4321)
                                       .str("192.0.2.1")
                                       .u32(1234));
    // The open names port 4321, not the 0 of the spec, so it is recognised only if the success
    // reply updated the record of allowed ports.
    EXPECT_FALSE(logged("unknown listen_port"));
    // The listener blocks, so this returns once the client has connected to the target and would
    // wait forever if it had not.
    int accepted = accept(target, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    close(accepted);
    close(target);
}

TEST_F(SessionSetupTest, RefusedRemoteForwardsEndTheClientWithExitOnForwardFailure) {
    options.exitonforwardfailure = 1;
    add_forward("8080:localhost:80", true);
    start_forwardings();
    sent();
    EXPECT_EXIT(deliver(SSH2_MSG_REQUEST_FAILURE, Body()), ::testing::ExitedWithCode(255),
                "Error: remote port forwarding failed for listen port 8080");

    // A refused port 0 forward removes its record. (The parent's reply entry
    // is still queued: it takes a reply while the forward still exists.)
    options.exitonforwardfailure = 0;
    drain_global_confirms();
    reset_options(&options);
    fill_default_options(&options);
    add_forward("0:localhost:80", true);
    remote_forward_confirms_received = 0;
    start_forwardings();
    deliver(SSH2_MSG_REQUEST_FAILURE, Body());
    EXPECT_TRUE(logged("Warning: remote port forwarding failed for listen port 0"));
    EXPECT_TRUE(logged("Removing allowed port"));
}

TEST_F(SessionSetupTest, TunnelsFailHereAndEndTheClientWithExitOnForwardFailure) {
    options.tunnel = SSH_TUNMODE_POINTOPOINT;
    start_forwardings();
    EXPECT_TRUE(logged("Could not request tunnel forwarding."));
    // The call above met the same failure and returned; with this option set it ends the process,
    // so it has to run in a child.
    options.exitonforwardfailure = 1;
    EXPECT_EXIT(start_forwardings(), ::testing::ExitedWithCode(255),
                "Could not request tunnel forwarding\\.");
}

// ---------------------------------------------------------------- the session channel

TEST_F(SessionSetupTest, SessionChannelSizesHalveWithATerminalAndStdinCanBeNull) {
    struct stat devnull;
    ASSERT_EQ(stat("/dev/null", &devnull), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // With a pipe as descriptor 0, the check for /dev/null below cannot succeed by chance when the
    // tests themselves are run with input from /dev/null.
    StdinReplaced replaced(p[0]);
    struct Row {
        int tty;
        int null_stdin;
        int no_shell;
        uint32_t window;
        uint32_t maxpacket;
    } rows[] = {
        {0, 0, 0, 2097152, 32768},
        {1, 0, 0, 1048576, 16384},
        {0, 1, 1, 2097152, 32768},
    };
    for (const Row& row : rows) {
        // Packs the three flags into one number as bits: tty alone gives 4, null stdin with no
        // shell gives 3.
        SCOPED_TRACE(row.tty * 4 + row.null_stdin * 2 + row.no_shell);
        tty_flag = row.tty;
        stdin_null_flag = row.null_stdin;
        no_shell_flag = row.no_shell;
        int id = velk_session2_open();
        ChannelRecord* c = channel_by_id(id);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->type, VELK_CHANNEL_OPENING);
        EXPECT_EQ(c->extended_usage, CHANNEL_EXT_WRITE);
        // A terminal halves both values, 2097152 to 1048576 and 32768 to 16384, so the window is
        // 64 full packets either way.
        EXPECT_EQ(c->local_window_max, row.window);
        EXPECT_EQ(c->local_maxpacket, row.maxpacket);
        // The callback sends the session's requests once the open is confirmed. Without a shell
        // none is registered.
        EXPECT_EQ(c->open_confirm != nullptr, !row.no_shell);
        struct stat st;
        ASSERT_EQ(fstat(c->rfd, &st), 0);
        // Comparing device numbers recognises /dev/null through any descriptor. st_rdev has a
        // meaning only for device files, hence the S_ISCHR test.
        EXPECT_EQ(st.st_rdev == devnull.st_rdev && S_ISCHR(st.st_mode), row.null_stdin == 1);
        std::vector<Frame> frames = sent();
        ASSERT_EQ(frames.size(), 1u);
        Reader r(frames[0].body);
        EXPECT_EQ(r.str(), "session");
        EXPECT_EQ(r.u32(), static_cast<uint32_t>(id));
        EXPECT_EQ(r.u32(), row.window);
        EXPECT_EQ(r.u32(), row.maxpacket);
        channel_free(c);
    }
    tty_flag = stdin_null_flag = no_shell_flag = 0;
    // Descriptor 0 is a duplicate of p[0], so closing the pipe here is independent of it; the
    // original returns when replaced goes out of scope.
    close(p[0]);
    close(p[1]);
}

TEST_F(SessionSetupTest, OpenConfirmationSendsX11ThenTheCommandAndDropsAnAbsentAgent) {
    // The 3 after the dot is the screen number, which must turn up as the last field of the X11
    // request.
    setenv("DISPLAY", "localhost:12.3", 1);
    options.forwardx11 = 1;
    options.forwardagent = 1;
    if (options.xauthlocation != nullptr) xfree(options.xauthlocation);
    // With an xauth program that cannot run there is no real cookie to read, yet the request must
    // still carry one: 32 hex digits, that is 16 bytes.
    options.xauthlocation = xstrdup("/nonexistent/xauth");
    set_command("echo hi");
    int id = velk_session2_open();
    // Takes the channel open out of the way, so that the next sent() holds only what the
    // confirmation set off.
    sent();
    deliver(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION,
            Body().u32(static_cast<uint32_t>(id)).u32(500).u32(1 << 20).u32(32768));
    std::vector<Frame> frames = sent();
    EXPECT_EQ(request_names(frames), (std::vector<std::string>{"x11-req", "exec"}));
    EXPECT_EQ(options.forwardagent, 0) << "no agent is reachable";
    Reader r(frames[0].body);
    // Requests are addressed with the peer's channel number, the 500 from the confirmation.
    // Messages to the client carry the local id instead.
    EXPECT_EQ(r.u32(), 500u);
    r.str();
    EXPECT_EQ(r.u8(), 1) << "want reply";
    EXPECT_EQ(r.u8(), 0) << "single connection";
    EXPECT_EQ(r.str(), "MIT-MAGIC-COOKIE-1");
    EXPECT_EQ(r.str().size(), 32u);
    EXPECT_EQ(r.u32(), 3u) << "screen of the display";
    EXPECT_TRUE(logged("Requesting X11 forwarding with authentication spoofing."));

    // A refused X11 request only warns.
    deliver(SSH2_MSG_CHANNEL_FAILURE, Body().u32(static_cast<uint32_t>(id)));
    EXPECT_TRUE(logged("X11 forwarding request failed on channel " + std::to_string(id)));
    EXPECT_NE(channel_by_id(id), nullptr);
}

TEST_F(SessionSetupTest, AStdioForwardOpensDirectTcpipAndEndsTheProcessWhenItCloses) {
    // Static storage, because stdio_forward_host keeps the pointer after the call. TearDown only
    // sets it to null and does not free it.
    static char target[] = "target.example";
    stdio_forward_host = target;
    stdio_forward_port = 25;
    velk_init_stdio_forwarding();
    std::vector<Frame> frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    Reader r(frames[0].body);
    EXPECT_EQ(r.str(), "direct-tcpip");
    uint32_t id = r.u32();
    // Skips the window and the packet size, which stand between the channel number and the target.
    r.u32();
    r.u32();
    EXPECT_EQ(r.str(), "target.example");
    EXPECT_EQ(r.u32(), 25u);
    // Even a refused open ends the process with status 0, not 255, so the child has to go through
    // both the failure message and a pass of the loop.
    EXPECT_EXIT(
        {
            deliver(SSH2_MSG_CHANNEL_OPEN_FAILURE, Body().u32(id).u32(2).str("no").str(""));
            pass();
        },
        ::testing::ExitedWithCode(0), "");
    // The channel was closed in the child only; the parent still holds it and has to release it
    // before going on.
    channel_free_all();
    channel_restore_stdio_fwd_flags();

    compat20 = 0;
    EXPECT_EXIT(velk_init_stdio_forwarding(), ::testing::ExitedWithCode(255),
                "stdio forwarding require Protocol 2");
    compat20 = 1;
}

TEST_F(SessionSetupTest, ForwardingOnlyClientsOpenNoSessionUnlessThePeerNeedsOne) {
    struct Row {
        const char* what;
        uint32_t datafellows;
        int controlmaster;
        std::vector<std::string> requests;
    } rows[] = {
        {"a current peer",
         VELK_PEER_CURRENT,
         SSHCTL_MASTER_NO,
         {"global no-more-sessions" VELK_AT, "global keepalive" VELK_AT}},
        {"a peer that needs a session",
         VELK_BUG_NEEDS_SESSION,
         SSHCTL_MASTER_NO,
         {"open session", "global keepalive" VELK_AT}},
        {"a current peer with a master", VELK_PEER_CURRENT, SSHCTL_MASTER_AUTO, {"global keepalive" VELK_AT}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        datafellows = row.datafellows;
        options.controlmaster = row.controlmaster;
        // Makes the client send a keepalive after a second of silence, which the server thread
        // uses as the sign that the client loop is running.
        options.serveraliveinterval = 1;
        options.useroaming = 0;  // the key exchange clears it: this peer offers no resuming
        no_shell_flag = 1;
        ServerThread server(&peer);
        server.start([](ServerThread& t) {
            Frame f;
            while (t.until(SSH2_MSG_GLOBAL_REQUEST, &f))
                if (Reader(f.body).str() == "keepalive" VELK_AT) break;
            // The signal goes to the whole test process, so it must wait until the client handles
            // it. Sent before that, it would kill the test program.
            kill(getpid(), SIGTERM);
            t.until(SSH2_MSG_DISCONNECT, &f);
        });
        EXPECT_EQ(run_session_v2(), 0);
        server.join();
        std::vector<std::string> names = request_names(server.received);
        EXPECT_EQ(names, row.requests);
        if (!server.received.empty() && server.received.front().type == SSH2_MSG_GLOBAL_REQUEST) {
            Reader r(server.received.front().body);
            r.str();
            // The row with a master also begins with a global request, the keepalive, so the name
            // decides whether the reply flag is checked.
            if (row.requests.size() > 1 && row.requests[0].rfind("global no-more", 0) == 0) {
                EXPECT_EQ(r.u8(), 0) << "no-more-sessions wants no reply";
            }
        }
        // The callback answers no request, so entries waiting for a reply could otherwise take one
        // meant for the next row.
        drain_global_confirms();
    }
    datafellows = 0;
    no_shell_flag = 0;
}

// ---------------------------------------------------------------- local commands

TEST_F(SessionSetupTest, LocalCommandsRunThroughTheShellOnlyWhenPermitted) {
    char dir[] = "/tmp/velk-localcmd-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The file shows whether the command ran, independently of the status: status 1 can mean
    // refused, killed or not started.
    std::string marker = std::string(dir) + "/ran";
    struct Row {
        const char* what;
        int permit;
        std::string command;
        const char* shell;  // SHELL, or none to unset it
        int status;
        bool runs;
    } rows[] = {
        {"not permitted", 0, "touch " + marker, "/bin/sh", 1, false},
        {"an empty command", 1, "", "/bin/sh", 1, false},
        {"its exit status", 1, "touch " + marker + "; exit 3", "/bin/sh", 3, true},
        {"without SHELL", 1, "touch " + marker, nullptr, 0, true},
        {"killed by a signal", 1, "touch " + marker + "; kill -TERM $$", "", 1, true},
        {"a shell that cannot run", 1, "touch " + marker, "/nonexistent/shell", 1, false},
    };
    const char* saved_shell = getenv("SHELL");
    // setenv may invalidate the pointer from getenv, so the text is copied now. Later the pointer
    // serves only to tell whether SHELL was set.
    std::string saved = saved_shell != nullptr ? saved_shell : "";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A file left by an earlier row would make a command look as if it had run.
        unlink(marker.c_str());
        options.permitlocalcommand = row.permit;
        if (row.shell != nullptr)
            setenv("SHELL", row.shell, 1);
        else
            unsetenv("SHELL");
        // An exit status is passed on, so "exit 3" gives 3, while death by a signal gives 1. The
        // touch comes before the kill, so that row still leaves its file.
        EXPECT_EQ(velk_local_cmd(row.command.c_str()), row.status);
        EXPECT_EQ(access(marker.c_str(), F_OK) == 0, row.runs);
    }
    // Local commands are still permitted from the last row, so this refusal comes from the null
    // pointer.
    EXPECT_EQ(velk_local_cmd(nullptr), 1);
    if (saved_shell != nullptr)
        setenv("SHELL", saved.c_str(), 1);
    else
        unsetenv("SHELL");
    unlink(marker.c_str());
    rmdir(dir);
}

// ---------------------------------------------------------------- raw mode

TEST_F(SessionSetupTest, RawModeClearsLineEditingAndRestoresTheSavedAttributes) {
    // A pseudo-terminal gives descriptor 0 real terminal attributes even where the tests run
    // without a terminal.
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    {
        StdinReplaced replaced(slave);
        EXPECT_EQ(get_saved_tio(), nullptr);
        enter_raw_mode(0);
        struct termios raw;
        ASSERT_EQ(tcgetattr(slave, &raw), 0);
        EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
        EXPECT_NE(raw.c_iflag & IGNPAR, 0u);
        EXPECT_EQ(raw.c_oflag & OPOST, 0u);
        // VMIN 1 with VTIME 0 lets a read return as soon as one byte is there, with no timer, so
        // each key press can be passed on at once.
        EXPECT_EQ(raw.c_cc[VMIN], 1);
        EXPECT_EQ(raw.c_cc[VTIME], 0);
        ASSERT_NE(get_saved_tio(), nullptr);
        EXPECT_EQ(get_saved_tio()->c_lflag, before.c_lflag);
        leave_raw_mode(0);
        struct termios after;
        ASSERT_EQ(tcgetattr(slave, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        // Leaving raw mode also forgets the saved copy, so a null result means that raw mode is
        // not active.
        EXPECT_EQ(get_saved_tio(), nullptr);
    }
    close(master);
    close(slave);

    // Not a terminal: quiet mode says nothing, the other mode names the call.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        StdinReplaced replaced(p[0]);
        clienttest::StderrCapture quiet;
        enter_raw_mode(1);
        EXPECT_EQ(quiet.restore(), "");
        EXPECT_EQ(get_saved_tio(), nullptr);
        clienttest::StderrCapture loud;
        enter_raw_mode(0);
        // Only the prefix is compared, since the rest is the system's error text and depends on
        // the locale.
        EXPECT_EQ(loud.restore().rfind("tcgetattr: ", 0), 0u);
        EXPECT_EQ(get_saved_tio(), nullptr);
    }
    close(p[0]);
    close(p[1]);
}

}  // namespace
}  // namespace velk
