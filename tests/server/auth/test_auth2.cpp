/*
 * Plays scripted SSH authentication dialogues against do_authentication2 and compares what comes
 * back with tables of expected results. A table row supplies a configuration hook and the client's
 * messages. run_server sends the messages over a loopback connection, forks a server process that
 * runs the hook and then authenticates, and collects the packets and log lines into an Outcome for
 * Auth2Test::check to compare. The hook changes globals such as options, cfg and devices inside
 * the forked process, so its settings do not reach the next row. Replies are turned into text
 * after the server has ended, by the test's own side, so describe_info_requests has to be set
 * before check is called.
 */
#include "server/auth/auth2.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <krb5.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/compat.h"
#include "protocol/ssh2.h"
#include "server/auth/auth.h"
#include "server/auth/auth2_chall.h"
#include "server/auth/auth2_methods.h"
#include "server/auth/auth_pam.h"
#include "server/base/velkd.h"
#include "support/buffer.h"
#include "support/xmalloc.h"
#include "tests/server/auth/auth_sandbox.h"

namespace velk {
namespace {

using authtest::Account;
using authtest::AccountFiles;
using authtest::Bytes;
using authtest::Group;
using authtest::Msg;
using authtest::Reader;

// The plain text behind the hash that the accounts share. Sending it to a locked or expired
// account shows that the refusal comes from the account's state and not from a wrong password.
const char* const kPassword = "s3cret-Pa55";

// Each row puts one account in a different state: usable (alice, bob), uid 0 (toor), no password
// (empty), a hash made unusable by a leading "!" (usermodl), a password due for change
// (mustchange), and an end date two days ago (expired). Several expected log lines depend on these
// states, so a changed row can alter cases in more than one test.
std::vector<Account> fixture_accounts() {
    // Static, so the hash is computed on the first call and reused by later fixtures.
    static const std::string hash = authtest::make_hash(kPassword);
    return {
        {"alice", hash, 2001, 2001, "%D/sh"},
        {"bob", hash, 2002, 2002, "%D/sh"},
        {"toor", hash, 0, 0, "%D/sh"},
        {"empty", "", 2003, 2003, "%D/sh"},
        {"usermodl", "!" + hash, 2004, 2004, "%D/sh"},
        {"mustchange", hash, 2005, 2005, "%D/sh", 0, 99999, 7},
        {"expired", hash, 2006, 2006, "%D/sh", -1, -1, 7, authtest::today() - 2},
    };
}

// ---- client messages ----

Msg service(const std::string& name) {
    // Extra fields can be chained onto the returned message; the trailing-bytes case appends one
    // byte this way.
    return Msg(SSH2_MSG_SERVICE_REQUEST).str(name);
}

// Builds the part that all authentication methods share: user, service, method name, in wire
// order. Fields that belong to one method are appended by the caller.
Msg request(const std::string& user, const std::string& method, const std::string& svc = "ssh-connection") {
    return Msg(SSH2_MSG_USERAUTH_REQUEST).str(user).str(svc).str(method);
}

// "none" has no fields of its own, so whatever a case appends to this message counts as trailing
// data.
Msg none(const std::string& user, const std::string& svc = "ssh-connection") {
    return request(user, "none", svc);
}

// The byte before the password is the change flag. Zero means a plain login; the password-change
// case builds its message by hand with 1, followed by the old and the new password.
Msg password(const std::string& user, const std::string& pw, const std::string& svc = "ssh-connection") {
    return request(user, "password", svc).u8(0).str(pw);
}

// ---- the server side ----

// One run of do_authentication2 in a process of its own: what it sent, how
// it ended, what it logged.
struct Outcome {
    // One describe() line per packet from the server, in the order of arrival.
    std::vector<std::string> replies;
    // Stays -1 if the run gives up before forking. Otherwise it is the server's exit code, or 128
    // plus the signal number if a signal killed it.
    int exit_code = -1;
    std::vector<authtest::LogLine> log;
    // Differs from run to run, which is why expected log texts write "%P" instead of a number.
    int client_port = 0;

