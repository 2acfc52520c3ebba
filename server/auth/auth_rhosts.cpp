/*
 * Answers two questions for host-based logins: whether the trust files name this client host and
 * user, and whether the host's key is known. The trust check runs in a fixed order: it gives up
 * when no trust file exists, then tries the system files, then judges the home directory, then
 * reads the user's own files. Each file is read until one line decides. The key check gathers
 * known-hosts entries into one list and looks the key up there. The user's files are opened
 * between temporarily_use_uid and restore_uid, which must stay paired.
 */
#include "server/auth/auth_rhosts.h"

#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "crypto/hostfile.h"
#include "crypto/key.h"
#include "server/auth/auth.h"
#include "server/auth/auth2_pubkey.h"
#include "server/base/servconf.h"
#include "support/canohost.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/uidswap.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

constexpr const char* HOSTS_EQUIV = "/etc/hosts.equiv";
constexpr const char* SHOSTS_EQUIV = VELK_SYSCONFDIR "/shosts.equiv";
// Tried in this order by the loops below. The null entry ends those loops, so it has to stay last.
constexpr const char* rhosts_files[] = {".shosts", ".rhosts", nullptr};
constexpr size_t RHOSTS_PATH_MAX = 1024;
constexpr size_t RHOSTS_LINE_MAX = 1024;

// Owned by root or the user, and writable by nobody else.
bool safe_owner_and_mode(const struct stat* st, uid_t uid) {
    // The mask picks the write bits of group and others: 0644 & 022 is 0 and passes, 0664 & 022 is
    // 020 and fails.
    return (st->st_uid == 0 || st->st_uid == uid) && (st->st_mode & 022) == 0;
}

// The user's trust file name below the home directory; false when the home
// directory is too long for the name to be whole (another file would be read).
bool user_rhosts_path(char* buf, size_t len, const struct passwd* pw, const char* file) {
    // A directory name of exactly 500 characters still passes. With the slash, at most 100
    // characters of file name and the terminator it takes 602 bytes, which fits the callers'
    // 1024-byte buffers.
    if (strlen(pw->pw_dir) > 500) {
        debug("Rhosts authentication skips %s: home directory name too long", file);
        return false;
    }
    snprintf(buf, len, "%.500s/%.100s", pw->pw_dir, file);
    return true;
}

// An entry starting with '@' names a netgroup, asked first with the host name and then with the
// address. Otherwise the name is compared without regard to case and the address exactly.
bool host_matches(const char* host, const char* hostname, const char* ipaddr) {
    if (host[0] == '@')
        return innetgr(host + 1, hostname, nullptr, nullptr) || innetgr(host + 1, ipaddr, nullptr, nullptr);
    return strcasecmp(host, hostname) == 0 || strcmp(host, ipaddr) == 0;
}

// The null host and domain leave those parts of the netgroup entry open, so only the user counts.
// Plain user names are case-sensitive.
bool user_matches(const char* user, const char* client_user) {
    if (user[0] == '@') return innetgr(user + 1, nullptr, client_user, nullptr) != 0;
    return strcmp(user, client_user) == 0;
}

// One line of a trust file: -1 when it says nothing, else 1 accept, 0 refuse.
int rhosts_line_decides(char* line, const char* filename, const char* hostname, const char* ipaddr,
                        const char* client_user, const char* server_user) {
    char* cp = line;
    while (*cp == ' ' || *cp == '\t') cp++;
    if (*cp == '\0' || *cp == '\n' || *cp == '#') return -1;
    if (strncmp(cp, "NO_PLUS", 7) == 0) return -1;

    // Each buffer is as large as the caller's line buffer, and %1023s leaves room for the
    // terminator, so no field can overflow.
    char hostbuf[RHOSTS_LINE_MAX], userbuf[RHOSTS_LINE_MAX], dummy[RHOSTS_LINE_MAX];
    // The third field is read only to notice extra text: "alpha bob" gives 2 and is used, while
    // "alpha bob # note" gives 3 and the whole line is dropped.
    switch (sscanf(cp, "%1023s %1023s %1023s", hostbuf, userbuf, dummy)) {
        case 0:
        case EOF:
            auth_debug_add("Found empty line in %.100s.", filename);
            return -1;
        case 1:
            // A host alone trusts the same user name there.
            snprintf(userbuf, sizeof(userbuf), "%s", server_user);
            break;
        case 2:
            break;
        case 3:
            auth_debug_add("Found garbage in %.100s.", filename);
            return -1;
        default:
            return -1;
    }
    char* host = hostbuf;
    char* user = userbuf;
    // A '-' before either field turns a match of the line into a refusal, while a '+' is merely
    // stripped. The line "-alpha" alone takes the server account as its user, so it refuses just
    // the user of that name from alpha.
    int negated = 0;
    if (host[0] == '-') {
        negated = 1;
        host++;
    } else if (host[0] == '+') {
        host++;
    }
    if (user[0] == '-') {
        negated = 1;
        user++;
    } else if (user[0] == '+') {
        user++;
    }
    // A line such as "+ +" has two empty names once the signs are gone. It would stand for every
    // host and user, so it is passed over instead of matched.
    if (host[0] == '\0' || user[0] == '\0') {
        auth_debug_add("Ignoring wild host/user names in %.100s.", filename);
        return -1;
    }
    // Both fields have to match. A line that fits the host but not the user leaves the question
    // open for the lines after it.
    if (!host_matches(host, hostname, ipaddr) || !user_matches(user, client_user)) return -1;
    if (negated) {
        auth_debug_add("Matched negative entry in %.100s.", filename);
        return 0;
    }
    return 1;
}

