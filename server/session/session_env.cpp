/*
 * Builds the program's environment as an array of owned strings and does the other work around the
 * login: messages, the nologin refusal and the rc step. build_child_environment runs the setters
 * in a fixed order, and since child_set_env replaces an existing name, a later source wins over an
 * earlier one. Some steps act on the whole process or use up shared state: the login defaults file
 * may change the umask, the key options' list is emptied, and the login message buffer is cleared
 * once printed. run_rc_files expects the working directory, user and environment that do_child has
 * already set up.
 */
#include "server/session/session_env.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/packet.h"
#include "server/auth/auth.h"
#include "server/auth/auth_pam.h"
#include "server/auth/gss_serv.h"
#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "server/session/session.h"
#include "support/buffer.h"
#include "support/canohost.h"
#include "support/config.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

constexpr const char* DEFAULT_LOGIN_FILE = "/etc/default/login";
constexpr const char* NOLOGIN_FILE = "/etc/nologin";
constexpr const char* MOTD_FILE = "/etc/motd";
constexpr const char* MAIL_DIRECTORY = "/var/mail";
// Relative on purpose of its use: it resolves against the working directory, which do_child has
// set to the user's home before run_rc_files looks for it.
constexpr const char* USER_RC = ".velk/rc";
constexpr const char* SYSTEM_RC = VELK_SYSCONFDIR "/velkrc";
constexpr const char* PLAIN_SHELL = "/bin/sh";

// Slot counts include the ending NULL. The session's array starts at 100 slots, grows by 50 and
// may not grow past 1000, so it holds at most 999 variables.
constexpr uint32_t ENV_MAX_SLOTS = 1000;
constexpr uint32_t ENV_GROWTH = 50;
constexpr uint32_t ENV_INITIAL_SLOTS = 100;
constexpr unsigned int ENV_FILE_MAX_LINES = 1000;

// Bounds of the X11 authentication data handed to xauth and rc scripts.
constexpr size_t X11_PROTO_MAX = 100;
constexpr size_t X11_DATA_MAX = 1024;

// Takes ownership of list: the entries are formatted into new strings in env, so the list can be
// freed at once. A null list adds nothing.
void copy_pam_environment(char** list, char*** env, uint32_t* envsize) {
    if (list == nullptr) return;
    copy_environment(list, env, envsize);
    free_pam_environment(list);
}

// Sets each "NAME=value" of the key options in order and empties the list.
void apply_custom_environment(char*** env, uint32_t* envsize) {
    // Each node is unlinked before it is used and freed afterwards, so a second call finds an
    // empty list. When a name occurs twice the later entry wins, and an entry without '=' is
    // dropped but still freed.
    while (custom_environment != nullptr) {
        EnvString* ce = custom_environment;
        custom_environment = ce->next;
        char* copy = xstrdup(ce->s);
        char* value = strchr(copy, '=');
        if (value != nullptr) {
            *value++ = '\0';
            child_set_env(env, envsize, copy, value);
        }
        xfree(copy);
        xfree(ce->s);
        xfree(ce);
    }
}

void set_connection_variables(char*** env, uint32_t* envsize) {
    char buf[256];
    snprintf(buf, sizeof(buf), "%.50s %d %d", get_remote_ipaddr(), get_remote_port(), get_local_port());
    child_set_env(env, envsize, "VELK_CLIENT", buf);

    // The local address is read from the connection's descriptor, so this must run before
    // close_connection_fds. The returned string belongs to this function and is freed after
    // formatting.
    char* laddr = get_local_ipaddr(packet_get_connection_in());
    snprintf(buf, sizeof(buf), "%.50s %d %.50s %d", get_remote_ipaddr(), get_remote_port(), laddr,
             get_local_port());
    xfree(laddr);
    child_set_env(env, envsize, "VELK_CONNECTION", buf);
}

void set_account_variables(ServerSession* s, const char* shell, char*** env, uint32_t* envsize) {
    struct passwd* pw = s->account;
    // The session's own variables go in first so that the account's values below replace any USER,
    // LOGNAME, HOME, MAIL or SHELL among them.
    for (uint32_t i = 0; i < s->env_count; i++) child_set_env(env, envsize, s->env[i].name, s->env[i].val);

    child_set_env(env, envsize, "USER", pw->pw_name);
    child_set_env(env, envsize, "LOGNAME", pw->pw_name);
    child_set_env(env, envsize, "HOME", pw->pw_dir);
    apply_default_login_file(env, envsize, pw->pw_uid);
    // PATH is looked up only after the login defaults had their chance. A value from that file
    // wins, then one already in the array, and the built-in path fills in when the result is
    // missing or empty.
    const char* path = env_lookup(*env, "PATH");
    if (path == nullptr || *path == '\0') child_set_env(env, envsize, "PATH", VELK_USER_PATH);

    char buf[256];
    snprintf(buf, sizeof(buf), "%.200s/%.50s", MAIL_DIRECTORY, pw->pw_name);
    child_set_env(env, envsize, "MAIL", buf);
    child_set_env(env, envsize, "SHELL", shell);
}

