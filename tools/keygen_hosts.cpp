// velk-keygen known-hosts editing: find (-F), remove (-R) and hash (-H) the
// entries of a known-hosts file. Removing and hashing rewrite the file
// through a temporary file and keep the previous contents as ".old".
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/hostfile.h"
#include "crypto/key.h"
#include "support/match.h"
#include "support/misc.h"
#include "support/xmalloc.h"
#include "tools/keygen.h"

namespace velk {

namespace {

// Walks a known-hosts file line by line and shows, drops or hashes entries, as the flags in the
// global keygen ask. edit_known_hosts opens the file and picks the output, edit_lines cuts it into
// lines, edit_line parses each one, and edit_key_line decides what becomes of it. A HostsEdit
// passes through all of them with the output stream and the findings. Bad lines only set its
// invalid flag, so the whole file is checked before the run is given up. A rewrite goes to a
// temporary file that replaces the original only when every line was good.
constexpr size_t KNOWN_HOSTS_LINE_SIZE = 16384;
constexpr char CA_MARKER[] = "@cert-authority";
constexpr char REVOKED_MARKER[] = "@revoked";

enum class Marker { None, Ca, Revoked };

// One run over the file.
struct HostsEdit {
    const char* name;  // the host of -F or -R, or null
    // True when a temporary file is to replace the original; out is then that file, otherwise
    // stdout.
    bool in_place;
    FILE* out;
    // Set by a bad line or a failed close, never cleared; it stops the replacement at the end.
    bool invalid = false;
    // Tells of the input, not the output: the file had plain host names, so the ".old" copy will
    // show them.
    bool has_unhashed = false;
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Takes a leading "@cert-authority" or "@revoked" marker and the blank after it.
Marker take_marker(char** cpp) {
    struct Row {
        const char* text;
        size_t len;
        Marker marker;
    };
    static constexpr Row rows[] = {
        {CA_MARKER, sizeof(CA_MARKER) - 1, Marker::Ca},
        {REVOKED_MARKER, sizeof(REVOKED_MARKER) - 1, Marker::Revoked},
    };
    for (const Row& row : rows) {
        // Matching all row.len characters proves the string is that long, so the index is in
        // bounds. A longer word such as "@revokedx" is no marker and stays in the host field.
        if (strncasecmp(*cpp, row.text, row.len) == 0 && is_blank((*cpp)[row.len])) {
            *cpp += row.len + 1;
            return row.marker;
        }
    }
    return Marker::None;
}

void write_known_host_entry(FILE* f, const char* name, const KeyRecord* key, bool ca, bool hash,
                            const char* comment) {
    // A fingerprint replaces the whole entry, so nothing is written to f.
    if (keygen.print_fingerprint) {
        print_fingerprint_line(key, name);
        return;
    }
    if (hash) {
        // Without a stored field to follow, this makes a new hash; host_matches passes the stored
        // one instead.
        name = host_hash(name, nullptr, 0);
        if (name == nullptr) fatal("hash_host failed");
    }
    fprintf(f, "%s%s%s ", ca ? CA_MARKER : "", ca ? " " : "", name);
    if (!key_write(key, f)) fatal("key_write failed");
    if (comment != nullptr && *comment != '\0') fprintf(f, " %s", comment);
    fprintf(f, "\n");
}

void print_found(const HostsEdit& e, int num, const KeyRecord* key, const char* suffix) {
    // The leading # makes this a comment line, so what -F prints still parses as known-hosts text.
    printf("# Host %s found: line %d type %s%s\n", e.name, num, key_type(key), suffix);
}

bool has_metacharacters(const char* name) {
    return strpbrk(name, "*?!") != nullptr;
}

// -H of a plain host field: one entry per name, hashed unless it is a
// pattern or the line names an authority. A line nothing of which gets
// hashed is kept as it is, and so is a field with a negation: split, its
// other names would match the very hosts it excludes.
void hash_names(HostsEdit* e, const char* hosts, const KeyRecord* key, bool ca, const char* comment,
                const char* raw) {
    if (strchr(hosts, '!') != nullptr) {
        fprintf(stderr, "Warning: not hashing host field with a negated pattern: %.64s\n", hosts);
        e->has_unhashed = true;
        fprintf(e->out, "%s\n", raw);
        return;
    }
    // strsep writes terminators into the string, hence the copy. The entries of names point into
    // it, so it is freed only after the last one is written.
    char* copy = xstrdup(hosts);
    std::vector<const char*> names;
    bool any_hashed = false;
    for (char *rest = copy, *name; (name = strsep(&rest, ",")) != nullptr;) {
        if (*name == '\0') continue;  // "a,,b" still has b
        names.push_back(name);
        if (ca)
            fprintf(stderr, "Warning: ignoring CA key for host: %.64s\n", name);
        else if (has_metacharacters(name))
            fprintf(stderr, "Warning: ignoring host name with metacharacters: %.64s\n", name);
        else
            any_hashed = true;
    }
    // Set even when every name gets hashed, because the previous contents still hold them in plain
    // form.
    e->has_unhashed = true;
    if (!any_hashed) {
        fprintf(e->out, "%s\n", raw);
    } else {
        // The line is split with the same key and comment for each name: "a,*.b" becomes one entry
        // with a hashed "a" and one with "*.b" as it was.
        for (const char* name : names)
            write_known_host_entry(e->out, name, key, ca, !ca && !has_metacharacters(name), comment);
    }
    xfree(copy);
}

// Whether the wanted host is the line's: 1, 0, or -1 for a hashed field
// that cannot be decoded.
int host_matches(const HostsEdit& e, const char* hosts) {
    // Comparing with 1 turns every other result into 0, which keeps -1 free for a hash that cannot
    // be decoded.
    if (*hosts != '|') return match_hostname(e.name, hosts, static_cast<unsigned int>(strlen(hosts))) == 1;
    // Hashes the wanted name by the parameters of the stored field, so equal strings mean the same
    // host.
    const char* hashed = host_hash(e.name, hosts, static_cast<unsigned int>(strlen(hosts)));
    if (hashed == nullptr) return -1;
    return strcmp(hashed, hosts) == 0;
}

void edit_key_line(HostsEdit* e, int num, char* hosts, Marker marker, const KeyRecord* key,
                   const char* comment, const char* raw) {
    bool ca = marker == Marker::Ca;
    bool hashed = *hosts == '|';
    int match = 0;
    // The name may be null when only hashing, so matching is limited to the two jobs that have
    // one.
    if (keygen.find_host || keygen.delete_host) {
        match = host_matches(*e, hosts);
        if (match == -1) {
            error("line %d: invalid hashed name: %.64s...", num, raw);
            e->invalid = true;
            return;
        }
    }
    if (marker == Marker::Revoked) {
        // A revocation is never hashed or removed; -F shows it as it stands.
        if (keygen.find_host && match) {
            print_found(*e, num, key, " (revoked)");
            printf("%s\n", raw);
        }
        // Copies the line only when the file is being rewritten; for -F the match above is all
        // there is to show.
        if (keygen.delete_host || (!keygen.find_host && keygen.hash_hosts)) fprintf(e->out, "%s\n", raw);
        return;
    }
    if (keygen.find_host && match) {
        print_found(*e, num, key, ca ? " (CA key)" : "");
        // A hashed field is shown as stored. For a plain one only the wanted name is shown: -F a
        // on "a,b" prints "a", hashed if -H was given too.
        write_known_host_entry(stdout, hashed ? hosts : e->name, key, ca, !hashed && keygen.hash_hosts && !ca,
                               comment);
    }
    // A matching line is left out of the output whole, including any other names in its host
    // field.
    if (keygen.delete_host) {
        if (match)
            print_found(*e, num, key, "");
        else
            fprintf(e->out, "%s\n", raw);
    } else if (!keygen.find_host && keygen.hash_hosts) {
        // Hashed lines pass through unchanged, so running -H again does not hash them twice.
        if (hashed)
            fprintf(e->out, "%s\n", raw);
        else
            hash_names(e, hosts, key, ca, comment, raw);
    }
}

void edit_line(HostsEdit* e, int num, char* line) {
    // The parsing below cuts line up with terminators, so the untouched text is kept for copying
    // and for error messages.
    char* raw = xstrdup(line);
    char* cp = line + strspn(line, " \t");
    if (*cp == '\0' || *cp == '#') {
        // A rewrite keeps comments and empty lines, without their leading blanks; -F drops them.
        if (e->in_place) fprintf(e->out, "%s\n", cp);
        xfree(raw);
        return;
    }
    Marker marker = take_marker(&cp);
    char* hosts = cp;
    size_t hlen = strcspn(cp, " \t");
    // The first test shields the second: only if a blank ends the host field is there a character
    // after it to look at.
    if (cp[hlen] == '\0' || cp[hlen + 1] == '\0') {
        error("line %d missing key: %.40s...", num, raw);
        e->invalid = true;
        xfree(raw);
        return;
    }
    cp[hlen] = '\0';
    char* kp = cp + hlen + 1;
    kp += strspn(kp, " \t");
    // Moves kp past the key, so what follows is the comment.
    KeyRecord* key = read_any_key(&kp);
    if (key == nullptr) {
        error("line %d invalid key: %.40s...", num, raw);
        e->invalid = true;
        xfree(raw);
        return;
    }
    kp += strspn(kp, " \t");
    edit_key_line(e, num, hosts, marker, key, kp, raw);
    key_free(key);
    xfree(raw);
}

// Reads every line; a last line without a line feed is a line.
void edit_lines(HostsEdit* e, FILE* in) {
    char line[KNOWN_HOSTS_LINE_SIZE];
    int num = 0;
    bool skip = false;
    while (fgets(line, sizeof(line), in) != nullptr) {
        char* lf = strchr(line, '\n');
        if (lf == nullptr) {
            // Without a line feed this is either the last line or a piece of one that is too long;
            // reading one more character tells them apart. A 20000-character line arrives as 16383
            // characters, which are reported, and a remainder that skip discards.
            int c = fgetc(in);
            if (c != EOF) {
                ungetc(c, in);
                error("line %d too long: %.40s...", num + 1, line);
                skip = true;
                e->invalid = true;
                continue;
            }
        } else {
            *lf = '\0';
        }
        // Counted only when a line has ended, so pieces of a long line do not shift the numbers;
        // hence num + 1 in the message above.
        num++;
        if (skip) {
            skip = false;
            continue;
        }
        edit_line(e, num, line);
    }
}

// The caller owns the result. The limit applies after the suffix is added.
char* known_hosts_path(const char* suffix, const char* path) {
    char* out = nullptr;
    xasprintf(&out, "%s%s", path, suffix);
    if (strlen(out) >= KEYGEN_FILENAME_SIZE) fatal("known_hosts path too long");
    return out;
}

}  // namespace

void edit_known_hosts(struct passwd* pw, const char* name) {
    if (!keygen.have_identity) {
        char* path = tilde_expand_filename("~/.velk/known_hosts", pw->pw_uid);
        // Checked before the copy, so snprintf never shortens the path to that of another file.
        if (strlen(path) >= sizeof(keygen.identity_file)) fatal("Specified known hosts path too long");
        snprintf(keygen.identity_file, sizeof(keygen.identity_file), "%s", path);
        xfree(path);
        keygen.have_identity = 1;
    }
    const char* file = keygen.identity_file;
    FILE* in = fopen(file, "r");
    if (in == nullptr) fatal("%s: %s: %s", keygen_progname, file, strerror(errno));

    HostsEdit e;
    e.name = name;
    // -F takes precedence: with it the file is left alone, even if -H is given as well.
    e.in_place = !keygen.find_host && (keygen.hash_hosts || keygen.delete_host);
    e.out = stdout;
    char* tmp = nullptr;
    char* old = nullptr;
    if (e.in_place) {
        // The temporary file lies beside the original, which keeps both on one file system, as
        // rename requires.
        tmp = known_hosts_path(".XXXXXXXXXX", file);
        old = known_hosts_path(".old", file);
        // Keeps the temporary file private until it is given the original's mode below; if that
        // fails, it simply stays private.
        umask(077);
        int fd = velk_mkstemp(tmp);
        if (fd == -1) fatal("mkstemp: %s", strerror(errno));
        // The new file may be read by whoever could read the old one.
        struct stat st;
        if (fstat(fileno(in), &st) == 0) (void)fchmod(fd, st.st_mode & 07777);
        if ((e.out = fdopen(fd, "w")) == nullptr) {
            // unlink may change errno, so the cause is saved first.
            int saved = errno;
            unlink(tmp);
            fatal("fdopen: %s", strerror(saved));
        }
    }
    edit_lines(&e, in);
    fclose(in);

    // Buffered data may fail to reach the disk only at the close. The stream is closed even after
    // bad lines, but then the first error is enough.
    if (e.in_place && fclose(e.out) != 0 && !e.invalid) {
        error("write %s: %s", tmp, strerror(errno));
        e.invalid = true;
    }
    if (e.invalid) {
        fprintf(stderr, "%s is not a valid known_hosts file.\n", file);
        if (e.in_place) {
            fprintf(stderr, "Not replacing existing known_hosts file because of errors\n");
            unlink(tmp);
        }
        exit(1);
    }
    if (e.in_place) {
        // link fails if its target exists, so an earlier ".old" goes first; having none is fine.
        if (unlink(old) == -1 && errno != ENOENT) fatal("unlink %.100s: %s", old, strerror(errno));
        // A second link, not a move, so the file keeps its name until rename replaces it in one
        // step. At no moment is there no known-hosts file.
        if (link(file, old) == -1) fatal("link %.100s to %.100s: %s", file, old, strerror(errno));
        if (rename(tmp, file) == -1) {
            error("rename\"%s\" to \"%s\": %s", tmp, file, strerror(errno));
            unlink(tmp);
            // The original is still in place under its own name, so the extra link can go.
            unlink(old);
            exit(1);
        }
        fprintf(stderr, "%s updated.\n", file);
        fprintf(stderr, "Original contents retained as %s\n", old);
        if (e.has_unhashed) {
            fprintf(stderr, "WARNING: %s contains unhashed entries\n", old);
            fprintf(stderr, "Delete this file to ensure privacy of hostnames\n");
        }
    }
    exit(0);
}

}  // namespace velk
