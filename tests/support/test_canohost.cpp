/*
 * Checks how addresses, ports and host names are reported for sockets, using real loopback
 * connections and resolver functions replaced by ones that answer from tables. Listener opens a
 * port and returns both ends of a connection from a chosen source address. The functions that take
 * no socket argument ask two callbacks for the connection, and these return the test_connection
 * globals, which must be set first. Because answers are cached, in_child sets the globals in a
 * forked child, runs the calls there and brings values, log lines and the lookup count back
 * through a pipe.
 */
#include "support/canohost.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/log.h"
#include "support/xmalloc.h"
#include "tests/common/log_capture.h"

// ---- A scripted resolver ----
// Reverse and forward lookups of the addresses and names below are answered
// from these tables; everything else goes to the system resolver.

namespace {

struct FakePtr {
    const char* addr;
    const char* name;  // null: the reverse lookup fails
};

// Good.Example.TEST stands in fake_hosts only in lower case, and the tables are compared with
// strcmp, so its row is found only if the name is lowered before the forward lookup. The row with
// a null addr ends the search.
constexpr FakePtr fake_ptr[] = {
    {"127.0.0.2", "Good.Example.TEST"},  // confirmed by its forward lookup
    {"127.0.0.3", "10.9.8.7"},           // a PTR that holds an address
    {"127.0.0.4", "liar.example.test"},  // forward lookup names another address
    {"127.0.0.5", "gone.example.test"},  // forward lookup fails
    {"127.0.0.6", nullptr},              // no PTR at all
    {"127.0.0.7", "long-name-for-records.example.test"},
    {nullptr, nullptr},
};

struct FakeHost {
    const char* name;
    const char* addr;  // null: the lookup fails
};

constexpr FakeHost fake_hosts[] = {
    {"good.example.test", "127.0.0.2"},
    {"liar.example.test", "127.0.0.99"},
    {"gone.example.test", nullptr},
    {"long-name-for-records.example.test", "127.0.0.7"},
    {nullptr, nullptr},
};

// Counted before the tables are searched, so names passed on to the system resolver count too,
// while numeric conversions do not. A child resets it, as fork copies the parent's value.
int name_lookups = 0;  // lookups by name or of names: what "no name service asked" counts

template <typename F>
F next_symbol(const char* name) {
    // RTLD_NEXT skips this program's own definition and finds the one in the libraries behind it.
    // A lookup in the default order could return the replacement below, which would then call
    // itself.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using getnameinfo_fn = int (*)(const struct sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int);
using getaddrinfo_fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

}  // namespace

extern "C" int getnameinfo(const struct sockaddr* sa, socklen_t salen, char* host, socklen_t hostlen,
                           char* serv, socklen_t servlen, int flags) {
    static auto real = next_symbol<getnameinfo_fn>("getnameinfo");
    if (host == nullptr || !(flags & NI_NAMEREQD))
        return real(sa, salen, host, hostlen, serv, servlen, flags);
    name_lookups++;
    char ntop[NI_MAXHOST];
    int r = real(sa, salen, ntop, sizeof(ntop), nullptr, 0, NI_NUMERICHOST);
    if (r != 0) return r;
    for (const FakePtr* p = fake_ptr; p->addr != nullptr; p++) {
        if (strcmp(p->addr, ntop) != 0) continue;
        if (p->name == nullptr) return EAI_NONAME;
        snprintf(host, hostlen, "%s", p->name);
        return 0;
    }
    return real(sa, salen, host, hostlen, serv, servlen, flags);
}

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
    static auto real = next_symbol<getaddrinfo_fn>("getaddrinfo");
    if (node == nullptr || (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST)))
        return real(node, service, hints, res);
    name_lookups++;
    for (const FakeHost* h = fake_hosts; h->name != nullptr; h++) {
        if (strcmp(h->name, node) != 0) continue;
        if (h->addr == nullptr) return EAI_NONAME;
        // The copy keeps the caller's family and socket type, while AI_NUMERICHOST makes the real
        // function parse the table's address without asking a name service. The real function also
        // builds the result list, so freeaddrinfo can release it as usual.
        struct addrinfo numeric = hints != nullptr ? *hints : addrinfo{};
        numeric.ai_flags |= AI_NUMERICHOST;
        return real(h->addr, service, &numeric, res);
    }
    return real(node, service, hints, res);
}

