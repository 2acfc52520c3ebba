// Fixtures for the authentication tests: a private account database (passwd,
// shadow and group files laid over /etc in a child process with its own
// mount namespace, so nothing on the machine changes), a captured log, a
// loopback TCP connection for the packet layer, and a plaintext packet peer
// that frames and reads protocol-2 packets itself.
#pragma once

#include <gtest/gtest.h>

#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "protocol/compat.h"
#include "protocol/packet.h"
#include "server/base/servconf.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk::authtest {

inline long today() {
    return static_cast<long>(time(nullptr) / 86400);
}

// One account: its passwd line and shadow line. Shadow numbers of -1 are
// written as empty fields.
struct Account {
    std::string name;
    std::string hash;  // the shadow password field
    uid_t uid;
    gid_t gid;
    std::string shell;
    long lstchg = -1;
    long max = -1;
    long warn = -1;
    long expire = -1;
};

struct Group {
    std::string name;
    gid_t gid;
    std::string members;  // comma-separated
};

inline std::string field(long v) {
    return v == -1 ? "" : std::to_string(v);
}

// A hash of password in the system's default method.
inline std::string make_hash(const char* password) {
    const char* setting = crypt_gensalt(nullptr, 0, nullptr, 0);
    if (setting == nullptr) return "";
    std::string s = setting;
    const char* h = crypt(password, s.c_str());
    return h != nullptr ? h : "";
}

// A temporary directory with the account files and test shells: "sh"
// (0755), "sh644" (0644), "sh010" (0010) and the directory "shdir". A shell
// written as "%D/name" names a file of that directory.
class AccountFiles {
public:
    AccountFiles(const std::vector<Account>& accounts, const std::vector<Group>& groups) {
        char tmpl[] = "/tmp/velk-authtest.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
        dir = tmpl;
        chmod(dir.c_str(), 0755);
        std::ofstream pw(dir + "/passwd"), sp(dir + "/shadow"), gr(dir + "/group");
        for (const auto& a : accounts) {
            std::string shell = a.shell;
            if (shell.rfind("%D", 0) == 0) shell = dir + shell.substr(2);
            pw << a.name << ":x:" << a.uid << ":" << a.gid << ":" << a.name << ":/home/" << a.name << ":"
               << shell << "\n";
            sp << a.name << ":" << a.hash << ":" << field(a.lstchg) << "::" << field(a.max) << ":"
               << field(a.warn) << "::" << field(a.expire) << ":\n";
        }
        for (const auto& g : groups) gr << g.name << ":x:" << g.gid << ":" << g.members << "\n";
        for (const char* name : {"sh", "sh644", "sh010"}) std::ofstream(dir + "/" + name) << "#!/bin/sh\n";
        chmod((dir + "/sh").c_str(), 0755);
        chmod((dir + "/sh644").c_str(), 0644);
        chmod((dir + "/sh010").c_str(), 0010);
        mkdir((dir + "/shdir").c_str(), 0755);
        mkdir((dir + "/ovl").c_str(), 0755);
    }
    ~AccountFiles() {
        for (const char* name : {"passwd", "shadow", "group", "sh", "sh644", "sh010"})
            unlink((dir + "/" + name).c_str());
        rmdir((dir + "/shdir").c_str());
        rmdir((dir + "/ovl").c_str());
        rmdir(dir.c_str());
    }
    std::string shell(const char* name) const {
        return dir + "/" + name;
    }
    // In a child: the files replace the system's account database. /etc gets
    // an overlay of its own (a bind mount on the files themselves would be
    // dropped as soon as anything on the machine replaces them).
    bool install() const {
        if (unshare(CLONE_NEWNS) != 0) return false;
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        std::string ovl = dir + "/ovl", upper = ovl + "/upper", work = ovl + "/work";
        if (mount("velk-authtest", ovl.c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
        if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0) return false;
        for (const char* name : {"passwd", "shadow", "group"}) {
            std::ifstream from(dir + "/" + name, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(from)), std::istreambuf_iterator<char>());
            std::ofstream to(upper + "/" + name, std::ios::binary);
            to.write(text.data(), static_cast<std::streamsize>(text.size()));
            if (!from || !to) return false;
        }
        chmod((upper + "/shadow").c_str(), 0640);
        std::string opts = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
        return mount("overlay", "/etc", "overlay", 0, opts.c_str()) == 0;
    }
    std::string dir;
};

// Runs body in a child that sees only files' accounts; the child's failed
// expectations are reported there and fail the test here.
inline void in_sandbox(const AccountFiles& files, const std::function<void()>& body) {
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        if (!files.install()) {
            fprintf(stderr, "cannot install the test account files: %s\n", strerror(errno));
            _exit(3);
        }
        body();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "sandbox child died with signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failures in the sandbox child (see above)";
}

