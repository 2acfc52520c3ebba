/*
 * Turns bytes into printable text. vis encodes one byte, terminates the output and returns a
 * pointer to the terminator, so repeated calls append; the string functions loop over it and pass
 * the following byte along. One byte becomes at most four characters, so strvis and strvisx need a
 * buffer of four times the input plus one, while strnvis keeps to a given size.
 */
#include "support/vis.h"

#include <cctype>
#include <cstring>

namespace velk {

static bool isoctal(int c) {
    return c >= '0' && c <= '7';
}

// Tells whether a byte is written as itself. Space, tab and newline are, unless their flag asks
// for encoding.
static bool isvisible(int c, int flag) {
    if (c > 0x7f) return false;
    if (isgraph(c)) return !((flag & VIS_GLOB) && (c == '*' || c == '?' || c == '[' || c == '#'));
    if (c == ' ') return !(flag & VIS_SP);
    if (c == '\t') return !(flag & VIS_TAB);
    if (c == '\n') return !(flag & VIS_NL);
    if (flag & VIS_SAFE) return c == '\b' || c == '\007' || c == '\r';
    return false;
}

char* vis(char* dst, int c, int flag, int nextc) {
    c = static_cast<unsigned char>(c);
    if (isvisible(c, flag)) {
        *dst++ = static_cast<char>(c);
        // A literal backslash is doubled so that it can't be taken for the start of an escape.
        if (c == '\\' && !(flag & VIS_NOSLASH)) *dst++ = '\\';
        *dst = '\0';
        return dst;
    }

    if (flag & VIS_CSTYLE) {
        char letter = 0;
        switch (c) {
            case '\n': letter = 'n'; break;
            case '\r': letter = 'r'; break;
            case '\b': letter = 'b'; break;
            case '\a': letter = 'a'; break;
            case '\v': letter = 'v'; break;
            case '\t': letter = 't'; break;
            case '\f': letter = 'f'; break;
            case ' ': letter = 's'; break;
            case '\0':
                *dst++ = '\\';
                *dst++ = '0';
                // A following octal digit would be read as part of the escape, so NUL then '1' is
                // written as \0001, not \01.
                if (isoctal(nextc)) {
                    *dst++ = '0';
                    *dst++ = '0';
                }
                *dst = '\0';
                return dst;
            default: break;
        }
        if (letter != 0) {
            *dst++ = '\\';
            *dst++ = letter;
            *dst = '\0';
            return dst;
        }
    }
    // The mask catches 0xa0 as well as the space: 0xa0 becomes \240.
    if ((c & 0177) == ' ' || (flag & VIS_OCTAL)) {
        *dst++ = '\\';
        *dst++ = static_cast<char>(((c >> 6) & 07) + '0');
        *dst++ = static_cast<char>(((c >> 3) & 07) + '0');
        *dst++ = static_cast<char>((c & 07) + '0');
        *dst = '\0';
        return dst;
    }
    if (!(flag & VIS_NOSLASH)) *dst++ = '\\';
    // The high bit is shown as M and removed: 0xe9 gives \M-i, 0x81 gives \M^A, and plain 0x7f
    // gives \^?.
    if (c & 0200) {
        c &= 0177;
        *dst++ = 'M';
    }
    if (iscntrl(c)) {
        *dst++ = '^';
        *dst++ = c == 0177 ? '?' : static_cast<char>(c + '@');
    } else {
        *dst++ = '-';
        *dst++ = static_cast<char>(c);
    }
    *dst = '\0';
    return dst;
}

int strvis(char* dst, const char* src, int flag) {
    char* start = dst;
    for (; *src != '\0'; src++) dst = vis(dst, *src, flag, src[1]);
    *dst = '\0';
    return static_cast<int>(dst - start);
}

// Returns the length of the whole encoding, so a result of siz or more means truncation. With siz
// 4 and flag 0, 'a', byte 1, 'b' stores "a" and returns 5, as \^A no longer fits with its
// terminator.
int strnvis(char* dst, const char* src, size_t siz, int flag) {
    char tbuf[5];
    size_t used = 0;
    bool cut = false;
    for (; *src != '\0'; src++) {
        char* end = vis(tbuf, *src, flag, src[1]);
        size_t n = static_cast<size_t>(end - tbuf);
        if (!cut && siz > 0 && used + n < siz) {
            memcpy(dst + used, tbuf, n);
            used += n;
            continue;
        }
        if (!cut && siz > 0) dst[used] = '\0';
        // Once set, later bytes are only counted, even if a shorter one would still fit.
        cut = true;
        used += n;  // count what the whole encoding would need
    }
    if (!cut && siz > 0) dst[used] = '\0';
    return static_cast<int>(used);
}

int strvisx(char* dst, const char* src, size_t len, int flag) {
    char* start = dst;
    // The last byte gets 0 as its successor, so nothing past len is read.
    for (size_t i = 0; i < len; i++) dst = vis(dst, src[i], flag, i + 1 < len ? src[i + 1] : 0);
    *dst = '\0';
    return static_cast<int>(dst - start);
}

}  // namespace velk
