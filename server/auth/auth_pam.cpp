/*
 * Carries a login through PAM: authentication, account check, credentials, session and password
 * change, with one handle and its results kept in file-level state. For keyboard-interactive
 * logins velkpam_device forks a process that calls pam_authenticate; a socket pair brings its
 * prompts to velkpam_query and takes answers from velkpam_respond. That process works on a copy of
 * the handle, so on success it sends back account status, change flag and environment for import.
 * velkpam_auth_passwd instead runs PAM in the calling process with a ready password. The handle
 * must be started first, and velkpam_cleanup undoes session and credentials before ending it.
 */
#include "server/auth/auth_pam.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/compat.h"
#include "protocol/packet.h"
#include "server/auth/auth.h"
#include "server/auth/auth2_chall.h"
#include "server/base/monitor_wrap.h"
#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "support/bufaux.h"
#include "support/buffer.h"
#include "support/canohost.h"
#include "support/log.h"
#include "support/msg.h"
#include "support/port.h"
#include "support/readpass.h"
#include "support/xmalloc.h"

// Declared outside the namespace so that it names the C library's variable and not a new
// velk::environ.
extern char** environ;

namespace velk {

// Goes to PAM in place of the client's answer when the account is invalid or root may not use a
// password, so the modules still run instead of being skipped.
const char* const velkpam_obtam = "\b\r\n\177NOTAMATCH";

namespace {

// Bit of the forwarding restriction flags owned by a pending password change.
constexpr int PWCHANGE_RESTRICTION = 2;
// Environment strings the PAM authentication process may report.
constexpr uint32_t PAM_MAX_ENV = 1024;
// Longest echoed answer read on the terminal.
constexpr size_t TTY_ANSWER_MAX = 512;

pam_handle_t* velkpam_handle = nullptr;
// Result of the latest PAM call that was recorded; velkpam_cleanup hands it to pam_end as the
// final status.
int velkpam_err = PAM_SUCCESS;
AuthContext* velkpam_authctxt = nullptr;
// -1 until the account check has run, then 0 for refused or 1 for allowed. do_pam_account returns
// a value other than -1 without asking PAM again.
int velkpam_account_status = -1;
// Null-terminated environment reported by the authentication process, owned here until
// fetch_pam_child_environment hands it over.
char** velkpam_env = nullptr;
int velkpam_session_open = 0;
int velkpam_cred_established = 0;
// Set by velkpam_respond when the device accepts the login; from then on a failing pam_setcred is
// fatal instead of being logged.
int velkpam_authenticated = 0;
// Borrowed for the length of one pam_authenticate call and null otherwise, so velkpam_passwd_conv
// refuses a prompt that comes at another time.
const char* velkpam_password = nullptr;

// Context whose process is running or not yet cleaned up. The SIGCHLD handler reads it, hence the
// volatile pointer.
PamAuthContext* volatile cleanup_ctxt = nullptr;
// Wait status of the authentication process, -1 while it has not been reaped. A kill or wait is
// allowed only while this is -1.
int velkpam_thread_status = -1;
void (*velkpam_oldsig)(int) = SIG_DFL;

// Judges by uid, so an account with another name but uid 0 counts as root. It reads pw, therefore
// callers test authctxt->valid first.
int root_may_use_password(const AuthContext* authctxt) {
    return authctxt->pw->pw_uid != 0 || options.permit_root_login == PERMIT_YES;
}

const char* message_text(const struct pam_message* m) {
    return m->msg != nullptr ? m->msg : "";
}

// Collects text for the user in loginmsg, one line feed after each message and no terminating
// null.
void append_loginmsg(const char* text) {
    buffer_append(&loginmsg, text, static_cast<uint32_t>(strlen(text)));
    buffer_append(&loginmsg, "\n", 1);
}

// Replies are PAM's to free, so they come from the system allocator.
void free_replies(struct pam_response* reply, int n) {
    // Entries without an answer are skipped, which lets a conversation that failed halfway release
    // its partly filled array. Answers may be passwords and are wiped before being freed.
    for (int i = 0; i < n; i++) {
        if (reply[i].resp == nullptr) continue;
        explicit_bzero(reply[i].resp, strlen(reply[i].resp));
        free(reply[i].resp);
    }
    free(reply);
}

// Accepts 1 to PAM_MAX_NUM_MSG messages and returns null for other counts or when memory runs out.
// The zeroed entries matter: free_replies relies on unanswered ones having a null resp.
struct pam_response* new_replies(int n) {
    if (n <= 0 || n > PAM_MAX_NUM_MSG) return nullptr;
    return static_cast<struct pam_response*>(calloc(static_cast<size_t>(n), sizeof(struct pam_response)));
}

// Refuses every conversation; installed during cleanup, when no one is expected to answer.
int velkpam_null_conv(int n, const struct pam_message**, struct pam_response**, void*) {
    debug3("PAM: %s entering, %d messages", __func__, n);
    return PAM_CONV_ERR;
}

// Conversation for steps that may inform the user but not ask: texts go to loginmsg, and a prompt
// of either kind fails the whole call. *resp is set only on full success, so PAM never gets a
// partly filled array.
int velkpam_store_conv(int n, const struct pam_message** msg, struct pam_response** resp, void*) {
    debug3("PAM: %s called with %d messages", __func__, n);
    *resp = nullptr;
    struct pam_response* reply = new_replies(n);
    if (reply == nullptr) return PAM_CONV_ERR;
    for (int i = 0; i < n; i++) {
        switch (msg[i]->msg_style) {
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                append_loginmsg(message_text(msg[i]));
                reply[i].resp_retcode = PAM_SUCCESS;
                break;
            default:
                free_replies(reply, n);
                return PAM_CONV_ERR;
        }
    }
    *resp = reply;
    return PAM_SUCCESS;
}

// Answers hidden prompts with velkpam_password. An echoed prompt fails the conversation, because
// it asks for something other than the password at hand.
int velkpam_passwd_conv(int n, const struct pam_message** msg, struct pam_response** resp, void*) {
    debug3("PAM: %s called with %d messages", __func__, n);
    *resp = nullptr;
    struct pam_response* reply = new_replies(n);
    if (reply == nullptr) return PAM_CONV_ERR;
    for (int i = 0; i < n; i++) {
        const char* text = message_text(msg[i]);
        switch (msg[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
                if (velkpam_password == nullptr) goto fail;
                // Each prompt gets its own copy, since PAM frees every reply separately while the
                // password still belongs to the caller.
                reply[i].resp = strdup(velkpam_password);
                break;
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                if (*text != '\0') append_loginmsg(text);
                reply[i].resp = strdup("");
                break;
            default:
                goto fail;
        }
        if (reply[i].resp == nullptr) goto fail;
        reply[i].resp_retcode = PAM_SUCCESS;
    }
    *resp = reply;
    return PAM_SUCCESS;
fail:
    free_replies(reply, n);
    return PAM_CONV_ERR;
}

// One line of standard input without its line feed; empty at end of file.
char* read_tty_line() {
    char buf[TTY_ANSWER_MAX];
    if (fgets(buf, sizeof(buf), stdin) == nullptr) buf[0] = '\0';
    // Cuts at the first carriage return or line feed, so "abc\r\n" gives "abc"; a line without
    // either stays whole.
    buf[strcspn(buf, "\r\n")] = '\0';
    char* line = strdup(buf);
    explicit_bzero(buf, sizeof(buf));
    return line;
}

char* read_tty_secret(const char* prompt) {
    char* p = read_passphrase(prompt, RP_ALLOW_STDIN);
    // PAM releases replies with free, whereas the passphrase is released with xfree, so the answer
    // is copied and the first buffer wiped. A failed copy gives null, which the caller turns into
    // a conversation error.
    char* copy = strdup(p);
    explicit_bzero(p, strlen(p));
    xfree(p);
    return copy;
}

int velkpam_tty_conv(int n, const struct pam_message** msg, struct pam_response** resp, void*) {
    debug3("PAM: %s called with %d messages", __func__, n);
    *resp = nullptr;
    // Without a terminal there is no one to ask, so the conversation fails before anything is
    // allocated.
    if (!isatty(STDIN_FILENO)) return PAM_CONV_ERR;
    struct pam_response* reply = new_replies(n);
    if (reply == nullptr) return PAM_CONV_ERR;
    for (int i = 0; i < n; i++) {
        const char* text = message_text(msg[i]);
        switch (msg[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
                reply[i].resp = read_tty_secret(text);
                if (reply[i].resp == nullptr) goto fail;
                break;
            case PAM_PROMPT_ECHO_ON:
                fprintf(stderr, "%s\n", text);
                reply[i].resp = read_tty_line();
                if (reply[i].resp == nullptr) goto fail;
                break;
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                fprintf(stderr, "%s\n", text);
                break;
            default:
                goto fail;
        }
        reply[i].resp_retcode = PAM_SUCCESS;
    }
    *resp = reply;
    return PAM_SUCCESS;
fail:
    free_replies(reply, n);
    return PAM_CONV_ERR;
}

// Four conversations for four phases: null_conv in cleanup, store_conv from the start of the
// handle through credentials and session, tty_conv for a password change on the terminal,
// passwd_conv for a password already received.
struct pam_conv null_conv = {velkpam_null_conv, nullptr};
struct pam_conv store_conv = {velkpam_store_conv, nullptr};
struct pam_conv tty_conv = {velkpam_tty_conv, nullptr};
struct pam_conv passwd_conv = {velkpam_passwd_conv, nullptr};

void set_conv_or_die(const struct pam_conv* conv) {
    velkpam_err = pam_set_item(velkpam_handle, PAM_CONV, conv);
    if (velkpam_err != PAM_SUCCESS)
        fatal("PAM: failed to set PAM_CONV: %s", pam_strerror(velkpam_handle, velkpam_err));
}

// Ends the handle and clears the pointer, so that the next velkpam_start_handle begins afresh and
// velkpam_cleanup does not end it twice.
void forget_handle(int status) {
    if (velkpam_handle != nullptr) pam_end(velkpam_handle, status);
    velkpam_handle = nullptr;
}

// ---- The PAM authentication process ----

// Relays PAM's messages to the owner; prompts wait for its answer.
int velkpam_thread_conv(int n, const struct pam_message** msg, struct pam_response** resp, void* data) {
    debug3("PAM: %s entering, %d messages", __func__, n);
    *resp = nullptr;
    if (data == nullptr) {
        error("PAM: conversation function passed a null context");
        return PAM_CONV_ERR;
    }
    auto* ctxt = static_cast<PamAuthContext*>(data);
    // Messages are handled one at a time: the type byte is the PAM style and the body one string.
    // A prompt blocks until a PAM_AUTHTOK message with one string comes back; another type, a
    // missing string or a closed socket fails the conversation.
    struct pam_response* reply = new_replies(n);
    if (reply == nullptr) return PAM_CONV_ERR;
    ByteBuffer buffer;
    buffer_init(&buffer);
    for (int i = 0; i < n; i++) {
        int style = msg[i]->msg_style;
        switch (style) {
            case PAM_PROMPT_ECHO_OFF:
            case PAM_PROMPT_ECHO_ON: {
                buffer_put_cstring(&buffer, message_text(msg[i]));  // prompt
                if (velk_msg_send(ctxt->child_socket, static_cast<unsigned char>(style), &buffer) == -1)
                    goto fail;
                if (velk_msg_recv(ctxt->child_socket, &buffer) == -1) goto fail;
                unsigned char type = 0;
                if (buffer_get_char_ret(&type, &buffer) == -1 || type != PAM_AUTHTOK) goto fail;
                char* answer = buffer_get_cstring_ret(&buffer, nullptr);  // answer
                if (answer == nullptr) goto fail;
                // The reply must come from the system allocator for PAM to free, so the received
                // answer is copied, then wiped and released.
                reply[i].resp = strdup(answer);
                explicit_bzero(answer, strlen(answer));
                xfree(answer);
                if (reply[i].resp == nullptr) goto fail;
                break;
            }
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                buffer_put_cstring(&buffer, message_text(msg[i]));  // text
                if (velk_msg_send(ctxt->child_socket, static_cast<unsigned char>(style), &buffer) == -1)
                    goto fail;
                break;
            default:
                goto fail;
        }
        reply[i].resp_retcode = PAM_SUCCESS;
        buffer_clear(&buffer);
    }
    buffer_free(&buffer);
    *resp = reply;
    return PAM_SUCCESS;
fail:
    free_replies(reply, n);
    buffer_free(&buffer);
    return PAM_CONV_ERR;
}

// Leaves with _exit, so exit handlers and unflushed stdio buffers inherited from the owner are not
// run or written a second time.
[[noreturn]] void velkpam_proc_exit(int status) {
    _exit(status);
}

// Writes the count first and then the strings, the order in which import_environments reads them.
// A null list is sent as count 0.
void put_string_list(ByteBuffer* b, char* const* list) {
    uint32_t n = 0;
    while (list != nullptr && list[n] != nullptr) n++;
    buffer_put_int(b, n);  // count
    for (uint32_t i = 0; i < n; i++) buffer_put_cstring(b, list[i]);
}

// Empties the environment, keeping only TZ.
void reset_environment() {
    // The value is copied first because clearenv may invalidate what getenv returned.
    const char* tz = getenv("TZ");
    char* saved_tz = tz != nullptr ? xstrdup(tz) : nullptr;
    clearenv();
    if (saved_tz != nullptr) {
        if (setenv("TZ", saved_tz, 1) == -1) error("PAM: could not set TZ environment: %s", strerror(errno));
        xfree(saved_tz);
    }
}

// Body of the forked process; it reports one final result over child_socket and exits. It exits
// with status 0 even when authentication fails, because the owner's SIGCHLD handler treats a
// non-zero exit as a crash and ends the connection.
[[noreturn]] void velkpam_thread(PamAuthContext* ctxt) {
    int flags = options.permit_empty_passwords == 0 ? PAM_DISALLOW_NULL_AUTHTOK : 0;
    const void* pam_user = nullptr;
    pam_get_item(velkpam_handle, PAM_USER, &pam_user);
    // The whole environment is sent to the owner on success, so it is emptied first: what is
    // reported is then TZ and whatever the PAM modules set, not the daemon's own variables.
    reset_environment();
    setproctitle("%s [pam]", velkpam_authctxt != nullptr && velkpam_authctxt->valid && pam_user != nullptr
                                 ? static_cast<const char*>(pam_user)
                                 : "unknown");
    if (velkpam_authctxt == nullptr) fatal("%s: PAM authctxt not initialized", __func__);

    ByteBuffer buffer;
    buffer_init(&buffer);
    struct pam_conv conv = {velkpam_thread_conv, ctxt};
    velkpam_err = pam_set_item(velkpam_handle, PAM_CONV, &conv);
    if (velkpam_err == PAM_SUCCESS) velkpam_err = pam_authenticate(velkpam_handle, flags);
    // With protocol 2 the account check and a forced password change happen here too, while the
    // relay to the client is still open for their prompts. Otherwise the status stays -1, travels
    // back as -1, and the owner's do_pam_account asks PAM itself.
    if (velkpam_err == PAM_SUCCESS && compat20) {
        if (!do_pam_account()) {
            velkpam_err = PAM_ACCT_EXPIRED;
        } else if (velkpam_authctxt->force_pwchange) {
            velkpam_err = velkpam_chauthtok_ruid(velkpam_handle, PAM_CHANGE_EXPIRED_AUTHTOK);
            // The password has just been changed, so the flag that is sent to the owner must be 0
            // again.
            if (velkpam_err == PAM_SUCCESS) velkpam_password_change_required(0);
        }
    }
    if (velkpam_err != PAM_SUCCESS) {
        buffer_put_cstring(&buffer, pam_strerror(velkpam_handle, velkpam_err));  // error text
        // Two failure types are sent: an expired or refused account keeps its own, which bars
        // later attempts in velkpam_init_ctx, and every other error becomes PAM_AUTH_ERR with its
        // text in the body.
        velk_msg_send(ctxt->child_socket, velkpam_err == PAM_ACCT_EXPIRED ? PAM_ACCT_EXPIRED : PAM_AUTH_ERR,
                      &buffer);
        velkpam_proc_exit(0);
    }
    // velkpam_query reads a string after the type byte of every message, so success needs one as
    // well before its numbers and lists.
    buffer_put_cstring(&buffer, "OK");
    buffer_put_int(&buffer, static_cast<uint32_t>(velkpam_account_status));            // account status
    buffer_put_int(&buffer, static_cast<uint32_t>(velkpam_authctxt->force_pwchange));  // change flag
    put_string_list(&buffer, environ);                                                 // process environment
    char** env_from_pam = pam_getenvlist(velkpam_handle);
    put_string_list(&buffer, env_from_pam);  // PAM environment
    free_pam_environment(env_from_pam);
    velk_msg_send(ctxt->child_socket, PAM_SUCCESS, &buffer);
    buffer_free(&buffer);
    velkpam_proc_exit(0);
}

void velkpam_child_exit_handler(int) {
    // The handler may interrupt code that is about to read errno, so each return path restores it.
    int save_errno = errno;
    signal(SIGCHLD, SIG_DFL);
    PamAuthContext* ctxt = cleanup_ctxt;
    if (ctxt == nullptr || ctxt->pid <= 0) {
        errno = save_errno;
        return;
    }
    int status = 0;
    // A result of 0 means the PAM process is still running and the signal came from another child;
    // -1 means the wait failed.
    pid_t r = waitpid(ctxt->pid, &status, WNOHANG);
    if (r <= 0) {
        // Some other child ended: the PAM process goes with it.
        kill(ctxt->pid, SIGTERM);
        while ((r = waitpid(ctxt->pid, &status, 0)) == -1 && errno == EINTR) {
        }
        if (r <= 0) {
            errno = save_errno;
            return;
        }
    }
    // Storing the status marks the process as reaped, so velkpam_thread_cleanup neither kills nor
    // waits for that pid again.
    velkpam_thread_status = status;
    // SIGTERM is how this code stops the process itself, so that ending is not reported as a
    // crash.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) {
        errno = save_errno;
        return;
    }
    if (WIFSIGNALED(status)) sigdie("PAM: authentication thread exited unexpectedly");
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) sigdie("PAM: authentication thread exited uncleanly");
    errno = save_errno;
}

// In the PAM authentication process: the client's connection and the
// listener's start-up slot belong to the owner. A module may outlive the
// owner (the login grace time ends it), and must then keep neither open.
void close_connection_descriptors() {
    int in = packet_get_connection_in();
    int out = packet_get_connection_out();
    if (in != -1) close(in);
    // Both directions may share one descriptor, which must be closed once: a second close could
    // hit a number already reused.
    if (out != -1 && out != in) close(out);
    if (startup_pipe != -1) close(startup_pipe);
    startup_pipe = -1;
}

// 0, or -1 when the process could not be started.
int velkpam_proc_create(PamAuthContext* ctxt) {
    velkpam_thread_status = -1;
    // A process that ends at once must still meet the exit handler.
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &saved);
    pid_t pid = fork();
    if (pid == -1) {
        // Unblocking and logging can change errno, and velkpam_init_ctx prints it after this
        // function returns.
        int save_errno = errno;
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        error("fork(): %s", strerror(save_errno));
        errno = save_errno;
        return -1;
    }
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        // Once the owner's end is closed here, a read on child_socket sees end of file when the
        // owner goes away; an open copy would leave it waiting forever.
        close(ctxt->parent_socket);
        ctxt->parent_socket = -1;
        close_connection_descriptors();
        // A fatal error here ends this process only, not the connection.
        the_authctxt = nullptr;
        velkpam_thread(ctxt);
    }
    ctxt->pid = pid;
    // Likewise in the owner: with this copy closed, velkpam_query's receive ends when the process
    // dies without a result.
    close(ctxt->child_socket);
    ctxt->child_socket = -1;
    // pid and cleanup_ctxt must both be set before SIGCHLD is unblocked, because the handler
    // returns without reaping when either is missing.
    cleanup_ctxt = ctxt;
    velkpam_oldsig = signal(SIGCHLD, velkpam_child_exit_handler);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return 0;
}

