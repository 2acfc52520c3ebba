/*
 * Checks operating-system helpers against the running kernel and C library: peer credentials,
 * signal handlers, terminals, shared memory, password hashes, detaching and group lists. Work that
 * would change the test process itself, such as switching ids, detaching or mounting, runs in
 * forked children. These report by exit status, pipe or shared memory, and wait_status() and
 * read_all() collect the results. TempDir and SavedAction undo their changes at the end of a
 * scope, also when an assertion returns early. Tests that need root skip themselves without it.
 */
#include "support/port.h"

#include <gtest/gtest.h>

#include <crypt.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <shadow.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/xmalloc.h"

namespace velk {
namespace {

constexpr uid_t NOBODY_UID = 65534;
constexpr gid_t NOGROUP_GID = 65534;

// Reads everything from fd until end of file.
std::string read_all(int fd) {
    // Returns once the last copy of the pipe's write end is closed, so a caller must close its own
    // copy first or wait forever. An error other than EINTR ends the loop like end of file and
    // keeps what was read so far.
    std::string out;
    char buf[512];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Folds both ways of ending into one number: an exit code is returned as it is, a signal as 128
// plus its number, so a child killed by signal 9 gives 137 and cannot pass for a plain exit 0.
int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A temporary directory removed (with what it holds) at the end of a test.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/velk-port-XXXXXX";
        // On failure path_ stays empty. Tests check for that before using the directory, and the
        // destructor then has nothing to remove.
        if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        if (path_.empty()) return;
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    const std::string& path() const {
        return path_;
    }

private:
    std::string path_;
};

// ---------------------------------------------------------------- getpeereid

TEST(Getpeereid, SocketpairGivesOwnEffectiveIds) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    uid_t uid = 12345;
    gid_t gid = 12345;
    EXPECT_EQ(getpeereid(sv[0], &uid, &gid), 0);
    EXPECT_EQ(uid, geteuid());
    EXPECT_EQ(gid, getegid());
    close(sv[0]);
    close(sv[1]);
}

TEST(Getpeereid, FailsWithoutALocalPeer) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    int unconnected = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(unconnected, 0);

    const struct {
        const char* what;
        int fd;
    } cases[] = {{"pipe", pipefd[0]}, {"unconnected socket", unconnected}, {"closed descriptor", 1000}};
    // The outputs start at 777 so that a failing call that still writes uid is noticed, and errno
    // starts at 0 to show that the call set it.
    for (const auto& c : cases) {
        uid_t uid = 777;
        gid_t gid = 777;
        errno = 0;
        EXPECT_EQ(getpeereid(c.fd, &uid, &gid), -1) << c.what;
        EXPECT_NE(errno, 0) << c.what;
        EXPECT_EQ(uid, 777u) << c.what;
    }
    close(pipefd[0]);
    close(pipefd[1]);
    close(unconnected);
}

// Returns a connected descriptor that the caller owns, or -1. The child below leaves its
// connections open until it exits; they stay queued on the listener even after that.
int connect_unix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sun), sizeof(sun)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The child connects three times: with effective ids nobody/nogroup (real and
// saved still root), again after switching back to root, and after dropping
// all ids to nobody. Each connection must report the ids of its connect,
// whatever the child did afterwards.
TEST(Getpeereid, CredentialsAreFixedAtConnectTime) {
    if (geteuid() != 0) GTEST_SKIP() << "switching uid needs root";
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // mkdtemp() makes the directory accessible to its owner alone. The child connects as nobody,
    // which needs search permission here and write permission on the socket, set further down.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string path = dir.path() + "/sock";

    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr*>(&sun), sizeof(sun)), 0);
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    // The backlog has to hold the child's three connections, since the parent accepts none of them
    // until the child has exited.
    ASSERT_EQ(listen(listener, 8), 0);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The order matters in both directions. The group changes while the effective uid is still
        // root, as nobody may not change it; on the way back the uid must return to root first.
        // The child leaves through _exit(), which skips destructors, so it does not delete the
        // TempDir its parent still uses.
        if (setresgid(-1, NOGROUP_GID, -1) != 0 || setresuid(-1, NOBODY_UID, -1) != 0) _exit(2);
        if (connect_unix(path) < 0) _exit(3);
        if (setresuid(-1, 0, -1) != 0 || setresgid(-1, 0, -1) != 0) _exit(4);
        if (connect_unix(path) < 0) _exit(5);
        if (setresgid(NOGROUP_GID, NOGROUP_GID, NOGROUP_GID) != 0 ||
            setresuid(NOBODY_UID, NOBODY_UID, NOBODY_UID) != 0)
            _exit(6);
        if (connect_unix(path) < 0) _exit(7);
        _exit(0);
    }
    // By now the child has gone through its id changes and ended, so ids looked up late could not
    // give three differing answers. The accepts below return the connections in the order they
    // were made.
    ASSERT_EQ(wait_status(pid), 0) << "child failed a step";

    const struct {
        const char* when;
        uid_t uid;
        gid_t gid;
    } expected[] = {
        {"effective nobody", NOBODY_UID, NOGROUP_GID},
        {"back to root", 0, 0},
        {"dropped to nobody", NOBODY_UID, NOGROUP_GID},
    };
    for (const auto& e : expected) {
        int conn = accept(listener, nullptr, nullptr);
        ASSERT_GE(conn, 0) << e.when;
        uid_t uid = 12345;
        gid_t gid = 12345;
        EXPECT_EQ(getpeereid(conn, &uid, &gid), 0) << e.when;
        EXPECT_EQ(uid, e.uid) << e.when;
        EXPECT_EQ(gid, e.gid) << e.when;
        close(conn);
    }
    close(listener);
}

