/*
 * Runs the daemon's account, root-login, password, logging and debug-message code against a
 * made-up account database, each test body in a forked child. The fixture writes the account files
 * in the parent; the child lays them over /etc, resets the options, opens a loopback connection
 * and then, in most tests, walks a table of rows, comparing results with captured log lines.
 * Globals such as options, loginmsg and forced_command are changed in the child's copy of memory,
 * so they do not reach other tests, but rows inside one child share them and must reset what they
 * change. A wrapper around crypt counts hashes and keeps the last setting.
 */
#include "server/auth/auth.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pwd.h>
#include <shadow.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/ssh2.h"
#include "server/auth/auth_passwd.h"
#include "server/base/velkd.h"
#include "support/buffer.h"
#include "support/canohost.h"
#include "support/md5crypt.h"
#include "support/misc.h"
#include "support/port.h"
#include "support/xmalloc.h"
#include "tests/server/auth/auth_sandbox.h"

namespace {

// Every crypt call of the process is counted, with the salt it got, so the
// tests see that unknown users and refused roots cost a hash too.
int crypt_calls = 0;
// Holds the whole setting argument, not just the salt part. Checking a password against a stored
// hash passes that hash as the setting, so comparing this string with the stored field shows which
// hash was really tried.
std::string crypt_last_salt;

}  // namespace

// Defined in the test program under the library's own name, so calls that the dynamic linker
// resolves reach this function before libcrypt's. The setting must not be null, because it is
// copied into a std::string below.
extern "C" char* crypt(const char* phrase, const char* setting) noexcept {
    using CryptFn = char* (*)(const char*, const char*);
    // RTLD_NEXT searches the objects loaded after this one and so finds the library's function;
    // calling crypt by name here would recurse without end. The static makes the lookup happen on
    // the first call only.
    static CryptFn real = reinterpret_cast<CryptFn>(dlsym(RTLD_NEXT, "crypt"));
    // Counted before the real call, so a hash that fails inside the library counts as well.
    crypt_calls++;
    crypt_last_salt = setting;
    return real(phrase, setting);
}

