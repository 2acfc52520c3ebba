// Port forwarding: the listeners of local and remote forwards, the
// forwarding requests and their cancelling, the user-level and
// administrator-level permission lists, and the outgoing connections made
// for forwarded channels.
#include "protocol/channels.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "protocol/channels_internal.h"
#include "protocol/compat.h"
#include "protocol/packet.h"
#include "protocol/ssh1.h"
#include "protocol/ssh2.h"
#include "support/canohost.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// Address family of every listener and connect made here.
int IPv4or6 = AF_UNSPEC;

// ---- Permission lists ----
// User level; entries are emptied, never removed, so indexes stay valid.
PermittedOpen* permitted_opens = nullptr;
// Length of permitted_opens. Indexes below it are handed out by channel_request_remote_forwarding
// and later passed back to channel_update_permitted_opens, so it grows by one per entry and falls
// back to 0 only when the whole list is cleared.
int num_permitted_opens = 0;
// When 1, channel_connect_to skips the user-level list. When 0 with an empty list, every target is
// refused, the reverse of how an empty administrator list is read.
int all_opens_permitted = 0;
// Administrator level; an empty list means the administrator allows every target.
PermittedOpen* permitted_adm_opens = nullptr;
// A count above 0 is what switches the administrator check on, even if the only entry matches
// nothing.
int num_adm_permitted_opens = 0;

// Releases the strings and zeroes the ports but leaves the slot in its array. The null
// host_to_connect marks the slot as dead: the searches and permission checks pass over it.
// Clearing an entry twice is harmless because the pointers are nulled.
void clear_permitted_entry(PermittedOpen* entry) {
    if (entry->host_to_connect != nullptr) xfree(entry->host_to_connect);
    if (entry->listen_host != nullptr) xfree(entry->listen_host);
    entry->host_to_connect = nullptr;
    entry->listen_host = nullptr;
    entry->port_to_connect = 0;
    entry->listen_port = 0;
}

// Each entry's strings go before the array that holds the pointers to them. The array is freed
// only for a positive count, and the list ends as null and 0, ready for append_permitted to start
// again.
void clear_list(PermittedOpen** list, int* count) {
    for (int i = 0; i < *count; i++) clear_permitted_entry(&(*list)[i]);
    if (*count > 0) xfree(*list);
    *list = nullptr;
    *count = 0;
}

// Grows the array by one slot on each call. The array may move, so a PermittedOpen pointer
// obtained earlier is invalid after this; keep indexes instead. The host is copied, so the caller
// keeps its own string.
PermittedOpen* append_permitted(PermittedOpen** list, int* count, const char* host, int port) {
    *list =
        static_cast<PermittedOpen*>(xrealloc(*list, static_cast<size_t>(*count) + 1, sizeof(PermittedOpen)));
    PermittedOpen* entry = &(*list)[(*count)++];
    entry->host_to_connect = xstrdup(host);
    entry->port_to_connect = static_cast<uint16_t>(port);
    // xrealloc leaves the new slot unset, so every field has to be written. Only the client's
    // remote forwards fill in these two afterwards.
    entry->listen_port = 0;
    entry->listen_host = nullptr;
    return entry;
}

// The zero wildcard works on the allowed side only: allowed 0 matches a request for 5432, while
// allowed 5432 does not match a request for 0.
bool port_match(uint16_t allowedport, uint16_t requestedport) {
    return allowedport == 0 || allowedport == requestedport;
}

// The address a forwarding listener binds (null: none in particular) and
// whether it listens on every address.
const char* channel_listen_bind_addr(const char* listen_addr, int is_client, int gateway_ports,
                                     int* wildcardp) {
    // A null addr has two meanings, told apart by wildcard: with wildcard 1 the lookup asks for
    // the any-address, with wildcard 0 it yields loopback. Without gateway_ports, a listen address
    // given to a remote-forward listener is ignored and loopback is used.
    const char* addr = nullptr;
    int wildcard = 0;
    if (listen_addr == nullptr) {
        if (gateway_ports) wildcard = 1;
    } else if (gateway_ports || is_client) {
        if (((datafellows & VELK_BUG_ZERO_ADDR_WILDCARD) && strcmp(listen_addr, "0.0.0.0") == 0 &&
             !is_client) ||
            *listen_addr == '\0' || strcmp(listen_addr, "*") == 0 || (!is_client && gateway_ports == 1))
            wildcard = 1;
        else if (strcmp(listen_addr, "localhost") != 0)
            addr = listen_addr;
    }
    if (wildcardp != nullptr) *wildcardp = wildcard;
    return addr;
}

