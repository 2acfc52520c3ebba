// The session table and the connection-level handlers of the server loop,
// driven by a scripted peer on the other end of a socket pair: channel opens,
// global requests, channel requests on session channels, exit messages,
// client-alive probes and the reaping of exited programs.
#include "server/session/session.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netdb.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/kex.h"
#include "server/auth/auth.h"
#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "server/session/loginrec.h"
#include "server/session/serverloop.h"
#include "support/config.h"
#include "support/misc.h"
#include "support/port.h"
#include "tests/protocol/channel_fixture.h"

// Every chown of a terminal's name notes whether this process still held
// the master of that terminal at the time: a name whose pair is closed may
// already belong to another program's new terminal.
struct TerminalChown {
    std::string path;
    uid_t uid;
    bool pair_held;
};
// Null except while a test records; the chown below then just passes its call on. The test that
// sets it must clear it before its vector goes out of scope.
std::vector<TerminalChown>* terminal_chowns = nullptr;

// Goes through the process's open descriptors: TIOCGPTN succeeds on a pty master and gives the
// number of its terminal, so a master with number 5 matches "/dev/pts/5". Without /proc the answer
// is false.
bool holds_master_of(const char* path) {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return false;
    bool held = false;
    while (struct dirent* e = readdir(d)) {
        unsigned int n = 0;
        int fd = atoi(e->d_name);
        if (fd != dirfd(d) && ioctl(fd, TIOCGPTN, &n) == 0 && "/dev/pts/" + std::to_string(n) == path) held = true;
    }
    closedir(d);
    return held;
}

// Defined in the program itself, this chown is found before the C library's, so calls from the
// server code come through here. extern "C" keeps the plain name that makes the two match.
extern "C" int chown(const char* path, uid_t uid, gid_t gid) {
    if (terminal_chowns != nullptr && strncmp(path, "/dev/pts/", 9) == 0)
        terminal_chowns->push_back({path, uid, holds_master_of(path)});
    using Fn = int (*)(const char*, uid_t, gid_t);
    // RTLD_NEXT gives the next chown after this one; calling chown by name would recurse. The
    // static keeps the lookup to one.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "chown"));
    return real(path, uid, gid);
}

