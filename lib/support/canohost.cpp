/*
 * Turns socket descriptors into host names, numeric addresses and ports through getpeername,
 * getsockname and getnameinfo. The connection-level functions reach their descriptor through two
 * registered callbacks and keep what they learn of the peer in file-level caches until
 * clear_cached_addr runs; the per-socket functions take a descriptor and cache nothing.
 * IPv4-mapped addresses are normalised before a name or address is formatted, so an IPv4 peer
 * reads the same on an IPv4 or a dual-stack listener. canohost_set_connection has to run before
 * the first lookup of the peer, because the "UNKNOWN" given without it is cached too.
 */
#include "support/canohost.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/log.h"
#include "support/misc.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// on_socket() tests only the other pointer, yet its callers then call this one, so the two must be
// registered together.
int (*connection_in)() = nullptr;
int (*connection_is_on_socket)() = nullptr;

bool on_socket() {
    return connection_is_on_socket != nullptr && connection_is_on_socket() != 0;
}

// Each cache is null until its first lookup and then owns its string. remote_ip and
// canonical_host_ip both hold a numeric address but are filled by different paths: the first ends
// the process when the peer cannot be read, the second settles for "UNKNOWN".
char* canonical_host_name = nullptr;
char* remote_ip = nullptr;
char* canonical_host_ip = nullptr;
// -1 means not known yet. It is also what get_sock_port returns on failure, so a failed peer
// lookup is tried again on the next call.
int cached_port = -1;
// Borrowed: after get_remote_name_or_ip it points into one of the caches above and must not be
// freed.
const char* remote = "";

constexpr size_t kIpOptionsMax = 200;

// Source routing and the like: such a connection is refused outright.
void reject_ip_options(int sock, const char* ipaddr) {
    unsigned char options[kIpOptionsMax];
    // Three characters for each option byte plus the terminator: bytes 0x01 0x02 become " 01 02",
    // and 200 bytes fill 600 characters, within the %.800s of the fatal message.
    char text[kIpOptionsMax * 3 + 1];
    socklen_t option_size = sizeof(options);

    const struct protoent* ip = getprotobyname("ip");
    int ipproto = ip != nullptr ? ip->p_proto : 0;
    memset(options, 0, sizeof(options));
    // A failed query counts as no options, as does the usual empty result; only a non-empty list
    // goes on to fatal().
    if (getsockopt(sock, ipproto, IP_OPTIONS, options, &option_size) < 0 || option_size == 0) return;

    text[0] = '\0';
    for (socklen_t i = 0; i < option_size && i < sizeof(options); i++)
        snprintf(text + i * 3, sizeof(text) - i * 3, " %2.2x", options[i]);
    fatal("Connection from %.100s with IP options:%.800s", ipaddr, text);
}

// Changes ASCII letters only, whatever the locale. match_hostname lowers the pattern but not the
// host, so a name with capitals left in it would miss its pattern.
void lowercase(char* s) {
    for (; *s != '\0'; s++)
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
}

