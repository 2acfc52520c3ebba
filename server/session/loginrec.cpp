/*
 * Turns a pty login or logout into a LoginRecord and writes it to the accounting files, and reads
 * lastlog back for the "Last login:" line. The record_ functions allocate a record, fill it, hand
 * it to a writer and free it. login_write stamps the time and passes the record to the lastlog,
 * utmpx and wtmpx writers, which convert it to the system's layouts. The three path buffers are
 * shared by the readers and writers, so loginrec_set_paths has to run before the calls it is meant
 * to affect.
 */
#include "server/session/loginrec.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utmp.h>
#include <utmpx.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "support/atomicio.h"
#include "support/buffer.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

constexpr const char* UTMP_FILE_DEFAULT = "/var/run/utmp";
constexpr const char* WTMP_FILE_DEFAULT = "/var/log/wtmp";
constexpr const char* LASTLOG_FILE_DEFAULT = "/var/log/lastlog";

// Copies of the paths in use.
char utmp_file[1024] = "/var/run/utmp";
char wtmp_file[1024] = "/var/log/wtmp";
char lastlog_file[1024] = "/var/log/lastlog";

constexpr short LTYPE_LOGIN = USER_PROCESS;
constexpr short LTYPE_LOGOUT = DEAD_PROCESS;

// One login or logout event as the writers take it. Text fields are
// NUL-padded.
struct LoginRecord {
    short type;
    pid_t pid;
    uid_t uid;
    char line[64];  // full device path
    char username[512];
    char hostname[256];
    uint32_t tv_sec;
    uint32_t tv_usec;
    uint8_t hostaddr[256];  // the peer's address; no record here has a field for it
};

constexpr const char DEV_PREFIX[] = "/dev/";
// sizeof counts the NUL: 6 - 1 = 5.
constexpr size_t DEV_PREFIX_LEN = sizeof(DEV_PREFIX) - 1;

