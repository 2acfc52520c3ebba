/*
 * Decides whether a numeric address falls under a comma-separated list. Each entry is parsed into
 * a binary network and mask length; the address is then masked and compared with that network.
 * Both public functions parse the address first and split a private copy of the list. The first
 * also takes negated entries and wildcard patterns, while the second accepts only CIDR text and
 * treats anything else as an invalid list.
 */
#include "support/addrmatch.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdint>
#include <cstring>

#include "support/log.h"
#include "support/match.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// The family tells how much of the union is in use: the first word for IPv4, all four for IPv6.
// scope_id stays 0 unless an IPv6 address names a scope.
struct NetAddress {
    uint16_t family;
    union {
        uint8_t v8[16];
        uint32_t v32[4];  // network byte order words
    } address;
    uint32_t scope_id;
};

// Includes the terminating null, so text of up to 63 characters fits.
constexpr size_t kMaxCidrText = 64;
// 45 characters of address plus 4 for the mask length make 49.
constexpr size_t kMaxStrictEntry = 49;  // longest IPv6 text plus "/128"
// There is no '%', so scoped addresses are refused in the strict list.
constexpr const char* kValidCidrChars = "0123456789abcdefABCDEF.:/";

int addr_max_masklen(int family) {
    switch (family) {
        case AF_INET:
            return 32;
        case AF_INET6:
            return 128;
        default:
            return -1;
    }
}

// Builds the mask in network byte order, so it can be combined with address words directly. A
// length beyond the family's maximum, or an unknown family, gives -1.
int addr_make_netmask(int family, unsigned int len, NetAddress* n) {
    int max = addr_max_masklen(family);
    if (max < 0 || len > static_cast<unsigned int>(max)) return -1;
    memset(n, 0, sizeof(*n));
    n->family = static_cast<uint16_t>(family);
    if (family == AF_INET) {
        // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. A length
        // of 20 gives 0xfffff000.
        n->address.v32[0] = len == 0 ? 0 : htonl(0xffffffffU << (32 - len));
        return 0;
    }
    for (int i = 0; i < 4 && len > 0; i++) {
        // For /48 the first word is all ones, the second is 0xffff0000, and the loop then stops
        // with the remaining words still zero.
        n->address.v32[i] = len >= 32 ? 0xffffffffU : htonl(~(0xffffffffU >> len));
        len -= len >= 32 ? 32 : len;
    }
    return 0;
}

// dst &= mask; dst keeps its scope id.
int addr_and_mask(NetAddress* dst, const NetAddress* mask) {
    if (dst->family != mask->family) return -1;
    int words = dst->family == AF_INET ? 1 : dst->family == AF_INET6 ? 4 : 0;
    if (words == 0) return -1;
    for (int i = 0; i < words; i++) dst->address.v32[i] &= mask->address.v32[i];
    return 0;
}

bool addr_is_all_zero(const NetAddress* n) {
    int words = n->family == AF_INET ? 1 : 4;
    for (int i = 0; i < words; i++)
        if (n->address.v32[i] != 0) return false;
    return true;
}

// Only a result of 0 matters to the caller here. The scope takes part for IPv6, so equal addresses
// with different scopes do not match.
int addr_compare(const NetAddress* a, const NetAddress* b) {
    if (a->family != b->family) return a->family < b->family ? -1 : 1;
    size_t len = a->family == AF_INET ? 4 : 16;
    int r = memcmp(a->address.v8, b->address.v8, len);
    if (r != 0) return r;
    if (a->family == AF_INET6 && a->scope_id != b->scope_id) return a->scope_id < b->scope_id ? -1 : 1;
    return 0;
}

// A scope is a decimal id or an interface name.
int parse_scope(const char* s, uint32_t* out) {
    if (*s == '\0') return -1;
    // All-digit text is always taken as a number, never looked up as an interface name.
    if (strspn(s, "0123456789") == strlen(s)) {
        uint64_t v = 0;
        for (; *s != '\0'; s++) {
            v = v * 10 + static_cast<uint64_t>(*s - '0');
            // Checking after each digit keeps v far below the 64-bit limit, so long input cannot
            // wrap around.
            if (v > UINT32_MAX) return -1;
        }
        *out = static_cast<uint32_t>(v);
        return 0;
    }
    unsigned int idx = if_nametoindex(s);
    if (idx == 0) return -1;
    *out = idx;
    return 0;
}

// Numeric host address: dotted-quad IPv4 or IPv6 with an optional "%scope".
int addr_parse(const char* p, NetAddress* n) {
    char buf[kMaxCidrText];
    if (p == nullptr || strlen(p) >= sizeof(buf)) return -1;
    strcpy(buf, p);
    memset(n, 0, sizeof(*n));

    char* scope = strchr(buf, '%');
    if (scope != nullptr) *scope++ = '\0';
    if (scope == nullptr && inet_pton(AF_INET, buf, n->address.v8) == 1) {
        n->family = AF_INET;
        return 0;
    }
    if (inet_pton(AF_INET6, buf, n->address.v8) != 1) return -1;
    n->family = AF_INET6;
    if (scope != nullptr && parse_scope(scope, &n->scope_id) != 0) return -1;
    return 0;
}

