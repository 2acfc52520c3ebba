#include "server/auth/auth.h"

#include <crypt.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "server/auth/auth_passwd.h"
#include "server/auth/groupaccess.h"
#include "server/base/monitor_wrap.h"
#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "protocol/packet.h"
#include "support/bufaux.h"
#include "support/canohost.h"
#include "support/log.h"
#include "support/match.h"
#include "support/misc.h"
#include "support/xmalloc.h"

namespace velk {

int no_port_forwarding_flag = 0;
int no_agent_forwarding_flag = 0;
int no_x11_forwarding_flag = 0;
int no_pty_flag = 0;
int no_user_rc = 0;
char* forced_command = nullptr;
int forced_tun_device = -1;
EnvString* custom_environment = nullptr;

namespace {

ByteBuffer auth_debug;
// Zero until auth_debug_reset has initialised the buffer; until then adding and sending do
// nothing.
int auth_debug_init = 0;

// Used only when the crypt library cannot make a setting of its own.
constexpr char fallback_fake_hash[] = "$2a$06$Qm7zT2wXv9Lp4Hs8Nc1Rk6Jd3Fg5Bt0Yh2Ue8Wa4Zo7Ci9Xn1Ve6S";

// "!" in front of a hash (usermod -L, passwd -l) and "*LK*" lock an account.
bool password_locked(const char* passwd) {
    return passwd[0] == '!' || strcmp(passwd, "*LK*") == 0;
}

int shell_allowed(const struct passwd* pw) {
    // An empty shell field in the password database means /bin/sh.
    const char* shell = pw->pw_shell[0] == '\0' ? "/bin/sh" : pw->pw_shell;
    struct stat st;
    if (stat(shell, &st) != 0) {
        logit("User %.100s not allowed because shell %.100s does not exist", pw->pw_name, shell);
        return 0;
    }
    // Any one execute bit is enough. This looks at the file's mode, not at whether this particular
    // user could run it.
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
        logit("User %.100s not allowed because shell %.100s is not executable", pw->pw_name, shell);
        return 0;
    }
    return 1;
}

// The account checks that the password database decides on its own when
// PAM does not: expiry and locks.
int shadow_allowed(const struct passwd* pw) {
    struct spwd* spw = getspnam(pw->pw_name);
    if (spw != nullptr && auth_shadow_acctexpired(spw)) return 0;
    // The shadow entry is preferred, since pw_passwd usually holds just a placeholder when shadow
    // passwords are in use.
    const char* passwd = spw != nullptr ? spw->sp_pwdp : pw->pw_passwd;
    // A missing or empty password field is not a lock.
    if (passwd != nullptr && passwd[0] != '\0' && password_locked(passwd)) {
        logit("User %.100s not allowed because account is locked", pw->pw_name);
        return 0;
    }
    return 1;
}

// A pattern that cannot be read (match_user gives -1) counts as listed in
// DenyUsers and as not listed in AllowUsers.
int users_allowed(const struct passwd* pw, const char* hostname, const char* ipaddr) {
    // DenyUsers is checked first, so a user who matches both lists is refused.
    for (uint32_t i = 0; i < options.num_deny_users; i++) {
        if (match_user(pw->pw_name, hostname, ipaddr, options.deny_users[i]) != 0) {
            logit("User %.100s from %.100s not allowed because listed in DenyUsers", pw->pw_name, hostname);
            return 0;
        }
    }
    // Without an AllowUsers list, everyone who was not denied passes.
    if (options.num_allow_users == 0) return 1;
    for (uint32_t i = 0; i < options.num_allow_users; i++)
        if (match_user(pw->pw_name, hostname, ipaddr, options.allow_users[i]) == 1) return 1;
    logit("User %.100s from %.100s not allowed because not listed in AllowUsers", pw->pw_name, hostname);
    return 0;
}

int groups_allowed(const struct passwd* pw, const char* hostname) {
    if (options.num_deny_groups == 0 && options.num_allow_groups == 0) return 1;
    // A user without any group is refused even if only DenyGroups is configured.
    if (ga_init(pw->pw_name, pw->pw_gid) == 0) {
        logit("User %.100s from %.100s not allowed because not in any group", pw->pw_name, hostname);
        return 0;
    }
    // The result is kept in a variable so that every path after a successful ga_init reaches
    // ga_free. A DenyGroups match wins over AllowGroups.
    int allowed = 1;
    if (options.num_deny_groups > 0 &&
        ga_match(options.deny_groups, static_cast<int>(options.num_deny_groups))) {
        logit("User %.100s from %.100s not allowed because a group is listed in DenyGroups", pw->pw_name,
              hostname);
        allowed = 0;
    } else if (options.num_allow_groups > 0 &&
               !ga_match(options.allow_groups, static_cast<int>(options.num_allow_groups))) {
        logit("User %.100s from %.100s not allowed because none of user's groups are listed in AllowGroups",
              pw->pw_name, hostname);
        allowed = 0;
    }
    ga_free();
    return allowed;
}

// The monitor decides and logs every attempt; the child only postponed ones.
bool in_unprivileged_child() {
    return use_privsep && !mm_is_monitor();
}

}  // namespace

