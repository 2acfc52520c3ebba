/*
 * Turns configuration text into a ServerConfig and works out what holds for one connection.
 * load_server_config stores the text in a buffer, parse_server_config cuts it into lines, and
 * process_server_config_line finds the keyword's opcode and lets apply_keyword run its rule.
 * Fields start with unset marks, so for plain values the first line wins, and
 * fill_default_server_options has to run after parsing. For a connection,
 * parse_server_match_config parses the text in cfg again into a temporary record and lays the
 * result over the given options. The dump functions print a record in test mode.
 */
#include "server/base/servconf.h"

#include <netinet/in.h>
#include <pwd.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/mac.h"
#include "protocol/channels.h"
#include "protocol/compat.h"
#include "protocol/kex.h"
#include "protocol/packet.h"
#include "server/auth/auth2_methods.h"
#include "server/auth/groupaccess.h"
#include "support/addrmatch.h"
#include "support/canohost.h"
#include "support/config.h"
#include "support/match.h"
#include "support/misc.h"
#include "support/xmalloc.h"

namespace velk {

// The shared record, read directly by other code such as the PAM hook that tests use_pam. The
// functions here work on the record passed to them, which may instead be the temporary one of a
// Match pass.
ServerConfig options;
// Lives outside ServerConfig, so initialize_server_options and free_server_options leave it alone.
// -1 means that no UsePrivilegeSeparation line was read; fill_default_server_options then turns it
// into PRIVSEP_NOSANDBOX.
int use_privsep = -1;
// The text that parse_server_match_config parses again for a connection. It has to hold the loaded
// configuration by then, and parsing must leave it unchanged.
ByteBuffer cfg;

// String fields that copy_set_server_options takes over in both of its modes. The pointers are
// moved, not duplicated. force_command and chroot_directory stand in copied_strings_postauth
// instead, because a preauth copy skips them. The null entry ends the walk.
char* ServerConfig::*const match_copied_strings[] = {
    &ServerConfig::banner,
    &ServerConfig::trusted_user_ca_keys,
    &ServerConfig::revoked_keys_file,
    &ServerConfig::authorized_principals_file,
    &ServerConfig::authorized_keys_command,
    &ServerConfig::authorized_keys_command_user,
    nullptr,
};

// Pairs of count and array, used to copy lists out of a Match pass and also to free them in
// free_server_options. A new list meant for Match blocks belongs here, or it would be neither
// copied nor released.
const ServerConfigList match_copied_lists[] = {
    {&ServerConfig::num_authorized_keys_files, &ServerConfig::authorized_keys_files},
    {&ServerConfig::num_allow_users, &ServerConfig::allow_users},
    {&ServerConfig::num_deny_users, &ServerConfig::deny_users},
    {&ServerConfig::num_allow_groups, &ServerConfig::allow_groups},
    {&ServerConfig::num_deny_groups, &ServerConfig::deny_groups},
    {&ServerConfig::num_accept_env, &ServerConfig::accept_env},
    {&ServerConfig::num_authentication_methods, &ServerConfig::authentication_methods},
    {nullptr, nullptr},
};

namespace {

// Numbers that join the keyword table to the option and dump tables. Gaps such as 15, 16 and 68 do
// no harm, because the values are compared and not used as array indexes.
enum ServerOpCode : int {
    // Returned by lookup_keyword for an unknown keyword. It also fills the last row of the option
    // tables, but the loops over those stop at a null field, not at this value.
    sBadOption = 0,
    sUsePAM = 1,
    sPort = 2,
    sHostKeyFile = 3,
    sServerKeyBits = 4,
    sLoginGraceTime = 5,
    sKeyRegenerationTime = 6,
    sPermitRootLogin = 7,
    sLogFacility = 8,
    sLogLevel = 9,
    sRhostsRSAAuthentication = 10,
    sRSAAuthentication = 11,
    sKerberosAuthentication = 12,
    sKerberosOrLocalPasswd = 13,
    sKerberosTicketCleanup = 14,
    sChallengeResponseAuthentication = 17,
    sPasswordAuthentication = 18,
    sKbdInteractiveAuthentication = 19,
    sListenAddress = 20,
    sAddressFamily = 21,
    sPrintMotd = 22,
    sPrintLastLog = 23,
    sIgnoreRhosts = 24,
    sX11Forwarding = 25,
    sX11DisplayOffset = 26,
    sX11UseLocalhost = 27,
    sStrictModes = 28,
    sEmptyPasswd = 29,
    sTCPKeepAlive = 30,
    sPermitUserEnvironment = 31,
    sUseLogin = 32,
    sAllowTcpForwarding = 33,
    sCompression = 34,
    sAllowUsers = 35,
    sDenyUsers = 36,
    sAllowGroups = 37,
    sDenyGroups = 38,
    sIgnoreUserKnownHosts = 39,
    sCiphers = 40,
    sMacs = 41,
    sProtocol = 42,
    sPidFile = 43,
    sGatewayPorts = 44,
    sPubkeyAuthentication = 45,
    sXAuthLocation = 46,
    sSubsystem = 47,
    sMaxStartups = 48,
    sMaxAuthTries = 49,
    sMaxSessions = 50,
    sBanner = 51,
    sUseDNS = 52,
    sHostbasedAuthentication = 53,
    sHostbasedUsesNameFromPacketOnly = 54,
    sClientAliveInterval = 55,
    sClientAliveCountMax = 56,
    sAuthorizedKeysFile = 57,
    sGssAuthentication = 58,
    sGssCleanupCreds = 59,
    sAcceptEnv = 60,
    sPermitTunnel = 61,
    sMatch = 62,
    sPermitOpen = 63,
    sForceCommand = 64,
    sChrootDirectory = 65,
    sUsePrivilegeSeparation = 66,
    sAllowAgentForwarding = 67,
    sHostCertificate = 69,
    sRevokedKeys = 70,
    sTrustedUserCAKeys = 71,
    sAuthorizedPrincipalsFile = 72,
    sKexAlgorithms = 73,
    sIPQoS = 74,
    sVersionAddendum = 75,
    sAuthorizedKeysCommand = 76,
    sAuthorizedKeysCommandUser = 77,
    sAuthenticationMethods = 78,
    // Keywords with this opcode are logged and the rest of their line is dropped, so an old
    // configuration still starts. sUnsupported works the same way with its own message.
    sDeprecated = 79,
    sUnsupported = 80,
};

// One spelling of a keyword. The flags belong to the spelling and not to the opcode, so synonyms
// can differ: pubkeyauthentication may stand in a Match block, while dsaauthentication, with the
// same opcode, may not.
struct ConfigKeyword {
    const char* name;
    ServerOpCode opcode;
    unsigned int flags;
};

// For keywords that belong outside Match blocks. Inside an inactive block such a line is fatal at
// start-up; in a per-connection pass it is skipped.
constexpr unsigned int G = CONFIG_GLOBAL;
// Also allowed inside Match blocks. The flag alone is not enough: the field must be in one of the
// copy tables too, or the value found for a connection is lost with the temporary record.
// PermitOpen is different, as it acts on the channel layer.
constexpr unsigned int GM = CONFIG_GLOBAL | CONFIG_MATCH;

// Synonyms share an opcode; the first row of an opcode names it in the dump.
constexpr ConfigKeyword keywords[] = {
    {"usepam", sUsePAM, G},
    {"pamauthenticationviakbdint", sDeprecated, G},
    {"port", sPort, G},
    {"hostkey", sHostKeyFile, G},
    {"hostdsakey", sHostKeyFile, G},
    {"pidfile", sPidFile, G},
    {"serverkeybits", sServerKeyBits, G},
    {"logingracetime", sLoginGraceTime, G},
    {"keyregenerationinterval", sKeyRegenerationTime, G},
    {"permitrootlogin", sPermitRootLogin, GM},
    {"syslogfacility", sLogFacility, G},
    {"loglevel", sLogLevel, G},
    {"rhostsauthentication", sDeprecated, G},
    {"rhostsrsaauthentication", sRhostsRSAAuthentication, GM},
    {"hostbasedauthentication", sHostbasedAuthentication, GM},
    {"hostbasedusesnamefrompacketonly", sHostbasedUsesNameFromPacketOnly, GM},
    {"rsaauthentication", sRSAAuthentication, GM},
    {"pubkeyauthentication", sPubkeyAuthentication, GM},
    {"dsaauthentication", sPubkeyAuthentication, G},
    {"kerberosauthentication", sKerberosAuthentication, GM},
    {"kerberosorlocalpasswd", sKerberosOrLocalPasswd, G},
    {"kerberosticketcleanup", sKerberosTicketCleanup, G},
    {"kerberosgetafstoken", sUnsupported, G},
    {"kerberostgtpassing", sUnsupported, G},
    {"afstokenpassing", sUnsupported, G},
    {"gssapiauthentication", sGssAuthentication, GM},
    {"gssapicleanupcredentials", sGssCleanupCreds, G},
    {"passwordauthentication", sPasswordAuthentication, GM},
    {"kbdinteractiveauthentication", sKbdInteractiveAuthentication, GM},
    {"challengeresponseauthentication", sChallengeResponseAuthentication, G},
    {"skeyauthentication", sChallengeResponseAuthentication, G},
    {"zeroknowledgepasswordauthentication", sUnsupported, GM},
    {"checkmail", sDeprecated, G},
    {"listenaddress", sListenAddress, G},
    {"addressfamily", sAddressFamily, G},
    {"printmotd", sPrintMotd, G},
    {"printlastlog", sPrintLastLog, G},
    {"ignorerhosts", sIgnoreRhosts, G},
    {"ignoreuserknownhosts", sIgnoreUserKnownHosts, G},
    {"x11forwarding", sX11Forwarding, GM},
    {"x11displayoffset", sX11DisplayOffset, GM},
    {"x11uselocalhost", sX11UseLocalhost, GM},
    {"xauthlocation", sXAuthLocation, G},
    {"strictmodes", sStrictModes, G},
    {"permitemptypasswords", sEmptyPasswd, GM},
    {"permituserenvironment", sPermitUserEnvironment, G},
    {"uselogin", sUseLogin, G},
    {"compression", sCompression, G},
    {"tcpkeepalive", sTCPKeepAlive, G},
    {"keepalive", sTCPKeepAlive, G},
    {"allowtcpforwarding", sAllowTcpForwarding, GM},
    {"allowagentforwarding", sAllowAgentForwarding, GM},
    {"allowusers", sAllowUsers, GM},
    {"denyusers", sDenyUsers, GM},
    {"allowgroups", sAllowGroups, GM},
    {"denygroups", sDenyGroups, GM},
    {"ciphers", sCiphers, G},
    {"macs", sMacs, G},
    {"protocol", sProtocol, G},
    {"gatewayports", sGatewayPorts, GM},
    {"subsystem", sSubsystem, G},
    {"maxstartups", sMaxStartups, G},
    {"maxauthtries", sMaxAuthTries, GM},
    {"maxsessions", sMaxSessions, GM},
    {"banner", sBanner, GM},
    {"usedns", sUseDNS, G},
    {"verifyreversemapping", sDeprecated, G},
    {"reversemappingcheck", sDeprecated, G},
    {"clientaliveinterval", sClientAliveInterval, G},
    {"clientalivecountmax", sClientAliveCountMax, G},
    {"authorizedkeysfile", sAuthorizedKeysFile, GM},
    {"authorizedkeysfile2", sDeprecated, GM},
    {"useprivilegeseparation", sUsePrivilegeSeparation, G},
    {"acceptenv", sAcceptEnv, GM},
    {"permittunnel", sPermitTunnel, GM},
    {"match", sMatch, GM},
    {"permitopen", sPermitOpen, GM},
    {"forcecommand", sForceCommand, GM},
    {"chrootdirectory", sChrootDirectory, GM},
    {"hostcertificate", sHostCertificate, G},
    {"revokedkeys", sRevokedKeys, GM},
    {"trustedusercakeys", sTrustedUserCAKeys, GM},
    {"authorizedprincipalsfile", sAuthorizedPrincipalsFile, GM},
    {"kexalgorithms", sKexAlgorithms, G},
    {"ipqos", sIPQoS, GM},
    {"authorizedkeyscommand", sAuthorizedKeysCommand, GM},
    {"authorizedkeyscommanduser", sAuthorizedKeysCommandUser, GM},
    {"versionaddendum", sVersionAddendum, G},
    {"authenticationmethods", sAuthenticationMethods, GM},
    {nullptr, sBadOption, 0},
};

// One text and its value. A null key ends a table, and -1 is reserved: rule_multistate uses it for
// "no match" and the fields use it for "unset".
struct MultistateEntry {
    const char* key;
    int value;
};

// Where a value has several texts, its first row is its canonical name.
constexpr MultistateEntry multistate_addressfamily[] = {
    {"inet", AF_INET}, {"inet6", AF_INET6}, {"any", AF_UNSPEC}, {nullptr, -1}};
constexpr MultistateEntry multistate_permitrootlogin[] = {{"without-password", PERMIT_NO_PASSWD},
                                                          {"forced-commands-only", PERMIT_FORCED_ONLY},
                                                          {"yes", PERMIT_YES},
                                                          {"no", PERMIT_NO},
                                                          {nullptr, -1}};
constexpr MultistateEntry multistate_compression[] = {
    {"delayed", COMP_DELAYED}, {"yes", COMP_ZLIB}, {"no", COMP_NONE}, {nullptr, -1}};
constexpr MultistateEntry multistate_gatewayports[] = {
    {"clientspecified", 2}, {"yes", 1}, {"no", 0}, {nullptr, -1}};
// "yes" and "all" set the same value, so a configuration that says "all" is dumped as "yes".
constexpr MultistateEntry multistate_tcpfwd[] = {{"yes", FORWARD_ALLOW},   {"all", FORWARD_ALLOW},
                                                 {"no", FORWARD_DENY},     {"remote", FORWARD_REMOTE},
                                                 {"local", FORWARD_LOCAL}, {nullptr, -1}};
// "yes" and "nosandbox" give the same value, and the dump prints "yes" for both.
constexpr MultistateEntry multistate_privsep[] = {{"yes", PRIVSEP_NOSANDBOX},
                                                  {"sandbox", PRIVSEP_ON},
                                                  {"nosandbox", PRIVSEP_NOSANDBOX},
                                                  {"no", PRIVSEP_OFF},
                                                  {nullptr, -1}};

// Read in both directions: rule_permit_tunnel goes from text to value and dump_config from value
// to text. Both walks end at the row with -1, so no real mode may have that value.
struct TunmodeDesc {
    int value;
    const char* text;
};

// Matched with case.
constexpr TunmodeDesc tunmode_desc[] = {{VELK_TUNMODE_NO, "no"},
                                        {VELK_TUNMODE_POINTOPOINT, "point-to-point"},
                                        {VELK_TUNMODE_ETHERNET, "ethernet"},
                                        {VELK_TUNMODE_YES, "yes"},
                                        {-1, nullptr}};

// Integer settings that follow one of the plain value rules.
enum class IntRule { YesNo, Integer, Time, Multistate };

// Ties an opcode to its field and value rule. A row here gets the option parsed and its field set
// to -1 at the start; the keyword, the default, the dump row and the Match copy are entries in
// other tables.
struct IntOption {
    ServerOpCode opcode;
    IntRule rule;
    // A pointer to member, so that one row serves the shared record and a temporary one alike.
    // Null ends the table.
    int ServerConfig::*field;
    const MultistateEntry* states;  // Multistate only
};

// Searched by find_int_option and walked by initialize_server_options. Integer fields that are not
// listed here, such as address_family or permit_tunnel, must be given their unset mark there by
// name.
const IntOption int_options[] = {
    {sUsePAM, IntRule::YesNo, &ServerConfig::use_pam, nullptr},
    {sServerKeyBits, IntRule::Integer, &ServerConfig::server_key_bits, nullptr},
    {sLoginGraceTime, IntRule::Time, &ServerConfig::login_grace_time, nullptr},
    {sKeyRegenerationTime, IntRule::Time, &ServerConfig::key_regeneration_interval, nullptr},
    {sPermitRootLogin, IntRule::Multistate, &ServerConfig::permit_root_login, multistate_permitrootlogin},
    {sRhostsRSAAuthentication, IntRule::YesNo, &ServerConfig::rhosts_rsa_authentication, nullptr},
    {sHostbasedAuthentication, IntRule::YesNo, &ServerConfig::hostbased_authentication, nullptr},
    {sHostbasedUsesNameFromPacketOnly, IntRule::YesNo, &ServerConfig::hostbased_uses_name_from_packet_only,
     nullptr},
    {sRSAAuthentication, IntRule::YesNo, &ServerConfig::rsa_authentication, nullptr},
    {sPubkeyAuthentication, IntRule::YesNo, &ServerConfig::pubkey_authentication, nullptr},
    {sKerberosAuthentication, IntRule::YesNo, &ServerConfig::kerberos_authentication, nullptr},
    {sKerberosOrLocalPasswd, IntRule::YesNo, &ServerConfig::kerberos_or_local_passwd, nullptr},
    {sKerberosTicketCleanup, IntRule::YesNo, &ServerConfig::kerberos_ticket_cleanup, nullptr},
    {sGssAuthentication, IntRule::YesNo, &ServerConfig::gssapi_authentication, nullptr},
    {sGssCleanupCreds, IntRule::YesNo, &ServerConfig::gssapi_cleanup_credentials, nullptr},
    {sPasswordAuthentication, IntRule::YesNo, &ServerConfig::password_authentication, nullptr},
    {sKbdInteractiveAuthentication, IntRule::YesNo, &ServerConfig::kbd_interactive_authentication, nullptr},
    {sChallengeResponseAuthentication, IntRule::YesNo, &ServerConfig::challenge_response_authentication,
     nullptr},
    {sPrintMotd, IntRule::YesNo, &ServerConfig::print_motd, nullptr},
    {sPrintLastLog, IntRule::YesNo, &ServerConfig::print_last_log, nullptr},
    {sIgnoreRhosts, IntRule::YesNo, &ServerConfig::ignore_rhosts, nullptr},
    {sIgnoreUserKnownHosts, IntRule::YesNo, &ServerConfig::ignore_user_known_hosts, nullptr},
    {sX11Forwarding, IntRule::YesNo, &ServerConfig::x11_forwarding, nullptr},
    {sX11DisplayOffset, IntRule::Integer, &ServerConfig::x11_display_offset, nullptr},
    {sX11UseLocalhost, IntRule::YesNo, &ServerConfig::x11_use_localhost, nullptr},
    {sStrictModes, IntRule::YesNo, &ServerConfig::strict_modes, nullptr},
    {sEmptyPasswd, IntRule::YesNo, &ServerConfig::permit_empty_passwords, nullptr},
    {sPermitUserEnvironment, IntRule::YesNo, &ServerConfig::permit_user_environment, nullptr},
    {sUseLogin, IntRule::YesNo, &ServerConfig::use_login, nullptr},
    {sCompression, IntRule::Multistate, &ServerConfig::compression, multistate_compression},
    {sTCPKeepAlive, IntRule::YesNo, &ServerConfig::tcp_keep_alive, nullptr},
    {sAllowTcpForwarding, IntRule::Multistate, &ServerConfig::allow_tcp_forwarding, multistate_tcpfwd},
    {sAllowAgentForwarding, IntRule::YesNo, &ServerConfig::allow_agent_forwarding, nullptr},
    {sGatewayPorts, IntRule::Multistate, &ServerConfig::gateway_ports, multistate_gatewayports},
    {sMaxAuthTries, IntRule::Integer, &ServerConfig::max_auth_tries, nullptr},
    {sMaxSessions, IntRule::Integer, &ServerConfig::max_sessions, nullptr},
    {sUseDNS, IntRule::YesNo, &ServerConfig::use_dns, nullptr},
    {sClientAliveInterval, IntRule::Time, &ServerConfig::client_alive_interval, nullptr},
    {sClientAliveCountMax, IntRule::Integer, &ServerConfig::client_alive_count_max, nullptr},
    {sBadOption, IntRule::YesNo, nullptr, nullptr},
};

// String settings taken from one word.
enum class WordRule {
    FileName,   // made absolute
    Path,       // stored as written
    TildePath,  // "~" expanded, not made absolute
    User,       // stored as written, own message when missing
};

// The counterpart of IntOption for strings. free_server_options walks this table with free_string,
// so a field listed here must own heap memory.
struct WordOption {
    ServerOpCode opcode;
    WordRule rule;
    char* ServerConfig::*field;
};

const WordOption word_options[] = {
    {sPidFile, WordRule::FileName, &ServerConfig::pid_file},
    {sXAuthLocation, WordRule::FileName, &ServerConfig::xauth_location},
    {sBanner, WordRule::FileName, &ServerConfig::banner},
    {sRevokedKeys, WordRule::FileName, &ServerConfig::revoked_keys_file},
    {sTrustedUserCAKeys, WordRule::FileName, &ServerConfig::trusted_user_ca_keys},
    {sChrootDirectory, WordRule::Path, &ServerConfig::chroot_directory},
    {sAuthorizedPrincipalsFile, WordRule::TildePath, &ServerConfig::authorized_principals_file},
    {sAuthorizedKeysCommandUser, WordRule::User, &ServerConfig::authorized_keys_command_user},
    {sBadOption, WordRule::Path, nullptr},
};

// Lists of words: AllowUsers and the like.
struct ListOption {
    ServerOpCode opcode;
    uint32_t ServerConfig::*count;
    // Points to an array of exactly 256 entries, the bound that rule_word_list checks before it
    // stores. A list of another size does not fit this type.
    char* (ServerConfig::*list)[256];
};

const ListOption word_lists[] = {
    {sAllowUsers, &ServerConfig::num_allow_users, &ServerConfig::allow_users},
    {sDenyUsers, &ServerConfig::num_deny_users, &ServerConfig::deny_users},
    {sAllowGroups, &ServerConfig::num_allow_groups, &ServerConfig::allow_groups},
    {sDenyGroups, &ServerConfig::num_deny_groups, &ServerConfig::deny_groups},
    {sBadOption, nullptr, nullptr},
};

// Whether the caller still checks for a word after the value.
enum class LineEnd { Check, Done };

// One line being processed.
struct LineContext {
    ServerConfig* options;
    const char* filename;
    int linenum;
    char* cp;  // the rest of the line
    // Copied from the caller's flag and written back after the rule has run, so that a Match line
    // governs the lines after it. 0 means that arguments are checked but not stored.
    int active;
    // True when the caller passed no active flag. There is then nowhere to keep the outcome of a
    // Match line, so rule_match refuses it.
    bool cmdline;
    // Null during the start-up pass, when there is no connection to compare with.
    MatchConnectionInfo* connectinfo;
};

constexpr char kWhitespace[] = " \t\r\n";

// The end of the line can show up as null or as an empty word, and both count as no argument.
bool missing(const char* arg) {
    return arg == nullptr || *arg == '\0';
}

// Keeps null connection fields out of the %s conversions in debug messages, where a null pointer
// is undefined behaviour.
const char* or_null(const char* s) {
    return s != nullptr ? s : "(null)";
}

// Frees the old string before it copies the new one, so value must not point into *dst. A null
// *dst is accepted.
void replace_string(char** dst, const char* value) {
    if (*dst != nullptr) xfree(*dst);
    *dst = xstrdup(value);
}

// Clears the pointer after the release, so a later walk over the same field does not free it
// twice.
void free_string(char** s) {
    if (*s == nullptr) return;
    xfree(*s);
    *s = nullptr;
}

// atoi's reading (leading blanks, a sign, digits; 0 for anything else), but
// without undefined behaviour: out-of-range values are clamped.
int atoi_clamped(const char* s) {
    // strtol itself stops at the limits of long, so 99999999999 ends as INT_MAX whether long has
    // 32 or 64 bits.
    long v = strtol(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// One "%d" of scanf at *p: a number (blanks, sign, digits) or nothing.
bool scan_int(const char** p, int* out) {
    const char* q = *p;
    while (isspace(static_cast<unsigned char>(*q))) q++;
    // The digit test looks past a sign, while strtol below starts at q so that the sign counts. A
    // lone "-" has no digit after it; the function then fails and leaves both *p and *out
    // untouched.
    const char* digits = q;
    if (*digits == '+' || *digits == '-') digits++;
    if (!isdigit(static_cast<unsigned char>(*digits))) return false;
    char* end;
    long v = strtol(q, &end, 10);
    *out = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    *p = end;
    return true;
}

// Reads "begin:rate:full" straight into the three fields; returns how many
// numbers were read, stopping at the first that is not there.
int scan_max_startups(const char* s, int* fields[3]) {
    // For "10:30:100" the loop fills the three fields and n ends at 3; "10:30" gives 2 and "10"
    // gives 1. A colon is required before the second and third numbers only.
    int n = 0;
    for (; n < 3; n++) {
        if (n > 0) {
            if (*s != ':') break;
            s++;
        }
        if (!scan_int(&s, fields[n])) break;
    }
    return n;
}

// Null for an opcode without a row, which tells apply_keyword to try the next table.
const IntOption* find_int_option(int opcode) {
    for (const IntOption* o = int_options; o->field != nullptr; o++)
        if (o->opcode == opcode) return o;
    return nullptr;
}

const WordOption* find_word_option(int opcode) {
    for (const WordOption* o = word_options; o->field != nullptr; o++)
        if (o->opcode == opcode) return o;
    return nullptr;
}

const ListOption* find_word_list(int opcode) {
    for (const ListOption* o = word_lists; o->count != nullptr; o++)
        if (o->opcode == opcode) return o;
    return nullptr;
}

// Goes from opcode back to text for the dump. sHostKeyFile gives "hostkey" and not "hostdsakey",
// because the search stops at the first row.
const char* opcode_keyword_name(int opcode) {
    for (const ConfigKeyword* k = keywords; k->name != nullptr; k++)
        if (k->opcode == opcode) return k->name;
    return "UNKNOWN";
}

// Null when no row has the value; format_multistate_value then prints UNKNOWN.
const char* multistate_name(const MultistateEntry* table, int value) {
    for (const MultistateEntry* e = table; e->key != nullptr; e++)
        if (e->value == value) return e->key;
    return nullptr;
}

// ---- Value rules ----

void rule_yesno(LineContext* c, int* field) {
    char* arg = strdelim(&c->cp);
    if (missing(arg)) fatal("%s line %d: missing yes/no argument.", c->filename, c->linenum);
    int value;
    // Compared with case, unlike the multistate rule, so "Yes" is refused here.
    if (strcmp(arg, "yes") == 0)
        value = 1;
    else if (strcmp(arg, "no") == 0)
        value = 0;
    else
        fatal("%s line %d: Bad yes/no argument: %s", c->filename, c->linenum, arg);
    // -1 means that no line has set the field yet, so an earlier line keeps its value. The
    // argument has been checked by now even if the block is inactive, which lets start-up report
    // mistakes inside Match blocks.
    if (c->active && *field == -1) *field = value;
}

// Takes the number at the start of the word: "12abc" is read as 12, and a word that does not begin
// with a number as 0. Only a missing word is refused.
void rule_integer(LineContext* c, int* field) {
    char* arg = strdelim(&c->cp);
    if (missing(arg)) fatal("%s line %d: missing integer value.", c->filename, c->linenum);
    int value = atoi_clamped(arg);
    if (c->active && *field == -1) *field = value;
}

void rule_time(LineContext* c, int* field) {
    char* arg = strdelim(&c->cp);
    if (missing(arg)) fatal("%s line %d: missing time value.", c->filename, c->linenum);
    long value = convtime(arg);
    // The field is an int: a longer interval is refused rather than cut.
    if (value == -1 || value > INT_MAX) fatal("%s line %d: invalid time value.", c->filename, c->linenum);
    // The cast loses nothing, since values above INT_MAX were refused before it.
    if (c->active && *field == -1) *field = static_cast<int>(value);
}

// Looks the word up without regard to case and stops at the first match, so "ALL" and "all" give
// the same value. A word outside the table is fatal, in an inactive block too.
void rule_multistate(LineContext* c, const MultistateEntry* table, int* field) {
    char* arg = strdelim(&c->cp);
    if (missing(arg)) fatal("%s line %d: missing argument.", c->filename, c->linenum);
    int value = -1;
    for (const MultistateEntry* e = table; e->key != nullptr; e++) {
        if (strcasecmp(arg, e->key) == 0) {
            value = e->value;
            break;
        }
    }
    if (value == -1) fatal("%s line %d: unsupported option \"%s\".", c->filename, c->linenum, arg);
    if (c->active && *field == -1) *field = value;
}

// Applies the member pointer to the record of this pass and hands the rule a plain int pointer, so
// the rules do not need to know which option they serve.
void rule_int_option(LineContext* c, const IntOption* o) {
    int* field = &(c->options->*(o->field));
    switch (o->rule) {
        case IntRule::YesNo:
            rule_yesno(c, field);
            break;
        case IntRule::Integer:
            rule_integer(c, field);
            break;
        case IntRule::Time:
            rule_time(c, field);
            break;
        case IntRule::Multistate:
            rule_multistate(c, o->states, field);
            break;
    }
}

// The file-name rule's value, newly allocated.
char* take_file_name(LineContext* c) {
    char* arg = strdelim(&c->cp);
    if (missing(arg)) fatal("%s line %d: missing file name.", c->filename, c->linenum);
    return derelativise_path(arg);
}

// Builds the value first and decides afterwards whether to keep it, so a missing argument is
// reported in inactive blocks as well. A value that is not stored, because the block is inactive
// or an earlier line set the field, is freed here.
void rule_word_option(LineContext* c, const WordOption* o) {
    char** field = &(c->options->*(o->field));
    char* value;
    if (o->rule == WordRule::FileName) {
        value = take_file_name(c);
    } else {
        char* arg = strdelim(&c->cp);
        if (missing(arg)) {
            if (o->rule == WordRule::User)
                fatal("%s line %d: missing AuthorizedKeysCommandUser argument.", c->filename, c->linenum);
            fatal("%s line %d: missing file name.", c->filename, c->linenum);
        }
        value = o->rule == WordRule::TildePath ? tilde_expand_filename(arg, getuid()) : xstrdup(arg);
    }
    if (c->active && *field == nullptr)
        *field = value;
    else
        xfree(value);
}

// Appends, so several AllowUsers lines add up instead of the first one winning. In a
// per-connection pass the list starts empty, and copy_set_server_options later puts it in place of
// the global one.
void rule_word_list(LineContext* c, const ListOption* o) {
    uint32_t* count = &(c->options->*(o->count));
    char** list = c->options->*(o->list);
    for (char* arg; (arg = strdelim(&c->cp)) != nullptr && *arg != '\0';) {
        // Tested before a word is stored, as 255 is the last valid index. The cases need no break
        // because fatal does not return.
        if (*count >= 256) {
            switch (o->opcode) {
                case sAllowUsers:
                    fatal("%s line %d: too many allow users.", c->filename, c->linenum);
                case sDenyUsers:
                    fatal("%s line %d: too many deny users.", c->filename, c->linenum);
                case sAllowGroups:
                    fatal("%s line %d: too many allow groups.", c->filename, c->linenum);
                default:
                    fatal("%s line %d: too many deny groups.", c->filename, c->linenum);
            }
        }
        // The word lies in the line buffer, which parse_server_config frees at the end, so the
        // record needs a copy of its own.
        if (c->active) list[(*count)++] = xstrdup(arg);
    }
}

// The words are names without values, hence the refusal of "=". Several lines add up, as in
// rule_word_list.
void rule_accept_env(LineContext* c) {
    ServerConfig* o = c->options;
    for (char* arg; (arg = strdelim(&c->cp)) != nullptr && *arg != '\0';) {
        if (strchr(arg, '=') != nullptr)
            fatal("%s line %d: Invalid environment name.", c->filename, c->linenum);
        if (o->num_accept_env >= MAX_ACCEPT_ENV)
            fatal("%s line %d: too many allow env.", c->filename, c->linenum);
        if (c->active) o->accept_env[o->num_accept_env++] = xstrdup(arg);
    }
}

// Does not look at the active flag: Port is a global keyword, so process_server_config_line has
// already dealt with an inactive line before this rule could run.
void rule_port(LineContext* c) {
    ServerConfig* o = c->options;
    // A ListenAddress without a port is resolved at once for the ports known at that moment. A
    // port added later would not reach those addresses, so the order is enforced.
    if (o->listen_addrs != nullptr)
        fatal("%s line %d: ports must be specified before ListenAddress.", c->filename, c->linenum);
    if (o->num_ports >= MAX_PORTS) fatal("%s line %d: too many ports.", c->filename, c->linenum);
    char* arg = strdelim(&c->cp);
    if (missing(arg)) fatal("%s line %d: missing port number.", c->filename, c->linenum);
    int port = a2port(arg);
    // Covers port 0 as well as the -1 that a2port gives for bad text.
    if (port <= 0) fatal("%s line %d: Badly formatted port number.", c->filename, c->linenum);
    o->ports[o->num_ports++] = port;
}

// Takes a host, a host with a port, a bracketed address with or without a port, or a bare IPv6
// address. Port 0 is passed on when none was written and stands for the configured ports.
void rule_listen_address(LineContext* c) {
    char* arg = strdelim(&c->cp);
    if (missing(arg)) fatal("%s line %d: missing address", c->filename, c->linenum);
    // Two or more colons without brackets: a bare IPv6 address on every port.
    const char* colon1 = strchr(arg, ':');
    // In "::" the first colon is at index 0 and a second one follows, so the whole word is the
    // address. "host:2222" has one colon and goes on to hpdelim, as does a word with brackets.
    if (strchr(arg, '[') == nullptr && colon1 != nullptr && strchr(colon1 + 1, ':') != nullptr) {
        add_listen_address(c->options, arg, 0);
        return;
    }
    char* portp = arg;
    char* host = hpdelim(&portp);
    if (host == nullptr) fatal("%s line %d: bad address:port usage", c->filename, c->linenum);
    host = cleanhostname(host);
    int port = 0;
    // A null portp after hpdelim means that no port was written, and port stays 0.
    if (portp != nullptr) {
        port = a2port(portp);
        if (port <= 0) fatal("%s line %d: bad port number", c->filename, c->linenum);
    }
    add_listen_address(c->options, host, port);
}

// Addresses are resolved as soon as their line is read, with address_family as the hint. A family
// given later would not change the ones already in the list, so it is refused.
void rule_address_family(LineContext* c) {
    if (c->options->listen_addrs != nullptr)
        fatal("%s line %d: address family must be specified before ListenAddress.", c->filename, c->linenum);
    rule_multistate(c, multistate_addressfamily, &c->options->address_family);
}

// Serves HostKey and HostCertificate, whose lines add up in their arrays. The array takes over the
// allocated name; in an inactive block the name is freed instead.
void rule_host_file(LineContext* c, char** files, int* count, bool certificates) {
    if (*count >= MAX_HOSTKEYS) {
        if (certificates)
            fatal("%s line %d: too many host certificates specified (max %d).", c->filename, c->linenum,
                  MAX_HOSTCERTS);
        fatal("%s line %d: too many host keys specified (max %d).", c->filename, c->linenum, MAX_HOSTKEYS);
    }
    char* value = take_file_name(c);
    if (c->active)
        files[(*count)++] = value;
    else
        xfree(value);
}

// A missing word is given the value that also stands for an unknown facility, so one test catches
// both. The same value marks the field as unset.
void rule_log_facility(LineContext* c) {
    char* arg = strdelim(&c->cp);
    LogFacility value = missing(arg) ? SYSLOG_FACILITY_NOT_SET : log_facility_number(arg);
    if (value == SYSLOG_FACILITY_NOT_SET)
        fatal("%.200s line %d: unsupported log facility '%s'", c->filename, c->linenum,
              missing(arg) ? "<NONE>" : arg);
    if (c->active && c->options->syslog_facility == SYSLOG_FACILITY_NOT_SET)
        c->options->syslog_facility = value;
}

// Works as rule_log_facility does, with SYSLOG_LEVEL_NOT_SET as both error value and unset mark.
void rule_log_level(LineContext* c) {
    char* arg = strdelim(&c->cp);
    LogLevel value = missing(arg) ? SYSLOG_LEVEL_NOT_SET : log_level_number(arg);
    if (value == SYSLOG_LEVEL_NOT_SET)
        fatal("%.200s line %d: unsupported log level '%s'", c->filename, c->linenum,
              missing(arg) ? "<NONE>" : arg);
    if (c->active && c->options->log_level == SYSLOG_LEVEL_NOT_SET) c->options->log_level = value;
}

// Runs the validator that belongs to the opcode before the list is stored, so a bad name stops the
// daemon while it reads its configuration and not when a client starts a key exchange.
void rule_algorithms(LineContext* c, int opcode) {
    char* arg = strdelim(&c->cp);
    if (missing(arg)) fatal("%s line %d: Missing argument.", c->filename, c->linenum);
    char** field;
    switch (opcode) {
        case sCiphers:
            if (!ciphers_valid(arg))
                fatal("%s line %d: Bad VELK2 cipher spec '%s'.", c->filename, c->linenum, arg);
            field = &c->options->ciphers;
            break;
        case sMacs:
            if (!mac_valid(arg)) fatal("%s line %d: Bad VELK2 mac spec '%s'.", c->filename, c->linenum, arg);
            field = &c->options->macs;
            break;
        // Reached for sKexAlgorithms, the third opcode that apply_keyword sends here.
        default:
            if (!kex_names_valid(arg))
                fatal("%s line %d: Bad VELK2 KexAlgorithms '%s'.", c->filename, c->linenum, arg);
            field = &c->options->kex_algorithms;
            break;
    }
    if (c->active && *field == nullptr) *field = xstrdup(arg);
}

// VELK_PROTO_UNKNOWN is both the parse error and the unset mark, the part -1 plays for plain
// integers.
void rule_protocol(LineContext* c) {
    char* arg = strdelim(&c->cp);
    if (missing(arg)) fatal("%s line %d: Missing argument.", c->filename, c->linenum);
    int value = proto_spec(arg);
    if (value == VELK_PROTO_UNKNOWN)
        fatal("%s line %d: Bad protocol spec '%s'.", c->filename, c->linenum, arg);
    if (c->active && c->options->protocol == VELK_PROTO_UNKNOWN) c->options->protocol = value;
}

// Takes one number or begin:rate:full. "10:30:100" passes, since 10 is not above 100 and 30 lies
// between 1 and 100. With "10" alone, begin and full both become 10, and an unset rate is left for
// the defaults, which make it 30. Two numbers are refused.
void rule_max_startups(LineContext* c) {
    ServerConfig* o = c->options;
    char* arg = strdelim(&c->cp);
    if (missing(arg)) fatal("%s line %d: Missing MaxStartups spec.", c->filename, c->linenum);
    // These point at the record's own fields, so the numbers land there without a test for an
    // earlier line, and a later MaxStartups line overwrites the numbers it gives.
    int* fields[3] = {&o->max_startups_begin, &o->max_startups_rate, &o->max_startups};
    int n = scan_max_startups(arg, fields);
    if (n == 3) {
        if (o->max_startups_begin > o->max_startups || o->max_startups_rate > 100 || o->max_startups_rate < 1)
            fatal("%s line %d: Illegal MaxStartups spec.", c->filename, c->linenum);
    } else if (n == 1) {
        o->max_startups = o->max_startups_begin;
    } else {
        fatal("%s line %d: Illegal MaxStartups spec.", c->filename, c->linenum);
    }
}

// Keeps three strings per entry: the name, the program, and the program with its arguments.
// "Subsystem files /bin/srv -l 2" gives "files", "/bin/srv" and "/bin/srv -l 2". A name that is
// already defined is fatal.
void rule_subsystem(LineContext* c) {
    ServerConfig* o = c->options;
    if (o->num_subsystems >= MAX_SUBSYSTEMS)
        fatal("%s line %d: too many subsystems defined.", c->filename, c->linenum);
    char* name = strdelim(&c->cp);
    if (missing(name)) fatal("%s line %d: Missing subsystem name.", c->filename, c->linenum);
    for (uint32_t i = 0; i < o->num_subsystems; i++)
        if (strcmp(name, o->subsystem_names[i]) == 0)
            fatal("%s line %d: Subsystem '%s' already defined.", c->filename, c->linenum, name);
    char* command = strdelim(&c->cp);
    if (missing(command)) fatal("%s line %d: Missing subsystem command.", c->filename, c->linenum);
    // The program followed by its arguments, one blank before each.
    char* args = xstrdup(command);
    for (char* arg; (arg = strdelim(&c->cp)) != nullptr;) {
        char* joined;
        xasprintf(&joined, "%s %s", args, arg);
        // joined was built from args, so the old string can be released only after that call.
        xfree(args);
        args = joined;
    }
    // args is the one allocation made so far, so it is all that has to be released here.
    if (!c->active) {
        xfree(args);
        return;
    }
    o->subsystem_names[o->num_subsystems] = xstrdup(name);
    o->subsystem_commands[o->num_subsystems] = xstrdup(command);
    // Takes over args without another copy; free_server_options releases it.
    o->subsystem_args[o->num_subsystems] = args;
    o->num_subsystems++;
}

void rule_authorized_keys_file(LineContext* c) {
    ServerConfig* o = c->options;
    bool store = c->active && o->num_authorized_keys_files == 0;  // the first line wins as a whole
    for (char* arg; (arg = strdelim(&c->cp)) != nullptr && *arg != '\0';) {
        // Goes on reading so that the words are used up although nothing is kept.
        if (!store) continue;
        if (o->num_authorized_keys_files >= MAX_AUTHKEYS_FILES)
            fatal("%s line %d: too many authorized keys files.", c->filename, c->linenum);
        // Only a tilde is expanded. A name such as .velk/authorized_keys stays relative, whereas
        // take_file_name would have put the working directory in front.
        o->authorized_keys_files[o->num_authorized_keys_files++] = tilde_expand_filename(arg, getuid());
    }
}

void rule_authentication_methods(LineContext* c) {
    ServerConfig* o = c->options;
    bool store = c->active && o->num_authentication_methods == 0;  // the first line wins as a whole
    for (char* arg; (arg = strdelim(&c->cp)) != nullptr && *arg != '\0';) {
        if (store && o->num_authentication_methods >= MAX_AUTH_METHODS)
            fatal("%s line %d: too many authentication methods.", c->filename, c->linenum);
        // Checked in inactive blocks too, so that a bad list fails at start-up
        // rather than when a connection first matches the block.
        if (auth2_methods_valid(arg, 0) != 0)
            fatal("%s line %d: invalid authentication method list.", c->filename, c->linenum);
        if (store) o->authentication_methods[o->num_authentication_methods++] = xstrdup(arg);
    }
}

// Works like rule_multistate, but against tunmode_desc and with case, so "Yes" is refused.
void rule_permit_tunnel(LineContext* c) {
    char* arg = strdelim(&c->cp);
    if (missing(arg))
        fatal("%s line %d: Missing yes/point-to-point/ethernet/no argument.", c->filename, c->linenum);
    int value = -1;
    for (const TunmodeDesc* t = tunmode_desc; t->value != -1; t++) {
        if (strcmp(t->text, arg) == 0) {
            value = t->value;
            break;
        }
    }
    if (value == -1)
        fatal("%s line %d: Bad yes/point-to-point/ethernet/no argument: %s", c->filename, c->linenum, arg);
    if (c->active && c->options->permit_tunnel == -1) c->options->permit_tunnel = value;
}

// Sets the active flag for the lines that follow. At start-up connectinfo is null and a criterion
// yields 0, so the lines of the block are checked but not stored. For a connection the flag
// becomes 1 only if the criteria hold.
void rule_match(LineContext* c) {
    if (c->cmdline) fatal("Match directive not supported as a command-line option");
    int value = evaluate_match_line(&c->cp, c->linenum, c->connectinfo);
    if (value < 0) fatal("%s line %d: Bad Match condition", c->filename, c->linenum);
    c->active = value;
}

// The administrator list lives in the channel layer; the record only notes
// that a line was taken.
void rule_permit_open(LineContext* c) {
    ServerConfig* o = c->options;
    char* arg = strdelim(&c->cp);
    if (missing(arg)) fatal("%s line %d: missing PermitOpen specification", c->filename, c->linenum);
    // Decided once, before the loop. The loop itself changes permit_open_count, so a test inside
    // it would drop the destinations after the first.
    bool take = c->active && o->permit_open_count == -1;
    if (strcmp(arg, "any") == 0) {
        // 0 records that a line was taken and left the list empty. As it is no longer -1, a later
        // PermitOpen line has no effect.
        if (take) {
            channel_clear_adm_permitted_opens();
            o->permit_open_count = 0;
        }
        return;
    }
    if (strcmp(arg, "none") == 0) {
        // 1 marks the line as taken; the refusal itself is set in the channel layer.
        if (take) {
            o->permit_open_count = 1;
            channel_disable_adm_local_opens();
        }
        return;
    }
    // The temporary record of a connection starts at -1 again, so the first PermitOpen of a
    // matching block removes what the global lines left in the channel layer.
    if (take) channel_clear_adm_permitted_opens();
    for (; arg != nullptr && *arg != '\0'; arg = strdelim(&c->cp)) {
        char* portp = arg;
        char* host = hpdelim(&portp);
        if (host == nullptr) fatal("%s line %d: missing host in PermitOpen", c->filename, c->linenum);
        host = cleanhostname(host);
        int port = permitopen_port(portp);
        if (port < 0) fatal("%s line %d: bad port number in PermitOpen", c->filename, c->linenum);
        if (take) o->permit_open_count = channel_add_adm_permitted_opens(host, port);
    }
}

// ForceCommand, VersionAddendum and AuthorizedKeysCommand take the rest of
// the line as it stands.
void rule_rest_of_line(LineContext* c, int opcode) {
    // Reads the line directly instead of word by word, so blanks inside a command survive
    // unchanged. Only leading blanks are skipped.
    char* rest = c->cp;
    if (rest != nullptr) rest += strspn(rest, kWhitespace);
    if (rest == nullptr || *rest == '\0') fatal("%.200s line %d: Missing argument.", c->filename, c->linenum);
    // Marks the line as used up. rest still points into the caller's buffer, which outlives this
    // call.
    c->cp = nullptr;
    char** field;
    const char* value = rest;
    switch (opcode) {
        case sForceCommand:
            field = &c->options->force_command;
            break;
        case sVersionAddendum:
            // Leading carriage returns were skipped above; one further on, as in a line that ends
            // with CR LF, is refused.
            if (strchr(rest, '\r') != nullptr)
                fatal("%.200s line %d: Invalid argument", c->filename, c->linenum);
            if (strcasecmp(rest, "none") == 0) value = "";
            field = &c->options->version_addendum;
            break;
        default:
            // Only a path from the root or the word "none" passes. A relative path is not
            // completed with the working directory, as the FileName rule would do.
            if (*rest != '/' && strcasecmp(rest, "none") != 0)
                fatal("%.200s line %d: AuthorizedKeysCommand must be an absolute path", c->filename,
                      c->linenum);
            field = &c->options->authorized_keys_command;
            break;
    }
    if (c->active && *field == nullptr) *field = xstrdup(value);
}

// With one word, bulk takes the interactive value; a second word replaces it. Nothing is stored
// until both have been checked.
void rule_ipqos(LineContext* c) {
    char* arg = strdelim(&c->cp);
    int interactive = parse_ipqos(arg);
    if (interactive == -1)
        fatal("%s line %d: Bad IPQoS value: %s", c->filename, c->linenum, missing(arg) ? "<NONE>" : arg);
    arg = strdelim(&c->cp);
    int bulk = interactive;
    if (!missing(arg)) {
        bulk = parse_ipqos(arg);
        if (bulk == -1) fatal("%s line %d: Bad IPQoS value: %s", c->filename, c->linenum, arg);
    }
    if (c->active) {
        c->options->ip_qos_interactive = interactive;
        c->options->ip_qos_bulk = bulk;
    }
}

// Runs the rule of a keyword other than an unknown one.
LineEnd apply_keyword(LineContext* c, int opcode, const char* keyword) {
    // The three tables are searched before the switch, so a case added below for an opcode that
    // has a table row would not be reached.
    if (const IntOption* o = find_int_option(opcode)) {
        rule_int_option(c, o);
        return LineEnd::Check;
    }
    if (const WordOption* o = find_word_option(opcode)) {
        rule_word_option(c, o);
        return LineEnd::Check;
    }
    if (const ListOption* o = find_word_list(opcode)) {
        rule_word_list(c, o);
        return LineEnd::Check;
    }
    ServerConfig* o = c->options;
    switch (opcode) {
        case sPort:
            if (o->ports_from_cmdline) return LineEnd::Done;  // -p ports replace the file's
            rule_port(c);
            return LineEnd::Check;
        case sListenAddress:
            rule_listen_address(c);
            return LineEnd::Check;
        case sAddressFamily:
            rule_address_family(c);
            return LineEnd::Check;
        case sHostKeyFile:
            rule_host_file(c, o->host_key_files, &o->num_host_key_files, false);
            return LineEnd::Check;
        case sHostCertificate:
            rule_host_file(c, o->host_certificate_files, &o->num_host_certificate_files, true);
            return LineEnd::Check;
        case sLogFacility:
            rule_log_facility(c);
            return LineEnd::Check;
        case sLogLevel:
            rule_log_level(c);
            return LineEnd::Check;
        case sCiphers:
        case sMacs:
        case sKexAlgorithms:
            rule_algorithms(c, opcode);
            return LineEnd::Check;
        case sProtocol:
            rule_protocol(c);
            return LineEnd::Check;
        case sMaxStartups:
            rule_max_startups(c);
            return LineEnd::Check;
        case sSubsystem:
            rule_subsystem(c);
            // The rule has read the words up to the end of the line, so nothing is left for the
            // caller to check.
            return LineEnd::Done;
        case sAuthorizedKeysFile:
            rule_authorized_keys_file(c);
            return LineEnd::Done;
        case sAuthenticationMethods:
            rule_authentication_methods(c);
            return LineEnd::Done;
        case sAcceptEnv:
            rule_accept_env(c);
            return LineEnd::Check;
        case sPermitTunnel:
            rule_permit_tunnel(c);
            return LineEnd::Check;
        case sMatch:
            rule_match(c);
            return LineEnd::Check;
        case sPermitOpen:
            rule_permit_open(c);
            return LineEnd::Check;
        case sForceCommand:
        case sVersionAddendum:
        case sAuthorizedKeysCommand:
            rule_rest_of_line(c, opcode);
            return LineEnd::Done;
        case sIPQoS:
            rule_ipqos(c);
            return LineEnd::Check;
        case sUsePrivilegeSeparation:
            // The target is the global use_privsep, not a member of the record being filled.
            rule_multistate(c, multistate_privsep, &use_privsep);
            return LineEnd::Check;
        case sDeprecated:
            logit("%s line %d: Deprecated option %s", c->filename, c->linenum, keyword);
            // Drops the arguments, since nothing here reads them.
            c->cp = nullptr;
            return LineEnd::Done;
        case sUnsupported:
            logit("%s line %d: Unsupported option %s", c->filename, c->linenum, keyword);
            c->cp = nullptr;
            return LineEnd::Done;
        default:
            // Reached when a keyword row has an opcode that has neither a table row nor a case
            // here.
            fatal("%s line %d: Missing handler for opcode %s (%d)", c->filename, c->linenum, keyword, opcode);
    }
}

// Resolves one address for one port and puts the result in front of listen_addrs. With ports 22
// and 2222 the entries for 2222 therefore end up first. A name that cannot be resolved is fatal.
void add_listen_address_for_port(ServerConfig* options, const char* addr, int port) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = options->address_family;
    hints.ai_socktype = SOCK_STREAM;
    // With a null address, AI_PASSIVE makes getaddrinfo return the wildcard addresses, which stand
    // for all interfaces.
    hints.ai_flags = addr == nullptr ? AI_PASSIVE : 0;
    // A 32-bit int needs at most 12 of these bytes: ten digits, a sign and the terminator.
    char strport[16];
    snprintf(strport, sizeof(strport), "%d", port);
    struct addrinfo* aitop;
    int gaierr = getaddrinfo(addr, strport, &hints, &aitop);
    if (gaierr != 0)
        fatal("bad addr or host: %s (%s)", addr != nullptr ? addr : "<NULL>", velk_gai_strerror(gaierr));
    // One lookup can return several entries, for instance IPv4 and IPv6, so the old list is hooked
    // on after the last of them. free_server_options releases the joined list with one call.
    struct addrinfo* ai = aitop;
    while (ai->ai_next != nullptr) ai = ai->ai_next;
    ai->ai_next = options->listen_addrs;
    options->listen_addrs = aitop;
}

// ---- Copying the result of Match blocks ----

int ServerConfig::*const copied_ints[] = {
    &ServerConfig::password_authentication,
    &ServerConfig::gssapi_authentication,
    &ServerConfig::rsa_authentication,
    &ServerConfig::pubkey_authentication,
    &ServerConfig::kerberos_authentication,
    &ServerConfig::hostbased_authentication,
    &ServerConfig::hostbased_uses_name_from_packet_only,
    &ServerConfig::kbd_interactive_authentication,
    &ServerConfig::rhosts_rsa_authentication,
    &ServerConfig::permit_root_login,
    &ServerConfig::permit_empty_passwords,
    &ServerConfig::allow_tcp_forwarding,
    &ServerConfig::allow_agent_forwarding,
    &ServerConfig::permit_tunnel,
    &ServerConfig::gateway_ports,
    &ServerConfig::x11_display_offset,
    &ServerConfig::x11_forwarding,
    &ServerConfig::x11_use_localhost,
    &ServerConfig::max_sessions,
    &ServerConfig::max_auth_tries,
    &ServerConfig::ip_qos_interactive,
    &ServerConfig::ip_qos_bulk,
    nullptr,
};

// Only privileged processes apply these.
char* ServerConfig::*const copied_strings_postauth[] = {
    &ServerConfig::force_command,
    &ServerConfig::chroot_directory,
    nullptr,
};


// Hands the strings set in src over to dst. Clearing the source pointer is essential:
// parse_server_match_config frees the temporary record afterwards and would otherwise free what
// dst now holds.
void move_strings(ServerConfig* dst, ServerConfig* src, char* ServerConfig::*const* fields) {
    for (; *fields != nullptr; fields++) {
        char* ServerConfig::*f = *fields;
        // Not set in src, so dst keeps its own value.
        if (src->*f == nullptr) continue;
        if (dst->*f != nullptr) xfree(dst->*f);
        dst->*f = src->*f;
        src->*f = nullptr;
    }
}

// Frees the first *count entries and sets the count to 0, so the list can be filled again from
// index 0.
void free_list(char** list, uint32_t* count) {
    for (uint32_t i = 0; i < *count; i++) free_string(&list[i]);
    *count = 0;
}

// ---- The -T dump ----

const char* format_multistate_value(int opcode, int value) {
    // Tested first, because the lookups below would turn the unset mark into UNKNOWN.
    if (value == -1) return "unset";
    const MultistateEntry* table = nullptr;
    switch (opcode) {
        case sProtocol:
            // "1" alone also sets the preferred bit.
            switch (value) {
                case VELK_PROTO_1:
                case VELK_PROTO_1 | VELK_PROTO_1_PREFERRED:
                    return "1";
                case VELK_PROTO_2:
                    return "2";
                // Both versions without the preferred bit put version 2 first, hence "2,1". With
                // the bit set the order is turned round.
                case VELK_PROTO_1 | VELK_PROTO_2:
                    return "2,1";
                case VELK_PROTO_1 | VELK_PROTO_1_PREFERRED | VELK_PROTO_2:
                    return "1,2";
                default:
                    return "UNKNOWN";
            }
        case sAddressFamily:
            table = multistate_addressfamily;
            break;
        case sUsePrivilegeSeparation:
            table = multistate_privsep;
            break;
        default:
            if (const IntOption* o = find_int_option(opcode); o != nullptr && o->rule == IntRule::Multistate)
                table = o->states;
            break;
    }
    if (table != nullptr) {
        const char* name = multistate_name(table, value);
        return name != nullptr ? name : "UNKNOWN";
    }
    // No table belongs to the opcode, so the value is read as that of a yes/no option.
    switch (value) {
        case 0:
            return "no";
        case 1:
            return "yes";
        default:
            return "UNKNOWN";
    }
}

// Prints the stored number as it is, so an interval appears as a plain count: the default
// logingracetime shows as 120.
void dump_cfg_int(int opcode, int value) {
    printf("%s %d\n", opcode_keyword_name(opcode), value);
}

void dump_cfg_fmtint(int opcode, int value) {
    printf("%s %s\n", opcode_keyword_name(opcode), format_multistate_value(opcode, value));
}

// An unset string prints no line, so a missing forcecommand line in the dump means that none was
// configured.
void dump_cfg_string(int opcode, const char* value) {
    if (value == nullptr) return;
    printf("%s %s\n", opcode_keyword_name(opcode), value);
}

// Prints one line per entry, repeating the keyword as a configuration may do. An empty list prints
// nothing.
void dump_cfg_strarray(int opcode, uint32_t count, char* const* values) {
    for (uint32_t i = 0; i < count; i++) printf("%s %s\n", opcode_keyword_name(opcode), values[i]);
}

// Prints the keyword even for an empty list, unlike dump_cfg_strarray. It serves the two keywords
// whose first line wins as a whole; spread over several lines, their later entries would be
// ignored when read back.
void dump_cfg_strarray_oneline(int opcode, uint32_t count, char* const* values) {
    printf("%s", opcode_keyword_name(opcode));
    for (uint32_t i = 0; i < count; i++) printf(" %s", values[i]);
    printf("\n");
}

void dump_listen_addrs(const ServerConfig* o) {
    for (const struct addrinfo* ai = o->listen_addrs; ai != nullptr; ai = ai->ai_next) {
        char addr[NI_MAXHOST];
        char port[NI_MAXSERV];
        // The numeric flags prevent name lookups, so the output shows the address and port
        // themselves.
        int ret = getnameinfo(ai->ai_addr, ai->ai_addrlen, addr, sizeof(addr), port, sizeof(port),
                              NI_NUMERICHOST | NI_NUMERICSERV);
        // An entry that cannot be formatted is reported and left out, and the rest of the list
        // still prints.
        if (ret != 0) {
            error("getnameinfo failed: %.100s", velk_gai_strerror(ret));
            continue;
        }
        // Brackets keep the colons of an IPv6 address apart from the one before the port.
        if (ai->ai_family == AF_INET6)
            printf("listenaddress [%s]:%s\n", addr, port);
        else
            printf("listenaddress %s:%s\n", addr, port);
    }
}

// A row of the integer dump tables. The order of the rows is the order of the output, and a null
// field ends the walk.
struct DumpedInt {
    ServerOpCode opcode;
    int ServerConfig::*field;
};

// Printed as bare numbers by dump_cfg_int. A setting whose values have names belongs in
// dumped_states instead.
const DumpedInt dumped_ints[] = {
    {sUsePAM, &ServerConfig::use_pam},
    {sServerKeyBits, &ServerConfig::server_key_bits},
    {sLoginGraceTime, &ServerConfig::login_grace_time},
    {sKeyRegenerationTime, &ServerConfig::key_regeneration_interval},
    {sX11DisplayOffset, &ServerConfig::x11_display_offset},
    {sMaxAuthTries, &ServerConfig::max_auth_tries},
    {sMaxSessions, &ServerConfig::max_sessions},
    {sClientAliveInterval, &ServerConfig::client_alive_interval},
    {sClientAliveCountMax, &ServerConfig::client_alive_count_max},
    {sBadOption, nullptr},
};

// Printed by name: yes/no or the multistate table's text.
const DumpedInt dumped_states[] = {
    {sPermitRootLogin, &ServerConfig::permit_root_login},
    {sIgnoreRhosts, &ServerConfig::ignore_rhosts},
    {sIgnoreUserKnownHosts, &ServerConfig::ignore_user_known_hosts},
    {sRhostsRSAAuthentication, &ServerConfig::rhosts_rsa_authentication},
    {sHostbasedAuthentication, &ServerConfig::hostbased_authentication},
    {sHostbasedUsesNameFromPacketOnly, &ServerConfig::hostbased_uses_name_from_packet_only},
    {sRSAAuthentication, &ServerConfig::rsa_authentication},
    {sPubkeyAuthentication, &ServerConfig::pubkey_authentication},
    {sKerberosAuthentication, &ServerConfig::kerberos_authentication},
    {sKerberosOrLocalPasswd, &ServerConfig::kerberos_or_local_passwd},
    {sKerberosTicketCleanup, &ServerConfig::kerberos_ticket_cleanup},
    {sGssAuthentication, &ServerConfig::gssapi_authentication},
    {sGssCleanupCreds, &ServerConfig::gssapi_cleanup_credentials},
    {sPasswordAuthentication, &ServerConfig::password_authentication},
    {sKbdInteractiveAuthentication, &ServerConfig::kbd_interactive_authentication},
    {sChallengeResponseAuthentication, &ServerConfig::challenge_response_authentication},
    {sPrintMotd, &ServerConfig::print_motd},
    {sPrintLastLog, &ServerConfig::print_last_log},
    {sX11Forwarding, &ServerConfig::x11_forwarding},
    {sX11UseLocalhost, &ServerConfig::x11_use_localhost},
    {sStrictModes, &ServerConfig::strict_modes},
    {sTCPKeepAlive, &ServerConfig::tcp_keep_alive},
    {sEmptyPasswd, &ServerConfig::permit_empty_passwords},
    {sPermitUserEnvironment, &ServerConfig::permit_user_environment},
    {sUseLogin, &ServerConfig::use_login},
    {sCompression, &ServerConfig::compression},
    {sGatewayPorts, &ServerConfig::gateway_ports},
    {sUseDNS, &ServerConfig::use_dns},
    {sAllowTcpForwarding, &ServerConfig::allow_tcp_forwarding},
    {sBadOption, nullptr},
};

struct DumpedString {
    ServerOpCode opcode;
    char* ServerConfig::*field;
};

// Rows whose string is null are skipped when printed, so optional settings can be listed here
// without a test of their own.
const DumpedString dumped_strings[] = {
    {sPidFile, &ServerConfig::pid_file},
    {sXAuthLocation, &ServerConfig::xauth_location},
    {sCiphers, &ServerConfig::ciphers},
    {sMacs, &ServerConfig::macs},
    {sBanner, &ServerConfig::banner},
    {sForceCommand, &ServerConfig::force_command},
    {sChrootDirectory, &ServerConfig::chroot_directory},
    {sTrustedUserCAKeys, &ServerConfig::trusted_user_ca_keys},
    {sRevokedKeys, &ServerConfig::revoked_keys_file},
    {sAuthorizedPrincipalsFile, &ServerConfig::authorized_principals_file},
    {sVersionAddendum, &ServerConfig::version_addendum},
    {sAuthorizedKeysCommand, &ServerConfig::authorized_keys_command},
    {sAuthorizedKeysCommandUser, &ServerConfig::authorized_keys_command_user},
    {sBadOption, nullptr},
};

// The one connection record behind get_connection_info, which returns its address. Callers
// therefore share it, and a change made through one pointer is seen through the others.
MatchConnectionInfo connection_info;

}  // namespace

// ---- The record ----

void initialize_server_options(ServerConfig* options) {
    // Overwrites pointers without freeing them. A record that already holds values must go through
    // free_server_options, which calls this function last.
    memset(options, 0, sizeof(*options));
    // 0 is a real answer for many of these fields, such as "no", so -1 has to mark the ones not
    // yet set.
    for (const IntOption* o = int_options; o->field != nullptr; o++) options->*(o->field) = -1;
    options->address_family = -1;
    options->ip_qos_interactive = -1;
    options->ip_qos_bulk = -1;
    options->syslog_facility = SYSLOG_FACILITY_NOT_SET;
    options->log_level = SYSLOG_LEVEL_NOT_SET;
    options->max_startups_begin = -1;
    options->max_startups_rate = -1;
    options->max_startups = -1;
    options->permit_tunnel = -1;
    // -1 lets the first PermitOpen line take effect, while 0 would already mean "any".
    options->permit_open_count = -1;
    options->protocol = VELK_PROTO_UNKNOWN;
}

// Replaces the unset marks that parsing has left. If it ran before parsing, the rules would find
// the fields taken and ignore the configured values. Values already set are kept, so a second call
// changes nothing.
void fill_default_server_options(ServerConfig* options) {
    if (options->use_pam == -1) options->use_pam = 0;
    if (options->protocol == VELK_PROTO_UNKNOWN) options->protocol = VELK_PROTO_2;
    // Depends on the protocol default set above. With version 2 alone the count goes from 0 to 3,
    // for RSA, DSA and ECDSA. If version 1 is enabled too, its key comes first and the count is 4.
    if (options->num_host_key_files == 0) {
        if (options->protocol & VELK_PROTO_1)
            options->host_key_files[options->num_host_key_files++] =
                xstrdup(VELK_SYSCONFDIR "/velk_host_key");
        if (options->protocol & VELK_PROTO_2) {
            options->host_key_files[options->num_host_key_files++] =
                xstrdup(VELK_SYSCONFDIR "/velk_host_rsa_key");
            options->host_key_files[options->num_host_key_files++] =
                xstrdup(VELK_SYSCONFDIR "/velk_host_dsa_key");
            options->host_key_files[options->num_host_key_files++] =
                xstrdup(VELK_SYSCONFDIR "/velk_host_ecdsa_key");
        }
    }
    // Comes before the next line, where the wildcard address is resolved for the ports in this
    // list.
    if (options->num_ports == 0) options->ports[options->num_ports++] = VELK_DEFAULT_PORT;
    if (options->listen_addrs == nullptr) add_listen_address(options, nullptr, 0);
    if (options->pid_file == nullptr) options->pid_file = xstrdup(VELK_PIDFILE);

    // Pairs a field whose unset mark is -1 with a constant default. The loop after the table
    // applies the default only where the mark is still there.
    struct IntDefault {
        int ServerConfig::*field;
        int value;
    };
    static const IntDefault int_defaults[] = {
        {&ServerConfig::server_key_bits, 1024},
        {&ServerConfig::login_grace_time, 120},
        {&ServerConfig::key_regeneration_interval, 3600},
        {&ServerConfig::permit_root_login, PERMIT_YES},
        {&ServerConfig::ignore_rhosts, 1},
        {&ServerConfig::ignore_user_known_hosts, 0},
        {&ServerConfig::print_motd, 1},
        {&ServerConfig::print_last_log, 1},
        {&ServerConfig::x11_forwarding, 0},
        {&ServerConfig::x11_display_offset, 10},
        {&ServerConfig::x11_use_localhost, 1},
        {&ServerConfig::strict_modes, 1},
        {&ServerConfig::tcp_keep_alive, 1},
        {&ServerConfig::gateway_ports, 0},
        {&ServerConfig::rhosts_rsa_authentication, 0},
        {&ServerConfig::hostbased_authentication, 0},
        {&ServerConfig::hostbased_uses_name_from_packet_only, 0},
        {&ServerConfig::rsa_authentication, 1},
        {&ServerConfig::pubkey_authentication, 1},
        {&ServerConfig::kerberos_authentication, 0},
        {&ServerConfig::kerberos_or_local_passwd, 1},
        {&ServerConfig::kerberos_ticket_cleanup, 1},
        {&ServerConfig::gssapi_authentication, 0},
        {&ServerConfig::gssapi_cleanup_credentials, 1},
        {&ServerConfig::password_authentication, 1},
        {&ServerConfig::kbd_interactive_authentication, 0},
        {&ServerConfig::challenge_response_authentication, 1},
        {&ServerConfig::permit_empty_passwords, 0},
        {&ServerConfig::permit_user_environment, 0},
        {&ServerConfig::use_login, 0},
        {&ServerConfig::compression, COMP_DELAYED},
        {&ServerConfig::allow_tcp_forwarding, FORWARD_ALLOW},
        {&ServerConfig::allow_agent_forwarding, 1},
        {&ServerConfig::max_startups_begin, 10},
        {&ServerConfig::max_startups_rate, 30},
        {&ServerConfig::max_startups, 100},
        {&ServerConfig::max_auth_tries, 6},
        {&ServerConfig::max_sessions, 10},
        {&ServerConfig::use_dns, 1},
        {&ServerConfig::client_alive_interval, 0},
        {&ServerConfig::client_alive_count_max, 3},
        {nullptr, 0},
    };
    for (const IntDefault* d = int_defaults; d->field != nullptr; d++)
        if (options->*(d->field) == -1) options->*(d->field) = d->value;
    if (options->syslog_facility == SYSLOG_FACILITY_NOT_SET) options->syslog_facility = SYSLOG_FACILITY_AUTH;
    if (options->log_level == SYSLOG_LEVEL_NOT_SET) options->log_level = SYSLOG_LEVEL_INFO;
    if (options->xauth_location == nullptr) options->xauth_location = xstrdup(VELK_XAUTH_PATH);

    // The two default names are added together, and only when no file was configured; a single
    // configured name drops both.
    if (options->num_authorized_keys_files == 0) {
        options->authorized_keys_files[options->num_authorized_keys_files++] =
            xstrdup(".velk/authorized_keys");
        options->authorized_keys_files[options->num_authorized_keys_files++] =
            xstrdup(".velk/authorized_keys2");
    }
    if (options->permit_tunnel == -1) options->permit_tunnel = VELK_TUNMODE_NO;
    if (options->ip_qos_interactive == -1) options->ip_qos_interactive = 0x10;  // lowdelay
    if (options->ip_qos_bulk == -1) options->ip_qos_bulk = 0x08;                // throughput
    if (options->version_addendum == nullptr) options->version_addendum = xstrdup("");
    if (use_privsep == -1) use_privsep = PRIVSEP_NOSANDBOX;
}

// Releases the strings and lists that the record owns. Match lists are found through
// match_copied_lists and one-word strings through word_options, while strings with other rules
// must be named here one by one. The record itself is not freed, so a heap record still needs its
// own xfree.
void free_server_options(ServerConfig* options) {
    for (int i = 0; i < options->num_host_key_files; i++) free_string(&options->host_key_files[i]);
    for (int i = 0; i < options->num_host_certificate_files; i++)
        free_string(&options->host_certificate_files[i]);
    for (const ServerConfigList* l = match_copied_lists; l->count != nullptr; l++)
        free_list(options->*(l->list), &(options->*(l->count)));
    for (uint32_t i = 0; i < options->num_subsystems; i++) {
        free_string(&options->subsystem_names[i]);
        free_string(&options->subsystem_commands[i]);
        free_string(&options->subsystem_args[i]);
    }
    for (const WordOption* o = word_options; o->field != nullptr; o++) free_string(&(options->*(o->field)));
    free_string(&options->ciphers);
    free_string(&options->macs);
    free_string(&options->kex_algorithms);
    free_string(&options->force_command);
    free_string(&options->authorized_keys_command);
    free_string(&options->version_addendum);
    if (options->listen_addrs != nullptr) freeaddrinfo(options->listen_addrs);
    // Resets the remaining counts and listen_addrs, which would otherwise still point to freed
    // memory. The record can then be filled again, and a second call finds nothing to free.
    initialize_server_options(options);
}

// ---- Reading and parsing ----

void load_server_config(const char* filename, ByteBuffer* conf) {
    debug2("%s: filename %s", "load_server_config", filename);
    FILE* f = fopen(filename, "r");
    if (f == nullptr) {
        perror(filename);
        exit(1);
    }
    // Drops earlier text, so the same buffer can be loaded again without the old lines staying in
    // front.
    buffer_clear(conf);
    char line[4096];
    int linenum = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        linenum++;
        // fgets stores at most 4095 characters here. A full buffer may be just the first part of a
        // longer line, so it is refused.
        if (strlen(line) == sizeof(line) - 1) fatal("%s line %d too long", filename, linenum);
        // A comment may start anywhere, even inside a value.
        char* cp = strchr(line, '#');
        // Copies a newline and its terminating zero over the "#", which cuts off the comment but
        // keeps the line. The length check above leaves room for both bytes.
        if (cp != nullptr) memcpy(cp, "\n", 2);
        // Skips leading blanks but not the newline. An empty line has to stay in the buffer, or
        // the line numbers that parse_server_config counts afresh would drift from those in the
        // file.
        cp = line + strspn(line, " \t\r");
        buffer_append(conf, cp, static_cast<uint32_t>(strlen(cp)));
    }
    buffer_append(conf, "\0", 1);
    fclose(f);
    debug2("%s: done config len = %d", "load_server_config", static_cast<int>(buffer_len(conf)));
}

// Serves the start-up pass, with a null connectinfo, and the pass for a connection. The same text
// gives different results because the two begin with opposite active flags.
void parse_server_config(ServerConfig* options, const char* filename, ByteBuffer* conf,
                         MatchConnectionInfo* connectinfo) {
    uint32_t len = buffer_len(conf);
    debug2("%s: config %s len %d", "parse_server_config", filename, static_cast<int>(len));
    // strsep writes zeros into the text it cuts, and cfg must stay whole for later passes, so a
    // copy is cut up instead. The extra byte provides a terminator even for an empty buffer.
    char* obuf = static_cast<char*>(xmalloc(static_cast<size_t>(len) + 1));
    if (len > 0) memcpy(obuf, buffer_ptr(conf), len);
    obuf[len] = '\0';

    // Per connection only lines inside matching Match blocks take effect.
    int active = connectinfo != nullptr ? 0 : 1;
    int linenum = 1;
    int bad_options = 0;
    char* cbuf = obuf;
    // Unknown keywords are only counted here, so one run reports them all before the fatal below.
    // A bad argument to a known keyword stops the daemon at once, inside its rule.
    for (char* cp; (cp = strsep(&cbuf, "\n")) != nullptr;)
        if (process_server_config_line(options, cp, filename, linenum++, &active, connectinfo) != 0)
            bad_options++;
    // The record keeps copies of its strings, so nothing in it points into this buffer.
    xfree(obuf);
    if (bad_options > 0) fatal("%s: terminating, %d bad configuration options", filename, bad_options);
}

// Matches without regard to case and returns the flags of the spelling it found. On failure *flags
// is left alone, so the caller must have set it beforehand.
int lookup_keyword(const char* cp, const char* filename, int linenum, unsigned int* flags) {
    for (const ConfigKeyword* k = keywords; k->name != nullptr; k++) {
        if (strcasecmp(cp, k->name) == 0) {
            *flags = k->flags;
            return k->opcode;
        }
    }
    error("%s: line %d: Bad configuration option: %s", filename, linenum, cp);
    return sBadOption;
}

// Returns 0 for a line that was handled, is blank or does not count in this pass, and -1 for an
// unknown keyword. line is cut up in place. A null activep means a single option from the command
// line, which is treated as active.
int process_server_config_line(ServerConfig* options, char* line, const char* filename, int linenum,
                               int* activep, MatchConnectionInfo* connectinfo) {
    LineContext c{options,    filename, linenum, line, activep != nullptr ? *activep : 1, activep == nullptr,
                  connectinfo};
    char* arg = strdelim(&c.cp);
    if (arg == nullptr) return 0;
    if (*arg == '\0') arg = strdelim(&c.cp);  // the line started with a separator
    if (arg == nullptr || *arg == '\0' || *arg == '#') return 0;

    unsigned int flags = 0;
    int opcode = lookup_keyword(arg, filename, linenum, &flags);
    if (c.active && opcode != sMatch)
        debug3("%s:%d setting %s %s", filename, linenum, arg, c.cp != nullptr ? c.cp : "");
    // An unknown keyword leaves flags at 0, so inside an inactive block it ends here as well:
    // fatal at start-up, passed over for a connection.
    if (!c.active && !(flags & CONFIG_MATCH)) {
        if (connectinfo == nullptr)
            fatal("%s line %d: Directive '%s' is not allowed within a Match block", filename, linenum, arg);
        return 0;  // applied at start-up
    }
    if (opcode == sBadOption) return -1;

    LineEnd end = apply_keyword(&c, opcode, arg);
    // Hands the outcome of a Match line on to the next call.
    if (activep != nullptr) *activep = c.active;
    // In "Port 22 23" the rule takes 22, and the 23 left over stops the daemon here.
    if (end == LineEnd::Check) {
        arg = strdelim(&c.cp);
        if (arg != nullptr && *arg != '\0')
            fatal("%s line %d: garbage at end of line; \"%.200s\".", filename, linenum, arg);
    }
    return 0;
}

// Returns newly allocated memory in each of its three cases, for the caller to keep or free. With
// /etc as the working directory, "keys/host" becomes "/etc/keys/host"; a path that is absolute
// after tilde expansion is returned as it is.
char* derelativise_path(const char* path) {
    // "none" switches a file off (Banner none): it is not a path to complete.
    if (strcasecmp(path, "none") == 0) return xstrdup(path);
    char* expanded = tilde_expand_filename(path, getuid());
    if (*expanded == '/') return expanded;
    char cwd[1024];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) fatal("%s: getcwd: %s", "derelativise_path", strerror(errno));
    char* ret;
    xasprintf(&ret, "%s/%s", cwd, expanded);
    xfree(expanded);
    return ret;
}