// Reads the success message in the order velkpam_thread wrote it, after the "OK" string: status,
// change flag, process environment, PAM environment. The calls that return no error code leave a
// short message to the buffer code.
void import_environments(ByteBuffer* b) {
    debug3("PAM: %s entering", __func__);
    velkpam_account_status = static_cast<int>(buffer_get_int(b));           // account status
    velkpam_password_change_required(static_cast<int>(buffer_get_int(b)));  // change flag
    uint32_t num_env = buffer_get_int(b);                                   // process environment
    if (num_env > PAM_MAX_ENV)
        fatal("%s: received %u environment variables, expected <= %u", __func__, num_env, PAM_MAX_ENV);
    free_pam_environment(velkpam_env);
    // One slot more than the count holds the terminating null: 3 strings take 4 slots.
    velkpam_env = static_cast<char**>(xcalloc(num_env + 1, sizeof(char*)));
    debug3("PAM: num env strings %d", static_cast<int>(num_env));
    for (uint32_t i = 0; i < num_env; i++) velkpam_env[i] = buffer_get_cstring(b, nullptr);
    velkpam_env[num_env] = nullptr;
    num_env = buffer_get_int(b);  // PAM environment
    debug("PAM: num PAM env strings %d", static_cast<int>(num_env));
    for (uint32_t i = 0; i < num_env; i++) {
        char* env = buffer_get_cstring(b, nullptr);
        // Variables set by modules live in the forked copy of the handle, so they are set again on
        // the owner's handle, where fetch_pam_environment finds them.
        int err = pam_putenv(velkpam_handle, env);
        if (err != PAM_SUCCESS) error("PAM: pam_putenv: %s", pam_strerror(velkpam_handle, err));
        xfree(env);
    }
}

