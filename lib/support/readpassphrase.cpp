#include "support/readpassphrase.h"

#include <fcntl.h>
#include <paths.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace velk {

namespace {

// The signals that may interrupt a prompt; each is held back until the
// terminal is restored and then delivered with its old action in place.
constexpr int caught_signals[] = {SIGALRM, SIGHUP,  SIGINT,  SIGPIPE, SIGQUIT,
                                  SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr size_t n_caught = sizeof(caught_signals) / sizeof(caught_signals[0]);

volatile sig_atomic_t signo[_NSIG];

void note_signal(int s) {
    signo[s] = 1;
}

bool is_stop_signal(int s) {
    return s == SIGTSTP || s == SIGTTIN || s == SIGTTOU;
}

unsigned char fold(unsigned char ch, int flags) {
    if (flags & RPP_SEVENBIT) ch &= 0x7f;
    if (isalpha(ch)) {
        if (flags & RPP_FORCELOWER) ch = static_cast<unsigned char>(tolower(ch));
        if (flags & RPP_FORCEUPPER) ch = static_cast<unsigned char>(toupper(ch));
    }
    return ch;
}

// Reads up to a line end; returns the last read's result (1, 0 or -1).
ssize_t read_line(int input, char* buf, size_t bufsiz, int flags) {
    char* end = buf + bufsiz - 1;
    char* p = buf;
    ssize_t nr;
    char ch;
    while ((nr = read(input, &ch, 1)) == 1 && ch != '\n' && ch != '\r') {
        if (p < end) *p++ = static_cast<char>(fold(static_cast<unsigned char>(ch), flags));
    }
    *p = '\0';
    return nr;
}

}  // namespace

char* readpassphrase(const char* prompt, char* buf, size_t bufsiz, int flags) {
    if (bufsiz == 0) {
        errno = EINVAL;
        return nullptr;
    }

    ssize_t nr = -1;
    int save_errno = 0;
    bool need_restart;
    do {
        need_restart = false;
        for (size_t i = 0; i < _NSIG; i++) signo[i] = 0;
        nr = -1;
        save_errno = 0;

        int input, output;
        if ((flags & RPP_STDIN) || (input = output = open(_PATH_TTY, O_RDWR)) == -1) {
            if ((flags & RPP_REQUIRE_TTY) && !(flags & RPP_STDIN)) {
                errno = ENOTTY;
                return nullptr;
            }
            input = STDIN_FILENO;
            output = STDERR_FILENO;
        }

        // No SA_RESTART: a signal must end the blocking read.
        struct sigaction sa, saved[n_caught];
        memset(&sa, 0, sizeof(sa));
        sigemptyset(&sa.sa_mask);
        sa.sa_handler = note_signal;
        for (size_t i = 0; i < n_caught; i++) sigaction(caught_signals[i], &sa, &saved[i]);

        struct termios term, oterm;
        if (input != STDIN_FILENO && tcgetattr(input, &oterm) == 0) {
            memcpy(&term, &oterm, sizeof(term));
            if (!(flags & RPP_ECHO_ON)) term.c_lflag &= ~(ECHO | ECHONL);
            while (tcsetattr(input, TCSAFLUSH, &term) == -1 && errno == EINTR && !signo[SIGTTOU]) continue;
        } else {
            memset(&term, 0, sizeof(term));
            term.c_lflag |= ECHO;
            memset(&oterm, 0, sizeof(oterm));
            oterm.c_lflag |= ECHO;
        }

        // A background process does no terminal I/O; it stops and retries.
        bool io_done = false;
        if (!signo[SIGTTOU] && !signo[SIGTTIN]) {
            io_done = true;
            if (!(flags & RPP_STDIN)) (void)!write(output, prompt, strlen(prompt));
            nr = read_line(input, buf, bufsiz, flags);
            save_errno = errno;
            if (!(term.c_lflag & ECHO)) (void)!write(output, "\n", 1);
        }

        if (memcmp(&term, &oterm, sizeof(term)) != 0) {
            while (tcsetattr(input, TCSAFLUSH, &oterm) == -1 && errno == EINTR && !signo[SIGTTOU]) continue;
        }
        for (size_t i = 0; i < n_caught; i++) sigaction(caught_signals[i], &saved[i], nullptr);
        if (input != STDIN_FILENO) close(input);

        // Deliver what arrived now that the old actions are back, then prompt
        // again once the process resumes. A background process that ignores
        // SIGTTIN/SIGTTOU is never stopped, so retrying would only spin: it
        // fails as a background read does.
        for (size_t i = 0; i < n_caught; i++) {
            int s = caught_signals[i];
            if (!signo[s]) continue;
            kill(getpid(), s);
            if (is_stop_signal(s) && (s == SIGTSTP || saved[i].sa_handler != SIG_IGN)) need_restart = true;
        }
        if (!io_done && !need_restart) save_errno = EIO;
    } while (need_restart);

    if (save_errno) errno = save_errno;
    return nr == -1 ? nullptr : buf;
}

}  // namespace velk
