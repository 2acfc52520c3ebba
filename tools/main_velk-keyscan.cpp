// velk-keyscan: collects the public host keys of many servers in parallel and
// prints them in known-hosts form. Connections and identification lines run
// side by side in one poll loop with a deadline each; a protocol-2 exchange
// runs on the protocol engine's single connection state, bound to one host at
// a time, and stops as soon as the server's host key arrives.
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <string>
#include <vector>

#include "client/kex_client.h"
#include "crypto/hostfile.h"
#include "crypto/key.h"
#include "crypto/providers.h"
#include "protocol/compat.h"
#include "protocol/dispatch.h"
#include "protocol/kex.h"
#include "protocol/packet.h"
#include "protocol/roaming.h"
#include "support/atomicio.h"
#include "support/bsd_getopt.h"
#include "support/bufaux.h"
#include "support/canohost.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/port.h"
#include "support/random.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// Unwinds an exchange that the engine ended (fatal, disconnect, lost
// connection) back to the scan of the next host.
struct ExchangeAborted {};
// Carries the host key out of the exchange.
struct HostKeyCaptured {
    // Passes ownership along with the throw: keygrab_velk2 catches and returns the key, and
    // connection_greet frees it after printing.
    KeyRecord* key;
};

// Nonzero just while keygrab_velk2 runs the engine. At other times cleanup_exit ends the whole
// process.
int nonfatal_fatal = 0;

}  // namespace

// While a host's exchange runs, the engine's exits end only that exchange.
void cleanup_exit(int status) {
    // The throw travels up through the engine's frames to the catch in keygrab_velk2, which then
    // cleans up for that host.
    if (nonfatal_fatal) throw ExchangeAborted{};
    _exit(status);
}

// The byte counters' reconnect hook: this program never sets up roaming, so
// the counters only pass data through and never call it.
int wait_for_roaming_reconnect() {
    return 1;
}