// Copies at most dstsize - 1 characters and terminates.
void copy_text(char* dst, const char* src, size_t dstsize) {
    if (dstsize == 0) return;
    size_t n = strnlen(src, dstsize - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

const char* without_dev(const char* src) {
    return strncmp(src, DEV_PREFIX, DEV_PREFIX_LEN) == 0 ? src + DEV_PREFIX_LEN : src;
}

// "/dev/" + src when that fits with its NUL, else src as it is.
void line_fullname(char* dst, const char* src, size_t dstsize) {
    memset(dst, 0, dstsize);
    if (strncmp(src, DEV_PREFIX, DEV_PREFIX_LEN) == 0 || dstsize < strlen(src) + DEV_PREFIX_LEN + 1)
        copy_text(dst, src, dstsize);
    else
        snprintf(dst, dstsize, "%s%s", DEV_PREFIX, src);
}

// Keeps the front of the name and always terminates: "/dev/pts/3" becomes "pts/3".
void line_stripname(char* dst, const char* src, size_t dstsize) {
    memset(dst, 0, dstsize);
    copy_text(dst, without_dev(src), dstsize);
}

// The last dstsize characters of the name without "/dev/"; not terminated
// when it fills the field.
void line_abbrevname(char* dst, const char* src, size_t dstsize) {
    memset(dst, 0, dstsize);
    src = without_dev(src);
    size_t len = strlen(src);
    // Keeps the end, where terminal names differ: "pts/12" has 6 characters, so for a field of 4
    // the start moves by 2 and "s/12" is stored.
    if (len > dstsize) src += len - dstsize;
    strncpy(dst, src, dstsize);
}

// Null arguments leave their fields zeroed. A user without a passwd entry is fatal, because the
// uid selects the lastlog slot. The type stays 0 until login_login, login_logout or
// login_utmp_only sets it, and the writers refuse a record with type 0.
void login_init_entry(LoginRecord* li, pid_t pid, const char* username, const char* hostname,
                      const char* line) {
    memset(li, 0, sizeof(*li));
    li->pid = pid;
    if (line != nullptr) line_fullname(li->line, line, sizeof(li->line));
    if (username != nullptr) {
        copy_text(li->username, username, sizeof(li->username));
        struct passwd* pw = getpwnam(li->username);
        if (pw == nullptr) fatal("%s: Cannot find user \"%s\"", __func__, li->username);
        li->uid = pw->pw_uid;
    }
    if (hostname != nullptr) copy_text(li->hostname, hostname, sizeof(li->hostname));
}

LoginRecord* login_alloc_entry(pid_t pid, const char* username, const char* hostname, const char* line) {
    auto* li = static_cast<LoginRecord*>(xmalloc(sizeof(LoginRecord)));
    login_init_entry(li, pid, username, hostname, line);
    return li;
}

void login_free_entry(LoginRecord* li) {
    xfree(li);
}

// Copies at most the 256 bytes of the field; a null address leaves it zeroed.
void login_set_addr(LoginRecord* li, const struct sockaddr* sa, socklen_t sa_size) {
    if (sa == nullptr) return;
    size_t n = sa_size < sizeof(li->hostaddr) ? sa_size : sizeof(li->hostaddr);
    memcpy(li->hostaddr, sa, n);
}

void login_set_current_time(LoginRecord* li) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    li->tv_sec = static_cast<uint32_t>(tv.tv_sec);
    li->tv_usec = static_cast<uint32_t>(tv.tv_usec);
}

// utmpx text fields need no NUL when they are full, so strncpy fits here. A logout leaves ut_host
// zeroed from the memset.
void construct_utmpx(const LoginRecord* li, struct utmpx* utx) {
    memset(utx, 0, sizeof(*utx));
    strncpy(utx->ut_user, li->username, sizeof(utx->ut_user));
    line_abbrevname(utx->ut_id, li->line, sizeof(utx->ut_id));
    line_stripname(utx->ut_line, li->line, sizeof(utx->ut_line));
    utx->ut_pid = li->pid;
    utx->ut_type = li->type == LTYPE_LOGIN ? USER_PROCESS : DEAD_PROCESS;
    utx->ut_tv.tv_sec = static_cast<int32_t>(li->tv_sec);
    utx->ut_tv.tv_usec = static_cast<int32_t>(li->tv_usec);
    if (li->type == LTYPE_LOGIN) strncpy(utx->ut_host, li->hostname, sizeof(utx->ut_host));
}

// The library reports nothing useful here; the write counts as done.
int utmp_write_library(struct utmpx* utx) {
    // The file must be chosen before setutxent, which would otherwise open the default database.
    // pututxline looks for an entry with the same ut_id and replaces it, so a logout overwrites
    // the login of its terminal.
    utmpxname(utmp_file);
    setutxent();
    pututxline(utx);
    endutxent();
    return 1;
}

// Returns 1 once the entry was handed to the library, or 0 for a record whose type is neither
// login nor logout.
int utmpx_write_entry(const LoginRecord* li) {
    struct utmpx utx;
    switch (li->type) {
        case LTYPE_LOGIN:
            construct_utmpx(li, &utx);
            return utmp_write_library(&utx);
        case LTYPE_LOGOUT:
            construct_utmpx(li, &utx);
            line_abbrevname(utx.ut_id, li->line, sizeof(utx.ut_id));
            utx.ut_type = DEAD_PROCESS;
            return utmp_write_library(&utx);
        default:
            logit("%s: invalid type field", __func__);
            return 0;
    }
}

int wtmpx_write_entry(const LoginRecord* li) {
    if (li->type != LTYPE_LOGIN && li->type != LTYPE_LOGOUT) {
        logit("%s: invalid type field", __func__);
        return 0;
    }
    struct utmpx utx;
    construct_utmpx(li, &utx);
    // Appends, so the login and the logout stay as two entries in the history.
    updwtmpx(wtmp_file, &utx);
    return 1;
}

// Opens the user's lastlog record: the file named after the user in a
// lastlog directory, or the uid's slot of a lastlog file. 1 with *fd set, or 0.
int lastlog_openseek(const LoginRecord* li, int* fd, int flags) {
    // The kind of the path picks the layout. Since stat has to succeed first, O_CREAT can create a
    // user's file in a lastlog directory but not a missing lastlog file.
    struct stat st;
    if (stat(lastlog_file, &st) != 0) {
        logit("%s: Couldn't stat %s: %s", __func__, lastlog_file, strerror(errno));
        return 0;
    }
    char path[1024];
    int is_file;
    if (S_ISDIR(st.st_mode)) {
        // A cut name would be another user's file.
        int n = snprintf(path, sizeof(path), "%s/%s", lastlog_file, li->username);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) {
            logit("%s: %s/%s: path too long", __func__, lastlog_file, li->username);
            return 0;
        }
        is_file = 0;
    } else if (S_ISREG(st.st_mode)) {
        copy_text(path, lastlog_file, sizeof(path));
        is_file = 1;
    } else {
        logit("%s: %.100s is not a file or directory!", __func__, lastlog_file);
        return 0;
    }

    *fd = open(path, flags, 0600);
    if (*fd < 0) {
        debug("%s: Couldn't open %s: %s", __func__, path, strerror(errno));
        return 0;
    }
    if (is_file) {
        // Computed in the file offset type: large uids must not wrap.
        off_t offset = static_cast<off_t>(li->uid) * static_cast<off_t>(sizeof(struct lastlog));
        // With a 292-byte struct lastlog, uid 1000 starts at byte 292000. Seeking past the end
        // succeeds: a later read finds nothing, and a write extends the file.
        if (lseek(*fd, offset, SEEK_SET) != offset) {
            logit("%s: %s->lseek(): %s", __func__, path, strerror(errno));
            close(*fd);
            return 0;
        }
    }
    return 1;
}

