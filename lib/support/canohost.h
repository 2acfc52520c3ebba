// Names and addresses of the two ends of a socket. The connection-level
// functions work on the packet layer's connection and cache what they find for
// the life of the process; the others take any socket.
#pragma once

#include <sys/socket.h>

namespace velk {

// The connection the functions below name the peer of: the packet layer
// registers how to reach it when it binds one. Until then there is none, as
// when the connection is not a socket.
void canohost_set_connection(int (*connection_in)(), int (*is_on_socket)());

// The peer's name (reverse lookup confirmed by a forward lookup when use_dns is
// set) or its numeric address; "UNKNOWN" when the connection is not a socket.
// Cached per use_dns value; the text belongs to the cache.
const char* get_canonical_hostname(int use_dns);

// The peer's numeric address (cached; "UNKNOWN" when not on a socket).
const char* get_remote_ipaddr();

// For login records: the name when utmp_len is not 0 and it fits, else the address.
const char* get_remote_name_or_ip(unsigned int utmp_len, int use_dns);

// Empties the caches above, for a program that binds the packet layer to one
// peer after another.
void clear_cached_addr();

// Peer (cached) and local port of the connection; 65535 when not on a socket.
int get_remote_port();
int get_local_port();

// New text: the numeric address of the peer or local end, or "UNKNOWN".
char* get_peer_ipaddr(int sock);
char* get_local_ipaddr(int sock);

// New text: the local address's name by reverse lookup, else the host name; null when both fail.
char* get_local_name(int sock);

int get_peer_port(int sock);
// Port of the local (local set) or peer end; 0 / -1 when that address cannot be read.
int get_sock_port(int sock, int local);

// Rewrites an IPv4-mapped IPv6 address as a plain IPv4 one, in place.
void ipv64_normalise_mapped(struct sockaddr_storage* addr, socklen_t* len);

}  // namespace velk
