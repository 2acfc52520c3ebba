/*
 * Exercises the helpers declared in support/misc.h against fixed tables of inputs and expected
 * results, and prints the input when a row fails. Code that returns runs under a fixture that
 * collects log messages, so a test can check what was logged as well as what came back. Code that
 * ends the process runs under a second fixture without that collector, as the message must reach
 * the child's standard error. Heap strings handed back by the helpers go through take(), which
 * copies and frees them. Tests that check several steps clear the collected messages in between,
 * so an earlier message cannot satisfy a later check.
 */
#include "support/misc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/log.h"
#include "support/xmalloc.h"
#include "tests/common/log_capture.h"

namespace velk {
namespace {

// gtest builds a new fixture object for each test, so logs starts empty every time and no message
// carries over from one test to the next.
class MiscTest : public ::testing::Test {
protected:
    void SetUp() override {
        // DEBUG3 is the lowest level that a test here looks for, for instance in HostPortText, so
        // the threshold has to let it through.
        log_init("test_misc", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_USER, 1);
        // The handler is given the address of this object's vector, which is valid only while the
        // fixture lives.
        set_log_handler(collect, &logs);
    }
    void TearDown() override {
        log_init("test_misc", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
    }
    // Needs an exact match of level and whole text, at any position. Order, repeats and extra
    // messages go unnoticed, so tests that care about those read logs directly.
    bool logged(LogLevel level, const std::string& text) const {
        for (const auto& c : logs)
            if (c.level == level && c.text == text) return true;
        return false;
    }
    std::vector<Captured> logs;
};

// Death tests log to standard error, where EXPECT_EXIT looks for the text.
class MiscDeathTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_init("test_misc", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
    }
};

// Lets an expectation use an allocated result inline without leaking it. p must not be null and
// must be something xfree may release; it is read first and is gone afterwards.
std::string take(char* p) {
    std::string s = p;
    xfree(p);
    return s;
}

// ---- strdelim ----

TEST_F(MiscTest, Tokeniser) {
    using Tokens = std::vector<std::optional<std::string>>;
    // Each row gives the full sequence of results. The final null is part of it, which tells the
    // end of the line from an empty token: "Port 22 " yields "" before the null, while "Port 22"
    // does not.
    struct {
        const char* line;
        Tokens want;  // every call's result up to and including the first null
    } cases[] = {
        {"Port 22", {"Port", "22", std::nullopt}},
        {"key=value", {"key", "value", std::nullopt}},
        {"key = value", {"key", "value", std::nullopt}},
        {"key\t=\tvalue", {"key", "value", std::nullopt}},
        {"key==value", {"key", "", "value", std::nullopt}},  // only one "=" is skipped
        {"Port 22 ", {"Port", "22", "", std::nullopt}},      // trailing whitespace: one empty token
        {"a\tb\r\n", {"a", "b", "", std::nullopt}},
        {"a\"b c\"", {"ab c", "", std::nullopt}},  // text before the quote joins the quoted part
        {"\"quoted word\" next", {"quoted word", "next", std::nullopt}},
        {"\"unterminated", {std::nullopt}},
        {"one \"open", {"one", std::nullopt}},
        {"", {"", std::nullopt}},
    };
    for (const auto& c : cases) {
        // The cursor is a char**, so the line has to be a writable copy; strlen + 1 brings the
        // terminating null along.
        std::vector<char> line(c.line, c.line + strlen(c.line) + 1);
        char* cursor = line.data();
        Tokens got;
        // Ten calls are more than any row needs. The bound keeps a tokeniser that never returns
        // null from looping forever; the comparison then fails instead.
        for (size_t i = 0; i < 10; i++) {
            char* t = strdelim(&cursor);
            if (t == nullptr) {
                got.push_back(std::nullopt);
                break;
            }
            got.push_back(std::string(t));
        }
        EXPECT_EQ(got, c.want) << "line: " << c.line;
    }
    // A null cursor gives null at once, unlike the empty line in the table, which yields one empty
    // token first.
    char* null_cursor = nullptr;
    EXPECT_EQ(strdelim(&null_cursor), nullptr);
}

// The cut is at the first CR or LF, whichever comes first, and all text behind it is dropped, not
// just the line ending.
TEST_F(MiscTest, Chop) {
    struct {
        const char* in;
        const char* want;
    } cases[] = {{"abc\r\ndef", "abc"}, {"abc\ndef", "abc"}, {"abc", "abc"}, {"\n", ""}, {"", ""}};
    for (const auto& c : cases) {
        std::string buf = c.in;
        EXPECT_STREQ(chop(buf.data()), c.want);
    }
}

// ---- numbers ----

TEST_F(MiscTest, TimeIntervals) {
    // Parts add up and a bare number counts as seconds: "1h30" is 3600 + 30 = 3630. Units may
    // repeat and may be upper case; a sign, a space or a unit without a number gives -1. The week
    // rows sit at the edge of a 64-bit long: 15250284452471 * 604800 = 9223372036854460800 still
    // fits, and one week more does not.
    struct {
        const char* in;
        long want;
    } cases[] = {
        {"1h30m", 5400},
        {"90", 90},
        {"1w2d", 777600},
        {"1w", 604800},
        {"0", 0},
        {"1H1M1S", 3661},
        {"1d1", 86401},
        {"1h30", 3630},
        {"1m1m", 120},
        {"10x", -1},
        {"", -1},
        {nullptr, -1},
        {"h", -1},
        {"1hm", -1},
        {"-5", -1},
        {"+5", -1},
        {"5 m", -1},
        {"9223372036854775807", LONG_MAX},
        {"9223372036854775808", -1},
        {"15250284452471w", 9223372036854460800L},
        {"15250284452472w", -1},         // the product leaves the 64-bit range
        {"9223372036854775807s1s", -1},  // so does the total
    };
    for (const auto& c : cases) EXPECT_EQ(convtime(c.in), c.want) << (c.in ? c.in : "(null)");
}

TEST_F(MiscTest, Ports) {
    // Port 0 is a valid result, so failure has to be tested as -1 and not as zero. The number must
    // be decimal and fill the whole text: "0x16" and "22a" both fail.
    struct {
        const char* in;
        int want;
    } cases[] = {
        {"22", 22},  {"0", 0}, {"65535", 65535}, {"65536", -1}, {"-1", -1},
        {"22a", -1}, {"", -1}, {"0x16", -1},     {nullptr, -1}, {"http", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(a2port(c.in), c.want) << (c.in ? c.in : "(null)");
}

TEST_F(MiscTest, TunnelUnits) {
    // The largest unit is 2147483645; the next number up is the error value itself and is refused.
    // When a remote is asked for, leaving it out means ANY, so "3" gives 3 and ANY. A bad remote
    // spoils both results, as in "1:x", but a bad local part still lets the remote through: "x:2"
    // stores 2.
    struct {
        const char* in;
        bool with_remote;
        int want;
        int want_remote;
    } cases[] = {
        {"any", false, VELK_TUNID_ANY, 0},
        {"ANY", false, VELK_TUNID_ANY, 0},
        {"5", false, 5, 0},
        {"2147483645", false, VELK_TUNID_MAX, 0},
        {"2147483646", false, VELK_TUNID_ERR, 0},
        {"x", false, VELK_TUNID_ERR, 0},
        {"-1", false, VELK_TUNID_ERR, 0},
        {"1:2", false, VELK_TUNID_ERR, 0},  // without a remote out the colon is just text
        {"1:any", true, 1, VELK_TUNID_ANY},
        {"1:x", true, VELK_TUNID_ERR, VELK_TUNID_ERR},
        {"1:2", true, 1, 2},
        {"3", true, 3, VELK_TUNID_ANY},
        {"x:2", true, VELK_TUNID_ERR, 2},
        {"any:any", true, VELK_TUNID_ANY, VELK_TUNID_ANY},
        {"1:", true, VELK_TUNID_ERR, VELK_TUNID_ERR},
        {"1:2:3", true, VELK_TUNID_ERR, VELK_TUNID_ERR},
    };
    for (const auto& c : cases) {
        // Stays 0 in the rows that pass a null pointer for the remote, which is why their
        // want_remote is 0.
        int remote = 0;
        EXPECT_EQ(a2tun(c.in, c.with_remote ? &remote : nullptr), c.want) << c.in;
        EXPECT_EQ(remote, c.want_remote) << c.in;
    }
    // The two special values lie directly above the maximum, so no accepted unit number can be
    // mistaken for either.
    EXPECT_EQ(VELK_TUNID_ANY, 0x7fffffff);
    EXPECT_EQ(VELK_TUNID_ERR, 0x7ffffffe);
    EXPECT_EQ(VELK_TUNID_MAX, 0x7ffffffd);
}

// ---- hosts and paths ----

TEST_F(MiscTest, HostPortText) {
    // Port 0 is treated like 22 and leaves the host bare. With another port the host goes into
    // brackets, which keeps the colons of an IPv6 address apart from the one before the port.
    struct {
        const char* host;
        uint16_t port;
        const char* want;
    } cases[] = {
        {"host", 22, "host"},
        {"host", 0, "host"},
        {"host", 2222, "[host]:2222"},
        {"::1", 65535, "[::1]:65535"},
    };
    for (const auto& c : cases) EXPECT_EQ(take(put_host_port(c.host, c.port)), c.want);
    EXPECT_TRUE(logged(SYSLOG_LEVEL_DEBUG3, "put_host_port: [host]:2222"));
}

TEST_F(MiscTest, HostFields) {
    // Both ':' and '/' separate fields. A bracketed part is one field that keeps its brackets, and
    // its inner colons do not split it. Only a separator or the end may follow "]", so "[::1]x" is
    // malformed.
    struct {
        const char* in;
        std::vector<std::string> fields;  // returned in turn until the cursor is null
        bool malformed_after;             // the call after the fields returns null with the cursor kept
    } cases[] = {
        {"[::1]:22", {"[::1]", "22"}, false},
        {"host/2222", {"host", "2222"}, false},
        {"host", {"host"}, false},
        {"a:b/c", {"a", "b", "c"}, false},
        {"", {""}, false},
        {":22", {"", "22"}, false},
        {"[::1]/22", {"[::1]", "22"}, false},
        {"[::1]", {"[::1]"}, false},
        {"[::1", {}, true},
        {"[::1]x", {}, true},
        {"h:[::1]x", {"h"}, true},
    };
    for (const auto& c : cases) {
        std::string buf = c.in;
        char* cursor = buf.data();
        for (const auto& want : c.fields) {
            ASSERT_NE(cursor, nullptr) << c.in;
            char* field = hpdelim(&cursor);
            ASSERT_NE(field, nullptr) << c.in;
            EXPECT_EQ(std::string(field), want) << c.in;
        }
        // A null result has two meanings, and the cursor tells them apart: null means the input is
        // used up, while a cursor left where it was means the field it points at is malformed.
        if (c.malformed_after) {
            ASSERT_NE(cursor, nullptr) << c.in;
            char* before = cursor;
            EXPECT_EQ(hpdelim(&cursor), nullptr) << c.in;
            EXPECT_EQ(cursor, before) << c.in;
        } else {
            EXPECT_EQ(cursor, nullptr) << c.in;
            EXPECT_EQ(hpdelim(&cursor), nullptr);
        }
    }
    // The address of the cursor may itself be null, not just the cursor.
    EXPECT_EQ(hpdelim(nullptr), nullptr);
}

TEST_F(MiscTest, CleanHostname) {
    // Brackets go only as a pair, one at each end. A lone "[" is first and last character at once
    // but does not count as a pair, so it stays.
    struct {
        const char* in;
        const char* want;
    } cases[] = {{"[::1]", "::1"}, {"host", "host"}, {"[host", "[host"}, {"host]", "host]"}, {"[]", ""},
                 {"[", "["},       {"", ""}};
    for (const auto& c : cases) {
        std::string buf = c.in;
        EXPECT_STREQ(cleanhostname(buf.data()), c.want) << c.in;
    }
}

TEST_F(MiscTest, RemotePathColon) {
    // A slash before the colon makes the path local, as in "a/b:c", and so does a colon in first
    // place. Colons inside brackets are passed over: in "user@[::1]:file" the closing bracket is
    // at offset 9 and the colon that counts at 10.
    struct {
        const char* in;
        int want;  // offset of the colon, -1 for a local path
    } cases[] = {
        {"user@[::1]:file", 10},
        {"./a:b", -1},
        {":file", -1},
        {"", -1},
        {"host:path", 4},
        {"host:/a/b", 4},
        {"a/b:c", -1},
        {"[::1]:/x", 5},
        {"[::1]", -1},
        {"[::1]/x:y", -1},
        {"user@host:file", 9},
        {"file", -1},
        {"[fe80::1%eth0]:f", 14},
        {"a@[b]c:d", -1},  // bracket mode: only a colon right after "]" counts
    };
    for (const auto& c : cases) {
        std::string buf = c.in;
        char* got = colon(buf.data());
        // The subtraction is meaningful only because the result points into the buffer that was
        // passed in.
        EXPECT_EQ(got == nullptr ? -1 : static_cast<int>(got - buf.data()), c.want) << c.in;
    }
}

// ---- argument vectors ----

TEST_F(MiscTest, ArgumentVectorGrowth) {
    // The braces zero the struct, so the first addargs starts from a null list with both counts at
    // 0.
    ArgList args{};
    addargs(&args, "%s", "prog");
    EXPECT_EQ(args.allocated, 32u);
    EXPECT_EQ(args.count, 1u);
    // The list is kept null-terminated, as the exec functions expect, and the terminator is not
    // part of count.
    EXPECT_EQ(args.list[1], nullptr);
    // Takes the count from 1 to 30 without growth: the last add starts at 29, and 29 + 2 = 31 is
    // still below 32.
    for (int i = 1; i < 30; i++) addargs(&args, "-%d", i);
    EXPECT_EQ(args.count, 30u);
    EXPECT_EQ(args.allocated, 32u);
    addargs(&args, "thirty-first");  // count + 2 reaches 32 here
    EXPECT_EQ(args.allocated, 64u);
    EXPECT_EQ(args.count, 31u);
    // Growing may move the list, so entries from before it, the new one and the terminator are all
    // checked afterwards.
    EXPECT_STREQ(args.list[0], "prog");
    EXPECT_STREQ(args.list[29], "-29");
    EXPECT_STREQ(args.list[30], "thirty-first");
    EXPECT_EQ(args.list[31], nullptr);

    // A replacement takes a format like an add does, but must leave the count as it is.
    replacearg(&args, 0, "%s-%d", "new", 7);
    EXPECT_STREQ(args.list[0], "new-7");
    EXPECT_EQ(args.count, 31u);

    // Freeing brings the struct back to its zeroed starting state, which is what allows the second
    // free and the fresh add below.
    freeargs(&args);
    EXPECT_EQ(args.list, nullptr);
    EXPECT_EQ(args.count, 0u);
    EXPECT_EQ(args.allocated, 0u);
    freeargs(&args);          // an empty list is fine
    addargs(&args, "again");  // and reusable
    EXPECT_EQ(args.allocated, 32u);
    EXPECT_STREQ(args.list[0], "again");
    freeargs(&args);
    freeargs(nullptr);
}

TEST_F(MiscDeathTest, ReplaceArgOutOfRange) {
    // Index 3 is the first one past three arguments, so this pins the boundary. The list is built
    // inside the statement because that runs in the child process, whose exit code of 255 is
    // expected here.
    EXPECT_EXIT(
        {
            ArgList args{};
            addargs(&args, "a");
            addargs(&args, "b");
            addargs(&args, "c");
            replacearg(&args, 3, "x");
        },
        ::testing::ExitedWithCode(255), "replacearg: tried to replace invalid arg 3 >= 3");
}

// ---- home-directory expansion ----

TEST_F(MiscTest, TildeExpansion) {
    // The name and home directory of uid 0 differ between systems, so the expected texts are built
    // from the account database.
    struct passwd* pw = getpwuid(0);
    ASSERT_NE(pw, nullptr);
    std::string home = pw->pw_dir;
    std::string root = pw->pw_name;
    // Home directory and remainder are joined by exactly one slash; a home such as "/" already
    // ends in one and gets no second.
    std::string slash_home = home.back() == '/' ? home : home + "/";
    struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"~", slash_home},
        {"~/", slash_home},
        {"~/x", slash_home + "x"},
        {"~/x/y", slash_home + "x/y"},
        {"~" + root + "/x", slash_home + "x"},
        {"~" + root + "/", slash_home},
        {"~word", slash_home + "word"},  // no slash: taken as a path below the uid's home
        {"/abs/~", "/abs/~"},
        {"rel", "rel"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(take(tilde_expand_filename(c.in.c_str(), 0)), c.want) << c.in;

    // Exactly 1023 characters fit; one more does not.
    std::string fits = "~/" + std::string(1023 - slash_home.size(), 'p');
    // "~/" is replaced by slash_home, so the length is slash_home.size() + (1023 -
    // slash_home.size()) = 1023.
    EXPECT_EQ(take(tilde_expand_filename(fits.c_str(), 0)).size(), 1023u);
}

// Covers the join when the home directory is "/" itself: the result must be "/etc" and not
// "//etc". That takes an account with such a home, so the test searches for one and is skipped
// where none exists.
TEST_F(MiscTest, TildeExpansionHomeEndingInSlash) {
    struct passwd* pw;
    std::string name;
    setpwent();
    while ((pw = getpwent()) != nullptr) {
        if (strcmp(pw->pw_dir, "/") == 0) {
            // Copied right away, because later calls into the account database may overwrite the
            // entry.
            name = pw->pw_name;
            break;
        }
    }
    endpwent();
    if (name.empty()) GTEST_SKIP() << "no account with home directory /";
    EXPECT_EQ(take(tilde_expand_filename(("~" + name + "/etc").c_str(), 0)), "/etc");
}

TEST_F(MiscDeathTest, TildeExpansionFailures) {
    struct passwd* pw = getpwuid(0);
    ASSERT_NE(pw, nullptr);
    // Length of the home directory including the joining slash. With 1024 - homelen more
    // characters the expanded path is exactly 1024 long, one above what TildeExpansion shows to
    // fit.
    size_t homelen = strlen(pw->pw_dir) + (pw->pw_dir[strlen(pw->pw_dir) - 1] == '/' ? 0 : 1);
    std::string too_long_path = "~/" + std::string(1024 - homelen, 'p');
    // 128 characters are refused before any lookup. The 127 in max_user get as far as the lookup
    // and fail there, with a different message.
    std::string long_user = "~" + std::string(128, 'u') + "/x";
    std::string max_user = "~" + std::string(127, 'u') + "/x";
    struct {
        std::string in;
        uid_t uid;
        // A regular expression to be found in the child's standard error; u{127} shows that the
        // long name is reported uncut.
        std::string message;
    } cases[] = {
        {"~velk-no-such-user/x", 0, "tilde_expand_filename: No such user velk-no-such-user"},
        {long_user, 0, "tilde_expand_filename: ~username too long"},
        {max_user, 0, "tilde_expand_filename: No such user u{127}"},
        {"~/x", 4000000000u, "tilde_expand_filename: No such uid 4000000000"},
        {too_long_path, 0, "tilde_expand_filename: Path too long"},
    };
    for (const auto& c : cases)
        EXPECT_EXIT(tilde_expand_filename(c.in.c_str(), c.uid), ::testing::ExitedWithCode(255), c.message)
            << c.in.substr(0, 40);
}

// ---- percent escapes ----

TEST_F(MiscTest, PercentEscapes) {
    // The arguments after the template are pairs of key and replacement. A key is a set of
    // characters that share one replacement, so with "ru" both %r and %u become "user". The
    // character after "%%" is not taken as a key: "%%h" gives "%h".
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"%h:%p", "host:22"},         {"%%", "%"}, {"%%h", "%h"},
        {"%r@%u", "user@user"},  // a key of several characters
        {"no escapes", "no escapes"}, {"", ""},    {"%h%h", "hosthost"},
    };
    // The closing null is cast because it travels through variable arguments, where it has to
    // arrive as a char pointer like the strings before it.
    for (const auto& c : cases)
        EXPECT_EQ(take(percent_expand(c.in, "h", "host", "p", "22", "ru", "user", (char*)nullptr)), c.want)
            << c.in;
    // The first key holding the character wins.
    EXPECT_EQ(take(percent_expand("%a", "xa", "first", "a", "second", (char*)nullptr)), "first");
    // Sixteen keys are allowed.
    EXPECT_EQ(take(percent_expand("%a%p", "a", "1", "b", "2", "c", "3", "d", "4", "e", "5", "f", "6", "g",
                                  "7", "h", "8", "i", "9", "j", "10", "k", "11", "l", "12", "m", "13", "n",
                                  "14", "o", "15", "p", "16", (char*)nullptr)),
              "116");
    // 4095 characters is the longest result that fits; PercentEscapeFailures shows that 4096 is
    // fatal.
    std::string fits(4095, 'z');
    EXPECT_EQ(take(percent_expand("%z", "z", fits.c_str(), (char*)nullptr)).size(), 4095u);
}

TEST_F(MiscDeathTest, PercentEscapeFailures) {
    std::string too_long(4096, 'z');
    // A percent sign at the very end has no key character behind it, so the message has nothing to
    // show after the "%".
    EXPECT_EXIT(percent_expand("abc%", "a", "x", (char*)nullptr), ::testing::ExitedWithCode(255),
                "percent_expand: unknown key %");
    EXPECT_EXIT(percent_expand("%q", "a", "x", (char*)nullptr), ::testing::ExitedWithCode(255),
                "percent_expand: unknown key %q");
    // The first null stands where the replacement for "a" belongs and is an error; only a null in
    // the place of a key ends the list.
    EXPECT_EXIT(percent_expand("%a", "a", (char*)nullptr, (char*)nullptr), ::testing::ExitedWithCode(255),
                "percent_expand: NULL replacement");
    EXPECT_EXIT(percent_expand("%z", "z", too_long.c_str(), (char*)nullptr), ::testing::ExitedWithCode(255),
                "percent_expand: string too long");
    // The template has no escape at all, so the limit applies to the keys passed and not to those
    // used.
    EXPECT_EXIT(percent_expand("x", "a", "1", "b", "2", "c", "3", "d", "4", "e", "5", "f", "6", "g", "7", "h",
                               "8", "i", "9", "j", "10", "k", "11", "l", "12", "m", "13", "n", "14", "o",
                               "15", "p", "16", "q", "17", (char*)nullptr),
                ::testing::ExitedWithCode(255), "percent_expand: too many keys");
}

// ---- key-file lines ----

TEST_F(MiscTest, KeyFileLines) {
    // A line as returned, with its LF still on it if it had one, and the value of the counter at
    // that moment.
    struct Line {
        std::string text;
        unsigned long lineno;
    };
    struct {
        std::string content;
        // Includes room for the terminating null. With 8, "123456\n" takes 7 characters and fits;
        // "1234567\n" would take 8 and is skipped. The same digits as the last line have no LF and
        // fit again.
        size_t bufsz;
        std::vector<Line> want;
        unsigned long final_lineno;
        std::vector<unsigned long> too_long;  // line numbers reported as too long
    } cases[] = {
        {"a\nb\n", 16, {{"a\n", 1}, {"b\n", 2}}, 2, {}},
        {"a\nlast", 16, {{"a\n", 1}, {"last", 2}}, 2, {}},
        {"\n\nx\n", 16, {{"\n", 1}, {"\n", 2}, {"x\n", 3}}, 3, {}},
        {"short\n" + std::string(20, 'x') + "\nafter\n", 8, {{"short\n", 1}, {"after\n", 3}}, 3, {2}},
        {"123456\n1234567\n1234567", 8, {{"123456\n", 1}, {"1234567", 3}}, 3, {2}},  // LF must fit too
        {std::string("\0ignored\nnext\n", 14), 16, {{"next\n", 1}}, 1, {}},  // an empty read is no line
        {"ok\n" + std::string(20, 'y'), 8, {{"ok\n", 1}}, 2, {2}},
        {"", 8, {}, 0, {}},
    };
    for (const auto& c : cases) {
        // Each row counts its own reports below, so those of the row before must be gone.
        logs.clear();
        std::string content = c.content;
        FILE* f = fmemopen(content.data(), content.size(), "r");
        // /dev/null is at its end from the first read, so the empty row does not depend on how
        // fmemopen treats a length of zero.
        if (content.empty()) f = fopen("/dev/null", "r");
        ASSERT_NE(f, nullptr);
        std::vector<char> buf(c.bufsz);
        unsigned long lineno = 0;
        std::vector<Line> got;
        while (read_keyfile_line(f, "keys.txt", buf.data(), buf.size(), &lineno) == 0) {
            got.push_back({buf.data(), lineno});
            // Stops the loop if the reader keeps reporting success at the end of the input.
            ASSERT_LT(got.size(), 10u);
        }
        fclose(f);
        ASSERT_EQ(got.size(), c.want.size()) << c.content;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].text, c.want[i].text) << c.content;
            EXPECT_EQ(got[i].lineno, c.want[i].lineno) << c.content;
        }
        EXPECT_EQ(lineno, c.final_lineno) << c.content;
        for (unsigned long n : c.too_long)
            EXPECT_TRUE(logged(SYSLOG_LEVEL_DEBUG1, "read_keyfile_line: keys.txt line " + std::to_string(n) +
                                                        " exceeds size limit"))
                << c.content;
        // The check above proves only that the wanted reports are there; counting them all also
        // catches a report for a line that fits.
        size_t reported = 0;
        for (const auto& l : logs) reported += l.text.find("exceeds size limit") != std::string::npos;
        EXPECT_EQ(reported, c.too_long.size());
    }
}

