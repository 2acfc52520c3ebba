/*
 * Moves the process into a fresh network namespace and brings up its loopback interface.
 */
#include "fuzz/common/fuzz_net.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace velk {

bool fuzz_private_network() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    // The process has already left the old network, so failures from here abort.
    if (s == -1 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) abort();
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) abort();
    close(s);
    return true;
}

}  // namespace velk