namespace velk {

// The connection, as the tests set it; registered as the packet layer would.
int test_connection_in = -1;
int test_connection_on_socket = 0;

int fake_connection_in() {
    return test_connection_in;
}
int fake_connection_is_on_socket() {
    return test_connection_on_socket;
}

namespace {

// A listener on a loopback address, and connections to it from chosen sources.
class Listener {
public:
    // family AF_INET6 with a mapped address makes a dual-stack socket that
    // listens on 127.0.0.1 only.
    Listener(int family, const char* addr) {
        fd_ = socket(family, SOCK_STREAM, 0);
        EXPECT_GE(fd_, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        struct sockaddr_storage ss;
        socklen_t len = fill(family, addr, 0, &ss);
        if (family == AF_INET6) {
            int off = 0;
            // This must come before bind: Linux refuses a mapped address on a socket limited to
            // IPv6, and the system default for the option may be on.
            setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        }
        EXPECT_EQ(bind(fd_, reinterpret_cast<struct sockaddr*>(&ss), len), 0) << strerror(errno);
        EXPECT_EQ(listen(fd_, 8), 0);
        len = sizeof(ss);
        getsockname(fd_, reinterpret_cast<struct sockaddr*>(&ss), &len);
        port_ = ntohs(family == AF_INET ? reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port
                                        : reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port);
    }
    ~Listener() {
        close(fd_);
    }
    int port() const {
        return port_;
    }

    // Connects from source (IPv4 or IPv6 text) to target; returns {client, accepted}.
    std::pair<int, int> connect_from(int family, const char* source, const char* target,
                                     const std::vector<unsigned char>& ip_options = {}) {
        int c = socket(family, SOCK_STREAM, 0);
        EXPECT_GE(c, 0);
        struct sockaddr_storage ss;
        socklen_t len = fill(family, source, 0, &ss);
        EXPECT_EQ(bind(c, reinterpret_cast<struct sockaddr*>(&ss), len), 0)
            << source << ": " << strerror(errno);
        // Options have to be set before connect so that the handshake packets carry them; the
        // accepted socket takes its options from there.
        if (!ip_options.empty()) {
            EXPECT_EQ(setsockopt(c, IPPROTO_IP, IP_OPTIONS, ip_options.data(),
                                 static_cast<socklen_t>(ip_options.size())),
                      0)
                << strerror(errno);
        }
        len = fill(family, target, static_cast<uint16_t>(port_), &ss);
        EXPECT_EQ(connect(c, reinterpret_cast<struct sockaddr*>(&ss), len), 0) << strerror(errno);
        // The kernel completes the handshake through the listen queue, so connect returns before
        // accept is called and one thread can do both. With one connection pending at a time,
        // accept returns the partner of c. The caller closes both.
        int a = accept(fd_, nullptr, nullptr);
        EXPECT_GE(a, 0);
        return {c, a};
    }

private:
    static socklen_t fill(int family, const char* addr, uint16_t port, struct sockaddr_storage* ss) {
        memset(ss, 0, sizeof(*ss));
        if (family == AF_INET) {
            auto* s4 = reinterpret_cast<struct sockaddr_in*>(ss);
            s4->sin_family = AF_INET;
            s4->sin_port = htons(port);
            inet_pton(AF_INET, addr, &s4->sin_addr);
            return sizeof(*s4);
        }
        auto* s6 = reinterpret_cast<struct sockaddr_in6*>(ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        inet_pton(AF_INET6, addr, &s6->sin6_addr);
        return sizeof(*s6);
    }
    int fd_ = -1;
    int port_ = 0;
};

int local_port_of(int fd) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port);
}

// The connection-level functions cache for the life of the process, so each
// scenario runs in a child of its own and reports back what it saw.
struct ChildReport {
    std::vector<std::string> values;
    std::vector<Captured> logs;
    int name_lookups = 0;
    bool logged(LogLevel level, const std::string& text) const {
        for (const auto& c : logs)
            if (c.level == level && c.text == text) return true;
        return false;
    }
};

// Returns what body saw when run in a forked child with the given connection. Only its strings,
// the logs and the lookup count come back, so checks belong in the parent: a failed EXPECT inside
// body would not fail the test, as the child exits with 0. Each string must fit on one line.
ChildReport in_child(int conn_in, int on_socket, const std::function<std::vector<std::string>()>& body) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::vector<Captured> logs;
        log_init("test_canohost", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_USER, 1);
        set_log_handler(collect, &logs);
        test_connection_in = conn_in;
        test_connection_on_socket = on_socket;
        name_lookups = 0;
        std::vector<std::string> values = body();
        std::string out = std::to_string(name_lookups) + "\n";
        for (const auto& v : values) out += "V" + v + "\n";
        for (const auto& l : logs) out += "L" + std::to_string(l.level) + " " + l.text + "\n";
        (void)!write(p[1], out.data(), out.size());
        // _exit ends the child without the exit handlers and stream flushes inherited from the
        // test program, so output buffered before the fork is not printed twice.
        _exit(0);
    }
    // While the parent holds a write end of its own, read would never report the end of the data
    // and the loop below would hang.
    close(p[1]);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0) all.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    // Waiting comes after the reading, because a child whose output exceeds the pipe's capacity
    // blocks in write until someone reads. A child that dies early leaves the report empty, so
    // tests that index values assert its size first.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    ChildReport r;
    size_t pos = 0, nl;
    bool first = true;
    while ((nl = all.find('\n', pos)) != std::string::npos) {
        std::string line = all.substr(pos, nl - pos);
        pos = nl + 1;
        if (first) {
            r.name_lookups = std::stoi(line);
            first = false;
        } else if (line[0] == 'V') {
            r.values.push_back(line.substr(1));
        } else {
            size_t sp = line.find(' ');
            // For a line "L6 hello" sp is 2: the one character after L is the level and the text
            // starts at position 3. Later spaces stay in the text.
            r.logs.push_back({static_cast<LogLevel>(std::stoi(line.substr(1, sp - 1))), line.substr(sp + 1)});
        }
    }
    return r;
}

class CanohostTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_init("test_canohost", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_USER, 1);
        canohost_set_connection(fake_connection_in, fake_connection_is_on_socket);
    }
};

// For functions whose result the caller must free with xfree. The connection-level getters are not
// wrapped in it, since they hand out cached strings. A null becomes text, so a comparison fails
// and does not crash.
std::string take(char* p) {
    std::string s = p != nullptr ? p : "(null)";
    if (p != nullptr) xfree(p);
    return s;
}

// ---- socket-argument functions ----

TEST_F(CanohostTest, SocketAddressesAndPorts) {
    struct {
        int listen_family;
        const char* listen_addr;
        int client_family;
        const char* source;
        const char* target;
        const char* want_peer;
        const char* want_local;
    } cases[] = {
        {AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
        // A dual-stack listener reached over IPv4 names both ends without the mapped prefix.
        {AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.2", "127.0.0.1", "127.0.0.2", "127.0.0.1"},
        {AF_INET6, "::1", AF_INET6, "::1", "::1", "::1", "::1"},
    };
    for (const auto& c : cases) {
        Listener l(c.listen_family, c.listen_addr);
        auto [client, conn] = l.connect_from(c.client_family, c.source, c.target);
        EXPECT_EQ(take(get_peer_ipaddr(conn)), c.want_peer);
        EXPECT_EQ(take(get_local_ipaddr(conn)), c.want_local);
        EXPECT_EQ(get_peer_port(conn), local_port_of(client));
        EXPECT_EQ(get_sock_port(conn, 0), local_port_of(client));
        EXPECT_EQ(get_sock_port(conn, 1), l.port());
        close(client);
        close(conn);
    }
}

TEST_F(CanohostTest, SocketFunctionsOnOtherDescriptors) {
    std::vector<Captured> logs;
    set_log_handler(collect, &logs);
    int unconnected = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(unconnected, 0);
    EXPECT_EQ(take(get_peer_ipaddr(unconnected)), "UNKNOWN");
    // Failure has two values: -1 when the peer cannot be read, as here, and 0 when the local side
    // cannot, as for the pipe below. The log level differs in the same way, debug against error.
    EXPECT_EQ(get_sock_port(unconnected, 0), -1);
    EXPECT_EQ(logs.back().level, SYSLOG_LEVEL_DEBUG1);
    EXPECT_EQ(logs.back().text, std::string("getpeername failed: ") + strerror(ENOTCONN));

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    logs.clear();
    EXPECT_EQ(get_sock_port(p[0], 1), 0);
    EXPECT_EQ(logs.back().level, SYSLOG_LEVEL_ERROR);
    EXPECT_EQ(logs.back().text, std::string("getsockname failed: ") + strerror(ENOTSOCK));
    EXPECT_EQ(take(get_local_ipaddr(p[0])), "UNKNOWN");
    close(p[0]);
    close(p[1]);
    close(unconnected);
    // logs is local, so the handler must be taken off before it goes out of scope; a later message
    // would write through a dangling pointer.
    set_log_handler(nullptr, nullptr);
}

TEST_F(CanohostTest, LocalNames) {
    char myname[NI_MAXHOST];
    ASSERT_EQ(gethostname(myname, sizeof(myname)), 0);
    struct {
        const char* local;
        std::string want;
    } cases[] = {
        {"127.0.0.2", "Good.Example.TEST"},  // the reverse lookup's answer as it stands
        {"127.0.0.6", myname},               // no PTR: the system's host name
    };
    for (const auto& c : cases) {
        Listener l(AF_INET, c.local);
        auto [client, conn] = l.connect_from(AF_INET, "127.0.0.1", c.local);
        EXPECT_EQ(take(get_local_name(conn)), c.want) << c.local;
        close(client);
        close(conn);
    }
}

TEST_F(CanohostTest, MappedAddressesAreNormalised) {
    struct {
        const char* addr6;
        // Mapped means ten zero bytes, then ff ff, then the four IPv4 bytes. In the last row ffff
        // sits two bytes too early with 0 after it, so that address must stay as it is.
        bool mapped;
        const char* want4;
    } cases[] = {
        {"::ffff:192.0.2.7", true, "192.0.2.7"}, {"::ffff:0.0.0.0", true, "0.0.0.0"}, {"::1", false, nullptr},
        {"::192.0.2.7", false, nullptr},         // the old compatible form is not mapped
        {"64:ff9b::192.0.2.7", false, nullptr},  // nor is a translation prefix
        {"::ffff:0:192.0.2.7", false, nullptr},
    };
    for (const auto& c : cases) {
        struct sockaddr_storage ss;
        memset(&ss, 0x5a, sizeof(ss));
        auto* s6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
        memset(s6, 0, sizeof(*s6));
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(2222);
        ASSERT_EQ(inet_pton(AF_INET6, c.addr6, &s6->sin6_addr), 1) << c.addr6;
        socklen_t len = sizeof(*s6);
        struct sockaddr_storage before = ss;
        // len goes in as the size of the IPv6 structure and must come back as the IPv4 size, or a
        // later socket call would get a length that does not fit the family.
        ipv64_normalise_mapped(&ss, &len);
        if (!c.mapped) {
            EXPECT_EQ(memcmp(&ss, &before, sizeof(ss)), 0) << c.addr6;
            EXPECT_EQ(len, sizeof(struct sockaddr_in6));
            continue;
        }
        auto* s4 = reinterpret_cast<struct sockaddr_in*>(&ss);
        EXPECT_EQ(ss.ss_family, AF_INET);
        EXPECT_EQ(len, sizeof(struct sockaddr_in));
        EXPECT_EQ(ntohs(s4->sin_port), 2222);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &s4->sin_addr, text, sizeof(text));
        EXPECT_STREQ(text, c.want4);
        const unsigned char zero[8] = {};
        EXPECT_EQ(memcmp(s4->sin_zero, zero, sizeof(s4->sin_zero)), 0);
    }
}

// ---- the packet layer's connection ----

TEST_F(CanohostTest, PeerNamesFromLookups) {
    struct {
        int listen_family;
        const char* listen_addr;
        const char* source;
        std::string want_name;  // with lookups
        LogLevel log_level;
        std::string log;  // expected line, empty for none at INFO
    } cases[] = {
        {AF_INET, "127.0.0.1", "127.0.0.2", "good.example.test", SYSLOG_LEVEL_INFO, ""},
        {AF_INET6, "::ffff:127.0.0.1", "127.0.0.2", "good.example.test", SYSLOG_LEVEL_INFO, ""},
        {AF_INET, "127.0.0.1", "127.0.0.3", "127.0.0.3", SYSLOG_LEVEL_INFO,
         "Nasty PTR record \"10.9.8.7\" is set up for 127.0.0.3, ignoring"},
        {AF_INET, "127.0.0.1", "127.0.0.4", "127.0.0.4", SYSLOG_LEVEL_INFO,
         "Address 127.0.0.4 maps to liar.example.test, but this does not map back to the address - POSSIBLE "
         "BREAK-IN ATTEMPT!"},
        {AF_INET, "127.0.0.1", "127.0.0.5", "127.0.0.5", SYSLOG_LEVEL_INFO,
         "reverse mapping checking getaddrinfo for gone.example.test [127.0.0.5] failed - POSSIBLE BREAK-IN "
         "ATTEMPT!"},
        {AF_INET, "127.0.0.1", "127.0.0.6", "127.0.0.6", SYSLOG_LEVEL_INFO, ""},
    };
    for (const auto& c : cases) {
        Listener l(c.listen_family, c.listen_addr);
        auto [client, conn] = l.connect_from(AF_INET, c.source, "127.0.0.1");
        ChildReport r = in_child(conn, 1, [] {
            return std::vector<std::string>{get_canonical_hostname(1), get_canonical_hostname(0),
                                            get_remote_ipaddr(), get_canonical_hostname(1)};
        });
        ASSERT_EQ(r.values.size(), 4u);
        EXPECT_EQ(r.values[0], c.want_name) << c.source;
        EXPECT_EQ(r.values[1], c.source);
        EXPECT_EQ(r.values[2], c.source);
        EXPECT_EQ(r.values[3], c.want_name);
        EXPECT_TRUE(
            r.logged(SYSLOG_LEVEL_DEBUG3, std::string("Trying to reverse map address ") + c.source + "."));
        size_t infos = 0;
        for (const auto& log : r.logs) infos += log.level == SYSLOG_LEVEL_INFO;
        if (c.log.empty()) {
            EXPECT_EQ(infos, 0u) << c.source;
        } else {
            EXPECT_TRUE(r.logged(c.log_level, c.log)) << c.source;
            EXPECT_EQ(infos, 1u) << "looked up once, then cached";
        }
        close(client);
        close(conn);
    }
}

TEST_F(CanohostTest, NoNameServiceWithoutLookups) {
    Listener l(AF_INET6, "::ffff:127.0.0.1");
    auto [client, conn] = l.connect_from(AF_INET, "127.0.0.2", "127.0.0.1");
    ChildReport r = in_child(conn, 1, [] {
        return std::vector<std::string>{get_canonical_hostname(0), get_remote_ipaddr(),
                                        get_remote_name_or_ip(0, 1), get_remote_name_or_ip(0, 0)};
    });
    EXPECT_EQ(r.values, (std::vector<std::string>{"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2"}));
    EXPECT_EQ(r.name_lookups, 0);
    EXPECT_TRUE(r.logged(SYSLOG_LEVEL_DEBUG3, "Normalising mapped IPv4 in IPv6 address"));
    close(client);
    close(conn);
}

TEST_F(CanohostTest, NamesForLoginRecords) {
    // The confirmed name of 127.0.0.7 has 34 characters.
    struct {
        // The limit counts characters without the ending zero: 33 is one short and gives the
        // address, 34 fits exactly. A name that is too long is replaced by the address, not cut.
        unsigned int maxlen;
        int use_dns;
        const char* want;
    } cases[] = {
        {0, 1, "127.0.0.7"},
        {16, 1, "127.0.0.7"},
        {33, 1, "127.0.0.7"},
        {34, 1, "long-name-for-records.example.test"},
        {256, 1, "long-name-for-records.example.test"},
        {256, 0, "127.0.0.7"},
    };
    Listener l(AF_INET, "127.0.0.1");
    for (const auto& c : cases) {
        auto [client, conn] = l.connect_from(AF_INET, "127.0.0.7", "127.0.0.1");
        ChildReport r = in_child(
            conn, 1, [&] { return std::vector<std::string>{get_remote_name_or_ip(c.maxlen, c.use_dns)}; });
        ASSERT_EQ(r.values.size(), 1u);
        EXPECT_EQ(r.values[0], c.want) << c.maxlen << " " << c.use_dns;
        if (c.maxlen == 0) {
            EXPECT_EQ(r.name_lookups, 0) << "a length of 0 never looks the name up";
        }
        close(client);
        close(conn);
    }
}

TEST_F(CanohostTest, ConnectionPortsAndCaching) {
    Listener l(AF_INET, "127.0.0.1");
    auto [client, conn] = l.connect_from(AF_INET, "127.0.0.2", "127.0.0.1");
    auto [client2, conn2] = l.connect_from(AF_INET, "127.0.0.3", "127.0.0.1");
    // A structured binding cannot be captured by name before C++20, so the lambda makes its own
    // copy. The child inherits both connections across fork, which lets the body switch between
    // them.
    ChildReport r = in_child(conn, 1, [conn2 = conn2] {
        std::vector<std::string> v{std::to_string(get_remote_port()), std::to_string(get_local_port()),
                                   get_remote_ipaddr(), get_canonical_hostname(0)};
        // Point the connection elsewhere: the cached answers stay, the local port is read anew.
        test_connection_in = conn2;
        v.push_back(std::to_string(get_remote_port()));
        v.push_back(get_remote_ipaddr());
        v.push_back(get_canonical_hostname(0));
        v.push_back(get_canonical_hostname(1));  // the other flag has its own cache
        // Emptied caches are filled from the new connection.
        clear_cached_addr();
        v.push_back(std::to_string(get_remote_port()));
        v.push_back(get_remote_ipaddr());
        v.push_back(get_canonical_hostname(0));
        v.push_back(get_canonical_hostname(1));
        v.push_back(get_remote_name_or_ip(0, 0));
        return v;
    });
    ASSERT_EQ(r.values.size(), 13u);
    EXPECT_EQ(r.values[0], std::to_string(local_port_of(client)));
    EXPECT_EQ(r.values[1], std::to_string(l.port()));
    EXPECT_EQ(r.values[2], "127.0.0.2");
    EXPECT_EQ(r.values[3], "127.0.0.2");
    EXPECT_EQ(r.values[4], std::to_string(local_port_of(client)));
    EXPECT_EQ(r.values[5], "127.0.0.2");
    EXPECT_EQ(r.values[6], "127.0.0.2");
    EXPECT_EQ(r.values[7], "127.0.0.3");
    EXPECT_EQ(r.values[8], std::to_string(local_port_of(client2)));
    for (size_t i = 9; i < 13; i++) EXPECT_EQ(r.values[i], "127.0.0.3") << i;
    for (int fd : {client, conn, client2, conn2}) close(fd);
}

TEST_F(CanohostTest, ConnectionNotOnASocket) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // p[0] is an open descriptor, but the callback's 0 says that it is no socket, and that decides
    // the answers. A port that cannot be known is reported as 65535, and allowing names changes
    // nothing.
    ChildReport r = in_child(p[0], 0, [] {
        return std::vector<std::string>{get_canonical_hostname(1),
                                        get_canonical_hostname(0),
                                        get_remote_ipaddr(),
                                        std::to_string(get_remote_port()),
                                        std::to_string(get_local_port()),
                                        get_remote_name_or_ip(256, 1)};
    });
    EXPECT_EQ(r.values,
              (std::vector<std::string>{"UNKNOWN", "UNKNOWN", "UNKNOWN", "65535", "65535", "UNKNOWN"}));
    // Before any connection is bound, the same answers.
    ChildReport unbound = in_child(-1, 0, [] {
        canohost_set_connection(nullptr, nullptr);
        return std::vector<std::string>{get_canonical_hostname(1), get_remote_ipaddr(),
                                        std::to_string(get_remote_port()), std::to_string(get_local_port())};
    });
    EXPECT_EQ(unbound.values, (std::vector<std::string>{"UNKNOWN", "UNKNOWN", "65535", "65535"}));
    close(p[0]);
    close(p[1]);
}