// Gives 1 only when the first matching line accepts. A file that cannot be opened, a file without
// a match and a refusing line all give 0, so a refusal ends this file but the callers still try
// the next one.
int rhosts_file_allows(const char* filename, const char* hostname, const char* ipaddr,
                       const char* client_user, const char* server_user) {
    // Non-blocking, so a FIFO planted as the file cannot stall the check.
    int fd = open(filename, O_RDONLY | O_NONBLOCK);
    if (fd == -1) return 0;
    struct stat st;
    if (fstat(fd, &st) == -1) {
        close(fd);
        return 0;
    }
    // The type is taken from the open descriptor, so it belongs to the very file about to be read
    // even if the name is replaced meanwhile.
    if (!S_ISREG(st.st_mode)) {
        logit("User %s hosts file %s is not a regular file", server_user, filename);
        close(fd);
        return 0;
    }
    unset_nonblock(fd);
    FILE* f = fdopen(fd, "r");
    // fdopen takes over fd only when it succeeds, so a failure has to close fd here; after success
    // fclose releases both.
    if (f == nullptr) {
        close(fd);
        return 0;
    }
    char line[RHOSTS_LINE_MAX];
    int result = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        int decided = rhosts_line_decides(line, filename, hostname, ipaddr, client_user, server_user);
        // The first deciding line wins, so a '-' entry has effect only when it stands above a
        // broader accepting one.
        if (decided != -1) {
            result = decided;
            break;
        }
    }
    fclose(f);
    return result;
}

// The system files, never for root.
int system_files_allow(const struct passwd* pw, const char* client_user, const char* hostname,
                       const char* ipaddr) {
    // Trust for root can therefore come only from the files in root's own home directory.
    if (pw->pw_uid == 0) return 0;
    if (rhosts_file_allows(HOSTS_EQUIV, hostname, ipaddr, client_user, pw->pw_name)) {
        auth_debug_add("Accepted for %.100s [%.100s] by /etc/hosts.equiv.", hostname, ipaddr);
        return 1;
    }
    if (rhosts_file_allows(SHOSTS_EQUIV, hostname, ipaddr, client_user, pw->pw_name)) {
        auth_debug_add("Accepted for %.100s [%.100s] by %.100s.", hostname, ipaddr, SHOSTS_EQUIV);
        return 1;
    }
    return 0;
}

// Called only after the system files have not accepted, so a missing or badly owned home directory
// does not undo a login they allow.
bool home_directory_acceptable(const struct passwd* pw) {
    struct stat st;
    if (stat(pw->pw_dir, &st) == -1) {
        logit("Rhosts authentication refused for %.100s: no home directory %.200s", pw->pw_name, pw->pw_dir);
        auth_debug_add("Rhosts authentication refused for %.100s: no home directory %.200s", pw->pw_name,
                       pw->pw_dir);
        return false;
    }
    if (options.strict_modes && !safe_owner_and_mode(&st, pw->pw_uid)) {
        logit("Rhosts authentication refused for %.100s: bad ownership or modes for home directory.",
              pw->pw_name);
        auth_debug_add("Rhosts authentication refused for %.100s: bad ownership or modes for home directory.",
                       pw->pw_name);
        return false;
    }
    return true;
}

// The user's own files, read as the user.
int user_files_allow(struct passwd* pw, const char* client_user, const char* hostname, const char* ipaddr) {
    temporarily_use_uid(pw);
    int result = 0;
    for (int i = 0; rhosts_files[i] != nullptr && !result; i++) {
        char buf[RHOSTS_PATH_MAX];
        struct stat st;
        if (!user_rhosts_path(buf, sizeof(buf), pw, rhosts_files[i]) || stat(buf, &st) == -1) continue;
        if (options.strict_modes && !safe_owner_and_mode(&st, pw->pw_uid)) {
            logit("Rhosts authentication refused for %.100s: bad modes for %.200s", pw->pw_name, buf);
            auth_debug_add("Bad file modes for %.200s", buf);
            continue;
        }
        // Tested after the file was found, so the debug message names a file that exists. The
        // option covers both .shosts and .rhosts.
        if (options.ignore_rhosts) {
            auth_debug_add("Server has been configured to ignore %.100s.", rhosts_files[i]);
            continue;
        }
        if (rhosts_file_allows(buf, hostname, ipaddr, client_user, pw->pw_name)) {
            auth_debug_add("Accepted by %.100s.", rhosts_files[i]);
            auth_debug_add("Accepted host %s ip %s client_user %s server_user %s", hostname, ipaddr,
                           client_user, pw->pw_name);
            result = 1;
        }
    }
    // The loop leaves only by its condition, never by a return, so the switch back happens on
    // every path.
    restore_uid();
    return result;
}

