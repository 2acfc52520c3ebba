/*
 * Formats file modes, parses bounded decimal numbers and compares bytes in constant time. The
 * three functions are independent and share no state; strtonum also reports through errno.
 */
#include "support/bsd_string.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace velk {

namespace {

struct TypeLetter {
    mode_t type;
    char letter;
};

// The entry with a NUL letter ends the table; strmode stops on the letter, not on the type.
constexpr TypeLetter type_letters[] = {
    {S_IFIFO, 'p'}, {S_IFCHR, 'c'}, {S_IFDIR, 'd'},  {S_IFBLK, 'b'},
    {S_IFREG, '-'}, {S_IFLNK, 'l'}, {S_IFSOCK, 's'}, {0, '\0'},
};

// One rwx triple; special is the set-id or sticky bit shown in the x place
// (lower case when x is also set).
void permission_triple(char* out, mode_t mode, mode_t r, mode_t w, mode_t x, mode_t special, char mark) {
    out[0] = (mode & r) ? 'r' : '-';
    out[1] = (mode & w) ? 'w' : '-';
    if (mode & special)
        out[2] = (mode & x) ? mark : static_cast<char>(mark - 'a' + 'A');
    else
        out[2] = (mode & x) ? 'x' : '-';
}

}  // namespace

void strmode(mode_t mode, char* buf) {
    // Stays '?' when no table entry matches the type bits.
    buf[0] = '?';
    for (const TypeLetter* t = type_letters; t->letter != '\0'; t++)
        if ((mode & S_IFMT) == t->type) buf[0] = t->letter;
    // Mode 04755 gives "rws" here, since set-id and x are both set; 04644 gives "rwS".
    permission_triple(buf + 1, mode, S_IRUSR, S_IWUSR, S_IXUSR, S_ISUID, 's');
    permission_triple(buf + 4, mode, S_IRGRP, S_IWGRP, S_IXGRP, S_ISGID, 's');
    permission_triple(buf + 7, mode, S_IROTH, S_IWOTH, S_IXOTH, S_ISVTX, 't');
    buf[10] = ' ';
    buf[11] = '\0';
}

long long strtonum(const char* numstr, long long minval, long long maxval, const char** errstrp) {
    const char* errstr = nullptr;
    int error = 0;
    long long value = 0;
    // strtoll reports overflow only through errno, so errno is cleared before the call and the
    // caller's value is put back on success.
    int saved_errno = errno;

    if (minval > maxval) {
        errstr = "invalid";
        error = EINVAL;
    } else {
        char* end = nullptr;
        errno = 0;
        value = strtoll(numstr, &end, 10);
        // Catches text without digits, such as an empty string, and trailing characters, as in
        // "12x". It comes before the range tests, so malformed text is "invalid" whatever its
        // size.
        if (numstr == end || *end != '\0') {
            errstr = "invalid";
            error = EINVAL;
        } else if ((value == LLONG_MIN && errno == ERANGE) || value < minval) {
            errstr = "too small";
            error = ERANGE;
        } else if ((value == LLONG_MAX && errno == ERANGE) || value > maxval) {
            errstr = "too large";
            error = ERANGE;
        }
    }
    if (errstrp != nullptr) *errstrp = errstr;
    errno = error != 0 ? error : saved_errno;
    return error != 0 ? 0 : value;
}

// The loop has no early exit; differences gather in diff, which stays within 0 to 255. For 0, diff
// - 1 wraps to all ones, bit 8 is 1 and the result is 0; for 1 to 255, bit 8 is 0 and the result
// is 1.
int timingsafe_bcmp(const void* b1, const void* b2, size_t len) {
    const unsigned char* p1 = static_cast<const unsigned char*>(b1);
    const unsigned char* p2 = static_cast<const unsigned char*>(b2);
    unsigned int diff = 0;
    for (size_t i = 0; i < len; i++) diff |= p1[i] ^ p2[i];
    // 1 for any nonzero diff, without a data-dependent branch.
    return static_cast<int>(((diff - 1u) >> 8) & 1u) ^ 1;
}

}  // namespace velk