// Used when velkpam_query returns -1. No prompt string is stored on those paths, so releasing the
// one-element array is enough.
void clear_query(char** name, char** info, uint32_t* num, char*** prompts, uint32_t** echo_on) {
    xfree(*name);
    xfree(*info);
    xfree(*prompts);
    xfree(*echo_on);
    *name = *info = nullptr;
    *prompts = nullptr;
    *echo_on = nullptr;
    *num = 0;
}

char* take_text(ByteBuffer* text) {
    // Buffer contents are not null-terminated; appending the one-byte "" adds the null that
    // xstrdup needs.
    buffer_append(text, "", 1);
    char* s = xstrdup(static_cast<const char*>(buffer_ptr(text)));
    buffer_clear(text);
    return s;
}

}  // namespace

// ---- Handle, account, credentials, session ----

int velkpam_start_handle(AuthContext* authctxt) {
    // A handle for the same user is kept, so password and keyboard-interactive attempts share it.
    // A handle for another name, or one whose user cannot be read, is ended and replaced.
    if (velkpam_handle != nullptr) {
        const void* pam_user = nullptr;
        velkpam_err = pam_get_item(velkpam_handle, PAM_USER, &pam_user);
        if (velkpam_err == PAM_SUCCESS && pam_user != nullptr &&
            strcmp(static_cast<const char*>(pam_user), authctxt->user) == 0)
            return 0;
        forget_handle(velkpam_err);
    }
    debug("PAM: initializing for \"%s\"", authctxt->user);
    velkpam_err = pam_start(__progname, authctxt->user, &store_conv, &velkpam_handle);
    velkpam_authctxt = authctxt;
    if (velkpam_err != PAM_SUCCESS) {
        forget_handle(velkpam_err);
        return -1;
    }
    const char* rhost = get_remote_name_or_ip(utmp_len, options.use_dns);
    debug("PAM: setting PAM_RHOST to \"%s\"", rhost);
    velkpam_err = pam_set_item(velkpam_handle, PAM_RHOST, rhost);
    if (velkpam_err == PAM_SUCCESS) {
        debug("PAM: setting PAM_TTY to \"velk\"");
        velkpam_err = pam_set_item(velkpam_handle, PAM_TTY, "velk");
    }
    // A handle without its remote host or terminal item is not kept: modules may base decisions on
    // them.
    if (velkpam_err != PAM_SUCCESS) {
        forget_handle(velkpam_err);
        return -1;
    }
    return 0;
}