// ---- small formatters ----

TEST_F(MiscTest, Hex) {
    const unsigned char bytes[] = {0x00, 0xab, 0xff, 0x10};
    EXPECT_EQ(take(tohex(bytes, sizeof(bytes))), "00abff10");
    EXPECT_EQ(take(tohex(bytes, 0)), "");
    // Holds one byte more than the limit. 65536 bytes are accepted and give two digits each,
    // 131072 in all. At 65537 the result is an error text, itself an allocated string, so take()
    // frees it like any other.
    std::vector<unsigned char> big(65537, 0x5a);
    std::string hex = take(tohex(big.data(), 65536));
    EXPECT_EQ(hex.size(), 131072u);
    EXPECT_EQ(hex.substr(0, 4), "5a5a");
    EXPECT_EQ(take(tohex(big.data(), 65537)), "tohex: length > 65536");
}

TEST_F(MiscTest, PasswordEntryCopy) {
    struct passwd* pw = getpwuid(0);
    ASSERT_NE(pw, nullptr);
    struct passwd* copy = pwcopy(pw);
    EXPECT_STREQ(copy->pw_name, pw->pw_name);
    EXPECT_STREQ(copy->pw_passwd, pw->pw_passwd);
    EXPECT_STREQ(copy->pw_gecos, pw->pw_gecos);
    EXPECT_STREQ(copy->pw_dir, pw->pw_dir);
    EXPECT_STREQ(copy->pw_shell, pw->pw_shell);
    EXPECT_EQ(copy->pw_uid, pw->pw_uid);
    EXPECT_EQ(copy->pw_gid, pw->pw_gid);
    // Equal text at different addresses shows that the strings were duplicated. The original entry
    // belongs to the C library and may be overwritten by its next lookup.
    EXPECT_NE(copy->pw_name, pw->pw_name);
    EXPECT_NE(copy->pw_dir, pw->pw_dir);
    // Every string is an allocation of its own, and so is the struct, which has to go last because
    // it holds the pointers.
    for (char* p : {copy->pw_name, copy->pw_passwd, copy->pw_gecos, copy->pw_dir, copy->pw_shell}) xfree(p);
    xfree(copy);
}

