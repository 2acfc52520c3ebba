/*
 * Turns a session request into a running program. do_exec settles which command runs and forks
 * through do_exec_pty or do_exec_no_pty; the parent keeps the pid and its descriptors and hands
 * them to the session or to server_loop, while the child goes into do_child and never returns. The
 * child's order matters: what needs the connection or the server's privileges comes first, then
 * the switch to the user, the closing of descriptors, the rc step and the exec. Changes the child
 * makes to options, loginmsg or the session stay in its own copy of memory.
 */
#include "server/session/session_exec.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "protocol/channels.h"
#include "protocol/compat.h"
#include "protocol/packet.h"
#include "server/auth/auth.h"
#include "server/auth/auth_pam.h"
#include "server/base/hostkeys.h"
#include "server/base/platform.h"
#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "server/session/loginrec.h"
#include "server/session/serverloop.h"
#include "server/session/session.h"
#include "server/session/session_env.h"
#include "server/session/sshpty.h"
#include "support/buffer.h"
#include "support/canohost.h"
#include "support/config.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/port.h"
#include "support/uidswap.h"
#include "support/xmalloc.h"
#include "transfer/sftp_server.h"

extern char** environ;

namespace velk {

namespace {

constexpr const char INTERNAL_PLIMO[] = "internal-plimo";
constexpr size_t INTERNAL_PLIMO_LEN = sizeof(INTERNAL_PLIMO) - 1;
// Words of an in-process server command line that reach its argument vector.
constexpr int PLIMO_MAX_ARGS = 9;

// Matches the whole first word: "internal-plimo" and "internal-plimo -e" match, "internal-plimo2"
// does not. The byte at the prefix length may be read because strncmp has already matched
// everything before it.
int is_internal_plimo(const char* command) {
    return strncmp(command, INTERNAL_PLIMO, INTERNAL_PLIMO_LEN) == 0 &&
           (command[INTERNAL_PLIMO_LEN] == '\0' || command[INTERNAL_PLIMO_LEN] == ' ' ||
            command[INTERNAL_PLIMO_LEN] == '\t');
}

// A forced command decides what a subsystem request really runs, and keeps
// a shell or command request away from a forced file-transfer server.
void apply_forced_command_kind(ServerSession* s, const char* command) {
    // With an in-process forced command, a subsystem request is served in the child, while a shell
    // or command request becomes PLIMO_ONLY, which do_child turns away with a message. Any other
    // forced command makes a subsystem request external and leaves other requests as they were.
    if (is_internal_plimo(command))
        s->subsystem_kind =
            s->subsystem_kind != SUBSYS_KIND_NONE ? SUBSYS_KIND_INTERNAL : SUBSYS_KIND_PLIMO_ONLY;
    else if (s->subsystem_kind != SUBSYS_KIND_NONE)
        s->subsystem_kind = SUBSYS_KIND_EXTERNAL;
}

// The peer's socket address, when the connection is a socket; 255 otherwise.
socklen_t connection_peer_address(struct sockaddr_storage* from) {
    // Without a socket the caller gets a zeroed address and the full structure size, which the
    // login records accept in place of a peer.
    memset(from, 0, sizeof(*from));
    socklen_t fromlen = sizeof(*from);
    if (packet_connection_is_on_socket()) {
        if (getpeername(packet_get_connection_in(), reinterpret_cast<struct sockaddr*>(from), &fromlen) < 0) {
            debug("getpeername: %.100s", strerror(errno));
            cleanup_exit(255);
        }
    }
    return fromlen;
}

// Capacity asked for the pipes to and from a command without a terminal.
constexpr int SESSION_PIPE_SIZE = 1 << 20;

// Serves the failure paths, where both ends are still open in this process.
void close_pipe(int p[2]) {
    close(p[0]);
    close(p[1]);
}

void reinit_child_logging() {
    log_init(__progname, options.log_level, options.syslog_facility, log_stderr);
}

// An unset directory and the word "none" in any letter case both mean that no chroot is done.
int chroot_configured() {
    return options.chroot_directory != nullptr && strcasecmp(options.chroot_directory, "none") != 0;
}

// The in-process file-transfer server, on the words of its command line.
[[noreturn]] void run_internal_plimo(struct passwd* pw, const char* command) {
    setproctitle("%s@%s", pw->pw_name, INTERNAL_PLIMO);
    // The argument vector points into this copy, so it is never freed here; the process ends
    // inside the server.
    char* copy = xstrdup(command != nullptr ? command : "plimo-server");
    char* args[PLIMO_MAX_ARGS + 1];
    int argc = 0;
    // strsep yields an empty word for each extra space, and these are skipped: "internal-plimo
    // -e" gives two arguments. Quotes have no special meaning. Words past the ninth are dropped,
    // which leaves the tenth slot for the NULL.
    char* cp = copy;
    for (char* word; argc < PLIMO_MAX_ARGS && (word = strsep(&cp, " ")) != nullptr;)
        if (*word != '\0') args[argc++] = word;
    args[argc] = nullptr;

    // The option parser keeps static state, so it is reset to start at args[1] of the new vector.
    BSDoptreset = 1;
    BSDoptind = 1;
    __progname = args[0];
    plimo_server_main(argc, args, pw);
}

// Returns from execve only on failure, so what follows it reports the error and exits with status
// 1.
[[noreturn]] void exec_shell(const char* shell, const char* command, char** env) {
    const char* slash = strrchr(shell, '/');
    const char* base = slash != nullptr ? slash + 1 : shell;

    if (command == nullptr) {
        char argv0[256];
        // The name gets a leading '-', the convention that tells a shell it is a login shell:
        // "/bin/sh" runs as "-sh". With the dash and the terminator, at most 254 characters fit; a
        // longer name is refused rather than cut.
        if (strlen(base) >= sizeof(argv0) - 1) {
            errno = EINVAL;
            perror(shell);
            exit(1);
        }
        snprintf(argv0, sizeof(argv0), "-%s", base);
        char* argv[] = {argv0, nullptr};
        execve(shell, argv, env);
    } else {
        char* argv[] = {const_cast<char*>(base), const_cast<char*>("-c"), const_cast<char*>(command),
                        nullptr};
        execve(shell, argv, env);
    }
    perror(shell);
    exit(1);
}

}  // namespace

int do_exec(ServerSession* s, const char* command) {
    const char* forced = nullptr;
    const char* source = nullptr;
    // The server's configuration wins over a command tied to the key. The client's command is kept
    // for VELK_ORIGINAL_COMMAND and may be null when a shell was asked for.
    if (options.force_command != nullptr) {
        forced = options.force_command;
        source = "config";
    } else if (forced_command != nullptr) {
        forced = forced_command;
        source = "key option";
    }
    if (forced != nullptr) {
        original_command = command;
        command = forced;
        apply_forced_command_kind(s, command);
        debug("Forced command (%s) '%.900s'", source, command);
    }

    int ret = s->ttyfd == -1 ? do_exec_no_pty(s, command) : do_exec_pty(s, command);

    // The pointer is borrowed from the caller's command, and the child took its copy at the fork,
    // so it must not stay set for a later session.
    original_command = nullptr;
    // The child has shown what was collected.
    buffer_clear(&loginmsg);
    return ret;
}

// Runs the command on three pipes. When creating a pipe or forking fails, every pipe opened so far
// is closed and -1 is returned.
int do_exec_no_pty(ServerSession* s, const char* command) {
    if (s == nullptr) fatal("do_exec_no_pty: no session");

    int pin[2], pout[2], perr[2];
    if (pipe(pin) < 0) {
        error("%s: pipe in: %.100s", __func__, strerror(errno));
        return -1;
    }
    if (pipe(pout) < 0) {
        error("%s: pipe out: %.100s", __func__, strerror(errno));
        close_pipe(pin);
        return -1;
    }
    if (pipe(perr) < 0) {
        error("%s: pipe err: %.100s", __func__, strerror(errno));
        close_pipe(pin);
        close_pipe(pout);
        return -1;
    }

    // Bulk data to and from the command moves in fewer, larger writes; where
    // the system refuses the size the pipes keep their own.
    (void)fcntl(pin[1], F_SETPIPE_SZ, SESSION_PIPE_SIZE);
    (void)fcntl(pout[0], F_SETPIPE_SZ, SESSION_PIPE_SIZE);

    session_proctitle(s);
    pid_t pid = fork();
    if (pid < 0) {
        error("%s: fork: %.100s", __func__, strerror(errno));
        close_pipe(pin);
        close_pipe(pout);
        close_pipe(perr);
        return -1;
    }
    if (pid == 0) {
        is_child = 1;
        reinit_child_logging();
        if (setsid() < 0) error("setsid failed: %.100s", strerror(errno));

        // Each unused parent end is closed in the child. If it kept the write end of its own
        // input, the command would never see end of file there.
        close(pin[1]);
        if (dup2(pin[0], 0) < 0) perror("dup2 stdin");
        close(pin[0]);
        close(pout[0]);
        if (dup2(pout[1], 1) < 0) perror("dup2 stdout");
        close(pout[1]);
        close(perr[0]);
        if (dup2(perr[1], 2) < 0) perror("dup2 stderr");
        close(perr[1]);

        // do_child does not return, so the code below runs in the parent only.
        do_child(s, command);
    }

    s->pid = pid;
    packet_set_interactive(s->display != nullptr, options.ip_qos_interactive, options.ip_qos_bulk);
    buffer_clear(&loginmsg);
    // The parent drops the child's ends. While it held the write ends of the output pipes, reading
    // them would never reach end of file after the command exits.
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);