    // "%P" stands for the client's port; a trailing "*" matches any rest.
    int level_of(std::string text) const {
        // Returns the level of the first line that matches, or -1 if none does, so a later repeat
        // at another level goes unseen. With client port 40000, "port %P velk2" is looked up as
        // "port 40000 velk2". Just the first "%P" in a text is replaced.
        size_t p = text.find("%P");
        if (p != std::string::npos) text.replace(p, 2, std::to_string(client_port));
        // The emptiness test has to come first, because back() on an empty string is undefined.
        // "Banner *" is cut to "Banner " and then matches lines that start with it.
        bool prefix = !text.empty() && text.back() == '*';
        if (prefix) text.pop_back();
        for (const auto& l : log)
            if (prefix ? l.text.rfind(text, 0) == 0 : l.text == text) return l.level;
        // No match gives -1, the value check() compares with for lines that must be absent.
        return -1;
    }
    std::string dump() const {
        // Attached to failed expectations in check(), so that one mismatch shows the whole
        // dialogue and log that led to it.
        std::string s = "replies:\n";
        for (const auto& r : replies) s += "  " + r + "\n";
        s += "exit " + std::to_string(exit_code) + "\nlog:\n";
        for (const auto& l : log) s += "  [" + std::to_string(l.level) + "] " + l.text + "\n";
        return s;
    }
};

// Type 60 is both GSSAPI's response and keyboard-interactive's request;
// the keyboard-interactive cases read it as the latter.
bool describe_info_requests = false;

// A reply as one line of text.
std::string describe(const Bytes& p) {
    // Fields are read in wire order, and the text is what the tables compare with. A change of
    // format here means changing the expected replies too.
    Reader r(p);
    uint8_t type = r.u8();
    // Must precede the switch, which would otherwise parse a GSSAPI response as a list of prompts.
    if (type == SSH2_MSG_USERAUTH_INFO_REQUEST && !describe_info_requests) return "type 60";
    switch (type) {
        case SSH2_MSG_SERVICE_ACCEPT:
            return "ACCEPT " + r.str();
        case SSH2_MSG_USERAUTH_FAILURE: {
            // Read into a variable first: C++ does not fix the order in which the operands of +
            // are evaluated, and the flag byte follows the list on the wire. A partial success
            // with password still to come reads "FAILURE password 1".
            std::string list = r.str();
            return "FAILURE " + list + " " + std::to_string(r.u8());
        }
        case SSH2_MSG_USERAUTH_SUCCESS:
            // A success message carries no fields, so leftover bytes get a text that no table
            // expects.
            return r.left() == 0 ? "SUCCESS" : "SUCCESS with a body";
        case SSH2_MSG_USERAUTH_BANNER: {
            // Shows the full length but at most 24 bytes of the text, which keeps expectations for
            // very large banners short while still catching a wrong cut. "Hello alice\n" becomes
            // "BANNER 12 Hello alice\n". A language tag is mentioned only if it is not empty.
            std::string text = r.str();
            std::string lang = r.str();
            return "BANNER " + std::to_string(text.size()) + " " + text.substr(0, 24) +
                   (lang.empty() ? "" : " lang");
        }
        case SSH2_MSG_DISCONNECT: {
            // Skips the numeric reason code; the tables compare the message text alone.
            r.u32();
            return "DISCONNECT " + r.str();
        }
        case SSH2_MSG_USERAUTH_INFO_REQUEST: {
            // One read per statement keeps the fields in wire order. A single prompt without echo
            // gives "INFO_REQUEST Fake|first|Code: ", and a prompt with echo would end in " echo".
            std::string d = "INFO_REQUEST " + r.str();  // name
            d += "|" + r.str();                         // instruction
            r.str();                                    // language
            uint32_t n = r.u32();
            for (uint32_t i = 0; i < n; i++) {
                d += "|" + r.str();
                d += r.u8() != 0 ? " echo" : "";
            }
            return d;
        }
        case SSH2_MSG_UNIMPLEMENTED:
            // The number is the sequence number of the packet the server rejected, so 0 is the
            // client's first packet.
            return "UNIMPLEMENTED " + std::to_string(r.u32());
        default:
            // Message types without a text of their own show up by number; an empty payload gives
            // "type -1".
            return "type " + std::to_string(p.empty() ? -1 : p[0]);
    }
}

// Log handler of the server process. ctx points to the pipe's write descriptor, and each message
// leaves as level, tab, text, newline in one write. run_server depends on exactly this layout when
// it splits the text again.
void log_to_pipe(LogLevel level, const char* msg, void* ctx) {
    std::string line = std::to_string(static_cast<int>(level)) + "\t" + msg + "\n";
    if (write(*static_cast<int*>(ctx), line.data(), line.size()) < 0) {
    }
}

// Reads both descriptors until both reach their end.
void drain(int a, std::string* to_a, int b, std::string* to_b) {
    // Both descriptors are served together because the server writes to both. Reading one to its
    // end first could leave the server blocked on the other once that one's buffer is full, and
    // neither side would go on.
    struct pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    std::string* to[2] = {to_a, to_b};
    char buf[65536];
    // Counts the descriptors that have not ended yet.
    for (int open = 2; open > 0;) {
        if (poll(fds, 2, -1) < 0) return;
        for (int i = 0; i < 2; i++) {
            // Any event leads to a read, not just POLLIN, because a closed pipe may report a
            // hangup alone; the read then returns 0 and marks the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                to[i]->append(buf, static_cast<size_t>(n));
            } else {
                // poll ignores negative descriptors, so this takes the entry out of the set. A
                // read error, such as a reset connection, counts as an end just like a read of 0.
                fds[i].fd = -1;
                open--;
            }
        }
    }
}

// In a sandbox child: sends the client's messages and the end of its
// input, runs the server, reads what it answered and logged. configure runs
// in the server before authentication.
Outcome run_server(const std::vector<Msg>& client, const std::function<void()>& configure) {
    Outcome out;
    // Comes before the fork, so each server starts from the same options and configure has to set
    // only what its case changes.
    authtest::reset_options();
    // cfg is initialised empty here and filled, if at all, by configure in the server process.
    buffer_init(&cfg);
    authtest::Loopback lb = authtest::loopback_connection();
    out.client_port = lb.client_port;
    int logs[2];
    if (pipe(logs) != 0) return out;
    // The whole script is sent before the server exists and waits in the socket buffers. Scripts
    // therefore have to be small enough to fit there, and a later message cannot depend on an
    // earlier reply.
    authtest::send_msgs(lb.client, client);
    // Ends the client's input but leaves its receiving side open for the replies. A server that
    // has used up the script without a success meets the end of input, and the tables expect exit
    // code 255 for that.
    shutdown(lb.client, SHUT_WR);
    pid_t pid = fork();
    if (pid == 0) {
        close(logs[0]);
        close(lb.client);
        // DEBUG3 lets through the debug lines that the tables look for.
        log_init("authtest", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_AUTH, 1);
        // The handler keeps a pointer into this stack frame, which stays alive until the _exit
        // below.
        set_log_handler(&log_to_pipe, &logs[1]);
        buffer_init(&loginmsg);
        // Runs after the logging setup, so lines logged by configure are collected too. The GSSAPI
        // cases rely on that to report a failed keytab.
        if (configure) configure();
        // Appends one byte, the terminating NUL of "". A configure that fills cfg appends its own
        // NUL, so cfg is a terminated string either way.
        if (buffer_len(&cfg) == 0) buffer_append(&cfg, "", 1);
        // Zero-filled, so user and style start as null and the flags as 0. The same object is
        // passed as the argument and published as the_authctxt.
        AuthContext* a = static_cast<AuthContext*>(xcalloc(1, sizeof(AuthContext)));
        a->loginmsg = &loginmsg;
        the_authctxt = a;
        do_authentication2(a);
        // Reached only if do_authentication2 returns, which the tables expect after SUCCESS. The
        // context and the forwarding flags live in this process, so this log line is how the other
        // side gets to see them.
        logit("result user=%s style=%s valid=%d force_pwchange=%d forwarding off=%d%d%d", a->user,
              a->style != nullptr ? a->style : "(none)", a->valid, a->force_pwchange, no_port_forwarding_flag,
              no_agent_forwarding_flag, no_x11_forwarding_flag);
        // _exit skips exit handlers and stdio flushing, which would otherwise run again in this
        // copy of the test process.
        _exit(0);
    }
    // The parent has to drop its copies of the pipe's write end and of the server's socket. While
    // they stay open, drain would not see the end of either stream.
    close(logs[1]);
    close(lb.server);
    std::string wire, text;
    // Comes before waitpid, because a server blocked on a full pipe or socket could not exit.
    drain(lb.client, &wire, logs[0], &text);
    close(logs[0]);
    close(lb.client);
    int status = 0;
    waitpid(pid, &status, 0);
    // Keeps a crash apart from an ordinary exit: signal 11 gives 139, while a failed login gives
    // 255.
    out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    for (const auto& p : authtest::split_payloads(Bytes(wire.begin(), wire.end())))
        out.replies.push_back(describe(p));
    // Takes the log apart line by line. A last piece without a newline is dropped, as it may be
    // incomplete.
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) break;
        std::string line = text.substr(pos, nl - pos);
        size_t tab = line.find('\t');
        // Splits at the first tab, so tabs inside the message itself survive.
        out.log.push_back({static_cast<LogLevel>(std::stoi(line.substr(0, tab))), line.substr(tab + 1)});
        pos = nl + 1;
    }
    return out;
}

