// Client side of one SFTP session over two descriptors to the transport:
// one blocking call per remote operation, pipelined file transfers and the
// recursive directory transfers built on them.
#pragma once

#include <csignal>
#include <cstdint>

#include "support/buffer.h"
#include "support/misc.h"
#include "transfer/sftp_common.h"

namespace velk {

// Owned by the program: set by its interrupt handler, polled by every loop
// here; transfers show the progress meter only while showprogress is set.
extern volatile sig_atomic_t interrupted;
extern int showprogress;

// Extension bits of PlimoConnection::extensions.
constexpr uint32_t PLIMO_EXT_POSIX_RENAME = 0x00000001;
constexpr uint32_t PLIMO_EXT_STATVFS = 0x00000002;
constexpr uint32_t PLIMO_EXT_FSTATVFS = 0x00000004;
constexpr uint32_t PLIMO_EXT_HARDLINK = 0x00000008;

struct PlimoConnection {
    int input_fd;
    int output_fd;
    uint32_t buffer_length;  // bytes per READ and WRITE
    uint32_t max_requests;   // requests in flight in a transfer
    uint32_t server_version;
    uint32_t next_id;
    uint32_t extensions;
    uint64_t rate_limit;  // bits per second, 0 = none
    RateLimiter inbound_limiter;
    RateLimiter outbound_limiter;
};

struct PlimoDirEntry {
    char* filename;
    char* longname;
    FileAttributes attrs;
};

struct PlimoStatvfs {
    uint64_t f_bsize;
    uint64_t f_frsize;
    uint64_t f_blocks;
    uint64_t f_bfree;
    uint64_t f_bavail;
    uint64_t f_files;
    uint64_t f_ffree;
    uint64_t f_favail;
    uint64_t f_fsid;
    uint64_t f_flag;
    uint64_t f_namemax;
};

PlimoConnection* do_init(int fd_in, int fd_out, uint32_t transfer_buflen, uint32_t num_requests,
                         uint64_t limit_kbps);
uint32_t plimo_proto_version(const PlimoConnection* conn);

void send_message(PlimoConnection* conn, ByteBuffer* m);
void read_message(PlimoConnection* conn, ByteBuffer* m);
int transfer_rate_cb(void* limiter, size_t amount);

uint32_t expect_status(PlimoConnection* conn, uint32_t expected_id);
char* get_handle(PlimoConnection* conn, uint32_t expected_id, uint32_t* len, const char* errfmt, ...)
    __attribute__((format(printf, 4, 5)));
FileAttributes* receive_attrs(PlimoConnection* conn, uint32_t expected_id, int quiet);
int receive_statvfs(PlimoConnection* conn, PlimoStatvfs* st, uint32_t expected_id, int quiet);

int do_close(PlimoConnection* conn, const char* handle, uint32_t handle_len);
// The directory's entries into a new null-terminated *dir (always set, also
// on failure). 0, -1 or the server's status code.
int do_readdir(PlimoConnection* conn, const char* path, PlimoDirEntry*** dir);
void free_plimo_dirents(PlimoDirEntry** s);
int do_rm(PlimoConnection* conn, const char* path);
int do_mkdir(PlimoConnection* conn, const char* path, FileAttributes* a, int print_flag);
int do_rmdir(PlimoConnection* conn, const char* path);
FileAttributes* do_stat(PlimoConnection* conn, const char* path, int quiet);
FileAttributes* do_lstat(PlimoConnection* conn, const char* path, int quiet);
int do_setstat(PlimoConnection* conn, const char* path, FileAttributes* a);
int do_fsetstat(PlimoConnection* conn, const char* handle, uint32_t handle_len, FileAttributes* a);
char* do_realpath(PlimoConnection* conn, const char* path);
int do_rename(PlimoConnection* conn, const char* oldpath, const char* newpath);
int do_hardlink(PlimoConnection* conn, const char* oldpath, const char* newpath);
int do_symlink(PlimoConnection* conn, const char* oldpath, const char* newpath);
int do_statvfs(PlimoConnection* conn, const char* path, PlimoStatvfs* st, int quiet);

// Every non-zero result is a failure (-1, or the server's status code).
int do_download(PlimoConnection* conn, const char* remote_path, const char* local_path, FileAttributes* a,
                int preserve_flag);
int download_dir(PlimoConnection* conn, const char* src, const char* dst, FileAttributes* dirattrib,
                 int preserve_flag, int print_flag);
int do_upload(PlimoConnection* conn, const char* local_path, const char* remote_path, int preserve_flag);
int upload_dir(PlimoConnection* conn, const char* src, const char* dst, int preserve_flag, int print_flag);

// New text: p1, a '/' unless p1 is empty or ends in one, then p2.
char* path_append(const char* p1, const char* p2);

}  // namespace velk
