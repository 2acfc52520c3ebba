// velk-agent: holds private keys in memory and uses them for its clients
// over a Unix-domain socket, without ever handing them out.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/agent.h"
#include "agent/pkcs11_client.h"
#include "crypto/providers.h"
#include "support/bsd_getopt.h"
#include "support/bsd_string.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/port.h"
#include "support/random.h"
#include "support/xmalloc.h"
#include "tools/authfd.h"

namespace velk {

namespace {

// Printed or exported by the parent, and read back by kill_agent to find the process to signal.
constexpr const char* SSH_AGENTPID_ENV_NAME = "VELK_AGENT_PID";

// Both names stay empty until choose_socket_path fills them, and an empty name means there is
// nothing to remove. With -a only socket_name is set, so a directory the user chose is never
// removed.
char socket_name[1024];
char socket_dir[1024];
// PID of the process main started in, taken before the fork. The child expects getppid() to keep
// returning it.
pid_t parent_pid = -1;
int parent_alive_interval = 0;
char* progname = nullptr;

// The socket has to go first, since rmdir removes only an empty directory. unlink and rmdir are
// async-signal-safe, which terminate_on_signal relies on.
void remove_agent_socket_files() {
    if (socket_name[0] != '\0') unlink(socket_name);
    if (socket_dir[0] != '\0') rmdir(socket_dir);
}

// _exit runs no atexit handlers and flushes no stdio buffers, which the signal may have
// interrupted halfway through a change.
void terminate_on_signal(int) {
    remove_agent_socket_files();
    pkcs11_terminate();
    _exit(2);
}

// When the parent ends, the kernel gives the child a new one and getppid() changes. In debug mode
// there is no fork and parent_pid is the agent's own PID, so this check would end the agent at
// once; agent_loop therefore calls it only with a nonzero interval.
void exit_if_parent_gone() {
    if (parent_pid != -1 && getppid() != parent_pid) {
        remove_agent_socket_files();
        _exit(2);
    }
}

[[noreturn]] void usage() {
    static constexpr const char* lines[] = {
        "Options:\n",
        "  -c          Generate C-shell commands on stdout.\n",
        "  -s          Generate Bourne shell commands on stdout.\n",
        "  -k          Kill the current agent.\n",
        "  -d          Debug mode.\n",
        "  -a socket   Bind agent socket to given name.\n",
        "  -t life     Default identity lifetime (seconds).\n",
    };
    fprintf(stderr, "usage: %s [options] [command [arg ...]]\n", progname);
    for (const char* line : lines) fputs(line, stderr);
    exit(1);
}

// One line setting name to value in the shell's syntax.
void print_setting(int c_flag, const char* name, const char* value) {
    if (c_flag)
        printf("setenv %s %s;\n", name, value);
    else
        printf("%s=%s; export %s;\n", name, value, name);
}

[[noreturn]] void kill_agent(int c_flag) {
    const char* pidstr = getenv(SSH_AGENTPID_ENV_NAME);
    if (pidstr == nullptr) {
        fprintf(stderr, "%s not set, cannot kill agent\n", SSH_AGENTPID_ENV_NAME);
        exit(1);
    }
    const char* errstr = nullptr;
    // The lower bound of 2 matters: kill with 0 or a negative number signals whole process groups,
    // and PID 1 is init.
    pid_t pid = static_cast<pid_t>(strtonum(pidstr, 2, INT_MAX, &errstr));
    if (errstr != nullptr) {
        fprintf(stderr, "%s=\"%s\", which is not a good PID: %s\n", SSH_AGENTPID_ENV_NAME, pidstr, errstr);
        exit(1);
    }
    // Signalled before anything is printed, so a failure leaves the caller's shell variables as
    // they were.
    if (kill(pid, SIGTERM) == -1) {
        perror("kill");
        exit(1);
    }
    const char* format = c_flag ? "unsetenv %s;\n" : "unset %s;\n";
    printf(format, VELK_AUTHSOCKET_ENV_NAME);
    printf(format, SSH_AGENTPID_ENV_NAME);
    printf("echo Agent pid %ld killed;\n", static_cast<long>(pid));
    exit(0);
}

// The socket path: the -a path, or a new private directory with the socket
// in it. A path that does not fit a socket address is refused whole.
void choose_socket_path(const char* agentsocket) {
    struct sockaddr_un sunaddr;
    if (agentsocket != nullptr) {
        // The terminating null must fit as well: with Linux's 108-byte sun_path, 107 characters
        // pass and 108 are refused.
        if (strlen(agentsocket) >= sizeof(sunaddr.sun_path)) {
            fprintf(stderr, "%s: socket path too long for a Unix-domain socket: %s\n", progname, agentsocket);
            exit(1);
        }
        snprintf(socket_name, sizeof(socket_name), "%s", agentsocket);
        return;
    }
    mktemp_proto(socket_dir, sizeof(socket_dir));
    if (velk_mkdtemp(socket_dir) == nullptr) {
        perror("mkdtemp: private socket dir");
        exit(1);
    }
    int r =
        snprintf(socket_name, sizeof(socket_name), "%s/agent.%ld", socket_dir, static_cast<long>(parent_pid));
    // snprintf returns the length the whole path needs, so this one test covers truncation in
    // socket_name and the tighter limit of sun_path.
    if (r < 0 || static_cast<size_t>(r) >= sizeof(sunaddr.sun_path)) {
        fprintf(stderr, "%s: socket path too long for a Unix-domain socket: %s/agent.%ld\n", progname,
                socket_dir, static_cast<long>(parent_pid));
        socket_name[0] = '\0';
        rmdir(socket_dir);
        exit(1);
    }
}

// A failure up to and including bind clears socket_name before cleanup_exit, because the file at
// that path is not ours: with -a it may be the socket of an agent already running there. Once bind
// has succeeded the name is kept, so a failing listen does remove the file.
int make_listener() {
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) {
        perror("socket");
        socket_name[0] = '\0';
        cleanup_exit(1);
    }
    struct sockaddr_un sunaddr;
    memset(&sunaddr, 0, sizeof(sunaddr));
    sunaddr.sun_family = AF_UNIX;
    // The path was checked to fit when it was chosen.
    memcpy(sunaddr.sun_path, socket_name, strnlen(socket_name, sizeof(sunaddr.sun_path) - 1));
    // Creates the socket file with mode 0600 (0777 without 0177), so there is no moment at which
    // another user could connect. The old mask is restored on both paths.
    mode_t prev_mask = umask(0177);
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&sunaddr), sizeof(sunaddr)) < 0) {
        perror("bind");
        socket_name[0] = '\0';
        umask(prev_mask);
        cleanup_exit(1);
    }
    umask(prev_mask);
    if (listen(sock, SOMAXCONN < 128 ? SOMAXCONN : 128) < 0) {
        perror("listen");
        cleanup_exit(1);
    }
    return sock;
}

