// duvex: copies files between hosts. Each remote end runs duvex itself (-f
// sends, -t receives) through velk; the two speak the copy protocol.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/atomicio.h"
#include "support/config.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/port.h"
#include "support/vis.h"
#include "support/xmalloc.h"
#include "transfer/copy_proto.h"
#include "transfer/progressmeter.h"

namespace velk {

// Ends the process at once: _exit runs no exit handlers and flushes no stdio buffers, so unwritten
// output is dropped.
void cleanup_exit(int status) {
    _exit(status);
}

namespace {

// Unit for transfer buffers: allocbuf rounds the file system's block size up to a multiple of it,
// and the rate limiter is set up with the same figure.
constexpr size_t COPY_BUFLEN = 16384;
// Longest record a receiver reads, newline excluded.
constexpr size_t RECORD_MAX = 2048;
// Longest directory/entry path a sender builds.
constexpr size_t PATH_MAX_SEND = 1100;
constexpr int VIS_NAME_MAX = 1024;

const char* velk_program = VELK_PATH;
// Command line for the transport. main puts in the fixed options, read_options adds the user's,
// and exec_transport completes it with user, host and command.
ArgList args;
// The user's connection options alone, for the transport started on the first remote host in a
// direct remote-to-remote copy. add_both keeps them in step with args.
ArgList remote_remote_args;
int verbose_mode = 0;
int iamrecursive = 0;
int pflag = 0;
int targetshouldbedirectory = 0;
// Set by -f or -t. Such an end reports errors through the protocol and leaves stderr quiet, since
// the end that reads the error line prints it.
int iamremote = 0;
int fflag = 0;  // remote end, sending
int tflag = 0;  // remote end, receiving
int throughlocal = 0;
int showprogress = 1;
// Zero means unlimited. read_options stores the -l value times 1024, so -l 800 leaves 819200 here.
uint64_t limit_kbps = 0;
RateLimiter bwlimit;

// Descriptors of the protocol stream to the peer: standard input and output on a remote end, pipe
// ends from do_cmd on the local one. The value -1 means no connection, and both run_err and
// toremote test for it.
int remin = -1;
int remout = -1;
// Child that the signal handlers pass signals to. They act on it only when it is above 1, because
// kill gives -1 and 0 a wider meaning: all reachable processes, or the whole process group.
pid_t do_cmd_pid = -1;
// Count of errors so far, reported by either end. main turns a nonzero value into exit status 1.
int errs = 0;
char* curfile;
// Start of the command run on a remote host, built in main. With all four flags it reads "duvex -v
// -r -p -d", 17 characters. The callers append -f or -t and the path.
char cmd[64];
struct passwd* pwd;
uid_t userid;
// With a remote sender started by us: the last component asked for, which
// the top-level names it sends must match.
const char* expected_name = nullptr;

// Buffer that its owner keeps between files. cnt is the allocated size and also the chunk length
// of the copy loops; a zeroed one is a valid empty start for allocbuf.
struct CopyBuffer {
    size_t cnt;
    char* buf;
};

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: duvex [-12346BCpqrv] [-c cipher] [-F velk_config] [-i identity_file]\n"
            "           [-l limit] [-o velk_option] [-P port] [-S program]\n"
            "           [[user@]host1:]file1 ... [[user@]host2:]file2\n");
    exit(1);
}

