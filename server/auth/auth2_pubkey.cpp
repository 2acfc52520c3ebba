/*
 * Decides whether a public key may log a user in and checks the signature that proves the client
 * holds it. userauth_pubkey decodes the request and either verifies a signed one or answers a
 * query, and both ask user_key_allowed. That refuses revoked keys, then tries the CA file, the
 * external keys command and the user's key files until one accepts. Key lines from the command and
 * the files share one parser, which leaves the matching line's options in shared state. Files are
 * read under a temporary identity, so each switch needs its restore.
 */
#include "server/auth/auth2_pubkey.h"

#include <fcntl.h>
#include <grp.h>
#include <libgen.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <strings.h>

#include "crypto/authfile.h"
#include "crypto/fingerprint.h"
#include "crypto/key.h"
#include "crypto/krl.h"
#include "protocol/compat.h"
#include "protocol/kex.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "server/auth/auth.h"
#include "server/auth/auth2_methods.h"
#include "server/auth/auth_options.h"
#include "server/base/monitor_wrap.h"
#include "server/base/platform.h"
#include "server/base/servconf.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/match.h"
#include "support/misc.h"
#include "support/uidswap.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// Longest authorized-keys or principals line read, newline included.
constexpr size_t AUTHKEYS_LINE_MAX = 8192;
// Longest expanded per-user file name.
constexpr size_t AUTHKEYS_PATH_MAX = 1024;

const char* skip_blanks(const char* cp) {
    while (*cp == ' ' || *cp == '\t') cp++;
    return cp;
}

}  // namespace

// Past the options field at cp: it ends at the first blank outside double
// quotes, and a backslash before a double quote does not toggle quoting.
const char* skip_options_field(const char* cp) {
    // For from="a b" ssh-rsa the blank inside the quotes is passed over, and the result points at
    // the blank before ssh-rsa. An unclosed quote runs to the end of the string.
    bool quoted = false;
    for (; *cp != '\0' && (quoted || (*cp != ' ' && *cp != '\t')); cp++) {
        // The extra step lands on the escaped quote and the loop's own step passes it, so it is
        // not seen as a delimiter.
        if (cp[0] == '\\' && cp[1] == '"')
            cp++;
        else if (*cp == '"')
            quoted = !quoted;
    }
    return cp;
}

