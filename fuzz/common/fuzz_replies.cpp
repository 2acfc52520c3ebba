/*
 * Loads one end of a socket pair with the input's complete messages, then ends that direction.
 */
#include "fuzz/common/fuzz_replies.h"

#include <sys/socket.h>
#include <unistd.h>

namespace velk {

bool fuzz_reply_socket(const uint8_t* data, size_t size, int* client_end, int* other_end) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
    // Room for the whole conversation either way.
    int room = 1 << 20;
    // Nobody reads during the write below, so the buffer must hold it or the write would block.
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    size_t whole = 0;
    while (size - whole >= 4) {
        size_t len = (size_t{data[whole]} << 24) | (size_t{data[whole + 1]} << 16) |
                     (size_t{data[whole + 2]} << 8) | data[whole + 3];
        // With 10 bytes and a first length of 3, whole becomes 7; the 3 left cannot hold a length.
        if (len > size - whole - 4) break;
        whole += 4 + len;
    }
    if (write(fds[1], data, whole) != static_cast<ssize_t>(whole)) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    shutdown(fds[1], SHUT_WR);
    *client_end = fds[0];
    *other_end = fds[1];
    return true;
}

}  // namespace velk
