// Starts one session's program the way the daemon does after a "shell",
// "exec" or "subsystem" request, for a real account, and relays the
// program's output until it ends: stdout and stderr (or the pty) to this
// process's own, exit status as this process's status (128 + the signal for
// a killed program). The session's channel is replaced by this relay.
//
// usage: test-helper-session_child -u user [-f config] [-p] [-t term]
//          [-w rows,cols] [-k subsystem_kind] [-F key_forced_command]
//          [-e NAME=value]... [-x proto:cookie] [-P] [-D] [-L records_dir]
//          [-T tmpfs_dir]... [-B src=dst]... [-O target=upperdir]...
//          [-W text] [-c command]
// -P: the password must be changed; -D: debug mode; -L: login records go to
// utmp, wtmp and lastlog in that directory. -T, -B and -O mount (in this
// order, in a mount namespace of this process only) a tmpfs, a bind mount or
// an overlay of upperdir's files over target. -W: stdin is passed on only
// once the program's output contains text (a prompt that flushes input).
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/channels.h"
#include "protocol/compat.h"
#include "protocol/packet.h"
#include "server/auth/auth.h"
#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "server/session/loginrec.h"
#include "server/session/session.h"
#include "server/session/session_exec.h"
#include "server/session/sshpty.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/xmalloc.h"

using namespace velk;

namespace {

// The program's descriptors as the session layer hands them to its channel,
// taken over by the relay.
int relay_in = -1;
int relay_out = -1;
int relay_err = -1;

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "session_child: %s: %s\n", what, strerror(errno));
    exit(100);
}

void mkdirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); i++)
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

