/*
 * Checks how the listener drops connections early and how it opens its sockets. The fixture sends
 * log messages into a vector and resets the options and the global socket count around each test,
 * because the code under test works on those globals. The drop test compares each answer with the
 * numbers logged for it. The socket tests fill the address list, open the sockets and look at the
 * resulting globals; calls that end the process run in death-test children.
 */
#include "server/listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/base/servconf.h"
#include "support/log.h"

namespace velk {
namespace {

// The level is dropped here; the checks compare message texts only.
void collect(LogLevel, const char* msg, void* ctx) {
    static_cast<std::vector<std::string>*>(ctx)->emplace_back(msg);
}

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_init("test", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_AUTH, 1);
        set_log_handler(collect, &logs);
        initialize_server_options(&options);
        num_listen_socks = 0;
    }
    // The handler goes first, so closing the sockets logs nothing into the vector. The sockets are
    // closed only if some were opened, and before the count is cleared.
    void TearDown() override {
        set_log_handler(nullptr, nullptr);
        if (num_listen_socks > 0) close_listening_sockets();
        num_listen_socks = 0;
        free_server_options(&options);
    }
    void max_startups(int begin, int rate, int full) {
        options.max_startups_begin = begin;
        options.max_startups_rate = rate;
        options.max_startups = full;
    }
    // The whole message must be equal; a line that merely contains the text does not count.
    bool logged(const std::string& text) const {
        for (const auto& l : logs)
            if (l == text) return true;
        return false;
    }
    std::vector<std::string> logs;
};

TEST_F(ListenerTest, EarlyDropRisesFromRateAtBeginToAllAtFull) {
    // Between begin and full the probability climbs in a straight line from rate to 100. For
    // 10:30:100 with 55 startups it is 30 + 70 * 45 / 90 = 65, and with 99 it is 30 + 70 * 89 / 90
    // = 99 after integer division. A rate of 100, or begin equal to full, leaves no random range.
    struct Case {
        int begin, rate, full;
        int startups;
        int always;  // -1: random, else every call's answer
        int p;       // logged probability for the random cases
    } cases[] = {
        {10, 30, 100, 0, 0, 0},    {10, 30, 100, 9, 0, 0},    {10, 30, 100, 10, -1, 30},
        {10, 30, 100, 55, -1, 65}, {10, 30, 100, 99, -1, 99}, {10, 30, 100, 100, 1, 0},
        {10, 30, 100, 150, 1, 0},  {3, 100, 10, 3, 1, 0},     {3, 100, 10, 9, 1, 0},
        {3, 30, 3, 2, 0, 0},       {3, 30, 3, 3, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.begin) + ":" + std::to_string(c.rate) + ":" + std::to_string(c.full) +
                     " with " + std::to_string(c.startups));
        max_startups(c.begin, c.rate, c.full);
        // The random cases are repeated so that draws on both sides of p are likely to occur.
        for (int i = 0; i < 50; i++) {
            logs.clear();
            int drop = drop_connection(c.startups);
            if (c.always != -1) {
                ASSERT_EQ(drop, c.always);
                // A certain answer is given without a log line; only a random draw reports its p
                // and r.
                ASSERT_TRUE(logs.empty());
                continue;
            }
            ASSERT_EQ(logs.size(), 1u);
            int p = -1, r = -1;
            ASSERT_EQ(sscanf(logs[0].c_str(), "drop_connection: p %d, r %d", &p, &r), 2) << logs[0];
            EXPECT_EQ(p, c.p);
            EXPECT_TRUE(r >= 0 && r < 100) << r;
            EXPECT_EQ(drop, r < p ? 1 : 0);
        }
    }
}

// Asks the kernel for the port actually bound, which differs from the configured one when that was
// 0.
int listening_port(int fd) {
    struct sockaddr_in sin;
    socklen_t len = sizeof(sin);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr*>(&sin), &len), 0);
    return ntohs(sin.sin_port);
}

TEST_F(ListenerTest, AnAddressThatCannotBeBoundIsSkipped) {
    // Someone else holds the first address.
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)), 0);
    // The socket must be listening and not just bound, because on Linux address reuse could
    // otherwise let a second bind succeed.
    ASSERT_EQ(listen(busy, 1), 0);
    int port = listening_port(busy);

    options.ports[options.num_ports++] = 0;  // the configured port: any free one
    add_listen_address(&options, "127.0.0.1", 0);
    add_listen_address(&options, "127.0.0.1", port);
    open_listening_sockets();
    close(busy);

    ASSERT_EQ(num_listen_socks, 1);
    // The address list is used up by opening the sockets, so the pointer must be null afterwards.
    EXPECT_EQ(options.listen_addrs, nullptr);
    std::string p = std::to_string(port);
    EXPECT_TRUE(logged("Bind to port " + p + " on 127.0.0.1 failed: Address already in use."));
    EXPECT_NE(listening_port(listen_socks[0]), port);
    // The log line shows the configured port 0, not the port the kernel picked.
    EXPECT_TRUE(logged("Server listening on 127.0.0.1 port 0.")) << testing::PrintToString(logs);
}

TEST_F(ListenerTest, ListenSocketLimits) {
    // Without the handler the fatal message goes to stderr, where EXPECT_EXIT looks for it.
    set_log_handler(nullptr, nullptr);
    options.ports[options.num_ports++] = 0;
    for (int i = 0; i < MAX_LISTEN_SOCKS + 1; i++) add_listen_address(&options, "127.0.0.1", 0);
    EXPECT_EXIT(open_listening_sockets(), testing::ExitedWithCode(255),
                "Too many listen sockets. Enlarge MAX_LISTEN_SOCKS");

    // The first call ran in a child, so this process still holds the long address list. It is
    // replaced by fresh options without any address.
    free_server_options(&options);
    initialize_server_options(&options);
    EXPECT_EXIT(open_listening_sockets(), testing::ExitedWithCode(255), "Cannot bind any address.");
}

}  // namespace
}  // namespace velk