// Port 0 stands for the configured ports: with 22 and 2222 in the list the address is resolved
// twice. The call also settles the default port and the address family if they are still open,
// which is why rule_port and rule_address_family refuse to run after a ListenAddress line.
void add_listen_address(ServerConfig* options, const char* addr, int port) {
    if (options->num_ports == 0) options->ports[options->num_ports++] = VELK_DEFAULT_PORT;
    if (options->address_family == -1) options->address_family = AF_UNSPEC;
    if (port != 0) {
        add_listen_address_for_port(options, addr, port);
        return;
    }
    for (uint32_t i = 0; i < options->num_ports; i++)
        add_listen_address_for_port(options, addr, options->ports[i]);
}

// ---- Match blocks ----

MatchConnectionInfo* get_connection_info(int populate, int use_dns) {
    MatchConnectionInfo* ci = &connection_info;
    // Without populate the caller gets the record as it was last filled, and no lookups are made.
    if (!populate) return ci;
    // user is not filled in here, so a User or Group criterion cannot match until the caller has
    // set it.
    replace_string(&ci->host, get_canonical_hostname(use_dns));
    replace_string(&ci->address, get_remote_ipaddr());
    // The string from get_local_ipaddr is kept as it is, not duplicated like the two above, so the
    // old one has to be freed first.
    free_string(&ci->laddress);
    ci->laddress = get_local_ipaddr(packet_get_connection_in());
    ci->lport = get_local_port();
    return ci;
}