// Points at the port inside the resolved address itself, so the caller can overwrite it before
// bind. Null means a family that carries no port known here, and the caller skips that address.
in_port_t* address_port(struct addrinfo* ai) {
    switch (ai->ai_family) {
        case AF_INET:
            return &reinterpret_cast<struct sockaddr_in*>(ai->ai_addr)->sin_port;
        case AF_INET6:
            return &reinterpret_cast<struct sockaddr_in6*>(ai->ai_addr)->sin6_port;
        default:
            return nullptr;
    }
}

// One attempt at the listeners of every address; *retry (when given) is set
// when an allocated port was taken on a later address, which then has none.
int channel_setup_fwd_listener_once(int type, const char* listen_addr, int listen_port,
                                    int* allocated_listen_port, const char* host_to_connect,
                                    int port_to_connect, int gateway_ports, int* addr_in_use,
                                    std::vector<ChannelRecord*>* opened) {
    if (addr_in_use != nullptr) *addr_in_use = 0;
    // A local-forward listener follows the client rules for bind addresses; the protocol 1
    // daemon's listeners also come through this type.
    int is_client = (type == VELK_CHANNEL_PORT_LISTENER);
    // The string kept as the channel's path depends on the type: the requested listen address for
    // a remote forward, which is what channel_cancel_rport_listener compares later, and the
    // connect target for a local one. A remote forward therefore needs a non-null listen_addr.
    const char* host = (type == VELK_CHANNEL_RPORT_LISTENER) ? listen_addr : host_to_connect;
    if (host == nullptr) {
        error("No forward host name.");
        return 0;
    }
    if (strlen(host) > static_cast<size_t>(FORWARD_HOST_MAX)) {
        error("Forward host name too long.");
        return 0;
    }
    int wildcard = 0;
    const char* addr = channel_listen_bind_addr(listen_addr, is_client, gateway_ports, &wildcard);
    debug3("channel_setup_fwd_listener: type %d wildcard %d addr %s", type, wildcard,
           addr != nullptr ? addr : "NULL");

    struct addrinfo* aitop = nullptr;
    // With a null addr, AI_PASSIVE makes getaddrinfo return the any-addresses and its absence the
    // loopback addresses. Usually both an IPv4 and an IPv6 result come back, hence the loop below.
    int r = channel_getaddrinfo(addr, listen_port, wildcard ? AI_PASSIVE : 0, &aitop);
    if (r != 0) {
        // A lookup without a host name depends on nothing the user typed, so its failure ends the
        // connection. A bad named address only fails this one forward.
        if (addr == nullptr) packet_disconnect("getaddrinfo: fatal error: %s", velk_gai_strerror(r));
        error("channel_setup_fwd_listener: getaddrinfo(%.64s): %s", addr, velk_gai_strerror(r));
        return 0;
    }
    // Zero means that no port has been chosen yet in this attempt; the loop tests for it both when
    // reusing and when recording the port.
    if (allocated_listen_port != nullptr) *allocated_listen_port = 0;

    // One working address is enough for success. Failures on the others are logged and skipped,
    // apart from the retry case in the bind step.
    int success = 0;
    for (struct addrinfo* ai = aitop; ai != nullptr; ai = ai->ai_next) {
        in_port_t* lport_p = address_port(ai);
        if (lport_p == nullptr) continue;
        // Every address family listens on the port the system chose first.
        if (type == VELK_CHANNEL_RPORT_LISTENER && listen_port == 0 && allocated_listen_port != nullptr &&
            *allocated_listen_port > 0)
            *lport_p = htons(static_cast<uint16_t>(*allocated_listen_port));
        char ntop[NI_MAXHOST];
        char strport[NI_MAXSERV];
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, ntop, sizeof(ntop), strport, sizeof(strport),
                        NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
            error("channel_setup_fwd_listener: getnameinfo failed");
            continue;
        }
        int sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (sock < 0) {
            verbose("socket: %.100s", strerror(errno));
            continue;
        }
        channel_reuse_addr(sock);
        // Without this, an IPv6 any-address socket may also claim the IPv4 side of the port, and
        // the separate IPv4 listener on the same port would fail to bind.
        if (ai->ai_family == AF_INET6) sock_set_v6only(sock);
        debug("Local forwarding listening on %s port %s.", ntop, strport);
        if (bind(sock, ai->ai_addr, ai->ai_addrlen) < 0) {
            // Set even if another address works, so a caller can tell a partly taken forward from
            // a complete one.
            if (errno == EADDRINUSE && addr_in_use != nullptr) *addr_in_use = 1;
            // Applies only to a system-chosen port that an earlier address already listens on. Say
            // 0 became 40123 on IPv4 and 40123 is busy on IPv6: returning -1 has the caller drop
            // the IPv4 listener and start over. On the last attempt opened is null, so the busy
            // address is skipped instead.
            if (errno == EADDRINUSE && opened != nullptr && !opened->empty() && listen_port == 0 &&
                type == VELK_CHANNEL_RPORT_LISTENER) {
                // The port the system chose on the first address is held by
                // another program on this one: the caller tries another port.
                close(sock);
                // The early return bypasses the release at the end of the function, so the address
                // list is freed here. Channels already made stay in opened for the caller to free.
                freeaddrinfo(aitop);
                return -1;
            }
            // A failure on an earlier address may still be made good by a later one, so only the
            // last address is reported as an error.
            if (ai->ai_next == nullptr)
                error("bind: %.100s", strerror(errno));
            else
                verbose("bind: %.100s", strerror(errno));
            close(sock);
            continue;
        }
        if (listen(sock, LISTEN_BACKLOG) < 0) {
            error("listen: %.100s", strerror(errno));
            close(sock);
            continue;
        }
        // Reads back the port the system picked for the first address that listens. Later
        // addresses find it above 0 and bind the same number.
        if (type == VELK_CHANNEL_RPORT_LISTENER && listen_port == 0 && allocated_listen_port != nullptr &&
            *allocated_listen_port == 0) {
            *allocated_listen_port = get_sock_port(sock, 1);
            debug("Allocated listen port %d", *allocated_listen_port);
        }
        // The channel takes over the socket, used as both read and write descriptor. From here on
        // it is closed by freeing the channel, not directly.
        ChannelRecord* c = channel_new("port listener", type, sock, sock, -1, CHAN_TCP_WINDOW_DEFAULT,
                                       CHAN_TCP_PACKET_DEFAULT, 0, "port listener", 1);
        c->path = xstrdup(host);
        c->host_port = port_to_connect;
        // Stores the resolved bind address, not the requested text, because
        // channel_cancel_lport_listener resolves its argument the same way before comparing.
        c->listening_addr = addr == nullptr ? nullptr : xstrdup(addr);
        // The channel normally records the real port, so a request for 0 that became 40123 is
        // cancelled as 40123. For peers with the compatibility flag it keeps the requested 0.
        if (listen_port == 0 && allocated_listen_port != nullptr &&
            !(datafellows & VELK_BUG_NO_DYNAMIC_RPORT))
            c->listening_port = *allocated_listen_port;
        else
            c->listening_port = listen_port;
        // Only kept so that a failed allocation can be undone; null on the last attempt.
        if (opened != nullptr) opened->push_back(c);
        success = 1;
    }
    if (success == 0) error("channel_setup_fwd_listener: cannot listen to port: %d", listen_port);
    freeaddrinfo(aitop);
    return success;
}

