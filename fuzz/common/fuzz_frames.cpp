/*
 * Turns fuzzer input into traffic for the packet code. Messages are cut off the input one by one,
 * and a framing function appends each to a buffer. That buffer can then be served through a memory
 * file, while code that needs a real peer address gets a loopback TCP pair. A descriptor count
 * kept across runs finds leaks.
 */
#include "fuzz/common/fuzz_frames.h"

#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/crc32.h"
#include "support/bufaux.h"

namespace velk {

bool fuzz_next_message(const uint8_t** data, size_t* size, FuzzMessage* msg) {
    if (*size < 2) return false;
    size_t len = (static_cast<size_t>((*data)[0]) << 8) | (*data)[1];
    *data += 2;
    *size -= 2;
    // A length of 500 with 20 bytes left gives a 20-byte message, and the next call returns false.
    if (len > *size) len = *size;
    msg->payload = *data;
    msg->len = len;
    *data += len;
    *size -= len;
    return true;
}

void fuzz_frame_plain(ByteBuffer* out, const FuzzMessage& msg) {
    // The 5 bytes are the length field and the padding count. A 10-byte payload makes 15, so pad
    // is 1, below the minimum of 4, and becomes 9: 24 bytes in all, with 20 in the length field.
    uint32_t pad = 8 - static_cast<uint32_t>((5 + msg.len) % 8);
    if (pad < 4) pad += 8;
    buffer_put_int(out, static_cast<uint32_t>(1 + msg.len + pad));
    buffer_put_char(out, static_cast<int>(pad));
    buffer_append(out, msg.payload, static_cast<uint32_t>(msg.len));
    memset(buffer_append_space(out, pad), 0, pad);
}

void fuzz_frame_velk1(ByteBuffer* out, const FuzzMessage& msg) {
    // The length counts payload and checksum but not the padding. For 10 bytes it is 14 and pad is
    // 2; an exact multiple of 8 still gets 8.
    uint32_t len = static_cast<uint32_t>(msg.len) + 4;
    uint32_t pad = 8 - len % 8;
    buffer_put_int(out, len);
    auto* p = static_cast<uint8_t*>(buffer_append_space(out, pad + static_cast<uint32_t>(msg.len)));
    memset(p, 0, pad);
    if (msg.len > 0) memcpy(p + pad, msg.payload, msg.len);
    // The checksum covers padding and payload, and is computed before the append, which could move
    // the buffer p points into.
    buffer_put_int(out, velk_crc32(p, pad + static_cast<uint32_t>(msg.len)));
}

namespace {

// Open from the start, so that it counts among what a target keeps.
const int stream_file = memfd_create("fuzz_stream", 0);

}  // namespace

void fuzz_stream_connection(const ByteBuffer* stream, int in_fd, int out_fd) {
    const int file = stream_file;
    uint32_t len = buffer_len(stream);
    // One file serves every run, so the last stream is cut off first. pwrite leaves the offset
    // alone, hence the seek; in_fd shares that offset after dup2.
    if (file == -1 || ftruncate(file, 0) != 0 ||
        pwrite(file, buffer_ptr(stream), len, 0) != static_cast<ssize_t>(len) || lseek(file, 0, SEEK_SET) != 0)
        abort();
    int out = open("/dev/null", O_WRONLY);
    if (out == -1 || dup2(file, in_fd) != in_fd || dup2(out, out_fd) != out_fd) abort();
    close(out);
}

void fuzz_loopback_pair(int* server, int* client) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    // Port 0 lets the kernel choose a free port, which getsockname writes back into sin for the
    // connect below.
    if (listener == -1 || bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
        abort();
    *client = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection from the listen queue, so one thread can connect before
    // it accepts.
    if (*client == -1 || connect(*client, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) abort();
    *server = accept(listener, nullptr, nullptr);
    if (*server == -1) abort();
    close(listener);
}

void fuzz_check_descriptors() {
    // The first run opens what the target keeps for good.
    static int calls = 0;
    static int baseline = -1;
    if (++calls == 1) return;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return;
    // The descriptor opendir holds is counted too, equally in each call, so the comparison stands.
    int n = 0;
    for (struct dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char path[64], target[256];
        snprintf(path, sizeof(path), "/proc/self/fd/%s", e->d_name);
        ssize_t len = readlink(path, target, sizeof(target) - 1);
        if (len < 0) continue;
        target[len] = '\0';
        // The sanitizers start their symbolizer on pipes and /dev/null
        // whenever they first need it.
        if (strncmp(target, "pipe:", 5) == 0 || strcmp(target, "/dev/null") == 0) continue;
        n++;
    }
    closedir(d);
    if (baseline == -1) {
        baseline = n;
    } else if (n > baseline) {
        fprintf(stderr, "descriptor leak: %d open, %d after the first run\n", n, baseline);
        abort();
    }
}

}  // namespace velk
