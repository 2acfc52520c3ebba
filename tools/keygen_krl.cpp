// velk-keygen key revocation lists: building or updating one from text
// specifications (-k, -u) and checking keys against one (-Q).
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/authfile.h"
#include "crypto/key.h"
#include "crypto/krl.h"
#include "support/atomicio.h"
#include "support/misc.h"
#include "support/xmalloc.h"
#include "tools/keygen.h"

namespace velk {

namespace {

// Builds, updates and queries key revocation lists, driven by the settings in the global keygen.
// For a build or an update, a list is created or loaded, each specification file named as an
// argument is read line by line into it, and the result is serialized in memory before the file on
// disk is replaced. A bad line therefore ends the program while the old file is still untouched. A
// check loads the list and reports on one key file after another. Both entry points finish through
// exit, so their status is the answer to the caller.
constexpr size_t KRL_SPEC_LINE_SIZE = 8192;

// Cuts the line at the first "#" or line feed and drops the blanks around
// what is left; the start of the text.
char* trim_spec_line(char* line) {
    // The text is cut in place, so the result points into the caller's buffer and holds until the
    // next line is read into it. For "  id: bob # left" the cut at "#" leaves "id: bob ", and the
    // loop then drops the last blank. A line of blanks or a bare comment comes back empty.
    char* cp = line + strspn(line, " \t");
    cp[strcspn(cp, "#\n")] = '\0';
    size_t len = strlen(cp);
    while (len > 0 && (cp[len - 1] == ' ' || cp[len - 1] == '\t')) cp[--len] = '\0';
    return cp;
}

// Steps over len bytes and the blanks after them: "serial:  7" with a length of 7 gives "7". The
// length is not checked against the string, so the caller must have matched the prefix first.
char* skip_prefix(char* cp, size_t len) {
    cp += len;
    return cp + strspn(cp, " \t");
}

// One serial in C notation (decimal, 0x hex, 0 octal); *ep is where it ended.
uint64_t parse_spec_serial(const char* path, unsigned long lnum, const char* text, char** ep) {
    // A sign is no part of a serial.
    if (!isdigit(static_cast<unsigned char>(*text))) fatal("%s:%lu: invalid serial \"%s\"", path, lnum, text);
    // strtoull leaves errno alone on success, so an old ERANGE would otherwise pass for an
    // overflow.
    errno = 0;
    unsigned long long serial = strtoull(text, ep, 0);
    // The largest 64-bit value is itself a legal serial: 18446744073709551615 leaves errno at 0
    // and passes, while one more sets ERANGE and is refused.
    if (errno == ERANGE && serial == ULLONG_MAX) fatal("%s:%lu: serial out of range", path, lnum);
    return serial;
}

// Hands a single serial or a range to the list as a pair of ends: "7" becomes 7 to 7, "5-9"
// becomes 5 to 9. Blanks around the dash are refused, because each number must start with a digit
// and end right at the dash or the end of the text. A serial identifies a certificate only
// together with its issuer, hence the need for ca.
void revoke_serials(const char* path, unsigned long lnum, char* cp, const KeyRecord* ca,
                    RevocationList* krl) {
    if (ca == nullptr) fatal("revoking certificated by serial number requires specification of a CA key");
    char* ep = nullptr;
    uint64_t lo = parse_spec_serial(path, lnum, cp, &ep);
    if (*ep != '\0' && *ep != '-') fatal("%s:%lu: invalid serial \"%s\"", path, lnum, cp);
    uint64_t hi = lo;
    if (*ep == '-') {
        char* second = ep + 1;
        hi = parse_spec_serial(path, lnum, second, &ep);
        if (*ep != '\0') fatal("%s:%lu: invalid serial \"%s\"", path, lnum, second);
        // Equal ends are refused too, so "5-5" has to be written as "5".
        if (hi <= lo)
            fatal("%s:%lu: invalid serial range %llu:%llu", path, lnum, static_cast<unsigned long long>(lo),
                  static_cast<unsigned long long>(hi));
    }
    if (velk_krl_revoke_cert_by_serial_range(krl, ca, lo, hi) != 0)
        fatal("%s: revoke serial failed", "update_krl_from_file");
}

// How a key line is recorded: Explicit and Sha1 come from the "key:" and "sha1:" prefixes, Chosen
// is a line with neither and leaves the form to velk_krl_revoke_key.
enum class KeyRevocation { Chosen, Explicit, Sha1 };

void revoke_key_line(const char* path, unsigned long lnum, char* cp, RevocationList* krl) {
    KeyRevocation how = KeyRevocation::Chosen;
    if (strncasecmp(cp, "key:", 4) == 0) {
        cp = skip_prefix(cp, 4);
        how = KeyRevocation::Explicit;
    } else if (strncasecmp(cp, "sha1:", 5) == 0) {
        cp = skip_prefix(cp, 5);
        how = KeyRevocation::Sha1;
    }
    KeyRecord* key = key_new(KEY_UNSPEC);
    if (key_read(key, &cp) != 1) fatal("%s:%lu: invalid key", path, lnum);
    int r = 0;
    switch (how) {
        case KeyRevocation::Explicit:
            r = velk_krl_revoke_key_explicit(krl, key);
            break;
        case KeyRevocation::Sha1:
            r = velk_krl_revoke_key_sha1(krl, key);
            break;
        default:
            r = velk_krl_revoke_key(krl, key);
            break;
    }
    if (r != 0) fatal("%s: revoke key failed", "update_krl_from_file");
    key_free(key);
}

// Applies one specification file to krl. Lines starting with "serial:" or "id:", in upper or lower
// case, name certificates and need ca; whatever else is not empty is taken for a key line.
void update_krl_from_file(const struct passwd* pw, const char* file, const KeyRecord* ca,
                          RevocationList* krl) {
    char* path = tilde_expand_filename(file, pw->pw_uid);
    FILE* spec = nullptr;
    // The name is compared after tilde expansion. For "-" it is swapped for an allocated label, so
    // that messages have a name to show and the xfree at the end fits both cases.
    bool from_stdin = strcmp(path, "-") == 0;
    if (from_stdin) {
        spec = stdin;
        xfree(path);
        path = xstrdup("(standard input)");
    } else if ((spec = fopen(path, "r")) == nullptr) {
        fatal("fopen %s: %s", path, strerror(errno));
    }
    if (!keygen.quiet) printf("Revoking from %s\n", path);
    char line[KRL_SPEC_LINE_SIZE];
    unsigned long lnum = 0;
    while (read_keyfile_line(spec, path, line, sizeof(line), &lnum) == 0) {
        char* cp = trim_spec_line(line);
        if (*cp == '\0') continue;
        if (strncasecmp(cp, "serial:", 7) == 0) {
            revoke_serials(path, lnum, skip_prefix(cp, 7), ca, krl);
        } else if (strncasecmp(cp, "id:", 3) == 0) {
            if (ca == nullptr) fatal("revoking certificated by key ID requires specification of a CA key");
            // The key ID is the whole rest of the trimmed line, inner blanks included.
            if (velk_krl_revoke_cert_by_key_id(krl, ca, skip_prefix(cp, 3)) != 0)
                fatal("%s: revoke key ID failed", "update_krl_from_file");
        } else {
            revoke_key_line(path, lnum, cp, krl);
        }
    }
    if (!from_stdin) fclose(spec);
    xfree(path);
}

// Returns a list that the caller releases with velk_krl_free. A null list is refused even when the
// parser reports success, so callers need not test for it.
RevocationList* load_revocation_list(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd == -1) fatal("open %s: %s", path, strerror(errno));
    ScopedBuffer blob;
    if (!key_load_file(fd, path, &blob.b)) fatal("Unable to load KRL");
    close(fd);
    RevocationList* krl = nullptr;
    if (velk_krl_from_blob(&blob.b, &krl, nullptr, 0) != 0 || krl == nullptr) fatal("Invalid KRL file");
    return krl;
}

// Replaces path with the bytes: written to a new file in the same directory
// and renamed over the old list, so that a reader never finds a partial
// list (which it would take for a plain key list) and a failed write leaves
// the old one in place.
void replace_file(const char* path, const ByteBuffer* bytes) {
    char* tmp = nullptr;
    xasprintf(&tmp, "%s.XXXXXX", path);
    int fd = velk_mkstemp(tmp);
    if (fd == -1) fatal("open %s: %s", path, strerror(errno));
    // A new list gets 0644 less the umask; a replaced one keeps its mode and owner.
    mode_t mask = umask(0);
    // The mask can be read only by setting it, so the previous value goes back at once. A mask of
    // 022 gives a new list mode 0644, one of 077 gives 0600.
    umask(mask);
    mode_t mode = 0644 & ~mask;
    struct stat old;
    if (stat(path, &old) == 0) {
        mode = old.st_mode & 07777;
        // The owner is changed before the mode, because a change of owner can clear the set-ID
        // bits. Failure is only logged, as an ordinary user usually cannot give a file away.
        if (fchown(fd, old.st_uid, old.st_gid) == -1)
            debug("%s: keeping the owner of %s failed", __func__, path);
    }
    if (fchmod(fd, mode) == -1) {
        int saved = errno;
        unlink(tmp);
        fatal("open %s: %s", path, strerror(saved));
    }
    const char* failed = nullptr;
    if (atomicio(vwrite, fd, buffer_ptr(bytes), buffer_len(bytes)) != buffer_len(bytes))
        failed = "write";
    else if (fsync(fd) == -1)
        failed = "write";
    // Saved before close and unlink can overwrite it. If nothing has failed so far the value is
    // stale, but the later steps store their own errno when they set failed.
    int saved = errno;
    if (close(fd) == -1 && failed == nullptr) {
        failed = "write";
        saved = errno;
    }
    if (failed == nullptr && rename(tmp, path) == -1) {
        failed = "rename";
        saved = errno;
    }
    if (failed != nullptr) {
        unlink(tmp);
        fatal("%s %s: %s", failed, path, strerror(saved));
    }
    xfree(tmp);
}

}  // namespace