// lastlog holds the latest login of a user, so a logout record is refused.
int lastlog_write_entry(const LoginRecord* li) {
    if (li->type != LTYPE_LOGIN) {
        logit("%s: Invalid type field", __func__);
        return 0;
    }
    struct lastlog last;
    memset(&last, 0, sizeof(last));
    last.ll_time = static_cast<int32_t>(li->tv_sec);
    line_stripname(last.ll_line, li->line, sizeof(last.ll_line));
    copy_text(last.ll_host, li->hostname, sizeof(last.ll_host));

    int fd;
    if (!lastlog_openseek(li, &fd, O_RDWR | O_CREAT)) return 0;
    if (atomicio(vwrite, fd, &last, sizeof(last)) != sizeof(last)) {
        // close may change errno before the message is made.
        int saved = errno;
        close(fd);
        logit("%s: Error writing to %s: %s", __func__, lastlog_file, strerror(saved));
        return 0;
    }
    close(fd);
    return 1;
}

// Expects uid and username to be set, as they select the record. Line, host and time are stored at
// the very end, so a failure leaves them as they were. Returns 1 also for a user without an entry,
// with the time unchanged.
int lastlog_get_entry(LoginRecord* li) {
    int fd;
    if (!lastlog_openseek(li, &fd, O_RDONLY)) return 0;
    struct lastlog last;
    memset(&last, 0, sizeof(last));
    // Cleared so that the test after the read sees an errno from this read and not an older one.
    errno = 0;
    size_t got = atomicio(read, fd, &last, sizeof(last));
    int saved = errno;
    close(fd);
    // Zero bytes with EPIPE means end of file; zero bytes with another errno is a read error.
    if (got == 0 && saved != EPIPE) {
        error("%s: Error reading from %s: %s", __func__, lastlog_file, strerror(saved));
        return 0;
    }
    if (got == 0) return 1;  // past the end of the file: never logged in
    if (got != sizeof(last)) {
        error("%s: Error reading from %s: Expecting %d, got %d", __func__, lastlog_file,
              static_cast<int>(sizeof(last)), static_cast<int>(got));
        return 0;
    }
    // The lastlog fields may be full and have no NUL, so they are copied into buffers one byte
    // longer and terminated there.
    char line[sizeof(last.ll_line) + 1];
    char host[sizeof(last.ll_host) + 1];
    memcpy(line, last.ll_line, sizeof(last.ll_line));
    line[sizeof(last.ll_line)] = '\0';
    memcpy(host, last.ll_host, sizeof(last.ll_host));
    host[sizeof(last.ll_host)] = '\0';
    line_fullname(li->line, line, sizeof(li->line));
    copy_text(li->hostname, host, sizeof(li->hostname));
    li->tv_sec = static_cast<uint32_t>(last.ll_time);
    return 1;
}

// Zeroes the record first, so a caller that ignores a null result still finds time 0 and an empty
// host.
LoginRecord* login_get_lastlog(LoginRecord* li, uid_t uid) {
    memset(li, 0, sizeof(*li));
    li->uid = uid;
    struct passwd* pw = getpwuid(uid);
    if (pw == nullptr) fatal("%s: Cannot find account for uid %ld", __func__, static_cast<long>(uid));
    copy_text(li->username, pw->pw_name, sizeof(li->username));
    return lastlog_get_entry(li) ? li : nullptr;
}

