/*
 * Tests the parsing of authorized-keys option fields, the matching of from= lists and the
 * application of certificate options, by looking at the resulting global state, the log and the
 * messages the client receives. Each test forks a child that opens a real loopback connection from
 * a chosen source address, and the checks run inside that child. There a table row is parsed, the
 * globals are condensed into one string for comparison, and collected messages are sent through
 * the packet layer and read back at the client's end. The child's exit code carries its failures
 * to the parent. Options, parsed state and collected messages are process-wide, so the order of
 * resetting, parsing, checking and clearing matters.
 */
#include "server/auth/auth_options.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/key.h"
#include "protocol/compat.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "server/auth/auth.h"
#include "server/base/servconf.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/xmalloc.h"
#include "tests/server/auth/auth_sandbox.h"

namespace velk {
namespace {

using authtest::LogCapture;
using authtest::Reader;

// ---- A connection from a chosen loopback address, in a child process ----

// The peer's address is cached for the life of a process, so every source
// address gets a child of its own. Returns the client's end; the daemon's end
// is bound to the packet layer.
int connect_from(const char* src) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    // The port stays zero, so the kernel picks a free one and parallel test runs do not collide.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    // getsockname overwrites sa with the port the kernel chose; the connect below needs it.
    if (bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return -1;
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, src, &from.sin_addr);
    if (bind(c, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
        return -1;
    // One thread can play both ends because the kernel completes the handshake for a listening
    // socket, so connect returns before accept is called.
    int s = accept(l, nullptr, nullptr);
    close(l);
    // A socket works in both directions, so the same descriptor serves as input and output.
    packet_set_connection(s, s);
    enable_compat20();
    return c;
}

// Runs body in a forked child connected from src and turns the child's outcome into a result of
// the calling test. Globals changed by body die with the child, so one call cannot disturb the
// next. Exit code 0 means success, 1 a failed check and 3 that no connection could be made.
void from_address(const char* src, const std::function<void(int client)>& body) {
    // Text still buffered at the fork would be copied into the child and printed twice.
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        authtest::reset_options();
        int client = connect_from(src);
        if (client == -1) {
            fprintf(stderr, "cannot connect from %s\n", src);
            // _exit leaves without running the exit handlers and static destructors inherited from
            // the parent, which belong to the parent's test run.
            _exit(3);
        }
        body(client);
        // _exit does not flush stdio, so failure reports printed by the child would be lost
        // without this.
        fflush(stdout);
        // Failures recorded in the child exist only in its own memory; the exit code is how the
        // parent learns of them.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only after a normal exit, so a death by signal must be ruled out
    // first. The signal number is evaluated only when this check fails.
    ASSERT_TRUE(WIFEXITED(status)) << "child died with signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failures in the child (see above)";
}

// The messages that reach the client: those collected, sent as after a
// login, read up to a marker sent behind them.
std::vector<std::string> client_messages(int client) {
    // The marker lets the loop stop without waiting for the connection to close. No expected
    // message may have this same text, as it would be taken for the end.
    constexpr const char* marker = "-- end of messages --";
    auth_debug_send();
    // Sent after the collected messages on the same stream, so once it arrives they have all
    // arrived before it.
    packet_send_debug("%s", marker);
    std::vector<std::string> out;
    authtest::Bytes all;
    for (;;) {
        uint8_t buf[4096];
        ssize_t n = read(client, buf, sizeof(buf));
        // Covers both a closed connection and a read error; either ends in the failure below.
        if (n <= 0) break;
        all.insert(all.end(), buf, buf + n);
        // A packet may be spread over several reads, so all bytes so far are split again each
        // round. The list must start empty each time, or messages from an earlier round would
        // appear twice.
        std::vector<std::string> msgs;
        bool done = false;
        for (const auto& p : authtest::split_payloads(all)) {
            Reader r(p);
            if (r.u8() != SSH2_MSG_DEBUG) continue;
            // Skips the always-display flag, which stands between the message type and the text in
            // a debug message.
            r.u8();
            std::string text = r.str();
            if (text == marker)
                done = true;
            else
                msgs.push_back(text);
        }
        if (done) return msgs;
    }
    // Records the failure without stopping the test; the caller then gets an empty list.
    ADD_FAILURE() << "the connection ended before the marker";
    return out;
}

// Condenses the parsed options into one line of words for comparison. Settings at their defaults
// add nothing, so an empty string means that no option shown here is in effect. The order is fixed
// by this function and not by the input: command="ls",no-pty gives "no-pty command=ls". Permitopen
// targets are not included; the tests look for those in the log.
std::string state() {
    std::string s;
    auto add = [&s](const std::string& word) { s += (s.empty() ? "" : " ") + word; };
    if (key_is_cert_authority) add("cert-authority");
    if (no_port_forwarding_flag) add("no-port-forwarding");
    if (no_agent_forwarding_flag) add("no-agent-forwarding");
    if (no_x11_forwarding_flag) add("no-X11-forwarding");
    if (no_pty_flag) add("no-pty");
    if (no_user_rc) add("no-user-rc");
    if (forced_command != nullptr) add(std::string("command=") + forced_command);
    if (authorized_principals != nullptr) add(std::string("principals=") + authorized_principals);
    // Walks from the head of the list, so the expected text also pins down the order in which
    // values were linked in.
    for (EnvString* e = custom_environment; e != nullptr; e = e->next)
        add(std::string("environment=") + e->s);
    // The test is against -1 and not zero, so a forced unit 0 would be shown too.
    if (forced_tun_device != -1) add("tunnel=" + std::to_string(forced_tun_device));
    return s;
}

// Supplies a made-up account, so the tests need no such user on the machine. The strings are
// literals with their const cast away to fit the struct, so they must not be written to.
struct passwd* account() {
    static struct passwd pw = [] {
        struct passwd p = {};
        p.pw_name = const_cast<char*>("alice");
        p.pw_uid = 2001;
        p.pw_gid = 2001;
        p.pw_dir = const_cast<char*>("/home/alice");
        return p;
    }();
    return &pw;
}

// ---- The options field ----

struct OptionCase {
    const char* what;
    // Null stands for a key line without options. Otherwise the text goes on past the options to
    // the key, as the parser has to find the end of the field itself.
    const char* opts;
    // 1 when the line is accepted, 0 when it is refused.
    int result;
    const char* state;                  // null: not checked (refused lines are cleared by their caller)
    // Compared as a whole list, so order, repeats and extra messages count.
    std::vector<std::string> messages;  // what the client is told after a login
    // Each line given must be present; further log lines do not fail the case.
    std::vector<std::string> logged;    // log lines expected
    // The last two fields have defaults, so a row names them only when it depends on a server
    // setting.
    int permit_user_environment = 0;
    int allow_tcp_forwarding = FORWARD_ALLOW;
};

// The file name and line number here must agree with the "keys" and 7 that the OptionFields test
// passes to the parser.
const char* const kBad = "Bad options in keys file, line 7: ";

// rest is the text from the point where parsing stopped. For "no-ptyx key" the name no-pty has
// been consumed, leaving "x key"; an unknown first option leaves the whole text.
std::string bad(const std::string& rest) {
    return kBad + rest;
}

// Rows are read in order against one connection. Some refusals show how far the parser got:
// tunnel="x" key is refused after the closing quote, leaving " key", while command="ls key runs to
// the end of the text in search of a quote and leaves nothing. Quoting differs by option:
// command="echo \"a b\"" keeps inner quotes, but tunnel="3\" ends at its first quote, so the value
// is 3 with a backslash and is refused as a unit.
const std::vector<OptionCase>& option_cases() {
    static const std::vector<OptionCase> cases = {
        {"no options field", nullptr, 1, "", {}, {}},
        {"an empty field", "", 1, "", {}, {}},
        {"a flag and a command",
         R"(no-pty,command="ls" ssh-rsa AAAA)",
         1,
         "no-pty command=ls",
         {"Pty allocation disabled.", "Forced command."},
         {}},
        {"the same in the other order",
         R"(command="ls",no-pty ssh-rsa AAAA)",
         1,
         "no-pty command=ls",
         {"Forced command.", "Pty allocation disabled."},
         {}},
        {"every flag",
         "cert-authority,no-port-forwarding,no-agent-forwarding,no-X11-forwarding,no-pty,no-user-rc key",
         1,
         "cert-authority no-port-forwarding no-agent-forwarding no-X11-forwarding no-pty no-user-rc",
         {"Port forwarding disabled.", "Agent forwarding disabled.", "X11 forwarding disabled.",
          "Pty allocation disabled.", "User rc file execution disabled."},
         {}},
        {"names in any case",
         R"(NO-PTY,Command="id" key)",
         1,
         "no-pty command=id",
         {"Pty allocation disabled.", "Forced command."},
         {}},
        {"a name is a prefix: a further letter is bad",
         "no-ptyx key",
         0,
         nullptr,
         {"Pty allocation disabled.", bad("x key")},
         {bad("x key")}},
        {"an unknown option", "no-shell key", 0, nullptr, {bad("no-shell key")}, {bad("no-shell key")}},
        {"escaped quotes are unescaped, other backslashes stay",
         R"(command="echo \"a b\" \x" key)",
         1,
         R"(command=echo "a b" \x)",
         {"Forced command."},
         {}},
        {"the second command wins",
         R"(command="a",command="b" key)",
         1,
         "command=b",
         {"Forced command.", "Forced command."},
         {}},
        {"environment values are added newest first",
         R"(environment="A=1",environment="B=x y" key)",
         1,
         "environment=B=x y environment=A=1",
         {"Adding to environment: A=1", "Adding to environment: B=x y"},
         {"Adding to environment: A=1"},
         1},
        {"environment without PermitUserEnvironment refuses the line",
         R"(environment="A=1" key)",
         0,
         nullptr,
         {bad(R"(environment="A=1" key)")},
         {bad(R"(environment="A=1" key)")}},
        {"principals",
         R"(principals="alice,bob" key)",
         1,
         "principals=alice,bob",
         {"principals: alice,bob"},
         {}},
        {"a value without its end quote",
         R"(command="ls key)",
         0,
         "",
         {"keys, line 7: missing end quote", bad("")},
         {"keys, line 7: missing end quote", bad("")}},
        {"text after a value",
         R"(command="ls"x key)",
         0,
         nullptr,
         {"Forced command.", bad("x key")},
         {bad("x key")}},
        {"a comma before the blank", "no-pty, key", 1, "no-pty", {"Pty allocation disabled."}, {}},
        {"a comma at the end of the text", "no-pty,", 1, "no-pty", {"Pty allocation disabled."}, {}},
        {"a tab ends the field", "no-pty\tkey", 1, "no-pty", {"Pty allocation disabled."}, {}},
        {"the end of the text ends the field", R"(command="a b")", 1, "command=a b", {"Forced command."}, {}},
        {"a tunnel unit", R"(tunnel="5" key)", 1, "tunnel=5", {"Forced tun device: 5"}, {}},
        {"any tunnel unit",
         R"(tunnel="any" key)",
         1,
         "tunnel=2147483647",
         {"Forced tun device: 2147483647"},
         {}},
        {"a bad tunnel unit",
         R"(tunnel="x" key)",
         0,
         "",
         {"keys, line 7: invalid tun device", bad(" key")},
         {"keys, line 7: invalid tun device", bad(" key")}},
        {"a tunnel value ends at the first quote, backslash or not",
         R"(tunnel="3\" key)",
         0,
         "",
         {"keys, line 7: invalid tun device", bad(" key")},
         {"keys, line 7: invalid tun device"}},
        {"permitopen of a bracketed address",
         R"(permitopen="[::1]:80" key)",
         1,
         "",
         {},
         {"allow port forwarding to host ::1 port 80"}},
        {"permitopen of any port",
         R"(permitopen="example.org:*",permitopen="h/22" key)",
         1,
         "",
         {},
         {"allow port forwarding to host example.org port 0", "allow port forwarding to host h port 22"}},
        {"permitopen without a port",
         R"(permitopen="example.org" key)",
         0,
         nullptr,
         {"keys, line 7: Bad permitopen port", bad(" key")},
         {"keys, line 7: Bad permitopen port <>"}},
        {"permitopen of port 0",
         R"(permitopen="h:0" key)",
         0,
         nullptr,
         {"keys, line 7: Bad permitopen port", bad(" key")},
         {"keys, line 7: Bad permitopen port <0>"}},
        {"permitopen of an unclosed bracket",
         R"(permitopen="[::1:80" key)",
         0,
         nullptr,
         {"keys, line 7: Bad permitopen specification", bad(" key")},
         {"keys, line 7: Bad permitopen specification <[::1:80>"}},
        {"permitopen without local forwarding is accepted and does nothing",
         R"(permitopen="h:80" key)",
         1,
         "",
         {},
         {},
         0,
         FORWARD_REMOTE},
    };
    return cases;
}

// Runs the whole table in one child, as the client's address is the same for each row. Sending the
// messages and clearing the options after each row keeps one row from showing up in the next.
TEST(AuthOptions, OptionFields) {
    from_address("127.0.0.1", [](int client) {
        // Starts collection afresh, so the first row sees only its own messages.
        auth_debug_reset();
        for (const auto& c : option_cases()) {
            SCOPED_TRACE(c.what);
            // Both settings outlive a row, so they are assigned for each one and not only where a
            // row departs from the default.
            options.permit_user_environment = c.permit_user_environment;
            options.allow_tcp_forwarding = c.allow_tcp_forwarding;
            // Made inside the loop, so a line logged by an earlier row cannot satisfy this one.
            LogCapture log;
            EXPECT_EQ(auth_parse_options(account(), c.opts, "keys", 7), c.result);
            if (c.state != nullptr) {
                EXPECT_EQ(state(), c.state);
            }
            // Reading stops at the marker, the last thing sent, so the socket holds nothing of
            // this row when the next one starts.
            EXPECT_EQ(client_messages(client), c.messages);
            for (const auto& line : c.logged) EXPECT_TRUE(log.has(line)) << line << "\n" << log.dump();
            // A line that opens no target adds none.
            if (c.logged.empty() || c.logged[0].rfind("allow port", 0) != 0) {
                // Catches targets opened by mistake, as with permitopen="h:80" under
                // FORWARD_REMOTE, which is accepted but must add none. The emptiness test above
                // comes first because it guards the access to the first element.
                EXPECT_FALSE(log.has_containing("allow port forwarding")) << log.dump();
            }
            // Does the caller's part of clearing up, after refused lines as well as accepted ones.
            auth_clear_options();
        }
    });
}

// Parses a line that sets the full range of options, then one with a single flag. Only
// "no-user-rc" may remain, which shows that the parser drops the earlier line's state without
// being told to.
TEST(AuthOptions, ParsingStartsFromACleanStateAndClearResetsEverything) {
    from_address("127.0.0.1", [](int) {
        // Without this the environment option would make the full line be refused.
        options.permit_user_environment = 1;
        const char* all = R"(cert-authority,no-port-forwarding,no-agent-forwarding,no-X11-forwarding,no-pty,)"
                          R"(no-user-rc,command="c",principals="p",environment="E=1",tunnel="2",)"
                          R"(permitopen="h:1" key)";
        ASSERT_EQ(auth_parse_options(account(), all, "keys", 1), 1);
        EXPECT_NE(state(), "");
        ASSERT_EQ(auth_parse_options(account(), "no-user-rc key", "keys", 2), 1);
        EXPECT_EQ(state(), "no-user-rc");
        // Sets the options again, since the short line left almost nothing for the clearing to
        // undo.
        ASSERT_EQ(auth_parse_options(account(), all, "keys", 1), 1);
        auth_clear_options();
        EXPECT_EQ(state(), "");
        EXPECT_EQ(forced_tun_device, -1);
    });
}

// ---- from= against the client's address ----

struct FromCase {
    // Used as the source address of the connection, not merely as text to compare.
    const char* client;
    const char* patterns;
    int result;
};

TEST(AuthOptions, FromMatchesTheClientsAddress) {
    const FromCase cases[] = {
        {"127.0.0.1", "127.0.0.1", 1},     {"127.0.0.2", "127.0.0.1", 0},
        {"127.0.0.1", "!127.0.0.1,*", 0},  {"127.0.0.2", "!127.0.0.1,*", 1},
        {"127.0.0.2", "127.0.0.0/8", 1},   {"127.0.0.2", "127.0.0.1/32,10.*", 0},
        {"127.0.0.1", "*.example.org", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.client) + " against " + c.patterns);
        // Capturing the row by reference is sound because from_address runs the body and waits for
        // the child before returning.
        from_address(c.client, [&](int client) {
            auth_debug_reset();
            LogCapture log;
            // Flags stand on both sides of from=, so an accepted line also proves that parsing
            // carries on correctly after the quoted value.
            std::string opts = std::string("no-pty,from=\"") + c.patterns + "\",no-user-rc key";
            EXPECT_EQ(auth_parse_options(account(), opts.c_str(), "keys", 3), c.result);
            std::vector<std::string> msgs = client_messages(client);
            // Host and ip are both expected to be the numeric address. The same text is checked
            // for presence on refusal and for absence on success.
            std::string refused = std::string(
                                      "Authentication tried for alice with correct key but not from a "
                                      "permitted host (host=") +
                                  c.client + ", ip=" + c.client + ").";
            if (c.result == 1) {
                EXPECT_EQ(state(), "no-pty no-user-rc");
                EXPECT_FALSE(log.has(refused));
            } else {
                EXPECT_TRUE(log.has(refused)) << log.dump();
                EXPECT_FALSE(log.has_containing("Bad options")) << "a refusing from= is no bad option";
                // back() on an empty vector is undefined, so this has to stop the body first.
                ASSERT_FALSE(msgs.empty());
                // Only the last message is compared, because no-pty comes before from= in the line
                // and leaves its own message ahead of this one.
                EXPECT_EQ(msgs.back(), std::string("Your host '") + c.client +
                                           "' is not permitted to use this key for login.");
            }
        });
    }
}

// An IPv4 prefix has at most 32 bits, so /33 makes the list invalid. The line is then refused like
// one that does not match, and the client gets both the reason and the usual refusal.
TEST(AuthOptions, FromWithAnInvalidListRefuses) {
    from_address("127.0.0.1", [](int client) {
        auth_debug_reset();
        LogCapture log;
        EXPECT_EQ(auth_parse_options(account(), R"(from="10.0.0.0/33" key)", "keys", 4), 0);
        EXPECT_EQ(
            client_messages(client),
            (std::vector<std::string>{"keys, line 4: invalid criteria",
                                      "Your host '127.0.0.1' is not permitted to use this key for login."}));
        EXPECT_TRUE(log.has("keys, line 4: invalid criteria"));
    });
}

// ---- Certificate options ----

using Pairs = std::vector<std::pair<std::string, authtest::Bytes>>;

// Encodes s as an SSH string: a four-byte length, highest byte first, then the characters. "ls"
// becomes 0, 0, 0, 2, 'l', 's'.
authtest::Bytes cstring_data(const std::string& s) {
    authtest::Bytes b = {static_cast<uint8_t>(s.size() >> 24), static_cast<uint8_t>(s.size() >> 16),
                         static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

// Writes each pair as two SSH strings, name and data. A value made by cstring_data is thus wrapped
// twice: for "a" the outer length is 5 and covers the inner length and the letter. An empty value
// is just an outer length of zero.
void put_pairs(ByteBuffer* b, const Pairs& pairs) {
    for (const auto& [name, data] : pairs) {
        buffer_put_cstring(b, name.c_str());
        buffer_put_string(b, data.data(), static_cast<uint32_t>(data.size()));
    }
}

// Generated on first use and then shared within the process, as key generation is slow. Callers
// must not free it; cert_with hands out copies that they can.
KeyRecord* rsa_key() {
    static KeyRecord* k = key_generate(KEY_RSA, 1024);
    return k;
}

// A certificate record of a fresh copy of the key with the given option
// lists (raw_critical, when not empty, replaces the encoded critical list).
KeyRecord* cert_with(int legacy, const Pairs& critical, const Pairs& extensions,
                     const authtest::Bytes& raw_critical = {}) {
    KeyRecord* k = key_from_private(rsa_key());
    // Must come before the lists are filled, because they are part of the certificate attached to
    // the key.
    EXPECT_EQ(key_to_certified(k, legacy), 0);
    // Raw bytes go in without any framing, which allows lists that put_pairs could not produce.
    // The caller owns the returned key and releases it with key_free.
    if (!raw_critical.empty())
        buffer_append(&k->cert->critical, raw_critical.data(), static_cast<uint32_t>(raw_critical.size()));
    else
        put_pairs(&k->cert->critical, critical);
    put_pairs(&k->cert->extensions, extensions);
    return k;
}

const authtest::Bytes kEmpty;
// Used where a row is about something else: with each permit granted, the expected state shows
// only what that row adds. kEmpty has to be defined first, since the pairs copy it during
// initialization in file order.
const Pairs kAllPermits = {{"permit-X11-forwarding", kEmpty},
                           {"permit-agent-forwarding", kEmpty},
                           {"permit-port-forwarding", kEmpty},
                           {"permit-pty", kEmpty},
                           {"permit-user-rc", kEmpty}};

// One certificate applied on top of one parsed key line, with the state expected once both have
// taken effect.
struct CertCase {
    const char* what;
    // 1 builds a version 00 certificate, whose permits are read from the critical list.
    int legacy;
    Pairs critical;
    Pairs extensions;
    const char* line_opts;  // the authorized-keys options in effect before
    // 0 when the certificate is accepted and -1 when refused, unlike the 1 and 0 of the line
    // parser.
    int result;
    const char* state;
    const char* logged;  // or null
    // Last and defaulted, so that only the row with a malformed list has to give it.
    authtest::Bytes raw_critical = {};
};

// The words must stand in the order in which state() writes them.
const char* const kAllRefused = "no-port-forwarding no-agent-forwarding no-X11-forwarding no-pty no-user-rc";

// The malformed rows rest on lengths. Data of 0, 0, 0 is too short for a length field; 0, 0, 0, 1,
// 'x', 'y' holds the string "x" and leaves 'y' over; the raw list announces three bytes and has
// two. A refused certificate must leave the line's options alone: with two force-command entries
// the state is still "command=id". Unknown names refuse the certificate in the critical list but
// are logged and skipped among the extensions.
std::vector<CertCase> cert_cases() {
    return {
        {"no extensions refuse everything, even where the line allows it",
         0,
         {},
         {},
         nullptr,
         0,
         kAllRefused,
         nullptr},
        {"every permit extension", 0, {}, kAllPermits, nullptr, 0, "", nullptr},
        {"permit-pty alone",
         0,
         {},
         {{"permit-pty", kEmpty}},
         nullptr,
         0,
         "no-port-forwarding no-agent-forwarding no-X11-forwarding no-user-rc",
         nullptr},
        {"a certificate adds refusals only",
         0,
         {},
         kAllPermits,
         "no-pty,no-user-rc key",
         0,
         "no-pty no-user-rc",
         nullptr},
        {"force-command replaces the line's command",
         0,
         {{"force-command", cstring_data("ls -l")}},
         kAllPermits,
         R"(command="id" key)",
         0,
         "command=ls -l",
         nullptr},
        {"two force-command options",
         0,
         {{"force-command", cstring_data("a")}, {"force-command", cstring_data("b")}},
         kAllPermits,
         R"(command="id" key)",
         -1,
         "command=id",
         "Certificate has multiple force-command options"},
        {"force-command whose data is no string",
         0,
         {{"force-command", {0, 0, 0}}},
         kAllPermits,
         nullptr,
         -1,
         "",
         "Certificate constraint \"force-command\" corrupt"},
        {"force-command with data after its string",
         0,
         {{"force-command", {0, 0, 0, 1, 'x', 'y'}}},
         kAllPermits,
         nullptr,
         -1,
         "",
         "Certificate option \"force-command\" corrupt (extra data)"},
        {"a permit extension with data",
         0,
         {},
         {{"permit-pty", {'x'}}},
         nullptr,
         -1,
         "",
         "Certificate option \"permit-pty\" corrupt (extra data)"},
        {"source-address holding the client",
         0,
         {{"source-address", cstring_data("10.0.0.0/8,127.0.0.0/8")}},
         kAllPermits,
         nullptr,
         0,
         "",
         nullptr},
        {"source-address not holding the client",
         0,
         {{"source-address", cstring_data("10.0.0.0/8")}},
         kAllPermits,
         nullptr,
         -1,
         "",
         "Authentication tried for alice with valid certificate but not from a permitted host "
         "(ip=127.0.0.1)."},
        {"source-address that is no address list",
         0,
         {{"source-address", cstring_data("10.0.0.0/99")}},
         kAllPermits,
         nullptr,
         -1,
         "",
         "Certificate source-address contents invalid"},
        {"two source-address options",
         0,
         {{"source-address", cstring_data("127.0.0.1")}, {"source-address", cstring_data("127.0.0.1")}},
         kAllPermits,
         nullptr,
         -1,
         "",
         "Certificate has multiple source-address options"},
        {"an unknown critical option refuses",
         0,
         {{"no-such-option", kEmpty}},
         kAllPermits,
         nullptr,
         -1,
         "",
         "Certificate critical option \"no-such-option\" is not supported"},
        {"permit names are no critical options",
         0,
         {{"permit-pty", kEmpty}},
         kAllPermits,
         nullptr,
         -1,
         "",
         "Certificate critical option \"permit-pty\" is not supported"},
        {"an unknown extension is ignored",
         0,
         {},
         {{"no-such-extension", {'z'}}, {"permit-pty", kEmpty}},
         nullptr,
         0,
         "no-port-forwarding no-agent-forwarding no-X11-forwarding no-user-rc",
         "Certificate extension \"no-such-extension\" is not supported"},
        {"force-command as an extension is ignored",
         0,
         {},
         {{"force-command", cstring_data("ls")}},
         nullptr,
         0,
         kAllRefused,
         "Certificate extension \"force-command\" is not supported"},
        {"a corrupt list", 0, {}, {}, nullptr, -1, "", "Certificate options corrupt", {0, 0, 0, 3, 'a', 'b'}},
        {"version 00 keeps everything in its critical list",
         1,
         {{"permit-pty", kEmpty}, {"force-command", cstring_data("uptime")}},
         {},
         nullptr,
         0,
         "no-port-forwarding no-agent-forwarding no-X11-forwarding no-user-rc command=uptime",
         nullptr},
        {"version 00 refuses unknown names",
         1,
         {{"permit-everything", kEmpty}},
         {},
         nullptr,
         -1,
         "",
         "Certificate critical option \"permit-everything\" is not supported"},
    };
}

// Applies each certificate after parsing its row's key line, the order in which the two combine:
// permits cannot lift a no-pty from the line, yet force-command replaces the line's command.
TEST(AuthOptions, CertificateOptions) {
    from_address("127.0.0.1", [](int) {
        for (const auto& c : cert_cases()) {
            SCOPED_TRACE(c.what);
            KeyRecord* k = cert_with(c.legacy, c.critical, c.extensions, c.raw_critical);
            // Runs for a null options field too, which gives the row a clean state to start from.
            ASSERT_EQ(auth_parse_options(account(), c.line_opts, "keys", 1), 1);
            // Capturing begins after the setup, so only lines logged while the certificate's
            // options are applied can match.
            LogCapture log;
            EXPECT_EQ(auth_cert_options(k, account()), c.result);
            EXPECT_EQ(state(), c.state);
            if (c.logged != nullptr) {
                EXPECT_TRUE(log.has(c.logged)) << log.dump();
            }
            key_free(k);
            auth_clear_options();
        }
    });
}

TEST(AuthOptions, SourceAddressRefusalIsExplainedToTheClient) {
    from_address("127.0.0.2", [](int client) {
        auth_debug_reset();
        KeyRecord* k = cert_with(0, {{"source-address", cstring_data("127.0.0.1/32")}}, kAllPermits);
        EXPECT_EQ(auth_cert_options(k, account()), -1);
        // Comparing the whole list also shows that the client receives no second message.
        EXPECT_EQ(client_messages(client),
                  std::vector<std::string>{
                      "Your address '127.0.0.2' is not permitted to use this certificate for login."});
        key_free(k);
    });
}

}  // namespace
}  // namespace velk
