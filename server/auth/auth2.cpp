/*
 * Runs protocol-2 user authentication from packet handlers: do_authentication2 accepts only a
 * service request at first, that handler opens the way for user requests, and the dispatch loop
 * ends once authctxt->success is set. The first user request fixes account, service and method
 * lists for the connection; later ones only try methods. A method's result goes to
 * userauth_finish, which applies the root rule, the method lists and the PAM account check before
 * it answers. The state between packets lives in AuthContext, where postponed means that a later
 * packet's handler will finish the attempt.
 */
#include "server/auth/auth2.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <strings.h>

#include "protocol/compat.h"
#include "protocol/dispatch.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "server/auth/auth.h"
#include "server/auth/auth2_chall.h"
#include "server/auth/auth2_methods.h"
#include "server/auth/auth_pam.h"
#include "server/base/monitor_wrap.h"
#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "support/atomicio.h"
#include "support/log.h"
#include "support/port.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// Takes an account whose strings were each allocated on their own; the static record of getpwnam
// must not come here. The password field is wiped first so that its text does not stay behind in
// freed memory.
void free_account(struct passwd* pw) {
    xfree(pw->pw_name);
    explicit_bzero(pw->pw_passwd, strlen(pw->pw_passwd));
    xfree(pw->pw_passwd);
    xfree(pw->pw_gecos);
    xfree(pw->pw_dir);
    xfree(pw->pw_shell);
    xfree(pw);
}

// Sent once, before the reply to the first request.
void auth2_banner() {
    if (options.banner == nullptr || strcasecmp(options.banner, "none") == 0 ||
        (datafellows & VELK_BUG_NO_BANNER) != 0)
        return;
    char* banner = PRIVSEP(auth2_read_banner());
    if (banner == nullptr) return;
    userauth_send_banner(banner);
    xfree(banner);
}

// The list begins with method followed by a comma or by its end.
bool methods_list_begins_with(const char* list, const char* method) {
    // The character after the match must end the name: "pass" does not begin "password,publickey",
    // because list[4] is 'w'. Reading list[l] stays inside the string, since strncmp has already
    // matched l characters.
    size_t l = strlen(method);
    return strncmp(list, method, l) == 0 && (list[l] == '\0' || list[l] == ',');
}

// Without configured lists any method may run. Otherwise a method may run only while it heads a
// remaining list: with "publickey,password" alone, password is refused until publickey has
// succeeded and been dropped.
bool auth2_method_permitted(AuthContext* authctxt, const char* method) {
    if (options.num_authentication_methods == 0) return true;
    for (uint32_t i = 0; i < authctxt->num_auth_methods; i++)
        if (methods_list_begins_with(authctxt->auth_methods[i], method)) return true;
    return false;
}

// Replaces *list by its text after method and its comma; 1 when it began with method.
int methods_list_drop_first(char** list, const char* method) {
    if (!methods_list_begins_with(*list, method)) return 0;
    const char* rest = *list + strlen(method);
    if (*rest == ',') rest++;
    // The copy comes before the free because rest points into the old string. "publickey,password"
    // becomes "password", and a list of one name becomes "", which auth2_update_methods_lists
    // takes as complete.
    char* copy = xstrdup(rest);
    xfree(*list);
    *list = copy;
    return 1;
}

bool method_switched_on(const Proto2MethodEntry* m) {
    return m->enabled != nullptr && *m->enabled != 0;
}

// Unknown, switched-off and currently not permitted methods all give null and the same log line,
// so the caller treats them alike as a failed attempt.
Proto2MethodEntry* auth2_find_method(AuthContext* authctxt, const char* name) {
    if (name != nullptr) {
        for (Proto2MethodEntry* const* m = authmethods; *m != nullptr; m++) {
            if (method_switched_on(*m) && strcmp(name, (*m)->name) == 0 &&
                auth2_method_permitted(authctxt, (*m)->name))
                return *m;
        }
    }
    debug2("Unrecognized authentication method name: %s", name != nullptr ? name : "NULL");
    return nullptr;
}

