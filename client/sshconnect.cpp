/*
 * Takes the client from a host name to an authenticated connection: a TCP socket or a proxy's
 * pipes are handed to the packet layer, version lines are exchanged, then the key exchange and
 * user authentication of the agreed protocol run. velk_connect has to come before velk_login,
 * because the banner exchange uses the descriptors the packet layer was given. Host key checking,
 * entered through verify_host_key, consults DNS when configured and then the known hosts files.
 * The steps share globals: compat20, the version strings, and options, which some checks change
 * for the rest of the session. A failed TCP connect or a refused key is returned as -1, while a
 * failed banner exchange ends the process.
 */
#include "client/sshconnect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/kex_client.h"
#include "client/readconf.h"
#include "client/sshconnect1.h"
#include "client/sshconnect2.h"
#include "crypto/dns.h"
#include "crypto/fingerprint.h"
#include "protocol/compat.h"
#include "protocol/packet.h"
#include "protocol/roaming.h"
#include "support/atomicio.h"
#include "support/buffer.h"
#include "support/config.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/readpass.h"
#include "support/uidswap.h"
#include "support/xmalloc.h"

namespace velk {

// Stays 0 until a proxy is forked, which velk_kill_proxy_command takes as nothing to signal. The
// "-" form of proxy starts no process and leaves it untouched.
pid_t proxy_command_pid = 0;
// Both version strings are heap copies, replaced on a new exchange. They end up without their line
// terminator, the form in which the SSH-2 key exchange hashes them.
char* client_version_string = nullptr;
char* server_version_string = nullptr;
// Set by verify_host_key when DNS held a matching fingerprint that was not enough to accept the
// key by itself; ask_new_host reads it to word its question.
int matching_host_key_dns = 0;

namespace {

constexpr int PROTOCOL_MAJOR_1 = 1;
constexpr int PROTOCOL_MINOR_1 = 5;
constexpr int PROTOCOL_MAJOR_2 = 2;
constexpr int PROTOCOL_MINOR_2 = 0;
constexpr unsigned short SSH_DEFAULT_PORT = 22;
// Caps the bytes read over all lines of the banner exchange together, line ends not counted, so a
// server that keeps sending text cannot hold the client in the read loop for good.
constexpr unsigned int MAX_PRE_BANNER = 65536;
constexpr const char* CA_MARKER = "@cert-authority";
constexpr const char* AT_LINE = "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@";

// Raises the effective uid for the short stretch that needs it; priv_end puts it back to the real
// uid. Both preserve errno, since create_socket reports the error of rresvport_af after priv_end
// has run. A failed switch is fatal, because the process would otherwise go on under the wrong
// uid.
void priv_start() {
    int saved = errno;
    if (seteuid(original_effective_uid) == -1) fatal("PRIV_START: seteuid: %s", strerror(errno));
    errno = saved;
}

void priv_end() {
    int saved = errno;
    if (seteuid(original_real_uid) == -1) fatal("PRIV_END: seteuid: %s", strerror(errno));
    errno = saved;
}

// Supplies the length getnameinfo needs, as callers hold a bare sockaddr with no size beside it. A
// family other than IPv4 or IPv6 gets the size of the largest storage.
socklen_t sockaddr_len(const struct sockaddr* sa) {
    switch (sa->sa_family) {
        case AF_INET:
            return sizeof(struct sockaddr_in);
        case AF_INET6:
            return sizeof(struct sockaddr_in6);
        default:
            return sizeof(struct sockaddr_storage);
    }
}

// Waits until fd is ready for the events or the time runs out; rides over
// interrupted waits. The result of poll.
int wait_ready(int fd, short events, int timeout_ms) {
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = events;
    int rc;
    do {
        pfd.revents = 0;
        // A caught signal makes poll return -1 with EINTR; without the loop, connect_with_timeout
        // would take that for a failed connection and the banner exchange would end the process.
        rc = poll(&pfd, 1, timeout_ms);
    } while (rc == -1 && errno == EINTR);
    return rc;
}

// ---- host-key verification helpers ----

char* md5_hex(const KeyRecord* key) {
    // The string is on the heap and belongs to the caller, who releases it with xfree.
    return key_fingerprint(key, FP_MD5, FP_HEX);
}

// All files go into one list, the user's before the system's, so a later lookup weighs the entries
// of both together.
void load_lists(HostKeyList* list, const char* name, char** files1, uint32_t n1, char** files2, uint32_t n2) {
    for (uint32_t i = 0; i < n1; i++) load_hostkeys(list, name, files1[i]);
    for (uint32_t i = 0; i < n2; i++) load_hostkeys(list, name, files2[i]);
}

// The new-host question; 1 to go on.
int ask_new_host(HostKeyList* host_hostkeys, const KeyRecord* host_key, const char* host, const char* ip,
                 const char* type) {
    // The call also logs each key of another type that it finds, so the user sees those warnings
    // before the question is put.
    const char* msg1 = show_other_known_keys(host_hostkeys, host_key)
                           ? "\nbut keys of different type are already known for this host."
                           : ".";
    // Left empty when DNS checking is off, so the prompt says nothing about a lookup that was not
    // made.
    const char* msg2 = "";
    if (options.verifyhostkeydns)
        msg2 = matching_host_key_dns ? "Matching host key fingerprint found in DNS.\n"
                                     : "No matching host key fingerprint found in DNS.\n";
    char* fp = md5_hex(host_key);
    char* ra = key_fingerprint(host_key, FP_MD5, FP_RANDOMART);
    char msg[1024];
    snprintf(msg, sizeof(msg),
             "The authenticity of host '%.200s (%s)' can't be established%s\n"
             "%s key fingerprint is %s.%s%s\n%s"
             "Are you sure you want to continue connecting (yes/no)? ",
             host, ip, msg1, type, fp, options.visualhostkey ? "\n" : "", options.visualhostkey ? ra : "",
             msg2);
    xfree(ra);
    xfree(fp);
    return confirm_yes_no(msg);
}

// Records a newly accepted host (and its address when it is checked too).
void add_new_host(const KeyRecord* host_key, const char* host, const char* ip, HostKeyStatus ip_status,
                  const char* type, const char* user_hostfile) {
    int r;
    char* hostline = nullptr;
    const char* hostp = host;
    // The address is recorded only if it is being checked and has no entry yet. Host h at address
    // a then gives the single name field "h,a"; in the other cases the line carries the host name
    // alone.
    if (options.checkhostip && ip_status == HOST_NEW) {
        // Built whole: a cut line would record a different name.
        xasprintf(&hostline, "%s,%s", host, ip);
        hostp = hostline;
        // A hash covers one name, so the pair cannot share a hashed field and two entries are
        // written. The second is tried only if the first succeeded, and r is true only if both
        // did.
        if (options.hashknownhosts)
            r = add_host_to_hostfile(user_hostfile, host, host_key, 1) &&
                add_host_to_hostfile(user_hostfile, ip, host_key, 1);
        else
            r = add_host_to_hostfile(user_hostfile, hostline, host_key, 0);
    } else {
        r = add_host_to_hostfile(user_hostfile, host, host_key, options.hashknownhosts);
    }
    // A failed write is logged and no more: the key has been accepted by now, and the connection
    // goes on without a record of it.
    if (!r)
        logit("Failed to add the host to the list of known hosts (%.500s).", user_hostfile);
    else
        logit("Warning: Permanently added '%.200s' (%s) to the list of known hosts.", hostp, type);
    if (hostline != nullptr) xfree(hostline);
}

void warn_revoked(const char* type, const char* host) {
    error("%s", AT_LINE);
    error("@       WARNING: REVOKED HOST KEY DETECTED!               @");
    error("%s", AT_LINE);
    error("The %s host key for %s is marked as revoked.", type, host);
    error("This could mean that a stolen key is being used to");
    error("impersonate this host.");
}

void warn_dns_spoofing(const char* type, const char* host, const char* ip, HostKeyStatus ip_status,
                       const HostKeyEntry* ip_found) {
    // Completes the sentence printed below with what the address's own entry says about the key,
    // which tells a moved address from a key that changed in both places.
    const char* key_msg = ip_status == HOST_NEW  ? "is unknown"
                          : ip_status == HOST_OK ? "is unchanged"
                                                 : "has a different value";
    error("%s", AT_LINE);
    error("@       WARNING: POSSIBLE DNS SPOOFING DETECTED!          @");
    error("%s", AT_LINE);
    error("The %s host key for %s has changed,", type, host);
    error("and the key for the corresponding IP address %s", ip);
    error("%s. This could either mean that", key_msg);
    error("DNS SPOOFING is happening or the IP address for the host");
    error("and its host key have changed at the same time.");
    // A revoked address entry is not kept as the found entry.
    if (ip_status != HOST_NEW && ip_found != nullptr)
        error("Offending key for IP in %s:%lu", ip_found->file, static_cast<unsigned long>(ip_found->line));
}

// Turns off what a man in the middle could abuse after a changed key.
void restrict_after_changed_key() {
    // The switches are cleared in options itself, so later steps that read them find the features
    // off. The caller gets here only with strict checking at 0, the one mode that goes on after a
    // changed key.
    int cancelled = 0;
    if (options.passwordauthentication) {
        error("Password authentication is disabled to avoid man-in-the-middle attacks.");
        options.passwordauthentication = 0;
        cancelled = 1;
    }
    // Challenge/response is cleared here as well, so the next block stays silent: with both
    // options set, only the keyboard-interactive message is printed.
    if (options.kbdinteractiveauthentication) {
        error("Keyboard-interactive authentication is disabled to avoid man-in-the-middle attacks.");
        options.kbdinteractiveauthentication = 0;
        options.challengeresponseauthentication = 0;
        cancelled = 1;
    }
    if (options.challengeresponseauthentication) {
        error("Challenge/response authentication is disabled to avoid man-in-the-middle attacks.");
        options.challengeresponseauthentication = 0;
        cancelled = 1;
    }
    if (options.forwardagent) {
        error("Agent forwarding is disabled to avoid man-in-the-middle attacks.");
        options.forwardagent = 0;
        cancelled = 1;
    }
    if (options.forwardx11) {
        error("X11 forwarding is disabled to avoid man-in-the-middle attacks.");
        options.forwardx11 = 0;
        cancelled = 1;
    }
    if (options.num_localforward > 0 || options.num_remoteforward > 0) {
        error("Port forwarding is disabled to avoid man-in-the-middle attacks.");
        // Zeroing the counts is enough to disable the forwardings, as the counts say how many
        // entries are in use.
        options.num_localforward = options.num_remoteforward = 0;
        cancelled = 1;
    }
    if (options.tunnel) {
        error("Tunnel forwarding is disabled to avoid man-in-the-middle attacks.");
        options.tunnel = 0;
        cancelled = 1;
    }
    if (options.exitonforwardfailure && cancelled)
        fatal("Error: forwarding disabled due to host key check failure");
}

// The host key was accepted but the address's entry holds another key; 0 to go on.
int check_ip_differs(const char* type, const char* host, const char* ip, HostKeyStatus host_status,
                     const HostKeyEntry* host_found, const HostKeyEntry* ip_found) {
    char msg[1024];
    snprintf(msg, sizeof(msg),
             "Warning: the %s host key for '%.200s' differs from the key for the IP address '%.128s'\n"
             "Offending key for IP in %s:%lu",
             type, host, ip, ip_found->file, static_cast<unsigned long>(ip_found->line));
    // host_found describes a matching entry only for HOST_OK. A newly added host has none, so the
    // extra line is left out for it.
    if (host_status == HOST_OK) {
        // Appends at the present end of the text. snprintf terminates even a cut message, so len
        // is at most 1023 and the space passed on is at least 1.
        size_t len = strlen(msg);
        snprintf(msg + len, sizeof(msg) - len, "\nMatching host key in %s:%lu", host_found->file,
                 static_cast<unsigned long>(host_found->line));
    }
    // Mode 1 refuses, mode 2 lets the user decide, and any other value logs the mismatch and goes
    // on.
    if (options.stricthostkeychecking == 1) {
        logit("%s", msg);
        error("Exiting, you have requested strict checking.");
        return -1;
    }
    if (options.stricthostkeychecking == 2) {
        size_t len = strlen(msg);
        snprintf(msg + len, sizeof(msg) - len, "\nAre you sure you want to continue connecting (yes/no)? ");
        return confirm_yes_no(msg) ? 0 : -1;
    }
    logit("%s", msg);
    return 0;
}

}  // namespace

// ---- connection ----

int create_socket(int privileged, const struct addrinfo* ai) {
    // Returns an open, unconnected socket, or -1 after logging the reason. Binding a reserved port
    // needs privilege, so the effective uid is raised around that one call and lowered before the
    // result is looked at.
    if (privileged) {
        // IPPORT_RESERVED is 1024, so the starting value is 1023. The call writes the port it
        // obtained back into p, which the debug line then prints.
        int p = IPPORT_RESERVED - 1;
        priv_start();
        int sock = rresvport_af(&p, ai->ai_family);
        priv_end();
        if (sock < 0) {
            error("rresvport: af=%d %.100s", ai->ai_family, strerror(errno));
            return -1;
        }
        debug("Allocated local port %d.", p);
        return sock;
    }
    int sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (sock < 0) {
        error("socket: %.100s", strerror(errno));
        return -1;
    }
    // Close-on-exec keeps programs started later from inheriting the connection.
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    if (options.bindaddress == nullptr) return sock;

    // The hints repeat the family and type of ai so that the bind address resolves to something
    // this socket can use. No service is given, which leaves port 0 and lets the kernel choose the
    // local port.
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = ai->ai_family;
    hints.ai_socktype = ai->ai_socktype;
    hints.ai_protocol = ai->ai_protocol;
    hints.ai_flags = AI_PASSIVE;
    int gaierr = getaddrinfo(options.bindaddress, nullptr, &hints, &res);
    if (gaierr != 0) {
        error("getaddrinfo: %s: %s", options.bindaddress, velk_gai_strerror(gaierr));
        close(sock);
        return -1;
    }
    if (bind(sock, res->ai_addr, res->ai_addrlen) < 0) {
        error("bind: %s: %s", options.bindaddress, strerror(errno));
        close(sock);
        freeaddrinfo(res);
        return -1;
    }
    freeaddrinfo(res);
    return sock;
}

// Bounds a connect by making the socket non-blocking and waiting for it to become writable. On
// success it returns 0 with the socket blocking again; on failure -1 with errno set, and the
// socket may still be non-blocking, which is why velk_connect closes it and opens another. A limit
// of zero or less means an ordinary blocking connect.
int connect_with_timeout(int sockfd, const struct sockaddr* serv_addr, socklen_t addrlen, int* timeoutp) {
    struct timeval start;
    gettimeofday(&start, nullptr);
    if (*timeoutp <= 0) return connect(sockfd, serv_addr, addrlen);

    set_nonblock(sockfd);
    int rc = connect(sockfd, serv_addr, addrlen);
    if (rc == 0) {
        unset_nonblock(sockfd);
        return 0;
    }
    // EINPROGRESS means the attempt is under way and worth waiting for; another error is final.
    if (errno != EINPROGRESS) return -1;

    int result = -1;
    rc = wait_ready(sockfd, POLLOUT, *timeoutp);
    // poll sets no errno when time runs out, so one is supplied for the message the caller prints.
    if (rc == 0) {
        errno = ETIMEDOUT;
    } else if (rc == -1) {
        debug("select: %s", strerror(errno));
    } else if (rc == 1) {
        int optval = 0;
        socklen_t optlen = sizeof(optval);
        // A socket turns writable when the attempt fails as well as when it succeeds. SO_ERROR
        // tells the two apart: 0 is success, and another value, such as ECONNREFUSED, becomes
        // errno.
        if (getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &optval, &optlen) == -1) {
            debug("getsockopt: %s", strerror(errno));
        } else if (optval != 0) {
            errno = optval;
        } else {
            result = 0;
            unset_nonblock(sockfd);
        }
    } else {
        fatal("Bogus return (%d) from select()", rc);
    }
    if (result == 0 && *timeoutp > 0) {
        // Charges the time used to the caller's budget: with 10000 ms allowed and 3000 spent, 7000
        // is left. A budget used up counts as a timeout, since a remainder of 0 handed on would be
        // read as no limit.
        ms_subtract_diff(&start, timeoutp);
        if (*timeoutp <= 0) {
            errno = ETIMEDOUT;
            result = -1;
        }
    }
    return result;
}