namespace {

char* md5_fingerprint(const KeyRecord* k) {
    return key_fingerprint(k, FP_MD5, FP_HEX);
}

void refuse_with_reason(const char* reason) {
    error("%s", reason);
    auth_debug_add("%s", reason);
}

// ---- The publickey request ----

// The data the client signed, as this server rebuilds it.
void build_signed_data(ByteBuffer* b, const AuthContext* authctxt, int have_sig, const char* pkalg,
                       const unsigned char* pkblob, uint32_t blen) {
    // Peers with this flag signed the session id without its length prefix. Each compatibility
    // branch here copies what such a peer signed, since one differing byte makes a good signature
    // fail.
    if ((datafellows & VELK_BUG_RAW_SESSION_ID) != 0)
        buffer_append(b, session_id2, session_id2_len);
    else
        buffer_put_string(b, session_id2, session_id2_len);
    buffer_put_char(b, SSH2_MSG_USERAUTH_REQUEST);
    buffer_put_cstring(b, authctxt->user);
    buffer_put_cstring(b,
                       (datafellows & VELK_BUG_PK_FIXED_SERVICE) != 0 ? "ssh-userauth" : authctxt->service);
    // These peers leave the method and algorithm names out of the signed data.
    if ((datafellows & VELK_BUG_PKAUTH) != 0) {
        buffer_put_char(b, have_sig);
    } else {
        buffer_put_cstring(b, "publickey");
        buffer_put_char(b, have_sig);
        buffer_put_cstring(b, pkalg);
    }
    buffer_put_string(b, pkblob, blen);
}

// The algorithm name that old peers put only at the start of the blob; an
// empty name when the blob has none.
char* algorithm_from_blob(const unsigned char* pkblob, uint32_t blen, uint32_t* alen) {
    // The name is read from a scratch copy, so pkblob stays whole for key_from_blob. If no string
    // can be read, an allocated empty one takes its place, and the caller may free the result
    // either way.
    ByteBuffer b;
    buffer_init(&b);
    buffer_append(&b, pkblob, blen);
    auto* pkalg = static_cast<char*>(buffer_get_string_ret(&b, alen));
    buffer_free(&b);
    if (pkalg == nullptr) {
        pkalg = xstrdup("");
        *alen = 0;
    }
    return pkalg;
}

// The key the request names, or null with the refusal logged.
KeyRecord* decode_offered_key(const char* pkalg, const unsigned char* pkblob, uint32_t blen) {
    KeyType pktype = key_type_from_name(pkalg);
    if (pktype == KEY_UNSPEC) {
        logit("userauth_pubkey: unsupported public key algorithm: %s", pkalg);
        return nullptr;
    }
    KeyRecord* key = key_from_blob(pkblob, blen);
    if (key == nullptr) {
        error("userauth_pubkey: cannot decode key: %s", pkalg);
        return nullptr;
    }
    // The blob carries its own key type. Without this test a client could name one algorithm and
    // have a key of another used.
    if (key->type != pktype) {
        error("userauth_pubkey: type mismatch for decoded key (received %d, expected %d)",
              static_cast<int>(key->type), static_cast<int>(pktype));
        key_free(key);
        return nullptr;
    }
    return key;
}

int check_signed_request(AuthContext* authctxt, KeyRecord* key, const char* pkalg,
                         const unsigned char* pkblob, uint32_t blen) {
    uint32_t slen = 0;
    auto* sig = static_cast<unsigned char*>(packet_get_string(&slen));  // signature
    packet_check_eom();
    ByteBuffer b;
    buffer_init(&b);
    build_signed_data(&b, authctxt, 1, pkalg, pkblob, blen);
    int authenticated = 0;
    // user_key_allowed leaves the matching line's options in effect even if the signature then
    // fails, which is why userauth_pubkey clears them on any result but 1.
    if (PRIVSEP(user_key_allowed(authctxt->pw, key)) &&
        PRIVSEP(key_verify(key, sig, slen, static_cast<const unsigned char*>(buffer_ptr(&b)),
                           buffer_len(&b))) == 1)
        authenticated = 1;
    buffer_free(&b);
    xfree(sig);
    return authenticated;
}

// A query without signature: PK_OK for an acceptable key, and the attempt
// waits for the signed request.
void answer_query(AuthContext* authctxt, KeyRecord* key, const char* pkalg, uint32_t alen,
                  const unsigned char* pkblob, uint32_t blen) {
    debug("test whether pkalg/pkblob are acceptable");
    packet_check_eom();
    // No reply is sent for an unacceptable key: postponed is left alone, and userauth_pubkey
    // returns 0 as for any refusal.
    if (!PRIVSEP(user_key_allowed(authctxt->pw, key))) return;
    packet_start(SSH2_MSG_USERAUTH_PK_OK);
    packet_put_string(pkalg, alen);   // algorithm name
    packet_put_string(pkblob, blen);  // key blob
    packet_send();
    packet_write_wait();
    authctxt->postponed = 1;
}

// ---- Matching keys of one authorized-keys stream ----

// 1 when a principal of the certificate, read as a comma-separated list,
// shares a name with the option's list.
int cert_principal_in_option(const char* principal_list, const KeyCertificate* cert) {
    // With the option list "alice,ops", a certificate for "web" and "ops" matches on the second
    // round. A certificate without principals matches nothing and is refused when the option is
    // present.
    for (uint32_t i = 0; i < cert->nprincipals; i++) {
        char* result = match_list(cert->principals[i], principal_list, nullptr);
        if (result != nullptr) {
            debug3("matched principal from key options \"%.100s\"", result);
            xfree(result);
            return 1;
        }
    }
    return 0;
}

// 1 when the line (key ca, options key_options) is a cert-authority line
// that accepts the certificate key.
int authority_line_allows(const KeyRecord* ca, const KeyRecord* key, const struct passwd* pw,
                          const char* file, unsigned long linenum, const char* key_options) {
    // The comparison goes first because auth_parse_options changes shared state.
    // key_is_cert_authority and authorized_principals describe this line only after that call.
    if (!key_equal(ca, key->cert->signature_key)) return 0;
    if (auth_parse_options(pw, key_options, file, linenum) != 1) return 0;
    if (!key_is_cert_authority) return 0;
    char* fp = md5_fingerprint(ca);
    debug("matching CA found: file %s, line %lu, %s %s", file, linenum, key_type(ca), fp);
    int ok = 0;
    const char* reason = nullptr;
    // A principals option replaces the account name: its list is matched here and null is passed
    // as the name below. Without the option, the certificate is checked against the account name.
    if (authorized_principals != nullptr && !cert_principal_in_option(authorized_principals, key->cert)) {
        refuse_with_reason("Certificate does not contain an authorized principal");
    } else if (key_cert_check_authority(key, 0, 0, authorized_principals == nullptr ? pw->pw_name : nullptr,
                                        &reason) != 0) {
        refuse_with_reason(reason);
    } else if (auth_cert_options(key, pw) == 0) {
        // Reached only when auth_cert_options returned 0, its success value; auth_parse_options
        // above signals success with 1.
        verbose("Accepted certificate ID \"%s\" signed by %s CA %s via %s", key->cert->key_id, key_type(ca),
                fp, file);
        ok = 1;
    }
    xfree(fp);
    return ok;
}

int plain_line_allows(const KeyRecord* found, const KeyRecord* key, const struct passwd* pw, const char* file,
                      unsigned long linenum, const char* key_options) {
    if (!key_equal(found, key)) return 0;
    if (auth_parse_options(pw, key_options, file, linenum) != 1) return 0;
    // A cert-authority line names a signer of certificates, so its key cannot log in directly.
    if (key_is_cert_authority) return 0;
    debug("matching key found: file %s, line %lu", file, linenum);
    char* fp = md5_fingerprint(found);
    verbose("Found matching %s key: %s", key_type(found), fp);
    xfree(fp);
    return 1;
}

// Reads the key of one line into a new record; null when the line holds
// none. *key_options is set to the line's options field, or null.
KeyRecord* read_line_key(const char* line, const KeyRecord* offered, const char** key_options) {
    // A line naming any key type may hold the authority of a certificate.
    KeyRecord* found = key_new(key_is_cert(offered) ? KEY_UNSPEC : offered->type);
    char* cp = const_cast<char*>(line);
    *key_options = nullptr;
    // The line is first read as a bare key. In "no-pty ssh-rsa AAAA" that fails at no-pty, which
    // is then taken as options, and the second try starts at ssh-rsa.
    if (key_read(found, &cp) == 1) return found;
    debug2("user_key_allowed: check options: '%s'", cp);
    *key_options = cp;
    // *key_options points into the caller's line buffer and is not terminated where the options
    // end. It holds good only until the next line is read.
    cp = const_cast<char*>(skip_blanks(skip_options_field(cp)));
    if (key_read(found, &cp) == 1) return found;
    debug2("user_key_allowed: advance: '%s'", cp);
    key_free(found);
    return nullptr;
}

// Used for key files and for the command's output alike; file serves as the name in messages. The
// first accepting line ends the loop, and its options stay in effect.
int authkeys_file_allows(FILE* f, const char* file, const KeyRecord* key, const struct passwd* pw) {
    char line[AUTHKEYS_LINE_MAX];
    unsigned long linenum = 0;
    int found_key = 0;
    while (!found_key && read_keyfile_line(f, file, line, sizeof(line), &linenum) != -1) {
        // Cleared for each line, so options parsed from an earlier line that did not accept the
        // key cannot carry over to this one.
        auth_clear_options();
        const char* cp = skip_blanks(line);
        if (*cp == '\0' || *cp == '\n' || *cp == '#') continue;
        const char* key_options = nullptr;
        KeyRecord* found = read_line_key(cp, key, &key_options);
        if (found == nullptr) continue;
        if (key_is_cert(key))
            found_key = authority_line_allows(found, key, pw, file, linenum, key_options);
        else
            found_key = plain_line_allows(found, key, pw, file, linenum, key_options);
        key_free(found);
    }
    if (!found_key) debug2("key not found");
    return found_key;
}

int user_key_file_allowed(const struct passwd* pw, const KeyRecord* key, const char* file) {
    // The file is opened and read as the user, so a path under the user's control reaches only
    // what that user may read. A failed open also passes through restore_uid.
    temporarily_use_uid(pw);
    debug("trying public key file %s", file);
    int found_key = 0;
    FILE* f = auth_openkeyfile(file, pw, options.strict_modes);
    if (f != nullptr) {
        found_key = authkeys_file_allows(f, file, key, pw);
        fclose(f);
    }
    restore_uid();
    return found_key;
}

// ---- Authorized principals ----

// Splits a principals line (comment and trailing blanks already cut) into
// its principal and, when it has blanks, its options field (the whole line).
const char* principal_of_line(const char* line, const char** line_opts) {
    // Splitting at the last space keeps quoted options with blanks whole: from="a b" alice gives
    // the principal alice, with the options starting at from.
    const char* sep = strrchr(line, ' ');
    if (sep == nullptr) sep = strrchr(line, '\t');
    *line_opts = nullptr;
    if (sep == nullptr) return line;
    *line_opts = line;
    return skip_blanks(sep + 1);
}

// The line with its comment and trailing newlines and blanks cut; null for
// a line that says nothing.
char* principals_line_text(char* line) {
    // Edits the buffer in place: "  alice # admin" becomes "alice", while a line of blanks or only
    // a comment gives null.
    char* cp = const_cast<char*>(skip_blanks(line));
    char* hash = strchr(cp, '#');
    if (hash != nullptr) *hash = '\0';
    size_t n = strlen(cp);
    while (n > 0 && (cp[n - 1] == '\n' || cp[n - 1] == ' ' || cp[n - 1] == '\t')) cp[--n] = '\0';
    return *cp == '\0' ? nullptr : cp;
}

int principals_stream_allows(FILE* f, const char* file, const struct passwd* pw, const KeyCertificate* cert) {
    char line[AUTHKEYS_LINE_MAX];
    unsigned long linenum = 0;
    while (read_keyfile_line(f, file, line, sizeof(line), &linenum) != -1) {
        char* cp = principals_line_text(line);
        if (cp == nullptr) continue;
        const char* line_opts = nullptr;
        const char* principal = principal_of_line(cp, &line_opts);
        for (uint32_t i = 0; i < cert->nprincipals; i++) {
            if (strcmp(principal, cert->principals[i]) != 0) continue;
            debug3("matched principal \"%.100s\" from file \"%s\" on line %lu", cert->principals[i], file,
                   linenum);
            // A matching name is not enough: the line's options must be accepted too. If they are
            // not, the search goes on with the remaining principals and lines.
            if (auth_parse_options(pw, line_opts, file, linenum) == 1) return 1;
        }
    }
    return 0;
}

int principals_file_allows(const char* file, const struct passwd* pw, const KeyCertificate* cert) {
    temporarily_use_uid(pw);
    debug("trying authorized principals file %s", file);
    int ok = 0;
    // A file that cannot be opened gives 0, so once a principals file is configured its absence
    // refuses the certificate instead of falling back on the account name.
    FILE* f = auth_openprincipals(file, pw, options.strict_modes);
    if (f != nullptr) {
        ok = principals_stream_allows(f, file, pw, cert);
        fclose(f);
    }
    restore_uid();
    return ok;
}

// ---- The AuthorizedKeysCommand ----

// The command's process: /dev/null for input and error output, the pipe for
// output, the run-as account's groups and ids, then the command itself.
[[noreturn]] void run_keys_command(const char* command, const struct passwd* runas, const char* user,
                                   int out) {
    // Ignored signals stay ignored across exec, so the command is given the defaults. The calls
    // fail for SIGKILL and SIGSTOP, which cannot be changed, and that is ignored.
    for (int i = 1; i < NSIG; i++) signal(i, SIG_DFL);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull == -1) {
        error("%s: open %s: %s", "user_key_command_allowed2", "/dev/null", strerror(errno));
        // The child leaves with _exit so that it neither runs the daemon's exit handlers nor
        // flushes its copies of the daemon's stdio buffers.
        _exit(1);
    }
    if (dup2(devnull, STDIN_FILENO) == -1 || dup2(out, STDOUT_FILENO) == -1) {
        error("%s: dup2: %s", "user_key_command_allowed2", strerror(errno));
        _exit(1);
    }
    // Everything above standard error is closed, including the spare copies of the pipe and
    // /dev/null, so the command inherits no other descriptor of the daemon.
    closefrom(STDERR_FILENO + 1);
    // The daemon has dropped its own supplementary groups; the command gets
    // those of its account.
    if (geteuid() == 0 && initgroups(runas->pw_name, runas->pw_gid) != 0) {
        error("initgroups %s: %s", runas->pw_name, strerror(errno));
        _exit(1);
    }
    // Groups change before the user id, because a process that has given up root can no longer set
    // them. Setting the real, effective and saved ids together leaves no way back.
    if (setresgid(runas->pw_gid, runas->pw_gid, runas->pw_gid) != 0) {
        error("setresgid %u: %s", static_cast<unsigned>(runas->pw_gid), strerror(errno));
        _exit(1);
    }
    if (setresuid(runas->pw_uid, runas->pw_uid, runas->pw_uid) != 0) {
        error("setresuid %u: %s", static_cast<unsigned>(runas->pw_uid), strerror(errno));
        _exit(1);
    }
    // Standard input is already /dev/null, so copying it discards the command's error output. It
    // comes last, so standard error stays usable during the steps above.
    if (dup2(STDIN_FILENO, STDERR_FILENO) == -1) {
        error("%s: dup2: %s", "user_key_command_allowed2", strerror(errno));
        _exit(1);
    }
    // The login name is the only argument. execl returns only on failure; the parent then sees
    // status 127 and refuses.
    execl(command, command, user, static_cast<char*>(nullptr));
    error("AuthorizedKeysCommand %s exec failed: %s", command, strerror(errno));
    _exit(127);
}