void set_session_variables(ServerSession* s, char*** env, uint32_t* envsize) {
    if (s->ttyfd != -1) child_set_env(env, envsize, "VELK_TTY", s->tty);
    if (s->term != nullptr) child_set_env(env, envsize, "TERM", s->term);
    if (s->display != nullptr) child_set_env(env, envsize, "DISPLAY", s->display);
    if (original_command != nullptr) child_set_env(env, envsize, "VELK_ORIGINAL_COMMAND", original_command);

    // getenv still reads the server's environment here, because do_child replaces environ only
    // after the array is built. A credential cache belonging to this session then overrides the
    // inherited name.
    const char* ccname = getenv("KRB5CCNAME");
    if (ccname != nullptr) child_set_env(env, envsize, "KRB5CCNAME", ccname);
    if (s->auth_context != nullptr && s->auth_context->krb5_cache_spec != nullptr)
        child_set_env(env, envsize, "KRB5CCNAME", s->auth_context->krb5_cache_spec);
}

// Writes "%s %s\n" (protocol, cookie) to a started rc script when there is
// X11 data, then waits for the script.
void feed_and_close(FILE* f, ServerSession* s, int do_xauth) {
    if (do_xauth) fprintf(f, "%s %s\n", s->x11_auth_proto, s->x11_auth_data);
    pclose(f);
}

// stat follows symbolic links and accepts any file type. Every failure counts as absent, including
// a directory that may not be searched.
int path_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

}  // namespace

// Finds the slot of name, or the ending NULL, and writes a fresh "NAME=value" there. The caller's
// array pointer and size are updated when the array grows, so both must be passed on together to
// the next call.
void child_set_env(char*** envp, uint32_t* envsizep, const char* name, const char* value) {
    if (*envp == nullptr && *envsizep == 0) {
        *envp = static_cast<char**>(xmalloc(sizeof(char*)));
        (*envp)[0] = nullptr;
        *envsizep = 1;
    }
    char** env = *envp;
    size_t namelen = strlen(name);
    uint32_t i;
    // Comparing the '=' after the prefix keeps PATH from matching an entry such as PATHEXT=x.
    for (i = 0; env[i] != nullptr; i++)
        if (strncmp(env[i], name, namelen) == 0 && env[i][namelen] == '=') break;

    if (env[i] != nullptr) {
        // The old string is freed before the new one is formatted, so value must not point into
        // the entry being replaced, as a result of env_lookup for the same name would.
        xfree(env[i]);
    } else {
        // A new entry needs slot i and slot i + 1 for the NULL. With 100 slots, i = 98 still fits,
        // while i = 99 grows the array to 150 first.
        if (i >= *envsizep - 1) {
            if (*envsizep >= ENV_MAX_SLOTS) fatal("%s: too many env vars", __func__);
            *envsizep += ENV_GROWTH;
            env = *envp = static_cast<char**>(xrealloc(env, *envsizep, sizeof(char*)));
        }
        env[i + 1] = nullptr;
    }
    xasprintf(&env[i], "%s=%s", name, value);
}

// The result points into the array's own string, just past the '='. It is valid until that name is
// set again or the array is freed.
const char* env_lookup(char* const* env, const char* name) {
    if (env == nullptr) return nullptr;
    size_t namelen = strlen(name);
    for (uint32_t i = 0; env[i] != nullptr; i++)
        if (strncmp(env[i], name, namelen) == 0 && env[i][namelen] == '=') return env[i] + namelen + 1;
    return nullptr;
}

void read_env_file(char*** env, uint32_t* envsize, const char* filename) {
    FILE* f = fopen(filename, "r");
    if (f == nullptr) return;

    char buf[4096];
    unsigned int lineno = 0;
    while (fgets(buf, sizeof(buf), f) != nullptr) {
        if (++lineno > ENV_FILE_MAX_LINES) fatal("Too many lines in environment file %s", filename);
        char* cp = buf + strspn(buf, " \t");
        if (*cp == '\0' || *cp == '#' || *cp == '\n') continue;
        cp[strcspn(cp, "\n")] = '\0';

        // Only the first '=' separates, so "A=b=c" sets A to "b=c". A line without one is reported
        // and skipped, and reading goes on.
        char* value = strchr(cp, '=');
        if (value == nullptr) {
            fprintf(stderr, "Bad line %u in %.100s\n", lineno, filename);
            continue;
        }
        *value++ = '\0';
        child_set_env(env, envsize, cp, value);
    }
    fclose(f);
}