int connect_via_proxy(const char* host, unsigned short port, const char* proxy_command) {
    // With "-" the process's own standard input and output already lead to the server, so there is
    // nothing to start.
    if (strcmp(proxy_command, "-") == 0) {
        packet_set_connection(STDIN_FILENO, STDOUT_FILENO);
        packet_set_timeout(options.serveraliveinterval, options.serveralivecountmax);
        return 0;
    }
    const char* shell = getenv("SHELL");
    if (shell == nullptr || *shell == '\0') shell = "/bin/sh";

    char strport[NI_MAXSERV];
    snprintf(strport, sizeof(strport), "%hu", port);
    char* tmp;
    // The exec prefix has the shell replace itself with the command, so the pid kept below is that
    // of the command and the later SIGHUP reaches it.
    xasprintf(&tmp, "exec %s", proxy_command);
    char* command_string = percent_expand(tmp, "h", host, "p", strport, "r", options.user, nullptr);
    xfree(tmp);

    // pin carries data from the client to the proxy and pout carries it back. Each side closes the
    // ends it does not use; if the parent kept pout[1] open, it would not see end of file when the
    // proxy exits.
    int pin[2], pout[2];
    if (pipe(pin) < 0 || pipe(pout) < 0)
        fatal("Could not create pipes to communicate with the proxy: %.100s", strerror(errno));
    debug("Executing proxy command: %.500s", command_string);

    pid_t pid = fork();
    if (pid == 0) {
        // The proxy command comes from the user's configuration, so the child gives up the extra
        // privilege for good before running it.
        permanently_drop_suid(original_real_uid);
        close(pin[1]);
        // If the client was started with standard input closed, pipe can hand out descriptor 0
        // itself. It is then already in place, and closing it would take away the proxy's input.
        if (pin[0] != 0) {
            if (dup2(pin[0], 0) < 0) perror("dup2 stdin");
            close(pin[0]);
        }
        close(pout[0]);
        if (dup2(pout[1], 1) < 0) perror("dup2 stdout");
        close(pout[1]);
        // An ignored signal stays ignored across exec, so the default is restored and the command
        // can end normally when its reader goes away.
        signal(SIGPIPE, SIG_DFL);
        char* argv[] = {const_cast<char*>(shell), const_cast<char*>("-c"), command_string, nullptr};
        execv(shell, argv);
        // Reached only if execv failed; the child must exit here rather than carry on as a second
        // client.
        perror(shell);
        exit(1);
    }
    if (pid < 0) fatal("fork failed: %.100s", strerror(errno));
    proxy_command_pid = pid;
    close(pin[0]);
    close(pout[1]);
    xfree(command_string);

    packet_set_connection(pout[0], pin[1]);
    packet_set_timeout(options.serveraliveinterval, options.serveralivecountmax);
    return 0;
}