namespace velk {
namespace {

using authtest::Account;
using authtest::AccountFiles;
using authtest::Group;
using authtest::in_sandbox;
using authtest::LogCapture;
using authtest::loopback_connection;
using authtest::reset_options;
using authtest::set_list;
using authtest::today;

// The clear text behind both fixture hashes. The near miss "Tr0ub4dor&4" in the password table
// differs in its last character only, so a match there would show that the whole password is not
// compared.
const char* const kPassword = "Tr0ub4dor&3";

// Builds the account table anew for each fixture. The optional numbers after the shell are last
// change, maximum age, warning period and expiry, in days; those left out stay -1 and become empty
// shadow fields. Names say which rule an account is meant to trip, and the tables below rely on
// the exact values.
std::vector<Account> fixture_accounts() {
    // Static, so the costly hash with its random salt is made once per process and then shared by
    // the accounts that use it. It goes through the crypt wrapper above, which is why a test that
    // counts calls has to zero the counter first.
    static const std::string hash = authtest::make_hash(kPassword);
    static const std::string md5 = md5_crypt(kPassword, "$1$saltsalt$");
    // Read once so that all rows are relative to the same day. With day t, "aged" was changed at t
    // - 100 with a maximum of 30, so it is 70 days overdue; "pwsoon" runs out at t - 25 + 30 = t +
    // 5 and "pwtomorrow" at t - 29 + 30 = t + 1.
    long t = today();
    return {
        {"alice", hash, 2001, 2001, "%D/sh"},
        {"bob", hash, 2002, 2002, "%D/sh"},
        {"carol", md5, 2003, 2003, "%D/sh"},
        {"toor", hash, 0, 0, "%D/sh"},
        {"usermodl", "!" + hash, 2004, 2004, "%D/sh"},
        {"bang", "!", 2005, 2005, "%D/sh"},
        {"lk", "*LK*", 2006, 2006, "%D/sh"},
        {"lkmore", "*LK*x", 2007, 2007, "%D/sh"},
        {"star", "*", 2008, 2008, "%D/sh"},
        {"empty", "", 2009, 2009, "%D/sh"},
        {"onechar", "x", 2010, 2010, "%D/sh"},
        {"expired", hash, 2011, 2011, "%D/sh", -1, -1, 7, t - 1},
        {"endtoday", hash, 2012, 2012, "%D/sh", -1, -1, 0, t},
        {"endtomorrow", hash, 2013, 2013, "%D/sh", -1, -1, 7, t + 1},
        {"endlater", hash, 2014, 2014, "%D/sh", -1, -1, 7, t + 30},
        {"noshell", hash, 2015, 2015, "%D/missing"},
        {"shell644", hash, 2016, 2016, "%D/sh644"},
        {"shell010", hash, 2017, 2017, "%D/sh010"},
        {"shelldir", hash, 2018, 2018, "%D/shdir"},
        {"defshell", hash, 2019, 2019, ""},
        {"nogroups", hash, 2020, 4242, "%D/sh"},
        {"mustchange", hash, 2021, 2021, "%D/sh", 0, 99999, 7},
        {"aged", hash, 2022, 2022, "%D/sh", t - 100, 30, 7},
        {"pwsoon", hash, 2023, 2023, "%D/sh", t - 25, 30, 7},
        {"pwtomorrow", hash, 2024, 2024, "%D/sh", t - 29, 30, 7},
        {"noageing", hash, 2025, 2025, "%D/sh", t - 100, -1, 7},
        {"nolastchange", hash, 2026, 2026, "%D/sh", -1, 30, 7},
    };
}

// The gid 4242 of "nogroups" is deliberately absent and no member list names that account, so it
// resolves to no group name at all. "alice" has her primary group plus staff, "carol" has hers
// plus staff and wheel, and "bob" has only his own, which lets the group rows tell primary from
// supplementary membership.
std::vector<Group> fixture_groups() {
    return {
        {"alice", 2001, ""},      {"bob", 2002, ""}, {"carol", 2003, ""}, {"staff", 3000, "alice,carol"},
        {"wheel", 3001, "carol"}, {"root", 0, ""},
    };
}

// Owns the temporary account files for one test. The parent creates and removes them; a child
// reads them and leaves through _exit in in_sandbox, so the destructor of its copy of files_ never
// runs and cannot delete the directory under the parent.
class AuthTest : public ::testing::Test {
protected:
    // The skip macro returns from SetUp, and googletest then does not run the test body, so the
    // null files_ is never dereferenced when the tests run without root.
    void SetUp() override {
        VELK_REQUIRE_ROOT();
        files_ = std::make_unique<AccountFiles>(fixture_accounts(), fixture_groups());
    }
    // Runs body in a sandbox child with the daemon's defaults, a connection
    // from 127.0.0.1 and a captured log.
    void run(const std::function<void(LogCapture&)>& body) {
        // The order matters: loginmsg must be initialised before code appends to it, and the log
        // capture comes last so that body starts without lines from the set-up. The returned
        // Loopback is dropped on purpose; it has no destructor, so both sockets stay open until
        // the child exits. An ASSERT that fails in body leaves only the lambda, and the failure
        // reaches the parent through the exit status.
        in_sandbox(*files_, [&] {
            reset_options();
            loopback_connection();
            buffer_init(&loginmsg);
            LogCapture log;
            body(log);
        });
    }
    std::unique_ptr<AccountFiles> files_;
};

// Uses the buffer's length because its contents carry no terminating zero byte that could be
// relied on.
std::string loginmsg_text() {
    return std::string(static_cast<const char*>(buffer_ptr(&loginmsg)), buffer_len(&loginmsg));
}

// ---------------------------------------------------------------- allowed_user

struct AccessRow {
    const char* user;
    // Initialisers follow this order: deny users, allow users, deny groups, allow groups. An empty
    // list means that the rule is not configured, not that nobody matches it.
    std::vector<std::string> deny_users, allow_users, deny_groups, allow_groups;
    // Null leaves the default in place. The table expects "NONE" to behave like no chroot, so the
    // shell is still checked, while a real path such as "/srv/jail" switches the shell check off.
    const char* chroot;
    int use_pam;
    int allowed;
    // May contain %D for the temporary directory, which is filled in just before the comparison.
    const char* line;  // the refusal, or "" for none
};

// Several rows pin down precedence and matching. A "!" locks as a prefix, but "*LK*" only as the
// whole field, so "*LK*x" gets in. A user on both user lists is refused by DenyUsers, and "carol",
// in wheel and staff, is refused by DenyGroups although AllowGroups matches. An address pattern
// with the impossible mask /33 refuses in either list: it fails to admit in AllowUsers and still
// denies in DenyUsers.
TEST_F(AuthTest, AllowedUserAppliesEveryAccountRuleInOrder) {
    const std::string d = files_->dir;
    const std::vector<AccessRow> rows = {
        {"alice", {}, {}, {}, {}, nullptr, 0, 1, ""},
        // Locks and expiry, without PAM.
        {"usermodl", {}, {}, {}, {}, nullptr, 0, 0, "User usermodl not allowed because account is locked"},
        {"bang", {}, {}, {}, {}, nullptr, 0, 0, "User bang not allowed because account is locked"},
        {"lk", {}, {}, {}, {}, nullptr, 0, 0, "User lk not allowed because account is locked"},
        {"lkmore", {}, {}, {}, {}, nullptr, 0, 1, ""},
        {"star", {}, {}, {}, {}, nullptr, 0, 1, ""},  // key-only accounts
        {"empty", {}, {}, {}, {}, nullptr, 0, 1, ""},
        {"expired", {}, {}, {}, {}, nullptr, 0, 0, "Account expired has expired"},
        {"endtoday", {}, {}, {}, {}, nullptr, 0, 1, ""},
        // PAM decides on locks and expiry itself.
        {"usermodl", {}, {}, {}, {}, nullptr, 1, 1, ""},
        {"lk", {}, {}, {}, {}, nullptr, 1, 1, ""},
        {"expired", {}, {}, {}, {}, nullptr, 1, 1, ""},
        // Shells.
        {"noshell",
         {},
         {},
         {},
         {},
         nullptr,
         0,
         0,
         "User noshell not allowed because shell %D/missing does not exist"},
        {"shell644",
         {},
         {},
         {},
         {},
         nullptr,
         0,
         0,
         "User shell644 not allowed because shell %D/sh644 is not executable"},
        {"shelldir",
         {},
         {},
         {},
         {},
         nullptr,
         0,
         0,
         "User shelldir not allowed because shell %D/shdir is not executable"},
        {"shell010", {}, {}, {}, {}, nullptr, 0, 1, ""},
        {"defshell", {}, {}, {}, {}, nullptr, 0, 1, ""},  // /bin/sh
        {"noshell", {}, {}, {}, {}, "/srv/jail", 0, 1, ""},
        {"noshell",
         {},
         {},
         {},
         {},
         "NONE",
         0,
         0,
         "User noshell not allowed because shell %D/missing does not exist"},
        // Users, with host and address patterns.
        {"alice",
         {"al*"},
         {},
         {},
         {},
         nullptr,
         0,
         0,
         "User alice from 127.0.0.1 not allowed because listed in DenyUsers"},
        {"alice",
         {},
         {"bob"},
         {},
         {},
         nullptr,
         0,
         0,
         "User alice from 127.0.0.1 not allowed because not listed in AllowUsers"},
        {"alice",
         {"alice"},
         {"alice"},
         {},
         {},
         nullptr,
         0,
         0,
         "User alice from 127.0.0.1 not allowed because listed in DenyUsers"},
        {"alice", {}, {"bob", "alice@127.0.0.1"}, {}, {}, nullptr, 0, 1, ""},
        {"alice", {}, {"alice@127.0.0.0/8"}, {}, {}, nullptr, 0, 1, ""},
        {"alice",
         {},
         {"alice@10.0.0.0/8"},
         {},
         {},
         nullptr,
         0,
         0,
         "User alice from 127.0.0.1 not allowed because not listed in AllowUsers"},
        {"alice", {"*@10.0.0.0/8"}, {}, {}, {}, nullptr, 0, 1, ""},
        {"alice",
         {"*@127.0.0.1/32"},
         {},
         {},
         {},
         nullptr,
         0,
         0,
         "User alice from 127.0.0.1 not allowed because listed in DenyUsers"},
        // A pattern that cannot be read never lets anyone in.
        {"alice",
         {},
         {"alice@127.0.0.0/33"},
         {},
         {},
         nullptr,
         0,
         0,
         "User alice from 127.0.0.1 not allowed because not listed in AllowUsers"},
        {"alice",
         {"alice@127.0.0.0/33"},
         {},
         {},
         {},
         nullptr,
         0,
         0,
         "User alice from 127.0.0.1 not allowed because listed in DenyUsers"},
        // Groups: primary and supplementary.
        {"alice",
         {},
         {},
         {"staff"},
         {},
         nullptr,
         0,
         0,
         "User alice from 127.0.0.1 not allowed because a group is listed in DenyGroups"},
        {"bob", {}, {}, {"staff"}, {}, nullptr, 0, 1, ""},
        {"alice", {}, {}, {}, {"st?ff"}, nullptr, 0, 1, ""},
        {"bob",
         {},
         {},
         {},
         {"staff", "wheel"},
         nullptr,
         0,
         0,
         "User bob from 127.0.0.1 not allowed because none of user's groups are listed in AllowGroups"},
        {"bob", {}, {}, {}, {"bob"}, nullptr, 0, 1, ""},
        {"carol",
         {},
         {},
         {"wheel"},
         {"staff"},
         nullptr,
         0,
         0,
         "User carol from 127.0.0.1 not allowed because a group is listed in DenyGroups"},
        {"nogroups",
         {},
         {},
         {},
         {"*"},
         nullptr,
         0,
         0,
         "User nogroups from 127.0.0.1 not allowed because not in any group"},
        {"nogroups", {}, {}, {}, {}, nullptr, 0, 1, ""},
    };
    // The table is built in the parent and reaches the child through the memory copied by fork, so
    // capturing it by reference is enough.
    run([&](LogCapture& log) {
        for (const auto& r : rows) {
            // Options are global to the child, so without this reset the lists and chroot of one
            // row would still apply to the next.
            reset_options();
            set_list(&options.num_deny_users, options.deny_users, r.deny_users);
            set_list(&options.num_allow_users, options.allow_users, r.allow_users);
            set_list(&options.num_deny_groups, options.deny_groups, r.deny_groups);
            set_list(&options.num_allow_groups, options.allow_groups, r.allow_groups);
            // A heap copy, like the entries set_list stores, because the options structure goes
            // through free_server_options at the next reset.
            if (r.chroot != nullptr) options.chroot_directory = xstrdup(r.chroot);
            options.use_pam = r.use_pam;
            log.clear();
            // Looked up afresh for each row, since getpwnam returns storage that later lookups may
            // overwrite. The assertion stops the remaining rows: a missing account means the
            // sandbox is not in force, and the other results would say nothing.
            struct passwd* pw = getpwnam(r.user);
            ASSERT_NE(pw, nullptr) << r.user;
            std::string line = r.line;
            if (line.find("%D") != std::string::npos) line.replace(line.find("%D"), 2, d);
            SCOPED_TRACE(std::string(r.user) + " expecting \"" + line + "\"");
            EXPECT_EQ(allowed_user(pw), r.allowed);
            if (!line.empty()) {
                EXPECT_EQ(log.level_of(line), SYSLOG_LEVEL_INFO) << log.dump();
            }
            // An allowed account may still cause other log lines, so only the refusal wording is
            // excluded here. Refused rows need the exact text instead, because the expiry refusal,
            // "Account expired has expired", does not contain "not allowed".
            if (r.allowed) {
                EXPECT_FALSE(log.has_containing("not allowed")) << log.dump();
            }
        }
    });
}

// With UseDNS the peer's name counts, and its address still does.
TEST_F(AuthTest, AllowedUserMatchesTheVerifiedNameWithUseDns) {
    run([](LogCapture& log) {
        const char* name = get_canonical_hostname(1);
        if (strcmp(name, "127.0.0.1") == 0) GTEST_SKIP() << "127.0.0.1 has no name here";
        struct passwd* pw = getpwnam("alice");
        ASSERT_NE(pw, nullptr);
        // The first row admits alice only if the machine's name is exactly "localhost". The second
        // must pass under any name, because the address is matched as well. The third uses the
        // reserved top-level domain "invalid", which no real host name falls under.
        const struct {
            const char* allow;
            int allowed;
        } rows[] = {
            {"alice@localhost", strcmp(name, "localhost") == 0 ? 1 : 0},
            {"alice@127.0.0.1", 1},
            {"alice@nowhere.invalid", 0},
        };
        for (const auto& r : rows) {
            reset_options();
            options.use_dns = 1;
            set_list(&options.num_allow_users, options.allow_users, {r.allow});
            log.clear();
            EXPECT_EQ(allowed_user(pw), r.allowed) << r.allow;
            if (!r.allowed) {
                // The refusal names the peer by its host name here, where the previous test, with
                // use_dns off, expects 127.0.0.1.
                EXPECT_TRUE(log.has(std::string("User alice from ") + name +
                                    " not allowed because not listed in AllowUsers"))
                    << log.dump();
            }
        }
    });
}

// Covers both forms of a missing account, a null record and a record whose pw_name is null. They
// are refused silently, as there is no user name to put in a log line.
TEST_F(AuthTest, AllowedUserRefusesNoAccount) {
    run([](LogCapture& log) {
        EXPECT_EQ(allowed_user(nullptr), 0);
        struct passwd nameless = {};
        EXPECT_EQ(allowed_user(&nameless), 0);
        EXPECT_TRUE(log.lines.empty()) << log.dump();
    });
}

TEST_F(AuthTest, AccountExpiryWarnsWithinTheWarningPeriod) {
    // The warning needs the days left to lie within the account's warning period. "endtoday" has 0
    // days left with a period of 0, so it warns and is still let in; "endtomorrow" has 1 of 7 and
    // uses the singular "day"; "endlater" has 30, beyond its 7, and stays quiet; "alice" has no
    // expiry field.
    const struct {
        const char* user;
        const char* message;
    } rows[] = {
        {"endtoday", "Your account will expire in 0 days.\n"},
        {"endtomorrow", "Your account will expire in 1 day.\n"},
        {"endlater", ""},
        {"alice", ""},
    };
    run([&](LogCapture& log) {
        for (const auto& r : rows) {
            // Warnings are appended to the shared buffer, so the previous row's text would
            // otherwise be compared along with this one's.
            buffer_clear(&loginmsg);
            log.clear();
            struct spwd* sp = getspnam(r.user);
            ASSERT_NE(sp, nullptr);
            EXPECT_EQ(auth_shadow_acctexpired(sp), 0) << r.user;
            EXPECT_EQ(loginmsg_text(), r.message) << r.user;
        }
        // Repeats the account without an expiry to check the debug line, which the loop above does
        // not look at.
        struct spwd* sp = getspnam("alice");
        ASSERT_NE(sp, nullptr);
        log.clear();
        auth_shadow_acctexpired(sp);
        EXPECT_EQ(log.level_of("account expiration disabled"), SYSLOG_LEVEL_DEBUG3) << log.dump();
    });
}

// ------------------------------------------------------------- root-login rule

TEST_F(AuthTest, RootLoginRuleByPermitRootLoginAndMethod) {
    // The forced column says whether forced_command is set during the call. It decides the result
    // only under PERMIT_FORCED_ONLY: "publickey" passes with it and is refused without it, while
    // PERMIT_NO refuses even with it. The value 17 is refused like PERMIT_NO, so a setting that is
    // not recognised does not open root login.
    const struct {
        int permit;
        const char* method;
        bool forced;
        int allowed;
        const char* line;
    } rows[] = {
        {PERMIT_YES, "password", false, 1, ""},
        {PERMIT_YES, "keyboard-interactive", false, 1, ""},
        {PERMIT_NO_PASSWD, "password", false, 0, "ROOT LOGIN REFUSED FROM 127.0.0.1"},
        {PERMIT_NO_PASSWD, "publickey", false, 1, ""},
        {PERMIT_NO_PASSWD, "hostbased", false, 1, ""},
        {PERMIT_NO_PASSWD, "gssapi-with-mic", false, 1, ""},
        {PERMIT_NO_PASSWD, "rsa", false, 1, ""},
        // Methods that carry a password do not pass "without-password".
        {PERMIT_NO_PASSWD, "keyboard-interactive", false, 0, "ROOT LOGIN REFUSED FROM 127.0.0.1"},
        {PERMIT_NO_PASSWD, "challenge-response", false, 0, "ROOT LOGIN REFUSED FROM 127.0.0.1"},
        {PERMIT_FORCED_ONLY, "publickey", true, 1, "Root login accepted for forced command."},
        {PERMIT_FORCED_ONLY, "publickey", false, 0, "ROOT LOGIN REFUSED FROM 127.0.0.1"},
        {PERMIT_FORCED_ONLY, "password", false, 0, "ROOT LOGIN REFUSED FROM 127.0.0.1"},
        {PERMIT_NO, "publickey", true, 0, "ROOT LOGIN REFUSED FROM 127.0.0.1"},
        {PERMIT_NO, "password", false, 0, "ROOT LOGIN REFUSED FROM 127.0.0.1"},
        {17, "publickey", false, 0, "ROOT LOGIN REFUSED FROM 127.0.0.1"},
    };
    run([&](LogCapture& log) {
        for (const auto& r : rows) {
            options.permit_root_login = r.permit;
            // A heap string because it is released with xfree at the end of the row. It is then
            // set back to null so that the next row does not see a dangling command.
            forced_command = r.forced ? xstrdup("true") : nullptr;
            log.clear();
            EXPECT_EQ(auth_root_allowed(r.method), r.allowed) << r.permit << " " << r.method;
            if (*r.line != '\0') {
                EXPECT_EQ(log.level_of(r.line), SYSLOG_LEVEL_INFO) << log.dump();
            } else {
                // Ordinary acceptance must leave the log empty; only acceptance because of a
                // forced command is announced.
                EXPECT_TRUE(log.lines.empty()) << log.dump();
            }
            if (forced_command != nullptr) xfree(forced_command);
            forced_command = nullptr;
        }
    });
}

// --------------------------------------------------------------------- auth_log

TEST_F(AuthTest, AuthLogTextAndLevel) {
    // The level separates routine failures from notable ones. A failed "publickey" stays at
    // VERBOSE with 0 or 2 earlier failures and rises to INFO at 3, since 6 / 2 = 3. A failed
    // "password" or an invalid user is INFO from the first attempt, and a postponed attempt is
    // VERBOSE. The submethod, when present, is joined to the method with a slash.
    const struct {
        int valid, authenticated, partial, postponed, failures;
        const char* method;
        const char* submethod;
        const char* info;
        LogLevel level;
        const char* text;  // %P is the client's port
    } rows[] = {
        {1, 1, 0, 0, 0, "publickey", nullptr, " velk2", SYSLOG_LEVEL_INFO,
         "Accepted publickey for alice from 127.0.0.1 port %P velk2"},
        {1, 0, 0, 0, 0, "publickey", nullptr, " velk2", SYSLOG_LEVEL_VERBOSE,
         "Failed publickey for alice from 127.0.0.1 port %P velk2"},
        // Half of MaxAuthTries (6) reached: INFO.
        {1, 0, 0, 0, 2, "publickey", nullptr, " velk2", SYSLOG_LEVEL_VERBOSE,
         "Failed publickey for alice from 127.0.0.1 port %P velk2"},
        {1, 0, 0, 0, 3, "publickey", nullptr, " velk2", SYSLOG_LEVEL_INFO,
         "Failed publickey for alice from 127.0.0.1 port %P velk2"},
        {1, 0, 0, 0, 0, "password", nullptr, " velk2", SYSLOG_LEVEL_INFO,
         "Failed password for alice from 127.0.0.1 port %P velk2"},
        {0, 0, 0, 0, 0, "none", nullptr, " velk2", SYSLOG_LEVEL_INFO,
         "Failed none for invalid user alice from 127.0.0.1 port %P velk2"},
        {1, 0, 1, 0, 0, "password", nullptr, " velk2", SYSLOG_LEVEL_INFO,
         "Partial password for alice from 127.0.0.1 port %P velk2"},
        {1, 0, 0, 1, 0, "keyboard-interactive", "pam", " velk2", SYSLOG_LEVEL_VERBOSE,
         "Postponed keyboard-interactive/pam for alice from 127.0.0.1 port %P velk2"},
        {1, 1, 0, 0, 0, "rhosts-rsa", nullptr, " ruser bob", SYSLOG_LEVEL_INFO,
         "Accepted rhosts-rsa for alice from 127.0.0.1 port %P ruser bob"},
        {1, 0, 0, 0, 0, "rsa", nullptr, "", SYSLOG_LEVEL_VERBOSE,
         "Failed rsa for alice from 127.0.0.1 port %P"},
    };
    // Calls in_sandbox directly rather than run, because the client port is chosen by the kernel
    // and has to be taken from the Loopback that run throws away.
    in_sandbox(*files_, [&] {
        reset_options();
        authtest::Loopback lb = loopback_connection();
        LogCapture log;
        for (const auto& r : rows) {
            AuthContext a = {};
            a.user = const_cast<char*>("alice");
            a.valid = r.valid;
            a.postponed = r.postponed;
            a.failures = r.failures;
            log.clear();
            auth_log(&a, r.authenticated, r.partial, r.method, r.submethod, r.info);
            std::string text = r.text;
            text.replace(text.find("%P"), 2, std::to_string(lb.client_port));
            // Asserted rather than expected because the next lines index the first entry. It also
            // fixes the rule that one attempt gives exactly one log line.
            ASSERT_EQ(log.lines.size(), 1u) << log.dump();
            EXPECT_EQ(log.lines[0].text, text);
            EXPECT_EQ(log.lines[0].level, r.level) << text;
        }
    });
}

// -------------------------------------------------------------- password checks

struct PasswordRow {
    const char* user;  // null: not valid (the fake account)
    const char* password;
    int permit_root;
    int permit_empty;
    int result;
    int crypt_calls;
    int force_pwchange;
    int fake_setting;  // hashed with the fake account's setting: the stored one can never match
};

// Results and cost are checked together. For "toor", the right password under PERMIT_NO fails but
// still costs one crypt call on the stored hash. For "empty", an empty password is accepted at no
// cost when permitted, while "x" costs one call with the fake setting. "mustchange" with a wrong
// password is refused yet has force_pwchange set, so the expiry check does not depend on the
// password being right.
TEST_F(AuthTest, AuthPasswordResults) {
    const std::vector<PasswordRow> rows = {
        {"alice", kPassword, PERMIT_YES, 0, 1, 1, 0, 0},
        {"alice", "Tr0ub4dor&4", PERMIT_YES, 0, 0, 1, 0, 0},
        {"alice", "", PERMIT_YES, 0, 0, 0, 0, 0},         // refused before any hash
        {"carol", kPassword, PERMIT_YES, 0, 1, 0, 0, 0},  // MD5 hash: our own code, not crypt
        {"carol", "wrong", PERMIT_YES, 0, 0, 0, 0, 0},
        // Key-only accounts cost what a real hash costs, and still refuse.
        {"star", "*", PERMIT_YES, 0, 0, 1, 0, 1},
        {"star", kPassword, PERMIT_YES, 0, 0, 1, 0, 1},
        {"empty", "", PERMIT_YES, 1, 1, 0, 0, 0},
        {"empty", "", PERMIT_YES, 0, 0, 0, 0, 0},
        {"empty", "x", PERMIT_YES, 1, 0, 1, 0, 1},
        {"onechar", "x", PERMIT_YES, 0, 0, 1, 0, 1},
        // Unknown users and refused roots do the same work and fail.
        {nullptr, kPassword, PERMIT_YES, 0, 0, 1, 0, 1},
        {nullptr, "", PERMIT_YES, 1, 0, 1, 0, 1},
        {"toor", kPassword, PERMIT_YES, 0, 1, 1, 0, 0},
        {"toor", kPassword, PERMIT_NO_PASSWD, 0, 0, 1, 0, 0},
        {"toor", kPassword, PERMIT_FORCED_ONLY, 0, 0, 1, 0, 0},
        {"toor", kPassword, PERMIT_NO, 0, 0, 1, 0, 0},
        // Forced change: accepted, forwarding switched off.
        {"mustchange", kPassword, PERMIT_YES, 0, 1, 1, 1, 0},
        {"mustchange", "wrong", PERMIT_YES, 0, 0, 1, 1, 0},
        {"aged", kPassword, PERMIT_YES, 0, 1, 1, 1, 0},
        {"pwsoon", kPassword, PERMIT_YES, 0, 1, 1, 0, 0},
        {"nolastchange", kPassword, PERMIT_YES, 0, 1, 1, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.user != nullptr ? r.user : "(invalid)") + " / \"" + r.password + "\"");
        // One process per row: the password expiry is examined at the
        // first check of a process only.
        run([&](LogCapture&) {
            options.permit_root_login = r.permit_root;
            options.permit_empty_passwords = r.permit_empty;
            AuthContext a = {};
            a.loginmsg = &loginmsg;
            // The fixture's own hashing ran in the parent before the fork, and the child inherited
            // that count. Zeroing before the lookup, not after it, also charges the row for any
            // hash made while finding the account or building the fake one.
            crypt_calls = 0;
            // The account as the first request finds it, fake one included.
            a.pw = getpwnamallow(r.user != nullptr ? r.user : "nosuch");
            if (a.pw != nullptr) {
                a.valid = 1;
            } else {
                // Both an unknown and a refused account come back as null; the fake record gives
                // the password check something to hash, with valid left at 0.
                a.pw = fakepw();
            }
            // Guards the meaning of the row: if a fixture account were refused at lookup, the
            // checks below would silently test the fake account instead.
            ASSERT_EQ(a.valid, r.user != nullptr ? 1 : 0);
            a.user = xstrdup(r.user != nullptr ? r.user : "nosuch");
            EXPECT_EQ(auth_password(&a, r.password), r.result);
            EXPECT_EQ(crypt_calls, r.crypt_calls);
            // Rows without a crypt call are left out, because crypt_last_salt would then still
            // hold the setting from the fixture's hashing in the parent.
            if (r.crypt_calls > 0) {
                std::string stored = a.valid ? shadow_pw(a.pw) : a.pw->pw_passwd;
                EXPECT_EQ(crypt_last_salt, r.fake_setting ? std::string(fake_hash()) : stored);
            }
            EXPECT_EQ(a.force_pwchange, r.force_pwchange);
            // One expected value serves the flags below: a forced password change must switch
            // port, agent and X11 forwarding off, and no other row may touch them.
            int off = r.force_pwchange;
            EXPECT_EQ(no_port_forwarding_flag, off);
            EXPECT_EQ(no_agent_forwarding_flag, off);
            EXPECT_EQ(no_x11_forwarding_flag, off);
        });
    }
}

TEST_F(AuthTest, StoredValuesThatCannotMatchAreCheckedWithTheFakeSetting) {
    // Made before the fork, in the parent. The result of crypt lives in storage that the next call
    // overwrites, so it is copied into a string at once. The prefix picks yescrypt, and the null
    // random bytes let the library choose the salt.
    const std::string yescrypt = crypt("pw", crypt_gensalt("$y$", 0, nullptr, 0));
    // Only a value that crypt or the MD5 code could really produce is used as its own setting. A
    // mark in front of a valid hash, "!" or "*", makes the whole value unusable, so it is replaced
    // by the fake setting and the check still costs a full hash.
    const struct {
        std::string stored;
        int fake;
    } rows[] = {
        {"*", 1},
        {"x", 1},
        {"", 1},
        {"!", 1},
        {"*LK*", 1},
        {"!" + yescrypt, 1},
        {"*" + yescrypt, 1},
        {yescrypt, 0},
        {"abJnggxhB/yWI", 0},                       // traditional DES
        {"$1$saltsalt$qjXMvbEw8oaL.CzflDugX/", 0},  // MD5, our own code
    };
    run([&](LogCapture&) {
        for (const auto& r : rows) {
            const char* setting = passwd_check_setting(r.stored.c_str());
            if (r.fake)
                EXPECT_STREQ(setting, fake_hash()) << r.stored;
            else
                EXPECT_EQ(setting, r.stored) << r.stored;
        }
    });
}

TEST_F(AuthTest, PasswordExpiryIsExaminedAtTheFirstCheckOnly) {
    run([](LogCapture& log) {
        AuthContext first = {};
        // Copied because the second getpwnam call may reuse the storage of the first.
        first.pw = pwcopy(getpwnam("alice"));
        first.valid = 1;
        EXPECT_EQ(auth_password(&first, kPassword), 1);
        AuthContext second = {};
        second.pw = pwcopy(getpwnam("mustchange"));
        second.valid = 1;
        log.clear();
        // In a fresh process this account would get force_pwchange set, as the password table
        // shows. Here the check of alice has already used up the single examination, so the login
        // succeeds without the flag and without an expiry line.
        EXPECT_EQ(auth_password(&second, kPassword), 1);
        EXPECT_EQ(second.force_pwchange, 0);
        EXPECT_FALSE(log.has_containing("password has expired")) << log.dump();
    });
}

TEST_F(AuthTest, ShadowPasswordExpiry) {
    // "mustchange" has a last change of 0, which is the root-forced case, while "aged" is past its
    // maximum: 100 days against 30. "pwsoon" and "pwtomorrow" have 5 and 1 days left, inside their
    // 7-day warning period. The debug line keeps the plural for one day, "1 days", whereas the
    // message for the user says "1 day", so the two texts are listed separately.
    const struct {
        const char* user;
        int expired;
        LogLevel level;
        const char* line;
        const char* message;
    } rows[] = {
        {"mustchange", 1, SYSLOG_LEVEL_INFO, "User mustchange password has expired (root forced)", ""},
        {"aged", 1, SYSLOG_LEVEL_INFO, "User aged password has expired (password aged)", ""},
        {"pwsoon", 0, SYSLOG_LEVEL_DEBUG3, "password will expire in 5 days",
         "Your password will expire in 5 days.\n"},
        {"pwtomorrow", 0, SYSLOG_LEVEL_DEBUG3, "password will expire in 1 days",
         "Your password will expire in 1 day.\n"},
        {"noageing", 0, SYSLOG_LEVEL_DEBUG3, "password expiration disabled", ""},
        // An empty last-change field switches ageing off.
        {"nolastchange", 0, SYSLOG_LEVEL_DEBUG3, "password expiration disabled", ""},
        {"alice", 0, SYSLOG_LEVEL_DEBUG3, "password expiration disabled", ""},
    };
    run([&](LogCapture& log) {
        for (const auto& r : rows) {
            AuthContext a = {};
            a.pw = getpwnam(r.user);
            ASSERT_NE(a.pw, nullptr);
            // Both the message buffer and the log carry over between rows and have to be emptied
            // before each call.
            buffer_clear(&loginmsg);
            log.clear();
            EXPECT_EQ(auth_shadow_pwexpired(&a), r.expired) << r.user;
            EXPECT_EQ(log.level_of(r.line), r.level) << r.user << "\n" << log.dump();
            EXPECT_EQ(loginmsg_text(), r.message) << r.user;
        }
        // A name without a shadow entry is reported as an error but does not count as expired, so
        // a failed lookup here does not force a password change.
        struct passwd nobody = {};
        nobody.pw_name = const_cast<char*>("NOUSER");
        AuthContext a = {};
        a.pw = &nobody;
        log.clear();
        EXPECT_EQ(auth_shadow_pwexpired(&a), 0);
        EXPECT_EQ(log.level_of("Could not get shadow information for NOUSER"), SYSLOG_LEVEL_ERROR);
    });
}

// ---------------------------------------------------------------- fake account

TEST_F(AuthTest, FakeAccountCostsAHashOfTheSystemMethod) {
    run([](LogCapture&) {
        // Without a privilege-separation account the fake record must fall back to -1 for both
        // ids, which the two id checks below rely on.
        privsep_pw = nullptr;
        struct passwd* f = fakepw();
        EXPECT_STREQ(f->pw_name, "NOUSER");
        EXPECT_STREQ(f->pw_gecos, "NOUSER");
        EXPECT_STREQ(f->pw_dir, "/nonexist");
        EXPECT_STREQ(f->pw_shell, "/nonexist");
        EXPECT_EQ(f->pw_uid, static_cast<uid_t>(-1));
        EXPECT_EQ(f->pw_gid, static_cast<gid_t>(-1));

        // The system's default method and cost, a salt of its own: crypt
        // does the whole work on it and never gives it back.
        std::string setting = crypt_gensalt(nullptr, 0, nullptr, 0);
        // Keeps everything up to and including the last dollar sign: a setting of the form
        // "$y$j9T$salt" gives "$y$j9T$". The salt differs from call to call, so only this part and
        // the total length can be compared.
        std::string method_and_cost = setting.substr(0, setting.rfind('$') + 1);
        std::string hash = f->pw_passwd;
        EXPECT_EQ(hash.size(), setting.size()) << hash << " vs " << setting;
        EXPECT_EQ(hash.rfind(method_and_cost, 0), 0u) << hash << " vs " << setting;
        EXPECT_NE(hash, setting) << "a fresh salt";
        // The stored value is a bare setting without a digest. A real crypt result repeats the
        // setting and adds the digest, so it starts with the stored value but is longer and can
        // never equal it. A leading "*" would mean that the library rejected the setting and did
        // no work.
        const char* again = crypt("anything", hash.c_str());
        ASSERT_NE(again, nullptr);
        EXPECT_NE(again[0], '*');
        EXPECT_EQ(std::string(again).rfind(hash, 0), 0u) << again;
        EXPECT_NE(std::string(again), hash);

        // Made once; the record is rebuilt on every call.
        f->pw_name = const_cast<char*>("changed");
        // The name overwritten just before must be back, while the password field stays the same:
        // a new salt on each call would make the fake account look different from one attempt to
        // the next.
        struct passwd* g = fakepw();
        EXPECT_STREQ(g->pw_name, "NOUSER");
        EXPECT_EQ(std::string(g->pw_passwd), hash);

        struct passwd sep = {};
        sep.pw_uid = 4711;
        sep.pw_gid = 4712;
        privsep_pw = &sep;
        g = fakepw();
        EXPECT_EQ(g->pw_uid, 4711u);
        EXPECT_EQ(g->pw_gid, 4712u);
        // The record is local to this body, so the global pointer is cleared before it goes out of
        // scope.
        privsep_pw = nullptr;
    });
}

// --------------------------------------------------------------- getpwnamallow

TEST_F(AuthTest, GetpwnamallowAppliesMatchForTheUser) {
    run([](LogCapture& log) {
        // One global line and two Match blocks. The lookup for alice has to evaluate the blocks
        // with her name and apply hers, so the banner and method list checked below can only come
        // from the second block.
        const std::string text =
            "MaxAuthTries 4\n"
            "Match User alice\n"
            "Banner /etc/velk-alice-banner\n"
            "AuthenticationMethods password,password\n"
            "Match User bob\n"
            "MaxAuthTries 2\n";
        buffer_clear(&cfg);
        buffer_append(&cfg, text.data(), static_cast<uint32_t>(text.size()));
        // Appends the string literal's terminating zero byte, which text.size() leaves out, so
        // that the configuration text in the buffer can be read as a C string.
        buffer_append(&cfg, "", 1);

        struct passwd* pw = getpwnamallow("alice");
        ASSERT_NE(pw, nullptr);
        EXPECT_STREQ(pw->pw_name, "alice");
        // Compares pointers, not contents: the result must not be getpwnam's own storage, since
        // later lookups would change the account under the caller.
        EXPECT_NE(pw, getpwnam("alice")) << "a private copy";
        ASSERT_NE(options.banner, nullptr);
        EXPECT_STREQ(options.banner, "/etc/velk-alice-banner");
        // The comma joins steps of one method list, so "password,password" counts as a single
        // entry.
        ASSERT_EQ(options.num_authentication_methods, 1u);
        EXPECT_STREQ(options.authentication_methods[0], "password,password");
        EXPECT_STREQ(get_connection_info(0, 0)->user, "alice");

        log.clear();
        EXPECT_EQ(getpwnamallow("nosuch"), nullptr);
        EXPECT_EQ(log.level_of("Invalid user nosuch from 127.0.0.1"), SYSLOG_LEVEL_INFO) << log.dump();

        log.clear();
        // A locked account gives the same null as an unknown one, and only the log tells them
        // apart.
        EXPECT_EQ(getpwnamallow("usermodl"), nullptr);
        EXPECT_TRUE(log.has("User usermodl not allowed because account is locked")) << log.dump();

        // Match blocks decide the account rules too.
        const std::string deny = "Match User bob\nDenyUsers bob\n";
        buffer_clear(&cfg);
        buffer_append(&cfg, deny.data(), static_cast<uint32_t>(deny.size()));
        buffer_append(&cfg, "", 1);
        // The denial sits inside bob's block, so it can take effect only if the blocks are applied
        // before the account rules are checked. Alice passing and bob failing on the same text
        // shows both halves of that.
        EXPECT_NE(getpwnamallow("alice"), nullptr);
        EXPECT_EQ(getpwnamallow("bob"), nullptr);
    });
}

// ------------------------------------------------------------- debug messages

TEST_F(AuthTest, DebugMessagesWaitForSendAndAreCut) {
    in_sandbox(*files_, [] {
        reset_options();
        authtest::Loopback lb = loopback_connection();
        // Nothing is kept or sent before the first reset, so this message is missing from the
        // expected list.
        auth_debug_add("before any reset: %d", 1);
        auth_debug_send();
        auth_debug_reset();
        auth_debug_add("Port forwarding disabled.");
        auth_debug_add("%s", std::string(1500, 'x').c_str());
        // Discards the two messages queued since the previous reset; they were never sent and must
        // not appear at the client.
        auth_debug_reset();
        auth_debug_add("Forced command.");
        auth_debug_add("Your host '%.200s' is not permitted", "10.1.2.3");
        auth_debug_add("%s", std::string(1500, 'y').c_str());
        auth_debug_send();
        // The first send empties the queue, so this second one must add nothing; duplicates would
        // show up in the list.
        auth_debug_send();
        packet_write_wait();
        // read_payloads reads until end of file, so the write side has to be closed after the
        // queued packets are flushed, or the read below would block for good.
        shutdown(lb.server, SHUT_WR);
        std::vector<std::string> got;
        for (const auto& p : authtest::read_payloads(lb.client)) {
            // The reader keeps a reference to the payload, which stays alive because the loop
            // holds the returned vector until it ends.
            authtest::Reader r(p);
            ASSERT_EQ(r.u8(), SSH2_MSG_DEBUG);
            r.u8();  // always display
            got.push_back(r.str());
        }
        // The order is the order of adding. The 1500 character message arrives cut to 1023, while
        // the short ones arrive whole.
        std::vector<std::string> want = {"Forced command.", "Your host '10.1.2.3' is not permitted",
                                         std::string(1023, 'y')};
        EXPECT_EQ(got, want);
    });
}

}  // namespace
}  // namespace velk
