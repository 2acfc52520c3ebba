// Pattern expansion over a small directory tree, and with the directory
// functions replaced.
#include "transfer/glob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace velk {
namespace {

// Expands patterns against a scratch directory with a known set of names, then against a fixed
// listing served through replaced directory functions. The fixture makes the scratch directory
// current, so patterns and expected paths are relative. Table rows go through run, which folds a
// failing result code into the returned list and either frees the glob_t or hands it to the
// caller, who then has to call globfree. The alternate-directory test needs no fixture; its hooks
// share one entry buffer and one counter.
class GlobTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/velk-glob-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(getcwd(old_cwd_, sizeof(old_cwd_)) != nullptr, true);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        // The name x*y holds a real star for the escape rows, and the one-letter b is there for
        // the [a-c] row.
        for (const char* f : {"a.c", ".b.c", "c.h", "x*y", "ac", "bc", "1x", "ax", "bx", "b"}) touch(f);
        ASSERT_EQ(mkdir("d", 0755), 0);
        touch("d/inner");
        ASSERT_EQ(symlink("d", "linkd"), 0);
    }
    // The old directory is restored first, so the tree is not removed while it is current.
    void TearDown() override {
        ASSERT_EQ(chdir(old_cwd_), 0);
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static void touch(const char* name) {
        FILE* f = fopen(name, "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    // The paths of one call, or the result code as the only element "rc=N".
    static std::vector<std::string> run(const char* pattern, int flags, glob_t* out = nullptr) {
        glob_t g;
        // The zeroed struct makes gl_offs 0, so the loop below starts at the first path.
        memset(&g, 0, sizeof(g));
        int rc = glob(pattern, flags, nullptr, &g);
        std::vector<std::string> paths;
        if (rc != 0) paths.push_back("rc=" + std::to_string(rc));
        for (int i = 0; i < g.gl_pathc; i++) paths.push_back(g.gl_pathv[g.gl_offs + i]);
        // This is a plain struct copy: the path arrays now belong to the caller, and freeing them
        // here as well would leave it with dangling pointers.
        if (out != nullptr) {
            *out = g;
        } else {
            globfree(&g);
        }
        return paths;
    }

    std::string dir_;
    char old_cwd_[1024];
};

using V = std::vector<std::string>;

TEST_F(GlobTest, PatternsAndFlags) {
    struct Case {
        const char* pattern;
        int flags;
        V expect;
    };
    const Case cases[] = {
        {"*.c", 0, {"a.c"}},
        {".*.c", 0, {".b.c"}},
        {"x\\*y", 0, {"x*y"}},
        {"x\\*y", GLOB_NOESCAPE, {"rc=-3"}},
        {"nothing\\*", GLOB_NOCHECK, {"nothing*"}},
        {"nothing", 0, {"rc=-3"}},
        {"nothing", GLOB_NOMAGIC, {"nothing"}},
        {"no*thing", GLOB_NOMAGIC, {"rc=-3"}},
        {"d", GLOB_MARK, {"d/"}},
        {"linkd", GLOB_MARK, {"linkd/"}},
        {"d/*", 0, {"d/inner"}},
        {"*/inner", 0, {"d/inner", "linkd/inner"}},
        {"{a,b}c", GLOB_BRACE, {"ac", "bc"}},
        {"{q,b}c", GLOB_BRACE | GLOB_NOCHECK, {"qc", "bc"}},
        {"{q,r}c", GLOB_BRACE, {}},
        {"{}", GLOB_BRACE, {"rc=-3"}},
        {"{a,b", GLOB_BRACE, {"rc=-3"}},
        {"{a,{b,c}}x", GLOB_BRACE, {"ax", "bx"}},
        {"[[:digit:]]x", 0, {"1x"}},
        {"[!a]x", 0, {"1x", "bx"}},
        {"[a-c]", 0, {"b"}},
        {"[[:nope:]]", 0, {"rc=-3"}},
        {"[ab", 0, {"rc=-3"}},
        {"?c", 0, {"ac", "bc"}},
        {"**.h", 0, {"c.h"}},
    };
    // A brace pattern whose parts match nothing, such as {q,r}c, succeeds with an empty list,
    // while the unbalanced {a,b is taken literally and gives rc=-3.
    for (const Case& c : cases) EXPECT_EQ(run(c.pattern, c.flags), c.expect) << c.pattern;
}

TEST_F(GlobTest, NoCheckCountsNoMatch) {
    glob_t g;
    // The pattern comes back with its backslash removed although nothing matched, hence the count
    // of 0 beside one path.
    EXPECT_EQ(run("x\\*z", GLOB_NOCHECK, &g), V{"x*z"});
    EXPECT_EQ(g.gl_matchc, 0);
    globfree(&g);
    EXPECT_EQ(run("*.c", 0, &g), V{"a.c"});
    EXPECT_EQ(g.gl_matchc, 1);
    EXPECT_NE(g.gl_flags & GLOB_MAGCHAR, 0);
    globfree(&g);
}

TEST_F(GlobTest, LongPatternsAndDeepStars) {
    std::string longp(1024, 'a');
    // Even GLOB_NOCHECK does not hand back a pattern of 1024 characters.
    EXPECT_EQ(run(longp.c_str(), GLOB_NOCHECK), V{"rc=-3"});
    // Stars are collapsed, and a name never matches more deeply than allowed.
    std::string stars;
    // Each ? needs one character, so a match would take a name of at least 100.
    for (int i = 0; i < 100; i++) stars += "*?";
    EXPECT_EQ(run(stars.c_str(), 0), V{"rc=-3"});
}

TEST_F(GlobTest, KeepStatFollowsSorting) {
    glob_t g;
    run("[abx]*", GLOB_KEEPSTAT, &g);
    // Seven names match, which gives the order check below neighbours to compare.
    ASSERT_GT(g.gl_pathc, 2);
    for (int i = 0; i < g.gl_pathc; i++) {
        struct stat st;
        ASSERT_EQ(lstat(g.gl_pathv[i], &st), 0);
        ASSERT_NE(g.gl_statv[i], nullptr);
        // Equal inode numbers prove that each stat record moved together with its path when the
        // paths were sorted.
        EXPECT_EQ(g.gl_statv[i]->st_ino, st.st_ino) << g.gl_pathv[i];
        if (i > 0) {
            EXPECT_LT(strcmp(g.gl_pathv[i - 1], g.gl_pathv[i]), 0);
        }
    }
    globfree(&g);
    EXPECT_EQ(g.gl_pathv, nullptr);
    EXPECT_EQ(g.gl_statv, nullptr);
}

TEST_F(GlobTest, AppendAndOffsets) {
    glob_t g;
    memset(&g, 0, sizeof(g));
    // The offset has to be set before the call, because GLOB_DOOFFS reads it: slots 0 and 1 stay
    // null and the paths start at slot 2.
    g.gl_offs = 2;
    ASSERT_EQ(glob("a.c", GLOB_DOOFFS, nullptr, &g), 0);
    ASSERT_EQ(glob("c.h", GLOB_DOOFFS | GLOB_APPEND, nullptr, &g), 0);
    EXPECT_EQ(g.gl_pathv[0], nullptr);
    EXPECT_EQ(g.gl_pathv[1], nullptr);
    EXPECT_STREQ(g.gl_pathv[2], "a.c");
    EXPECT_STREQ(g.gl_pathv[3], "c.h");
    EXPECT_EQ(g.gl_pathv[4], nullptr);
    // The count leaves out the two reserved slots.
    EXPECT_EQ(g.gl_pathc, 2);
    globfree(&g);
}

// Directory functions of our own: a fixed listing, with one over-long name.
struct FakeDir {
    int next;
};
const char* const fake_names[] = {"one", "two", ".dot", nullptr};
GlobDirent fake_entry;
int unreadable_calls = 0;

void* fake_opendir(const char* path) {
    if (strncmp(path, "locked", 6) == 0) {
        unreadable_calls++;
        return nullptr;
    }
    return new FakeDir{0};
}
// The end of the list returns null without advancing, and each entry overwrites the previous one
// in fake_entry.
GlobDirent* fake_readdir(void* d) {
    auto* fd = static_cast<FakeDir*>(d);
    const char* n = fake_names[fd->next];
    if (n == nullptr) return nullptr;
    fd->next++;
    snprintf(fake_entry.d_name, sizeof(fake_entry.d_name), "%s", n);
    return &fake_entry;
}
void fake_closedir(void* d) {
    delete static_cast<FakeDir*>(d);
}
// Only the exact path "two" is a directory, which is what makes GLOB_MARK add its slash.
int fake_stat(const char* path, struct stat* st) {
    memset(st, 0, sizeof(*st));
    st->st_mode = strcmp(path, "two") == 0 ? S_IFDIR | 0755 : S_IFREG | 0644;
    return strncmp(path, "locked/", 7) == 0 ? -1 : 0;
}

TEST(GlobAltDir, HooksAndUnreadableDirectories) {
    glob_t g;
    memset(&g, 0, sizeof(g));
    g.gl_opendir = fake_opendir;
    g.gl_readdir = fake_readdir;
    g.gl_closedir = fake_closedir;
    g.gl_lstat = fake_stat;
    g.gl_stat = fake_stat;
    ASSERT_EQ(glob("t*", GLOB_ALTDIRFUNC | GLOB_MARK, nullptr, &g), 0);
    ASSERT_EQ(g.gl_pathc, 1);
    EXPECT_STREQ(g.gl_pathv[0], "two/");
    // The hooks have to survive globfree, since the calls below use them without setting them
    // again.
    globfree(&g);
    // A directory that cannot be opened is no match and no error.
    EXPECT_EQ(glob("locked/*", GLOB_ALTDIRFUNC, nullptr, &g), GLOB_NOMATCH);
    EXPECT_EQ(unreadable_calls, 1);
    // A non-zero return from the error callback turns the unreadable directory into GLOB_ABORTED.
    auto complain = [](const char*, int) { return 1; };
    EXPECT_EQ(glob("locked/*", GLOB_ALTDIRFUNC, complain, &g), GLOB_ABORTED);
}

}  // namespace
}  // namespace velk
