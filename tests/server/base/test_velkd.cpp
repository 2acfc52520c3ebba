/*
 * Checks how command-line words end up in the server's global options and flags, and which inputs
 * end the process instead. The fixture resets that global state and the getopt position; parse()
 * then builds an argument vector, keeps it alive and hands it to the parser, which returns the
 * index of the first word it did not consume. Refusals run as death tests because they exit. Two
 * smaller groups check the syslog priorities made for TCP wrappers and the owner and mode rules
 * for the privilege separation directory.
 */
#include "server/base/velkd.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/base/servconf.h"
#include "support/bsd_getopt.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {
namespace {

// An argument vector that lives as long as the test.
struct Args {
    std::vector<std::string> words;
    std::vector<char*> argv;
    explicit Args(std::vector<std::string> w) : words(std::move(w)) {
        // The program name goes in before the pointers are taken: inserting moves the strings, and
        // a short string keeps its characters inside itself, so earlier pointers would dangle.
        words.insert(words.begin(), "/usr/sbin/velkd");
        for (auto& s : words) argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    int argc() const {
        return static_cast<int>(words.size());
    }
};

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_AUTH, 1);
        initialize_server_options(&options);
        debug_flag = test_flag = no_daemon_flag = log_stderr = inetd_flag = rexeced_flag = 0;
        rexec_flag = 1;
        utmp_len = 256;
        // getopt keeps its place in global state, so both values are set to make it start again at
        // the word after the program name.
        BSDoptind = 1;
        BSDoptreset = 1;
        test_info = get_connection_info(0, 0);
    }
    void TearDown() override {
        free_server_options(&options);
    }
    // The vector stays alive: options keep pointers into it.
    int parse(const std::vector<std::string>& words) {
        // Held by pointer so that growth of the outer vector does not move an Args, and with it
        // the short strings that argv points into.
        args.emplace_back(std::make_unique<Args>(words));
        return velkd_parse_command_line(args.back()->argc(), args.back()->argv.data(), test_info);
    }
    MatchConnectionInfo* test_info = nullptr;
    std::vector<std::unique_ptr<Args>> args;
};

// Repeated -d raises the level up to DEBUG3 while debug_flag stays 1, and the later of -t and -T
// wins. Numbers such as -u 300, -b 100 or -b 1024bits do not stop the parse but leave the setting
// at 0.
TEST_F(CommandLineTest, OptionsSetTheirSettings) {
    struct Case {
        std::vector<std::string> args;
        std::function<bool()> holds;
    } cases[] = {
        {{"-d"}, [] { return debug_flag == 1 && options.log_level == SYSLOG_LEVEL_DEBUG1; }},
        {{"-d", "-d"}, [] { return options.log_level == SYSLOG_LEVEL_DEBUG2; }},
        {{"-dddd"}, [] { return debug_flag == 1 && options.log_level == SYSLOG_LEVEL_DEBUG3; }},
        {{"-q"}, [] { return options.log_level == SYSLOG_LEVEL_QUIET; }},
        {{"-t", "-T"}, [] { return test_flag == 2; }},
        {{"-T", "-t"}, [] { return test_flag == 1; }},
        {{"-u", "300"}, [] { return utmp_len == 0; }},
        {{"-u", "abc"}, [] { return utmp_len == 0; }},
        {{"-u", "12"}, [] { return utmp_len == 12; }},
        {{"-b", "300"}, [] { return options.server_key_bits == 300; }},
        {{"-b", "100"}, [] { return options.server_key_bits == 0; }},
        {{"-b", "1024bits"}, [] { return options.server_key_bits == 0; }},
        {{"-g", "1m30s"}, [] { return options.login_grace_time == 90; }},
        {{"-k", "2h"}, [] { return options.key_regeneration_interval == 7200; }},
        {{"-4"}, [] { return options.address_family == AF_INET; }},
        {{"-6"}, [] { return options.address_family == AF_INET6; }},
        {{"-D", "-e", "-i"}, [] { return no_daemon_flag == 1 && log_stderr == 1 && inetd_flag == 1; }},
        {{"-R"}, [] { return rexeced_flag == 1 && inetd_flag == 1; }},
        {{"-r", "-Q"}, [] { return rexec_flag == 0; }},
        {{"-f", "/etc/other_config"}, [] { return strcmp(config_file_name, "/etc/other_config") == 0; }},
        {{"-p", "2222", "-p", "2223"},
         [] {
             return options.ports_from_cmdline == 1 && options.num_ports == 2 && options.ports[0] == 2222 &&
                    options.ports[1] == 2223;
         }},
        {{"-o", "MaxStartups=3", "-o", "LoginGraceTime 7"},
         [] { return options.max_startups == 3 && options.login_grace_time == 7; }},
        {{"-h", "/keys/a", "-c", "/keys/a-cert.pub"},
         [] {
             return options.num_host_key_files == 1 && strcmp(options.host_key_files[0], "/keys/a") == 0 &&
                    options.num_host_certificate_files == 1 &&
                    strcmp(options.host_certificate_files[0], "/keys/a-cert.pub") == 0;
         }},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& w : c.args) shown += w + " ";
        SCOPED_TRACE(shown);
        // gtest calls SetUp once per test, not per row, so the reset is done by hand; TearDown
        // comes first to release the previous row's options.
        TearDown();
        SetUp();
        // Index 0 is the program name, so a fully consumed line returns one more than the words
        // given: -u 12 gives 3.
        EXPECT_EQ(parse(c.args), static_cast<int>(c.args.size()) + 1);
        EXPECT_TRUE(c.holds());
    }
}