void start_pam(AuthContext* authctxt) {
    if (!options.use_pam) fatal("PAM: initialisation requested when UsePAM=no");
    if (velkpam_start_handle(authctxt) == -1) fatal("PAM: initialisation failed");
}

void finish_pam() {
    velkpam_cleanup();
}

// Returns 1 when the account may log in and 0 when not, calling PAM once and then answering from
// velkpam_account_status. An expired password counts as allowed but turns on the forced change, so
// PAM_NEW_AUTHTOK_REQD gives 1 with the forwarding restrictions set.
int do_pam_account() {
    debug("%s: called", __func__);
    if (velkpam_account_status != -1) return velkpam_account_status;
    velkpam_err = pam_acct_mgmt(velkpam_handle, 0);
    debug3("PAM: %s pam_acct_mgmt = %d (%s)", __func__, velkpam_err,
           pam_strerror(velkpam_handle, velkpam_err));
    if (velkpam_err != PAM_SUCCESS && velkpam_err != PAM_NEW_AUTHTOK_REQD) {
        velkpam_account_status = 0;
        return 0;
    }
    if (velkpam_err == PAM_NEW_AUTHTOK_REQD) velkpam_password_change_required(1);
    velkpam_account_status = 1;
    return 1;
}

void velkpam_password_change_required(int required) {
    debug3("%s %d", __func__, required);
    if (velkpam_authctxt == nullptr) fatal("%s: PAM authctxt not initialized", __func__);
    velkpam_authctxt->force_pwchange = required;
    // Just the PWCHANGE_RESTRICTION bit is touched, so a restriction held in another bit survives:
    // a flag of 1 becomes 3 while the change is pending and 1 again afterwards.
    if (required) {
        no_port_forwarding_flag |= PWCHANGE_RESTRICTION;
        no_agent_forwarding_flag |= PWCHANGE_RESTRICTION;
        no_x11_forwarding_flag |= PWCHANGE_RESTRICTION;
    } else {
        no_port_forwarding_flag &= ~PWCHANGE_RESTRICTION;
        no_agent_forwarding_flag &= ~PWCHANGE_RESTRICTION;
        no_x11_forwarding_flag &= ~PWCHANGE_RESTRICTION;
    }
}

