// plimo: the interactive and batch SFTP client. Starts the transport (velk
// asked for the "sftp" subsystem, or a server program directly), then runs
// one command per line against the session.
#include <fcntl.h>
#include <libgen.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>

#include "support/config.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/port.h"
#include "support/xmalloc.h"
#include "transfer/glob.h"
#include "transfer/sftp_client.h"
#include "transfer/sftp_glob.h"

namespace velk {

// Turns lines of text into SFTP operations on one connection that a forked child process carries.
// main collects options, start_transport forks the child on a socket pair, do_init sets up the
// connection, and interactive_loop reads lines until end of input, a quit or an aborting error.
// For a line that fits, dispatch_command has parse_command_line fill a ParsedCommand, passes it to
// run_command and then frees its paths. Relative remote paths are resolved against pwd, which
// command_cd replaces. The signal handlers share transport_pid and the interrupted flag with this
// flow, and the flag is cleared before each command.
void cleanup_exit(int status) {
    // _exit runs no atexit handlers and flushes no stdio buffers.
    _exit(status);
}

namespace {

// Default tuning values that reach do_init through Options; -B replaces this one and -R the next.
constexpr uint32_t DEFAULT_COPY_BUFLEN = 32768;
constexpr uint32_t DEFAULT_NUM_REQUESTS = 64;
// Longest command line, newline included.
constexpr size_t MAX_LINE = 2048;
constexpr const char* WHITESPACE = " \t\r\n";

const char* velk_program = VELK_PATH;
const char* progname = "plimo";
// Source of the command lines. main sets it to stdin, and -b with a name other than "-" points it
// at the opened file, which main closes at the end.
FILE* infile;
// Set by -b. The first failing command then ends the session unless its line starts with '-',
// prompts are echoed with their lines, and the connection message is left out.
int batchmode = 0;
// Stays -1 until start_transport forks, so kill_transport_child can tell whether there is a child
// to signal.
pid_t transport_pid = -1;
// Session-wide -p, with -r below. command_get and command_put OR them with the flags of the single
// command, so a command can add the behaviour but not cancel it.
int global_pflag = 0;
int global_rflag = 0;

// SORT_NONE skips qsort and keeps the entries in the order do_readdir delivered them.
enum SortKey { SORT_NONE, SORT_NAME, SORT_TIME, SORT_SIZE };

// The defaults describe a plain ls: columns, sorted by name, dot files hidden. parse_ls_flags
// starts from them for every ls, so nothing carries over from the previous one.
struct ListingFlags {
    bool long_view = false;
    bool single_column = false;
    bool numeric = false;
    SortKey sort = SORT_NAME;
    bool reverse = false;
    bool all = false;
    bool human = false;
};

// Sort key and direction of the listing being sorted.
struct {
    // Kept at file level because qsort hands its comparison function no context argument.
    // list_remote_dir fills both fields right before it sorts.
    SortKey key;
    bool reverse;
} sort_flag;

// Codes start at 1 because parse_command_line returns 0 for a blank or comment line and -1 for a
// failure; a command with either value could not be told apart.
enum CommandCode {
    I_CHDIR = 1,
    I_CHGRP,
    I_CHMOD,
    I_CHOWN,
    I_DF,
    I_GET,
    I_HELP,
    I_LCHDIR,
    I_LINK,
    I_LLS,
    I_LMKDIR,
    I_LPWD,
    I_LS,
    I_LUMASK,
    I_MKDIR,
    I_PUT,
    I_PWD,
    I_QUIT,
    I_RENAME,
    I_RM,
    I_RMDIR,
    I_SHELL,
    I_SYMLINK,
    I_VERSION,
    I_PROGRESS,
};

struct CommandRow {
    const char* c;
    int n;
};

// Names are matched as whole words without regard to case, so "GET" is found and "ge" is not.
// Several names may share a code, as get and mget do. The row with the null name stops the search
// and must stay last.
constexpr CommandRow cmds[] = {
    {"bye", I_QUIT},
    {"cd", I_CHDIR},
    {"chdir", I_CHDIR},
    {"chgrp", I_CHGRP},
    {"chmod", I_CHMOD},
    {"chown", I_CHOWN},
    {"df", I_DF},
    {"dir", I_LS},
    {"exit", I_QUIT},
    {"get", I_GET},
    {"help", I_HELP},
    {"lcd", I_LCHDIR},
    {"lchdir", I_LCHDIR},
    {"lls", I_LLS},
    {"lmkdir", I_LMKDIR},
    {"ln", I_LINK},
    {"lpwd", I_LPWD},
    {"ls", I_LS},
    {"lumask", I_LUMASK},
    {"mkdir", I_MKDIR},
    {"mget", I_GET},
    {"mput", I_PUT},
    {"progress", I_PROGRESS},
    {"put", I_PUT},
    {"pwd", I_PWD},
    {"quit", I_QUIT},
    {"rename", I_RENAME},
    {"rm", I_RM},
    {"rmdir", I_RMDIR},
    {"symlink", I_SYMLINK},
    {"version", I_VERSION},
    {"!", I_SHELL},
    {"?", I_HELP},
    {nullptr, -1},
};

// Outcome of parsing one line. The two paths are heap strings owned by this struct, or null, and
// dispatch_command frees them afterwards; code that replaces or consumes one must keep that
// ownership straight.
struct ParsedCommand {
    int cmdnum = 0;
    int pflag = 0;
    int rflag = 0;
    ListingFlags lflag;
    int iflag = 0;  // '-' before the command: errors never abort
    int hflag = 0;  // df -h
    int inode = 0;  // df -i
    int sflag = 0;  // ln -s
    // Mode, umask or numeric id; parse_number keeps it between 0 and INT_MAX.
    long n_arg = 0;
    // First or only path. For get, put, ls, rm, chmod, chown and chgrp it keeps its backslash
    // escapes, because it is still to be used as a glob pattern.
    char* path1 = nullptr;
    // Destination or new name, already unescaped since it is never expanded as a pattern. Null
    // when get or put was given a single path.
    char* path2 = nullptr;
};

// ---- Signals ----

void kill_transport_child(int) {
    // The test matters because kill treats -1 as every process it may signal and 0 as the caller's
    // own process group.
    if (transport_pid > 1) {
        kill(transport_pid, SIGTERM);
        waitpid(transport_pid, nullptr, 0);
    }
    // exit would run handlers and flush stdio, which is not allowed from inside a signal handler.
    _exit(1);
}

// Only records the interrupt. The loops over files and directory entries test the flag between
// items, so the running command winds down and the session goes on.
void interrupt_command(int) {
    // write may change errno under code that is about to read it, hence the save here and the
    // restore at the end.
    int olderrno = errno;
    // write may be called from a signal handler, printf may not. The length 13 is the text without
    // its terminating null.
    ssize_t r = write(STDERR_FILENO, "\rInterrupt  \n", 13);
    (void)r;
    interrupted = 1;
    errno = olderrno;
}

// ---- Paths ----

char* absolute_remote_path(char* p, const char* pwd) {
    // Takes ownership of p. A null or absolute path comes back unchanged; a relative one is joined
    // to pwd in a new string and the old one is freed. Callers must therefore store the result
    // over the pointer they passed in.
    if (p == nullptr || p[0] == '/') return p;
    char* abs = path_append(pwd, p);
    xfree(p);
    return abs;
}

// Makes remote names relative again for display and always returns a new string. With prefix
// "/home/u", the path "/home/u/f" becomes "f"; a path that does not begin with the prefix is
// copied whole.
char* strip_path_prefix(const char* path, const char* prefix) {
    if (prefix == nullptr) return xstrdup(path);
    size_t len = strlen(prefix);
    if (strncmp(path, prefix, len) != 0) return xstrdup(path);
    // Drops the separator after the prefix too. For "/home/u" the length goes from 7 to 8; a
    // prefix of "/" already ends in the separator, so "/tmp" is cut after one character and gives
    // "tmp".
    if (len > 0 && prefix[len - 1] != '/' && path[len] == '/') len++;
    return xstrdup(path + len);
}

// Tells directories from files in glob results, since GLOB_MARK puts a slash after directory
// names.
int has_trailing_slash(const char* path) {
    size_t l = strlen(path);
    return l > 0 && path[l - 1] == '/';
}

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined counts as not being a directory.
int local_is_dir(const char* path) {
    struct stat sb;
    if (stat(path, &sb) == -1) return 0;
    return S_ISDIR(sb.st_mode);
}

int remote_is_dir(PlimoConnection* conn, const char* path) {
    FileAttributes* a = do_stat(conn, path, 1);
    // The server may leave the permission bits out of its reply; without them the file type is
    // unknown and the answer is no.
    if (a == nullptr || !(a->flags & SSH_FILEXFER_ATTR_PERMISSIONS)) return 0;
    return S_ISDIR(a->perm);
}

// Undoes the glob escapes that makeargv left in a word, for paths that are used literally. It
// works in place, since the write position never passes the read position: a\*b becomes a*b, while
// a backslash before any other character stays.
void unescape_glob(char* s) {
    char* d = s;
    while (*s != '\0') {
        if (*s == '\\' && (s[1] == '?' || s[1] == '[' || s[1] == '*' || s[1] == '\\')) s++;
        *d++ = *s++;
    }
    *d = '\0';
}

// ---- Local commands ----

void run_local_shell(const char* args) {
    // Without arguments the user gets an interactive shell, with arguments that shell runs them as
    // one -c string. An empty SHELL counts as unset.
    const char* shell = getenv("SHELL");
    if (shell == nullptr || *shell == '\0') shell = "/bin/sh";
    pid_t pid = fork();
    if (pid == -1) fatal("Couldn't fork: %s", strerror(errno));
    // SIGINT has the handler interrupt_command while a command runs, and exec resets handled
    // signals to their default, so Ctrl-C can end the local program without ending this one.
    if (pid == 0) {
        if (*args != '\0') {
            debug3("Executing %s -c \"%s\"", shell, args);
            execl(shell, shell, "-c", args, static_cast<char*>(nullptr));
        } else {
            debug3("Executing %s", shell);
            execl(shell, shell, static_cast<char*>(nullptr));
        }
        // Reached only when execl failed, because a successful exec does not return.
        fprintf(stderr, "Couldn't execute \"%s\": %s\n", shell, strerror(errno));
        // The child holds a copy of the parent's stdio buffers; exit would flush them a second
        // time.
        _exit(1);
    }
    int status;
    // Ctrl-C during the child also runs interrupt_command here and can end waitpid with EINTR.
    // Without the retry the child would stay unreaped and its status would be lost.
    while (waitpid(pid, &status, 0) == -1)
        if (errno != EINTR) fatal("Couldn't wait for child: %s", strerror(errno));
    // WEXITSTATUS has a meaning only after a normal exit, so death by a signal is sorted out
    // first.
    if (!WIFEXITED(status))
        error("Shell exited abnormally");
    else if (WEXITSTATUS(status))
        error("Shell exited with status %d", WEXITSTATUS(status));
}

void run_local_ls(const char* args) {
    if (*args == '\0') {
        run_local_shell("ls");
        return;
    }
    char* line;
    // The arguments are inserted as typed, so the local shell expands wildcards and removes
    // quotes.
    xasprintf(&line, "ls %s", args);
    run_local_shell(line);
    xfree(line);
}

struct HelpRow {
    const char* synopsis;
    const char* text;
};

// An empty synopsis continues the text of the row above, as under df. The null row ends the loop
// in print_help.
constexpr HelpRow help_rows[] = {
    {"bye", "Quit plimo"},
    {"cd path", "Change remote directory to 'path'"},
    {"chgrp grp path", "Change group of file 'path' to 'grp'"},
    {"chmod mode path", "Change permissions of file 'path' to 'mode'"},
    {"chown own path", "Change owner of file 'path' to 'own'"},
    {"df [-hi] [path]", "Display statistics for current directory or"},
    {"", "filesystem containing 'path'"},
    {"exit", "Quit plimo"},
    {"get [-Ppr] remote [local]", "Download file"},
    {"help", "Display this help text"},
    {"lcd path", "Change local directory to 'path'"},
    {"lls [ls-options [path]]", "Display local directory listing"},
    {"lmkdir path", "Create local directory"},
    {"ln [-s] oldpath newpath", "Link remote file (-s for symlink)"},
    {"lpwd", "Print local working directory"},
    {"ls [-1afhlnrSt] [path]", "Display remote directory listing"},
    {"lumask umask", "Set local umask to 'umask'"},
    {"mkdir path", "Create remote directory"},
    {"progress", "Toggle display of progress meter"},
    {"put [-Ppr] local [remote]", "Upload file"},
    {"pwd", "Display remote working directory"},
    {"quit", "Quit plimo"},
    {"rename oldpath newpath", "Rename remote file"},
    {"rm path", "Delete remote file"},
    {"rmdir path", "Remove remote directory"},
    {"symlink oldpath newpath", "Symlink remote file"},
    {"version", "Show PLIMO version"},
    {"!command", "Execute 'command' in local shell"},
    {"!", "Escape to local shell"},
    {"?", "Synonym for help"},
    {nullptr, nullptr},
};

void print_help() {
    printf("Available commands:\n");
    for (const HelpRow* r = help_rows; r->synopsis != nullptr; r++) printf("%-35s%s\n", r->synopsis, r->text);
}

// ---- Transfers ----

// The last component of path (new string), or null after the message.
char* last_component(const char* path) {
    // basename may modify its argument and may return a pointer into it or into static storage, so
    // it works on a copy and its result is copied before that is freed. Trailing slashes are
    // ignored: "/data/dir/" gives "dir", which suits names marked by GLOB_MARK.
    char* tmp = xstrdup(path);
    char* base = basename(tmp);
    if (base == nullptr) {
        error("basename %s: %s", tmp, strerror(errno));
        xfree(tmp);
        return nullptr;
    }
    char* ret = xstrdup(base);
    xfree(tmp);
    return ret;
}

// Fetches every match of the remote pattern in turn. A failed file sets err but does not stop the
// others; an interrupt ends the loop and counts as a failure.
int command_get(PlimoConnection* conn, const char* src, const char* dst, const char* pwd, int pflag,
                int rflag) {
    char* abs_src = absolute_remote_path(xstrdup(src), pwd);
    glob_t g;
    // Cleared first because the common exit calls globfree even when the lookup has failed.
    memset(&g, 0, sizeof(g));
    int err = 0;
    debug3("Looking up %s", abs_src);
    // GLOB_MARK is what the choice between download_dir and do_download below relies on: without
    // the trailing slash no match would be recognised as a directory.
    if (remote_glob(conn, abs_src, GLOB_MARK, nullptr, &g) != 0) {
        error("File \"%s\" not found.", abs_src);
        err = -1;
        goto out;
    }
    // Several sources written to one plain file name would overwrite each other, so this is
    // settled before anything is transferred.
    if (g.gl_pathc > 1 && dst != nullptr && !local_is_dir(dst)) {
        error("Multiple source paths, but destination \"%s\" is not a directory", dst);
        err = -1;
        goto out;
    }
    for (int i = 0; g.gl_pathv[i] != nullptr && !interrupted; i++) {
        char* filename = last_component(g.gl_pathv[i]);
        if (filename == nullptr) {
            err = -1;
            break;
        }
        char* abs_dst;
        // A single match may be renamed: "get a b" writes to b, or to b/a when b is a local
        // directory. Several matches are placed under dst, and without dst the bare file name
        // lands in the local working directory.
        if (g.gl_matchc == 1 && g.gl_pathc == 1 && dst != nullptr) {
            abs_dst = local_is_dir(dst) ? path_append(dst, filename) : xstrdup(dst);
        } else if (dst != nullptr) {
            abs_dst = path_append(dst, filename);
        } else {
            abs_dst = xstrdup(filename);
        }
        xfree(filename);
        printf("Fetching %s to %s\n", g.gl_pathv[i], abs_dst);
        int r;
        // A directory is descended into only when -r was given for the command or the session;
        // otherwise its name goes to do_download like a file's.
        if (has_trailing_slash(g.gl_pathv[i]) && (rflag || global_rflag))
            r = download_dir(conn, g.gl_pathv[i], abs_dst, nullptr, pflag || global_pflag, 1);
        else
            r = do_download(conn, g.gl_pathv[i], abs_dst, nullptr, pflag || global_pflag);
        // A status code from the server is a failure too.
        if (r != 0) err = -1;
        xfree(abs_dst);
    }
    if (interrupted) err = -1;
out:
    xfree(abs_src);
    globfree(&g);
    return err;
}

// Mirror image of command_get: the pattern is expanded locally, and the destination is resolved
// against the remote working directory.
int command_put(PlimoConnection* conn, const char* src, const char* dst, const char* pwd, int pflag,
                int rflag) {
    char* tmp_dst = dst != nullptr ? absolute_remote_path(xstrdup(dst), pwd) : nullptr;
    int dst_is_dir = 0;
    glob_t g;
    memset(&g, 0, sizeof(g));
    int err = 0;
    debug3("Looking up %s", src);
    // With GLOB_NOCHECK a pattern without matches comes back as itself, so a missing file is
    // reported by the stat below with the system's reason.
    if (glob(src, GLOB_MARK | GLOB_NOCHECK, nullptr, &g) != 0) {
        error("File \"%s\" not found.", src);
        err = -1;
        goto out;
    }
    // Asked once before the loop, which spares a round trip to the server for each file.
    if (tmp_dst != nullptr) dst_is_dir = remote_is_dir(conn, tmp_dst);
    if (g.gl_pathc > 1 && tmp_dst != nullptr && !dst_is_dir) {
        error("Multiple paths match, but destination \"%s\" is not a directory", tmp_dst);
        err = -1;
        goto out;
    }
    for (int i = 0; g.gl_pathv[i] != nullptr && !interrupted; i++) {
        struct stat sb;
        // An unreadable name is reported and skipped, so the remaining matches are still uploaded;
        // err keeps the failure for the caller.
        if (stat(g.gl_pathv[i], &sb) == -1) {
            err = -1;
            error("stat %s: %s", g.gl_pathv[i], strerror(errno));
            continue;
        }
        char* filename = last_component(g.gl_pathv[i]);
        if (filename == nullptr) {
            err = -1;
            break;
        }
        char* abs_dst;
        // The single source may take the destination as its new name unless that is a directory.
        // Otherwise the file name is appended to the destination, or to the remote working
        // directory when none was given.
        if (g.gl_pathc == 1 && tmp_dst != nullptr) {
            abs_dst = dst_is_dir ? path_append(tmp_dst, filename) : xstrdup(tmp_dst);
        } else if (tmp_dst != nullptr) {
            abs_dst = path_append(tmp_dst, filename);
        } else {
            abs_dst = absolute_remote_path(xstrdup(filename), pwd);
        }
        xfree(filename);
        printf("Uploading %s to %s\n", g.gl_pathv[i], abs_dst);
        int r;
        if (has_trailing_slash(g.gl_pathv[i]) && (rflag || global_rflag))
            r = upload_dir(conn, g.gl_pathv[i], abs_dst, pflag || global_pflag, 1);
        else
            r = do_upload(conn, g.gl_pathv[i], abs_dst, pflag || global_pflag);
        if (r != 0) err = -1;
        xfree(abs_dst);
    }
    // Files finished before the interrupt may all have succeeded, so the flag alone has to turn
    // the result into a failure.
    if (interrupted) err = -1;
out:
    if (tmp_dst != nullptr) xfree(tmp_dst);
    globfree(&g);
    return err;
}

// ---- Listings ----

int terminal_width() {
    struct winsize ws;
    // The ioctl fails when stdin is no terminal, and some terminals report a width of 0; both fall
    // back to 80, which also keeps the column arithmetic away from zero.
    if (ioctl(fileno(stdin), TIOCGWINSZ, &ws) != -1 && ws.ws_col != 0) return ws.ws_col;
    return 80;
}

// qsort passes pointers to the array elements, and the elements are themselves pointers, hence the
// double indirection. Names sort ascending, times newest first and sizes largest first; the
// reverse flag flips the sign of each.
int compare_dirents(const void* aa, const void* bb) {
    const PlimoDirEntry* a = *static_cast<PlimoDirEntry* const*>(aa);
    const PlimoDirEntry* b = *static_cast<PlimoDirEntry* const*>(bb);
    int rmul = sort_flag.reverse ? -1 : 1;
    switch (sort_flag.key) {
        case SORT_NAME:
            return rmul * strcmp(a->filename, b->filename);
        case SORT_TIME:
            if (a->attrs.mtime == b->attrs.mtime) return 0;
            // The values are compared and not subtracted, because a difference might not fit the
            // int that is returned.
            return rmul * (a->attrs.mtime > b->attrs.mtime ? -1 : 1);
        case SORT_SIZE:
            if (a->attrs.size == b->attrs.size) return 0;
            return rmul * (a->attrs.size > b->attrs.size ? -1 : 1);
        default:
            return 0;
    }
}

// State of a listing laid out in columns. The defaults mean one column without padding, which is
// what a single-column listing uses without calling setup_columns. c is the column, counted from
// 1, that the next name goes into.
struct Columns {
    int columns = 1;
    int colspace = 0;
    int c = 1;
};

// Splits the terminal into equal columns with room for the longest name and two spaces. At width
// 80 and a longest name of 18, 80 / 20 gives 4 columns of 20 characters.
void setup_columns(Columns* cols, size_t longest) {
    int width = terminal_width();
    cols->columns = width / static_cast<int>(longest + 2);
    // A name wider than the terminal makes the quotient 0, which would be the divisor on the next
    // line.
    if (cols->columns < 1) cols->columns = 1;
    cols->colspace = width / cols->columns;
    if (cols->colspace < 1) cols->colspace = 1;
}

// The field width pads a short name but never cuts a long one. After the last column the row is
// ended and c returns to 1, so callers can see from c whether a row is still open.
void print_column_name(Columns* cols, const char* name) {
    printf("%-*s", cols->colspace, name);
    if (cols->c >= cols->columns) {
        printf("\n");
        cols->c = 1;
    } else {
        cols->c++;
    }
}

// Formats the line locally from the attributes. It serves -n and -h with -l, which the ready-made
// longname of a directory entry cannot reflect.
void print_long(const char* fname, const FileAttributes* a, const ListingFlags& lflag) {
    struct stat sb;
    attrib_to_stat(a, &sb);
    char* lname = ls_file(fname, &sb, 1, lflag.human);
    printf("%s\n", lname);
    xfree(lname);
}

int list_remote_dir(PlimoConnection* conn, const char* path, const char* strip_path,
                    const ListingFlags& lflag) {
    PlimoDirEntry** d;
    if (do_readdir(conn, path, &d) != 0) {
        free_plimo_dirents(d);
        return -1;
    }
    Columns cols;
    // The width is measured over the names that will be shown, so a hidden dot file cannot widen
    // the columns, plus whatever part of the directory path survives the stripping.
    if (!lflag.single_column) {
        size_t m = 0;
        for (size_t n = 0; d[n] != nullptr; n++)
            if (d[n]->filename[0] != '.' || lflag.all) m = std::max(m, strlen(d[n]->filename));
        char* tmp = strip_path_prefix(path, strip_path);
        m += strlen(tmp);
        xfree(tmp);
        setup_columns(&cols, m);
    }
    size_t n = 0;
    while (d[n] != nullptr) n++;
    // Without sorting the reverse flag has no effect either, because only compare_dirents reads
    // it.
    if (lflag.sort != SORT_NONE) {
        sort_flag.key = lflag.sort;
        sort_flag.reverse = lflag.reverse;
        qsort(d, n, sizeof(*d), compare_dirents);
    }
    for (size_t i = 0; d[i] != nullptr && !interrupted; i++) {
        if (d[i]->filename[0] == '.' && !lflag.all) continue;
        // The prefix is stripped from the joined path and not from the bare name: listing docs
        // from /home/u prints "docs/a", while listing the working directory itself prints "a".
        char* tmp = path_append(path, d[i]->filename);
        char* fname = strip_path_prefix(tmp, strip_path);
        xfree(tmp);
        if (lflag.long_view) {
            if (lflag.numeric || lflag.human)
                print_long(fname, &d[i]->attrs, lflag);
            else
                printf("%s\n", d[i]->longname);
        } else {
            print_column_name(&cols, fname);
        }
        xfree(fname);
    }
    // Ends a row that is only partly filled. A full row has already printed its newline and set c
    // back to 1.
    if (!lflag.long_view && cols.c != 1) printf("\n");
    free_plimo_dirents(d);
    return 0;
}

int list_remote_glob(PlimoConnection* conn, const char* path, const char* strip_path,
                     const ListingFlags& lflag) {
    glob_t g;
    memset(&g, 0, sizeof(g));
    int err = 0;
    // GLOB_NOCHECK returns an unmatched pattern as a path with a match count of 0, which the
    // second condition turns into the not-found error. GLOB_KEEPSTAT keeps the attributes that the
    // directory test and the long listing need.
    if (remote_glob(conn, path, GLOB_MARK | GLOB_NOCHECK | GLOB_BRACE | GLOB_KEEPSTAT | GLOB_NOSORT, nullptr,
                    &g) != 0 ||
        (g.gl_pathc != 0 && g.gl_matchc == 0)) {
        if (g.gl_pathc != 0) globfree(&g);
        error("Can't ls: \"%s\" not found", path);
        return -1;
    }
    if (interrupted) goto out;

    // One directory: its contents.
    if (g.gl_matchc == 1 && g.gl_statv[0] != nullptr && S_ISDIR(g.gl_statv[0]->st_mode)) {
        err = list_remote_dir(conn, g.gl_pathv[0], strip_path, lflag);
        globfree(&g);
        return err;
    }
    {
        Columns cols;
        if (!lflag.single_column) {
            size_t m = 0;
            // Measured on the full paths, which are at least as long as the stripped names printed
            // later, so each name fits its column.
            for (int i = 0; g.gl_pathv[i] != nullptr; i++) m = std::max(m, strlen(g.gl_pathv[i]));
            setup_columns(&cols, m);
        }
        for (int i = 0; g.gl_pathv[i] != nullptr && !interrupted; i++) {
            char* fname = strip_path_prefix(g.gl_pathv[i], strip_path);
            if (lflag.long_view) {
                // An entry may come without attributes. It is reported and skipped, since a long
                // line cannot be made from the name alone.
                if (g.gl_statv[i] == nullptr) {
                    error("no stat information for %s", fname);
                    xfree(fname);
                    continue;
                }
                char* lname = ls_file(fname, g.gl_statv[i], 1, lflag.human);
                printf("%s\n", lname);
                xfree(lname);
            } else {
                print_column_name(&cols, fname);
            }
            xfree(fname);
        }
        if (!lflag.long_view && cols.c != 1) printf("\n");
    }
out:
    if (g.gl_pathc) globfree(&g);
    return err;
}

// Prints inode counts for -i, scaled sizes for -h, and otherwise 1024-byte units. When both flags
// are given, -i wins.
int print_fs_stats(PlimoConnection* conn, const char* path, int hflag, int iflag) {
    PlimoStatvfs st;
    if (do_statvfs(conn, path, &st, 1) == -1) return -1;
    if (iflag) {
        // A filesystem that reports no inodes would divide by zero, so its usage is shown as 0.
        unsigned long long pct = st.f_files != 0 ? 100 * (st.f_files - st.f_ffree) / st.f_files : 0;
        printf("     Inodes        Used       Avail      (root)    %%Capacity\n");
        printf("%11llu %11llu %11llu %11llu         %3llu%%\n", static_cast<unsigned long long>(st.f_files),
               static_cast<unsigned long long>(st.f_files - st.f_ffree),
               static_cast<unsigned long long>(st.f_favail), static_cast<unsigned long long>(st.f_ffree),
               pct);
        return 0;
    }
    // Multiplying before dividing keeps the whole-number percentage: 1000 blocks with 250 free
    // give 100 * 750 / 1000 = 75, where dividing first would give 0.
    unsigned long long pct = st.f_blocks != 0 ? 100 * (st.f_blocks - st.f_bfree) / st.f_blocks : 0;
    if (hflag) {
        // The buffers start as "error" so that a value fmt_scaled does not write shows up as that
        // word.
        char s_used[FMT_SCALED_STRSIZE] = "error";
        char s_avail[FMT_SCALED_STRSIZE] = "error";
        char s_root[FMT_SCALED_STRSIZE] = "error";
        char s_total[FMT_SCALED_STRSIZE] = "error";
        fmt_scaled(static_cast<long long>((st.f_blocks - st.f_bfree) * st.f_frsize), s_used);
        fmt_scaled(static_cast<long long>(st.f_bavail * st.f_frsize), s_avail);
        fmt_scaled(static_cast<long long>(st.f_bfree * st.f_frsize), s_root);
        fmt_scaled(static_cast<long long>(st.f_blocks * st.f_frsize), s_total);
        printf("    Size     Used    Avail   (root)    %%Capacity\n");
        printf("%7sB %7sB %7sB %7sB         %3llu%%\n", s_total, s_used, s_avail, s_root, pct);
        return 0;
    }
    // Block counts are multiplied by the fragment size and divided by 1024: 1000 blocks of 4096
    // bytes are printed as 4000.
    printf("        Size         Used        Avail       (root)    %%Capacity\n");
    printf("%12llu %12llu %12llu %12llu         %3llu%%\n",
           static_cast<unsigned long long>(st.f_frsize * st.f_blocks / 1024),
           static_cast<unsigned long long>(st.f_frsize * (st.f_blocks - st.f_bfree) / 1024),
           static_cast<unsigned long long>(st.f_frsize * st.f_bavail / 1024),
           static_cast<unsigned long long>(st.f_frsize * st.f_bfree / 1024), pct);
    return 0;
}

// ---- The word splitter and the line parser ----

constexpr size_t MAX_ARGS = 128;

// Splits a line into words with quotes, backslashes and comments. The words and the pointer array
// are static and overwritten by the next call, so parse_arguments copies what it keeps. Glob
// characters that were quoted or escaped stay marked with a backslash; the word is later used as a
// pattern or passed through unescape_glob.
char** makeargv(const char* arg, int* argcp) {
    static char argvs[8192];
    static char* argv[MAX_ARGS + 1];
    // MA_START is between words, MA_UNQUOTED inside a word, and the two quote states inside a
    // quoted part of a word. q holds the quote type of the character at hand.
    enum { MA_START, MA_SQUOTE, MA_DQUOTE, MA_UNQUOTED } state = MA_START, q;

    size_t sz = strlen(arg);
    if (sz > sizeof(argvs) - 1) {
        error("string too long");
        return nullptr;
    }
    size_t argc = 0;
    size_t j = 0;
    // Room for n more bytes and the terminator?
    auto room = [&j](size_t n) { return j + n < sizeof(argvs); };
    // The limit of MAX_ARGS words leaves the last slot of argv for the closing null pointer.
    auto start_word = [&](void) -> bool {
        if (argc >= MAX_ARGS) {
            error("Too many arguments.");
            return false;
        }
        argv[argc] = argvs + j;
        return true;
    };
    bool quoted = false;
    // The loop includes the terminating null, so the end of the line passes through the same
    // branches as any character and closes the last word.
    for (size_t i = 0; i <= sz; i++) {
        char ch = arg[i];
        quoted = state == MA_SQUOTE || state == MA_DQUOTE;
        // The most bytes this character can add: 4 for a quoted backslash before a glob character,
        // 2 for a quoted glob character, otherwise 1.
        size_t need = 1;
        if (ch == '\\')
            need = 4;
        else if (quoted && (ch == '?' || ch == '[' || ch == '*'))
            need = 2;
        // The end of the line and unquoted space are exempt because they write at most the word's
        // terminator, whose byte every earlier check has set aside.
        if (!room(need) && ch != '\0' && !(isspace(static_cast<unsigned char>(ch)) && !quoted)) {
            error("string too long");
            return nullptr;
        }
        if (isspace(static_cast<unsigned char>(ch))) {
            // Only an open word is closed. Further spaces in MA_START do nothing, so runs of space
            // make no empty words, and inside quotes the space is kept.
            if (state == MA_UNQUOTED) {
                argvs[j++] = '\0';
                argc++;
                state = MA_START;
            } else if (state != MA_START) {
                argvs[j++] = ch;
            }
        } else if (ch == '"' || ch == '\'') {
            // A quote opens and closes a part of a word, not the word itself: ab"c d"e is one
            // word, abc de. Opening one in MA_START starts a word, so "" gives an empty argument.
            // The other kind of quote inside a quoted part is ordinary text.
            q = ch == '"' ? MA_DQUOTE : MA_SQUOTE;
            if (state == MA_START) {
                if (!start_word()) return nullptr;
                state = q;
            } else if (state == MA_UNQUOTED) {
                state = q;
            } else if (state == q) {
                state = MA_UNQUOTED;
            } else {
                argvs[j++] = ch;
            }
        } else if (ch == '\\') {
            // In bounds, because ch is a backslash and so at least the terminating null follows
            // it.
            char next = arg[i + 1];
            if (quoted) {
                char quot = state == MA_SQUOTE ? '\'' : '"';
                if (next == '\0') {
                    // Nothing to escape: the end of the line reports the open quote.
                    argvs[j++] = '\\';
                } else if (next == quot) {
                    argvs[j++] = next;
                    i++;
                } else if (next == '?' || next == '[' || next == '*') {
                    // A literal backslash followed by the literal character.
                    argvs[j++] = '\\';
                    // Three backslashes and the character: the first pair reads as one backslash
                    // and the second escapes the character, so "\*" in quotes ends up as a
                    // backslash and a star after unescape_glob.
                    argvs[j++] = '\\';
                    argvs[j++] = '\\';
                    argvs[j++] = next;
                    i++;
                } else {
                    // Before any other character a quoted backslash is ordinary text, so both are
                    // kept.
                    argvs[j++] = '\\';
                    argvs[j++] = next;
                    i++;
                }
            } else {
                if (state == MA_START) {
                    if (!start_word()) return nullptr;
                    state = MA_UNQUOTED;
                }
                if (next == '\0') {
                    // A backslash at the end of the line stays a backslash.
                    argvs[j++] = '\\';
                } else if (next == '?' || next == '[' || next == '*' || next == '\\') {
                    // The escape is kept for the glob functions, which then take the character
                    // literally; dropping it here would turn \* into a wildcard.
                    argvs[j++] = '\\';
                    argvs[j++] = next;
                    i++;
                } else {
                    argvs[j++] = next;
                    i++;
                }
            }
        } else if (ch == '#' && quoted) {
            argvs[j++] = ch;
        } else if (ch == '#' || ch == '\0') {
            // A line may not end inside quotes. An unquoted '#' ends the line at the same place,
            // dropping the rest as a comment.
            if (ch == '\0' && quoted) {
                error("Unterminated quoted argument");
                return nullptr;
            }
            if (state == MA_UNQUOTED) {
                argvs[j++] = '\0';
                argc++;
            }
            break;
        } else {
            if (state == MA_START) {
                if (!start_word()) return nullptr;
                state = MA_UNQUOTED;
            }
            // Quoting makes a wildcard literal. The added backslash carries that fact past this
            // function, where the quotes themselves are gone.
            if (quoted && (ch == '?' || ch == '[' || ch == '*')) argvs[j++] = '\\';
            argvs[j++] = ch;
        }
    }
    if (state == MA_SQUOTE || state == MA_DQUOTE) {
        // Ended by a comment character outside quotes only; quotes were closed.
    }
    // The null after the last word ends the list, as argv arrays do.
    argv[argc] = nullptr;
    *argcp = static_cast<int>(argc);
    return argv;
}

// Returns the index of the first word after the flags, or -1 after a message, as do the other
// three flag parsers.
int parse_getput_flags(const char* cmd, char** argv, int argc, int* pflag, int* rflag) {
    // The option scanner keeps its position in globals that the start-up options and earlier
    // commands have already moved. Scanning must begin again at word 1, after the command name.
    BSDoptind = BSDoptreset = 1;
    // Silences the scanner's own message, since the error below names the command.
    BSDopterr = 0;
    *rflag = *pflag = 0;
    int ch;
    while ((ch = BSDgetopt(argc, argv, "PpRr")) != -1) {
        switch (ch) {
            case 'p':
            case 'P':
                *pflag = 1;
                break;
            case 'r':
            case 'R':
                *rflag = 1;
                break;
            default:
                error("%s: Invalid flag -%c", cmd, BSDoptopt);
                return -1;
        }
    }
    return BSDoptind;
}

// Only -s is known: it turns a hard link into a symbolic one in run_command.
int parse_link_flags(const char* cmd, char** argv, int argc, int* sflag) {
    BSDoptind = BSDoptreset = 1;
    BSDopterr = 0;
    *sflag = 0;
    int ch;
    while ((ch = BSDgetopt(argc, argv, "s")) != -1) {
        switch (ch) {
            case 's':
                *sflag = 1;
                break;
            default:
                error("%s: Invalid flag -%c", cmd, BSDoptopt);
                return -1;
        }
    }
    return BSDoptind;
}

// Later flags win over earlier ones: -l after -1 gives a long listing, and -1 after -l gives one
// name per line.
int parse_ls_flags(char** argv, int argc, ListingFlags* lflag) {
    BSDoptind = BSDoptreset = 1;
    BSDopterr = 0;
    *lflag = ListingFlags();
    int ch;
    while ((ch = BSDgetopt(argc, argv, "1Safhlnrt")) != -1) {
        switch (ch) {
            case '1':
                lflag->single_column = true;
                // -1 also cancels -n and -h, so a later -l starts again with the server's own line
                // format.
                lflag->long_view = lflag->numeric = lflag->human = false;
                break;
            case 'S':
                lflag->sort = SORT_SIZE;
                break;
            case 'a':
                lflag->all = true;
                break;
            case 'f':
                lflag->sort = SORT_NONE;
                break;
            case 'h':
                lflag->human = true;
                break;
            case 'l':
                lflag->single_column = false;
                lflag->long_view = true;
                break;
            case 'n':
                lflag->single_column = false;
                lflag->long_view = lflag->numeric = true;
                break;
            case 'r':
                lflag->reverse = true;
                break;
            case 't':
                lflag->sort = SORT_TIME;
                break;
            default:
                error("ls: Invalid flag -%c", BSDoptopt);
                return -1;
        }
    }
    return BSDoptind;
}

// The value of -i goes to the field inode, because iflag in ParsedCommand stands for the leading
// '-'.
int parse_df_flags(const char* cmd, char** argv, int argc, int* hflag, int* iflag) {
    BSDoptind = BSDoptreset = 1;
    BSDopterr = 0;
    *hflag = *iflag = 0;
    int ch;
    while ((ch = BSDgetopt(argc, argv, "hi")) != -1) {
        switch (ch) {
            case 'h':
                *hflag = 1;
                break;
            case 'i':
                *iflag = 1;
                break;
            default:
                error("%s: Invalid flag -%c", cmd, BSDoptopt);
                return -1;
        }
    }
    return BSDoptind;
}

// A whole-word number of base (0: from its prefix); false when malformed.
bool parse_number(const char* word, int base, long* out) {
    if (word == nullptr || *word == '\0') return false;
    char* end;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // mistaken for a new one.
    errno = 0;
    long l = strtol(word, &end, base);
    // Text after the digits, overflow and negative values are refused: "12x" stops at x, and "-5"
    // is below 0.
    if (*end != '\0' || errno == ERANGE || l < 0 || l > INT_MAX) return false;
    *out = l;
    return true;
}

// optidx is the first word after the flags, so argc - optidx is the number of operands. Paths
// already copied when an error is returned stay in pc, where dispatch_command frees them.
int parse_arguments(ParsedCommand* pc, const char* cmd, char** argv, int argc, int optidx, const char** cpp) {
    switch (pc->cmdnum) {
        case I_GET:
        case I_PUT:
            if (argc - optidx < 1) {
                error("You must specify at least one path after a %s command.", cmd);
                return -1;
            }
            // Copied with its escapes, since it is a pattern; the destination below is a plain
            // name and loses them.
            pc->path1 = xstrdup(argv[optidx]);
            if (argc - optidx > 1) {
                pc->path2 = xstrdup(argv[optidx + 1]);
                unescape_glob(pc->path2);
            }
            return 0;
        case I_LINK:
        case I_RENAME:
        case I_SYMLINK:
            if (argc - optidx < 2) {
                error("You must specify two paths after a %s command.", cmd);
                return -1;
            }
            pc->path1 = xstrdup(argv[optidx]);
            pc->path2 = xstrdup(argv[optidx + 1]);
            unescape_glob(pc->path1);
            unescape_glob(pc->path2);
            return 0;
        case I_RM:
        case I_MKDIR:
        case I_RMDIR:
        case I_CHDIR:
        case I_LCHDIR:
        case I_LMKDIR:
            if (argc - optidx < 1) {
                error("You must specify a path after a %s command.", cmd);
                return -1;
            }
            pc->path1 = xstrdup(argv[optidx]);
            // rm expands its argument as a pattern, so its escapes must survive. The other
            // commands here act on one literal path.
            if (pc->cmdnum != I_RM) unescape_glob(pc->path1);
            return 0;
        case I_DF:
            if (argc - optidx >= 1) {
                pc->path1 = xstrdup(argv[optidx]);
                unescape_glob(pc->path1);
            }
            return 0;
        case I_LS:
            if (argc - optidx > 0) pc->path1 = xstrdup(argv[optidx]);
            return 0;
        case I_LLS: {
            // The rest of the line, verbatim, for the local ls.
            const char* cp = *cpp + strlen(cmd);
            // Moves past the command name and the space after it: "lls -l *.c" leaves "-l *.c" for
            // run_local_ls.
            cp += strspn(cp, WHITESPACE);
            *cpp = cp;
            return 0;
        }
        case I_LUMASK:
        case I_CHMOD:
        case I_CHOWN:
        case I_CHGRP: {
            // Modes are octal, so "644" is stored as 420, which is 0644. Ids use base 0: "500" is
            // decimal and "0x1f4" is the same number in hexadecimal.
            int base = pc->cmdnum == I_LUMASK || pc->cmdnum == I_CHMOD ? 8 : 0;
            if (argc - optidx < 1 || !parse_number(argv[optidx], base, &pc->n_arg)) {
                error("You must supply a numeric argument to the %s command.", cmd);
                return -1;
            }
            // lumask has no path operand and is complete here; the other three need one.
            if (pc->cmdnum == I_LUMASK) return 0;
            if (argc - optidx < 2) {
                error("You must specify a path after a %s command.", cmd);
                return -1;
            }
            // The number took the first operand, so the path is the second. It remains a pattern
            // for the remote lookup.
            pc->path1 = xstrdup(argv[optidx + 1]);
            return 0;
        }
        default:
            return 0;
    }
}

// Returns the command code, 0 when there is nothing to run, or -1 after a message. On success *cpp
// is moved to the text that the local shell commands pass on raw.
int parse_command_line(const char** cpp, ParsedCommand* pc) {
    const char* cp = *cpp + strspn(*cpp, WHITESPACE);
    *pc = ParsedCommand();
    // A leading '-' is consumed before the name is looked up; dispatch_command then keeps a
    // failure from ending a batch.
    if (*cp == '-') {
        pc->iflag = 1;
        cp++;
        cp += strspn(cp, WHITESPACE);
    }
    if (*cp == '\0' || *cp == '#') return 0;

    int argc;
    char** argv = makeargv(cp, &argc);
    if (argv == nullptr) return -1;

    int i = 0;
    if (argc > 0)
        for (; cmds[i].c != nullptr; i++)
            if (strcasecmp(cmds[i].c, argv[0]) == 0) break;
    const char* cmd = cmds[i].c;
    // The text behind '!' goes to the local shell as typed, so the words in argv are not used.
    // This comes before the unknown-name test because "!ls" is in no table row.
    if (*cp == '!') {
        cp++;
        pc->cmdnum = I_SHELL;
        *cpp = cp;
        return pc->cmdnum;
    }
    // The search ran to the closing row, whose name is null.
    if (cmd == nullptr) {
        error("Invalid command.");
        return -1;
    }
    pc->cmdnum = cmds[i].n;

    // Commands without flags have their first operand right after the name.
    int optidx = 1;
    switch (pc->cmdnum) {
        case I_GET:
        case I_PUT:
            optidx = parse_getput_flags(cmd, argv, argc, &pc->pflag, &pc->rflag);
            break;
        case I_LINK:
            optidx = parse_link_flags(cmd, argv, argc, &pc->sflag);
            break;
        case I_LS:
            optidx = parse_ls_flags(argv, argc, &pc->lflag);
            break;
        case I_DF:
            optidx = parse_df_flags(cmd, argv, argc, &pc->hflag, &pc->inode);
            break;
        default:
            break;
    }
    if (optidx == -1) return -1;
    *cpp = cp;
    if (parse_arguments(pc, cmd, argv, argc, optidx, cpp) == -1) return -1;
    return pc->cmdnum;
}

// ---- Commands ----

int command_cd(PlimoConnection* conn, char* path, char** pwd) {
    // Consumes path, which is why run_command clears path1 afterwards to prevent a second free.
    path = absolute_remote_path(path, *pwd);
    int err = 0;
    // The server's canonical form is stored, so "cd .." does not pile up ".." components in the
    // working directory.
    char* tmp = do_realpath(conn, path);
    xfree(path);
    if (tmp == nullptr) return 1;
    FileAttributes* aa = do_stat(conn, tmp, 0);
    if (aa == nullptr) {
        // Each of the three checks must pass before *pwd changes: the target exists, its type is
        // known, and it is a directory.
        err = 1;
    } else if (!(aa->flags & SSH_FILEXFER_ATTR_PERMISSIONS)) {
        error("Can't change directory: Can't check target");
        err = 1;
    } else if (!S_ISDIR(aa->perm)) {
        error("Can't change directory: \"%s\" is not a directory", tmp);
        err = 1;
    }
    if (err != 0) {
        xfree(tmp);
        return err;
    }
    // The old directory is freed only after every check, so a failed cd leaves the session where
    // it was.
    xfree(*pwd);
    *pwd = tmp;
    return 0;
}

int command_chmod(PlimoConnection* conn, const char* path, long mode, int err_abort) {
    glob_t g;
    memset(&g, 0, sizeof(g));
    int err = 0;
    // With GLOB_NOCHECK a pattern without matches is tried as a literal name, and the server's
    // refusal becomes the error. The loop condition covers a lookup that yielded no list.
    remote_glob(conn, path, GLOB_NOCHECK, nullptr, &g);
    for (int i = 0; g.gl_pathv != nullptr && g.gl_pathv[i] != nullptr && !interrupted; i++) {
        printf("Changing mode on %s\n", g.gl_pathv[i]);
        FileAttributes a;
        // Clearing and then setting one flag limits the request to the mode, so size, times and
        // ownership are left alone.
        attrib_clear(&a);
        a.flags |= SSH_FILEXFER_ATTR_PERMISSIONS;
        a.perm = static_cast<uint32_t>(mode);
        err = do_setstat(conn, g.gl_pathv[i], &a);
        // When errors abort, the loop stops at the first failure and returns it; otherwise the
        // remaining matches are still tried and err belongs to the last one.
        if (err != 0 && err_abort) break;
    }
    globfree(&g);
    return err;
}

int command_chown(PlimoConnection* conn, int cmdnum, const char* path, long id, int err_abort) {
    glob_t g;
    memset(&g, 0, sizeof(g));
    int err = 0;
    remote_glob(conn, path, GLOB_NOCHECK, nullptr, &g);
    for (int i = 0; g.gl_pathv != nullptr && g.gl_pathv[i] != nullptr && !interrupted; i++) {
        // The protocol sends user and group together under one flag, so the current pair is read
        // first and only one half is changed.
        FileAttributes* aa = do_stat(conn, g.gl_pathv[i], 0);
        if (aa == nullptr) {
            err = -1;
            if (err_abort) break;
            continue;
        }
        if (!(aa->flags & SSH_FILEXFER_ATTR_UIDGID)) {
            error("Can't get current ownership of remote file \"%s\"", g.gl_pathv[i]);
            err = -1;
            if (err_abort) break;
            continue;
        }
        FileAttributes a = *aa;
        // Drops the other attributes that do_stat returned, so that old times or modes are not
        // written back.
        a.flags &= SSH_FILEXFER_ATTR_UIDGID;
        if (cmdnum == I_CHOWN) {
            printf("Changing owner on %s\n", g.gl_pathv[i]);
            a.uid = static_cast<uint32_t>(id);
        } else {
            printf("Changing group on %s\n", g.gl_pathv[i]);
            a.gid = static_cast<uint32_t>(id);
        }
        err = do_setstat(conn, g.gl_pathv[i], &a);
        if (err != 0 && err_abort) break;
    }
    globfree(&g);
    return err;
}

// Expands and loops as command_chmod does, with each match removed by a separate request.
int command_rm(PlimoConnection* conn, const char* path, int err_abort) {
    glob_t g;
    memset(&g, 0, sizeof(g));
    int err = 0;
    remote_glob(conn, path, GLOB_NOCHECK, nullptr, &g);
    for (int i = 0; g.gl_pathv != nullptr && g.gl_pathv[i] != nullptr && !interrupted; i++) {
        printf("Removing %s\n", g.gl_pathv[i]);
        err = do_rm(conn, g.gl_pathv[i]);
        if (err != 0 && err_abort) break;
    }
    globfree(&g);
    return err;
}

int command_lpwd() {
    char path_buf[1024];
    // getcwd also fails when the path does not fit the buffer, and that is reported like any other
    // error.
    if (getcwd(path_buf, sizeof(path_buf)) == nullptr) {
        error("Couldn't get local cwd: %s", strerror(errno));
        return -1;
    }
    printf("Local working directory: %s\n", path_buf);
    return 0;
}

// Carries out one parsed command and returns 0 or a nonzero error. cp is the raw text for lls and
// '!'. Remote paths are made absolute in the cases below, except where the called function does it
// itself, as for get and put.
int run_command(PlimoConnection* conn, ParsedCommand* pc, const char* cp, char** pwd, int err_abort) {
    int err = 0;
    switch (pc->cmdnum) {
        case I_CHDIR:
            err = command_cd(conn, pc->path1, pwd);
            // command_cd has already freed the string; dispatch_command would otherwise free it
            // again.
            pc->path1 = nullptr;
            break;
        case I_CHMOD:
            pc->path1 = absolute_remote_path(pc->path1, *pwd);
            err = command_chmod(conn, pc->path1, pc->n_arg, err_abort);
            break;
        case I_CHOWN:
        case I_CHGRP:
            pc->path1 = absolute_remote_path(pc->path1, *pwd);
            err = command_chown(conn, pc->cmdnum, pc->path1, pc->n_arg, err_abort);
            break;
        case I_GET:
            err = command_get(conn, pc->path1, pc->path2, *pwd, pc->pflag, pc->rflag);
            break;
        case I_PUT:
            err = command_put(conn, pc->path1, pc->path2, *pwd, pc->pflag, pc->rflag);
            break;
        case I_HELP:
            print_help();
            break;
        case I_LCHDIR:
            if (chdir(pc->path1) == -1) {
                error("Couldn't change local directory to \"%s\": %s", pc->path1, strerror(errno));
                err = 1;
            }
            break;
        case I_LLS:
            run_local_ls(cp);
            break;
        case I_LMKDIR:
            // Asks for 0777, which the local umask, settable with lumask, narrows.
            if (mkdir(pc->path1, 0777) == -1) {
                error("Couldn't create local directory \"%s\": %s", pc->path1, strerror(errno));
                err = 1;
            }
            break;
        case I_LPWD:
            err = command_lpwd();
            break;
        case I_LS:
            if (pc->path1 == nullptr) {
                // The working directory is both the path and the prefix to strip, so bare names
                // are printed.
                err = list_remote_dir(conn, *pwd, *pwd, pc->lflag);
            } else {
                // Decided before path1 becomes absolute: a relative argument is listed with
                // relative names, an absolute one with full paths.
                const char* strip = pc->path1[0] != '/' ? *pwd : nullptr;
                pc->path1 = absolute_remote_path(pc->path1, *pwd);
                err = list_remote_glob(conn, pc->path1, strip, pc->lflag);
            }
            break;
        case I_LUMASK:
            umask(static_cast<mode_t>(pc->n_arg));
            printf("Local umask: %03lo\n", pc->n_arg);
            break;
        case I_MKDIR: {
            pc->path1 = absolute_remote_path(pc->path1, *pwd);
            FileAttributes a;
            attrib_clear(&a);
            a.flags |= SSH_FILEXFER_ATTR_PERMISSIONS;
            a.perm = 0777;
            err = do_mkdir(conn, pc->path1, &a, 1);
            break;
        }
        case I_PWD:
            printf("Remote working directory: %s\n", *pwd);
            break;
        case I_QUIT:
            break;
        case I_RENAME:
            pc->path1 = absolute_remote_path(pc->path1, *pwd);
            pc->path2 = absolute_remote_path(pc->path2, *pwd);
            err = do_rename(conn, pc->path1, pc->path2);
            break;
        case I_RM:
            pc->path1 = absolute_remote_path(pc->path1, *pwd);
            err = command_rm(conn, pc->path1, err_abort);
            break;
        case I_RMDIR:
            pc->path1 = absolute_remote_path(pc->path1, *pwd);
            err = do_rmdir(conn, pc->path1);
            break;
        case I_SHELL:
            run_local_shell(cp);
            break;
        case I_SYMLINK:
        case I_LINK:
            pc->path1 = absolute_remote_path(pc->path1, *pwd);
            pc->path2 = absolute_remote_path(pc->path2, *pwd);
            // symlink and "ln -s" share this branch, and only ln without -s makes a hard link.
            if (pc->cmdnum == I_SYMLINK || pc->sflag)
                err = do_symlink(conn, pc->path1, pc->path2);
            else
                err = do_hardlink(conn, pc->path1, pc->path2);
            break;
        case I_VERSION:
            printf("PLIMO protocol version %u\n", plimo_proto_version(conn));
            break;
        case I_PROGRESS:
            showprogress = !showprogress;
            printf(showprogress ? "Progress meter enabled\n" : "Progress meter disabled\n");
            break;
        case I_DF:
            // Copied because dispatch_command frees path1, while *pwd has to outlive the command.
            if (pc->path1 == nullptr) pc->path1 = xstrdup(*pwd);
            pc->path1 = absolute_remote_path(pc->path1, *pwd);
            err = print_fs_stats(conn, pc->path1, pc->hflag, pc->inode);
            break;
        default:
            // Reached only if a code is added to the table without a case here.
            fatal("%d is not implemented", pc->cmdnum);
    }
    return err;
}

// Returns 0 to go on, 1 to quit and -1 to end the session with a failure. A failure is passed up
// only when err_abort is still set.
int dispatch_command(PlimoConnection* conn, const char* cmd, char** pwd, int err_abort) {
    ParsedCommand pc;
    const char* cp = cmd;
    int r = parse_command_line(&cp, &pc);
    if (r == 0) return 0;
    // Cleared even when the rest of the line did not parse, so "-get" without a path does not end
    // a batch.
    if (pc.iflag) err_abort = 0;
    // A line that does not parse fails like a command that did not work:
    // it ends only a session whose errors abort.
    int err = r == -1 ? -1 : run_command(conn, &pc, cp, pwd, err_abort);
    // Runs after failures as well, because parsing can stop with one path already copied.
    if (pc.path1 != nullptr) xfree(pc.path1);
    if (pc.path2 != nullptr) xfree(pc.path2);
    if (err_abort && err != 0) return -1;
    if (pc.cmdnum == I_QUIT) return 1;
    return 0;
}

// A line that did not fit: the rest of it is dropped and the line fails as a
// whole, instead of running its pieces as separate commands.
int refuse_long_line(const char* start, int err_abort) {
    int c;
    // Reading on to the newline or end of input makes the next fgets start at a fresh command.
    while ((c = fgetc(infile)) != EOF && c != '\n') {
    }
    error("Command line too long (more than %zu bytes)", MAX_LINE - 1);
    // The line was never parsed, so the leading '-' has to be looked for here to give it its usual
    // effect.
    const char* cp = start + strspn(start, WHITESPACE);
    if (*cp == '-') err_abort = 0;
    return err_abort ? -1 : 0;
}

// The start-up path of the command line, taken as one word: a directory
// (without a destination) becomes the working directory, anything else is
// fetched. *fetched tells which.
int startup_command(PlimoConnection* conn, const char* file1, const char* file2, char** pwd, bool* fetched) {
    // A separate copy, because command_cd frees its argument in one branch and this function frees
    // it in the other.
    char* dir = absolute_remote_path(xstrdup(file1), *pwd);
    *fetched = false;
    // With a destination given, file1 is something to fetch even when it is a directory.
    if (file2 == nullptr && remote_is_dir(conn, dir)) {
        printf("Changing to: %s\n", dir);
        return command_cd(conn, dir, pwd) != 0 ? -1 : 0;
    }
    *fetched = true;
    int err = command_get(conn, dir, file2, *pwd, 0, 0);
    xfree(dir);
    return err != 0 ? -1 : 0;
}

// Owns pwd and conn and frees both on its two ways out. Returns 0 after end of input or quit, and
// -1 after an aborting error.
int interactive_loop(PlimoConnection* conn, const char* file1, const char* file2) {
    char* pwd = do_realpath(conn, ".");
    if (pwd == nullptr) fatal("Need cwd");

    if (file1 != nullptr) {
        bool fetched;
        int err = startup_command(conn, file1, file2, &pwd, &fetched);
        // A fetch from the command line is the whole session, whether it worked or not; a
        // directory change goes on to the command loop only when it succeeded.
        if (err != 0 || fetched) {
            xfree(pwd);
            xfree(conn);
            return err;
        }
    }

    // Line buffering lets messages appear as each command runs, even when stdout is a pipe or a
    // file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setvbuf(infile, nullptr, _IOLBF, 0);
    // The prompt is printed ahead of the input only for a person at a terminal. Otherwise each
    // line is echoed after it, so a log shows what was run.
    bool interactive = !batchmode && isatty(STDIN_FILENO);
    int err = 0;
    for (;;) {
        char cmd[MAX_LINE];
        // An interrupt at the prompt is ignored. On the first pass this also replaces
        // kill_transport_child, which until then let Ctrl-C give up during connecting or a
        // start-up fetch.
        mysignal(SIGINT, SIG_IGN);
        if (interactive) {
            printf("plimo> ");
            fflush(stdout);
        }
        if (fgets(cmd, sizeof(cmd), infile) == nullptr) {
            // A signal (the meter's window-size handler stays installed) is no end of input.
            if (ferror(infile) && errno == EINTR) {
                // The error mark has to go before the retry, or the stream would keep reporting
                // failure.
                clearerr(infile);
                continue;
            }
            if (interactive) printf("\n");
            break;
        }
        size_t len = strlen(cmd);
        // A last line without a newline is still run if it is shorter than the buffer; it only
        // needs a newline added to the echo.
        bool complete = len > 0 && cmd[len - 1] == '\n';
        if (!interactive) {
            printf("plimo> %s", cmd);
            if (!complete) printf("\n");
        }
        // The buffer is full and holds no newline, so at most 2047 bytes were read and the command
        // may have been cut.
        if (!complete && len == sizeof(cmd) - 1) {
            err = refuse_long_line(cmd, batchmode);
            if (err != 0) break;
            continue;
        }
        char* cp = strrchr(cmd, '\n');
        if (cp != nullptr) *cp = '\0';

        // Cleared while SIGINT is still ignored. With the two lines swapped, an interrupt that
        // arrived between them would be erased.
        interrupted = 0;
        mysignal(SIGINT, interrupt_command);
        err = dispatch_command(conn, cmd, &pwd, batchmode);
        if (err != 0) break;
    }
    xfree(pwd);
    xfree(conn);
    // Quit leaves err at 1, which is a normal end; only negative values are failures.
    return err >= 0 ? 0 : -1;
}

// Runs the program with both its standard input and output on one end of a two-way socket. The
// caller gets the other end as *in and *out, which are the same descriptor.
void start_transport(const char* path, char** args, int* in, int* out) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == -1) fatal("socketpair: %s", strerror(errno));
    *in = *out = sv[0];
    int c_in = sv[1];
    int c_out = sv[1];
    if ((transport_pid = fork()) == -1) fatal("fork: %s", strerror(errno));
    if (transport_pid == 0) {
        // main has made sure descriptors 0 to 2 are open, so the socket ends do not occupy the
        // numbers that are replaced here.
        if (dup2(c_in, STDIN_FILENO) == -1 || dup2(c_out, STDOUT_FILENO) == -1) {
            fprintf(stderr, "dup2: %s\n", strerror(errno));
            _exit(1);
        }
        // The child must not keep the parent's end open, or it would not see end of input when the
        // parent closes it.
        close(*in);
        close(c_in);
        // The terminal's interrupt stops a command here, not the connection.
        signal(SIGINT, SIG_IGN);
        // An ignored signal stays ignored across exec; the default lets the SIGTERM from
        // kill_transport_child end the child.
        signal(SIGTERM, SIG_DFL);
        execvp(path, args);
        fprintf(stderr, "exec: %s: %s\n", path, strerror(errno));
        _exit(1);
    }
    // Installed only in the parent and only after the fork, when transport_pid names the child.
    // interactive_loop later takes over SIGINT, while the other two stay.
    signal(SIGTERM, kill_transport_child);
    signal(SIGINT, kill_transport_child);
    signal(SIGHUP, kill_transport_child);
    // Otherwise the parent would hold the child's end itself, and its reads would not end when the
    // child dies.
    close(c_in);
}

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: %s [-1246Cpqrv] [-B buffer_size] [-b batchfile] [-c cipher]\n"
            "          [-D plimo_server_path] [-F velk_config] [-i identity_file] [-l limit]\n"
            "          [-o velk_option] [-P port] [-R num_requests] [-S program]\n"
            "          [-s subsystem | plimo_server] host\n"
            "       %s [user@]host[:file ...]\n"
            "       %s [user@]host[:dir[/]]\n"
            "       %s -b batchfile [user@]host\n",
            progname, progname, progname, progname);
    exit(1);
}