#define VELK_REQUIRE_ROOT()                                                             \
    do {                                                                                \
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace"; \
    } while (0)

// Log lines as the handler receives them.
struct LogLine {
    LogLevel level;
    std::string text;
};

class LogCapture {
public:
    LogCapture() {
        log_init("authtest", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_AUTH, 1);
        set_log_handler(&LogCapture::handler, this);
    }
    ~LogCapture() {
        set_log_handler(nullptr, nullptr);
    }
    void clear() {
        lines.clear();
    }
    // The level of the first line equal to text, or -1.
    int level_of(const std::string& text) const {
        for (const auto& l : lines)
            if (l.text == text) return l.level;
        return -1;
    }
    bool has(const std::string& text) const {
        return level_of(text) != -1;
    }
    bool has_containing(const std::string& part) const {
        for (const auto& l : lines)
            if (l.text.find(part) != std::string::npos) return true;
        return false;
    }
    std::string dump() const {
        std::string s;
        for (const auto& l : lines) s += "  [" + std::to_string(l.level) + "] " + l.text + "\n";
        return s;
    }
    std::vector<LogLine> lines;

private:
    static void handler(LogLevel level, const char* msg, void* ctx) {
        auto* self = static_cast<LogCapture*>(ctx);
        self->lines.push_back({level, msg});
    }
};

// A TCP connection over 127.0.0.1: server end bound to the packet layer,
// client end returned.
struct Loopback {
    int server = -1;
    int client = -1;
    int client_port = 0;
};

inline Loopback loopback_connection() {
    Loopback lb;
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        throw std::runtime_error("listen");
    lb.client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(lb.client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
        throw std::runtime_error("connect");
    lb.server = accept(l, nullptr, nullptr);
    close(l);
    sockaddr_in peer = {};
    len = sizeof(peer);
    getsockname(lb.client, reinterpret_cast<sockaddr*>(&peer), &len);
    lb.client_port = ntohs(peer.sin_port);
    packet_set_connection(lb.server, lb.server);
    enable_compat20();
    return lb;
}

// The daemon's defaults, then what the test sets: no privilege separation,
// no PAM, peers named by address.
inline void reset_options() {
    free_server_options(&options);
    initialize_server_options(&options);
    fill_default_server_options(&options);
    use_privsep = 0;
    options.use_pam = 0;
    options.use_dns = 0;
}

inline void set_list(uint32_t* count, char** list, const std::vector<std::string>& values) {
    for (uint32_t i = 0; i < *count; i++) xfree(list[i]);
    *count = 0;
    for (const auto& v : values) list[(*count)++] = xstrdup(v.c_str());
}

// ---- A plaintext protocol-2 peer (before any key exchange) ----

using Bytes = std::vector<uint8_t>;

class Msg {
public:
    explicit Msg(uint8_t type) {
        b.push_back(type);
    }
    Msg& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Msg& u32(uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
        return *this;
    }
    Msg& str(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Bytes b;
};

// Frames payload: length, padding length, payload, at least 4 bytes of
// padding, a multiple of 8 in all.
inline Bytes frame(const Bytes& payload) {
    size_t pad = 8 - (5 + payload.size()) % 8;
    if (pad < 4) pad += 8;
    uint32_t len = static_cast<uint32_t>(1 + payload.size() + pad);
    Bytes out = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                 static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    out.push_back(static_cast<uint8_t>(pad));
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), pad, 0);
    return out;
}

inline bool send_all(int fd, const Bytes& data) {
    for (size_t off = 0; off < data.size();) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

inline void send_msgs(int fd, const std::vector<Msg>& msgs) {
    for (const auto& m : msgs) ASSERT_TRUE(send_all(fd, frame(m.b)));
}

// The payloads of a stream of plaintext packets.
inline std::vector<Bytes> split_payloads(const Bytes& all) {
    std::vector<Bytes> out;
    size_t off = 0;
    while (off + 5 <= all.size()) {
        uint32_t len = (uint32_t{all[off]} << 24) | (uint32_t{all[off + 1]} << 16) |
                       (uint32_t{all[off + 2]} << 8) | all[off + 3];
        uint8_t pad = all[off + 4];
        if (off + 4 + len > all.size() || len < 1u + pad) break;
        out.emplace_back(all.begin() + static_cast<long>(off) + 5,
                         all.begin() + static_cast<long>(off) + 4 + static_cast<long>(len) - pad);
        off += 4 + len;
    }
    return out;
}

// Every payload the other side wrote until it closed.
inline std::vector<Bytes> read_payloads(int fd) {
    Bytes all;
    uint8_t buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) all.insert(all.end(), buf, buf + n);
    return split_payloads(all);
}

// Reads fields of a received payload in order.
class Reader {
public:
    explicit Reader(const Bytes& b) : b_(b) {}
    uint8_t u8() {
        return off_ < b_.size() ? b_[off_++] : 0;
    }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v = (v << 8) | u8();
        return v;
    }
    std::string str() {
        uint32_t n = u32();
        if (off_ + n > b_.size()) n = static_cast<uint32_t>(b_.size() - off_);
        std::string s(b_.begin() + static_cast<long>(off_), b_.begin() + static_cast<long>(off_ + n));
        off_ += n;
        return s;
    }
    size_t left() const {
        return b_.size() - off_;
    }

private:
    const Bytes& b_;
    size_t off_ = 0;
};

}  // namespace velk::authtest