int velkpam_auth_passwd(AuthContext* authctxt, const char* password) {
    int flags = options.permit_empty_passwords == 0 ? PAM_DISALLOW_NULL_AUTHTOK : 0;
    if (!options.use_pam || velkpam_handle == nullptr)
        fatal("PAM: %s called when PAM disabled or failed to initialise.", __func__);
    velkpam_password = password;
    // An unknown user or a barred root still passes through pam_authenticate, with velkpam_obtam
    // as the password, instead of returning early and so revealing the case by its timing.
    if (!authctxt->valid || !root_may_use_password(authctxt)) velkpam_password = velkpam_obtam;
    velkpam_err = pam_set_item(velkpam_handle, PAM_CONV, &passwd_conv);
    if (velkpam_err != PAM_SUCCESS)
        fatal("PAM: %s: failed to set PAM_CONV: %s", __func__, pam_strerror(velkpam_handle, velkpam_err));
    velkpam_err = pam_authenticate(velkpam_handle, flags);
    velkpam_password = nullptr;
    // PAM's success alone is not enough: an account marked invalid is refused whatever the modules
    // say.
    if (velkpam_err == PAM_SUCCESS && authctxt->valid) {
        debug("PAM: password authentication accepted for %.100s", authctxt->user);
        return 1;
    }
    debug("PAM: password authentication failed for %.100s: %s",
          authctxt->valid ? authctxt->user : "an illegal user", pam_strerror(velkpam_handle, velkpam_err));
    return 0;
}

