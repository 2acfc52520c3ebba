/*
 * Drives the server configuration parser from text to result: a configuration goes through a
 * temporary file into the buffer cfg, is parsed into the record options, usually completed with
 * defaults, and then compared field by field. The record, the buffer, use_privsep, the connection
 * info and the administrator's permitopen list are shared by the whole process, so the fixture
 * empties them around a test and table-driven tests do so again between rows. Match tests add a
 * second pass, in which cfg is parsed again for a given connection and the outcome is merged into
 * options. Configurations that must be refused run in a child process, where exit status and error
 * output can be checked without ending the test program.
 */
#include "server/base/servconf.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "protocol/channels.h"
#include "protocol/kex.h"
#include "server/auth/auth2_methods.h"
#include "server/auth/groupaccess.h"
#include "support/config.h"
#include "support/log.h"
#include "support/xmalloc.h"
#include "tests/common/log_capture.h"

namespace velk {

// No connection exists in these tests.
__attribute__((weak)) int packet_get_connection_in() {
    // The definition is weak, so a strong one linked into the same program takes its place without
    // a duplicate symbol error.
    return -1;
}
// Agrees with the missing descriptor above: there is no socket whose addresses could be asked for.
__attribute__((weak)) int packet_connection_is_on_socket() {
    return 0;
}

namespace {

// A literal text as a POSIX extended regular expression.
std::string re_quote(const std::string& s) {
    // For example "a.b" becomes "a\.b", so a dot in a file name matches a dot and nothing else.
    std::string out;
    for (char ch : s) {
        // strchr also finds the terminating NUL of its list, so a NUL inside s would get a
        // backslash too; the texts passed in here contain none.
        if (strchr("\\^$.|?*+()[]{}", ch) != nullptr) out += '\\';
        out += ch;
    }
    return out;
}

// Several literal texts in order, anything between them.
std::string re_in_order(const std::vector<std::string>& parts) {
    // {"a", "b"} gives "a.*b". The dot also matches a newline in the POSIX matcher that the death
    // tests use, so the parts may stand on different lines of the error output, but their order is
    // fixed.
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ".*";
        out += re_quote(p);
    }
    return out;
}

std::vector<std::string> addresses_of(const ServerConfig& o) {
    std::vector<std::string> out;
    for (const struct addrinfo* ai = o.listen_addrs; ai != nullptr; ai = ai->ai_next) {
        char host[NI_MAXHOST], port[NI_MAXSERV];
        // The numeric flags keep getnameinfo from asking a name service, so the text depends on
        // the address alone and not on the machine's host names.
        EXPECT_EQ(getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof(host), port, sizeof(port),
                              NI_NUMERICHOST | NI_NUMERICSERV),
                  0);
        out.push_back(std::string(host) + " " + port);
    }
    return out;
}

// The first n pointers must not be null, because a std::string cannot be built from a null
// pointer. With n equal to 0 nothing is read.
std::vector<std::string> list_of(char* const* list, uint32_t n) {
    return std::vector<std::string>(list, list + n);
}

// Makes a null pointer comparable and keeps it apart from an empty string: null gives "(unset)",
// "" stays "". Several tests depend on that difference.
std::string str(const char* s) {
    return s != nullptr ? s : "(unset)";
}

// The list is kept outside options and is read here through its printed form. Google Test allows
// one stdout capture at a time, so this must not be called while another is running.
std::string admin_list_line() {
    ::testing::internal::CaptureStdout();
    channel_print_adm_permitted_opens();
    return ::testing::internal::GetCapturedStdout();
}

// Gives a test its own directory and its own record of log messages. A second configuration within
// one test needs reset() first, because many keywords keep the first value they receive and would
// ignore the new one.
class ServconfTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_init("test_servconf", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_AUTH, 1);
        // The handler is given the address of logs, a member of the fixture, so it must not be
        // called after the fixture is destroyed.
        set_log_handler(collect, &logs);
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/test_servconf.XXXXXX";
        // A failure here leaves SetUp at once and the test body is skipped, but TearDown still
        // runs. dir and path are then empty, and unlink and rmdir fail without effect.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/velkd_config";
        reset();
    }
    void TearDown() override {
        reset();
        // The file has to go first, since rmdir removes only an empty directory. A test that wrote
        // no file makes unlink fail, and that result is ignored.
        unlink(path.c_str());
        rmdir(dir.c_str());
        log_init("test_servconf", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_AUTH, 1);
    }
    // Clears the state that outlives a parse. It leaves logs and the file on disk alone:
    // AcceptedConfigurations looks for messages of earlier rows after its loop, so clearing logs
    // here would break it.
    void reset() {
        free_server_options(&options);
        // This setting is a variable of its own and not a field of options, so freeing the record
        // does not touch it. Without this line a row that sets it would decide the value for the
        // rows after it.
        use_privsep = -1;
        channel_clear_adm_permitted_opens();
        buffer_free(&cfg);
        buffer_init(&cfg);
        // Frees the strings left by an earlier connect(). The object itself stays usable and is
        // filled again by the next one.
        free_connection_info(get_connection_info(0, 0));
    }
    void write_file(const std::string& text) {
        // Binary mode keeps control characters such as \r as written, and truncation drops the
        // previous row's text. The stream is closed when f goes out of scope, so the data is
        // complete before the loader opens the file.
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
    }
    // The start-up's steps: the file into cfg, parsed without a connection.
    void load(const std::string& text) {
        write_file(text);
        // cfg still holds the text after the parse. The Match tests need that, since connect()
        // passes no text of its own.
        load_server_config(path.c_str(), &cfg);
        // Without connection info, a Match block that has criteria does not apply, but its lines
        // are still checked for errors.
        parse_server_config(&options, path.c_str(), &cfg, nullptr);
    }
    void load_with_defaults(const std::string& text) {
        load(text);
        // Defaults fill what is still unset, so this must follow the parse. Run earlier, it would
        // occupy the fields, and keywords that keep their first value would then ignore the file.
        fill_default_server_options(&options);
    }
    std::string dump() {
        ::testing::internal::CaptureStdout();
        dump_config(&options);
        return ::testing::internal::GetCapturedStdout();
    }
    // Compares whole messages, so the expected text must be complete, including file name and line
    // number. Messages pile up from the start of the test until it clears logs.
    bool logged(const std::string& text) const {
        for (const auto& c : logs)
            if (c.text == text) return true;
        return false;
    }
    std::vector<Captured> logs;
    std::string dir;
    std::string path;
};

// ---- Defaults ----

TEST_F(ServconfTest, InitialiseMarksEverythingUnset) {
    // Unset has three marks: 0 for counts and the protocol, -1 for numbers where 0 is a real
    // setting (a "no" is stored as 0), and null for pointers. The defaults and the merge of Match
    // results tell given from missing values by these marks.
    initialize_server_options(&options);
    EXPECT_EQ(options.num_ports, 0u);
    EXPECT_EQ(options.protocol, 0);
    EXPECT_EQ(options.address_family, -1);
    EXPECT_EQ(options.permit_open_count, -1);
    EXPECT_EQ(options.max_startups_rate, -1);
    EXPECT_EQ(options.syslog_facility, SYSLOG_FACILITY_NOT_SET);
    EXPECT_EQ(options.log_level, SYSLOG_LEVEL_NOT_SET);
    EXPECT_EQ(options.permit_root_login, -1);
    EXPECT_EQ(options.ip_qos_bulk, -1);
    EXPECT_EQ(options.pid_file, nullptr);
    EXPECT_EQ(options.listen_addrs, nullptr);
    EXPECT_EQ(use_privsep, -1);  // not the record's
}