// 1 when the command exited with status 0, with refusals logged.
int wait_keys_command(const char* command, pid_t pid) {
    int status = 0;
    // Only an interrupted wait is retried. After any other failure the command's outcome is
    // unknown, which counts as a refusal.
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) {
            error("%s: waitpid: %s", "user_key_command_allowed2", strerror(errno));
            return 0;
        }
    }
    // Death by a signal is handled first, because WEXITSTATUS has a meaning only for a normal
    // exit.
    if (WIFSIGNALED(status)) {
        error("AuthorizedKeysCommand %s exited on signal %d", command, WTERMSIG(status));
        return 0;
    }
    if (WEXITSTATUS(status) != 0) {
        error("AuthorizedKeysCommand %s returned status %d", command, WEXITSTATUS(status));
        return 0;
    }
    return 1;
}

// Runs the command (the run-as identity is in effect) and checks its
// output; the identity is in effect again on return.
int keys_command_allows(const char* command, const struct passwd* runas, const struct passwd* user_pw,
                        const KeyRecord* key) {
    int p[2];
    if (pipe(p) != 0) {
        error("%s: pipe: %s", "user_key_command_allowed2", strerror(errno));
        return 0;
    }
    debug3("Running AuthorizedKeysCommand: \"%s %s\" as \"%s\"", command, user_pw->pw_name, runas->pw_name);
    // The daemon's own identity is needed before the fork, since the child must be able to change
    // its groups and ids for good. The parent takes the run-as identity again on each path, as the
    // caller expects.
    restore_uid();
    pid_t pid = fork();
    if (pid == -1) {
        error("%s: fork: %s", "user_key_command_allowed2", strerror(errno));
        close(p[0]);
        close(p[1]);
        temporarily_use_uid(runas);
        return 0;
    }
    if (pid == 0) {
        close(p[0]);
        run_keys_command(command, runas, user_pw->pw_name, p[1]);
    }
    temporarily_use_uid(runas);
    // The parent must close its write end, or reading would never reach end of file even after the
    // command has exited.
    close(p[1]);
    FILE* f = fdopen(p[0], "r");
    if (f == nullptr) {
        error("%s: fdopen: %s", "user_key_command_allowed2", strerror(errno));
        close(p[0]);
        // Nobody will read the output now, so the child is stopped and then reaped, leaving no
        // zombie.
        kill(pid, SIGTERM);
        while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
        }
        return 0;
    }
    // Options are parsed for the user who logs in, not for the run-as account.
    int ok = authkeys_file_allows(f, command, key, user_pw);
    // Read what is left, so that a command still writing after the matching
    // line is not killed by a closed pipe.
    char drain[4096];
    while (fread(drain, 1, sizeof(drain), f) > 0) {
    }
    fclose(f);
    // A match counts only if the command also ends with status 0, so partial output of a failing
    // run lets nobody in.
    if (!wait_keys_command(command, pid)) ok = 0;
    return ok;
}

