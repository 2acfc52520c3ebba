// velk-add: adds keys to a running velk-agent, removes them, lists them and
// locks or unlocks the agent.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/authfile.h"
#include "crypto/fingerprint.h"
#include "crypto/key.h"
#include "crypto/providers.h"
#include "support/bsd_getopt.h"
#include "support/buffer.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/port.h"
#include "support/random.h"
#include "support/readpass.h"
#include "support/xmalloc.h"
#include "tools/authfd.h"

namespace velk {

// Opens one connection to the running agent and uses it for a single request or for a row of key
// files. Listing, locking and -D run as soon as their option is read, so options after them have
// no effect. Token and file work waits until the options are parsed, because lifetime, confirm and
// the delete flag apply to it. A passphrase that opened one file stays in pass for the next, and
// finish wipes it, closes the connection and exits. cleanup_exit leaves through _exit, which runs
// no atexit handlers and flushes no stdio buffers.
void cleanup_exit(int status) {
    _exit(status);
}

namespace {

// Paths relative to the home directory, tried in this order by process_default_files. The null
// entry ends its loop.
constexpr const char* default_files[] = {
    ".velk/id_rsa", ".velk/id_dsa", ".velk/id_ecdsa", ".velk/identity", nullptr,
};

char* progname = nullptr;
// The passphrase typed last, tried first on the next key file.
char* pass = nullptr;
// Seconds, passed along with each add request. Zero means that -t was not given, and
// print_constraints then stays silent about it.
int lifetime = 0;
int confirm = 0;

// Wipes with explicit_bzero because a plain memset just before a free may be optimised away.
// Resetting pass to null makes repeated calls harmless and tells parse_with_passphrase that
// nothing is cached.
void clear_cached_passphrase() {
    if (pass != nullptr) {
        explicit_bzero(pass, strlen(pass));
        xfree(pass);
        pass = nullptr;
    }
}

// Needs a non-null, terminated string, since strlen decides how much is wiped.
// update_token_provider checks for null before it calls.
void free_secret(char* s) {
    explicit_bzero(s, strlen(s));
    xfree(s);
}

void print_constraints() {
    if (lifetime != 0) fprintf(stderr, "Lifetime set to %d seconds\n", lifetime);
    if (confirm != 0) fprintf(stderr, "The user must confirm each use of the key\n");
}

// Returns 0 or -1, which delete_key_file combines for the key and its certificate.
int delete_file_key(AgentConnection* ac, const char* filename, const KeyRecord* key, const char* comment) {
    if (velk_remove_identity(ac, key)) {
        fprintf(stderr, "Identity removed: %s (%s)\n", filename, comment);
        return 0;
    }
    fprintf(stderr, "Could not remove identity: %s\n", filename);
    return -1;
}

// Removal needs just the public half, so no passphrase is asked for. The result is 0 when the
// agent dropped the plain key, the certificate or both.
int delete_key_file(AgentConnection* ac, const char* filename, int key_only) {
    char* comment = nullptr;
    KeyRecord* pub = key_load_public(filename, &comment);
    if (pub == nullptr) {
        printf("Bad key file %s\n", filename);
        return -1;
    }
    int ret = delete_file_key(ac, filename, pub, comment) == 0 ? 0 : -1;
    if (!key_only) {
        char certpath[1024];
        // For a file named id_rsa this gives id_rsa-cert.pub, the same name that add_certificate
        // looks for.
        snprintf(certpath, sizeof(certpath), "%s-cert.pub", filename);
        KeyRecord* cert = key_load_public(certpath, nullptr);
        // A missing certificate is normal and leaves ret as the plain key set it.
        if (cert != nullptr) {
            if (!key_equal_public(cert, pub))
                fatal("Certificate %s does not match private key %s", certpath, filename);
            // Success can raise ret to 0, but a failure here does not turn an earlier success into
            // -1.
            if (delete_file_key(ac, certpath, cert, comment) == 0) ret = 0;
            key_free(cert);
        }
    }
    key_free(pub);
    if (comment != nullptr) xfree(comment);
    return ret;
}

// Parses the key file's contents, asking for its passphrase as needed. Null
// when the prompt was left empty.
KeyRecord* parse_with_passphrase(ByteBuffer* keyblob, const char* filename, char** comment) {
    // The empty passphrase comes first so that an unencrypted key never causes a prompt. The
    // cached one comes next, so several files sharing a passphrase ask once.
    KeyRecord* k = key_parse_private(keyblob, filename, "", comment);
    if (k == nullptr && pass != nullptr) k = key_parse_private(keyblob, filename, pass, comment);
    if (k != nullptr) return k;
    // The cached passphrase did not open this file. It is wiped here because the loop below
    // overwrites pass, which would lose the old memory without clearing it.
    clear_cached_passphrase();
    char msg[1024];
    // A parse that failed may still have filled in the comment, which then names the key in the
    // prompt. Otherwise the file name does.
    snprintf(msg, sizeof(msg), "Enter passphrase for %.200s: ", *comment != nullptr ? *comment : filename);
    for (;;) {
        pass = read_passphrase(msg, RP_ALLOW_STDIN);
        // An empty answer is the user's way to skip this file. The empty string is released too,
        // so it does not stay behind as a cached passphrase.
        if (strcmp(pass, "") == 0) {
            clear_cached_passphrase();
            return nullptr;
        }
        k = key_parse_private(keyblob, filename, pass, comment);
        // pass is left set on success, which is what makes it available for the next file.
        if (k != nullptr) return k;
        clear_cached_passphrase();
        snprintf(msg, sizeof(msg),
                 "Bad passphrase, try again for %.200s: ", *comment != nullptr ? *comment : filename);
    }
}

// Expects the plain key to be in the agent request already, because it turns private_key itself
// into a certified key. Failures are reported but not returned, so they do not change the result
// of add_file.
void add_certificate(AgentConnection* ac, const char* filename, KeyRecord* private_key) {
    char certpath[1024];
    snprintf(certpath, sizeof(certpath), "%s-cert.pub", filename);
    KeyRecord* cert = key_load_public(certpath, nullptr);
    if (cert == nullptr) return;
    if (!key_is_cert(cert) || !key_equal_public(cert, private_key)) {
        error("Certificate %s does not match private key %s", certpath, filename);
        key_free(cert);
        return;
    }
    // The key must first take on the certified form, legacy or not to match cert, before
    // key_cert_copy can fill in the certificate data. After the copy cert is no longer needed.
    if (key_to_certified(private_key, key_cert_is_legacy(cert)) != 0) {
        error("%s: key_to_certified failed", "add_file");
        key_free(cert);
        return;
    }
    key_cert_copy(cert, private_key);
    key_free(cert);
    // The certificate's key id serves as the comment in the agent, in place of the comment from
    // the key file.
    if (!velk_add_identity_constrained(ac, private_key, private_key->cert->key_id, lifetime, confirm)) {
        error("Certificate %s (%s) add failed", certpath, private_key->cert->key_id);
        return;
    }
    fprintf(stderr, "Certificate added: %s (%s)\n", certpath, private_key->cert->key_id);
    print_constraints();
}

// Returns 0 when the agent accepted the plain key, whatever happens to the certificate. The name -
// reads the key from standard input, which is neither permission-checked nor closed here.
int add_file(AgentConnection* ac, const char* filename, int key_only) {
    int fd = STDIN_FILENO;
    if (strcmp(filename, "-") == 0) {
        filename = "(stdin)";
    } else if ((fd = open(filename, O_RDONLY)) < 0) {
        perror(filename);
        return -1;
    }
    // The check works on the open descriptor, so it concerns the same file that is read next.
    if (fd != STDIN_FILENO && key_perm_ok(fd, filename) == 0) {
        close(fd);
        return -1;
    }
    ByteBuffer keyblob;
    buffer_init(&keyblob);
    if (!key_load_file(fd, filename, &keyblob)) {
        buffer_free(&keyblob);
        if (fd != STDIN_FILENO) close(fd);
        return -1;
    }
    if (fd != STDIN_FILENO) close(fd);

    char* comment = nullptr;
    KeyRecord* private_key = parse_with_passphrase(&keyblob, filename, &comment);
    // The raw key file contents are dropped as soon as parsing is over, whether or not it gave a
    // key.
    buffer_free(&keyblob);
    if (private_key == nullptr) {
        if (comment != nullptr) xfree(comment);
        return -1;
    }
    // From here on comment is non-null, so the request, the message and the final xfree need no
    // test.
    if (comment == nullptr) comment = xstrdup(filename);

    int ret = -1;
    if (velk_add_identity_constrained(ac, private_key, comment, lifetime, confirm)) {
        fprintf(stderr, "Identity added: %s (%s)\n", filename, comment);
        print_constraints();
        ret = 0;
    } else {
        fprintf(stderr, "Could not add identity: %s\n", filename);
    }
    // This has to follow the request above, since add_certificate changes private_key in place.
    if (!key_only) add_certificate(ac, filename, private_key);
    key_free(private_key);
    xfree(comment);
    return ret;
}

int delete_all_identities(AgentConnection* ac) {
    // Both versions must be emptied for the whole to count as done.
    int ok1 = velk_remove_all_identities(ac, 1);
    // Sent even when version 1 failed, so one refusal does not keep the other set of keys in the
    // agent.
    int ok2 = velk_remove_all_identities(ac, 2);
    if (ok1 && ok2) {
        fprintf(stderr, "All identities removed.\n");
        return 0;
    }
    fprintf(stderr, "Failed to remove all identities.\n");
    return -1;
}

// A null pin is sent as an empty string and is not passed to free_secret. The add flag chooses
// both the agent request and the wording of the messages.
int update_token_provider(AgentConnection* ac, int add, const char* id) {
    char* pin = read_passphrase("Enter passphrase for PKCS#11: ", RP_ALLOW_STDIN);
    int ret = -1;
    if (velk_update_card(ac, add, id, pin == nullptr ? "" : pin, lifetime, confirm)) {
        fprintf(stderr, "Card %s: %s\n", add ? "added" : "removed", id);
        ret = 0;
    } else {
        fprintf(stderr, "Could not %s card: %s\n", add ? "add" : "remove", id);
    }
    if (pin != nullptr) free_secret(pin);
    return ret;
}

// Returns -1 for an empty agent, which main turns into exit status 1. Version 1 identities are
// listed before version 2.
int list_agent_identities(AgentConnection* ac, int do_fp) {
    int had_identities = 0;
    for (int version = 1; version <= 2; version++) {
        char* comment = nullptr;
        // The agent calls hand over a key and a comment per round. Both are released at the end of
        // the body, and comment goes back to null before the next call fills it.
        for (KeyRecord* key = velk_get_first_identity(ac, &comment, version); key != nullptr;
             key = velk_get_next_identity(ac, &comment, version)) {
            had_identities = 1;
            if (do_fp) {
                char* fp = key_fingerprint(key, FP_MD5, FP_HEX);
                printf("%d %s %s (%s)\n", key_size(key), fp, comment, key_type(key));
                xfree(fp);
            } else {
                if (!key_write(key, stdout)) fprintf(stderr, "key_write failed");
                fprintf(stdout, " %s\n", comment);
            }
            key_free(key);
            xfree(comment);
            comment = nullptr;
        }
    }
    if (!had_identities) {
        printf("The agent has no identities.\n");
        return -1;
    }
    return 0;
}

// Locking asks twice, because a mistyped password would leave the agent locked with a password
// nobody knows. Unlocking asks once.
int lock_unlock_agent(AgentConnection* ac, int lock) {
    char* p1 = read_passphrase("Enter lock password: ", RP_ALLOW_STDIN);
    // passwd is an alias for p1 and owns nothing. A mismatch sets it to null, which skips the
    // agent request below and leads to the failure message, while p1 is still there to be wiped.
    char* passwd = p1;
    if (lock) {
        char* p2 = read_passphrase("Again: ", RP_ALLOW_STDIN);
        if (strcmp(p1, p2) != 0) {
            fprintf(stderr, "Passwords do not match.\n");
            passwd = nullptr;
        }
        free_secret(p2);
    }
    int ret = -1;
    if (passwd != nullptr && velk_lock_agent(ac, lock, passwd)) {
        fprintf(stderr, "Agent %slocked.\n", lock ? "" : "un");
        ret = 0;
    } else {
        fprintf(stderr, "Failed to %slock agent.\n", lock ? "" : "un");
    }
    free_secret(p1);
    return ret;
}

int process_key_file(AgentConnection* ac, int deleting, int key_only, const char* file) {
    if (deleting) return delete_key_file(ac, file, key_only);
    return add_file(ac, file, key_only);
}

// Prints and returns. main follows it with finish, so the agent connection is closed as on the
// other paths.
void usage() {
    static constexpr const char* lines[] = {
        "Options:\n",
        "  -l          List fingerprints of all identities.\n",
        "  -L          List public key parameters of all identities.\n",
        "  -k          Load only keys and not certificates.\n",
        "  -c          Require confirmation to sign using identities\n",
        "  -t life     Set lifetime (in seconds) when adding identities.\n",
        "  -d          Delete identity.\n",
        "  -D          Delete all identities.\n",
        "  -x          Lock agent.\n",
        "  -X          Unlock agent.\n",
        "  -s pkcs11   Add keys from PKCS#11 provider.\n",
        "  -e pkcs11   Remove keys provided by PKCS#11 provider.\n",
    };
    fprintf(stderr, "usage: %s [options] [file ...]\n", progname);
    for (const char* line : lines) fputs(line, stderr);
}

// Being noreturn is what lets the option cases in main end with this call and no break.
[[noreturn]] void finish(AgentConnection* ac, int ret) {
    clear_cached_passphrase();
    velk_close_authentication_connection(ac);
    exit(ret);
}

// Each default file of the user that exists; 1 when none could be used.
int process_default_files(AgentConnection* ac, int deleting, int key_only) {
    struct passwd* pw = getpwuid(getuid());
    if (pw == nullptr) {
        fprintf(stderr, "No user found with uid %u\n", static_cast<unsigned>(getuid()));
        return 1;
    }
    int count = 0;
    for (int i = 0; default_files[i] != nullptr; i++) {
        char buf[1024];
        snprintf(buf, sizeof(buf), "%s/%s", pw->pw_dir, default_files[i]);
        struct stat st;
        // Default files that do not exist are passed over without a message, as few users have
        // them all.
        if (stat(buf, &st) < 0) continue;
        if (process_key_file(ac, deleting, key_only, buf) == 0) count++;
    }
    // One usable file is enough for status 0. This differs from files named on the command line,
    // where a single failure gives status 1.
    return count == 0 ? 1 : 0;
}

}  // namespace

}  // namespace velk

