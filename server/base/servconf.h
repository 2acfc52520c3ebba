// The daemon's configuration: the record with its unset markers and defaults,
// the keyword parser, Match blocks evaluated per connection, and the -T dump.
#pragma once

#include <netdb.h>

#include <cstdint>

#include "support/buffer.h"
#include "support/log.h"

namespace velk {

constexpr int MAX_PORTS = 256;
constexpr int MAX_HOSTKEYS = 256;
constexpr int MAX_HOSTCERTS = 256;
constexpr int MAX_ALLOW_USERS = 256;
constexpr int MAX_DENY_USERS = 256;
constexpr int MAX_ALLOW_GROUPS = 256;
constexpr int MAX_DENY_GROUPS = 256;
constexpr int MAX_SUBSYSTEMS = 256;
constexpr int MAX_ACCEPT_ENV = 256;
constexpr int MAX_AUTHKEYS_FILES = 256;
constexpr int MAX_AUTH_METHODS = 256;

constexpr int VELK_DEFAULT_PORT = 22;

// permit_root_login
constexpr int PERMIT_NOT_SET = -1;
constexpr int PERMIT_NO = 0;
constexpr int PERMIT_FORCED_ONLY = 1;
constexpr int PERMIT_NO_PASSWD = 2;
constexpr int PERMIT_YES = 3;

// compression: COMP_NONE, COMP_ZLIB, COMP_DELAYED of protocol/kex.h

// allow_tcp_forwarding (bits)
constexpr int FORWARD_DENY = 0;
constexpr int FORWARD_REMOTE = 1;
constexpr int FORWARD_LOCAL = 2;
constexpr int FORWARD_ALLOW = FORWARD_REMOTE | FORWARD_LOCAL;

// permit_tunnel
constexpr int VELK_TUNMODE_NO = 0;
constexpr int VELK_TUNMODE_POINTOPOINT = 1;
constexpr int VELK_TUNMODE_ETHERNET = 2;
constexpr int VELK_TUNMODE_YES = VELK_TUNMODE_POINTOPOINT | VELK_TUNMODE_ETHERNET;

// use_privsep
constexpr int PRIVSEP_OFF = 0;
constexpr int PRIVSEP_ON = 1;  // with the sandbox hooks
constexpr int PRIVSEP_NOSANDBOX = 2;

// Integers are -1 while unset (protocol 0); strings null; a list count of 0
// means the list is unset.
struct ServerConfig {
    uint32_t num_ports;
    uint32_t ports_from_cmdline;
    int ports[MAX_PORTS];
    struct addrinfo* listen_addrs;  // newest resolver chain first
    int address_family;
    char* host_key_files[MAX_HOSTKEYS];
    int num_host_key_files;
    char* host_certificate_files[MAX_HOSTCERTS];
    int num_host_certificate_files;
    char* pid_file;
    int server_key_bits;
    int login_grace_time;
    int key_regeneration_interval;
    int permit_root_login;
    int ignore_rhosts;
    int ignore_user_known_hosts;
    int print_motd;
    int print_last_log;
    int x11_forwarding;
    int x11_display_offset;
    int x11_use_localhost;
    char* xauth_location;
    int strict_modes;
    int tcp_keep_alive;
    int ip_qos_interactive;
    int ip_qos_bulk;
    char* ciphers;
    char* macs;
    char* kex_algorithms;
    int protocol;
    int gateway_ports;
    LogFacility syslog_facility;
    LogLevel log_level;
    int rhosts_rsa_authentication;
    int hostbased_authentication;
    int hostbased_uses_name_from_packet_only;
    int rsa_authentication;
    int pubkey_authentication;
    int kerberos_authentication;
    int kerberos_or_local_passwd;
    int kerberos_ticket_cleanup;
    int gssapi_authentication;
    int gssapi_cleanup_credentials;
    int password_authentication;
    int kbd_interactive_authentication;
    int challenge_response_authentication;
    int permit_empty_passwords;
    int permit_user_environment;
    int use_login;
    int compression;
    int allow_tcp_forwarding;
    int allow_agent_forwarding;
    uint32_t num_allow_users;
    char* allow_users[MAX_ALLOW_USERS];
    uint32_t num_deny_users;
    char* deny_users[MAX_DENY_USERS];
    uint32_t num_allow_groups;
    char* allow_groups[MAX_ALLOW_GROUPS];
    uint32_t num_deny_groups;
    char* deny_groups[MAX_DENY_GROUPS];
    uint32_t num_subsystems;
    char* subsystem_names[MAX_SUBSYSTEMS];
    char* subsystem_commands[MAX_SUBSYSTEMS];
    char* subsystem_args[MAX_SUBSYSTEMS];  // the program and its arguments
    uint32_t num_accept_env;
    char* accept_env[MAX_ACCEPT_ENV];
    int max_startups_begin;
    int max_startups_rate;
    int max_startups;
    int max_auth_tries;
    int max_sessions;
    char* banner;
    int use_dns;
    int client_alive_interval;
    int client_alive_count_max;
    uint32_t num_authorized_keys_files;
    char* authorized_keys_files[MAX_AUTHKEYS_FILES];
    char* force_command;
    int use_pam;
    int permit_tunnel;
    int permit_open_count;  // -1 no line taken, 0 "any", 1 "none", else the administrator list's length
    char* chroot_directory;
    char* revoked_keys_file;
    char* trusted_user_ca_keys;
    char* authorized_principals_file;
    char* authorized_keys_command;
    char* authorized_keys_command_user;
    char* version_addendum;
    uint32_t num_authentication_methods;
    char* authentication_methods[MAX_AUTH_METHODS];
};

// One connection as Match blocks see it. Texts are owned by the record.
struct MatchConnectionInfo {
    char* user;
    char* host;
    char* address;
    char* laddress;
    int lport;  // 0 when unknown
};

// The daemon's live configuration, the privilege-separation switch (-1 until
// the configuration is read) and the configuration text as read at start-up,
// which the per-connection Match evaluation parses again.
extern ServerConfig options;
extern int use_privsep;
extern ByteBuffer cfg;

void initialize_server_options(ServerConfig* options);
void fill_default_server_options(ServerConfig* options);
// Releases everything the record owns and leaves it initialised.
void free_server_options(ServerConfig* options);

// Reads the file into conf (comments cut, leading blanks dropped, NUL-ended);
// exits 1 when it cannot be opened.
void load_server_config(const char* filename, ByteBuffer* conf);
// Every line of conf; ends the process on any bad line.
void parse_server_config(ServerConfig* options, const char* filename, ByteBuffer* conf,
                         MatchConnectionInfo* connectinfo);
// 0 accepted or skipped, -1 unknown keyword; other errors are fatal. A null
// activep marks a command-line (-o) line.
int process_server_config_line(ServerConfig* options, char* line, const char* filename, int linenum,
                               int* activep, MatchConnectionInfo* connectinfo);

// Opcode of a keyword (0 and an error log when unknown); *flags gets its row's flags.
constexpr unsigned int CONFIG_GLOBAL = 0x01;
constexpr unsigned int CONFIG_MATCH = 0x02;
int lookup_keyword(const char* cp, const char* filename, int linenum, unsigned int* flags);

char* derelativise_path(const char* path);
void add_listen_address(ServerConfig* options, const char* addr, int port);

// The process's connection record; with populate set it is filled from the
// connection first (the user is the caller's).
MatchConnectionInfo* get_connection_info(int populate, int use_dns);
void free_connection_info(MatchConnectionInfo* ci);

// Match evaluation: 1 every criterion met, 0 not, -1 error.
int evaluate_match_line(char** condition, int line, MatchConnectionInfo* ci);
int match_group_condition(const char* grps, int line, const char* user);

// Re-parses cfg for the connection into a fresh record and copies what the
// matching blocks set onto options.
void parse_server_match_config(ServerConfig* options, MatchConnectionInfo* connectinfo);
void copy_set_server_options(ServerConfig* dst, ServerConfig* src, int preauth);
// The strings and lists a Match block may set that copy_set_server_options
// copies before authentication; the monitor sends the same ones with an
// account.
struct ServerConfigList {
    uint32_t ServerConfig::*count;
    char* (ServerConfig::*list)[MAX_AUTH_METHODS];
};
extern char* ServerConfig::*const match_copied_strings[];  // ended by null
extern const ServerConfigList match_copied_lists[];       // ended by a null count

// Test modes (-t, -T, -C).
int parse_server_match_testspec(MatchConnectionInfo* mi, char* spec);
int server_match_spec_complete(const MatchConnectionInfo* mi);
// Before the configuration is read: the -C spec must fit the test flag (fatal otherwise).
void server_test_mode_check(int test_flag, const MatchConnectionInfo* mi);
// After the configuration and host keys: with -T applies a complete -C spec and dumps.
void server_test_mode_output(int test_flag, ServerConfig* options, MatchConnectionInfo* mi);
void dump_config(ServerConfig* options);

}  // namespace velk