// The run-as account of the command for the user: a private copy, or null.
struct passwd* keys_command_account(const struct passwd* user_pw) {
    // A "%u" in the setting becomes the login name, so each user can have a separate run-as
    // account; a fixed name passes through unchanged.
    char* name = percent_expand(options.authorized_keys_command_user, "u", user_pw->pw_name,
                                static_cast<char*>(nullptr));
    // getpwnam returns null both for an unknown name and for a failed lookup; clearing errno first
    // lets the message tell them apart.
    errno = 0;
    struct passwd* pw = getpwnam(name);
    if (pw == nullptr) {
        error("AuthorizedKeysCommandUser \"%s\" not found: %s", name,
              errno != 0 ? strerror(errno) : "no such user");
        xfree(name);
        return nullptr;
    }
    xfree(name);
    // getpwnam's record may be overwritten by the next lookup, hence the copy, which the caller
    // releases with free_account.
    return pwcopy(pw);
}

void free_account(struct passwd* pw) {
    xfree(pw->pw_name);
    // Wiped while still allocated; unlike a plain memset, explicit_bzero is not optimized away
    // before a free.
    explicit_bzero(pw->pw_passwd, strlen(pw->pw_passwd));
    xfree(pw->pw_passwd);
    xfree(pw->pw_gecos);
    xfree(pw->pw_dir);
    xfree(pw->pw_shell);
    xfree(pw);
}

