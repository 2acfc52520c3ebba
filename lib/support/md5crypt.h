// The MD5-based password hash with the magic "$1$": 1000 rounds of MD5 over
// the password and a salt of at most 8 characters.
#pragma once

namespace velk {

// 1 when salt begins with "$1$", else 0.
int is_md5_salt(const char* salt);

// "$1$" + salt + "$" + 22 characters of hash, in a static buffer that the next
// call overwrites. salt is a salt or a whole stored hash, with or without the
// leading "$1$"; the salt ends at the next '$', which must come within its
// first 9 characters. Null when it does not.
char* md5_crypt(const char* pw, const char* salt);

}  // namespace velk