void velk_kill_proxy_command() {
    // kill gives special meaning to 0 (the caller's process group) and to -1 (every process it may
    // signal), and 1 is init, so only larger pids are signalled.
    if (proxy_command_pid > 1) kill(proxy_command_pid, SIGHUP);
}

int velk_connect(const char* host, struct sockaddr_storage* hostaddr, unsigned short port, int family,
                 int connection_attempts, int* timeout_ms, int want_keepalive, int needpriv,
                 const char* proxy_command) {
    debug2("velk_connect: needpriv %d", needpriv);
    // The proxy does its own name resolution, so on this path hostaddr is not filled in and the
    // attempts, timeout and privilege arguments have no effect.
    if (proxy_command != nullptr) return connect_via_proxy(host, port, proxy_command);

    char strport[NI_MAXSERV];
    snprintf(strport, sizeof(strport), "%u", static_cast<unsigned int>(port));
    struct addrinfo hints, *aitop = nullptr;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    int gaierr = getaddrinfo(host, strport, &hints, &aitop);
    if (gaierr != 0)
        fatal("%s: Could not resolve hostname %.100s: %s", program_invocation_short_name, host,
              velk_gai_strerror(gaierr));

    int sock = -1;
    int last_errno = errno;
    // Each round walks all resolved addresses and stops at the first that connects, with a
    // second's pause between rounds. A sock of -1 is the mark for nothing connected yet, so it is
    // reset after every failed attempt.
    for (int attempt = 0; attempt < connection_attempts && sock == -1; attempt++) {
        if (attempt > 0) {
            sleep(1);
            debug("Trying again...");
        }
        for (struct addrinfo* ai = aitop; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
            char ntop[NI_MAXHOST], strport2[NI_MAXSERV];
            // Numeric output avoids a reverse lookup just to print the address.
            if (getnameinfo(ai->ai_addr, ai->ai_addrlen, ntop, sizeof(ntop), strport2, sizeof(strport2),
                            NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
                error("velk_connect: getnameinfo failed");
                continue;
            }
            debug("Connecting to %.200s [%.100s] port %s.", host, ntop, strport2);
            sock = create_socket(needpriv, ai);
            if (sock < 0) {
                last_errno = errno;
                continue;
            }
            if (connect_with_timeout(sock, ai->ai_addr, ai->ai_addrlen, timeout_ms) >= 0) {
                // Records the address actually reached, which may not be the first one resolved.
                // Only IPv4 and IPv6 get past the filter above, and both fit in sockaddr_storage.
                memcpy(hostaddr, ai->ai_addr, ai->ai_addrlen);
                break;
            }
            // Kept at once, because the logging and close that follow may overwrite errno before
            // the final message is printed.
            last_errno = errno;
            debug("connect to address %s port %s: %s", ntop, strport2, strerror(errno));
            close(sock);
            sock = -1;
        }
    }
    freeaddrinfo(aitop);
    if (sock == -1) {
        error("velk: connect to host %s port %s: %s", host, strport, strerror(last_errno));
        return -1;
    }
    debug("Connection established.");

    int on = 1;
    if (want_keepalive && setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) < 0)
        error("setsockopt SO_KEEPALIVE: %.100s", strerror(errno));
    // From the start: the small writes of the login would otherwise wait for
    // the peer's delayed acknowledgement.
    set_nodelay(sock);
    packet_set_connection(sock, sock);
    packet_set_timeout(options.serveraliveinterval, options.serveralivecountmax);
    return 0;
}