// Puts TMPDIR back when the scope ends, also when a failed assertion leaves the test early, so the
// tests that follow see the environment they started with.
class TmpdirEnv {
public:
    TmpdirEnv() {
        const char* v = getenv("TMPDIR");
        // The text is copied because the pointer from getenv may not survive the setenv and
        // unsetenv calls that follow.
        if (v != nullptr) saved_ = v;
    }
    ~TmpdirEnv() {
        if (saved_)
            setenv("TMPDIR", saved_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    // Empty means the variable was not set. That is kept apart from an empty value, so the
    // destructor can unset it again.
    std::optional<std::string> saved_;
};

TEST_F(MiscTest, TemporaryTemplates) {
    TmpdirEnv keep;
    std::string long_dir = "/" + std::string(60, 'd');
    struct {
        const char* tmpdir;  // null: unset
        // The default name has 22 characters and needs 23 bytes with its null. With long_dir the
        // name is 61 + 6 + 12 = 79 characters, which is too much for 64 bytes but fits in 128.
        size_t bufsz;
        std::string want;
    } cases[] = {
        {nullptr, 64, "/tmp/velk-XXXXXXXXXXXX"},
        {"/var/tmp", 64, "/var/tmp/velk-XXXXXXXXXXXX"},
        {long_dir.c_str(), 64, "/tmp/velk-XXXXXXXXXXXX"},  // does not fit: the default
        {long_dir.c_str(), 128, long_dir + "/velk-XXXXXXXXXXXX"},
        {"/tmp", 23, "/tmp/velk-XXXXXXXXXXXX"},  // exactly fits
    };
    for (const auto& c : cases) {
        if (c.tmpdir)
            setenv("TMPDIR", c.tmpdir, 1);
        else
            unsetenv("TMPDIR");
        std::vector<char> buf(c.bufsz);
        mktemp_proto(buf.data(), buf.size());
        EXPECT_EQ(std::string(buf.data()), c.want);
    }
}

TEST_F(MiscDeathTest, TemporaryTemplateTooShort) {
    TmpdirEnv keep;
    unsetenv("TMPDIR");
    // One byte less than the default name needs, so there is nothing left to fall back to.
    char buf[22];
    EXPECT_EXIT(mktemp_proto(buf, sizeof(buf)), ::testing::ExitedWithCode(255),
                "mktemp_proto: template string too short");
}

// Temporary names: every trailing X replaced (the C library's six and the
// ones before them), the rest of the template kept, the object created.
TEST_F(MiscTest, TemporaryNamesLeaveNoPlaceholder) {
    // A fresh directory of its own keeps the names created below from clashing with anything else
    // in /tmp.
    char base[] = "/tmp/velk-misc-test-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string dir = base;
    const char* stems[] = {"velk-", "krb5cc_0_", "X.", "name."};
    // Paired with stems by index. Beyond the C library's six these leave 6, 4, 2 and 0 characters
    // to fill, so the last row covers the case with nothing extra.
    const int counts[] = {12, 10, 8, 6};
    for (bool directory : {true, false}) {
        for (size_t i = 0; i < std::size(stems); i++) {
            const std::string stem = dir + "/" + stems[i];
            const std::string tmpl = stem + std::string(counts[i], 'X');
            SCOPED_TRACE(tmpl + (directory ? " (directory)" : " (file)"));
            // The name is written over the template, so each round needs its own writable,
            // null-terminated copy.
            std::vector<char> name(tmpl.begin(), tmpl.end());
            name.push_back('\0');
            int fd = -1;
            if (directory) {
                ASSERT_EQ(velk_mkdtemp(name.data()), name.data()) << strerror(errno);
            } else {
                fd = velk_mkstemp(name.data());
                ASSERT_NE(fd, -1) << strerror(errno);
            }
            const std::string got = name.data();
            ASSERT_EQ(got.size(), tmpl.size());
            EXPECT_EQ(got.substr(0, stem.size()), stem);
            // Ours, before the C library's six, never show an X.
            const std::string filled = got.substr(stem.size(), counts[i] - 6);
            EXPECT_EQ(filled.find('X'), std::string::npos) << got;
            // A single X may be a valid character from the C library; only six of them together
            // show that nothing was replaced.
            EXPECT_NE(got.substr(got.size() - 6), "XXXXXX");
            struct stat st;
            // lstat does not follow symbolic links, so the type and mode checked are those of the
            // name itself.
            ASSERT_EQ(lstat(got.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & S_IFMT, directory ? S_IFDIR : S_IFREG);
            EXPECT_EQ(st.st_mode & 07777, directory ? 0700u : 0600u);
            if (fd != -1) {
                struct stat fst;
                ASSERT_EQ(fstat(fd, &fst), 0);
                EXPECT_EQ(fst.st_ino, st.st_ino) << "the descriptor is the new file";
                close(fd);
            }
            EXPECT_EQ(directory ? rmdir(got.c_str()) : unlink(got.c_str()), 0);
        }
    }
    // Two names from one template differ in the part we fill too.
    std::string first = dir + "/velk-XXXXXXXXXXXX", second = first;
    ASSERT_NE(velk_mkdtemp(first.data()), nullptr);
    ASSERT_NE(velk_mkdtemp(second.data()), nullptr);
    // The last six characters are left out, since they come from the C library and would hide a
    // prefix that is filled the same way each time.
    EXPECT_NE(first.substr(0, first.size() - 6), second.substr(0, second.size() - 6));
    rmdir(first.c_str());
    rmdir(second.c_str());
    // Fewer than six X: the C library's refusal, the template untouched.
    std::string few = dir + "/few-XXXXX";
    const std::string kept = few;
    // Cleared first, so that EINVAL must come from the call and not from something earlier.
    errno = 0;
    EXPECT_EQ(velk_mkdtemp(few.data()), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(velk_mkstemp(few.data()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(few, kept);
    rmdir(base);
}

TEST_F(MiscTest, QualityOfServiceNames) {
    // The whole table, in its order; every value names its row back.
    struct {
        const char* name;
        // For the af, cs and ef names the code point fills the upper six bits of the byte: ef is
        // 46, and 46 << 2 = 0xb8. The last three names are single bits of the older
        // type-of-service scheme.
        int value;
    } table[] = {
        {"af11", 0x28}, {"af12", 0x30},     {"af13", 0x38},       {"af21", 0x48},        {"af22", 0x50},
        {"af23", 0x58}, {"af31", 0x68},     {"af32", 0x70},       {"af33", 0x78},        {"af41", 0x88},
        {"af42", 0x90}, {"af43", 0x98},     {"cs0", 0x00},        {"cs1", 0x20},         {"cs2", 0x40},
        {"cs3", 0x60},  {"cs4", 0x80},      {"cs5", 0xa0},        {"cs6", 0xc0},         {"cs7", 0xe0},
        {"ef", 0xb8},   {"lowdelay", 0x10}, {"throughput", 0x08}, {"reliability", 0x04},
    };
    for (const auto& row : table) {
        EXPECT_EQ(parse_ipqos(row.name), row.value) << row.name;
        EXPECT_STREQ(iptos2str(row.value), row.name);
    }
    // Numbers follow the C prefixes, so "010" is octal and gives 8. The value must fit one byte:
    // 255 passes and 256 does not. Failure is -1 because 0 is a valid value, the one for cs0.
    struct {
        const char* in;
        int want;
    } cases[] = {
        {"AF21", 0x48}, {"LowDelay", 0x10},
        {"0x10", 16},   {"010", 8},
        {"255", 255},   {"0", 0},
        {"256", -1},    {"-1", -1},
        {"", -1},       {nullptr, -1},
        {"bogus", -1},  {"12abc", -1},
        {"0x100", -1},  {"99999999999999999999", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ipqos(c.in), c.want) << (c.in ? c.in : "(null)");

    // A value without a row in the table comes back as hexadecimal text instead of a name.
    const char* first = iptos2str(0x11);
    EXPECT_STREQ(first, "0x11");
    EXPECT_STREQ(iptos2str(0xff), "0xff");
    EXPECT_EQ(iptos2str(0x01), first);  // one static area, overwritten by the next call
    EXPECT_STREQ(first, "0x01");
}

// ---- descriptors and sockets ----

int fd_flags(int fd) {
    // Call it on open descriptors only: on failure fcntl returns -1, which has all bits set and
    // would look like O_NONBLOCK.
    return fcntl(fd, F_GETFL);
}

TEST_F(MiscTest, NonBlockingMode) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(set_nonblock(p[0]), 0);
    EXPECT_TRUE(fd_flags(p[0]) & O_NONBLOCK);
    EXPECT_TRUE(logged(SYSLOG_LEVEL_DEBUG2, "fd " + std::to_string(p[0]) + " setting O_NONBLOCK"));
    // Without this the message from the first call would still be there. Setting the mode twice is
    // no error; the second call just reports the state it found.
    logs.clear();
    EXPECT_EQ(set_nonblock(p[0]), 0);
    EXPECT_TRUE(logged(SYSLOG_LEVEL_DEBUG3, "fd " + std::to_string(p[0]) + " is O_NONBLOCK"));
    EXPECT_TRUE(fd_flags(p[0]) & O_NONBLOCK);

    EXPECT_EQ(unset_nonblock(p[0]), 0);
    EXPECT_FALSE(fd_flags(p[0]) & O_NONBLOCK);
    EXPECT_TRUE(logged(SYSLOG_LEVEL_DEBUG1, "fd " + std::to_string(p[0]) + " clearing O_NONBLOCK"));
    logs.clear();
    EXPECT_EQ(unset_nonblock(p[0]), 0);
    EXPECT_TRUE(logged(SYSLOG_LEVEL_DEBUG3, "fd " + std::to_string(p[0]) + " is not O_NONBLOCK"));

    // The number is kept past close so that both calls meet a descriptor that no longer exists.
    int closed = p[1];
    close(p[0]);
    close(p[1]);
    logs.clear();
    EXPECT_EQ(set_nonblock(closed), -1);
    EXPECT_EQ(unset_nonblock(closed), -1);
    // Both directions read the flags first and fail there, so they log the same text and nothing
    // further.
    std::string want = "fcntl(" + std::to_string(closed) + ", F_GETFL, 0): " + strerror(EBADF);
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].level, SYSLOG_LEVEL_ERROR);
    EXPECT_EQ(logs[0].text, want);
    EXPECT_EQ(logs[1].text, want);
}

TEST_F(MiscTest, SocketOptions) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    set_nodelay(s);
    int opt = 0;
    socklen_t len = sizeof(opt);
    ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &opt, &len), 0);
    EXPECT_NE(opt, 0);
    EXPECT_TRUE(logged(SYSLOG_LEVEL_DEBUG2, "fd " + std::to_string(s) + " setting TCP_NODELAY"));
    logs.clear();
    // The option is on already, so the call reports that state instead of setting it again.
    set_nodelay(s);
    EXPECT_TRUE(logged(SYSLOG_LEVEL_DEBUG2, "fd " + std::to_string(s) + " is TCP_NODELAY"));

    // Not a socket: nothing is set.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    logs.clear();
    // A pipe end is a valid descriptor but no socket, so the query itself fails. The single
    // message shows that the function stops there.
    set_nodelay(p[0]);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, SYSLOG_LEVEL_DEBUG1);
    EXPECT_EQ(logs[0].text, std::string("getsockopt TCP_NODELAY: ") + strerror(ENOTSOCK));
    close(p[0]);
    close(p[1]);