void generate_revocation_list(struct passwd* pw, int updating, int argc, char** argv) {
    if (!keygen.have_identity) fatal("KRL generation requires an output file");
    struct stat sb;
    if (stat(keygen.identity_file, &sb) == -1) {
        if (errno != ENOENT) fatal("Cannot access KRL \"%s\": %s", keygen.identity_file, strerror(errno));
        if (updating) fatal("KRL \"%s\" does not exist", keygen.identity_file);
    }
    KeyRecord* ca = nullptr;
    if (keygen.ca_key_path != nullptr) {
        char* path = tilde_expand_filename(keygen.ca_key_path, pw->pw_uid);
        ca = key_load_public(path, nullptr);
        if (ca == nullptr) fatal("Cannot load CA public key %s", path);
        xfree(path);
    }
    RevocationList* krl = nullptr;
    if (updating)
        krl = load_revocation_list(keygen.identity_file);
    else if ((krl = velk_krl_init()) == nullptr)
        fatal("couldn't create KRL");
    // With 0 the version is left alone, so an updated list keeps the one it was loaded with.
    if (keygen.cert_serial != 0) velk_krl_set_version(krl, keygen.cert_serial);
    if (keygen.identity_comment != nullptr) velk_krl_set_comment(krl, keygen.identity_comment);
    for (int i = 0; i < argc; i++) update_krl_from_file(pw, argv[i], ca, krl);

    ScopedBuffer blob;
    if (velk_krl_to_blob(krl, &blob.b, nullptr, 0) != 0) fatal("Couldn't generate KRL");
    replace_file(keygen.identity_file, &blob.b);
    velk_krl_free(krl);
    if (ca != nullptr) key_free(ca);
    exit(0);
}

