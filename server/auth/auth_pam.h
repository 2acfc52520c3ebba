// PAM for the daemon: one handle per connection in the process that owns it
// (the monitor under privilege separation), the password check, the account
// check, credentials, the session, PAM's environment, the change of an
// expired password on the terminal, and the PAM authentication process that
// runs pam_authenticate for keyboard-interactive logins and relays PAM's
// conversation over a socket pair (the keyboard-interactive device "pam").
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace velk {

struct AuthContext;
struct KeyboardInteractiveDevice;

// Sent to PAM instead of the user's answer for invalid users and refused
// root logins, so that PAM runs its whole course and fails.
extern const char* const velkpam_obtam;

// One running PAM authentication process.
struct PamAuthContext {
    pid_t pid;          // 0 when none
    int parent_socket;  // the owner's end; -1 once closed
    int child_socket;   // the PAM process's end; closed in the owner after the fork
    int done;           // 0 conversing, 1 PAM reported success, -1 failure
};

// Starts (or keeps, for the same user) the connection's handle; fatal on failure.
void start_pam(AuthContext* authctxt);
// 0, or -1 when the handle could not be started.
int velkpam_start_handle(AuthContext* authctxt);
void finish_pam();
// 1 when the account may be used; the first answer is kept for the process.
int do_pam_account();
// Non-zero establishes, 0 reinitialises the credentials.
void do_pam_setcred(int init);
void do_pam_session();
int is_pam_session_open();
// Changes an expired password on the terminal (never under privilege separation).
void do_pam_chauthtok();
int do_pam_putenv(const char* name, const char* value);
// The environment of the PAM authentication process, or null; the caller
// frees it with free_pam_environment.
char** fetch_pam_child_environment();
// A new copy of the handle's environment list, or null.
char** fetch_pam_environment();
void free_pam_environment(char** list);
// 1 when PAM accepts the password for the account, else 0.
int velkpam_auth_passwd(AuthContext* authctxt, const char* password);
// Records whether the password must be changed; while it must, port, agent
// and X11 forwarding are refused.
void velkpam_password_change_required(int required);
int velkpam_chauthtok_ruid(void* pamh, int flags);
// Ends the session, the credentials and the handle, in the process that owns them.
void velkpam_cleanup();

// The device "pam" (see KeyboardInteractiveDevice).
void* velkpam_init_ctx(AuthContext* authctxt);
int velkpam_query(void* ctx, char** name, char** info, uint32_t* num, char*** prompts, uint32_t** echo_on);
int velkpam_respond(void* ctx, uint32_t num, char** resp);
void velkpam_free_ctx(void* ctx);
// Stops a running PAM authentication process, if any.
void velkpam_thread_cleanup();
// Sends a running PAM authentication process SIGTERM without waiting for it;
// safe in a signal handler.
void velkpam_proc_cancel();

extern KeyboardInteractiveDevice velkpam_device;

}  // namespace velk