    int s6 = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(s6, 0);
    logs.clear();
    sock_set_v6only(s6);
    // Still holds the TCP_NODELAY value from above, which must not pass for the result of the next
    // query.
    opt = 0;
    ASSERT_EQ(getsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &opt, &len), 0);
    EXPECT_EQ(opt, 1);
    EXPECT_TRUE(
        logged(SYSLOG_LEVEL_DEBUG3, "sock_set_v6only: set socket " + std::to_string(s6) + " IPV6_V6ONLY"));
    logs.clear();
    sock_set_v6only(s);  // an IPv4 socket has no such option
    EXPECT_EQ(logs.back().level, SYSLOG_LEVEL_ERROR);
    // rfind with position 0 matches only at the start, so this compares the prefix and leaves the
    // system's error text open.
    EXPECT_EQ(logs.back().text.rfind("setsockopt IPV6_V6ONLY: ", 0), 0u);
    close(s);
    close(s6);
}

TEST_F(MiscTest, ResolverErrorTexts) {
    EXPECT_STREQ(velk_gai_strerror(EAI_NONAME), gai_strerror(EAI_NONAME));
    // EAI_SYSTEM means that the cause is in errno, so errno is set directly before the call whose
    // text depends on it.
    errno = ENOENT;
    EXPECT_STREQ(velk_gai_strerror(EAI_SYSTEM), strerror(ENOENT));
}