// ---- identification and login ----

void send_identification(int fd, int minor1) {
    char buf[256];
    // Protocol 2 ends its line with CR LF and protocol 1 with LF alone. minor1 matters only for
    // protocol 1, where it is 5, or 3 towards an older server.
    if (compat20)
        snprintf(buf, sizeof(buf), "SSH-%d.%d-%.100s\r\n", PROTOCOL_MAJOR_2, PROTOCOL_MINOR_2, VELK_VERSION);
    else
        snprintf(buf, sizeof(buf), "SSH-%d.%d-%.100s\n", PROTOCOL_MAJOR_1, minor1, VELK_VERSION);
    size_t len = strlen(buf);
    if (roaming_atomicio(vwrite, fd, buf, len) != len) fatal("write: %.100s", strerror(errno));
    if (client_version_string != nullptr) xfree(client_version_string);
    client_version_string = xstrdup(buf);
    chop(client_version_string);
    debug("Local version string %.100s", client_version_string);
}

// Reads lines until one begins with "SSH-", picks the protocol from it, and sends the client's own
// line before or after. timeout_ms covers the whole exchange, not each byte; zero or less on entry
// means waiting without limit.
void velk_exchange_identification(int timeout_ms) {
    int connection_in = packet_get_connection_in();
    int connection_out = packet_get_connection_out();
    int minor1 = PROTOCOL_MINOR_1;
    bool sent = false;

    // When protocol 2 is the only one allowed, the answer does not depend on the server's line and
    // is sent at once. In other cases it waits until the server's version is known.
    if (options.protocol == VELK_PROTO_2) {
        enable_compat20();
        send_identification(connection_out, minor1);
        sent = true;
    }

    char buf[256];
    unsigned int n = 0;
    for (;;) {
        memset(buf, 0, sizeof(buf));
        // One byte is read at a time so that nothing past the newline is consumed; what follows
        // belongs to the packet layer. A line longer than 255 bytes is simply handled in pieces.
        for (size_t i = 0; i < sizeof(buf) - 1; i++) {
            if (timeout_ms > 0) {
                struct timeval start;
                gettimeofday(&start, nullptr);
                int rc = wait_ready(connection_in, POLLIN | POLLPRI, timeout_ms);
                // Every wait draws on the same budget. The test for zero or less matters even when
                // a byte has arrived: a budget that just ran out would otherwise switch the limit
                // off for the next byte.
                ms_subtract_diff(&start, &timeout_ms);
                if (rc == 0 || timeout_ms <= 0) fatal("Connection timed out during banner exchange");
                if (rc == -1) fatal("velk_exchange_identification: select: %s", strerror(errno));
            }
            size_t len = roaming_atomicio(read, connection_in, &buf[i], 1);
            if (len != 1 && errno == EPIPE)
                fatal("velk_exchange_identification: Connection closed by remote host");
            if (len != 1) fatal("velk_exchange_identification: read: %.100s", strerror(errno));
            // A CR is stored as a newline and reading goes on to the LF, so "SSH-2.0-abc" with CR
            // LF is kept with two newlines. The parse below stops at the first.
            if (buf[i] == '\r') {
                buf[i] = '\n';
                continue;
            }
            if (buf[i] == '\n') break;
            if (++n > MAX_PRE_BANNER) fatal("velk_exchange_identification: No banner received");
        }
        buf[sizeof(buf) - 1] = '\0';
        if (strncmp(buf, "SSH-", 4) == 0) break;
        // Servers may send other text lines before the version line; these go to the debug log and
        // are dropped.
        debug("velk_exchange_identification: %s", buf);
    }
    if (server_version_string != nullptr) xfree(server_version_string);
    server_version_string = xstrdup(buf);

    int remote_major, remote_minor;
    char remote_version[256];
    // All three fields must be present. "SSH-2.0-abc" gives 2, 0 and "abc", while "SSH-2.0-" with
    // nothing after it converts only two and is refused. The width of 255 leaves room for the
    // terminator.
    if (sscanf(server_version_string, "SSH-%d.%d-%255[^\n]\n", &remote_major, &remote_minor,
               remote_version) != 3)
        fatal("Bad remote protocol version identification: '%.100s'", buf);
    debug("Remote protocol version %d.%d, remote software version %.100s", remote_major, remote_minor,
          remote_version);
    compat_datafellows(remote_version);

    bool mismatch = false;
    switch (remote_major) {
        case 1:
            // A server announcing 1.99 speaks both protocols. Protocol 2 is taken if it is enabled
            // and protocol 1 is not preferred; otherwise the case goes on as protocol 1.
            if (remote_minor == 99 && (options.protocol & VELK_PROTO_2) &&
                !(options.protocol & VELK_PROTO_1_PREFERRED)) {
                enable_compat20();
                break;
            }
            if (!(options.protocol & VELK_PROTO_1)) {
                mismatch = true;
                break;
            }
            // Minor versions below 3 are refused. 3 and 4 get the 1.3 compatibility mode, an
            // answer of 1.3 and no agent forwarding; 5 and up are answered with 1.5.
            if (remote_minor < 3) {
                fatal("Remote machine has too old VELK software version.");
            } else if (remote_minor == 3 || remote_minor == 4) {
                enable_compat13();
                minor1 = 3;
                if (options.forwardagent) {
                    logit("Agent forwarding disabled for protocol 1.3");
                    options.forwardagent = 0;
                }
            }
            break;
        case 2:
            if (options.protocol & VELK_PROTO_2) {
                enable_compat20();
                break;
            }
            mismatch = true;
            break;
        default:
            mismatch = true;
            break;
    }
    if (mismatch)
        fatal("Protocol major versions differ: %d vs. %d",
              (options.protocol & VELK_PROTO_2) ? PROTOCOL_MAJOR_2 : PROTOCOL_MAJOR_1, remote_major);
    // The late answer: by now compat20 and minor1 reflect the server's version, and
    // send_identification builds the line from them.
    if (!sent) send_identification(connection_out, minor1);
    chop(server_version_string);
}