// ---- Per-user files ----

int auth_check_open_file(FILE* f, const char* file, const struct passwd* pw, char* err, size_t errlen) {
    struct stat st;
    // The open stream is examined, not the path, so owner and mode are those of the file that will
    // be read, even if its name is replaced meanwhile.
    if (fstat(fileno(f), &st) == -1) {
        snprintf(err, errlen, "cannot stat file %s: %s", file, strerror(errno));
        return -1;
    }
    return auth_secure_path(file, &st, pw->pw_dir, pw->pw_uid, err, errlen);
}

FILE* auth_open_user_file(const char* file, const struct passwd* pw, int strict_modes, int log_missing,
                          const char* file_type) {
    // O_NONBLOCK keeps the open from hanging on a FIFO placed under this name. It is turned off
    // again once the file is known to be regular.
    int fd = open(file, O_RDONLY | O_NONBLOCK);
    if (fd == -1) {
        // Key files report a missing file too, while for principals files, where log_missing is 0,
        // its absence passes silently.
        if (log_missing || errno != ENOENT)
            debug("Could not open %s '%s': %s", file_type, file, strerror(errno));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) == -1) {
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        logit("User %s %s %s is not a regular file", pw->pw_name, file_type, file);
        close(fd);
        return nullptr;
    }
    unset_nonblock(fd);
    FILE* f = fdopen(fd, "r");
    if (f == nullptr) {
        close(fd);
        return nullptr;
    }
    char reason[PATH_MAX + 128];
    // The stream owns the descriptor once fdopen has succeeded, so from here fclose takes the
    // place of close.
    if (strict_modes && auth_check_open_file(f, file, pw, reason, sizeof(reason)) != 0) {
        fclose(f);
        logit("Authentication refused: %s", reason);
        auth_debug_add("Ignored %s: %s", file_type, reason);
        return nullptr;
    }
    return f;
}

