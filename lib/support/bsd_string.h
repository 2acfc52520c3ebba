// BSD text and byte helpers that glibc lacks.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace velk {

// ls-style mode text: type letter, nine permission letters, a space and NUL
// (12 bytes).
void strmode(mode_t mode, char* buf);

// Decimal number within [minval, maxval]. On error returns 0, sets *errstrp
// to "invalid", "too small" or "too large" and errno to EINVAL or ERANGE; on
// success *errstrp is null. errstrp may be null.
long long strtonum(const char* numstr, long long minval, long long maxval, const char** errstrp);

// 0 when the len bytes are equal, 1 otherwise; time depends only on len.
int timingsafe_bcmp(const void* b1, const void* b2, size_t len);

}  // namespace velk
