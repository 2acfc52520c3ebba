// Login records written into files of the test's own: the utmpx and wtmpx
// entries of a login and a logout, the lastlog slot by uid (or per user in a
// lastlog directory), the line-name forms, and the "Last login:" message.
#include "server/session/loginrec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>
#include <utmpx.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "support/buffer.h"
#include "support/log.h"

namespace velk {
namespace {

// Where collect stores messages: SetUp points it at the fixture's logs and TearDown sets it back
// to null, so a message logged outside a test is not written into a vector that is gone.
std::vector<std::string>* captured = nullptr;

// Fatal messages also go to stderr because EXPECT_EXIT matches its pattern against what the child
// wrote there; the copy in the child's vector dies with it.
void collect(LogLevel level, const char* msg, void*) {
    if (captured != nullptr) captured->push_back(msg);
    if (level == SYSLOG_LEVEL_FATAL) fprintf(stderr, "%s\n", msg);
}

// A file that cannot be opened gives the same empty string as an empty one, so a size of 0 alone
// does not prove that the file exists.
std::string read_file(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// The division rounds down, so a cut-off record at the end is dropped. The bytes are copied
// because a string's data need not be aligned for the struct.
std::vector<struct utmpx> read_entries(const std::string& path) {
    std::string data = read_file(path);
    std::vector<struct utmpx> out(data.size() / sizeof(struct utmpx));
    if (!out.empty()) memcpy(out.data(), data.data(), out.size() * sizeof(struct utmpx));
    return out;
}

// The lastlog slot of uid in a lastlog file, or a zeroed record past its end.
struct lastlog read_lastlog(const std::string& path, uid_t uid) {
    struct lastlog ll = {};
    std::string data = read_file(path);
    // Slots have no header in front of them. With records of 292 bytes, uid 1 starts at 292 and is
    // read once the file has 584 bytes.
    size_t off = static_cast<size_t>(uid) * sizeof(ll);
    if (data.size() >= off + sizeof(ll)) memcpy(&ll, data.data() + off, sizeof(ll));
    return ll;
}

// The text fields of these records have a fixed width and may fill it with no terminating NUL, so
// the search for the end stops at n.
std::string field(const char* f, size_t n) {
    return std::string(f, strnlen(f, n));
}

struct sockaddr_in peer_address() {
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(50000);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

// Account daemon (uid 1): its lastlog slot is the second one of the file.
constexpr const char* USER = "daemon";
// Must be the uid of USER. A uid above 0 leaves a slot in front, which lets the login test check
// that root's record stays empty.
constexpr uid_t USER_UID = 1;

class LoginRecTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp here and the test body does not run, but TearDown does, with dir
        // still empty.
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        ASSERT_NE(getpwnam(USER), nullptr);
        char tmpl[] = "/tmp/velk-loginrec-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        utmp = dir + "/utmp";
        wtmp = dir + "/wtmp";
        lastlog = dir + "/lastlog";
        for (const auto& p : {utmp, wtmp, lastlog}) {
            int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        loginrec_set_paths(utmp.c_str(), wtmp.c_str(), lastlog.c_str());
        options.print_last_log = 1;
        // loginmsg is global and the tests compare its whole text, so what an earlier test left
        // there must go.
        buffer_clear(&loginmsg);
        log_init("test", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_AUTH, 1);
        captured = &logs;
        set_log_handler(collect, nullptr);
    }
    void TearDown() override {
        // The handler goes first, then the pointer it uses, and both before the logs vector is
        // destroyed with the fixture.
        set_log_handler(nullptr, nullptr);
        captured = nullptr;
        loginrec_set_paths(nullptr, nullptr, nullptr);
        if (!dir.empty()) system(("rm -rf " + dir).c_str());
    }

    void login(pid_t pid, const char* tty, const char* host) {
        struct sockaddr_in sin = peer_address();
        record_login(pid, tty, USER, USER_UID, host, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin));
    }

    std::string loginmsg_text() {
        return std::string(static_cast<const char*>(buffer_ptr(&loginmsg)), buffer_len(&loginmsg));
    }

    std::string dir, utmp, wtmp, lastlog;
    std::vector<std::string> logs;
};

TEST_F(LoginRecTest, ALoginWritesUtmpWtmpAndTheUsersLastlogSlot) {
    // The two readings of the clock bracket the login, so the stored time is checked without
    // knowing the exact second.
    time_t before = time(nullptr);
    login(4242, "/dev/pts/12", "client.example");
    time_t after = time(nullptr);

    for (const auto& path : {utmp, wtmp}) {
        SCOPED_TRACE(path);
        auto entries = read_entries(path);
        ASSERT_EQ(entries.size(), 1u);
        const auto& e = entries[0];
        EXPECT_EQ(e.ut_type, USER_PROCESS);
        EXPECT_EQ(e.ut_pid, 4242);
        EXPECT_EQ(field(e.ut_line, sizeof(e.ut_line)), "pts/12");
        // ut_id takes the last four characters of the line: "pts/12" gives "s/12". All four bytes
        // are in use, so there is no NUL to look for and the length is given.
        EXPECT_EQ(std::string(e.ut_id, 4), "s/12");
        EXPECT_EQ(field(e.ut_user, sizeof(e.ut_user)), USER);
        EXPECT_EQ(field(e.ut_host, sizeof(e.ut_host)), "client.example");
        EXPECT_GE(e.ut_tv.tv_sec, before);
        EXPECT_LE(e.ut_tv.tv_sec, after);
    }

    // util-linux reads the history file the same way.
    if (access("/usr/bin/utmpdump", X_OK) == 0) {
        FILE* p = popen(("/usr/bin/utmpdump " + wtmp + " 2>/dev/null").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[1024] = {};
        std::string dump;
        while (fgets(line, sizeof(line), p) != nullptr) dump += line;
        pclose(p);
        EXPECT_NE(dump.find("[7] [04242] [s/12] [daemon  ] [pts/12      ] [client.example"),
                  std::string::npos)
            << dump;
    }

    // The file was empty and uid 1 is the second slot, so one write there makes it two records
    // long; the gap in front reads as zeros.
    EXPECT_EQ(read_file(lastlog).size(), 2 * sizeof(struct lastlog));
    struct lastlog ll = read_lastlog(lastlog, USER_UID);
    EXPECT_GE(ll.ll_time, before);
    EXPECT_LE(ll.ll_time, after);
    EXPECT_EQ(field(ll.ll_line, sizeof(ll.ll_line)), "pts/12");
    EXPECT_EQ(field(ll.ll_host, sizeof(ll.ll_host)), "client.example");
    struct lastlog root_slot = read_lastlog(lastlog, 0);
    EXPECT_EQ(root_slot.ll_time, 0);
}

TEST_F(LoginRecTest, ALogoutMarksTheEntryDeadAndLeavesLastlogAlone) {
    login(4242, "/dev/pts/12", "client.example");
    std::string lastlog_before = read_file(lastlog);
    record_logout(4242, "/dev/pts/12", USER);

    auto current = read_entries(utmp);
    ASSERT_EQ(current.size(), 1u) << "the logout replaces the login's entry";
    EXPECT_EQ(current[0].ut_type, DEAD_PROCESS);
    EXPECT_EQ(std::string(current[0].ut_id, 4), "s/12");
    EXPECT_EQ(field(current[0].ut_host, sizeof(current[0].ut_host)), "");

    // wtmp is a history that grows by one record per event, so the login stays first and the
    // logout comes second, while utmp holds the one current entry for the terminal.
    auto history = read_entries(wtmp);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].ut_type, DEAD_PROCESS);
    EXPECT_EQ(history[1].ut_pid, 4242);
    EXPECT_EQ(field(history[1].ut_line, sizeof(history[1].ut_line)), "pts/12");
    EXPECT_EQ(field(history[1].ut_host, sizeof(history[1].ut_host)), "");
    EXPECT_EQ(read_file(lastlog), lastlog_before);
}

TEST_F(LoginRecTest, TheTtyNameGivesTheLineAndTheId) {
    const std::string long59 = std::string(55, 'x') + "wxyz";  // "/dev/" + it needs 65 bytes
    const std::string long58 = std::string(54, 'x') + "wxyz";  // "/dev/" + it just fits in 64
    struct Case {
        std::string tty;
        std::string line;  // ut_line
        std::string id;    // ut_id, 4 bytes
    };
    // The two long names show that line and id are cut separately: ut_line keeps the first 31
    // characters, leaving room for a NUL in 32, while the id still comes from the end of the full
    // name, "wxyz".
    const Case cases[] = {
        {"/dev/pts/12", "pts/12", "s/12"},      {"pts/3", "pts/3", "ts/3"},
        {"/dev/tty1", "tty1", "tty1"},          {"/dev/pts/0", "pts/0", "ts/0"},
        {long58, long58.substr(0, 31), "wxyz"}, {long59, long59.substr(0, 31), "wxyz"},
    };
    pid_t pid = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tty);
        record_logout(pid++, c.tty.c_str(), USER);
        auto history = read_entries(wtmp);
        ASSERT_FALSE(history.empty());
        const auto& e = history.back();
        EXPECT_EQ(field(e.ut_line, sizeof(e.ut_line)), c.line);
        EXPECT_EQ(std::string(e.ut_id, 4), c.id);
    }
}

