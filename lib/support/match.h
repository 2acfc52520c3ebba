// Wildcard patterns, comma-separated pattern lists with negation, host-and-address
// lists, user patterns and the algorithm negotiation rule.
#pragma once

namespace velk {

// 1 when the whole text matches the pattern ("*" any run, "?" one character).
int match_pattern(const char* s, const char* pattern);

// Only the first len bytes of the list are read. 1 some entry matched, -1 a
// negated entry matched, 0 neither. With dolower, pattern letters are lowered.
int match_pattern_list(const char* string, const char* pattern, unsigned int len, int dolower);

// match_pattern_list with lowered patterns; the host itself is compared as given.
int match_hostname(const char* host, const char* pattern, unsigned int len);

// One list for both the host name and its address. 1 match, 0 no match or a
// negated match, -1 the list holds an invalid address entry.
int match_host_and_ip(const char* host, const char* ipaddr, const char* patterns);

// A user pattern, optionally followed by "@" and a host list.
int match_user(const char* user, const char* host, const char* ipaddr, const char* pattern);

// The first client name that the server also offers, as a new allocation, or
// null. *next (when given) is the client-list offset just after the chosen name.
char* match_list(const char* client, const char* server, unsigned int* next);

}  // namespace velk
