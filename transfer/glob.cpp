// Pattern expansion: escapes, braces, tilde, compilation to tokens, the
// directory walk and the collection of results.
#include "transfer/glob.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/xmalloc.h"

namespace velk {

namespace {

// One pattern character: the byte, a protection mark, or a token.
using Char = uint32_t;
// Marks lie above the low byte: the character survives under them for plain(), and no byte from
// 0x00 to 0xff can equal a token.
constexpr Char M_PROTECT = 0x100;  // escaped: never special
constexpr Char M_META = 0x200;
constexpr Char M_ALL = M_META | 1;    // *
constexpr Char M_ONE = M_META | 2;    // ?
// A group is stored flat. "a*[!0-9]" becomes 'a', M_ALL, M_SET, M_NOT, M_RNG, '0', '9', M_END.
constexpr Char M_SET = M_META | 3;    // [ opening a group
constexpr Char M_NOT = M_META | 4;    // ! after it
constexpr Char M_RNG = M_META | 5;    // range: two members follow
constexpr Char M_END = M_META | 6;    // ] closing a group
constexpr Char M_CLASS = M_META | 7;  // class: its index follows

// match() goes one level deeper for each '*' with something after it; beyond this depth a name
// counts as not matching.
constexpr int MAX_MATCH_DEPTH = 64;
constexpr size_t PATH_LIMIT = GLOB_PATH_MAX - 1;
// Bounds of GLOB_LIMIT.
constexpr size_t LIMIT_MALLOC = 65536;
// Counters are raised first and compared with >=, so 127 lookups pass and the 128th ends the call.
constexpr size_t LIMIT_STAT = 128;
constexpr size_t LIMIT_READDIR = 16384;

using Pattern = std::vector<Char>;

inline char plain(Char c) {
    return static_cast<char>(c & 0xff);
}
// All bits are compared: '*' is 0x2a, but an escaped one is 0x12a and fails the test. The cast
// through unsigned char keeps bytes above 0x7f from being sign-extended.
inline bool is_unprotected(Char c, char ch) {
    return c == static_cast<Char>(static_cast<unsigned char>(ch));
}

struct CharClass {
    const char* name;
    int (*test)(int);
};

// The index of an entry is what follows M_CLASS in a compiled group, and the null name ends the
// lookup. The tests need a value in the unsigned char range and follow the current locale.
constexpr CharClass classes[] = {
    {"alnum", isalnum}, {"alpha", isalpha},   {"blank", isblank}, {"cntrl", iscntrl}, {"digit", isdigit},
    {"graph", isgraph}, {"lower", islower},   {"print", isprint}, {"punct", ispunct}, {"space", isspace},
    {"upper", isupper}, {"xdigit", isxdigit}, {nullptr, nullptr},
};

// Totals of one glob() call. All brace alternatives add to the same counters, so splitting a
// pattern does not raise the bounds.
struct Limits {
    size_t malloc_bytes = 0;
    size_t stat_calls = 0;
    size_t readdir_calls = 0;
};

// Brings readdir() results into the form that a caller's gl_readdir returns. entry is overwritten
// by the next read of the same directory, so walk_dir copies the name into its path first.
struct LocalDir {
    DIR* dir;
    GlobDirent entry;
};

void* local_opendir(const char* path) {
    DIR* d = opendir(path);
    if (d == nullptr) return nullptr;
    auto* ld = static_cast<LocalDir*>(xcalloc(1, sizeof(LocalDir)));
    ld->dir = d;
    return ld;
}

GlobDirent* local_readdir(void* p) {
    auto* ld = static_cast<LocalDir*>(p);
    struct dirent* dp = readdir(ld->dir);
    if (dp == nullptr) return nullptr;
    snprintf(ld->entry.d_name, sizeof(ld->entry.d_name), "%s", dp->d_name);
    return &ld->entry;
}

void local_closedir(void* p) {
    auto* ld = static_cast<LocalDir*>(p);
    closedir(ld->dir);
    xfree(ld);
}

// Routes file access to the caller's callbacks or to the local system. A directory must be closed
// by the side that opened it, so GLOB_ALTDIRFUNC has to stay unchanged during a walk.
struct Glob {
    glob_t* pglob;
    Limits limits;