// Non-zero init establishes credentials, zero reinitialises them. Success is recorded so that
// velkpam_cleanup knows to delete them.
void do_pam_setcred(int init) {
    set_conv_or_die(&store_conv);
    if (init) {
        debug("PAM: establishing credentials");
        velkpam_err = pam_setcred(velkpam_handle, PAM_ESTABLISH_CRED);
    } else {
        debug("PAM: reinitializing credentials");
        velkpam_err = pam_setcred(velkpam_handle, PAM_REINITIALIZE_CRED);
    }
    if (velkpam_err == PAM_SUCCESS) {
        velkpam_cred_established = 1;
        return;
    }
    if (velkpam_authenticated) fatal("PAM: pam_setcred(): %s", pam_strerror(velkpam_handle, velkpam_err));
    debug("PAM: pam_setcred(): %s", pam_strerror(velkpam_handle, velkpam_err));
}

void do_pam_session() {
    debug3("PAM: opening session");
    set_conv_or_die(&store_conv);
    velkpam_err = pam_open_session(velkpam_handle, 0);
    if (velkpam_err == PAM_SUCCESS) {
        velkpam_session_open = 1;
        return;
    }
    // The login is not ended here: forwarding is disabled, the error is logged and the caller can
    // ask is_pam_session_open.
    velkpam_session_open = 0;
    disable_forwarding();
    error("PAM: pam_open_session(): %s", pam_strerror(velkpam_handle, velkpam_err));
}

int is_pam_session_open() {
    return velkpam_session_open;
}

// Changes the password through the terminal on standard input, so it has to run where that is the
// user's terminal. Each failure is fatal, so a return means the password was changed.
void do_pam_chauthtok() {
    if (use_privsep) fatal("Password expired (unable to change with privsep)");
    set_conv_or_die(&tty_conv);
    debug("PAM: changing password");
    velkpam_err = velkpam_chauthtok_ruid(velkpam_handle, PAM_CHANGE_EXPIRED_AUTHTOK);
    if (velkpam_err != PAM_SUCCESS)
        fatal("PAM: pam_chauthtok(): %s", pam_strerror(velkpam_handle, velkpam_err));
}

// pam_unix asks for the old password only when the real uid is not root.
int velkpam_chauthtok_ruid(void* pamh, int flags) {
    if (velkpam_authctxt == nullptr) fatal("PAM: velkpam_authctxt not initialized");
    // An argument of -1 leaves the effective uid alone: modules see the user as the real uid but
    // keep the process's effective privileges.
    if (setreuid(velkpam_authctxt->pw->pw_uid, static_cast<uid_t>(-1)) == -1)
        fatal("%s: setreuid failed: %s", __func__, strerror(errno));
    int result = pam_chauthtok(static_cast<pam_handle_t*>(pamh), flags);
    // Going on with the user's real uid would affect all later work of this process, so failing to
    // restore it is fatal.
    if (setreuid(0, static_cast<uid_t>(-1)) == -1)
        fatal("%s: setreuid failed: %s", __func__, strerror(errno));
    return result;
}