TEST_F(LoginRecTest, ALastlogDirectoryHoldsOneFilePerUser) {
    ASSERT_EQ(unlink(lastlog.c_str()), 0);
    ASSERT_EQ(mkdir(lastlog.c_str(), 0755), 0);
    login(4242, "/dev/pts/5", "client.example");
    std::string per_user = lastlog + "/" + USER;
    EXPECT_EQ(read_file(per_user).size(), sizeof(struct lastlog));
    // A per-user file has one record at offset 0 whatever the uid, hence slot 0 for a user whose
    // uid is 1.
    struct lastlog ll = read_lastlog(per_user, 0);
    EXPECT_EQ(field(ll.ll_line, sizeof(ll.ll_line)), "pts/5");

    login(4243, "/dev/pts/6", "second.example");
    EXPECT_NE(loginmsg_text().find("from client.example\r\n"), std::string::npos) << loginmsg_text();
}

TEST_F(LoginRecTest, TheSecondLoginShowsTheFirstOnesTimeAndHost) {
    login(4242, "/dev/pts/12", "client.example");
    EXPECT_EQ(loginmsg_text(), "") << "no earlier login";

    struct lastlog first = read_lastlog(lastlog, USER_UID);
    time_t t = first.ll_time;
    std::string when = ctime(&t);
    when.erase(when.find('\n'));

    login(4243, "/dev/pts/13", "other.example");
    EXPECT_EQ(loginmsg_text(), "Last login: " + when + " from client.example\r\n");

    char host[256];
    EXPECT_EQ(get_last_login_time(USER_UID, USER, host, sizeof(host)),
              read_lastlog(lastlog, USER_UID).ll_time);
    EXPECT_STREQ(host, "other.example");
}