// A log line that has to appear, and its level. The text follows the rules of level_of, "%P" and
// the trailing "*" included.
struct Expect {
    int level;
    std::string text;
};

// One dialogue and all that is expected of it. Replies must match completely and in order, whereas
// log names just the lines of interest, in no particular order.
struct Case {
    const char* name;
    // Runs in the server process; nullptr keeps the default options.
    std::function<void()> configure;
    std::vector<Msg> client;
    std::vector<std::string> replies;
    int exit_code;
    std::vector<Expect> log;
    std::vector<std::string> absent = {};  // lines that must not be logged (prefixes with "*")
};

// The levels as plain int, the type level_of returns, and with short names for the tables.
constexpr int INFO = SYSLOG_LEVEL_INFO;
constexpr int VERBOSE = SYSLOG_LEVEL_VERBOSE;
constexpr int DEBUG1 = SYSLOG_LEVEL_DEBUG1;
constexpr int DEBUG2 = SYSLOG_LEVEL_DEBUG2;
constexpr int DEBUG3 = SYSLOG_LEVEL_DEBUG3;
constexpr int ERROR = SYSLOG_LEVEL_ERROR;

const std::string kAccepted = "ACCEPT ssh-userauth";
// The answer to an ordinary failure under the default options: the methods that can continue, then
// 0 for "no partial success".
const std::string kFailure = "FAILURE publickey,password 0";

// Owns the account files and any extra files a test writes, and runs the tables against them.
class Auth2Test : public ::testing::Test {
protected:
    void SetUp() override {
        VELK_REQUIRE_ROOT();
        files_ = std::make_unique<AccountFiles>(fixture_accounts(), std::vector<Group>{});
    }
    // Each case has its own sandbox and its own server, so no login state carries over. EXPECT is
    // used instead of ASSERT, so one run reports all the mismatches of a case, and SCOPED_TRACE
    // adds the case's name to them.
    void check(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            authtest::in_sandbox(*files_, [&] {
                Outcome o = run_server(c.client, c.configure);
                EXPECT_EQ(o.replies, c.replies) << o.dump();
                EXPECT_EQ(o.exit_code, c.exit_code) << o.dump();
                for (const auto& e : c.log)
                    EXPECT_EQ(o.level_of(e.text), e.level) << e.text << "\n" << o.dump();
                // -1 from level_of means that no line matched.
                for (const auto& a : c.absent) EXPECT_EQ(o.level_of(a), -1) << a << "\n" << o.dump();
            });
        }
    }
    // Writes a file next to the account files, notes it for TearDown and returns its full path.
    // The length is passed explicitly, so text may contain any bytes.
    std::string file(const std::string& name, const std::string& text) {
        std::string path = files_->dir + "/" + name;
        FILE* f = fopen(path.c_str(), "w");
        if (f != nullptr) {
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        }
        made_.push_back(path);
        return path;
    }
    // Runs before the fixture's members are destroyed, so these files are gone by the time files_
    // is. If no file was written, there is nothing to do.
    void TearDown() override {
        for (const auto& p : made_) unlink(p.c_str());
    }
    std::unique_ptr<AccountFiles> files_;
    std::vector<std::string> made_;
};

// ---------------------------------------------------------------- passwords