int main(int argc, char** argv) {
    using namespace velk;
    sanitise_stdfd();
    progname = velk_get_progname(argv[0]);
    seed_rng();
    crypto_load_providers();
    log_init(progname, SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);

    AgentConnection* ac = velk_get_authentication_connection();
    if (ac == nullptr) {
        fprintf(stderr, "Could not open a connection to your authentication agent.\n");
        // Status 2 tells a script that no agent could be reached, as opposed to 1 for a request
        // that failed.
        exit(2);
    }
    int deleting = 0, key_only = 0, ret = 0;
    const char* pkcs11provider = nullptr;
    int ch;
    while ((ch = BSDgetopt(argc, argv, "klLcdDxXe:s:t:")) != -1) {
        switch (ch) {
            case 'k':
                key_only = 1;
                break;
            case 'l':
            case 'L':
                finish(ac, list_agent_identities(ac, ch == 'l') == -1 ? 1 : 0);
            case 'x':
            case 'X':
                finish(ac, lock_unlock_agent(ac, ch == 'x') == -1 ? 1 : 0);
            case 'c':
                confirm = 1;
                break;
            case 'd':
                deleting = 1;
                break;
            case 'D':
                finish(ac, delete_all_identities(ac) == -1 ? 1 : 0);
            case 's':
                pkcs11provider = BSDoptarg;
                break;
            case 'e':
                // -e is -s with the delete flag set. update_token_provider receives the negated
                // flag, so -d together with -s also removes the provider's keys.
                deleting = 1;
                pkcs11provider = BSDoptarg;
                break;
            case 't': {
                long life = convtime(BSDoptarg);
                // lifetime is an int, so 2147483647 is the largest value taken and 2147483648 is
                // refused before the cast could change it.
                if (life == -1 || life > INT32_MAX) {
                    fprintf(stderr, "Invalid lifetime\n");
                    finish(ac, 1);
                }
                lifetime = static_cast<int>(life);
                break;
            }
            default:
                usage();
                finish(ac, 1);
        }
    }
    argc -= BSDoptind;
    argv += BSDoptind;
    // A token provider takes precedence: file names left on the command line are not looked at.
    if (pkcs11provider != nullptr) {
        ret = update_token_provider(ac, !deleting, pkcs11provider) == -1 ? 1 : 0;
        finish(ac, ret);
    }
    if (argc == 0) {
        ret = process_default_files(ac, deleting, key_only);
    } else {
        for (int i = 0; i < argc; i++)
            if (process_key_file(ac, deleting, key_only, argv[i]) == -1) ret = 1;
    }
    finish(ac, ret);
}