// Frees the strings but not the record, which may be the static one that get_connection_info
// returns.
void free_connection_info(MatchConnectionInfo* ci) {
    free_string(&ci->user);
    free_string(&ci->host);
    free_string(&ci->address);
    free_string(&ci->laddress);
    ci->lport = 0;
}

// Returns 1 only if the user's groups match the pattern list. An unknown user or one without
// groups counts as no match and not as an error.
int match_group_condition(const char* grps, int line, const char* user) {
    if (user == nullptr) return 0;
    struct passwd* pw = getpwnam(user);
    if (pw == nullptr) {
        debug("Can't match group at line %d because user %.100s does not exist", line, user);
        return 0;
    }
    // getpwnam returns static memory that a later passwd lookup may overwrite, so the name is
    // copied and the gid saved before the group functions run.
    char* name = xstrdup(pw->pw_name);
    gid_t gid = pw->pw_gid;
    int result = 0;
    if (ga_init(name, gid) == 0) {
        debug("Can't Match group because user %.100s not in any group at line %d", user, line);
    } else if (ga_match_pattern_list(grps) != 1) {
        debug("user %.100s does not match group list %.100s at line %d", user, grps, line);
    } else {
        debug("user %.100s matched group list %.100s at line %d", user, grps, line);
        result = 1;
    }
    // Reached after each of the three outcomes above, so a group list does not linger until the
    // next Group criterion.
    ga_free();
    xfree(name);
    return result;
}

