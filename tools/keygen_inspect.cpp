// velk-keygen jobs that read one key file and print or rewrite it.
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/authfile.h"
#include "crypto/dns.h"
#include "crypto/fingerprint.h"
#include "crypto/key.h"
#include "support/readpass.h"
#include "support/xmalloc.h"
#include "tools/keygen.h"

namespace velk {

namespace {

constexpr size_t KEY_LINE_SIZE = 16384;
constexpr size_t COMMENT_SIZE = 1024;

// Without -f, asks for the file; a file that cannot be examined ends the job.
void need_existing_identity(struct passwd* pw) {
    if (!keygen.have_identity) ask_key_filename(pw, "Enter file in which the key is");
    struct stat st;
    if (stat(keygen.identity_file, &st) < 0) {
        perror(keygen.identity_file);
        exit(1);
    }
}

// Skips the leading field of a key line (host patterns or options): blanks
// inside double quotes do not end it, and \" is not a quote. Cuts it off and
// returns the rest, or null when the line ends inside it.
char* skip_leading_field(char* cp) {
    int quoted = 0;
    for (; *cp != '\0' && (quoted || (*cp != ' ' && *cp != '\t')); cp++) {
        if (*cp == '\\' && cp[1] == '"')
            cp++;
        else if (*cp == '"')
            quoted = !quoted;
    }
    if (*cp == '\0') return nullptr;
    *cp++ = '\0';
    return cp;
}

// Prints the fingerprint of one line of a key list; 1 when it held a key.
int fingerprint_key_line(char* line) {
    char* cp = line;
    while (*cp == ' ' || *cp == '\t') cp++;
    if (*cp == '\0' || *cp == '#') return 0;

    // A protocol-1 key starts with its size; anything else first is a field
    // of host patterns or options, which serves as the comment.
    char* comment = nullptr;
    char* ep = nullptr;
    long size = strtol(cp, &ep, 10);
    if (size == 0 || ep == nullptr || (*ep != ' ' && *ep != '\t')) {
        comment = cp;
        cp = skip_leading_field(cp);
        if (cp == nullptr) return 0;
    }
    KeyRecord* key = read_any_key(&cp);
    if (key == nullptr) return 0;
    while (*cp == ' ' || *cp == '\t') cp++;
    if (*cp != '\0') comment = cp;
    print_fingerprint_line(key, comment != nullptr ? comment : "no comment");
    key_free(key);
    return 1;
}

// Prints the fingerprint of every key line of the file; the number printed.
int fingerprint_key_list(const char* filename) {
    FILE* f = fopen(filename, "r");
    if (f == nullptr) fatal("%s: %s: %s", keygen_progname, filename, strerror(errno));
    char line[KEY_LINE_SIZE];
    int num = 0, skip = 0, printed = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        char* cp = strchr(line, '\n');
        if (cp == nullptr) {
            // The last line of the file need not end in a line feed.
            int c = fgetc(f);
            if (c != EOF) {
                ungetc(c, f);
                error("line %d too long: %.40s...", num + 1, line);
                skip = 1;
                continue;
            }
        } else {
            *cp = '\0';
        }
        num++;
        if (skip) {
            skip = 0;
            continue;
        }
        printed += fingerprint_key_line(line);
    }
    fclose(f);
    return printed;
}

// The private key of identity_file, asking for the old passphrase when the
// empty one does not open it; "Bad passphrase." ends the job.
KeyRecord* load_for_rewrite(const char* prompt, int new_as_fallback, char** passphrasep, char** commentp) {
    KeyRecord* key = key_load_private(keygen.identity_file, "", commentp);
    if (key != nullptr) {
        *passphrasep = xstrdup("");
        return key;
    }
    char* old;
    if (keygen.identity_passphrase != nullptr)
        old = xstrdup(keygen.identity_passphrase);
    else if (new_as_fallback && keygen.identity_new_passphrase != nullptr)
        old = xstrdup(keygen.identity_new_passphrase);
    else
        old = read_passphrase(prompt, RP_ALLOW_STDIN);
    key = key_load_private(keygen.identity_file, old, commentp);
    if (key == nullptr) {
        free_passphrase(old);
        printf("Bad passphrase.\n");
        exit(1);
    }
    *passphrasep = old;
    return key;
}

}  // namespace

