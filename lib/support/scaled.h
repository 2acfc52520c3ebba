// Numbers with binary unit suffixes (B K M G T P E, powers of 1024).
#pragma once

namespace velk {

constexpr int FMT_SCALED_STRSIZE = 7;

// Reads "1.5K", " -3m", "42"... into *result. -1 with errno EINVAL or ERANGE.
int scan_scaled(const char* scaled, long long* result);

// Writes number in at most 6 characters ("0B", "1.5K", "1000B", "123M").
// -1 with errno ERANGE for LLONG_MIN.
int fmt_scaled(long long number, char* result);

}  // namespace velk
