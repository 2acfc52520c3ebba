/*
 * Frames messages on a descriptor as a 4-byte length, a type byte and a payload. The length counts
 * the type byte, and velk_msg_recv leaves that byte at the front of m, before the payload. After a
 * failure part of a message may have passed, so the stream is no longer at a message boundary.
 */
#include "support/msg.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/atomicio.h"
#include "support/bufaux.h"
#include "support/log.h"

namespace velk {

int velk_msg_send(int fd, unsigned char type, ByteBuffer* m) {
    unsigned char header[5];
    uint32_t mlen = buffer_len(m);

    debug3("velk_msg_send: type %u", static_cast<unsigned>(type));
    put_u32(header, mlen + 1);
    header[4] = type;
    if (atomicio(vwrite, fd, header, sizeof(header)) != sizeof(header) ||
        atomicio(vwrite, fd, buffer_ptr(m), mlen) != mlen) {
        error("velk_msg_send: write");
        return -1;
    }
    return 0;
}

int velk_msg_recv(int fd, ByteBuffer* m) {
    unsigned char header[4];

    debug3("velk_msg_recv entering");
    if (atomicio(read, fd, header, sizeof(header)) != sizeof(header)) {
        if (errno != EPIPE) error("velk_msg_recv: read: header");
        return -1;
    }
    uint32_t msg_len = get_u32(header);
    // Checked before any space is reserved, so the peer's number cannot demand more than
    // VELK_MSG_MAX bytes.
    if (msg_len > VELK_MSG_MAX) {
        error("velk_msg_recv: read: bad msg_len %u", msg_len);
        return -1;
    }
    buffer_clear(m);
    if (msg_len == 0) return 0;
    void* body = buffer_append_space(m, msg_len);
    if (atomicio(read, fd, body, msg_len) != msg_len) {
        error("velk_msg_recv: read: %s", strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace velk