// Returns PAM's own code, PAM_SUCCESS on success. pam_putenv keeps its own copy of the
// "name=value" string, so the temporary one is freed.
int do_pam_putenv(const char* name, const char* value) {
    char* compound = nullptr;
    xasprintf(&compound, "%s=%s", name, value);
    int ret = pam_putenv(velkpam_handle, compound);
    xfree(compound);
    return ret;
}

// Handed over: the caller frees it (the session child, once).
char** fetch_pam_child_environment() {
    char** env = velkpam_env;
    velkpam_env = nullptr;
    return env;
}

// Builds a new list on each call, and the caller releases it with free_pam_environment.
char** fetch_pam_environment() {
    return pam_getenvlist(velkpam_handle);
}

void free_pam_environment(char** list) {
    if (list == nullptr) return;
    for (char** e = list; *e != nullptr; e++) free(*e);
    free(list);
}

void velkpam_cleanup() {
    // With privilege separation the monitor alone cleans up; the other process must not close the
    // session. A null handle makes a repeated call harmless.
    if (velkpam_handle == nullptr || (use_privsep && !mm_is_monitor())) return;
    debug("PAM: cleanup");
    pam_set_item(velkpam_handle, PAM_CONV, &null_conv);
    // Session, credentials, handle is the required order: the first two steps need a live handle,
    // and clearing each flag keeps it from being undone twice.
    if (velkpam_session_open) {
        debug("PAM: closing session");
        pam_close_session(velkpam_handle, PAM_SILENT);
        velkpam_session_open = 0;
    }
    if (velkpam_cred_established) {
        debug("PAM: deleting credentials");
        pam_setcred(velkpam_handle, PAM_DELETE_CRED);
        velkpam_cred_established = 0;
    }
    velkpam_authenticated = 0;
    pam_end(velkpam_handle, velkpam_err);
    velkpam_handle = nullptr;
}

// ---- The device ----

void* velkpam_init_ctx(AuthContext* authctxt) {
    debug3("PAM: %s entering", __func__);
    // Status 0 means the account was already refused, so no further process is started for it.
    if (!options.use_pam || velkpam_account_status == 0) return nullptr;
    if (velkpam_start_handle(authctxt) == -1) {
        error("PAM: initialization failed");
        return nullptr;
    }
    // Zeroed memory gives done = 0, meaning undecided, and pid = 0, meaning no process yet.
    auto* ctxt = static_cast<PamAuthContext*>(xcalloc(1, sizeof(PamAuthContext)));
    int socks[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, PF_UNSPEC, socks) == -1) {
        error("PAM: failed create sockets: %s", strerror(errno));
        xfree(ctxt);
        return nullptr;
    }
    ctxt->parent_socket = socks[0];
    ctxt->child_socket = socks[1];
    if (velkpam_proc_create(ctxt) == -1) {
        error("PAM: failed to start authentication thread: %s", strerror(errno));
        close(socks[0]);
        close(socks[1]);
        xfree(ctxt);
        return nullptr;
    }
    return ctxt;
}

// Reads messages until one decides. It returns 0 with one prompt, or with num 0 when PAM has
// finished, and -1 with all outputs cleared. Informational texts are gathered on the way: "Hello"
// followed by the hidden prompt "Password: " yields the single prompt "Hello\nPassword: " with
// echo 0.
int velkpam_query(void* ctx, char** name, char** info, uint32_t* num, char*** prompts, uint32_t** echo_on) {
    debug3("PAM: %s entering", __func__);
    auto* ctxt = static_cast<PamAuthContext*>(ctx);
    *name = xstrdup("");
    *info = xstrdup("");
    *prompts = static_cast<char**>(xcalloc(1, sizeof(char*)));
    *echo_on = static_cast<uint32_t*>(xcalloc(1, sizeof(uint32_t)));
    *num = 0;
    ByteBuffer buffer, text;
    buffer_init(&buffer);
    buffer_init(&text);
    int result = -1;
    bool decided = false;
    // A failed receive, as when the process has died, ends the loop with result still -1.
    while (!decided && velk_msg_recv(ctxt->parent_socket, &buffer) == 0) {
        unsigned char type = 0;
        char* msg = nullptr;
        if (buffer_get_char_ret(&type, &buffer) == -1 ||
            (msg = buffer_get_cstring_ret(&buffer, nullptr)) == nullptr) {
            ctxt->done = -1;
            break;
        }
        decided = true;
        switch (type) {
            case PAM_PROMPT_ECHO_ON:
            case PAM_PROMPT_ECHO_OFF:
                buffer_append(&text, msg, static_cast<uint32_t>(strlen(msg)));
                (*prompts)[0] = take_text(&text);
                (*echo_on)[0] = type == PAM_PROMPT_ECHO_ON ? 1 : 0;
                *num = 1;
                result = 0;
                break;
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                buffer_append(&text, msg, static_cast<uint32_t>(strlen(msg)));
                buffer_append(&text, "\n", 1);
                // Text alone does not decide anything, so the loop goes on to the next message.
                decided = false;
                break;
            case PAM_ACCT_EXPIRED:
            case PAM_AUTH_ERR:
                if (type == PAM_ACCT_EXPIRED) velkpam_account_status = 0;
                debug3("PAM: %s", pam_strerror(velkpam_handle, type));
                if (buffer_len(&text) > 0) {
                    // The client sees the messages; the next respond fails.
                    xfree(*info);
                    *info = take_text(&text);
                    ctxt->done = -1;
                    result = 0;
                    break;
                }
                error("PAM: %s for %s%.100s from %.100s", msg, velkpam_authctxt->valid ? "" : "illegal user ",
                      velkpam_authctxt->user, get_remote_name_or_ip(utmp_len, options.use_dns));
                ctxt->done = -1;
                break;
            case PAM_SUCCESS:
                // No prompt follows to carry the gathered text, so it is kept in loginmsg for the
                // user.
                if (buffer_len(&text) > 0) {
                    char* t = take_text(&text);
                    debug("PAM: %s", t);
                    buffer_append(&loginmsg, t, static_cast<uint32_t>(strlen(t)));
                    xfree(t);
                }
                // These accounts were answered with velkpam_obtam, so a success here contradicts
                // what was sent, and the connection ends rather than trusting it.
                if (!velkpam_authctxt->valid || !root_may_use_password(velkpam_authctxt))
                    fatal("Internal error: PAM auth succeeded when it should have failed");
                import_environments(&buffer);
                ctxt->done = 1;
                result = 0;
                break;
            default:
                ctxt->done = -1;
                break;
        }
        xfree(msg);
    }
    buffer_free(&buffer);
    buffer_free(&text);
    if (result == -1) clear_query(name, info, num, prompts, echo_on);
    return result;
}