namespace {

// One bit per key type, so that get_keytypes can hold a set. scan_host_line walks them by
// doubling, which needs consecutive powers of two from KT_RSA1 to KT_ECDSA.
constexpr int KT_RSA1 = 1;
constexpr int KT_DSA = 2;
constexpr int KT_RSA = 4;
constexpr int KT_ECDSA = 8;
// Upper bound for the connection table, however high the system's descriptor limit is.
constexpr int MAXMAXFD = 256;
// Buffer size for one greeting line. The newline has to come within the first 255 characters, as
// one byte is kept for the terminator.
constexpr size_t GREETING_MAX = 256;
// Protocol-1 packets: the length counts type, data and check bytes.
constexpr uint32_t VELK1_MIN_PACKET = 5;
// Bounds the allocation in conread, since the length comes from the server.
constexpr uint32_t VELK1_MAX_PACKET = 256 * 1024;

// A connection starts in CS_CON. Protocol 1 moves on to CS_SIZE for the length and CS_KEYS for the
// packet, while protocol 2 finishes inside connection_greet.
enum ConState { CS_UNUSED = 0, CS_CON = 1, CS_SIZE = 2, CS_KEYS = 3 };

// One slot of scan.fdcon, whose index is the descriptor number. A slot is live when state is not
// CS_UNUSED, and confree restores these defaults.
struct ScanConnection {
    ConState state = CS_UNUSED;
    int fd = -1;
    uint32_t plen = 0;
    // Size of the protocol-1 item being read and how much of it has arrived: first the 4-byte
    // length, then the padded packet.
    size_t wanted = 0, got = 0;
    std::vector<unsigned char> data;
    int keytype = 0;
    std::string addr;  // the address tried now
    std::string rest;  // the addresses still to try
    std::string name;  // printed before the key
    struct timeval deadline = {0, 0};
    // Own position in scan.tq, valid while the slot is live. List iterators survive changes to
    // other elements, so removal needs no search.
    std::list<int>::iterator link;
    unsigned long opened_in = 0;  // the loop pass that opened it
};

struct Scan {
    // The two bits give 4 + 8 = 12. A -t option replaces this default set instead of adding to it.
    int get_keytypes = KT_RSA | KT_ECDSA;
    int timeout = 5;
    int port = 22;
    int family = AF_UNSPEC;
    int hash_hosts = 0;
    LogLevel log_level = SYSLOG_LEVEL_INFO;
    int maxfd = 0;
    int ncon = 0;
    // Sized once in set_up_descriptors and not resized afterwards, so references to slots stay
    // valid while other connections open and close.
    std::vector<ScanConnection> fdcon;
    // Every deadline is the current time plus the same timeout, and renewed entries move to the
    // back. The front therefore has the earliest deadline, which connection_loop relies on.
    std::list<int> tq;       // open connections by their last deadline renewal
    unsigned long pass = 0;  // passes of connection_loop
    const char* progname = "velk-keyscan";
};

Scan scan;

[[noreturn]] void print_usage() {
    fprintf(stderr,
            "usage: %s [-46Hv] [-f file] [-p port] [-T timeout] [-t type]\n\t\t   [host | addrlist namelist] "
            "...\n",
            scan.progname);
    exit(1);
}

// Returns the hard or soft descriptor limit, or -1 when it cannot be found out.
int fdlim_get(bool hard) {
    struct rlimit rlfd;
    if (getrlimit(RLIMIT_NOFILE, &rlfd) < 0) return -1;
    rlim_t v = hard ? rlfd.rlim_max : rlfd.rlim_cur;
    // An unlimited setting has no usable number, so the system's open-file maximum stands in for
    // it, capped to what an int can hold.
    if (v == RLIM_INFINITY) {
        long open_max = sysconf(_SC_OPEN_MAX);
        return open_max < 0 ? -1 : static_cast<int>(open_max > INT_MAX ? INT_MAX : open_max);
    }
    return v > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
}

int fdlim_raise(int lim) {
    if (lim <= 0) return -1;
    struct rlimit rlfd;
    if (getrlimit(RLIMIT_NOFILE, &rlfd) < 0) return -1;
    // Just the soft limit is changed. The hard limit read above is written back as it was.
    rlfd.rlim_cur = static_cast<rlim_t>(lim);
    if (setrlimit(RLIMIT_NOFILE, &rlfd) < 0) return -1;
    return 0;
}

// The text up to the first separator (cut off there), or null at the end.
char* split_token(char** cursor, const char* seps) {
    if (*cursor == nullptr || **cursor == '\0') return nullptr;
    char* token = *cursor;
    // strcspn stops at a separator or at the terminator. With a comma as separator, "a,b" gives a
    // and leaves the cursor at b. A last token leaves it at the terminator, so the next call
    // returns null.
    char* end = token + strcspn(token, seps);
    if (*end != '\0') {
        *end = '\0';
        *cursor = end + 1;
    } else {
        *cursor = end;
    }
    return token;
}

// Runs of separators give empty tokens, as in two blanks between words. They are skipped here so
// that leading or repeated blanks do not matter.
char* split_nonempty_token(char** cursor, const char* seps) {
    char* token;
    while ((token = split_token(cursor, seps)) != nullptr && *token == '\0') {
    }
    return token;
}

struct timeval now_tv() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}

long ms_until(const struct timeval& when) {
    struct timeval now = now_tv();
    // The microsecond part may be negative and is added in: from 9.5 s to 10.0 s it is 1000 - 500
    // = 500 ms. Fractions of a millisecond are cut off, and a past time gives 0.
    long ms = (when.tv_sec - now.tv_sec) * 1000L + (when.tv_usec - now.tv_usec) / 1000L;
    return ms < 0 ? 0 : ms;
}

// Must use the same timeout for each caller, or the order of scan.tq would no longer match the
// deadlines.
struct timeval deadline_from_now() {
    struct timeval tv = now_tv();
    tv.tv_sec += scan.timeout;
    return tv;
}

