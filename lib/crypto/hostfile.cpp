/*
 * Gathers the keys that text files list for one host into a list in memory, then judges a key
 * against that list. Loading works line by line through marker, host field and key, and skips a
 * line that fails at one of these steps. Host fields match as patterns or by hashing the wanted
 * name again with the field's own salt. Both lookups share one walk over the list, after which a
 * revoked entry overrules the result. Entries handed out by a lookup point into the list, so they
 * last until the next load or the release of the list.
 */
#include "crypto/hostfile.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/base64.h"
#include "support/log.h"
#include "support/match.h"
#include "support/misc.h"
#include "support/random.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

constexpr const char* HASH_MAGIC = "|1|";
constexpr char HASH_DELIM = '|';
constexpr size_t SALT_LEN = 20;  // also the HMAC-SHA1 length
constexpr size_t HOSTFILE_LINE = 8192;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

const char* skip_blanks(const char* cp) {
    while (is_blank(*cp)) cp++;
    return cp;
}

// HMAC-SHA1 of the host keyed with the salt.
bool hmac_sha1(const unsigned char* salt, size_t salt_len, const char* host, unsigned char* out) {
    // The salt is the HMAC key and the host name the message, so one host gives a different hash
    // under each salt. A result that is not 20 bytes long counts as a failure.
    size_t outlen = 0;
    unsigned char* r =
        EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, salt, salt_len,
                  reinterpret_cast<const unsigned char*>(host), strlen(host), out, SALT_LEN, &outlen);
    return r != nullptr && outlen == SALT_LEN;
}

// Whether the line's host field (len bytes at field) names the host.
bool host_field_matches(const char* host, const char* field, size_t len, const char* path,
                        unsigned long linenum) {
    // The pattern match comes first; a field that fails it and does not start with '|' is given up
    // without any hashing.
    if (match_hostname(host, field, static_cast<unsigned int>(len)) == 1) return true;
    if (*field != HASH_DELIM) return false;
    const char* hashed = host_hash(host, field, static_cast<unsigned int>(len));
    if (hashed == nullptr) {
        debug("Invalid hashed host line %lu of %s", linenum, path);
        return false;
    }
    // host_hash rebuilds the complete field text from the stored salt, so the host matches when
    // the whole text does. The length is compared too, because strncmp alone would accept a field
    // that is a mere prefix of the hash.
    return strlen(hashed) == len && strncmp(hashed, field, len) == 0;
}

// The key after the host field: any protocol-2 key first, then protocol-1 RSA.
KeyRecord* read_entry_key(char* cp) {
    // A KEY_UNSPEC record lets key_read accept whichever type the text names. Protocol-1 text such
    // as "1024 65537 ..." fails here, since "1024" is no algorithm name; the KEY_RSA1 record below
    // then selects the decimal parser.
    KeyRecord* key = key_new(KEY_UNSPEC);
    char* c = cp;
    if (hostfile_read_key(&c, nullptr, key) == 1) return key;
    key_free(key);
    key = key_new(KEY_RSA1);
    c = cp;
    if (hostfile_read_key(&c, nullptr, key) == 1) return key;
    key_free(key);
    return nullptr;
}

const char* marker_text(HostKeyMarker marker) {
    switch (marker) {
        case MRK_CA:
            return "ca ";
        case MRK_REVOKE:
            return "revoked ";
        default:
            return "";
    }
}

// The list takes over the key record, which free_hostkeys releases, while host and path are
// copied. Growing the array can move it, which invalidates entry pointers that an earlier lookup
// returned.
void append_entry(HostKeyList* hostkeys, const char* host, const char* path, unsigned long linenum,
                  KeyRecord* key, HostKeyMarker marker) {
    hostkeys->items =
        static_cast<HostKeyEntry*>(xrealloc(hostkeys->items, hostkeys->count + 1, sizeof(*hostkeys->items)));
    HostKeyEntry* e = &hostkeys->items[hostkeys->count++];
    e->host = xstrdup(host);
    e->file = xstrdup(path);
    e->line = linenum;
    e->key = key;
    e->marker = marker;
}

