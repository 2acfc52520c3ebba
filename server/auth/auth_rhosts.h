// Host-based trust: the rhosts-style trust files (hosts.equiv, shosts.equiv,
// the user's .shosts and .rhosts) and the lookup of a client host's key in
// the known-hosts files, shared by the protocol-2 "hostbased" method and the
// protocol-1 rhosts-RSA check.
#pragma once

#include "support/config.h"

struct passwd;

namespace velk {

struct KeyRecord;

// 1 when the trust files let client_user of the connection's peer (its
// canonical name and address) log in as pw.
int auth_rhosts(struct passwd* pw, const char* client_user);

// 1 when the trust files let client_user at hostname/ipaddr log in as pw.
int auth_rhosts2(struct passwd* pw, const char* client_user, const char* hostname, const char* ipaddr);

// The known-hosts status of key for host (HOST_OK, HOST_NEW, HOST_CHANGED,
// HOST_REVOKED) in the system file and, when given, the user's file ("~"
// is the account's home); the user's file is skipped when unsafe.
int check_key_in_hostfiles(struct passwd* pw, const KeyRecord* key, const char* host, const char* sysfile,
                           const char* userfile);

// The protocol-1 host check: key not revoked, the trust files allow, and the
// key is listed for chost in the protocol-1 known-hosts files.
int auth_rhosts_rsa_key_allowed(struct passwd* pw, const char* cuser, const char* chost,
                                const KeyRecord* key);

// Known-hosts files of client host keys.
constexpr const char* SYSTEM_KNOWN_HOSTS = VELK_SYSCONFDIR "/velk_known_hosts";
constexpr const char* SYSTEM_KNOWN_HOSTS2 = VELK_SYSCONFDIR "/velk_known_hosts2";
constexpr const char* USER_KNOWN_HOSTS = "~/.velk/known_hosts";
constexpr const char* USER_KNOWN_HOSTS2 = "~/.velk/known_hosts2";

}  // namespace velk
