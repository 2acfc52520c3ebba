/*
 * Checks how temporarily_use_uid, restore_uid, permanently_set_uid and permanently_drop_suid
 * change the ids of a process. The changes happen in forked children, because a process that has
 * given up root cannot get back to run the next test. A child sends its ids, its log messages and
 * the outcome of its attempts to regain root through a pipe as text lines, and the parent sorts
 * these by prefix and compares them with expected lines. The fixture needs root and creates two
 * real accounts with different supplementary groups.
 */
#include "support/uidswap.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/log.h"

namespace velk {
namespace {

// Two accounts with distinct supplementary groups, made once per machine.
constexpr const char* kUser1 = "velkuid1";
constexpr const char* kUser2 = "velkuid2";
constexpr const char* kGroup1 = "velkuidg1";
constexpr const char* kGroup2 = "velkuidg2";
constexpr const char* kGroup3 = "velkuidg3";
// A group id outside the accounts' lists, so a restored list is recognisable.
constexpr gid_t kOtherGid = 54321;

// A failing command is recorded as a fatal test failure, but the assertion returns from sh alone,
// so the caller carries on with its next command.
void sh(const std::string& cmd) {
    int rc = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
}

// The lookup comes first so that an existing group is left as it is; -f makes groupadd succeed if
// the group has appeared in the meantime.
void ensure_group(const char* name) {
    sh(std::string("getent group ") + name + " >/dev/null || /usr/sbin/groupadd -f " + name);
}

// useradd may race with a parallel test creating the same account.
void ensure_user(const char* name, const std::string& groups) {
    // The second id covers the lost race: useradd then fails, but the account exists and the whole
    // command still succeeds.
    sh(std::string("id ") + name +
       " >/dev/null 2>&1 || /usr/sbin/useradd -M -d /nonexistent -s /usr/sbin/nologin " + name + " || id " +
       name + " >/dev/null 2>&1");
    // Without -a the list given to -G would replace the supplementary groups of the account
    // instead of adding to them.
    sh("/usr/sbin/usermod -a -G " + groups + " " + name);
}

struct Account {
    std::string name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;  // the primary group and the supplementary ones, sorted
    // The entry lies in static storage of the C library that a later lookup may overwrite, so it
    // is fetched at the point of use instead of being kept in the struct.
    passwd* pw() const {
        return getpwnam(name.c_str());
    }
};

// A missing group yields the gid -1, which then stands in the expected list and makes the
// comparison with the real groups fail.
gid_t group_id(const char* name) {
    struct group* gr = getgrnam(name);
    return gr != nullptr ? gr->gr_gid : static_cast<gid_t>(-1);
}

// A missing account comes out with uid 0. SetUp relies on this: it refuses uid 0 before a test can
// mistake root for one of the users.
Account account(const char* name, std::vector<const char*> supplementary) {
    struct passwd* pw = getpwnam(name);
    Account a{name, pw ? pw->pw_uid : 0, pw ? pw->pw_gid : 0, {}};
    a.groups.push_back(a.gid);
    for (const char* g : supplementary) a.groups.push_back(group_id(g));
    std::sort(a.groups.begin(), a.groups.end());
    return a;
}

// Builds the line that report_ids sends for the same ids, in the order real, effective, saved.
// Both sides sort the groups, so the order in which the kernel lists them does not matter. The two
// formats have to be changed together.
std::string expect_ids(uid_t ru, uid_t eu, uid_t su, gid_t rg, gid_t eg, gid_t sg,
                       std::vector<gid_t> groups) {
    std::sort(groups.begin(), groups.end());
    std::ostringstream o;
    o << "uid " << ru << " " << eu << " " << su << " gid " << rg << " " << eg << " " << sg << " groups";
    for (gid_t g : groups) o << " " << g;
    return o.str();
}

// Set in the child to the write end of the pipe; the parent's copy stays -1.
int report_fd = -1;

// The newline ends the record: in_child splits the collected text at newlines, so a message that
// contains one would arrive as two lines.
void report(const std::string& line) {
    std::string l = line + "\n";
    (void)!write(report_fd, l.data(), l.size());
}

// Reads Uid, Gid and Groups from /proc/self/status (the fs ids are left out).
void report_ids() {
    // The kernel's status file is used because it shows the saved ids too, which getuid and
    // geteuid do not return.
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) {
        report("cannot read /proc/self/status");
        return;
    }
    char line[4096];
    std::string uid, gid;
    std::vector<unsigned long> groups;
    while (fgets(line, sizeof(line), f) != nullptr) {
        unsigned long r, e, s;
        // The space in the format matches the tab that follows the colon. A line that does not
        // start with "Uid:" converts nothing and leaves uid unchanged.
        if (sscanf(line, "Uid: %lu %lu %lu", &r, &e, &s) == 3)
            uid = std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(s);
        if (sscanf(line, "Gid: %lu %lu %lu", &r, &e, &s) == 3)
            gid = std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(s);
        if (strncmp(line, "Groups:", 7) == 0) {
            // Skips the seven characters of "Groups:" and reads numbers until extraction fails at
            // the end of the line; an empty list adds nothing.
            std::istringstream in(line + 7);
            unsigned long g;
            while (in >> g) groups.push_back(g);
        }
    }
    fclose(f);
    std::sort(groups.begin(), groups.end());
    std::string out = "uid " + uid + " gid " + gid + " groups";
    for (unsigned long g : groups) out += " " + std::to_string(g);
    report(out);
}

// Passes log messages through the same pipe, so they arrive in order with the id lines and can be
// picked out by the prefix "log ".
void report_log(LogLevel, const char* msg, void*) {
    report(std::string("log ") + msg);
}

struct ChildResult {
    // The raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS.
    int status;
    std::vector<std::string> lines;
};

// Runs body in a child process (the switches cannot be undone) and collects
// what it reported, one line each.
ChildResult in_child(const std::function<void()>& body) {
    int fds[2];
    // A status of -1 does not decode as a normal exit, so the caller's check on the status fails.
    if (pipe(fds) == -1) return {-1, {}};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        report_fd = fds[1];
        // The most detailed level, because the tests compare debug messages as well as fatal ones.
        log_init("test_uidswap", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_AUTH, 1);
        set_log_handler(report_log, nullptr);
        body();
        // _exit skips the exit handlers and the flushing of stdio buffers inherited from the
        // parent, which would otherwise print pending test output twice.
        _exit(0);
    }
    // The parent has to drop its write end, or read would not see the end of the stream after the
    // child has gone.
    close(fds[1]);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) all.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waits after the pipe is drained: in the other order a child with more output than the pipe
    // holds would block in write while the parent blocked here.
    waitpid(pid, &status, 0);
    ChildResult res{status, {}};
    std::istringstream in(all);
    for (std::string l; std::getline(in, l);) res.lines.push_back(l);
    return res;
}

