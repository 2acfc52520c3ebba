// Records of the copy protocol as the receiving side reads them.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace velk {

struct CopyRecord {
    char type;         // 'C' or 'D'
    mode_t mode;       // the four octal digits
    int64_t size;      // bytes that follow a C record
    const char* name;  // the rest of the line (points into it)
};

// A "C" or "D" line (type letter first, no newline). Null on success, else
// the protocol error's text.
const char* parse_copy_record(const char* line, CopyRecord* rec);

// A "T" line: modification and access seconds. Null or the error's text.
const char* parse_time_record(const char* line, long* mtime, long* atime);

// Whether a received name may be written below the target: never "", "..",
// or a name with '/'; "." only at the top (top_level).
bool copy_name_is_safe(const char* name, bool top_level);

// Whether a top-level name sent by a remote sender is what was asked for:
// byte-equal to the last component asked, or matching it as a shell pattern
// with braces (a leading '.' matched only by a '.'). A component with quotes,
// '$', a backquote or a leading '~' is expanded by the remote shell and
// cannot be checked: then every name passes.
bool copy_name_was_asked(const char* name, const char* asked);

}  // namespace velk
