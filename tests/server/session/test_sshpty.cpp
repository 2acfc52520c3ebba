// Pseudo-terminal primitives: the pair, ownership and modes (also on a
// read-only file system and without a tty group), release, window sizes and
// the controlling terminal.
#include "server/session/sshpty.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/log.h"

namespace velk {
namespace {

// The severity is kept beside the text because the tests check both, and a level of
// SYSLOG_LEVEL_DEBUG1 or higher counts as a debug line.
struct LogLine {
    LogLevel level;
    std::string text;
};

// The ctx pointer is the vector handed to set_log_handler, so that vector has to stay alive while
// messages can still arrive. A fatal message is also printed, because the process ends before
// anyone can look into the vector and EXPECT_EXIT matches only stderr.
void collect(LogLevel level, const char* msg, void* ctx) {
    static_cast<std::vector<LogLine>*>(ctx)->push_back({level, msg});
    if (level == SYSLOG_LEVEL_FATAL) fprintf(stderr, "%s\n", msg);
}

bool logged(const std::vector<LogLine>& logs, const char* needle) {
    for (const auto& l : logs)
        if (l.text.find(needle) != std::string::npos) return true;
    return false;
}

void capture_logs(std::vector<LogLine>* logs) {
    // The most verbose level is set so that debug lines reach the handler too; the read-only cases
    // depend on seeing them.
    log_init("test", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_AUTH, 1);
    set_log_handler(collect, logs);
}

// An account that exists only as a record: root may give files to any uid.
struct passwd test_account(uid_t uid, gid_t gid) {
    // Zeroing first leaves the fields that are not set below as null or 0 instead of stack
    // garbage. The strings are literals behind a const_cast, so nobody may write through them.
    struct passwd pw = {};
    pw.pw_name = const_cast<char*>("ptyuser");
    pw.pw_uid = uid;
    pw.pw_gid = gid;
    pw.pw_dir = const_cast<char*>("/nonexistent");
    pw.pw_shell = const_cast<char*>("/bin/sh");
    return pw;
}

// The ids differ from root's 0 and from each other, so a check can tell which owner a file ended
// up with.
constexpr uid_t USER_UID = 61001;
constexpr gid_t USER_GID = 61001;
constexpr uid_t OTHER_UID = 61002;

// A missing group is reported as the gid_t value -1, which a caller must rule out before
// comparing, since chown reads -1 as "leave the group alone".
gid_t tty_gid() {
    struct group* g = getgrnam("tty");
    return g != nullptr ? g->gr_gid : static_cast<gid_t>(-1);
}

// In a death-test child: mounts become private to this process.
void private_mounts() {
    // A new mount namespace alone is not enough: if the tree is marked shared, mounts made here
    // would still propagate out. Making everything below the root private stops that. Status 3
    // keeps this failure apart from a failed check, which exits with 1.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        perror("private mounts");
        _exit(3);
    }
}

// Fails the child with a message on stderr.
void require(bool ok, const char* what) {
    if (!ok) {
        // Status 1 is neither 0 nor 255, so a failed check fails the death test whether the row
        // expected a return or a fatal exit. Using _exit skips the exit handlers and destructors
        // copied from the parent.
        fprintf(stderr, "check failed: %s\n", what);
        _exit(1);
    }
}

class PtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Changing owners and mounting need root. A skip in SetUp keeps the test body from
        // running, while TearDown still runs.
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
    }
    void TearDown() override {
        set_log_handler(nullptr, nullptr);
    }
};