int channel_setup_fwd_listener(int type, const char* listen_addr, int listen_port, int* allocated_listen_port,
                               const char* host_to_connect, int port_to_connect, int gateway_ports,
                               int* addr_in_use = nullptr) {
    // A port the server allocates must be listened on at every address of
    // the request, so a port another program holds on one of them is
    // given back and another one chosen.
    constexpr int ALLOCATION_TRIES = 8;
    for (int attempt = 1;; attempt++) {
        // Fresh for each attempt, so it lists only the channels of the attempt being undone.
        std::vector<ChannelRecord*> opened;
        // Attempts 1 to 7 pass the vector and may ask for a retry. Attempt 8 passes null, which
        // rules out a result of -1, so the loop ends there at the latest with whatever addresses
        // it got.
        int r = channel_setup_fwd_listener_once(type, listen_addr, listen_port, allocated_listen_port,
                                                host_to_connect, port_to_connect, gateway_ports, addr_in_use,
                                                attempt < ALLOCATION_TRIES ? &opened : nullptr);
        if (r != -1) return r;
        debug("channel_setup_fwd_listener: allocated port %d is taken elsewhere, trying another",
              allocated_listen_port != nullptr ? *allocated_listen_port : 0);
        // The listeners on the abandoned port must go before the next try; otherwise they would
        // stay open on a port that is not reported to anyone.
        for (ChannelRecord* c : opened) channel_free(c);
        if (addr_in_use != nullptr) *addr_in_use = 0;
    }
}

