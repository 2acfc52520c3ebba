#include "server/auth/auth_passwd.h"

#include <crypt.h>
#include <pwd.h>
#include <shadow.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "server/auth/auth.h"
#include "server/auth/auth_krb5.h"
#include "server/auth/auth_pam.h"
#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "support/buffer.h"
#include "support/log.h"
#include "support/md5crypt.h"
#include "support/port.h"

namespace velk {

namespace {

// The shadow password expiry is examined at the first check of the process.
int expire_checked = 0;

int today() {
    return static_cast<int>(time(nullptr) / 86400);
}

void add_loginmsg(const char* what, int days) {
    char msg[64];
    snprintf(msg, sizeof(msg), "Your %s will expire in %d day%s.\n", what, days, days == 1 ? "" : "s");
    buffer_append(&loginmsg, msg, static_cast<uint32_t>(strlen(msg)));
}

}  // namespace

int auth_shadow_acctexpired(struct spwd* spw) {
    int now = today();
    int daysleft = static_cast<int>(spw->sp_expire) - now;
    debug3("%s: today %d sp_expire %d days left %d", __func__, now, static_cast<int>(spw->sp_expire),
           daysleft);
    if (spw->sp_expire == -1) {
        debug3("account expiration disabled");
    } else if (daysleft < 0) {
        logit("Account %.100s has expired", spw->sp_namp);
        return 1;
    } else if (daysleft <= spw->sp_warn) {
        debug3("account will expire in %d days", daysleft);
        add_loginmsg("account", daysleft);
    }
    return 0;
}

int auth_shadow_pwexpired(AuthContext* authctxt) {
    const char* user = authctxt->pw->pw_name;
    struct spwd* spw = getspnam(user);
    if (spw == nullptr) {
        error("Could not get shadow information for %.100s", user);
        return 0;
    }
    int now = today();
    debug3("%s: today %d sp_lstchg %d sp_max %d", __func__, now, static_cast<int>(spw->sp_lstchg),
           static_cast<int>(spw->sp_max));
    if (spw->sp_lstchg == 0) {
        logit("User %.100s password has expired (root forced)", user);
        return 1;
    }
    // An empty last-change field (-1) switches ageing off, as does an empty
    // maximum age.
    if (spw->sp_max == -1 || spw->sp_lstchg == -1) {
        debug3("password expiration disabled");
        return 0;
    }
    int daysleft = static_cast<int>(spw->sp_lstchg + spw->sp_max) - now;
    if (daysleft < 0) {
        logit("User %.100s password has expired (password aged)", user);
        return 1;
    }
    if (daysleft <= spw->sp_warn) {
        debug3("password will expire in %d days", daysleft);
        add_loginmsg("password", daysleft);
    }
    return 0;
}

int sys_auth_passwd(AuthContext* authctxt, const char* password) {
    struct passwd* pw = authctxt->pw;
    const char* stored = authctxt->valid ? shadow_pw(pw) : pw->pw_passwd;
    if (stored[0] == '\0' && password[0] == '\0') return 1;
    const char* setting = passwd_check_setting(stored);
    // xcrypt gives no result for an unusable salt, and never a result
    // beginning with '*'.
    const char* encrypted = xcrypt(password, setting);
    if (setting != stored) return 0;
    return encrypted != nullptr && strcmp(encrypted, stored) == 0 ? 1 : 0;
}

const char* passwd_check_setting(const char* stored) {
    // A stored value no hash can equal ("*", "x", empty, anything crypt
    // refuses as a setting) is checked against the fake account's setting
    // instead, so such accounts answer a wrong password as slowly as real
    // ones and cannot be told apart by timing.
    if (strlen(stored) < 2) return fake_hash();
    if (is_md5_salt(stored)) return stored;
    return crypt_checksalt(stored) == CRYPT_SALT_INVALID ? fake_hash() : stored;
}

int auth_password(AuthContext* authctxt, const char* password) {
    struct passwd* pw = authctxt->pw;
    int ok = authctxt->valid;
    if (pw->pw_uid == 0 && options.permit_root_login != PERMIT_YES) ok = 0;
    if (password[0] == '\0' && options.permit_empty_passwords == 0) return 0;

    if (options.kerberos_authentication == 1) {
        int ret = auth_krb5_password(authctxt, password);
        if (ret == 1 || ret == 0) return ret && ok;
        // Anything else: the local check decides.
    }

    if (options.use_pam) return velkpam_auth_passwd(authctxt, password) && ok;
    if (!expire_checked) {
        expire_checked = 1;
        if (auth_shadow_pwexpired(authctxt)) authctxt->force_pwchange = 1;
    }
    int result = sys_auth_passwd(authctxt, password);
    if (authctxt->force_pwchange) disable_forwarding();
    return result && ok;
}

}  // namespace velk