void velk_login(HostbasedKeys* sensitive, const char* orighost, struct sockaddr* hostaddr,
                unsigned short port, struct passwd* pw, int timeout_ms) {
    char* local_user = xstrdup(pw->pw_name);
    const char* server_user = options.user != nullptr ? options.user : local_user;
    char* lhost = xstrdup(orighost);
    // Lower-cases a private copy, so a host typed as "Alpha" reaches the key exchange and
    // authentication as "alpha".
    for (char* cp = lhost; *cp != '\0'; cp++)
        if (isupper(static_cast<unsigned char>(*cp)))
            *cp = static_cast<char>(tolower(static_cast<unsigned char>(*cp)));

    // Has to run first, since it sets compat20, on which the choice below depends. In both
    // branches the key exchange precedes authentication, so credentials travel over an encrypted
    // connection.
    velk_exchange_identification(timeout_ms);
    packet_set_nonblocking();
    if (compat20) {
        velk_kex2(lhost, hostaddr, port);
        velk_userauth2(local_user, server_user, lhost, sensitive);
    } else {
        velk_kex(lhost, hostaddr);
        velk_userauth1(local_user, server_user, lhost, sensitive);
    }
    xfree(local_user);
    xfree(lhost);
}

void velk_put_password(const char* password) {
    // Peers with this flag get the password as it is, because they cannot cope with the padded
    // form.
    if (datafellows & VELK_BUG_PLAIN_PASSWORD) {
        packet_put_cstring(password);
        return;
    }
    // Rounds up to a multiple of 32 with at least one zero byte after the text, hiding the exact
    // length: 8 characters become 32 bytes, 31 also 32, and 32 become 64.
    size_t size = (strlen(password) / 32 + 1) * 32;
    char* padded = static_cast<char*>(xcalloc(1, size));
    memcpy(padded, password, strlen(password));
    packet_put_string(padded, static_cast<uint32_t>(size));
    // The copy is wiped before it is released; explicit_bzero is used because a plain memset ahead
    // of a free may be optimized away.
    explicit_bzero(padded, size);
    xfree(padded);
}