void apply_default_login_file(char*** env, uint32_t* envsize, uid_t uid) {
    // The file is read into a scratch array so that only the path and the umask are taken from it.
    // The array stays null when the file is missing or sets nothing.
    char** tmpenv = nullptr;
    uint32_t tmpenvsize = 0;
    read_env_file(&tmpenv, &tmpenvsize, DEFAULT_LOGIN_FILE);
    if (tmpenv == nullptr) return;

    const char* path = env_lookup(tmpenv, uid == 0 ? "SUPATH" : "PATH");
    if (path != nullptr) child_set_env(env, envsize, "PATH", path);

    const char* mask = env_lookup(tmpenv, "UMASK");
    if (mask != nullptr) {
        mask += strspn(mask, " \t");
        // A value that does not start with an octal digit leaves the umask alone. At most five
        // digits are read: "022" goes 0, 2, 18, which is octal 022.
        if (*mask >= '0' && *mask <= '7') {
            mode_t value = 0;
            for (int n = 0; n < 5 && *mask >= '0' && *mask <= '7'; n++, mask++)
                value = static_cast<mode_t>(value * 8 + static_cast<mode_t>(*mask - '0'));
            // This changes the calling process itself, and the program inherits the mask through
            // execve.
            umask(value);
        }
    }
    free_environment(tmpenv);
}

void copy_environment(char** source, char*** env, uint32_t* envsize) {
    if (source == nullptr) return;
    for (uint32_t i = 0; source[i] != nullptr; i++) {
        char* var_name = xstrdup(source[i]);
        // Splitting works on a private copy, so the source list is left unchanged.
        char* var_val = strchr(var_name, '=');
        if (var_val != nullptr) {
            *var_val++ = '\0';
            debug3("Copy environment: %s=%s", var_name, var_val);
            child_set_env(env, envsize, var_name, var_val);
        }
        xfree(var_name);
    }
}

void free_environment(char** env) {
    if (env == nullptr) return;
    for (uint32_t i = 0; env[i] != nullptr; i++) xfree(env[i]);
    xfree(env);
}

// The caller owns the returned array. It must be called while the connection is still open and
// before environ is replaced, since it asks for the peer's address and reads the server's own
// variables.
char** build_child_environment(ServerSession* s, const char* shell) {
    uint32_t envsize = ENV_INITIAL_SLOTS;
    char** env = static_cast<char**>(xcalloc(envsize, sizeof(char*)));
    env[0] = nullptr;

    velk_gssapi_do_child(&env, &envsize);
    if (!options.use_login) set_account_variables(s, shell, &env, &envsize);

    const char* tz = getenv("TZ");
    if (tz != nullptr) child_set_env(&env, &envsize, "TZ", tz);
    // The key options come after the account variables and can replace them, HOME or PATH
    // included, but the connection and session variables set next replace theirs.
    if (!options.use_login) apply_custom_environment(&env, &envsize);

    set_connection_variables(&env, &envsize);
    set_session_variables(s, &env, &envsize);

    if (options.use_pam) {
        copy_pam_environment(fetch_pam_child_environment(), &env, &envsize);
        copy_pam_environment(fetch_pam_environment(), &env, &envsize);
    }
    if (auth_sock_name != nullptr) child_set_env(&env, &envsize, "VELK_AUTH_SOCK", auth_sock_name);

    // The user's file is read last, so its lines override everything set above. With use_login
    // neither this file nor the key options' variables are applied.
    if (options.permit_user_environment && !options.use_login) {
        const char* home = s->account->pw_dir;
        char buf[256];
        // A home of "/" is written as an empty prefix, giving "/.velk/environment" rather than a
        // path with a double slash.
        snprintf(buf, sizeof(buf), "%.200s/.velk/environment", strcmp(home, "/") != 0 ? home : "");
        read_env_file(&env, &envsize, buf);
    }
    if (debug_flag) {
        fprintf(stderr, "Environment:\n");
        for (uint32_t i = 0; env[i] != nullptr; i++) fprintf(stderr, "  %.200s\n", env[i]);
    }
    return env;
}

int check_quietlogin(ServerSession* s, const char* command) {
    if (command != nullptr) return 1;
    char buf[256];
    snprintf(buf, sizeof(buf), "%.200s/.hushlogin", s->account->pw_dir);
    return path_exists(buf) ? 1 : 0;
}

void show_login_messages() {
    if (buffer_len(&loginmsg) == 0) return;
    // The added terminator lets the buffer be printed as a C string. Clearing it afterwards makes
    // a second call print nothing, which matters because do_login and do_child may both call this.
    buffer_append(&loginmsg, "\0", 1);
    printf("%s", static_cast<const char*>(buffer_ptr(&loginmsg)));
    buffer_clear(&loginmsg);
}