// The bind host a remote-forward request carries.
const char* remote_forward_bind_host(const char* listen_host) {
    bool numeric = (datafellows & VELK_BUG_NUMERIC_RFWD_ADDR) != 0;
    if (listen_host == nullptr) return numeric ? "127.0.0.1" : "localhost";
    if (*listen_host == '\0' || strcmp(listen_host, "*") == 0) return numeric ? "0.0.0.0" : "";
    return listen_host;
}

// The first user-level remote forward on that port whose recorded bind host
// equals host; entries that recorded no host, or a null host, match by the
// port alone. -1 when none.
int find_remote_forward(const char* host, uint16_t port, bool match_port_zero) {
    for (int i = 0; i < num_permitted_opens; i++) {
        const PermittedOpen* p = &permitted_opens[i];
        // A cleared entry has listen_port 0 and would otherwise match when match_port_zero is set.
        if (p->host_to_connect == nullptr) continue;
        // A recorded port of 0 belongs to a forward whose server-chosen port is not recorded.
        // Incoming connections may match it; cancelling asks for the exact port.
        if (!(p->listen_port == port || (match_port_zero && p->listen_port == 0))) continue;
        if (host == nullptr || p->listen_host == nullptr || strcmp(p->listen_host, host) == 0) return i;
    }
    return -1;
}

}  // namespace

void channel_set_af(int af) {
    IPv4or6 = af;
}

// Resolves for stream sockets in the family set by channel_set_af. On success the caller owns *res
// and must release it with freeaddrinfo. The result is a getaddrinfo code, not an errno value.
int channel_getaddrinfo(const char* host, long long port, int flags, struct addrinfo** res) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = IPv4or6;
    hints.ai_flags = flags;
    hints.ai_socktype = SOCK_STREAM;
    char strport[NI_MAXSERV];
    snprintf(strport, sizeof(strport), "%lld", port);
    return getaddrinfo(host, strport, &hints, res);
}

// Lets a listener bind again while old connections on its port are still in TIME_WAIT. A failure
// is only logged, since bind may succeed without it.
void channel_reuse_addr(int fd) {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == -1)
        error("setsockopt SO_REUSEADDR fd %d: %s", fd, strerror(errno));
}

// Passes no place for an allocated port, so the port reuse and the retry for system-chosen ports
// do not apply to local forwards.
int channel_setup_local_fwd_listener(const char* listen_host, int listen_port, const char* host_to_connect,
                                     int port_to_connect, int gateway_ports, int* addr_in_use) {
    return channel_setup_fwd_listener(VELK_CHANNEL_PORT_LISTENER, listen_host, listen_port, nullptr,
                                      host_to_connect, port_to_connect, gateway_ports, addr_in_use);
}

// The target is null and 0 because the daemon only accepts here; the peer knows where connections
// go. The listen address takes the place of the target as the channel's path.
int channel_setup_remote_fwd_listener(const char* listen_address, int listen_port, int* allocated_listen_port,
                                      int gateway_ports) {
    return channel_setup_fwd_listener(VELK_CHANNEL_RPORT_LISTENER, listen_address, listen_port,
                                      allocated_listen_port, nullptr, 0, gateway_ports);
}

int channel_cancel_rport_listener(const char* host, uint16_t port) {
    int found = 0;
    for (uint32_t i = 0; i < channels_alloc; i++) {
        ChannelRecord* c = channels[i];
        if (c == nullptr || c->type != VELK_CHANNEL_RPORT_LISTENER) continue;
        // One remote forward may have a listener per address family, all with the same path and
        // port, so the walk goes on after a match and frees each of them.
        if (c->path != nullptr && strcmp(c->path, host) == 0 && c->listening_port == port) {
            debug2("%s: close channel %d", "channel_cancel_rport_listener", static_cast<int>(i));
            channel_free(c);
            found = 1;
        }
    }
    return found;
}

int channel_cancel_lport_listener(const char* lhost, uint16_t lport, int cport, int gateway_ports) {
    // Runs the lookup rules used when the listener was made, with the client flag set. The same
    // gateway_ports value is needed for the result to equal the stored listening_addr.
    const char* addr = channel_listen_bind_addr(lhost, 1, gateway_ports, nullptr);
    int found = 0;
    for (uint32_t i = 0; i < channels_alloc; i++) {
        ChannelRecord* c = channels[i];
        if (c == nullptr || c->type != VELK_CHANNEL_PORT_LISTENER) continue;
        if (c->listening_port != lport) continue;
        // A cport of -1 selects forwards to whatever target port except dynamic ones, and 0
        // selects the dynamic ones, whose host_port is 0.
        if (cport == -1) {
            if (c->host_port == 0) continue;  // dynamic forwards are kept
        } else if (c->host_port != cport) {
            continue;
        }
        // Two null addresses count as equal, one null against a set one does not. That leaves
        // strcmp with two non-null strings.
        if ((c->listening_addr == nullptr) != (addr == nullptr)) continue;
        if (addr == nullptr || strcmp(c->listening_addr, addr) == 0) {
            debug2("%s: close channel %d", "channel_cancel_lport_listener", static_cast<int>(i));
            channel_free(c);
            found = 1;
        }
    }
    return found;
}