// The methods that may continue, in table order, without "none".
char* auth2_methods_for_failure(AuthContext* authctxt) {
    ByteBuffer b;
    buffer_init(&b);
    for (Proto2MethodEntry* const* m = authmethods; *m != nullptr; m++) {
        if (strcmp((*m)->name, "none") == 0 || !method_switched_on(*m) ||
            !auth2_method_permitted(authctxt, (*m)->name))
            continue;
        if (buffer_len(&b) > 0) buffer_append(&b, ",", 1);
        buffer_append(&b, (*m)->name, static_cast<uint32_t>(strlen((*m)->name)));
    }
    // Appending one byte of "" adds the terminating NUL that xstrdup needs; with no method left
    // the result is an empty string, not null.
    buffer_append(&b, "", 1);
    char* list = xstrdup(static_cast<const char*>(buffer_ptr(&b)));
    buffer_free(&b);
    return list;
}

// What the first request fixes: account, user, service, style, banner, lists.
void setup_first_request(AuthContext* authctxt, const char* user, const char* service, const char* style) {
    struct passwd* pw = PRIVSEP(getpwnamallow(user));
    authctxt->user = xstrdup(user);
    if (pw != nullptr && strcmp(service, "ssh-connection") == 0) {
        authctxt->pw = pw;
        authctxt->valid = 1;
        debug2("input_userauth_request: setting up authctxt for %s", user);
    } else {
        // The account can exist while the service name is wrong; it is then dropped, and the user
        // is handled like an invalid one.
        if (pw != nullptr) free_account(pw);
        logit("input_userauth_request: invalid user %s", user);
        authctxt->pw = fakepw();
    }
    if (options.use_pam) PRIVSEP(start_pam(authctxt));
    setproctitle("%s%s", authctxt->valid ? user : "unknown", use_privsep ? " [net]" : "");
    authctxt->service = xstrdup(service);
    authctxt->style = style != nullptr ? xstrdup(style) : nullptr;
    if (use_privsep) mm_inform_authserv(service, style);
    auth2_banner();
    // The lists must be ready before the caller looks up the method, since auth2_find_method
    // consults them. A configuration whose lists all contain disabled methods ends the connection
    // here.
    if (auth2_setup_methods_lists(authctxt) != 0) packet_disconnect("no authentication methods enabled");
}

// The names are computed at the time of the reply, so after a partial success they already show
// what follows the method just dropped.
void send_failure(AuthContext* authctxt, int partial) {
    char* methods = auth2_methods_for_failure(authctxt);
    debug3("%s: failure partial=%d next methods=\"%s\"", "userauth_finish", partial, methods);
    packet_start(SSH2_MSG_USERAUTH_FAILURE);
    packet_put_cstring(methods);
    packet_put_char(partial);
    packet_send();
    packet_write_wait();
    xfree(methods);
}

}  // namespace

void do_authentication2(AuthContext* authctxt) {
    // Message types without a handler of their own end up in dispatch_protocol_error, so a user
    // request sent before the service was accepted is a protocol error.
    dispatch_init(&dispatch_protocol_error);
    dispatch_set(SSH2_MSG_SERVICE_REQUEST, &input_service_request);
    dispatch_run(DISPATCH_BLOCK, &authctxt->success, authctxt);
}

void input_service_request(int, uint32_t, void* ctxt) {
    auto* authctxt = static_cast<AuthContext*>(ctxt);
    char* service = packet_get_cstring(nullptr);  // service name
    packet_check_eom();
    if (authctxt == nullptr) fatal("input_service_request: no authctxt");

    if (strcmp(service, "ssh-userauth") != 0 || authctxt->success) {
        debug("bad service request %s", service);
        packet_disconnect("bad service request %s", service);
    }
    dispatch_set(SSH2_MSG_USERAUTH_REQUEST, &input_userauth_request);
    packet_start(SSH2_MSG_SERVICE_ACCEPT);
    packet_put_cstring(service);
    packet_send();
    packet_write_wait();
    xfree(service);
}

