#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "agent/agent.h"
#include "support/bufaux.h"
#include "support/misc.h"
#include "support/xmalloc.h"
#include "tools/authfd.h"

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

// One pass of the agent's loop that does not wait; the sets as prepared.
struct LoopPass {
    FdWord* readset = nullptr;
    FdWord* writeset = nullptr;
    size_t nalloc = 0;
    bool reads = false, writes = false;

    ~LoopPass() {
        if (readset != nullptr) xfree(readset);
        if (writeset != nullptr) xfree(writeset);
    }

    // Runs a pass; reads and writes tell whether fd was in the sets.
    void run(int fd) {
        int maxfd = 0;
        struct timeval* tvp = nullptr;
        prepare_select(&readset, &writeset, &maxfd, &nalloc, &tvp, 0);
        reads = fdset_isset(fd, readset) != 0;
        writes = fdset_isset(fd, writeset) != 0;
        struct timeval zero = {0, 0};
        if (fdset_select(maxfd, readset, writeset, &zero) > 0) service_agent_sockets(readset, writeset);
    }
};

// Appends what a non-blocking descriptor has to give.
void read_available(int fd, std::string* to) {
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) to->append(buf, static_cast<size_t>(n));
}

TEST(AgentOutputBound, HeldConnectionGetsEveryReplyInOrderOnceItReads) {
    idtab_init();
    int held[2], other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, held), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    add_agent_socket(AUTH_CONNECTION, held[0]);
    add_agent_socket(AUTH_CONNECTION, other[0]);
    AgentSocket* e = &sockets[0];
    // Requests of both versions by turns, all read already: the client
    // sends nothing more and only reads from now on.
    constexpr int kRequests = 100000;
    for (int i = 0; i < kRequests; i++) {
        buffer_put_int(&e->input, 1);
        buffer_put_char(&e->input, i % 2 == 0 ? AGENTC_REQUEST_IDENTITIES_V2 : AGENTC_REQUEST_IDENTITIES_V1);
    }
    // A listing of no keys: length, type, count.
    constexpr uint32_t kReply = 9;
    ASSERT_EQ(process_agent_input(e), 0);
    EXPECT_GE(buffer_len(&e->output), AGENT_MAX_OUTPUT);
    EXPECT_LT(buffer_len(&e->output), AGENT_MAX_OUTPUT + kReply);

    // Until the client reads, the connection is written but not read, and
    // the other one is served.
    LoopPass pass;
    pass.run(held[0]);
    pass.run(held[0]);
    EXPECT_FALSE(pass.reads);
    EXPECT_TRUE(pass.writes);
    const unsigned char request[] = {0, 0, 0, 1, AGENTC_REQUEST_IDENTITIES_V2};
    ASSERT_EQ(write(other[1], request, sizeof(request)), static_cast<ssize_t>(sizeof(request)));
    set_nonblock(other[1]);
    std::string answer;
    // Read and answered in one pass, written in the next.
    for (int passes = 0; answer.size() < kReply && passes < 10; passes++) {
        pass.run(held[0]);
        read_available(other[1], &answer);
    }
    ASSERT_EQ(answer.size(), kReply);
    EXPECT_EQ(answer[4], AGENT_IDENTITIES_ANSWER_V2);
    EXPECT_FALSE(pass.reads);

    set_nonblock(held[1]);
    int got = 0;
    std::string pending;
    for (int passes = 0; got < kRequests && passes < 100000; passes++) {
        pass.run(held[0]);
        ASSERT_EQ(e->type, AUTH_CONNECTION);
        ASSERT_LT(buffer_len(&e->output), AGENT_MAX_OUTPUT + kReply);
        read_available(held[1], &pending);
        size_t off = 0;
        for (; pending.size() - off >= kReply; off += kReply, got++) {
            int want = got % 2 == 0 ? AGENT_IDENTITIES_ANSWER_V2 : AGENT_IDENTITIES_ANSWER_V1;
            ASSERT_EQ(static_cast<unsigned char>(pending[off + 4]), want) << "reply " << got;
        }
        pending.erase(0, off);
    }
    EXPECT_EQ(got, kRequests);
    EXPECT_EQ(buffer_len(&e->input), 0u);
    EXPECT_EQ(buffer_len(&e->output), 0u);
    idtab_init();
    close(held[1]);
    close(other[1]);
}

}  // namespace
}  // namespace velk