    // Protocol 2 attaches the descriptors to the session's channel and returns while the command
    // still runs. Protocol 1 stays in server_loop until the session is over.
    if (compat20)
        session_set_fds(s, pin[1], pout[0], perr[0], s->subsystem_kind != SUBSYS_KIND_NONE, 0);
    else
        server_loop(pid, pin[1], pout[0], perr[0]);
    return 0;
}

// Runs the program on the session's terminal. Both duplicates are made before the fork, so a
// failure there can be undone without a child to clean up.
int do_exec_pty(ServerSession* s, const char* command) {
    if (s == nullptr) fatal("do_exec_pty: no session");
    int ptyfd = s->ptyfd;
    int ttyfd = s->ttyfd;

    // One copy is the channel's read side, the other stays for "break".
    int fdout = dup(ptyfd);
    if (fdout < 0) {
        // The session still owns both ends and closes them with itself.
        error("%s: dup #1: %s", __func__, strerror(errno));
        return -1;
    }
    int ptymaster = dup(ptyfd);
    if (ptymaster < 0) {
        error("%s: dup #2: %s", __func__, strerror(errno));
        close(fdout);
        return -1;
    }

    pid_t pid = fork();
    if (pid < 0) {
        error("%s: fork: %.100s", __func__, strerror(errno));
        close(fdout);
        close(ptymaster);
        return -1;
    }
    if (pid == 0) {
        is_child = 1;
        // The child lets go of all three master descriptors. A copy left open would keep the
        // terminal from hanging up when the server closes its side.
        close(fdout);
        close(ptymaster);
        reinit_child_logging();
        close(ptyfd);

        // The terminal becomes the controlling one before it is put on descriptors 0 to 2. The
        // descriptor is passed by address, so the calls below use whatever value comes back.
        pty_make_controlling_tty(&ttyfd, s->tty);
        if (dup2(ttyfd, 0) < 0) error("dup2 stdin: %s", strerror(errno));
        if (dup2(ttyfd, 1) < 0) error("dup2 stdout: %s", strerror(errno));
        if (dup2(ttyfd, 2) < 0) error("dup2 stderr: %s", strerror(errno));
        close(ttyfd);

        // The same condition decides in do_child whether the login program is run. Then only the
        // utmp-style entry is written here, and the login messages are not printed by do_login.
        if (!(options.use_login && command == nullptr))
            do_login(s, command);
        else
            record_utmp_before_login(s);
        do_child(s, command);
    }

    s->pid = pid;
    // The session keeps the slave's number as its pty mark.
    close(ttyfd);
    s->ptymaster = ptymaster;
    packet_set_interactive(1, options.ip_qos_interactive, options.ip_qos_bulk);
    // Input and output share the master. The -1 stands for the missing error stream, since a
    // terminal mixes stderr into its output.
    if (compat20)
        session_set_fds(s, ptyfd, fdout, -1, 1, 1);
    else
        server_loop(pid, ptyfd, fdout, -1);
    return 0;
}

