// The remote hooks of glob: READDIR listings, quiet STAT and LSTAT requests.
#include "transfer/sftp_glob.h"

#include <cstring>

#include "support/xmalloc.h"

namespace velk {

namespace {

// The connection of the expansion in progress.
PlimoConnection* cur;

// Holds a complete listing fetched at open time. The array ends with a null entry, and offset is
// the index of the next one to hand out.
struct RemoteDir {
    PlimoDirEntry** dir;
    size_t offset;
};

void* remote_glob_opendir(const char* path) {
    auto* r = static_cast<RemoteDir*>(xcalloc(1, sizeof(RemoteDir)));
    // On failure, whatever the listing left in r->dir is released here, because glob gets no
    // handle to close.
    if (do_readdir(cur, path, &r->dir) != 0) {
        free_plimo_dirents(r->dir);
        xfree(r);
        return nullptr;
    }
    r->offset = 0;
    return r;
}

// Returns a static record that the next call overwrites. The offset moves on before the length
// test, so a skipped name cannot be met again.
GlobDirent* fudge_readdir(void* od) {
    static GlobDirent ret;
    auto* r = static_cast<RemoteDir*>(od);
    for (;;) {
        PlimoDirEntry* e = r->dir[r->offset];
        if (e == nullptr) return nullptr;
        r->offset++;
        // A name that does not fit the record is not matched in part.
        if (strlen(e->filename) >= sizeof(ret.d_name)) continue;
        // memcpy brings no terminator; the zeroed record supplies it.
        memset(&ret, 0, sizeof(ret));
        memcpy(ret.d_name, e->filename, strlen(e->filename));
        return &ret;
    }
}

void remote_glob_closedir(void* od) {
    auto* r = static_cast<RemoteDir*>(od);
    free_plimo_dirents(r->dir);
    xfree(r);
}

int remote_glob_lstat(const char* path, struct stat* st) {
    FileAttributes* a = do_lstat(cur, path, 1);
    if (a == nullptr) return -1;
    attrib_to_stat(a, st);
    return 0;
}

int remote_glob_stat(const char* path, struct stat* st) {
    FileAttributes* a = do_stat(cur, path, 1);
    if (a == nullptr) return -1;
    attrib_to_stat(a, st);
    return 0;
}

}  // namespace

int remote_glob(PlimoConnection* conn, const char* pattern, int flags, int (*errfunc)(const char*, int),
                glob_t* pglob) {
    pglob->gl_opendir = remote_glob_opendir;
    pglob->gl_readdir = fudge_readdir;
    pglob->gl_closedir = remote_glob_closedir;
    pglob->gl_lstat = remote_glob_lstat;
    pglob->gl_stat = remote_glob_stat;
    // The hooks receive no connection argument, so this must be set before glob runs, and two
    // expansions cannot overlap.
    cur = conn;
    return glob(pattern, flags | GLOB_ALTDIRFUNC, errfunc, pglob);
}

}  // namespace velk