// Reads n bytes by the deadline: n, 0 at end of input, -1 on an error or
// when the deadline passes (errno ETIMEDOUT).
ssize_t read_by(int fd, unsigned char* buf, size_t n, const struct timeval& deadline) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        // Input that ends part way also gives 0, so a caller never mistakes a short item for a
        // whole one.
        if (r == 0) return 0;
        // A signal only repeats the read. The deadline is an absolute time, so interruptions do
        // not extend it.
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // The socket is non-blocking, so having no data yet shows up as EAGAIN. poll then waits
        // for what is left of the deadline, and after any other result the read is tried again.
        struct pollfd p = {fd, POLLIN, 0};
        long ms = ms_until(deadline);
        if (ms == 0 || poll(&p, 1, static_cast<int>(ms)) == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
    return static_cast<ssize_t>(got);
}

// Starts a connection without waiting for it to complete and returns the descriptor, or -1 when no
// resolved address could be started. A name that does not resolve ends the run.
int tcpconnect(const char* host) {
    char strport[16];
    snprintf(strport, sizeof(strport), "%d", scan.port);
    struct addrinfo hints, *aitop = nullptr;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = scan.family;
    hints.ai_socktype = SOCK_STREAM;
    int gaierr = getaddrinfo(host, strport, &hints, &aitop);
    if (gaierr != 0) fatal("getaddrinfo %s: %s", host, gai_strerror(gaierr));
    int s = -1;
    for (struct addrinfo* ai = aitop; ai != nullptr; ai = ai->ai_next) {
        s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s < 0) {
            error("socket: %s", strerror(errno));
            continue;
        }
        if (set_nonblock(s) == -1) fatal("%s: set_nonblock(%d)", "tcpconnect", s);
        // EINPROGRESS is the usual answer on a non-blocking socket. Whether the host really
        // accepts shows later, when read_greeting reads from the descriptor.
        if (connect(s, ai->ai_addr, ai->ai_addrlen) < 0 && errno != EINPROGRESS) {
            error("connect (`%s'): %s", host, strerror(errno));
            close(s);
            s = -1;
        } else {
            break;
        }
    }
    freeaddrinfo(aitop);
    return s;
}

// Opens the first address of a comma-separated list that can be started and enters it in the
// table. With "a,b,c", addr becomes a and rest becomes "b,c" for a later connection_recycle.
// Returns -1 when the list runs out, which is also what an empty rest leads to.
int conalloc(const std::string& addresses, const std::string& name, int keytype) {
    // split_token writes terminators into its input, so it works on a private copy.
    std::vector<char> list(addresses.begin(), addresses.end());
    list.push_back('\0');
    char* cursor = list.data();
    char* addr = nullptr;
    int s = -1;
    do {
        addr = split_token(&cursor, ",");
        if (addr == nullptr) return -1;
        s = tcpconnect(addr);
    } while (s < 0);
    // The descriptor number is the table index, so it has to be checked before the slot is
    // touched.
    if (s >= scan.maxfd) fatal("conalloc: fdno %d too high", s);
    ScanConnection& c = scan.fdcon[s];
    if (c.state != CS_UNUSED) fatal("conalloc: attempt to reuse fdno %d", s);
    c.state = CS_CON;
    c.fd = s;
    c.addr = addr;
    c.rest = cursor;
    c.name = name;
    c.plen = 0;
    // A protocol-2 connection never uses this buffer. It is prepared here because the greeting has
    // not been seen yet.
    c.data.assign(4, 0);  // the protocol-1 length field
    c.wanted = 4;
    c.got = 0;
    c.keytype = keytype;
    c.deadline = deadline_from_now();
    // The new deadline is the latest one so far, so the back of the list is its place.
    c.link = scan.tq.insert(scan.tq.end(), s);
    // Lets connection_loop recognise a slot that was filled during the current pass.
    c.opened_in = scan.pass;
    scan.ncon++;
    return s;
}

void confree(int s) {
    if (s < 0 || s >= scan.maxfd || scan.fdcon[s].state == CS_UNUSED)
        fatal("confree: attempt to free bad fdno %d", s);
    ScanConnection& c = scan.fdcon[s];
    close(c.fd);
    // The link has to be used before the slot is reset, because the reset wipes it.
    scan.tq.erase(c.link);
    c = ScanConnection();
    scan.ncon--;
}

