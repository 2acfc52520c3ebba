// A hostile SFTP server's replies as the client library reads them: VERSION
// with its extension list, then one operation after another (paths, stat,
// listings, pipelined transfers, remote patterns) answered from the input
// until it runs out. The first byte picks the operation to start with. The
// client ends (fatal) on a reply it cannot take, which is its refusal; a
// crash, a read out of bounds or a hang is a fault.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/common/fuzz_replies.h"
#include "fuzz/common/fuzz_track.h"
#include "support/log.h"
#include "support/xmalloc.h"
#include "transfer/sftp_client.h"
#include "transfer/sftp_glob.h"

using namespace velk;

namespace {

// Kept across runs: a fatal error jumps out past any local clean-up, so
// each run first releases what the previous one left.
int devnull = -1;
unsigned first_free_fd;
int server_fd = -1;
int client_fd = -1;
PlimoConnection* conn;
PlimoDirEntry** dirents;
char* path;
glob_t g;
char scratch[64];
char upload_src[96];
char download_dst[96];
char dir_dst[96];

// Everything a run allocated is released at its end, so the pointers it
// kept are only forgotten here.
void forget_previous() {
    memset(&g, 0, sizeof(g));
    dirents = nullptr;
    path = nullptr;
    conn = nullptr;
    if (client_fd != -1) close(client_fd);
    if (server_fd != -1) close(server_fd);
    client_fd = server_fd = -1;
    // Local files a transfer had open when its fatal error jumped out.
    close_range(first_free_fd, ~0U, 0);
    interrupted = 0;
}

void make_scratch() {
    snprintf(scratch, sizeof(scratch), "/tmp/fuzz_sftp_reply.%d", static_cast<int>(getpid()));
    mkdir(scratch, 0700);
    snprintf(upload_src, sizeof(upload_src), "%s/src", scratch);
    snprintf(download_dst, sizeof(download_dst), "%s/dst", scratch);
    snprintf(dir_dst, sizeof(dir_dst), "%s/tree", scratch);
    // Three uploads' worth of WRITEs at the small block size below.
    int fd = open(upload_src, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd == -1) abort();
    char block[700];
    memset(block, 'x', sizeof(block));
    if (write(fd, block, sizeof(block)) != static_cast<ssize_t>(sizeof(block))) abort();
    close(fd);
}

int remove_entry(const char* p, const struct stat*, int, struct FTW*) {
    remove(p);
    return 0;
}

constexpr const char* patterns[] = {"/d/*", "/d/{a,b}*/?", "/d/[a-]*/*", "*"};

void run_op(unsigned op) {
    PlimoStatvfs st;
    switch (op % 12) {
        case 0:
            path = do_realpath(conn, ".");
            break;
        case 1:
            do_stat(conn, "/f", 0);
            break;
        case 2:
            do_lstat(conn, "/f", 0);
            break;
        case 3:
            do_readdir(conn, "/d", &dirents);
            break;
        case 4:
            do_statvfs(conn, "/", &st, 0);
            break;
        case 5:
            do_download(conn, "/f", download_dst, nullptr, 1);
            break;
        case 6:
            do_upload(conn, upload_src, "/f", 1);
            break;
        case 7:
        case 8:
            memset(&g, 0, sizeof(g));
            remote_glob(conn, patterns[(op / 12) % 4],
                        GLOB_MARK | GLOB_NOCHECK | GLOB_BRACE | GLOB_KEEPSTAT | GLOB_NOSORT, nullptr, &g);
            break;
        case 9:
            nftw(dir_dst, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
            download_dir(conn, "/d", dir_dst, nullptr, 1, 0);
            break;
        case 10:
            do_rename(conn, "/a", "/b");
            break;
        default: {
            FileAttributes a;
            attrib_clear(&a);
            do_mkdir(conn, "/m", &a, 1);
            break;
        }
    }
}

}  // namespace

// The run's allocations are released with free(), new ones included.
extern "C" const char* __asan_default_options() {
    return "alloc_dealloc_mismatch=0";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_init("fuzz_sftp_reply", SYSLOG_LEVEL_QUIET, SYSLOG_FACILITY_USER, 1);
    devnull = open("/dev/null", O_WRONLY);
    showprogress = 0;
    make_scratch();
    // The scratch tree goes with the process.
    atexit([] { nftw(scratch, remove_entry, 16, FTW_DEPTH | FTW_PHYS); });
    first_free_fd = static_cast<unsigned>(devnull) + 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    forget_previous();
    if (size < 1 || size > 65536) return 0;
    // The whole conversation waits in the socket; at its end the client reads EOF.
    if (!fuzz_reply_socket(data + 1, size - 1, &client_fd, &server_fd)) return 0;

    VELK_FUZZ_GUARD_TRACKED();
    // Small blocks and a short pipeline, so a few bytes of input reach the
    // re-request and out-of-order paths.
    conn = do_init(client_fd, devnull, 256, 4, 0);
    for (unsigned k = 0; conn != nullptr && k < 32; k++) run_op(data[0] + k);
    fuzz_track_release();
    return 0;
}
