// The client's transport: TCP connections (bound, privileged or timed) or a
// proxy command, the identification exchange, the login driver, and the
// verification of the server's host key against known-hosts files.
#pragma once

#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

#include "client/clientstate.h"
#include "crypto/hostfile.h"
#include "crypto/key.h"

namespace velk {

extern pid_t proxy_command_pid;
extern char* client_version_string;
extern char* server_version_string;
// Set when DNS held a matching SSHFP record; only changes the new-host prompt.
extern int matching_host_key_dns;

// Check modes of check_server_host_key.
constexpr int HOSTKEY_CHECK_RDRW = 0;     // may ask and add keys
constexpr int HOSTKEY_CHECK_RDONLY = 1;   // never adds keys
constexpr int HOSTKEY_CHECK_ROQUIET = 2;  // also fails quietly on a changed key

// ---- connection ----

// 0 once connected (packet layer bound), -1 after every attempt failed.
int velk_connect(const char* host, struct sockaddr_storage* hostaddr, unsigned short port, int family,
                 int connection_attempts, int* timeout_ms, int want_keepalive, int needpriv,
                 const char* proxy_command);
int connect_via_proxy(const char* host, unsigned short port, const char* proxy_command);
void velk_kill_proxy_command();
int create_socket(int privileged, const struct addrinfo* ai);
// 0 when connected (the time used is taken off *timeoutp), -1 with errno.
int connect_with_timeout(int sockfd, const struct sockaddr* serv_addr, socklen_t addrlen, int* timeoutp);

// ---- identification and login ----

void velk_exchange_identification(int timeout_ms);
void send_identification(int fd, int minor1);
void velk_login(HostbasedKeys* sensitive, const char* orighost, struct sockaddr* hostaddr,
                unsigned short port, struct passwd* pw, int timeout_ms);
void velk_put_password(const char* password);

// ---- host-key verification ----

// 0 accepts the server's key, -1 rejects it.
int verify_host_key(char* host, struct sockaddr* hostaddr, KeyRecord* host_key);
int check_server_host_key(const char* hostname, struct sockaddr* hostaddr, unsigned short port,
                          KeyRecord* host_key, int readonly, char** user_hostfiles,
                          uint32_t num_user_hostfiles, char** system_hostfiles,
                          uint32_t num_system_hostfiles);
// New strings (when asked for) of the names a host is looked up under.
void get_hostfile_hostname_ipaddr(const char* hostname, struct sockaddr* hostaddr, unsigned short port,
                                  char** hostfile_hostname, char** hostfile_ipaddr);
int address_is_loopback(const struct sockaddr* hostaddr);
int host_certificate_ok(const char* host, const KeyRecord* host_key);
int show_other_known_keys(HostKeyList* hostkeys, const KeyRecord* key);
void warn_host_key_changed(const KeyRecord* host_key);
int confirm_yes_no(const char* prompt);

}  // namespace velk