bool unsafe_owner_or_mode(const struct stat* st, uid_t uid) {
    // 022 is write permission for group and others: mode 0644 passes, while 0664 leaves 020 and
    // fails. The owner must be uid or an account the platform accepts for system directories.
    return (!platform_sys_dir_uid(st->st_uid) && st->st_uid != uid) || (st->st_mode & 022) != 0;
}

int report_revoked(const KeyRecord* key) {
    char* fp = md5_fingerprint(key);
    error("WARNING: authentication attempt with a revoked %s key %s ", key_type(key), fp);
    xfree(fp);
    return 1;
}

}  // namespace

// A result of 0 covers both a refusal and an answered query; postponed tells them apart. An
// invalid user is turned away before the packet is read.
int userauth_pubkey(AuthContext* authctxt) {
    if (!authctxt->valid) {
        debug2("userauth_pubkey: disabled because of invalid user");
        return 0;
    }
    int have_sig = static_cast<int>(packet_get_char());  // has signature
    uint32_t alen = 0, blen = 0;
    char* pkalg = nullptr;
    unsigned char* pkblob = nullptr;
    if ((datafellows & VELK_BUG_PKAUTH) != 0) {
        debug2("userauth_pubkey: VELK_BUG_PKAUTH");
        pkblob = static_cast<unsigned char*>(packet_get_string(&blen));  // key blob
        pkalg = algorithm_from_blob(pkblob, blen, &alen);
    } else {
        pkalg = static_cast<char*>(packet_get_string(&alen));            // algorithm name
        pkblob = static_cast<unsigned char*>(packet_get_string(&blen));  // key blob
    }
    int authenticated = 0;
    KeyRecord* key = decode_offered_key(pkalg, pkblob, blen);
    if (key != nullptr) {
        if (have_sig)
            authenticated = check_signed_request(authctxt, key, pkalg, pkblob, blen);
        else
            answer_query(authctxt, key, pkalg, alen, pkblob, blen);
    }
    // Options of a queried or refused key must not stay in effect.
    if (authenticated != 1) auth_clear_options();
    debug2("userauth_pubkey: authenticated %d pkalg %s", authenticated, pkalg);
    if (key != nullptr) key_free(key);
    xfree(pkalg);
    xfree(pkblob);
    return authenticated;
}