// A positive decimal number for -B and -R; 0 when malformed, zero or negative.
uint32_t parse_positive(const char* s) {
    char* end;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    // The whole word must be a number that fits 32 bits: "32k" stops at k and 4294967296 is one
    // too large, so both give 0, which callers treat as invalid.
    if (*s == '\0' || *end != '\0' || errno == ERANGE || v <= 0 || v > UINT32_MAX) return 0;
    return static_cast<uint32_t>(v);
}

// Settings that main still needs after option parsing. args is the transport's command line, built
// up while options are read, so its order follows theirs.
struct Options {
    ArgList args{};
    // A subsystem name or, when it contains a slash, a program path on the remote side. Null means
    // the "sftp" subsystem.
    const char* sftp_server = nullptr;
    // Server program started locally in place of the transport; when it is set, no host is parsed.
    const char* sftp_direct = nullptr;
    int sshver = 2;
    uint32_t copy_buffer_len = DEFAULT_COPY_BUFLEN;
    uint32_t num_requests = DEFAULT_NUM_REQUESTS;
    uint64_t limit_kbps = 0;
    LogLevel ll = SYSLOG_LEVEL_INFO;
};

// Fills o and the session globals, and appends the options meant for the transport to o->args.
// Wrong values end the program here, before any child is started.
void read_options(int argc, char** argv, Options* o) {
    int debug_level = 0;
    bool batch_given = false;
    int ch;
    while ((ch = BSDgetopt(argc, argv, "1246hpqrvCc:D:i:l:o:s:S:b:B:F:P:R:")) != -1) {
        switch (ch) {
            case '4':
            case '6':
            case 'C':
                addargs(&o->args, "-%c", ch);
                break;
            case 'F':
            case 'c':
            case 'i':
            case 'o':
                // Option and value are added as two separate arguments, so a value with spaces
                // stays whole.
                addargs(&o->args, "-%c", ch);
                addargs(&o->args, "%s", BSDoptarg);
                break;
            case 'q':
                showprogress = 0;
                addargs(&o->args, "-%c", ch);
                break;
            case 'P':
                addargs(&o->args, "-oPort %s", BSDoptarg);
                break;
            case 'v':
                // Up to three -v each raise the log level by one and are passed on; further ones
                // are only counted, which keeps the level in range.
                if (debug_level < 3) {
                    addargs(&o->args, "-v");
                    o->ll = static_cast<LogLevel>(SYSLOG_LEVEL_DEBUG1 + debug_level);
                }
                debug_level++;
                break;
            case '1':
                o->sshver = 1;
                // Names a server program unless -s has already chosen one; a later -s still
                // replaces it.
                if (o->sftp_server == nullptr) o->sftp_server = VELK_LIBEXECDIR "/plimo-server";
                break;
            case '2':
                o->sshver = 2;
                break;
            case 's':
                o->sftp_server = BSDoptarg;
                break;
            case 'S':
                velk_program = BSDoptarg;
                // Argument 0 already holds the default program name from main, so it is replaced
                // and not added.
                replacearg(&o->args, 0, "%s", velk_program);
                break;
            case 'b': {
                if (batch_given) fatal("Batch file already specified.");
                batch_given = true;
                const char* batchfile = BSDoptarg;
                // "-" leaves infile on stdin while still turning on batch mode.
                if (strcmp(batchfile, "-") != 0 && (infile = fopen(batchfile, "r")) == nullptr)
                    fatal("%s (%s).", strerror(errno), batchfile);
                showprogress = 0;
                batchmode = 1;
                // Keeps the transport from asking for passwords, which nobody could answer in a
                // batch.
                addargs(&o->args, "-obatchmode yes");
                break;
            }
            case 'p':
                global_pflag = 1;
                break;
            case 'D':
                o->sftp_direct = BSDoptarg;
                break;
            case 'l': {
                const char* errstr;
                o->limit_kbps = static_cast<uint64_t>(strtonum(BSDoptarg, 1, 100 * 1024 * 1024, &errstr));
                // strtonum reports bad or out-of-range text through errstr, and usage does not
                // return, so the scaled value is used only when it is valid.
                if (errstr != nullptr) usage();
                o->limit_kbps *= 1024;  // kbps
                break;
            }
            case 'r':
                global_rflag = 1;
                break;
            case 'R':
                if ((o->num_requests = parse_positive(BSDoptarg)) == 0)
                    fatal("Invalid number of requests \"%s\"", BSDoptarg);
                break;
            case 'B':
                if ((o->copy_buffer_len = parse_positive(BSDoptarg)) == 0)
                    fatal("Invalid buffer size \"%s\"", BSDoptarg);
                break;
            case 'h':
            default:
                usage();
        }
    }
}

}  // namespace

}  // namespace velk

