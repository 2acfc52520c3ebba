// Cached uid -> user name and gid -> group name lookups for listings.
#pragma once

#include <sys/types.h>

namespace velk {

// The name of the account (group), cached per id. Without an entry: null
// when nouser (nogroup) is set, else the id as decimal text. The result stays
// valid until another lookup lands in the same cache slot.
const char* user_from_uid(uid_t uid, int nouser);
const char* group_from_gid(gid_t gid, int nogroup);

}  // namespace velk