// ---------------------------------------------------------- velk_get_progname

TEST(VelkGetProgname, LastPathComponentAsACopy) {
    const struct {
        const char* argv0;
        const char* name;
    } cases[] = {
        {"/usr/local/sbin/velkd", "velkd"},
        {"velkd", "velkd"},
        {"./bin/velk-agent", "velk-agent"},
        {"/velk", "velk"},
        {"dir/", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        char* name = velk_get_progname(c.argv0);
        EXPECT_STREQ(name, c.name) << c.argv0;
        EXPECT_NE(static_cast<const char*>(name), c.argv0) << "must be a copy";
        xfree(name);
    }
    EXPECT_STREQ(velk_get_progname(nullptr), "unknown");
}

// ------------------------------------------------------------------- mysignal

volatile sig_atomic_t signal_hits = 0;
// Write end of the pipe the test reads from, or -1 for none. A signal handler gets no context
// argument, so this and signal_hits are globals, set before the handler is installed.
int wake_fd = -1;

// The timer ticks every 10 ms, so the 50th hit comes after about half a second. A restarted read
// then returns 1 byte and fails the test's check for -1, where it would otherwise hang. write()
// may be called from a signal handler.
void count_hit(int) {
    signal_hits = signal_hits + 1;
    // With restarting the read would wait forever; this ends it with data.
    if (signal_hits == 50 && wake_fd >= 0 && write(wake_fd, "w", 1) < 0) {
    }
}

void handler_a(int) {}
void handler_b(int) {}

// Saves one signal's complete action and puts it back at the end of a test.
class SavedAction {
public:
    // A null new action makes sigaction() read without changing anything. Create the object before
    // the test installs its own action, or that one is what gets restored.
    explicit SavedAction(int sig) : sig_(sig) {
        sigaction(sig_, nullptr, &saved_);
    }
    ~SavedAction() {
        sigaction(sig_, &saved_, nullptr);
    }

private:
    int sig_;
    struct sigaction saved_ = {};
};

TEST(Mysignal, InterruptedReadIsNotRestarted) {
    SavedAction saved(SIGALRM);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    wake_fd = p[1];
    signal_hits = 0;
    ASSERT_NE(mysignal(SIGALRM, count_hit), SIG_ERR);

    // The timer repeats because one tick could arrive before read() has started and be used up,
    // leaving the read blocked. With an interval, a later tick interrupts it.
    struct itimerval tick = {{0, 10000}, {0, 10000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &tick, nullptr), 0);
    char c;
    ssize_t n = read(p[0], &c, 1);
    int read_errno = errno;
    struct itimerval off = {};
    // The timer stops before wake_fd is cleared and the pipe closed, so no tick can write to a
    // closed descriptor. errno was saved above because this call may change it.
    setitimer(ITIMER_REAL, &off, nullptr);
    wake_fd = -1;

    EXPECT_EQ(n, -1);
    EXPECT_EQ(read_errno, EINTR);
    close(p[0]);
    close(p[1]);
}

TEST(Mysignal, InstallsPlainHandlerAndReturnsPrevious) {
    SavedAction saved(SIGUSR1);
    // The old action has flags and a mask that mysignal() must not carry over. Replacing just the
    // handler in the existing action would leave SA_RESTART, SA_NODEFER and SIGUSR2 behind, which
    // the checks on now would catch.
    struct sigaction restarting = {};
    restarting.sa_handler = handler_a;
    restarting.sa_flags = SA_RESTART | SA_NODEFER;
    sigaddset(&restarting.sa_mask, SIGUSR2);
    ASSERT_EQ(sigaction(SIGUSR1, &restarting, nullptr), 0);

    EXPECT_EQ(mysignal(SIGUSR1, handler_b), handler_a);
    struct sigaction now = {};
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, handler_b);
    EXPECT_EQ(now.sa_flags & (SA_RESTART | SA_NODEFER | SA_SIGINFO | SA_RESETHAND), 0);
    EXPECT_TRUE(sigisemptyset(&now.sa_mask));

    EXPECT_EQ(mysignal(SIGUSR1, handler_b), handler_b) << "installing the same handler again";
    EXPECT_EQ(mysignal(SIGUSR1, SIG_IGN), handler_b);
    EXPECT_EQ(mysignal(SIGUSR1, SIG_DFL), SIG_IGN);
}