TEST_F(ServconfTest, EmptyConfigurationDefaults) {
    load_with_defaults("");
    // With no Protocol line the protocol is 4, so the three version 2 keys are filled in, in this
    // order, and the version 1 key is left out.
    EXPECT_EQ(
        list_of(options.host_key_files, static_cast<uint32_t>(options.num_host_key_files)),
        (std::vector<std::string>{VELK_SYSCONFDIR "/velk_host_rsa_key", VELK_SYSCONFDIR "/velk_host_dsa_key",
                                  VELK_SYSCONFDIR "/velk_host_ecdsa_key"}));
    ASSERT_EQ(options.num_ports, 1u);
    EXPECT_EQ(options.ports[0], 22);
    EXPECT_EQ(options.protocol, 4);
    EXPECT_EQ(options.address_family, AF_UNSPEC);
    // Which wildcard addresses the resolver returns depends on the machine's IPv6 support, so
    // either is accepted, and the next check refuses an empty list.
    for (const auto& a : addresses_of(options)) EXPECT_TRUE(a == "0.0.0.0 22" || a == ":: 22") << a;
    EXPECT_FALSE(addresses_of(options).empty());
    EXPECT_EQ(use_privsep, 2);
    EXPECT_EQ(str(options.pid_file), VELK_PIDFILE);
    EXPECT_EQ(str(options.xauth_location), VELK_XAUTH_PATH);
    EXPECT_EQ(str(options.version_addendum), "");
    // The algorithm lists remain null after the defaults, so code that reads them must expect null
    // when the configuration names no algorithms.
    EXPECT_EQ(options.ciphers, nullptr);
    EXPECT_EQ(options.macs, nullptr);
    EXPECT_EQ(options.kex_algorithms, nullptr);
    EXPECT_EQ(options.banner, nullptr);
    EXPECT_EQ(options.num_allow_users, 0u);
    // The defaults leave -1 in place: it says that no PermitOpen line was given, while "PermitOpen
    // any" stores 0.
    EXPECT_EQ(options.permit_open_count, -1);
    EXPECT_EQ(list_of(options.authorized_keys_files, options.num_authorized_keys_files),
              (std::vector<std::string>{".velk/authorized_keys", ".velk/authorized_keys2"}));
    EXPECT_EQ(options.syslog_facility, SYSLOG_FACILITY_AUTH);
    EXPECT_EQ(options.log_level, SYSLOG_LEVEL_INFO);
    EXPECT_EQ(options.max_startups_begin, 10);
    EXPECT_EQ(options.max_startups_rate, 30);
    EXPECT_EQ(options.max_startups, 100);
    // These are the values of lowdelay and throughput, as the row "IPQoS throughput lowdelay" in
    // AcceptedConfigurations shows with the two swapped.
    EXPECT_EQ(options.ip_qos_interactive, 0x10);
    EXPECT_EQ(options.ip_qos_bulk, 0x08);
    EXPECT_EQ(options.compression, 2);
    EXPECT_EQ(options.allow_tcp_forwarding, 3);
    EXPECT_EQ(options.permit_tunnel, 0);
}

