#include "server/session/sshpty.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/log.h"
#include "support/port.h"

namespace velk {

namespace {

// Mode of a slave while the tty group can read it (write(1) and friends).
constexpr mode_t TTY_GROUP_MODE = 0620;
// Mode of a slave that no group may touch: before the user gets it without
// a tty group, and after it went back to root.
constexpr mode_t TTY_PRIVATE_MODE = 0600;

}  // namespace

int pty_allocate(int* ptyfd, int* ttyfd, char* namebuf, size_t namebuflen) {
    if (openpty(ptyfd, ttyfd, nullptr, nullptr, nullptr) < 0) {
        error("openpty: %.100s", strerror(errno));
        return 0;
    }
    const char* name = ttyname(*ttyfd);
    if (name == nullptr) fatal("openpty returns device for which ttyname fails.");
    snprintf(namebuf, namebuflen, "%s", name);
    return 1;
}

void pty_release(const char* tty) {
    // The user's program may still hold the terminal open: it goes back to
    // root without ever being opened to others. On devpts the node is gone
    // once the pair is closed, and then there is nothing left to do.
    if (chown(tty, 0, 0) == -1) {
        if (errno == ENOENT) return;
        error("chown %.100s 0 0 failed: %.100s", tty, strerror(errno));
    }
    if (chmod(tty, TTY_PRIVATE_MODE) == -1 && errno != ENOENT)
        error("chmod %.100s 0%o failed: %.100s", tty, static_cast<unsigned int>(TTY_PRIVATE_MODE),
              strerror(errno));
}

void pty_make_controlling_tty(int* ttyfd, const char* tty) {
    // Leave whatever controlling terminal this process still has.
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY);
    if (fd >= 0) {
        (void)ioctl(fd, TIOCNOTTY, nullptr);
        close(fd);
    }
    if (setsid() < 0) error("setsid: %.100s", strerror(errno));

    fd = open("/dev/tty", O_RDWR | O_NOCTTY);
    if (fd >= 0) {
        error("Failed to disconnect from controlling tty.");
        close(fd);
    }

    debug("Setting controlling tty using TIOCSCTTY.");
    if (ioctl(*ttyfd, TIOCSCTTY, 0) < 0) error("ioctl(TIOCSCTTY): %.100s", strerror(errno));

    fd = open(tty, O_RDWR);
    if (fd < 0)
        error("%.100s: %.100s", tty, strerror(errno));
    else
        close(fd);

    fd = open("/dev/tty", O_WRONLY);
    if (fd < 0)
        error("open /dev/tty failed - could not set controlling tty: %.100s", strerror(errno));
    else
        close(fd);
}

void pty_change_window_size(int ptyfd, uint32_t row, uint32_t col, uint32_t xpixel, uint32_t ypixel) {
    struct winsize w;
    w.ws_row = static_cast<unsigned short>(row);
    w.ws_col = static_cast<unsigned short>(col);
    w.ws_xpixel = static_cast<unsigned short>(xpixel);
    w.ws_ypixel = static_cast<unsigned short>(ypixel);
    (void)ioctl(ptyfd, TIOCSWINSZ, &w);
}

void pty_setowner(struct passwd* pw, const char* tty) {
    gid_t gid;
    mode_t mode;
    struct group* grp = getgrnam("tty");
    if (grp != nullptr) {
        gid = grp->gr_gid;
        mode = TTY_GROUP_MODE;
    } else {
        gid = pw->pw_gid;
        mode = TTY_PRIVATE_MODE;
    }

    struct stat st;
    if (stat(tty, &st) == -1) fatal("stat(%.100s) failed: %.100s", tty, strerror(errno));

    if (st.st_uid != pw->pw_uid || st.st_gid != gid) {
        if (chown(tty, pw->pw_uid, gid) < 0) {
            // A read-only /dev is acceptable while nobody else owns the device.
            if (errno == EROFS && (st.st_uid == pw->pw_uid || st.st_uid == 0))
                debug("chown(%.100s, %u, %u) failed: %.100s", tty, static_cast<unsigned int>(pw->pw_uid),
                      static_cast<unsigned int>(gid), strerror(errno));
            else
                fatal("chown(%.100s, %u, %u) failed: %.100s", tty, static_cast<unsigned int>(pw->pw_uid),
                      static_cast<unsigned int>(gid), strerror(errno));
        }
    }

    if ((st.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) != mode) {
        if (chmod(tty, mode) < 0) {
            if (errno == EROFS && (st.st_mode & (S_IRGRP | S_IROTH)) == 0)
                debug("chmod(%.100s, 0%o) failed: %.100s", tty, static_cast<unsigned int>(mode),
                      strerror(errno));
            else
                fatal("chmod(%.100s, 0%o) failed: %.100s", tty, static_cast<unsigned int>(mode),
                      strerror(errno));
        }
    }
}

}  // namespace velk