// Numbers outside the valid range are refused by sigaction(), and so are SIGKILL and SIGSTOP,
// whose actions cannot be changed.
TEST(Mysignal, FailingSigactionGivesSigErr) {
    const struct {
        int sig;
        const char* what;
    } cases[] = {
        {0, "signal 0"}, {_NSIG + 10, "beyond the last signal"}, {SIGKILL, "SIGKILL"}, {SIGSTOP, "SIGSTOP"}};
    for (const auto& c : cases) EXPECT_EQ(mysignal(c.sig, handler_a), SIG_ERR) << c.what;
}

// -------------------------------------------------------------------- openpty

void info_handler(int, siginfo_t*, void*) {}

TEST(Openpty, PairCarriesDataAndSigchldActionIsKept) {
    SavedAction saved(SIGCHLD);
    // Handler, flags and mask all differ from the defaults, so a SIGCHLD action that is changed
    // during openpty() and put back incompletely is noticed.
    struct sigaction before = {};
    before.sa_sigaction = info_handler;
    before.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaddset(&before.sa_mask, SIGUSR2);
    ASSERT_EQ(sigaction(SIGCHLD, &before, nullptr), 0);

    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);

    struct sigaction after = {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &after), 0);
    EXPECT_EQ(after.sa_sigaction, info_handler);
    EXPECT_EQ(after.sa_flags & (SA_SIGINFO | SA_RESTART), SA_SIGINFO | SA_RESTART);
    EXPECT_EQ(sigismember(&after.sa_mask, SIGUSR2), 1);

    const char* name = ttyname(slave);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(strncmp(name, "/dev/pts/", 9), 0) << name;
    EXPECT_TRUE(isatty(master));

    // A new terminal works line by line, so the newline is what lets the read on the slave return.
    // buf has zeros after the six bytes, which ends the string.
    ASSERT_EQ(write(master, "hello\n", 6), 6);
    char buf[16] = {};
    EXPECT_EQ(read(slave, buf, sizeof(buf)), 6);
    EXPECT_STREQ(buf, "hello\n");
    close(slave);
    close(master);
}

// ---------------------------------------------------------------------- xmmap

TEST(Xmmap, MemoryIsSharedWithChildren) {
    // 12305 bytes, not a whole number of pages: the last byte lies 17 bytes into a fourth page, so
    // the checks on area[size - 1] cover the tail as well.
    const size_t size = 3 * 4096 + 17;
    auto* area = static_cast<unsigned char*>(xmmap(size));
    ASSERT_NE(static_cast<void*>(area), MAP_FAILED);
    memset(area, 0xa5, size);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        bool saw_parent = area[0] == 0xa5 && area[size - 1] == 0xa5;
        // 11 bytes are the ten characters and the terminating NUL that the parent's string
        // comparison relies on.
        memcpy(area, "from child", 11);
        area[size - 1] = 0x5a;
        _exit(saw_parent ? 0 : 1);
    }
    EXPECT_EQ(wait_status(pid), 0) << "child did not see the parent's bytes";
    EXPECT_STREQ(reinterpret_cast<char*>(area), "from child");
    EXPECT_EQ(area[size - 1], 0x5a);
    munmap(area, size);
}

