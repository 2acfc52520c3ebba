/*
 * Creates key pairs and stores them as a private key file and a ".pub" file beside it, either for
 * one user interactively or for the host keys that do not exist yet. The functions share the
 * global keygen settings, which they read and in places fill in, such as the file name and the bit
 * count. Both ways check the size, generate, save the private key and then write the public one.
 * The remaining helpers load keys, wipe passphrases and print fingerprints under the same
 * settings. Many errors end the process directly, so callers get no chance to clean up.
 */
#include "tools/keygen.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/authfile.h"
#include "crypto/key.h"
#include "support/config.h"
#include "support/random.h"
#include "support/readpass.h"
#include "support/xmalloc.h"

namespace velk {

// Static storage starts out zeroed, so keygen.start is null when keygen_settings_reset tests it
// for the first time.
KeygenSettings keygen;
const char* keygen_progname = "velk-keygen";

// The row of nulls ends the table: generate_missing_host_keys walks on until key_type is null, so
// new rows go above it.
const HostKeyFileRow host_key_files[] = {
    {"rsa1", "RSA1", VELK_SYSCONFDIR "/velk_host_key"},
    {"rsa", "RSA", VELK_SYSCONFDIR "/velk_host_rsa_key"},
    {"dsa", "DSA", VELK_SYSCONFDIR "/velk_host_dsa_key"},
    {"ecdsa", "ECDSA", VELK_SYSCONFDIR "/velk_host_ecdsa_key"},
    {nullptr, nullptr, nullptr},
};

namespace {

constexpr size_t COMMENT_SIZE = 1024;
constexpr const char* USER_DIR = ".velk";
constexpr const char* DEFAULT_IDENTITY = ".velk/id_rsa";

// Default key file below the home directory, by key type.
constexpr const char* default_identity_names[] = {
    ".velk/identity",  // KEY_RSA1
    ".velk/id_rsa",    // KEY_RSA
    ".velk/id_dsa",    // KEY_DSA
    ".velk/id_ecdsa",  // KEY_ECDSA
    ".velk/id_rsa",    // KEY_RSA_CERT
    ".velk/id_dsa",    // KEY_DSA_CERT
    ".velk/id_ecdsa",  // KEY_ECDSA_CERT
    ".velk/id_rsa",    // KEY_RSA_CERT_V00
    ".velk/id_dsa",    // KEY_DSA_CERT_V00
};

// Creates the user's key directory when the key goes below it.
void ensure_user_dir(const struct passwd* pw) {
    char dotdir[KEYGEN_FILENAME_SIZE];
    snprintf(dotdir, sizeof(dotdir), "%s/%s", pw->pw_dir, USER_DIR);
    // A file name that does not contain the directory's full path, such as a relative one, creates
    // nothing.
    if (strstr(keygen.identity_file, dotdir) == nullptr) return;
    struct stat st;
    if (stat(dotdir, &st) == 0) return;
    // ENOENT alone leads to mkdir. Failures are reported but do not stop the run; saving the key
    // then shows whether the path is usable. Mode 0700 keeps other users out of the directory.
    if (errno != ENOENT) {
        error("Could not stat %s: %s", dotdir, strerror(errno));
    } else if (mkdir(dotdir, 0700) < 0) {
        error("Could not create directory '%s': %s", dotdir, strerror(errno));
    } else if (!keygen.quiet) {
        printf("Created directory '%s'.\n", dotdir);
    }
}

// Asks before an existing key file is replaced; exits 1 unless the answer is yes.
void confirm_overwrite() {
    struct stat st;
    if (stat(keygen.identity_file, &st) < 0) return;
    printf("%s already exists.\n", keygen.identity_file);
    printf("Overwrite (y/n)? ");
    // The question ends without a newline, so it could stay in the output buffer while fgets
    // waits.
    fflush(stdout);
    char yesno[3];
    if (fgets(yesno, sizeof(yesno), stdin) == nullptr) exit(1);
    // Just the first character counts, so "yes" is taken as y. An empty line or the end of input
    // means no.
    if (yesno[0] != 'y' && yesno[0] != 'Y') exit(1);
}

// The passphrase for a new key: -P, -N, or asked twice until both agree.
char* new_key_passphrase() {
    // Every path returns an allocated string, so the caller can pass it to free_passphrase without
    // knowing where it came from. The settings keep their own copy.
    if (keygen.identity_passphrase != nullptr) return xstrdup(keygen.identity_passphrase);
    if (keygen.identity_new_passphrase != nullptr) return xstrdup(keygen.identity_new_passphrase);
    for (;;) {
        char* passphrase1 = read_passphrase("Enter passphrase (empty for no passphrase): ", RP_ALLOW_STDIN);
        char* passphrase2 = read_passphrase("Enter same passphrase again: ", RP_ALLOW_STDIN);
        if (strcmp(passphrase1, passphrase2) == 0) {
            free_passphrase(passphrase2);
            return passphrase1;
        }
        free_passphrase(passphrase1);
        free_passphrase(passphrase2);
        printf("Passphrases do not match.  Try again.\n");
    }
}

// Writes the public key file; 0 after printing why it could not be made.
// *written is 0 when the key text could not be written into it.
int write_public_key_file(const char* pubname, const KeyRecord* public_key, const char* comment,
                          int* written) {
    // Mode 0644 lets everyone read the public key, subject to the umask. O_TRUNC removes the rest
    // of a longer old key.
    int fd = open(pubname, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd == -1) {
        printf("Could not save your public key in %s\n", pubname);
        return 0;
    }
    // From here f owns fd, and fclose closes both. Only when fdopen fails must fd be closed by
    // hand.
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) {
        printf("fdopen %s failed\n", pubname);
        close(fd);
        return 0;
    }
    *written = key_write(public_key, f);
    if (!*written) fprintf(stderr, "write key failed\n");
    fprintf(f, " %s\n", comment);
    // A full disk shows only here; a cut public key must not pass as saved.
    if (fclose(f) != 0) {
        printf("Could not save your public key in %s\n", pubname);
        return 0;
    }
    return 1;
}

// The public key file's name. Kept apart from the private key's name: cut to
// the name buffer's size, ".pub" could vanish and the public key would
// overwrite the private one.
char* public_key_file_name(const char* filename) {
    char* pubname = nullptr;
    xasprintf(&pubname, "%s.pub", filename);
    return pubname;
}

// One row of -A; 0 when the key could not be made.
int generate_host_key(const struct passwd* pw, const HostKeyFileRow* row) {
    snprintf(keygen.identity_file, sizeof(keygen.identity_file), "%s", row->path);
    int type = key_type_from_name(row->key_type);
    // Reset for every row, because check_key_bits stores the default it picks. Without this the
    // 2048 left by the RSA row would make the DSA row that follows fatal, as DSA accepts 1024
    // alone.
    keygen.bits = 0;
    check_key_bits(type, &keygen.bits);
    KeyRecord* private_key = key_generate(type, keygen.bits);
    if (private_key == nullptr) {
        fprintf(stderr, "key_generate failed\n");
        return 0;
    }
    KeyRecord* public_key = key_from_private(private_key);
    char comment[COMMENT_SIZE];
    snprintf(comment, sizeof(comment), "%s@%s", pw->pw_name, keygen.hostname);
    // Host keys get an empty passphrase, so making them asks nothing.
    if (!key_save_private(private_key, keygen.identity_file, "", comment)) {
        printf("Saving the key failed: %s.\n", keygen.identity_file);
        key_free(private_key);
        key_free(public_key);
        return 0;
    }
    key_free(private_key);
    arc4random_stir();
    char* pubname = public_key_file_name(keygen.identity_file);
    int written = 0;
    // The file can be written correctly and still lack the key text, so both results are needed
    // for success.
    int ok = write_public_key_file(pubname, public_key, comment, &written) && written;
    xfree(pubname);
    key_free(public_key);
    return ok;
}

}  // namespace