TEST_F(Auth2Test, PasswordsAndAccounts) {
    // An unknown user, a locked or expired account and a wrong service get the same reply as a
    // wrong password; the difference shows in the log alone, as "invalid user". Right passwords
    // are used for these, so the account check has to be what refuses them. In the mustchange
    // case, "forwarding off=111" stands for port, agent and X11 forwarding, all turned off
    // although the login succeeds.
    check({
        {"right password",
         nullptr,
         {service("ssh-userauth"), password("alice", kPassword)},
         {kAccepted, "SUCCESS"},
         0,
         {{INFO, "Accepted password for alice from 127.0.0.1 port %P velk2"},
          {INFO, "result user=alice style=(none) valid=1 force_pwchange=0 forwarding off=000"},
          {DEBUG1, "userauth-request for user alice service ssh-connection method password"},
          {DEBUG1, "attempt 0 failures 0"},
          {DEBUG2, "input_userauth_request: setting up authctxt for alice"},
          {DEBUG2, "input_userauth_request: try method password"}}},
        {"wrong, then right",
         nullptr,
         {service("ssh-userauth"), password("alice", "nope"), password("alice", kPassword)},
         {kAccepted, kFailure, "SUCCESS"},
         0,
         {{INFO, "Failed password for alice from 127.0.0.1 port %P velk2"},
          {DEBUG3, "userauth_finish: failure partial=0 next methods=\"publickey,password\""},
          {DEBUG1, "attempt 1 failures 1"}}},
        {"unknown user: same replies, never success",
         nullptr,
         {service("ssh-userauth"), none("nosuch"), password("nosuch", kPassword), password("nosuch", "")},
         {kAccepted, kFailure, kFailure, kFailure},
         255,
         {{INFO, "Invalid user nosuch from 127.0.0.1"},
          {INFO, "input_userauth_request: invalid user nosuch"},
          {INFO, "Failed none for invalid user nosuch from 127.0.0.1 port %P velk2"},
          {INFO, "Failed password for invalid user nosuch from 127.0.0.1 port %P velk2"}}},
        {"locked account is not valid",
         nullptr,
         {service("ssh-userauth"), password("usermodl", kPassword)},
         {kAccepted, kFailure},
         255,
         {{INFO, "User usermodl not allowed because account is locked"},
          {INFO, "Failed password for invalid user usermodl from 127.0.0.1 port %P velk2"}}},
        {"expired account is not valid",
         nullptr,
         {service("ssh-userauth"), password("expired", kPassword)},
         {kAccepted, kFailure},
         255,
         {{INFO, "Account expired has expired"},
          {INFO, "Failed password for invalid user expired from 127.0.0.1 port %P velk2"}}},
        {"password that must change: accepted, forwarding off",
         nullptr,
         {service("ssh-userauth"), password("mustchange", kPassword)},
         {kAccepted, "SUCCESS"},
         0,
         {{INFO, "User mustchange password has expired (root forced)"},
          {INFO, "result user=mustchange style=(none) valid=1 force_pwchange=1 forwarding off=111"}}},
        {"service other than ssh-connection: not valid",
         nullptr,
         {service("ssh-userauth"), password("alice", kPassword, "ssh-other")},
         {kAccepted, kFailure},
         255,
         {{INFO, "input_userauth_request: invalid user alice"},
          {INFO, "Failed password for invalid user alice from 127.0.0.1 port %P velk2"}}},
        {"password change refused",
         nullptr,
         {service("ssh-userauth"), request("alice", "password").u8(1).str(kPassword).str("new-one")},
         {kAccepted, kFailure},
         255,
         {{INFO, "password change not supported"},
          {INFO, "Failed password for alice from 127.0.0.1 port %P velk2"}}},
        {"password off: unknown method, not offered",
         [] { options.password_authentication = 0; },
         {service("ssh-userauth"), password("alice", kPassword)},
         {kAccepted, "FAILURE publickey 0"},
         255,
         {{DEBUG2, "Unrecognized authentication method name: password"},
          {INFO, "Failed password for alice from 127.0.0.1 port %P velk2"}}},
        {"empty password through none where permitted",
         [] { options.permit_empty_passwords = 1; },
         {service("ssh-userauth"), none("empty")},
         {kAccepted, "SUCCESS"},
         0,
         {{INFO, "Accepted none for empty from 127.0.0.1 port %P velk2"}}},
        {"empty password refused by default",
         nullptr,
         {service("ssh-userauth"), none("empty"), password("empty", "")},
         {kAccepted, kFailure, kFailure},
         255,
         {}},
    });
}

TEST_F(Auth2Test, RootThroughAUidZeroAccount) {
    // v is captured by value because the returned hook runs long after permit has returned.
    auto permit = [](int v) { return [v] { options.permit_root_login = v; }; };
    // The password is right and the script is the same in each case, so permit_root_login alone
    // decides. The account is called toor: the rule has to follow uid 0, not the name root.
    const std::vector<Msg> login = {service("ssh-userauth"), password("toor", kPassword)};
    check({
        {"yes",
         permit(PERMIT_YES),
         login,
         {kAccepted, "SUCCESS"},
         0,
         {{INFO, "Accepted password for toor from 127.0.0.1 port %P velk2"}}},
        {"without-password",
         permit(PERMIT_NO_PASSWD),
         login,
         {kAccepted, kFailure},
         255,
         {{INFO, "Failed password for toor from 127.0.0.1 port %P velk2"}}},
        {"forced-commands-only",
         permit(PERMIT_FORCED_ONLY),
         login,
         {kAccepted, kFailure},
         255,
         {{INFO, "Failed password for toor from 127.0.0.1 port %P velk2"}}},
        {"no",
         permit(PERMIT_NO),
         login,
         {kAccepted, kFailure},
         255,
         {{INFO, "Failed password for toor from 127.0.0.1 port %P velk2"}}},
    });
}

// ------------------------------------------------------- the request stream

TEST_F(Auth2Test, ServiceRequests) {
    // In the last case the early password request is the first packet, so it is answered with
    // UNIMPLEMENTED 0 and does not end the connection. The identical request succeeds once the
    // service has been accepted. In the trailing-bytes case, the byte appended after the service
    // name is the "1 bytes remaining" of the log.
    check({
        {"ssh-connection before authentication",
         nullptr,
         {service("ssh-connection")},
         {"DISCONNECT bad service request ssh-connection"},
         255,
         {{DEBUG1, "bad service request ssh-connection"},
          {INFO, "Disconnecting: bad service request ssh-connection"}}},
        {"trailing bytes",
         nullptr,
         {service("ssh-userauth").u8(7)},
         {"DISCONNECT Packet integrity error."},
         255,
         {{INFO, "Packet integrity error (1 bytes remaining) at auth2:*"}}},
        {"a request before the service: only the service message is handled",
         nullptr,
         {password("alice", kPassword), service("ssh-userauth"), password("alice", kPassword)},
         {"UNIMPLEMENTED 0", kAccepted, "SUCCESS"},
         0,
         {{INFO, "dispatch_protocol_error: type 50 seq 0"}}},
    });
}

TEST_F(Auth2Test, NoneFailuresAndMaxAuthTries) {
    // n is captured by value, as the hook outlives the call that makes it.
    auto tries = [](int n) { return [n] { options.max_auth_tries = n; }; };
    // With a limit of 2, the first "none" is free, the second counts 1, and the wrong password
    // counts 2 and disconnects. A "none" that follows a password attempt is not free: "a" counts 1
    // and "none" counts 2. With a limit of 3, the third wrong password disconnects, so the right
    // one behind it gets no answer. The last case sends the right password with one extra byte and
    // checks that no "Accepted" line is logged.
    check({
        // The first "none" is not counted; the second is an unknown method.
        {"none once",
         tries(2),
         {service("ssh-userauth"), none("alice"), none("alice"), password("alice", "nope")},
         {kAccepted, kFailure, kFailure, "DISCONNECT Too many authentication failures for alice"},
         255,
         {{VERBOSE, "Failed none for alice from 127.0.0.1 port %P velk2"},
          {DEBUG2, "Unrecognized authentication method name: none"},
          {INFO, "Disconnecting: Too many authentication failures for alice"}}},
        {"the counted failure that reaches the limit gets no reply",
         tries(3),
         {service("ssh-userauth"), password("alice", "a"), password("alice", "b"), password("alice", "c"),
          password("alice", kPassword)},
         {kAccepted, kFailure, kFailure, "DISCONNECT Too many authentication failures for alice"},
         255,
         {}},
        {"none after another method counts",
         tries(2),
         {service("ssh-userauth"), password("alice", "a"), none("alice")},
         {kAccepted, kFailure, "DISCONNECT Too many authentication failures for alice"},
         255,
         {}},
        {"integrity error in none",
         nullptr,
         {service("ssh-userauth"), none("alice").u32(0)},
         {kAccepted, "DISCONNECT Packet integrity error."},
         255,
         {{INFO, "Packet integrity error (4 bytes remaining) at auth2-none:*"}}},
        {"integrity error in password",
         nullptr,
         {service("ssh-userauth"), password("alice", kPassword).u8(0)},
         {kAccepted, "DISCONNECT Packet integrity error."},
         255,
         {{INFO, "Packet integrity error (1 bytes remaining) at auth2-passwd:*"}},
         {"Accepted*"}},
    });
}

