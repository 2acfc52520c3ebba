/*
 * Exercises passphrase reading at two levels: read_passphrase and ask_permission answered by a
 * prompt program, and readpassphrase taking input from descriptor 0. The prompt programs are shell
 * scripts written to a temporary directory and selected through VELK_ASKPASS, with DISPLAY
 * deciding whether they may run. Tests of readpassphrase put pipes in place of the standard
 * descriptors, either in this process or in a forked child that has no controlling terminal.
 * Answers are turned into optional strings, so a null result stays distinct from an empty
 * passphrase.
 */
#include "support/readpass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/log.h"
#include "support/readpassphrase.h"
#include "support/xmalloc.h"

namespace velk {
namespace {

// Takes ownership of p: the text is copied before xfree releases it, so callers must not use the
// pointer afterwards. Null becomes nullopt, while "" stays an empty string.
std::optional<std::string> take(char* p) {
    if (p == nullptr) return std::nullopt;
    std::string s(p);
    xfree(p);
    return s;
}

// Quotes real text so that an empty answer and a null one look different in a failure message.
std::string show(const std::optional<std::string>& s) {
    return s ? "\"" + *s + "\"" : "(null)";
}

// Keeps the environment variables a test changes and puts them back.
class EnvGuard {
public:
    explicit EnvGuard(std::vector<const char*> names) {
        for (const char* n : names) {
            const char* v = getenv(n);
            // An unset variable is stored as nullopt, because restoring it as an empty string
            // would leave it set.
            saved_.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
        }
    }
    ~EnvGuard() {
        for (const auto& [n, v] : saved_) {
            if (v)
                setenv(n.c_str(), v->c_str(), 1);
            else
                unsetenv(n.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Fixture for tests that answer through a prompt program. DISPLAY is set for each test, and a test
// that wants no prompt program unsets it again.
class AskpassTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_init("test_readpass", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_AUTH, 1);
        char tmpl[] = "/tmp/velk-readpass-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("DISPLAY", ":99", 1);
    }
    // The directory goes first. The environment is put back later, when the env member is
    // destroyed along with the fixture.
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    // A prompt program: a shell script with the given body.
    std::string program(const std::string& name, const std::string& body) {
        // A repeated name overwrites the earlier script, so a loop over cases can reuse one path.
        // The file must be closed before it is run, since executing a file still open for writing
        // fails with ETXTBSY.
        std::string path = dir + "/" + name;
        FILE* f = fopen(path.c_str(), "w");
        fprintf(f, "#!/bin/sh\n%s\n", body.c_str());
        fclose(f);
        chmod(path.c_str(), 0755);
        return path;
    }
    void use(const std::string& path) {
        setenv("VELK_ASKPASS", path.c_str(), 1);
    }
    std::string dir;
    // Built with the fixture, before SetUp changes DISPLAY, so it records the values from outside
    // the test.
    EnvGuard env{{"DISPLAY", "VELK_ASKPASS"}};
};

struct ProgramCase {
    const char* name;
    const char* body;
    std::optional<std::string> answer;  // null: the program gave no answer
};

// The answer ends at the first carriage return or newline, so "dos\r\nmore\n" gives "dos". Exit
// status decides between empty and none: "exit 0" without output is an empty answer, while a
// nonzero exit or a signal discards even text already printed.
const ProgramCase program_cases[] = {
    {"answer", "printf 'answer\\n'", "answer"},
    {"no line end", "printf 'bare'", "bare"},
    {"empty", "exit 0", ""},
    {"two lines", "printf 'first\\nsecond\\n'", "first"},
    {"carriage return", "printf 'dos\\r\\nmore\\n'", "dos"},
    {"prompt argument", "[ $# -eq 1 ] && printf '%s\\n' \"$1\"", "Key for x y:"},
    {"exit 1", "printf 'ignored\\n'; exit 1", std::nullopt},
    {"killed", "printf 'ignored\\n'; kill -9 $$", std::nullopt},
};

TEST_F(AskpassTest, AnswersOfThePromptProgram) {
    for (const auto& c : program_cases) {
        use(program("askpass", c.body));
        // Each script runs twice, once per flag set. With RP_ALLOW_EOF a failed program shows up
        // as null; without it the same failure becomes an empty string, hence the value_or("")
        // below.
        auto with_eof = take(read_passphrase("Key for x y:", RP_USE_ASKPASS | RP_ALLOW_EOF));
        EXPECT_EQ(with_eof, c.answer) << c.name << ": " << show(with_eof);
        auto plain = take(read_passphrase("Key for x y:", RP_USE_ASKPASS));
        EXPECT_EQ(plain, c.answer.value_or("")) << c.name << ": " << show(plain);
    }
}

TEST_F(AskpassTest, MissingProgramGivesNoAnswer) {
    use(dir + "/no-such-program");
    EXPECT_EQ(take(read_passphrase("p", RP_USE_ASKPASS | RP_ALLOW_EOF)), std::nullopt);
    EXPECT_EQ(take(read_passphrase("p", RP_USE_ASKPASS)), "");
}

TEST_F(AskpassTest, NoDisplayStartsNothing) {
    // The script would create this file as its first act, so its absence at the end shows that
    // none of the three calls started it.
    std::string marker = dir + "/started";
    use(program("askpass", "touch '" + marker + "'; echo yes"));
    unsetenv("DISPLAY");
    EXPECT_EQ(take(read_passphrase("p", RP_USE_ASKPASS | RP_ALLOW_EOF)), std::nullopt);
    EXPECT_EQ(take(read_passphrase("p", RP_USE_ASKPASS)), "");
    EXPECT_EQ(ask_permission("Allow %s?", "it"), 0);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

// Permission needs a successful exit and an answer that is either empty or "yes" in any letter
// case. "y" and "yes please" are refused, and so is "yes" followed by exit 1.
TEST_F(AskpassTest, AskPermission) {
    struct {
        const char* body;
        int allowed;
    } cases[] = {
        {"echo yes", 1},
        {"echo YeS", 1},
        {"exit 0", 1},
        {"echo", 1},
        {"echo no", 0},
        {"echo y", 0},
        {"echo yes please", 0},
        {"echo yes; exit 1", 0},
        {"printf 'yes\\r\\n'", 1},
    };
    for (const auto& c : cases) {
        use(program("askpass", c.body));
        EXPECT_EQ(ask_permission("Allow use of key %s?", "k"), c.allowed) << c.body;
    }
    std::string seen = dir + "/seen";
    // This script saves its argument and prints nothing. The empty answer with exit 0 counts as
    // consent, so the call returns 1 and the file holds the formatted prompt.
    use(program("askpass", "printf '%s' \"$1\" > '" + seen + "'"));
    EXPECT_EQ(ask_permission("Allow use of key %s (%d)?", "id_rsa", 2), 1);
    FILE* f = fopen(seen.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[256] = {};
    (void)!fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    EXPECT_STREQ(buf, "Allow use of key id_rsa (2)?");
}

int sigchld_count = 0;
void count_sigchld(int) {
    sigchld_count++;
}

// The program's own SIGCHLD handler neither runs for the prompt program nor
// is lost.
TEST_F(AskpassTest, CallerSigchldHandlerKept) {
    struct sigaction sa, old, now;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = count_sigchld;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, &old);
    sigchld_count = 0;
    use(program("askpass", "echo answer"));
    EXPECT_EQ(take(read_passphrase("p", RP_USE_ASKPASS)), "answer");
    // One call both restores the earlier handler and fetches the one in force after the read,
    // which must still be count_sigchld.
    sigaction(SIGCHLD, &old, &now);
    EXPECT_EQ(now.sa_handler, count_sigchld);
    EXPECT_EQ(sigchld_count, 0);
}

// Runs one input through readpassphrase with descriptor 0 on a pipe.
struct ReadResult {
    std::optional<std::string> text;
    int err;
    std::string on_stderr;
};

// The input is written in full and the write end closed before the read starts, so input must fit
// in the pipe's buffer, and the reader meets end of file after the last byte.
ReadResult read_from_stdin(const std::string& input, size_t size, int flags) {
    int in[2], errp[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(errp), 0);
    (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    int saved_in = dup(0), saved_err = dup(2);
    dup2(in[0], 0);
    dup2(errp[1], 2);
    close(in[0]);
    close(errp[1]);
    // The filler holds no zero byte, so the terminator of a returned string has to come from
    // readpassphrase itself.
    std::vector<char> buf(size + 1, 'Q');
    errno = 0;
    char* r = readpassphrase("Prompt: ", buf.data(), size, flags);
    // Saved at once, because the dup2 and close calls below may change errno.
    int err = errno;
    dup2(saved_in, 0);
    // Besides restoring standard error, this closes the last write end of errp; without that the
    // read loop below would never see end of file.
    dup2(saved_err, 2);
    close(saved_in);
    close(saved_err);
    std::string e;
    char tmp[256];
    ssize_t n;
    while ((n = read(errp[0], tmp, sizeof(tmp))) > 0) e.append(tmp, static_cast<size_t>(n));
    close(errp[0]);
    return {r ? std::optional<std::string>(r) : std::nullopt, err, e};
}

// The size includes the terminator: 4 keeps "abc" of "abcdef", 1 keeps nothing, and 1024 keeps
// 1023 of the 1500 characters. RPP_SEVENBIT clears the top bit, turning 0xe1 into 0x61 ('a') and
// 0xb2 into 0x32 ('2'). It applies before the case change, so 0xe1 with RPP_FORCEUPPER gives "A".
TEST(ReadPassphrase, StdinReads) {
    std::string long_line(1500, 'x');
    struct {
        const char* name;
        std::string input;
        size_t size;
        int flags;
        std::string expect;
    } cases[] = {
        {"line", "secret\nrest", 1024, RPP_STDIN, "secret"},
        {"carriage return ends", "abc\rdef\n", 1024, RPP_STDIN, "abc"},
        {"end of input", "", 1024, RPP_STDIN, ""},
        {"no line end", "tail", 1024, RPP_STDIN, "tail"},
        {"lower", "MiXeD 1\n", 1024, RPP_STDIN | RPP_FORCELOWER, "mixed 1"},
        {"upper", "MiXeD 1\n", 1024, RPP_STDIN | RPP_FORCEUPPER, "MIXED 1"},
        {"seven bit", "\xe1\xb2\n", 1024, RPP_STDIN | RPP_SEVENBIT, "a2"},
        {"seven bit then upper", "\xe1\n", 1024, RPP_STDIN | RPP_SEVENBIT | RPP_FORCEUPPER, "A"},
        {"eighth bit kept", "\xe1\n", 1024, RPP_STDIN, "\xe1"},
        {"cut to size", "abcdef\n", 4, RPP_STDIN, "abc"},
        {"size one", "abcdef\n", 1, RPP_STDIN, ""},
        {"long line", long_line + "\n", 1024, RPP_STDIN, std::string(1023, 'x')},
    };
    for (const auto& c : cases) {
        auto r = read_from_stdin(c.input, c.size, c.flags);
        EXPECT_EQ(r.text, c.expect) << c.name << ": " << show(r.text);
        EXPECT_EQ(r.on_stderr, "") << c.name;  // no prompt in this mode
    }
}

TEST(ReadPassphrase, Failures) {
    char buf[8];
    errno = 0;
    EXPECT_EQ(readpassphrase("p", buf, 0, RPP_STDIN), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // A read error (a directory as input) is reported with its errno.
    int dirfd = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirfd, 0);
    int saved = dup(0);
    dup2(dirfd, 0);
    close(dirfd);
    errno = 0;
    char* r = readpassphrase("p", buf, sizeof(buf), RPP_STDIN);
    int err = errno;
    // Standard input is restored before the checks, so later tests do not inherit the directory as
    // descriptor 0.
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(err, EISDIR);
}

// Runs body in a child without a controlling terminal, standard input fed
// from input and standard error collected; the child reports lines on fd 3.
struct ChildResult {
    // The raw waitpid status, to be decoded with WIFEXITED and WEXITSTATUS, or -1 when the pipes
    // could not be made.
    int status;
    std::vector<std::string> lines;
    std::string on_stderr;
};

void report(const std::string& s) {
    std::string l = s + "\n";
    (void)!write(3, l.data(), l.size());
}

void report_answer(char* p) {
    report(p ? "answer \"" + std::string(p) + "\"" : "answer (null)");
    if (p) xfree(p);
}

// Reads until end of file and closes fd. It returns only once every copy of the write end is
// closed, in the child as well as here.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

ChildResult without_terminal(const std::string& input, const std::function<void()>& body) {
    int in[2], errp[2], rep[2];
    if (pipe(in) || pipe(errp) || pipe(rep)) return {-1, {}, {}};
    // The input is in the pipe before the child runs: a child that ends
    // without reading it must not leave a writer to SIGPIPE.
    (void)!write(in[1], input.data(), input.size());
    pid_t pid = fork();
    if (pid == 0) {
        // A new session has no controlling terminal, so the child cannot reach the one the tests
        // were started from. The call is allowed because a freshly forked child does not lead a
        // process group.
        setsid();
        dup2(in[0], 0);
        dup2(errp[1], 2);
        // Descriptor 3 is filled last, since it may itself be one of the pipe ends, such as in[0],
        // which has been duplicated by now. The loop then spares descriptors up to 3.
        dup2(rep[1], 3);
        for (int fd : {in[0], in[1], errp[0], errp[1], rep[0], rep[1]})
            if (fd > 3) close(fd);
        body();
        // Leaves without running the exit handlers or flushing the stdio buffers copied from the
        // test process.
        _exit(0);
    }
    close(in[0]);
    close(errp[1]);
    close(rep[1]);
    close(in[1]);
    std::string lines = drain(rep[0]);
    std::string err = drain(errp[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ChildResult res{status, {}, err};
    std::istringstream s(lines);
    for (std::string l; std::getline(s, l);) res.lines.push_back(l);
    return res;
}

TEST(ReadPassphrase, NoTerminal) {
    {
        auto res = without_terminal("", [] {
            char buf[16];
            errno = 0;
            char* r = readpassphrase("p", buf, sizeof(buf), RPP_REQUIRE_TTY);
            report(r ? "read" : std::string("failed ") + strerrorname_np(errno));
        });
        EXPECT_EQ(res.lines, std::vector<std::string>{"failed ENOTTY"});
    }
    {
        // Without a terminal the prompt goes to standard error and the answer
        // comes from standard input; echo is nobody's to switch, so no line end.
        auto res = without_terminal("typed\n", [] {
            char buf[16];
            char* r = readpassphrase("Prompt: ", buf, sizeof(buf), RPP_ECHO_OFF);
            report(r ? "answer \"" + std::string(r) + "\"" : "answer (null)");
        });
        EXPECT_EQ(res.lines, std::vector<std::string>{"answer \"typed\""});
        EXPECT_EQ(res.on_stderr, "Prompt: ");
    }
}

// Each answer crosses the process boundary as one reported line, so null and empty arrive as
// different text. Empty standard input gives an empty answer even with RP_ALLOW_EOF; null appears
// only where a terminal is required and no display is set.
TEST_F(AskpassTest, ReadPassphraseWithoutTerminal) {
    std::string long_line(1500, 'y');
    use(program("askpass", "echo from-program"));
    struct {
        const char* name;
        bool display;
        int flags;
        std::string input;
        std::string expect;
    } cases[] = {
        // A terminal is required: without one only the prompt program can answer.
        {"required, no display", false, 0, "piped\n", "answer \"\""},
        {"required, no display, eof", false, RP_ALLOW_EOF, "piped\n", "answer (null)"},
        {"required, display", true, 0, "piped\n", "answer \"from-program\""},
        // Standard input allowed but not a terminal: the prompt program, and
        // without a display the terminal reader falls back to standard input.
        {"stdin, display", true, RP_ALLOW_STDIN, "piped\n", "answer \"from-program\""},
        {"stdin, no display", false, RP_ALLOW_STDIN, "piped\n", "answer \"piped\""},
        {"stdin, no display, eof", false, RP_ALLOW_STDIN | RP_ALLOW_EOF, "", "answer \"\""},
        {"stdin, long line", false, RP_ALLOW_STDIN, long_line + "\n",
         "answer \"" + std::string(1023, 'y') + "\""},
    };
    for (const auto& c : cases) {
        if (c.display)
            setenv("DISPLAY", ":99", 1);
        else
            unsetenv("DISPLAY");
        // DISPLAY is set before the fork, so the child inherits the setting for its case.
        auto res = without_terminal(c.input, [&] { report_answer(read_passphrase("Key: ", c.flags)); });
        // Checked apart from the answer, so a child that crashes after reporting still fails its
        // case.
        EXPECT_TRUE(WIFEXITED(res.status) && WEXITSTATUS(res.status) == 0) << c.name;
        EXPECT_EQ(res.lines, std::vector<std::string>{c.expect}) << c.name;
    }
}

}  // namespace
}  // namespace velk