// glob() returns an error when nothing matches, which counts as 0. Files left by other processes
// are counted too, hence the comparison of two counts in the test below.
size_t leftover_mm_files() {
    glob_t g = {};
    size_t n = glob("/run/velkd.mm.*", 0, nullptr, &g) == 0 ? g.gl_pathc : 0;
    globfree(&g);
    return n;
}

// A size no anonymous mapping can have takes the file fallback, whose file
// cannot be extended to it either: the process ends, leaving no file behind.
TEST(XmmapDeathTest, FileFallbackFailureIsFatal) {
    size_t before = leftover_mm_files();
    // With /run writable the file is made and ftruncate() fails: SIZE_MAX becomes -1 as a signed
    // length, which is invalid. Otherwise mkstemp() already fails, for a reason that varies, so
    // the pattern ends after the colon. It is a regular expression, hence the escaped dots and
    // parentheses.
    const char* expect = access("/run", W_OK) == 0 ? "xmmap: ftruncate: Invalid argument"
                                                   : "mkstemp\\(\"/run/velkd\\.mm\\.XXXXXXXX\"\\): ";
    EXPECT_EXIT(xmmap(SIZE_MAX), testing::ExitedWithCode(255), expect);
    EXPECT_EQ(leftover_mm_files(), before);
}

// --------------------------------------------------------------------- xcrypt

TEST(Xcrypt, HashesVerifyAgainstIndependentReferences) {
    // Made with `openssl passwd`.
    const struct {
        const char* stored;
    } references[] = {
        {"$1$abcdefgh$cHJi5PXp/ki/ktXzqlk6I1"},
        {"$5$pepper$2pAgbGpQiykh.M/nsGW0.I7Vms31DG4rMmvJxdszg10"},
        {"$6$saltsalt$TVLlQcbpFVof5W3Yz4DTP6gRstiNuHwwTt6GLc1E5n0U0aDehy0S5knV8wiOQSpT0Y77vwPZN.Pq."
         "H91p5hVO1"},
    };
    for (const auto& r : references) {
        // The whole stored hash serves as the salt argument, since the method and salt are read
        // from its start. The result is compared before the next call, which may reuse the same
        // buffer.
        const char* hash = xcrypt("secret", r.stored);
        ASSERT_NE(hash, nullptr) << r.stored;
        EXPECT_STREQ(hash, r.stored);
        const char* wrong = xcrypt("Secret", r.stored);
        ASSERT_NE(wrong, nullptr);
        EXPECT_STRNE(wrong, r.stored);
    }
}

TEST(Xcrypt, SystemDefaultMethodRoundTrips) {
    // The null prefix and zero count choose the library's default method and cost, and the null
    // random bytes make it fetch its own. Results are copied into strings because a later call may
    // overwrite them.
    const char* salt = crypt_gensalt(nullptr, 0, nullptr, 0);
    ASSERT_NE(salt, nullptr);
    std::string setting = salt;
    const char* made = xcrypt("correct horse", setting.c_str());
    ASSERT_NE(made, nullptr);
    std::string stored = made;
    EXPECT_STREQ(xcrypt("correct horse", stored.c_str()), stored.c_str());
    EXPECT_STRNE(xcrypt("correct hors", stored.c_str()), stored.c_str());
}

// Locked, disabled and malformed hashes give no result at all, so they can
// never compare equal to anything.
TEST(Xcrypt, UnusableSaltsGiveNull) {
    for (const char* salt : {"*", "*LK*", "!", "!$6$saltsalt$abc", "", "$y$", "$6", "$99$abc$"})
        EXPECT_EQ(xcrypt("secret", salt), nullptr) << '"' << salt << '"';
}

// ------------------------------------------------------------------ shadow_pw

TEST(ShadowPw, ShadowEntryWinsOverPasswdField) {
    struct passwd fake = {};
    char name[] = "velk-no-such-account";
    char field[] = "passwd-field";
    fake.pw_name = name;
    fake.pw_passwd = field;
    // This compares addresses, not text: the result must be the pw_passwd pointer itself.
    EXPECT_EQ(shadow_pw(&fake), field) << "no shadow entry: the passwd field";

    struct passwd* root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    // Copied because getpwnam() returns static storage that a later lookup may overwrite. copy is
    // shallow and still points into that storage.
    std::string root_field = root->pw_passwd;
    struct passwd copy = *root;
    char* got = shadow_pw(&copy);
    ASSERT_NE(got, nullptr);
    struct spwd* sp = getspnam("root");
    if (sp != nullptr)
        EXPECT_STREQ(got, sp->sp_pwdp);
    else
        EXPECT_EQ(std::string(got), root_field) << "shadow unreadable: the passwd field";
}