// ---- host-key verification ----

int address_is_loopback(const struct sockaddr* hostaddr) {
    if (hostaddr == nullptr) return 0;
    switch (hostaddr->sa_family) {
        case AF_INET: {
            const auto* sin = reinterpret_cast<const struct sockaddr_in*>(hostaddr);
            // Compares the first byte of the address with 127, so the whole loopback network
            // counts and not just its usual address.
            return (ntohl(sin->sin_addr.s_addr) >> 24) == IN_LOOPBACKNET;
        }
        case AF_INET6: {
            const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(hostaddr);
            return IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr) ? 1 : 0;
        }
        default:
            return 0;
    }
}

void get_hostfile_hostname_ipaddr(const char* hostname, struct sockaddr* hostaddr, unsigned short port,
                                  char** hostfile_hostname, char** hostfile_ipaddr) {
    // Either output may be null when the caller does not want it; the strings produced are heap
    // copies the caller frees. Behind a proxy the peer's address is unknown, so a text that cannot
    // be a real host name stands in for it.
    if (hostfile_ipaddr != nullptr) {
        if (options.proxycommand == nullptr) {
            char ntop[NI_MAXHOST];
            if (hostaddr == nullptr || getnameinfo(hostaddr, sockaddr_len(hostaddr), ntop, sizeof(ntop),
                                                   nullptr, 0, NI_NUMERICHOST) != 0)
                fatal("check_host_key: getnameinfo failed");
            *hostfile_ipaddr = put_host_port(ntop, port);
        } else {
            *hostfile_ipaddr = xstrdup("<no hostip for proxy command>");
        }
    }
    if (hostfile_hostname != nullptr) {
        // An alias is used exactly as written, with no port added, which is why
        // check_server_host_key skips its lookup without port when one is set.
        if (options.hostkeyalias != nullptr) {
            *hostfile_hostname = xstrdup(options.hostkeyalias);
            debug("using hostkeyalias: %s", *hostfile_hostname);
        } else {
            *hostfile_hostname = put_host_port(hostname, port);
        }
    }
}

int host_certificate_ok(const char* host, const KeyRecord* host_key) {
    const char* reason = nullptr;
    if (key_cert_check_authority(host_key, 1, 0, host, &reason) != 0) {
        error("%s", reason);
        return 0;
    }
    // No critical option is supported for host certificates, so a certificate carrying even one is
    // refused rather than accepted with the option ignored.
    if (buffer_len(&host_key->cert->critical) != 0) {
        error("Certificate for %s contains unsupported critical options(s)", host);
        return 0;
    }
    return 1;
}

int show_other_known_keys(HostKeyList* hostkeys, const KeyRecord* key) {
    // The -1 closes the table. The key's own type is skipped, as the caller wants to hear about
    // other types only; 1 is returned if at least one was found.
    static constexpr int types[] = {KEY_RSA1, KEY_RSA, KEY_DSA, KEY_ECDSA, -1};
    int ret = 0;
    for (const int* t = types; *t != -1; t++) {
        if (*t == key->type) continue;
        const HostKeyEntry* found = nullptr;
        if (!lookup_key_in_hostkeys_by_type(hostkeys, *t, &found)) continue;
        char* fp = md5_hex(found->key);
        char* ra = key_fingerprint(found->key, FP_MD5, FP_RANDOMART);
        logit("WARNING: %s key found for host %s\nin %s:%lu\n%s key fingerprint %s.", key_type(found->key),
              found->host, found->file, static_cast<unsigned long>(found->line), key_type(found->key), fp);
        if (options.visualhostkey) logit("%s", ra);
        xfree(ra);
        xfree(fp);
        ret = 1;
    }
    return ret;
}