std::vector<std::string> only(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
}

// Run this after report_ids, since a successful attempt changes the ids. The uid is tried first;
// if root comes back, the gid attempt runs with root's rights and succeeds as well, which is why
// the root case expects "ok" twice.
void report_regain() {
    report(std::string("regain uid ") + (setuid(0) == 0 || seteuid(0) == 0 ? "ok" : "denied"));
    report(std::string("regain gid ") + (setgid(0) == 0 || setegid(0) == 0 ? "ok" : "denied"));
}

class UidSwapTest : public ::testing::Test {
protected:
    // Runs once before the tests of the suite. Without root it does nothing, and SetUp then skips
    // each test.
    static void SetUpTestSuite() {
        if (geteuid() != 0) return;
        for (const char* g : {kGroup1, kGroup2, kGroup3}) ensure_group(g);
        ensure_user(kUser1, kGroup1);
        ensure_user(kUser2, std::string(kGroup2) + "," + kGroup3);
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        u1 = account(kUser1, {kGroup1});
        u2 = account(kUser2, {kGroup2, kGroup3});
        ASSERT_NE(u1.uid, 0u);
        ASSERT_NE(u2.uid, 0u);
    }
    Account u1, u2;
};

// Each user gets his own supplementary groups, also when one process acts
// for several users in turn; restore_uid brings back the caller's list.
TEST_F(UidSwapTest, TemporarySwitchesForTwoUsers) {
    auto res = in_child([&] {
        // A list unlike that of either account, so that restoring it can be told apart from
        // leaving a user's groups in place.
        gid_t start[] = {0, kOtherGid};
        if (setgroups(2, start) != 0) report("setgroups failed");
        for (const Account* a : {&u1, &u2, &u1}) {
            temporarily_use_uid(a->pw());
            report_ids();
            restore_uid();
            report_ids();
        }
    });
    ASSERT_TRUE(WIFEXITED(res.status) && WEXITSTATUS(res.status) == 0) << res.status;
    std::string root = expect_ids(0, 0, 0, 0, 0, 0, {0, kOtherGid});
    // During a switch the effective ids alone move, while real and saved ids stay 0; that is what
    // lets restore_uid return. Using the first user again at the end shows that the second user's
    // groups do not stick.
    EXPECT_EQ(only(res.lines, "uid "), (std::vector<std::string>{
                                           expect_ids(0, u1.uid, 0, 0, u1.gid, 0, u1.groups),
                                           root,
                                           expect_ids(0, u2.uid, 0, 0, u2.gid, 0, u2.groups),
                                           root,
                                           expect_ids(0, u1.uid, 0, 0, u1.gid, 0, u1.groups),
                                           root,
                                       }));
    auto logs = only(res.lines, "log ");
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs[0], "log temporarily_use_uid: " + std::to_string(u1.uid) + "/" + std::to_string(u1.gid) +
                           " (e=0/0)");
    EXPECT_EQ(logs[1], "log restore_uid: 0/0");
}