// --------------------------------------------------------------------- daemon

struct FdReport {
    // What the detached process saw. The two descriptor flags cover 0, 1 and 2 together, so a
    // mixture leaves both false.
    bool session_leader;
    std::string cwd;
    bool fds_are_dev_null;
    bool fds_are_file;
};

// Runs daemon() in a child whose descriptors 0 to 2 are a file and whose
// directory is dir; the detached process reports over a pipe.
std::optional<FdReport> run_daemon(int nochdir, int noclose, const std::string& dir,
                                   int* intermediate_status) {
    int p[2];
    if (pipe(p) != 0) return std::nullopt;
    std::string file = dir + "/fds";
    pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        close(p[0]);
        int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || chdir(dir.c_str()) != 0) _exit(20);
        for (int i = 0; i <= 2; i++) dup2(fd, i);
        if (fd > 2) close(fd);
        // On success the code below runs in the detached process, while the process forked above
        // ends inside the call. Exit codes 20 and 21 tell a failed setup from a failed daemon().
        if (velk::daemon(nochdir, noclose) != 0) _exit(21);
        struct stat devnull = {}, f = {};
        stat("/dev/null", &devnull);
        stat(file.c_str(), &f);
        bool all_null = true, all_file = true;
        for (int i = 0; i <= 2; i++) {
            struct stat st = {};
            if (fstat(i, &st) != 0) all_null = all_file = false;
            // The device number identifies /dev/null whatever path was opened; for the ordinary
            // file, device and inode together do the same.
            all_null = all_null && S_ISCHR(st.st_mode) && st.st_rdev == devnull.st_rdev;
            all_file = all_file && st.st_dev == f.st_dev && st.st_ino == f.st_ino;
        }
        char cwd[4096] = {};
        if (getcwd(cwd, sizeof(cwd)) == nullptr) cwd[0] = '\0';
        // One line such as "1 1 0 /": session leader, descriptors on /dev/null, descriptors on the
        // file, directory. The directory comes last because a path may contain spaces.
        std::string line = std::to_string(getsid(0) == getpid()) + " " + std::to_string(all_null) + " " +
                           std::to_string(all_file) + " " + cwd;
        if (write(p[1], line.data(), line.size()) < 0) {
        }
        _exit(0);
    }
    // Without this close read_all() below would not see end of file. The detached process is no
    // child of this one and cannot be waited for, so the closing pipe is the sign that it has
    // finished.
    close(p[1]);
    *intermediate_status = wait_status(pid);
    std::string out = read_all(p[0]);  // until the detached process exits
    close(p[0]);
    std::istringstream in(out);
    int leader = 0, null = 0, same = 0;
    std::string cwd;
    if (!(in >> leader >> null >> same)) return std::nullopt;
    // Skips the one space after the numbers, so getline() takes the path as it was written.
    in.get();
    std::getline(in, cwd);
    return FdReport{leader == 1, cwd, null == 1, same == 1};
}

TEST(Daemon, DetachesAndHonoursBothFlags) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    char real[4096];
    // getcwd() reports a path without symbolic links, so the expected directory has to be resolved
    // too, in case /tmp is a link.
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    const struct {
        int nochdir, noclose;
        const char* cwd;
        bool dev_null;
    } cases[] = {
        {0, 0, "/", true},
        {1, 0, real, true},
        {0, 1, "/", false},
        {1, 1, real, false},
    };
    for (const auto& c : cases) {
        int status = -1;
        std::optional<FdReport> r = run_daemon(c.nochdir, c.noclose, real, &status);
        ASSERT_TRUE(r.has_value()) << "no report, nochdir " << c.nochdir << " noclose " << c.noclose;
        EXPECT_EQ(status, 0) << "the calling process exits 0";
        EXPECT_TRUE(r->session_leader);
        EXPECT_EQ(r->cwd, c.cwd) << "nochdir " << c.nochdir;
        EXPECT_EQ(r->fds_are_dev_null, c.dev_null) << "noclose " << c.noclose;
        EXPECT_EQ(r->fds_are_file, !c.dev_null) << "noclose " << c.noclose;
    }
}

// --------------------------------------------------------------- getgrouplist