int channel_request_remote_forwarding(const char* listen_host, uint16_t listen_port,
                                      const char* host_to_connect, uint16_t port_to_connect) {
    int success = 0;
    const char* address = nullptr;
    if (compat20) {
        address = remote_forward_bind_host(listen_host);
        packet_start(SSH2_MSG_GLOBAL_REQUEST);
        packet_put_cstring("tcpip-forward");  // request name
        packet_put_char(1);                   // want reply
        packet_put_cstring(address);          // address to bind
        packet_put_int(listen_port);          // port to bind
        packet_send();
        packet_write_wait();
        // The client handles the reply; the request counts as granted.
        success = 1;
    } else {
        packet_start(SSH_CMSG_PORT_FORWARD_REQUEST);
        packet_put_int(listen_port);          // server port
        packet_put_cstring(host_to_connect);  // host to connect
        packet_put_int(port_to_connect);      // port to connect
        packet_send();
        packet_write_wait();
        // Protocol 1 has no separate reply handling: the very next packet must be the answer, and
        // another type ends the connection.
        int type = packet_read();
        switch (type) {
            case SSH_SMSG_SUCCESS:
                success = 1;
                break;
            case SSH_SMSG_FAILURE:
                break;
            default:
                packet_disconnect("Protocol error for port forward request:received packet type %d.", type);
        }
    }
    // Nothing is recorded for a refused protocol 1 request, so the server cannot later open
    // connections to that target through it.
    if (!success) return -1;
    PermittedOpen* entry =
        append_permitted(&permitted_opens, &num_permitted_opens, host_to_connect, port_to_connect);
    // For a requested port of 0 this stays 0 until channel_update_permitted_opens is called with
    // the port the server chose.
    entry->listen_port = listen_port;
    // Recorded as sent, so forwards on one port with different bind hosts
    // keep their own targets.
    entry->listen_host = address != nullptr ? xstrdup(address) : nullptr;
    // The index stays valid until the whole list is cleared, which lets a later reply be tied to
    // this entry.
    return num_permitted_opens - 1;
}

// Works on the recorded entry rather than on the arguments alone, so a forward that was not
// requested here, or was cancelled already, sends nothing and gives -1. Protocol 1 has no message
// for it.
int channel_request_rforward_cancel(const char* host, uint16_t port) {
    if (!compat20) return -1;
    const char* address = remote_forward_bind_host(host);
    int i = find_remote_forward(address, port, false);
    // A caller that names no host first gets the default bind host, then whichever forward is on
    // that port. For a forward made with "*" on 8080, "localhost" finds nothing and this second
    // search finds the entry recorded as "".
    if (i < 0 && host == nullptr) i = find_remote_forward(nullptr, port, false);
    if (i < 0) {
        debug("%s: requested forward not found", "channel_request_rforward_cancel");
        return -1;
    }
    PermittedOpen* entry = &permitted_opens[i];
    packet_start(SSH2_MSG_GLOBAL_REQUEST);
    packet_put_cstring("cancel-tcpip-forward");                                        // request name
    packet_put_char(0);                                                                // want reply
    // The peer identifies a forward by the bind host it was sent, so the recorded string is
    // repeated exactly. No reply is asked for, and the entry is cleared at once.
    packet_put_cstring(entry->listen_host != nullptr ? entry->listen_host : address);  // address to bind
    packet_put_int(port);                                                              // port to bind
    packet_send();
    // The entry keeps its index; it only stops matching.
    clear_permitted_entry(entry);
    return 0;
}

// The fields must be read in the order the client writes them in
// channel_request_remote_forwarding: listen port, host, target port.
int channel_input_port_forward_request(int is_root, int gateway_ports) {
    auto port = static_cast<uint16_t>(packet_get_int());              // server port
    char* hostname = static_cast<char*>(packet_get_string(nullptr));  // host to connect
    auto host_port = static_cast<uint16_t>(packet_get_int());         // port to connect
    // Ports below 1024 are reserved for root on Unix, so a request for 80 from an ordinary user
    // ends the connection.
    if (port < IPPORT_RESERVED && !is_root)
        packet_disconnect("Requested forwarding of port %d but user is not root.", port);
    // Zero in host_port marks a dynamic forward, so letting it through would turn the listener
    // into a SOCKS proxy on the server.
    if (host_port == 0) packet_disconnect("Dynamic forwarding denied.");
    // The listener keeps its own copy of the host name as its path, so hostname can be released
    // right after.
    int success = channel_setup_local_fwd_listener(nullptr, port, hostname, host_port, gateway_ports);
    xfree(hostname);
    return success ? 0 : -1;
}

