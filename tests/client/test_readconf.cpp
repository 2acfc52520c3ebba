/*
 * Checks how client configuration text becomes option values, from a single line up to a whole
 * file and the filled-in defaults. The fixture owns one ClientConfig, a list of captured log
 * entries and a scratch directory, and it sets them up again for each test. Tests either pass one
 * line to process_config_line through line(), or write a file and run read_config_file on it, then
 * look at the fields, the return value or the log. Options persist between calls, which lets tests
 * examine how repeated settings combine; table loops therefore call reset_options where cases must
 * not influence one another. Input that ends the program is run in a child process, where exit
 * status 255 and the message on stderr are compared.
 */
#include "client/readconf.h"

#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "client/clientstate.h"
#include "tests/client/options_reset.h"
#include "crypto/cipher.h"
#include "protocol/compat.h"
#include "support/config.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/xmalloc.h"
#include "tests/common/log_capture.h"

namespace velk {
namespace {

// The text as an extended regular expression matching itself.
std::string literal(const std::string& s) {
    std::string r;
    for (char c : s) {
        // The text (max 100). turns into \(max 100\)\. so that brackets and dots in a message are
        // matched as plain characters.
        if (strchr("\\^$.|?*+()[]{}", c) != nullptr) r += '\\';
        r += c;
    }
    return r;
}

// GoogleTest builds a new object of this class for each test, so options, log entries and
// directory are not shared between tests.
class ReadconfTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The storage is zeroed first because reset_options is also the call used on options that
        // earlier lines have filled in; it should not meet leftover bytes here.
        memset(&o, 0, sizeof(o));
        reset_options(&o);
        // This is a global that PrivilegedLocalForwardNeedsRoot changes to 1000. Setting it back
        // to 0 lets other tests use low local ports, such as LocalForward 1 h:1, whatever the
        // order of the tests.
        original_real_uid = 0;
        // DEBUG3 lets low-priority messages reach the handler too, so tests can look for them with
        // logged().
        log_init("test", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_USER, 1);
        set_log_handler(collect, &logs);
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a string literal.
        char tmpl[] = "/tmp/velk-readconf-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        reset_options(&o);
        // The handler holds a pointer to logs, a member of this object. It is removed here, before
        // the object is destroyed, so that a later message cannot write to a dead vector.
        set_log_handler(nullptr, nullptr);
        log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    // One configuration line for host "h" (or the given host) in an active block.
    int line(const std::string& text, int active = 1, const char* hostname = "h") {
        // process_config_line takes a mutable char pointer, so the text is copied into a buffer of
        // its own with a terminating zero.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        // The name test.conf and the number 7 are what the expected messages in this suite refer
        // to. The address passed is that of the parameter, a local copy, so a change to the active
        // state ends with this call and does not carry over to the next line.
        return process_config_line(&o, hostname, buf.data(), "test.conf", 7, &active, SSHCONF_USERCONF);
    }
    // Creates the file or replaces one of the same name, and returns its full path. The temporary
    // stream is closed at the end of its statement, so the text is complete before the mode
    // changes. The explicit chmod is needed because the umask can remove bits on creation, for
    // example the group write bit of 0664.
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) {
        std::string p = dir + "/" + name;
        std::ofstream(p) << text;
        chmod(p.c_str(), mode);
        return p;
    }
    // Compares whole messages, not parts of them. Entries pile up during a test, so a match may
    // come from an earlier step unless logs was cleared in between.
    bool logged(const std::string& text) const {
        for (const auto& c : logs)
            if (c.text == text) return true;
        return false;
    }
    // The options under test. Lines add to them until reset_options is called.
    ClientConfig o;
    // Filled by the collect handler through the pointer given in SetUp.
    std::vector<Captured> logs;
    // Scratch directory of this test, which TearDown deletes with its contents.
    std::string dir;
};

// One line and a check of the options it leaves behind. The check is a function rather than a
// field and a number because some lines set two fields, and because the fields differ in type.
struct ValueCase {
    const char* line;
    std::function<void(const ClientConfig&)> check;
};