Proto2MethodEntry method_pubkey = {"publickey", &userauth_pubkey, &options.pubkey_authentication};

// Runs for the query and again for the signed request, so an earlier PK_OK does not stand in for
// the decision.
int user_key_allowed(struct passwd* pw, KeyRecord* key) {
    // Revocation comes before any source that could accept the key, and a revoked authority takes
    // its certificates with it.
    if (auth_key_is_revoked(key)) return 0;
    if (key_is_cert(key) && auth_key_is_revoked(key->cert->signature_key)) return 0;
    if (user_cert_trusted_ca(pw, key)) return 1;
    if (user_key_command_allowed2(pw, key)) return 1;
    for (uint32_t i = 0; i < options.num_authorized_keys_files; i++) {
        // "none" switches off just its own entry; the other files in the list are still tried.
        if (strcasecmp(options.authorized_keys_files[i], "none") == 0) continue;
        char* file = expand_authorized_keys(options.authorized_keys_files[i], pw);
        int ok = user_key_file_allowed(pw, key, file);
        xfree(file);
        if (ok) return 1;
    }
    return 0;
}

int auth_key_is_revoked(const KeyRecord* key) {
    if (options.revoked_keys_file == nullptr) return 0;
    // Here -2 means that the file is not a revocation list in KRL form, and only then is it read
    // again as a plain list of keys.
    switch (velk_krl_file_contains_key(options.revoked_keys_file, key)) {
        case 0:
            return 0;
        case -2:
            break;
        default:
            // Revoked, or a list that cannot be read: refused either way.
            return report_revoked(key);
    }
    debug3("%s: treating %s as a key list", __func__, options.revoked_keys_file);
    switch (key_in_file(key, options.revoked_keys_file, 0)) {
        case 0:
            return 0;
        case 1:
            break;
        case -1:
            // With the list unreadable a revoked key cannot be recognised, so every key is
            // refused.
            error("Revoked keys file is unreadable: refusing public key authentication");
            return 1;
        default:
            fatal("key_in_file returned junk");
    }
    return report_revoked(key);
}

int user_cert_trusted_ca(const struct passwd* pw, const KeyRecord* key) {
    // Returning 0 here only means that this source does not accept the key; user_key_allowed goes
    // on to the command and the key files.
    if (!key_is_cert(key) || options.trusted_user_ca_keys == nullptr) return 0;
    const KeyRecord* ca = key->cert->signature_key;
    char* ca_fp = md5_fingerprint(ca);
    // Declared before the first goto, because C++ does not allow a jump past the initialization of
    // a variable that is still in scope at the label.
    char* principals_file = nullptr;
    const char* reason = nullptr;
    int ret = 0;
    // Only 1 means listed, so an unreadable CA file fails the test just as a missing entry does.
    if (key_in_file(ca, options.trusted_user_ca_keys, 1) != 1) {
        debug2("%s: CA %s %s is not listed in %s", __func__, key_type(ca), ca_fp,
               options.trusted_user_ca_keys);
        goto out;
    }
    principals_file = authorized_principals_file(pw);
    if (principals_file != nullptr && !principals_file_allows(principals_file, pw, key->cert)) {
        refuse_with_reason("Certificate does not contain an authorized principal");
        goto out;
    }
    // With a principals file the names were matched above, so no name is passed; without one the
    // certificate is checked against the account name.
    if (key_cert_check_authority(key, 0, 1, principals_file == nullptr ? pw->pw_name : nullptr, &reason) !=
        0) {
        refuse_with_reason(reason);
        goto out;
    }
    if (auth_cert_options(key, pw) != 0) goto out;
    verbose("Accepted certificate ID \"%s\" signed by %s CA %s via %s", key->cert->key_id, key_type(ca),
            ca_fp, options.trusted_user_ca_keys);
    ret = 1;
out:
    if (principals_file != nullptr) xfree(principals_file);
    xfree(ca_fp);
    return ret;
}