TEST_F(PtyTest, AllocateOpensAConnectedPairAndNamesTheSlave) {
    int master = -1, slave = -1;
    char name[64];
    ASSERT_EQ(pty_allocate(&master, &slave, name, sizeof(name)), 1);
    EXPECT_EQ(strncmp(name, "/dev/pts/", 9), 0) << name;
    EXPECT_STREQ(name, ttyname(slave));

    struct termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    // In the default line mode the read below would wait for a newline that never comes. Raw mode
    // hands over the 4 bytes as they are.
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    ASSERT_EQ(write(master, "ping", 4), 4);
    // The zero fill supplies the terminator for the string comparison, as only 4 of the 8 bytes
    // are read.
    char buf[8] = {};
    ASSERT_EQ(read(slave, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "ping");
    close(master);
    close(slave);

    // A short buffer keeps the beginning of the path.
    char small[6];
    // Six bytes leave room for five characters and the terminating NUL, hence "/dev/".
    ASSERT_EQ(pty_allocate(&master, &slave, small, sizeof(small)), 1);
    EXPECT_STREQ(small, "/dev/");
    close(master);
    close(slave);
}

TEST_F(PtyTest, SetownerGivesTheSlaveToTheUserWithTheTtyGroup) {
    ASSERT_NE(tty_gid(), static_cast<gid_t>(-1)) << "the system has a tty group";
    int master, slave;
    char name[64];
    ASSERT_EQ(pty_allocate(&master, &slave, name, sizeof(name)), 1);
    struct passwd pw = test_account(USER_UID, USER_GID);
    pty_setowner(&pw, name);

    struct stat st;
    ASSERT_EQ(stat(name, &st), 0);
    EXPECT_EQ(st.st_uid, USER_UID);
    EXPECT_EQ(st.st_gid, tty_gid());
    // The mask removes the file type bits from st_mode. What remains is read and write for the
    // user, write for the group and nothing for others.
    EXPECT_EQ(st.st_mode & 07777, 0620u);
    close(master);
    close(slave);
}

// Child of a death test: /etc/group without a tty group.
[[noreturn]] void setowner_without_tty_group() {
    // mkdtemp writes the final name over the X's, so the template must be a writable array and not
    // a literal.
    char dir[] = "/tmp/velk-pty-XXXXXX";
    require(mkdtemp(dir) != nullptr, "mkdtemp");
    std::string group = std::string(dir) + "/group";
    FILE* f = fopen(group.c_str(), "w");
    require(f != nullptr, "group file");
    fprintf(f, "root:x:0:\nptyuser:x:%u:\n", static_cast<unsigned>(USER_GID));
    fclose(f);
    // This has to come before the bind mount, or the replaced group file could become visible
    // outside this process.
    private_mounts();
    require(mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0, "bind /etc/group");
    // The bind mount keeps the file's contents reachable after its name is gone. Cleaning up here
    // matters because the function leaves through _exit.
    unlink(group.c_str());
    rmdir(dir);
    // Confirms that the lookup really no longer finds the group; otherwise the checks below would
    // test the ordinary case.
    require(getgrnam("tty") == nullptr, "tty group hidden");

    int master, slave;
    char name[64];
    require(pty_allocate(&master, &slave, name, sizeof(name)) == 1, "allocate");
    struct passwd pw = test_account(USER_UID, USER_GID);
    pty_setowner(&pw, name);
    struct stat st;
    require(stat(name, &st) == 0, "stat");
    require(st.st_uid == USER_UID && st.st_gid == USER_GID, "owner is the user and the user's group");
    // With the user's own group on the device there is no reason for group write, so the mode is
    // 0600 where the tty group would have had 0620.
    require((st.st_mode & 07777) == 0600, "mode 0600");
    _exit(0);
}

TEST_F(PtyTest, WithoutATtyGroupTheSlaveIsClosedToEveryoneButTheUser) {
    // The empty pattern matches any stderr output, so the exit status alone decides.
    EXPECT_EXIT(setowner_without_tty_group(), ::testing::ExitedWithCode(0), "");
}

// Device stand-ins on a file system that can be made read-only: what
// pty_setowner tries and tolerates is seen in its log lines and its exit.
struct ReadOnlyCase {
    const char* name;
    uid_t uid;
    bool tty_group;  // the file's group is tty (else the user's group)
    mode_t mode;
    // The status and the two debug fields go together: for a fatal row the log checks in the child
    // are never reached, so its debug fields stay null.
    int status;               // 0 returns; 255 fatal
    const char* chown_debug;  // expected debug line, null: none
    const char* chmod_debug;
};

// Owner and mode are judged separately. A device of root's with 0620 and the tty group needs only
// a chown, so only "chown(" is logged; with 0600 and the wrong group both calls are tried and both
// lines appear. A foreign owner that is not root, or read permission for others as in 0644, ends
// the process.
const ReadOnlyCase read_only_cases[] = {
    {"already the user's with 0620: untouched", USER_UID, true, 0620, 0, nullptr, nullptr},
    {"root's: stays root's with a debug line", 0, true, 0620, 0, "chown(", nullptr},
    {"root's with 0600 in the wrong group: both tolerated", 0, false, 0600, 0, "chown(", "chmod("},
    {"a third user's: fatal", OTHER_UID, true, 0620, 255, nullptr, nullptr},
    {"the user's but readable by others: fatal", USER_UID, true, 0644, 255, nullptr, nullptr},
    {"the user's with 0600: chmod tolerated", USER_UID, true, 0600, 0, nullptr, "chmod("},
};

// Child of a death test: one row on a read-only tmpfs of its own.
[[noreturn]] void setowner_read_only(const ReadOnlyCase& c) {
    private_mounts();
    char dir[] = "/tmp/velk-ro-XXXXXX";
    require(mkdtemp(dir) != nullptr, "mkdtemp");
    // A file system of its own can be remounted read-only without touching anything else under
    // /tmp.
    require(mount("none", dir, "tmpfs", 0, "mode=0755") == 0, "tmpfs");
    std::string dev = std::string(dir) + "/pts0";
    int fd = open(dev.c_str(), O_CREAT | O_WRONLY, 0600);
    require(fd >= 0, "create");
    close(fd);
    // Owner and mode must be set while the file system is still writable, since after the remount
    // even root gets an error from chown and chmod.
    require(chown(dev.c_str(), c.uid, c.tty_group ? tty_gid() : USER_GID) == 0, "chown");
    require(chmod(dev.c_str(), c.mode) == 0, "chmod");
    require(mount(nullptr, dir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0, "remount ro");

    std::vector<LogLine> logs;
    capture_logs(&logs);
    struct passwd pw = test_account(USER_UID, USER_GID);
    // For the rows with status 255 this call does not return. The process exits inside it, and the
    // message reaches stderr through collect.
    pty_setowner(&pw, dev.c_str());
    set_log_handler(nullptr, nullptr);

    // The comparison works both ways: an expected line must be present, and a null in the table
    // means the line must be absent.
    require(logged(logs, "chown(") == (c.chown_debug != nullptr), "chown debug line");
    require(logged(logs, "chmod(") == (c.chmod_debug != nullptr), "chmod debug line");
    // Higher level values are more verbose, so this lets debug lines through and rejects warnings
    // and errors.
    for (const auto& l : logs) require(l.level >= SYSLOG_LEVEL_DEBUG1, "only debug lines");
    struct stat st;
    require(stat(dev.c_str(), &st) == 0 && st.st_uid == c.uid && (st.st_mode & 07777) == c.mode, "unchanged");
    _exit(0);
}

TEST_F(PtyTest, OnAReadOnlyFileSystemOnlyAlreadySafeDevicesAreAccepted) {
    for (const auto& c : read_only_cases) {
        SCOPED_TRACE(c.name);
        // Each row runs in a forked child, so its mounts and a fatal exit cannot disturb the next
        // row. Fatal rows must also show the system's text for EROFS.
        EXPECT_EXIT(setowner_read_only(c), ::testing::ExitedWithCode(c.status),
                    c.status == 0 ? "" : "failed: Read-only file system");
    }
}

TEST_F(PtyTest, ReleaseGivesTheTerminalToRootWithoutOpeningItToOthers) {
    int master, slave;
    char name[64];
    ASSERT_EQ(pty_allocate(&master, &slave, name, sizeof(name)), 1);
    struct passwd pw = test_account(USER_UID, USER_GID);
    // The device goes to the user first, so that the release has an owner, a group and a mode to
    // undo.
    pty_setowner(&pw, name);

    std::vector<LogLine> logs;
    // Capturing starts after pty_setowner, so the log holds only what the release itself says.
    capture_logs(&logs);
    pty_release(name);
    struct stat st;
    ASSERT_EQ(stat(name, &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(logs.empty());

    close(master);
    close(slave);

    // On devpts the node goes with the pair: releasing it then is quiet. The
    // closed pair's own name may already belong to another program's new
    // pair, which must not be touched, so a name that cannot exist stands in.
    char dir[] = "/tmp/velk-pty-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string gone = std::string(dir) + "/pts-gone";
    pty_release(gone.c_str());
    rmdir(dir);
    // The message is built only when the check fails, so front() is not called on an empty vector.
    EXPECT_TRUE(logs.empty()) << logs.front().text;
}

TEST_F(PtyTest, WindowSizeKeepsTheLow16BitsOfEachValue) {
    struct Case {
        uint32_t row, col, xpixel, ypixel;
        unsigned short want_row, want_col, want_x, want_y;
    };
    // Values above 65535 wrap: 70000 - 65536 = 4464, 0x10019 keeps 0x19 = 25, and 0x1ffff keeps
    // 0xffff.
    const Case cases[] = {
        {24, 80, 640, 480, 24, 80, 640, 480},
        {50, 70000, 0, 0, 50, 4464, 0, 0},
        {0x10019, 0xffff, 0x1ffff, 1, 25, 0xffff, 0xffff, 1},
    };
    int master, slave;
    char name[64];
    ASSERT_EQ(pty_allocate(&master, &slave, name, sizeof(name)), 1);
    for (const auto& c : cases) {
        pty_change_window_size(master, c.row, c.col, c.xpixel, c.ypixel);
        struct winsize w = {};
        // The size is set through the master and read through the slave, which works because both
        // ends share one window size.
        ASSERT_EQ(ioctl(slave, TIOCGWINSZ, &w), 0);
        EXPECT_EQ(w.ws_row, c.want_row);
        EXPECT_EQ(w.ws_col, c.want_col);
        EXPECT_EQ(w.ws_xpixel, c.want_x);
        EXPECT_EQ(w.ws_ypixel, c.want_y);
    }
    pty_change_window_size(-1, 1, 2, 3, 4);  // no pty: nothing happens
    close(master);
    close(slave);
}

// Child of a death test.
[[noreturn]] void become_controlling_tty() {
    // This needs a process of its own, since starting a new session and taking a controlling
    // terminal cannot simply be undone in the test runner.
    int master, slave;
    char name[64];
    require(pty_allocate(&master, &slave, name, sizeof(name)) == 1, "allocate");
    std::vector<LogLine> logs;
    capture_logs(&logs);
    pty_make_controlling_tty(&slave, name);
    set_log_handler(nullptr, nullptr);
    // The log text itself is passed as the failure message, so an unexpected warning shows up on
    // the child's stderr.
    for (const auto& l : logs) require(l.level >= SYSLOG_LEVEL_DEBUG1, l.text.c_str());

    // A session's id is the process id of its leader, so equality holds only for a process that
    // started its own session.
    require(getsid(0) == getpid(), "session leader");
    require(tcgetsid(slave) == getpid(), "the slave belongs to this session");
    // Opening /dev/tty fails in a process without a controlling terminal, so success shows that
    // there is one.
    int tty = open("/dev/tty", O_RDWR);
    require(tty >= 0, "/dev/tty opens");
    require(write(tty, "x", 1) == 1, "write to /dev/tty");
    char c = 0;
    // Reading the byte from the master shows that /dev/tty leads to this very pair and not to a
    // terminal inherited from the test runner.
    require(read(master, &c, 1) == 1 && c == 'x', "/dev/tty is the slave");
    _exit(0);
}

TEST_F(PtyTest, TheSlaveBecomesTheControllingTerminalOfANewSession) {
    EXPECT_EXIT(become_controlling_tty(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velk