// Returns 1 if the criteria hold, 0 if one fails and -1 for a malformed line. Take "User root
// LocalPort 22" and a connection by root to port 2222: the first pair leaves result at 1, the
// second sets it to 0, and the block stays inactive.
int evaluate_match_line(char** condition, int line, MatchConnectionInfo* ci) {
    char* cp = *condition;
    if (ci == nullptr)
        debug3("checking syntax for 'Match %s'", cp != nullptr ? cp : "");
    else
        debug3("checking match for '%s' user %s host %s addr %s laddr %s lport %d", cp != nullptr ? cp : "",
               or_null(ci->user), or_null(ci->host), or_null(ci->address), or_null(ci->laddress), ci->lport);

    // The criteria are joined by "and", so result can only fall from 1 to 0. The loop does not
    // stop at a failed one, so an unsupported attribute later on the line is still reported.
    int result = 1;
    for (char* attrib; (attrib = strdelim(&cp)) != nullptr && *attrib != '\0';) {
        char* arg = strdelim(&cp);
        if (missing(arg)) {
            error("Missing Match criteria for %s", attrib);
            return -1;
        }
        unsigned int len = static_cast<unsigned int>(strlen(arg));
        if (strcasecmp(attrib, "user") == 0) {
            // A user that is not known cannot match. The null test on ci makes the start-up check
            // take the same path and end with 0.
            if (ci == nullptr || ci->user == nullptr) {
                result = 0;
            } else if (match_pattern_list(ci->user, arg, len, 0) != 1) {
                result = 0;
            } else {
                debug("user %.100s matched 'User %.100s' at line %d", ci->user, arg, line);
            }
        } else if (strcasecmp(attrib, "group") == 0) {
            if (ci == nullptr || ci->user == nullptr || match_group_condition(arg, line, ci->user) != 1)
                result = 0;
        } else if (strcasecmp(attrib, "host") == 0) {
            if (ci == nullptr || ci->host == nullptr) {
                result = 0;
            } else if (match_hostname(ci->host, arg, len) != 1) {
                result = 0;
            } else {
                debug("connection from %.100s matched 'Host %.100s' at line %d", ci->host, arg, line);
            }
        } else if (strcasecmp(attrib, "address") == 0 || strcasecmp(attrib, "localaddress") == 0) {
            bool local = strcasecmp(attrib, "localaddress") == 0;
            // Address compares the remote end of the connection and LocalAddress the local one;
            // the rest of the branch is shared.
            const char* addr = ci == nullptr ? nullptr : local ? ci->laddress : ci->address;
            if (addr == nullptr) {
                result = 0;
                continue;
            }
            switch (addr_match_list(addr, arg)) {
                case 1:
                    if (local)
                        debug("connection from %.100s matched 'LocalAddress %.100s' at line %d", addr, arg,
                              line);
                    else
                        debug("connection from %.100s matched 'Address %.100s' at line %d", addr, arg, line);
                    break;
                // -1 counts as no match in the same way as 0. Only other results besides 1 are
                // taken as a malformed list.
                case 0:
                case -1:
                    result = 0;
                    break;
                default:
                    return -1;  // invalid list
            }
        } else if (strcasecmp(attrib, "localport") == 0) {
            int port = a2port(arg);
            if (port == -1) {
                error("Invalid LocalPort '%s' on Match line", arg);
                return -1;
            }
            // A stored port of 0 means that the local port is not known, so it does not match.
            if (ci == nullptr || ci->lport == 0 || port != ci->lport) {
                result = 0;
            } else {
                debug("connection from %.100s matched 'LocalPort %d' at line %d", or_null(ci->laddress), port,
                      line);
            }
        } else {
            error("Unsupported Match attribute %s", attrib);
            return -1;
        }
    }
    if (ci != nullptr) debug3("match %sfound", result ? "" : "not ");
    *condition = cp;
    return result;
}

