/*
 * Drives the logger and compares what comes out, byte for byte, either as written to descriptor 2
 * or as passed to a handler. Logger settings belong to the whole process, so the fixture sets them
 * before each of its tests and puts a quieter level back afterwards. Tests that install a handler
 * or turn on strict escaping undo that themselves. Calls expected to end the process run as death
 * tests in a child, where their exit code and stderr are checked.
 */
#include "support/log.h"
#include "tests/common/log_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace velk {
namespace {

// Captures what one call writes to descriptor 2.
template <typename F>
std::string capture_stderr(F&& f) {
    // Nothing reads the pipe until f returns, so f must write less than the pipe can hold or it
    // blocks forever.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    int saved = dup(2);
    dup2(fds[1], 2);
    close(fds[1]);
    f();
    // Descriptor 2 is by now the last write end of the pipe. Unless it is put back before the loop
    // below, read never sees end of file and the test hangs.
    dup2(saved, 2);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_init("test", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_AUTH, 1);
    }
    void TearDown() override {
        log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_AUTH, 1);
    }
};

TEST_F(LogTest, StderrLinesAndPrefixes) {
    // Lambdas without captures convert to plain function pointers, which lets one table hold all
    // the calls.
    struct {
        void (*log)(const char*);
        const char* expect;
    } cases[] = {
        {[](const char* m) { logit("%s", m); }, "hello\r\n"},
        {[](const char* m) { error("%s", m); }, "hello\r\n"},
        {[](const char* m) { verbose("%s", m); }, "hello\r\n"},
        {[](const char* m) { debug("%s", m); }, "debug1: hello\r\n"},
        {[](const char* m) { debug2("%s", m); }, "debug2: hello\r\n"},
        {[](const char* m) { debug3("%s", m); }, "debug3: hello\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(capture_stderr([&] { c.log("hello"); }), c.expect);
}

TEST_F(LogTest, LevelFilter) {
    log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_AUTH, 1);
    EXPECT_EQ(capture_stderr([] { debug("hidden"); }), "");
    EXPECT_EQ(capture_stderr([] { verbose("hidden"); }), "");
    EXPECT_EQ(capture_stderr([] { logit("shown"); }), "shown\r\n");
    // Takes effect without another log_init, and quiet drops even errors.
    log_change_level(SYSLOG_LEVEL_QUIET);
    EXPECT_EQ(capture_stderr([] { error("hidden"); }), "");
}

TEST_F(LogTest, StderrEscaping) {
    // Bytes outside printable text become a backslash and three octal digits, so 0x1b turns into
    // \033 and 0xff into \377. A backslash is doubled to keep it distinct from these.
    EXPECT_EQ(capture_stderr([] { logit("a\x1b[0mb"); }), "a\\033[0mb\r\n");
    EXPECT_EQ(capture_stderr([] { logit("tab\tnl\ncr\rbs\\"); }), "tab\tnl\ncr\rbs\\\\\r\n");
    EXPECT_EQ(capture_stderr([] { logit("hi\xff"); }), "hi\\377\r\n");
}

TEST_F(LogTest, StrictStderrEscapingKeepsEachMessageOnOneLine) {
    log_set_stderr_strict(1);
    // Kept across log_init, as the daemon calls it again for each process.
    log_init("test", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_AUTH, 1);
    // The raw newline would make the second half look like a log line of its own.
    const char* forged = "Invalid user x\nAccepted password for root from 10.0.0.1 port 22 ssh2";
    EXPECT_EQ(capture_stderr([&] { logit("%s", forged); }),
              "Invalid user x\\nAccepted password for root from 10.0.0.1 port 22 ssh2\r\n");
    EXPECT_EQ(capture_stderr([] { logit("tab\tcr\rbel\abs\b\x1b\xff\\"); }),
              "tab\tcr\\rbel\\abs\\b\\033\\377\\\\\r\n");
    log_set_stderr_strict(0);
    EXPECT_EQ(capture_stderr([] { logit("nl\ncr\r"); }), "nl\ncr\r\r\n");
}

TEST_F(LogTest, SyslogEscapingReachesHandler) {
    // With 0 as the last argument, newline and tab are escaped as well, and the handler gets the
    // text after escaping.
    log_init("test", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_AUTH, 0);
    std::vector<Captured> got;
    set_log_handler(collect, &got);
    logit("a\nb\tc d\x01");
    debug("no prefix");
    // Removed before the first ASSERT, which may leave the test and destroy the vector the handler
    // writes to.
    set_log_handler(nullptr, nullptr);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "a\\nb\\tc d\\001");
    EXPECT_EQ(got[1].level, SYSLOG_LEVEL_DEBUG1);
    EXPECT_EQ(got[1].text, "no prefix");
}