void keygen_settings_reset() {
    if (keygen.start != nullptr) BN_free(keygen.start);
    // The number is freed before the memset erases its pointer. The defaults that are not zero
    // must be set after it.
    memset(&keygen, 0, sizeof(keygen));
    keygen.log_level = SYSLOG_LEVEL_INFO;
    keygen.convert_format = FMT_RFC4716;
    keygen.cert_key_type = CERT_TYPE_USER;
    keygen.cert_valid_to = ~static_cast<uint64_t>(0);
    keygen.certflags_flags = 31;  // every permission
    keygen.trials = 100;
}

void free_passphrase(char* passphrase) {
    if (passphrase == nullptr) return;
    // A plain memset just before a free may be dropped by the compiler as useless; explicit_bzero
    // is not. The length is taken with strlen, so the string must still be intact.
    explicit_bzero(passphrase, strlen(passphrase));
    xfree(passphrase);
}

// Fills in a size of 0 with the default for the type and stops the process on a size that is not
// allowed. Asking for 0 gives 1024 for DSA, 256 for ECDSA and 2048 otherwise. RSA with 512 bits is
// fatal, while ECDSA with 521 passes because the 768-bit minimum does not apply to it.
void check_key_bits(int type, uint32_t* bitsp) {
    if (type == KEY_UNSPEC) {
        fprintf(stderr, "unknown key type %s\n",
                keygen.key_type_name != nullptr ? keygen.key_type_name : "rsa");
        exit(1);
    }
    if (*bitsp == 0) *bitsp = type == KEY_DSA ? 1024 : type == KEY_ECDSA ? 256 : 2048;
    uint32_t maxbits = type == KEY_DSA ? 10000 : 16384;
    if (*bitsp > maxbits) {
        fprintf(stderr, "key bits exceeds maximum %d\n", static_cast<int>(maxbits));
        exit(1);
    }
    if (type == KEY_DSA && *bitsp != 1024) fatal("DSA keys must be 1024 bits");
    if (type != KEY_ECDSA && *bitsp < 768) fatal("Key must at least be 768 bits");
    // ECDSA sizes stand for curves, so a size is valid only if a curve exists for it; 300 lies
    // within the limits but is refused.
    if (type == KEY_ECDSA && key_ecdsa_bits_to_nid(static_cast<int>(*bitsp)) == -1)
        fatal("Invalid ECDSA key length - valid lengths are 256, 384 or 521 bits");
}