void do_login(ServerSession* s, const char* command) {
    struct passwd* pw = s->account;
    struct sockaddr_storage from;
    socklen_t fromlen = connection_peer_address(&from);

    // Under privilege separation the monitor wrote them when it opened the pty.
    if (!use_privsep)
        record_login(getpid(), s->tty, pw->pw_name, pw->pw_uid,
                     get_remote_name_or_ip(utmp_len, options.use_dns),
                     reinterpret_cast<struct sockaddr*>(&from), fromlen);

    // Here the password can be changed in place on the terminal. Collected messages are shown
    // first, and clearing the flag afterwards keeps do_child from starting the separate password
    // program.
    if (options.use_pam && !use_privsep && s->auth_context->force_pwchange) {
        show_login_messages();
        do_pam_chauthtok();
        s->auth_context->force_pwchange = 0;
    }

    // Printing empties the buffer, so the same check in do_child shows nothing twice.
    if (!check_quietlogin(s, command)) {
        show_login_messages();
        do_motd();
    }
}

void record_utmp_before_login(ServerSession* s) {
    struct passwd* pw = s->account;
    struct sockaddr_storage from;
    socklen_t fromlen = connection_peer_address(&from);
    record_utmp_only(getpid(), s->tty, pw->pw_name, get_remote_name_or_ip(utmp_len, options.use_dns),
                     reinterpret_cast<struct sockaddr*>(&from), fromlen);
}