TEST_F(LoginRecTest, TheMessageFollowsHostAndSetting) {
    struct Case {
        const char* name;
        int print_last_log;
        std::string first_host;
        std::string want_suffix;  // after the time; empty: no message at all
    };
    // ll_host has 256 bytes, so of 300 characters 255 are kept and the last byte is left for the
    // NUL.
    const std::string long_host(300, 'h');
    const Case cases[] = {
        {"no host", 1, "", "\r\n"},
        {"host", 1, "a.example", " from a.example\r\n"},
        {"host of 300 characters keeps 255", 1, long_host, " from " + long_host.substr(0, 255) + "\r\n"},
        {"PrintLastLog no", 0, "a.example", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying the file makes the first login of each case the user's first, so the second can
        // report nothing but that one.
        ASSERT_EQ(truncate(lastlog.c_str(), 0), 0);
        options.print_last_log = c.print_last_log;
        login(1, "/dev/pts/1", c.first_host.c_str());
        buffer_clear(&loginmsg);
        login(2, "/dev/pts/2", "next.example");
        std::string msg = loginmsg_text();
        if (c.want_suffix.empty()) {
            EXPECT_EQ(msg, "");
            continue;
        }
        ASSERT_EQ(msg.rfind("Last login: ", 0), 0u) << msg;
        ASSERT_GE(msg.size(), c.want_suffix.size());
        EXPECT_EQ(msg.substr(msg.size() - c.want_suffix.size()), c.want_suffix);
        buffer_clear(&loginmsg);
    }
}

TEST_F(LoginRecTest, AShortOrMissingLastlogRecordMeansNoEarlierLogin) {
    char host[256];
    // The file ends before the user's slot.
    EXPECT_EQ(get_last_login_time(USER_UID, USER, host, sizeof(host)), 0);
    EXPECT_STREQ(host, "");

    // A record cut short is an error, not a login.
    ASSERT_EQ(truncate(lastlog.c_str(), sizeof(struct lastlog) + 10), 0);
    logs.clear();
    EXPECT_EQ(get_last_login_time(USER_UID, USER, host, sizeof(host)), 0);
    bool reported = false;
    // The file has 302 bytes: slot 0 takes 292, so a read of slot 1 finds 10 bytes where a whole
    // record needs 292.
    for (const auto& l : logs) reported |= l.find("Expecting 292, got 10") != std::string::npos;
    EXPECT_TRUE(reported);

    // No lastlog at all.
    ASSERT_EQ(unlink(lastlog.c_str()), 0);
    EXPECT_EQ(get_last_login_time(USER_UID, USER, host, sizeof(host)), 0);
}

TEST_F(LoginRecTest, UtmpOnlyEntriesSkipLastlog) {
    struct sockaddr_in sin = peer_address();
    record_utmp_only(777, "/dev/pts/7", USER, "client.example", reinterpret_cast<struct sockaddr*>(&sin),
                     sizeof(sin));
    EXPECT_EQ(read_entries(utmp).size(), 1u);
    ASSERT_EQ(read_entries(wtmp).size(), 1u);
    EXPECT_EQ(read_entries(wtmp)[0].ut_type, USER_PROCESS);
    EXPECT_EQ(read_file(lastlog).size(), 0u);
}

// Child of a death test: with a non-root effective uid.
[[noreturn]] void write_as_nobody(const std::string& dir, const std::string& utmp, const std::string& wtmp) {
    // mkdtemp makes the directory for its owner alone, and SetUp's files are writable by root.
    // Both are opened up so that empty files prove the uid test in the code, not a failed open.
    chmod(dir.c_str(), 0755);
    for (const auto& p : {utmp, wtmp}) chmod(p.c_str(), 0666);
    // The exit code names the step: 3 the uid did not change, 1 a login or logout record was
    // written, 2 the utmp-only entry is not in wtmp, 0 all as expected.
    if (seteuid(65534) != 0) _exit(3);
    struct sockaddr_in sin = peer_address();
    record_login(1, "/dev/pts/1", USER, USER_UID, "h", reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin));
    record_logout(1, "/dev/pts/1", USER);
    if (!read_entries(utmp).empty() || !read_entries(wtmp).empty()) _exit(1);
    // The entries before the login program are written without that test.
    record_utmp_only(2, "/dev/pts/2", USER, "h", reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin));
    if (read_entries(wtmp).size() != 1) _exit(2);
    _exit(0);
}

TEST_F(LoginRecTest, OnlyRootWritesLoginAndLogoutRecords) {
    // collect prints just fatal messages on stderr, and this message is not fatal, as the child
    // goes on to its own _exit(0). The default handler is put back for it to show.
    set_log_handler(nullptr, nullptr);
    EXPECT_EXIT(write_as_nobody(dir, utmp, wtmp), ::testing::ExitedWithCode(0),
                "Attempt to write login records by non-root user \\(aborting\\)");
}

TEST_F(LoginRecTest, AnUnknownUserIsFatal) {
    // Here collect stays in place, as it puts the fatal line on stderr, where the pattern is
    // looked for.
    EXPECT_EXIT(record_logout(1, "/dev/pts/1", "velk-no-such-user"), ::testing::ExitedWithCode(255),
                "login_init_entry: Cannot find user \"velk-no-such-user\"");
}

}  // namespace
}  // namespace velk