void ask_key_filename(const struct passwd* pw, const char* prompt) {
    const char* name = DEFAULT_IDENTITY;
    if (keygen.key_type_name != nullptr) {
        int type = key_type_from_name(keygen.key_type_name);
        constexpr int count = sizeof(default_identity_names) / sizeof(default_identity_names[0]);
        // The type is used as an index, so default_identity_names must follow the order of the key
        // type constants. Types outside the table are stopped here.
        if (type < 0 || type >= count) {
            fprintf(stderr, "bad key type\n");
            exit(1);
        }
        name = default_identity_names[type];
    }
    snprintf(keygen.identity_file, sizeof(keygen.identity_file), "%s/%s", pw->pw_dir, name);
    // Written to stderr, so the question stays visible when standard output is redirected.
    fprintf(stderr, "%s (%s): ", prompt, keygen.identity_file);
    char buf[KEYGEN_FILENAME_SIZE];
    if (fgets(buf, sizeof(buf), stdin) == nullptr) exit(1);
    buf[strcspn(buf, "\n")] = '\0';
    // An empty line keeps the default already in identity_file. Setting have_identity afterwards
    // keeps generate_key_pair from asking again.
    if (buf[0] != '\0') snprintf(keygen.identity_file, sizeof(keygen.identity_file), "%s", buf);
    keygen.have_identity = 1;
}

// Tries the empty passphrase first, so an unprotected key loads without a question. Any failure of
// that try leads to the second one, which uses -P if given and otherwise asks once. Null means
// that both failed.
KeyRecord* load_private_with_prompt(const char* filename) {
    KeyRecord* prv = key_load_private(filename, "", nullptr);
    if (prv != nullptr) return prv;
    char* pass = keygen.identity_passphrase != nullptr
                     ? xstrdup(keygen.identity_passphrase)
                     : read_passphrase("Enter passphrase: ", RP_ALLOW_STDIN);
    prv = key_load_private(filename, pass, nullptr);
    free_passphrase(pass);
    return prv;
}

// Goes together with keygen_fingerprint_format: both follow the same setting, so bubblebabble
// output is paired with SHA1 and hex with MD5.
FingerprintDigest keygen_fingerprint_digest() {
    return keygen.print_bubblebabble ? FP_SHA1 : FP_MD5;
}

FingerprintFormat keygen_fingerprint_format() {
    return keygen.print_bubblebabble ? FP_BUBBLEBABBLE : FP_HEX;
}

void print_randomart_if_verbose(const KeyRecord* key) {
    // Levels above INFO count as verbose; at the default level nothing is printed.
    if (keygen.log_level <= SYSLOG_LEVEL_INFO) return;
    char* ra = key_fingerprint(key, FP_MD5, FP_RANDOMART);
    printf("%s\n", ra);
    xfree(ra);
}

void save_public_key_file(const char* filename, const KeyRecord* public_key, const char* comment) {
    char* pubname = public_key_file_name(filename);
    int written = 0;
    if (!write_public_key_file(pubname, public_key, comment, &written)) exit(1);
    xfree(pubname);
}