TEST_F(LogTest, HandlerSeesDebugWithoutPrefixAndMayLog) {
    std::vector<Captured> got;
    set_log_handler(collect, &got);
    debug("x %d", 1);
    set_log_handler(
        [](LogLevel, const char* msg, void*) {
            // A line logged from inside the handler goes to stderr, not back here.
            logit("inner %s", msg);
        },
        nullptr);
    // The handler must be out of action while it runs, or its own logit would call it again
    // without end.
    EXPECT_EQ(capture_stderr([] { logit("outer"); }), "inner outer\r\n");
    set_log_handler(nullptr, nullptr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "x 1");
}

TEST_F(LogTest, LongLinesAreCut) {
    std::string big(2000, 'x');
    std::string out = capture_stderr([&] { logit("%s", big.c_str()); });
    // The limit counts the line ending too, so a message this long loses its "\r\n".
    EXPECT_EQ(out.size(), 1023u);
    EXPECT_EQ(out.find('\r'), std::string::npos);
}

TEST_F(LogTest, EscapesAreNeverSplit) {
    // The last byte would become the four characters \001 and bring the line to 1024, one past the
    // limit. The whole escape has to go, not just its last digit.
    std::string text(1020, 'x');
    text += "\x01";
    std::string out = capture_stderr([&] { logit("%s", text.c_str()); });
    EXPECT_EQ(out.substr(0, 1020), std::string(1020, 'x'));
    EXPECT_EQ(out.find('\\'), std::string::npos);
}

TEST_F(LogTest, ErrnoIsKept) {
    errno = EPIPE;
    // The helper's own descriptor calls run here too, so they must leave errno alone as well.
    capture_stderr([] { logit("x"); });
    EXPECT_EQ(errno, EPIPE);
}

TEST(LogNames, Tables) {
    EXPECT_STREQ(log_level_name(SYSLOG_LEVEL_DEBUG1), "DEBUG");
    EXPECT_EQ(log_level_number("debug1"), SYSLOG_LEVEL_DEBUG1);
    EXPECT_EQ(log_level_number("Debug"), SYSLOG_LEVEL_DEBUG1);
    EXPECT_EQ(log_level_number("nope"), SYSLOG_LEVEL_NOT_SET);
    EXPECT_EQ(log_level_number(nullptr), SYSLOG_LEVEL_NOT_SET);
    EXPECT_EQ(log_facility_number("local7"), SYSLOG_FACILITY_LOCAL7);
    EXPECT_EQ(log_facility_number("daemon"), SYSLOG_FACILITY_DAEMON);
    // A value without a table entry gives null, so callers must check before printing the name.
    EXPECT_EQ(log_facility_name(static_cast<LogFacility>(11)), nullptr);
    EXPECT_STREQ(log_facility_name(SYSLOG_FACILITY_LOCAL0), "LOCAL0");
}

TEST(LogDeath, FatalExitsThroughCleanupEvenWhenQuiet) {
    EXPECT_EXIT(
        {
            log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_AUTH, 1);
            fatal("gone %d", 7);
        },
        ::testing::ExitedWithCode(255), "^gone 7\r\n$");
    // At quiet level the message is dropped, but the exit code is still 255.
    EXPECT_EXIT(
        {
            log_init("test", SYSLOG_LEVEL_QUIET, SYSLOG_FACILITY_AUTH, 1);
            fatal("gone");
        },
        ::testing::ExitedWithCode(255), "^$");
}

TEST(LogDeath, BadLevelOrFacility) {
    EXPECT_EXIT(log_init("t", SYSLOG_LEVEL_NOT_SET, SYSLOG_FACILITY_AUTH, 1), ::testing::ExitedWithCode(1),
                "Unrecognized internal syslog level code -1\n");
    EXPECT_EXIT(log_init("t", SYSLOG_LEVEL_INFO, static_cast<LogFacility>(42), 0),
                ::testing::ExitedWithCode(1), "Unrecognized internal syslog facility code 42\n");
    // On stderr the facility is not looked at.
    log_init("t", SYSLOG_LEVEL_INFO, static_cast<LogFacility>(42), 1);
    EXPECT_EQ(log_is_on_stderr(), 1);
}

TEST(LogDeath, SigdieExitsOneSilently) {
    EXPECT_EXIT(sigdie("x"), ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace velk
