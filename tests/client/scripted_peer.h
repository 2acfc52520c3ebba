// A scripted server for the client's protocol-2 steps. The client code runs
// in a forked child (its own session, so no terminal: prompts go to the
// askpass program) on one end of a socket pair with the process-wide packet
// layer; the test body plays the server on the other end with plain
// unencrypted framing, so it can send what no real server would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "protocol/compat.h"
#include "protocol/packet.h"
#include "support/bufaux.h"
#include "support/buffer.h"
#include "support/log.h"

namespace velk {

inline std::string buffer_string(const ByteBuffer* b) {
    return std::string(static_cast<const char*>(buffer_ptr(b)), buffer_len(b));
}

// A ByteBuffer that releases itself.
struct Body {
    ByteBuffer b;
    Body() {
        buffer_init(&b);
    }
    explicit Body(const std::string& bytes) {
        buffer_init(&b);
        buffer_append(&b, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
    ~Body() {
        buffer_free(&b);
    }
    Body& str(const std::string& s) {
        buffer_put_string(&b, s.data(), static_cast<uint32_t>(s.size()));
        return *this;
    }
    Body& u32(uint32_t v) {
        buffer_put_int(&b, v);
        return *this;
    }
    Body& u8(uint8_t v) {
        buffer_put_char(&b, v);
        return *this;
    }
    Body& raw(const std::string& s) {
        buffer_append(&b, s.data(), static_cast<uint32_t>(s.size()));
        return *this;
    }
    Body& mpint(const BIGNUM* n) {
        buffer_put_bignum2(&b, n);
        return *this;
    }
    std::string get_str() {
        uint32_t len = 0;
        char* s = static_cast<char*>(buffer_get_string(&b, &len));
        std::string r(s, len);
        free(s);
        return r;
    }
    uint32_t get_u32() {
        return buffer_get_int(&b);
    }
    unsigned get_u8() {
        return static_cast<unsigned>(buffer_get_char(&b));
    }
    uint32_t left() const {
        return buffer_len(&b);
    }
    std::string bytes() const {
        return buffer_string(&b);
    }
};

// The server side of the socket pair.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}

    // Next packet of the client (its body after the type byte); -1 at the end
    // of the stream or after 20 seconds without data.
    int read(std::string* body) {
        uint8_t len4[4];
        if (!read_exact(len4, 4)) return -1;
        uint32_t len =
            (uint32_t{len4[0]} << 24) | (uint32_t{len4[1]} << 16) | (uint32_t{len4[2]} << 8) | len4[3];
        if (len < 2 || len > 1024 * 1024) return -1;
        std::string packet(len, '\0');
        if (!read_exact(reinterpret_cast<uint8_t*>(&packet[0]), len)) return -1;
        uint8_t padlen = static_cast<uint8_t>(packet[0]);
        if (padlen + 2u > len) return -1;
        int type = static_cast<uint8_t>(packet[1]);
        if (body != nullptr) *body = packet.substr(2, len - padlen - 2);
        return type;
    }

    // Reads until a packet of that type; others are collected in skipped.
    int expect(int type, std::string* body) {
        for (;;) {
            int t = read(body);
            if (t == type || t == -1) return t;
            skipped.push_back(t);
        }
    }

    void send(int type, const std::string& body) {
        std::string payload(1, static_cast<char>(type));
        payload += body;
        size_t padlen = 8 - (payload.size() + 5) % 8;
        if (padlen < 4) padlen += 8;
        uint32_t len = static_cast<uint32_t>(payload.size() + padlen + 1);
        std::string packet;
        for (int shift = 24; shift >= 0; shift -= 8) packet += static_cast<char>((len >> shift) & 0xff);
        packet += static_cast<char>(padlen);
        packet += payload;
        packet.append(padlen, '\0');
        write_all(packet);
    }
    void send(int type, const Body& body) {
        send(type, body.bytes());
    }

    std::vector<int> skipped;

private:
    bool read_exact(uint8_t* p, size_t n) {
        while (n > 0) {
            struct pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 20000) <= 0) return false;
            ssize_t r = ::read(fd_, p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    void write_all(const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t w = ::write(fd_, s.data() + off, s.size() - off);
            if (w <= 0) return;  // the client is gone; its exit status tells why
            off += static_cast<size_t>(w);
        }
    }
    int fd_;
};

struct ClientOutcome {
    int status;       // exit status of the client child, -1 when it was killed
    std::string log;  // its log lines, one per line
    std::string err;  // what it wrote to standard error besides the log
};

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void write_log_line(LogLevel, const char* msg, void* ctx) {
    int fd = *static_cast<int*>(ctx);
    std::string line = std::string(msg) + "\n";
    if (::write(fd, line.data(), line.size()) < 0) _exit(99);
}

// Runs client() in a child on a fresh protocol-2 packet layer while server()
// plays the peer; env holds variables set in the child only.
inline ClientOutcome run_against_peer(const std::function<void()>& client,
                                      const std::function<void(Peer&)>& server,
                                      const std::vector<std::pair<std::string, std::string>>& env = {}) {
    char dir_template[] = "/tmp/velk-peer-XXXXXX";
    std::string dir = mkdtemp(dir_template);
    std::string log_path = dir + "/log", err_path = dir + "/err";
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
    fflush(nullptr);
    // A client that gives up early must not take the test with it.
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        setsid();
        int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err_fd, STDERR_FILENO);
        close(err_fd);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        close(null_fd);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        log_init("velk", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_USER, 1);
        set_log_handler(write_log_line, &log_fd);
        enable_compat20();
        packet_set_connection(sv[1], sv[1]);
        client();
        fflush(stderr);
        _exit(0);
    }
    close(sv[1]);
    {
        Peer peer(sv[0]);
        server(peer);
        // The client sees the end of the stream; whatever it still sends is dropped.
        shutdown(sv[0], SHUT_WR);
        while (peer.read(nullptr) != -1) continue;
    }
    close(sv[0]);
    int status = 0;
    for (int i = 0; i < 200; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        if (i == 199) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        usleep(50000);
    }
    ClientOutcome out{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(log_path), read_file(err_path)};
    unlink(log_path.c_str());
    unlink(err_path.c_str());
    rmdir(dir.c_str());
    return out;
}

}  // namespace velk