// The peer's name, or its numeric address when no trustworthy name is found.
char* get_remote_hostname(int sock, int use_dns) {
    struct sockaddr_storage from;
    socklen_t fromlen = sizeof(from);
    memset(&from, 0, sizeof(from));
    // There is no fallback here: without a peer address the process ends through cleanup_exit, so
    // callers never receive null.
    if (getpeername(sock, reinterpret_cast<struct sockaddr*>(&from), &fromlen) < 0) {
        debug("getpeername failed: %.100s", strerror(errno));
        cleanup_exit(255);
    }

    if (from.ss_family == AF_INET6) fromlen = sizeof(struct sockaddr_in6);
    ipv64_normalise_mapped(&from, &fromlen);

    char ntop[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<struct sockaddr*>(&from), fromlen, ntop, sizeof(ntop), nullptr, 0,
                    NI_NUMERICHOST) != 0)
        fatal("get_remote_hostname: getnameinfo NI_NUMERICHOST failed");

    // After normalising, so that IPv4 peers of a dual-stack listener are checked too.
    if (from.ss_family == AF_INET) reject_ip_options(sock, ntop);

    if (!use_dns) return xstrdup(ntop);

    debug3("Trying to reverse map address %.100s.", ntop);
    char name[NI_MAXHOST];
    // NI_NAMEREQD makes a missing name an error instead of returning the address as text, so the
    // name checks below see only real lookup results.
    if (getnameinfo(reinterpret_cast<struct sockaddr*>(&from), fromlen, name, sizeof(name), nullptr, 0,
                    NI_NAMEREQD) != 0)
        return xstrdup(ntop);

    // A PTR record that holds an address would let the peer pose as that address.
    struct addrinfo hints, *ai, *aitop;
    memset(&hints, 0, sizeof(hints));
    hints.ai_socktype = SOCK_DGRAM;
    // AI_NUMERICHOST keeps the resolver from querying anything: the call succeeds only when the
    // name itself parses as an address, so success is the bad case.
    hints.ai_flags = AI_NUMERICHOST;
    if (getaddrinfo(name, nullptr, &hints, &ai) == 0) {
        logit("Nasty PTR record \"%s\" is set up for %s, ignoring", name, ntop);
        freeaddrinfo(ai);
        return xstrdup(ntop);
    }

    lowercase(name);

    memset(&hints, 0, sizeof(hints));
    // The forward lookup is limited to the peer's own family, since an address of the other family
    // could never equal ntop.
    hints.ai_family = from.ss_family;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(name, nullptr, &hints, &aitop) != 0) {
        logit("reverse mapping checking getaddrinfo for %.700s [%s] failed - POSSIBLE BREAK-IN ATTEMPT!",
              name, ntop);
        return xstrdup(ntop);
    }
    char ntop2[NI_MAXHOST];
    // Addresses are compared as numeric text, both sides formatted by getnameinfo. One match among
    // several addresses is enough, and ai is null after the loop only when none matched.
    for (ai = aitop; ai != nullptr; ai = ai->ai_next) {
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, ntop2, sizeof(ntop2), nullptr, 0, NI_NUMERICHOST) == 0 &&
            strcmp(ntop, ntop2) == 0)
            break;
    }
    // Taken before freeaddrinfo, because ai points into the list being freed.
    bool confirmed = ai != nullptr;
    freeaddrinfo(aitop);
    if (!confirmed) {
        logit(
            "Address %.100s maps to %.600s, but this does not map back to the address - POSSIBLE BREAK-IN "
            "ATTEMPT!",
            ntop, name);
        return xstrdup(ntop);
    }
    return xstrdup(name);
}

// Shared by the peer and local lookups; flags picks numeric text (NI_NUMERICHOST) or a required
// name (NI_NAMEREQD). Returns new text that the caller frees, or null on failure, which each
// caller replaces with its own fallback.
char* get_socket_address(int sock, int remote_end, int flags) {
    struct sockaddr_storage addr;
    socklen_t addrlen = sizeof(addr);
    memset(&addr, 0, sizeof(addr));
    if (remote_end) {
        if (getpeername(sock, reinterpret_cast<struct sockaddr*>(&addr), &addrlen) < 0) return nullptr;
    } else {
        if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&addr), &addrlen) < 0) return nullptr;
    }
    if (addr.ss_family == AF_INET6) addrlen = sizeof(struct sockaddr_in6);
    ipv64_normalise_mapped(&addr, &addrlen);

    char ntop[NI_MAXHOST];
    int r = getnameinfo(reinterpret_cast<struct sockaddr*>(&addr), addrlen, ntop, sizeof(ntop), nullptr, 0,
                        flags);
    if (r != 0) {
        error("get_socket_address: getnameinfo %d failed: %s", flags, velk_gai_strerror(r));
        return nullptr;
    }
    return xstrdup(ntop);
}

int get_port(int local) {
    if (!on_socket()) return 65535;
    return get_sock_port(connection_in(), local);
}

}  // namespace

// Any address that is not IPv4-mapped IPv6 is left as it is, along with its length.
void ipv64_normalise_mapped(struct sockaddr_storage* addr, socklen_t* len) {
    auto* a6 = reinterpret_cast<struct sockaddr_in6*>(addr);
    if (addr->ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) return;

    debug3("Normalising mapped IPv4 in IPv6 address");
    struct in_addr inaddr;
    // A mapped address carries the IPv4 address in its last four bytes, 12 to 15. These and the
    // port are already in network order, so they are copied without conversion, and they must be
    // saved before addr is overwritten.
    memcpy(&inaddr, a6->sin6_addr.s6_addr + 12, sizeof(inaddr));
    in_port_t port = a6->sin6_port;

    struct sockaddr_in a4;
    memset(&a4, 0, sizeof(a4));
    a4.sin_family = AF_INET;
    a4.sin_port = port;
    a4.sin_addr = inaddr;
    memset(addr, 0, sizeof(a4));
    memcpy(addr, &a4, sizeof(a4));
    *len = sizeof(a4);
}