// ---- Permission lists ----

void channel_permit_all_opens() {
    // Has no effect once specific targets are listed: a general permission must not widen a
    // restricted list. In the other order, channel_add_permitted_opens withdraws the general
    // permission.
    if (num_permitted_opens == 0) all_opens_permitted = 1;
}

void channel_add_permitted_opens(const char* host, int port) {
    debug("allow port forwarding to host %s port %d", host, port);
    append_permitted(&permitted_opens, &num_permitted_opens, host, port);
    all_opens_permitted = 0;
}

void channel_update_permitted_opens(int idx, int newport) {
    // The index may come from a request that recorded no entry, such as -1, so it is checked
    // before use.
    if (idx < 0 || idx >= num_permitted_opens) {
        debug("channel_update_permitted_opens: index out of range: %d num_permitted_opens %d", idx,
              num_permitted_opens);
        return;
    }
    PermittedOpen* entry = &permitted_opens[idx];
    debug("%s allowed port %d for forwarding to host %s port %d", newport > 0 ? "Updating" : "Removing",
          newport, nonnull(entry->host_to_connect), entry->port_to_connect);
    if (newport > 0) {
        // Peers with this flag do not get the real port recorded. The 0 left here is what
        // channel_connect_by_listen_address accepts as a match for whichever port the server
        // names.
        entry->listen_port = (datafellows & VELK_BUG_NO_DYNAMIC_RPORT) ? 0 : static_cast<uint16_t>(newport);
    } else {
        // A port of 0 would match every listen port: it removes the entry too.
        clear_permitted_entry(entry);
    }
}

// Indexes handed out earlier become invalid. The all_opens_permitted flag is left as it was.
void channel_clear_permitted_opens() {
    clear_list(&permitted_opens, &num_permitted_opens);
}

int channel_add_adm_permitted_opens(const char* host, int port) {
    debug("config allows port forwarding to host %s port %d", host, port);
    append_permitted(&permitted_adm_opens, &num_adm_permitted_opens, host, port);
    return num_adm_permitted_opens;
}

void channel_disable_adm_local_opens() {
    channel_clear_adm_permitted_opens();
    // The zeroed entry has a null host, which no request can match, while the count of 1 keeps the
    // check in channel_connect_to active. An empty list would have allowed every target.
    permitted_adm_opens = static_cast<PermittedOpen*>(xcalloc(1, sizeof(PermittedOpen)));
    num_adm_permitted_opens = 1;
}

void channel_clear_adm_permitted_opens() {
    clear_list(&permitted_adm_opens, &num_adm_permitted_opens);
}

void channel_print_adm_permitted_opens() {
    printf("permitopen");
    // Mirrors the meaning of the list in channel_connect_to: empty prints "any", the entry with a
    // null host prints "none".
    if (num_adm_permitted_opens == 0) {
        printf(" any\n");
        return;
    }
    for (int i = 0; i < num_adm_permitted_opens; i++) {
        const PermittedOpen* entry = &permitted_adm_opens[i];
        if (entry->host_to_connect == nullptr)
            printf(" none");
        else
            printf(" %s:%d", entry->host_to_connect, entry->port_to_connect);
    }
    printf("\n");
}

// Separates the wildcard from a bad number: "*" gives 0, the value port_match treats as every
// port, while "0" or text that is no port gives -1.
int permitopen_port(const char* p) {
    if (p == nullptr) return -1;
    if (strcmp(p, "*") == 0) return 0;
    int port = a2port(p);
    if (port > 0) return port;
    return -1;
}

// ---- Outgoing connections ----