TEST_F(Auth2Test, UserAndServiceAreFixedByTheFirstRequest) {
    // The comparison uses the name without its style. "alice:otp" followed by "alice:pin" is the
    // same user, so the login goes on, and the result line still shows the first style, otp.
    // "alice:x" followed by "bob:x" is a change of user and disconnects. The second requests for
    // bob and for ssh-other carry the right password, so only the change itself can be the reason
    // for the refusal.
    check({
        {"another user",
         nullptr,
         {service("ssh-userauth"), password("alice", "a"), password("bob", kPassword)},
         {kAccepted, kFailure,
          "DISCONNECT Change of username or service not allowed: (alice,ssh-connection) -> "
          "(bob,ssh-connection)"},
         255,
         {}},
        {"another service",
         nullptr,
         {service("ssh-userauth"), none("alice"), password("alice", kPassword, "ssh-other")},
         {kAccepted, kFailure,
          "DISCONNECT Change of username or service not allowed: (alice,ssh-connection) -> "
          "(alice,ssh-other)"},
         255,
         {}},
        {"style: cut off, first one kept, may change",
         nullptr,
         {service("ssh-userauth"), password("alice:otp", "a"), password("alice:pin", kPassword)},
         {kAccepted, kFailure, "SUCCESS"},
         0,
         {{DEBUG1, "userauth-request for user alice:otp service ssh-connection method password"},
          {INFO, "Failed password for alice from 127.0.0.1 port %P velk2"},
          {INFO, "result user=alice style=otp valid=1 force_pwchange=0 forwarding off=000"}}},
        {"style does not hide another user",
         nullptr,
         {service("ssh-userauth"), none("alice:x"), none("bob:x")},
         {kAccepted, kFailure,
          "DISCONNECT Change of username or service not allowed: (alice,ssh-connection) -> "
          "(bob,ssh-connection)"},
         255,
         {}},
    });
}

// -------------------------------------------------- AuthenticationMethods

TEST_F(Auth2Test, AuthenticationMethodsLists) {
    auto lists = [](std::vector<std::string> l) {
        return [l] {
            // Sets the list array together with its count in the server's options.
            authtest::set_list(&options.num_authentication_methods, options.authentication_methods, l);
        };
    };
    // A success removes the method from the front of a list: "password,password" becomes
    // "password", the reply is a failure with the partial flag 1, and the second success empties
    // the list and completes the login. A wrong password leaves the list alone and resets the flag
    // to 0. Lists that are dropped do not keep their index, so "password,password" is list 0 once
    // the hostbased list before it has been skipped.
    check({
        {"password,password: partial, then success",
         lists({"password,password"}),
         {service("ssh-userauth"), password("alice", kPassword), password("alice", kPassword)},
         {kAccepted, "FAILURE password 1", "SUCCESS"},
         0,
         {{INFO, "Partial password for alice from 127.0.0.1 port %P velk2"},
          {INFO, "Accepted password for alice from 127.0.0.1 port %P velk2"},
          {DEBUG1, "authentication methods list 0: password,password"},
          {DEBUG3, "auth2_update_methods_lists: updating methods list after \"password\""},
          {DEBUG3, "authentication methods list 0 remaining: \"password\""},
          {DEBUG2, "authentication methods list 0 complete"}}},
        {"a wrong password in between changes nothing",
         lists({"password,password"}),
         {service("ssh-userauth"), password("alice", kPassword), password("alice", "x"),
          password("alice", kPassword)},
         {kAccepted, "FAILURE password 1", "FAILURE password 0", "SUCCESS"},
         0,
         {}},
        {"a method that begins no list is unknown and not offered",
         lists({"publickey,password"}),
         {service("ssh-userauth"), none("alice"), password("alice", kPassword)},
         {kAccepted, "FAILURE publickey 0", "FAILURE publickey 0"},
         255,
         {{DEBUG2, "Unrecognized authentication method name: password"}}},
        {"any complete list is enough",
         lists({"publickey,password", "password"}),
         {service("ssh-userauth"), password("alice", kPassword)},
         {kAccepted, "SUCCESS"},
         0,
         {{DEBUG2, "authentication methods list 1 complete"}}},
        {"lists with disabled methods are skipped",
         lists({"hostbased,password", "password,password"}),
         {service("ssh-userauth"), none("alice"), password("alice", kPassword)},
         {kAccepted, "FAILURE password 0", "FAILURE password 1"},
         255,
         {{INFO, "Authentication methods list \"hostbased,password\" contains disabled method, skipping"},
          {DEBUG1, "authentication methods list 0: password,password"},
          {ERROR, "Disabled method \"hostbased\" in AuthenticationMethods list \"hostbased,password\""}}},
        {"no list left",
         lists({"hostbased"}),
         {service("ssh-userauth"), none("alice")},
         {kAccepted, "DISCONNECT no authentication methods enabled"},
         255,
         {{ERROR, "No AuthenticationMethods left after eliminating disabled methods"}}},
    });
}

// ------------------------------------------------------------------ banners

