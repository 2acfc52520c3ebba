/*
 * Checks a login password with Kerberos and keeps the resulting ticket in a private cache file for
 * the session. auth_krb5_password takes on the user's uid, makes sure a context exists and runs
 * krb5_password_steps, which fills the krb5_ fields of the AuthContext as it goes. When the steps
 * succeed those fields stay filled for the session; when one fails, krb5_cleanup_proc releases
 * what had been set up so far.
 */
#include "server/auth/auth_krb5.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/auth/auth.h"
#include "server/auth/auth_pam.h"
#include "server/base/platform.h"
#include "server/base/servconf.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/uidswap.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// Includes the final NUL. The fixed text takes 28 characters, so a ten-digit uid gives 38 and
// still fits; velk_krb5_cc_gen returns ENOMEM for a longer name.
constexpr size_t CCNAME_MAX = 40;

// Ticket, verification against our host key, user check, session cache.
krb5_error_code krb5_password_steps(AuthContext* authctxt, const char* client, const char* password,
                                    krb5_creds* creds, int* have_creds) {
    krb5_context ctx = authctxt->krb5_context;
    krb5_error_code problem = krb5_parse_name(ctx, client, &authctxt->krb5_principal);
    if (problem != 0) return problem;
    // Once this succeeds creds owns allocated data, so *have_creds is set before a later step can
    // fail and the caller knows to free it.
    problem = krb5_get_init_creds_password(ctx, creds, authctxt->krb5_principal, password, nullptr, nullptr,
                                           0, nullptr, nullptr);
    if (problem != 0) return problem;
    *have_creds = 1;
    krb5_principal server = nullptr;
    problem = krb5_sname_to_principal(ctx, nullptr, nullptr, KRB5_NT_SRV_HST, &server);
    if (problem != 0) return problem;
    // The host key is read with our own rights.
    restore_uid();
    problem = krb5_verify_init_creds(ctx, creds, server, nullptr, nullptr, nullptr);
    krb5_free_principal(ctx, server);
    // Back to the user's uid before the result is tested, so that success and failure both leave
    // the state auth_krb5_password undoes with its own restore_uid.
    temporarily_use_uid(authctxt->pw);
    if (problem != 0) return problem;
    // krb5_kuserok gives a yes or no and no error code, hence -1, for which the caller looks up no
    // library message.
    if (!krb5_kuserok(ctx, authctxt->krb5_principal, client)) return -1;
    problem = velk_krb5_cc_gen(ctx, &authctxt->krb5_cache);
    if (problem != 0) return problem;
    problem = krb5_cc_initialize(ctx, authctxt->krb5_cache, authctxt->krb5_principal);
    if (problem != 0) return problem;
    problem = krb5_cc_store_cred(ctx, authctxt->krb5_cache, creds);
    if (problem != 0) return problem;
    // The library returns the name without its type, so the FILE: prefix is put back for the value
    // used as KRB5CCNAME.
    authctxt->krb5_cache_name = xstrdup(krb5_cc_get_name(ctx, authctxt->krb5_cache));
    xasprintf(&authctxt->krb5_cache_spec, "FILE:%s", authctxt->krb5_cache_name);
    if (options.use_pam) do_pam_putenv("KRB5CCNAME", authctxt->krb5_cache_spec);
    return 0;
}

}  // namespace

krb5_error_code auth_krb5_init(AuthContext* authctxt) {
    // An existing context is kept, so repeated calls neither leak it nor invalidate handles made
    // with it.
    if (authctxt->krb5_context != nullptr) return 0;
    return krb5_init_context(&authctxt->krb5_context);
}

int auth_krb5_password(AuthContext* authctxt, const char* password) {
    char* platform_client = platform_krb5_get_principal_name(authctxt->pw->pw_name);
    const char* client = platform_client != nullptr ? platform_client : authctxt->pw->pw_name;
    krb5_creds creds;
    memset(&creds, 0, sizeof(creds));
    int have_creds = 0;

    temporarily_use_uid(authctxt->pw);
    krb5_error_code problem = auth_krb5_init(authctxt);
    if (problem == 0) problem = krb5_password_steps(authctxt, client, password, &creds, &have_creds);
    restore_uid();
    if (have_creds) krb5_free_cred_contents(authctxt->krb5_context, &creds);
    if (platform_client != nullptr) xfree(platform_client);

    // A correct password still gives 0 when valid is unset; the whole exchange has run by then in
    // either case.
    if (problem == 0) return authctxt->valid ? 1 : 0;
    // A message can be looked up only with a context and a real library code; otherwise the bare
    // number is logged. This comes before the cleanup, which frees the context.
    if (authctxt->krb5_context != nullptr && problem != -1) {
        const char* errmsg = krb5_get_error_message(authctxt->krb5_context, problem);
        debug("Kerberos password authentication failed: %s", errmsg);
        krb5_free_error_message(authctxt->krb5_context, errmsg);
    } else {
        debug("Kerberos password authentication failed: %d", problem);
    }
    krb5_cleanup_proc(authctxt);
    return options.kerberos_or_local_passwd ? -1 : 0;
}

void krb5_cleanup_proc(AuthContext* authctxt) {
    debug("krb5_cleanup_proc called");
    if (authctxt->krb5_cache != nullptr) {
        // Cache and principal go first because releasing them needs the context. Each field is
        // nulled, so a second call does nothing more.
        krb5_cc_destroy(authctxt->krb5_context, authctxt->krb5_cache);
        authctxt->krb5_cache = nullptr;
    }
    if (authctxt->krb5_principal != nullptr) {
        krb5_free_principal(authctxt->krb5_context, authctxt->krb5_principal);
        authctxt->krb5_principal = nullptr;
    }
    if (authctxt->krb5_context != nullptr) {
        krb5_free_context(authctxt->krb5_context);
        authctxt->krb5_context = nullptr;
    }
}

krb5_error_code velk_krb5_cc_gen(krb5_context ctx, krb5_ccache* ccache) {
    char ccname[CCNAME_MAX];
    int ret = snprintf(ccname, sizeof(ccname), "FILE:/tmp/krb5cc_%d_XXXXXXXXXX", static_cast<int>(geteuid()));
    if (ret < 0 || static_cast<size_t>(ret) >= sizeof(ccname)) return ENOMEM;
    // Masks everything but owner read and write: a file created with 0666 comes out as 0600. The
    // old mask is restored on success and failure alike.
    mode_t old_umask = umask(0177);
    // Skipping the prefix hands over a plain path; the X's are replaced in place, so ccname still
    // starts with FILE: when it is resolved below.
    int tmpfd = velk_mkstemp(ccname + strlen("FILE:"));
    int oerrno = errno;
    umask(old_umask);
    if (tmpfd == -1) {
        logit("mkstemp(): %.100s", strerror(oerrno));
        return oerrno;
    }
    if (fchmod(tmpfd, S_IRUSR | S_IWUSR) == -1) {
        oerrno = errno;
        logit("fchmod(): %.100s", strerror(oerrno));
        close(tmpfd);
        return oerrno;
    }
    close(tmpfd);
    return krb5_cc_resolve(ctx, ccname, ccache);
}

}  // namespace velk