// Parses into a fresh record, because in options the fields are already set and the rules would
// keep the global values. Among several matching blocks the first one to give a plain value wins.
// The result is then laid over options.
void parse_server_match_config(ServerConfig* options, MatchConnectionInfo* connectinfo) {
    ServerConfig* mo = static_cast<ServerConfig*>(xcalloc(1, sizeof(ServerConfig)));
    initialize_server_options(mo);
    parse_server_config(mo, "reprocess config", &cfg, connectinfo);
    copy_set_server_options(options, mo, 0);
    // Releases what the copy did not move, including the lists, whose words were duplicated.
    free_server_options(mo);
    xfree(mo);
}

// Lays what src has set over dst and leaves the rest of dst alone. Unset is -1 for an integer,
// null for a string and a count of 0 for a list. The strings moved out of src are null afterwards,
// so src is no longer a full record.
void copy_set_server_options(ServerConfig* dst, ServerConfig* src, int preauth) {
    for (int ServerConfig::*const* f = copied_ints; *f != nullptr; f++)
        if (src->**f != -1) dst->** f = src->**f;
    move_strings(dst, src, match_copied_strings);
    for (const ServerConfigList* l = match_copied_lists; l->count != nullptr; l++) {
        uint32_t n = src->*(l->count);
        if (n == 0) continue;
        char** to = dst->*(l->list);
        char** from = src->*(l->list);
        // With "a b" in dst and "c" in src the result is just "c". The old entries are freed
        // first, as the loop below overwrites their slots.
        free_list(to, &(dst->*(l->count)));  // replaced, not extended
        for (uint32_t i = 0; i < n; i++) to[i] = xstrdup(from[i]);
        dst->*(l->count) = n;
    }
    // A preauth copy ends here, without force_command and chroot_directory.
    if (preauth) return;
    move_strings(dst, src, copied_strings_postauth);
}