// Returns 1 without writing when not root, otherwise 0. The results of the writers are not passed
// on, so one failing file does not keep the others from being written.
int login_write(LoginRecord* li) {
    if (geteuid() != 0) {
        logit("Attempt to write login records by non-root user (aborting)");
        return 1;
    }
    login_set_current_time(li);
    if (li->type == LTYPE_LOGIN) lastlog_write_entry(li);
    utmpx_write_entry(li);
    wtmpx_write_entry(li);
    return 0;
}

int login_login(LoginRecord* li) {
    li->type = LTYPE_LOGIN;
    return login_write(li);
}

int login_logout(LoginRecord* li) {
    li->type = LTYPE_LOGOUT;
    return login_write(li);
}

// Leaves lastlog untouched, so the previous login can still be read from it afterwards.
int login_utmp_only(LoginRecord* li) {
    li->type = LTYPE_LOGIN;
    login_set_current_time(li);
    utmpx_write_entry(li);
    wtmpx_write_entry(li);
    return 0;
}

}  // namespace

// A null path restores the default, and paths longer than 1023 characters are cut. The strings are
// copied, so the caller may free its own.
void loginrec_set_paths(const char* utmp, const char* wtmp, const char* lastlog) {
    copy_text(utmp_file, utmp != nullptr ? utmp : UTMP_FILE_DEFAULT, sizeof(utmp_file));
    copy_text(wtmp_file, wtmp != nullptr ? wtmp : WTMP_FILE_DEFAULT, sizeof(wtmp_file));
    copy_text(lastlog_file, lastlog != nullptr ? lastlog : LASTLOG_FILE_DEFAULT, sizeof(lastlog_file));
}

void record_login(pid_t pid, const char* tty, const char* user, uid_t uid, const char* host,
                  const struct sockaddr* addr, socklen_t addrlen) {
    // The message shows the previous login, so it is taken before this one is written.
    store_last_login_message(user, uid);
    LoginRecord* li = login_alloc_entry(pid, user, host, tty);
    login_set_addr(li, addr, addrlen);
    login_login(li);
    login_free_entry(li);
}

void record_utmp_only(pid_t pid, const char* tty, const char* user, const char* host,
                      const struct sockaddr* addr, socklen_t addrlen) {
    LoginRecord* li = login_alloc_entry(pid, user, host, tty);
    login_set_addr(li, addr, addrlen);
    login_utmp_only(li);
    login_free_entry(li);
}

// Sets no host or address: a logout entry is matched by its terminal and leaves the host field
// empty.
void record_logout(pid_t pid, const char* tty, const char* user) {
    LoginRecord* li = login_alloc_entry(pid, user, nullptr, tty);
    login_logout(li);
    login_free_entry(li);
}

// The lookup's result is not needed: on failure the zeroed record gives time 0 and an empty host.
// With size 0 hostbuf is not touched.
time_t get_last_login_time(uid_t uid, const char* /*user*/, char* hostbuf, size_t size) {
    LoginRecord li;
    login_get_lastlog(&li, uid);
    if (size > 0) copy_text(hostbuf, li.hostname, size);
    return static_cast<time_t>(li.tv_sec);
}

void store_last_login_message(const char* user, uid_t uid) {
    if (!options.print_last_log) return;
    char hostname[256];
    time_t last_login_time = get_last_login_time(uid, user, hostname, sizeof(hostname));
    // Stands for a user who never logged in and also for a lastlog that could not be read; neither
    // gets a line.
    if (last_login_time == 0) return;

    char* time_string = ctime(&last_login_time);
    if (time_string == nullptr) return;
    // ctime ends its text with a newline, which would split the line before " from" and the host.
    char* nl = strchr(time_string, '\n');
    if (nl != nullptr) *nl = '\0';

    char buf[512];
    if (hostname[0] == '\0')
        snprintf(buf, sizeof(buf), "Last login: %s\r\n", time_string);
    else
        snprintf(buf, sizeof(buf), "Last login: %s from %s\r\n", time_string, hostname);
    buffer_append(&loginmsg, buf, static_cast<uint32_t>(strlen(buf)));
}

}  // namespace velk