// Handles one attempt from parsing to reply. The method name is the last field read here; what
// follows it in the packet belongs to the method's own function.
void input_userauth_request(int, uint32_t, void* ctxt) {
    auto* authctxt = static_cast<AuthContext*>(ctxt);
    if (authctxt == nullptr) fatal("input_userauth_request: no authctxt");
    char* user = packet_get_cstring(nullptr);     // user name
    char* service = packet_get_cstring(nullptr);  // service name
    char* method = packet_get_cstring(nullptr);   // method name
    debug("userauth-request for user %s service %s method %s", user, service, method);
    debug("attempt %d failures %d", authctxt->attempt, authctxt->failures);

    // The name is cut in place: "bob:pam" gives user "bob" and style "pam". Later comparisons
    // therefore see the bare name, and only the first request's style is kept.
    char* style = strchr(user, ':');
    if (style != nullptr) *style++ = '\0';

    // The increment happens on the first request too, so attempt is 1 while that request is being
    // finished; userauth_finish relies on this to recognise an opening "none".
    if (authctxt->attempt++ == 0) {
        setup_first_request(authctxt, user, service, style);
    } else if (strcmp(user, authctxt->user) != 0 || strcmp(service, authctxt->service) != 0) {
        packet_disconnect("Change of username or service not allowed: (%s,%s) -> (%s,%s)", authctxt->user,
                          authctxt->service, user, service);
    }

    // A new request abandons whatever multi-packet exchange was still open. Its handlers and state
    // must go before the next method starts, or a late answer could finish the wrong attempt.
    auth2_challenge_stop(authctxt);
    dispatch_set(SSH2_MSG_USERAUTH_GSSAPI_TOKEN, nullptr);
    dispatch_set(SSH2_MSG_USERAUTH_GSSAPI_EXCHANGE_COMPLETE, nullptr);
    authctxt->postponed = 0;
    authctxt->server_caused_failure = 0;

    int authenticated = 0;
    Proto2MethodEntry* m = auth2_find_method(authctxt, method);
    if (m != nullptr) {
        debug2("input_userauth_request: try method %s", method);
        authenticated = m->userauth(authctxt);
    }
    // An unfound method arrives here with 0 as well, so it gets a failure reply and counts towards
    // the limit.
    userauth_finish(authctxt, authenticated, method, nullptr);

    xfree(service);
    xfree(user);
    xfree(method);
}

// The order of the checks matters: the root rule can cancel a success before it uses up a list
// entry, and the PAM account check runs only when no further method is required.
void userauth_finish(AuthContext* authctxt, int authenticated, const char* method, const char* submethod) {
    if (!authctxt->valid && authenticated)
        fatal("INTERNAL ERROR: authenticated invalid user %s", authctxt->user);
    if (authenticated && authctxt->postponed) fatal("INTERNAL ERROR: authenticated and postponed");

    if (authenticated && authctxt->pw->pw_uid == 0 && !auth_root_allowed(method)) authenticated = 0;

    int partial = 0;
    if (authenticated && options.num_authentication_methods != 0) {
        // A success that completes no list is turned into a failure with the partial flag. With
        // "publickey,password", a good key gives partial 1 and "password" as the next method; the
        // good password then completes the list.
        if (!auth2_update_methods_lists(authctxt, method)) {
            authenticated = 0;
            partial = 1;
        }
    }

    auth_log(authctxt, authenticated, partial, method, submethod, " velk2");
    // A postponed method has sent its own message already, so no reply and no failure count are
    // due yet.
    if (authctxt->postponed) return;

    if (authenticated == 1 && options.use_pam && !PRIVSEP(do_pam_account())) {
        if (buffer_len(&loginmsg) > 0) {
            // The buffer holds no terminator of its own, and the banner function expects a C
            // string. The wait after it pushes the text out before fatal ends the process.
            buffer_append(&loginmsg, "\0", 1);
            userauth_send_banner(static_cast<const char*>(buffer_ptr(&loginmsg)));
            packet_write_wait();
        }
        fatal("Access denied for user %s by PAM account configuration", authctxt->user);
    }

    if (authenticated == 1) {
        // A client may have sent further requests before it saw the success; they are ignored from
        // now on instead of being protocol errors.
        dispatch_set(SSH2_MSG_USERAUTH_REQUEST, &dispatch_protocol_ignore);
        packet_start(SSH2_MSG_USERAUTH_SUCCESS);
        packet_send();
        packet_write_wait();
        authctxt->success = 1;
        return;
    }

    // The first request's "none" only asks for the list of methods.
    if (!authctxt->server_caused_failure && (authctxt->attempt > 1 || strcmp(method, "none") != 0))
        authctxt->failures++;
    // The comparison follows the increment: with max_auth_tries at 6, the sixth counted failure
    // disconnects without a failure reply.
    if (authctxt->failures >= options.max_auth_tries)
        packet_disconnect("Too many authentication failures for %.100s", authctxt->user);
    send_failure(authctxt, partial);
}

