// The SFTP server: a single select loop that reads requests into an input
// queue, serves one request per pass against the local file system, and
// writes replies from an output queue.
#include "transfer/sftp_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/bsd_getopt.h"
#include "support/bufaux.h"
#include "support/config.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/port.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// Input is read in pieces of this size.
constexpr uint32_t SFTP_READ_CHUNK = 16 * 1024;
// Largest DATA reply and largest READDIR batch.
constexpr uint32_t SFTP_MAX_READ_LENGTH = 64 * 1024;
// A longer directory takes several READDIR requests, each continuing where the last one stopped.
constexpr int SFTP_MAX_NAMES = 100;
// Handle strings this long are refused without being looked at.
constexpr uint32_t SFTP_MAX_HANDLE_STRING = 256;

// ---- Process-wide state ----

ByteBuffer iqueue;
// Holds framed replies: send_msg appends at the end and write_output removes from the front,
// possibly in the middle of a message.
ByteBuffer oqueue;
// The number from the client's INIT, and zero until that arrives. send_status uses it to decide
// whether a reply carries texts.
uint32_t version;
int readonly;
// This and client_addr stay null until startup has filled them in. The exit path takes both being
// set as the sign that a closing line can be logged.
struct passwd* pw;
char* client_addr;
LogLevel log_level = SYSLOG_LEVEL_ERROR;

// ---- Handle table ----

enum HandleUse : int { HANDLE_UNUSED = 0, HANDLE_DIR = 1, HANDLE_FILE = 2 };

// The use field decides which members count: fd for a file, dir for a directory. next_free has
// meaning just while the entry is unused.
struct ServerHandle {
    int use;
    DIR* dir;
    int fd;
    char* name;
    uint64_t bytes_read;
    uint64_t bytes_written;
    int next_free;
};

// The table grows one entry at a time and does not shrink. Growing may move it, so keep an index
// across handle_new, not a pointer to an entry.
ServerHandle* handles;
uint32_t num_handles;
// Head of the list of free entries, linked through next_free; -1 means none is free.
int first_unused_handle = -1;

// Puts the entry at the front of the free list, so the last one closed is the first reused. After
// closing 0 and then 2, the next open gets 2 and the one after it gets 0.
void handle_unused(int i) {
    handles[i].use = HANDLE_UNUSED;
    handles[i].next_free = first_unused_handle;
    first_unused_handle = i;
}

// The index of a new entry, or -1 when the table cannot grow.
int handle_new(int use, const char* name, int fd, DIR* dir) {
    if (first_unused_handle == -1) {
        // Indexes travel as int, so the count must stay within its range as well as not wrap.
        if (num_handles + 1 <= num_handles || num_handles >= static_cast<uint32_t>(INT_MAX)) return -1;
        num_handles++;
        handles = static_cast<ServerHandle*>(xrealloc(handles, num_handles, sizeof(ServerHandle)));
        // Putting the fresh entry on the free list lets the code below serve both cases. In an
        // empty table, entry 0 goes onto the list and is taken off again at once, leaving the head
        // at -1.
        handle_unused(static_cast<int>(num_handles - 1));
    }
    int i = first_unused_handle;
    first_unused_handle = handles[i].next_free;
    handles[i].use = use;
    handles[i].dir = dir;
    handles[i].fd = fd;
    // The table owns this copy until handle_close frees it, so the caller may release its own
    // string after the request.
    handles[i].name = xstrdup(name);
    handles[i].bytes_read = 0;
    handles[i].bytes_written = 0;
    return i;
}

bool handle_is_ok(int i, int type) {
    // The negative test comes first because the cast would turn -1 into a huge unsigned value. The
    // bound must pass before the entry is read.
    return i >= 0 && static_cast<uint32_t>(i) < num_handles && handles[i].use == type;
}

// The entry a handle string names, or -1 when it names none in use.
int handle_from_string(const char* handle, uint32_t hlen) {
    // Handles are sent as exactly four bytes by send_handle, so another length cannot be one of
    // ours.
    if (hlen >= SFTP_MAX_HANDLE_STRING || hlen != 4) return -1;
    uint32_t val = get_u32(handle);
    // Compared while still unsigned: 0xffffffff fails here instead of becoming -1 as an int.
    if (val >= num_handles) return -1;
    int i = static_cast<int>(val);
    if (handle_is_ok(i, HANDLE_FILE) || handle_is_ok(i, HANDLE_DIR)) return i;
    return -1;
}

// The string belongs to the table and is gone once the handle is closed.
const char* handle_to_name(int i) {
    if (handle_is_ok(i, HANDLE_DIR) || handle_is_ok(i, HANDLE_FILE)) return handles[i].name;
    return nullptr;
}

// The name to log for a handle, valid or not.
const char* handle_log_name(int i) {
    const char* name = handle_to_name(i);
    return name != nullptr ? name : "(null)";
}

DIR* handle_to_dir(int i) {
    // A file handle gives null, which is how process_readdir refuses one.
    return handle_is_ok(i, HANDLE_DIR) ? handles[i].dir : nullptr;
}

int handle_to_fd(int i) {
    // Directory entries store 0 in fd, a valid descriptor number, so the kind has to be checked
    // before the field is used.
    return handle_is_ok(i, HANDLE_FILE) ? handles[i].fd : -1;
}

void handle_update_read(int i, ssize_t bytes) {
    // Failed calls and handles that are not files leave the total alone. The totals are read when
    // the close is logged.
    if (handle_is_ok(i, HANDLE_FILE) && bytes > 0) handles[i].bytes_read += static_cast<uint64_t>(bytes);
}

void handle_update_write(int i, ssize_t bytes) {
    if (handle_is_ok(i, HANDLE_FILE) && bytes > 0) handles[i].bytes_written += static_cast<uint64_t>(bytes);
}

// 0, or -1 with errno (ENOENT for an entry not in use).
int handle_close(int i) {
    int ret = -1;
    if (handle_is_ok(i, HANDLE_FILE)) {
        ret = close(handles[i].fd);
    } else if (handle_is_ok(i, HANDLE_DIR)) {
        ret = closedir(handles[i].dir);
    } else {
        errno = ENOENT;
        return -1;
    }
    // The caller turns errno into a status after this returns, and the clean-up in between may
    // change it.
    int saved_errno = errno;
    xfree(handles[i].name);
    handles[i].name = nullptr;
    // The entry is given up even if close or closedir failed; the return value still reports that
    // failure.
    handle_unused(i);
    errno = saved_errno;
    return ret;
}

// emsg is empty for a CLOSE request and "forced" at the session's end.
void handle_log_close(int i, const char* emsg) {
    // Must run before handle_close, which frees the name and marks the entry unused. An index that
    // names no entry in use logs nothing.
    const char* sep = emsg != nullptr ? " " : "";
    if (emsg == nullptr) emsg = "";
    if (handle_is_ok(i, HANDLE_FILE)) {
        logit("%s%sclose \"%s\" bytes read %llu written %llu", emsg, sep, handles[i].name,
              static_cast<unsigned long long>(handles[i].bytes_read),
              static_cast<unsigned long long>(handles[i].bytes_written));
    } else if (handle_is_ok(i, HANDLE_DIR)) {
        logit("%s%sclosedir \"%s\"", emsg, sep, handles[i].name);
    }
}