namespace velk {
namespace {

using chantest::Body;
using chantest::Reader;
using testpeer::Bytes;
using testpeer::Frame;

// Ending of the extension names, such as "eow" + AT. The plain name without it is a different,
// unknown request, as "no-more-sessions" shows below.
const std::string AT = VELK_AT;

// For accounts made by pwcopy, whose strings and struct are released one by one. The struct from
// getpwuid belongs to the C library and must not come here.
void free_account(struct passwd* pw) {
    xfree(pw->pw_name);
    xfree(pw->pw_passwd);
    xfree(pw->pw_gecos);
    xfree(pw->pw_dir);
    xfree(pw->pw_shell);
    xfree(pw);
}

// Real wait statuses of children that end as told.
int status_of_exit(int code) {
    pid_t pid = fork();
    if (pid == 0) _exit(code);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Forks a child that dies from sig and returns the raw wait status. The signal gets its default
// action first, since an ignored one would let raise return; exit code 99 would then show up.
int status_of_signal(int sig) {
    pid_t pid = fork();
    if (pid == 0) {
        // SIGBUS dumps core by default, which can set the 0x80 flag in the status. The limit of 0
        // is there to keep core files out, as the cases with core false expect the bare signal.
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        signal(sig, SIG_DFL);
        raise(sig);
        _exit(99);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// 1 when something listens on port of ::1 or 127.0.0.1.
bool loopback_accepts(uint16_t port) {
    for (const char* host : {"::1", "127.0.0.1"}) {
        struct addrinfo hints = {}, *ai = nullptr;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST;
        if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &ai) != 0) continue;
        int s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        bool ok = s >= 0 && connect(s, ai->ai_addr, ai->ai_addrlen) == 0;
        if (s >= 0) close(s);
        freeaddrinfo(ai);
        if (ok) return true;
    }
    return false;
}

// A test acts as the client: deliver hands the server code one packet, sent collects the frames it
// answered with, and pass runs a round of the channel work, in which closed channels are
// collected. Much of the server's state is global, so SetUp sets it up anew.
class SessionTest : public chantest::ChannelFixture {
protected:
    // the_authctxt and the sessions point at this object and do not copy it, so a test that
    // changes a field here changes it for the server code at once.
    AuthContext authctxt{};
    struct passwd* pw = nullptr;
    char dir[64] = "/tmp/velk-session-test-XXXXXX";
    std::string utmp, wtmp, lastlog;

    void SetUp() override {
        // A forked death test would shut down the socket pair of the test itself.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ChannelFixture::SetUp();
        ASSERT_NE(mkdtemp(dir), nullptr);
        utmp = std::string(dir) + "/utmp";
        wtmp = std::string(dir) + "/wtmp";
        lastlog = std::string(dir) + "/lastlog";
        loginrec_set_paths(utmp.c_str(), wtmp.c_str(), lastlog.c_str());
        initialize_server_options(&options);
        fill_default_server_options(&options);
        use_privsep = 0;
        // getpwuid returns storage that a later lookup may overwrite, so the fixture keeps its own
        // copy and frees it in TearDown.
        pw = pwcopy(getpwuid(getuid()));
        authctxt = AuthContext{};
        authctxt.valid = 1;
        authctxt.authenticated = 1;
        authctxt.pw = pw;
        the_authctxt = &authctxt;
        // These flags are globals that tests switch on; a value left by one test would refuse
        // requests in the next.
        no_pty_flag = no_x11_forwarding_flag = no_agent_forwarding_flag = no_port_forwarding_flag = 0;
        forced_tun_device = -1;
        no_more_sessions = 0;
        child_terminated = 0;
        is_child = 0;
        // Both directions use the same end of the socket pair; the test plays the client on the
        // other one.
        connection_in = connection_out = fds[0];
        session_table_reset();
        server_init_dispatch();
    }

    void TearDown() override {
        // Sessions hold pw itself as their account, so the table is emptied, and the agent socket
        // removed, before the account is freed.
        session_table_reset();
        if (auth_sock_name != nullptr) remove_agent_socket(pw);
        the_authctxt = nullptr;
        free_account(pw);
        free_server_options(&options);
        loginrec_set_paths(nullptr, nullptr, nullptr);
        std::string cmd = std::string("rm -rf ") + dir;
        (void)!system(cmd.c_str());
        packet_set_alive_timeouts(0);
        ChannelFixture::TearDown();
    }

    void accept_env(std::initializer_list<const char*> patterns) {
        for (const char* p : patterns) options.accept_env[options.num_accept_env++] = xstrdup(p);
    }

    std::vector<Frame> frames_of(uint8_t type, const std::vector<Frame>& frames) {
        std::vector<Frame> out;
        for (const Frame& f : frames)
            if (f.type == type) out.push_back(f);
        return out;
    }

    // Opens a session channel as the client; our channel id, or -1 when refused.
    int open_session(uint32_t rchan = 7) {
        // The fields after the type name are the client's channel number, its window of 1 MiB and
        // its largest packet. Replies are addressed to rchan, which need not equal the server's
        // channel id.
        deliver(SSH2_MSG_CHANNEL_OPEN, Body().str("session").u32(rchan).u32(1 << 20).u32(32768));
        for (const Frame& f : sent()) {
            if (f.type != SSH2_MSG_CHANNEL_OPEN_CONFIRMATION) continue;
            Reader r(f.body);
            EXPECT_EQ(r.u32(), rchan);
            int id = static_cast<int>(r.u32());
            EXPECT_EQ(r.u32(), 0u);      // window: nothing to read before the program runs
            EXPECT_EQ(r.u32(), 32768u);  // maximum packet
            EXPECT_TRUE(r.done());
            return id;
        }
        return -1;
    }

    // Sends one channel request wanting a reply; the reply type (99 or 100,
    // 0 when none came). Everything else sent meanwhile goes to *others.
    int request(int id, const std::string& name, const Body& fields, std::vector<Frame>* others = nullptr) {
        // Looked up before the request is delivered, while the channel is still as the test left
        // it. An unknown id leaves remote at 0, so requests to missing channels can be sent too.
        ChannelRecord* c = channel_by_id(id);
        uint32_t remote = c != nullptr ? static_cast<uint32_t>(c->remote_id) : 0;
        Body b;
        b.u32(static_cast<uint32_t>(id)).str(name).u8(1).raw(fields.b);
        deliver(SSH2_MSG_CHANNEL_REQUEST, b);
        int reply = 0;
        for (const Frame& f : sent()) {
            if (f.type == SSH2_MSG_CHANNEL_SUCCESS || f.type == SSH2_MSG_CHANNEL_FAILURE) {
                Reader r(f.body);
                EXPECT_EQ(r.u32(), remote);  // the client's channel number
                reply = f.type;
            } else if (others != nullptr) {
                others->push_back(f);
            }
        }
        return reply;
    }

    // Sends a global request; the reply frame (type 0 when none came).
    Frame global_request(const std::string& name, bool want_reply, const Body& fields,
                         std::vector<Frame>* others = nullptr) {
        Body b;
        b.str(name).u8(want_reply ? 1 : 0).raw(fields.b);
        deliver(SSH2_MSG_GLOBAL_REQUEST, b);
        // A Frame starts with type 0, which callers read as "no reply came".
        Frame reply;
        for (const Frame& f : sent()) {
            if (f.type == SSH2_MSG_REQUEST_SUCCESS || f.type == SSH2_MSG_REQUEST_FAILURE)
                reply = f;
            else if (others != nullptr)
                others->push_back(f);
        }
        return reply;
    }

    static std::vector<std::string> debug_texts(const std::vector<Frame>& frames) {
        std::vector<std::string> out;
        for (const Frame& f : frames) {
            if (f.type != SSH2_MSG_DEBUG) continue;
            Reader r(f.body);
            r.u8();
            out.push_back(r.str());
        }
        return out;
    }

    ServerSession* session(int chan) {
        return session_by_channel(chan);
    }

    // The order is columns before rows, then the size in pixels. The last string is for encoded
    // terminal modes and is empty, so none are asked for.
    static Body pty_fields(const std::string& term, uint32_t cols, uint32_t rows, uint32_t xp, uint32_t yp) {
        return Body().str(term).u32(cols).u32(rows).u32(xp).u32(yp).str("");
    }
};

// ---- exit-signal names ----

TEST(ExitSignalName, NamesFollowTheSymbolicConstantsNotAnotherSystemsNumbers) {
    // Name for signals outside the protocol's list, such as SIGBUS, and for numbers that are no
    // signal at all, such as 0 and -1.
    const std::string other = "SIG" + AT;
    const struct {
        int sig;
        std::string name;
    } cases[] = {
        {SIGHUP, "HUP"},    {SIGINT, "INT"},   {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},   {SIGABRT, "ABRT"},
        {SIGFPE, "FPE"},    {SIGKILL, "KILL"}, {SIGSEGV, "SEGV"}, {SIGPIPE, "PIPE"}, {SIGALRM, "ALRM"},
        {SIGTERM, "TERM"},  {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"}, {SIGBUS, other},   {SIGCHLD, other},
        {SIGSTKFLT, other}, {0, other},        {64, other},       {-1, other},
    };
    for (const auto& c : cases) EXPECT_EQ(exit_signal_name(c.sig), c.name) << "signal " << c.sig;
    // Here USR1 is 10 and 16 is no name of the list (elsewhere it is USR1).
    EXPECT_STREQ(exit_signal_name(10), "USR1");
    EXPECT_EQ(exit_signal_name(16), other);
}

// ---- The pool ----

TEST_F(SessionTest, SlotsGrowOneAtATimeUpToMaxSessionsAndTheLastFreedIsReusedFirst) {
    options.max_sessions = 3;
    // No channels with these numbers exist; for the pool they are just keys. Slots are handed out
    // in order: channel 100 gets slot 0 and 102 gets slot 2.
    for (int chan = 100; chan < 103; chan++) ASSERT_EQ(session_open(&authctxt, chan), 1);
    // The line is logged when the table grows, so three means one per new slot; the same count at
    // the end proves that the later opens reused slots.
    EXPECT_EQ(count_logged("session_new: allocate"), 3);
    EXPECT_EQ(session_open(&authctxt, 103), 0);
    EXPECT_TRUE(logged("no more sessions"));
    for (int chan = 100; chan < 103; chan++) {
        ServerSession* s = session_by_channel(chan);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->self, chan - 100);
        EXPECT_EQ(s->account, pw);
        EXPECT_EQ(s->auth_context, &authctxt);
        EXPECT_EQ(s->ptyfd, -1);
        EXPECT_EQ(s->ttyfd, -1);
        EXPECT_EQ(s->ptymaster, -1);
    }
    session_close(session_by_channel(100));
    // Slot 0 was freed first and slot 2 after it. Free slots are taken last in, first out, so
    // channel 200 gets slot 2 and channel 201 slot 0.
    session_close(session_by_channel(102));
    ASSERT_EQ(session_open(&authctxt, 200), 1);
    ASSERT_EQ(session_open(&authctxt, 201), 1);
    EXPECT_EQ(session_by_channel(200)->self, 2);
    EXPECT_EQ(session_by_channel(201)->self, 0);
    EXPECT_EQ(session_open(&authctxt, 202), 0);
    EXPECT_EQ(count_logged("session_new: allocate"), 3);
}

TEST_F(SessionTest, InconsistentPoolAndMissingUserAreFatal) {
    options.max_sessions = 2;
    // No slot has been allocated yet, so nalloc is 0 and id 5 is out of range for both numbers.
    EXPECT_EXIT(session_unused(5), ::testing::ExitedWithCode(255),
                "insane session id 5 \\(max 2 nalloc 0\\)");
    // Death tests run in a child process, so a session opened there does not take a slot here;
    // this is why both failures below name session 0.
    authctxt.valid = 0;
    EXPECT_EXIT(session_open(&authctxt, 1), ::testing::ExitedWithCode(255), "no user for session 0");
    authctxt.valid = 1;
    authctxt.pw = nullptr;
    EXPECT_EXIT(session_open(&authctxt, 1), ::testing::ExitedWithCode(255), "no user for session 0");
    authctxt.pw = pw;
}

TEST_F(SessionTest, LookupsFindUsedSlotsAndLogTheTableOnAMiss) {
    ASSERT_EQ(session_open(&authctxt, 40), 1);
    ASSERT_EQ(session_open(&authctxt, 41), 1);
    ServerSession* s = session_by_channel(41);
    s->pid = 4242;
    s->ttyfd = 1000;  // marks a pty; the descriptor is never used here
    snprintf(s->tty, sizeof(s->tty), "%s", "/dev/pts/77");
    s->x11_channels = static_cast<int*>(xcalloc(3, sizeof(int)));
    s->x11_channels[0] = 50;
    s->x11_channels[1] = 51;
    s->x11_channels[2] = -1;

    EXPECT_EQ(session_by_pid(4242), s);
    EXPECT_EQ(session_by_tty("/dev/pts/77"), s);
    EXPECT_EQ(session_by_x11_channel(51), s);
    EXPECT_EQ(session_by_channel(40)->self, 0);

    logs.clear();
    EXPECT_EQ(session_by_pid(1), nullptr);
    EXPECT_EQ(session_by_tty("/dev/pts/78"), nullptr);
    EXPECT_EQ(session_by_x11_channel(52), nullptr);
    EXPECT_EQ(session_by_channel(42), nullptr);
    bool pid_error = false;
    // A miss by pid counts as an error; the level is checked with the text so that a change to a
    // debug message would show.
    for (const auto& l : logs)
        if (l.text == "session_by_pid: unknown pid 1") pid_error = l.level == SYSLOG_LEVEL_ERROR;
    EXPECT_TRUE(pid_error);
    EXPECT_TRUE(logged("session_by_tty: unknown tty /dev/pts/78"));
    EXPECT_TRUE(logged("session_by_x11_channel: unknown channel 52"));
    EXPECT_TRUE(logged("session_by_channel: unknown channel 42"));
    EXPECT_EQ(count_logged("dump: used 1"), 8);  // two slots, four misses

    // A slot without a pty is not found by its stale name.
    s->ttyfd = -1;
    EXPECT_EQ(session_by_tty("/dev/pts/77"), nullptr);
    s->pid = 0;
}

TEST_F(SessionTest, TtyListNamesEveryPtyInSlotOrder) {
    // "/dev/" is removed from the front, so "/dev/pts/3" gives "pts/3". The other path keeps what
    // follows its last slash, "pts@0:9", and a name without a slash stays whole. With no pty at
    // all the list is "notty".
    const struct {
        std::vector<std::string> ttys;  // "" = a session without a pty
        std::string list;
    } cases[] = {
        {{}, "notty"},
        {{""}, "notty"},
        {{"/dev/pts/3", "/dev/pts/12"}, "pts/3,pts/12"},
        {{"/dev/pts/3", "", "/dev/pts/5"}, "pts/3,pts/5"},
        {{"/devices/pseudo/pts@0:9"}, "pts@0:9"},
        {{"ttyp0"}, "ttyp0"},
    };
    for (const auto& c : cases) {
        session_table_reset();
        options.max_sessions = 10;
        for (size_t i = 0; i < c.ttys.size(); i++) {
            ASSERT_EQ(session_open(&authctxt, static_cast<int>(i) + 60), 1);
            ServerSession* s = session_by_channel(static_cast<int>(i) + 60);
            if (c.ttys[i].empty()) continue;
            s->ttyfd = 1000;
            snprintf(s->tty, sizeof(s->tty), "%s", c.ttys[i].c_str());
        }
        EXPECT_EQ(std::string(session_tty_list()), c.list);
        // 1000 is a made-up descriptor; with -1 the slot counts as having no pty, and the reset of
        // the table has none to release.
        for (size_t i = 0; i < c.ttys.size(); i++) session_by_channel(static_cast<int>(i) + 60)->ttyfd = -1;
    }
    // A long list stops at the buffer's end.
    session_table_reset();
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(session_open(&authctxt, i), 1);
        ServerSession* s = session_by_channel(i);
        s->ttyfd = 1000;
        snprintf(s->tty, sizeof(s->tty), "/dev/%s%d", std::string(50, 'x').c_str(), i);
    }
    // Without "/dev/" each name has 50 x's and one digit, 51 characters. Ten names and nine commas
    // give 519, so the list is complete.
    EXPECT_EQ(strlen(session_tty_list()), 10 * 51u + 9);
    for (int i = 0; i < 10; i++) session_by_channel(i)->ttyfd = -1;
}

// ---- Exit messages ----

TEST_F(SessionTest, ExitMessagesCarryTheStatusOrTheSignalAndStopTheOutput) {
    // The first six statuses come from real children. The last is put together by hand: the low
    // seven bits hold the signal and 0x80 is the flag for a core dump, which a test could not
    // count on getting from a real crash.
    const struct {
        int status;
        std::string request;
        uint32_t code;  // exit-status
        std::string signame;
        bool core;
    } cases[] = {
        {status_of_exit(3), "exit-status", 3, "", false},
        {status_of_exit(0), "exit-status", 0, "", false},
        {status_of_exit(255), "exit-status", 255, "", false},
        {status_of_signal(SIGKILL), "exit-signal", 0, "KILL", false},
        {status_of_signal(SIGUSR1), "exit-signal", 0, "USR1", false},
        {status_of_signal(SIGBUS), "exit-signal", 0, "SIG" + AT, false},
        {SIGSEGV | 0x80, "exit-signal", 0, "SEGV", true},
    };
    // A peer of our own also learns that the program reads no more.
    datafellows = VELK_PEER_CURRENT;
    for (const auto& c : cases) {
        int chan = open_session();
        ASSERT_GE(chan, 0);
        ServerSession* s = session(chan);
        session_exit_message(s, c.status);
        std::vector<Frame> reqs = frames_of(SSH2_MSG_CHANNEL_REQUEST, sent());
        ASSERT_EQ(reqs.size(), 2u) << c.status;  // the exit message, then eow
        Reader r(reqs[0].body);
        EXPECT_EQ(r.u32(), 7u);
        EXPECT_EQ(r.str(), c.request);
        EXPECT_EQ(r.u8(), 0);
        if (c.request == "exit-status") {
            EXPECT_EQ(r.u32(), c.code);
        } else {
            EXPECT_EQ(r.str(), c.signame);
            EXPECT_EQ(r.u8(), c.core ? 1 : 0);
            EXPECT_EQ(r.str(), "");
            EXPECT_EQ(r.str(), "");
        }
        EXPECT_TRUE(r.done());
        Reader eow(reqs[1].body);
        eow.u32();
        EXPECT_EQ(eow.str(), "eow" + AT);
        ChannelRecord* c2 = channel_by_id(chan);
        EXPECT_EQ(c2->ostate, CHAN_OUTPUT_CLOSED);
        // The channel outlives the program: it waits for the client's close, and this callback
        // then releases the session's slot.
        EXPECT_EQ(c2->detach_user, session_close_by_channel);
        EXPECT_EQ(c2->detach_close, 1);
        // The slot goes before the channel, so the next case can get the same channel id without
        // an old session still tied to it.
        session_close(s);
        channel_free(c2);
    }
}

TEST_F(SessionTest, AnUnknownWaitStatusDisconnects) {
    int chan = open_session();
    ServerSession* s = session(chan);
    // 0x137f is the status of a stopped child: 0x7f in the low byte marks a stop and 0x13 is the
    // signal. It is neither an exit nor a death by signal, so no exit message fits.
    EXPECT_EXIT(session_exit_message(s, 0x137f), ::testing::ExitedWithCode(255),
                "Disconnecting: wait returned status 137f.");
    // No channel has this id, which makes the exit message fatal. The real id is put back so that
    // the session and its channel agree again for the clean-up.
    s->channel = 99;
    EXPECT_EXIT(session_exit_message(s, 0), ::testing::ExitedWithCode(255),
                "session_exit_message: session 0: no channel 99");
    s->channel = chan;
}

TEST_F(SessionTest, AnExitedChildIsReportedAndItsSlotGoesWithTheChannel) {
    int chan = open_session();
    ServerSession* s = session(chan);
    pid_t pid = fork();
    if (pid == 0) _exit(7);
    s->pid = pid;
    // Let the child end before reaping.
    siginfo_t info;
    // WNOWAIT waits for the end but leaves the status in place. A plain wait would take it, and
    // reap_session_children would find no child to report.
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    // Set by hand in place of the SIGCHLD handler; the reaping clears it again.
    child_terminated = 1;
    reap_session_children();
    EXPECT_EQ(child_terminated, 0);
    EXPECT_TRUE(logged("Received SIGCHLD."));
    std::vector<Frame> reqs = frames_of(SSH2_MSG_CHANNEL_REQUEST, sent());
    ASSERT_FALSE(reqs.empty());
    Reader r(reqs[0].body);
    r.u32();
    EXPECT_EQ(r.str(), "exit-status");
    r.u8();
    EXPECT_EQ(r.u32(), 7u);
    s = session(chan);
    ASSERT_NE(s, nullptr);
    // Pid 0 means no program. The slot stays because the channel is still open; it is freed when
    // the client closes.
    EXPECT_EQ(s->pid, 0);

    // The client closes: the channel is collected and the slot is free again.
    deliver(SSH2_MSG_CHANNEL_EOF, Body().u32(static_cast<uint32_t>(chan)));
    deliver(SSH2_MSG_CHANNEL_CLOSE, Body().u32(static_cast<uint32_t>(chan)));
    pass();
    EXPECT_EQ(frames_of(SSH2_MSG_CHANNEL_CLOSE, sent()).size(), 1u);
    EXPECT_EQ(channel_by_id(chan), nullptr);
    EXPECT_EQ(session_by_channel(chan), nullptr);

    // A pid that belongs to no session is only logged.
    logs.clear();
    session_close_by_pid(12345, 0);
    EXPECT_TRUE(logged("session_close_by_pid: no session for pid 12345"));
}

TEST_F(SessionTest, AChannelClosedWhileTheProgramRunsReleasesThePtyButKeepsSlotAndChannel) {
    int chan = open_session();
    ASSERT_EQ(request(chan, "pty-req", pty_fields("vt100", 80, 24, 0, 0)), SSH2_MSG_CHANNEL_SUCCESS);
    ServerSession* s = session(chan);
    // Stands in for the extra master descriptor that starting a program keeps, so the test can see
    // that it is closed as well.
    s->ptymaster = dup(s->ptyfd);
    int ptymaster = s->ptymaster;
    pid_t pid = fork();
    // The child does nothing until the signal below, so the session has a live program when the
    // client closes the channel.
    if (pid == 0) {
        pause();
        _exit(0);
    }
    s->pid = pid;

    deliver(SSH2_MSG_CHANNEL_EOF, Body().u32(static_cast<uint32_t>(chan)));
    deliver(SSH2_MSG_CHANNEL_CLOSE, Body().u32(static_cast<uint32_t>(chan)));
    pass();
    s = session(chan);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(logged("session_close_by_channel: channel 0: has child"));
    // The pty is given up at once, though the program still runs; the pid stays in the slot, so
    // its exit can still be matched and reported.
    EXPECT_EQ(s->ttyfd, -1);
    EXPECT_EQ(s->ptymaster, -1);
    EXPECT_FALSE(chantest::fd_is_open(ptymaster));
    ASSERT_NE(channel_by_id(chan), nullptr);
    // "break" has no pty left to reach.
    EXPECT_EQ(request(chan, "break", Body().u32(0)), SSH2_MSG_CHANNEL_FAILURE);

    kill(pid, SIGTERM);
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    child_terminated = 1;
    reap_session_children();
    std::vector<Frame> reqs = frames_of(SSH2_MSG_CHANNEL_REQUEST, sent());
    ASSERT_FALSE(reqs.empty());
    Reader r(reqs[0].body);
    EXPECT_EQ(r.u32(), 7u);
    EXPECT_EQ(r.str(), "exit-signal");
    r.u8();
    EXPECT_EQ(r.str(), "TERM");
    // With the child reaped and the client's close already in, nothing holds the channel back, so
    // one round frees channel and slot.
    pass();
    EXPECT_EQ(channel_by_id(chan), nullptr);
    EXPECT_EQ(session_by_channel(chan), nullptr);
}

// ---- Requests on a session channel ----

TEST_F(SessionTest, RequestsAreAnsweredAsTheirRulesSay) {
    accept_env({"LANG", "LC_*"});
    struct Case {
        std::string name;
        Body fields;
        // A plain function pointer, so a setup can capture nothing and works through globals such
        // as options and no_pty_flag.
        void (*setup)();
        int reply;
        std::string log;  // a line that must appear, or ""
    };
    // The plus turns the lambda into a function pointer, the type that Case stores.
    auto none = +[]() {};
    // The x11-req cases fail one check at a time: a newline in the protocol name, an odd number of
    // cookie digits, a newline after the digits. "00FFaa" is well formed, capitals included, so it
    // gets as far as the server's setting. Names for env match with case, so "lang" is not LANG.
    const Case cases[] = {
        {"env", Body().str("LANG").str("C.UTF-8"), none, SSH2_MSG_CHANNEL_SUCCESS,
         "Setting env 0: LANG=C.UTF-8"},
        {"env", Body().str("LC_TIME").str("C"), none, SSH2_MSG_CHANNEL_SUCCESS, ""},
        {"env", Body().str("PATH").str("/evil"), none, SSH2_MSG_CHANNEL_FAILURE,
         "Ignoring env request PATH: disallowed name"},
        {"env", Body().str("lang").str("C"), none, SSH2_MSG_CHANNEL_FAILURE, "disallowed name"},
        {"window-change", Body().u32(80).u32(24).u32(0).u32(0), none, SSH2_MSG_CHANNEL_SUCCESS, ""},
        {"break", Body().u32(100), none, SSH2_MSG_CHANNEL_FAILURE, ""},
        {"no-such-request", Body(), none, SSH2_MSG_CHANNEL_FAILURE, ""},
        {"eow" + AT, Body(), none, SSH2_MSG_CHANNEL_FAILURE, ""},
        {"pty-req", pty_fields("xterm", 80, 24, 0, 0), +[]() { no_pty_flag = 1; }, SSH2_MSG_CHANNEL_FAILURE,
         "Allocating a pty not permitted for this authentication."},
        {"x11-req", Body().u8(0).str("MIT-MAGIC-COOKIE-1\nadd x").str("00ff").u32(0), none,
         SSH2_MSG_CHANNEL_FAILURE, "invalid x11 authentication data"},
        {"x11-req", Body().u8(0).str("MIT-MAGIC-COOKIE-1").str("0ff").u32(0), none, SSH2_MSG_CHANNEL_FAILURE,
         "invalid x11 authentication data"},
        {"x11-req", Body().u8(0).str("MIT-MAGIC-COOKIE-1").str("00ff\n").u32(0), none,
         SSH2_MSG_CHANNEL_FAILURE, "invalid x11 authentication data"},
        {"x11-req", Body().u8(0).str("MIT-MAGIC-COOKIE-1").str("00FFaa").u32(0), none,
         SSH2_MSG_CHANNEL_FAILURE, "X11 forwarding disabled in server configuration file."},
        {"auth-agent-req" + AT, Body(), +[]() { options.allow_agent_forwarding = 0; },
         SSH2_MSG_CHANNEL_FAILURE, "session_auth_agent_req: no_agent_forwarding_flag"},
        {"auth-agent-req" + AT, Body(), +[]() { no_agent_forwarding_flag = 1; }, SSH2_MSG_CHANNEL_FAILURE,
         "session_auth_agent_req: no_agent_forwarding_flag"},
        {"subsystem", Body().str("nothing-here"), none, SSH2_MSG_CHANNEL_FAILURE,
         "subsystem request for nothing-here failed, subsystem not found"},
    };
    for (const Case& c : cases) {
        int chan = open_session();
        ASSERT_GE(chan, 0);
        logs.clear();
        c.setup();
        EXPECT_EQ(request(chan, c.name, c.fields), c.reply) << c.name;
        if (!c.log.empty()) {
            EXPECT_TRUE(logged(c.log)) << c.name << ": " << c.log;
        }
        ServerSession* s = session(chan);
        EXPECT_EQ(s->x11_auth_proto, nullptr);
        EXPECT_EQ(s->x11_auth_data, nullptr);
        EXPECT_EQ(s->ttyfd, -1);
        // Undoes what the setups above may have changed; without this the next case could be
        // refused for the wrong reason.
        no_pty_flag = no_agent_forwarding_flag = 0;
        options.allow_agent_forwarding = 1;
        session_close(s);
        channel_free(channel_by_id(chan));
    }
}

TEST_F(SessionTest, EnvKeepsAcceptedVariablesInOrderUpTo129) {
    accept_env({"V*"});
    int chan = open_session();
    int accepted = 0;
    // More requests than the session takes: names V0 to V128 are stored, which makes 129, and the
    // other 11 of the 140 are refused and logged.
    for (int i = 0; i < 140; i++) {
        std::string name = "V" + std::to_string(i);
        if (request(chan, "env", Body().str(name).str("x" + std::to_string(i))) == SSH2_MSG_CHANNEL_SUCCESS)
            accepted++;
    }
    EXPECT_EQ(accepted, 129);
    EXPECT_EQ(count_logged("too many env vars"), 11);
    ServerSession* s = session(chan);
    ASSERT_EQ(s->env_count, 129u);
    EXPECT_STREQ(s->env[0].name, "V0");
    EXPECT_STREQ(s->env[128].name, "V128");
    EXPECT_STREQ(s->env[128].val, "x128");
}

TEST_F(SessionTest, OnAnOpenChannelOnlyWindowChangeAndBreakRun) {
    accept_env({"LANG"});
    int chan = open_session();
    // Marks the channel as if its program had started. Requests that prepare or start a program
    // are for a channel that is still waiting for one.
    channel_by_id(chan)->type = VELK_CHANNEL_OPEN;
    const std::string larval_only[] = {"shell",     "exec", "pty-req", "x11-req", "auth-agent-req" + AT,
                                       "subsystem", "env"};
    // For all of these but env, the two strings are the wrong fields and would end the connection
    // if they were parsed. The plain failure shows that the channel's state is looked at first.
    for (const std::string& name : larval_only)
        EXPECT_EQ(request(chan, name, Body().str("LANG").str("C")), SSH2_MSG_CHANNEL_FAILURE) << name;
    EXPECT_EQ(session(chan)->env_count, 0u);
    EXPECT_EQ(request(chan, "window-change", Body().u32(1).u32(2).u32(3).u32(4)), SSH2_MSG_CHANNEL_SUCCESS);
    ServerSession* s = session(chan);
    EXPECT_EQ(s->cols, 1u);
    EXPECT_EQ(s->rows, 2u);
    EXPECT_EQ(s->xpixels, 3u);
    EXPECT_EQ(s->ypixels, 4u);
}

TEST_F(SessionTest, RequestsOnOtherChannelsFailAndUnknownChannelsDisconnect) {
    ChannelRecord* c = channel_new("direct-tcpip", VELK_CHANNEL_OPEN, -1, -1, -1, 1024, 1024, 0, "t", 1);
    c->remote_id = 7;
    // The channel exists but belongs to no session, so the answer is a failure; an id with no
    // channel at all ends the connection instead.
    EXPECT_EQ(request(c->self, "window-change", Body().u32(1).u32(2).u32(3).u32(4)),
              SSH2_MSG_CHANNEL_FAILURE);
    EXPECT_EXIT(request(42, "shell", Body()), ::testing::ExitedWithCode(255),
                "Disconnecting: server_input_channel_req: unknown channel 42");
}

TEST_F(SessionTest, TrailingAndMissingBytesDisconnect) {
    accept_env({"*"});
    // The first ten rows have one byte too many. The last three are too short: window-change lacks
    // a number, env lacks a value, and exec announces 1000 bytes but carries one. An empty message
    // matches whatever is printed, so just the exit code counts there.
    const struct {
        std::string name;
        Body fields;
        std::string message;
    } cases[] = {
        {"shell", Body().u8(0), "Packet integrity error"},
        {"exec", Body().str("true").u8(0), "Packet integrity error"},
        {"subsystem", Body().str("sftp").u8(0), "Packet integrity error"},
        {"env", Body().str("A").str("B").u8(0), "Packet integrity error"},
        {"window-change", Body().u32(1).u32(2).u32(3).u32(4).u8(0), "Packet integrity error"},
        {"break", Body().u32(0).u8(0), "Packet integrity error"},
        {"auth-agent-req" + AT, Body().u8(0), "Packet integrity error"},
        {"x11-req", Body().u8(0).str("MIT-MAGIC-COOKIE-1").str("00").u32(0).u8(0), "Packet integrity error"},
        {"pty-req", pty_fields("vt100", 80, 24, 0, 0).u8(0), "Packet integrity error"},
        {"eow" + AT, Body().u8(0), "Packet integrity error"},
        {"window-change", Body().u32(1).u32(2).u32(3), ""},
        {"env", Body().str("A"), ""},
        {"exec", Body().u32(1000).u8('x'), ""},
    };
    int chan = open_session();
    for (const auto& c : cases) {
        // Each request runs in a child process, so the one session opened above stays as it was
        // for every row.
        EXPECT_EXIT(request(chan, c.name, c.fields), ::testing::ExitedWithCode(255), c.message) << c.name;
    }
}

TEST_F(SessionTest, PtyRequestOpensTheTerminalWithTheRequestedSize) {
    int chan = open_session();
    ASSERT_EQ(request(chan, "pty-req", pty_fields("xterm-256color", 132, 43, 800, 600)),
              SSH2_MSG_CHANNEL_SUCCESS);
    ServerSession* s = session(chan);
    EXPECT_STREQ(s->term, "xterm-256color");
    ASSERT_NE(s->ttyfd, -1);
    ASSERT_NE(s->ptyfd, -1);
    EXPECT_EQ(strncmp(s->tty, "/dev/pts/", 9), 0);
    struct winsize ws;
    ASSERT_EQ(ioctl(s->ptyfd, TIOCGWINSZ, &ws), 0);
    // The request gives columns first and the struct rows first, so a mix-up would show here as
    // 132 rows.
    EXPECT_EQ(ws.ws_row, 43);
    EXPECT_EQ(ws.ws_col, 132);
    EXPECT_EQ(ws.ws_xpixel, 800);
    EXPECT_EQ(ws.ws_ypixel, 600);
    struct stat st;
    ASSERT_EQ(stat(s->tty, &st), 0);
    EXPECT_EQ(st.st_uid, getuid());
    struct group* tty_group = getgrnam("tty");
    // With a tty group the terminal belongs to it and is open to it for writing alone, mode 0620.
    // Without that group the test makes no claim about the mode.
    if (tty_group != nullptr) {
        EXPECT_EQ(st.st_gid, tty_group->gr_gid);
        EXPECT_EQ(st.st_mode & 0777, 0620u);
    }
    EXPECT_EQ(std::string(session_tty_list()), std::string(s->tty + 5));

    ASSERT_EQ(request(chan, "window-change", Body().u32(100).u32(30).u32(0).u32(0)),
              SSH2_MSG_CHANNEL_SUCCESS);
    ASSERT_EQ(ioctl(session(chan)->ptyfd, TIOCGWINSZ, &ws), 0);
    EXPECT_EQ(ws.ws_row, 30);
    EXPECT_EQ(ws.ws_col, 100);

    // "break" needs the second master descriptor the program's start keeps.
    session(chan)->ptymaster = dup(session(chan)->ptyfd);
    EXPECT_EQ(request(chan, "break", Body().u32(0)), SSH2_MSG_CHANNEL_SUCCESS);

    // The session has one place for a pty, so a second request is a protocol error and ends the
    // connection. It runs in a child, which leaves this session's pty open.
    EXPECT_EXIT(request(chan, "pty-req", pty_fields("xterm", 80, 24, 0, 0)), ::testing::ExitedWithCode(255),
                "Protocol error: you already have a pty.");

    // The number is kept because the slot is released by the close. This descriptor is a
    // duplicate, so closing ptyfd alone would leave the pty's master open.
    int ptymaster = session(chan)->ptymaster;
    session_close(session(chan));
    EXPECT_FALSE(chantest::fd_is_open(ptymaster));
}

TEST_F(SessionTest, PtyRequestWithAnEmptyTermLeavesNoTerm) {
    int chan = open_session();
    ASSERT_EQ(request(chan, "pty-req", pty_fields("", 80, 24, 0, 0)), SSH2_MSG_CHANNEL_SUCCESS);
    EXPECT_EQ(session(chan)->term, nullptr);
    EXPECT_NE(session(chan)->ttyfd, -1);
}

TEST_F(SessionTest, APtyNoProgramRanOnIsClosedWithItsSession) {
    // Sessions that ask for a pty and close again must not pile up open ptys.
    std::vector<TerminalChown> chowns;
    // From here the chown at the top of the file records into this vector. The pointer is cleared
    // after the loop, before the vector goes.
    terminal_chowns = &chowns;
    for (int round = 0; round < 3; round++) {
        int chan = open_session();
        ASSERT_EQ(request(chan, "pty-req", pty_fields("vt100", 80, 24, 0, 0)), SSH2_MSG_CHANNEL_SUCCESS);
        int ptyfd = session(chan)->ptyfd;
        int ttyfd = session(chan)->ttyfd;
        std::string tty = session(chan)->tty;
        // Drops what was recorded while the pty was opened, so that the count below covers the
        // release alone.
        chowns.clear();
        deliver(SSH2_MSG_CHANNEL_CLOSE, Body().u32(static_cast<uint32_t>(chan)));
        pass();
        EXPECT_EQ(session_by_channel(chan), nullptr) << round;
        EXPECT_FALSE(chantest::fd_is_open(ptyfd)) << round;
        EXPECT_FALSE(chantest::fd_is_open(ttyfd)) << round;
        // The terminal goes back to root while it is still the session's,
        // never by a name another program may have by then.
        if (geteuid() == 0) {
            // Just one chown is allowed: a second, made after the close, could hit a terminal that
            // has since got the same number.
            ASSERT_EQ(chowns.size(), 1u) << round;
            EXPECT_EQ(chowns[0].path, tty);
            EXPECT_EQ(chowns[0].uid, 0u);
            EXPECT_TRUE(chowns[0].pair_held) << round;
        }
    }
    terminal_chowns = nullptr;
}

TEST_F(SessionTest, X11RequestSetsUpListenersAndTheDisplayOnce) {
    options.x11_forwarding = 1;
    options.x11_use_localhost = 1;
    // The old string is on the heap and owned by options, so it is freed before it is replaced.
    // The path has to name a program that exists, and /bin/sh does so on hosts without xauth.
    xfree(options.xauth_location);
    options.xauth_location = xstrdup("/bin/sh");
    int chan = open_session();
    // The fields are the single-connection flag, the protocol, the cookie in hex digits of either
    // case, and the screen number 0, which ends the display name as ".0".
    Body x11 = Body().u8(1).str("MIT-MAGIC-COOKIE-1").str("0123456789abcdefABCDEF0123456789").u32(0);
    ASSERT_EQ(request(chan, "x11-req", x11), SSH2_MSG_CHANNEL_SUCCESS);
    ServerSession* s = session(chan);
    ASSERT_NE(s->x11_channels, nullptr);
    EXPECT_EQ(s->x11_single_connection, 1);
    char expect[64];
    snprintf(expect, sizeof(expect), "localhost:%u.0", s->display_number);
    EXPECT_STREQ(s->display, expect);
    snprintf(expect, sizeof(expect), "unix:%u.0", s->display_number);
    EXPECT_STREQ(s->x11_auth_display, expect);
    EXPECT_GE(s->display_number, static_cast<uint32_t>(options.x11_display_offset));
    std::vector<int> listeners;
    // There may be one listener per address family, so the test follows the list to its -1 and
    // assumes no number.
    for (int i = 0; s->x11_channels[i] != -1; i++) {
        listeners.push_back(s->x11_channels[i]);
        ChannelRecord* c = channel_by_id(s->x11_channels[i]);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->type, VELK_CHANNEL_X11_LISTENER);
        EXPECT_EQ(c->detach_user, session_close_single_x11);
        EXPECT_EQ(c->detach_close, 0);
    }
    ASSERT_FALSE(listeners.empty());
    logs.clear();
    EXPECT_EQ(request(chan, "x11-req", x11), SSH2_MSG_CHANNEL_FAILURE);
    EXPECT_TRUE(logged("session_x11_req: session 0: x11 forwarding already active"));