TEST_F(MiscTest, TunnelDevicesCannotBeOpened) {
    EXPECT_EQ(tun_open(0, 1), -1);
    EXPECT_EQ(tun_open(VELK_TUNID_ANY, 2), -1);
    // One message per call, whichever unit and mode were asked for.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].level, SYSLOG_LEVEL_ERROR);
    EXPECT_EQ(logs[0].text, "Tunnel interfaces are not supported on this platform");
}

// Compares device numbers, since a descriptor does not tell which path it was opened by. A closed
// descriptor makes fstat fail and counts as false.
bool is_dev_null(int fd) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

TEST_F(MiscDeathTest, StandardDescriptors) {
    struct {
        // Descriptors closed before the call. The empty row checks that three open ones are left
        // without an extra descriptor behind them.
        std::vector<int> closed;
    } cases[] = {{{1}}, {{0, 1, 2}}, {{2}}, {{}}};
    for (const auto& c : cases) {
        // Runs in a child because it closes the process's own standard descriptors. dup returns
        // the lowest free number, so recording that number before and comparing after reveals a
        // leftover descriptor. The exit status names the failed check: 10 + fd for one that is not
        // /dev/null, 20 + fd for one still closed, 30 for the lost marker and 40 for the leftover.
        // A later failure replaces an earlier one.
        EXPECT_EXIT(
            {
                int marker = dup(0);  // an open descriptor above 2 that must survive
                int lowest_free = dup(0);
                close(lowest_free);
                for (int fd : c.closed) close(fd);
                sanitise_stdfd();
                int status = 0;
                for (int fd : c.closed)
                    if (!is_dev_null(fd)) status = 10 + fd;
                for (int fd = 0; fd <= 2; fd++)
                    if (fcntl(fd, F_GETFL) == -1) status = 20 + fd;
                if (fcntl(marker, F_GETFL) == -1) status = 30;
                // No extra /dev/null descriptor is left behind above 2.
                if (dup(0) != lowest_free) status = 40;
                _exit(status);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// ---- time ----

TEST_F(MiscTest, MillisecondTimeouts) {
    // Whole seconds and the rest are split, the rest in microseconds: 1500 ms is 1 s and 500000
    // us. A negative count becomes zero.
    struct {
        int ms;
        long sec;
        long usec;
    } cases[] = {{-5, 0, 0}, {0, 0, 0}, {1500, 1, 500000}, {999, 0, 999000}, {1000, 1, 0}};
    for (const auto& c : cases) {
        // Filled with a value no row expects, so a field that is not written shows up.
        struct timeval tv = {77, 77};
        ms_to_timeval(&tv, c.ms);
        EXPECT_EQ(tv.tv_sec, c.sec) << c.ms;
        EXPECT_EQ(tv.tv_usec, c.usec) << c.ms;
    }

    // A start 2.5 s in the past takes at least 2500 ms off; the count may go negative.
    struct timeval start;
    gettimeofday(&start, nullptr);
    // Going back 3 s and forward 500000 us gives 2.5 s in the past. The carry below keeps tv_usec
    // under 1000000, as a valid timeval requires.
    start.tv_sec -= 3;
    start.tv_usec += 500000;
    if (start.tv_usec >= 1000000) {
        start.tv_sec++;
        start.tv_usec -= 1000000;
    }
    int ms = 10000;
    ms_subtract_diff(&start, &ms);
    // 10000 - 2500 = 7500 is the most that can be left, as time goes on between the two clock
    // readings. The check against 0 leaves room for a slow machine.
    EXPECT_LE(ms, 7500);
    EXPECT_GT(ms, 0);
    start.tv_sec -= 20;
    ms = 1000;
    ms_subtract_diff(&start, &ms);
    // The start is now at least 22.5 s back, so 1000 - 22500 = -21500 is the upper bound. The
    // count is not held at zero.
    EXPECT_LE(ms, -21500);
}

// Splits s into whole seconds and microseconds, so 7.5 becomes 7 and 500000, and takes that off
// the present time. timersub borrows from the seconds where needed. s is expected to be zero or
// more.
struct timeval seconds_ago(double s) {
    struct timeval now, d, r;
    gettimeofday(&now, nullptr);
    d.tv_sec = static_cast<time_t>(s);
    d.tv_usec = static_cast<suseconds_t>((s - static_cast<double>(d.tv_sec)) * 1e6);
    timersub(&now, &d, &r);
    return r;
}

TEST_F(MiscTest, BandwidthLimiterStartsTheClock) {
    RateLimiter bw;
    // Filled with junk so that the checks below show init setting the fields itself and not
    // relying on zeroed memory.
    memset(&bw, 0xa5, sizeof(bw));
    bandwidth_limit_init(&bw, 8192, 16384);
    EXPECT_EQ(bw.buflen, 16384u);
    EXPECT_EQ(bw.rate, 8192u);
    EXPECT_EQ(bw.threshold, 8192u);
    EXPECT_EQ(bw.amount, 0u);
    EXPECT_FALSE(timerisset(&bw.start));
    EXPECT_FALSE(timerisset(&bw.end));

    bandwidth_limit(&bw, 100000);  // the first call only starts the clock
    EXPECT_TRUE(timerisset(&bw.start));
    // The bytes passed to the call that starts the clock are not counted.
    EXPECT_EQ(bw.amount, 0u);
    bandwidth_limit(&bw, 8000);  // below the threshold: counted, no check
    EXPECT_EQ(bw.amount, 8000u);
}

// Each case: threshold bytes reported after the period began `ago` seconds back.
// A threshold's worth at the start always wants 8 seconds (bytes = rate bits).
TEST_F(MiscTest, BandwidthLimiterAdaptsItsThreshold) {
    // The sleep wanted is 8 - ago seconds, so 6.5 gives 1.5. The limits come from buflen and can
    // move the threshold the other way: halving 8192 gives 4096, but the floor of 65536 / 4 raises
    // it to 16384. Likewise doubling 65536 is held to 4096 * 8 = 32768, lower than it began.
    struct {
        uint64_t rate;
        size_t buflen;
        double ago;
        uint64_t want_threshold;
    } cases[] = {
        {8192, 16384, 10.0, 8192},    // behind the rate: no sleep, no change
        {8192, 16384, 7.5, 8192},     // half a second of sleep: no change
        {8192, 16384, 6.5, 4096},     // 1.5 s of sleep: halved
        {8192, 65536, 6.5, 16384},    // halved, but not below buflen / 4
        {8192, 16384, 7.995, 16384},  // a sleep under 10 ms: doubled
        {65536, 4096, 7.995, 32768},  // doubled, but not above buflen * 8
    };
    for (const auto& c : cases) {
        RateLimiter bw;
        bandwidth_limit_init(&bw, c.rate, c.buflen);
        // A start that is already set makes the next call measure a running period instead of just
        // starting the clock.
        bw.start = seconds_ago(c.ago);
        // The byte count equals the threshold set by init, which is enough to trigger the check on
        // this one call.
        bandwidth_limit(&bw, static_cast<size_t>(c.rate));
        EXPECT_EQ(bw.threshold, c.want_threshold) << c.rate << " " << c.buflen << " " << c.ago;
        EXPECT_EQ(bw.amount, 0u);
        // If the old start were kept, the age would be at least 6 whole seconds in every row, so 0
        // shows that it was moved to the present.
        struct timeval now, age;
        gettimeofday(&now, nullptr);
        timersub(&now, &bw.start, &age);
        EXPECT_EQ(age.tv_sec, 0) << "a new period starts after the check";
    }
}

}  // namespace
}  // namespace velk
