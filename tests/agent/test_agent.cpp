#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "agent/agent.h"

namespace velk {
namespace {

// A file below one of the library directories, found on this machine.
std::string some_library() {
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/os-release", "/usr/lib/locale"})
        if (access(p, F_OK) == 0) return p;
    return "";
}

TEST(AgentProvider, OnlyResolvedPathsBelowTheLibraryDirectoriesPass) {
    char resolved[PATH_MAX];
    std::string lib = some_library();
    ASSERT_FALSE(lib.empty());
    EXPECT_EQ(provider_path_allowed(lib.c_str(), resolved), 1);
    char want[PATH_MAX];
    ASSERT_NE(realpath(lib.c_str(), want), nullptr);
    EXPECT_STREQ(resolved, want);

    char tmpl[] = "/tmp/velk-provider-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string fake = dir + "/libfake.so";
    FILE* f = fopen(fake.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    std::string link = dir + "/usr-lib";
    ASSERT_EQ(symlink("/usr/lib", link.c_str()), 0);
    struct Case {
        std::string path;
        int allowed;
    };
    const Case cases[] = {
        {fake, 0},
        {"/usr/lib/../.." + fake, 0},                 // resolves outside
        {"/usr/libexec/../lib/" + lib.substr(9), 1},  // resolves inside
        {link + "/" + lib.substr(9), 1},              // a link to the directory
        {"/usr/libexec", 0},                          // a prefix but not below
        {"/usr/lib/no-such-provider.so", 0},
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(provider_path_allowed(c.path.c_str(), resolved), c.allowed) << c.path;
    unlink(link.c_str());
    unlink(fake.c_str());
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace velk