// Covers accepted spellings: keywords in any case, an equals sign in place of the blank,
// surrounding white space, and older names that set a current field, such as KeepAlive for
// tcpkeepalive.
TEST_F(ReadconfTest, Values) {
    // Some values are worked out. 1h30m is 3600 + 1800 = 5400 seconds and 2W is 2 * 604800 =
    // 1209600. Port takes C-style prefixes, so 0x10 is 16 and 010 is octal 8. An escape of ^[
    // keeps the low five bits of the character: 91 & 31 = 27, and ^a gives 97 & 31 = 1. RekeyLimit
    // suffixes are powers of 1024, so 1G is 1073741824. The order in a Protocol list counts: 2,1
    // gives 5 but 1,2 gives 7.
    const ValueCase cases[] = {
        {"ForwardAgent yes", [](const ClientConfig& c) { EXPECT_EQ(c.forwardagent, 1); }},
        {"forwardagent=no", [](const ClientConfig& c) { EXPECT_EQ(c.forwardagent, 0); }},
        {"FORWARDagent = true", [](const ClientConfig& c) { EXPECT_EQ(c.forwardagent, 1); }},
        {"  ForwardX11 false  \r\n", [](const ClientConfig& c) { EXPECT_EQ(c.forwardx11, 0); }},
        {"KeepAlive no", [](const ClientConfig& c) { EXPECT_EQ(c.tcpkeepalive, 0); }},
        {"DSAAuthentication no", [](const ClientConfig& c) { EXPECT_EQ(c.pubkeyauthentication, 0); }},
        {"TISAuthentication no",
         [](const ClientConfig& c) { EXPECT_EQ(c.challengeresponseauthentication, 0); }},
        {"EnableVelkKeysign yes", [](const ClientConfig& c) { EXPECT_EQ(c.enablevelkkeysign, 1); }},
        {"StrictHostKeyChecking ask", [](const ClientConfig& c) { EXPECT_EQ(c.stricthostkeychecking, 2); }},
        {"VerifyHostKeyDNS yes", [](const ClientConfig& c) { EXPECT_EQ(c.verifyhostkeydns, 1); }},
        {"ForwardX11Timeout 1h30m", [](const ClientConfig& c) { EXPECT_EQ(c.forwardx11timeout, 5400); }},
        {"ConnectTimeout 5", [](const ClientConfig& c) { EXPECT_EQ(c.connecttimeout, 5); }},
        {"ServerAliveInterval 2W", [](const ClientConfig& c) { EXPECT_EQ(c.serveraliveinterval, 1209600); }},
        {"Port 0x10", [](const ClientConfig& c) { EXPECT_EQ(c.port, 16); }},
        {"Port 010", [](const ClientConfig& c) { EXPECT_EQ(c.port, 8); }},
        {"Port 0", [](const ClientConfig& c) { EXPECT_EQ(c.port, 0); }},
        {"Port 65535", [](const ClientConfig& c) { EXPECT_EQ(c.port, 65535); }},
        {"ConnectionAttempts 3", [](const ClientConfig& c) { EXPECT_EQ(c.connectionattempts, 3); }},
        {"CompressionLevel 9", [](const ClientConfig& c) { EXPECT_EQ(c.compressionlevel, 9); }},
        {"User \"a b\"", [](const ClientConfig& c) { EXPECT_STREQ(c.user, "a b"); }},
        {"HostName=example.org", [](const ClientConfig& c) { EXPECT_STREQ(c.hostname, "example.org"); }},
        {"SmartcardDevice /lib/p11.so",
         [](const ClientConfig& c) { EXPECT_STREQ(c.pkcs11provider, "/lib/p11.so"); }},
        {"ProxyCommand  nc  %h %p ",
         [](const ClientConfig& c) { EXPECT_STREQ(c.proxycommand, "nc  %h %p"); }},
        {"ProxyCommand = socat - TCP:x:22",
         [](const ClientConfig& c) { EXPECT_STREQ(c.proxycommand, "socat - TCP:x:22"); }},
        {"LocalCommand echo \"%h\" #x",
         [](const ClientConfig& c) { EXPECT_STREQ(c.localcommand, "echo \"%h\" #x"); }},
        {"Cipher blowfish", [](const ClientConfig& c) { EXPECT_EQ(c.cipher, SSH_CIPHER_BLOWFISH); }},
        {"Ciphers aes128-ctr,aes256-ctr",
         [](const ClientConfig& c) { EXPECT_STREQ(c.ciphers, "aes128-ctr,aes256-ctr"); }},
        {"MACs hmac-sha1,hmac-md5",
         [](const ClientConfig& c) { EXPECT_STREQ(c.macs, "hmac-sha1,hmac-md5"); }},
        {"KexAlgorithms diffie-hellman-group14-sha1",
         [](const ClientConfig& c) { EXPECT_STREQ(c.kexalgorithms, "diffie-hellman-group14-sha1"); }},
        {"HostKeyAlgorithms ssh-rsa,ssh-dss",
         [](const ClientConfig& c) { EXPECT_STREQ(c.hostkeyalgorithms, "ssh-rsa,ssh-dss"); }},
        {"Protocol 2", [](const ClientConfig& c) { EXPECT_EQ(c.protocol, VELK_PROTO_2); }},
        {"Protocol 2,1", [](const ClientConfig& c) { EXPECT_EQ(c.protocol, 5); }},
        {"Protocol 1,2", [](const ClientConfig& c) { EXPECT_EQ(c.protocol, 7); }},
        {"Protocol 1", [](const ClientConfig& c) { EXPECT_EQ(c.protocol, 3); }},
        {"Protocol 3,2", [](const ClientConfig& c) { EXPECT_EQ(c.protocol, VELK_PROTO_2); }},
        {"LogLevel debug", [](const ClientConfig& c) { EXPECT_EQ(c.loglevel, SYSLOG_LEVEL_DEBUG1); }},
        {"LogLevel quiet", [](const ClientConfig& c) { EXPECT_EQ(c.loglevel, SYSLOG_LEVEL_QUIET); }},
        {"EscapeChar ^[", [](const ClientConfig& c) { EXPECT_EQ(c.escapechar, 27); }},
        {"EscapeChar ^a", [](const ClientConfig& c) { EXPECT_EQ(c.escapechar, 1); }},
        {"EscapeChar %", [](const ClientConfig& c) { EXPECT_EQ(c.escapechar, '%'); }},
        {"EscapeChar none", [](const ClientConfig& c) { EXPECT_EQ(c.escapechar, SSH_ESCAPECHAR_NONE); }},
        {"AddressFamily INET6", [](const ClientConfig& c) { EXPECT_EQ(c.addressfamily, AF_INET6); }},
        {"AddressFamily any", [](const ClientConfig& c) { EXPECT_EQ(c.addressfamily, AF_UNSPEC); }},
        {"RekeyLimit 1G", [](const ClientConfig& c) { EXPECT_EQ(c.rekeylimit, 1073741824); }},
        {"RekeyLimit 3m", [](const ClientConfig& c) { EXPECT_EQ(c.rekeylimit, 3 * 1048576); }},
        {"RekeyLimit 16", [](const ClientConfig& c) { EXPECT_EQ(c.rekeylimit, 16); }},
        {"RekeyLimit 4294967295", [](const ClientConfig& c) { EXPECT_EQ(c.rekeylimit, 4294967295LL); }},
        {"ControlMaster autoask",
         [](const ClientConfig& c) { EXPECT_EQ(c.controlmaster, SSHCTL_MASTER_AUTO_ASK); }},
        {"ControlMaster true", [](const ClientConfig& c) { EXPECT_EQ(c.controlmaster, SSHCTL_MASTER_YES); }},
        {"ControlPersist 10m",
         [](const ClientConfig& c) {
             // A time value sets two fields: it turns persistence on and stores the period, here
             // 10 * 60 = 600 seconds.
             EXPECT_EQ(c.controlpersist, 1);
             EXPECT_EQ(c.controlpersist_timeout, 600);
         }},
        {"ControlPersist 0",
         [](const ClientConfig& c) {
             // A period of 0 still means on. The next case, no, leaves the same timeout of 0, so
             // the flag is what tells the two apart.
             EXPECT_EQ(c.controlpersist, 1);
             EXPECT_EQ(c.controlpersist_timeout, 0);
         }},
        {"ControlPersist no",
         [](const ClientConfig& c) {
             EXPECT_EQ(c.controlpersist, 0);
             EXPECT_EQ(c.controlpersist_timeout, 0);
         }},
        {"Tunnel Point-to-Point",
         [](const ClientConfig& c) { EXPECT_EQ(c.tunnel, SSH_TUNMODE_POINTOPOINT); }},
        {"Tunnel ethernet", [](const ClientConfig& c) { EXPECT_EQ(c.tunnel, SSH_TUNMODE_ETHERNET); }},
        {"TunnelDevice 3:any",
         [](const ClientConfig& c) {
             // The part before the colon is the local unit and the part after it the remote one.
             // The word any may stand on either side, and a single number such as 5 leaves the
             // remote side at any.
             EXPECT_EQ(c.tunneldevice_local, 3);
             EXPECT_EQ(c.tunneldevice_remote, VELK_TUNID_ANY);
         }},
        {"TunnelDevice any:7",
         [](const ClientConfig& c) {
             EXPECT_EQ(c.tunneldevice_local, VELK_TUNID_ANY);
             EXPECT_EQ(c.tunneldevice_remote, 7);
         }},
        {"TunnelDevice 5", [](const ClientConfig& c) { EXPECT_EQ(c.tunneldevice_remote, VELK_TUNID_ANY); }},
        {"IPQoS lowdelay throughput",
         [](const ClientConfig& c) {
             // With two words the first is for interactive traffic and the second for bulk
             // traffic.
             EXPECT_EQ(c.ipqos_interactive, IPTOS_LOWDELAY);
             EXPECT_EQ(c.ipqos_bulk, IPTOS_THROUGHPUT);
         }},
        {"IPQoS 32",
         [](const ClientConfig& c) {
             // A single word is used for both kinds of traffic.
             EXPECT_EQ(c.ipqos_interactive, 32);
             EXPECT_EQ(c.ipqos_bulk, 32);
         }},
        {"RequestTTY FORCE", [](const ClientConfig& c) { EXPECT_EQ(c.requesttty, REQUEST_TTY_FORCE); }},
        {"RequestTTY no", [](const ClientConfig& c) { EXPECT_EQ(c.requesttty, REQUEST_TTY_NO); }},
        {"RequestTTY auto", [](const ClientConfig& c) { EXPECT_EQ(c.requesttty, REQUEST_TTY_AUTO); }},
        {"SendEnv LANG LC_*",
         [](const ClientConfig& c) {
             // ASSERT stops this lambda before the index below could read past a list that is too
             // short. It returns from the lambda only, so the loop goes on with the next case.
             ASSERT_EQ(c.num_sendenv, 2);
             EXPECT_STREQ(c.sendenv[1], "LC_*");
         }},
        {"UserKnownHostsFile /a /b",
         [](const ClientConfig& c) {
             ASSERT_EQ(c.num_userknownhostsfile, 2u);
             EXPECT_STREQ(c.userknownhostsfile[0], "/a");
         }},
        {"GlobalKnownHostsFile /g", [](const ClientConfig& c) { EXPECT_EQ(c.num_globalknownhostsfile, 1u); }},
        {"IdentityFile ~/.velk/k%r",
         [](const ClientConfig& c) {
             ASSERT_EQ(c.num_identityfile, 1);
             // The name is stored as written; the tilde and %r are not expanded while the line is
             // read.
             EXPECT_STREQ(c.identityfile[0], "~/.velk/k%r");
             // The flag value that line() passes in is kept with the file name, so user files can
             // be told from system ones later.
             EXPECT_EQ(c.identityfile_userprovided[0], SSHCONF_USERCONF);
         }},
        {"IdentityFile2 /k", [](const ClientConfig& c) { EXPECT_EQ(c.num_identityfile, 1); }},
        {"LocalForward 8080 localhost:80",
         [](const ClientConfig& c) {
             ASSERT_EQ(c.num_localforward, 1);
             // Without a listen address the host stays null, which differs from an address given
             // as a string.
             EXPECT_EQ(c.localforward[0].listen_host, nullptr);
             EXPECT_EQ(c.localforward[0].listen_port, 8080);
             EXPECT_STREQ(c.localforward[0].connect_host, "localhost");
             EXPECT_EQ(c.localforward[0].connect_port, 80);
         }},
        {"LocalForward [::1]:8080 [::2]:80",
         [](const ClientConfig& c) {
             ASSERT_EQ(c.num_localforward, 1);
             // Brackets keep the colons of an IPv6 address from being taken as separators, and
             // they are not part of the stored host.
             EXPECT_STREQ(c.localforward[0].listen_host, "::1");
             EXPECT_STREQ(c.localforward[0].connect_host, "::2");
         }},
        {"RemoteForward 0 localhost:80",
         [](const ClientConfig& c) {
             ASSERT_EQ(c.num_remoteforward, 1);
             // Zero is a valid listen port for a remote forward. The same port in a LocalForward
             // line is fatal, as the kFatal table shows.
             EXPECT_EQ(c.remoteforward[0].listen_port, 0);
             EXPECT_EQ(c.remoteforward[0].allocated_port, 0);
         }},
        {"DynamicForward 127.0.0.1:1080",
         [](const ClientConfig& c) {
             // A dynamic forward goes into the local list. It is marked by the host name socks and
             // connect port 0, a port that an ordinary forward line may not have.
             ASSERT_EQ(c.num_localforward, 1);
             EXPECT_STREQ(c.localforward[0].listen_host, "127.0.0.1");
             EXPECT_STREQ(c.localforward[0].connect_host, "socks");
             EXPECT_EQ(c.localforward[0].connect_port, 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Needed because many settings keep their first value. Without it Port 010 would find the
        // 16 from Port 0x10 already stored and the check for 8 would fail.
        reset_options(&o);
        EXPECT_EQ(line(c.line), 0);
        c.check(o);
    }
}

TEST_F(ReadconfTest, BlankCommentDeprecatedUnsupportedAndUnknown) {
    // A lone equals sign counts as a blank line, since it is treated as a separator with no
    // keyword.
    for (const char* l : {"", "   ", "\t\r\n", "# Port 1", "   #Port 1", "="}) EXPECT_EQ(line(l), 0) << l;
    // The value -1 marks a port not set yet, so neither of the commented Port lines took effect.
    EXPECT_EQ(o.port, -1);

    // The extra words do not raise the error for garbage at the end of the line: what follows a
    // deprecated keyword is not examined.
    EXPECT_EQ(line("RhostsAuthentication yes rest ignored"), 0);
    EXPECT_TRUE(logged("test.conf line 7: Deprecated option \"RhostsAuthentication\""));
    EXPECT_EQ(line("KerberosAuthentication yes"), 0);
    EXPECT_TRUE(logged("test.conf line 7: Unsupported option \"KerberosAuthentication\""));
    // An unknown keyword is reported by the return value and does not end the program here. This
    // lets read_config_file go through the rest of a file first; FileErrors covers that.
    EXPECT_EQ(line("Bogus yes"), -1);
    // This message has a colon after the file name, unlike the two above.
    EXPECT_TRUE(logged("test.conf: line 7: Bad configuration option: Bogus"));
}

// Checks the table itself, then a few lookups against fixed opcodes.
TEST_F(ReadconfTest, KeywordTable) {
    std::set<std::string> names;
    int rows = 0;
    // The table has no length; an entry with a null name ends it.
    for (const ConfigKeyword* k = keywords; k->name != nullptr; k++, rows++) {
        std::string n = k->name;
        // The second member is false when the name was already in the set, so a duplicate keyword
        // fails here.
        EXPECT_TRUE(names.insert(n).second) << n;
        // Table names must be lower case, while lookups accept other spellings, as
        // StrictHostKeyChecking below shows. The cast is there because isupper is undefined for
        // negative char values.
        for (char ch : n) EXPECT_FALSE(isupper(static_cast<unsigned char>(ch))) << n;
        // Zero is what lookup_keyword returns for an unknown word, so a keyword with that opcode
        // would look unknown.
        EXPECT_NE(k->opcode, 0) << n;
        // The argument points two bytes into a temporary string, so a match must come from
        // comparing characters and not from sharing the table's pointer.
        EXPECT_EQ(lookup_keyword(("  " + n).c_str() + 2, "f", 1), k->opcode);
    }
    // Adding or removing a keyword changes this count, and the test has to be updated with it.
    EXPECT_EQ(rows, 87);
    // Fixed opcode numbers make the test fail when an opcode is inserted or moved ahead of these.
    EXPECT_EQ(lookup_keyword("StrictHostKeyChecking", "f", 1), 27);
    EXPECT_EQ(lookup_keyword("IPQOS", "f", 1), 74);
    EXPECT_EQ(lookup_keyword("nosuchword", "f", 1), 0);
}

// A line that must end the program, with the message it must leave.
struct FatalCase {
    const char* line;
    const char* message;  // after "test.conf line 7: " unless absolute
    bool absolute;
};

// Several entries sit right at a limit. Port 65536 is one above the highest port, RekeyLimit 15 is
// one below the lowest accepted value, and 4G is 4294967296, one above the 4294967295 that Values
// accepts. Yes/no words are compared with case, so Yes is refused although the keyword itself may
// be written in any case.
const FatalCase kFatal[] = {
    {"ForwardAgent Yes", "Bad yes/no argument.", false},
    {"ForwardAgent", "Missing yes/no argument.", false},
    {"BatchMode 1", "Bad yes/no argument.", false},
    {"StrictHostKeyChecking maybe", "Bad yes/no/ask argument.", false},
    {"VerifyHostKeyDNS", "Missing yes/no/ask argument.", false},
    {"ConnectTimeout 5x", "invalid time value.", false},
    {"ConnectTimeout", "missing time value.", false},
    {"Port abc", "Bad number.", false},
    {"Port -1", "Bad number.", false},
    {"Port", "Missing argument.", false},
    {"Port 65536", "Bad port '65536'.", false},
    {"ConnectionAttempts 99999999999", "Bad number.", false},
    {"HostName", "Missing argument.", false},
    {"ProxyCommand", "Missing argument.", false},
    {"ProxyCommand  = ", "Missing argument.", false},
    {"Cipher nonsense", "Bad cipher 'nonsense'.", false},
    {"Ciphers aes1", "Bad VELK2 cipher spec 'aes1'.", false},
    {"MACs md6", "Bad VELK2 Mac spec 'md6'.", false},
    {"KexAlgorithms dh", "Bad VELK2 KexAlgorithms 'dh'.", false},
    {"HostKeyAlgorithms ssh-foo", "Bad protocol 2 host key algorithms 'ssh-foo'.", false},
    {"Protocol 3", "Bad protocol spec '3'.", false},
    {"LogLevel loud", "unsupported log level 'loud'", false},
    {"LogLevel", "unsupported log level '<NONE>'", false},
    {"EscapeChar ^?", "Bad escape character.", false},
    {"EscapeChar ab", "Bad escape character.", false},
    {"AddressFamily", "missing address family.", false},
    {"AddressFamily ipx", "Unsupported AddressFamily \"ipx\"", true},
    {"LocalForward", "Missing port argument.", false},
    {"LocalForward 8080", "Missing target argument.", false},
    {"RemoteForward 8080", "Missing target argument.", false},
    {"DynamicForward", "Missing port argument.", false},
    {"LocalForward 8080 nohost", "Bad forwarding specification.", false},
    {"LocalForward 0 h:80", "Bad forwarding specification.", false},
    {"RemoteForward 80 h:0", "Bad forwarding specification.", false},
    {"DynamicForward 0", "Bad forwarding specification.", false},
    {"DynamicForward h:1:2", "Bad forwarding specification.", false},
    {"RekeyLimit 4G", "RekeyLimit too large", false},
    {"RekeyLimit 99999999999999999999999", "RekeyLimit too large", false},
    {"RekeyLimit 0", "RekeyLimit too small", false},
    {"RekeyLimit 15", "RekeyLimit too small", false},
    {"RekeyLimit 1X", "Invalid RekeyLimit suffix", false},
    {"RekeyLimit x", "Bad number.", false},
    {"SendEnv LANG \"A=B\"", "Invalid environment name.", false},
    {"ControlMaster", "Missing ControlMaster argument.", false},
    {"ControlMaster Yes", "Bad ControlMaster argument.", false},
    {"ControlPersist", "Missing ControlPersist argument.", false},
    {"ControlPersist soon", "Bad ControlPersist argument.", false},
    {"Tunnel", "Missing yes/point-to-point/ethernet/no argument.", false},
    {"Tunnel maybe", "Bad yes/point-to-point/ethernet/no argument: maybe", false},
    {"TunnelDevice x", "Bad tun device.", false},
    {"TunnelDevice 1:2147483646", "Bad tun device.", false},
    {"IPQoS bogus", "Bad IPQoS value: bogus", false},
    {"IPQoS", "Bad IPQoS value: <NONE>", false},
    {"IPQoS af11 256", "Bad IPQoS value: 256", false},
    {"IPQoS af11 af12 af13", "garbage at end of line; \"af13\".", false},
    {"RequestTTY", "missing argument.", false},
    {"RequestTTY sometimes", "Unsupported RequestTTY \"sometimes\"", true},
    {"User a b", "garbage at end of line; \"b\".", false},
    {"Port 22 23", "garbage at end of line; \"23\".", false},
    {"IdentityFile a b", "garbage at end of line; \"b\".", false},
};

// Every bad value is fatal, also where the block does not apply.
TEST_F(ReadconfTest, FatalValuesInActiveAndInactiveBlocks) {
    for (int active : {1, 0}) {
        for (const auto& c : kFatal) {
            SCOPED_TRACE(std::string(c.line) + (active ? " (active)" : " (inactive)"));
            // Two messages carry no file and line, so the prefix is left out for them.
            std::string msg = c.absolute ? c.message : std::string("test.conf line 7: ") + c.message;
            // The block runs in a child process, so neither the exit nor a stored value reaches
            // this test's options. The child sets up the log again at INFO. The pattern allows
            // other lines before the message, but the message must start a line and be the last
            // thing on stderr.
            EXPECT_EXIT(
                {
                    log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
                    line(c.line, active);
                },
                ::testing::ExitedWithCode(255), "(^|\n)" + literal(msg) + "\r?\n$");
        }
    }
}

// Lines of a block that does not apply are still parsed and return 0, but leave the options as
// they were. There is no reset between the lines, so the checks cover their combined effect.
TEST_F(ReadconfTest, InactiveBlockStoresNothing) {
    for (const char* l :
         {"Port 22", "User u", "IdentityFile /k", "LocalForward 1 h:2", "SendEnv X", "Tunnel yes", "IPQoS 1",
          "TunnelDevice 1", "UserKnownHostsFile /x", "ProxyCommand nc"})
        EXPECT_EQ(line(l, 0), 0) << l;
    // Unset numbers are -1, unset strings are null and unset lists have a count of zero.
    EXPECT_EQ(o.port, -1);
    EXPECT_EQ(o.user, nullptr);
    EXPECT_EQ(o.num_identityfile, 0);
    EXPECT_EQ(o.num_localforward, 0);
    EXPECT_EQ(o.num_sendenv, 0);
    EXPECT_EQ(o.tunnel, -1);
    EXPECT_EQ(o.ipqos_interactive, -1);
    EXPECT_EQ(o.tunneldevice_local, -1);
    EXPECT_EQ(o.num_userknownhostsfile, 0u);
    EXPECT_EQ(o.proxycommand, nullptr);
}

// Three rules apply to repeated settings. User, Protocol, ControlPersist and the known hosts files
// keep the first line. IdentityFile, SendEnv and the forwards add up. Tunnel, TunnelDevice and
// IPQoS take the last line.
TEST_F(ReadconfTest, FirstValueWinsExceptAccumulatingAndLastWinsSettings) {
    const char* lines[] = {
        "User first",
        "User second",
        "IdentityFile /k1",
        "IdentityFile /k2",
        "LocalForward 1 h:1",
        "LocalForward 2 h:2",
        "RemoteForward 3 h:3",
        "SendEnv A",
        "SendEnv B C",
        "Tunnel yes",
        "Tunnel ethernet",
        "TunnelDevice 1:2",
        "TunnelDevice 3",
        "IPQoS af11",
        "IPQoS af21 af22",
        "UserKnownHostsFile /u1 /u2",
        "UserKnownHostsFile /u3",
        "GlobalKnownHostsFile /g1",
        "GlobalKnownHostsFile /g2 /g3",
        "Protocol 1",
        "Protocol 2",
        "ControlPersist 1m",
        "ControlPersist no",
    };
    for (const char* l : lines) ASSERT_EQ(line(l), 0) << l;
    EXPECT_STREQ(o.user, "first");
    ASSERT_EQ(o.num_identityfile, 2);
    EXPECT_STREQ(o.identityfile[1], "/k2");
    EXPECT_EQ(o.num_localforward, 2);
    EXPECT_EQ(o.num_remoteforward, 1);
    // One name from the first line and two from the second.
    ASSERT_EQ(o.num_sendenv, 3);
    EXPECT_STREQ(o.sendenv[2], "C");
    EXPECT_EQ(o.tunnel, SSH_TUNMODE_ETHERNET);
    // The last line replaces both halves: TunnelDevice 3 sets the local unit and also turns the
    // remote 2 of the earlier line back into any.
    EXPECT_EQ(o.tunneldevice_local, 3);
    EXPECT_EQ(o.tunneldevice_remote, VELK_TUNID_ANY);
    EXPECT_EQ(o.ipqos_interactive, parse_ipqos("af21"));
    EXPECT_EQ(o.ipqos_bulk, parse_ipqos("af22"));
    // The first line supplies the whole list. Both of its files stay, and /u3 is not appended.
    ASSERT_EQ(o.num_userknownhostsfile, 2u);
    EXPECT_STREQ(o.userknownhostsfile[1], "/u2");
    ASSERT_EQ(o.num_globalknownhostsfile, 1u);
    // This is the value of Protocol 1 alone; the later Protocol 2 changes nothing.
    EXPECT_EQ(o.protocol, 3);
    // The 1m of the first line stays, although the later line says no.
    EXPECT_EQ(o.controlpersist_timeout, 60);
}

TEST_F(ReadconfTest, ListLimits) {
    // Fills the list to exactly its limit, and each of these lines must succeed. The message below
    // names 100, so a change of the constant means changing the expected text as well.
    for (int i = 0; i < SSH_MAX_IDENTITY_FILES; i++)
        ASSERT_EQ(line("IdentityFile /k" + std::to_string(i)), 0);
    // The refused line runs in a child, so the list here remains exactly full for the next two
    // steps.
    EXPECT_EXIT(
        {
            log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
            line("IdentityFile /one-more");
        },
        ::testing::ExitedWithCode(255),
        literal("test.conf line 7: Too many identity files specified (max 100)."));
    // An inactive line does not count against the limit.
    EXPECT_EQ(line("IdentityFile /inactive", 0), 0);
    // A direct call has no configuration line to name, so the message lacks the file and line
    // prefix.
    EXPECT_EXIT(
        {
            log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
            add_identity_file(&o, nullptr, "/x", 0);
        },
        ::testing::ExitedWithCode(255), literal("Too many identity files specified (max 100)"));

    // One line may carry many names. This one uses up the limit, so a single further name is
    // refused.
    std::string many = "SendEnv";
    for (int i = 0; i < MAX_SEND_ENV; i++) many += " V" + std::to_string(i);
    ASSERT_EQ(line(many), 0);
    EXPECT_EXIT(
        {
            log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
            line("SendEnv X");
        },
        ::testing::ExitedWithCode(255), literal("test.conf line 7: too many send env."));

    std::string files = "UserKnownHostsFile";
    // The <= is intended: it adds one file more than allowed, 257 for a limit of 256, all on a
    // single line.
    for (int i = 0; i <= SSH_MAX_HOSTS_FILES; i++) files += " /f" + std::to_string(i);
    EXPECT_EXIT(
        {
            log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
            line(files);
        },
        ::testing::ExitedWithCode(255), literal("test.conf line 7: Too many known hosts files (max 256)."));
}

TEST_F(ReadconfTest, PrivilegedLocalForwardNeedsRoot) {
    // The user id is still 0 from SetUp, so a local port below 1024 is accepted.
    EXPECT_EQ(line("LocalForward 80 h:80"), 0);
    EXPECT_EQ(line("RemoteForward 80 h:80"), 0);
    original_real_uid = 1000;
    // The listening port of a remote forward is on the other machine, so the local user id does
    // not matter.
    EXPECT_EQ(line("RemoteForward 81 h:80"), 0);
    // 1024 is the lowest port open to other users; 1023 below is the highest that needs root.
    EXPECT_EQ(line("LocalForward 1024 h:80"), 0);
    // Inactive lines add nothing, so they need no privilege.
    EXPECT_EQ(line("DynamicForward 1000", 0), 0);
    // A dynamic forward also listens locally and falls under the same rule.
    for (const char* l : {"LocalForward 1023 h:80", "DynamicForward 1023"}) {
        SCOPED_TRACE(l);
        EXPECT_EXIT(
            {
                log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
                line(l);
            },
            ::testing::ExitedWithCode(255), literal("Privileged ports can only be forwarded by root."));
    }
}

// Shows which Host blocks apply. A negated match rules out the block wherever it stands in the
// list, and a list with nothing but a negated pattern selects no host. Patterns are compared with
// case, so Example does not match example. Lines before the first Host apply to every host, while
// a Host without patterns applies to none.
TEST_F(ReadconfTest, HostBlocks) {
    struct Case {
        const char* file;
        const char* host;
        const char* user;  // expected, null for none
    } cases[] = {
        {"Host *.example !bad.example\nUser u1\nHost *\nUser u2\n", "good.example", "u1"},
        {"Host *.example !bad.example\nUser u1\nHost *\nUser u2\n", "bad.example", "u2"},
        {"Host !bad.example *.example\nUser u1\nHost *\nUser u2\n", "bad.example", "u2"},
        {"Host !bad.example\nUser u1\n", "other.example", nullptr},
        {"Host h?.example\nUser u1\n", "h1.example", "u1"},
        {"Host Example\nUser u1\n", "example", nullptr},
        {"User u0\nHost other\nUser u1\n", "h", "u0"},
        {"Host\nUser u1\nHost h\nUser u2\n", "h", "u2"},
        {"Host other\nUser u1\nHost x h y\nUser u2\n", "h", "u2"},
        {"Host=h\nUser u1\n", "h", "u1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " for " + c.host);
        // User keeps its first value, so a name from the previous case would otherwise hide the
        // result of this one.
        reset_options(&o);
        std::string p = write("config", c.file);
        // The result 1 means that the file was read. SourcesInOrder shows 0 for a file that does
        // not exist.
        ASSERT_EQ(read_config_file(p.c_str(), c.host, &o, 0), 1);
        if (c.user == nullptr)
            EXPECT_EQ(o.user, nullptr);
        else
            EXPECT_STREQ(o.user, c.user);
    }
    // The second case above read the same text from the same path for the same host. Without
    // clearing, its messages would satisfy the checks below.
    logs.clear();
    reset_options(&o);
    std::string p = write("config", "Host *.example !bad.example\nUser u1\nHost *\nUser u2\n");
    read_config_file(p.c_str(), "bad.example", &o, 0);
    EXPECT_TRUE(logged(p + " line 1: Skipping Host block because of negated match for bad.example"));
    EXPECT_TRUE(logged(p + " line 3: Applying options for *"));
    EXPECT_TRUE(logged("Reading configuration data " + p));
}

// The command line's option lines, then the user's file, then the system file.
TEST_F(ReadconfTest, SourcesInOrder) {
    // The four settings follow different rules when repeated: Port and UserKnownHostsFile keep the
    // first value, IdentityFile adds up, and Tunnel takes the last.
    std::string user = write("user", "Port 22\nIdentityFile /u\nTunnel yes\nUserKnownHostsFile /ku\n");
    std::string sys = write("sys", "Port 2222\nIdentityFile /s\nTunnel ethernet\nUserKnownHostsFile /ks\n");
    int active = 1;
    char opt[] = "Port=2200";
    // The option comes first and so wins for Port: 2200 stays against 22 and 2222.
    ASSERT_EQ(process_config_line(&o, "h", opt, "command-line", 0, &active, SSHCONF_USERCONF), 0);
    ASSERT_EQ(read_config_file(user.c_str(), "h", &o, SSHCONF_CHECKPERM | SSHCONF_USERCONF), 1);
    ASSERT_EQ(read_config_file(sys.c_str(), "h", &o, 0), 1);
    EXPECT_EQ(o.port, 2200);
    ASSERT_EQ(o.num_identityfile, 2);
    EXPECT_EQ(o.identityfile_userprovided[0], SSHCONF_USERCONF);
    // The system file is read with flags 0, so its identity file is not marked as provided by the
    // user.
    EXPECT_EQ(o.identityfile_userprovided[1], 0);
    // As the last source read, the system file overrides the user's Tunnel setting.
    EXPECT_EQ(o.tunnel, SSH_TUNMODE_ETHERNET);
    ASSERT_EQ(o.num_userknownhostsfile, 1u);
    EXPECT_STREQ(o.userknownhostsfile[0], "/ku");

    // The same two files without the command line option: now the user's port 22 is the first
    // value and stays.
    reset_options(&o);
    read_config_file(user.c_str(), "h", &o, SSHCONF_CHECKPERM | SSHCONF_USERCONF);
    read_config_file(sys.c_str(), "h", &o, 0);
    EXPECT_EQ(o.port, 22);

    // A missing file is no error even when permissions are to be checked; the call just returns 0.
    EXPECT_EQ(read_config_file((dir + "/missing").c_str(), "h", &o, SSHCONF_CHECKPERM), 0);
}

TEST_F(ReadconfTest, FileErrors) {
    // Two unknown keywords with a valid line between them show that reading goes on after the
    // first and that the total is reported at the end.
    std::string bad = write("bad", "Bogus 1\nPort 22\nAlsoBogus\n");
    // The .* between the two messages must also cover the line end that separates them, which a
    // dot does in a POSIX regular expression.
    EXPECT_EXIT(
        {
            log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
            read_config_file(bad.c_str(), "h", &o, 0);
        },
        ::testing::ExitedWithCode(255),
        literal(bad + ": line 3: Bad configuration option: AlsoBogus") + ".*" +
            literal(bad + ": terminating, 2 bad configuration options"));

    // Mode 0664 lets the group write to the file, which is enough for the permission check to
    // refuse it.
    std::string open = write("open", "Port 22\n", 0664);
    EXPECT_EXIT(
        {
            log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
            read_config_file(open.c_str(), "h", &o, SSHCONF_CHECKPERM);
        },
        ::testing::ExitedWithCode(255), literal("Bad owner or permissions on " + open));
    // Without the check the same file is read.
    EXPECT_EQ(read_config_file(open.c_str(), "h", &o, 0), 1);

    // Giving a file to another user needs root, so this part is skipped for ordinary users.
    if (geteuid() == 0) {
        // The mode 0644 is acceptable by itself, so the refusal can only come from the owner.
        std::string foreign = write("foreign", "Port 22\n", 0644);
        ASSERT_EQ(chown(foreign.c_str(), 12345, 12345), 0);
        EXPECT_EXIT(
            {
                log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
                read_config_file(foreign.c_str(), "h", &o, SSHCONF_CHECKPERM);
            },
            ::testing::ExitedWithCode(255), literal("Bad owner or permissions on " + foreign));
    }
}

// A line too long for the reader must not be split: its tail would be read
// as configuration of its own.
TEST_F(ReadconfTest, OverlongLinesAreRefused) {
    const std::string prefix = "ProxyCommand ";
    // The two bytes left over are for the line end and the terminating zero. With a size of 1024
    // the line has 1022 bytes: 13 for the prefix and 1009 for the value.
    std::string fits = prefix + std::string(CONFIG_LINE_SIZE - 2 - prefix.size(), 'x');
    std::string p = write("fits", fits + "\nPort 2\n");
    ASSERT_EQ(read_config_file(p.c_str(), "h", &o, 0), 1);
    // The value arrived uncut, and the next check shows that the following line was read as a line
    // of its own.
    EXPECT_EQ(strlen(o.proxycommand), fits.size() - prefix.size());
    EXPECT_EQ(o.port, 2);
    // Without a final line end the longest line fits too.
    reset_options(&o);
    // The byte otherwise taken by the line end is free here, so the line may be one character
    // longer.
    p = write("fits2", "Port 3\n" + fits + "x");
    ASSERT_EQ(read_config_file(p.c_str(), "h", &o, 0), 1);

    std::string tail = " Port 1";
    // This is one byte longer than fits and also has a line end, which makes it the shortest line
    // that must be refused.
    std::string longer = prefix + std::string(CONFIG_LINE_SIZE - 1 - prefix.size() - tail.size(), 'x') + tail;
    p = write("long", "User u\n" + longer + "\n");
    EXPECT_EXIT(
        {
            log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
            read_config_file(p.c_str(), "h", &o, 0);
        },
        ::testing::ExitedWithCode(255), literal(p + " line 2: Line too long (more than 1022 bytes)."));
}

// Forward specifications joined from two words must fit whole or be refused.
TEST_F(ReadconfTest, ForwardSpecsThatDoNotFitAreRefused) {
    // Exactly the buffer with its terminator.
    std::string host(FORWARD_SPEC_SIZE - 1 - strlen("1234:") - strlen(":80"), 'a');
    // The two words are joined with a colon, so the specification becomes 1234:, the host and :80,
    // which is FORWARD_SPEC_SIZE - 1 characters.
    std::string ok = "LocalForward 1234 " + host + ":80";
    ASSERT_EQ(line(ok), 0);
    ASSERT_EQ(o.num_localforward, 1);
    // Comparing the complete host shows that nothing was cut off at the end of the buffer.
    EXPECT_EQ(std::string(o.localforward[0].connect_host), host);

    std::string longhost(FORWARD_SPEC_SIZE, 'b');
    // The first line is a single character too long. Cutting it would turn :80 into :8, which is
    // still a valid port, so the forward would silently lead to the wrong place. The others
    // overflow in the target, in the only word of a dynamic forward and in the listen part of a
    // remote one.
    for (const std::string& l :
         {"LocalForward 1234 " + host + "a:80", "LocalForward 1234 " + longhost + ":80",
          "DynamicForward " + longhost + ":1080", "RemoteForward " + longhost + ":80 h:80"}) {
        // Twenty characters are enough to tell the cases apart without printing the long host.
        SCOPED_TRACE(l.substr(0, 20));
        EXPECT_EXIT(
            {
                log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
                line(l);
            },
            ::testing::ExitedWithCode(255), literal("test.conf line 7: Bad forwarding specification."));
    }
}

// Input and expected result for one parse_forward call. The expected hosts and ports matter only
// when fields is not 0.
struct ForwardCase {
    const char* spec;
    // Passed on to parse_forward, where they decide how many fields are accepted and whether
    // listen port 0 is allowed.
    int dynamic, remote;
    int fields;  // 0: refused
    const char* listen_host;
    int listen_port;
    const char* connect_host;
    int connect_port;
};

// Ordinary forwards need three or four parts and dynamic ones one or two. A slash separates as
// well as a colon, and leading blanks are skipped. Listen port 0 passes only with remote set, and
// a bracket must be closed and followed directly by a separator.
TEST_F(ReadconfTest, ParseForward) {
    const ForwardCase cases[] = {
        {"8080:localhost:80", 0, 0, 3, nullptr, 8080, "localhost", 80},
        {"  8080:localhost:80", 0, 0, 3, nullptr, 8080, "localhost", 80},
        {"8080/localhost/80", 0, 0, 3, nullptr, 8080, "localhost", 80},
        {"127.0.0.1:8080:db:5432", 0, 0, 4, "127.0.0.1", 8080, "db", 5432},
        {"[::1]:8080:[fe80::1]:22", 0, 0, 4, "::1", 8080, "fe80::1", 22},
        {"*:8080:h:1", 0, 0, 4, "*", 8080, "h", 1},
        {"0:h:80", 0, 1, 3, nullptr, 0, "h", 80},
        {"1080", 1, 0, 1, nullptr, 1080, "socks", 0},
        {"[::1]:1080", 1, 0, 2, "::1", 1080, "socks", 0},
        {"0:h:80", 0, 0, 0, nullptr, 0, nullptr, 0},
        {"8080:h:0", 0, 0, 0, nullptr, 0, nullptr, 0},
        {"8080:h:x", 0, 0, 0, nullptr, 0, nullptr, 0},
        {"x:h:80", 0, 0, 0, nullptr, 0, nullptr, 0},
        {"65536:h:80", 0, 0, 0, nullptr, 0, nullptr, 0},
        {"h:8080", 0, 0, 0, nullptr, 0, nullptr, 0},
        {"8080", 0, 0, 0, nullptr, 0, nullptr, 0},
        {"1:2:3:4:5", 0, 0, 0, nullptr, 0, nullptr, 0},
        {"[::1:8080:h:80", 0, 0, 0, nullptr, 0, nullptr, 0},
        {"[::1]x:8080:h:80", 0, 0, 0, nullptr, 0, nullptr, 0},
        {"8080:h:80", 1, 0, 0, nullptr, 0, nullptr, 0},
        {"0", 1, 0, 0, nullptr, 0, nullptr, 0},
        {"", 1, 0, 0, nullptr, 0, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        ForwardSpec f;
        EXPECT_EQ(parse_forward(&f, c.spec, c.dynamic, c.remote), c.fields);
        if (c.fields == 0) {
            // A refused specification must leave both hosts null, also where some parts had been
            // read already, so the caller has nothing to free.
            EXPECT_EQ(f.listen_host, nullptr);
            EXPECT_EQ(f.connect_host, nullptr);
            continue;
        }
        if (c.listen_host == nullptr)
            EXPECT_EQ(f.listen_host, nullptr);
        else
            EXPECT_STREQ(f.listen_host, c.listen_host);
        EXPECT_EQ(f.listen_port, c.listen_port);
        EXPECT_STREQ(f.connect_host, c.connect_host);
        EXPECT_EQ(f.connect_port, c.connect_port);
        // The hosts belong to the caller after a successful parse. This includes the word socks of
        // a dynamic forward, which therefore has to be allocated too.
        if (f.listen_host != nullptr) xfree(f.listen_host);
        xfree(f.connect_host);
    }
    ForwardSpec f;
    // The longest accepted host has 1024 characters; one more is refused.
    std::string longhost(1025, 'a');
    EXPECT_EQ(parse_forward(&f, ("1:" + longhost + ":2").c_str(), 0, 0), 0);
    std::string maxhost(1024, 'a');
    EXPECT_EQ(parse_forward(&f, ("1:" + maxhost + ":2").c_str(), 0, 0), 3);
    // Three parts mean that there is no listen host, so this is the only string to free.
    xfree(f.connect_host);
}

// Starts from options in which nothing is set and checks what fill_default_options puts in. Some
// fields, such as connecttimeout and cipher, keep their -1 afterwards.
TEST_F(ReadconfTest, Defaults) {
    fill_default_options(&o);
    // The table copies the values when it is built, so it has to come after the call above.
    const struct {
        const char* name;
        int value, expected;
    } ints[] = {
        {"forwardagent", o.forwardagent, 0},
        {"forwardx11timeout", o.forwardx11timeout, 1200},
        {"rsaauthentication", o.rsaauthentication, 1},
        {"pubkeyauthentication", o.pubkeyauthentication, 1},
        {"challengeresponseauthentication", o.challengeresponseauthentication, 1},
        {"passwordauthentication", o.passwordauthentication, 1},
        {"kbdinteractiveauthentication", o.kbdinteractiveauthentication, 1},
        {"hostbasedauthentication", o.hostbasedauthentication, 0},
        {"checkhostip", o.checkhostip, 1},
        {"stricthostkeychecking", o.stricthostkeychecking, 2},
        {"compressionlevel", o.compressionlevel, 6},
        {"tcpkeepalive", o.tcpkeepalive, 1},
        {"ipqos interactive", o.ipqos_interactive, IPTOS_LOWDELAY},
        {"ipqos bulk", o.ipqos_bulk, IPTOS_THROUGHPUT},
        {"loglevel", o.loglevel, SYSLOG_LEVEL_INFO},
        {"port", o.port, 0},
        {"addressfamily", o.addressfamily, AF_UNSPEC},
        {"connectionattempts", o.connectionattempts, 1},
        {"connecttimeout", o.connecttimeout, -1},
        {"numberofpasswordprompts", o.numberofpasswordprompts, 3},
        {"cipher", o.cipher, -1},
        {"protocol", o.protocol, VELK_PROTO_2},
        {"escapechar", o.escapechar, '~'},
        {"verifyhostkeydns", o.verifyhostkeydns, 0},
        {"serveraliveinterval", o.serveraliveinterval, 0},
        {"serveralivecountmax", o.serveralivecountmax, 3},
        {"controlmaster", o.controlmaster, 0},
        {"controlpersist", o.controlpersist, 0},
        {"tunnel", o.tunnel, 0},
        {"tunneldevice local", o.tunneldevice_local, VELK_TUNID_ANY},
        {"tunneldevice remote", o.tunneldevice_remote, VELK_TUNID_ANY},
        {"useroaming", o.useroaming, 1},
        {"requesttty", o.requesttty, REQUEST_TTY_AUTO},
        {"clearallforwardings", o.clearallforwardings, -1},
    };
    for (const auto& i : ints) EXPECT_EQ(i.value, i.expected) << i.name;
    // Kept out of the table because its members are int, while this limit can be as high as
    // 4294967295.
    EXPECT_EQ(o.rekeylimit, 0);
    EXPECT_STREQ(o.xauthlocation, VELK_XAUTH_PATH);
    // The default protocol is 2 alone, so the identity file of protocol 1 is not in the list.
    ASSERT_EQ(o.num_identityfile, 3);
    EXPECT_STREQ(o.identityfile[0], "~/.velk/id_rsa");
    EXPECT_STREQ(o.identityfile[1], "~/.velk/id_dsa");
    EXPECT_STREQ(o.identityfile[2], "~/.velk/id_ecdsa");
    // Default names count as not provided by the user.
    EXPECT_EQ(o.identityfile_userprovided[0], 0);
    ASSERT_EQ(o.num_globalknownhostsfile, 2u);
    EXPECT_STREQ(o.globalknownhostsfile[0], VELK_SYSCONFDIR "/velk_known_hosts");
    EXPECT_STREQ(o.globalknownhostsfile[1], VELK_SYSCONFDIR "/velk_known_hosts2");
    ASSERT_EQ(o.num_userknownhostsfile, 2u);
    EXPECT_STREQ(o.userknownhostsfile[0], "~/.velk/known_hosts");
    EXPECT_STREQ(o.userknownhostsfile[1], "~/.velk/known_hosts2");
    EXPECT_EQ(o.hostname, nullptr);
    EXPECT_EQ(o.proxycommand, nullptr);

    // The default key files depend on the protocol: 1 adds a single file, and with 1,2 that file
    // comes ahead of the three for protocol 2.
    struct {
        const char* protocol;
        std::vector<std::string> files;
    } by_protocol[] = {
        {"Protocol 1", {"~/.velk/identity"}},
        {"Protocol 1,2", {"~/.velk/identity", "~/.velk/id_rsa", "~/.velk/id_dsa", "~/.velk/id_ecdsa"}},
    };
    for (const auto& b : by_protocol) {
        SCOPED_TRACE(b.protocol);
        // Defaults fill in what is unset, so the list from the previous round has to go before new
        // defaults can be chosen.
        reset_options(&o);
        line(b.protocol);
        fill_default_options(&o);
        ASSERT_EQ(o.num_identityfile, static_cast<int>(b.files.size()));
        for (size_t i = 0; i < b.files.size(); i++) EXPECT_EQ(o.identityfile[i], b.files[i]);
    }
}

TEST_F(ReadconfTest, ClearAllForwardings) {
    // These low ports are accepted because SetUp leaves the user id at 0.
    for (const char* l : {"LocalForward 1 h:1", "RemoteForward 2 h:2", "DynamicForward 3", "Tunnel yes",
                          "ClearAllForwardings yes"})
        ASSERT_EQ(line(l), 0);
    // The forwards are dropped at this step, once all lines have been read, and not by the
    // ClearAllForwardings line itself.
    fill_default_options(&o);
    // Two entries vanish here, since the dynamic forward shares this list with the local one.
    EXPECT_EQ(o.num_localforward, 0);
    EXPECT_EQ(o.num_remoteforward, 0);
    // Tunnel counts as a forwarding and is turned off too, although it was set explicitly.
    EXPECT_EQ(o.tunnel, SSH_TUNMODE_NO);
}

}  // namespace
}  // namespace velk