// 0 parsed, -1 not an address, -2 mask length inconsistent with the address.
int addr_parse_cidr(const char* p, NetAddress* n, unsigned int* masklen) {
    char addrbuf[kMaxCidrText];
    if (p == nullptr || strlen(p) >= sizeof(addrbuf)) return -1;
    strcpy(addrbuf, p);

    NetAddress tmp;
    unsigned int len = 0;
    char* mp = strchr(addrbuf, '/');
    if (mp != nullptr) {
        *mp++ = '\0';
        // A slash with nothing after it is an error, not a full-length mask.
        if (*mp == '\0') return -1;
        for (; *mp != '\0'; mp++) {
            if (!isdigit(static_cast<unsigned char>(*mp))) return -1;
            len = len * 10 + static_cast<unsigned int>(*mp - '0');
            if (len > 128) return -1;
        }
    }
    if (addr_parse(addrbuf, &tmp) != 0) return -1;
    // Without a slash the entry names a single host: 32 bits for IPv4, 128 for IPv6.
    if (mp == nullptr) len = static_cast<unsigned int>(addr_max_masklen(tmp.family));
    if (len > static_cast<unsigned int>(addr_max_masklen(tmp.family))) return -2;

    // Host bits below the mask must be clear.
    NetAddress mask, host = tmp;
    addr_make_netmask(tmp.family, len, &mask);
    int words = tmp.family == AF_INET ? 1 : 4;
    for (int i = 0; i < words; i++) host.address.v32[i] &= ~mask.address.v32[i];
    if (!addr_is_all_zero(&host)) return -2;

    *n = tmp;
    *masklen = len;
    return 0;
}

// 0 when the address lies inside net/masklen.
int addr_in_network(const NetAddress* addr, const NetAddress* net, unsigned int masklen) {
    if (addr->family != net->family) return -1;
    NetAddress mask, tmp = *addr;
    if (addr_make_netmask(net->family, masklen, &mask) != 0) return -1;
    if (addr_and_mask(&tmp, &mask) != 0) return -1;
    return addr_compare(&tmp, net);
}

}  // namespace

int addr_match_list(const char* addr, const char* list) {
    NetAddress try_addr;
    if (addr != nullptr && addr_parse(addr, &try_addr) != 0) {
        debug2("%s: couldn't parse address %.100s", __func__, addr);
        return 0;
    }

    // strsep overwrites the commas and moves its pointer, so it works on a copy, and copy keeps
    // the start for xfree.
    char* copy = xstrdup(list);
    char* rest = copy;
    int ret = 0;
    char* cp;
    while ((cp = strsep(&rest, ",")) != nullptr) {
        bool negated = false;
        if (*cp == '!') {
            negated = true;
            cp++;
        }
        // An empty list also ends here, because strsep yields one empty entry for it.
        if (*cp == '\0') {
            ret = -2;
            break;
        }
        NetAddress net;
        unsigned int masklen;
        int r = addr_parse_cidr(cp, &net, &masklen);
        if (r == -2) {
            error("Inconsistent mask length for network \"%.100s\"", cp);
            ret = -2;
            break;
        }
        bool matched;
        if (r == 0)
            matched = addr != nullptr && addr_in_network(&try_addr, &net, masklen) == 0;
        else  // not an address: a wildcard pattern over the address text
            matched = addr != nullptr && match_pattern(addr, cp) == 1;
        if (!matched) continue;
        if (negated) {
            ret = -1;
            break;
        }
        ret = 1;
    }
    xfree(copy);
    return ret;
}

// The whole list is checked even after a match, so a malformed later entry turns 1 into -1. With a
// null address a valid list returns 0.
int addr_match_cidr_list(const char* addr, const char* list) {
    NetAddress try_addr;
    if (addr != nullptr && addr_parse(addr, &try_addr) != 0) {
        debug2("%s: couldn't parse address %.100s", __func__, addr);
        return 0;
    }

    char* copy = xstrdup(list);
    char* rest = copy;
    int ret = 0;
    // Once an entry was found malformed the list stays invalid, whatever later entries match.
    bool invalid = false;
    char* cp;
    while ((cp = strsep(&rest, ",")) != nullptr) {
        if (*cp == '\0') {
            error("%s: empty entry in list \"%.100s\"", __func__, list);
            ret = -1;
            break;
        }
        size_t len = strlen(cp);
        if (len > kMaxStrictEntry) {
            error("%s: list entry \"%.100s\" too long", __func__, cp);
            ret = -1;
            break;
        }
        // Text such as "fe80::1%1" fails here yet parses below, so the flag is needed to keep a
        // later match from replacing -1.
        if (strspn(cp, kValidCidrChars) != len) {
            error("%s: list entry \"%.100s\" contains invalid characters", __func__, cp);
            ret = -1;
            invalid = true;
        }
        NetAddress net;
        unsigned int masklen;
        int r = addr_parse_cidr(cp, &net, &masklen);
        if (r == -1) {
            error("Invalid network entry \"%.100s\"", cp);
            ret = -1;
            break;
        }
        if (r == -2) {
            error("Inconsistent mask length for network \"%.100s\"", cp);
            ret = -1;
            break;
        }
        if (!invalid && addr != nullptr && addr_in_network(&try_addr, &net, masklen) == 0) ret = 1;
    }
    xfree(copy);
    return ret;
}

}  // namespace velk