    // One listener goes: every listener of the session goes, and the session
    // forgets its display.
    session_close_single_x11(listeners[0], nullptr);
    s = session(chan);
    EXPECT_EQ(s->x11_channels, nullptr);
    EXPECT_EQ(s->display, nullptr);
    EXPECT_EQ(s->x11_auth_proto, nullptr);
    EXPECT_EQ(s->x11_auth_data, nullptr);
    for (size_t i = 0; i < listeners.size(); i++) {
        ChannelRecord* c = channel_by_id(listeners[i]);
        ASSERT_NE(c, nullptr);
        // The callback is taken off every listener, so closing the others later does not enter
        // session_close_single_x11 again, which is fatal once the list is gone.
        EXPECT_EQ(c->detach_user, nullptr);
        // The type of the listener passed in is not checked; the others must be zombies, which the
        // channel code collects later.
        if (i > 0) {
            EXPECT_EQ(c->type, VELK_CHANNEL_ZOMBIE);
        }
    }
    EXPECT_EXIT(session_close_single_x11(listeners[0], nullptr), ::testing::ExitedWithCode(255),
                "session_close_single_x11: no x11 channel");
}

TEST_F(SessionTest, X11RequestsRefusedByTheSettingsSayWhy) {
    const struct {
        void (*setup)();
        std::string debug_message;  // sent to the client, or "" when only logged
    } cases[] = {
        {+[]() { no_x11_forwarding_flag = 1; }, "X11 forwarding disabled in user configuration file."},
        {+[]() {
             xfree(options.xauth_location);
             options.xauth_location = xstrdup("/nonexistent/xauth");
         },
         "No xauth program; cannot forward with spoofing."},
        {+[]() { options.use_login = 1; }, "X11 forwarding disabled; not compatible with UseLogin=yes."},
    };
    for (const auto& c : cases) {
        // Each round starts from settings that would allow the request, so the one thing the setup
        // changes is the reason for the refusal.
        options.x11_forwarding = 1;
        options.use_login = 0;
        no_x11_forwarding_flag = 0;
        xfree(options.xauth_location);
        options.xauth_location = xstrdup("/bin/sh");
        c.setup();
        int chan = open_session();
        std::vector<Frame> others;
        EXPECT_EQ(
            request(chan, "x11-req", Body().u8(0).str("MIT-MAGIC-COOKIE-1").str("abcd").u32(0), &others),
            SSH2_MSG_CHANNEL_FAILURE);
        std::vector<std::string> debug = debug_texts(others);
        // The client gets the reason as a debug message next to the bare failure reply.
        ASSERT_EQ(debug.size(), 1u) << c.debug_message;
        EXPECT_EQ(debug[0], c.debug_message);
        EXPECT_EQ(session(chan)->x11_auth_data, nullptr);
        session_close(session(chan));
        channel_free(channel_by_id(chan));
    }
    no_x11_forwarding_flag = 0;
}

TEST_F(SessionTest, AgentForwardingListensOnceInAPrivateDirectory) {
    int chan = open_session();
    options.allow_agent_forwarding = 0;
    EXPECT_EQ(request(chan, "auth-agent-req" + AT, Body()), SSH2_MSG_CHANNEL_FAILURE);
    // A refused request does not use up the one allowed.
    options.allow_agent_forwarding = 1;
    EXPECT_EQ(request(chan, "auth-agent-req" + AT, Body()), SSH2_MSG_CHANNEL_SUCCESS);
    ASSERT_NE(auth_sock_name, nullptr);
    ASSERT_NE(auth_sock_dir, nullptr);
    std::string sock = auth_sock_name, sdir = auth_sock_dir;
    // The socket is named after the server process and lies in a directory made for it, mode 0700
    // and owned by the user, which keeps other accounts out.
    EXPECT_EQ(sock, sdir + "/agent." + std::to_string(getpid()));
    EXPECT_EQ(sdir.rfind("/tmp/velk-", 0), 0u);
    struct stat st;
    ASSERT_EQ(stat(sdir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    ASSERT_EQ(stat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    bool listener = false;
    for (int id = 0; id < 16; id++) {
        ChannelRecord* c = channel_by_id(id);
        if (c != nullptr && c->type == VELK_CHANNEL_AUTH_SOCKET)
            listener = c->path != nullptr && sock == c->path;
    }
    EXPECT_TRUE(listener);

    logs.clear();
    // The second granted request would be a repeat: the reply is a failure, and the log says
    // nothing of it being asked twice.
    EXPECT_EQ(request(chan, "auth-agent-req" + AT, Body()), SSH2_MSG_CHANNEL_FAILURE);
    EXPECT_FALSE(logged("requested twice"));

    remove_agent_socket(pw);
    // The null name also tells TearDown that there is nothing left to remove.
    EXPECT_EQ(auth_sock_name, nullptr);
    EXPECT_NE(stat(sock.c_str(), &st), 0);
    EXPECT_NE(stat(sdir.c_str(), &st), 0);
}

// ---- Channel opens ----

TEST_F(SessionTest, ChannelOpensAreConfirmedOrRefusedAsTheSettingsSay) {
    struct Case {
        std::string ctype;
        Body fields;
        void (*setup)();
        bool confirmed;
        std::string debug_message;
    };
    auto none = +[]() {};
    // A refused tunnel tells the client why in a debug message, whereas a refused direct-tcpip or
    // an unknown type gives just the failure. With the device number forced to 2, a request for 3
    // is refused. "Session" fails because type names match with case.
    const Case cases[] = {
        {"session", Body(), none, true, ""},
        {"direct-tcpip", Body().str("127.0.0.1").u32(1).str("127.0.0.1").u32(5555),
         +[]() { options.allow_tcp_forwarding = FORWARD_REMOTE; }, false, ""},
        {"direct-tcpip", Body().str("127.0.0.1").u32(1).str("127.0.0.1").u32(5555),
         +[]() { no_port_forwarding_flag = 1; }, false, ""},
        {"tun" + AT, Body().u32(3).u32(0), none, false, "Unsupported tunnel device mode."},
        {"tun" + AT, Body().u32(1).u32(0), none, false, "Server has rejected tunnel device forwarding"},
        {"tun" + AT, Body().u32(2).u32(0x7fffffff), +[]() { options.permit_tunnel = VELK_TUNMODE_YES; },
         false, "Failed to open the tunnel device."},
        {"tun" + AT, Body().u32(1).u32(3),
         +[]() {
             options.permit_tunnel = VELK_TUNMODE_YES;
             forced_tun_device = 2;
         },
         false, "Failed to open the tunnel device."},
        {"x11", Body().str("127.0.0.1").u32(1), none, false, ""},
        {"Session", Body(), none, false, ""},
    };
    for (const Case& c : cases) {
        options.allow_tcp_forwarding = FORWARD_ALLOW;
        options.permit_tunnel = VELK_TUNMODE_NO;
        no_port_forwarding_flag = 0;
        forced_tun_device = -1;
        c.setup();
        Body b;
        b.str(c.ctype).u32(9).u32(65536).u32(16384).raw(c.fields.b);
        deliver(SSH2_MSG_CHANNEL_OPEN, b);
        std::vector<Frame> frames = sent();
        std::vector<Frame> confirm = frames_of(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, frames);
        std::vector<Frame> failure = frames_of(SSH2_MSG_CHANNEL_OPEN_FAILURE, frames);
        EXPECT_EQ(confirm.size(), c.confirmed ? 1u : 0u) << c.ctype;
        EXPECT_EQ(failure.size(), c.confirmed ? 0u : 1u) << c.ctype;
        if (!failure.empty()) {
            Reader r(failure[0].body);
            EXPECT_EQ(r.u32(), 9u);
            // The same code and text are sent whatever the cause; the details go to the log or a
            // debug message.
            EXPECT_EQ(r.u32(), SSH2_OPEN_ADMINISTRATIVELY_PROHIBITED);
            EXPECT_EQ(r.str(), "open failed");
            EXPECT_EQ(r.str(), "");
            EXPECT_TRUE(r.done());
        }
        std::vector<std::string> debug = debug_texts(frames);
        if (c.debug_message.empty()) {
            EXPECT_TRUE(debug.empty()) << c.ctype;
        } else {
            EXPECT_EQ(debug, std::vector<std::string>{c.debug_message}) << c.ctype;
        }
    }
    EXPECT_TRUE(
        logged("refused local port forward: originator 127.0.0.1 port 5555, target 127.0.0.1 port 1"));
}

TEST_F(SessionTest, ShortOpenFailuresForPeersThatNeedThem) {
    datafellows = VELK_BUG_SHORT_OPEN_FAILURE;
    deliver(SSH2_MSG_CHANNEL_OPEN, Body().str("nothing").u32(4).u32(0).u32(0));
    std::vector<Frame> failure = frames_of(SSH2_MSG_CHANNEL_OPEN_FAILURE, sent());
    ASSERT_EQ(failure.size(), 1u);
    // Eight bytes are the channel number and the reason code; the message and the language string
    // are left out for such a peer.
    EXPECT_EQ(failure[0].body.size(), 8u);
}

TEST_F(SessionTest, SessionOpensBeyondMaxSessionsAreRefusedAndTheChannelFreed) {
    options.max_sessions = 1;
    ASSERT_EQ(open_session(), 0);
    // The first session has channel 0 and fills the pool. The second gets channel 1 before the
    // limit is noticed, so that channel has to be freed again.
    EXPECT_EQ(open_session(8), -1);
    EXPECT_TRUE(logged("session open failed, free channel 1"));
    EXPECT_EQ(channel_by_id(1), nullptr);
    // The pool is full here too, yet the stray byte is what ends the connection: the packet is
    // checked before a session is asked for.
    EXPECT_EXIT(deliver(SSH2_MSG_CHANNEL_OPEN, Body().str("session").u32(1).u32(0).u32(0).u8(0)),
                ::testing::ExitedWithCode(255), "Packet integrity error");
}

TEST_F(SessionTest, DirectTcpipConfirmsOnlyWhenTheConnectionCompletes) {
    int lsock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lsock, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)), 0);
    ASSERT_EQ(listen(lsock, 4), 0);
    socklen_t len = sizeof(sin);
    getsockname(lsock, reinterpret_cast<struct sockaddr*>(&sin), &len);
    int port = ntohs(sin.sin_port);
    channel_permit_all_opens();  // as after authentication

    deliver(SSH2_MSG_CHANNEL_OPEN, Body()
                                       .str("direct-tcpip")
                                       .u32(11)
                                       .u32(65536)
                                       .u32(16384)
                                       .str("127.0.0.1")
                                       .u32(static_cast<uint32_t>(port) | 0x10000u)  // low 16 bits count
                                       .str("10.0.0.1")
                                       .u32(4444));
    // The connect has been started, not finished, so neither answer may be sent yet.
    std::vector<Frame> frames = sent();
    EXPECT_TRUE(frames_of(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, frames).empty());
    EXPECT_TRUE(frames_of(SSH2_MSG_CHANNEL_OPEN_FAILURE, frames).empty());
    EXPECT_TRUE(logged("server_request_direct_tcpip: originator 10.0.0.1 port 4444, target 127.0.0.1 port " +
                       std::to_string(port)));
    std::vector<Frame> confirm;
    // Up to 50 rounds with 10 ms between them, about half a second, for a connection on the
    // loopback to complete.
    for (int i = 0; i < 50 && confirm.empty(); i++) {
        pass();
        confirm = frames_of(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, sent());
        if (confirm.empty()) usleep(10000);
    }
    ASSERT_EQ(confirm.size(), 1u);
    Reader r(confirm[0].body);
    EXPECT_EQ(r.u32(), 11u);
    close(lsock);
}

// ---- Global requests ----

TEST_F(SessionTest, GlobalRequestsFollowTheForwardingRules) {
    // A copy, so that another uid can be tried without touching the fixture's account. The uid is
    // not 0, which matters for port 80 and for 0x10050, whose low 16 bits are 80 again: both are
    // refused.
    struct passwd* nonroot = pwcopy(pw);
    nonroot->pw_uid = 4321;
    struct Case {
        std::string name;
        bool want_reply;
        Body fields;
        bool as_nonroot;
        int allow;
        int reply;  // 0: none expected
        bool refused_message;
    };
    // The first case asks for port 0 without wanting a reply, so the port chosen could not be told
    // to the client, and the request is refused. The client still learns so from the debug
    // message.
    const Case cases[] = {
        {"tcpip-forward", false, Body().str("127.0.0.1").u32(0), false, FORWARD_ALLOW, 0, true},
        {"tcpip-forward", true, Body().str("127.0.0.1").u32(80), true, FORWARD_ALLOW,
         SSH2_MSG_REQUEST_FAILURE, true},
        {"tcpip-forward", true, Body().str("127.0.0.1").u32(0x10050), true, FORWARD_ALLOW,
         SSH2_MSG_REQUEST_FAILURE, true},
        {"tcpip-forward", true, Body().str("127.0.0.1").u32(0), false, FORWARD_LOCAL,
         SSH2_MSG_REQUEST_FAILURE, true},
        {"tcpip-forward", true, Body().str("127.0.0.1").u32(0), false, FORWARD_DENY, SSH2_MSG_REQUEST_FAILURE,
         true},
        {"cancel-tcpip-forward", true, Body().str("127.0.0.1").u32(1), false, FORWARD_ALLOW,
         SSH2_MSG_REQUEST_FAILURE, false},
        {"keepalive" + AT, true, Body(), false, FORWARD_ALLOW, SSH2_MSG_REQUEST_FAILURE, false},
        {"no-more-sessions", true, Body(), false, FORWARD_ALLOW, SSH2_MSG_REQUEST_FAILURE, false},
        {"unknown", false, Body(), false, FORWARD_ALLOW, 0, false},
    };
    for (const Case& c : cases) {
        options.allow_tcp_forwarding = c.allow;
        authctxt.pw = c.as_nonroot ? nonroot : pw;
        std::vector<Frame> others;
        Frame reply = global_request(c.name, c.want_reply, c.fields, &others);
        EXPECT_EQ(reply.type, c.reply) << c.name;
        if (reply.type != 0) {
            EXPECT_TRUE(reply.body.empty()) << c.name;
        }
        std::vector<std::string> debug = debug_texts(others);
        if (c.refused_message) {
            EXPECT_EQ(debug, std::vector<std::string>{"Server has disabled port forwarding."}) << c.name;
        } else {
            EXPECT_TRUE(debug.empty()) << c.name;
        }
    }
    authctxt.pw = pw;
    // "no-more-sessions" without its ending is an unknown request, so it must not set the flag.
    EXPECT_EQ(no_more_sessions, 0);
    free_account(nonroot);
}

TEST_F(SessionTest, RemoteForwardOfPortZeroAnswersTheAllocatedPortAndCanBeCancelled) {
    no_port_forwarding_flag = 1;
    EXPECT_EQ(global_request("tcpip-forward", true, Body().str("127.0.0.1").u32(0)).type,
              SSH2_MSG_REQUEST_FAILURE);
    no_port_forwarding_flag = 0;
    // 0x10000 has zeros in its low 16 bits, so it counts as port 0 and the server picks the port,
    // returned as the one number in the reply.
    Frame reply = global_request("tcpip-forward", true, Body().str("127.0.0.1").u32(0x10000));
    ASSERT_EQ(reply.type, SSH2_MSG_REQUEST_SUCCESS);
    Reader r(reply.body);
    uint32_t port = r.u32();
    EXPECT_TRUE(r.done());
    ASSERT_GT(port, 0u);
    ASSERT_LT(port, 65536u);
    // The listeners are on the loopback address of each family; the port the
    // first one got may be taken on the other.
    EXPECT_TRUE(loopback_accepts(static_cast<uint16_t>(port)));
    EXPECT_EQ(global_request("cancel-tcpip-forward", true, Body().str("127.0.0.1").u32(port)).type,
              SSH2_MSG_REQUEST_SUCCESS);
    EXPECT_EQ(global_request("cancel-tcpip-forward", true, Body().str("127.0.0.1").u32(port)).type,
              SSH2_MSG_REQUEST_FAILURE);
}

TEST_F(SessionTest, NoMoreSessionsEndsTheConnectionAtTheNextSessionOpen) {
    ASSERT_EQ(open_session(), 0);
    EXPECT_EQ(global_request("no-more-sessions" + AT, true, Body()).type, SSH2_MSG_REQUEST_SUCCESS);
    EXPECT_EQ(no_more_sessions, 1);
    // The open runs in a child, where it ends the process. The connection of the test itself stays
    // up for the request that follows.
    EXPECT_EXIT(open_session(8), ::testing::ExitedWithCode(255),
                "Possible attack: attempt to open a session after additional sessions disabled");
    // Requests on the session already open still work.
    EXPECT_EQ(request(0, "window-change", Body().u32(1).u32(1).u32(1).u32(1)), SSH2_MSG_CHANNEL_SUCCESS);
}

TEST_F(SessionTest, UnauthenticatedForwardRequestsAreFatal) {
    authctxt.valid = 0;
    EXPECT_EXIT(global_request("tcpip-forward", true, Body().str("127.0.0.1").u32(0)),
                ::testing::ExitedWithCode(255), "server_input_global_request: no/invalid user");
    authctxt.valid = 1;
}

// ---- Client-alive probes ----

TEST(ClientAliveWait, IntervalsOfAnySizeBecomeMillisecondsWithoutOverflow) {
    // 2147484 seconds are 2147484000 ms, just past the signed 32-bit maximum of 2147483647, so the
    // product needs 64 bits. Zero and negative intervals give 0.
    const struct {
        int secs;
        uint64_t ms;
    } cases[] = {
        {0, 0},
        {-5, 0},
        {1, 1000},
        {15, 15000},
        {2147483, 2147483000ull},
        {2147484, 2147484000ull},  // past what 32 bits hold
        {86400 * 365, 31536000000ull},
        {INT_MAX, 2147483647000ull},
    };
    for (const auto& c : cases) EXPECT_EQ(client_alive_wait_ms(c.secs), c.ms) << c.secs;
}

TEST_F(SessionTest, ProbesGoGloballyOrToTheFirstOpenChannelAndAnyReplyResetsTheCount) {
    options.client_alive_count_max = 3;
    // With no channel open the probe is a global request. It wants a reply, so a live client has
    // to answer even a name it does not know.
    probe_client_alive();
    std::vector<Frame> g = frames_of(SSH2_MSG_GLOBAL_REQUEST, sent());
    ASSERT_EQ(g.size(), 1u);
    Reader r(g[0].body);
    EXPECT_EQ(r.str(), "keepalive" + AT);
    EXPECT_EQ(r.u8(), 1);
    EXPECT_TRUE(r.done());
    EXPECT_EQ(active_state->alive_timeouts, 1);

    // Any packet from the client resets the count, the session open too.
    int chan = open_session(21);
    EXPECT_EQ(active_state->alive_timeouts, 0);
    probe_client_alive();
    probe_client_alive();
    std::vector<Frame> c = frames_of(SSH2_MSG_CHANNEL_REQUEST, sent());
    // Both probes went to the open channel, under the client's number 21, and since nothing came
    // back in between, the count is now 2.
    ASSERT_EQ(c.size(), 2u);
    Reader rc(c[0].body);
    EXPECT_EQ(rc.u32(), 21u);
    EXPECT_EQ(rc.str(), "keepalive" + AT);
    EXPECT_EQ(rc.u8(), 1);
    EXPECT_TRUE(rc.done());
    EXPECT_EQ(active_state->alive_timeouts, 2);
    ASSERT_GE(chan, 0);

    for (uint8_t type : {SSH2_MSG_CHANNEL_SUCCESS, SSH2_MSG_CHANNEL_FAILURE, SSH2_MSG_REQUEST_SUCCESS,
                         SSH2_MSG_REQUEST_FAILURE}) {
        EXPECT_EQ(dispatch[type], on_keepalive_reply) << static_cast<int>(type);
        // A count above 0 is needed to see the reset; 77 is a made-up sequence number that shows
        // up again in the log line.
        packet_set_alive_timeouts(3);
        on_keepalive_reply(type, 77, nullptr);
        EXPECT_EQ(active_state->alive_timeouts, 0) << static_cast<int>(type);
        EXPECT_TRUE(logged("Got " + std::to_string(type) + "/77 for keepalive"));
    }
}

TEST_F(SessionTest, TheProbeAfterCountMaxEndsTheConnection) {
    options.client_alive_count_max = 2;
    probe_client_alive();
    probe_client_alive();
    EXPECT_EQ(active_state->alive_timeouts, 2);
    EXPECT_EXIT(probe_client_alive(), ::testing::ExitedWithCode(255), "Timeout, client not responding.");
}

TEST_F(SessionTest, AQuietIntervalSendsAProbeButAShortenedWaitDoesNot) {
    options.client_alive_interval = 1;
    options.client_alive_count_max = 3;
    int maxfd = fds[0];
    wait_for_activity(&rset, &wset, &maxfd, &nalloc, 0);
    EXPECT_EQ(active_state->alive_timeouts, 1);
    EXPECT_EQ(frames_of(SSH2_MSG_GLOBAL_REQUEST, sent()).size(), 1u);

    // A child exited: the wait is cut to let its output out, which is no
    // silence of the client.
    child_terminated = 1;
    wait_for_activity(&rset, &wset, &maxfd, &nalloc, 0);
    EXPECT_EQ(active_state->alive_timeouts, 1);
    EXPECT_TRUE(frames_of(SSH2_MSG_GLOBAL_REQUEST, sent()).empty());
    child_terminated = 0;
}

TEST_F(SessionTest, TheChildExitHandlerWakesTheWaitThroughTheNotificationPipe) {
    open_notify_pipe();
    ASSERT_NE(notify_pipe[0], -1);
    // Close-on-exec keeps the pipe out of the programs that are started; the non-blocking write
    // end keeps the signal handler from hanging when the pipe is full.
    EXPECT_NE(fcntl(notify_pipe[0], F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(notify_pipe[1], F_GETFL) & O_NONBLOCK, 0);
    mysignal(SIGCHLD, child_exit_handler);
    // The signal arrives before the wait starts, so only the pipe can end it.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    // While SIGCHLD is blocked the child's end leaves it pending, and the unblocking below
    // delivers it before sigprocmask returns. The handler has therefore run by the time
    // child_terminated is checked.
    sigprocmask(SIG_BLOCK, &block, &old);
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(child_terminated, 1);
    options.client_alive_interval = 0;
    // The highest descriptor must count the pipe's read end too, or the wait might not watch it.
    int maxfd = std::max(fds[0], notify_pipe[0]);
    wait_for_activity(&rset, &wset, &maxfd, &nalloc, 0);
    EXPECT_TRUE(logged("notify_done: reading"));
    char c;
    // The read end does not block either, so an empty pipe gives -1; a byte left behind would end
    // the next wait at once.
    EXPECT_EQ(read(notify_pipe[0], &c, 1), -1);  // drained
    reap_session_children();
    EXPECT_EQ(child_terminated, 0);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // reaped
    // The handler is removed before the pipe is closed, so a late SIGCHLD cannot write to a closed
    // or reused descriptor.
    signal(SIGCHLD, SIG_DFL);
    close(notify_pipe[0]);
    close(notify_pipe[1]);
    notify_pipe[0] = notify_pipe[1] = -1;
}

// ---- Clean-up ----

TEST_F(SessionTest, CleanupRunsOnceAndNeverInASessionChild) {
    int chan = open_session();
    ASSERT_EQ(request(chan, "pty-req", pty_fields("vt100", 80, 24, 0, 0)), SSH2_MSG_CHANNEL_SUCCESS);
    // In a session's child the clean-up must leave the pty, which the parent still uses. This call
    // releases nothing, and it does not count as the one run, since the next call does release the
    // pty.
    is_child = 1;
    do_cleanup(&authctxt);
    EXPECT_NE(session(chan)->ttyfd, -1);
    is_child = 0;
    do_cleanup(&authctxt);
    EXPECT_EQ(session(chan)->ttyfd, -1);
    EXPECT_TRUE(logged("session_pty_cleanup: session 0 release"));

    // Once only: a pty opened afterwards stays.
    int chan2 = open_session(8);
    ASSERT_EQ(request(chan2, "pty-req", pty_fields("vt100", 80, 24, 0, 0)), SSH2_MSG_CHANNEL_SUCCESS);
    do_cleanup(&authctxt);
    EXPECT_NE(session(chan2)->ttyfd, -1);
}

TEST_F(SessionTest, CleanupBeforeAuthenticationLeavesSessionsAlone) {
    int chan = open_session();
    // The pty must exist beforehand, so that leaving it open is something the test can see.
    ASSERT_EQ(request(chan, "pty-req", pty_fields("vt100", 80, 24, 0, 0)), SSH2_MSG_CHANNEL_SUCCESS);
    authctxt.authenticated = 0;
    do_cleanup(&authctxt);
    EXPECT_NE(session(chan)->ttyfd, -1);
    authctxt.authenticated = 1;
}

}  // namespace
}  // namespace velk