// Every key file is reported even after a revoked one; the exit status is 1 if at least one was
// revoked and 0 otherwise. A key that cannot be loaded ends the run on the spot.
void check_revocation_list(struct passwd* /*pw*/, int argc, char** argv) {
    if (!keygen.have_identity) fatal("KRL checking requires an input file");
    RevocationList* krl = load_revocation_list(keygen.identity_file);
    int ret = 0;
    for (int i = 0; i < argc; i++) {
        char* comment = nullptr;
        KeyRecord* key = key_load_public(argv[i], &comment);
        if (key == nullptr) fatal("Cannot load public key %s", argv[i]);
        // Anything but 0 counts as revoked, so a lookup has to return exactly 0 for the key to be
        // shown as ok.
        int revoked = velk_krl_check_key(krl, key) != 0;
        // The loader leaves the blanks before the comment on it.
        const char* shown = comment == nullptr ? "" : comment + strspn(comment, " \t");
        bool commented = *shown != '\0';
        printf("%s%s%s%s: %s\n", argv[i], commented ? " (" : "", shown, commented ? ")" : "",
               revoked ? "REVOKED" : "ok");
        if (revoked) ret = 1;
        key_free(key);
        if (comment != nullptr) xfree(comment);
    }
    velk_krl_free(krl);
    exit(ret);
}

}  // namespace velk
