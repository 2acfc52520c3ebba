// What the session child prepares around the user's program: its environment
// built from scratch, the login messages and the message of the day, the
// nologin refusal, and the rc script or xauth run before the program.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct passwd;

namespace velk {

struct ServerSession;

// An environment is a NULL-ended array of owned "NAME=value" strings; *envsize
// counts its slots, the NULL one included. Setting a name again replaces its
// string in place. Start with a null array and size 0, or let
// build_child_environment make one.
void child_set_env(char*** envp, uint32_t* envsizep, const char* name, const char* value);
// The value of name, or null.
const char* env_lookup(char* const* env, const char* name);
// Adds the NAME=value lines of a file; a missing file adds nothing.
void read_env_file(char*** env, uint32_t* envsize, const char* filename);
// PATH (SUPATH for root) and the umask from "/etc/default/login" when it exists.
void apply_default_login_file(char*** env, uint32_t* envsize, uid_t uid);
// Sets every NAME=value string of the null-ended list; others are skipped.
void copy_environment(char** source, char*** env, uint32_t* envsize);
// The complete environment of the session's program.
char** build_child_environment(ServerSession* s, const char* shell);
// Frees an environment array and its strings.
void free_environment(char** env);

// 1 when the login prints no messages: a command, or ~/.hushlogin.
int check_quietlogin(ServerSession* s, const char* command);
// Prints the collected login messages once.
void show_login_messages();
void do_motd();
// Returns, or refuses a non-root login with status 254 while /etc/nologin exists.
void check_nologin(struct passwd* pw);

// 1 when an X11 authentication protocol name and cookie may be handed to
// xauth or an rc script: a name of letters, digits and "_.-/", a cookie of an
// even number of hex digits, both non-empty and of bounded length.
int x11_auth_data_valid(const char* proto, const char* data);

// Runs the user's rc script, else the system's, else xauth with the
// session's X11 cookie.
void run_rc_files(ServerSession* s, const char* shell);

}  // namespace velk