void handle_log_exit() {
    // Writes log lines without closing anything; the descriptors go when the process ends.
    for (uint32_t i = 0; i < num_handles; i++)
        if (handles[i].use != HANDLE_UNUSED) handle_log_close(static_cast<int>(i), "forced");
}

// ---- Status codes ----

struct ErrnoStatus {
    int err;
    uint32_t status;
};

// Searched from the top. The -1 row both stops the search and gives the answer for an errno not
// listed: EEXIST, for instance, runs through to it and becomes SSH_FX_FAILURE. New rows belong
// above it.
constexpr ErrnoStatus errno_statuses[] = {
    {0, SSH_FX_OK},
    {ENOENT, SSH_FX_NO_SUCH_FILE},
    {ENOTDIR, SSH_FX_NO_SUCH_FILE},
    {EBADF, SSH_FX_NO_SUCH_FILE},
    {ELOOP, SSH_FX_NO_SUCH_FILE},
    {EPERM, SSH_FX_PERMISSION_DENIED},
    {EACCES, SSH_FX_PERMISSION_DENIED},
    {EFAULT, SSH_FX_PERMISSION_DENIED},
    {ENAMETOOLONG, SSH_FX_BAD_MESSAGE},
    {EINVAL, SSH_FX_BAD_MESSAGE},
    {ENOSYS, SSH_FX_OP_UNSUPPORTED},
    {-1, SSH_FX_FAILURE},
};

uint32_t errno_to_status(int unixerrno) {
    const ErrnoStatus* row = errno_statuses;
    while (row->err != -1 && row->err != unixerrno) row++;
    return row->status;
}

// ---- Replies ----

void send_msg(ByteBuffer* m) {
    // Puts the length word in front of the body and empties m. A HANDLE reply has a body of 1 + 4
    // + 4 + 4 = 13 bytes (type, id, string length, handle), so 17 bytes join the queue. Nothing is
    // written to the client here; serve does that later.
    uint32_t mlen = buffer_len(m);
    buffer_put_int(&oqueue, mlen);
    buffer_append(&oqueue, buffer_ptr(m), mlen);
    buffer_consume(m, mlen);
}

void send_status(uint32_t id, uint32_t status) {
    debug3("request %u: sent status %u", id, status);
    // Failures are logged at whatever level is set; OK and EOF, which are part of normal traffic,
    // need a level above verbose.
    if (log_level > SYSLOG_LEVEL_VERBOSE || (status != SSH_FX_OK && status != SSH_FX_EOF))
        logit("sent status %s", status_to_message(status));
    ByteBuffer m;
    buffer_init(&m);
    buffer_put_char(&m, SSH_FXP_STATUS);
    buffer_put_int(&m, id);
    buffer_put_int(&m, status);
    // Version 3 added the message text and its language tag, so clients announcing a lower number
    // get a reply ending after the code.
    if (version >= 3) {
        buffer_put_cstring(&m, status_to_message(status));
        buffer_put_cstring(&m, "");
    }
    send_msg(&m);
    buffer_free(&m);
}

void send_data_or_handle(uint8_t type, uint32_t id, const void* data, uint32_t dlen) {
    ByteBuffer m;
    buffer_init(&m);
    buffer_put_char(&m, type);
    buffer_put_int(&m, id);
    buffer_put_string(&m, data, dlen);
    send_msg(&m);
    buffer_free(&m);
}

void send_data(uint32_t id, const void* data, uint32_t dlen) {
    debug("request %u: sent data len %d", id, static_cast<int>(dlen));
    send_data_or_handle(SSH_FXP_DATA, id, data, dlen);
}

void send_handle(uint32_t id, int handle) {
    unsigned char wire[4];
    // The table index itself is the handle, in the four-byte form that handle_from_string reads
    // back.
    put_u32(wire, static_cast<uint32_t>(handle));
    debug("request %u: sent handle handle %d", id, handle);
    send_data_or_handle(SSH_FXP_HANDLE, id, wire, sizeof(wire));
}

// Ownership of the two strings depends on the maker: process_readdir allocates and frees them,
// while send_one_name lends the caller's string.
struct NameEntry {
    char* name;
    char* long_name;
    FileAttributes attrib;
};

void send_names(uint32_t id, int count, const NameEntry* stats) {
    ByteBuffer m;
    buffer_init(&m);
    buffer_put_char(&m, SSH_FXP_NAME);
    buffer_put_int(&m, id);
    // The count precedes the entries on the wire, so it must match the number the loop below
    // writes.
    buffer_put_int(&m, static_cast<uint32_t>(count));
    debug("request %u: sent names count %d", id, count);
    for (int i = 0; i < count; i++) {
        buffer_put_cstring(&m, stats[i].name);
        buffer_put_cstring(&m, stats[i].long_name);
        encode_attrib(&m, &stats[i].attrib);
    }
    send_msg(&m);
    buffer_free(&m);
}

// A NAME reply of one entry whose long name is its file name.
void send_one_name(uint32_t id, const char* name) {
    NameEntry s;
    // send_names just reads the strings, so dropping const here changes nothing in the caller's
    // name.
    s.name = const_cast<char*>(name);
    s.long_name = const_cast<char*>(name);
    // Each entry of a NAME reply must have an attribute block, even where, as here, there is
    // nothing to report in it.
    attrib_clear(&s.attrib);
    send_names(id, 1, &s);
}

void send_attrib(uint32_t id, const FileAttributes* a) {
    debug("request %u: sent attrib have 0x%x", id, a->flags);
    ByteBuffer m;
    buffer_init(&m);
    buffer_put_char(&m, SSH_FXP_ATTRS);
    buffer_put_int(&m, id);
    encode_attrib(&m, a);
    send_msg(&m);
    buffer_free(&m);
}

void send_statvfs(uint32_t id, const struct statvfs* st) {
    // Only the two flags the protocol defines; the kernel reports more.
    uint64_t flag = 0;
    if (st->f_flag & ST_RDONLY) flag |= SSH_FXE_STATVFS_ST_RDONLY;
    if (st->f_flag & ST_NOSUID) flag |= SSH_FXE_STATVFS_ST_NOSUID;
    ByteBuffer m;
    buffer_init(&m);
    buffer_put_char(&m, SSH_FXP_EXTENDED_REPLY);
    buffer_put_int(&m, id);
    // The extension has no field names on the wire, so order and width are the whole format:
    // eleven values of 8 bytes after the type and id, 1 + 4 + 88 = 93 bytes in all.
    buffer_put_int64(&m, st->f_bsize);
    buffer_put_int64(&m, st->f_frsize);
    buffer_put_int64(&m, st->f_blocks);
    buffer_put_int64(&m, st->f_bfree);
    buffer_put_int64(&m, st->f_bavail);
    buffer_put_int64(&m, st->f_files);
    buffer_put_int64(&m, st->f_ffree);
    buffer_put_int64(&m, st->f_favail);
    buffer_put_int64(&m, st->f_fsid);
    buffer_put_int64(&m, flag);
    buffer_put_int64(&m, st->f_namemax);
    send_msg(&m);
    buffer_free(&m);
}