// ---- Test modes ----

int parse_server_match_testspec(MatchConnectionInfo* mi, char* spec) {
    // Maps the start of an item to the string field it sets. lport is handled apart from this
    // table because it is a number.
    struct Prefix {
        const char* text;
        char* MatchConnectionInfo::*field;
    };
    static const Prefix prefixes[] = {
        {"addr=", &MatchConnectionInfo::address},
        {"host=", &MatchConnectionInfo::host},
        {"user=", &MatchConnectionInfo::user},
        {"laddr=", &MatchConnectionInfo::laddress},
        {nullptr, nullptr},
    };
    // An empty item ends the -C list.
    for (char* p; (p = strsep(&spec, ",")) != nullptr && *p != '\0';) {
        // 6 is the length of "lport=", so p + 6 is where the number starts.
        if (strncmp(p, "lport=", 6) == 0) {
            mi->lport = a2port(p + 6);
            if (mi->lport == -1) {
                fprintf(stderr, "Invalid port '%s' in test mode specification %s\n", p + 6, p);
                return -1;
            }
            continue;
        }
        const Prefix* x = prefixes;
        while (x->text != nullptr && strncmp(p, x->text, strlen(x->text)) != 0) x++;
        if (x->text == nullptr) {
            fprintf(stderr, "Invalid test mode specification %s\n", p);
            return -1;
        }
        // For "user=root" the search stops at the "user=" row, and what follows its five
        // characters is copied. An item given twice replaces the earlier value.
        replace_string(&(mi->*(x->field)), p + strlen(x->text));
    }
    return 0;
}