    void* open_dir(const char* path) const {
        return (pglob->gl_flags & GLOB_ALTDIRFUNC) ? pglob->gl_opendir(path) : local_opendir(path);
    }
    GlobDirent* read_dir(void* d) const {
        return (pglob->gl_flags & GLOB_ALTDIRFUNC) ? pglob->gl_readdir(d) : local_readdir(d);
    }
    void close_dir(void* d) const {
        if (pglob->gl_flags & GLOB_ALTDIRFUNC)
            pglob->gl_closedir(d);
        else
            local_closedir(d);
    }
    int do_lstat(const char* path, struct stat* st) const {
        return (pglob->gl_flags & GLOB_ALTDIRFUNC) ? pglob->gl_lstat(path, st) : lstat(path, st);
    }
    int do_stat(const char* path, struct stat* st) const {
        return (pglob->gl_flags & GLOB_ALTDIRFUNC) ? pglob->gl_stat(path, st) : stat(path, st);
    }
};

// globfree leaves gl_pathc as it was; the count is zeroed here to agree with the emptied list.
void free_all(glob_t* pglob) {
    globfree(pglob);
    pglob->gl_pathc = 0;
}

// Adds one path (and a copy of its stat record under GLOB_KEEPSTAT).
int globextend(Glob* g, const std::string& path, const struct stat* sb) {
    glob_t* pglob = g->pglob;
    // Bounds are subtracted from INT32_MAX rather than added up, so the test itself cannot
    // overflow. This failure discards all results, unlike the GLOB_LIMIT one below.
    if (pglob->gl_offs >= INT32_MAX - 2 || pglob->gl_pathc >= INT32_MAX - pglob->gl_offs - 2) {
        free_all(pglob);
        return GLOB_NOSPACE;
    }
    // Two more than in use: the new path and the closing null. With gl_offs 2 and 3 paths that is
    // 7 slots: 0 and 1 reserved, 2 to 4 old, 5 new, 6 null.
    size_t newn = static_cast<size_t>(pglob->gl_pathc) + static_cast<size_t>(pglob->gl_offs) + 2;
    bool first = pglob->gl_pathv == nullptr;
    pglob->gl_pathv = static_cast<char**>(xrealloc(pglob->gl_pathv, newn, sizeof(char*)));
    if (first)
        for (int i = 0; i < pglob->gl_offs; i++) pglob->gl_pathv[i] = nullptr;
    if (pglob->gl_flags & GLOB_KEEPSTAT) {
        bool sfirst = pglob->gl_statv == nullptr;
        pglob->gl_statv = static_cast<struct stat**>(xrealloc(pglob->gl_statv, newn, sizeof(struct stat*)));
        // Paths from an earlier call may have no stat records when GLOB_APPEND adds to them, so
        // their slots are set to null as well.
        if (sfirst)
            for (int i = 0; i < pglob->gl_offs + pglob->gl_pathc; i++) pglob->gl_statv[i] = nullptr;
        struct stat* copy = nullptr;
        if (sb != nullptr) {
            copy = static_cast<struct stat*>(xmalloc(sizeof(*copy)));
            *copy = *sb;
            g->limits.malloc_bytes += sizeof(*copy);
        }
        pglob->gl_statv[pglob->gl_offs + pglob->gl_pathc] = copy;
        pglob->gl_statv[pglob->gl_offs + pglob->gl_pathc + 1] = nullptr;
    }
    pglob->gl_pathv[pglob->gl_offs + pglob->gl_pathc] = xstrdup(path.c_str());
    pglob->gl_pathc++;
    pglob->gl_pathv[pglob->gl_offs + pglob->gl_pathc] = nullptr;
    g->limits.malloc_bytes += path.size() + 1 + sizeof(char*);
    // Tested after the path is stored, so the list is complete and terminated, includes the path
    // that crossed the bound, and still needs globfree.
    if ((pglob->gl_flags & GLOB_LIMIT) && g->limits.malloc_bytes >= LIMIT_MALLOC) {
        errno = 0;
        return GLOB_NOSPACE;
    }
    return 0;
}

// Does the member list of a group at pat (after M_SET / M_NOT) take c?
// *end is set past the group's M_END.
bool match_set(const Char* pat, unsigned char c, const Char** end) {
    // Relies on an M_END being present, which compile_group ensures by reporting success only for
    // closed groups. For "[!0-9]" and '7', ok becomes true, equals negate, and the result is
    // false; 'x' gives true.
    bool negate = *pat == M_NOT;
    if (negate) pat++;
    bool ok = false;
    // Goes on after a hit, since the caller needs the position behind M_END. A range takes three
    // entries, a class two, any other member one.
    while (*pat != M_END) {
        if (*pat == M_RNG) {
            // Compared as unsigned, so bytes above 0x7f rank after ASCII; a range with its ends
            // reversed takes nothing.
            auto lo = static_cast<unsigned char>(plain(pat[1]));
            auto hi = static_cast<unsigned char>(plain(pat[2]));
            if (lo <= c && c <= hi) ok = true;
            pat += 3;
        } else if (*pat == M_CLASS) {
            if (classes[pat[1]].test(c)) ok = true;
            pat += 2;
        } else {
            if (static_cast<unsigned char>(plain(*pat)) == c) ok = true;
            pat++;
        }
    }
    *end = pat + 1;
    return ok != negate;
}

// Both name and pattern must be used up. For "a*c" and "abc", 'a' is consumed, the star first
// tries "bc" against 'c' and fails, then tries "c" and succeeds.
bool match(const char* name, const Char* pat, const Char* patend, int depth) {
    if (depth > MAX_MATCH_DEPTH) return false;
    while (pat < patend) {
        Char c = *pat++;
        switch (c) {
            case M_ALL:
                if (pat == patend) return true;
                do {
                    if (match(name, pat, patend, depth + 1)) return true;
                } while (*name++ != '\0');
                return false;
            case M_ONE:
                if (*name++ == '\0') return false;
                break;
            case M_SET: {
                auto k = static_cast<unsigned char>(*name++);
                // Even a negated group must not take the terminator, or the scan would run past
                // the end of the name.
                if (k == '\0') return false;
                if (!match_set(pat, k, &pat)) return false;
                break;
            }
            default:
                // At the end of the name this compares '\0' with a non-zero pattern character, so
                // it stops there too.
                if (*name++ != plain(c)) return false;
                break;
        }
    }
    return *name == '\0';
}

bool is_meta(Char c) {
    return (c & M_META) != 0;
}

int walk(Glob* g, std::string& path, const Char* pat, const Char* patend);

// Lists the directory of path and goes on with every entry that matches the
// component [pat, comp_end).
int walk_dir(Glob* g, std::string& path, const Char* pat, const Char* comp_end, const Char* patend) {
    if (path.size() > PATH_LIMIT) return 1;
    // An empty path is read as ".", but results get no "./" in front.
    void* dirp = g->open_dir(path.empty() ? "." : path.c_str());
    glob_t* pglob = g->pglob;
    // With local access, plain files matched by an earlier component land here as well, because
    // opendir refuses them; the callback hears of each and returns 0 to let the walk go on.
    if (dirp == nullptr) {
        if (pglob->gl_errfunc != nullptr &&
            (pglob->gl_errfunc(path.empty() ? "." : path.c_str(), errno) || (pglob->gl_flags & GLOB_ERR)))
            return GLOB_ABORTED;
        return 0;
    }
    int err = 0;
    size_t base = path.size();
    GlobDirent* dp;
    while ((dp = g->read_dir(dirp)) != nullptr) {
        if ((pglob->gl_flags & GLOB_LIMIT) && ++g->limits.readdir_calls >= LIMIT_READDIR) {
            errno = 0;
            err = GLOB_NOSPACE;
            break;
        }
        // Hidden names only for a component that itself begins with a '.'.
        if (dp->d_name[0] == '.' && !is_unprotected(*pat, '.') && *pat != (M_PROTECT | '.')) continue;
        if (!match(dp->d_name, pat, comp_end, 0)) continue;
        // path still holds the previous entry and whatever was added to it, so it is cut back to
        // the directory first.
        path.resize(base);
        path += dp->d_name;
        if (path.size() > PATH_LIMIT) {
            err = 1;
            break;
        }
        err = walk(g, path, comp_end, patend);
        // A non-zero result ends the walk on all levels, and each level still closes its directory
        // on the way out.
        if (err != 0) break;
    }
    path.resize(base);
    g->close_dir(dirp);
    return err;
}

// The end of the pattern: the path exists? Then it is a match.
int walk_end(Glob* g, std::string& path) {
    glob_t* pglob = g->pglob;
    if ((pglob->gl_flags & GLOB_LIMIT) && ++g->limits.stat_calls >= LIMIT_STAT) {
        errno = 0;
        return GLOB_NOSPACE;
    }
    struct stat sb;
    // lstat lets a dangling link count as a match. A failure here only means that this path is no
    // result.
    if (g->do_lstat(path.c_str(), &sb) != 0) return 0;
    size_t len = path.size();
    // A link to a directory gets the slash too, though the record kept for it is still the link's
    // own.
    if ((pglob->gl_flags & GLOB_MARK) && len > 0 && path[len - 1] != '/') {
        struct stat sb2;
        if (S_ISDIR(sb.st_mode) ||
            (S_ISLNK(sb.st_mode) && g->do_stat(path.c_str(), &sb2) == 0 && S_ISDIR(sb2.st_mode))) {
            if (len + 1 > PATH_LIMIT) return 1;
            path += '/';
        }
    }
    // Counts paths found on disk; the literal that glob0 adds for GLOB_NOCHECK is not included.
    pglob->gl_matchc++;
    int r = globextend(g, path, &sb);
    path.resize(len);
    return r;
}

int walk(Glob* g, std::string& path, const Char* pat, const Char* patend) {
    size_t base = path.size();
    for (;;) {
        if (pat == patend) {
            int r = walk_end(g, path);
            path.resize(base);
            return r;
        }
        const Char* q = pat;
        bool anymeta = false;
        while (q < patend && !is_unprotected(*q, '/')) {
            if (is_meta(*q)) anymeta = true;
            q++;
        }
        if (anymeta) {
            int r = walk_dir(g, path, pat, q, patend);
            path.resize(base);
            return r;
        }
        for (; pat < q; pat++) path += plain(*pat);
        // Repeated slashes are kept as written: "a//b" is reported as "a//b".
        while (pat < patend && is_unprotected(*pat, '/')) {
            path += '/';
            pat++;
        }
        if (path.size() > PATH_LIMIT) {
            path.resize(base);
            return 1;
        }
    }
}

// Home directory for a leading "~" or "~user"; false to leave the pattern.
bool tilde_home(const std::string& user, std::string* home) {
    if (user.empty()) {
        const char* h = getenv("HOME");
        // HOME comes from whoever started the program, so it is used only when the real and
        // effective users agree; otherwise the password entry decides.
        if (h == nullptr || getuid() != geteuid()) {
            struct passwd* pw = getpwuid(getuid());
            if (pw == nullptr) return false;
            h = pw->pw_dir;
        }
        *home = h;
        return true;
    }
    struct passwd* pw = getpwnam(user.c_str());
    if (pw == nullptr) return false;
    *home = pw->pw_dir;
    return true;
}

Pattern expand_tilde(const Pattern& p) {
    // glob0 calls this for each brace alternative, so in "{~,/tmp}/x" the first one is expanded.
    // An escaped '~' carries M_PROTECT and stays, as does a name with no password entry.
    if (p.empty() || !is_unprotected(p[0], '~')) return p;
    size_t i = 1;
    std::string user;
    while (i < p.size() && !is_unprotected(p[i], '/')) user += plain(p[i++]);
    std::string home;
    if (!tilde_home(user, &home)) return p;
    Pattern out;
    for (char c : home) out.push_back(static_cast<unsigned char>(c));
    out.insert(out.end(), p.begin() + static_cast<long>(i), p.end());
    return out;
}

// Compiles a bracket group starting at p[*i] == '[' into out, moving *i to
// its ']'. False (the '[' is then ordinary) when no ']' closes it; *bad for
// a class name not in the table.
bool compile_group(const Pattern& p, size_t* i, Pattern* out, bool* bad) {
    // *i moves only on success. After a failure the caller drops what was put in out and reads on
    // behind the '['.
    size_t j = *i + 1;
    out->push_back(M_SET);
    if (j < p.size() && is_unprotected(p[j], '!')) {
        out->push_back(M_NOT);
        j++;
    }
    // Set after a '!', so "[!]a]" means any character but ']' and 'a'.
    size_t first = j;
    while (j < p.size()) {
        // A ']' right after the opening is a member.
        if (is_unprotected(p[j], ']') && j > first) {
            out->push_back(M_END);
            *i = j;
            return true;
        }
        // Without a closing ":]" this '[' is an ordinary member.
        if (is_unprotected(p[j], '[') && j + 1 < p.size() && is_unprotected(p[j + 1], ':')) {
            size_t close = j + 2;
            while (close + 1 < p.size() &&
                   !(is_unprotected(p[close], ':') && is_unprotected(p[close + 1], ']')))
                close++;
            if (close + 1 < p.size()) {
                std::string name;
                for (size_t n = j + 2; n < close; n++) name += plain(p[n]);
                int idx = 0;
                while (classes[idx].name != nullptr && name != classes[idx].name) idx++;
                if (classes[idx].name == nullptr) {
                    *bad = true;
                } else {
                    out->push_back(M_CLASS);
                    out->push_back(static_cast<Char>(idx));
                }
                j = close + 2;
                continue;
            }
        }
        // The escape mark has done its work once the ']' and '-' tests are past. Stored as a bare
        // byte, a member cannot be mistaken for a token.
        Char c = p[j] & 0xff;
        // A '-' just before the closing ']' is a member: "[a-]" takes 'a' and '-'.
        if (j + 2 < p.size() && is_unprotected(p[j + 1], '-') && !is_unprotected(p[j + 2], ']')) {
            out->push_back(M_RNG);
            out->push_back(c);
            out->push_back(p[j + 2] & 0xff);
            j += 3;
        } else {
            out->push_back(c);
            j++;
        }
    }
    return false;
}

// The token form of a pattern; -1 for an unknown class (GLOB_NOMATCH).
int compile(const Pattern& p, Pattern* out, bool nocheck, bool* magic) {
    for (size_t i = 0; i < p.size(); i++) {
        Char c = p[i];
        if (is_unprotected(c, '*')) {
            *magic = true;
            // Adjacent stars mean the same as one, and each extra one would cost match() a level
            // of depth: "a**b" is stored as "a*b".
            if (out->empty() || out->back() != M_ALL) out->push_back(M_ALL);
        } else if (is_unprotected(c, '?')) {
            *magic = true;
            out->push_back(M_ONE);
        } else if (is_unprotected(c, '[')) {
            bool bad = false;
            Pattern group;
            // On success i rests on the ']' and the loop steps past it. Otherwise only the '[' is
            // taken as text, so the star in "[a*" keeps its meaning.
            if (compile_group(p, &i, &group, &bad)) {
                // With GLOB_NOCHECK the unknown class is merely left out. "[[:foo:]]" then becomes
                // an empty group that takes no character, and glob0 can hand back the pattern
                // itself.
                if (bad && !nocheck) return -1;
                *magic = true;
                out->insert(out->end(), group.begin(), group.end());
            } else {
                out->push_back(c);
            }
        } else {
            out->push_back(c);
        }
    }
    return 0;
}

// Only entries from first on are moved. Earlier results of GLOB_APPEND and of previous brace
// alternatives stay in place, so "{b,a}*" lists the names in b before those in a. The order is by
// byte value.
void sort_new_paths(Glob* g, int first) {
    glob_t* pglob = g->pglob;
    int n = pglob->gl_offs + pglob->gl_pathc;
    // Insertion sort keeps each stat record beside its path.
    for (int i = first + 1; i < n; i++) {
        char* p = pglob->gl_pathv[i];
        struct stat* s = pglob->gl_statv != nullptr ? pglob->gl_statv[i] : nullptr;
        int j = i;
        while (j > first && strcmp(pglob->gl_pathv[j - 1], p) > 0) {
            pglob->gl_pathv[j] = pglob->gl_pathv[j - 1];
            if (pglob->gl_statv != nullptr) pglob->gl_statv[j] = pglob->gl_statv[j - 1];
            j--;
        }
        pglob->gl_pathv[j] = p;
        if (pglob->gl_statv != nullptr) pglob->gl_statv[j] = s;
    }
}

int glob0(Glob* g, const Pattern& pattern) {
    glob_t* pglob = g->pglob;
    // Comparing with this count later shows whether this pattern added anything, whatever the list
    // held before.
    int oldpathc = pglob->gl_pathc;
    Pattern p = (pglob->gl_flags & GLOB_TILDE) ? expand_tilde(pattern) : pattern;
    Pattern compiled;
    bool magic = false;
    if (compile(p, &compiled, (pglob->gl_flags & GLOB_NOCHECK) != 0, &magic) == -1) return GLOB_NOMATCH;
    if (magic) pglob->gl_flags |= GLOB_MAGCHAR;

    std::string path;
    int err = walk(g, path, compiled.data(), compiled.data() + compiled.size());
    if (err != 0) return err;

    if (pglob->gl_pathc == oldpathc) {
        if ((pglob->gl_flags & GLOB_NOCHECK) || ((pglob->gl_flags & GLOB_NOMAGIC) && !magic)) {
            // Built from the pattern as it was before tilde expansion, with escapes removed: "\*x"
            // is returned as "*x".
            std::string literal;
            for (Char c : pattern) literal += plain(c);
            return globextend(g, literal, nullptr);
        }
        return GLOB_NOMATCH;
    }
    if (!(pglob->gl_flags & GLOB_NOSORT)) sort_new_paths(g, pglob->gl_offs + oldpathc);
    return 0;
}

// The index of the '}' matching the '{' at open, or 0 when none.
size_t matching_brace(const Pattern& p, size_t open) {
    int depth = 0;
    for (size_t i = open + 1; i < p.size(); i++) {
        if (is_unprotected(p[i], '[')) {
            // Braces inside a bracket group are members, so in "{[}],a}" the last '}' is the
            // match. A '[' that is never closed is passed over as text.
            size_t j = i + 1;
            while (j < p.size() && !is_unprotected(p[j], ']')) j++;
            if (j < p.size()) i = j;
            continue;
        }
        if (is_unprotected(p[i], '{')) {
            depth++;
        } else if (is_unprotected(p[i], '}')) {
            if (depth == 0) return i;
            depth--;
        }
    }
    return 0;
}

int globexp1(Glob* g, const Pattern& p) {
    // "{}" on its own is kept as text instead of becoming one empty alternative.
    if (p.size() == 2 && is_unprotected(p[0], '{') && is_unprotected(p[1], '}')) return glob0(g, p);
    size_t open = 0;
    while (open < p.size() && !is_unprotected(p[open], '{')) open++;
    if (open == p.size()) return glob0(g, p);
    size_t close = matching_brace(p, open);
    // An unmatched first '{' leaves the whole pattern unexpanded, including complete pairs further
    // on.
    if (close == 0) return glob0(g, p);

    size_t start = open + 1;
    int depth = 0;
    // Each alternative is put between the text before and after the braces and expanded again,
    // which handles nested and later pairs. "a{b,{c,d}}e" gives "abe" and "a{c,d}e", and the
    // latter "ace" and "ade". Commas at a deeper level are left for that second round.
    for (size_t i = open + 1; i <= close; i++) {
        if (is_unprotected(p[i], '[')) {
            size_t j = i + 1;
            while (j < close && !is_unprotected(p[j], ']')) j++;
            if (j < close) i = j;
            continue;
        }
        if (is_unprotected(p[i], '{')) {
            depth++;
            continue;
        }
        if (is_unprotected(p[i], '}') && depth > 0 && i != close) {
            depth--;
            continue;
        }
        if ((is_unprotected(p[i], ',') && depth == 0) || i == close) {
            Pattern alt(p.begin(), p.begin() + static_cast<long>(open));
            alt.insert(alt.end(), p.begin() + static_cast<long>(start), p.begin() + static_cast<long>(i));
            alt.insert(alt.end(), p.begin() + static_cast<long>(close) + 1, p.end());
            int r = globexp1(g, alt);
            // An alternative without a match does not stop the others, and the final result is 0
            // even if none matched; gl_pathc shows how many paths there are.
            if (r != 0 && r != GLOB_NOMATCH) return r;
            start = i + 1;
        }
    }
    return 0;
}

}  // namespace

int glob(const char* pattern, int flags, int (*errfunc)(const char*, int), glob_t* pglob) {
    if (strlen(pattern) >= static_cast<size_t>(GLOB_PATH_MAX)) return GLOB_NOMATCH;
    // Old pointers are overwritten here, not freed, so a used structure needs globfree first. With
    // GLOB_APPEND the fields are read as they stand and must come from an earlier call; with
    // GLOB_DOOFFS the caller sets gl_offs beforehand.
    if (!(flags & GLOB_APPEND)) {
        pglob->gl_pathc = 0;
        pglob->gl_pathv = nullptr;
        pglob->gl_statv = nullptr;
        if (!(flags & GLOB_DOOFFS)) pglob->gl_offs = 0;
    }
    pglob->gl_flags = flags & ~GLOB_MAGCHAR;
    pglob->gl_errfunc = errfunc;
    pglob->gl_matchc = 0;
    if (pglob->gl_offs < 0 || pglob->gl_pathc < 0 || pglob->gl_offs >= INT32_MAX - 1 ||
        pglob->gl_pathc >= INT32_MAX - pglob->gl_offs - 1)
        return GLOB_NOSPACE;

    Pattern p;
    const char* s = pattern;
    while (*s != '\0' && p.size() < PATH_LIMIT) {
        auto c = static_cast<unsigned char>(*s++);
        // A backslash at the very end has nothing to protect and stays an ordinary character.
        if (!(flags & GLOB_NOESCAPE) && c == '\\' && *s != '\0') {
            p.push_back(static_cast<unsigned char>(*s++) | M_PROTECT);
        } else {
            p.push_back(c);
        }
    }

    // The limit counters start at zero here, also for a call that appends to earlier results.
    Glob g{pglob, {}};
    if (flags & GLOB_BRACE) return globexp1(&g, p);
    return glob0(&g, p);
}

// Both loops rely on gl_pathc and gl_offs being as glob() left them. The first gl_offs slots are
// the caller's and are not freed one by one. The pointers are nulled, so a second call does
// nothing.
void globfree(glob_t* pglob) {
    if (pglob->gl_pathv != nullptr) {
        for (int i = 0; i < pglob->gl_pathc; i++) xfree(pglob->gl_pathv[pglob->gl_offs + i]);
        xfree(pglob->gl_pathv);
        pglob->gl_pathv = nullptr;
    }
    if (pglob->gl_statv != nullptr) {
        for (int i = 0; i < pglob->gl_pathc; i++)
            if (pglob->gl_statv[pglob->gl_offs + i] != nullptr) xfree(pglob->gl_statv[pglob->gl_offs + i]);
        xfree(pglob->gl_statv);
        pglob->gl_statv = nullptr;
    }
}

}  // namespace velk