void do_motd() {
    if (!options.print_motd) return;
    FILE* f = fopen(MOTD_FILE, "r");
    if (f == nullptr) return;
    char buf[256];
    while (fgets(buf, sizeof(buf), f) != nullptr) fputs(buf, stdout);
    fclose(f);
}

void check_nologin(struct passwd* pw) {
    // Root passes even while the file exists. For others existence alone decides; the text is
    // shown on stderr if the file can be opened, and the process ends either way.
    if (pw->pw_uid == 0) return;
    if (!path_exists(NOLOGIN_FILE)) return;
    logit("User %.100s not allowed because %s exists", pw->pw_name, NOLOGIN_FILE);
    FILE* f = fopen(NOLOGIN_FILE, "r");
    if (f != nullptr) {
        char buf[1024];
        while (fgets(buf, sizeof(buf), f) != nullptr) fputs(buf, stderr);
        fclose(f);
    }
    exit(254);
}

int x11_auth_data_valid(const char* proto, const char* data) {
    if (proto == nullptr || data == nullptr) return 0;
    size_t plen = strlen(proto);
    size_t dlen = strlen(data);
    // The cookie is hex pairs, so 32 digits pass and 33 do not. The length limits are inclusive.
    if (plen == 0 || plen > X11_PROTO_MAX || dlen == 0 || dlen > X11_DATA_MAX || dlen % 2 != 0) return 0;
    // The cast keeps bytes above 127 from reaching isalnum as negative values, for which its
    // behaviour is undefined.
    for (const char* p = proto; *p != '\0'; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && strchr("_.-/", *p) == nullptr) return 0;
    for (const char* p = data; *p != '\0'; p++)
        if (!isxdigit(static_cast<unsigned char>(*p))) return 0;
    return 1;
}

void run_rc_files(ServerSession* s, const char* shell) {
    int do_xauth = s->display != nullptr && s->x11_auth_proto != nullptr && s->x11_auth_data != nullptr;
    // The cookie line is input to a shell script or xauth: nothing else than
    // a protocol name and hex digits may reach them.
    if (do_xauth && !x11_auth_data_valid(s->x11_auth_proto, s->x11_auth_data)) {
        error("Ignoring invalid X11 authentication data");
        do_xauth = 0;
    }

    char cmd[1024];
    // At most one of the three branches runs. A subsystem, a configured forced command or
    // no_user_rc rules out the user's script, and the system's is then tried. When a script runs,
    // xauth is not started here, so installing the cookie is left to that script.
    if (s->subsystem_kind == SUBSYS_KIND_NONE && options.force_command == nullptr && !no_user_rc &&
        path_exists(USER_RC)) {
        // The user's own shell starts the plain shell on the script, as in "/bin/ksh -c '/bin/sh
        // .velk/rc'".
        snprintf(cmd, sizeof(cmd), "%s -c '%s %s'", shell, PLAIN_SHELL, USER_RC);
        if (debug_flag) fprintf(stderr, "Running %s\n", cmd);
        FILE* f = popen(cmd, "w");
        if (f != nullptr)
            feed_and_close(f, s, do_xauth);
        else
            fprintf(stderr, "Could not run %s\n", USER_RC);
    } else if (path_exists(SYSTEM_RC)) {
        if (debug_flag) fprintf(stderr, "Running %s %s\n", PLAIN_SHELL, SYSTEM_RC);
        snprintf(cmd, sizeof(cmd), "%s %s", PLAIN_SHELL, SYSTEM_RC);
        FILE* f = popen(cmd, "w");
        if (f != nullptr)
            feed_and_close(f, s, do_xauth);
        else
            fprintf(stderr, "Could not run %s\n", SYSTEM_RC);
    } else if (do_xauth && options.xauth_location != nullptr) {
        if (debug_flag) {
            fprintf(stderr, "Running %.500s remove %.100s\n", options.xauth_location, s->x11_auth_display);
            fprintf(stderr, "%.500s add %.100s %.100s %.100s\n", options.xauth_location, s->x11_auth_display,
                    s->x11_auth_proto, s->x11_auth_data);
        }
        // The "-" makes xauth read its commands from standard input, which keeps the cookie off
        // the command line and out of process listings.
        snprintf(cmd, sizeof(cmd), "%s -q -", options.xauth_location);
        FILE* f = popen(cmd, "w");
        if (f != nullptr) {
            // An old entry for the display is removed before the new one is added, and pclose
            // waits so that the cookie is in place before the program starts.
            fprintf(f, "remove %s\n", s->x11_auth_display);
            fprintf(f, "add %s %s %s\n", s->x11_auth_display, s->x11_auth_proto, s->x11_auth_data);
            pclose(f);
        } else {
            fprintf(stderr, "Could not run %s\n", cmd);
        }
    }
}

}  // namespace velk