// Without effective uid 0 both calls change nothing.
TEST_F(UidSwapTest, UnprivilegedCallerPassesThrough) {
    auto res = in_child([&] {
        // Groups and gids go first because changing them takes root. The saved uid stays 0, so the
        // process could still become root; the calls must judge by the effective uid and yet
        // change nothing.
        gid_t g = u1.gid;
        if (setgroups(1, &g) != 0 || setresgid(u1.gid, u1.gid, u1.gid) != 0 ||
            setresuid(u1.uid, u1.uid, 0) != 0)
            report("setup failed");
        report_ids();
        temporarily_use_uid(u2.pw());
        report_ids();
        restore_uid();
        report_ids();
    });
    ASSERT_TRUE(WIFEXITED(res.status) && WEXITSTATUS(res.status) == 0) << res.status;
    std::string same = expect_ids(u1.uid, u1.uid, 0, u1.gid, u1.gid, u1.gid, {u1.gid});
    EXPECT_EQ(only(res.lines, "uid "), (std::vector<std::string>{same, same, same}));
    auto logs = only(res.lines, "log ");
    // One message from each of the two calls; the first is counted but its text is not compared.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1], "log restore_uid: (unprivileged)");
}

// Permanent changes: the resulting ids, and whether the old ones can be had back.
TEST_F(UidSwapTest, PermanentChanges) {
    struct Case {
        const char* name;
        // Runs in the child as root, with the group list already cut down to {0}, and brings about
        // the starting ids of the case; change then makes the call under test.
        std::function<void()> setup;
        std::function<void()> change;
        std::string ids;
        const char* regain_uid;
        const char* regain_gid;
    };
    struct passwd* root = getpwuid(0);
    ASSERT_NE(root, nullptr);
    std::vector<Case> cases = {
        {"set uid of a user",
         [&] {
             if (initgroups(kUser1, u1.gid) != 0) report("initgroups failed");
         },
         [&] { permanently_set_uid(u1.pw()); },
         expect_ids(u1.uid, u1.uid, u1.uid, u1.gid, u1.gid, u1.gid, u1.groups), "denied", "denied"},
        // For uid 0 the gid test is skipped: root can always set it back.
        {"set uid of root from another gid",
         [&] {
             if (setresgid(u1.gid, u1.gid, u1.gid) != 0) report("setresgid failed");
         },
         [&] { permanently_set_uid(root); }, expect_ids(0, 0, 0, 0, 0, 0, {0}), "ok", "ok"},
        {"drop suid of root", [] {}, [&] { permanently_drop_suid(u1.uid); },
         expect_ids(u1.uid, u1.uid, u1.uid, 0, 0, 0, {0}), "denied", "ok"},
        // A set-uid program run by the user: the real uid is the target already.
        {"drop suid of a set-uid process",
         [&] {
             // Real uid of the user with effective and saved uid 0, as when a user starts a
             // program owned by root with the set-uid bit.
             if (setresuid(u1.uid, 0, 0) != 0) report("setresuid failed");
         },
         [&] { permanently_drop_suid(u1.uid); }, expect_ids(u1.uid, u1.uid, u1.uid, 0, 0, 0, {0}), "denied",
         "ok"},
    };
    for (const auto& c : cases) {
        auto res = in_child([&] {
            // A fixed starting list. The drop-suid cases still expect gid 0 and group {0}
            // afterwards, which shows that permanently_drop_suid touches uids and leaves gids and
            // groups alone.
            gid_t g0 = 0;
            if (setgroups(1, &g0) != 0) report("setgroups failed");
            c.setup();
            c.change();
            report_ids();
            report_regain();
        });
        EXPECT_TRUE(WIFEXITED(res.status) && WEXITSTATUS(res.status) == 0) << c.name << ": " << res.status;
        EXPECT_EQ(only(res.lines, "uid "), std::vector<std::string>{c.ids}) << c.name;
        EXPECT_EQ(only(res.lines, "regain "),
                  (std::vector<std::string>{std::string("regain uid ") + c.regain_uid,
                                            std::string("regain gid ") + c.regain_gid}))
            << c.name;
        EXPECT_TRUE(only(res.lines, "set").empty()) << c.name;  // setup steps report only failures
    }
}

TEST_F(UidSwapTest, MisuseIsFatal) {
    struct {
        const char* name;
        std::function<void()> body;
        const char* message;
    } cases[] = {
        {"restore without a switch",
         [&] {
             // The first restore ends the switch properly; the second finds none in effect and is
             // the misuse being tested.
             temporarily_use_uid(u1.pw());
             restore_uid();
             restore_uid();
         },
         "restore_uid: temporarily_use_uid not effective"},
        {"permanent change during a temporary one",
         [&] {
             temporarily_use_uid(u1.pw());
             permanently_set_uid(u2.pw());
         },
         "permanently_set_uid: temporarily_use_uid effective"},
        {"permanent change without a user", [] { permanently_set_uid(nullptr); },
         "permanently_set_uid: no user given"},
    };
    for (const auto& c : cases) {
        auto res = in_child(c.body);
        // A body that returns normally ends in _exit(0), so status 255 proves that the fatal path
        // was taken, and its message must be the last one logged.
        EXPECT_TRUE(WIFEXITED(res.status) && WEXITSTATUS(res.status) == 255) << c.name << ": " << res.status;
        auto logs = only(res.lines, "log ");
        ASSERT_FALSE(logs.empty()) << c.name;
        EXPECT_EQ(logs.back(), std::string("log ") + c.message) << c.name;
    }
}

}  // namespace
}  // namespace velk
