// The per-connection authentication record, the account rules every login
// passes (lookup with Match, shell, Allow/Deny lists, expiry, locks), the
// placeholder account of unknown users, the root-login rule, the log line of
// each attempt, the restrictions a login carries into its session, and the
// debug messages that explain them to the client after login.
#pragma once

#include <krb5.h>

#include <cstdint>

#include "support/buffer.h"

struct passwd;

namespace velk {

struct AuthContext {
    int success;                // authentication finished with success; ends the dispatch loop
    int authenticated;          // set by the daemon once the login grace alarm is cancelled
    int postponed;              // the running method waits for a further client message
    int valid;                  // real, allowed account and (protocol 2) service "ssh-connection"
    int attempt;                // requests received so far
    int failures;               // failed attempts counted against MaxAuthTries
    int server_caused_failure;  // this failure is ours and is not counted
    int force_pwchange;         // the password has expired and must be changed
    char* user;                 // from the first request, without ":style"
    char* service;
    struct passwd* pw;  // private copy of the account, or fakepw() when not valid
    char* style;        // text after the first colon of the user name, or null
    void* kbdint_state;
    char** auth_methods;  // AuthenticationMethods lists still to be satisfied
    uint32_t num_auth_methods;
    ::krb5_context krb5_context;  // created by the first Kerberos password check
    krb5_ccache krb5_cache;
    ::krb5_principal krb5_principal;
    char* krb5_cache_name;  // as the Kerberos library names the cache
    char* krb5_cache_spec;  // "FILE:" + krb5_cache_name, exported as KRB5CCNAME
    ByteBuffer* loginmsg;
    void* methoddata;
};

// Restrictions of the login, set from the accepting key's options or
// certificate and while a password change is pending. The forwarding flags
// are bit sets: 1 for key options, 2 for a pending PAM password change.
extern int no_port_forwarding_flag;
extern int no_agent_forwarding_flag;
extern int no_x11_forwarding_flag;
extern int no_pty_flag;
extern int no_user_rc;
extern char* forced_command;   // or null
extern int forced_tun_device;  // -1 none, 0x7fffffff any

// NAME=value strings for the session's environment, newest first.
struct EnvString {
    EnvString* next;
    char* s;
};
extern EnvString* custom_environment;

// The account of name after applying the connection's Match blocks for it,
// as a private copy; null when it does not exist or allowed_user refuses it.
struct passwd* getpwnamallow(const char* user);

// 1 when the account may log in at all; 0 with a log line saying why not.
int allowed_user(struct passwd* pw);

// The placeholder account of users that are not valid. The record is static
// and rebuilt on every call; its hash costs what a real one does.
struct passwd* fakepw();

// The fake account's stored hash: a setting of the system's default method
// with a fresh salt, made once per process.
const char* fake_hash();

// 1 when root may log in after a successful check by method.
int auth_root_allowed(const char* method);

// The log line of one decided (or postponed) attempt.
void auth_log(AuthContext* authctxt, int authenticated, int partial, const char* method,
              const char* submethod, const char* info);

// Refuses port, agent and X11 forwarding for this login.
void disable_forwarding();

// Messages for the client, queued during authentication and sent after login.
void auth_debug_add(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void auth_debug_send();
void auth_debug_reset();

}  // namespace velk