// The status of a call's result: OK, or the mapping of errno.
uint32_t result_status(int ret) {
    // Call it directly on the result of the system call, as any call in between may change errno.
    return ret == -1 ? errno_to_status(errno) : SSH_FX_OK;
}

// Requests that would change the file system are refused in read-only mode;
// true when the refusal was sent.
bool refuse_readonly(uint32_t id) {
    // A true result means the request has been answered; the caller must return at once or the
    // client gets two replies for one id.
    if (!readonly) return false;
    send_status(id, SSH_FX_PERMISSION_DENIED);
    return true;
}

}  // namespace

// ---- Request layouts ----

// Fields after the request id, in wire order.
// PATH is a STR that names a file: a NUL inside it cannot be part of a name.
enum class SftpField : uint8_t { END, U32, U64, STR, PATH, ATTRS };

using SftpRequestHandler = void (*)(const SftpRequest* req);

// A named request carried inside SSH_FXP_EXTENDED. Entries left out of fields are zero, which is
// END, so short layouts stop by themselves; a full one is stopped by the bound given to
// parse_fields.
struct SftpExtension {
    const char* name;
    const char* revision;  // the data string announced in VERSION
    SftpField fields[3];
    SftpRequestHandler handler;
};

namespace {

using enum SftpField;

// Ties a message type to its layout and handler. The handler may rely on every field of its layout
// having been read, and on nothing else in the request being filled in.
struct RequestRow {
    uint8_t type;
    bool has_id;  // every request but INIT begins with an id
    SftpField fields[4];
    SftpRequestHandler handler;
};

// ---- Handlers ----

struct OpenFlagName {
    uint32_t bit;
    const char* name;
};

constexpr OpenFlagName open_flag_names[] = {
    {SSH_FXF_READ, "READ"},      {SSH_FXF_WRITE, "WRITE"}, {SSH_FXF_CREAT, "CREATE"},
    {SSH_FXF_TRUNC, "TRUNCATE"}, {SSH_FXF_EXCL, "EXCL"},   {0, nullptr},
};

// Translates the access mode first, then adds the modifiers. WRITE, CREAT and TRUNC together are
// 0x1a and give O_WRONLY | O_CREAT | O_TRUNC; with neither READ nor WRITE the result stays
// O_RDONLY.
int flags_from_portable(uint32_t pflags) {
    int flags = O_RDONLY;
    if ((pflags & SSH_FXF_READ) && (pflags & SSH_FXF_WRITE))
        flags = O_RDWR;
    else if (pflags & SSH_FXF_WRITE)
        flags = O_WRONLY;
    if (pflags & SSH_FXF_CREAT) flags |= O_CREAT;
    if (pflags & SSH_FXF_TRUNC) flags |= O_TRUNC;
    if (pflags & SSH_FXF_EXCL) flags |= O_EXCL;
    // Clients that ask for appending write at offset 0 and rely on the
    // server to put the data at the end.
    if (pflags & SSH_FXF_APPEND) flags |= O_APPEND;
    return flags;
}

// The names of the flags present, joined by ",", in static storage.
const char* string_from_portable(uint32_t pflags) {
    // With all five names and four commas the text has 31 characters, which fits with its NUL. A
    // longer table needs this size checked again, since strcat has no bound.
    static char ret[64];
    // The buffer keeps the text of the previous call, so it has to be emptied first.
    ret[0] = '\0';
    for (const OpenFlagName* row = open_flag_names; row->name != nullptr; row++) {
        if (!(pflags & row->bit)) continue;
        if (ret[0] != '\0') strcat(ret, ",");
        strcat(ret, row->name);
    }
    return ret;
}

void process_open(const SftpRequest* req) {
    const char* name = req->str[0];
    uint32_t pflags = req->num;
    debug3("request %u: open flags %d", req->id, static_cast<int>(pflags));
    int flags = flags_from_portable(pflags);
    // Without permissions from the client the usual 0666 applies; the process umask then takes
    // bits away, for example 022 leaves 0644.
    mode_t mode = (req->attrs.flags & SSH_FILEXFER_ATTR_PERMISSIONS) ? req->attrs.perm : 0666;
    logit("open \"%s\" flags %s mode 0%o", name, string_from_portable(pflags), static_cast<unsigned>(mode));
    // O_RDONLY is zero and cannot be tested as a bit, hence the mask and comparison. Creating or
    // truncating counts as a change even when the access asked for is read-only.
    if (readonly && ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0)) {
        send_status(req->id, SSH_FX_PERMISSION_DENIED);
        return;
    }
    int fd = open(name, flags, mode);
    if (fd < 0) {
        send_status(req->id, errno_to_status(errno));
        return;
    }
    int handle = handle_new(HANDLE_FILE, name, fd, nullptr);
    if (handle < 0) {
        // No entry owns the descriptor yet, so it would stay open for the rest of the session.
        close(fd);
        send_status(req->id, SSH_FX_FAILURE);
        return;
    }
    send_handle(req->id, handle);
}

void process_close(const SftpRequest* req) {
    int handle = handle_from_string(req->str[0], req->str_len[0]);
    debug3("request %u: close handle %u", req->id, static_cast<unsigned>(handle));
    // Logged first because closing discards the name and the byte totals. For an unknown handle
    // the index is -1: nothing is logged, handle_close sets ENOENT, and the client receives
    // SSH_FX_NO_SUCH_FILE.
    handle_log_close(handle, nullptr);
    int ret = handle_close(handle);
    send_status(req->id, result_status(ret));
}

void process_read(const SftpRequest* req) {
    // Static to keep 64 KB off the stack. One buffer is enough because requests are served one at
    // a time and send_data copies the bytes into the output queue.
    static unsigned char buf[SFTP_MAX_READ_LENGTH];
    int handle = handle_from_string(req->str[0], req->str_len[0]);
    uint64_t off = req->offset;
    uint32_t len = req->num;
    debug("request %u: read \"%s\" (handle %d) off %llu len %d", req->id, handle_log_name(handle), handle,
          static_cast<unsigned long long>(off), static_cast<int>(len));
    // A reply may be shorter than asked, and the client requests the rest. Asking for 100000 bytes
    // yields at most 65536.
    if (len > sizeof(buf)) {
        len = sizeof(buf);
        debug2("read change len %d", static_cast<int>(len));
    }
    int fd = handle_to_fd(handle);
    if (fd < 0) {
        send_status(req->id, SSH_FX_FAILURE);
        return;
    }
    // Requests carry their own offset and may come in any order, so the descriptor's position from
    // the last call is never relied on.
    if (lseek(fd, static_cast<off_t>(off), SEEK_SET) < 0) {
        // Taken before the log call, which may change errno.
        uint32_t status = errno_to_status(errno);
        error("process_read: seek failed");
        send_status(req->id, status);
        return;
    }
    ssize_t ret = read(fd, buf, len);
    if (ret < 0) {
        send_status(req->id, errno_to_status(errno));
    } else if (ret == 0) {
        send_status(req->id, SSH_FX_EOF);
    } else {
        // A short read is passed on as it is; the length in the reply tells the client how much
        // arrived.
        send_data(req->id, buf, static_cast<uint32_t>(ret));
        handle_update_read(handle, ret);
    }
}