// Does not touch the caches, so results for an earlier connection stay until clear_cached_addr is
// called.
void canohost_set_connection(int (*fd_in)(), int (*is_on_socket)()) {
    connection_in = fd_in;
    connection_is_on_socket = is_on_socket;
}

const char* get_canonical_hostname(int use_dns) {
    char** cache = use_dns ? &canonical_host_name : &remote_ip;
    if (*cache != nullptr) return *cache;
    if (on_socket())
        *cache = get_remote_hostname(connection_in(), use_dns);
    else
        *cache = xstrdup("UNKNOWN");
    return *cache;
}

const char* get_remote_ipaddr() {
    if (canonical_host_ip != nullptr) return canonical_host_ip;
    if (on_socket())
        canonical_host_ip = get_peer_ipaddr(connection_in());
    else
        canonical_host_ip = xstrdup("UNKNOWN");
    return canonical_host_ip;
}

const char* get_remote_name_or_ip(unsigned int utmp_len, int use_dns) {
    // A name exactly utmp_len long still fits. With a limit of 16, a 20-character name is replaced
    // by the address, whose own length is not checked.
    if (utmp_len > 0) remote = get_canonical_hostname(use_dns);
    if (utmp_len == 0 || strlen(remote) > utmp_len) remote = get_remote_ipaddr();
    return remote;
}

// Frees the strings, so pointers handed out earlier by the cached getters become invalid. remote
// must be reset too, as it may point at one of them.
void clear_cached_addr() {
    char** caches[] = {&canonical_host_name, &remote_ip, &canonical_host_ip};
    for (char** cache : caches) {
        if (*cache != nullptr) xfree(*cache);
        *cache = nullptr;
    }
    cached_port = -1;
    remote = "";
}

int get_remote_port() {
    if (cached_port == -1) cached_port = get_port(0);
    return cached_port;
}

int get_local_port() {
    return get_port(1);
}

char* get_peer_ipaddr(int sock) {
    char* p = get_socket_address(sock, 1, NI_NUMERICHOST);
    return p != nullptr ? p : xstrdup("UNKNOWN");
}

char* get_local_ipaddr(int sock) {
    char* p = get_socket_address(sock, 0, NI_NUMERICHOST);
    return p != nullptr ? p : xstrdup("UNKNOWN");
}

char* get_local_name(int sock) {
    // NI_NAMEREQD makes an address without a name fail, which leads to the host name below.
    char* host = get_socket_address(sock, 0, NI_NAMEREQD);
    if (host != nullptr) return host;

    char myname[NI_MAXHOST];
    if (gethostname(myname, sizeof(myname)) == -1) {
        verbose("get_local_name: gethostname: %s", strerror(errno));
        return nullptr;
    }
    // gethostname need not terminate a name it had to cut short.
    myname[sizeof(myname) - 1] = '\0';
    return xstrdup(myname);
}

int get_peer_port(int sock) {
    return get_sock_port(sock, 0);
}

// Asks getnameinfo for the service only, in numeric form, so the port is read the same way for
// IPv4 and IPv6 and no service name is looked up.
int get_sock_port(int sock, int local) {
    struct sockaddr_storage from;
    socklen_t fromlen = sizeof(from);
    memset(&from, 0, sizeof(from));
    if (local) {
        if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&from), &fromlen) < 0) {
            error("getsockname failed: %.100s", strerror(errno));
            return 0;
        }
    } else {
        if (getpeername(sock, reinterpret_cast<struct sockaddr*>(&from), &fromlen) < 0) {
            debug("getpeername failed: %.100s", strerror(errno));
            return -1;
        }
    }
    if (from.ss_family == AF_INET6) fromlen = sizeof(struct sockaddr_in6);

    char strport[32];
    int r = getnameinfo(reinterpret_cast<struct sockaddr*>(&from), fromlen, nullptr, 0, strport,
                        sizeof(strport), NI_NUMERICSERV);
    if (r != 0) fatal("get_sock_port: getnameinfo NI_NUMERICSERV failed: %s", velk_gai_strerror(r));
    return atoi(strport);
}

}  // namespace velk