bool is_protocol1(int keytype) {
    return keytype == KEY_RSA1;
}

// Any revoked entry holding the key (or, for a certificate, its authority);
// certificates compare by their plain keys.
bool hostkeys_any_revoked(const HostKeyList* hostkeys, const KeyRecord* k) {
    // A certificate is also refused when the authority that signed it is revoked; for a plain key
    // ca stays null and that comparison is skipped.
    const KeyRecord* ca = key_is_cert(k) && k->cert != nullptr ? k->cert->signature_key : nullptr;
    for (uint32_t i = 0; i < hostkeys->count; i++) {
        const HostKeyEntry* e = &hostkeys->items[i];
        if (e->marker != MRK_REVOKE) continue;
        if (key_equal_public(e->key, k) || (ca != nullptr && key_equal_public(e->key, ca))) return true;
    }
    return false;
}

// Shared by both lookups: with k the key is looked up, else only keytype.
HostKeyStatus hostkeys_lookup(HostKeyList* hostkeys, const KeyRecord* k, int keytype,
                              const HostKeyEntry** found) {
    HostKeyStatus end_return = HOST_NEW;
    const HostKeyEntry* hit = nullptr;
    const bool want_cert = k != nullptr && key_is_cert(k);
    const HostKeyMarker want_marker = want_cert ? MRK_CA : MRK_NONE;
    const bool proto1 = is_protocol1(k != nullptr ? k->type : keytype);
    const KeyRecord* checked = k;

    for (uint32_t i = 0; i < hostkeys->count; i++) {
        const HostKeyEntry* e = &hostkeys->items[i];
        // Entries of the other protocol version do not count as a contradiction: a host listed
        // with just a protocol-1 key is HOST_NEW for a protocol-2 key, not HOST_CHANGED.
        if (is_protocol1(e->key->type) != proto1) continue;
        if (e->marker != want_marker) continue;
        // Lookup by type stops at the first unmarked entry of that type and hands its key to the
        // revocation test below.
        if (k == nullptr) {
            if (e->key->type != keytype) continue;
            end_return = HOST_FOUND;
            hit = e;
            checked = e->key;
            break;
        }
        // An authority other than the signer is passed over, so a certificate without a listed
        // signer ends as HOST_NEW and not as HOST_CHANGED.
        if (want_cert) {
            if (k->cert != nullptr && key_equal_public(e->key, k->cert->signature_key)) {
                end_return = HOST_OK;
                hit = e;
                break;
            }
            continue;
        }
        if (key_equal(e->key, k)) {
            end_return = HOST_OK;
            hit = e;
            break;
        }
        // A differing key is a provisional result, because a later line may still list the right
        // one. With keys A and B listed and B looked up, A sets HOST_CHANGED and B then turns it
        // into HOST_OK.
        end_return = HOST_CHANGED;
        hit = e;
    }
    // This runs after the walk because a revoked entry may stand anywhere in the list. It
    // overrules even HOST_OK and withdraws the entry found.
    if (checked != nullptr && hostkeys_any_revoked(hostkeys, checked)) {
        end_return = HOST_REVOKED;
        hit = nullptr;
    }
    if (found != nullptr) *found = hit;
    return end_return;
}

}  // namespace

// Without a leading '@' the result is MRK_NONE. On MRK_ERROR *cpp is left where it was.
HostKeyMarker hostfile_parse_marker(const char** cpp) {
    const char* cp = skip_blanks(*cpp);
    HostKeyMarker ret = MRK_NONE;
    while (*cp == '@') {
        // A line carries at most one marker, so a second '@' word makes it malformed.
        if (ret != MRK_NONE) return MRK_ERROR;
        // A tab ends the marker as well as a space does.
        size_t len = strcspn(cp, " \t");
        // A marker with nothing behind it, such as a bare "@revoked", has no host field to apply
        // to.
        if (cp[len] == '\0') return MRK_ERROR;
        if (len < 2 || len >= 32) return MRK_ERROR;
        if (len == strlen("@cert-authority") && strncmp(cp, "@cert-authority", len) == 0)
            ret = MRK_CA;
        else if (len == strlen("@revoked") && strncmp(cp, "@revoked", len) == 0)
            ret = MRK_REVOKE;
        else
            return MRK_ERROR;
        cp = skip_blanks(cp + len);
    }
    *cpp = cp;
    return ret;
}