// Returns 1 if user, host and address are all given, -1 if none of them is, and 0 for a mixture.
// laddr and lport do not count, so a specification with only those gives -1.
int server_match_spec_complete(const MatchConnectionInfo* mi) {
    if (mi->user != nullptr && mi->host != nullptr && mi->address != nullptr) return 1;
    if (mi->user == nullptr && mi->host == nullptr && mi->address == nullptr) return -1;
    return 0;
}

// With a test_flag of 2 or more, a specification that names only some of user, host and addr is
// refused. With a lower one, naming even one of them is refused. Naming none passes in both cases.
void server_test_mode_check(int test_flag, const MatchConnectionInfo* mi) {
    int complete = server_match_spec_complete(mi);
    if (test_flag >= 2 && complete == 0)
        fatal("user, host and addr are all required when testing Match configs");
    if (test_flag < 2 && complete >= 0)
        fatal("Config test connection parameter (-C) provided without test mode (-T)");
}

// Dumps the global settings or, with a complete specification, those the described connection
// would get. In that case the Match results are written into options itself.
void server_test_mode_output(int test_flag, ServerConfig* options, MatchConnectionInfo* mi) {
    if (test_flag < 2) return;
    if (server_match_spec_complete(mi) == 1) parse_server_match_config(options, mi);
    dump_config(options);
}

