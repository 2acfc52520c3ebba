#include "support/match.h"

#include <cctype>
#include <cstring>

#include "support/addrmatch.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

constexpr size_t kMaxEntry = 1024;  // pattern list entries are copied into this much room
constexpr int kMaxServerNames = 40;

}  // namespace

// Greedy match with one backtrack point, linear in text times pattern: only
// the latest "*" ever takes more text, since any earlier choice can only put
// that "*" further on. A run of two or more "*" needs text left where it
// starts (so "**" does not match "" nor "a**" "a"); that start only moves on
// when an earlier "*" takes more, so a run reached at the end of the text fails.
int match_pattern(const char* s, const char* pattern) {
    const char* star = nullptr;  // pattern just after the latest run of "*"
    const char* mark = nullptr;  // text that run has taken up to
    for (;;) {
        if (*pattern == '*') {
            const char* run = pattern;
            while (*pattern == '*') pattern++;
            if (pattern - run > 1 && *s == '\0') return 0;
            if (*pattern == '\0') return 1;
            star = pattern;
            mark = s;
            continue;
        }
        if (*s == '\0') return *pattern == '\0';
        if (*pattern != '\0' && (*pattern == '?' || *pattern == *s)) {
            s++;
            pattern++;
            continue;
        }
        if (star == nullptr) return 0;
        // The latest "*" takes one more character and the rest starts again.
        pattern = star;
        s = ++mark;
    }
}

int match_pattern_list(const char* string, const char* pattern, unsigned int len, int dolower) {
    char sub[kMaxEntry];
    int got_positive = 0;
    unsigned int i = 0;

    while (i < len) {
        int negated = 0;
        if (pattern[i] == '!') {
            negated = 1;
            i++;
        }
        size_t subi = 0;
        for (; i < len && subi < sizeof(sub) - 1 && pattern[i] != ','; subi++, i++) {
            unsigned char c = static_cast<unsigned char>(pattern[i]);
            sub[subi] = static_cast<char>(dolower && isupper(c) ? tolower(c) : c);
        }
        // An entry that does not fit makes the whole list match nothing.
        if (subi >= sizeof(sub) - 1) return 0;
        if (i < len && pattern[i] == ',') i++;
        sub[subi] = '\0';

        if (match_pattern(string, sub)) {
            if (negated) return -1;
            got_positive = 1;
        }
    }
    return got_positive;
}

int match_hostname(const char* host, const char* pattern, unsigned int len) {
    return match_pattern_list(host, pattern, len, 1);
}

int match_host_and_ip(const char* host, const char* ipaddr, const char* patterns) {
    int mip = addr_match_list(ipaddr, patterns);
    if (mip == -2) return -1;
    if (mip == -1) return 0;
    int mhost = match_hostname(host, patterns, static_cast<unsigned int>(strlen(patterns)));
    if (mhost == -1) return 0;
    return mhost == 1 || mip == 1;
}

int match_user(const char* user, const char* host, const char* ipaddr, const char* pattern) {
    if (strchr(pattern, '@') == nullptr) return match_pattern(user, pattern);

    char* pat = xstrdup(pattern);
    char* p = strchr(pat, '@');
    *p++ = '\0';
    int ret = match_pattern(user, pat);
    if (ret == 1) ret = match_host_and_ip(host, ipaddr, p);
    xfree(pat);
    return ret;
}

char* match_list(const char* client, const char* server, unsigned int* next) {
    char* sproposals[kMaxServerNames];
    char* s = xstrdup(server);
    char* sp = s;
    int nproposals = 0;
    for (char* p = strsep(&sp, ","); p != nullptr && *p != '\0'; p = strsep(&sp, ",")) {
        if (nproposals >= kMaxServerNames) break;
        sproposals[nproposals++] = p;
    }

    char* c = xstrdup(client);
    char* cp = c;
    for (char* p = strsep(&cp, ","); p != nullptr && *p != '\0'; p = strsep(&cp, ",")) {
        for (int i = 0; i < nproposals; i++) {
            if (strcmp(p, sproposals[i]) != 0) continue;
            char* ret = xstrdup(p);
            if (next != nullptr)
                *next = cp == nullptr ? static_cast<unsigned int>(strlen(client))
                                      : static_cast<unsigned int>(cp - c);
            xfree(c);
            xfree(s);
            return ret;
        }
    }
    if (next != nullptr) *next = static_cast<unsigned int>(strlen(client));
    xfree(c);
    xfree(s);
    return nullptr;
}

}  // namespace velk