void process_write(const SftpRequest* req) {
    int handle = handle_from_string(req->str[0], req->str_len[0]);
    uint64_t off = req->offset;
    const char* data = req->str[1];
    uint32_t len = req->str_len[1];
    debug("request %u: write \"%s\" (handle %d) off %llu len %d", req->id, handle_log_name(handle), handle,
          static_cast<unsigned long long>(off), static_cast<int>(len));
    int fd = handle_to_fd(handle);
    if (fd < 0) {
        send_status(req->id, SSH_FX_FAILURE);
        return;
    }
    // The handle is checked first, so a bad one gets SSH_FX_FAILURE even in read-only mode.
    if (refuse_readonly(req->id)) return;
    uint32_t status;
    // For a file opened with O_APPEND the seek does not matter: the kernel moves to the end before
    // each write.
    if (lseek(fd, static_cast<off_t>(off), SEEK_SET) < 0) {
        status = errno_to_status(errno);
        error("process_write: seek failed");
    } else {
        ssize_t ret = write(fd, data, len);
        if (ret < 0) {
            status = errno_to_status(errno);
            error("process_write: write failed");
        } else if (static_cast<size_t>(ret) == len) {
            // The reply carries no byte count, so OK has to mean that all of the data was written.
            status = SSH_FX_OK;
            handle_update_write(handle, ret);
        } else {
            debug2("nothing at all written");
            status = SSH_FX_FAILURE;
        }
    }
    send_status(req->id, status);
}

void process_do_stat(const SftpRequest* req, bool do_lstat) {
    const char* name = req->str[0];
    const char* prefix = do_lstat ? "l" : "";
    debug3("request %u: %sstat", req->id, prefix);
    verbose("%sstat name \"%s\"", prefix, name);
    struct stat st;
    // lstat describes a symbolic link itself, stat the file it leads to; the reply is built the
    // same way for both.
    int ret = do_lstat ? lstat(name, &st) : stat(name, &st);
    if (ret < 0) {
        send_status(req->id, errno_to_status(errno));
        return;
    }
    FileAttributes a;
    stat_to_attrib(&st, &a);
    send_attrib(req->id, &a);
}

void process_lstat(const SftpRequest* req) {
    process_do_stat(req, true);
}

void process_stat(const SftpRequest* req) {
    process_do_stat(req, false);
}

void process_fstat(const SftpRequest* req) {
    int handle = handle_from_string(req->str[0], req->str_len[0]);
    debug("request %u: fstat \"%s\" (handle %u)", req->id, handle_log_name(handle),
          static_cast<unsigned>(handle));
    // A directory handle gives -1 here as well and is answered with SSH_FX_FAILURE.
    int fd = handle_to_fd(handle);
    struct stat st;
    if (fd < 0) {
        send_status(req->id, SSH_FX_FAILURE);
    } else if (fstat(fd, &st) < 0) {
        send_status(req->id, errno_to_status(errno));
    } else {
        FileAttributes a;
        stat_to_attrib(&st, &a);
        send_attrib(req->id, &a);
    }
}

// Applies the groups present to the file: through fd when it is not -1, else
// through name. Every step runs; a failing one sets the status.
uint32_t apply_attrib(const char* name, int fd, const FileAttributes* a) {
    uint32_t status = SSH_FX_OK;
    // A success leaves an earlier failure standing, and a later failure replaces it. If the size
    // step fails with EACCES and the mode step with ENOENT, the client sees SSH_FX_NO_SUCH_FILE.
    auto step = [&status](int ret) {
        if (ret == -1) status = errno_to_status(errno);
    };
    if (a->flags & SSH_FILEXFER_ATTR_SIZE) {
        logit("set \"%s\" size %llu", name, static_cast<unsigned long long>(a->size));
        auto size = static_cast<off_t>(a->size);
        step(fd != -1 ? ftruncate(fd, size) : truncate(name, size));
    }
    if (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
        logit("set \"%s\" mode %04o", name, a->perm);
        // The client may send a whole st_mode. The mask drops the file type: 0100644 becomes 0644.
        mode_t mode = a->perm & 07777;
        step(fd != -1 ? fchmod(fd, mode) : chmod(name, mode));
    }
    // Has to come after the size step, because changing the size sets the modification time to now
    // and would undo the value asked for.
    if (a->flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        char buf[64] = "";
        time_t t = a->mtime;
        struct tm tm;
        // If the time cannot be converted, buf stays empty and just the log line lacks it; the
        // value is applied all the same.
        if (localtime_r(&t, &tm) != nullptr) strftime(buf, sizeof(buf), "%Y%m%d-%H:%M:%S", &tm);
        logit("set \"%s\" modtime %s", name, buf);
        // The descriptor, not the path: the path may name another file by now.
        struct timespec ts[2] = {{static_cast<time_t>(a->atime), 0}, {static_cast<time_t>(a->mtime), 0}};
        step(fd != -1 ? futimens(fd, ts) : utimensat(AT_FDCWD, name, ts, 0));
    }
    if (a->flags & SSH_FILEXFER_ATTR_UIDGID) {
        logit("set \"%s\" owner %lu group %lu", name, static_cast<unsigned long>(a->uid),
              static_cast<unsigned long>(a->gid));
        step(fd != -1 ? fchown(fd, a->uid, a->gid) : chown(name, a->uid, a->gid));
    }
    return status;
}

void process_setstat(const SftpRequest* req) {
    const char* name = req->str[0];
    debug("request %u: setstat name \"%s\"", req->id, name);
    if (refuse_readonly(req->id)) return;
    // No descriptor is at hand, so -1 makes the steps work through the path.
    send_status(req->id, apply_attrib(name, -1, &req->attrs));
}

void process_fsetstat(const SftpRequest* req) {
    int handle = handle_from_string(req->str[0], req->str_len[0]);
    debug("request %u: fsetstat handle %d", req->id, handle);
    int fd = handle_to_fd(handle);
    if (fd < 0) {
        send_status(req->id, SSH_FX_FAILURE);
        return;
    }
    if (refuse_readonly(req->id)) return;
    // The name serves the log lines alone here, since the steps act on fd.
    send_status(req->id, apply_attrib(handle_to_name(handle), fd, &req->attrs));
}

void process_opendir(const SftpRequest* req) {
    const char* path = req->str[0];
    debug3("request %u: opendir", req->id);
    logit("opendir \"%s\"", path);
    DIR* dirp = opendir(path);
    if (dirp == nullptr) {
        send_status(req->id, errno_to_status(errno));
        return;
    }
    // The 0 fills the fd member and is not used: handle_to_fd refuses directory entries.
    int handle = handle_new(HANDLE_DIR, path, 0, dirp);
    if (handle < 0) {
        closedir(dirp);
        send_status(req->id, SSH_FX_FAILURE);
        return;
    }
    send_handle(req->id, handle);
}