// Whether any trust file exists at all: none means no host-based trust.
bool any_trust_file(struct passwd* pw) {
    struct stat st;
    bool found = false;
    temporarily_use_uid(pw);
    for (int i = 0; rhosts_files[i] != nullptr && !found; i++) {
        char buf[RHOSTS_PATH_MAX];
        // Existence is enough here; ownership, modes and content are judged later by the functions
        // that read the files.
        found = user_rhosts_path(buf, sizeof(buf), pw, rhosts_files[i]) && stat(buf, &st) == 0;
    }
    restore_uid();
    return found || stat(HOSTS_EQUIV, &st) == 0 || stat(SHOSTS_EQUIV, &st) == 0;
}

int auth_rhosts2_raw(struct passwd* pw, const char* client_user, const char* hostname, const char* ipaddr) {
    debug2("auth_rhosts2: clientuser %s hostname %s ipaddr %s", client_user, hostname, ipaddr);
    if (!any_trust_file(pw)) return 0;
    if (system_files_allow(pw, client_user, hostname, ipaddr)) return 1;
    if (!home_directory_acceptable(pw)) return 0;
    return user_files_allow(pw, client_user, hostname, ipaddr);
}

// The user's known-hosts file is read only when it and the directories up
// to the home directory are safe, as authorized-keys files are.
void load_user_hostfile(HostKeyList* hostkeys, struct passwd* pw, const char* host, const char* userfile) {
    char* path = tilde_expand_filename(userfile, pw->pw_uid);
    // Switching before the stat makes both the path check and the reading run with the user's
    // rights.
    temporarily_use_uid(pw);
    struct stat st;
    bool load = true;
    if (options.strict_modes && stat(path, &st) == 0) {
        char err[1024];
        if (auth_secure_path(path, &st, pw->pw_dir, pw->pw_uid, err, sizeof(err)) != 0) {
            logit("Authentication refused for %.100s: bad owner or modes for %.200s", pw->pw_name, path);
            auth_debug_add("Ignored %.200s: bad ownership or modes", path);
            debug("%s", err);
            load = false;
        }
    }
    if (load) load_hostkeys(hostkeys, host, path);
    restore_uid();
    xfree(path);
}

}  // namespace

int auth_rhosts2(struct passwd* pw, const char* client_user, const char* hostname, const char* ipaddr) {
    return auth_rhosts2_raw(pw, client_user, hostname, ipaddr);
}

// Name and address are taken from the connection itself; the caller supplies only the client's
// user name.
int auth_rhosts(struct passwd* pw, const char* client_user) {
    const char* hostname = get_canonical_hostname(options.use_dns);
    const char* ipaddr = get_remote_ipaddr();
    return auth_rhosts2(pw, client_user, hostname, ipaddr);
}

int check_key_in_hostfiles(struct passwd* pw, const KeyRecord* key, const char* host, const char* sysfile,
                           const char* userfile) {
    HostKeyList* hostkeys = init_hostkeys();
    // Both files feed one list before the lookup, so the status reflects the entries of the two
    // together.
    load_hostkeys(hostkeys, host, sysfile);
    if (userfile != nullptr) load_user_hostfile(hostkeys, pw, host, userfile);
    const HostKeyEntry* found = nullptr;
    HostKeyStatus status = check_key_in_hostkeys(hostkeys, key, &found);
    if (status == HOST_REVOKED)
        error("WARNING: revoked key for %s attempted authentication", found != nullptr ? found->host : host);
    else if (status == HOST_OK && found != nullptr)
        debug("%s: key for %s found at %s:%ld", __func__, found->host, found->file,
              static_cast<long>(found->line));
    else
        debug("%s: key for host %s not found", __func__, host);
    // Freed only now because the messages above still read the entry that found points to.
    free_hostkeys(hostkeys);
    return status;
}

// The tests run in order and each can only refuse. The trust files are matched against the
// connection's peer, while chost serves only the known-hosts lookup. Of the possible statuses
// HOST_OK alone passes; new, changed and revoked keys all give 0.
int auth_rhosts_rsa_key_allowed(struct passwd* pw, const char* cuser, const char* chost,
                                const KeyRecord* key) {
    if (auth_key_is_revoked(key)) return 0;
    if (!auth_rhosts(pw, cuser)) return 0;
    const char* userfile = options.ignore_user_known_hosts ? nullptr : USER_KNOWN_HOSTS;
    return check_key_in_hostfiles(pw, key, chost, SYSTEM_KNOWN_HOSTS, userfile) == HOST_OK ? 1 : 0;
}

}  // namespace velk