TEST_F(ServconfTest, ProtocolChoosesDefaultHostKeys) {
    const std::string v1 = VELK_SYSCONFDIR "/velk_host_key";
    const std::string rsa = VELK_SYSCONFDIR "/velk_host_rsa_key";
    const std::string dsa = VELK_SYSCONFDIR "/velk_host_dsa_key";
    const std::string ecdsa = VELK_SYSCONFDIR "/velk_host_ecdsa_key";
    // The protocol is a sum of bits. Version 1 gives 3 (1 + 2), version 2 gives 4, "1,2" gives 7
    // and "2,1" gives 5: the bit worth 2 is present when version 1 stands alone or first. Default
    // keys are added for the versions that are on, with the version 1 key in front in both orders.
    // A single HostKey line suppresses all the defaults, as the last row shows.
    struct {
        const char* config;
        int protocol;
        std::vector<std::string> keys;
    } cases[] = {
        {"Protocol 1\n", 3, {v1}},
        {"Protocol 2\n", 4, {rsa, dsa, ecdsa}},
        {"Protocol 1,2\n", 7, {v1, rsa, dsa, ecdsa}},
        {"Protocol 2,1\n", 5, {v1, rsa, dsa, ecdsa}},
        {"Protocol 2,1\nHostKey /k/one\n", 5, {"/k/one"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        // Without this the host keys filled in for the previous row would still be in the record
        // and count as given.
        reset();
        load_with_defaults(c.config);
        EXPECT_EQ(options.protocol, c.protocol);
        EXPECT_EQ(list_of(options.host_key_files, static_cast<uint32_t>(options.num_host_key_files)), c.keys);
    }
}

// ---- Keywords and value rules ----

TEST_F(ServconfTest, KeywordLookupIgnoresCaseAndKnowsSynonyms) {
    unsigned int flags = 0;
    // The return value is an opcode that synonyms share. Where a keyword may stand is reported
    // through flags and belongs to the spelling, so two names for one setting can differ there.
    int pubkey = lookup_keyword("PubkeyAuthentication", "f", 1, &flags);
    EXPECT_EQ(flags, CONFIG_GLOBAL | CONFIG_MATCH);
    EXPECT_EQ(lookup_keyword("DSAAUTHENTICATION", "f", 1, &flags), pubkey);
    EXPECT_EQ(flags, CONFIG_GLOBAL);  // the synonym may not stand in a Match block
    EXPECT_EQ(lookup_keyword("keepalive", "f", 1, &flags), lookup_keyword("TCPKeepAlive", "f", 1, &flags));
    EXPECT_EQ(lookup_keyword("HostDSAKey", "f", 1, &flags), lookup_keyword("hostkey", "f", 1, &flags));
    EXPECT_EQ(lookup_keyword("skeyauthentication", "f", 1, &flags),
              lookup_keyword("challengeresponseauthentication", "f", 1, &flags));
    // These two also share an opcode although the names have nothing in common; the second is one
    // that the parser accepts and logs as deprecated.
    EXPECT_EQ(lookup_keyword("checkmail", "f", 1, &flags),
              lookup_keyword("rhostsauthentication", "f", 1, &flags));

    // 77 is an arbitrary mark that shows whether a failed lookup writes to flags. It must not: the
    // result is 0, flags stays 77, and the message repeats the name in the user's spelling.
    flags = 77;
    logs.clear();
    EXPECT_EQ(lookup_keyword("PortNumber", "cfgfile", 9, &flags), 0);
    EXPECT_EQ(flags, 77u);
    EXPECT_TRUE(logged("cfgfile: line 9: Bad configuration option: PortNumber"));
}

// One configuration per row; each row's checks read the record after defaults.
TEST_F(ServconfTest, AcceptedConfigurations) {
    // Makes the longest accepted line. "Banner /" has 8 characters, so 4093 - 8 = 4085 letters
    // bring the line to 4093 before its newline. RefusedConfigurations uses one letter more and
    // gets "too long".
    const std::string long_path = "/" + std::string(4093 - strlen("Banner /"), 'b');
    char cwd[1024];
    // The parser turns some relative paths into absolute ones, so the expected text needs the
    // directory in which the test runs.
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    struct passwd* me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    // getpwuid returns storage that a later lookup may overwrite, so the directory is copied at
    // once.
    const std::string home = me->pw_dir;
    // The expansion of "~/" must yield exactly one slash: "/home/x" gives "/home/x/", while a home
    // of "/" stays "/".
    const std::string home_slash = home.back() == '/' ? home : home + "/";

    using Check = std::function<void(const ServerConfig&)>;
    struct Case {
        std::string config;
        // Called after the defaults are in. Some checks capture locals by reference, which is
        // sound because cases is declared after them and used within the same function.
        Check check;
    };
    const std::vector<Case> cases = {
        {"Banner " + long_path + "\n", [&](const ServerConfig& o) { EXPECT_EQ(str(o.banner), long_path); }},
        {"Banner /etc/issue#comment\n",
         [](const ServerConfig& o) { EXPECT_EQ(str(o.banner), "/etc/issue"); }},
        {"  \t# only a comment\n\r\tPort 2222 # after the value\n",
         [](const ServerConfig& o) { EXPECT_EQ(o.ports[0], 2222); }},
        {"PERMITROOTLOGIN WiThOuT-PaSsWoRd\n",
         [](const ServerConfig& o) { EXPECT_EQ(o.permit_root_login, 2); }},
        {"Port=2222\nPort = 2223\nPort\t2224\n",
         [](const ServerConfig& o) {
             // Port adds to a list where many keywords keep the first value. The three lines also
             // show that "=", " = " and a tab are equal separators. The assertion stops the check
             // before unused slots are read.
             ASSERT_EQ(o.num_ports, 3u);
             EXPECT_EQ(o.ports[0], 2222);
             EXPECT_EQ(o.ports[1], 2223);
             EXPECT_EQ(o.ports[2], 2224);
         }},
        {"PasswordAuthentication no\nPasswordAuthentication yes\n",
         [](const ServerConfig& o) { EXPECT_EQ(o.password_authentication, 0); }},
        {"MaxStartups 5:10:20\nMaxStartups 7\n",
         [](const ServerConfig& o) {
             // Here the later line wins, but only for what it names. The first line sets 5, 10 and
             // 20; the second, a single number, sets both begin and maximum to 7 and leaves the
             // rate at 10.
             EXPECT_EQ(o.max_startups_begin, 7);
             EXPECT_EQ(o.max_startups_rate, 10);
             EXPECT_EQ(o.max_startups, 7);
         }},
        {"MaxStartups 7\n",
         [](const ServerConfig& o) {
             // Without an earlier line the rate is still unset after the parse, so 30 comes from
             // the defaults.
             EXPECT_EQ(o.max_startups_begin, 7);
             EXPECT_EQ(o.max_startups_rate, 30);
             EXPECT_EQ(o.max_startups, 7);
         }},
        {"MaxStartups 99999999999:50:99999999999\n",
         [](const ServerConfig& o) {
             // Values beyond the range of int are held at INT_MAX and not refused or wrapped.
             // Begin and maximum are then equal, which the parser allows.
             EXPECT_EQ(o.max_startups_begin, INT_MAX);
             EXPECT_EQ(o.max_startups, INT_MAX);
         }},
        {"AllowUsers a b\nDenyUsers x\nAllowUsers c\nAllowGroups g1\nDenyGroups g2 g3\n",
         [](const ServerConfig& o) {
             // Repeated lines append to the list, and lines of other lists in between do not
             // disturb it.
             EXPECT_EQ(list_of(o.allow_users, o.num_allow_users), (std::vector<std::string>{"a", "b", "c"}));
             EXPECT_EQ(list_of(o.deny_users, o.num_deny_users), (std::vector<std::string>{"x"}));
             EXPECT_EQ(list_of(o.allow_groups, o.num_allow_groups), (std::vector<std::string>{"g1"}));
             EXPECT_EQ(list_of(o.deny_groups, o.num_deny_groups), (std::vector<std::string>{"g2", "g3"}));
         }},
        {"AcceptEnv LANG LC_*\nAcceptEnv TZ\n",
         [](const ServerConfig& o) {
             EXPECT_EQ(list_of(o.accept_env, o.num_accept_env),
                       (std::vector<std::string>{"LANG", "LC_*", "TZ"}));
         }},
        {"AuthorizedKeysFile /etc/keys/%u ~/mine\nAuthorizedKeysFile /ignored\n",
         [&](const ServerConfig& o) {
             // Unlike AllowUsers, the first line wins as a whole, so /ignored is not appended.
             // "%u" stays for later expansion, whereas "~" is replaced at once by the home
             // directory of the user who runs the parser.
             EXPECT_EQ(list_of(o.authorized_keys_files, o.num_authorized_keys_files),
                       (std::vector<std::string>{"/etc/keys/%u", home_slash + "mine"}));
         }},
        {"AuthenticationMethods publickey,password publickey,keyboard-interactive\nAuthenticationMethods "
         "password\n",
         [](const ServerConfig& o) {
             // Again the first line wins as a whole. Blanks separate the lists and commas the
             // methods within one list, so this line holds two entries.
             EXPECT_EQ(list_of(o.authentication_methods, o.num_authentication_methods),
                       (std::vector<std::string>{"publickey,password", "publickey,keyboard-interactive"}));
         }},
        {"IPQoS af11\nIPQoS throughput lowdelay\n",
         [](const ServerConfig& o) {
             // The last line wins for both fields, so af11 leaves no trace. The first value is for
             // interactive traffic and the second for bulk.
             EXPECT_EQ(o.ip_qos_interactive, 0x08);
             EXPECT_EQ(o.ip_qos_bulk, 0x10);
         }},
        {"IPQoS 0x20\n",
         [](const ServerConfig& o) {
             // A single value serves both kinds of traffic, and a plain number is taken as it is.
             EXPECT_EQ(o.ip_qos_interactive, 0x20);
             EXPECT_EQ(o.ip_qos_bulk, 0x20);
         }},
        {"Subsystem backup /usr/bin/backup -v   --fast\nSubsystem plimo internal-plimo\n",
         [](const ServerConfig& o) {
             // The argument text is put together again from the words with single blanks between
             // them: "-v   --fast" becomes "-v --fast". It begins with the command itself, which
             // is also stored on its own.
             ASSERT_EQ(o.num_subsystems, 2u);
             EXPECT_EQ(str(o.subsystem_names[0]), "backup");
             EXPECT_EQ(str(o.subsystem_commands[0]), "/usr/bin/backup");
             EXPECT_EQ(str(o.subsystem_args[0]), "/usr/bin/backup -v --fast");
             EXPECT_EQ(str(o.subsystem_args[1]), "internal-plimo");
         }},
        {"VersionAddendum NONE\n", [](const ServerConfig& o) { EXPECT_EQ(str(o.version_addendum), ""); }},
        {"VersionAddendum   built by us  \n",
         [](const ServerConfig& o) { EXPECT_EQ(str(o.version_addendum), "built by us  "); }},
        {"ForceCommand = /bin/echo \"forced\" here\nForceCommand /bin/other\n",
         [](const ServerConfig& o) { EXPECT_EQ(str(o.force_command), "/bin/echo \"forced\" here"); }},
        {"AuthorizedKeysCommand none\nAuthorizedKeysCommandUser nobody\n",
         [](const ServerConfig& o) {
             // "none" is kept as text here and is exempt from the rule that the command must be an
             // absolute path. VersionAddendum differs: there "none", in any case of letters,
             // becomes an empty string.
             EXPECT_EQ(str(o.authorized_keys_command), "none");
             EXPECT_EQ(str(o.authorized_keys_command_user), "nobody");
         }},
        {"MaxAuthTries 99999999999\nMaxSessions -99999999999\nX11DisplayOffset 12abc\nClientAliveCountMax "
         "abc\n",
         [](const ServerConfig& o) {
             // Plain integers are read leniently: too large or too small a number is held at the
             // limit of int, "12abc" counts as 12 and "abc" as 0, with no error. Only a missing
             // value is refused.
             EXPECT_EQ(o.max_auth_tries, INT_MAX);
             EXPECT_EQ(o.max_sessions, INT_MIN);
             EXPECT_EQ(o.x11_display_offset, 12);
             EXPECT_EQ(o.client_alive_count_max, 0);
         }},
        {"LoginGraceTime 2147483647\nClientAliveInterval 1h30m\nKeyRegenerationInterval 2w\n",
         [](const ServerConfig& o) {
             // A time is the sum of its parts: 1h30m is 3600 + 1800 = 5400, and 2w is 2 * 604800 =
             // 1209600. INT_MAX seconds is the largest value accepted; one second more is an error
             // and is not clamped.
             EXPECT_EQ(o.login_grace_time, INT_MAX);
             EXPECT_EQ(o.client_alive_interval, 5400);
             EXPECT_EQ(o.key_regeneration_interval, 1209600);
         }},
        {"Banner rel/banner\nChrootDirectory %h/jail\nAuthorizedPrincipalsFile principals\nPidFile ~/pid\n",
         [&](const ServerConfig& o) {
             // A relative Banner gets the working directory in front. A ChrootDirectory that
             // starts with "%" and a relative AuthorizedPrincipalsFile stay as written, so the
             // code that uses them must resolve them.
             EXPECT_EQ(str(o.banner), std::string(cwd) + "/rel/banner");
             EXPECT_EQ(str(o.chroot_directory), "%h/jail");
             EXPECT_EQ(str(o.authorized_principals_file), "principals");
             EXPECT_EQ(str(o.pid_file), home_slash + "pid");
         }},
        {"AuthorizedPrincipalsFile ~/principals\n",
         [&](const ServerConfig& o) {
             // A leading "~" is expanded for this keyword too, although its relative names are
             // otherwise left alone.
             EXPECT_EQ(str(o.authorized_principals_file), home_slash + "principals");
         }},
        {"Banner none\n", [](const ServerConfig& o) { EXPECT_EQ(str(o.banner), "none"); }},
        {"HostKey /k/a\nHostDSAKey /k/b\nHostCertificate /k/a-cert.pub\n",
         [](const ServerConfig& o) {
             // HostDSAKey feeds the same list as HostKey, in the order of the lines; certificates
             // have a list of their own.
             EXPECT_EQ(list_of(o.host_key_files, static_cast<uint32_t>(o.num_host_key_files)),
                       (std::vector<std::string>{"/k/a", "/k/b"}));
             EXPECT_EQ(list_of(o.host_certificate_files, static_cast<uint32_t>(o.num_host_certificate_files)),
                       (std::vector<std::string>{"/k/a-cert.pub"}));
         }},
        {"Ciphers aes128-ctr,aes256-ctr\nMACs hmac-sha1\nKexAlgorithms "
         "diffie-hellman-group14-sha1,ecdh-sha2-nistp256\n"
         "Ciphers 3des-cbc\n",
         [](const ServerConfig& o) {
             // The second Ciphers line is passed over, even though lines for other keywords stand
             // between the two.
             EXPECT_EQ(str(o.ciphers), "aes128-ctr,aes256-ctr");
             EXPECT_EQ(str(o.macs), "hmac-sha1");
             EXPECT_EQ(str(o.kex_algorithms), "diffie-hellman-group14-sha1,ecdh-sha2-nistp256");
         }},
        {"SyslogFacility local3\nLogLevel debug\nLogLevel ERROR\n",
         [](const ServerConfig& o) {
             // Names of facilities and levels ignore case, and the first LogLevel stays in force.
             EXPECT_EQ(o.syslog_facility, SYSLOG_FACILITY_LOCAL3);
             EXPECT_EQ(o.log_level, SYSLOG_LEVEL_DEBUG1);
         }},
        {"UsePrivilegeSeparation sandbox\nCompression yes\nGatewayPorts clientspecified\nAllowTcpForwarding "
         "local\nAddressFamily inet6\nPermitTunnel point-to-point\n",
         [](const ServerConfig& o) {
             // Read from the process-wide variable and not from o, which has no such field.
             EXPECT_EQ(use_privsep, 1);
             EXPECT_EQ(o.compression, 1);
             EXPECT_EQ(o.gateway_ports, 2);
             EXPECT_EQ(o.allow_tcp_forwarding, 2);
             EXPECT_EQ(o.address_family, AF_INET6);
             EXPECT_EQ(o.permit_tunnel, 1);
         }},
        {"RhostsAuthentication yes\nKerberosTgtPassing yes\nAFSTokenPassing whatever you like\n",
         [](const ServerConfig& o) { EXPECT_EQ(o.num_ports, 1u); }},
        // A Match line without criteria opens a block that is active at start-up.
        {"Match\nPort 2200\nMatch User nobody-here\nPermitTunnel yes\nX11Forwarding yes\n",
         [](const ServerConfig& o) {
             // The Port line is accepted although it follows a Match, because a block without
             // criteria counts as active; after "Match User bob" it would be an error. The second
             // Match ends that block and does not apply without a connection, so the last two
             // settings keep their default of 0.
             ASSERT_EQ(o.num_ports, 1u);
             EXPECT_EQ(o.ports[0], 2200);
             EXPECT_EQ(o.permit_tunnel, 0);
             EXPECT_EQ(o.x11_forwarding, 0);
         }},
    };
    for (const auto& c : cases) {
        // The trace is cut because one row is a line of more than 4000 characters.
        SCOPED_TRACE(c.config.substr(0, 200));
        reset();
        load_with_defaults(c.config);
        c.check(options);
    }
    // Deprecated and unsupported keywords are logged and the rest of their line is skipped, so
    // "whatever you like" raises no error and parsing goes on. The messages come from a row in the
    // middle of the table and are still there because reset() keeps logs.
    EXPECT_TRUE(logged(path + " line 1: Deprecated option RhostsAuthentication"));
    EXPECT_TRUE(logged(path + " line 3: Unsupported option AFSTokenPassing"));
}

TEST_F(ServconfTest, ListenAddressForms) {
    // An address without a port is listed once for each configured port. With ports 2222 and 2223,
    // ::1 gives two entries, and 2223 comes first because new entries go to the front.
    struct {
        const char* config;
        std::vector<std::string> addrs;  // in list order: the newest resolver chain first
        // The port list of the record, which an explicit port in ListenAddress does not join:
        // "[::1]:2300" leaves it at 2222. If no Port line was given, it holds 22.
        std::vector<int> ports;
    } cases[] = {
        {"ListenAddress 127.0.0.1\n", {"127.0.0.1 22"}, {22}},
        {"Port 2222\nPort 2223\nListenAddress ::1\n", {"::1 2223", "::1 2222"}, {2222, 2223}},
        {"Port 2222\nListenAddress [::1]:2300\n", {"::1 2300"}, {2222}},
        {"Port 2222\nListenAddress [::1]\n", {"::1 2222"}, {2222}},
        {"Port 2222\nListenAddress 127.0.0.1:2400\nListenAddress 127.0.0.2\n",
         {"127.0.0.2 2222", "127.0.0.1 2400"},
         {2222}},
        {"AddressFamily inet\nListenAddress 127.0.0.1\n", {"127.0.0.1 22"}, {22}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        reset();
        load_with_defaults(c.config);
        EXPECT_EQ(addresses_of(options), c.addrs);
        EXPECT_EQ(std::vector<int>(options.ports, options.ports + options.num_ports), c.ports);
    }
}

TEST_F(ServconfTest, PermitOpenFillsTheAdministratorList) {
    // The count tells the cases apart: -1 when no line was given, 0 for "any", otherwise the
    // number of entries, with "none" taking up one. The first line wins as a whole, so db:1 after
    // "any" and other:1 in the fourth row are dropped. A wildcard port is stored, and printed, as
    // 0.
    struct {
        const char* config;
        int count;
        const char* printed;
    } cases[] = {
        {"", -1, "permitopen any\n"},
        {"PermitOpen any\nPermitOpen db:1\n", 0, "permitopen any\n"},
        {"PermitOpen none\n", 1, "permitopen none\n"},
        {"PermitOpen db:5432 [::1]:80 web:*\nPermitOpen other:1\n", 3, "permitopen db:5432 ::1:80 web:0\n"},
        // Validated, not taken, inside a block that does not apply.
        {"Match User nobody-here\nPermitOpen db:1\n", -1, "permitopen any\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        reset();
        load(c.config);
        // The record holds just the count; the entries live in the channel code. Both have to
        // agree, so both are checked.
        EXPECT_EQ(options.permit_open_count, c.count);
        EXPECT_EQ(admin_list_line(), c.printed);
    }
}

TEST_F(ServconfTest, PermitopenPortTexts) {
    // 0 is the result for "*", so the text "0" cannot be a port and gives -1, like an empty,
    // non-numeric or too large text. 65535 is the last valid number.
    struct {
        const char* text;
        int port;
    } cases[] = {{"*", 0}, {"0", -1}, {"1", 1}, {"65535", 65535}, {"65536", -1}, {"", -1}, {"http", -1}};
    for (const auto& c : cases) EXPECT_EQ(permitopen_port(c.text), c.port) << c.text;
    EXPECT_EQ(permitopen_port(nullptr), -1);
}

// Command-line lines come first, so their values win over the file's.
TEST_F(ServconfTest, CommandLineLines) {
    // The lines are passed as pointers to non-const text, so they are arrays and not literals.
    char line1[] = "PasswordAuthentication=no";
    char line2[] = "NoSuchOption yes";
    EXPECT_EQ(process_server_config_line(&options, line1, "command-line", 0, nullptr, nullptr), 0);
    // An unknown keyword makes this call return -1 and does not end the process. The file parser
    // counts such lines and stops after the last one, so a user sees them together.
    EXPECT_EQ(process_server_config_line(&options, line2, "command-line", 0, nullptr, nullptr), -1);
    EXPECT_TRUE(logged("command-line: line 0: Bad configuration option: NoSuchOption"));
    // There is deliberately no reset() before this. The value from the command line is already in
    // options, so the file's "yes" comes second and is ignored.
    load_with_defaults("PasswordAuthentication yes\n");
    EXPECT_EQ(options.password_authentication, 0);
}

TEST_F(ServconfTest, PortsFromTheCommandLineReplaceTheFiles) {
    // With this flag set, a Port line in the file is passed over before its value is looked at,
    // which is why the trailing words raise no error.
    options.ports_from_cmdline = 1;
    options.ports[options.num_ports++] = 2022;
    load_with_defaults("Port 2222 this line is not even checked\n");
    ASSERT_EQ(options.num_ports, 1u);
    EXPECT_EQ(options.ports[0], 2022);
}

// Each row: a configuration that must end the process, its exit status and the
// messages it must print, in order.
TEST_F(ServconfTest, RefusedConfigurations) {
    // The messages begin with the full path in a temporary directory. The death test searches for
    // its pattern anywhere in the output, so the end of the path is enough.
    const std::string f = "velkd_config";
    // Builds a line with n arguments: words("AllowUsers", 2) gives "AllowUsers w0 w1" and a
    // newline.
    auto words = [](const char* keyword, int n) {
        std::string s = keyword;
        for (int i = 0; i < n; i++) s += " w" + std::to_string(i);
        return s + "\n";
    };
    std::string many_keys;
    for (int i = 0; i < 257; i++) many_keys += "HostKey /k/" + std::to_string(i) + "\n";
    struct Case {
        std::string config;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"Foo 1\nPort 2222\nBar 2\nbaz\n",
         {f + ": line 1: Bad configuration option: Foo", f + ": line 3: Bad configuration option: Bar",
          f + ": line 4: Bad configuration option: baz", f + ": terminating, 3 bad configuration options"}},
        {"PasswordAuthentication Yes\n", {f + " line 1: Bad yes/no argument: Yes"}},
        {"PasswordAuthentication\n", {f + " line 1: missing yes/no argument."}},
        {"PasswordAuthentication no extra\n", {f + " line 1: garbage at end of line; \"extra\"."}},
        {"Port 22\nBanner /" + std::string(4094 - strlen("Banner /"), 'b') + "\n", {f + " line 2 too long"}},
        {"ListenAddress 127.0.0.1\nPort 2222\n",
         {f + " line 2: ports must be specified before ListenAddress."}},
        {"ListenAddress 127.0.0.1\nAddressFamily inet\n",
         {f + " line 2: address family must be specified before ListenAddress."}},
        {"Port 0\n", {f + " line 1: Badly formatted port number."}},
        {"Port\n", {f + " line 1: missing port number."}},
        {"ListenAddress\n", {f + " line 1: missing address"}},
        {"ListenAddress 127.0.0.1:0\n", {f + " line 1: bad port number"}},
        {"ListenAddress [::1:22\n", {f + " line 1: bad address:port usage"}},
        {"Match User bob\nPort 2222\n",
         {f + " line 2: Directive 'Port' is not allowed within a Match block"}},
        {"Match User bob\nFrobnicate 1\n",
         {f + " line 2: Directive 'Frobnicate' is not allowed within a Match block"}},
        {"Match User bob\nX11Forwarding maybe\n", {f + " line 2: Bad yes/no argument: maybe"}},
        {"Match Host\n", {"Missing Match criteria for Host", f + " line 1: Bad Match condition"}},
        {"Match User bob Colour red\n",
         {"Unsupported Match attribute Colour", f + " line 1: Bad Match condition"}},
        {"Match LocalPort ssh\n",
         {"Invalid LocalPort 'ssh' on Match line", f + " line 1: Bad Match condition"}},
        {"ForceCommand\n", {f + " line 1: Missing argument."}},
        {"ForceCommand   \t\n", {f + " line 1: Missing argument."}},
        {"VersionAddendum a\rb\n", {f + " line 1: Invalid argument"}},
        {"AuthorizedKeysCommand bin/keys\n", {f + " line 1: AuthorizedKeysCommand must be an absolute path"}},
        {"AuthorizedKeysCommandUser\n", {f + " line 1: missing AuthorizedKeysCommandUser argument."}},
        {"ChrootDirectory\n", {f + " line 1: missing file name."}},
        {"MaxStartups\n", {f + " line 1: Missing MaxStartups spec."}},
        {"MaxStartups 10:30\n", {f + " line 1: Illegal MaxStartups spec."}},
        {"MaxStartups 20:30:10\n", {f + " line 1: Illegal MaxStartups spec."}},
        {"MaxStartups 10:0:100\n", {f + " line 1: Illegal MaxStartups spec."}},
        {"MaxStartups 10:101:100\n", {f + " line 1: Illegal MaxStartups spec."}},
        {"MaxStartups x\n", {f + " line 1: Illegal MaxStartups spec."}},
        {"LoginGraceTime 2147483648\n", {f + " line 1: invalid time value."}},
        {"ClientAliveInterval 3551w\n", {f + " line 1: invalid time value."}},
        {"LoginGraceTime 5x\n", {f + " line 1: invalid time value."}},
        {"LoginGraceTime\n", {f + " line 1: missing time value."}},
        {"MaxAuthTries\n", {f + " line 1: missing integer value."}},
        {"Compression sometimes\n", {f + " line 1: unsupported option \"sometimes\"."}},
        {"Subsystem plimo /a\nSubsystem plimo /b\n", {f + " line 2: Subsystem 'plimo' already defined."}},
        {"Subsystem plimo\n", {f + " line 1: Missing subsystem command."}},
        {"Subsystem\n", {f + " line 1: Missing subsystem name."}},
        {"AcceptEnv LANG \"A=B\"\n",
         {f + " line 1: Invalid environment name."}},  // quoted: "=" separates otherwise
        {"PermitTunnel Yes\n", {f + " line 1: Bad yes/point-to-point/ethernet/no argument: Yes"}},
        {"PermitTunnel\n", {f + " line 1: Missing yes/point-to-point/ethernet/no argument."}},
        {"PermitOpen\n", {f + " line 1: missing PermitOpen specification"}},
        {"PermitOpen db\n", {f + " line 1: bad port number in PermitOpen"}},
        {"PermitOpen db:0\n", {f + " line 1: bad port number in PermitOpen"}},
        {"PermitOpen [::1:80\n", {f + " line 1: missing host in PermitOpen"}},
        {"PermitOpen any extra\n", {f + " line 1: garbage at end of line; \"extra\"."}},
        {"Ciphers aes128-ctr,rot13\n", {f + " line 1: Bad VELK2 cipher spec 'aes128-ctr,rot13'."}},
        {"MACs hmac-crc32\n", {f + " line 1: Bad VELK2 mac spec 'hmac-crc32'."}},
        {"KexAlgorithms ecdh-sha2-nistp999\n",
         {"Unsupported KEX algorithm \"ecdh-sha2-nistp999\"", f + " line 1: Bad VELK2 KexAlgorithms"}},
        {"Ciphers\n", {f + " line 1: Missing argument."}},
        {"Protocol 3\n", {f + " line 1: Bad protocol spec '3'."}},
        {"SyslogFacility\n", {f + " line 1: unsupported log facility '<NONE>'"}},
        {"LogLevel LOUD\n", {f + " line 1: unsupported log level 'LOUD'"}},
        {"IPQoS fastest\n", {f + " line 1: Bad IPQoS value: fastest"}},
        {"IPQoS\n", {f + " line 1: Bad IPQoS value: <NONE>"}},
        {"IPQoS lowdelay 256\n", {f + " line 1: Bad IPQoS value: 256"}},
        {"AuthenticationMethods publickey,telepathy\n",
         {"Unknown authentication method \"telepathy\" in list",
          f + " line 1: invalid authentication method list."}},
        // A bad list in a block that does not apply at start-up still fails at start-up.
        {"Match User bob\nAuthenticationMethods pubkey\n",
         {f + " line 2: invalid authentication method list."}},
        {many_keys, {f + " line 257: too many host keys specified (max 256)."}},
        {words("AllowUsers", 257), {f + " line 1: too many allow users."}},
        // The limit holds in a block that does not apply, too.
        {words("DenyGroups", 256) + "Match User bob\nDenyGroups one-more\n",
         {f + " line 3: too many deny groups."}},
        {words("AcceptEnv", 257), {f + " line 1: too many allow env."}},
        {words("AuthorizedKeysFile", 257), {f + " line 1: too many authorized keys files."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.substr(0, 120));
        reset();
        // The block runs in a child process, so neither the exit nor the changed state reaches
        // this one. The child drops the log handler so that messages go to the error output, where
        // the pattern is searched. Its exit(0) turns a wrongly accepted configuration into a wrong
        // status, which fails the row.
        EXPECT_EXIT(
            {
                set_log_handler(nullptr, nullptr);
                load(c.config);
                exit(0);
            },
            ::testing::ExitedWithCode(255), re_in_order(c.messages));
    }
}

TEST_F(ServconfTest, ReadingFailures) {
    // An unreadable file ends the process with status 1, unlike the 255 of parse errors. If the
    // call returned instead, the death test would fail by itself.
    EXPECT_EXIT(
        {
            set_log_handler(nullptr, nullptr);
            load_server_config((dir + "/missing").c_str(), &cfg);
        },
        ::testing::ExitedWithCode(1), re_quote(dir + "/missing: No such file or directory"));
    // A single option line has no following lines that a block could cover, so Match is refused
    // outright here and not reported as an unknown keyword.
    char match_line[] = "Match User bob";
    EXPECT_EXIT(
        {
            set_log_handler(nullptr, nullptr);
            process_server_config_line(&options, match_line, "command-line", 0, nullptr, nullptr);
        },
        ::testing::ExitedWithCode(255), "Match directive not supported as a command-line option");
}

TEST_F(ServconfTest, LoadedTextDropsCommentsAndLeadingBlanks) {
    write_file(" \t\rPort 22\nBanner /x#y\n# whole\n  Match User a # b\n");
    load_server_config(path.c_str(), &cfg);
    std::string text(static_cast<const char*>(buffer_ptr(&cfg)), buffer_len(&cfg));
    // A line that is only a comment becomes an empty line, which keeps the line numbers in error
    // messages equal to those of the file. The blank before a removed comment stays, as in "User a
    // ". The buffer's length includes a closing NUL, hence the added character.
    EXPECT_EQ(text, std::string("Port 22\nBanner /x\n\nMatch User a \n") + '\0');
}

// ---- Match blocks ----

TEST_F(ServconfTest, MatchCriteria) {
    // The strings are allocated because free_connection_info releases them at the end.
    MatchConnectionInfo ci = {};
    ci.user = xstrdup("alice");
    ci.host = xstrdup("client.example.org");
    ci.address = xstrdup("192.0.2.10");
    ci.laddress = xstrdup("10.0.0.1");
    ci.lport = 2222;
    // The result is 1 when the line applies, 0 when it does not and -1 when it is invalid. Without
    // a connection a criterion does not hold, yet unknown attributes, missing values and bad ports
    // are still found. User names are compared with case, hosts and attribute names without, and a
    // negated pattern beats a later "*".
    struct {
        const char* line;
        int with_ci;
        int without_ci;
    } cases[] = {
        {"", 1, 1},
        {"User alice", 1, 0},
        {"user a*,bob", 1, 0},
        {"User bob", 0, 0},
        {"User ALICE", 0, 0},
        {"User !alice,*", 0, 0},
        {"Host *.example.org", 1, 0},
        {"HOST *.EXAMPLE.ORG", 1, 0},
        {"Host other.example.org", 0, 0},
        {"Address 192.0.2.0/24", 1, 0},
        {"Address 198.51.100.0/24,192.0.2.10", 1, 0},
        {"Address !192.0.2.0/24", 0, 0},
        {"Address 192.0.2.0/33", -1, 0},  // only a connection finds the list invalid
        {"LocalAddress 10.0.0.0/8", 1, 0},
        {"LocalAddress 192.0.2.0/24", 0, 0},
        {"LocalPort 2222", 1, 0},
        {"LocalPort 22", 0, 0},
        {"LocalPort 70000", -1, -1},
        {"User alice Address 192.0.2.0/24", 1, 0},
        {"User alice Address 198.51.100.0/24", 0, 0},
        {"User bob LocalPort x", -1, -1},  // every pair is read and checked
        {"User alice Host", -1, -1},
        {"Colour red", -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        for (int with : {1, 0}) {
            // The function takes a pointer to writable text and moves it along, so both
            // evaluations of a row get a fresh copy.
            std::string copy = c.line;
            char* cp = copy.data();
            int r = evaluate_match_line(&cp, 7, with ? &ci : nullptr);
            EXPECT_EQ(r, with ? c.with_ci : c.without_ci) << "with connection " << with;
            // A valid line must be read to its end even when an early criterion fails; otherwise
            // the caller would find text left over. After an error the position is not checked.
            if (r >= 0) {
                EXPECT_TRUE(cp == nullptr || *cp == '\0');
            }
        }
    }
    // The table has logged matches of its own, so they are removed before the messages of one full
    // line are checked.
    logs.clear();
    std::string line = "User a* Host *.example.org Address 192.0.2.0/24 LocalAddress 10.0.0.1 LocalPort 2222";
    char* cp = line.data();
    EXPECT_EQ(evaluate_match_line(&cp, 4, &ci), 1);
    // One message is expected for each criterion, then a closing one. The message for LocalPort
    // names the local address and not the port.
    for (const char* text : {"user alice matched 'User a*' at line 4",
                             "connection from client.example.org matched 'Host *.example.org' at line 4",
                             "connection from 192.0.2.10 matched 'Address 192.0.2.0/24' at line 4",
                             "connection from 10.0.0.1 matched 'LocalAddress 10.0.0.1' at line 4",
                             "connection from 10.0.0.1 matched 'LocalPort 2222' at line 4", "match found"})
        EXPECT_TRUE(logged(text)) << text;
    free_connection_info(&ci);
}

TEST_F(ServconfTest, MatchGroup) {
    // The name of root's group differs between systems, so it is looked up and built into the
    // patterns and the expected messages.
    struct passwd* root = getpwuid(0);
    ASSERT_NE(root, nullptr);
    struct group* rootgroup = getgrgid(root->pw_gid);
    ASSERT_NE(rootgroup, nullptr);
    const std::string g = rootgroup->gr_name;
    // A negated name beats "*" wherever it stands in the list. A user unknown to the system is no
    // error: the condition does not hold and the reason is logged.
    struct {
        std::string patterns;
        const char* user;
        int result;
        std::string log;
    } cases[] = {
        {g, "root", 1, "user root matched group list " + g + " at line 3"},
        {"nosuchgroup-velk," + g, "root", 1,
         "user root matched group list nosuchgroup-velk," + g + " at line 3"},
        {"nosuchgroup-velk", "root", 0, "user root does not match group list nosuchgroup-velk at line 3"},
        {"*,!" + g, "root", 0, "user root does not match group list *,!" + g + " at line 3"},
        {"*", "nosuchuser-velk", 0,
         "Can't match group at line 3 because user nosuchuser-velk does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patterns);
        logs.clear();
        EXPECT_EQ(match_group_condition(c.patterns.c_str(), 3, c.user), c.result);
        EXPECT_TRUE(logged(c.log));
    }
    // A null user, as when no connection is known, does not match even "*".
    EXPECT_EQ(match_group_condition("*", 3, nullptr), 0);
}

TEST_F(ServconfTest, GroupAccessList) {
    struct passwd* root = getpwuid(0);
    ASSERT_NE(root, nullptr);
    const std::string g = getgrgid(root->pw_gid)->gr_name;
    // The base group counts, so there is at least one entry; how many more there are depends on
    // the system.
    ASSERT_GE(ga_init("root", root->pw_gid), 1);
    EXPECT_EQ(ga_match_pattern_list(g.c_str()), 1);
    // The second pattern is the first letter of the name with a star, for example "r*" for "root",
    // so wildcards are tried without a fixed name.
    EXPECT_EQ(ga_match_pattern_list(("x-nothing," + g.substr(0, 1) + "*").c_str()), 1);
    EXPECT_EQ(ga_match_pattern_list("x-nothing"), 0);
    EXPECT_EQ(ga_match_pattern_list(("*,!" + g).c_str()), 0);
    // Loading again replaces the list; a group id without a group entry is skipped.
    EXPECT_EQ(ga_init("nosuchuser-velk", 4000000000u), 0);
    EXPECT_EQ(ga_match_pattern_list("*"), 0);
    ga_free();
    // A second call in a row shows that freeing an already empty list is allowed.
    ga_free();
}

class MatchConfigTest : public ServconfTest {
protected:
    static constexpr const char* kConfig =
        "PasswordAuthentication yes\n"
        "AllowUsers global1\n"
        "Banner /etc/global-banner\n"
        "MaxAuthTries 3\n"
        "Match User alice\n"
        "  PasswordAuthentication no\n"
        "  AllowUsers a1 a2\n"
        "  Banner /etc/alice-banner\n"
        "  ForceCommand /bin/alice-only --now\n"
        "  ChrootDirectory /srv/alice\n"
        "  RhostsRSAAuthentication yes\n"
        "  PermitOpen db:5432 cache:*\n"
        "  AuthorizedKeysFile /etc/keys/alice\n"
        "Match Address 192.0.2.0/24\n"
        "  PasswordAuthentication yes\n"
        "  AllowUsers a3\n"
        "  X11Forwarding yes\n"
        "  PermitOpen second:1\n"
        "Match User bob\n"
        "  MaxSessions 1\n"
        "  IPQoS af21\n";

    // Plays the arrival of a connection: fills the shared connection info and has the
    // configuration parsed again for it, with the result merged into options. The configuration
    // must be loaded and given its defaults before this.
    void connect(const char* user, const char* addr) {
        MatchConnectionInfo* ci = get_connection_info(0, 0);
        // Releases the strings of an earlier connection before the pointers are overwritten. The
        // new ones belong to the shared object and are freed by reset().
        free_connection_info(ci);
        ci->user = xstrdup(user);
        ci->host = xstrdup("client.example.org");
        ci->address = xstrdup(addr);
        parse_server_match_config(&options, ci);
    }
};

TEST_F(MatchConfigTest, MatchingBlocksReachTheLiveRecord) {
    load_with_defaults(kConfig);
    // Shows that the value was 0 before the connection, so the 1 found below can only come from
    // alice's block.
    ASSERT_EQ(options.rhosts_rsa_authentication, 0);
    connect("alice", "192.0.2.10");
    EXPECT_EQ(options.password_authentication, 0);  // first matching block wins
    // The lists of both matching blocks are joined, a1 and a2 from the first and a3 from the
    // second, although single values keep the first.
    EXPECT_EQ(list_of(options.allow_users, options.num_allow_users),
              (std::vector<std::string>{"a1", "a2", "a3"}));  // replaces the global list
    EXPECT_EQ(str(options.banner), "/etc/alice-banner");
    EXPECT_EQ(str(options.force_command), "/bin/alice-only --now");
    EXPECT_EQ(str(options.chroot_directory), "/srv/alice");
    EXPECT_EQ(options.rhosts_rsa_authentication, 1);
    EXPECT_EQ(options.x11_forwarding, 1);
    EXPECT_EQ(options.max_auth_tries, 3);  // no block set it: the global value stays
    EXPECT_EQ(options.max_sessions, 10);
    EXPECT_EQ(list_of(options.authorized_keys_files, options.num_authorized_keys_files),
              (std::vector<std::string>{"/etc/keys/alice"}));
    // PermitOpen follows the first matching block, so second:1 is not added. The port "*" of cache
    // is printed as 0.
    EXPECT_EQ(admin_list_line(), "permitopen db:5432 cache:0\n");
}

TEST_F(MatchConfigTest, OnlyTheBlocksThatMatchApply) {
    load_with_defaults(kConfig);
    connect("alice", "198.51.100.7");
    EXPECT_EQ(list_of(options.allow_users, options.num_allow_users), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(options.x11_forwarding, 0);

    // The merge has written into options, and the old global values are gone. The next connection
    // therefore needs a fresh load.
    reset();
    load_with_defaults(kConfig);
    connect("bob", "192.0.2.10");
    EXPECT_EQ(options.password_authentication, 1);
    EXPECT_EQ(options.max_sessions, 1);
    // The single value af21 reaches both fields, in place of the two different defaults.
    EXPECT_EQ(options.ip_qos_interactive, 0x48);
    EXPECT_EQ(options.ip_qos_bulk, 0x48);
    EXPECT_EQ(list_of(options.allow_users, options.num_allow_users), (std::vector<std::string>{"a3"}));
    // Settings of alice's block must not leak to bob: the banner stays global and no command is
    // forced.
    EXPECT_EQ(str(options.banner), "/etc/global-banner");
    EXPECT_EQ(options.force_command, nullptr);
    EXPECT_EQ(admin_list_line(), "permitopen second:1\n");

    reset();
    load_with_defaults(kConfig);
    connect("carol", "198.51.100.7");
    // With no block that applies, the merge finds an empty list and leaves the global one in
    // place; an empty list does not clear it.
    EXPECT_EQ(list_of(options.allow_users, options.num_allow_users), (std::vector<std::string>{"global1"}));
    EXPECT_EQ(options.rhosts_rsa_authentication, 0);
    EXPECT_EQ(admin_list_line(), "permitopen any\n");
}

TEST_F(MatchConfigTest, InvalidAddressListEndsTheConnection) {
    // A mask of 40 bits is too long for an IPv4 address, yet the load succeeds, because address
    // lists are examined only when there is a connection to compare.
    load_with_defaults("Match Address 192.0.2.0/40\nX11Forwarding yes\n");
    EXPECT_EXIT(
        {
            set_log_handler(nullptr, nullptr);
            connect("alice", "192.0.2.1");
        },
        ::testing::ExitedWithCode(255), re_quote("reprocess config line 1: Bad Match condition"));
}

// The per-connection parse starts from a fresh record without defaults, and
// keywords applied at start-up are passed over.
TEST_F(MatchConfigTest, ReparseUsesAFreshRecord) {
    std::string text = "Port 2222\nHostKey /k/a\nMatch User alice\nPermitTunnel ethernet\n";
    // The text goes straight into cfg without the file loader. SetUp has emptied the buffer, so it
    // holds nothing else.
    buffer_append(&cfg, text.data(), static_cast<uint32_t>(text.size()));
    ServerConfig* fresh = static_cast<ServerConfig*>(xcalloc(1, sizeof(ServerConfig)));
    // Zeroed memory is not an unset record: many fields need -1, or a 0 would later be taken for a
    // value that was given.
    initialize_server_options(fresh);
    MatchConnectionInfo ci = {};
    ci.user = xstrdup("alice");
    parse_server_config(fresh, "reprocess config", &cfg, &ci);
    // Port and HostKey are read but leave no trace, since the connection info marks this as the
    // second pass.
    EXPECT_EQ(fresh->num_ports, 0u);
    EXPECT_EQ(fresh->num_host_key_files, 0);
    EXPECT_EQ(fresh->permit_tunnel, 2);
    // Still unset, and this is what lets the merge keep the live value for settings that no block
    // named.
    EXPECT_EQ(fresh->password_authentication, -1);
    EXPECT_EQ(fresh->pid_file, nullptr);
    // This frees what the record points to; the record itself was allocated separately and is
    // released by the next call.
    free_server_options(fresh);
    xfree(fresh);
    free_connection_info(&ci);
}

TEST_F(MatchConfigTest, CopyMovesStringsAndKeepsForcedCommandsPrivileged) {
    ServerConfig* src = static_cast<ServerConfig*>(xcalloc(1, sizeof(ServerConfig)));
    for (int preauth : {1, 0}) {
        SCOPED_TRACE(preauth);
        reset();
        load_with_defaults("AllowUsers g1 g2\n");
        initialize_server_options(src);
        src->banner = xstrdup("/b");
        // Remembered before the merge, so that the check below can compare the pointer itself and
        // not just its text.
        char* banner = src->banner;
        src->force_command = xstrdup("/bin/forced");
        src->chroot_directory = xstrdup("/jail");
        src->allow_users[src->num_allow_users++] = xstrdup("only");
        src->max_sessions = 2;
        copy_set_server_options(&options, src, preauth);
        EXPECT_EQ(options.banner, banner);  // moved, not copied
        EXPECT_EQ(src->banner, nullptr);
        EXPECT_EQ(options.max_sessions, 2);
        EXPECT_EQ(options.password_authentication, 1);  // unset in src
        EXPECT_EQ(list_of(options.allow_users, options.num_allow_users), (std::vector<std::string>{"only"}));
        // List entries are duplicated, unlike single strings, so both records own their texts and
        // both can be freed.
        EXPECT_NE(options.allow_users[0], src->allow_users[0]);
        // In the round before authentication the forced command and the chroot directory are held
        // back and options keeps null. They are taken over only with preauth 0.
        if (preauth) {
            EXPECT_EQ(options.force_command, nullptr);
            EXPECT_EQ(options.chroot_directory, nullptr);
        } else {
            EXPECT_EQ(str(options.force_command), "/bin/forced");
            EXPECT_EQ(str(options.chroot_directory), "/jail");
        }
        // Needed in both rounds: it releases what the merge left behind, such as the list entry
        // and, with preauth 1, the command held back. initialize_server_options would otherwise
        // overwrite the pointers to them.
        free_server_options(src);
    }
    xfree(src);
}

// ---- Test modes ----

TEST_F(ServconfTest, TestModeSpecification) {
    // An empty item ends the scan, so host=h after ",," is not read. A repeated key takes the last
    // value, and "addr=" stores an empty string and not null. On an error the values read before
    // it stay, so the caller must still free the record.
    struct {
        const char* spec;
        int rc;
        const char* user;
        const char* host;
        const char* addr;
        const char* laddr;
        int lport;
        // 1 when user, host and addr are all present, 0 when only some are, -1 when none is. laddr
        // and lport do not count, so the third row gives -1.
        int complete;
        const char* err;
    } cases[] = {
        {"user=u,host=h.example,addr=192.0.2.1", 0, "u", "h.example", "192.0.2.1", nullptr, 0, 1, ""},
        {"user=u,,host=h", 0, "u", nullptr, nullptr, nullptr, 0, 0, ""},
        {"laddr=10.0.0.1,lport=2222", 0, nullptr, nullptr, nullptr, "10.0.0.1", 2222, -1, ""},
        {"user=a,user=b,addr=", 0, "b", nullptr, "", nullptr, 0, 0, ""},
        {"", 0, nullptr, nullptr, nullptr, nullptr, 0, -1, ""},
        {"user=u,colour=red", -1, "u", nullptr, nullptr, nullptr, 0, 0,
         "Invalid test mode specification colour=red\n"},
        {"User=u", -1, nullptr, nullptr, nullptr, nullptr, 0, -1, "Invalid test mode specification User=u\n"},
        {"lport=ssh", -1, nullptr, nullptr, nullptr, nullptr, -1, -1,
         "Invalid port 'ssh' in test mode specification lport=ssh\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        MatchConnectionInfo mi = {};
        // The function needs writable text, so the literal is copied first.
        std::string spec = c.spec;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(parse_server_match_testspec(&mi, spec.data()), c.rc);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(str(mi.user), str(c.user));
        EXPECT_EQ(str(mi.host), str(c.host));
        EXPECT_EQ(str(mi.address), str(c.addr));
        EXPECT_EQ(str(mi.laddress), str(c.laddr));
        EXPECT_EQ(mi.lport, c.lport);
        EXPECT_EQ(server_match_spec_complete(&mi), c.complete);
        free_connection_info(&mi);
    }
}

TEST_F(ServconfTest, TestModeConsistency) {
    MatchConnectionInfo none = {};
    MatchConnectionInfo partial = {};
    partial.user = xstrdup("u");
    MatchConnectionInfo full = {};
    full.user = xstrdup("u");
    full.host = xstrdup("h");
    full.address = xstrdup("192.0.2.1");
    MatchConnectionInfo local_only = {};
    // A local port alone does not count as a connection description, so this record is accepted
    // without the test mode, just like an empty one.
    local_only.lport = 22;
    const char* need_all = "user, host and addr are all required when testing Match configs";
    // The death test reads this text as a regular expression, so the parentheses need backslashes
    // to be taken literally.
    const char* need_T = "Config test connection parameter \\(-C\\) provided without test mode \\(-T\\)";
    // Flag 2 accepts a complete description or none and refuses a partial one. With flag 0 or 1,
    // user, host or addr must not be given at all, whether complete or not.
    struct {
        int test_flag;
        const MatchConnectionInfo* mi;
        const char* fatal_message;  // null: accepted
    } cases[] = {
        {2, &none, nullptr},   {2, &full, nullptr}, {2, &partial, need_all}, {1, &full, need_T},
        {1, &partial, need_T}, {0, &full, need_T},  {0, &none, nullptr},     {0, &local_only, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.test_flag);
        if (c.fatal_message == nullptr) {
            // Runs in this process: returning at all is the proof that the combination is
            // accepted.
            server_test_mode_check(c.test_flag, c.mi);
            continue;
        }
        EXPECT_EXIT(
            {
                set_log_handler(nullptr, nullptr);
                server_test_mode_check(c.test_flag, c.mi);
            },
            ::testing::ExitedWithCode(255), c.fatal_message);
    }
    // The other two records hold no allocated strings, so there is nothing to free in them.
    free_connection_info(&partial);
    free_connection_info(&full);
}

// The dump names each setting by the first keyword of its opcode and prints
// values by name.
TEST_F(ServconfTest, DumpValueTexts) {
    // Output does not repeat the input: HostDSAKey is printed as hostkey, "all" and "nosandbox" as
    // yes. A service value is shown by its name where it has one, as cs1, and otherwise in
    // hexadecimal, as 0x21. The expected texts end in a newline so that "protocol 1" is not
    // satisfied by "protocol 1,2".
    struct {
        const char* config;
        std::vector<std::string> lines;
    } cases[] = {
        {"Protocol 1\n", {"protocol 1\n"}},
        {"Protocol 1,2\n", {"protocol 1,2\n"}},
        {"Protocol 2,1\n", {"protocol 2,1\n"}},
        {"Protocol 2\n", {"protocol 2\n"}},
        {"DSAAuthentication no\nKeepAlive no\nSKeyAuthentication no\nHostDSAKey /k/d\n",
         {"pubkeyauthentication no\n", "tcpkeepalive no\n", "challengeresponseauthentication no\n",
          "hostkey /k/d\n"}},
        {"PermitRootLogin forced-commands-only\nAllowTcpForwarding all\nGatewayPorts clientspecified\n"
         "UsePrivilegeSeparation nosandbox\nCompression no\nAddressFamily inet\n",
         {"permitrootlogin forced-commands-only\n", "allowtcpforwarding yes\n",
          "gatewayports clientspecified\n", "useprivilegeseparation yes\n", "compression no\n",
          "addressfamily inet\n"}},
        {"PermitTunnel ethernet\nIPQoS 0x21 cs1\nMaxStartups 3:50:9\n",
         {"permittunnel ethernet\n", "ipqos 0x21 cs1\n", "maxstartups 3:50:9\n"}},
        {"AuthorizedKeysFile /a /b\nAuthenticationMethods publickey password,publickey\nHostCertificate /c1\n"
         "HostCertificate /c2\nSubsystem x /bin/x -y\n",
         {"authorizedkeysfile /a /b\n", "authenticationmethods publickey password,publickey\n",
          "hostcertificate /c1\nhostcertificate /c2\n", "subsystem x /bin/x -y\n"}},
        {"PermitOpen none\nSyslogFacility LOCAL7\nLogLevel VERBOSE\n",
         {"permitopen none\n", "loglevel VERBOSE\n", "syslogfacility LOCAL7\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        reset();
        load_with_defaults(c.config);
        std::string out = dump();
        for (const auto& line : c.lines)
            EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out;
        // A setting that the dump cannot name would show up here even if the row does not list it.
        EXPECT_EQ(out.find("UNKNOWN"), std::string::npos);
    }
}

// ---- Names the parser checks with other modules ----

TEST_F(ServconfTest, AuthenticationMethodLists) {
    load_with_defaults("");  // gssapi, keyboard-interactive and hostbased are off by default
    // With need_enable 0 the names alone are checked, so hostbased passes although it is off; with
    // 1 it fails. Names are compared with case, and an empty name between two commas is an unknown
    // one.
    struct {
        const char* list;
        int need_enable;
        int rc;
        const char* log;
    } cases[] = {
        {"publickey", 0, 0, nullptr},
        {"publickey,password,keyboard-interactive,hostbased,gssapi-with-mic,none", 0, 0, nullptr},
        {"publickey,password", 1, 0, nullptr},
        {"", 0, -1, "empty authentication method list"},
        {"publickey,,password", 0, -1, "Unknown authentication method \"\" in list"},
        {"PublicKey", 0, -1, "Unknown authentication method \"PublicKey\" in list"},
        {"publickey,hostbased", 1, -1,
         "Disabled method \"hostbased\" in AuthenticationMethods list "
         "\"publickey,hostbased\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        // Cleared in each round so that a message from an earlier row cannot satisfy this one.
        logs.clear();
        EXPECT_EQ(auth2_methods_valid(c.list, c.need_enable), c.rc);
        if (c.log != nullptr) {
            EXPECT_TRUE(logged(c.log));
        }
    }
}

TEST_F(ServconfTest, KexNameLists) {
    // One bad name makes the whole list invalid. Names are compared with case, and the part after
    // "ecdh-sha2-" must be a curve the server knows, so an empty or unknown curve fails.
    struct {
        const char* list;
        int valid;
    } cases[] = {
        {"diffie-hellman-group1-sha1", 1},
        {"ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,diffie-hellman-group-exchange-sha256", 1},
        {"diffie-hellman-group1-sha1,,bogus", 1},  // the scan ends at the empty name
        {"", 0},
        {"bogus", 0},
        {"ecdh-sha2-", 0},
        {"ecdh-sha2-nistp256,ecdh-sha2-secp256k1", 0},
        {"Diffie-Hellman-Group1-SHA1", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(kex_names_valid(c.list), c.valid) << c.list;
    // A null list is refused like an empty one and is not read.
    EXPECT_EQ(kex_names_valid(nullptr), 0);
}

}  // namespace
}  // namespace velk
