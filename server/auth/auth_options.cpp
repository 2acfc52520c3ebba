/*
 * Turns the options of an authorized-keys or principals line, and those carried by a certificate,
 * into process-wide restrictions such as no_pty_flag and forced_command. auth_parse_options clears
 * these globals, then walks the line through option_table, where an entry either sets a flag or
 * hands its quoted value to a handler. auth_cert_options has cert_option_list_parse decode the
 * certificate's lists into locals and merges them into the globals only when all are accepted.
 * Because parsing a line wipes the globals, a certificate must be merged after the line that
 * accepts it has been parsed.
 */
#include "server/auth/auth_options.h"

#include <netdb.h>
#include <pwd.h>

#include <cstring>
#include <strings.h>

#include "crypto/key.h"
#include "protocol/channels.h"
#include "server/base/servconf.h"
#include "support/addrmatch.h"
#include "support/bufaux.h"
#include "support/canohost.h"
#include "support/log.h"
#include "support/match.h"
#include "support/misc.h"
#include "support/xmalloc.h"

namespace velk {

// Describes the most recently parsed line only: the next auth_clear_options resets it, so read it
// before parsing another.
int key_is_cert_authority = 0;
// The unsplit value of the line's principals option, or null when it had none. It is owned here
// and freed by the next auth_clear_options, so a pointer to it must not be kept across lines.
char* authorized_principals = nullptr;

namespace {

// ---- The options field of an authorized-keys or principals line ----

struct OptionLine {
    const struct passwd* pw;
    const char* file;
    unsigned long linenum;
};

enum class OptionResult {
    next,  // accepted; go on after the value
    bad,   // the line is refused with a "Bad options" line
    deny,  // the line is refused; the option has said why
};

// Acts on a quoted option's value, which it takes over.
using QuotedOptionFn = OptionResult (*)(char* value, const OptionLine& line);

// An entry has either flag or quoted set. auth_parse_options tests quoted alone and writes through
// flag when it is null, so a new entry with neither would crash.
struct OptionEntry {
    const char* name;  // prefix, matched without regard to case; quoted ones end in ="
    int* flag;         // flag options: set to 1
    const char* note;  // flag options: message for the client, or null
    QuotedOptionFn quoted;
    bool unescape;           // a backslash before a double quote stands for the quote
    void (*unterminated)();  // what a value without its end quote leaves behind
    bool (*enabled)();       // null: always known
};

// Nulling the pointer lets the globals be cleared repeatedly and keeps a freed string from being
// used.
void free_string(char** s) {
    if (*s != nullptr) xfree(*s);
    *s = nullptr;
}

// Drops a command set earlier on the same line too: after command="a",command="b with no end
// quote, forced_command is null.
void forget_forced_command() {
    free_string(&forced_command);
}

void forget_principals() {
    free_string(&authorized_principals);
}

void forget_tun_device() {
    forced_tun_device = -1;
}

// While this is false find_option passes over environment=, so a line that uses it is refused as a
// bad option instead of having it ignored.
bool user_environment_permitted() {
    return options.permit_user_environment != 0;
}

// Keeps value itself, without a copy. A repeated command= replaces the earlier one, so the last on
// the line wins; opt_principals works the same way.
OptionResult opt_command(char* value, const OptionLine&) {
    free_string(&forced_command);
    forced_command = value;
    auth_debug_add("Forced command.");
    return OptionResult::next;
}

OptionResult opt_principals(char* value, const OptionLine&) {
    free_string(&authorized_principals);
    authorized_principals = value;
    auth_debug_add("principals: %.900s", value);
    return OptionResult::next;
}

OptionResult opt_environment(char* value, const OptionLine&) {
    auth_debug_add("Adding to environment: %.900s", value);
    debug("Adding to environment: %.900s", value);
    auto* e = static_cast<EnvString*>(xcalloc(1, sizeof(EnvString)));
    e->s = value;
    // New entries go to the front, so the list runs backwards: environment="A=1",environment="B=2"
    // leaves B=2 first.
    e->next = custom_environment;
    custom_environment = e;
    return OptionResult::next;
}

OptionResult opt_from(char* value, const OptionLine& line) {
    const char* remote_ip = get_remote_ipaddr();
    const char* remote_host = get_canonical_hostname(options.use_dns);
    int r = match_host_and_ip(remote_host, remote_ip, value);
    xfree(value);
    if (r == 1) return OptionResult::next;
    // An unusable pattern list gets an extra message and then falls into the same refusal as a
    // list that does not match, so a typing error cannot open the key to all hosts.
    if (r == -1) {
        debug("%.100s, line %lu: invalid criteria", line.file, line.linenum);
        auth_debug_add("%.100s, line %lu: invalid criteria", line.file, line.linenum);
    }
    logit(
        "Authentication tried for %.100s with correct key but not from a permitted host "
        "(host=%.200s, ip=%.200s).",
        line.pw->pw_name, remote_host, remote_ip);
    auth_debug_add("Your host '%.200s' is not permitted to use this key for login.", remote_host);
    // deny and not bad, because the reason has been logged and a "Bad options" line would mislead.
    return OptionResult::deny;
}

OptionResult opt_permitopen(char* value, const OptionLine& line) {
    char* p = value;
    // Cuts value in place and moves p on to the port: for db:5432, host is db and p points at
    // 5432.
    char* host = hpdelim(&p);
    if (host == nullptr || strlen(host) >= NI_MAXHOST) {
        debug("%.100s, line %lu: Bad permitopen specification <%.100s>", line.file, line.linenum, value);
        auth_debug_add("%.100s, line %lu: Bad permitopen specification", line.file, line.linenum);
        xfree(value);
        return OptionResult::bad;
    }
    host = cleanhostname(host);
    // A missing port leaves p null and is refused just like an unusable one.
    int port = p != nullptr ? permitopen_port(p) : -1;
    if (port < 0) {
        debug("%.100s, line %lu: Bad permitopen port <%.100s>", line.file, line.linenum,
              p != nullptr ? p : "");
        auth_debug_add("%.100s, line %lu: Bad permitopen port", line.file, line.linenum);
        xfree(value);
        return OptionResult::bad;
    }
    // The value is checked in full even when local forwarding is off; only the registration is
    // skipped, so a malformed line is refused under either setting. host can point into value,
    // which is therefore freed afterwards.
    if ((options.allow_tcp_forwarding & FORWARD_LOCAL) != 0) channel_add_permitted_opens(host, port);
    xfree(value);
    return OptionResult::next;
}

OptionResult opt_tunnel(char* value, const OptionLine& line) {
    forced_tun_device = a2tun(value, nullptr);
    xfree(value);
    if (forced_tun_device == VELK_TUNID_ERR) {
        debug("%.100s, line %lu: invalid tun device", line.file, line.linenum);
        auth_debug_add("%.100s, line %lu: invalid tun device", line.file, line.linenum);
        // The failed conversion was already stored in the global, so it is put back to -1, the
        // value for no forced device.
        forced_tun_device = -1;
        return OptionResult::bad;
    }
    auth_debug_add("Forced tun device: %d", forced_tun_device);
    return OptionResult::next;
}

// In the order names are tried; every name is a prefix.
const OptionEntry option_table[] = {
    {"cert-authority", &key_is_cert_authority, nullptr, nullptr, false, nullptr, nullptr},
    {"no-port-forwarding", &no_port_forwarding_flag, "Port forwarding disabled.", nullptr, false, nullptr,
     nullptr},
    {"no-agent-forwarding", &no_agent_forwarding_flag, "Agent forwarding disabled.", nullptr, false, nullptr,
     nullptr},
    {"no-X11-forwarding", &no_x11_forwarding_flag, "X11 forwarding disabled.", nullptr, false, nullptr,
     nullptr},
    {"no-pty", &no_pty_flag, "Pty allocation disabled.", nullptr, false, nullptr, nullptr},
    {"no-user-rc", &no_user_rc, "User rc file execution disabled.", nullptr, false, nullptr, nullptr},
    {"command=\"", nullptr, nullptr, &opt_command, true, &forget_forced_command, nullptr},
    {"principals=\"", nullptr, nullptr, &opt_principals, true, &forget_principals, nullptr},
    {"environment=\"", nullptr, nullptr, &opt_environment, true, nullptr, &user_environment_permitted},
    {"from=\"", nullptr, nullptr, &opt_from, true, nullptr, nullptr},
    {"permitopen=\"", nullptr, nullptr, &opt_permitopen, true, nullptr, nullptr},
    {"tunnel=\"", nullptr, nullptr, &opt_tunnel, false, &forget_tun_device, nullptr},
    {nullptr, nullptr, nullptr, nullptr, false, nullptr, nullptr},
};

// Compares only the length of the table's name, so text after it is not judged here: no-ptyx
// matches no-pty, and auth_parse_options then refuses the line because x is neither a comma nor
// the end of the field.
const OptionEntry* find_option(const char* cp) {
    for (const OptionEntry* e = option_table; e->name != nullptr; e++) {
        if (e->enabled != nullptr && !e->enabled()) continue;
        if (strncasecmp(cp, e->name, strlen(e->name)) == 0) return e;
    }
    return nullptr;
}

// The value from *cp up to its closing double quote as a new string, *cp
// moved past that quote; null (and *cp unchanged) when the text ends first.
char* copy_quoted(const char** cp, bool unescape) {
    const char* s = *cp;
    // The rest of the line is an upper bound for the value, since unescaping only shortens it.
    auto* value = static_cast<char*>(xmalloc(strlen(s) + 1));
    size_t i = 0;
    while (*s != '\0' && *s != '"') {
        // With unescape, the text say \"hi\"",no-pty gives the value say "hi" and leaves *cp at
        // the comma. Without it the first quote ends the value, even after a backslash. Other
        // backslashes are copied unchanged.
        if (unescape && s[0] == '\\' && s[1] == '"') {
            value[i++] = '"';
            s += 2;
            continue;
        }
        value[i++] = *s++;
    }
    if (*s == '\0') {
        xfree(value);
        return nullptr;
    }
    value[i] = '\0';
    *cp = s + 1;
    return value;
}

// rest is the text where parsing stopped. The result is 0 so that auth_parse_options can return it
// directly as its refusal.
int bad_option(const OptionLine& line, const char* rest) {
    logit("Bad options in %.100s file, line %lu: %.50s", line.file, line.linenum, rest);
    auth_debug_add("Bad options in %.100s file, line %lu: %.50s", line.file, line.linenum, rest);
    return 0;
}

bool ends_field(char c) {
    return c == '\0' || c == ' ' || c == '\t';
}

// ---- Certificate option lists ----

// The extensions that lift one of the certificate's default refusals.
struct PermitExtension {
    const char* name;  // null ends
    // 0 port, 1 agent, 2 X11, 3 pty, 4 rc. The numbers must match the order of permit_flags in
    // cert_option_list_parse; a mismatch would lift the wrong refusal.
    int index;         // into the five flag outputs
};

const PermitExtension permit_extensions[] = {
    {"permit-X11-forwarding", 2},  {"permit-agent-forwarding", 1},
    {"permit-port-forwarding", 0}, {"permit-pty", 3},
    {"permit-user-rc", 4},         {nullptr, -1},
};

// Matches the whole name with regard to case, unlike the prefix match used for lines. -1 means the
// name is no permit extension.
int permit_extension_index(const char* name) {
    for (const PermitExtension* p = permit_extensions; p->name != nullptr; p++)
        if (strcmp(name, p->name) == 0) return p->index;
    return -1;
}

// The option's data must hold exactly one string; a new copy, or null with
// the corruption logged.
char* option_string(ByteBuffer* data, const char* name) {
    // Bytes after the string go unnoticed here; cert_option_list_parse finds them left in data and
    // refuses the certificate.
    char* s = buffer_get_cstring_ret(data, nullptr);
    if (s == nullptr) error("Certificate constraint \"%s\" corrupt", name);
    return s;
}

// 1 found, 0 refused.
int critical_force_command(ByteBuffer* data, const char* name, char** force_command) {
    char* command = option_string(data, name);
    if (command == nullptr) return 0;
    // Two commands would leave it open which one binds, so a duplicate is refused, whereas on a
    // line the last one wins. On success the string passes to *force_command.
    if (*force_command != nullptr) {
        error("Certificate has multiple force-command options");
        xfree(command);
        return 0;
    }
    *force_command = command;
    return 1;
}

// 1 found, 0 refused.
int critical_source_address(ByteBuffer* data, const char* name, const struct passwd* pw, int* done) {
    char* allowed = option_string(data, name);
    if (allowed == nullptr) return 0;
    // done records that an address list has already matched; a second list is refused without
    // being compared.
    if (*done) {
        error("Certificate has multiple source-address options");
        xfree(allowed);
        return 0;
    }
    const char* remote_ip = get_remote_ipaddr();
    // The address is checked during parsing and nothing about the list is kept: 1 is a match, 0 no
    // match, and other results mean the list is malformed, which also refuses.
    int r = addr_match_cidr_list(remote_ip, allowed);
    xfree(allowed);
    switch (r) {
        case 1:
            *done = 1;
            return 1;
        case 0:
            logit(
                "Authentication tried for %.100s with valid certificate but not from a permitted host "
                "(ip=%.200s).",
                pw->pw_name, remote_ip);
            auth_debug_add("Your address '%.200s' is not permitted to use this certificate for login.",
                           remote_ip);
            return 0;
        default:
            error("Certificate source-address contents invalid");
            return 0;
    }
}

}  // namespace

void auth_clear_options() {
    no_agent_forwarding_flag = 0;
    no_port_forwarding_flag = 0;
    no_pty_flag = 0;
    no_x11_forwarding_flag = 0;
    no_user_rc = 0;
    key_is_cert_authority = 0;
    while (custom_environment != nullptr) {
        EnvString* e = custom_environment;
        // The head moves on before the entry is freed, as its next pointer is gone afterwards.
        custom_environment = e->next;
        xfree(e->s);
        xfree(e);
    }
    free_string(&forced_command);
    free_string(&authorized_principals);
    forced_tun_device = -1;
    // Otherwise destinations permitted by an earlier line, even a refused one, would carry over to
    // the next.
    channel_clear_permitted_opens();
}

int auth_parse_options(const struct passwd* pw, const char* opts, const char* file, unsigned long linenum) {
    // Comes before the null test so that a line without options does not inherit those of the line
    // before it. After a return of 0 the globals hold whatever was applied before the refusal, so
    // they count only after a 1.
    auth_clear_options();
    if (opts == nullptr) return 1;
    const OptionLine line = {pw, file, linenum};
    const char* cp = opts;
    // For no-pty,command="ls" followed by a blank: the flag is set, the comma skipped, ls handed
    // to opt_command, and the blank after the quote ends the parse with 1.
    while (!ends_field(*cp)) {
        const OptionEntry* e = find_option(cp);
        if (e == nullptr) return bad_option(line, cp);
        // The names of quoted options include the opening quote, so cp now stands on the first
        // character of the value.
        cp += strlen(e->name);
        if (e->quoted == nullptr) {
            *e->flag = 1;
            if (e->note != nullptr) auth_debug_add("%s", e->note);
        } else {
            char* value = copy_quoted(&cp, e->unescape);
            if (value == nullptr) {
                debug("%.100s, line %lu: missing end quote", file, linenum);
                auth_debug_add("%.100s, line %lu: missing end quote", file, linenum);
                if (e->unterminated != nullptr) e->unterminated();
                // The value ran to the end of the text, so the message is given an empty rest.
                return bad_option(line, cp + strlen(cp));
            }
            OptionResult r = e->quoted(value, line);
            if (r == OptionResult::deny) return 0;
            // copy_quoted has already moved cp past the value, so the message shows what follows
            // the faulty option.
            if (r == OptionResult::bad) return bad_option(line, cp);
        }
        // A principals line may end right after its options: the end of the
        // text ends the field as a blank does.
        if (ends_field(*cp)) return 1;
        if (*cp != ',') return bad_option(line, cp);
        cp++;
    }
    // Reached when the field is empty or ends in a comma, as in no-pty, before a blank; both are
    // accepted.
    return 1;
}

// The blob is a run of name and data string pairs. which selects the names recognised, and crit
// decides whether an unknown name is fatal. Outputs of a set not selected may be null: the five
// flags without OPTIONS_EXTENSIONS, the last two without OPTIONS_CRITICAL. Returns 0, or -1 when
// the certificate must be refused.
int cert_option_list_parse(const unsigned char* optblob, size_t optblob_len, const struct passwd* pw,
                           unsigned int which, int crit, int* cert_no_port_forwarding_flag,
                           int* cert_no_agent_forwarding_flag, int* cert_no_x11_forwarding_flag,
                           int* cert_no_pty_flag, int* cert_no_user_rc, char** force_command,
                           int* cert_source_address_done) {
    int* const permit_flags[] = {cert_no_port_forwarding_flag, cert_no_agent_forwarding_flag,
                                 cert_no_x11_forwarding_flag, cert_no_pty_flag, cert_no_user_rc};
    ByteBuffer c, data;
    buffer_init(&c);
    buffer_init(&data);
    buffer_append(&c, optblob, static_cast<uint32_t>(optblob_len));
    // Stays -1 until the whole blob has been accepted, so each jump to out reports failure.
    int ret = -1;
    while (buffer_len(&c) > 0) {
        uint32_t dlen = 0;
        const void* d = nullptr;
        char* name = buffer_get_cstring_ret(&c, nullptr);                                // name
        if (name == nullptr || (d = buffer_get_string_ptr_ret(&c, &dlen)) == nullptr) {  // data
            error("Certificate options corrupt");
            if (name != nullptr) xfree(name);
            goto out;
        }
        buffer_clear(&data);
        // A separate copy lets a handler read from data without running into the next pair, and
        // what remains in it shows whether the option held too much.
        buffer_append(&data, d, dlen);
        debug3("found certificate option \"%.100s\" len %u", name, dlen);
        int found = 0;
        // When both sets are selected, a name is tried as an extension first and only then as a
        // critical option.
        int index = (which & OPTIONS_EXTENSIONS) != 0 ? permit_extension_index(name) : -1;
        if (index != -1) {
            *permit_flags[index] = 0;
            found = 1;
        } else if ((which & OPTIONS_CRITICAL) != 0) {
            int ok = 1;
            if (strcmp(name, "force-command") == 0) {
                // A handler that refuses has logged its reason, so ok ends the parse before the
                // "not supported" message below is reached.
                ok = found = critical_force_command(&data, name, force_command);
            } else if (strcmp(name, "source-address") == 0) {
                ok = found = critical_source_address(&data, name, pw, cert_source_address_done);
            }
            if (!ok) {
                xfree(name);
                goto out;
            }
        }
        // A recognised option must have used up its data. Nothing reads data for permit-pty, so
        // even one byte there refuses the certificate.
        if (!found) {
            if (crit) {
                error("Certificate critical option \"%s\" is not supported", name);
                xfree(name);
                goto out;
            }
            logit("Certificate extension \"%s\" is not supported", name);
        } else if (buffer_len(&data) != 0) {
            error("Certificate option \"%s\" corrupt (extra data)", name);
            xfree(name);
            goto out;
        }
        xfree(name);
    }
    ret = 0;
out:
    // On failure the command is freed and nulled, so the caller has nothing to release. An
    // extensions-only call passes a null force_command, hence the first test.
    if (ret != 0 && force_command != nullptr && *force_command != nullptr) {
        xfree(*force_command);
        *force_command = nullptr;
    }
    buffer_free(&data);
    buffer_free(&c);
    return ret;
}

int auth_cert_options(const KeyRecord* k, const struct passwd* pw) {
    // A certificate starts from everything refused; its extensions lift refusals.
    int port = 1, agent = 1, x11 = 1, pty = 1, rc = 1;
    char* command = nullptr;
    int source_address_done = 0;
    const ByteBuffer* critical = &k->cert->critical;
    const ByteBuffer* extensions = &k->cert->extensions;
    const auto* crit_blob = static_cast<const unsigned char*>(buffer_ptr(critical));
    // A legacy certificate holds both kinds in its critical list, so one pass covers them with
    // crit set, and an unknown extension refuses it. In the other format unknown extensions are
    // only logged.
    if (key_cert_is_legacy(k)) {
        if (cert_option_list_parse(crit_blob, buffer_len(critical), pw, OPTIONS_CRITICAL | OPTIONS_EXTENSIONS,
                                   1, &port, &agent, &x11, &pty, &rc, &command, &source_address_done) == -1)
            return -1;
    } else {
        if (cert_option_list_parse(crit_blob, buffer_len(critical), pw, OPTIONS_CRITICAL, 1, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, &command, &source_address_done) == -1)
            return -1;
        if (cert_option_list_parse(static_cast<const unsigned char*>(buffer_ptr(extensions)),
                                   buffer_len(extensions), pw, OPTIONS_EXTENSIONS, 0, &port, &agent, &x11,
                                   &pty, &rc, nullptr, nullptr) == -1) {
            // The second parse was not given command, so one found by the first pass must be freed
            // here.
            if (command != nullptr) xfree(command);
            return -1;
        }
    }
    // The certificate can only add refusals to those of the key's line.
    no_port_forwarding_flag |= port;
    // The line and the certificate must both allow a feature: no-pty on the line with permit-pty
    // in the certificate gives 1 | 0 = 1, still refused, and a certificate lacking the extension
    // gives 0 | 1 = 1.
    no_agent_forwarding_flag |= agent;
    no_x11_forwarding_flag |= x11;
    no_pty_flag |= pty;
    no_user_rc |= rc;
    if (command != nullptr) {
        // The certificate's command replaces one from the line, and the global takes over the
        // string.
        free_string(&forced_command);
        forced_command = command;
    }
    return 0;
}

}  // namespace velk