// Runs in the forked child and ends in an exec or an exit. Switching use_login off below therefore
// affects this session only, not the server's later ones.
void do_child(ServerSession* s, const char* command) {
    struct passwd* pw = s->account;

    destroy_sensitive_data();

    // An expired password allows nothing but changing it: the process becomes the user, drops the
    // connection and hands over to force_password_change, which does not return.
    if (s->auth_context->force_pwchange) {
        do_setusercontext(pw);
        close_connection_fds();
        force_password_change(s);
    }

    // The login program only serves logins without a command.
    if (options.use_login && command != nullptr) options.use_login = 0;

    if (!options.use_login) {
        // This check comes before the switch to the user, because a chroot done there would make
        // /etc/nologin resolve inside the new root. With PAM enabled it is not made here.
        if (!options.use_pam) check_nologin(pw);
        do_setusercontext(pw);
        if (!check_quietlogin(s, command)) show_login_messages();
    }
    // Without an open PAM session the program is not started. The collected messages are printed
    // before exiting, even for a quiet login.
    if (options.use_pam && !options.use_login && !is_pam_session_open()) {
        debug3("PAM session not opened, exiting");
        show_login_messages();
        exit(254);
    }

    const char* shell = pw->pw_shell[0] == '\0' ? "/bin/sh" : pw->pw_shell;
    // Built while the connection is open, since the client and server addresses come from it. An
    // empty shell field in the account means "/bin/sh".
    char** env = build_child_environment(s, shell);

    const char* hostname = nullptr;
    // The name is also needed from the connection, so it is fetched before the descriptors are
    // closed.
    if (options.use_login) hostname = get_remote_name_or_ip(utmp_len, options.use_dns);

    close_connection_fds();
    // rc scripts and xauth run in the program's environment.
    environ = env;

    // A missing home is reported but does not stop the login; the program then starts in the
    // current directory. Under a chroot the message is left out, as the home often does not exist
    // below the new root.
    if (chdir(pw->pw_dir) < 0) {
        if (!chroot_configured())
            fprintf(stderr, "Could not chdir to home directory %s: %s\n", pw->pw_dir, strerror(errno));
    }
    closefrom(STDERR_FILENO + 1);

    // Must follow the chdir, because the user's rc path is relative to the home directory.
    if (!options.use_login) run_rc_files(s, shell);
    // An ignored signal stays ignored across execve, so the default is restored for the program,
    // which expects to be ended when it writes to a closed pipe.
    signal(SIGPIPE, SIG_DFL);

    if (s->subsystem_kind == SUBSYS_KIND_PLIMO_ONLY) {
        printf("This service allows plimo connections only.\n");
        fflush(nullptr);
        exit(1);
    }
    if (s->subsystem_kind == SUBSYS_KIND_INTERNAL) run_internal_plimo(pw, command);

    // Text still held in stdio buffers would be lost when execve replaces the process image.
    fflush(nullptr);
    // Neither call returns: the login program handles a login without a command, and exec_shell
    // everything else.
    if (options.use_login) exec_login_program(pw, hostname);
    exec_shell(shell, command, env);
}