// Returns 0 when the login is accepted, 1 when an answer was sent and velkpam_query must be called
// for the outcome, and -1 on failure. Once done is set the answers are ignored: 1 accepts and -1
// refuses.
int velkpam_respond(void* ctx, uint32_t num, char** resp) {
    auto* ctxt = static_cast<PamAuthContext*>(ctx);
    debug2("PAM: %s entering, %u responses", __func__, num);
    switch (ctxt->done) {
        case 1:
            velkpam_authenticated = 1;
            return 0;
        case 0:
            break;
        default:
            return -1;
    }
    if (num != 1) {
        error("PAM: expected one response, got %u", num);
        return -1;
    }
    ByteBuffer buffer;
    buffer_init(&buffer);
    if (velkpam_authctxt->valid && root_may_use_password(velkpam_authctxt))
        buffer_put_cstring(&buffer, resp[0]);  // answer
    else
        buffer_put_cstring(&buffer, velkpam_obtam);
    int sent = velk_msg_send(ctxt->parent_socket, PAM_AUTHTOK, &buffer);
    buffer_free(&buffer);
    return sent == -1 ? -1 : 1;
}

// Sends the stop signal without waiting or freeing; the context stays for velkpam_thread_cleanup.
// The former SIGCHLD action comes back first, so this ending does not reach the handler here.
void velkpam_proc_cancel() {
    PamAuthContext* ctxt = cleanup_ctxt;
    // A reaped pid may already belong to someone else.
    if (ctxt == nullptr || ctxt->pid <= 0 || velkpam_thread_status != -1) return;
    signal(SIGCHLD, velkpam_oldsig);
    kill(ctxt->pid, SIGTERM);
}

// Stops and reaps the process if it is still running, then closes the sockets. A second call does
// nothing, since cleanup_ctxt is null by then.
void velkpam_thread_cleanup() {
    PamAuthContext* ctxt = cleanup_ctxt;
    debug3("PAM: %s entering", __func__);
    if (ctxt == nullptr || ctxt->pid == 0) return;
    signal(SIGCHLD, velkpam_oldsig);
    // A reaped pid may already belong to someone else.
    if (velkpam_thread_status == -1) {
        kill(ctxt->pid, SIGTERM);
        signal(SIGCHLD, velkpam_oldsig);
        // An interrupted wait is repeated, otherwise the process would be left unreaped.
        while (waitpid(ctxt->pid, &velkpam_thread_status, 0) == -1 && errno == EINTR) {
        }
    }
    if (ctxt->parent_socket != -1) close(ctxt->parent_socket);
    if (ctxt->child_socket != -1) close(ctxt->child_socket);
    memset(ctxt, 0, sizeof(*ctxt));
    // Zero is a valid descriptor number, so the cleared fields are set to -1 to mean closed.
    ctxt->parent_socket = ctxt->child_socket = -1;
    cleanup_ctxt = nullptr;
}

void velkpam_free_ctx(void* ctx) {
    debug3("PAM: %s entering", __func__);
    // Must come before the free, because cleanup_ctxt and the signal handler still refer to this
    // memory until it returns.
    velkpam_thread_cleanup();
    xfree(ctx);
}

// Call order for the device: init, then query and respond in turn until respond returns 0 or -1,
// then free.
KeyboardInteractiveDevice velkpam_device = {"pam", velkpam_init_ctx, velkpam_query, velkpam_respond,
                                            velkpam_free_ctx};

}  // namespace velk