// Renews the deadline and moves the entry to the back, two steps that belong together to keep
// scan.tq in deadline order.
void connection_touch(int s) {
    ScanConnection& c = scan.fdcon[s];
    c.deadline = deadline_from_now();
    scan.tq.erase(c.link);
    c.link = scan.tq.insert(scan.tq.end(), s);
}

// Moves on to the next address of the same host and key type. The new connection is opened while
// the old descriptor is still in use, so it gets a different number and slot, and c.rest can still
// be read. With no address left, only the release happens.
int connection_recycle(int s) {
    ScanConnection& c = scan.fdcon[s];
    int ret = conalloc(c.rest, c.name, c.keytype);
    confree(s);
    return ret;
}

// A null key means that the exchange failed and prints nothing. The name is the one from the input
// line, with the address as a fallback.
void print_scanned_key(const ScanConnection& c, const KeyRecord* key) {
    if (key == nullptr) return;
    const char* name = c.name.empty() ? c.addr.c_str() : c.name.c_str();
    if (scan.hash_hosts) {
        name = host_hash(name, nullptr, 0);
        if (name == nullptr) fatal("host_hash failed");
    }
    fprintf(stdout, "%s ", name);
    key_write(key, stdout);
    fputs("\n", stdout);
}

// ---- protocol 1 ----