void print_public_of_private(struct passwd* pw) {
    need_existing_identity(pw);
    KeyRecord* prv = load_private_with_prompt(keygen.identity_file);
    if (prv == nullptr) {
        fprintf(stderr, "load failed\n");
        exit(1);
    }
    if (!key_write(prv, stdout)) fprintf(stderr, "key_write failed");
    key_free(prv);
    fprintf(stdout, "\n");
    exit(0);
}

void print_fingerprints(struct passwd* pw) {
    need_existing_identity(pw);
    char* comment = nullptr;
    KeyRecord* public_key = key_load_public(keygen.identity_file, &comment);
    if (public_key != nullptr) {
        char* cp = comment;
        while (*cp == ' ' || *cp == '\t') cp++;
        print_fingerprint_line(public_key, cp);
        key_free(public_key);
        xfree(comment);
        exit(0);
    }
    if (fingerprint_key_list(keygen.identity_file) == 0) {
        printf("%s is not a public key file.\n", keygen.identity_file);
        exit(1);
    }
    exit(0);
}

void change_key_passphrase(struct passwd* pw) {
    need_existing_identity(pw);
    char* comment = nullptr;
    char* old = nullptr;
    KeyRecord* private_key = load_for_rewrite("Enter old passphrase: ", 0, &old, &comment);
    free_passphrase(old);
    printf("Key has comment '%s'\n", comment);

    char* passphrase1;
    if (keygen.identity_new_passphrase != nullptr) {
        passphrase1 = xstrdup(keygen.identity_new_passphrase);
    } else {
        passphrase1 = read_passphrase("Enter new passphrase (empty for no passphrase): ", RP_ALLOW_STDIN);
        char* passphrase2 = read_passphrase("Enter same passphrase again: ", RP_ALLOW_STDIN);
        int differ = strcmp(passphrase1, passphrase2) != 0;
        free_passphrase(passphrase2);
        if (differ) {
            free_passphrase(passphrase1);
            printf("Pass phrases do not match.  Try again.\n");
            exit(1);
        }
    }
    if (!key_save_private(private_key, keygen.identity_file, passphrase1, comment)) {
        printf("Saving the key failed: %s.\n", keygen.identity_file);
        free_passphrase(passphrase1);
        exit(1);
    }
    free_passphrase(passphrase1);
    key_free(private_key);
    xfree(comment);
    printf("Your identification has been saved with the new passphrase.\n");
    exit(0);
}

void change_key_comment(struct passwd* pw) {
    need_existing_identity(pw);
    char* comment = nullptr;
    char* passphrase = nullptr;
    KeyRecord* private_key = load_for_rewrite("Enter passphrase: ", 1, &passphrase, &comment);
    if (private_key->type != KEY_RSA1) {
        fprintf(stderr, "Comments are only supported for RSA1 keys.\n");
        free_passphrase(passphrase);
        exit(1);
    }
    printf("Key now has comment '%s'\n", comment);

    char new_comment[COMMENT_SIZE];
    if (keygen.identity_comment != nullptr) {
        snprintf(new_comment, sizeof(new_comment), "%s", keygen.identity_comment);
    } else {
        printf("Enter new comment: ");
        fflush(stdout);
        if (fgets(new_comment, sizeof(new_comment), stdin) == nullptr) {
            free_passphrase(passphrase);
            exit(1);
        }
        new_comment[strcspn(new_comment, "\n")] = '\0';
    }
    if (!key_save_private(private_key, keygen.identity_file, passphrase, new_comment)) {
        printf("Saving the key failed: %s.\n", keygen.identity_file);
        free_passphrase(passphrase);
        exit(1);
    }
    free_passphrase(passphrase);
    KeyRecord* public_key = key_from_private(private_key);
    key_free(private_key);
    save_public_key_file(keygen.identity_file, public_key, new_comment);
    key_free(public_key);
    xfree(comment);
    printf("The comment in your key file has been changed.\n");
    exit(0);
}

int print_dns_records(struct passwd* /* pw */, const char* filename, const char* hostname) {
    struct stat st;
    if (stat(filename, &st) < 0) {
        if (errno == ENOENT) return 0;
        perror(filename);
        exit(1);
    }
    KeyRecord* public_key = key_load_public(filename, nullptr);
    if (public_key == nullptr) {
        printf("failed to read v2 public key from %s.\n", filename);
        exit(1);
    }
    export_dns_rr(hostname, public_key, stdout, keygen.print_generic);
    key_free(public_key);
    return 1;
}

}  // namespace velk