// Does not return: it ends with exit(0), or exit(1) on failure. The overwrite question comes
// before the passphrase and before any key file is written, so declining leaves an existing pair
// untouched.
void generate_key_pair(struct passwd* pw) {
    arc4random_stir();
    const char* type_name = keygen.key_type_name != nullptr ? keygen.key_type_name : "rsa";
    int type = key_type_from_name(type_name);
    check_key_bits(type, &keygen.bits);
    if (!keygen.quiet) printf("Generating public/private %s key pair.\n", type_name);
    KeyRecord* private_key = key_generate(type, keygen.bits);
    if (private_key == nullptr) {
        fprintf(stderr, "key_generate failed\n");
        exit(1);
    }
    // The public half is taken now because the private key is freed as soon as it has been saved,
    // while the public file and the fingerprint still need the key.
    KeyRecord* public_key = key_from_private(private_key);

    if (!keygen.have_identity) ask_key_filename(pw, "Enter file in which to save the key");
    ensure_user_dir(pw);
    confirm_overwrite();

    char* passphrase = new_key_passphrase();
    char comment[COMMENT_SIZE];
    // A comment that does not fit is cut to 1023 characters. The same text goes into both files
    // and the fingerprint line.
    if (keygen.identity_comment != nullptr)
        snprintf(comment, sizeof(comment), "%s", keygen.identity_comment);
    else
        snprintf(comment, sizeof(comment), "%s@%s", pw->pw_name, keygen.hostname);

    if (!key_save_private(private_key, keygen.identity_file, passphrase, comment)) {
        printf("Saving the key failed: %s.\n", keygen.identity_file);
        free_passphrase(passphrase);
        exit(1);
    }
    free_passphrase(passphrase);
    key_free(private_key);
    arc4random_stir();
    if (!keygen.quiet) printf("Your identification has been saved in %s.\n", keygen.identity_file);

    save_public_key_file(keygen.identity_file, public_key, comment);
    if (!keygen.quiet) {
        char* fp = key_fingerprint(public_key, FP_MD5, FP_HEX);
        char* ra = key_fingerprint(public_key, FP_MD5, FP_RANDOMART);
        printf("Your public key has been saved in %s.pub.\n", keygen.identity_file);
        printf("The key fingerprint is:\n");
        printf("%s %s\n", fp, comment);
        printf("The key's randomart image is:\n");
        printf("%s\n", ra);
        xfree(ra);
        xfree(fp);
    }
    key_free(public_key);
    exit(0);
}

void generate_missing_host_keys(struct passwd* pw) {
    // Tells whether the heading line is open. It is printed once before the first missing key, and
    // a failure sets this back to 0 so that the next missing key starts a new heading after the
    // error message.
    int first = 0;
    for (const HostKeyFileRow* row = host_key_files; row->key_type != nullptr; row++) {
        struct stat st;
        if (stat(row->path, &st) == 0) continue;
        // A file that cannot be examined might exist, so it is reported and left alone, not
        // generated over.
        if (errno != ENOENT) {
            printf("Could not stat %s: %s\n", row->path, strerror(errno));
            first = 0;
            continue;
        }
        if (first == 0) {
            first = 1;
            printf("%s: generating new host keys: ", keygen_progname);
        }
        printf("%s ", row->display);
        fflush(stdout);
        arc4random_stir();
        if (!generate_host_key(pw, row)) first = 0;
    }
    // Ends an open heading line. If every key existed, nothing was printed and no newline is
    // needed.
    if (first != 0) printf("\n");
}

void print_fingerprint_line(const KeyRecord* key, const char* comment) {
    char* fp = key_fingerprint(key, keygen_fingerprint_digest(), keygen_fingerprint_format());
    printf("%u %s %s (%s)\n", key_size(key), fp, comment, key_type(key));
    print_randomart_if_verbose(key);
    xfree(fp);
}

// Tries the text as a protocol-1 key and then with the type left open. Each try gets a new record,
// as the type is fixed when the record is made. The position is put back between the tries, since
// the first may have moved it, but not after the second fails. The caller frees the key.
KeyRecord* read_any_key(char** cpp) {
    char* start = *cpp;
    KeyRecord* key = key_new(KEY_RSA1);
    if (key_read(key, cpp) == 1) return key;
    key_free(key);
    *cpp = start;
    key = key_new(KEY_UNSPEC);
    if (key_read(key, cpp) == 1) return key;
    key_free(key);
    return nullptr;
}

}  // namespace velk