KeyRecord* keygrab_velk1(const ScanConnection& c) {
    ScopedBuffer msg;
    buffer_append(&msg.b, c.data.data(), c.plen);
    // The padding precedes the type byte and is 1 to 8 bytes long. A length of 5 has 3 bytes of it
    // and a length of 16 has 8, matching the total that conread waited for.
    uint32_t pad = 8 - (c.plen % 8);
    unsigned char type = 0;
    if (buffer_consume_ret(&msg.b, pad) == -1 || buffer_get_char_ret(&type, &msg.b) == -1 || type != 2) {
        error("%s: invalid packet type", c.addr.c_str());
        return nullptr;
    }
    BIGNUM* e = BN_new();
    BIGNUM* n = BN_new();
    uint32_t bits = 0;
    KeyRecord* key = nullptr;
    // The cookie, then the server key, then the host key: only the last is kept.
    if (e != nullptr && n != nullptr && buffer_consume_ret(&msg.b, 8) == 0 &&
        buffer_get_int_ret(&bits, &msg.b) == 0 && buffer_get_bignum_ret(&msg.b, e) == 0 &&
        buffer_get_bignum_ret(&msg.b, n) == 0 && buffer_get_int_ret(&bits, &msg.b) == 0 &&
        buffer_get_bignum_ret(&msg.b, e) == 0 && buffer_get_bignum_ret(&msg.b, n) == 0) {
        EVP_PKEY* pkey = key_rsa_pkey_new(n, e, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (pkey != nullptr) {
            // The RSA key is stored in the record, so key_free in the caller is its release. The
            // numbers e and n are freed below on success and failure alike.
            key = key_new(KEY_RSA1);
            key->rsa = pkey;
        }
    }
    if (key == nullptr) error("%s: invalid packet", c.addr.c_str());
    // BN_free accepts null, so a failed BN_new needs no path of its own.
    BN_free(e);
    BN_free(n);
    return key;
}

// ---- protocol 2 ----

int host_key_capture(KeyRecord* key) {
    // Throwing is how the exchange is cut short: nothing after the host key's arrival is needed,
    // and control goes straight to the catch in keygrab_velk2.
    throw HostKeyCaptured{key_from_private(key)};
}

// Offering one family of algorithms makes the server answer with a key of that type. KT_RSA1 does
// not get here, since connection_greet sends it down the protocol-1 path.
const char* hostkey_algorithms(int keytype) {
    switch (keytype) {
        case KT_DSA:
            return "ssh-dss";
        case KT_RSA:
            return "ssh-rsa";
        default:
            return "ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521";
    }
}

KeyRecord* keygrab_velk2(const ScanConnection& c, char* server_version) {
    // The engine closes its descriptor; the connection keeps its own.
    int fd = dup(c.fd);
    if (fd == -1) {
        error("dup: %s", strerror(errno));
        return nullptr;
    }
    // The engine's messages name the peer from caches filled by the previous host.
    clear_cached_addr();
    packet_set_connection(fd, fd);
    enable_compat20();
    packet_set_timeout(scan.timeout, 1);  // a stalled server costs only itself
    const char* proposal[PROPOSAL_MAX];
    // A fresh copy of the default proposal, so the host key entry set for this connection does not
    // affect the next one.
    for (int i = 0; i < PROPOSAL_MAX; i++) proposal[i] = myproposal[i];
    proposal[PROPOSAL_SERVER_HOST_KEY_ALGS] = hostkey_algorithms(c.keytype);
    // The same text that connection_greet sends, without the line end. The two must stay alike,
    // because the protocol-2 exchange hash covers both identification strings.
    static char client_version[] = "SSH-2.0-Taldrin-keyscan";

    // Declared outside the try block so that the cleanup can reach it after a throw. It is still
    // null if kex_setup itself was aborted.
    KexState* kex = nullptr;
    KeyRecord* key = nullptr;
    // Set right before the try block and cleared right after it, so cleanup_exit does not throw
    // where nothing would catch it.
    nonfatal_fatal = 1;
    try {
        kex = kex_setup(proposal);
        kex_set_client_methods(kex);
        kex->client_version_string = client_version;
        kex->server_version_string = server_version;
        kex->verify_host_key = host_key_capture;
        // Left by an exception in either case: HostKeyCaptured on success, ExchangeAborted when
        // the engine gives up.
        dispatch_run(DISPATCH_BLOCK, &kex->done, kex);
        fprintf(stderr, "Impossible! dispatch_run() returned!\n");
        exit(1);
    } catch (const HostKeyCaptured& captured) {
        key = captured.key;
    } catch (const ExchangeAborted&) {
        key = nullptr;
    }
    nonfatal_fatal = 0;
    if (kex != nullptr) {
        // Neither string belongs to kex: one is static and the other is the greeting buffer of
        // connection_greet. They are detached before kex_free takes the state apart.
        kex->client_version_string = nullptr;
        kex->server_version_string = nullptr;
        kex_free(kex);
    }
    // Ends the engine's hold on the duplicated descriptor. The original is closed by confree in
    // connection_greet.
    packet_close();
    return key;
}

// Version 1.99 is how a server says that it speaks both protocols, so it counts as protocol 2 as
// well.
bool protocol2_capable(int major, int minor) {
    return major == 2 || (major == 1 && minor == 99);
}

// Reads the identification line; false when the connection was recycled or freed.
bool read_greeting(int s, char* buf, size_t size) {
    ScanConnection& c = scan.fdcon[s];
    // The whole greeting, skipped lines included, is bounded by one deadline.
    struct timeval deadline = deadline_from_now();
    for (;;) {
        size_t n = 0;
        ssize_t r = 1;
        bool line_end = false;
        while (n < size - 1) {
            unsigned char ch = 0;
            // One byte at a time, so that nothing beyond the newline is consumed. What follows
            // belongs to the packet reader or the protocol engine.
            r = read_by(s, &ch, 1, deadline);
            if (r != 1) break;
            if (ch == '\n') {
                line_end = true;
                break;
            }
            // A carriage return is stored as a newline, so the pattern in connection_greet and
            // chop see one kind of line end.
            buf[n++] = static_cast<char>(ch == '\r' ? '\n' : ch);
        }
        buf[n] = '\0';
        if (r != 1) {
            if (r == 0)
                error("%s: Connection closed by remote host", c.addr.c_str());
            else if (errno != ECONNREFUSED)
                error("read (%s): %s", c.addr.c_str(), strerror(errno));
            // A failure while reading may be due to this address alone, so the next one is tried.
            // An overlong line below ends the attempt instead.
            connection_recycle(s);
            return false;
        }
        if (!line_end) {
            error("%s: bad greeting", c.addr.c_str());
            confree(s);
            return false;
        }
        // Servers may send other lines before their identification, so lines without this prefix
        // are dropped and reading continues.
        if (strncmp(buf, "SSH-", 4) == 0) return true;
    }
}

void connection_greet(int s) {
    ScanConnection& c = scan.fdcon[s];
    char buf[GREETING_MAX];
    if (!read_greeting(s, buf, sizeof(buf))) return;
    int remote_major = 0, remote_minor = 0;
    // As large as the whole line, so the unbounded %[ conversion cannot write past its end.
    char remote_version[sizeof(buf)];
    if (sscanf(buf, "SSH-%d.%d-%[^\n]\n", &remote_major, &remote_minor, remote_version) == 3)
        compat_datafellows(remote_version);
    else
        datafellows = 0;
    if (c.keytype != KT_RSA1) {
        // A greeting without a version number leaves the major number at 0 and is turned away by
        // either branch.
        if (!protocol2_capable(remote_major, remote_minor)) {
            debug("%s doesn't support velk2", c.addr.c_str());
            confree(s);
            return;
        }
    } else if (remote_major != 1) {
        debug("%s doesn't support velk1", c.addr.c_str());
        confree(s);
        return;
    }
    fprintf(stderr, "# %s %s\n", c.addr.c_str(), chop(buf));
    char mine[64];
    // Gives version 1.5 for a protocol-1 key and 2.0 otherwise.
    int len = snprintf(mine, sizeof(mine), "SSH-%d.%d-Taldrin-keyscan\r\n", c.keytype == KT_RSA1 ? 1 : 2,
                       c.keytype == KT_RSA1 ? 5 : 0);
    if (atomicio(vwrite, s, mine, static_cast<size_t>(len)) != static_cast<size_t>(len)) {
        error("write (%s): %s", c.addr.c_str(), strerror(errno));
        confree(s);
        return;
    }
    if (c.keytype == KT_RSA1) {
        // The key packet arrives later, so the connection returns to the poll loop with a new
        // deadline and others can proceed.
        c.state = CS_SIZE;
        connection_touch(s);
        return;
    }
    // Runs the exchange to its end before any other connection is served, since the engine has a
    // single connection state.
    KeyRecord* key = keygrab_velk2(c, buf);
    print_scanned_key(c, key);
    if (key != nullptr) key_free(key);
    confree(s);
}

// Advances one ready connection by one step. Afterwards the slot may be free, waiting for its next
// item, or replaced by a connection in another slot.
void conread(int s) {
    ScanConnection& c = scan.fdcon[s];
    if (c.state == CS_CON) {
        connection_greet(s);
        return;
    }
    if (c.state != CS_SIZE && c.state != CS_KEYS) fatal("conread: invalid status %d", c.state);
    // Once an item has begun, the rest of it must come within the timeout.
    ssize_t n = read_by(s, c.data.data() + c.got, c.wanted - c.got, deadline_from_now());
    if (n <= 0) {
        error("read (%s): %s", c.addr.c_str(), n == 0 ? "Connection closed" : strerror(errno));
        confree(s);
        return;
    }
    // read_by returns the full amount or fails, so the item is complete from here on.
    c.got += static_cast<size_t>(n);
    if (c.state == CS_SIZE) {
        c.plen = get_u32(c.data.data());
        // Checked before the length is used for the buffer size or by keygrab_velk1.
        if (c.plen < VELK1_MIN_PACKET || c.plen > VELK1_MAX_PACKET) {
            error("%s: bad packet length %u", c.addr.c_str(), c.plen);
            confree(s);
            return;
        }
        // Rounds up to the next multiple of 8 and adds a full 8 when the length is one already: 5
        // gives 8, and 16 gives 24.
        c.wanted = c.plen + 8 - (c.plen % 8);
        c.data.assign(c.wanted, 0);
        c.got = 0;
        c.state = CS_KEYS;
        connection_touch(s);
        return;
    }
    KeyRecord* key = keygrab_velk1(c);
    print_scanned_key(c, key);
    if (key != nullptr) key_free(key);
    confree(s);  // nothing touches the slot after this
}

void connection_loop() {
    // Counted before anything else, so connections opened between passes carry an older number and
    // are served in this one.
    scan.pass++;
    std::vector<struct pollfd> fds;
    for (int s = 0; s < scan.maxfd; s++)
        if (scan.fdcon[s].state != CS_UNUSED) fds.push_back({s, POLLIN | POLLPRI, 0});
    // Taken before the wait. A deadline that runs out during poll is left to the next pass, so
    // this one expires only what was overdue at its start.
    struct timeval start = now_tv();
    int wait_ms = 0;
    if (!scan.tq.empty()) {
        // The front of the list is the first to expire, so no other deadline needs a look to find
        // the waiting time.
        const struct timeval& d = scan.fdcon[scan.tq.front()].deadline;
        wait_ms = static_cast<int>(ms_until(d));
    }
    int r;
    while ((r = poll(fds.data(), fds.size(), wait_ms)) == -1 && (errno == EAGAIN || errno == EINTR)) {
    }
    if (r > 0) {
        for (const struct pollfd& p : fds) {
            int s = p.fd;
            // A descriptor freed and opened again during this pass is a new
            // connection: what poll saw was the old one's.
            if (scan.fdcon[s].state == CS_UNUSED || p.revents == 0 || scan.fdcon[s].opened_in == scan.pass)
                continue;
            // Other events, including the error and hang-up bits that poll reports unasked, go to
            // conread, where the read brings out the actual error.
            if (p.revents & POLLPRI) {
                error("%s: exception!", scan.fdcon[s].addr.c_str());
                confree(s);
            } else {
                conread(s);
            }
        }
    }
    while (!scan.tq.empty()) {
        int s = scan.tq.front();
        const struct timeval& d = scan.fdcon[s].deadline;
        // The list is in deadline order, so the first entry still in time ends the search.
        // Replacements opened by connection_recycle join at the back with later deadlines, so the
        // loop comes to an end.
        if (timercmp(&d, &start, >=)) break;
        connection_recycle(s);
    }
}

// Splits a line into addresses and names and opens a connection per wanted key type, as one
// exchange yields one host key. The line is modified in place.
void scan_host_line(char* line) {
    char* cursor = line;
    char* addresses = split_nonempty_token(&cursor, " \t\n");
    if (addresses == nullptr) return;
    // For "a,b web" the names are "web". For "a,b" alone the cursor stands at the terminator, so
    // the address list is printed as the name.
    std::string names = (cursor != nullptr && *cursor != '\0') ? cursor : addresses;
    std::string list = addresses;
    // When the table is full up to the reserve of 10 descriptors, the loop below serves open
    // connections until there is room. With 256 slots that limit is 246.
    for (int bit = KT_RSA1; bit <= KT_ECDSA; bit <<= 1) {
        if (!(scan.get_keytypes & bit)) continue;
        while (scan.ncon >= scan.maxfd - 10) connection_loop();
        conalloc(list, names, bit);
    }
}

// Reads hosts line by line while earlier connections are still in progress, so a long list does
// not have to fit into the table at once.
void read_host_file(const char* file) {
    FILE* fp = strcmp(file, "-") == 0 ? stdin : fopen(file, "r");
    const char* shown = fp == stdin ? "(stdin)" : file;
    if (fp == nullptr) fatal("%s: %s: %s", scan.progname, file, strerror(errno));
    char line[1025];
    unsigned long linenum = 0;
    while (read_keyfile_line(fp, shown, line, sizeof(line), &linenum) != -1) {
        // Cuts off a comment first and then trailing blanks, so "a,b web # lab" becomes "a,b web".
        // A line with nothing else becomes empty and is skipped.
        char* hash = strchr(line, '#');
        size_t end = hash != nullptr ? static_cast<size_t>(hash - line) : strlen(line);
        while (end > 0 && strchr(" \t\n", line[end - 1]) != nullptr) end--;
        line[end] = '\0';
        if (line[0] == '\0') continue;
        scan_host_line(line);
    }
    // The read loop ends in the same way at end of file and on an error, and ferror tells the two
    // apart.
    if (ferror(fp)) fatal("%s: %s: %s", scan.progname, shown, strerror(errno));
    if (fp != stdin) fclose(fp);
}

void parse_key_types(char* list) {
    // Starts from an empty set, so the last -t on the command line is the one that counts.
    scan.get_keytypes = 0;
    char* cursor = list;
    for (char* name; (name = split_token(&cursor, ",")) != nullptr;) {
        switch (key_type_from_name(name)) {
            case KEY_RSA1:
                scan.get_keytypes |= KT_RSA1;
                break;
            case KEY_DSA:
                scan.get_keytypes |= KT_DSA;
                break;
            case KEY_RSA:
                scan.get_keytypes |= KT_RSA;
                break;
            case KEY_ECDSA:
                scan.get_keytypes |= KT_ECDSA;
                break;
            case KEY_UNSPEC:
                fatal("unknown key type %s", name);
            default:
                break;  // certificate types
        }
    }
}

// The first -v goes from INFO to DEBUG1, two more reach DEBUG3, and one beyond that is fatal.
void more_verbose() {
    if (scan.log_level == SYSLOG_LEVEL_INFO)
        scan.log_level = SYSLOG_LEVEL_DEBUG1;
    else if (scan.log_level < SYSLOG_LEVEL_DEBUG3)
        scan.log_level = static_cast<LogLevel>(scan.log_level + 1);
    else
        fatal("Too high debugging level.");
}

// Must run before the first conalloc, which indexes the table by descriptor.
void set_up_descriptors() {
    scan.maxfd = fdlim_get(true);
    if (scan.maxfd < 0) fatal("%s: fdlim_get: bad value", scan.progname);
    // A hard limit of 4096 gives a table of 256 slots.
    if (scan.maxfd > MAXMAXFD) scan.maxfd = MAXMAXFD;
    // At least 11 are needed: 10 stay in reserve for files, name lookups and the engine's
    // duplicate, and one is for a connection.
    if (scan.maxfd - 10 < 1) fatal("%s: not enough file descriptors", scan.progname);
    // The soft limit is what stops socket calls, so it is raised when it lies below the table
    // size.
    if (scan.maxfd > fdlim_get(false)) fdlim_raise(scan.maxfd);
    scan.fdcon.assign(static_cast<size_t>(scan.maxfd), ScanConnection());
}

}  // namespace

}  // namespace velk