int user_key_command_allowed2(const struct passwd* user_pw, const KeyRecord* key) {
    const char* command = options.authorized_keys_command;
    if (command == nullptr || command[0] != '/') return 0;
    if (options.authorized_keys_command_user == nullptr) {
        error("No user for AuthorizedKeysCommand specified, skipping");
        return 0;
    }
    struct passwd* runas = keys_command_account(user_pw);
    if (runas == nullptr) return 0;
    int ok = 0;
    // From here to restore_uid the process acts as the run-as account. keys_command_allows relies
    // on this and returns with the same identity in effect.
    temporarily_use_uid(runas);
    struct stat st;
    char reason[PATH_MAX + 128];
    if (stat(command, &st) != 0)
        error("Could not stat AuthorizedKeysCommand \"%s\": %s", command, strerror(errno));
    else if (auth_secure_path(command, &st, nullptr, runas->pw_uid, reason, sizeof(reason)) != 0)
        error("Unsafe AuthorizedKeysCommand: %s", reason);
    else
        ok = keys_command_allows(command, runas, user_pw, key);
    restore_uid();
    free_account(runas);
    return ok;
}

char* expand_authorized_keys(const char* filename, const struct passwd* pw) {
    char* file = percent_expand(filename, "h", pw->pw_dir, "u", pw->pw_name, static_cast<char*>(nullptr));
    char* path = nullptr;
    // With home /home/alice, ".ssh/authorized_keys" becomes "/home/alice/.ssh/authorized_keys",
    // while an absolute path is kept as expanded. Either way the caller gets one allocated string
    // to free.
    if (*file == '/') {
        path = file;
    } else {
        xasprintf(&path, "%s/%s", pw->pw_dir, file);
        xfree(file);
    }
    // A path of 1023 characters passes and one of 1024 does not.
    if (strlen(path) >= AUTHKEYS_PATH_MAX) fatal("expand_authorized_keys: path too long");
    return path;
}

char* authorized_principals_file(const struct passwd* pw) {
    if (options.authorized_principals_file == nullptr ||
        strcasecmp(options.authorized_principals_file, "none") == 0)
        return nullptr;
    return expand_authorized_keys(options.authorized_principals_file, pw);
}

FILE* auth_openkeyfile(const char* file, const struct passwd* pw, int strict_modes) {
    return auth_open_user_file(file, pw, strict_modes, 1, "authorized keys");
}

FILE* auth_openprincipals(const char* file, const struct passwd* pw, int strict_modes) {
    return auth_open_user_file(file, pw, strict_modes, 0, "authorized principals");
}

// Whoever can write to a parent directory can replace the file, so the directories above it must
// pass the same owner and mode test as the file.
int auth_secure_path(const char* name, const struct stat* stp, const char* pw_dir, uid_t uid, char* err,
                     size_t errlen) {
    char buf[PATH_MAX], homedir[PATH_MAX];
    // Links are resolved first, so the walk climbs the directories that really hold the file.
    if (realpath(name, buf) == nullptr) {
        snprintf(err, errlen, "realpath %s failed: %s", name, strerror(errno));
        return -1;
    }
    // Without a home directory that resolves there is no early stop, and the walk goes on to the
    // root.
    bool comparehome = pw_dir != nullptr && realpath(pw_dir, homedir) != nullptr;
    if (!S_ISREG(stp->st_mode)) {
        snprintf(err, errlen, "%s is not a regular file", buf);
        return -1;
    }
    if (unsafe_owner_or_mode(stp, uid)) {
        snprintf(err, errlen, "bad ownership or modes for file %s", buf);
        return -1;
    }
    // Up the tree, one directory at a time.
    for (;;) {
        char copy[PATH_MAX];
        // dirname may change its argument and return a pointer into it, so it gets a copy and the
        // result is moved back into buf.
        memcpy(copy, buf, strlen(buf) + 1);
        char* cp = dirname(copy);
        if (cp == nullptr) {
            snprintf(err, errlen, "dirname() failed");
            return -1;
        }
        memmove(buf, cp, strlen(cp) + 1);
        struct stat st;
        if (stat(buf, &st) != 0 || unsafe_owner_or_mode(&st, uid)) {
            snprintf(err, errlen, "bad ownership or modes for directory %s", buf);
            return -1;
        }
        // The home directory itself has been checked by now; what lies above it is not. For
        // /home/alice/.ssh/keys the loop tests /home/alice/.ssh and /home/alice, then stops. A
        // file outside the home is followed up to the root.
        if (comparehome && strcmp(homedir, buf) == 0) break;
        if (strcmp(buf, "/") == 0 || strcmp(buf, ".") == 0) break;
    }
    return 0;
}

}  // namespace velk