void warn_host_key_changed(const KeyRecord* host_key) {
    char* fp = md5_hex(host_key);
    error("%s", AT_LINE);
    error("@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @");
    error("%s", AT_LINE);
    error("IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!");
    error("Someone could be eavesdropping on you right now (man-in-the-middle attack)!");
    error("It is also possible that a host key has just been changed.");
    error("The fingerprint for the %s key sent by the remote host is\n%s.", key_type(host_key), fp);
    error("Please contact your system administrator.");
    xfree(fp);
}

int confirm_yes_no(const char* prompt) {
    // Nobody can answer in batch mode, so the reply counts as no.
    if (options.batchmode) return 0;
    const char* again = "Please type 'yes' or 'no': ";
    for (const char* msg = prompt;; msg = again) {
        char* p = read_passphrase(msg, RP_ECHO);
        int ret = -1;
        // Only the start of the reply is compared, ignoring case: "YES" and "yes please" give 1,
        // "nope" gives 0, and so does an empty or failed read. Anything else, such as "y", brings
        // the question back.
        if (p == nullptr || p[0] == '\0' || p[0] == '\n' || strncasecmp(p, "no", 2) == 0) ret = 0;
        if (p != nullptr && strncasecmp(p, "yes", 3) == 0) ret = 1;
        if (p != nullptr) xfree(p);
        if (ret != -1) return ret;
    }
}

int check_server_host_key(const char* hostname, struct sockaddr* hostaddr, unsigned short port,
                          KeyRecord* host_key, int readonly, char** user_hostfiles,
                          uint32_t num_user_hostfiles, char** system_hostfiles,
                          uint32_t num_system_hostfiles) {
    const int local = address_is_loopback(hostaddr);
    // Many machines can share the loopback name with different keys, so this option skips the
    // check there. An alias names one particular host, and then the check is made after all.
    if (options.nohostauthenticationforlocalhost == 1 && local && options.hostkeyalias == nullptr) {
        debug("Forcing accepting of host key for loopback/localhost.");
        return 0;
    }

    char *host = nullptr, *ip = nullptr;
    get_hostfile_hostname_ipaddr(hostname, hostaddr, port, &host, &ip);
    // The address check is pointless for loopback or when the user typed the address itself, and
    // impossible behind a proxy, where ip holds only a placeholder that must not be recorded. The
    // change to options lasts beyond this call.
    if (options.checkhostip && (local || strcmp(hostname, ip) == 0 || options.proxycommand != nullptr))
        options.checkhostip = 0;

    HostKeyList* host_hostkeys = init_hostkeys();
    load_lists(host_hostkeys, host, user_hostfiles, num_user_hostfiles, system_hostfiles,
               num_system_hostfiles);
    HostKeyList* ip_hostkeys = nullptr;
    // A certificate is judged by the authority listed for the host name, so no address list is
    // built for it. The retry with its plain key then finds the list null and reuses host_status
    // for the address.
    if (!key_is_cert(host_key) && options.checkhostip) {
        ip_hostkeys = init_hostkeys();
        load_lists(ip_hostkeys, ip, user_hostfiles, num_user_hostfiles, system_hostfiles,
                   num_system_hostfiles);
    }

    KeyRecord* raw_key = nullptr;
    int want_cert;
    HostKeyStatus host_status, ip_status;
    const HostKeyEntry *host_found = nullptr, *ip_found = nullptr;
    int result = -1;
retry:
    // Worked out anew on each pass: first for the key as received, then, after a failed
    // certificate, for the plain key inside it. On that second pass want_cert is 0, so the code at
    // fail cannot jump back again.
    want_cert = key_is_cert(host_key);
    const char* type = key_type(host_key);
    bool host_ip_differ = false;
    host_status = check_key_in_hostkeys(host_hostkeys, host_key, &host_found);
    if (!want_cert && ip_hostkeys != nullptr) {
        ip_status = check_key_in_hostkeys(ip_hostkeys, host_key, &ip_found);
        // True when the name's entry says the key changed but the address's entry disagrees: it is
        // new, matches, or holds yet another key. If both hold the same old key, the host was
        // probably just rekeyed, and no spoofing warning is given.
        if (host_status == HOST_CHANGED &&
            (ip_status != HOST_CHANGED ||
             (ip_found != nullptr && !key_equal(ip_found->key, host_found->key))))
            host_ip_differ = true;
    } else {
        ip_status = host_status;
    }

    // A key revoked under the address is as stolen as one revoked under the name.
    if (ip_status == HOST_REVOKED && host_status != HOST_REVOKED) host_status = HOST_REVOKED;

    switch (host_status) {
        case HOST_OK:
            debug("Host '%.200s' is known and matches the %s host %s.", host, type,
                  want_cert ? "certificate" : "key");
            debug("Found %s in %s:%lu", want_cert ? "CA key" : "key", host_found->file,
                  static_cast<unsigned long>(host_found->line));
            // A known authority is not enough: the certificate must also be valid for this host.
            // If it is not, fail retries with the plain key.
            if (want_cert && !host_certificate_ok(hostname, host_key)) goto fail;
            // The name is known but the address is not. The address is recorded under the same
            // key, unless the lookup is read-only or the key is a certificate, which are only
            // reported.
            if (options.checkhostip && ip_status == HOST_NEW) {
                if (readonly || want_cert)
                    logit("%s host key for IP address '%.128s' not in list of known hosts.", type, ip);
                else if (!add_host_to_hostfile(user_hostfiles[0], ip, host_key, options.hashknownhosts))
                    logit(
                        "Failed to add the %s host key for IP address '%.128s' to the list of known hosts "
                        "(%.30s).",
                        type, ip, user_hostfiles[0]);
                else
                    logit(
                        "Warning: Permanently added the %s host key for IP address '%.128s' to the list of "
                        "known "
                        "hosts.",
                        type, ip);
            } else if (options.visualhostkey) {
                char* fp = md5_hex(host_key);
                char* ra = key_fingerprint(host_key, FP_MD5, FP_RANDOMART);
                logit("Host key fingerprint is %s\n%s\n", fp, ra);
                xfree(ra);
                xfree(fp);
            }
            break;
        case HOST_NEW:
            // Looks again under the bare name, so a key stored without a port also serves a server
            // on another port. The nested call passes port 0, which stops it from repeating this
            // step, and is read-only and quiet so that it neither asks nor records.
            if (options.hostkeyalias == nullptr && port != 0 && port != SSH_DEFAULT_PORT) {
                debug("checking without port identifier");
                if (check_server_host_key(hostname, hostaddr, 0, host_key, HOSTKEY_CHECK_ROQUIET,
                                          user_hostfiles, num_user_hostfiles, system_hostfiles,
                                          num_system_hostfiles) == 0) {
                    debug("found matching key w/out port");
                    break;
                }
            }
            // A read-only lookup may not add entries, and an unknown certificate goes to fail for
            // its plain key to be tried.
            if (readonly || want_cert) goto fail;
            if (options.stricthostkeychecking == 1) {
                error("No %s host key is known for %.200s and you have requested strict checking.", type,
                      host);
                goto fail;
            }
            // Mode 2 records the key only after a yes; mode 0 records it without asking.
            if (options.stricthostkeychecking == 2 && !ask_new_host(host_hostkeys, host_key, host, ip, type))
                goto fail;
            add_new_host(host_key, host, ip, ip_status, type, user_hostfiles[0]);
            break;
        case HOST_REVOKED:
            // A revoked key is known to be stolen: refused whatever the checking mode.
            warn_revoked(type, host);
            if (options.stricthostkeychecking)
                error("%s host key for %.200s was revoked and you have requested strict checking.", type,
                      host);
            else
                error("%s host key for %.200s was revoked and is refused.", type, host);
            goto fail;
        case HOST_CHANGED:
            // The host has an authority listed, but not the one that signed this certificate. That
            // alone is no sign of a changed key, so the plain key is tried before any warning is
            // printed.
            if (want_cert) {
                debug("Host certificate authority does not match %s in %s:%lu", CA_MARKER, host_found->file,
                      static_cast<unsigned long>(host_found->line));
                goto fail;
            }
            // The nested lookup without port must not print warnings, since the caller can still
            // treat the host as new.
            if (readonly == HOSTKEY_CHECK_ROQUIET) goto fail;
            if (options.checkhostip && host_ip_differ) warn_dns_spoofing(type, host, ip, ip_status, ip_found);
            warn_host_key_changed(host_key);
            error("Add correct host key in %.100s to get rid of this message.", user_hostfiles[0]);
            error("Offending %s key in %s:%lu", key_type(host_found->key), host_found->file,
                  static_cast<unsigned long>(host_found->line));
            // Both 1 and 2 refuse here: a changed key is never put to the user as a question. With
            // 0 the connection goes on, restricted.
            if (options.stricthostkeychecking) {
                error("%s host key for %.200s has changed and you have requested strict checking.", type,
                      host);
                goto fail;
            }
            restrict_after_changed_key();
            break;
        default:
            fatal("internal error");
    }

    // Catches an address whose stored key differs although the name was accepted. It is skipped
    // when the name's key changed as well, because the warnings for that have already been
    // printed.
    if (options.checkhostip && host_status != HOST_CHANGED && ip_status == HOST_CHANGED &&
        check_ip_differs(type, host, ip, host_status, host_found, ip_found) != 0)
        goto fail;
    result = 0;
    goto done;

fail:
    // A revoked key is left out, so the refusal is final and the plain key gets no second chance.
    if (want_cert && host_status != HOST_REVOKED) {
        // No usable authority: the certificate's key may still be known plainly.
        debug("No matching CA found. Retry with plain key");
        // The certificate is stripped from a copy, leaving the caller's key as it was; raw_key
        // owns that copy until done frees it.
        raw_key = key_from_private(host_key);
        if (key_drop_cert(raw_key) != 0) fatal("Couldn't drop certificate");
        host_key = raw_key;
        goto retry;
    }
done:
    // Both outcomes pass through here to free the lists and strings. result is still -1 unless the
    // accepting path set it to 0.
    if (raw_key != nullptr) key_free(raw_key);
    xfree(ip);
    xfree(host);
    if (ip_hostkeys != nullptr) free_hostkeys(ip_hostkeys);
    free_hostkeys(host_hostkeys);
    return result;
}