// The group database seen by getgrouplist below: alice is in 5000 (her
// primary group, which lists her too), 5001 (twice, by two names), 5002 and
// 5004; "ali" is a prefix of her name and a member nowhere.
const char group_fixture[] =
    "root:x:0:\n"
    "prim:x:5000:alice\n"
    "g1:x:5001:bob,alice\n"
    "g2:x:5002:alice\n"
    "dup:x:5001:alice\n"
    "other:x:5003:bob,alicex\n"
    "g3:x:5004:carol,alice,dave\n"
    "empty:x:5005:\n";

// Runs fn in a child that sees text as /etc/group (a bind mount in a private
// mount namespace: the machine's file is untouched) and returns fn's output;
// none when such a namespace cannot be made here.
std::optional<std::string> with_group_file(const char* text, std::string (*fn)()) {
    char tmpl[] = "/tmp/velk-group-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return std::nullopt;
    bool written = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
    fchmod(fd, 0644);
    close(fd);
    int p[2];
    if (!written || pipe(p) != 0) {
        unlink(tmpl);
        return std::nullopt;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        // Mounts are made private first; with shared propagation the bind mount could show up
        // outside this namespace. Status 77, like a failed fork below, ends in an empty result,
        // which makes the test skip.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(tmpl, "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        std::string out = fn();
        if (write(p[1], out.data(), out.size()) < 0) _exit(1);
        _exit(0);
    }
    close(p[1]);
    // Reading comes before waiting: a child with more output than the pipe holds would block in
    // write() and not exit.
    std::string out = pid > 0 ? read_all(p[0]) : "";
    close(p[0]);
    int status = pid > 0 ? wait_status(pid) : 77;
    unlink(tmpl);
    if (status != 0) return std::nullopt;
    return out;
}

struct GroupCase {
    const char* user;
    gid_t group;
    int room;
    const char* expected;  // "result count: ids..."
};

// The given group comes first, then memberships in file order without repeats: alice with 5002
// gets 5002 5000 5001 5004. When the room is too small the result is -1 and the count is the
// number stored, so room 2 gives "-1 2: 5000 5001". A negative room counts as 0, and a user
// unknown to the database still gets the given group.
const GroupCase group_cases[] = {
    {"alice", 5000, 0, "-1 0:"},
    {"alice", 5000, -3, "-1 0:"},
    {"alice", 5000, 1, "-1 1: 5000"},
    {"alice", 5000, 2, "-1 2: 5000 5001"},
    {"alice", 5000, 3, "-1 3: 5000 5001 5002"},
    {"alice", 5000, 4, "0 4: 5000 5001 5002 5004"},
    {"alice", 5000, 16, "0 4: 5000 5001 5002 5004"},
    {"alice", 7777, 16, "0 5: 7777 5000 5001 5002 5004"},  // given group outside the database
    {"alice", 5002, 16, "0 4: 5002 5000 5001 5004"},
    {"ali", 5000, 16, "0 1: 5000"},
    {"bob", 100, 1, "-1 1: 100"},
    {"nobody-here", 5005, 1, "0 1: 5005"},
};

// Runs in the child that sees the fixture, where a failed assertion would not reach the parent. It
// therefore writes one line per case, in table order, and the test compares them in the same
// order.
std::string run_group_cases() {
    std::string out;
    for (const GroupCase& c : group_cases) {
        gid_t ids[32];
        // 99999 occurs in no case, so a changed entry shows a write. The array has 32 entries and
        // the largest room is 16, which leaves space in which an overrun can be seen.
        for (gid_t& id : ids) id = 99999;
        int count = c.room;
        int ret = getgrouplist(c.user, c.group, ids, &count);
        out += std::to_string(ret) + " " + std::to_string(count) + ":";
        for (int i = 0; i < count && i < 32; i++) out += " " + std::to_string(ids[i]);
        // Nothing may be written beyond the room given.
        for (int i = c.room > 0 ? c.room : 0; i < 32; i++)
            if (ids[i] != 99999) out += " overrun";
        out += "\n";
    }
    return out;
}

TEST(Getgrouplist, FillsGivenGroupThenMembershipsWithinTheRoom) {
    if (geteuid() != 0) GTEST_SKIP() << "a private group database needs root";
    std::optional<std::string> out = with_group_file(group_fixture, run_group_cases);
    if (!out) GTEST_SKIP() << "no private mount namespace available";
    std::istringstream lines(*out);
    for (const GroupCase& c : group_cases) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << c.user;
        EXPECT_EQ(line, c.expected) << c.user << " group " << c.group << " room " << c.room;
    }
}

}  // namespace
}  // namespace velk
