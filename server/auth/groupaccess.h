// The group names of one user, loaded once and matched against group patterns.
#pragma once

#include <sys/types.h>

namespace velk {

// Loads the names of the user's groups (primary group first); returns how many.
int ga_init(const char* user, gid_t base);
// 1 when a loaded name matches one of the n patterns.
int ga_match(char* const* groups, int n);
// 1 when a loaded name matches the pattern list and none matches a negated entry.
int ga_match_pattern_list(const char* group_pattern);
void ga_free();

}  // namespace velk