void process_readdir(const SftpRequest* req) {
    int handle = handle_from_string(req->str[0], req->str_len[0]);
    debug("request %u: readdir \"%s\" (handle %d)", req->id, handle_log_name(handle), handle);
    // The stream keeps its position between requests. A directory of 250 readable entries is sent
    // as 100, 100 and 50, and the fourth request gets SSH_FX_EOF.
    DIR* dirp = handle_to_dir(handle);
    if (dirp == nullptr) {
        send_status(req->id, SSH_FX_FAILURE);
        return;
    }
    // The array starts small and doubles when full: 10, 20, 40, 80, 160. The last step is enough
    // for the limit of 100.
    int nstats = 10;
    int count = 0;
    auto* stats = static_cast<NameEntry*>(xcalloc(static_cast<size_t>(nstats), sizeof(NameEntry)));
    struct dirent* dp;
    while (count < SFTP_MAX_NAMES && (dp = readdir(dirp)) != nullptr) {
        // Relative to the open directory, so no path is built (or cut).
        struct stat st;
        // An entry may vanish between readdir and this call. It is passed over and the loop goes
        // on, so a batch with such entries is not mistaken for the end of the directory.
        if (fstatat(dirfd(dirp), dp->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) continue;
        if (count >= nstats) {
            nstats *= 2;
            stats = static_cast<NameEntry*>(xrealloc(stats, static_cast<size_t>(nstats), sizeof(NameEntry)));
        }
        stat_to_attrib(&st, &stats[count].attrib);
        // readdir may reuse its record on the next call, so the name has to be copied.
        stats[count].name = xstrdup(dp->d_name);
        stats[count].long_name = ls_file(dp->d_name, &st, 0, 0);
        count++;
    }
    if (count > 0) {
        send_names(req->id, count, stats);
        // send_names has copied the texts into the reply, so both strings of each entry can go.
        for (int i = 0; i < count; i++) {
            xfree(stats[i].name);
            xfree(stats[i].long_name);
        }
    } else {
        // Reached when the stream gave no further entry, which tells the client to stop asking.
        send_status(req->id, SSH_FX_EOF);
    }
    xfree(stats);
}

void process_remove(const SftpRequest* req) {
    const char* name = req->str[0];
    debug3("request %u: remove", req->id);
    logit("remove name \"%s\"", name);
    if (refuse_readonly(req->id)) return;
    // Read-only refusal comes after the log lines, so refused requests show up in the log too.
    send_status(req->id, result_status(unlink(name)));
}

void process_mkdir(const SftpRequest* req) {
    const char* name = req->str[0];
    // Strips the file type from a client's mode. Without one, 0777 is used; in both cases the
    // umask still applies.
    mode_t mode = (req->attrs.flags & SSH_FILEXFER_ATTR_PERMISSIONS) ? req->attrs.perm & 07777 : 0777;
    debug3("request %u: mkdir", req->id);
    logit("mkdir name \"%s\" mode 0%o", name, static_cast<unsigned>(mode));
    if (refuse_readonly(req->id)) return;
    send_status(req->id, result_status(mkdir(name, mode)));
}

void process_rmdir(const SftpRequest* req) {
    const char* name = req->str[0];
    debug3("request %u: rmdir", req->id);
    logit("rmdir name \"%s\"", name);
    if (refuse_readonly(req->id)) return;
    send_status(req->id, result_status(rmdir(name)));
}

void process_realpath(const SftpRequest* req) {
    // An empty path asks for the current directory, while realpath would fail on it with ENOENT.
    const char* path = req->str[0][0] == '\0' ? "." : req->str[0];
    debug3("request %u: realpath", req->id);
    verbose("realpath \"%s\"", path);
    // Allocated by the C library, as long as the path needs.
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) {
        send_status(req->id, errno_to_status(errno));
        return;
    }
    send_one_name(req->id, resolved);
    // Memory from the C library's own allocator, hence free and not xfree.
    free(resolved);
}

// rename(2) that never replaces newpath; the status of the outcome.
uint32_t rename_noreplace(const char* oldpath, const char* newpath) {
    struct stat st;
    // An existing target gives the same SSH_FX_FAILURE that EEXIST maps to, so the client cannot
    // tell which of the two checks refused it.
    if (stat(newpath, &st) != -1) return SSH_FX_FAILURE;
    // The kernel tests and renames in one step, which also covers a target created since the stat
    // above.
    int ret = renameat2(AT_FDCWD, oldpath, AT_FDCWD, newpath, RENAME_NOREPLACE);
    // File systems without the flag: the check above has to do.
    if (ret == -1 && (errno == EINVAL || errno == ENOSYS)) ret = rename(oldpath, newpath);
    return result_status(ret);
}

uint32_t rename_file(const char* oldpath, const char* newpath) {
    // link fails if newpath exists, so nothing is replaced and no separate check is needed. For a
    // moment the file has both names; removing the old one completes the move.
    if (link(oldpath, newpath) == -1) {
        // No hard links here (EPERM also for protected hard links).
        if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EXDEV || errno == EPERM)
            return rename_noreplace(oldpath, newpath);
        return errno_to_status(errno);
    }
    if (unlink(oldpath) == -1) {
        // Read before the next unlink can change errno. That unlink takes the new name away again,
        // leaving the file under its old name as if nothing had happened.
        uint32_t status = errno_to_status(errno);
        unlink(newpath);
        return status;
    }
    return SSH_FX_OK;
}

void process_rename(const SftpRequest* req) {
    const char* oldpath = req->str[0];
    const char* newpath = req->str[1];
    debug3("request %u: rename", req->id);
    logit("rename old \"%s\" new \"%s\"", oldpath, newpath);
    if (refuse_readonly(req->id)) return;
    struct stat sb;
    uint32_t status;
    // lstat, so that a symbolic link is moved as a link and not judged by its target. Regular
    // files can take the route through link; directories cannot be hard-linked and go to the
    // rename call.
    if (lstat(oldpath, &sb) == -1)
        status = errno_to_status(errno);
    else if (S_ISREG(sb.st_mode))
        status = rename_file(oldpath, newpath);
    else
        status = rename_noreplace(oldpath, newpath);
    send_status(req->id, status);
}

void process_readlink(const SftpRequest* req) {
    const char* path = req->str[0];
    debug3("request %u: readlink", req->id);
    verbose("readlink \"%s\"", path);
    char buf[PATH_MAX + 1];
    // readlink adds no terminator. Refusing a completely full buffer below leaves at least one
    // byte for the NUL.
    ssize_t len = readlink(path, buf, sizeof(buf));
    if (len == -1) {
        send_status(req->id, errno_to_status(errno));
        return;
    }
    // A full buffer may hold only part of the link's text.
    if (static_cast<size_t>(len) == sizeof(buf)) {
        send_status(req->id, SSH_FX_FAILURE);
        return;
    }
    buf[len] = '\0';
    send_one_name(req->id, buf);
}

