/*
 * Switches the terminal on standard input to raw mode and back, with one saved copy of its
 * attributes and a flag shared by the three functions.
 */
#include "client/sshtty.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace velk {

namespace {

struct termios saved_tio;
int in_raw_mode = 0;

}  // namespace

struct termios* get_saved_tio() {
    return in_raw_mode ? &saved_tio : nullptr;
}

void leave_raw_mode(int quiet) {
    if (!in_raw_mode) return;
    if (tcsetattr(fileno(stdin), TCSADRAIN, &saved_tio) == -1) {
        if (!quiet) perror("tcsetattr");
        // The flag stays set, so a later call tries the restore again.
        return;
    }
    in_raw_mode = 0;
}

void enter_raw_mode(int quiet) {
    struct termios tio;
    if (tcgetattr(fileno(stdin), &tio) == -1) {
        if (!quiet) perror("tcgetattr");
        return;
    }
    saved_tio = tio;
    tio.c_iflag |= IGNPAR;
    tio.c_iflag &= ~(ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF | IUCLC);
    tio.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
    tio.c_oflag &= ~OPOST;
    // With VMIN 1 and VTIME 0 a read returns once one byte is there, with no timer.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fileno(stdin), TCSADRAIN, &tio) == -1) {
        if (!quiet) perror("tcsetattr");
        return;
    }
    // Set only after success, so leaving after a failed entry changes nothing.
    in_raw_mode = 1;
}

}  // namespace velk