// Prints a line for a keyword and its value, in a fixed order, on standard output. It expects the
// defaults to have been filled in; without them, integers would show as -1 or "unset".
void dump_config(ServerConfig* o) {
    for (uint32_t i = 0; i < o->num_ports; i++) printf("%s %d\n", opcode_keyword_name(sPort), o->ports[i]);
    dump_cfg_fmtint(sProtocol, o->protocol);
    dump_cfg_fmtint(sAddressFamily, o->address_family);
    dump_listen_addrs(o);

    for (const DumpedInt* d = dumped_ints; d->field != nullptr; d++) dump_cfg_int(d->opcode, o->*(d->field));
    for (const DumpedInt* d = dumped_states; d->field != nullptr; d++)
        dump_cfg_fmtint(d->opcode, o->*(d->field));
    // Taken from the global variable, as the setting is not a member of the record.
    dump_cfg_fmtint(sUsePrivilegeSeparation, use_privsep);

    for (const DumpedString* d = dumped_strings; d->field != nullptr; d++)
        dump_cfg_string(d->opcode, o->*(d->field));
    dump_cfg_string(sLogLevel, log_level_name(o->log_level));
    dump_cfg_string(sLogFacility, log_facility_name(o->syslog_facility));

    dump_cfg_strarray_oneline(sAuthorizedKeysFile, o->num_authorized_keys_files, o->authorized_keys_files);
    dump_cfg_strarray(sHostKeyFile, static_cast<uint32_t>(o->num_host_key_files), o->host_key_files);
    dump_cfg_strarray(sHostCertificate, static_cast<uint32_t>(o->num_host_certificate_files),
                      o->host_certificate_files);
    dump_cfg_strarray(sAllowUsers, o->num_allow_users, o->allow_users);
    dump_cfg_strarray(sDenyUsers, o->num_deny_users, o->deny_users);
    dump_cfg_strarray(sAllowGroups, o->num_allow_groups, o->allow_groups);
    dump_cfg_strarray(sDenyGroups, o->num_deny_groups, o->deny_groups);
    dump_cfg_strarray(sAcceptEnv, o->num_accept_env, o->accept_env);
    dump_cfg_strarray_oneline(sAuthenticationMethods, o->num_authentication_methods,
                              o->authentication_methods);

    // subsystem_args already begins with the program, so subsystem_commands is not printed as
    // well.
    for (uint32_t i = 0; i < o->num_subsystems; i++)
        printf("%s %s %s\n", opcode_keyword_name(sSubsystem), o->subsystem_names[i], o->subsystem_args[i]);
    printf("%s %d:%d:%d\n", opcode_keyword_name(sMaxStartups), o->max_startups_begin, o->max_startups_rate,
           o->max_startups);
    // A value that has no row in the table prints no line.
    for (const TunmodeDesc* t = tunmode_desc; t->value != -1; t++) {
        if (t->value == o->permit_tunnel) {
            printf("%s %s\n", opcode_keyword_name(sPermitTunnel), t->text);
            break;
        }
    }
    // Two calls: the text of a value without a name lives in one static area.
    printf("%s %s ", opcode_keyword_name(sIPQoS), iptos2str(o->ip_qos_interactive));
    printf("%s\n", iptos2str(o->ip_qos_bulk));
    // The channel layer prints the destinations, because the record holds only a count.
    channel_print_adm_permitted_opens();
}

}  // namespace velk
