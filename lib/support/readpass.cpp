/*
 * Obtains a secret or a yes/no answer, either from the terminal reader or from an external prompt
 * program run as a child process. read_passphrase picks the route with the help of want_askpass;
 * velk_askpass forks the program and collects its standard output through a pipe. ask_permission
 * is built on read_passphrase with the program route forced. Both routes overwrite their stack
 * buffer once the answer has been copied to the heap.
 */
#include "support/readpass.h"

#include <fcntl.h>
#include <paths.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/config.h"
#include "support/log.h"
#include "support/readpassphrase.h"
#include "support/uidswap.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// Used by both routes, so the longest answer is 1023 bytes plus the NUL.
constexpr size_t ANSWER_SIZE = 1024;

// Overwrites a secret so that the store cannot be optimised away.
void wipe(char* buf, size_t len, char with) {
    volatile char* p = buf;
    for (size_t i = 0; i < len; i++) p[i] = with;
}

[[noreturn]] void run_askpass_child(const char* askpass, const char* msg, int p[2]) {
    // Comes before the exec because the program's name can be taken from the environment.
    permanently_drop_suid(getuid());
    close(p[0]);
    if (dup2(p[1], STDOUT_FILENO) == -1) fatal("velk_askpass: dup2: %s", strerror(errno));
    // When the pipe end already is standard output, closing it would cut off the answer.
    if (p[1] != STDOUT_FILENO) close(p[1]);
    execlp(askpass, askpass, msg, static_cast<char*>(nullptr));
    fatal("velk_askpass: exec(%s): %s", askpass, strerror(errno));
}

// Reads the program's output: at most ANSWER_SIZE - 1 bytes, then a NUL.
void read_answer(int fd, char* buf) {
    size_t len = 0;
    while (len < ANSWER_SIZE - 1) {
        ssize_t r = read(fd, buf + len, ANSWER_SIZE - 1 - len);
        if (r == -1 && errno == EINTR) continue;
        if (r <= 0) break;
        len += static_cast<size_t>(r);
    }
    buf[len] = '\0';
}

char* velk_askpass(const char* askpass, const char* msg) {
    // Text still buffered at the fork would exist in both processes and could be written twice.
    if (fflush(stdout) != 0) error("velk_askpass: fflush: %s", strerror(errno));
    if (askpass == nullptr) fatal("internal error: askpass undefined");

    int p[2];
    if (pipe(p) == -1) {
        error("velk_askpass: pipe: %s", strerror(errno));
        return nullptr;
    }
    // Our own child must not be reaped by the program's SIGCHLD handler.
    struct sigaction dfl, old;
    memset(&dfl, 0, sizeof(dfl));
    sigemptyset(&dfl.sa_mask);
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, &old);

    pid_t pid = fork();
    if (pid == -1) {
        error("velk_askpass: fork: %s", strerror(errno));
        close(p[0]);
        close(p[1]);
        sigaction(SIGCHLD, &old, nullptr);
        return nullptr;
    }
    if (pid == 0) run_askpass_child(askpass, msg, p);

    // read_answer waits for end of file, which cannot come while the parent still holds a write
    // end.
    close(p[1]);
    char buf[ANSWER_SIZE];
    read_answer(p[0], buf);
    // Closing before the wait keeps a program with more than 1023 bytes of output from blocking on
    // a full pipe, which would leave waitpid stuck.
    close(p[0]);
    int status = 0;
    pid_t ret;
    while ((ret = waitpid(pid, &status, 0)) == -1 && errno == EINTR) continue;
    sigaction(SIGCHLD, &old, nullptr);

    char* answer = nullptr;
    if (ret != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        // Cuts at the first CR or LF, so "abc\r\n" becomes "abc"; without either, it just rewrites
        // the final NUL.
        buf[strcspn(buf, "\r\n")] = '\0';
        answer = xstrdup(buf);
    }
    explicit_bzero(buf, sizeof(buf));
    return answer;
}

// Whether the prompt program must be used instead of the terminal; adds
// RPP_REQUIRE_TTY when a terminal is required.
bool want_askpass(int flags, int* rppflags) {
    if (flags & RP_USE_ASKPASS) return true;
    if (flags & RP_ALLOW_STDIN) {
        if (isatty(STDIN_FILENO)) return false;
        debug("read_passphrase: stdin is not a tty");
        return true;
    }
    *rppflags |= RPP_REQUIRE_TTY;
    // Only a probe: readpassphrase opens the terminal again for itself.
    int ttyfd = open(_PATH_TTY, O_RDWR);
    if (ttyfd >= 0) {
        close(ttyfd);
        return false;
    }
    debug("read_passphrase: can't open %s: %s", _PATH_TTY, strerror(errno));
    return true;
}

char* no_answer(int flags) {
    return (flags & RP_ALLOW_EOF) ? nullptr : xstrdup("");
}

}  // namespace

char* read_passphrase(const char* prompt, int flags) {
    int rppflags = (flags & RP_ECHO) ? RPP_ECHO_ON : RPP_ECHO_OFF;
    bool use_askpass = want_askpass(flags, &rppflags);
    const char* display = getenv("DISPLAY");

    // A forced prompt program needs a display; there is no fallback to the terminal here.
    if ((flags & RP_USE_ASKPASS) && display == nullptr) return no_answer(flags);

    if (use_askpass && display != nullptr) {
        const char* askpass = getenv("VELK_ASKPASS");
        if (askpass == nullptr) askpass = VELK_ASKPASS_DEFAULT;
        char* ret = velk_askpass(askpass, prompt);
        return ret != nullptr ? ret : no_answer(flags);
    }

    // Also reached when the program was wanted but DISPLAY is unset. With RP_ALLOW_STDIN the
    // reader then tries the terminal before standard input; otherwise RPP_REQUIRE_TTY makes it
    // fail without a terminal.
    char buf[ANSWER_SIZE];
    char* ret = nullptr;
    if (readpassphrase(prompt, buf, sizeof(buf), rppflags) != nullptr) ret = xstrdup(buf);
    // Also after a failed read: it may have kept part of the secret.
    wipe(buf, sizeof(buf), 'x');
    return ret != nullptr ? ret : no_answer(flags);
}

int ask_permission(const char* fmt, ...) {
    char prompt[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(prompt, sizeof(prompt), fmt, args);
    va_end(args);

    int allowed = 0;
    // RP_ALLOW_EOF is essential: without it a failed or cancelled prompt would come back as "",
    // which counts as consent below.
    char* p = read_passphrase(prompt, RP_USE_ASKPASS | RP_ALLOW_EOF);
    if (p != nullptr) {
        // An empty answer is consent: the prompt program may show only buttons.
        if (*p == '\0' || *p == '\n' || strcasecmp(p, "yes") == 0) allowed = 1;
        explicit_bzero(p, strlen(p));
        xfree(p);
    }
    return allowed;
}

}  // namespace velk