TEST_F(CommandLineTest, RelativeKeyFilesBecomeAbsolute) {
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    parse({"-h", "host_key", "-c", "host_key-cert.pub"});
    EXPECT_EQ(std::string(options.host_key_files[0]), std::string(cwd) + "/host_key");
    EXPECT_EQ(std::string(options.host_certificate_files[0]), std::string(cwd) + "/host_key-cert.pub");
}

TEST_F(CommandLineTest, TestSpecificationAndExtraArguments) {
    // Index 4 is the word "extra", after the program name, -T, -C and its specification; parsing
    // stops there without an error.
    EXPECT_EQ(parse({"-T", "-C", "user=u,host=h.example,addr=192.0.2.1", "extra"}), 4);
    EXPECT_STREQ(test_info->user, "u");
    EXPECT_STREQ(test_info->host, "h.example");
    EXPECT_STREQ(test_info->address, "192.0.2.1");
}

TEST_F(CommandLineTest, RefusedOptionsExitWithStatusOne) {
    std::vector<std::string> ports, keys, certs;
    // Counting up to and including MAX_PORTS gives one entry more than the limit, so the last
    // option is the one refused. The other two lists work alike.
    for (int i = 0; i <= MAX_PORTS; i++) ports.insert(ports.end(), {"-p", std::to_string(1000 + i)});
    for (int i = 0; i <= MAX_HOSTKEYS; i++) keys.insert(keys.end(), {"-h", "/k" + std::to_string(i)});
    for (int i = 0; i <= MAX_HOSTCERTS; i++) certs.insert(certs.end(), {"-c", "/c" + std::to_string(i)});
    // A -u of 257 is refused with a message, whereas 300 in the accepted table becomes 0. Messages
    // are regular expressions matched against stderr; those with both ^ and $ allow no other
    // output.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-u", "257"}, "^Invalid utmp length.\n$"},
        {{"-g", "soon"}, "^Invalid login grace time.\n$"},
        {{"-k", "10x"}, "^Invalid key regeneration interval.\n$"},
        {{"-p", "0"}, "^Bad port number.\n$"},
        {{"-p", "http"}, "^Bad port number.\n$"},
        {ports, "^too many ports.\n$"},
        {keys, "^too many host keys.\n$"},
        {certs, "^too many host certificates.\n$"},
        {{"-o", "NoSuchKeyword yes"}, "Bad configuration option: NoSuchKeyword"},
        {{"-C", "color=blue"}, "Invalid test mode specification color=blue"},
        {{"-X"},
         "usage: velkd \\[-46DdeiqTt\\] \\[-b bits\\] \\[-C connection_spec\\] \\[-c host_cert_file\\]\n"
         "            \\[-f config_file\\] \\[-g login_grace_time\\] \\[-h host_key_file\\]\n"
         "            \\[-k key_gen_time\\] \\[-o option\\] \\[-p port\\] \\[-u len\\]\n$"},
        {{"-f"}, "usage: velkd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 2 ? c.args[0] + " x many" : c.args[0]);
        // Parsing happens in a child process, so what a row changed before exiting does not reach
        // the next row and no reset is needed.
        EXPECT_EXIT(parse(c.args), testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(CommandLineTest, UsageNamesTheRelease) {
    EXPECT_EXIT(print_usage(), testing::ExitedWithCode(1), "^Taldrin_6.2p2, OpenSSL 3[^\n]*\nusage: velkd ");
}

TEST(TcpWrapTest, SeveritiesAreSyslogPriorities) {
    struct Case {
        LogFacility facility;
        int code;
    } cases[] = {
        {SYSLOG_FACILITY_AUTH, LOG_AUTH},     {SYSLOG_FACILITY_DAEMON, LOG_DAEMON},
        {SYSLOG_FACILITY_USER, LOG_USER},     {SYSLOG_FACILITY_LOCAL0, LOG_LOCAL0},
        {SYSLOG_FACILITY_LOCAL7, LOG_LOCAL7},
    };
    for (const auto& c : cases) {
        // Starting at -1 exposes an output left unwritten. For LOG_DAEMON, which is 24, the
        // results are 24|6 = 30 and 24|4 = 28.
        int allow = -1, deny = -1;
        tcpwrap_severities(c.facility, &allow, &deny);
        EXPECT_EQ(allow, c.code | LOG_INFO) << log_facility_name(c.facility);
        EXPECT_EQ(deny, c.code | LOG_WARNING) << log_facility_name(c.facility);
        // LOG_FAC shifts the facility down by three bits, so 30 gives 3 and shifting back gives
        // 24.
        EXPECT_EQ(LOG_FAC(allow) << 3, c.code);
        EXPECT_EQ(LOG_PRI(deny), LOG_WARNING);
    }
}

TEST(PrivsepDirTest, OnlyARootOwnedDirectoryClosedToOthersIsAccepted) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give directories away";
    char tmpl[] = "/tmp/velk-privsep-XXXXXX";
    std::string base = mkdtemp(tmpl);
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    struct Case {
        const char* name;
        int kind;  // 0 none, 1 directory, 2 file
        mode_t mode;
        uid_t owner;
        const char* message;  // null: accepted
    } cases[] = {
        {"good", 1, 0755, 0, nullptr},
        {"closed", 1, 0700, 0, nullptr},
        {"missing", 0, 0, 0, "Missing privilege separation directory: "},
        {"file", 2, 0644, 0, "Missing privilege separation directory: "},
        {"group-writable", 1, 0775, 0, " must be owned by root and not group or world-writable."},
        {"world-writable", 1, 01777, 0, " must be owned by root and not group or world-writable."},
        {"not-root", 1, 0755, 65534, " must be owned by root and not group or world-writable."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = base + "/" + c.name;
        if (c.kind == 1) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        }
        if (c.kind == 2) {
            FILE* f = fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fclose(f);
        }
        if (c.kind != 0) {
            // chmod sets the mode exactly, whereas the modes used by mkdir and fopen are cut by
            // the umask, which could strip the write bits under test.
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
            ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
        }
        // Acceptance means simply returning, so it is checked in this process; a refusal here
        // would end the whole test program.
        if (c.message == nullptr)
            check_privsep_dir(path.c_str());
        else
            EXPECT_EXIT(check_privsep_dir(path.c_str()), testing::ExitedWithCode(255), c.message);
        // Works for a file or an empty directory and merely fails for the missing row. The base
        // has to be empty for rmdir below.
        remove(path.c_str());
    }
    rmdir(base.c_str());
}

}  // namespace
}  // namespace velk