void do_setusercontext(struct passwd* pw) {
    platform_setusercontext(pw);

    // Groups, chroot and user id change in this order because the earlier steps need privileges
    // that the last one gives up for good. Where the platform cannot switch users, the whole block
    // is skipped and the check at the end decides.
    if (platform_privileged_uidswap()) {
        if (setlogin(pw->pw_name) < 0) error("setlogin failed: %s", strerror(errno));
        if (setgid(pw->pw_gid) < 0) {
            perror("setgid");
            exit(1);
        }
        // The group database is read here, before the chroot hides the system's files.
        if (initgroups(pw->pw_name, pw->pw_gid) < 0) {
            perror("initgroups");
            exit(1);
        }
        endgrent();
        platform_setusercontext_post_groups(pw);

        if (chroot_configured()) {
            // The tilde is expanded first, then %h to the home and %u to the account name, so
            // "/srv/%u" becomes "/srv/dev" for an account named dev. Both strings are owned here.
            char* tmp = tilde_expand_filename(options.chroot_directory, pw->pw_uid);
            char* chroot_path =
                percent_expand(tmp, "h", pw->pw_dir, "u", pw->pw_name, static_cast<char*>(nullptr));
            safely_chroot(chroot_path, pw->pw_uid);
            xfree(tmp);
            xfree(chroot_path);
        }
        permanently_set_uid(pw);
    }

    // Made on every path: a process that could not change its ids may go on only if it already
    // runs as the account's user.
    if (getuid() != pw->pw_uid || geteuid() != pw->pw_uid)
        fatal("Failed to set uids to %u.", static_cast<unsigned int>(pw->pw_uid));
}

void safely_chroot(const char* path, uid_t /*uid*/) {
    if (*path != '/') fatal("chroot path does not begin at root");
    // The same limit as the component buffer, so no prefix checked below can be cut short.
    if (strlen(path) >= 1024) fatal("chroot path too long");

    // Every directory on the way must be root's and closed to writers, or
    // someone else could swap in a tree of their own.
    char component[1024];
    // Checks each prefix up to and including a slash, then the full path. "/srv/box" is checked as
    // "/", "/srv/" and "/srv/box"; cp becomes null on the last round and ends the loop.
    for (const char* cp = path; cp != nullptr;) {
        cp = strchr(cp, '/');
        if (cp == nullptr) {
            snprintf(component, sizeof(component), "%s", path);
        } else {
            cp++;
            snprintf(component, sizeof(component), "%.*s", static_cast<int>(cp - path), path);
        }
        debug3("%s: checking '%s'", __func__, component);

        struct stat st;
        if (stat(component, &st) != 0) fatal("%s: stat(\"%s\"): %s", __func__, component, strerror(errno));
        // The mask 022 covers write access for group and others: mode 0755 passes, while 0775
        // leaves 020 and is fatal.
        if (st.st_uid != 0 || (st.st_mode & 022) != 0)
            fatal("bad ownership or modes for chroot directory %s\"%s\"", cp == nullptr ? "" : "component ",
                  component);
        if (!S_ISDIR(st.st_mode))
            fatal("chroot path %s\"%s\" is not a directory", cp == nullptr ? "" : "component ", component);
    }

    if (chdir(path) == -1) fatal("Unable to chdir to chroot path \"%s\": %s", path, strerror(errno));
    if (chroot(path) == -1) fatal("chroot(\"%s\"): %s", path, strerror(errno));
    // chroot does not move the working directory, so it is set to the new root explicitly.
    if (chdir("/") == -1) fatal("%s: chdir(/) after chroot: %s", __func__, strerror(errno));
    verbose("Changed root directory to \"%s\"", path);
}

// Call it only after the last use of the peer's address or name. Input and output may be the same
// descriptor, which is then closed once.
void close_connection_fds() {
    int in = packet_get_connection_in();
    int out = packet_get_connection_out();
    close(in);
    if (out != in) close(out);
    channel_close_all();
    endpwent();
    // The channels and the password database have closed their own descriptors by now; this takes
    // whatever is left above stderr.
    closefrom(STDERR_FILENO + 1);
}

void force_password_change(ServerSession* s) {
    fflush(nullptr);
    fprintf(stderr, "WARNING: Your password has expired.\n");
    if (s->ttyfd != -1) {
        fprintf(stderr, "You must change your password now and login again!\n");
        // execl comes back only on failure. After a successful change the password program's exit
        // ends the session, so the user has to log in again.
        execl(VELK_PASSWD_PROGRAM, "passwd", s->account->pw_name, static_cast<char*>(nullptr));
        perror("passwd");
    } else {
        fprintf(stderr, "Password change required but no TTY available.\n");
    }
    exit(1);
}

void exec_login_program(struct passwd* pw, const char* hostname) {
    // The -f option skips a second authentication, and -p keeps the environment, which execl takes
    // from the environ set in do_child. The "--" keeps an account name starting with '-' from
    // being read as an option.
    execl(VELK_LOGIN_PROGRAM, "login", "-h", hostname, "-p", "-f", "--", pw->pw_name,
          static_cast<char*>(nullptr));
    perror("login");
    exit(1);
}

}  // namespace velk