void process_symlink(const SftpRequest* req) {
    // The target is stored as text and need not exist; the second string is the path that gets
    // created.
    const char* target = req->str[0];
    const char* linkpath = req->str[1];
    debug3("request %u: symlink", req->id);
    logit("symlink old \"%s\" new \"%s\"", target, linkpath);
    if (refuse_readonly(req->id)) return;
    send_status(req->id, result_status(symlink(target, linkpath)));
}

void process_extended(const SftpRequest* req) {
    // An extension name we do not know leaves ext null. The client gets a normal refusal and the
    // session goes on.
    if (req->ext == nullptr) {
        send_status(req->id, SSH_FX_OP_UNSUPPORTED);
        return;
    }
    req->ext->handler(req);
}

void process_extended_posix_rename(const SftpRequest* req) {
    const char* oldpath = req->str[0];
    const char* newpath = req->str[1];
    debug3("request %u: posix-rename", req->id);
    logit("posix-rename old \"%s\" new \"%s\"", oldpath, newpath);
    if (refuse_readonly(req->id)) return;
    // Plain rename replaces an existing newpath, which is the difference from SSH_FXP_RENAME.
    send_status(req->id, result_status(rename(oldpath, newpath)));
}

void process_extended_statvfs(const SftpRequest* req) {
    const char* path = req->str[0];
    debug3("request %u: statfs", req->id);
    logit("statfs \"%s\"", path);
    struct statvfs st;
    if (statvfs(path, &st) != 0)
        send_status(req->id, errno_to_status(errno));
    else
        send_statvfs(req->id, &st);
}

void process_extended_fstatvfs(const SftpRequest* req) {
    int handle = handle_from_string(req->str[0], req->str_len[0]);
    debug("request %u: fstatvfs \"%s\" (handle %u)", req->id, handle_log_name(handle),
          static_cast<unsigned>(handle));
    // Works on file handles; an open directory gives -1 and is refused.
    int fd = handle_to_fd(handle);
    struct statvfs st;
    if (fd < 0)
        send_status(req->id, SSH_FX_FAILURE);
    else if (fstatvfs(fd, &st) != 0)
        send_status(req->id, errno_to_status(errno));
    else
        send_statvfs(req->id, &st);
}

void process_extended_hardlink(const SftpRequest* req) {
    const char* oldpath = req->str[0];
    const char* newpath = req->str[1];
    debug3("request %u: hardlink", req->id);
    logit("hardlink old \"%s\" new \"%s\"", oldpath, newpath);
    if (refuse_readonly(req->id)) return;
    // An existing newpath is not replaced: link fails with EEXIST, sent as SSH_FX_FAILURE.
    send_status(req->id, result_status(link(oldpath, newpath)));
}

// Announced in VERSION in this order.
constexpr SftpExtension extensions[] = {
    {"posix-rename" VELK_AT, "1", {PATH, PATH}, process_extended_posix_rename},
    {"statvfs" VELK_AT, "2", {PATH}, process_extended_statvfs},
    {"fstatvfs" VELK_AT, "2", {STR}, process_extended_fstatvfs},
    {"hardlink" VELK_AT, "1", {PATH, PATH}, process_extended_hardlink},
    {nullptr, nullptr, {}, nullptr},
};

// INIT has no request id; its one number is the client's version. The answer names our own version
// whatever the client sent.
void process_init(const SftpRequest* req) {
    version = req->num;
    verbose("received client version %u", version);
    ByteBuffer m;
    buffer_init(&m);
    buffer_put_char(&m, SSH_FXP_VERSION);
    buffer_put_int(&m, SSH2_FILEXFER_VERSION);
    // Name and revision pairs run to the end of the message without a count. The client learns
    // from them which extended requests it may send.
    for (const SftpExtension* ext = extensions; ext->name != nullptr; ext++) {
        buffer_put_cstring(&m, ext->name);
        buffer_put_cstring(&m, ext->revision);
    }
    send_msg(&m);
    buffer_free(&m);
}

// Drives both parsing and dispatch: adding a request means adding a row here and a handler that
// matches its layout. The row with a null handler ends the search, so it must stay last.
constexpr RequestRow requests[] = {
    {SSH_FXP_INIT, false, {U32}, process_init},                // 1
    {SSH_FXP_OPEN, true, {PATH, U32, ATTRS}, process_open},    // 3
    {SSH_FXP_CLOSE, true, {STR}, process_close},               // 4
    {SSH_FXP_READ, true, {STR, U64, U32}, process_read},       // 5
    {SSH_FXP_WRITE, true, {STR, U64, STR}, process_write},     // 6
    {SSH_FXP_LSTAT, true, {PATH}, process_lstat},              // 7
    {SSH_FXP_FSTAT, true, {STR}, process_fstat},               // 8
    {SSH_FXP_SETSTAT, true, {PATH, ATTRS}, process_setstat},   // 9
    {SSH_FXP_FSETSTAT, true, {STR, ATTRS}, process_fsetstat},  // 10
    {SSH_FXP_OPENDIR, true, {PATH}, process_opendir},          // 11
    {SSH_FXP_READDIR, true, {STR}, process_readdir},           // 12
    {SSH_FXP_REMOVE, true, {PATH}, process_remove},            // 13
    {SSH_FXP_MKDIR, true, {PATH, ATTRS}, process_mkdir},       // 14
    {SSH_FXP_RMDIR, true, {PATH}, process_rmdir},              // 15
    {SSH_FXP_REALPATH, true, {PATH}, process_realpath},        // 16
    {SSH_FXP_STAT, true, {PATH}, process_stat},                // 17
    {SSH_FXP_RENAME, true, {PATH, PATH}, process_rename},      // 18
    {SSH_FXP_READLINK, true, {PATH}, process_readlink},        // 19
    {SSH_FXP_SYMLINK, true, {PATH, PATH}, process_symlink},    // 20
    {SSH_FXP_EXTENDED, true, {}, process_extended},            // 200
    {0, false, {}, nullptr},
};

// A layout may hold at most two strings, one of each number and attributes.
constexpr bool layout_fits(const SftpField* fields, int n) {
    // The limits follow the members of SftpRequest. A second U32 would overwrite the first in num,
    // and a third string would be stored past the end of str.
    int strs = 0, u32s = 0, u64s = 0, attrs = 0;
    for (int i = 0; i < n && fields[i] != END; i++) {
        strs += fields[i] == STR || fields[i] == PATH;
        u32s += fields[i] == U32;
        u64s += fields[i] == U64;
        attrs += fields[i] == ATTRS;
    }
    return strs <= 2 && u32s <= 1 && u64s <= 1 && attrs <= 1;
}

// The 4 and 3 are the array sizes in RequestRow and SftpExtension and must change along with them.
constexpr bool layouts_fit() {
    for (const RequestRow& row : requests)
        if (!layout_fits(row.fields, 4)) return false;
    for (const SftpExtension& ext : extensions)
        if (!layout_fits(ext.fields, 3)) return false;
    return true;
}
// parse_fields does not check its string index at run time; this check at compile time is what
// bounds it.
static_assert(layouts_fit(), "a request layout does not fit SftpRequest");

