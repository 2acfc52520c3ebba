/*
 * Passes one open descriptor between processes as SCM_RIGHTS control data attached to a single
 * byte. Sender and receiver build the same message layout, and both wait in poll and retry when
 * the socket is not ready or a signal interrupts. The receiver accepts a message only in exactly
 * the sender's form; otherwise it closes whatever descriptors came along and returns -1. The
 * caller owns the descriptor it gets back.
 */
#include "support/monitor_fdpass.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/log.h"

namespace velk {

namespace {

// The hdr member gives buf the alignment that the CMSG macros need to treat it as a cmsghdr.
union FdControl {
    struct cmsghdr hdr;
    char buf[CMSG_SPACE(sizeof(int))];
};

// Blocks without a time limit. The result of poll can be ignored because the caller repeats its
// own call and meets a lasting error there.
void wait_ready(int sock, short events) {
    struct pollfd pfd = {};
    pfd.fd = sock;
    pfd.events = events;
    (void)poll(&pfd, 1, -1);
}

// A rejected message must not leave the descriptors it carried open in
// this process.
void close_received(struct msghdr* msg) {
    for (struct cmsghdr* cmsg = CMSG_FIRSTHDR(msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(msg, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len includes the header, so that is taken off first: two descriptors of 4 bytes
        // leave 8, and n is 2.
        size_t n = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; i++) {
            int fd;
            memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(fd));
            close(fd);
        }
    }
}

// Exactly one SCM_RIGHTS header holding exactly one descriptor, nothing cut off.
bool single_fd(struct msghdr* msg, int* fd) {
    if ((msg->msg_flags & MSG_CTRUNC) != 0) return false;
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(msg);
    if (cmsg == nullptr || cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS ||
        cmsg->cmsg_len != CMSG_LEN(sizeof(int)) || CMSG_NXTHDR(msg, cmsg) != nullptr)
        return false;
    memcpy(fd, CMSG_DATA(cmsg), sizeof(*fd));
    return true;
}

}  // namespace

int mm_send_fd(int sock, int fd) {
    FdControl control;
    memset(&control, 0, sizeof(control));
    char ch = 0;
    // A stream socket needs at least one byte of ordinary data to carry control data; the receiver
    // ignores its value.
    struct iovec vec = {&ch, 1};
    struct msghdr msg = {};
    msg.msg_iov = &vec;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof(control.buf);
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(cmsg), &fd, sizeof(fd));

    ssize_t n;
    while ((n = sendmsg(sock, &msg, 0)) == -1 && (errno == EAGAIN || errno == EINTR)) {
        debug3("%s: sendmsg(%d): %s", __func__, fd, strerror(errno));
        wait_ready(sock, POLLOUT);
    }
    if (n == -1) {
        error("%s: sendmsg(%d): %s", __func__, fd, strerror(errno));
        return -1;
    }
    if (n != 1) {
        error("%s: sendmsg: expected sent 1 got %ld", __func__, static_cast<long>(n));
        return -1;
    }
    return 0;
}

int mm_receive_fd(int sock) {
    FdControl control;
    memset(&control, 0, sizeof(control));
    char ch = 0;
    struct iovec vec = {&ch, 1};
    struct msghdr msg = {};
    msg.msg_iov = &vec;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof(control.buf);

    ssize_t n;
    while ((n = recvmsg(sock, &msg, 0)) == -1 && (errno == EAGAIN || errno == EINTR)) {
        debug3("%s: recvmsg: %s", __func__, strerror(errno));
        wait_ready(sock, POLLIN);
    }
    if (n == -1) {
        error("%s: recvmsg: %s", __func__, strerror(errno));
        return -1;
    }
    // 0 means that the peer closed the connection, which counts as a failure here too.
    if (n != 1) {
        close_received(&msg);
        error("%s: recvmsg: expected received 1 got %ld", __func__, static_cast<long>(n));
        return -1;
    }
    int fd = -1;
    if (!single_fd(&msg, &fd)) {
        close_received(&msg);
        error("%s: no fd", __func__);
        return -1;
    }
    return fd;
}

}  // namespace velk