ChannelRecord* channel_connect_to(const char* host, uint16_t port, const char* ctype, const char* rname) {
    int permit = all_opens_permitted;
    if (!permit) {
        for (int i = 0; i < num_permitted_opens; i++) {
            const PermittedOpen* p = &permitted_opens[i];
            if (p->host_to_connect != nullptr && port_match(p->port_to_connect, port) &&
                strcmp(p->host_to_connect, host) == 0)
                permit = 1;
        }
    }
    // Starts as allowed and is withdrawn only when the administrator has entries, which then have
    // to match.
    int permit_adm = 1;
    if (num_adm_permitted_opens > 0) {
        permit_adm = 0;
        for (int i = 0; i < num_adm_permitted_opens; i++) {
            const PermittedOpen* p = &permitted_adm_opens[i];
            if (p->host_to_connect != nullptr && port_match(p->port_to_connect, port) &&
                strcmp(p->host_to_connect, host) == 0)
                permit_adm = 1;
        }
    }
    if (!permit || !permit_adm) {
        logit("Received request to connect to host %.100s port %d, but the request was denied.", host, port);
        return nullptr;
    }
    return connect_to(host, port, ctype, rname);
}

ChannelRecord* channel_connect_by_listen_address(const char* listen_host, uint16_t listen_port,
                                                 const char* ctype, const char* rname) {
    // The target comes from the client's own record, not from the server's message: the server
    // supplies only the listen address and port used to find the entry. The exact bind host is
    // tried first so that two forwards on one port reach their own targets.
    int i = find_remote_forward(listen_host, listen_port, true);
    // A server that names the bound address differently from the request
    // still reaches the forward of that port.
    if (i < 0 && listen_host != nullptr) i = find_remote_forward(nullptr, listen_port, true);
    if (i < 0) {
        error("WARNING: Server requests forwarding for unknown listen_port %d", listen_port);
        return nullptr;
    }
    return connect_to(permitted_opens[i].host_to_connect, permitted_opens[i].port_to_connect, ctype, rname);
}

// Resolves the host, starts the first connect that can be started and wraps the socket in a
// CONNECTING channel. A returned channel therefore does not mean that the connection stands; the
// remaining addresses travel with it for later tries.
ChannelRecord* connect_to(const char* host, uint16_t port, const char* ctype, const char* rname) {
    ConnectContext cctx;
    memset(&cctx, 0, sizeof(cctx));
    int gaierr = channel_getaddrinfo(host, port, 0, &cctx.addresses);
    if (gaierr != 0) {
        error("connect_to %.100s: unknown host (%s)", host, velk_gai_strerror(gaierr));
        return nullptr;
    }
    cctx.host = xstrdup(host);
    cctx.port = port;
    cctx.next_address = cctx.addresses;
    int sock = connect_next(&cctx);
    if (sock == -1) {
        // Logged before the context is released, while errno still holds the reason from
        // connect_next.
        error("connect to %.100s port %d failed: %s", host, port, strerror(errno));
        connect_context_free(&cctx);
        return nullptr;
    }
    ChannelRecord* c = channel_new(ctype, VELK_CHANNEL_CONNECTING, sock, sock, -1, CHAN_TCP_WINDOW_DEFAULT,
                                   CHAN_TCP_PACKET_DEFAULT, 0, rname, 1);
    // The structure copy hands the host string and address list to the channel, so this function
    // must not free them on the success path.
    c->connect_ctx = cctx;
    return c;
}

// Can be called again on the same context: next_address remembers where to go on, so each call
// tries only addresses not yet used. Returns a non-blocking socket, or -1 once the list is used
// up.
int connect_next(ConnectContext* cctx) {
    for (; cctx->next_address != nullptr; cctx->next_address = cctx->next_address->ai_next) {
        struct addrinfo* ai = cctx->next_address;
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        char ntop[NI_MAXHOST];
        char strport[NI_MAXSERV];
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, ntop, sizeof(ntop), strport, sizeof(strport),
                        NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
            error("connect_next: getnameinfo failed");
            continue;
        }
        int sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (sock < 0) {
            if (ai->ai_next == nullptr)
                error("socket: %.100s", strerror(errno));
            else
                verbose("socket: %.100s", strerror(errno));
            continue;
        }
        // Must come before connect, which would otherwise block the whole process, and every other
        // channel with it, until the peer answers.
        if (set_nonblock(sock) == -1) fatal("%s: set_nonblock(%d)", "connect_next", sock);
        // EINPROGRESS is the normal answer of a non-blocking connect and counts as started. Other
        // errors move on to the next address.
        if (connect(sock, ai->ai_addr, ai->ai_addrlen) == -1 && errno != EINPROGRESS) {
            debug("connect_next: host %.100s ([%.100s]:%s): %.100s", cctx->host, ntop, strport,
                  strerror(errno));
            int saved_errno = errno;
            close(sock);
            errno = saved_errno;  // kept for the caller's message
            continue;
        }
        debug("connect_next: host %.100s ([%.100s]:%s) in progress, fd=%d", cctx->host, ntop, strport, sock);
        // The return skips the loop's own step, so the cursor is advanced by hand; otherwise a
        // later call would try this same address again.
        cctx->next_address = ai->ai_next;
        set_nodelay(sock);
        return sock;
    }
    return -1;
}