int extract_salt(const char* s, unsigned int l, unsigned char* salt, size_t salt_len) {
    if (l <= 2) {
        debug2("extract_salt: string too short");
        return -1;
    }
    if (strncmp(s, HASH_MAGIC, strlen(HASH_MAGIC)) != 0) {
        debug2("extract_salt: invalid magic identifier");
        return -1;
    }
    const char* start = s + strlen(HASH_MAGIC);
    // The search is limited to the l bytes of the field, so a '|' later in the line cannot end the
    // salt.
    const char* end = static_cast<const char*>(memchr(start, HASH_DELIM, l - strlen(HASH_MAGIC)));
    if (end == nullptr) {
        debug2("extract_salt: missing salt termination character");
        return -1;
    }
    auto b64len = static_cast<unsigned int>(end - start);
    if (b64len == 0 || b64len > 1024) {
        debug2("extract_salt: bad encoded salt length %u", b64len);
        return -1;
    }
    char* b64salt = static_cast<char*>(xmalloc(b64len + 1));
    memcpy(b64salt, start, b64len);
    b64salt[b64len] = '\0';
    memset(salt, 0, salt_len);
    int ret = b64_pton(b64salt, salt, salt_len);
    xfree(b64salt);
    if (ret == -1) {
        debug2("extract_salt: salt decode error");
        return -1;
    }
    // host_hash keys the HMAC with exactly 20 bytes, so a salt that decodes to another length is
    // refused even if its base64 is valid.
    if (ret != static_cast<int>(SALT_LEN)) {
        debug2("extract_salt: expected salt len %d, got %d", static_cast<int>(SALT_LEN), ret);
        return -1;
    }
    return 0;
}

char* host_hash(const char* host, const char* name_from_hostfile, unsigned int src_len) {
    static char encoded[1024];
    unsigned char salt[256];
    if (name_from_hostfile == nullptr) {
        for (size_t i = 0; i < SALT_LEN; i++) salt[i] = static_cast<unsigned char>(arc4random() & 0xff);
    } else if (extract_salt(name_from_hostfile, src_len, salt, sizeof(salt)) == -1) {
        return nullptr;
    }
    unsigned char result[SALT_LEN];
    if (!hmac_sha1(salt, SALT_LEN, host, result)) fatal("host_hash: HMAC-SHA1 failed");

    // Base64 turns 20 bytes into 28 characters, so each text fits with its terminator and the
    // result is 3 + 28 + 1 + 28 = 60 characters long.
    char uu_salt[64], uu_result[64];
    if (b64_ntop(salt, SALT_LEN, uu_salt, sizeof(uu_salt)) == -1 ||
        b64_ntop(result, SALT_LEN, uu_result, sizeof(uu_result)) == -1)
        fatal("host_hash: __b64_ntop failed");
    snprintf(encoded, sizeof(encoded), "%s%s%c%s", HASH_MAGIC, uu_salt, HASH_DELIM, uu_result);
    explicit_bzero(result, sizeof(result));
    return encoded;
}

int hostfile_read_key(char** cpp, unsigned int* bitsp, KeyRecord* ret) {
    char* cp = *cpp;
    while (is_blank(*cp)) cp++;
    // On failure *cpp stays unmoved, so the caller can try the same text with a record of another
    // type.
    if (key_read(ret, &cp) != 1) return 0;
    while (is_blank(*cp)) cp++;
    *cpp = cp;
    if (bitsp != nullptr) *bitsp = key_size(ret);
    return 1;
}

// Zeroed memory is a valid empty list: no items and a count of 0, which append_entry can grow and
// free_hostkeys can release.
HostKeyList* init_hostkeys() {
    return static_cast<HostKeyList*>(xcalloc(1, sizeof(HostKeyList)));
}

