// Base64 encoding and decoding, and the text forms built on them.
#include "support/base64.h"

#include <cctype>
#include <cstring>

#include "support/xmalloc.h"

namespace velk {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr size_t kDumpLimit = 65536;
constexpr size_t kDumpLineWidth = 70;

// Gives the 6-bit value of a character, 0 for 'A' up to 63 for '/', and -1 for one outside the
// alphabet. The pad character is outside it too, so the decoder has to test for that first.
int alphabet_index(char ch) {
    // strchr also matches the terminator of kAlphabet, which would give NUL the index 64.
    if (ch == '\0') return -1;
    const char* pos = strchr(kAlphabet, ch);
    return pos == nullptr ? -1 : static_cast<int>(pos - kAlphabet);
}

bool is_space(char ch) {
    // isspace is undefined for negative values, which a plain char above 0x7f can be.
    return isspace(static_cast<unsigned char>(ch)) != 0;
}

const char* skip_space(const char* p) {
    while (is_space(*p)) p++;
    return p;
}

}  // namespace

// Each pass turns up to three bytes into four characters, with missing bytes read as zero. The
// single byte 0x4d gives index 0x4d >> 2 = 19, 'T', then (0x4d & 3) << 4 = 16, 'Q', then two pads:
// "TQ==".
int b64_ntop(const unsigned char* src, size_t srclength, char* target, size_t targsize) {
    size_t datalength = 0;
    while (srclength > 0) {
        unsigned char in[3] = {0, 0, 0};
        size_t take = srclength < 3 ? srclength : 3;
        memcpy(in, src, take);
        src += take;
        srclength -= take;
        // This covers the four characters of the group only. Room for the terminator is tested
        // after the loop, so a target that fits the text exactly still fails.
        if (datalength + 4 > targsize) return -1;
        target[datalength++] = kAlphabet[in[0] >> 2];
        target[datalength++] = kAlphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
        target[datalength++] = take > 1 ? kAlphabet[((in[1] & 0x0f) << 2) | (in[2] >> 6)] : kPad;
        target[datalength++] = take > 2 ? kAlphabet[in[2] & 0x3f] : kPad;
    }
    if (datalength >= targsize) return -1;
    target[datalength] = '\0';
    return static_cast<int>(datalength);
}

int b64_pton(const char* src, unsigned char* target, size_t targsize) {
    size_t tarindex = 0;
    int state = 0;       // data characters seen in the current group
    unsigned carry = 0;  // bits of the next byte already decoded
    const char* p = src;

    auto emit = [&](unsigned value) {
        if (target != nullptr) {
            if (tarindex >= targsize) return false;
            target[tarindex] = static_cast<unsigned char>(value);
        }
        // Advances without a target as well, which is how a null target yields the size.
        tarindex++;
        return true;
    };

    for (; *p != '\0'; p++) {
        char ch = *p;
        // Skipped before state changes, so white space may fall inside a group.
        if (is_space(ch)) continue;
        if (ch == kPad) break;
        int v = alphabet_index(ch);
        if (v < 0) return -1;
        unsigned u = static_cast<unsigned>(v);
        // Each case completes the byte held in carry and keeps the bits left over. In "TQ==", 'T'
        // (19) leaves carry 76, and 'Q' (16) emits 76 | 1 = 77, which is 0x4d.
        switch (state) {
            case 0:
                carry = u << 2;
                break;
            case 1:
                if (!emit(carry | (u >> 4))) return -1;
                carry = (u & 0x0f) << 4;
                break;
            case 2:
                if (!emit(carry | (u >> 2))) return -1;
                carry = (u & 0x03) << 6;
                break;
            default:
                if (!emit(carry | u)) return -1;
                carry = 0;
                break;
        }
        state = (state + 1) % 4;
    }

    if (*p != kPad) {
        // Unpadded text must end on a group boundary.
        return state == 0 ? static_cast<int>(tarindex) : -1;
    }

    p++;  // the first "="
    // Two data characters hold one byte and need a second pad, perhaps after white space; three
    // hold two bytes and need no more. After none or one, a pad has no valid meaning.
    switch (state) {
        case 2:
            p = skip_space(p);
            if (*p != kPad) return -1;
            p++;
            break;
        case 3:
            break;
        default:
            return -1;
    }
    p = skip_space(p);
    if (*p != '\0') return -1;
    // Leftover bits that belong to no whole byte mark a non-canonical text.
    if (target != nullptr && (carry & 0xff) != 0) return -1;
    return static_cast<int>(tarindex);
}

int uuencode(const unsigned char* src, size_t srclength, char* target, size_t targsize) {
    return b64_ntop(src, srclength, target, targsize);
}

int uudecode(const char* src, unsigned char* target, size_t targsize) {
    char* encoded = xstrdup(src);
    // A key line's comment follows the base64 word; keep it out.
    char* p = encoded;
    while (*p == ' ' || *p == '\t') p++;
    while (*p != '\0' && *p != ' ' && *p != '\t') p++;
    *p = '\0';
    // Leading blanks are still in the copy; b64_pton skips them.
    int len = b64_pton(encoded, target, targsize);
    xfree(encoded);
    return len;
}

void dump_base64(FILE* fp, const unsigned char* data, size_t len) {
    if (len > kDumpLimit) {
        fprintf(fp, "dump_base64: len > 65536\n");
        return;
    }
    // Four characters for each started group of three, plus the terminator: len 4 gives 4 * 2 + 1
    // = 9.
    size_t size = 4 * ((len + 2) / 3) + 1;
    auto* buf = static_cast<char*>(xmalloc(size));
    int n = b64_ntop(data, len, buf, size);
    size_t i = 0;
    // Testing n first keeps a -1 from turning into a huge size_t.
    for (; n > 0 && i < static_cast<size_t>(n); i++) {
        fprintf(fp, "%c", buf[i]);
        if (i % kDumpLineWidth == kDumpLineWidth - 1) fprintf(fp, "\n");
    }
    // A text of exactly 70 characters got its newline inside the loop; an empty one still gets one
    // here.
    if (i == 0 || i % kDumpLineWidth != 0) fprintf(fp, "\n");
    xfree(buf);
}

}  // namespace velk
