// plimo-server: SFTP on standard input and output for the invoking user.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>

#include "support/log.h"
#include "support/misc.h"
#include "transfer/sftp_server.h"

namespace velk {

void cleanup_exit(int status) {
    plimo_server_cleanup_exit(status);
}

}  // namespace velk

int main(int argc, char** argv) {
    velk::sanitise_stdfd();
    struct passwd* user_pw = getpwuid(getuid());
    if (user_pw == nullptr) {
        fprintf(stderr, "No user found for uid %lu\n", static_cast<unsigned long>(getuid()));
        return 1;
    }
    velk::plimo_server_main(argc, argv, user_pw);
}