void load_hostkeys(HostKeyList* hostkeys, const char* host, const char* path) {
    FILE* f = fopen(path, "r");
    if (f == nullptr) return;
    debug3("%s: loading entries for host \"%.100s\" from file \"%s\"", "load_hostkeys", host, path);

    char line[HOSTFILE_LINE];
    unsigned long linenum = 0;
    unsigned long num_loaded = 0;
    while (read_keyfile_line(f, path, line, sizeof(line), &linenum) == 0) {
        const char* cp = skip_blanks(line);
        if (*cp == '\0' || *cp == '#' || *cp == '\n') continue;

        HostKeyMarker marker = hostfile_parse_marker(&cp);
        if (marker == MRK_ERROR) {
            verbose("%s: invalid marker at %s:%lu", "load_hostkeys", path, linenum);
            continue;
        }
        size_t fieldlen = strcspn(cp, " \t\n");
        // The host is tested before the key is decoded, so lines for other hosts cost no key
        // parsing.
        if (!host_field_matches(host, cp, fieldlen, path, linenum)) continue;

        // The key reader needs a writable text without the line end.
        char* keytext = line + (cp - line) + fieldlen;
        keytext[strcspn(keytext, "\n")] = '\0';
        KeyRecord* key = read_entry_key(keytext);
        if (key == nullptr) continue;
        debug3("%s: found %skey type %s in file %s:%lu", "load_hostkeys", marker_text(marker), key_type(key),
               path, linenum);
        append_entry(hostkeys, host, path, linenum, key, marker);
        num_loaded++;
    }
    explicit_bzero(line, sizeof(line));
    debug3("%s: loaded %lu keys", "load_hostkeys", num_loaded);
    fclose(f);
}

void free_hostkeys(HostKeyList* hostkeys) {
    for (uint32_t i = 0; i < hostkeys->count; i++) {
        HostKeyEntry* e = &hostkeys->items[i];
        xfree(e->host);
        xfree(e->file);
        key_free(e->key);
        explicit_bzero(e, sizeof(*e));
    }
    if (hostkeys->items != nullptr) xfree(hostkeys->items);
    explicit_bzero(hostkeys, sizeof(*hostkeys));
    xfree(hostkeys);
}

HostKeyStatus check_key_in_hostkeys(HostKeyList* hostkeys, const KeyRecord* key, const HostKeyEntry** found) {
    if (key == nullptr) fatal("no key to look up");
    return hostkeys_lookup(hostkeys, key, 0, found);
}

// A revoked entry yields HOST_REVOKED inside the lookup and therefore 0 here, the same as no entry
// at all.
int lookup_key_in_hostkeys_by_type(HostKeyList* hostkeys, int keytype, const HostKeyEntry** found) {
    return hostkeys_lookup(hostkeys, nullptr, keytype, found) == HOST_FOUND;
}

int add_host_to_hostfile(const char* filename, const char* host, const KeyRecord* key, int store_hash) {
    if (key == nullptr) return 1;
    FILE* f = fopen(filename, "a");
    if (f == nullptr) return 0;
    if (store_hash) {
        // From here host points to the static buffer of host_hash, which must be written out
        // before another call overwrites it.
        host = host_hash(host, nullptr, 0);
        if (host == nullptr) {
            error("add_host_to_hostfile: host_hash failed");
            fclose(f);
            return 0;
        }
    }
    fprintf(f, "%s ", host);
    int success = 1;
    if (key_write(key, f) != 1) {
        error("add_host_to_hostfile: saving key in %s failed", filename);
        success = 0;
    }
    // key_write adds no line end. It is written even after a failed key, so the next append starts
    // on its own line; load_hostkeys skips a line without a readable key.
    fputc('\n', f);
    // A full disk shows only when the buffered line is flushed.
    if (ferror(f)) success = 0;
    if (fclose(f) != 0) success = 0;
    return success;
}

}  // namespace velk