char* auth2_read_banner() {
    if (options.banner == nullptr) return nullptr;
    int fd = open(options.banner, O_RDONLY);
    if (fd == -1) return nullptr;
    struct stat st;
    // Empty files and files over 1048576 bytes give no banner. One of 300000 bytes passes here and
    // is cut to 262139 below.
    if (fstat(fd, &st) == -1 || st.st_size <= 0 || st.st_size > AUTH2_BANNER_MAX_FILE) {
        close(fd);
        return nullptr;
    }
    size_t len = static_cast<size_t>(st.st_size);
    // Under privilege separation the text travels in one monitor message.
    if (len > AUTH2_BANNER_MAX_SEND) {
        logit("Banner %.200s has %zu bytes; sending the first %u", options.banner, len,
              AUTH2_BANNER_MAX_SEND);
        len = AUTH2_BANNER_MAX_SEND;
    }
    auto* banner = static_cast<char*>(xmalloc(len + 1));
    size_t n = atomicio(read, fd, banner, len);
    close(fd);
    // A short read, for instance from a file that shrank after fstat, yields no banner rather than
    // a piece of one.
    if (n != len) {
        xfree(banner);
        return nullptr;
    }
    banner[n] = '\0';
    return banner;
}

// The client check is repeated here because userauth_finish also sends PAM's message this way. The
// packet is not waited for, so a caller about to exit must do that itself.
void userauth_send_banner(const char* msg) {
    if ((datafellows & VELK_BUG_NO_BANNER) != 0) return;
    packet_start(SSH2_MSG_USERAUTH_BANNER);
    packet_put_cstring(msg);  // text
    packet_put_cstring("");   // language tag
    packet_send();
    debug("%s: sent", __func__);
}

int auth2_setup_methods_lists(AuthContext* authctxt) {
    debug3("%s: checking methods", __func__);
    authctxt->num_auth_methods = 0;
    if (options.num_authentication_methods == 0) return 0;
    // There is room for all configured lists, but the accepted ones are packed at the front and
    // num_auth_methods counts only those. They are copies, since progress shortens them while
    // options must stay as configured.
    authctxt->auth_methods =
        static_cast<char**>(xcalloc(options.num_authentication_methods, sizeof(*authctxt->auth_methods)));
    for (uint32_t i = 0; i < options.num_authentication_methods; i++) {
        const char* list = options.authentication_methods[i];
        if (auth2_methods_valid(list, 1) != 0) {
            logit("Authentication methods list \"%s\" contains disabled method, skipping", list);
            continue;
        }
        debug("authentication methods list %d: %s", authctxt->num_auth_methods, list);
        authctxt->auth_methods[authctxt->num_auth_methods++] = xstrdup(list);
    }
    if (authctxt->num_auth_methods == 0) {
        error("No AuthenticationMethods left after eliminating disabled methods");
        return -1;
    }
    return 0;
}

// One success advances all lists it heads. From "publickey,password" and
// "publickey,keyboard-interactive", publickey leaves "password" and "keyboard-interactive" and
// returns 0; either of these then empties its list and returns 1.
int auth2_update_methods_lists(AuthContext* authctxt, const char* method) {
    debug3("%s: updating methods list after \"%s\"", __func__, method);
    bool found = false;
    for (uint32_t i = 0; i < authctxt->num_auth_methods; i++) {
        if (!methods_list_drop_first(&authctxt->auth_methods[i], method)) continue;
        found = true;
        if (*authctxt->auth_methods[i] == '\0') {
            debug2("authentication methods list %d complete", i);
            return 1;
        }
        debug3("authentication methods list %d remaining: \"%s\"", i, authctxt->auth_methods[i]);
    }
    // auth2_find_method lets through only methods that head a list, so a miss here means the state
    // is inconsistent, and going on could grant or deny wrongly.
    if (!found) fatal("%s: method not in AuthenticationMethods", __func__);
    return 0;
}

}  // namespace velk
