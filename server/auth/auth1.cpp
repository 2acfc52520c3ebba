/*
 * Runs the server side of protocol 1 authentication. do_authentication reads the user name, finds
 * the account or a placeholder, and enters auth1_loop, which returns only once the login has
 * succeeded. Each message goes through run_method, which finds its handler in a table, calls it
 * and applies the rules common to all methods. Handlers return 1 for success, 0 for failure and -1
 * when a further client message is needed; the loop logs, counts and answers accordingly.
 */
#include "server/auth/auth1.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/bn.h>

#include "crypto/key.h"
#include "crypto/ossl_ptr.h"
#include "protocol/packet.h"
#include "protocol/ssh1.h"
#include "server/auth/auth.h"
#include "server/auth/auth2_chall.h"
#include "server/auth/auth_pam.h"
#include "server/auth/auth_passwd.h"
#include "server/auth/auth_rhosts.h"
#include "server/auth/auth_rsa.h"
#include "server/base/monitor_wrap.h"
#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "support/canohost.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/port.h"
#include "support/xmalloc.h"

namespace velk {

// Works in two stages: the host key must be acceptable for this account and client user, and then
// the client must prove it holds the private half. The key stays owned by the caller.
int auth_rhosts_rsa(AuthContext* authctxt, const char* cuser, KeyRecord* client_host_key) {
    debug("Trying rhosts with RSA host authentication for client user %.100s", cuser);
    if (!authctxt->valid || client_host_key == nullptr || client_host_key->rsa == nullptr) return 0;
    const char* chost = get_canonical_hostname(options.use_dns);
    debug("Rhosts RSA authentication: canonical host %.900s", chost);
    if (!PRIVSEP(auth_rhosts_rsa_key_allowed(authctxt->pw, cuser, chost, client_host_key))) {
        debug("Rhosts with RSA host authentication denied: unknown or invalid host key");
        packet_send_debug("Your host key cannot be verified: unknown or invalid host key.");
        return 0;
    }
    // Up to here the key is only a claim, as anyone can send a public key; the challenge settles
    // it.
    if (!auth_rsa_challenge_dialog(client_host_key)) {
        logit("Client on %.800s failed to respond correctly to host authentication.", chost);
        return 0;
    }
    verbose("Rhosts with RSA host authentication accepted for %.100s, %.100s on %.700s.",
            authctxt->pw->pw_name, cuser, chost);
    packet_send_debug("Rhosts with RSA host authentication accepted.");
    return 1;
}

namespace {

constexpr size_t INFO_LEN = 1024;

using Auth1Handler = int (*)(AuthContext* authctxt, char* info, size_t infolen);

struct Proto1MethodEntry {
    int type;
    const char* name;
    // Points into options rather than holding a copy, so a value changed later by a Match block is
    // seen when the method is tried.
    int* enabled;
    Auth1Handler method;
};

// The client user of the last rhosts-RSA request.
char* client_user = nullptr;

int auth1_try_password(AuthContext* authctxt, char* /*info*/, size_t /*infolen*/) {
    uint32_t dlen = 0;
    // Clients pad the password with NULs: it ends at the first.
    auto* password = static_cast<char*>(packet_get_string(&dlen));  // password
    packet_check_eom();
    int authenticated = PRIVSEP(auth_password(authctxt, password));
    // The full received length is wiped, padding included, and explicit_bzero is not optimised
    // away before the free.
    explicit_bzero(password, dlen);
    xfree(password);
    return authenticated;
}

int auth1_try_rsa(AuthContext* authctxt, char* /*info*/, size_t /*infolen*/) {
    BnPtr n(BN_new());
    if (!n) fatal("do_authloop: BN_new failed");
    packet_get_bignum(n.get());  // modulus
    packet_check_eom();
    return auth_rsa(authctxt, n.get());
}

int auth1_try_rhosts_rsa(AuthContext* authctxt, char* info, size_t infolen) {
    // Kept in the file-level variable; auth1_loop frees it after the attempt is logged.
    client_user = packet_get_cstring(nullptr);  // client user
    unsigned int bits = packet_get_int();       // bits
    BnPtr e(BN_new()), n(BN_new());
    if (!e || !n) fatal("do_authloop: BN_new failed");
    packet_get_bignum(e.get());  // exponent
    packet_get_bignum(n.get());  // modulus
    // A wrong announced size only causes a log line, since the key is built from the numbers
    // actually received.
    if (static_cast<int>(bits) != BN_num_bits(n.get()))
        verbose("Warning: keysize mismatch for client_host_key: actual %d, announced %d",
                BN_num_bits(n.get()), bits);
    packet_check_eom();
    KeyRecord* client_host_key = key_new(KEY_RSA1);
    client_host_key->rsa =
        key_rsa_pkey_new(n.get(), e.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // If the key could not be built, the attempt simply fails. The null arguments above are the
    // private parts, which the client does not send.
    int authenticated =
        client_host_key->rsa != nullptr && auth_rhosts_rsa(authctxt, client_user, client_host_key);
    key_free(client_host_key);
    // Filled in on failure too, so that the log line names the client user either way.
    snprintf(info, infolen, " ruser %.100s", client_user);
    return authenticated;
}

// Sends the challenge and returns -1, leaving the decision to the reply message. Having no
// challenge to offer counts as a failed attempt.
int auth1_try_challenge(AuthContext* authctxt, char* /*info*/, size_t /*infolen*/) {
    char* challenge = get_challenge(authctxt);
    if (challenge == nullptr) return 0;
    debug("sending challenge '%s'", challenge);
    packet_start(SSH_SMSG_AUTH_TIS_CHALLENGE);
    packet_put_cstring(challenge);  // challenge
    xfree(challenge);
    packet_send();
    packet_write_wait();
    return -1;
}

int auth1_try_challenge_reply(AuthContext* authctxt, char* /*info*/, size_t /*infolen*/) {
    uint32_t len = 0;
    auto* response = static_cast<char*>(packet_get_string(&len));  // response, NUL-padded
    packet_check_eom();
    int authenticated = verify_response(authctxt, response);
    memset(response, 'r', len);
    xfree(response);
    return authenticated;
}

// The challenge and its reply share one name and one switch, so turning the method off blocks both
// messages. The entry with type -1 ends the search.
const Proto1MethodEntry auth1_methods[] = {
    {SSH_CMSG_AUTH_PASSWORD, "password", &options.password_authentication, auth1_try_password},
    {SSH_CMSG_AUTH_RSA, "rsa", &options.rsa_authentication, auth1_try_rsa},
    {SSH_CMSG_AUTH_RHOSTS_RSA, "rhosts-rsa", &options.rhosts_rsa_authentication, auth1_try_rhosts_rsa},
    {SSH_CMSG_AUTH_TIS, "challenge-response", &options.challenge_response_authentication,
     auth1_try_challenge},
    {SSH_CMSG_AUTH_TIS_RESPONSE, "challenge-response", &options.challenge_response_authentication,
     auth1_try_challenge_reply},
    {-1, nullptr, nullptr, nullptr},
};

const Proto1MethodEntry* auth1_method_lookup(int type) {
    for (const Proto1MethodEntry* m = auth1_methods; m->type != -1; m++)
        if (m->type == type) return m;
    return nullptr;
}

// For an unknown type the text is built in a static buffer that the next such call overwrites:
// type 99 gives "bad-auth-msg-99".
const char* get_authname(int type) {
    static char buf[64];
    const Proto1MethodEntry* m = auth1_method_lookup(type);
    if (m != nullptr) return m->name;
    snprintf(buf, sizeof(buf), "bad-auth-msg-%d", type);
    return buf;
}

void send_failure() {
    packet_start(SSH_SMSG_FAILURE);
    packet_send();
    packet_write_wait();
}

// 1 when the empty password logs the user in at once (only with PAM, whose
// account check must then agree).
int empty_password_accepted(AuthContext* authctxt) {
    if (!options.permit_empty_passwords || !options.password_authentication) return 0;
    // If Kerberos is on without falling back to local passwords, the shortcut is not tried.
    if (options.kerberos_authentication && !options.kerberos_or_local_passwd) return 0;
    // UsePAM first: asking the monitor for a password check is a deciding
    // request, which it must not take as a login the child then ignores.
    if (!options.use_pam) return 0;
    // The account check runs only if the empty password was accepted.
    return PRIVSEP(auth_password(authctxt, "")) && PRIVSEP(do_pam_account());
}

// Ends the connection with PAM's explanation, or a plain refusal.
[[noreturn]] void pam_account_refused(AuthContext* authctxt) {
    error("Access denied for user %s by PAM account configuration", authctxt->user);
    uint32_t len = buffer_len(&loginmsg);
    const auto* text = static_cast<const char*>(buffer_ptr(&loginmsg));
    while (len > 0 && text[len - 1] == '\n') len--;
    // packet_disconnect does not return, so the call below is reached only when some text is left
    // after trimming newlines.
    if (len == 0) packet_disconnect("Access denied.");
    // The precision is needed because the buffer's text has a length but no terminator.
    packet_disconnect("%.*s", static_cast<int>(len), text);
}

// One method message: 1 authenticated, 0 failed, -1 postponed.
int run_method(AuthContext* authctxt, int type, char* info, size_t infolen) {
    const Proto1MethodEntry* meth = auth1_method_lookup(type);
    if (meth == nullptr) {
        logit("Unknown message during authentication: type %d", type);
        return 0;
    }
    if (!*meth->enabled) {
        verbose("%s authentication disabled.", meth->name);
        return 0;
    }
    int authenticated = meth->method(authctxt, info, infolen);
    // Nothing has been decided yet, so the checks below wait for the final message.
    if (authenticated == -1) return -1;
    // A last guard: a method that accepts the placeholder account ends the process instead of
    // logging anyone in.
    if (authenticated && !authctxt->valid)
        fatal("INTERNAL ERROR: authenticated invalid user %s", authctxt->user);
    // Checked after the method because a forced command is known only then. A refusal becomes an
    // ordinary failure, which is logged and counted.
    if (authenticated && authctxt->pw->pw_uid == 0 && !auth_root_allowed(meth->name)) authenticated = 0;
    // Unlike the root rule, a refusal by PAM ends the connection at once.
    if (authenticated && options.use_pam && !PRIVSEP(do_pam_account())) pam_account_refused(authctxt);
    return authenticated;
}

void auth1_loop(AuthContext* authctxt) {
    debug("Attempting authentication for %s%.100s.", authctxt->valid ? "" : "invalid user ", authctxt->user);
    if (empty_password_accepted(authctxt)) {
        auth_log(authctxt, 1, 0, "without authentication", nullptr, "");
        return;
    }
    // This answers the user name message and tells the client that it has to authenticate. It does
    // not count as a failure.
    send_failure();
    int prev = 0;
    char info[INFO_LEN];
    for (;;) {
        info[0] = '\0';
        int type = packet_read();
        // A client may drop a challenge by sending something else instead of the reply, and the
        // pending state must then be discarded.
        if (prev == SSH_CMSG_AUTH_TIS && type != SSH_CMSG_AUTH_TIS_RESPONSE)
            abandon_challenge_response(authctxt);
        prev = type;
        int authenticated = run_method(authctxt, type, info, sizeof(info));
        // A postponed attempt is neither logged nor counted, and its handler has already sent the
        // client a message.
        if (authenticated == -1) continue;
        auth_log(authctxt, authenticated, 0, get_authname(type), nullptr, info);
        // Safe to release now, as info held its own copy of the name for the log line.
        if (client_user != nullptr) {
            xfree(client_user);
            client_user = nullptr;
        }
        if (authenticated) return;
        // With max_auth_tries 6 and a counter starting at 0, the sixth failure disconnects instead
        // of getting a failure reply.
        if (++authctxt->failures >= options.max_auth_tries)
            packet_disconnect("Too many authentication failures for %.100s", authctxt->user);
        send_failure();
    }
}

}  // namespace

void do_authentication(AuthContext* authctxt) {
    packet_read_expect(SSH_CMSG_USER);
    uint32_t ulen = 0;
    char* user = packet_get_cstring(&ulen);  // user
    packet_check_eom();
    // Splits the name in place: "guest:abc" gives user "guest" and style "abc". The style is then
    // copied, so it does not depend on the user string's allocation.
    char* style = strchr(user, ':');
    if (style != nullptr) *style++ = '\0';
    authctxt->user = user;
    authctxt->style = style != nullptr ? xstrdup(style) : nullptr;

    struct passwd* pw = PRIVSEP(getpwnamallow(user));
    if (pw != nullptr) {
        authctxt->valid = 1;
        authctxt->pw = pw;
    } else {
        debug("do_authentication: invalid user %s", user);
        // The placeholder lets later code use pw without null checks. valid is not touched here,
        // so the caller must pass a record where it is 0.
        authctxt->pw = fakepw();
    }
    if (options.num_authentication_methods != 0)
        fatal("AuthenticationMethods is not supported with VELK protocol 1");
    // The title shows the name only for valid accounts.
    setproctitle("%s%s", authctxt->valid ? user : "unknown", use_privsep ? " [net]" : "");
    // PAM has to be started before the loop, whose first step may already ask it about an empty
    // password.
    if (options.use_pam) PRIVSEP(start_pam(authctxt));
    // Without privilege separation, a server not running as root can only log in the user it runs
    // as.
    if (!use_privsep && getuid() != 0 && authctxt->pw != nullptr && authctxt->pw->pw_uid != getuid())
        packet_disconnect("Cannot change user when server not running as root.");

    auth1_loop(authctxt);

    // The loop leaves by disconnecting or by a successful login, so success can be sent without
    // another check.
    packet_start(SSH_SMSG_SUCCESS);
    packet_send();
    packet_write_wait();
}

}  // namespace velk
