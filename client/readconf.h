// The client's configuration record and its reader: keyword lines from -o,
// the user's and the system's files with Host blocks, first value wins, then
// defaults for what is still unset. Also linked into velk-keysign.
#pragma once

#include <cstdint>

#include "crypto/key.h"
#include "support/log.h"

namespace velk {

constexpr int SSH_MAX_IDENTITY_FILES = 100;
constexpr int SSH_MAX_HOSTS_FILES = 256;
constexpr int MAX_SEND_ENV = 256;

// Longest configuration line, line end and terminator included.
constexpr int CONFIG_LINE_SIZE = 1024;
// Buffer a forward specification must fit into, terminator included.
constexpr int FORWARD_SPEC_SIZE = 256;

// Flags of read_config_file.
constexpr int SSHCONF_CHECKPERM = 1;  // owner and permission check
constexpr int SSHCONF_USERCONF = 2;   // a user's configuration

// Values of the tri-state and enumerated settings.
constexpr int SSHCTL_MASTER_NO = 0;
constexpr int SSHCTL_MASTER_YES = 1;
constexpr int SSHCTL_MASTER_AUTO = 2;
constexpr int SSHCTL_MASTER_ASK = 3;
constexpr int SSHCTL_MASTER_AUTO_ASK = 4;

constexpr int REQUEST_TTY_AUTO = 0;
constexpr int REQUEST_TTY_NO = 1;
constexpr int REQUEST_TTY_YES = 2;
constexpr int REQUEST_TTY_FORCE = 3;

constexpr int SSH_TUNMODE_NO = 0;
constexpr int SSH_TUNMODE_POINTOPOINT = 1;
constexpr int SSH_TUNMODE_ETHERNET = 2;

constexpr int SSH_ESCAPECHAR_NONE = -2;
// Marker for ciphers: -c named a protocol-1 cipher without a protocol-2 twin.
extern const char* const CIPHERS_SSH2_INVALID;

struct ForwardSpec {
    char* listen_host;  // none: the default address
    int listen_port;
    char* connect_host;  // "socks" for a dynamic forward
    int connect_port;    // 0 for a dynamic forward
    int allocated_port;  // chosen by the server for a remote listen port of 0
    int handle;          // the channel layer's index of a remote forward request
};

// Settings are named by their keyword; -1 (or none, or 0 for counts) is unset.
struct ClientConfig {
    int forwardagent;
    int forwardx11;
    int forwardx11timeout;
    int forwardx11trusted;
    int exitonforwardfailure;
    char* xauthlocation;
    int gatewayports;
    int useprivilegedport;
    int rhostsrsaauthentication;
    int rsaauthentication;
    int pubkeyauthentication;
    int hostbasedauthentication;
    int challengeresponseauthentication;
    int gssapiauthentication;
    int gssapidelegatecredentials;
    int passwordauthentication;
    int kbdinteractiveauthentication;
    char* kbdinteractivedevices;
    int batchmode;
    int checkhostip;
    int stricthostkeychecking;  // 0 no, 1 yes, 2 ask
    int compression;
    int compressionlevel;
    int tcpkeepalive;
    int ipqos_interactive;
    int ipqos_bulk;
    LogLevel loglevel;
    int port;
    int addressfamily;  // AF_UNSPEC, AF_INET or AF_INET6
    int connectionattempts;
    int connecttimeout;
    int numberofpasswordprompts;
    int cipher;  // protocol-1 cipher number; -1 not set, -2 invalid
    char* ciphers;
    char* macs;
    char* hostkeyalgorithms;
    char* kexalgorithms;
    int protocol;  // VELK_PROTO_* bits
    char* hostname;
    char* hostkeyalias;
    char* proxycommand;
    char* user;
    int escapechar;

    uint32_t num_globalknownhostsfile;
    char* globalknownhostsfile[SSH_MAX_HOSTS_FILES];
    uint32_t num_userknownhostsfile;
    char* userknownhostsfile[SSH_MAX_HOSTS_FILES];

    char* preferredauthentications;
    char* bindaddress;
    char* pkcs11provider;
    int verifyhostkeydns;  // 0 no, 1 yes, 2 ask

    int num_identityfile;
    char* identityfile[SSH_MAX_IDENTITY_FILES];
    int identityfile_userprovided[SSH_MAX_IDENTITY_FILES];
    KeyRecord* identity_keys[SSH_MAX_IDENTITY_FILES];

    int num_localforward;
    ForwardSpec* localforward;
    int num_remoteforward;
    ForwardSpec* remoteforward;
    int clearallforwardings;

    int enablevelkkeysign;
    int64_t rekeylimit;
    int nohostauthenticationforlocalhost;
    int identitiesonly;
    int serveraliveinterval;
    int serveralivecountmax;

    int num_sendenv;
    char* sendenv[MAX_SEND_ENV];

    char* controlpath;
    int controlmaster;
    int controlpersist;          // flag
    int controlpersist_timeout;  // seconds, 0 = no limit

    int hashknownhosts;
    int tunnel;
    int tunneldevice_local;
    int tunneldevice_remote;
    char* localcommand;
    int permitlocalcommand;
    int visualhostkey;
    int useroaming;
    int requesttty;
};

// The client's one configuration record.
extern ClientConfig options;

void initialize_options(ClientConfig* o);
void fill_default_options(ClientConfig* o);
// 0 when the file cannot be opened, 1 once read (bad lines are fatal).
int read_config_file(const char* filename, const char* host, ClientConfig* o, int flags);
// 0 accepted (blank, comment, deprecated or unsupported keyword too), -1 unknown
// keyword. The line is changed in place; bad values are fatal.
int process_config_line(ClientConfig* o, const char* host, char* line, const char* filename, int linenum,
                        int* activep, int userconfig);

// Field count 1..4 of a valid forward of the kind, else 0 (spec released).
int parse_forward(ForwardSpec* fwd, const char* fwdspec, int dynamicfwd, int remotefwd);
void add_local_forward(ClientConfig* o, const ForwardSpec* newfwd);
void add_remote_forward(ClientConfig* o, const ForwardSpec* newfwd);
void clear_all_forwardings(ClientConfig* o);
void add_identity_file(ClientConfig* o, const char* dir, const char* filename, int userprovided);

// Keyword table row, and the table itself (ended by a row without name).
struct ConfigKeyword {
    const char* name;
    int opcode;
};
extern const ConfigKeyword keywords[];
// Opcode of a keyword (case-blind); logs and returns 0 for an unknown word.
int lookup_keyword(const char* cp, const char* filename, int linenum);

}  // namespace velk