// A setting of the system's default method and cost with a fresh salt. It
// serves as the stored hash of users that do not exist: checking a password
// against it costs one hash, as for a real user, and never matches. Making
// it costs no hash, so the first unknown user of a connection is not slower.
const char* fake_hash() {
    static char* hash = nullptr;
    if (hash != nullptr) return hash;
    // The null prefix and zero count select the library's defaults, and the null random bytes make
    // it gather its own.
    const char* setting = crypt_gensalt(nullptr, 0, nullptr, 0);
    // crypt_gensalt reports failure by null or by a string starting with '*'. Its result is in
    // static storage, hence the copy, which stays owned by this function.
    hash = xstrdup(setting != nullptr && setting[0] != '*' ? setting : fallback_fake_hash);
    return hash;
}

int allowed_user(struct passwd* pw) {
    if (pw == nullptr || pw->pw_name == nullptr) return 0;
    // With PAM on, expiry and locks are left to its account check, which protocol 1 runs after a
    // method succeeds.
    if (!options.use_pam && !shadow_allowed(pw)) return 0;
    // With a chroot directory, the shell path is meant inside the new root, so looking for it from
    // here would tell nothing. The value "none" counts as no chroot.
    if (options.chroot_directory == nullptr || strcasecmp(options.chroot_directory, "none") == 0) {
        if (!shell_allowed(pw)) return 0;
    }
    // Without lists there is nothing to match, so the peer's name and address are not fetched
    // here.
    if (options.num_deny_users == 0 && options.num_allow_users == 0 && options.num_deny_groups == 0 &&
        options.num_allow_groups == 0)
        return 1;
    const char* hostname = get_canonical_hostname(options.use_dns);
    const char* ipaddr = get_remote_ipaddr();
    if (!users_allowed(pw, hostname, ipaddr)) return 0;
    return groups_allowed(pw, hostname);
}

struct passwd* getpwnamallow(const char* user) {
    MatchConnectionInfo* ci = get_connection_info(1, options.use_dns);
    // The connection record outlives this call, so the name left by an earlier call is released
    // first.
    if (ci->user != nullptr) xfree(ci->user);
    ci->user = xstrdup(user);
    // This must precede allowed_user, because the Match blocks can change the options it reads.
    parse_server_match_config(&options, ci);

    struct passwd* pw = getpwnam(user);
    if (pw == nullptr) {
        logit("Invalid user %.100s from %.100s", user, get_remote_ipaddr());
        return nullptr;
    }
    if (!allowed_user(pw)) return nullptr;
    // getpwnam returns static storage that a later lookup may overwrite, so callers get their own
    // copy.
    return pwcopy(pw);
}