TEST_F(Auth2Test, BannerOncePerConnectionBeforeTheFirstReply) {
    std::string text = "Authorised use only.\n";
    std::string small = file("banner", text);
    std::string empty = file("empty", "");
    // One byte over 1 MiB, so nothing is sent. The next file has exactly 1 MiB and is still sent,
    // though cut to AUTH2_BANNER_MAX_SEND. The two together pin down both sides of the size limit.
    std::string huge = file("huge", std::string(1024 * 1024 + 1, 'h'));
    std::string max_file = file("max", std::string(1024 * 1024, 'm'));
    std::string big = file("big", std::string(300000, 'b'));
    // Exactly as much as can be sent, to show that the cut, and its log line, start one byte
    // later.
    std::string fits = file("fits", std::string(AUTH2_BANNER_MAX_SEND, 'f'));
    // Runs in the server process and gives options.banner a heap copy of its own, independent of
    // the captured string.
    auto banner = [](std::string path) { return [path] { options.banner = xstrdup(path.c_str()); }; };
    // Two authentication requests, so a banner sent once per request would show up twice in the
    // replies.
    const std::vector<Msg> two = {service("ssh-userauth"), none("alice"), password("alice", kPassword)};
    // The text has 21 bytes, below the 24 that describe() shows, so it appears whole.
    const std::string sent = "BANNER " + std::to_string(text.size()) + " " + text;
    check({
        {"sent once",
         banner(small),
         two,
         {kAccepted, sent, kFailure, "SUCCESS"},
         0,
         {{DEBUG1, "userauth_send_banner: sent"}}},
        {"to unknown users too",
         banner(small),
         {service("ssh-userauth"), none("nosuch")},
         {kAccepted, sent, kFailure},
         255,
         {}},
        {"\"none\" means none", banner("NoNe"), two, {kAccepted, kFailure, "SUCCESS"}, 0, {}},
        {"missing file", banner(files_->dir + "/missing"), two, {kAccepted, kFailure, "SUCCESS"}, 0, {}},
        {"empty file", banner(empty), two, {kAccepted, kFailure, "SUCCESS"}, 0, {}},
        {"over 1 MiB", banner(huge), two, {kAccepted, kFailure, "SUCCESS"}, 0, {}},
        {"peer that takes no banner",
         [small] {
             // The banner is configured here as well, so its absence from the replies comes from
             // the compatibility flag.
             options.banner = xstrdup(small.c_str());
             datafellows = VELK_BUG_NO_BANNER;
         },
         two,
         {kAccepted, kFailure, "SUCCESS"},
         0,
         {}},
        // What one monitor message can carry, at most.
        {"300000 bytes: cut",
         banner(big),
         two,
         {kAccepted, "BANNER " + std::to_string(AUTH2_BANNER_MAX_SEND) + " " + std::string(24, 'b'), kFailure,
          "SUCCESS"},
         0,
         {{INFO, "Banner " + big + " has 300000 bytes; sending the first 262139"}}},
        {"1 MiB: cut",
         banner(max_file),
         two,
         {kAccepted, "BANNER " + std::to_string(AUTH2_BANNER_MAX_SEND) + " " + std::string(24, 'm'), kFailure,
          "SUCCESS"},
         0,
         {}},
        {"exactly the limit: whole",
         banner(fits),
         two,
         {kAccepted, "BANNER " + std::to_string(AUTH2_BANNER_MAX_SEND) + " " + std::string(24, 'f'), kFailure,
          "SUCCESS"},
         0,
         {},
         {"Banner *"}},
    });
}

// ---------------------------------------------------------- Match per user

TEST_F(Auth2Test, MatchAppliesAtTheFirstRequestBeforeBannerAndLists) {
    std::string path = file("alice-banner", "Hello alice\n");
    // Both settings sit inside the Match block. alice gets the banner and has to give her password
    // twice, while bob, under the same configuration, gets neither. The expected 12 is the length
    // of "Hello alice\n".
    std::string text = "Match User alice\nBanner " + path + "\nAuthenticationMethods password,password\n";
    auto config = [text] {
        buffer_append(&cfg, text.data(), static_cast<uint32_t>(text.size()));
        // Terminates the text with a NUL. run_server adds one only to an empty cfg.
        buffer_append(&cfg, "", 1);
    };
    check({
        {"alice",
         config,
         {service("ssh-userauth"), password("alice", kPassword), password("alice", kPassword)},
         {kAccepted, "BANNER 12 Hello alice\n", "FAILURE password 1", "SUCCESS"},
         0,
         {}},
        {"bob", config, {service("ssh-userauth"), password("bob", kPassword)}, {kAccepted, "SUCCESS"}, 0, {}},
    });
}

// ---------------------------------------------------------------- gssapi-with-mic

// A keytab with a random key for host/<our host name> and a krb5.conf that
// names its realm, so that the acceptor's credentials can be had without a KDC.
struct Acceptor {
    // Holds the configuration and the keytab. It is the fixture's directory, so later cases find
    // the files of earlier ones there.
    std::string dir;
    // True only after the key has been added to the keytab; each early return and each failed step
    // leaves it false.
    bool ok = false;
    // Works through its side effects: two files and two environment variables, which outlast the
    // object because there is no destructor. It is meant to run in the server process, before the
    // GSSAPI library looks for credentials.
    explicit Acceptor(const std::string& where) : dir(where) {
        std::string conf = dir + "/gss_krb5.conf";
        FILE* f = fopen(conf.c_str(), "w");
        if (f == nullptr) return;
        // Turning canonicalisation and reverse lookup off keeps the host name as gethostname
        // reports it, so that it matches the principal stored below without help from DNS.
        fputs(
            "[libdefaults]\n default_realm = VELK.TEST\n dns_canonicalize_hostname = false\n rdns = false\n",
            f);
        fclose(f);
        // Has to be set before krb5_init_context, which reads the configuration.
        setenv("KRB5_CONFIG", conf.c_str(), 1);
        std::string kt = "FILE:" + dir + "/gss.keytab";
        // The + 5 skips "FILE:", since unlink needs the bare path. Removing the old file keeps
        // entries with other random keys, left by an earlier case, from piling up under the same
        // principal.
        unlink(kt.c_str() + 5);
        setenv("KRB5_KTNAME", kt.c_str(), 1);
        char host[256];
        if (gethostname(host, sizeof(host)) != 0) return;
        krb5_context kc = nullptr;
        if (krb5_init_context(&kc) != 0) return;
        krb5_keytab keytab = nullptr;
        // Zeroed, so the cleanup below can tell what was filled in even if the chain of calls
        // stops early.
        krb5_keytab_entry e = {};
        // Each step needs the one before it, and && stops at the first failure. The 9 is the
        // length of the realm name "VELK.TEST".
        if (krb5_kt_resolve(kc, kt.c_str(), &keytab) == 0 &&
            krb5_build_principal(kc, &e.principal, 9, "VELK.TEST", "host", host, nullptr) == 0 &&
            krb5_c_make_random_key(kc, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &e.key) == 0) {
            e.vno = 1;
            ok = krb5_kt_add_entry(kc, keytab, &e) == 0;
        }
        // The cleanup also runs after a failed step, which is why it tests the pointers; the
        // context goes last because the other calls need it.
        if (e.principal != nullptr) krb5_free_principal(kc, e.principal);
        krb5_free_keyblock_contents(kc, &e.key);
        if (keytab != nullptr) krb5_kt_close(kc, keytab);
        krb5_free_context(kc);
    }
};

