#include "support/pwcache.h"

#include <grp.h>
#include <pwd.h>

#include <cstdio>

#include "support/xmalloc.h"

namespace velk {

namespace {

constexpr unsigned CACHE_SLOTS = 64;

struct NameSlot {
    unsigned id = 0;
    char* name = nullptr;
    bool numeric = false;  // name is the id as text: there was no entry
};

NameSlot uid_cache[CACHE_SLOTS];
NameSlot gid_cache[CACHE_SLOTS];

// found is the database's name for id, or null when it has none.
const char* fill_slot(NameSlot* slot, unsigned id, const char* found, int noname) {
    if (found == nullptr && noname) return nullptr;
    char number[16];
    if (found == nullptr) snprintf(number, sizeof(number), "%u", id);
    if (slot->name != nullptr) xfree(slot->name);
    slot->id = id;
    slot->name = xstrdup(found != nullptr ? found : number);
    slot->numeric = found == nullptr;
    return slot->name;
}

const char* cached(NameSlot* slot, unsigned id, int noname) {
    if (slot->name == nullptr || slot->id != id) return nullptr;
    // A number stored for an id without entry is no name for a caller that
    // wants none then: look again.
    if (slot->numeric && noname) return nullptr;
    return slot->name;
}

}  // namespace

const char* user_from_uid(uid_t uid, int nouser) {
    NameSlot* slot = &uid_cache[uid % CACHE_SLOTS];
    if (const char* name = cached(slot, uid, nouser)) return name;
    struct passwd* pw = getpwuid(uid);
    return fill_slot(slot, uid, pw != nullptr ? pw->pw_name : nullptr, nouser);
}

const char* group_from_gid(gid_t gid, int nogroup) {
    NameSlot* slot = &gid_cache[gid % CACHE_SLOTS];
    if (const char* name = cached(slot, gid, nogroup)) return name;
    struct group* gr = getgrgid(gid);
    return fill_slot(slot, gid, gr != nullptr ? gr->gr_name : nullptr, nogroup);
}

}  // namespace velk