struct passwd* fakepw() {
    static struct passwd fake;
    static char name[] = "NOUSER";
    static char gecos[] = "NOUSER";
    static char dir[] = "/nonexist";
    static char shell[] = "/nonexist";
    fake = {};
    fake.pw_name = name;
    // The hash belongs to fake_hash, so holders of this record must neither modify nor free it.
    fake.pw_passwd = const_cast<char*>(fake_hash());
    fake.pw_gecos = gecos;
    // Without a privsep account the ids become -1, because the 0 left by clearing the record would
    // mean root.
    fake.pw_uid = privsep_pw != nullptr ? privsep_pw->pw_uid : static_cast<uid_t>(-1);
    fake.pw_gid = privsep_pw != nullptr ? privsep_pw->pw_gid : static_cast<gid_t>(-1);
    fake.pw_dir = dir;
    fake.pw_shell = shell;
    return &fake;
}

// Only methods that prove possession of a key pass "without-password":
// keyboard-interactive and challenge-response carry passwords too.
int auth_root_allowed(const char* method) {
    static const char* const key_methods[] = {"publickey", "hostbased",  "gssapi-with-mic",
                                              "rsa",       "rhosts-rsa", nullptr};
    switch (options.permit_root_login) {
        case PERMIT_YES:
            return 1;
        case PERMIT_NO_PASSWD:
            for (const char* const* m = key_methods; *m != nullptr; m++)
                if (strcmp(method, *m) == 0) return 1;
            break;
        // forced_command comes from the accepted key's options, so this rule only works after the
        // method has run.
        case PERMIT_FORCED_ONLY:
            if (forced_command != nullptr) {
                logit("Root login accepted for forced command.");
                return 1;
            }
            break;
        // Any other setting, including a plain "no", falls through to the refusal.
        default:
            break;
    }
    logit("ROOT LOGIN REFUSED FROM %.200s", get_remote_ipaddr());
    return 0;
}

void auth_log(AuthContext* authctxt, int authenticated, int partial, const char* method,
              const char* submethod, const char* info) {
    if (in_unprivileged_child() && !authctxt->postponed) return;

    // Ordinary failures stay at verbose level until half the allowed tries are used. With
    // max_auth_tries 6, they are logged at info level from three counted failures on; successes,
    // invalid users and passwords always are.
    LogLevel level = SYSLOG_LEVEL_VERBOSE;
    if (authenticated == 1 || !authctxt->valid || authctxt->failures >= options.max_auth_tries / 2 ||
        strcmp(method, "password") == 0)
        level = SYSLOG_LEVEL_INFO;

    const char* authmsg;
    // Postponed is tested first, then partial, so authenticated only matters when neither is set.
    if (authctxt->postponed)
        authmsg = "Postponed";
    else if (partial)
        authmsg = "Partial";
    else
        authmsg = authenticated ? "Accepted" : "Failed";

    // An unknown user's failed password reads "Failed password for invalid user guest from ...".
    // info is appended directly after the port or protocol text, so it must bring its own leading
    // space, as " ruser ..." does.
    do_log2(level, "%s %s%s%s for %s%.100s from %.200s port %d%s", authmsg, method,
            submethod != nullptr ? "/" : "", submethod != nullptr ? submethod : "",
            authctxt->valid ? "" : "invalid user ", authctxt->user, get_remote_ipaddr(), get_remote_port(),
            info);
}

void disable_forwarding() {
    no_port_forwarding_flag = 1;
    no_agent_forwarding_flag = 1;
    no_x11_forwarding_flag = 1;
}

// Text beyond 1023 characters is cut off. Each message is queued as a separate string, so
// auth_debug_send can take them out one by one in order.
void auth_debug_add(const char* fmt, ...) {
    if (!auth_debug_init) return;
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    buffer_put_cstring(&auth_debug, buf);
}

void auth_debug_send() {
    if (!auth_debug_init) return;
    while (buffer_len(&auth_debug) > 0) {
        char* msg = buffer_get_cstring(&auth_debug, nullptr);
        // The message goes through "%s" because it may contain percent signs of its own.
        packet_send_debug("%s", msg);
        xfree(msg);
    }
}

// The first call initialises the buffer and opens the queue; later calls drop whatever is still
// waiting.
void auth_debug_reset() {
    if (auth_debug_init) {
        buffer_clear(&auth_debug);
    } else {
        buffer_init(&auth_debug);
        auth_debug_init = 1;
    }
}

}  // namespace velk