void run_err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Reports an error and counts it, then lets the run go on. With a connection open the peer gets it
// as a line led by byte 1, which response() and sink() both take as a nonfatal error. In the
// protocol such a line also stands in for the zero byte that acknowledges a step, so a call at the
// wrong moment puts the two ends out of step.
void run_err(const char* fmt, ...) {
    errs++;
    char msg[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    if (remout != -1) {
        char line[2100];
        int n = snprintf(line, sizeof(line), "%cduvex: %s\n", 0x01, msg);
        // Keeps the line ended by a newline even when cut, since the peer reads up to it. A full
        // msg gives 1 + 7 + 2047 + 1 = 2056 bytes, which fits in 2100.
        if (n > static_cast<int>(sizeof(line)) - 1) {
            n = sizeof(line) - 1;
            line[n - 1] = '\n';
        }
        atomicio(vwrite, remout, line, static_cast<size_t>(n));
    }
    if (!iamremote) fprintf(stderr, "%s\n", msg);
}

// Serves both as the SIGPIPE handler and as a plain call with 0 when a reply cannot be read. It
// uses write instead of stdio, and _exit when a signal brought it here, because stdio and exit
// must not run inside a handler.
void lostconn(int signo) {
    if (!iamremote) {
        ssize_t r = write(STDERR_FILENO, "lost connection\n", 16);
        (void)r;
    }
    if (signo) _exit(1);
    exit(1);
}

// Ends the child and reaps it before this process exits with 1. Called with 0 outside a signal, it
// sends SIGTERM and leaves through exit; as a handler it forwards the signal received and uses
// _exit.
void kill_remote_child(int signo) {
    if (do_cmd_pid > 1) {
        kill(do_cmd_pid, signo ? signo : SIGTERM);
        waitpid(do_cmd_pid, nullptr, 0);
    }
    if (signo) _exit(1);
    exit(1);
}

// Stops the child along with this process. WUNTRACED makes waitpid return when the child has
// stopped as well as when it has ended, and only then does this process stop itself. SIGSTOP is
// used because it cannot be caught, so this handler is not entered again.
void suspend_with_child(int signo) {
    int status;
    if (do_cmd_pid > 1) {
        kill(do_cmd_pid, signo);
        while (waitpid(do_cmd_pid, &status, WUNTRACED) == -1 && errno == EINTR) {
        }
    }
    kill(getpid(), SIGSTOP);
}

// Progress callback for atomicio6. ctx is the statbytes counter of the running copy loop, the same
// one the progress meter was started with, so adding to it moves the meter.
int transfer_progress_cb(void* ctx, size_t bytes) {
    auto* counter = static_cast<off_t*>(ctx);
    *counter += static_cast<off_t>(bytes);
    if (limit_kbps > 0) bandwidth_limit(&bwlimit, bytes);
    return 0;
}

// Returns 1 if the user name may be used, else prints a message and returns 0. Bytes above 127,
// quotes, backquote, space and # are refused; other characters pass, and so does an empty name,
// which callers deal with beforehand.
int okname(const char* cp0) {
    for (const char* cp = cp0; *cp != '\0'; cp++) {
        int c = static_cast<unsigned char>(*cp);
        if (c & 0200) goto bad;
        if (!isalpha(c) && !isdigit(c)) {
            switch (c) {
                case '\'':
                case '"':
                case '`':
                case ' ':
                case '#':
                    goto bad;
                default:
                    break;
            }
        }
    }
    return 1;
bad:
    fprintf(stderr, "%s: invalid user name\n", cp0);
    return 0;
}

// Makes bp large enough for copying fd and returns it, or reports the error and returns null if
// fstat fails. The size is st_blksize rounded up to a multiple of blksize: with 16384, a block
// size of 4096 gives 16384 and one of 20000 gives 32768. A buffer that is already large enough is
// kept, so it grows but does not shrink.
CopyBuffer* allocbuf(CopyBuffer* bp, int fd, size_t blksize) {
    struct stat stb;
    if (fstat(fd, &stb) == -1) {
        run_err("fstat: %s", strerror(errno));
        return nullptr;
    }
    size_t size = ((static_cast<size_t>(stb.st_blksize) + blksize - 1) / blksize) * blksize;
    if (size == 0) size = blksize;
    if (bp->cnt >= size) return bp;
    if (bp->buf != nullptr) xfree(bp->buf);
    bp->buf = static_cast<char*>(xcalloc(1, size));
    bp->cnt = size;
    return bp;
}

// Returns only if cp is a directory. Otherwise it reports why, using ENOTDIR when the path exists
// as something else, then ends any child and exits.
void verifydir(const char* cp) {
    struct stat stb;
    if (stat(cp, &stb) == 0) {
        if (S_ISDIR(stb.st_mode)) return;
        errno = ENOTDIR;
    }
    run_err("%s: %s", cp, strerror(errno));
    kill_remote_child(0);
}

// Reads the peer's answer to the last step: 0 for success, returned as 0, or an error line. Byte 1
// marks an error the copy can survive and gives -1; other values end the program. If the peer has
// gone away, lostconn exits.
int response() {
    unsigned char resp;
    if (atomicio(read, remin, &resp, 1) != 1) lostconn(0);
    if (resp == 0) return 0;
    char rbuf[2048];
    size_t n = 0;
    // A first byte other than 1 or 2 is already text, such as the start of a message from the
    // remote shell, so it is kept for printing.
    if (resp != 1 && resp != 2) rbuf[n++] = static_cast<char>(resp);
    char ch = static_cast<char>(resp);
    while (n < sizeof(rbuf) - 1 && ch != '\n') {
        if (atomicio(read, remin, &ch, 1) != 1) lostconn(0);
        rbuf[n++] = ch;
    }
    if (!iamremote) atomicio(vwrite, STDERR_FILENO, rbuf, n);
    errs++;
    if (resp == 1) return -1;
    exit(1);
}

// ---- Transports and local commands ----

void exec_transport(const char* host, const char* remuser, const char* command) {
    // Slot 0 was filled before the options were read, and -S may have changed the program since.
    replacearg(&args, 0, "%s", velk_program);
    if (remuser != nullptr) {
        addargs(&args, "-l");
        addargs(&args, "%s", remuser);
    }
    // Ends option parsing, so a host that begins with a dash is not taken as an option. These
    // additions are made in the forked child's copy of args; the parent's list stays as it was for
    // the next connection.
    addargs(&args, "--");
    addargs(&args, "%s", host);
    addargs(&args, "%s", command);
    execvp(velk_program, args.list);
    perror(velk_program);
    exit(1);
}

// Starts the transport with its standard input and output on two pipes. The caller gets the read
// end in fdin and the write end in fdout, and the child's pid stays in do_cmd_pid for the handlers
// and for main's final wait.
int do_cmd(const char* host, const char* remuser, const char* command, int* fdin, int* fdout) {
    if (verbose_mode)
        fprintf(stderr, "Executing: program %s host %s, user %s, command %s\n", velk_program, host,
                remuser ? remuser : "(unspecified)", command);
    // A spare pipe keeps the transport's pipes off descriptors 0 and 1.
    int reserved[2];
    if (pipe(reserved) == -1) fatal("pipe: %s", strerror(errno));
    int pin[2];
    int pout[2];
    if (pipe(pin) == -1) fatal("pipe: %s", strerror(errno));
    if (pipe(pout) == -1) fatal("pipe: %s", strerror(errno));
    close(reserved[0]);
    close(reserved[1]);

    mysignal(SIGTSTP, suspend_with_child);
    mysignal(SIGTTIN, suspend_with_child);
    mysignal(SIGTTOU, suspend_with_child);

    // A stop that arrives before the child's pid is stored would stop only us:
    // it waits until the pid is known.
    sigset_t stops;
    sigset_t saved;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTSTP);
    sigaddset(&stops, SIGTTIN);
    sigaddset(&stops, SIGTTOU);
    // A signal that arrives while blocked stays pending and is delivered once the mask is
    // restored, after do_cmd_pid has been set.
    sigprocmask(SIG_BLOCK, &stops, &saved);
    do_cmd_pid = fork();
    if (do_cmd_pid == -1) fatal("fork: %s", strerror(errno));
    if (do_cmd_pid == 0) {
        // The signal mask survives exec, so without this the transport would run with the stop
        // signals blocked.
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        // The parent's ends must not stay open here: holding the write end of its own input pipe,
        // the child would never see end of file.
        close(pin[1]);
        close(pout[0]);
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        close(pin[0]);
        close(pout[1]);
        exec_transport(host, remuser, command);
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    close(pout[1]);
    *fdin = pout[0];
    close(pin[0]);
    *fdout = pin[1];
    // Installed after the fork, when do_cmd_pid already names the child to be ended.
    mysignal(SIGTERM, kill_remote_child);
    mysignal(SIGINT, kill_remote_child);
    mysignal(SIGHUP, kill_remote_child);
    return 0;
}

// Runs the second transport of a copy through this host. fdin and fdout come from do_cmd, so the
// second program reads what the first writes and the reverse, and the bytes do not pass through
// this process. Returns once the second program has ended.
int do_cmd2(const char* host, const char* remuser, const char* command, int fdin, int fdout) {
    if (verbose_mode)
        fprintf(stderr, "Executing: 2nd program %s host %s, user %s, command %s\n", velk_program, host,
                remuser ? remuser : "(unspecified)", command);
    pid_t pid = fork();
    if (pid == -1) fatal("fork: %s", strerror(errno));
    if (pid == 0) {
        dup2(fdin, 0);
        dup2(fdout, 1);
        exec_transport(host, remuser, command);
    }
    int status;
    while (waitpid(pid, &status, 0) == -1)
        if (errno != EINTR) fatal("do_cmd2: waitpid: %s", strerror(errno));
    return 0;
}

// Runs a program from a complete argument list and waits for it. Returns 0 only for a normal exit
// with status 0; death by a signal counts as failure.
int do_local_cmd(ArgList* a) {
    if (a->count == 0) fatal("do_local_cmd: no arguments");
    if (verbose_mode) {
        fprintf(stderr, "Executing:");
        for (uint32_t i = 0; i < a->count; i++) fprintf(stderr, " %s", a->list[i]);
        fprintf(stderr, "\n");
    }
    pid_t pid = fork();
    if (pid == -1) fatal("do_local_cmd: fork: %s", strerror(errno));
    if (pid == 0) {
        execvp(a->list[0], a->list);
        perror(a->list[0]);
        exit(1);
    }
    // Lets the handlers end this child if the user interrupts the wait. It is cleared after the
    // wait, so that nothing signals or waits for a pid that is already reaped.
    do_cmd_pid = pid;
    mysignal(SIGTERM, kill_remote_child);
    mysignal(SIGINT, kill_remote_child);
    mysignal(SIGHUP, kill_remote_child);
    int status;
    while (waitpid(pid, &status, 0) == -1)
        if (errno != EINTR) fatal("do_local_cmd: waitpid: %s", strerror(errno));
    do_cmd_pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return 0;
}

// ---- Sending ----

void rsource(char* name, struct stat* statp);

// Writes one record line to the peer.
void send_record(const char* buf, size_t len) {
    atomicio(vwrite, remout, const_cast<char*>(buf), len);
}

// Sends exactly size bytes, the length already announced in the C record, whatever happens to the
// file meanwhile. The receiver counts on that number, so after a read error zeros fill the rest.
// The first error is handed back through haderr_errno, for the caller to report after the data.
void send_file_data(int fd, const char* name, off_t size, int* haderr_errno) {
    static CopyBuffer buffer;
    CopyBuffer* bp = allocbuf(&buffer, fd, COPY_BUFLEN);
    (void)name;
    off_t statbytes = 0;
    if (showprogress) start_progress_meter(curfile, size, &statbytes);
    set_nonblock(remout);
    int haderr = 0;
    // Whole buffers, then the remainder: 40000 bytes with a 16384 byte buffer go out as 16384,
    // 16384 and 7232. A size of 0 sends nothing.
    for (off_t i = 0; i < size; i += static_cast<off_t>(bp->cnt)) {
        size_t amt = bp->cnt;
        if (i + static_cast<off_t>(amt) > size) amt = static_cast<size_t>(size - i);
        if (!haderr) {
            size_t nr = atomicio(read, fd, bp->buf, amt);
            if (nr != amt) {
                // The file ended early (it shrank): an I/O error, not the pipe's.
                haderr = errno != 0 && errno != EPIPE ? errno : EIO;
                // Padding is zeros, never the bytes of an earlier chunk or file.
                memset(bp->buf + nr, 0, amt - nr);
            }
        } else {
            memset(bp->buf, 0, amt);
        }
        // Keep the stream in step: exactly size bytes go out.
        if (atomicio6(vwrite, remout, bp->buf, amt, transfer_progress_cb, &statbytes) != amt && !haderr)
            haderr = errno;
    }
    unset_nonblock(remout);
    if (showprogress) stop_progress_meter();
    *haderr_errno = haderr;
}

// Sends one path: a directory goes to rsource when -r is set, a regular file goes out as an
// optional T record, a C record, the data and a status. Each record waits for the receiver's
// answer, and a refusal drops just this file. Trailing slashes are cut from name in place.
void source_one(char* name) {
    size_t len = strlen(name);
    while (len > 1 && name[len - 1] == '/') name[--len] = '\0';
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type is
    // checked afterwards on the open descriptor.
    int fd = open(name, O_RDONLY | O_NONBLOCK);
    if (fd == -1) {
        run_err("%s: %s", name, strerror(errno));
        return;
    }
    char encname[VIS_NAME_MAX];
    const char* shown = name;
    // A record ends at its newline, so a name that contains one would split it in two. The encoded
    // form is what gets sent and shown.
    if (strchr(name, '\n') != nullptr) {
        strnvis(encname, name, sizeof(encname), VIS_NL);
        shown = encname;
    }
    struct stat stb;
    if (fstat(fd, &stb) == -1) {
        run_err("%s: %s", shown, strerror(errno));
        close(fd);
        return;
    }
    if (stb.st_size < 0) {
        run_err("%s: %s", shown, "Negative file size");
        close(fd);
        return;
    }
    unset_nonblock(fd);
    if (S_ISDIR(stb.st_mode) && iamrecursive) {
        close(fd);
        rsource(name, &stb);
        return;
    }
    if (!S_ISREG(stb.st_mode)) {
        run_err("%s: not a regular file", shown);
        close(fd);
        return;
    }
    const char* last = strrchr(shown, '/');
    last = last == nullptr ? shown : last + 1;
    curfile = const_cast<char*>(last);

    char buf[RECORD_MAX + 64];
    if (pflag) {
        // Modification time comes first, then access time, each followed by 0 for microseconds.
        // Times before 1970 are sent as 0, since the field is unsigned.
        int n = snprintf(buf, sizeof(buf), "T%lu 0 %lu 0\n",
                         static_cast<unsigned long>(stb.st_mtime < 0 ? 0 : stb.st_mtime),
                         static_cast<unsigned long>(stb.st_atime < 0 ? 0 : stb.st_atime));
        if (verbose_mode) {
            fprintf(stderr, "File mtime %ld atime %ld\n", static_cast<long>(stb.st_mtime),
                    static_cast<long>(stb.st_atime));
            fprintf(stderr, "Sending file timestamps: %s", buf);
        }
        send_record(buf, static_cast<size_t>(n));
        if (response() < 0) {
            close(fd);
            return;
        }
    }
    // For example "C0644 1234 a.txt": mode, size, then the last path component. The mask keeps the
    // permission, setuid and setgid bits and drops the sticky bit and file type.
    int n = snprintf(buf, sizeof(buf), "C%04o %lld %s\n", static_cast<unsigned>(stb.st_mode & 06777),
                     static_cast<long long>(stb.st_size), last);
    // snprintf returns the length it wanted, so a cut record needs its length corrected and its
    // newline put back, or the receiver would read on into the data.
    if (n >= static_cast<int>(sizeof(buf))) n = sizeof(buf) - 1, buf[n - 1] = '\n';
    if (verbose_mode) fprintf(stderr, "Sending file modes: %s", buf);
    send_record(buf, static_cast<size_t>(n));
    if (response() < 0) {
        close(fd);
        return;
    }
    int haderr = 0;
    send_file_data(fd, shown, stb.st_size, &haderr);
    if (close(fd) == -1 && !haderr) haderr = errno;
    // The status after the data: a zero byte if the file was read and sent whole, else an error
    // line. The receiver collects it with response() and then sends its own result, which the last
    // call here reads.
    if (!haderr)
        atomicio(vwrite, remout, const_cast<char*>(""), 1);
    else
        run_err("%s: %s", shown, strerror(haderr));
    response();
}

void source(int argc, char** argv) {
    for (int i = 0; i < argc; i++) source_one(argv[i]);
}

// Sends a directory as a D record, its entries and a closing E. The entries go back through
// source(), which calls here again for subdirectories. This directory stays open meanwhile, so
// each level of nesting holds a descriptor.
void rsource(char* name, struct stat* statp) {
    DIR* dirp = opendir(name);
    if (dirp == nullptr) {
        run_err("%s: %s", name, strerror(errno));
        return;
    }
    const char* last = strrchr(name, '/');
    last = last == nullptr ? name : last + 1;
    char buf[RECORD_MAX + 64];
    if (pflag) {
        int n = snprintf(buf, sizeof(buf), "T%lu 0 %lu 0\n",
                         static_cast<unsigned long>(statp->st_mtime < 0 ? 0 : statp->st_mtime),
                         static_cast<unsigned long>(statp->st_atime < 0 ? 0 : statp->st_atime));
        send_record(buf, static_cast<size_t>(n));
        if (response() < 0) {
            closedir(dirp);
            return;
        }
    }
    int n = snprintf(buf, sizeof(buf), "D%04o %d %.1024s\n", static_cast<unsigned>(statp->st_mode & 06777), 0,
                     last);
    if (verbose_mode) fprintf(stderr, "Entering directory: %s", buf);
    send_record(buf, static_cast<size_t>(n));
    // This answer is the zero byte that the receiver's nested sink() sends when it starts.
    if (response() < 0) {
        closedir(dirp);
        return;
    }
    struct dirent* dp;
    while ((dp = readdir(dirp)) != nullptr) {
        if (dp->d_ino == 0) continue;
        if (strcmp(dp->d_name, ".") == 0 || strcmp(dp->d_name, "..") == 0) continue;
        // The longest path accepted is 1098 bytes, which fits in the array below with its
        // terminator. An entry that is too long is reported and skipped, and the rest of the
        // directory still goes out.
        if (strlen(name) + 1 + strlen(dp->d_name) >= PATH_MAX_SEND - 1) {
            run_err("%s/%s: name too long", name, dp->d_name);
            continue;
        }
        char path[PATH_MAX_SEND];
        if (snprintf(path, sizeof(path), "%s/%s", name, dp->d_name) >= static_cast<int>(sizeof(path)))
            continue;
        char* vect[1] = {path};
        source(1, vect);
    }
    closedir(dirp);
    // Makes the receiver's nested sink() acknowledge and return, which takes it back to the parent
    // directory.
    send_record("E\n", 2);
    response();
}

// ---- Receiving ----

[[noreturn]] void screwup(const char* why) {
    // For peer input that breaks the protocol: the two ends can no longer agree on where the next
    // record starts, so the program ends.
    run_err("protocol error: %s", why);
    exit(1);
}

// Reads one record line after its first byte into buf (no newline).
void read_record(char first, char* buf, size_t size) {
    // The caller has already read the first byte, to tell end of stream and an empty line apart
    // from a record. At most size - 1 characters are kept; the rest of a longer line is read and
    // dropped, so the stream still stands at the next record.
    size_t n = 0;
    buf[n++] = first;
    char ch = first;
    while (ch != '\n') {
        if (atomicio(read, remin, &ch, 1) != 1) screwup("lost connection");
        if (ch == '\n') break;
        if (n < size - 1) buf[n++] = ch;
    }
    buf[n] = '\0';
}

// Times from a T record, held for the C or D record that follows. tv is in the order utimes
// expects: access time, then modification time.
struct PendingTimes {
    bool set = false;
    struct timeval tv[2];
};

void sink(int argc, char** argv, int depth);

// The umask found when sink() started at depth 0. sink_file applies it by hand, because fchmod
// ignores the umask.
mode_t sink_mask;

// Handles a D record: makes the directory if needed, then runs sink() inside it until its E
// record. stb is filled only if exists is true. The nested sink() sends the acknowledgement for
// the D record, so none is sent here on success; on failure the error line takes its place.
void sink_directory(const char* np, const CopyRecord& rec, bool exists, const struct stat& stb,
                    PendingTimes* times, int depth) {
    if (!iamrecursive) screwup("received directory without -r");
    mode_t mode = rec.mode;
    bool mod_flag = pflag != 0;
    if (exists) {
        if (!S_ISDIR(stb.st_mode)) {
            errno = ENOTDIR;
            run_err("%s: %s", np, strerror(errno));
            return;
        }
        if (pflag) chmod(np, mode);
    } else {
        // Writable for us while it is filled; the mode follows.
        mod_flag = true;
        if (mkdir(np, mode | S_IRWXU) == -1) {
            run_err("%s: %s", np, strerror(errno));
            return;
        }
    }
    // Creating entries changes the directory's modification time, so its times are set aside and
    // applied after the nested sink() returns. Clearing the flag keeps them off the next record at
    // this level.
    PendingTimes here = *times;
    times->set = false;
    char* vect[1] = {const_cast<char*>(np)};
    sink(1, vect, depth + 1);
    if (here.set) {
        if (utimes(np, here.tv) == -1) run_err("%s: set times: %s", np, strerror(errno));
    }
    // Comes last because the final mode may take away the write permission that filling the
    // directory needed.
    if (mod_flag) chmod(np, mode);
}

// WR_YES is an error still to be reported, with its number in wrerrno. WR_DISPLAYED is one that
// run_err has already sent, so the closing switch adds nothing.
enum WriteError { WR_NO, WR_YES, WR_DISPLAYED };

// Handles a C record. The order is fixed by the peer's source_one(): acknowledge the record, read
// exactly rec.size bytes, read the sender's status, then send the result. A failed write to disk
// does not stop the reading, while a lost connection ends the program. stb is filled only if
// exists is true.
void sink_file(const char* np, const CopyRecord& rec, bool exists, const struct stat& stb,
               PendingTimes* times) {
    static CopyBuffer buffer;
    mode_t omode = rec.mode;
    // The owner needs write permission while the data arrives. A file sent as 0444 is created from
    // 0644 and gets its real mode after the data.
    mode_t mode = rec.mode | S_IWUSR;
    int ofd = open(np, O_WRONLY | O_CREAT, mode);
    if (ofd == -1) {
        // The error line is the record's acknowledgement.
        run_err("%s: %s", np, strerror(errno));
        return;
    }
    atomicio(vwrite, remout, const_cast<char*>(""), 1);
    CopyBuffer* bp = allocbuf(&buffer, ofd, COPY_BUFLEN);
    if (bp == nullptr) {
        close(ofd);
        return;
    }
    WriteError wrerr = WR_NO;
    int wrerrno = 0;
    off_t statbytes = 0;
    if (showprogress) start_progress_meter(curfile, rec.size, &statbytes);
    set_nonblock(remin);
    size_t count = 0;
    char* cp = bp->buf;
    for (int64_t i = 0; i < rec.size; i += static_cast<int64_t>(bp->cnt)) {
        size_t amt = bp->cnt;
        if (i + static_cast<int64_t>(amt) > rec.size) amt = static_cast<size_t>(rec.size - i);
        count += amt;
        size_t j = atomicio6(read, remin, cp, amt, transfer_progress_cb, &statbytes);
        if (j != amt) {
            run_err("%s", errno == EPIPE ? "dropped connection" : strerror(errno));
            exit(1);
        }
        cp += amt;
        // Each chunk fills the buffer except possibly the last, so full ones are written here and
        // a remainder after the loop.
        if (count == bp->cnt) {
            // Reading goes on after a write error, to stay in step.
            if (wrerr == WR_NO && atomicio(vwrite, ofd, bp->buf, count) != count) {
                wrerr = WR_YES;
                wrerrno = errno;
            }
            count = 0;
            cp = bp->buf;
        }
    }
    unset_nonblock(remin);
    if (showprogress) stop_progress_meter();
    if (count != 0 && wrerr == WR_NO && atomicio(vwrite, ofd, bp->buf, count) != count) {
        wrerr = WR_YES;
        wrerrno = errno;
    }
    // The file is opened without O_TRUNC, so an old one that was longer still has its tail: 100
    // old bytes overwritten by 40 new ones are cut to 40 here. Existing targets that are not
    // regular files, such as devices, are left out.
    if (wrerr == WR_NO && (!exists || S_ISREG(stb.st_mode)) && ftruncate(ofd, rec.size) != 0) {
        run_err("%s: truncate: %s", np, strerror(errno));
        wrerr = WR_DISPLAYED;
    }
    if (pflag) {
        // With -p the sender's mode is set as it is. A new file whose mode already had owner write
        // needs no change, since sink() cleared the umask before it was created.
        if ((exists || omode != mode) && fchmod(ofd, omode) == -1) {
            run_err("%s: set mode: %s", np, strerror(errno));
            wrerr = WR_DISPLAYED;
        }
    } else if (!exists && omode != mode && fchmod(ofd, omode & ~sink_mask) == -1) {
        run_err("%s: set mode: %s", np, strerror(errno));
        wrerr = WR_DISPLAYED;
    }
    // Some file systems report a failed write only at close, so this result decides whether the
    // file counts as written.
    if (close(ofd) == -1) {
        wrerr = WR_YES;
        wrerrno = errno;
    }
    response();
    // Done after the last write, which would otherwise set a new modification time, and only for a
    // file with no error.
    if (times->set && wrerr == WR_NO) {
        times->set = false;
        if (utimes(np, times->tv) == -1) {
            run_err("%s: set times: %s", np, strerror(errno));
            wrerr = WR_DISPLAYED;
        }
    }
    switch (wrerr) {
        case WR_YES:
            run_err("%s: %s", np, strerror(wrerrno));
            break;
        case WR_NO:
            atomicio(vwrite, remout, const_cast<char*>(""), 1);
            break;
        default:
            break;
    }
}

// The name of a C or D record must be one this receiver will write.
void check_received_name(const char* name, int depth) {
    bool ok = copy_name_is_safe(name, depth == 0);
    if (ok && depth == 0 && expected_name != nullptr) ok = copy_name_was_asked(name, expected_name);
    if (!ok) {
        run_err("error: unexpected filename: %s", name);
        exit(1);
    }
}

// Receives records into one target until an E record or end of stream. It first sends a zero byte,
// which the sender waits for before its first record. C records go to sink_file and D records to
// sink_directory, which calls back here with depth + 1, so the call depth follows the directory
// tree.
void sink(int argc, char** argv, int depth) {
    if (depth == 0) {
        // The umask can be read only by setting it. With -p it stays 0, so that modes arrive
        // unchanged; otherwise it is put back at once.
        sink_mask = umask(0);
        if (!pflag) umask(sink_mask);
    }
    if (argc != 1) {
        run_err("ambiguous target");
        exit(1);
    }
    const char* targ = *argv;
    if (targetshouldbedirectory) verifydir(targ);
    atomicio(vwrite, remout, const_cast<char*>(""), 1);
    struct stat stb;
    bool targisdir = stat(targ, &stb) == 0 && S_ISDIR(stb.st_mode);
    PendingTimes times;
    char buf[RECORD_MAX];
    for (bool first = true;; first = false) {
        char ch;
        // End of stream between records is the normal end at the top level: the sender has no more
        // files.
        if (atomicio(read, remin, &ch, 1) != 1) return;
        if (ch == '\n') screwup("unexpected <newline>");
        read_record(ch, buf, sizeof(buf));
        if (verbose_mode) fprintf(stderr, "Sink: %s\n", buf);

        // An error line from the sender takes the place of a record. Byte 1 is counted and the
        // loop goes on, byte 2 is fatal. No answer is sent, since the sender does not wait for one
        // after such a line.
        if (buf[0] == '\01' || buf[0] == '\02') {
            if (!iamremote) fprintf(stderr, "%s\n", buf + 1);
            if (buf[0] == '\02') exit(1);
            errs++;
            continue;
        }
        if (buf[0] == 'E') {
            atomicio(vwrite, remout, const_cast<char*>(""), 1);
            return;
        }
        if (buf[0] == 'T') {
            long mtime;
            long atime;
            const char* why = parse_time_record(buf, &mtime, &atime);
            if (why != nullptr) screwup(why);
            times.set = true;
            times.tv[0].tv_sec = atime;
            times.tv[1].tv_sec = mtime;
            times.tv[0].tv_usec = times.tv[1].tv_usec = 0;
            atomicio(vwrite, remout, const_cast<char*>(""), 1);
            continue;
        }
        if (buf[0] != 'C' && buf[0] != 'D') {
            // A first line that is no record is the remote side's own message.
            if (first) {
                run_err("%s", buf);
                exit(1);
            }
            screwup("expected control record");
        }
        CopyRecord rec;
        const char* why = parse_copy_record(buf, &rec);
        if (why != nullptr) screwup(why);
        check_received_name(rec.name, depth);

        char* np;
        // Inside a directory the sent name is appended, without doubling the slash when the target
        // is "/". Any other target is itself the new name, so the sent one is not used.
        if (targisdir)
            xasprintf(&np, "%s%s%s", targ, strcmp(targ, "/") != 0 ? "/" : "", rec.name);
        else
            np = xstrdup(targ);
        curfile = const_cast<char*>(rec.name);
        struct stat nstb;
        bool exists = stat(np, &nstb) == 0;
        if (rec.type == 'D')
            sink_directory(np, rec, exists, nstb, &times, depth);
        else
            sink_file(np, rec, exists, nstb, &times);
        xfree(np);
    }
}

// ---- The drivers ----

// Splits user@host:path in place: *user (or null), *host, *path ("." when empty).
void split_remote(char* arg, char** user, char** host, char** path) {
    // The caller must have checked that colon() finds a separator. The results point into arg,
    // which is cut up with terminators, so arg has to outlive them. The last @ splits user from
    // host: in "a@b@h:f" the user is "a@b". "bob@h1:" gives the path ".".
    char* cp = colon(arg);
    *cp++ = '\0';
    *path = *cp != '\0' ? cp : const_cast<char*>(".");
    char* at = strrchr(arg, '@');
    if (at == nullptr) {
        *user = nullptr;
        *host = cleanhostname(arg);
    } else {
        *at++ = '\0';
        *user = arg;
        *host = cleanhostname(at);
    }
}

// One remote source of a remote-to-remote copy, split in its own copy.
struct RemoteSource {
    char* copy;
    char* user;  // the invoking user's name when empty
    char* host;
    char* path;
};

// False (after okname's message) for a user name that is refused.
bool parse_remote_source(const char* arg, RemoteSource* rs) {
    // On success the caller frees rs->copy once it is done with the fields, which point into it.
    // On refusal the copy is freed here and the fields must not be used.
    rs->copy = xstrdup(arg);
    split_remote(rs->copy, &rs->user, &rs->host, &rs->path);
    if (rs->user != nullptr && *rs->user == '\0') rs->user = pwd->pw_name;
    if (rs->user != nullptr && !okname(rs->user)) {
        xfree(rs->copy);
        return false;
    }
    return true;
}

// Copies each source to a remote target in one of three ways: between two remote hosts through
// this one (-3), by a transport on the source host that runs duvex there, or from local files over
// a single connection. The last argument is split in place, so it no longer holds the whole target
// afterwards.
void toremote(char* targ, int argc, char** argv) {
    char* tuser;
    char* thost;
    char* tpath;
    split_remote(argv[argc - 1], &tuser, &thost, &tpath);
    // An empty user, as in "@host:file", counts as none given, so no -l option is passed.
    if (tuser != nullptr && *tuser == '\0') tuser = nullptr;
    if (tuser != nullptr && !okname(tuser)) return;
    (void)targ;
    // Keeps the remote duvex from reading a path such as "-x" as options. The same guard is
    // applied to source paths.
    const char* tguard = tpath[0] == '-' ? "-- " : "";

    for (int i = 0; i < argc - 1; i++) {
        char* src = colon(argv[i]);
        RemoteSource rs;
        if (src != nullptr && !parse_remote_source(argv[i], &rs)) continue;
        if (src != nullptr && throughlocal) {
            char* bp;
            // The source host runs the sender and the target host the receiver. do_cmd2 joins the
            // two and returns when the receiver's transport has ended.
            xasprintf(&bp, "%s -f %s%s", cmd, rs.path[0] == '-' ? "-- " : "", rs.path);
            if (do_cmd(rs.host, rs.user, bp, &remin, &remout) < 0) exit(1);
            xfree(bp);
            xasprintf(&bp, "%s -t %s%s", cmd, tguard, tpath);
            if (do_cmd2(thost, tuser, bp, remin, remout) < 0) exit(1);
            xfree(bp);
            close(remin);
            close(remout);
            remin = remout = -1;
            xfree(rs.copy);
        } else if (src != nullptr) {
            // The transport logs in to the source host and runs duvex there with that host's path
            // and the full target, so the data goes straight between the two hosts.
            ArgList alist{};
            addargs(&alist, "%s", velk_program);
            addargs(&alist, "-x");
            addargs(&alist, "-oClearAllForwardings=yes");
            addargs(&alist, "-n");
            for (uint32_t j = 0; j < remote_remote_args.count; j++)
                addargs(&alist, "%s", remote_remote_args.list[j]);
            if (rs.user != nullptr) {
                addargs(&alist, "-l");
                addargs(&alist, "%s", rs.user);
            }
            addargs(&alist, "--");
            addargs(&alist, "%s", rs.host);
            addargs(&alist, "%s", cmd);
            addargs(&alist, "%s", rs.path);
            addargs(&alist, "%s%s%s:%s", tuser ? tuser : "", tuser ? "@" : "", thost, tpath);
            if (do_local_cmd(&alist) != 0) errs = 1;
            freeargs(&alist);
            xfree(rs.copy);
        } else {
            // The first local source opens the connection and later ones reuse it. response()
            // takes the zero byte the remote sink() sends at its start. main closes the pipes at
            // the end, which tells the receiver that there are no more files.
            if (remin == -1) {
                char* bp;
                xasprintf(&bp, "%s -t %s%s", cmd, tguard, tpath);
                if (do_cmd(thost, tuser, bp, &remin, &remout) < 0) exit(1);
                if (response() < 0) exit(1);
                xfree(bp);
            }
            source(1, argv + i);
        }
    }
}

// Copies each source to a local target: local ones by running cp, remote ones by starting a sender
// on the host and receiving from it with sink(). An error with one source is counted and the next
// one is tried, except where sink() itself exits.
void tolocal(int argc, char** argv) {
    for (int i = 0; i < argc - 1; i++) {
        if (colon(argv[i]) == nullptr) {
            ArgList alist{};
            addargs(&alist, "%s", "cp");
            if (iamrecursive) addargs(&alist, "-r");
            if (pflag) addargs(&alist, "-p");
            addargs(&alist, "--");
            addargs(&alist, "%s", argv[i]);
            addargs(&alist, "%s", argv[argc - 1]);
            if (do_local_cmd(&alist) != 0) ++errs;
            freeargs(&alist);
            continue;
        }
        char* copy = xstrdup(argv[i]);
        char* suser;
        char* host;
        char* src;
        split_remote(copy, &suser, &host, &src);
        if (suser != nullptr && *suser == '\0') suser = pwd->pw_name;
        char* bp;
        xasprintf(&bp, "%s -f %s%s", cmd, src[0] == '-' ? "-- " : "", src);
        if (do_cmd(host, suser, bp, &remin, &remout) < 0) {
            xfree(bp);
            xfree(copy);
            ++errs;
            continue;
        }
        xfree(bp);
        // The sender was asked for this component: the top-level names it
        // sends must be that one (or match it as a pattern).
        // The sender drops trailing slashes before it names the file.
        char* asked = xstrdup(src);
        size_t alen = strlen(asked);
        while (alen > 1 && asked[alen - 1] == '/') asked[--alen] = '\0';
        // For "dir/sub/" the slash is gone by now and "sub" is expected. A path without a slash,
        // or "/" alone, is used whole.
        char* lastc = strrchr(asked, '/');
        expected_name = lastc != nullptr && lastc[1] != '\0' ? lastc + 1 : asked;
        char* vect[1] = {argv[argc - 1]};
        sink(1, vect, 0);
        // Cleared before the string it points into is freed.
        expected_name = nullptr;
        xfree(asked);
        close(remin);
        close(remout);
        remin = remout = -1;
        xfree(copy);
    }
}

void add_both(const char* fmt, const char* arg) __attribute__((format(printf, 1, 0)));

// Adds an option to both lists, for connections made from here and for the one a remote source
// host makes. The text is passed as an argument to "%s", so percent signs in it are harmless.
void add_both(const char* fmt, const char* arg) {
    addargs(&args, fmt, arg);
    addargs(&remote_remote_args, fmt, arg);
}

// Sets the mode flags and collects the transport's options. -d, -f and -t are missing from the
// usage text because duvex itself puts them in the command it runs on the other end.
void read_options(int argc, char** argv) {
    int ch;
    while ((ch = BSDgetopt(argc, argv, "dfl:prtvBCc:i:P:q12346S:o:F:")) != -1) {
        switch (ch) {
            case '1':
            case '2':
            case '4':
            case '6':
            case 'C': {
                char opt[3] = {'-', static_cast<char>(ch), '\0'};
                add_both("%s", opt);
                break;
            }
            case '3':
                throughlocal = 1;
                break;
            case 'o':
            case 'c':
            case 'i':
            case 'F': {
                char opt[3] = {'-', static_cast<char>(ch), '\0'};
                add_both("%s", opt);
                add_both("%s", BSDoptarg);
                break;
            }
            case 'P':
                // In duvex -p means keeping times and modes, so the port has its own letter here
                // and becomes the transport's -p.
                add_both("%s", "-p");
                add_both("%s", BSDoptarg);
                break;
            case 'B':
                add_both("%s", "-oBatchmode=yes");
                break;
            case 'l': {
                const char* errstr;
                // Accepts 1 to 104857600; anything else ends with the usage message. The product
                // with 1024 fits easily in 64 bits.
                limit_kbps = static_cast<uint64_t>(strtonum(BSDoptarg, 1, 100 * 1024 * 1024, &errstr));
                if (errstr != nullptr) usage();
                limit_kbps *= 1024;
                bandwidth_limit_init(&bwlimit, limit_kbps, COPY_BUFLEN);
                break;
            }
            case 'p':
                pflag = 1;
                break;
            case 'r':
                iamrecursive = 1;
                break;
            case 'S':
                velk_program = xstrdup(BSDoptarg);
                break;
            case 'v':
                add_both("%s", "-v");
                verbose_mode = 1;
                break;
            case 'q':
                add_both("%s", "-q");
                showprogress = 0;
                break;
            case 'd':
                targetshouldbedirectory = 1;
                break;
            case 'f':
                iamremote = 1;
                fflag = 1;
                break;
            case 't':
                iamremote = 1;
                tflag = 1;
                break;
            default:
                usage();
        }
    }
}

}  // namespace

}  // namespace velk