using namespace velk;

// Builds the transport's command line, starts it, runs the session and returns 0 for success or 1
// for failure.
int main(int argc, char** argv) {
    // Must come first: if a standard descriptor were closed, a later file or socket could take its
    // number and receive ordinary output.
    sanitise_stdfd();
    progname = velk_get_progname(argv[0]);
    infile = stdin;

    Options o;
    // Argument 0 has to exist before read_options, because -S replaces it in place. The forced
    // options after it turn off forwarding and local commands, which a file transfer does not
    // need.
    addargs(&o.args, "%s", velk_program);
    addargs(&o.args, "-oForwardX11 no");
    addargs(&o.args, "-oForwardAgent no");
    addargs(&o.args, "-oPermitLocalCommand no");
    addargs(&o.args, "-oClearAllForwardings yes");

    // Done once so that messages during option parsing have somewhere to go, and again afterwards
    // with the level that -v chose.
    log_init(progname, o.ll, SYSLOG_FACILITY_USER, 1);
    read_options(argc, argv, &o);
    // The meter is pointless when stderr is not a terminal, but the progress command can still
    // turn it on.
    if (!isatty(STDERR_FILENO)) showprogress = 0;
    log_init(progname, o.ll, SYSLOG_FACILITY_USER, 1);

    char* host = nullptr;
    char* file1 = nullptr;
    const char* file2 = nullptr;
    if (o.sftp_direct == nullptr) {
        // One host argument and at most one destination are accepted.
        if (BSDoptind == argc || argc > BSDoptind + 2) usage();
        char* userhost = xstrdup(argv[BSDoptind]);
        // With no second argument this reads argv[argc], which the language guarantees to be null,
        // and so means no destination.
        file2 = argv[BSDoptind + 1];
        if ((host = strrchr(userhost, '@')) == nullptr) {
            host = userhost;
        } else {
            *host++ = '\0';
            if (userhost[0] == '\0') {
                fprintf(stderr, "Missing username\n");
                usage();
            }
            addargs(&o.args, "-l");
            addargs(&o.args, "%s", userhost);
        }
        // Splits host from path. The text after the colon becomes file1, the start-up directory or
        // file.
        char* cp = colon(host);
        if (cp != nullptr) {
            *cp++ = '\0';
            file1 = cp;
        }
        host = cleanhostname(host);
        if (*host == '\0') {
            fprintf(stderr, "Missing hostname\n");
            usage();
        }
        addargs(&o.args, "-oProtocol %d", o.sshver);
        // A path names a server program, not a subsystem.
        if (o.sftp_server == nullptr || strchr(o.sftp_server, '/') == nullptr) addargs(&o.args, "-s");
        // Ends option parsing in the transport, so a host name starting with '-' is not read as an
        // option.
        addargs(&o.args, "--");
        addargs(&o.args, "%s", host);
        addargs(&o.args, "%s", o.sftp_server != nullptr ? o.sftp_server : "sftp");
        if (log_is_on_stderr()) {
            for (uint32_t i = 0; i < o.args.count; i++) debug3("arg %u: %s", i, o.args.list[i]);
        }
    }

    int in;
    int out;
    if (o.sftp_direct == nullptr) {
        start_transport(velk_program, o.args.list, &in, &out);
    } else {
        // The arguments gathered for the transport do not apply to a local server, which receives
        // only its own name.
        freeargs(&o.args);
        o.args = ArgList{};
        addargs(&o.args, "plimo-server");
        start_transport(o.sftp_direct, o.args.list, &in, &out);
    }
    // The child has its own copy of this memory since the fork, so the parent can release the
    // list.
    freeargs(&o.args);

    PlimoConnection* conn = do_init(in, out, o.copy_buffer_len, o.num_requests, o.limit_kbps);
    if (conn == nullptr) fatal("Couldn't initialise connection to server");
    if (!batchmode) {
        if (o.sftp_direct == nullptr)
            fprintf(stderr, "Connected to %s.\n", host);
        else
            fprintf(stderr, "Attached to %s.\n", o.sftp_direct);
    }

    int err = interactive_loop(conn, file1, file2);

    // Shutting down both directions gives the child end of input, so it can finish; the wait below
    // depends on that.
    shutdown(in, SHUT_RDWR);
    shutdown(out, SHUT_RDWR);
    close(in);
    // start_transport returns one descriptor for both directions, and closing it twice would be an
    // error.
    if (out != in) close(out);
    if (batchmode && infile != stdin) fclose(infile);

    // A signal may interrupt the wait, which is then repeated until the child is reaped.
    while (waitpid(transport_pid, nullptr, 0) == -1)
        if (errno != EINTR) fatal("Couldn't wait for velk process: %s", strerror(errno));

    return err == 0 ? 0 : 1;
}
