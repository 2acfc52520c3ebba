// Client addresses against lists of CIDR blocks (IPv4 and IPv6). Numeric
// addresses follow inet_pton rules: short and octal IPv4 forms are not addresses.
#pragma once

namespace velk {

// Address (or null) against CIDR blocks or wildcard patterns, "!" negating an
// entry: 1 match, -1 a negated entry matched, 0 no match, -2 invalid list.
int addr_match_list(const char* addr, const char* list);

// Address against CIDR blocks only, with strict syntax checks; a null address
// only validates the list. 1 match, 0 no match, -1 invalid list.
int addr_match_cidr_list(const char* addr, const char* list);

}  // namespace velk