void connect_context_free(ConnectContext* cctx) {
    if (cctx->host != nullptr) xfree(cctx->host);
    if (cctx->addresses != nullptr) freeaddrinfo(cctx->addresses);
    // Nulls the pointers so that a second call on the same context frees nothing twice.
    memset(cctx, 0, sizeof(*cctx));
}

ChannelRecord* channel_connect_stdio_fwd(const char* host_to_connect, uint16_t port_to_connect, int in,
                                         int out, int nonblock) {
    debug("channel_connect_stdio_fwd %s:%d", host_to_connect, port_to_connect);
    ChannelRecord* c = channel_new("stdio-forward", VELK_CHANNEL_OPENING, in, out, -1,
                                   CHAN_TCP_WINDOW_DEFAULT, CHAN_TCP_PACKET_DEFAULT, 0, "stdio-forward", 0);
    c->path = xstrdup(host_to_connect);
    c->host_port = port_to_connect;
    c->listening_port = 0;
    c->force_drain = 1;
    // The flags have to be recorded before channel_attach_fds, which may make the descriptors
    // non-blocking. These may be the user's terminal, shared with other programs that expect the
    // original mode.
    record_saved_flags(c, in);
    record_saved_flags(c, out);
    channel_attach_fds(c, in, out, -1, 0, nonblock, 0);
    // Comes last because the open message carries the path and ports set above.
    channel_send_port_open(c, "direct-tcpip");
    return c;
}

void channel_restore_stdio_fwd_flags() {
    for (const SavedFdFlags& e : saved_fd_flags)
        if (fcntl(e.fd, F_SETFL, e.flags) == -1) debug("fcntl(%d, F_SETFL): %s", e.fd, strerror(errno));
    // Emptying the list makes a second call do nothing, so it cannot change a descriptor number
    // that has been reused since.
    saved_fd_flags.clear();
}

// Asks the peer to open its end and rewrites remote_name with a description of the connection. The
// peer refers to this channel by the number in self, which is sent as the sender channel.
void channel_send_port_open(ChannelRecord* c, const char* rtype) {
    char* remote_ipaddr = get_peer_ipaddr(c->sock);
    int remote_port = get_peer_port(c->sock);
    if (remote_port == -1) {
        // Not an Internet socket (standard input, for instance).
        xfree(remote_ipaddr);
        remote_ipaddr = xstrdup("127.0.0.1");
        remote_port = 65535;
    }
    char buf[1024];
    snprintf(buf, sizeof(buf), "%s: listening port %d for %.100s port %d, connect from %.200s port %d", rtype,
             c->listening_port, nonnull(c->path), c->host_port, remote_ipaddr, remote_port);
    if (c->remote_name != nullptr) xfree(c->remote_name);
    c->remote_name = xstrdup(buf);
    const char* path = c->path != nullptr ? c->path : "";
    if (compat20) {
        packet_start(SSH2_MSG_CHANNEL_OPEN);
        packet_put_cstring(rtype);                       // channel type
        packet_put_int(static_cast<uint32_t>(c->self));  // sender channel
        packet_put_int(c->local_window_max);             // initial window size
        packet_put_int(c->local_maxpacket);              // maximum packet size
        packet_put_cstring(path);                        // host to connect / address that was connected
        // The address and port sent must belong together: for "direct-tcpip" they are the target
        // to connect to, for other types the listening side that was reached. A local forward from
        // 8080 to db:5432 sends db and 5432.
        if (strcmp(rtype, "direct-tcpip") == 0)
            packet_put_int(static_cast<uint32_t>(c->host_port));  // port to connect
        else
            packet_put_int(static_cast<uint32_t>(c->listening_port));  // port that was connected
        packet_put_cstring(remote_ipaddr);                             // originator address
        packet_put_int(static_cast<uint32_t>(remote_port));            // originator port
    } else {
        packet_start(SSH_MSG_PORT_OPEN);
        packet_put_int(static_cast<uint32_t>(c->self));       // local channel
        packet_put_cstring(path);                             // host name
        packet_put_int(static_cast<uint32_t>(c->host_port));  // port
        // The extra string goes out only if the protocol flag is set, since the message layout has
        // to match what the peer reads.
        if (packet_get_protocol_flags() & PROTOFLAG_HOST_IN_FWD_OPEN) packet_put_cstring(c->remote_name);
    }
    packet_send();
    xfree(remote_ipaddr);
}

}  // namespace velk