void private_mounts() {
    static bool done = false;
    if (done) return;
    if (unshare(CLONE_NEWNS) != 0) die("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("private mounts");
    done = true;
}

void mount_option(char kind, const std::string& arg) {
    private_mounts();
    size_t eq = arg.find('=');
    if (kind == 'T') {
        if (mount("none", arg.c_str(), "tmpfs", 0, "mode=0755") != 0) die("tmpfs");
    } else if (kind == 'B') {
        std::string dst = arg.substr(eq + 1);
        mkdirs(dst);
        if (mount(arg.substr(0, eq).c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) die("bind");
    } else {
        std::string target = arg.substr(0, eq), upper = arg.substr(eq + 1);
        std::string work = upper + ".work";
        mkdir(work.c_str(), 0755);
        std::string opts = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + work;
        if (mount("overlay", target.c_str(), "overlay", 0, opts.c_str()) != 0) die("overlay");
    }
}

// A loopback TCP connection stands in for the client's.
void connect_loopback() {
    int lsock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (bind(lsock, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0 || listen(lsock, 1) != 0 ||
        getsockname(lsock, reinterpret_cast<struct sockaddr*>(&sin), &len) != 0)
        die("listen");
    int client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0) die("connect");
    int conn = accept(lsock, nullptr, nullptr);
    if (conn < 0) die("accept");
    close(lsock);
    packet_set_connection(conn, conn);
}

void add_env(ServerSession* s, const char* assignment) {
    const char* eq = strchr(assignment, '=');
    if (eq == nullptr) return;
    s->env = static_cast<SessionEnv*>(xrealloc(s->env, s->env_count + 1, sizeof(SessionEnv)));
    s->env[s->env_count].name = xstrdup(std::string(assignment, eq).c_str());
    s->env[s->env_count].val = xstrdup(eq + 1);
    s->env_count++;
}

bool copy_out(int from, int to, std::string* seen) {
    char buf[8192];
    ssize_t n = read(from, buf, sizeof(buf));
    if (n <= 0) return false;
    seen->append(buf, static_cast<size_t>(n));
    for (ssize_t off = 0; off < n;) {
        ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
        if (w <= 0) return false;
        off += w;
    }
    return true;
}

bool copy_fd(int from, int to) {
    std::string ignored;
    return copy_out(from, to, &ignored);
}

// Relays until the program's output ends.
void relay(bool pty, const char* wait_for) {
    bool in_open = true, out_open = true, err_open = relay_err != -1;
    std::string seen;
    while (out_open || err_open) {
        bool input_due = in_open && (wait_for == nullptr || seen.find(wait_for) != std::string::npos);
        struct pollfd p[3] = {};
        p[0].fd = input_due ? STDIN_FILENO : -1;
        p[0].events = POLLIN;
        p[1].fd = out_open ? relay_out : -1;
        p[1].events = POLLIN;
        p[2].fd = err_open ? relay_err : -1;
        p[2].events = POLLIN;
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR) continue;
            die("poll");
        }
        if (p[0].revents != 0 && !copy_fd(STDIN_FILENO, relay_in)) {
            in_open = false;
            if (!pty) close(relay_in);
        }
        if (p[1].revents != 0 && !copy_out(relay_out, STDOUT_FILENO, &seen)) out_open = false;
        if (p[2].revents != 0 && !copy_out(relay_err, STDERR_FILENO, &seen)) err_open = false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* user = nullptr;
    const char* config = nullptr;
    const char* term = nullptr;
    const char* command = nullptr;
    const char* records = nullptr;
    const char* x11 = nullptr;
    const char* wait_for = nullptr;
    bool pty = false, pwchange = false;
    unsigned rows = 24, cols = 80;
    int kind = SUBSYS_KIND_NONE;
    std::vector<const char*> env;
    int ch;
    while ((ch = getopt(argc, argv, "u:f:pt:w:k:F:e:x:PDL:T:B:O:W:c:")) != -1) {
        switch (ch) {
            case 'u':
                user = optarg;
                break;
            case 'f':
                config = optarg;
                break;
            case 'p':
                pty = true;
                break;
            case 't':
                term = optarg;
                break;
            case 'w':
                sscanf(optarg, "%u,%u", &rows, &cols);
                break;
            case 'k':
                kind = atoi(optarg);
                break;
            case 'F':
                forced_command = xstrdup(optarg);
                break;
            case 'e':
                env.push_back(optarg);
                break;
            case 'x':
                x11 = optarg;
                break;
            case 'P':
                pwchange = true;
                break;
            case 'D':
                debug_flag = 1;
                break;
            case 'L':
                records = optarg;
                break;
            case 'T':
            case 'B':
            case 'O':
                mount_option(static_cast<char>(ch), optarg);
                break;
            case 'W':
                wait_for = optarg;
                break;
            case 'c':
                command = optarg;
                break;
            default:
                return 100;
        }
    }
    if (pty && records == nullptr) {
        fprintf(stderr, "session_child: a pty session needs -L\n");
        return 100;
    }
    struct passwd* found = user != nullptr ? getpwnam(user) : nullptr;
    if (found == nullptr) {
        fprintf(stderr, "session_child: no user\n");
        return 100;
    }
    struct passwd* pw = pwcopy(found);

    initialize_server_options(&options);
    if (config != nullptr) {
        load_server_config(config, &cfg);
        parse_server_config(&options, config, &cfg, nullptr);
    }
    fill_default_server_options(&options);
    use_privsep = 0;
    log_stderr = 1;
    log_init(__progname, options.log_level, options.syslog_facility, 1);
    if (records != nullptr) {
        std::string dir = records;
        loginrec_set_paths((dir + "/utmp").c_str(), (dir + "/wtmp").c_str(), (dir + "/lastlog").c_str());
    }
    connect_loopback();
    enable_compat20();

    AuthContext authctxt = {};
    authctxt.valid = 1;
    authctxt.authenticated = 1;
    authctxt.pw = pw;
    authctxt.force_pwchange = pwchange ? 1 : 0;
    authctxt.loginmsg = &loginmsg;
    the_authctxt = &authctxt;

    ServerSession s = {};
    s.used = 1;
    s.next_unused = -1;
    s.account = pw;
    s.auth_context = &authctxt;
    s.ptyfd = s.ttyfd = s.ptymaster = -1;
    ChannelRecord* chan = channel_new("session", VELK_CHANNEL_LARVAL, -1, -1, -1, 0, 32768, 0, "relay", 1);
    s.channel = chan->self;
    s.subsystem_kind = kind;
    for (const char* e : env) add_env(&s, e);
    if (term != nullptr && *term != '\0') s.term = xstrdup(term);
    if (x11 != nullptr) {
        const char* colon = strchr(x11, ':');
        if (colon == nullptr) return 100;
        s.x11_auth_proto = xstrdup(std::string(x11, colon).c_str());
        s.x11_auth_data = xstrdup(colon + 1);
        s.display = xstrdup("localhost:10.0");
        s.x11_auth_display = xstrdup("unix:10.0");
    }
    if (pty) {
        if (!pty_allocate(&s.ptyfd, &s.ttyfd, s.tty, sizeof(s.tty))) return 100;
        pty_setowner(pw, s.tty);
        pty_change_window_size(s.ptyfd, rows, cols, 0, 0);
    }

    fflush(nullptr);
    if (do_exec(&s, command) != 0) return 101;
    relay_in = chan->wfd;
    relay_out = chan->rfd;
    relay_err = chan->efd;
    for (int fd : {relay_in, relay_out, relay_err})
        if (fd != -1) unset_nonblock(fd);
    relay(pty, wait_for);

    int status;
    while (waitpid(s.pid, &status, 0) < 0)
        if (errno != EINTR) die("waitpid");
    if (pty) {
        // What the session layer does when the program is gone.
        record_logout(s.pid, s.tty, pw->pw_name);
        pty_release(s.tty);
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