int main(int argc, char** argv) {
    using namespace velk;
    scan.progname = velk_get_progname(argv[0]);
    seed_rng();
    sanitise_stdfd();
    crypto_load_providers();
    log_init("velk-keyscan", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
    // A host that closed fails the write to it, which costs that host alone.
    mysignal(SIGPIPE, SIG_IGN);
    if (argc <= 1) print_usage();

    // Files are collected and read after the option loop, so a -p or -t that follows -f still
    // applies to them.
    std::vector<char*> files;
    int opt;
    while ((opt = BSDgetopt(argc, argv, "Hv46p:T:t:f:")) != -1) {
        switch (opt) {
            case 'H':
                scan.hash_hosts = 1;
                break;
            case 'p':
                scan.port = a2port(BSDoptarg);
                if (scan.port <= 0) {
                    fprintf(stderr, "Bad port '%s'\n", BSDoptarg);
                    exit(1);
                }
                break;
            case 'T': {
                long t = convtime(BSDoptarg);
                // The timeout is stored as an int of seconds. Zero is refused too, as it would let
                // each connection expire at once.
                if (t <= 0 || t > INT_MAX) {
                    fprintf(stderr, "Bad timeout '%s'\n", BSDoptarg);
                    print_usage();
                }
                scan.timeout = static_cast<int>(t);
                break;
            }
            case 'v':
                more_verbose();
                break;
            case 'f':
                files.push_back(BSDoptarg);
                break;
            case 't':
                parse_key_types(BSDoptarg);
                break;
            case '4':
                scan.family = AF_INET;
                break;
            case '6':
                scan.family = AF_INET6;
                break;
            default:
                print_usage();
        }
    }
    if (BSDoptind == argc && files.empty()) print_usage();
    // The second call applies the level that -v options have built up.
    log_init("velk-keyscan", scan.log_level, SYSLOG_FACILITY_USER, 1);
    set_up_descriptors();

    for (char* file : files) read_host_file(file);
    while (BSDoptind < argc) scan_host_line(argv[BSDoptind++]);
    while (scan.ncon > 0) connection_loop();
    return 0;
}
