// Pattern expansion with the BSD glob(3) interface and its extensions:
// alternate directory functions, braces, kept stat records, match counts.
// Our own, so the flags and the record are the same on every system.
#pragma once

#include <sys/stat.h>

namespace velk {

// Largest path (and pattern) in bytes, terminator included.
constexpr int GLOB_PATH_MAX = 1024;

// The directory entry the directory functions hand to the walk.
struct GlobDirent {
    char d_name[GLOB_PATH_MAX];
};

struct glob_t {
    int gl_pathc;            // paths in gl_pathv after the reserved slots
    int gl_matchc;           // paths that matched during the last call
    int gl_offs;             // null slots reserved at the start of gl_pathv
    int gl_flags;            // the caller's flags, plus GLOB_MAGCHAR
    char** gl_pathv;         // the paths, null-terminated
    struct stat** gl_statv;  // with GLOB_KEEPSTAT: lstat of each path (or null)
    int (*gl_errfunc)(const char* path, int err);
    void (*gl_closedir)(void* dir);
    GlobDirent* (*gl_readdir)(void* dir);
    void* (*gl_opendir)(const char* path);
    int (*gl_lstat)(const char* path, struct stat* st);
    int (*gl_stat)(const char* path, struct stat* st);
};

constexpr int GLOB_APPEND = 0x0001;
constexpr int GLOB_DOOFFS = 0x0002;
constexpr int GLOB_ERR = 0x0004;
constexpr int GLOB_MARK = 0x0008;
constexpr int GLOB_NOCHECK = 0x0010;
constexpr int GLOB_NOSORT = 0x0020;
constexpr int GLOB_ALTDIRFUNC = 0x0040;
constexpr int GLOB_BRACE = 0x0080;
constexpr int GLOB_MAGCHAR = 0x0100;
constexpr int GLOB_NOMAGIC = 0x0200;
constexpr int GLOB_TILDE = 0x0800;
constexpr int GLOB_NOESCAPE = 0x1000;
constexpr int GLOB_LIMIT = 0x2000;
constexpr int GLOB_KEEPSTAT = 0x4000;

constexpr int GLOB_NOSPACE = -1;
constexpr int GLOB_ABORTED = -2;
constexpr int GLOB_NOMATCH = -3;

int glob(const char* pattern, int flags, int (*errfunc)(const char*, int), glob_t* pglob);
void globfree(glob_t* pglob);

}  // namespace velk
