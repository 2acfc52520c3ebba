/*
 * Reads client configuration line by line into a ClientConfig in which unset fields hold a marker,
 * so the first active value for most options wins. initialize_options must set those markers
 * before any line is read, and fill_default_options replaces what is still unset after the last
 * one. read_config_file feeds each line to process_config_line, which finds the keyword's opcode
 * and hands the rest to parse_simple or, failing that, parse_special. An active flag, switched by
 * Host lines and carried from line to line, decides whether a parsed value is stored; in most
 * cases the value is checked even when it is not. Forwardings, identity files and environment
 * patterns are appended to lists instead, as copies the ClientConfig owns.
 */
#include "client/readconf.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/clientstate.h"
#include "crypto/cipher.h"
#include "crypto/mac.h"
#include "protocol/compat.h"
#include "protocol/kex.h"
#include "support/config.h"
#include "support/match.h"
#include "support/misc.h"
#include "support/xmalloc.h"

namespace velk {

// Has to pass through initialize_options before it is parsed into: set_int stores only over -1, so
// a field still holding zero would look already set.
ClientConfig options;

const char* const CIPHERS_SSH2_INVALID = "<no valid protocol 2 cipher>";

namespace {

// Used to strip line ends. The carriage return is in the set so that a line such as "Port 22\r\n"
// loses both end characters and parses as "Port 22".
constexpr const char* WHITESPACE = " \t\r\n";
// Skipped in front of a command by parse_command, so "ProxyCommand = cmd" and "ProxyCommand cmd"
// give the same text.
constexpr const char* WHITESPACE_AND_EQUALS = " \t=";

// Links the keyword table to the parsers. An opcode beyond oBadOption, oDeprecated and
// oUnsupported needs an entry in one of the *_field switches or a case in parse_special; without
// either, the first line that uses it ends the program in parse_special's default branch.
enum OpCode : int {
    oBadOption = 0,
    oForwardAgent = 1,
    oForwardX11 = 2,
    oForwardX11Trusted = 3,
    oForwardX11Timeout = 4,
    oGatewayPorts = 5,
    oExitOnForwardFailure = 6,
    oPasswordAuthentication = 7,
    oRSAAuthentication = 8,
    oChallengeResponseAuthentication = 9,
    oXAuthLocation = 10,
    oIdentityFile = 11,
    oHostName = 12,
    oPort = 13,
    oCipher = 14,
    oRemoteForward = 15,
    oLocalForward = 16,
    oUser = 17,
    oHost = 18,
    oEscapeChar = 19,
    oRhostsRSAAuthentication = 20,
    oProxyCommand = 21,
    oGlobalKnownHostsFile = 22,
    oUserKnownHostsFile = 23,
    oConnectionAttempts = 24,
    oBatchMode = 25,
    oCheckHostIP = 26,
    oStrictHostKeyChecking = 27,
    oCompression = 28,
    oCompressionLevel = 29,
    oTCPKeepAlive = 30,
    oNumberOfPasswordPrompts = 31,
    oUsePrivilegedPort = 32,
    oLogLevel = 33,
    oCiphers = 34,
    oProtocol = 35,
    oMacs = 36,
    oPubkeyAuthentication = 39,
    oKbdInteractiveAuthentication = 40,
    oKbdInteractiveDevices = 41,
    oHostKeyAlias = 42,
    oDynamicForward = 43,
    oPreferredAuthentications = 44,
    oHostbasedAuthentication = 45,
    oHostKeyAlgorithms = 46,
    oBindAddress = 47,
    oPKCS11Provider = 48,
    oClearAllForwardings = 49,
    oNoHostAuthenticationForLocalhost = 50,
    oEnableVelkKeysign = 51,
    oRekeyLimit = 52,
    oVerifyHostKeyDNS = 53,
    oConnectTimeout = 54,
    oAddressFamily = 55,
    oGssAuthentication = 56,
    oGssDelegateCreds = 57,
    oServerAliveInterval = 58,
    oServerAliveCountMax = 59,
    oIdentitiesOnly = 60,
    oSendEnv = 61,
    oControlPath = 62,
    oControlMaster = 63,
    oControlPersist = 64,
    oHashKnownHosts = 65,
    oTunnel = 66,
    oTunnelDevice = 67,
    oLocalCommand = 68,
    oPermitLocalCommand = 69,
    oVisualHostKey = 70,
    oUseRoaming = 71,
    oKexAlgorithms = 73,
    oIPQoS = 74,
    oRequestTTY = 75,
    oDeprecated = 76,
    oUnsupported = 77,
};

// Where a line is being read, for messages.
struct LineCtx {
    // Borrowed from the caller, so a LineCtx is valid only while its line is being processed.
    const char* filename;
    int linenum;
};

// ---- argument kinds ----

// "yes"/"true" 1, "no"/"false" 0; with ask, "ask" 2.
int parse_flag_word(const LineCtx& c, const char* arg, bool ask) {
    // The same wording serves both messages below, so the user is told about "ask" only for
    // options that accept it.
    const char* what = ask ? "yes/no/ask" : "yes/no";
    if (arg == nullptr || *arg == '\0')
        fatal("%.200s line %d: Missing %s argument.", c.filename, c.linenum, what);
    // The comparison is case-sensitive, unlike keyword lookup and the tunnel, address family and
    // tty words: "Yes" ends in the bad argument message.
    if (strcmp(arg, "yes") == 0 || strcmp(arg, "true") == 0) return 1;
    if (strcmp(arg, "no") == 0 || strcmp(arg, "false") == 0) return 0;
    if (ask && strcmp(arg, "ask") == 0) return 2;
    // Nothing is returned after this call; the function relies on fatal not coming back, as do the
    // other parsers here.
    fatal("%.200s line %d: Bad %s argument.", c.filename, c.linenum, what);
}

// Takes the next word and moves *s past it. The result points into the line buffer, which is
// reused for the next line, so a caller that keeps the text must copy it, as set_string does.
char* need_arg(const LineCtx& c, char** s) {
    char* arg = strdelim(s);
    if (arg == nullptr || *arg == '\0') fatal("%.200s line %d: Missing argument.", c.filename, c.linenum);
    return arg;
}

int parse_time_word(const LineCtx& c, char** s) {
    char* arg = strdelim(s);
    if (arg == nullptr || *arg == '\0') fatal("%s line %d: missing time value.", c.filename, c.linenum);
    long value = convtime(arg);
    // The fields are int while convtime gives a long, so a larger value is refused before the cast
    // could change it. Refusing -1 also keeps the unset marker from being stored as a time.
    if (value == -1 || value > INT_MAX) fatal("%s line %d: invalid time value.", c.filename, c.linenum);
    return static_cast<int>(value);
}

// A number with base prefixes; one that does not fit an int is refused too.
int parse_number_word(const LineCtx& c, char** s) {
    char* arg = need_arg(c, s);
    // A leading digit is demanded before strtol runs, because strtol itself would take a sign or
    // leading blanks. As a result this function does not return a negative number.
    if (!isdigit(static_cast<unsigned char>(arg[0])))
        fatal("%.200s line %d: Bad number.", c.filename, c.linenum);
    char* endofnumber;
    // strtol reports overflow only through errno and does not clear it on success, so a stale
    // ERANGE would otherwise reject a good number.
    errno = 0;
    // Base 0 follows the C prefixes: "22" gives 22, "0x16" also gives 22, but "022" is octal and
    // gives 18.
    long value = strtol(arg, &endofnumber, 0);
    if (arg == endofnumber || errno == ERANGE || value > INT_MAX)
        fatal("%.200s line %d: Bad number.", c.filename, c.linenum);
    return static_cast<int>(value);
}

// Carries the first-value-wins rule: -1 means unset, and a later line cannot replace a stored
// value. With "Host a", "Port 2222" followed by "Host *", "Port 22", a connection to a keeps 2222,
// so specific blocks have to come before general ones. A field missing from the -1 list in
// initialize_options would ignore every value.
void set_int(int* field, int value, int active) {
    if (active && *field == -1) *field = value;
}

// The string form of the same rule, with nullptr as the unset marker. The copy belongs to the
// field and outlives the line buffer the value points into.
void set_string(char** field, const char* value, int active) {
    if (active && *field == nullptr) *field = xstrdup(value);
}

// "^X" for X of code 64..127, a single character, or "none".
int parse_escape(const char* arg) {
    // The caret form needs exactly two characters, so a lone "^" falls through and counts as a
    // plain character. Masking with 31 gives the control code: "^A" is 65 & 31 = 1, and "^[" is 91
    // & 31 = 27.
    if (arg[0] == '^' && arg[1] != '\0' && arg[2] == '\0' && static_cast<unsigned char>(arg[1]) >= 64 &&
        static_cast<unsigned char>(arg[1]) < 128)
        return static_cast<unsigned char>(arg[1]) & 31;
    if (strlen(arg) == 1) return static_cast<unsigned char>(arg[0]);
    if (strcmp(arg, "none") == 0) return SSH_ESCAPECHAR_NONE;
    // Reports a bad argument to parse_special, which stops there; it is not stored, although it
    // equals the unset marker.
    return -1;
}

// ---- keywords with their own rules ----

void parse_host_line(const LineCtx& c, const char* host, char** s, int* activep) {
    *activep = 0;
    // Kept only for the debug message: the first pattern that matched, even if later ones match as
    // well.
    const char* matched = nullptr;
    char* arg;
    // The block applies when at least one plain pattern matches and no negated one does. For host
    // a.example, "Host *.example !a.example" first turns the block on, then the negated match
    // turns it off again. The order of the patterns does not change the result.
    while ((arg = strdelim(s)) != nullptr && *arg != '\0') {
        bool negated = *arg == '!';
        if (negated) arg++;
        // A negated pattern that does not match is passed over without turning the block on, so
        // "Host !a" alone applies to no host; it needs a plain pattern such as "*" beside it.
        if (match_pattern(host, arg) != 1) continue;
        if (negated) {
            debug("%.200s line %d: Skipping Host block because of negated match for %.100s", c.filename,
                  c.linenum, arg);
            *activep = 0;
            // Leaves the rest of the patterns unread, which is one reason parse_special tells its
            // caller not to look for leftover text after a Host line.
            return;
        }
        if (!*activep) matched = arg;
        *activep = 1;
    }
    if (*activep) debug("%.200s line %d: Applying options for %.100s", c.filename, c.linenum, matched);
}

void parse_known_hosts(const LineCtx& c, char** s, char** list, uint32_t* count, int active) {
    // The unset marker here is a count of zero. One line may name several files, but once it has
    // stored any, later lines are skipped whole. The words are then left unread, so the caller
    // must not check the end of the line.
    if (!active || *count != 0) return;
    char* arg;
    while ((arg = strdelim(s)) != nullptr && *arg != '\0') {
        // The lists are fixed arrays, so the count is tested before each store.
        if (*count >= SSH_MAX_HOSTS_FILES)
            fatal("%.200s line %d: Too many known hosts files (max %d).", c.filename, c.linenum,
                  SSH_MAX_HOSTS_FILES);
        list[(*count)++] = xstrdup(arg);
    }
}

// Builds the colon-separated form that parse_forward accepts, so file lines share its rules. The
// specification is parsed even in a block that does not apply, and a mistake there still ends the
// program.
void parse_forward_line(ClientConfig* o, const LineCtx& c, char** s, int opcode, int active) {
    char* arg = strdelim(s);
    if (arg == nullptr || *arg == '\0')
        fatal("%.200s line %d: Missing port argument.", c.filename, c.linenum);
    char fwdarg[FORWARD_SPEC_SIZE];
    int n;
    if (opcode == oDynamicForward) {
        // A dynamic forward has a listening side only, so a single word is the whole
        // specification.
        n = snprintf(fwdarg, sizeof(fwdarg), "%s", arg);
    } else {
        char* arg2 = strdelim(s);
        if (arg2 == nullptr || *arg2 == '\0')
            fatal("%.200s line %d: Missing target argument.", c.filename, c.linenum);
        // The listening part and the target are separate words in the file: "8080 host:80" becomes
        // "8080:host:80", which parse_forward splits into three fields.
        n = snprintf(fwdarg, sizeof(fwdarg), "%s:%s", arg, arg2);
    }
    // A cut specification would forward somewhere else: refuse it.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(fwdarg))
        fatal("%.200s line %d: Bad forwarding specification.", c.filename, c.linenum);

    ForwardSpec fwd;
    if (parse_forward(&fwd, fwdarg, opcode == oDynamicForward, opcode == oRemoteForward) == 0)
        fatal("%.200s line %d: Bad forwarding specification.", c.filename, c.linenum);
    // Dynamic forwards go into the local list too, told apart by the connect host "socks" that
    // parse_forward gives them.
    if (active) {
        if (opcode == oRemoteForward)
            add_remote_forward(o, &fwd);
        else
            add_local_forward(o, &fwd);
    }
    // The add functions copy both strings, so the parsed ones still belong to this function
    // whether or not the line was active.
    if (fwd.listen_host != nullptr) xfree(fwd.listen_host);
    if (fwd.connect_host != nullptr) xfree(fwd.connect_host);
}

// Reads a decimal byte count with an optional K, M or G in either case: "4M" becomes 4 * 1048576 =
// 4194304. The base is fixed at 10 here, so "010K" is ten kilobytes, not eight.
void parse_rekeylimit(ClientConfig* o, const LineCtx& c, char** s, int active) {
    char* arg = need_arg(c, s);
    if (!isdigit(static_cast<unsigned char>(arg[0])))
        fatal("%.200s line %d: Bad number.", c.filename, c.linenum);
    char* endofnumber;
    errno = 0;
    long long orig = strtoll(arg, &endofnumber, 10);
    if (arg == endofnumber) fatal("%.200s line %d: Bad number.", c.filename, c.linenum);
    long long scale;
    switch (toupper(static_cast<unsigned char>(*endofnumber))) {
        case '\0':
            scale = 1;
            break;
        case 'K':
            scale = 1LL << 10;
            break;
        case 'M':
            scale = 1LL << 20;
            break;
        case 'G':
            scale = 1LL << 30;
            break;
        default:
            fatal("%.200s line %d: Invalid RekeyLimit suffix", c.filename, c.linenum);
    }
    // Divides the limit instead of multiplying the number, so the test itself cannot overflow. For
    // G the quotient is 4294967295 / 1073741824 = 3, so "3G" passes and "4G" is refused. It must
    // come before the multiplication below.
    if (errno == ERANGE || orig > static_cast<long long>(UINT32_MAX) / scale)
        fatal("%.200s line %d: RekeyLimit too large", c.filename, c.linenum);
    long long value = orig * scale;
    // This also refuses 0, so the 0 that fill_default_options stores for an unset limit cannot be
    // written in a file.
    if (value < 16) fatal("%.200s line %d: RekeyLimit too small", c.filename, c.linenum);
    if (active && o->rekeylimit == -1) o->rekeylimit = value;
}

// Entries add up over all active lines instead of the first line winning, so a general block can
// extend the list of a specific one.
void parse_sendenv(ClientConfig* o, const LineCtx& c, char** s, int active) {
    char* arg;
    while ((arg = strdelim(s)) != nullptr && *arg != '\0') {
        // Only names or patterns belong here, not assignments. The test comes before the active
        // check, so a bad word is reported in any block.
        if (strchr(arg, '=') != nullptr)
            fatal("%s line %d: Invalid environment name.", c.filename, c.linenum);
        if (!active) continue;
        // The array has a fixed size and the limit counts entries from all lines together, not per
        // line.
        if (o->num_sendenv >= MAX_SEND_ENV) fatal("%s line %d: too many send env.", c.filename, c.linenum);
        o->sendenv[o->num_sendenv++] = xstrdup(arg);
    }
}

void parse_controlmaster(ClientConfig* o, const LineCtx& c, char** s, int active) {
    char* arg = strdelim(s);
    if (arg == nullptr || *arg == '\0')
        fatal("%.200s line %d: Missing ControlMaster argument.", c.filename, c.linenum);
    int value;
    if (strcmp(arg, "yes") == 0 || strcmp(arg, "true") == 0)
        value = SSHCTL_MASTER_YES;
    else if (strcmp(arg, "no") == 0 || strcmp(arg, "false") == 0)
        value = SSHCTL_MASTER_NO;
    else if (strcmp(arg, "auto") == 0)
        value = SSHCTL_MASTER_AUTO;
    else if (strcmp(arg, "ask") == 0)
        value = SSHCTL_MASTER_ASK;
    else if (strcmp(arg, "autoask") == 0)
        value = SSHCTL_MASTER_AUTO_ASK;
    else
        fatal("%.200s line %d: Bad ControlMaster argument.", c.filename, c.linenum);
    // The five modes become one int, so the ordinary first-value rule applies and "no" in an
    // earlier block holds against "auto" in a later one.
    set_int(&o->controlmaster, value, active);
}

// One argument fills two fields: "no" gives flag 0, "yes" gives flag 1 with timeout 0, and a time
// gives flag 1 with the converted time. A time of 0 is therefore stored exactly like "yes".
void parse_controlpersist(ClientConfig* o, const LineCtx& c, char** s, int active) {
    char* arg = strdelim(s);
    if (arg == nullptr || *arg == '\0')
        fatal("%.200s line %d: Missing ControlPersist argument.", c.filename, c.linenum);
    int flag, timeout = 0;
    if (strcmp(arg, "no") == 0 || strcmp(arg, "false") == 0) {
        flag = 0;
    } else if (strcmp(arg, "yes") == 0 || strcmp(arg, "true") == 0) {
        flag = 1;
    } else {
        // Tried only after the fixed words, since everything else has to be a time. The upper
        // bound keeps the cast to int exact.
        long t = convtime(arg);
        if (t < 0 || t > INT_MAX)
            fatal("%.200s line %d: Bad ControlPersist argument.", c.filename, c.linenum);
        flag = 1;
        timeout = static_cast<int>(t);
    }
    // Both fields are written under one test of controlpersist, so the timeout cannot come from a
    // different line than the flag. That is why the timeout itself needs no unset marker.
    if (active && o->controlpersist == -1) {
        o->controlpersist = flag;
        o->controlpersist_timeout = timeout;
    }
}

void parse_tunnel(ClientConfig* o, const LineCtx& c, char** s, int active) {
    char* arg = strdelim(s);
    if (arg == nullptr || *arg == '\0')
        fatal("%s line %d: Missing yes/point-to-point/ethernet/no argument.", c.filename, c.linenum);
    int value;
    if (strcasecmp(arg, "ethernet") == 0)
        value = SSH_TUNMODE_ETHERNET;
    else if (strcasecmp(arg, "point-to-point") == 0 || strcasecmp(arg, "yes") == 0)
        value = SSH_TUNMODE_POINTOPOINT;
    else if (strcasecmp(arg, "no") == 0)
        value = SSH_TUNMODE_NO;
    else
        fatal("%s line %d: Bad yes/point-to-point/ethernet/no argument: %s", c.filename, c.linenum, arg);
    // There is no test for an earlier value, so the last active Tunnel line decides, the reverse
    // of the set_int options.
    if (active) o->tunnel = value;
}

void parse_tunneldevice(ClientConfig* o, const LineCtx& c, char** s, int active) {
    char* arg = need_arg(c, s);
    int remote;
    // One word yields both ends: the local unit is the return value and the remote one comes back
    // through the pointer. Only the local result carries the error value.
    int local = a2tun(arg, &remote);
    if (local == VELK_TUNID_ERR) fatal("%.200s line %d: Bad tun device.", c.filename, c.linenum);
    // Both units are replaced together, and the last active line wins.
    if (active) {
        o->tunneldevice_local = local;
        o->tunneldevice_remote = remote;
    }
}

// Takes one or two values. The first is for interactive traffic and the second for bulk; a single
// value serves both. Like Tunnel, a later active line replaces an earlier one.
void parse_ipqos_line(ClientConfig* o, const LineCtx& c, char** s, int active) {
    char* arg = strdelim(s);
    int qos1 = arg == nullptr || *arg == '\0' ? -1 : parse_ipqos(arg);
    if (qos1 == -1)
        fatal("%s line %d: Bad IPQoS value: %s", c.filename, c.linenum, arg && *arg ? arg : "<NONE>");
    arg = strdelim(s);
    // Set before the optional second word is looked at, so leaving it out means the same class for
    // both kinds of traffic.
    int qos2 = qos1;
    if (arg != nullptr && *arg != '\0') {
        qos2 = parse_ipqos(arg);
        if (qos2 == -1) fatal("%s line %d: Bad IPQoS value: %s", c.filename, c.linenum, arg);
    }
    if (active) {
        o->ipqos_interactive = qos1;
        o->ipqos_bulk = qos2;
    }
}

void parse_addressfamily(ClientConfig* o, const LineCtx& c, char** s, int active) {
    char* arg = strdelim(s);
    if (arg == nullptr || *arg == '\0') fatal("%s line %d: missing address family.", c.filename, c.linenum);
    int value;
    if (strcasecmp(arg, "inet") == 0)
        value = AF_INET;
    else if (strcasecmp(arg, "inet6") == 0)
        value = AF_INET6;
    else if (strcasecmp(arg, "any") == 0)
        value = AF_UNSPEC;
    else
        fatal("Unsupported AddressFamily \"%s\"", arg);
    // The families are system constants different from -1, so "any" counts as a setting and keeps
    // a later "inet" from taking effect.
    set_int(&o->addressfamily, value, active);
}

void parse_requesttty(ClientConfig* o, const LineCtx& c, char** s, int active) {
    char* arg = strdelim(s);
    if (arg == nullptr || *arg == '\0') fatal("%s line %d: missing argument.", c.filename, c.linenum);
    int value;
    if (strcasecmp(arg, "yes") == 0)
        value = REQUEST_TTY_YES;
    else if (strcasecmp(arg, "no") == 0)
        value = REQUEST_TTY_NO;
    else if (strcasecmp(arg, "force") == 0)
        value = REQUEST_TTY_FORCE;
    else if (strcasecmp(arg, "auto") == 0)
        value = REQUEST_TTY_AUTO;
    else
        fatal("Unsupported RequestTTY \"%s\"", arg);
    // "auto" is stored like the other words, so writing it in an early block blocks a later
    // "force", although it is also the default.
    set_int(&o->requesttty, value, active);
}

// The rest of the line after leading blanks, tabs and "=".
void parse_command(const LineCtx& c, char** s, char** field, int active) {
    // A null rest means the keyword was the last thing on the line.
    if (*s == nullptr) fatal("%.200s line %d: Missing argument.", c.filename, c.linenum);
    size_t len = strspn(*s, WHITESPACE_AND_EQUALS);
    char* rest = *s + len;
    if (*rest == '\0') fatal("%.200s line %d: Missing argument.", c.filename, c.linenum);
    // The text is taken as it stands, with its quotes, inner blanks and any "#", since it is a
    // command and not a list of words. Trailing whitespace is already gone, removed by
    // process_config_line.
    set_string(field, rest, active);
    *s = nullptr;
}

// Flag settings by opcode.
int* flag_field(ClientConfig* o, int opcode) {
    // The switch doubles as a type test: a null result tells parse_simple that the opcode is not a
    // yes/no option. A field returned here also has to be in the -1 list of initialize_options.
    switch (opcode) {
        case oForwardAgent:
            return &o->forwardagent;
        case oForwardX11:
            return &o->forwardx11;
        case oForwardX11Trusted:
            return &o->forwardx11trusted;
        case oExitOnForwardFailure:
            return &o->exitonforwardfailure;
        case oGatewayPorts:
            return &o->gatewayports;
        case oUsePrivilegedPort:
            return &o->useprivilegedport;
        case oPasswordAuthentication:
            return &o->passwordauthentication;
        case oKbdInteractiveAuthentication:
            return &o->kbdinteractiveauthentication;
        case oRSAAuthentication:
            return &o->rsaauthentication;
        case oPubkeyAuthentication:
            return &o->pubkeyauthentication;
        case oRhostsRSAAuthentication:
            return &o->rhostsrsaauthentication;
        case oHostbasedAuthentication:
            return &o->hostbasedauthentication;
        case oChallengeResponseAuthentication:
            return &o->challengeresponseauthentication;
        case oGssAuthentication:
            return &o->gssapiauthentication;
        case oGssDelegateCreds:
            return &o->gssapidelegatecredentials;
        case oIdentitiesOnly:
            return &o->identitiesonly;
        case oBatchMode:
            return &o->batchmode;
        case oCheckHostIP:
            return &o->checkhostip;
        case oCompression:
            return &o->compression;
        case oTCPKeepAlive:
            return &o->tcpkeepalive;
        case oClearAllForwardings:
            return &o->clearallforwardings;
        case oEnableVelkKeysign:
            return &o->enablevelkkeysign;
        case oNoHostAuthenticationForLocalhost:
            return &o->nohostauthenticationforlocalhost;
        case oHashKnownHosts:
            return &o->hashknownhosts;
        case oPermitLocalCommand:
            return &o->permitlocalcommand;
        case oVisualHostKey:
            return &o->visualhostkey;
        case oUseRoaming:
            return &o->useroaming;
        default:
            return nullptr;
    }
}

int* askflag_field(ClientConfig* o, int opcode) {
    // Kept apart from the plain flags because these options accept "ask" as a third value, stored
    // as 2.
    switch (opcode) {
        case oStrictHostKeyChecking:
            return &o->stricthostkeychecking;
        case oVerifyHostKeyDNS:
            return &o->verifyhostkeydns;
        default:
            return nullptr;
    }
}

int* time_field(ClientConfig* o, int opcode) {
    // These fields take time words read by convtime rather than plain numbers.
    switch (opcode) {
        case oForwardX11Timeout:
            return &o->forwardx11timeout;
        case oConnectTimeout:
            return &o->connecttimeout;
        case oServerAliveInterval:
            return &o->serveraliveinterval;
        default:
            return nullptr;
    }
}

int* number_field(ClientConfig* o, int opcode) {
    // Fields for plain non-negative integers. Only the port gets a range check, and that is done
    // in parse_simple.
    switch (opcode) {
        case oPort:
            return &o->port;
        case oConnectionAttempts:
            return &o->connectionattempts;
        case oCompressionLevel:
            return &o->compressionlevel;
        case oNumberOfPasswordPrompts:
            return &o->numberofpasswordprompts;
        case oServerAliveCountMax:
            return &o->serveralivecountmax;
        default:
            return nullptr;
    }
}

char** string_field(ClientConfig* o, int opcode) {
    // Fields that take exactly one word. Commands are absent because they need the whole rest of
    // the line and go through parse_command.
    switch (opcode) {
        case oXAuthLocation:
            return &o->xauthlocation;
        case oKbdInteractiveDevices:
            return &o->kbdinteractivedevices;
        case oHostName:
            return &o->hostname;
        case oHostKeyAlias:
            return &o->hostkeyalias;
        case oUser:
            return &o->user;
        case oPreferredAuthentications:
            return &o->preferredauthentications;
        case oBindAddress:
            return &o->bindaddress;
        case oPKCS11Provider:
            return &o->pkcs11provider;
        case oControlPath:
            return &o->controlpath;
        default:
            return nullptr;
    }
}

// A checked algorithm list, stored whole.
void parse_list(const LineCtx& c, char** s, char** field, int (*valid)(const char*), const char* badfmt,
                int active) {
    // The list is validated even when the block does not apply, so a misspelt name is found on
    // every run. badfmt must take a string, an int and a string, in that order.
    char* arg = need_arg(c, s);
    if (!valid(arg)) fatal(badfmt, c.filename, c.linenum, arg);
    set_string(field, arg, active);
}

// The generic kinds; false when the opcode is none of them.
bool parse_simple(ClientConfig* o, const LineCtx& c, char** s, int opcode, int active) {
    // The field tables are tried in turn and an opcode is expected in at most one of them. Each
    // value is parsed before set_int or set_string looks at active, so a bad value stops the
    // program in any block.
    if (int* f = flag_field(o, opcode)) {
        set_int(f, parse_flag_word(c, strdelim(s), false), active);
    } else if (int* a = askflag_field(o, opcode)) {
        set_int(a, parse_flag_word(c, strdelim(s), true), active);
    } else if (int* t = time_field(o, opcode)) {
        set_int(t, parse_time_word(c, s), active);
    } else if (int* n = number_field(o, opcode)) {
        // Parsing moves *s on, so the start of the argument is remembered for the message below.
        char* save = *s;
        int value = parse_number_word(c, s);
        // The port is checked as on the command line; 0 still means the default.
        if (opcode == oPort && (value < 0 || value > 65535))
            fatal("%.200s line %d: Bad port '%s'.", c.filename, c.linenum, save);
        set_int(n, value, active);
    } else if (char** str = string_field(o, opcode)) {
        set_string(str, need_arg(c, s), active);
    } else {
        return false;
    }
    return true;
}

// The keywords with their own rules; false when the line ends here.
bool parse_special(ClientConfig* o, const LineCtx& c, const char* host, char** s, int opcode, int* activep,
                   int userconfig) {
    // Taken before the switch because a Host line changes *activep. The keywords that store values
    // work with the state the line began in.
    const int active = *activep;
    switch (opcode) {
        case oHost:
            parse_host_line(c, host, s, activep);
            // The result says whether the rest of the line should be empty. It is false for
            // keywords that read words to the end, may stop early or take the remaining text as a
            // command.
            return false;
        case oIdentityFile: {
            char* arg = need_arg(c, s);
            if (active) {
                // add_identity_file enforces the same limit, but this test can name the file and
                // line. Identity files add up over all active lines.
                if (o->num_identityfile >= SSH_MAX_IDENTITY_FILES)
                    fatal("%.200s line %d: Too many identity files specified (max %d).", c.filename,
                          c.linenum, SSH_MAX_IDENTITY_FILES);
                add_identity_file(o, nullptr, arg, userconfig);
            }
            return true;
        }
        case oGlobalKnownHostsFile:
            parse_known_hosts(c, s, o->globalknownhostsfile, &o->num_globalknownhostsfile, active);
            return false;
        case oUserKnownHostsFile:
            parse_known_hosts(c, s, o->userknownhostsfile, &o->num_userknownhostsfile, active);
            return false;
        case oCipher: {
            char* arg = need_arg(c, s);
            int value = cipher_number(arg);
            if (value == -1) fatal("%.200s line %d: Bad cipher '%s'.", c.filename, c.linenum, arg);
            set_int(&o->cipher, value, active);
            return true;
        }
        case oCiphers:
            parse_list(c, s, &o->ciphers, ciphers_valid, "%.200s line %d: Bad VELK2 cipher spec '%s'.",
                       active);
            return true;
        case oMacs:
            parse_list(c, s, &o->macs, mac_valid, "%.200s line %d: Bad VELK2 Mac spec '%s'.", active);
            return true;
        case oKexAlgorithms:
            parse_list(c, s, &o->kexalgorithms, kex_names_valid,
                       "%.200s line %d: Bad VELK2 KexAlgorithms '%s'.", active);
            return true;
        case oHostKeyAlgorithms:
            parse_list(c, s, &o->hostkeyalgorithms, key_names_valid2,
                       "%.200s line %d: Bad protocol 2 host key algorithms '%s'.", active);
            return true;
        case oProtocol: {
            char* arg = need_arg(c, s);
            int value = proto_spec(arg);
            if (value == VELK_PROTO_UNKNOWN)
                fatal("%.200s line %d: Bad protocol spec '%s'.", c.filename, c.linenum, arg);
            // The unset marker here is VELK_PROTO_UNKNOWN, not -1, so the first-value rule is
            // spelled out instead of using set_int.
            if (active && o->protocol == VELK_PROTO_UNKNOWN) o->protocol = value;
            return true;
        }
        case oLogLevel: {
            char* arg = strdelim(s);
            // A missing argument is mapped to the same value as an unknown level, so a single
            // check covers both.
            LogLevel value = arg != nullptr ? log_level_number(arg) : SYSLOG_LEVEL_NOT_SET;
            if (value == SYSLOG_LEVEL_NOT_SET)
                fatal("%.200s line %d: unsupported log level '%s'", c.filename, c.linenum,
                      arg != nullptr ? arg : "<NONE>");
            if (active && o->loglevel == SYSLOG_LEVEL_NOT_SET) o->loglevel = value;
            return true;
        }
        case oEscapeChar: {
            int value = parse_escape(need_arg(c, s));
            if (value == -1) fatal("%.200s line %d: Bad escape character.", c.filename, c.linenum);
            set_int(&o->escapechar, value, active);
            return true;
        }
        case oAddressFamily:
            parse_addressfamily(o, c, s, active);
            return true;
        case oLocalForward:
        case oRemoteForward:
        case oDynamicForward:
            parse_forward_line(o, c, s, opcode, active);
            return true;
        case oRekeyLimit:
            parse_rekeylimit(o, c, s, active);
            return true;
        case oSendEnv:
            parse_sendenv(o, c, s, active);
            return false;
        case oControlMaster:
            parse_controlmaster(o, c, s, active);
            return true;
        case oControlPersist:
            parse_controlpersist(o, c, s, active);
            return true;
        case oTunnel:
            parse_tunnel(o, c, s, active);
            return true;
        case oTunnelDevice:
            parse_tunneldevice(o, c, s, active);
            return true;
        case oIPQoS:
            parse_ipqos_line(o, c, s, active);
            return true;
        case oRequestTTY:
            parse_requesttty(o, c, s, active);
            return true;
        case oProxyCommand:
            parse_command(c, s, &o->proxycommand, active);
            return false;
        case oLocalCommand:
            parse_command(c, s, &o->localcommand, active);
            return false;
        default:
            // Reached when the keyword table names an opcode that neither parse_simple nor this
            // switch handles.
            fatal("process_config_line: Unimplemented opcode %d", opcode);
    }
}

// Reads one line into buf; 0 at end of file. A line too long for buf is
// refused: its tail would otherwise be read as a line of its own.
int read_config_line(FILE* f, char* buf, size_t size, const char* filename, int linenum) {
    if (fgets(buf, static_cast<int>(size), f) == nullptr) return 0;
    size_t len = strlen(buf);
    // A full buffer without a newline is either a line that is too long or a last line that just
    // fits. With size 10, fgets reads 9 characters: "abcdefgh\n" is complete, while "abcdefghi"
    // needs the look ahead below.
    if (len == size - 1 && buf[len - 1] != '\n') {
        // Only end of file lets such a line through. The character read here need not be pushed
        // back, because any other result ends the program.
        int c = getc(f);
        if (c != EOF)
            fatal("%.200s line %d: Line too long (more than %d bytes).", filename, linenum,
                  static_cast<int>(size) - 2);
    }
    return 1;
}

}  // namespace

// Searched from the top until the null name, so the last entry must stay last. Several names may
// share an opcode: the older spellings "dsaauthentication" and "keepalive" set the same fields as
// "pubkeyauthentication" and "tcpkeepalive".
const ConfigKeyword keywords[] = {
    {"forwardagent", oForwardAgent},
    {"forwardx11", oForwardX11},
    {"forwardx11trusted", oForwardX11Trusted},
    {"forwardx11timeout", oForwardX11Timeout},
    {"exitonforwardfailure", oExitOnForwardFailure},
    {"xauthlocation", oXAuthLocation},
    {"gatewayports", oGatewayPorts},
    {"useprivilegedport", oUsePrivilegedPort},
    {"rhostsauthentication", oDeprecated},
    {"passwordauthentication", oPasswordAuthentication},
    {"kbdinteractiveauthentication", oKbdInteractiveAuthentication},
    {"kbdinteractivedevices", oKbdInteractiveDevices},
    {"rsaauthentication", oRSAAuthentication},
    {"pubkeyauthentication", oPubkeyAuthentication},
    {"dsaauthentication", oPubkeyAuthentication},
    {"rhostsrsaauthentication", oRhostsRSAAuthentication},
    {"hostbasedauthentication", oHostbasedAuthentication},
    {"challengeresponseauthentication", oChallengeResponseAuthentication},
    {"skeyauthentication", oChallengeResponseAuthentication},
    {"tisauthentication", oChallengeResponseAuthentication},
    {"kerberosauthentication", oUnsupported},
    {"kerberostgtpassing", oUnsupported},
    {"afstokenpassing", oUnsupported},
    {"gssapiauthentication", oGssAuthentication},
    {"gssapidelegatecredentials", oGssDelegateCreds},
    {"fallbacktorsh", oDeprecated},
    {"usersh", oDeprecated},
    {"identityfile", oIdentityFile},
    {"identityfile2", oIdentityFile},
    {"identitiesonly", oIdentitiesOnly},
    {"hostname", oHostName},
    {"hostkeyalias", oHostKeyAlias},
    {"proxycommand", oProxyCommand},
    {"port", oPort},
    {"cipher", oCipher},
    {"ciphers", oCiphers},
    {"macs", oMacs},
    {"protocol", oProtocol},
    {"remoteforward", oRemoteForward},
    {"localforward", oLocalForward},
    {"user", oUser},
    {"host", oHost},
    {"escapechar", oEscapeChar},
    {"globalknownhostsfile", oGlobalKnownHostsFile},
    {"globalknownhostsfile2", oDeprecated},
    {"userknownhostsfile", oUserKnownHostsFile},
    {"userknownhostsfile2", oDeprecated},
    {"connectionattempts", oConnectionAttempts},
    {"batchmode", oBatchMode},
    {"checkhostip", oCheckHostIP},
    {"stricthostkeychecking", oStrictHostKeyChecking},
    {"compression", oCompression},
    {"compressionlevel", oCompressionLevel},
    {"tcpkeepalive", oTCPKeepAlive},
    {"keepalive", oTCPKeepAlive},
    {"numberofpasswordprompts", oNumberOfPasswordPrompts},
    {"loglevel", oLogLevel},
    {"dynamicforward", oDynamicForward},
    {"preferredauthentications", oPreferredAuthentications},
    {"hostkeyalgorithms", oHostKeyAlgorithms},
    {"bindaddress", oBindAddress},
    {"smartcarddevice", oPKCS11Provider},
    {"pkcs11provider", oPKCS11Provider},
    {"clearallforwardings", oClearAllForwardings},
    {"enablevelkkeysign", oEnableVelkKeysign},
    {"verifyhostkeydns", oVerifyHostKeyDNS},
    {"nohostauthenticationforlocalhost", oNoHostAuthenticationForLocalhost},
    {"rekeylimit", oRekeyLimit},
    {"connecttimeout", oConnectTimeout},
    {"addressfamily", oAddressFamily},
    {"serveraliveinterval", oServerAliveInterval},
    {"serveralivecountmax", oServerAliveCountMax},
    {"sendenv", oSendEnv},
    {"controlpath", oControlPath},
    {"controlmaster", oControlMaster},
    {"controlpersist", oControlPersist},
    {"hashknownhosts", oHashKnownHosts},
    {"tunnel", oTunnel},
    {"tunneldevice", oTunnelDevice},
    {"localcommand", oLocalCommand},
    {"permitlocalcommand", oPermitLocalCommand},
    {"visualhostkey", oVisualHostKey},
    {"useroaming", oUseRoaming},
    {"zeroknowledgepasswordauthentication", oUnsupported},
    {"kexalgorithms", oKexAlgorithms},
    {"ipqos", oIPQoS},
    {"requesttty", oRequestTTY},
    {nullptr, oBadOption},
};

// Names match regardless of case. An unknown one is logged and returned as oBadOption instead of
// ending the program, so that read_config_file can report all the bad names in a file at once.
int lookup_keyword(const char* cp, const char* filename, int linenum) {
    for (const ConfigKeyword* k = keywords; k->name != nullptr; k++)
        if (strcasecmp(cp, k->name) == 0) return k->opcode;
    error("%s: line %d: Bad configuration option: %s", filename, linenum, cp);
    return oBadOption;
}

// Returns 0 for a line that was handled or ignored and -1 only for an unknown keyword; bad
// arguments do not return at all. The line is cut up in place, so the buffer must be writable.
int process_config_line(ClientConfig* o, const char* host, char* line, const char* filename, int linenum,
                        int* activep, int userconfig) {
    // Strip trailing whitespace, never the first character.
    for (size_t len = strlen(line); len > 1; len--) {
        if (strchr(WHITESPACE, line[len - 1]) == nullptr) break;
        line[len - 1] = '\0';
    }
    char* s = line;
    char* keyword = strdelim(&s);
    if (keyword == nullptr) return 0;
    // Leading blanks on an indented line yield an empty first word, so the keyword is then the
    // next one. An empty line or a comment ends at the following test.
    if (*keyword == '\0') keyword = strdelim(&s);
    if (keyword == nullptr || *keyword == '\0' || *keyword == '\n' || *keyword == '#') return 0;

    const LineCtx c{filename, linenum};
    int opcode = lookup_keyword(keyword, filename, linenum);
    switch (opcode) {
        case oBadOption:
            return -1;
        // Both of these kinds return 0, so old files still load. A deprecated name is mentioned
        // only in debug output, while an unsupported one is logged as an error.
        case oDeprecated:
            debug("%s line %d: Deprecated option \"%s\"", filename, linenum, keyword);
            return 0;
        case oUnsupported:
            error("%s line %d: Unsupported option \"%s\"", filename, linenum, keyword);
            return 0;
        default:
            break;
    }
    // The order matters: parse_simple returns false without touching the line when the opcode is
    // not one of its own, and only then does parse_special read it. Only parse_special gets the
    // pointer to the active flag, since Host is handled there.
    bool check_end = parse_simple(o, c, &s, opcode, *activep) ||
                     parse_special(o, c, host, &s, opcode, activep, userconfig);
    // Catches surplus words: in "Port 22 23" the 22 is already parsed and 23 is reported. Without
    // this, a mistyped line would be half applied with no message.
    if (check_end) {
        char* arg = strdelim(&s);
        if (arg != nullptr && *arg != '\0')
            fatal("%.200s line %d: garbage at end of line; \"%.200s\".", filename, linenum, arg);
    }
    return 0;
}

// Returns 0 when the file cannot be opened, whatever the cause, which leaves it to the caller
// whether that matters; 1 means it was read to the end.
int read_config_file(const char* filename, const char* host, ClientConfig* o, int flags) {
    FILE* f = fopen(filename, "r");
    if (f == nullptr) return 0;
    if (flags & SSHCONF_CHECKPERM) {
        struct stat sb;
        // Checks the open file rather than its name, so the file that is checked is the one that
        // is read.
        if (fstat(fileno(f), &sb) == -1) fatal("fstat %s: %s", filename, strerror(errno));
        // The owner must be root or the real user, and neither group nor others may write. Mode
        // 0644 passes, while 0664 has the bit 020 set and is refused.
        if ((sb.st_uid != 0 && sb.st_uid != getuid()) || (sb.st_mode & 022) != 0)
            fatal("Bad owner or permissions on %s", filename);
    }
    debug("Reading configuration data %.200s", filename);

    // Starts as on, so lines before the first Host line apply to every host. The variable lives
    // outside the loop because a Host line governs all the lines up to the next one.
    int active = 1;
    int linenum = 0;
    int bad_options = 0;
    char line[CONFIG_LINE_SIZE];
    // The number passed is one ahead because linenum is raised only once a line has been read.
    while (read_config_line(f, line, sizeof(line), filename, linenum + 1)) {
        linenum++;
        if (process_config_line(o, host, line, filename, linenum, &active, flags & SSHCONF_USERCONF) != 0)
            bad_options++;
    }
    fclose(f);
    // Comes after the loop so that each unknown keyword has had its own message before the program
    // stops.
    if (bad_options > 0) fatal("%s: terminating, %d bad configuration options", filename, bad_options);
    return 1;
}

// Returns the number of fields, 1 to 4, or 0 when the specification is refused. On success the
// caller owns both host strings; on failure they are freed and null.
int parse_forward(ForwardSpec* fwd, const char* fwdspec, int dynamicfwd, int remotefwd) {
    // Sets the host pointers to null, which the cleanup at the end relies on when only some of the
    // fields were filled.
    memset(fwd, 0, sizeof(*fwd));
    // hpdelim cuts up the text it is given, so it works on a copy and the caller's string stays
    // whole.
    char* copy = xstrdup(fwdspec);
    char* cp = copy;
    while (isspace(static_cast<unsigned char>(*cp))) cp++;

    char* fwdargs[4];
    int i = 0;
    bool ok = true;
    // Splits off up to four fields. hpdelim leaves cp null after the last one, which both ends the
    // loop and shows that nothing is left over.
    for (; i < 4 && cp != nullptr; i++) {
        if ((fwdargs[i] = hpdelim(&cp)) == nullptr) {
            ok = false;
            break;
        }
    }
    if (cp != nullptr) ok = false;  // more than four fields, or a malformed one

    if (ok) {
        switch (i) {
            case 1:
                fwd->listen_port = a2port(fwdargs[0]);
                // Allocated although the text is constant, so connect_host can be freed the same
                // way for every kind of forward.
                fwd->connect_host = xstrdup("socks");
                break;
            case 2:
                fwd->listen_host = xstrdup(cleanhostname(fwdargs[0]));
                fwd->listen_port = a2port(fwdargs[1]);
                fwd->connect_host = xstrdup("socks");
                break;
            case 3:
                fwd->listen_port = a2port(fwdargs[0]);
                fwd->connect_host = xstrdup(cleanhostname(fwdargs[1]));
                fwd->connect_port = a2port(fwdargs[2]);
                break;
            case 4:
                fwd->listen_host = xstrdup(cleanhostname(fwdargs[0]));
                fwd->listen_port = a2port(fwdargs[1]);
                fwd->connect_host = xstrdup(cleanhostname(fwdargs[2]));
                fwd->connect_port = a2port(fwdargs[3]);
                break;
            default:
                ok = false;
        }
    }
    // The fields point into this copy, so it can go only now that the hosts have been duplicated
    // and the ports converted.
    xfree(copy);

    if (ok) {
        // The switch accepts every shape; here the count is held against the kind asked for.
        // "8080:host:80" is refused as a dynamic forward, and "1080" as a local or remote one.
        if (dynamicfwd)
            ok = i == 1 || i == 2;
        else
            ok = (i == 3 || i == 4) && fwd->connect_port > 0;
    }
    // Listen port 0 is allowed only for remote forwards, where the SSH protocol lets the server
    // choose the port.
    if (ok) ok = fwd->listen_port >= 0 && (remotefwd || fwd->listen_port != 0);
    // NI_MAXHOST includes the terminating null, so a name of exactly that length is already too
    // long.
    if (ok && fwd->connect_host != nullptr && strlen(fwd->connect_host) >= NI_MAXHOST) ok = false;
    if (ok && fwd->listen_host != nullptr && strlen(fwd->listen_host) >= NI_MAXHOST) ok = false;
    if (ok) return i;

    if (fwd->connect_host != nullptr) xfree(fwd->connect_host);
    if (fwd->listen_host != nullptr) xfree(fwd->listen_host);
    fwd->connect_host = fwd->listen_host = nullptr;
    return 0;
}

// Appends a deep copy, and the caller keeps its own strings. The array may move as it grows, so a
// pointer to an entry must not be held across another call.
void add_local_forward(ClientConfig* o, const ForwardSpec* newfwd) {
    // Ports below IPPORT_RESERVED (1024) are bound on this machine, where by Unix custom they
    // belong to root. The test uses the user who started the program.
    if (newfwd->listen_port < IPPORT_RESERVED && original_real_uid != 0)
        fatal("Privileged ports can only be forwarded by root.");
    o->localforward = static_cast<ForwardSpec*>(
        xrealloc(o->localforward, static_cast<size_t>(o->num_localforward) + 1, sizeof(*o->localforward)));
    ForwardSpec* fwd = &o->localforward[o->num_localforward++];
    memset(fwd, 0, sizeof(*fwd));
    fwd->listen_host = newfwd->listen_host != nullptr ? xstrdup(newfwd->listen_host) : nullptr;
    fwd->listen_port = newfwd->listen_port;
    fwd->connect_host = newfwd->connect_host != nullptr ? xstrdup(newfwd->connect_host) : nullptr;
    fwd->connect_port = newfwd->connect_port;
}

// Works like add_local_forward but without the privileged port test, because the listening port is
// opened on the server and is subject to its rules.
void add_remote_forward(ClientConfig* o, const ForwardSpec* newfwd) {
    o->remoteforward = static_cast<ForwardSpec*>(
        xrealloc(o->remoteforward, static_cast<size_t>(o->num_remoteforward) + 1, sizeof(*o->remoteforward)));
    ForwardSpec* fwd = &o->remoteforward[o->num_remoteforward++];
    memset(fwd, 0, sizeof(*fwd));
    fwd->listen_host = newfwd->listen_host != nullptr ? xstrdup(newfwd->listen_host) : nullptr;
    fwd->listen_port = newfwd->listen_port;
    fwd->connect_host = newfwd->connect_host != nullptr ? xstrdup(newfwd->connect_host) : nullptr;
    fwd->connect_port = newfwd->connect_port;
    fwd->handle = newfwd->handle;
    // Starts at zero even if the source already had a port allocated, so the new entry does not
    // claim one.
    fwd->allocated_port = 0;
}

// Frees the strings before the arrays that hold them, then resets pointers and counts, so new
// forwards can be added afterwards and a second call does nothing to the lists.
void clear_all_forwardings(ClientConfig* o) {
    for (int i = 0; i < o->num_localforward; i++) {
        if (o->localforward[i].listen_host != nullptr) xfree(o->localforward[i].listen_host);
        if (o->localforward[i].connect_host != nullptr) xfree(o->localforward[i].connect_host);
    }
    if (o->num_localforward > 0) xfree(o->localforward);
    o->localforward = nullptr;
    o->num_localforward = 0;
    for (int i = 0; i < o->num_remoteforward; i++) {
        if (o->remoteforward[i].listen_host != nullptr) xfree(o->remoteforward[i].listen_host);
        if (o->remoteforward[i].connect_host != nullptr) xfree(o->remoteforward[i].connect_host);
    }
    if (o->num_remoteforward > 0) xfree(o->remoteforward);
    o->remoteforward = nullptr;
    o->num_remoteforward = 0;
    // The tunnel counts as a forwarding here and is turned off even when a file asked for it.
    o->tunnel = SSH_TUNMODE_NO;
}

void add_identity_file(ClientConfig* o, const char* dir, const char* filename, int userprovided) {
    // The same limit holds for files from the configuration and for the defaults added at the end.
    if (o->num_identityfile >= SSH_MAX_IDENTITY_FILES)
        fatal("Too many identity files specified (max %d)", SSH_MAX_IDENTITY_FILES);
    char* path;
    // Without a directory the name is copied whole. With one, both parts are joined with no
    // separator, so dir has to end in a slash, as "~/" does; each part is cut at 100 characters.
    if (dir == nullptr)
        path = xstrdup(filename);
    else
        xasprintf(&path, "%.100s%.100s", dir, filename);
    // The two arrays share an index, so this must be written before the count is raised on the
    // next line.
    o->identityfile_userprovided[o->num_identityfile] = userprovided;
    o->identityfile[o->num_identityfile++] = path;
}

// Makes every option unset. It overwrites pointers without freeing them, so it is meant for a
// structure that owns nothing yet.
void initialize_options(ClientConfig* o) {
    // Gives null strings and zero counts, which are the unset markers for strings and lists.
    memset(o, 0, sizeof(*o));
    // Int options whose valid values include 0 need -1 as their marker. A new one handled by
    // set_int must be listed here: left at zero, it would look already set and neither a file nor
    // the defaults could change it.
    int* const ints[] = {
        &o->forwardagent,
        &o->forwardx11,
        &o->forwardx11timeout,
        &o->forwardx11trusted,
        &o->exitonforwardfailure,
        &o->gatewayports,
        &o->useprivilegedport,
        &o->rhostsrsaauthentication,
        &o->rsaauthentication,
        &o->pubkeyauthentication,
        &o->hostbasedauthentication,
        &o->challengeresponseauthentication,
        &o->gssapiauthentication,
        &o->gssapidelegatecredentials,
        &o->passwordauthentication,
        &o->kbdinteractiveauthentication,
        &o->batchmode,
        &o->checkhostip,
        &o->stricthostkeychecking,
        &o->compression,
        &o->compressionlevel,
        &o->tcpkeepalive,
        &o->ipqos_interactive,
        &o->ipqos_bulk,
        &o->port,
        &o->addressfamily,
        &o->connectionattempts,
        &o->connecttimeout,
        &o->numberofpasswordprompts,
        &o->cipher,
        &o->escapechar,
        &o->verifyhostkeydns,
        &o->clearallforwardings,
        &o->enablevelkkeysign,
        &o->nohostauthenticationforlocalhost,
        &o->identitiesonly,
        &o->serveraliveinterval,
        &o->serveralivecountmax,
        &o->controlmaster,
        &o->controlpersist,
        &o->hashknownhosts,
        &o->tunnel,
        &o->tunneldevice_local,
        &o->tunneldevice_remote,
        &o->permitlocalcommand,
        &o->visualhostkey,
        &o->useroaming,
        &o->requesttty,
    };
    for (int* p : ints) *p = -1;
    // These fields have unset values of their own, which the parsers and fill_default_options test
    // for.
    o->loglevel = SYSLOG_LEVEL_NOT_SET;
    o->protocol = VELK_PROTO_UNKNOWN;
    o->rekeylimit = -1;
    o->controlpersist_timeout = 0;
}

// Must run after the last configuration source, since a value filled in here would make set_int
// ignore any later line.
void fill_default_options(ClientConfig* o) {
    struct Default {
        int* field;
        int value;
    };
    // Pairs each field with the value used when nothing set it. cipher, connecttimeout and
    // clearallforwardings have no entry and stay at -1 when unset, so code that reads them must
    // expect that; controlpersist is handled at the end.
    const Default defaults[] = {
        {&o->forwardagent, 0},
        {&o->forwardx11, 0},
        {&o->forwardx11trusted, 0},
        {&o->forwardx11timeout, 1200},
        {&o->exitonforwardfailure, 0},
        {&o->gatewayports, 0},
        {&o->useprivilegedport, 0},
        {&o->rsaauthentication, 1},
        {&o->pubkeyauthentication, 1},
        {&o->challengeresponseauthentication, 1},
        {&o->gssapiauthentication, 0},
        {&o->gssapidelegatecredentials, 0},
        {&o->passwordauthentication, 1},
        {&o->kbdinteractiveauthentication, 1},
        {&o->rhostsrsaauthentication, 0},
        {&o->hostbasedauthentication, 0},
        {&o->batchmode, 0},
        {&o->checkhostip, 1},
        {&o->stricthostkeychecking, 2},
        {&o->compression, 0},
        {&o->tcpkeepalive, 1},
        {&o->compressionlevel, 6},
        {&o->port, 0},
        {&o->addressfamily, AF_UNSPEC},
        {&o->connectionattempts, 1},
        {&o->numberofpasswordprompts, 3},
        {&o->escapechar, '~'},
        {&o->verifyhostkeydns, 0},
        {&o->enablevelkkeysign, 0},
        {&o->nohostauthenticationforlocalhost, 0},
        {&o->identitiesonly, 0},
        {&o->serveraliveinterval, 0},
        {&o->serveralivecountmax, 3},
        {&o->controlmaster, 0},
        {&o->hashknownhosts, 0},
        {&o->tunnel, SSH_TUNMODE_NO},
        {&o->tunneldevice_local, VELK_TUNID_ANY},
        {&o->tunneldevice_remote, VELK_TUNID_ANY},
        {&o->permitlocalcommand, 0},
        {&o->visualhostkey, 0},
        {&o->useroaming, 1},
        {&o->ipqos_interactive, IPTOS_LOWDELAY},
        {&o->ipqos_bulk, IPTOS_THROUGHPUT},
        {&o->requesttty, REQUEST_TTY_AUTO},
    };
    for (const Default& d : defaults)
        if (*d.field == -1) *d.field = d.value;
    if (o->xauthlocation == nullptr) o->xauthlocation = xstrdup(VELK_XAUTH_PATH);
    if (o->loglevel == SYSLOG_LEVEL_NOT_SET) o->loglevel = SYSLOG_LEVEL_INFO;
    // Has to be settled before the identity files below, whose default names depend on the
    // protocol.
    if (o->protocol == VELK_PROTO_UNKNOWN) o->protocol = VELK_PROTO_2;
    if (o->rekeylimit == -1) o->rekeylimit = 0;

    // The defaults are used only when no identity file was given at all; a single configured one
    // replaces the whole set. They are marked as not provided by the user.
    if (o->num_identityfile == 0) {
        // The protocol is a set of bits, so allowing both versions adds the names of both. With
        // the default of version 2 alone, the list is id_rsa, id_dsa and id_ecdsa, in that order.
        if (o->protocol & VELK_PROTO_1) add_identity_file(o, "~/", ".velk/identity", 0);
        if (o->protocol & VELK_PROTO_2) {
            add_identity_file(o, "~/", ".velk/id_rsa", 0);
            add_identity_file(o, "~/", ".velk/id_dsa", 0);
            add_identity_file(o, "~/", ".velk/id_ecdsa", 0);
        }
    }
    // As with identities, one configured file replaces both defaults instead of being added to
    // them. The copies let default and configured names be owned the same way.
    if (o->num_globalknownhostsfile == 0) {
        o->globalknownhostsfile[o->num_globalknownhostsfile++] = xstrdup(VELK_SYSCONFDIR "/velk_known_hosts");
        o->globalknownhostsfile[o->num_globalknownhostsfile++] =
            xstrdup(VELK_SYSCONFDIR "/velk_known_hosts2");
    }
    if (o->num_userknownhostsfile == 0) {
        o->userknownhostsfile[o->num_userknownhostsfile++] = xstrdup("~/.velk/known_hosts");
        o->userknownhostsfile[o->num_userknownhostsfile++] = xstrdup("~/.velk/known_hosts2");
    }
    // Acts only after all the lines have been read, so it also removes forwards that were added
    // before the option was seen. It comes after the defaults and tests for exactly 1, since an
    // unset value is still -1.
    if (o->clearallforwardings == 1) clear_all_forwardings(o);
    // Kept out of the table because it resets the flag and its timeout as a pair.
    if (o->controlpersist == -1) {
        o->controlpersist = 0;
        o->controlpersist_timeout = 0;
    }
}

}  // namespace velk
