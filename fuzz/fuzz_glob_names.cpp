// Pattern expansion over names another host chose: the walk's directory and
// stat hooks serve an in-memory tree in which every directory lists the same
// names. Input: a flags byte, the pattern up to the first newline, then one
// name per line; a name starting with 'd' is a directory. Paths grow with
// every level, so the walk ends where the path limit is; GLOB_LIMIT is
// always set, so a pattern of many levels over many names stays bounded.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/common/fuzz_exit.h"
#include "support/log.h"
#include "transfer/glob.h"

using namespace velk;

namespace {

std::vector<std::string> names;

struct Listing {
    size_t next;
};

void* tree_opendir(const char* path) {
    if (strlen(path) > 300) return nullptr;
    auto* l = new Listing{0};
    return l;
}

GlobDirent* tree_readdir(void* d) {
    static GlobDirent ent;
    auto* l = static_cast<Listing*>(d);
    if (l->next >= names.size()) return nullptr;
    const std::string& n = names[l->next++];
    size_t len = n.size() < sizeof(ent.d_name) - 1 ? n.size() : sizeof(ent.d_name) - 1;
    memcpy(ent.d_name, n.data(), len);
    ent.d_name[len] = '\0';
    return &ent;
}

void tree_closedir(void* d) {
    delete static_cast<Listing*>(d);
}

int tree_stat(const char* path, struct stat* st) {
    const char* last = strrchr(path, '/');
    last = last == nullptr ? path : last + 1;
    memset(st, 0, sizeof(*st));
    st->st_mode = (*last == 'd' || *last == '\0') ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    return 0;
}

// The flags the transfer programs pass, in any combination.
constexpr int FLAG_BITS[] = {GLOB_MARK,   GLOB_NOCHECK, GLOB_BRACE,    GLOB_KEEPSTAT,
                             GLOB_NOSORT, GLOB_NOMAGIC, GLOB_NOESCAPE, GLOB_ERR};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_init("fuzz_glob_names", SYSLOG_LEVEL_QUIET, SYSLOG_FACILITY_USER, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    int flags = GLOB_ALTDIRFUNC | GLOB_LIMIT;
    for (size_t i = 0; i < sizeof(FLAG_BITS) / sizeof(FLAG_BITS[0]); i++)
        if (data[0] & (1u << i)) flags |= FLAG_BITS[i];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t nl = rest.find('\n');
    std::string pattern = rest.substr(0, nl);
    // The pattern is the local user's: one whose braces multiply into more
    // expansions than anyone types is theirs to wait for.
    if (std::count(pattern.begin(), pattern.end(), '{') > 4) return 0;
    names.clear();
    while (nl != std::string::npos && names.size() < 64) {
        size_t next = rest.find('\n', nl + 1);
        names.push_back(rest.substr(nl + 1, next == std::string::npos ? std::string::npos : next - nl - 1));
        nl = next;
    }
    glob_t g;
    memset(&g, 0, sizeof(g));
    g.gl_opendir = tree_opendir;
    g.gl_readdir = tree_readdir;
    g.gl_closedir = tree_closedir;
    g.gl_lstat = tree_stat;
    g.gl_stat = tree_stat;
    // Nothing here may end the program.
    glob(pattern.c_str(), flags, nullptr, &g);
    globfree(&g);
    return 0;
}