// Fills req in wire order. nstr is kept by the caller so that the fields of an extension continue
// after strings already stored.
void parse_fields(ByteBuffer* m, const SftpField* fields, int n, SftpRequest* req, int* nstr) {
    for (int i = 0; i < n && fields[i] != END; i++) {
        switch (fields[i]) {
            case U32:
                req->num = buffer_get_int(m);
                break;
            case U64:
                req->offset = buffer_get_int64(m);
                break;
            case STR:
            case PATH:
                // The request owns the new string until sftp_request_free. For PATH the text
                // length is compared with the wire length: "a" plus NUL has length 2 and passes (1
                // + 1 is not below 2), while "a", NUL, "b" has length 3 and is marked bad.
                req->str[*nstr] = static_cast<char*>(buffer_get_string(m, &req->str_len[*nstr]));
                // A single NUL at the end, as some clients send, ends the name anyway.
                if (fields[i] == PATH && strlen(req->str[*nstr]) + 1 < req->str_len[*nstr])
                    req->bad_path = true;
                (*nstr)++;
                break;
            case ATTRS:
                // Copied because the decoder's record is shared and the next call overwrites it.
                req->attrs = *decode_attrib(m);
                break;
            case END:
            default:
                return;
        }
    }
}

const RequestRow* find_request(uint8_t type) {
    const RequestRow* row = requests;
    while (row->handler != nullptr && row->type != type) row++;
    // Stopping at the end row means the type is not one we serve.
    return row->handler != nullptr ? row : nullptr;
}

const SftpExtension* find_extension(const char* name) {
    for (const SftpExtension* ext = extensions; ext->name != nullptr; ext++)
        if (strcmp(ext->name, name) == 0) return ext;
    return nullptr;
}

}  // namespace

// Returns 1 with a message in msg, 0 when more input is needed, and -1 when the length is over the
// limit. Input is consumed in the first case alone, so a partial message stays queued for the next
// try.
int sftp_take_message(ByteBuffer* in, ByteBuffer* msg) {
    buffer_clear(msg);
    uint32_t avail = buffer_len(in);
    // Four bytes of length and at least the type byte.
    if (avail < 5) return 0;
    uint32_t msg_len = get_u32(buffer_ptr(in));
    // Tested before the addition below, which would wrap for huge values: 0xffffffff + 4 is 3 in
    // 32 bits and would pass for a complete message.
    if (msg_len > SFTP_MAX_MSG_LENGTH) return -1;
    if (avail < msg_len + 4) return 0;
    buffer_consume(in, 4);
    // The handler reads only from its own message, never from the next one.
    buffer_append(msg, buffer_ptr(in), msg_len);
    buffer_consume(in, msg_len);
    return 1;
}

int sftp_parse_request(ByteBuffer* msg, SftpRequest* req) {
    // Fields outside the layout are then zero or null, which sftp_request_free needs to tell what
    // was allocated.
    memset(req, 0, sizeof(*req));
    req->type = static_cast<uint8_t>(buffer_get_char(msg));  // type
    const RequestRow* row = find_request(req->type);
    if (row == nullptr) return -1;
    if (row->has_id) req->id = buffer_get_int(msg);  // request-id
    int nstr = 0;
    // For SSH_FXP_EXTENDED this reads nothing, as the layout depends on the name that follows.
    parse_fields(msg, row->fields, 4, req, &nstr);
    if (req->type == SSH_FXP_EXTENDED) {
        req->ext_name = static_cast<char*>(buffer_get_string(msg, nullptr));  // extended-request
        req->ext = find_extension(req->ext_name);
        // With an unknown name the layout of the rest is unknown too, so it stays unread in msg.
        if (req->ext != nullptr) parse_fields(msg, req->ext->fields, 3, req, &nstr);
    }
    return 0;
}

void sftp_request_free(SftpRequest* req) {
    // By reference, so that the pointers in the request itself are cleared. Works on a request
    // whose parsing stopped early, where the strings not reached are null.
    for (char*& s : req->str) {
        if (s != nullptr) xfree(s);
        s = nullptr;
    }
    if (req->ext_name != nullptr) xfree(req->ext_name);
    memset(req, 0, sizeof(*req));
}

