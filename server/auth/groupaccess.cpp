/*
 * Resolves one user's group ids to names and answers whether those names match given patterns.
 * ga_init fills the list, both match functions read it and ga_free empties it. Before ga_init, or
 * when no id resolves to a name, the list is empty and both matches give 0.
 */
#include "server/auth/groupaccess.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "support/log.h"
#include "support/match.h"
#include "support/port.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

char** groups_byname = nullptr;
int ngroups = 0;

}  // namespace

int ga_init(const char* user, gid_t base) {
    if (ngroups > 0) ga_free();

    // sysconf gives -1 when it has no limit to report; the clamp turns that into 16 slots.
    long limit = sysconf(_SC_NGROUPS_MAX);
    int slots = static_cast<int>(std::clamp(limit, 16L, 65536L));
    gid_t* groups_bygid = static_cast<gid_t*>(xcalloc(static_cast<size_t>(slots), sizeof(gid_t)));
    int found = slots;
    if (getgrouplist(user, base, groups_bygid, &found) == -1) logit("getgrouplist: groups list too small");
    groups_byname = static_cast<char**>(xcalloc(static_cast<size_t>(std::max(found, 1)), sizeof(char*)));
    for (int i = 0; i < found; i++) {
        // Ids without a group entry are skipped, so ngroups can end up below found.
        const struct group* gr = getgrgid(groups_bygid[i]);
        if (gr != nullptr) groups_byname[ngroups++] = xstrdup(gr->gr_name);
    }
    xfree(groups_bygid);
    if (ngroups == 0) {
        xfree(groups_byname);
        groups_byname = nullptr;
    }
    return ngroups;
}

int ga_match(char* const* groups, int n) {
    for (int i = 0; i < ngroups; i++)
        for (int j = 0; j < n; j++)
            if (match_pattern(groups_byname[i], groups[j])) return 1;
    return 0;
}

int ga_match_pattern_list(const char* group_pattern) {
    int found = 0;
    size_t len = strlen(group_pattern);
    // A match is only noted, since a later group may still hit a negated entry: for groups staff
    // and guests, the list "staff,!guests" gives 0.
    for (int i = 0; i < ngroups; i++) {
        switch (match_pattern_list(groups_byname[i], group_pattern, static_cast<unsigned int>(len), 0)) {
            case -1:
                return 0;  // a negated entry matched
            case 0:
                continue;
            default:
                found = 1;
        }
    }
    return found;
}

void ga_free() {
    if (groups_byname == nullptr) return;
    for (int i = 0; i < ngroups; i++) xfree(groups_byname[i]);
    ngroups = 0;
    xfree(groups_byname);
    groups_byname = nullptr;
}

}  // namespace velk
