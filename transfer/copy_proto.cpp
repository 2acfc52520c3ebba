// Parsing and checks of received copy-protocol records.
#include "transfer/copy_proto.h"

#include <fnmatch.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace velk {

const char* parse_copy_record(const char* line, CopyRecord* rec) {
    const char* cp = line;
    rec->type = *cp++;
    mode_t mode = 0;
    for (; cp < line + 5; cp++) {
        if (*cp < '0' || *cp > '7') return "bad mode";
        mode = (mode << 3) | static_cast<mode_t>(*cp - '0');
    }
    if (*cp++ != ' ') return "mode not delimited";
    int64_t size = 0;
    while (isdigit(static_cast<unsigned char>(*cp))) {
        int digit = *cp++ - '0';
        // A size beyond the signed 64-bit range cannot be a file's.
        if (size > (INT64_MAX - digit) / 10) return "size out of range";
        size = size * 10 + digit;
    }
    if (*cp++ != ' ') return "size not delimited";
    rec->mode = mode;
    rec->size = size;
    rec->name = cp;
    return nullptr;
}

const char* parse_time_record(const char* line, long* mtime, long* atime) {
    static const char* const errors[] = {"mtime.sec not delimited", "mtime.usec not delimited",
                                         "atime.sec not delimited", "atime.usec not delimited"};
    const char* cp = line + 1;
    long values[4];
    for (int i = 0; i < 4; i++) {
        char* end;
        errno = 0;
        // Read as 64 bits and taken as two's complement: senders such as
        // PuTTY's write a time before 1970 as its unsigned 64-bit value.
        unsigned long long value = strtoull(cp, &end, 10);
        if (end == cp || errno == ERANGE) return errors[i];
        values[i] = static_cast<long>(static_cast<int64_t>(value));
        cp = end;
        if (*cp++ != (i < 3 ? ' ' : '\0')) return errors[i];
    }
    *mtime = values[0];
    *atime = values[2];
    return nullptr;
}

bool copy_name_is_safe(const char* name, bool top_level) {
    if (name[0] == '\0' || strchr(name, '/') != nullptr || strcmp(name, "..") == 0) return false;
    // "D0777 0 ." inside a directory would change that directory itself.
    if (strcmp(name, ".") == 0 && !top_level) return false;
    return true;
}

namespace {

// The pattern with its {a,b} alternatives spelled out (nested braces too).
void brace_expand(const std::string& p, std::vector<std::string>* out, int depth) {
    size_t open = p.find('{');
    if (open == std::string::npos || depth > 16) {
        out->push_back(p);
        return;
    }
    int level = 0;
    size_t close = std::string::npos;
    std::vector<size_t> commas;
    for (size_t i = open + 1; i < p.size(); i++) {
        if (p[i] == '{') {
            level++;
        } else if (p[i] == '}') {
            if (level == 0) {
                close = i;
                break;
            }
            level--;
        } else if (p[i] == ',' && level == 0) {
            commas.push_back(i);
        }
    }
    if (close == std::string::npos) {
        out->push_back(p);
        return;
    }
    size_t start = open + 1;
    commas.push_back(close);
    for (size_t c : commas) {
        std::string alt = p.substr(0, open) + p.substr(start, c - start) + p.substr(close + 1);
        brace_expand(alt, out, depth + 1);
        start = c + 1;
    }
}

}  // namespace

bool copy_name_was_asked(const char* name, const char* asked) {
    // Quotes, substitutions and a leading tilde are the remote shell's to expand.
    if (strpbrk(asked, "'\"`$") != nullptr || asked[0] == '~') return true;
    if (strcmp(name, asked) == 0) return true;
    std::vector<std::string> patterns;
    brace_expand(asked, &patterns, 0);
    for (const std::string& p : patterns)
        // As in the shell, a leading '.' is matched only by a '.' of the pattern.
        if (fnmatch(p.c_str(), name, FNM_PERIOD) == 0) return true;
    return false;
}

}  // namespace velk