// Keys in memory must not reach a core file or another process of the same
// user through ptrace or /proc/PID/mem.
void forbid_dumps() {
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == -1) error("prctl PR_SET_DUMPABLE: %s", strerror(errno));
}

// Parent after the fork: prints the settings or runs the command.
[[noreturn]] void run_parent(pid_t pid, int sock, int c_flag, char** av) {
    // Only the child serves the listener. Left open here, it would be inherited by the executed
    // command.
    close(sock);
    char pidstrbuf[13];
    snprintf(pidstrbuf, sizeof(pidstrbuf), "%ld", static_cast<long>(pid));
    if (av[0] == nullptr) {
        print_setting(c_flag, VELK_AUTHSOCKET_ENV_NAME, socket_name);
        print_setting(c_flag, SSH_AGENTPID_ENV_NAME, pidstrbuf);
        printf("echo Agent pid %ld;\n", static_cast<long>(pid));
        exit(0);
    }
    if (setenv(VELK_AUTHSOCKET_ENV_NAME, socket_name, 1) == -1 ||
        setenv(SSH_AGENTPID_ENV_NAME, pidstrbuf, 1) == -1) {
        perror("setenv");
        exit(1);
    }
    // The command keeps this process's PID, so the agent's parent check holds until the command
    // ends. If execvp fails, the exit below makes the agent end too.
    execvp(av[0], av);
    perror(av[0]);
    exit(1);
}

// Runs only in the forked child, which is never a process group leader, as setsid requires. The
// new session cuts the agent off from the terminal it was started on.
void detach_child() {
    log_init(progname, SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_AUTH, 0);
    if (setsid() == -1) {
        error("setsid: %s", strerror(errno));
        cleanup_exit(1);
    }
    (void)chdir("/");
    int fd = open("/dev/null", O_RDWR, 0);
    if (fd != -1) {
        // Also lets go of the caller's pipe: a shell that evaluates the agent's output waits for
        // end of file, which would not come while the child held stdout.
        dup2(fd, STDIN_FILENO);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        if (fd > 2) close(fd);
    }
    struct rlimit rlim = {0, 0};
    if (setrlimit(RLIMIT_CORE, &rlim) < 0) {
        error("setrlimit RLIMIT_CORE: %s", strerror(errno));
        cleanup_exit(1);
    }
}

void set_signal(int sig, void (*handler)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = handler;
    sigaction(sig, &sa, nullptr);
}