// Puts the tag 06 and a one-byte length in front of the contents. That is a valid encoding for
// contents of up to 127 bytes; nine bytes give 06 09 and then the nine.
std::string der(const std::string& oid) {
    return std::string("\x06", 1) + static_cast<char>(oid.size()) + oid;
}

// Contents only; der() adds tag and length. It has no zero byte, so building it from a plain
// literal keeps it whole.
const std::string kKrb5 = "\x2A\x86\x48\x86\xF7\x12\x01\x02\x02";

// The count comes first and is taken from the vector, so an empty one makes an offer of zero
// mechanisms. The entries go out as given, which lets a case send malformed ones.
Msg gss(const std::string& user, const std::vector<std::string>& mechs) {
    Msg m = request(user, "gssapi-with-mic");
    m.u32(static_cast<uint32_t>(mechs.size()));
    for (const auto& o : mechs) m.str(o);
    return m;
}

TEST_F(Auth2Test, GssapiMechanismOffers) {
    std::string dir = files_->dir;
    // dir and tries are captured by value, because the hook runs later and in another process.
    auto on = [dir](int tries) {
        return [dir, tries] {
            options.gssapi_authentication = 1;
            options.max_auth_tries = tries;
            // The files and the environment stay in place after this object goes out of scope.
            Acceptor a(dir);
            // Leaves a trace in the log if the setup failed. One case lists this line as absent,
            // which tells a broken keytab from a broken server.
            if (!a.ok) logit("no test keytab");
        };
    };
    const std::string failure = "FAILURE publickey,gssapi-with-mic,password 0";
    const std::string unknown = der("\x2A\x03\x04");
    // The limits show what counts. Two empty offers under a limit of 2 disconnect, while two
    // unknown mechanisms under a limit of 1 still get replies and only the wrong password after
    // them disconnects. The first malformed OID claims 5 bytes but has 3, and the second is a tag
    // without a length. For the invalid user, the appended four bytes would cause an integrity
    // error if the offer were read to its end; the expected plain failure shows that it is not.
    check({
        {"no mechanisms counts",
         on(2),
         {service("ssh-userauth"), gss("alice", {}), gss("alice", {})},
         {kAccepted, failure, "DISCONNECT Too many authentication failures for alice"},
         255,
         {{DEBUG1, "Mechanism negotiation is not supported"}}},
        {"only an unknown mechanism does not count",
         on(1),
         {service("ssh-userauth"), gss("alice", {unknown}), gss("alice", {unknown}), password("alice", "x")},
         {kAccepted, failure, failure, "DISCONNECT Too many authentication failures for alice"},
         255,
         {}},
        {"a badly formed OID is skipped for the next; EXCHANGE_COMPLETE is refused",
         on(2),
         {service("ssh-userauth"), gss("alice", {std::string("\x06\x05\x2A\x03\x04", 5), "\x06", der(kKrb5)}),
          Msg(SSH2_MSG_USERAUTH_GSSAPI_EXCHANGE_COMPLETE)},
         {kAccepted, "type 60", "DISCONNECT protocol error: rcvd type 63"},
         255,
         {{INFO, "Badly formed OID received"},
          {VERBOSE, "Postponed gssapi-with-mic for alice from 127.0.0.1 port %P velk2"}},
         {"Accepted*", "no test keytab"}},
        {"the mechanism's answer repeats the OID as received",
         on(2),
         {service("ssh-userauth"), gss("alice", {der(kKrb5)}), gss("alice", {der(kKrb5)})},
         {kAccepted, "type 60", "type 60"},
         255,
         {},
         {"Accepted*"}},
        {"an invalid user is refused without reading the offer",
         on(2),
         {service("ssh-userauth"), gss("nosuch", {der(kKrb5)}).u32(0)},
         {kAccepted, failure},
         255,
         {},
         {"Badly formed OID received"}},
        {"trailing bytes after a token",
         on(2),
         {service("ssh-userauth"), gss("alice", {der(kKrb5)}),
          Msg(SSH2_MSG_USERAUTH_GSSAPI_TOKEN).str("t").u8(0)},
         {kAccepted, "type 60", "DISCONNECT Packet integrity error."},
         255,
         {{INFO, "Packet integrity error (1 bytes remaining) at auth2-gss:*"}}},
    });
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

// ---------------------------------------------------------------- keyboard-interactive

// A scripted device: one prompt per round; "right" authenticates, "more"
// asks another round, anything else fails.
int fake_rounds = 0;

// Resets the round counter and hands it out as the context, so a restarted device begins again
// with "first". Exchanges share the one static counter, which suffices while they run one after
// another.
void* fake_init(AuthContext*) {
    fake_rounds = 0;
    return &fake_rounds;
}

int fake_query(void* ctx, char** name, char** info, uint32_t* num, char*** prompts, uint32_t** echo_on) {
    // Counts this round through the context. The results are fresh heap blocks to which the device
    // keeps no pointer, and the zeroed echo flag means the answer is not to be echoed.
    int round = ++*static_cast<int*>(ctx);
    *name = xstrdup("Fake");
    *info = xstrdup(round == 1 ? "first" : "again");
    *num = 1;
    *prompts = static_cast<char**>(xcalloc(1, sizeof(char*)));
    *echo_on = static_cast<uint32_t*>(xcalloc(1, sizeof(uint32_t)));
    (*prompts)[0] = xstrdup("Code: ");
    return 0;
}

// 0 means authenticated, 1 asks for another round and -1 fails. The count is checked first because
// responses[0] exists only if there is an answer.
int fake_respond(void*, uint32_t num, char** responses) {
    if (num != 1) return -1;
    if (strcmp(responses[0], "right") == 0) return 0;
    return strcmp(responses[0], "more") == 0 ? 1 : -1;
}

void fake_free(void*) {
    // Nothing to release, as the context is static. The line lets a case see that the server let
    // go of the device, even when the exchange was abandoned.
    logit("fake device freed");
}

// "alpha" is what clients ask for and what the log shows after the slash in
// "keyboard-interactive/alpha".
KeyboardInteractiveDevice fake_device = {"alpha", fake_init, fake_query, fake_respond, fake_free};

// An empty language tag, then the comma-separated devices the client wants. In the tables, an
// empty list makes the server try the devices it has.
Msg kbdint(const std::string& user, const std::string& submethods) {
    return request(user, "keyboard-interactive").str("").str(submethods);
}

// The count always agrees with the answers in the message. A wrong number of replies is therefore
// wrong against the prompts, not a malformed packet.
Msg info_response(const std::vector<std::string>& answers) {
    Msg m(SSH2_MSG_USERAUTH_INFO_RESPONSE);
    m.u32(static_cast<uint32_t>(answers.size()));
    for (const auto& a : answers) m.str(a);
    return m;
}

// The prompt of round one; kAgain is that of a later round. Seeing kFirst twice in a dialogue
// means the device was started anew.
const std::string kFirst = "INFO_REQUEST Fake|first|Code: ";
const std::string kAgain = "INFO_REQUEST Fake|again|Code: ";
const std::string kKbdFailure = "FAILURE publickey,password,keyboard-interactive 0";

// Used as a configure hook or called from one. It changes the server process alone, where the
// scripted device takes the first slot of the device table.
void with_fake_device() {
    options.kbd_interactive_authentication = 1;
    options.challenge_response_authentication = 1;
    devices[0] = &fake_device;
}

TEST_F(Auth2Test, KeyboardInteractiveDevices) {
    // Set in the test's own process before check(), since describe() runs on this side and not in
    // the server.
    describe_info_requests = true;
    // In "x,al,alpha" the x matches nothing, "al" selects alpha as a prefix, and after the wrong
    // answer the last name starts alpha once more, so kFirst appears twice with no failure sent in
    // between. A requested name longer than the device's, such as "alphabet", does not match.
    // "more" leads to kAgain within the same device, and "nope" then uses up the list and yields
    // the failure.
    check({
        {"a prefix names the device; after a failure the next name asks again in the same cycle",
         with_fake_device,
         {service("ssh-userauth"), kbdint("alice", "x,al,alpha"), info_response({"wrong"}),
          info_response({"right"})},
         {kAccepted, kFirst, kFirst, "SUCCESS"},
         0,
         {{DEBUG2, "kbdint_next_device: devices al,alpha"},
          {VERBOSE, "Postponed keyboard-interactive for alice from 127.0.0.1 port %P velk2"},
          {VERBOSE, "Postponed keyboard-interactive/alpha for alice from 127.0.0.1 port %P velk2"},
          {INFO, "Accepted keyboard-interactive/alpha for alice from 127.0.0.1 port %P velk2"},
          {INFO, "fake device freed"}},
         {"Failed keyboard-interactive*"}},
        {"two rounds, then the list is used up",
         with_fake_device,
         {service("ssh-userauth"), kbdint("alice", ""), info_response({"more"}), info_response({"nope"})},
         {kAccepted, kFirst, kAgain, kKbdFailure},
         255,
         {{DEBUG1, "kbdint_alloc: devices 'alpha'"},
          {VERBOSE, "Failed keyboard-interactive/alpha for alice from 127.0.0.1 port %P velk2"}}},
        {"no device of that name: a failure without a request",
         with_fake_device,
         {service("ssh-userauth"), kbdint("alice", "alphabet,beta")},
         {kAccepted, kKbdFailure},
         255,
         {{DEBUG2, "kbdint_next_device: devices <empty>"}}},
        {"a device's success is no login for an invalid user",
         with_fake_device,
         {service("ssh-userauth"), kbdint("nosuch", "alpha"), info_response({"right"})},
         {kAccepted, kFirst, kKbdFailure},
         255,
         {{INFO, "Failed keyboard-interactive/alpha for invalid user nosuch from 127.0.0.1 port %P velk2"}}},
        {"a new request abandons the exchange",
         with_fake_device,
         {service("ssh-userauth"), kbdint("alice", "alpha"), password("alice", kPassword)},
         {kAccepted, kFirst, "SUCCESS"},
         0,
         {{INFO, "fake device freed"}, {INFO, "Accepted password for alice from 127.0.0.1 port %P velk2"}}},
        {"a wrong number of replies ends the connection",
         with_fake_device,
         {service("ssh-userauth"), kbdint("alice", "alpha"), info_response({"right", "right"})},
         {kAccepted, kFirst},
         255,
         {{SYSLOG_LEVEL_FATAL, "input_userauth_info_response: wrong number of replies"}}},
        {"without challenge-response the method always fails",
         [] {
             // Must come first, because it turns challenge_response_authentication on, which the
             // next line takes back.
             with_fake_device();
             options.challenge_response_authentication = 0;
         },
         {service("ssh-userauth"), kbdint("alice", "alpha")},
         {kAccepted, kKbdFailure},
         255,
         {{DEBUG1, "keyboard-interactive devs alpha"}},
         {"auth2_challenge:*"}},
        {"without UsePAM the PAM device is left out",
         [] {
             with_fake_device();
             // Replaces the scripted device that with_fake_device has just installed, so the order
             // matters. With PAM off by default the device list is then empty.
             devices[0] = &velkpam_device;
         },
         {service("ssh-userauth"), kbdint("alice", "")},
         {kAccepted, kKbdFailure},
         255,
         {{DEBUG1, "kbdint_alloc: devices ''"}}},
    });
    // Reset because the flag is global, and GSSAPI cases run later in the same process expect
    // "type 60".
    describe_info_requests = false;
}

}  // namespace
}  // namespace velk