int verify_host_key(char* host, struct sockaddr* hostaddr, KeyRecord* host_key) {
    char* fp = md5_hex(host_key);
    debug("Server host key: %s %s", key_type(host_key), fp);
    xfree(fp);

    int flags = 0;
    // DNS is asked only about plain keys, and a failed or empty lookup just falls through to the
    // known hosts files.
    if (!key_is_cert(host_key) && options.verifyhostkeydns &&
        verify_host_key_dns(host, hostaddr, host_key, &flags) == 0 && (flags & DNS_VERIFY_FOUND)) {
        // Acceptance on DNS alone takes the setting 1, a matching fingerprint and an answer marked
        // secure. Otherwise a match only helps the user decide, through matching_host_key_dns.
        if (options.verifyhostkeydns == 1 && (flags & DNS_VERIFY_MATCH) && (flags & DNS_VERIFY_SECURE))
            return 0;
        if (flags & DNS_VERIFY_MATCH) {
            matching_host_key_dns = 1;
        } else {
            // A mismatch in DNS is a warning, not a refusal: the files below still decide.
            warn_host_key_changed(host_key);
            error("Update the SSHFP RR in DNS with the new host key to get rid of this message.");
        }
    }
    return check_server_host_key(host, hostaddr, static_cast<unsigned short>(options.port), host_key,
                                 HOSTKEY_CHECK_RDRW, options.userknownhostsfile,
                                 options.num_userknownhostsfile, options.globalknownhostsfile,
                                 options.num_globalknownhostsfile);
}

}  // namespace velk