// The sets and their allocated size live across turns, so prepare_select gets back what it set up
// before.
[[noreturn]] void agent_loop() {
    FdWord* readsetp = nullptr;
    FdWord* writesetp = nullptr;
    size_t nalloc = 0;
    for (;;) {
        int max_fd = 0;
        struct timeval* tvp = nullptr;
        prepare_select(&readsetp, &writesetp, &max_fd, &nalloc, &tvp, parent_alive_interval);
        int result = fdset_select(max_fd, readsetp, writesetp, tvp);
        // Saved at once, as the calls before the result is examined may overwrite errno.
        int saved_errno = errno;
        if (parent_alive_interval != 0) exit_if_parent_gone();
        // Runs after every wakeup, timeouts and signals included, and before any request is
        // served, so that a key whose time has come is gone by then.
        expire_identities();
        if (result < 0) {
            if (saved_errno == EINTR) continue;
            fatal("select: %s", strerror(saved_errno));
        }
        if (result > 0) service_agent_sockets(readsetp, writesetp);
    }
}

}  // namespace

// _exit drops whatever stdio still buffers, so output that must be seen has to be flushed
// beforehand.
void cleanup_exit(int status) {
    remove_agent_socket_files();
    _exit(status);
}

}  // namespace velk

int main(int ac, char** av) {
    using namespace velk;
    sanitise_stdfd();
    // Drop any set-group-id privilege.
    setegid(getgid());
    setgid(getgid());
    crypto_load_providers();
    progname = velk_get_progname(av[0]);
    log_init(progname, SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_AUTH, 1);
    seed_rng();

    int c_flag = 0, s_flag = 0, d_flag = 0, k_flag = 0;
    const char* agentsocket = nullptr;
    int ch;
    while ((ch = BSDgetopt(ac, av, "cdksa:t:")) != -1) {
        switch (ch) {
            case 'c':
                if (s_flag) usage();
                c_flag++;
                break;
            case 'k':
                k_flag++;
                break;
            case 's':
                if (c_flag) usage();
                s_flag++;
                break;
            case 'd':
                if (d_flag) usage();
                d_flag++;
                break;
            case 'a':
                agentsocket = BSDoptarg;
                break;
            case 't':
                if ((lifetime = convtime(BSDoptarg)) == -1) {
                    fprintf(stderr, "Invalid lifetime\n");
                    usage();
                }
                break;
            default:
                usage();
        }
    }
    ac -= BSDoptind;
    av += BSDoptind;
    // A command gets the settings through its environment, so the options for printing, killing
    // and debugging exclude it; -a and -t remain allowed.
    if (ac > 0 && (c_flag || k_flag || s_flag || d_flag)) usage();

    if (ac == 0 && !c_flag && !s_flag) {
        const char* shell = getenv("SHELL");
        size_t len;
        // Matches /bin/csh and /bin/tcsh alike. The length test keeps the pointer inside the
        // string: "sh" has 2 characters and is not compared.
        if (shell != nullptr && (len = strlen(shell)) > 2 && strncmp(shell + len - 3, "csh", 3) == 0)
            c_flag = 1;
    }
    if (k_flag) kill_agent(c_flag);

    // Needed before the socket path, which contains this PID, and before the fork, after which the
    // child would see its own.
    parent_pid = getpid();
    choose_socket_path(agentsocket);
    // Listening before the fork means clients can connect as soon as the settings are printed, and
    // errors still reach the user's terminal and exit status.
    int sock = make_listener();
    forbid_dumps();

    if (d_flag) {
        log_init(progname, SYSLOG_LEVEL_DEBUG1, SYSLOG_FACILITY_AUTH, 1);
        print_setting(c_flag, VELK_AUTHSOCKET_ENV_NAME, socket_name);
        printf("echo Agent pid %ld;\n", static_cast<long>(parent_pid));
        fflush(stdout);
    } else {
        // Text still buffered at the fork would be held by both processes and could be written
        // twice.
        fflush(stdout);
        pid_t pid = fork();
        if (pid == -1) {
            perror("fork");
            cleanup_exit(1);
        }
        if (pid != 0) run_parent(pid, sock, c_flag, av);
        detach_child();
    }

    pkcs11_init(0);
    add_agent_socket(AUTH_SOCKET, sock);
    if (ac > 0) parent_alive_interval = 10;
    set_signal(SIGINT, d_flag ? terminate_on_signal : SIG_IGN);
    // Writing to a peer that has gone then fails with EPIPE instead of ending the agent and losing
    // its keys.
    set_signal(SIGPIPE, SIG_IGN);
    set_signal(SIGHUP, terminate_on_signal);
    set_signal(SIGTERM, terminate_on_signal);
    agent_loop();
}