namespace {

// True when a whole request (or an over-long one, which ends the session)
// waits in the input queue.
bool request_queued() {
    // Makes the same tests as sftp_take_message without consuming. The two must agree: if this
    // said yes and that one no, serve would spin with a zero timeout; the other way round, a
    // queued request would wait for unrelated input.
    uint32_t avail = buffer_len(&iqueue);
    if (avail < 5) return false;
    uint32_t msg_len = get_u32(buffer_ptr(&iqueue));
    return msg_len > SFTP_MAX_MSG_LENGTH || avail >= msg_len + 4;
}

void process() {
    static ByteBuffer msg;
    // Set up on the first call and then kept, so later messages reuse its storage.
    if (msg.alloc == 0) buffer_init(&msg);
    int r = sftp_take_message(&iqueue, &msg);
    if (r == 0) return;
    if (r < 0) {
        error("bad message from %s local user %s", client_addr, pw->pw_name);
        plimo_server_cleanup_exit(11);
    }
    // Parsed from its own copy: a request that claims more than its length
    // ends the session in the buffer reader and never reaches the next one.
    SftpRequest req;
    if (sftp_parse_request(&msg, &req) != 0) {
        // The whole message has already left the queue, so the next one is still read from its
        // proper start.
        error("Unknown message %d", req.type);
    } else if (req.bad_path) {
        // Cut at the NUL it would name another file: refused untouched.
        send_status(req.id, SSH_FX_BAD_MESSAGE);
    } else {
        // Cannot be null: parsing succeeded, so the type is in the table.
        find_request(req.type)->handler(&req);
    }
    // Fields the handler did not read are ignored.
    buffer_clear(&msg);
    // Comes last because handlers work on strings the request owns.
    sftp_request_free(&req);
}

[[noreturn]] void usage(const char* progname) {
    fprintf(stderr,
            "usage: %s [-ehR] [-d start_directory] [-f log_facility] [-l log_level]\n"
            "\t[-u umask]\n",
            progname);
    plimo_server_cleanup_exit(1);
}

// A whole octal number 0 to 0777, else fatal.
mode_t parse_umask(const char* arg) {
    size_t n = strlen(arg);
    // strtoul would accept leading blanks and a sign, and would stop quietly at a bad digit;
    // requiring octal digits throughout rules that out.
    if (n == 0 || strspn(arg, "01234567") != n) fatal("Invalid umask \"%s\"", arg);
    // strtoul sets errno on overflow but does not clear it, so an old value could be taken for a
    // failure.
    errno = 0;
    unsigned long mask = strtoul(arg, nullptr, 8);
    // "022" gives 18 and passes; "1000" gives 512, above the limit of 511.
    if (errno != 0 || mask > 0777) fatal("Invalid umask \"%s\"", arg);
    return static_cast<mode_t>(mask);
}

// The initial values are what applies when an option is absent. homedir is an owned string, null
// unless -d was given.
struct ServerOptions {
    const char* progname;
    LogFacility facility = SYSLOG_FACILITY_AUTH;
    int on_stderr = 0;
    char* homedir = nullptr;
};

void parse_options(int argc, char** argv, struct passwd* user_pw, ServerOptions* o) {
    int ch;
    while ((ch = BSDgetopt(argc, argv, "d:f:l:u:cehR")) != -1) {
        switch (ch) {
            case 'R':
                readonly = 1;
                break;
            case 'c':
                // The rest of the vector is not ours to read.
                return;
            case 'e':
                o->on_stderr = 1;
                break;
            case 'l':
                log_level = log_level_number(BSDoptarg);
                if (log_level == SYSLOG_LEVEL_NOT_SET) error("Invalid log level \"%s\"", BSDoptarg);
                break;
            case 'f':
                o->facility = log_facility_number(BSDoptarg);
                if (o->facility == SYSLOG_FACILITY_NOT_SET) error("Invalid log facility \"%s\"", BSDoptarg);
                break;
            case 'd': {
                // Expands a leading tilde first, then %d to the user's home directory and %u to
                // the user name, so "%d/in" becomes a directory inside the home. A repeated -d
                // replaces the earlier one.
                char* cp = tilde_expand_filename(BSDoptarg, user_pw->pw_uid);
                if (o->homedir != nullptr) xfree(o->homedir);
                o->homedir = percent_expand(cp, "d", user_pw->pw_dir, "u", user_pw->pw_name, nullptr);
                xfree(cp);
                break;
            }
            case 'u':
                // Takes effect at once for the process and so limits the modes of later open and
                // mkdir requests.
                umask(parse_umask(BSDoptarg));
                break;
            case 'h':
            default:
                // Does not return, so no break is needed.
                usage(o->progname);
        }
    }
}

// The client's address from VELK_CONNECTION ("UNKNOWN" without it).
void set_client_addr() {
    const char* env = getenv("VELK_CONNECTION");
    if (env == nullptr) {
        client_addr = xstrdup("UNKNOWN");
        return;
    }
    // A copy, because the string is cut in place at the first space and the environment should
    // stay as it is. The first word is kept: "a b c" gives "a".
    client_addr = xstrdup(env);
    char* cp = strchr(client_addr, ' ');
    if (cp == nullptr) {
        error("Malformed VELK_CONNECTION variable: \"%s\"", env);
        plimo_server_cleanup_exit(255);
    }
    *cp = '\0';
}

void read_input(int in) {
    char buf[SFTP_READ_CHUNK];
    ssize_t len = read(in, buf, sizeof(buf));
    if (len == 0) {
        debug("read eof");
        // End of input is the normal end of a session, hence code 0.
        plimo_server_cleanup_exit(0);
    } else if (len < 0) {
        error("read: %s", strerror(errno));
        plimo_server_cleanup_exit(1);
    }
    // The piece may hold part of a request or several; message limits are worked out later from
    // the queue.
    buffer_append(&iqueue, buf, static_cast<uint32_t>(len));
}

void write_output(int out) {
    ssize_t len = write(out, buffer_ptr(&oqueue), buffer_len(&oqueue));
    if (len < 0) {
        error("write: %s", strerror(errno));
        plimo_server_cleanup_exit(1);
    }
    // The kernel may take less than offered. What is left stays at the front of the queue for the
    // next pass.
    buffer_consume(&oqueue, static_cast<uint32_t>(len));
}

[[noreturn]] void serve(int in, int out) {
    for (;;) {
        // select overwrites the sets with its result, so they are built anew on each pass.
        fd_set rset;
        fd_set wset;
        FD_ZERO(&rset);
        FD_ZERO(&wset);
        // Read only while both queues have room for what that may bring.
        bool output_room = buffer_check_alloc(&oqueue, SFTP_MAX_MSG_LENGTH) != 0;
        // A client that sends requests without reading replies fills the output queue; input then
        // stops until it drains, which keeps memory bounded.
        if (output_room && buffer_check_alloc(&iqueue, SFTP_READ_CHUNK)) FD_SET(in, &rset);
        // An output descriptor is writable most of the time, so watching it with nothing to send
        // would make select return at once over and over.
        if (buffer_len(&oqueue) > 0) FD_SET(out, &wset);
        // A queued request is served without waiting for more input.
        struct timeval zero = {0, 0};
        // A null timeout sleeps until a descriptor is ready. If the output queue lacks room, a
        // queued request does not count, as it could not be served yet.
        struct timeval* timeout = output_room && request_queued() ? &zero : nullptr;
        int nfds = (in > out ? in : out) + 1;
        if (select(nfds, &rset, &wset, nullptr, timeout) < 0) {
            // A signal interrupted the wait; the sets are not valid then, so start over.
            if (errno == EINTR) continue;
            error("select: %s", strerror(errno));
            plimo_server_cleanup_exit(2);
        }
        if (FD_ISSET(in, &rset)) read_input(in);
        if (FD_ISSET(out, &wset)) write_output(out);
        // Room is checked again, since reading and writing have changed the picture. At most one
        // request is served before the loop returns to select, so replies keep flowing while many
        // requests are queued.
        if (buffer_check_alloc(&oqueue, SFTP_MAX_MSG_LENGTH)) process();
    }
}

}  // namespace

void plimo_server_cleanup_exit(int code) {
    // If startup ends before both are set, as with a usage error, no session was announced and
    // none is reported closed.
    if (pw != nullptr && client_addr != nullptr) {
        handle_log_exit();
        logit("session closed for local user %s from [%s]", pw->pw_name, client_addr);
    }
    // Ends the process without running exit handlers or flushing stdio buffers. Replies still in
    // the output queue are dropped.
    _exit(code);
}

void plimo_server_main(int argc, char** argv, struct passwd* user_pw) {
    ServerOptions o;
    o.progname = velk_get_progname(argc > 0 ? argv[0] : nullptr);
    // Logging is needed already while options are parsed, so it starts with the defaults and is
    // set up again below with the values chosen.
    log_init(o.progname, log_level, o.facility, o.on_stderr);
    pw = pwcopy(user_pw);

    parse_options(argc, argv, user_pw, &o);
    log_init(o.progname, log_level, o.facility, o.on_stderr);

    // Must precede the opening log line, which prints the address.
    set_client_addr();
    logit("session opened for local user %s from [%s]", pw->pw_name, client_addr);

    int in = STDIN_FILENO;
    int out = STDOUT_FILENO;
    // Both queues must be ready before serve, which checks them before it reads anything.
    buffer_init(&iqueue);
    buffer_init(&oqueue);

    // A failure is logged and the session carries on in the current directory, against which
    // relative paths are then resolved.
    if (o.homedir != nullptr && chdir(o.homedir) != 0)
        error("chdir to \"%s\" failed: %s", o.homedir, strerror(errno));

    // Does not return; the session ends through plimo_server_cleanup_exit or a fatal error.
    serve(in, out);
}

}  // namespace velk