using namespace velk;

int main(int argc, char** argv) {
    sanitise_stdfd();
    char* progname = velk_get_progname(argv[0]);
    log_init(progname, SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);

    addargs(&args, "%s", velk_program);
    addargs(&args, "-x");
    addargs(&args, "-oForwardAgent=no");
    addargs(&args, "-oPermitLocalCommand=no");
    addargs(&args, "-oClearAllForwardings=yes");

    read_options(argc, argv);
    argc -= BSDoptind;
    argv += BSDoptind;

    userid = getuid();
    if ((pwd = getpwuid(userid)) == nullptr) fatal("unknown user %u", static_cast<unsigned>(userid));
    // No meter without a terminal. A remote end normally has the protocol stream on its standard
    // output.
    if (!isatty(STDOUT_FILENO)) showprogress = 0;
    remin = STDIN_FILENO;
    remout = STDOUT_FILENO;

    // A remote sender first waits for the zero byte that the receiver's sink() sends, then sends
    // the paths it was given.
    if (fflag) {
        response();
        source(argc, argv);
        exit(errs != 0 ? 1 : 0);
    }
    if (tflag) {
        sink(argc, argv, 0);
        exit(errs != 0 ? 1 : 0);
    }
    if (argc < 2) usage();
    // Several sources cannot share one file name, so the target must be a directory. The flag also
    // goes to the remote end as -d.
    if (argc > 2) targetshouldbedirectory = 1;

    // This end has no peer yet. If these still named standard input and output, run_err would
    // write protocol bytes to the terminal and toremote would think it was connected.
    remin = remout = -1;
    do_cmd_pid = -1;
    snprintf(cmd, sizeof(cmd), "duvex%s%s%s%s", verbose_mode ? " -v" : "", iamrecursive ? " -r" : "",
             pflag ? " -p" : "", targetshouldbedirectory ? " -d" : "");
    mysignal(SIGPIPE, lostconn);

    char* targ = colon(argv[argc - 1]);
    if (targ != nullptr) {
        toremote(targ, argc, argv);
    } else {
        if (targetshouldbedirectory) verifydir(argv[argc - 1]);
        tolocal(argc, argv);
    }

    // Closing the pipes gives the remote side end of file, so it can finish and pass on its exit
    // status. That status is the last word on success: an abnormal end or a nonzero value makes
    // this run fail too.
    if (do_cmd_pid != -1 && errs == 0) {
        if (remin != -1) close(remin);
        if (remout != -1) close(remout);
        int status;
        if (waitpid(do_cmd_pid, &status, 0) == -1)
            errs = 1;
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            errs = 1;
    }
    exit(errs != 0 ? 1 : 0);
}