class CanohostDeathTest : public CanohostTest {};

TEST_F(CanohostDeathTest, UnreadablePeerEndsTheProcess) {
    int unconnected = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(unconnected, 0);
    // EXPECT_EXIT runs the call in a child that works with these values. The flag says the
    // descriptor is a socket, so the failing getpeername ends the process and does not give
    // UNKNOWN.
    test_connection_in = unconnected;
    test_connection_on_socket = 1;
    EXPECT_EXIT(get_canonical_hostname(0), ::testing::ExitedWithCode(255), "getpeername failed: ");
    // The globals outlive the test, so the flag is put back before the descriptor is closed and
    // its number can be reused.
    test_connection_on_socket = 0;
    close(unconnected);
}

// Record route with room for two addresses; Linux keeps it on the accepted socket.
const std::vector<unsigned char> record_route = {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST_F(CanohostDeathTest, IpOptionsAreRefused) {
    struct {
        int listen_family;
        const char* listen_addr;
    } cases[] = {
        {AF_INET, "127.0.0.1"},
        {AF_INET6, "::ffff:127.0.0.1"},  // IPv4 through a dual-stack listener is checked too
    };
    for (const auto& c : cases) {
        Listener l(c.listen_family, c.listen_addr);
        auto [client, conn] = l.connect_from(AF_INET, "127.0.0.1", "127.0.0.1", record_route);
        test_connection_in = conn;
        test_connection_on_socket = 1;
        // Both flags are tried because the refusal must not depend on a name being wanted. The
        // pattern fixes only the first two option bytes, 7 and 11 printed in hex as 07 0b, since
        // the kernel may write into the rest.
        for (int use_dns : {0, 1})
            EXPECT_EXIT(get_canonical_hostname(use_dns), ::testing::ExitedWithCode(255),
                        "Connection from 127\\.0\\.0\\.1 with IP options: 07 0b( [0-9a-f]{2})+")
                << c.listen_addr;
        test_connection_on_socket = 0;
        close(client);
        close(conn);
    }
}

// The counterpart to the refusal: the same addresses without options must give an answer, and
// in_child also checks that the child exits with 0.
TEST_F(CanohostTest, ConnectionsWithoutIpOptionsPass) {
    Listener l(AF_INET, "127.0.0.1");
    auto [client, conn] = l.connect_from(AF_INET, "127.0.0.1", "127.0.0.1");
    ChildReport r = in_child(conn, 1, [] { return std::vector<std::string>{get_canonical_hostname(0)}; });
    EXPECT_EQ(r.values, std::vector<std::string>{"127.0.0.1"});
    close(client);
    close(conn);
}

}  // namespace
}  // namespace velk
