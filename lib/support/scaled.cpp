#include "support/scaled.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velk {

namespace {

struct ScaleUnit {
    char letter;
    long long factor;
};

constexpr ScaleUnit scale_units[] = {
    {'B', 1LL},       {'K', 1LL << 10}, {'M', 1LL << 20}, {'G', 1LL << 30},
    {'T', 1LL << 40}, {'P', 1LL << 50}, {'E', 1LL << 60}, {'\0', 0},
};

constexpr int MAX_WHOLE_DIGITS = 20;
constexpr int MAX_FRACTION_DIGITS = 19;

const ScaleUnit* find_unit(char c) {
    for (const ScaleUnit* u = scale_units; u->letter != '\0'; u++)
        if (toupper(static_cast<unsigned char>(c)) == u->letter) return u;
    return nullptr;
}

// Appends one decimal digit to *value; false on overflow.
bool push_digit(long long* value, int digit) {
    if (*value > (LLONG_MAX - digit) / 10) return false;
    *value = *value * 10 + digit;
    return true;
}

}  // namespace

int scan_scaled(const char* scaled, long long* result) {
    const char* p = scaled;
    while (isascii(static_cast<unsigned char>(*p)) && isspace(static_cast<unsigned char>(*p))) p++;

    int sign = 0;
    for (; *p == '-' || *p == '+'; p++) {
        if (sign != 0) {
            errno = EINVAL;
            return -1;
        }
        sign = *p == '-' ? -1 : 1;
    }

    // whole and fraction hold magnitudes; the sign is applied last so that
    // the fraction of a negative number adds to its size.
    long long whole = 0;
    unsigned long long fraction = 0;  // 19 digits always fit
    int whole_digits = 0, fraction_digits = 0;
    bool seen_point = false;
    for (; isdigit(static_cast<unsigned char>(*p)) || *p == '.'; p++) {
        if (*p == '.') {
            if (seen_point) {
                errno = EINVAL;
                return -1;
            }
            seen_point = true;
            continue;
        }
        int digit = *p - '0';
        if (seen_point) {
            if (fraction_digits >= MAX_FRACTION_DIGITS) continue;
            fraction = fraction * 10 + static_cast<unsigned>(digit);
            fraction_digits++;
        } else {
            if (++whole_digits > MAX_WHOLE_DIGITS || !push_digit(&whole, digit)) {
                errno = ERANGE;
                return -1;
            }
        }
    }

    if (*p == '\0') {
        // Without a unit the fraction is dropped.
        *result = sign < 0 ? -whole : whole;
        return 0;
    }

    const ScaleUnit* unit = find_unit(*p);
    if (unit == nullptr) {
        errno = ERANGE;
        return -1;
    }
    if (isalnum(static_cast<unsigned char>(p[1]))) {
        errno = EINVAL;
        return -1;
    }
    if (whole > LLONG_MAX / unit->factor) {
        errno = ERANGE;
        return -1;
    }
    whole *= unit->factor;
    // The fraction scaled in full precision stays below one unit; whole is
    // at most LLONG_MAX + 1 - factor (factors are powers of two), so the sum fits.
    unsigned __int128 denominator = 1;
    for (int i = 0; i < fraction_digits; i++) denominator *= 10;
    whole += static_cast<long long>(static_cast<unsigned __int128>(fraction) * unit->factor / denominator);
    *result = sign < 0 ? -whole : whole;
    return 0;
}

int fmt_scaled(long long number, char* result) {
    if (number == LLONG_MIN) {
        errno = ERANGE;
        return -1;
    }
    long long abval = llabs(number);

    // The largest unit whose size abval reaches at least 1024 times below.
    size_t i = 0;
    while (scale_units[i + 1].letter != '\0' && abval / 1024 >= scale_units[i].factor) i++;
    const ScaleUnit& unit = scale_units[i];

    // Remainder below one unit, in 1024ths of the unit, then in tenths.
    long long fract = 0;
    if (i > 0) fract = (abval % unit.factor) / scale_units[i - 1].factor;
    number /= unit.factor;
    fract = (10 * fract + 512) / 1024;
    if (fract >= 10) {
        number += number >= 0 ? 1 : -1;
        fract = 0;
    }

    if (number == 0) {
        snprintf(result, FMT_SCALED_STRSIZE, "0B");
    } else if (i == 0 || number >= 100 || number <= -100) {
        if (fract >= 5) number += number >= 0 ? 1 : -1;
        snprintf(result, FMT_SCALED_STRSIZE, "%lld%c", number, unit.letter);
    } else {
        // Here |number| < 100 and fract < 10: at most "-99.9K".
        snprintf(result, FMT_SCALED_STRSIZE, "%d.%1d%c", static_cast<int>(number), static_cast<int>(fract),
                 unit.letter);
    }
    return 0;
}

}  // namespace velk
