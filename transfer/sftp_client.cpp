// SFTP client requests, pipelined transfers and recursive transfers.
#include "transfer/sftp_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>

#include "support/atomicio.h"
#include "support/bufaux.h"
#include "support/config.h"
#include "support/log.h"
#include "support/xmalloc.h"
#include "transfer/progressmeter.h"

namespace velk {

// Speaks the client side of SFTP over a pair of descriptors: after the opening handshake, requests
// carry an id and replies are matched to it. do_init settles version and extensions and yields the
// connection the other calls take. Simple operations send one request and read its answer at once,
// so they need a connection with nothing outstanding. Downloads and uploads keep several requests
// in flight and drain them before returning, and the directory calls walk a tree on top of them.
// Setting interrupted makes the loops stop issuing work, collect pending replies and let the
// transfers report failure.
volatile sig_atomic_t interrupted = 0;
int showprogress = 1;

namespace {

// Directory recursion bound of the recursive transfers.
constexpr int MAX_DIR_DEPTH = 64;
// Largest READ a version-0 server is asked for.
constexpr uint32_t VERSION0_BUFLEN = 20480;
// Shortest READ asked after short DATA replies.
constexpr uint32_t MIN_READ_SIZE = 512;

// An extension counts as supported only when both name and revision match, so statvfs announced as
// "1" leaves its bit unset. The bits end up in the connection's extensions mask, which do_rename,
// do_hardlink and do_statvfs test before using one.
struct KnownExtension {
    const char* name;
    const char* revision;
    uint32_t bit;
};

// The null entry stops the search in do_init and has to stay last.
constexpr KnownExtension known_extensions[] = {
    {"posix-rename" VELK_AT, "1", PLIMO_EXT_POSIX_RENAME},
    {"statvfs" VELK_AT, "2", PLIMO_EXT_STATVFS},
    {"fstatvfs" VELK_AT, "2", PLIMO_EXT_FSTATVFS},
    {"hardlink" VELK_AT, "1", PLIMO_EXT_HARDLINK},
    {nullptr, nullptr, 0},
};

// Each request needs its own id while it is pending. do_upload is the exception to this counter:
// it numbers its WRITE requests itself, starting after the id of its OPEN.
uint32_t take_id(PlimoConnection* conn) {
    return conn->next_id++;
}

// A null callback means no throttling. rate_limit is still zero during the handshake in do_init,
// so the limiters are not used before they have been initialised.
AtomicioCallback rate_cb(const PlimoConnection* conn) {
    return conn->rate_limit != 0 ? transfer_rate_cb : nullptr;
}

// Sends without waiting. The caller picks the id beforehand and has to read the reply carrying it
// before it starts another simple request, or that request's id check will fail.
void send_string_request(PlimoConnection* conn, uint32_t id, uint8_t code, const char* s, uint32_t len) {
    ByteBuffer msg;
    buffer_init(&msg);
    buffer_put_char(&msg, code);
    buffer_put_int(&msg, id);
    buffer_put_string(&msg, s, len);
    send_message(conn, &msg);
    debug3("Sent message fd %d T:%u I:%u", conn->output_fd, code, id);
    buffer_free(&msg);
}

// The string is a path for MKDIR and SETSTAT but a server handle for FSETSTAT. Handles are opaque
// bytes that may contain zeros, which is why the length is passed instead of being measured here.
void send_string_attrs_request(PlimoConnection* conn, uint32_t id, uint8_t code, const char* s, uint32_t len,
                               const FileAttributes* a) {
    ByteBuffer msg;
    buffer_init(&msg);
    buffer_put_char(&msg, code);
    buffer_put_int(&msg, id);
    buffer_put_string(&msg, s, len);
    encode_attrib(&msg, a);
    send_message(conn, &msg);
    debug3("Sent message fd %d T:%u I:%u", conn->output_fd, code, id);
    buffer_free(&msg);
}

// Sends a request of two path strings (rename, link, symlink) with an
// extension name in front when ext is set.
uint32_t send_two_paths(PlimoConnection* conn, uint8_t code, const char* ext, const char* p1,
                        const char* p2) {
    ByteBuffer msg;
    buffer_init(&msg);
    uint32_t id = take_id(conn);
    buffer_put_char(&msg, code);
    buffer_put_int(&msg, id);
    // For SSH_FXP_EXTENDED the server reads the extension name first to know how to parse the
    // rest, so it must come before the paths.
    if (ext != nullptr) buffer_put_cstring(&msg, ext);
    buffer_put_cstring(&msg, p1);
    buffer_put_cstring(&msg, p2);
    send_message(conn, &msg);
    buffer_free(&msg);
    return id;
}

// Reads one reply into msg (set up here): its type, and its id into *id.
uint32_t read_reply(PlimoConnection* conn, ByteBuffer* msg, uint32_t* id) {
    // On return the type and id have been consumed and the remaining fields are still unread. The
    // caller owns msg and must free it on each path out, including the early ones.
    buffer_init(msg);
    read_message(conn, msg);
    // Narrowing to uint8_t first keeps types above 127, such as 201, positive whatever the sign of
    // the getter's result.
    uint32_t type = static_cast<uint8_t>(buffer_get_char(msg));  // type
    *id = buffer_get_int(msg);                                   // request-id
    return type;
}

// A wrong id means requests and replies are out of step, and nothing read later could be
// attributed correctly, so the program ends here instead of returning an error.
void check_id(uint32_t id, uint32_t expected) {
    if (id != expected) fatal("ID mismatch (%u != %u)", id, expected);
}

}  // namespace

// Adapts the untyped callback used by the I/O loops to the limiter; which limiter is charged
// depends on the pointer that send_message or read_message hands over.
int transfer_rate_cb(void* limiter, size_t amount) {
    bandwidth_limit(static_cast<RateLimiter*>(limiter), amount);
    return 0;
}

// Puts a four-byte length in front of the message. The length counts the body only, so a 9-byte
// message goes out as 13 bytes. The buffer is emptied after sending and can be used again, as
// do_init does for the reply.
void send_message(PlimoConnection* conn, ByteBuffer* m) {
    uint32_t mlen = buffer_len(m);
    if (mlen > SFTP_MAX_MSG_LENGTH) fatal("Outbound message too long %u", mlen);
    unsigned char mlenbuf[4];
    put_u32(mlenbuf, mlen);
    struct iovec iov[2];
    iov[0].iov_base = mlenbuf;
    iov[0].iov_len = sizeof(mlenbuf);
    iov[1].iov_base = buffer_ptr(m);
    iov[1].iov_len = mlen;
    // Length and body go out through one gathered write, which avoids copying the body to make
    // room for the prefix. Anything less than the full total is fatal, because the server would
    // take the next message for the rest of this one.
    if (atomiciov6(writev, conn->output_fd, iov, 2, rate_cb(conn), &conn->outbound_limiter) !=
        mlen + sizeof(mlenbuf))
        fatal("Couldn't send packet: %s", strerror(errno));
    buffer_clear(m);
}

// Replaces the contents of m with exactly one message body, reading the length first and then that
// many bytes. It blocks until the message is complete; end of stream or a read error ends the
// program, so callers have no failure to check.
void read_message(PlimoConnection* conn, ByteBuffer* m) {
    unsigned char lenbuf[4];
    buffer_clear(m);
    if (atomicio6(read, conn->input_fd, lenbuf, sizeof(lenbuf), rate_cb(conn), &conn->inbound_limiter) !=
        sizeof(lenbuf)) {
        if (errno == EPIPE) fatal("Connection closed");
        fatal("Couldn't read packet: %s", strerror(errno));
    }
    uint32_t msg_len = get_u32(lenbuf);
    // The length comes from the peer, so it is bounded before any space is reserved for it.
    if (msg_len > SFTP_MAX_MSG_LENGTH) fatal("Received message too long %u", msg_len);
    void* p = buffer_append_space(m, msg_len);
    if (atomicio6(read, conn->input_fd, p, msg_len, rate_cb(conn), &conn->inbound_limiter) != msg_len) {
        if (errno == EPIPE) fatal("Connection closed");
        fatal("Read packet: %s", strerror(errno));
    }
}

PlimoConnection* do_init(int fd_in, int fd_out, uint32_t transfer_buflen, uint32_t num_requests,
                         uint64_t limit_kbps) {
    // Zeroed memory matters here: the extension mask is built up with |= and rate_limit has to
    // read as zero until the handshake is over.
    auto* ret = static_cast<PlimoConnection*>(xcalloc(1, sizeof(PlimoConnection)));
    ret->input_fd = fd_in;
    ret->output_fd = fd_out;
    ret->buffer_length = transfer_buflen;
    ret->max_requests = num_requests;
    ret->next_id = 1;

    ByteBuffer msg;
    buffer_init(&msg);
    buffer_put_char(&msg, SSH_FXP_INIT);
    buffer_put_int(&msg, SSH2_FILEXFER_VERSION);
    send_message(ret, &msg);
    // The VERSION reply holds the version number where other replies hold a request id, so
    // read_reply cannot be used for it.
    read_message(ret, &msg);

    uint8_t type = static_cast<uint8_t>(buffer_get_char(&msg));
    if (type != SSH_FXP_VERSION) {
        error("Invalid packet back from VELK2_FXP_INIT (type %u)", type);
        buffer_free(&msg);
        xfree(ret);
        return nullptr;
    }
    ret->server_version = buffer_get_int(&msg);
    debug2("Remote version: %u", ret->server_version);

    // Name and value pairs follow until the message is used up; a server without extensions sends
    // none, and the loop does not run.
    while (buffer_len(&msg) > 0) {
        uint32_t name_len;
        uint32_t value_len;
        // Either may be binary (some servers send structured data here).
        auto* name = static_cast<char*>(buffer_get_string(&msg, &name_len));    // extension-name
        auto* value = static_cast<char*>(buffer_get_string(&msg, &value_len));  // extension-data
        const KnownExtension* e = known_extensions;
        // Lengths are compared before the bytes because the strings may contain zeros; memcmp then
        // never looks past the shorter one.
        while (e->name != nullptr &&
               !(name_len == strlen(e->name) && memcmp(name, e->name, name_len) == 0 &&
                 value_len == strlen(e->revision) && memcmp(value, e->revision, value_len) == 0))
            e++;
        if (e->name != nullptr) {
            ret->extensions |= e->bit;
            debug2("Server supports extension \"%s\" revision %s", name, value);
        } else {
            debug2("Unrecognised server extension \"%s\"", name);
        }
        xfree(name);
        xfree(value);
    }
    buffer_free(&msg);

    // Done before the limiters are set up, since they are given the buffer length that will really
    // be used. A requested 32768 becomes 20480 here, while 16384 stays.
    if (ret->server_version == 0 && ret->buffer_length > VERSION0_BUFLEN)
        ret->buffer_length = VERSION0_BUFLEN;

    ret->rate_limit = limit_kbps;
    if (ret->rate_limit > 0) {
        bandwidth_limit_init(&ret->inbound_limiter, ret->rate_limit, ret->buffer_length);
        bandwidth_limit_init(&ret->outbound_limiter, ret->rate_limit, ret->buffer_length);
    }
    return ret;
}

uint32_t plimo_proto_version(const PlimoConnection* conn) {
    return conn->server_version;
}

// Waits for the answer to a single request. The very next message must be a STATUS with the
// expected id, so it must not be called while pipelined reads or writes are pending. A failure
// status is returned to the caller without an error message of its own.
uint32_t expect_status(PlimoConnection* conn, uint32_t expected_id) {
    ByteBuffer msg;
    uint32_t id;
    uint32_t type = read_reply(conn, &msg, &id);
    check_id(id, expected_id);
    if (type != SSH_FXP_STATUS) fatal("Expected VELK2_FXP_STATUS(%u) packet, got %u", SSH_FXP_STATUS, type);
    uint32_t status = buffer_get_int(&msg);  // error/status code
    buffer_free(&msg);
    debug3("VELK2_FXP_STATUS %u", status);
    return status;
}

// The handle is a new string that the caller frees, and *len is its only reliable length. A STATUS
// reply is logged with the formatted text and gives nullptr, in which case *len has not been set.
char* get_handle(PlimoConnection* conn, uint32_t expected_id, uint32_t* len, const char* errfmt, ...) {
    char errmsg[256];
    va_list args;
    va_start(args, errfmt);
    // Formatted before the reply is read, so that the same text can introduce each of the messages
    // below. Long paths are cut at 255 characters.
    vsnprintf(errmsg, sizeof(errmsg), errfmt, args);
    va_end(args);

    ByteBuffer msg;
    uint32_t id;
    uint32_t type = read_reply(conn, &msg, &id);
    if (id != expected_id) fatal("%s: ID mismatch (%u != %u)", errmsg, id, expected_id);
    if (type == SSH_FXP_STATUS) {
        int status = static_cast<int>(buffer_get_int(&msg));
        error("%s: %s", errmsg, fx2txt(status));
        buffer_free(&msg);
        return nullptr;
    }
    if (type != SSH_FXP_HANDLE)
        fatal("%s: Expected VELK2_FXP_HANDLE(%u) packet, got %u", errmsg[0] ? errmsg : "get_handle",
              SSH_FXP_HANDLE, type);
    auto* handle = static_cast<char*>(buffer_get_string(&msg, len));  // handle
    buffer_free(&msg);
    return handle;
}

// The result points to a record that the next decoded attributes overwrite, so it is not freed,
// and a caller that needs it beyond the next request copies it first. With quiet set, a failed
// stat is logged at debug level only, for callers that merely probe.
FileAttributes* receive_attrs(PlimoConnection* conn, uint32_t expected_id, int quiet) {
    ByteBuffer msg;
    uint32_t id;
    uint32_t type = read_reply(conn, &msg, &id);
    debug3("Received stat reply T:%u I:%u", type, id);
    check_id(id, expected_id);
    if (type == SSH_FXP_STATUS) {
        int status = static_cast<int>(buffer_get_int(&msg));
        if (quiet)
            debug("Couldn't stat remote file: %s", fx2txt(status));
        else
            error("Couldn't stat remote file: %s", fx2txt(status));
        buffer_free(&msg);
        return nullptr;
    }
    if (type != SSH_FXP_ATTRS) fatal("Expected VELK2_FXP_ATTRS(%u) packet, got %u", SSH_FXP_ATTRS, type);
    FileAttributes* a = decode_attrib(&msg);
    buffer_free(&msg);
    return a;
}

// Fills st only on success; after a STATUS reply it returns -1 and st is as the caller left it.
int receive_statvfs(PlimoConnection* conn, PlimoStatvfs* st, uint32_t expected_id, int quiet) {
    ByteBuffer msg;
    uint32_t id;
    uint32_t type = read_reply(conn, &msg, &id);
    debug3("Received statvfs reply T:%u I:%u", type, id);
    check_id(id, expected_id);
    if (type == SSH_FXP_STATUS) {
        int status = static_cast<int>(buffer_get_int(&msg));
        if (quiet)
            debug("Couldn't statvfs: %s", fx2txt(status));
        else
            error("Couldn't statvfs: %s", fx2txt(status));
        buffer_free(&msg);
        return -1;
    }
    if (type != SSH_FXP_EXTENDED_REPLY)
        fatal("Expected VELK2_FXP_EXTENDED_REPLY(%u) packet, got %u", SSH_FXP_EXTENDED_REPLY, type);
    memset(st, 0, sizeof(*st));
    // These reads follow the order of the fields in the message, so they cannot be rearranged. The
    // flag word sits before f_namemax and is held back for translation.
    st->f_bsize = buffer_get_int64(&msg);
    st->f_frsize = buffer_get_int64(&msg);
    st->f_blocks = buffer_get_int64(&msg);
    st->f_bfree = buffer_get_int64(&msg);
    st->f_bavail = buffer_get_int64(&msg);
    st->f_files = buffer_get_int64(&msg);
    st->f_ffree = buffer_get_int64(&msg);
    st->f_favail = buffer_get_int64(&msg);
    st->f_fsid = buffer_get_int64(&msg);
    uint64_t flag = buffer_get_int64(&msg);
    st->f_namemax = buffer_get_int64(&msg);
    // The protocol's flag bits are mapped to the local ST_ constants one at a time, since the two
    // sets need not share values. Other bits are dropped.
    st->f_flag = (flag & SSH_FXE_STATVFS_ST_RDONLY) ? ST_RDONLY : 0;
    st->f_flag |= (flag & SSH_FXE_STATVFS_ST_NOSUID) ? ST_NOSUID : 0;
    buffer_free(&msg);
    return 0;
}

// Waits for the server's status and returns it, so a write error that the server reports only at
// close still reaches the caller. The handle's memory stays with the caller, who frees it whether
// or not the close succeeded.
int do_close(PlimoConnection* conn, const char* handle, uint32_t handle_len) {
    uint32_t id = take_id(conn);
    ByteBuffer msg;
    buffer_init(&msg);
    buffer_put_char(&msg, SSH_FXP_CLOSE);
    buffer_put_int(&msg, id);
    buffer_put_string(&msg, handle, handle_len);
    send_message(conn, &msg);
    debug3("Sent message VELK2_FXP_CLOSE I:%u", id);
    buffer_free(&msg);
    int status = static_cast<int>(expect_status(conn, id));
    if (status != static_cast<int>(SSH_FX_OK)) error("Couldn't close file: %s", fx2txt(status));
    return status;
}

namespace {

// Grows the array by one entry and keeps a null pointer behind the last one after each call, so
// the list can be walked or freed at any point. Two slots beyond *ents are reserved for that
// reason. Strings and attributes are copied, because the caller frees its strings and the
// attribute record is reused.
void append_dirent(PlimoDirEntry*** dir, size_t* ents, const char* filename, const char* longname,
                   const FileAttributes* a) {
    *dir = static_cast<PlimoDirEntry**>(xrealloc(*dir, *ents + 2, sizeof(**dir)));
    auto* e = static_cast<PlimoDirEntry*>(xcalloc(1, sizeof(PlimoDirEntry)));
    e->filename = xstrdup(filename);
    e->longname = xstrdup(longname);
    e->attrs = *a;
    (*dir)[(*ents)++] = e;
    (*dir)[*ents] = nullptr;
}

// One READDIR answer into *dir. 1 at the end of the directory, 0 for more,
// or the (positive) status code of a failure.
int read_one_dir_reply(PlimoConnection* conn, const char* path, uint32_t id, PlimoDirEntry*** dir,
                       size_t* ents) {
    ByteBuffer msg;
    uint32_t rid;
    uint32_t type = read_reply(conn, &msg, &rid);
    debug3("Received reply T:%u I:%u", type, rid);
    check_id(rid, id);
    int result = 0;
    if (type == SSH_FXP_STATUS) {
        int status = static_cast<int>(buffer_get_int(&msg));
        debug3("Received VELK2_FXP_STATUS %d", status);
        // End of directory arrives as a status too, but it is the normal way for the listing to
        // finish and is not logged as an error.
        if (status == static_cast<int>(SSH_FX_EOF)) {
            result = 1;
        } else {
            error("Couldn't read directory: %s", fx2txt(status));
            result = status;
        }
        buffer_free(&msg);
        return result;
    }
    if (type != SSH_FXP_NAME) fatal("Expected VELK2_FXP_NAME(%u) packet, got %u", SSH_FXP_NAME, type);
    uint32_t count = buffer_get_int(&msg);
    // A NAME reply without entries counts as the end; otherwise do_readdir would go on asking a
    // server that has nothing more to give.
    if (count == 0) {
        buffer_free(&msg);
        return 1;
    }
    debug3("Received %d VELK2_FXP_NAME responses", static_cast<int>(count));
    for (uint32_t i = 0; i < count; i++) {
        char* filename = buffer_get_cstring(&msg, nullptr);  // filename
        char* longname = buffer_get_cstring(&msg, nullptr);  // longname
        FileAttributes* a = decode_attrib(&msg);             // attrs
        // A directory entry is a single component, and the recursive download appends it to a
        // local path. A name containing a slash could land outside the target directory, so it is
        // logged and left out while the rest of the reply is still used.
        if (strchr(filename, '/') != nullptr)
            error("Server sent suspect path \"%s\" during readdir of \"%s\"", filename, path);
        else
            append_dirent(dir, ents, filename, longname, a);
        xfree(filename);
        xfree(longname);
    }
    buffer_free(&msg);
    return 0;
}

}  // namespace

// Sets *dir to a null-terminated list on each path, even when the directory cannot be opened, so
// the caller must free it with free_plimo_dirents after failures as well. Returns 0 on success, -1
// if the open failed, or the server's status for a failed read.
int do_readdir(PlimoConnection* conn, const char* path, PlimoDirEntry*** dir) {
    *dir = static_cast<PlimoDirEntry**>(xcalloc(1, sizeof(**dir)));
    uint32_t id = take_id(conn);
    send_string_request(conn, id, SSH_FXP_OPENDIR, path, static_cast<uint32_t>(strlen(path)));
    uint32_t handle_len;
    char* handle = get_handle(conn, id, &handle_len, "remote readdir(\"%s\")", path);
    if (handle == nullptr) return -1;

    size_t ents = 0;
    while (!interrupted) {
        // One READDIR is outstanding at a time. Each answer holds a batch of names, and the handle
        // remembers the position on the server.
        id = take_id(conn);
        debug3("Sending VELK2_FXP_READDIR I:%u", id);
        ByteBuffer msg;
        buffer_init(&msg);
        buffer_put_char(&msg, SSH_FXP_READDIR);
        buffer_put_int(&msg, id);
        buffer_put_string(&msg, handle, handle_len);
        send_message(conn, &msg);
        buffer_free(&msg);
        int r = read_one_dir_reply(conn, path, id, dir, &ents);
        if (r == 1) break;
        // Entries collected before the failure stay in the list; only the remote handle is
        // released here.
        if (r != 0) {
            do_close(conn, handle, handle_len);
            xfree(handle);
            return r;
        }
    }
    do_close(conn, handle, handle_len);
    xfree(handle);
    // A partial listing could pass for the whole directory, so an empty one takes its place. The
    // return value is still 0, which means callers have to look at interrupted themselves.
    if (interrupted) {
        free_plimo_dirents(*dir);
        *dir = static_cast<PlimoDirEntry**>(xcalloc(1, sizeof(**dir)));
    }
    return 0;
}

// Accepts null and stops at the null entry that append_dirent maintains.
void free_plimo_dirents(PlimoDirEntry** s) {
    if (s == nullptr) return;
    for (size_t i = 0; s[i] != nullptr; i++) {
        xfree(s[i]->filename);
        xfree(s[i]->longname);
        xfree(s[i]);
    }
    xfree(s);
}

int do_rm(PlimoConnection* conn, const char* path) {
    debug2("Sending VELK2_FXP_REMOVE \"%s\"", path);
    uint32_t id = take_id(conn);
    send_string_request(conn, id, SSH_FXP_REMOVE, path, static_cast<uint32_t>(strlen(path)));
    int status = static_cast<int>(expect_status(conn, id));
    if (status != static_cast<int>(SSH_FX_OK)) error("Couldn't delete file: %s", fx2txt(status));
    return status;
}

// print_flag only controls the error message; the status comes back either way.
// upload_dir_internal passes 0 because a directory that already exists is an ordinary case for it.
int do_mkdir(PlimoConnection* conn, const char* path, FileAttributes* a, int print_flag) {
    uint32_t id = take_id(conn);
    send_string_attrs_request(conn, id, SSH_FXP_MKDIR, path, static_cast<uint32_t>(strlen(path)), a);
    int status = static_cast<int>(expect_status(conn, id));
    if (status != static_cast<int>(SSH_FX_OK) && print_flag)
        error("Couldn't create directory: %s", fx2txt(status));
    return status;
}

int do_rmdir(PlimoConnection* conn, const char* path) {
    uint32_t id = take_id(conn);
    send_string_request(conn, id, SSH_FXP_RMDIR, path, static_cast<uint32_t>(strlen(path)));
    int status = static_cast<int>(expect_status(conn, id));
    if (status != static_cast<int>(SSH_FX_OK)) error("Couldn't remove directory: %s", fx2txt(status));
    return status;
}

// Against a version 0 server the request goes out under the LSTAT code, and do_lstat ends up here
// too, so both calls send the same message there. The result has the short lifetime described at
// receive_attrs.
FileAttributes* do_stat(PlimoConnection* conn, const char* path, int quiet) {
    uint32_t id = take_id(conn);
    send_string_request(conn, id, conn->server_version == 0 ? SSH_FXP_LSTAT : SSH_FXP_STAT, path,
                        static_cast<uint32_t>(strlen(path)));
    return receive_attrs(conn, id, quiet);
}

// Falls back to do_stat on a version 0 server, so a symbolic link cannot be relied on to show up
// as a link there.
FileAttributes* do_lstat(PlimoConnection* conn, const char* path, int quiet) {
    if (conn->server_version == 0) {
        if (quiet)
            debug("Server version does not support lstat operation");
        else
            logit("Server version does not support lstat operation");
        return do_stat(conn, path, quiet);
    }
    uint32_t id = take_id(conn);
    send_string_request(conn, id, SSH_FXP_LSTAT, path, static_cast<uint32_t>(strlen(path)));
    return receive_attrs(conn, id, quiet);
}

int do_setstat(PlimoConnection* conn, const char* path, FileAttributes* a) {
    uint32_t id = take_id(conn);
    send_string_attrs_request(conn, id, SSH_FXP_SETSTAT, path, static_cast<uint32_t>(strlen(path)), a);
    int status = static_cast<int>(expect_status(conn, id));
    if (status != static_cast<int>(SSH_FX_OK)) error("Couldn't setstat on \"%s\": %s", path, fx2txt(status));
    return status;
}

int do_fsetstat(PlimoConnection* conn, const char* handle, uint32_t handle_len, FileAttributes* a) {
    uint32_t id = take_id(conn);
    send_string_attrs_request(conn, id, SSH_FXP_FSETSTAT, handle, handle_len, a);
    int status = static_cast<int>(expect_status(conn, id));
    if (status != static_cast<int>(SSH_FX_OK)) error("Couldn't fsetstat: %s", fx2txt(status));
    return status;
}

// Returns the server's canonical form of path as a new string for the caller to free, or nullptr
// after logging the status. The directory transfers use it to turn their remote starting point
// into a stable prefix.
char* do_realpath(PlimoConnection* conn, const char* path) {
    uint32_t expected_id = take_id(conn);
    send_string_request(conn, expected_id, SSH_FXP_REALPATH, path, static_cast<uint32_t>(strlen(path)));

    ByteBuffer msg;
    uint32_t id;
    uint32_t type = read_reply(conn, &msg, &id);
    check_id(id, expected_id);
    if (type == SSH_FXP_STATUS) {
        int status = static_cast<int>(buffer_get_int(&msg));
        error("Couldn't canonicalise: %s", fx2txt(status));
        buffer_free(&msg);
        return nullptr;
    }
    if (type != SSH_FXP_NAME) fatal("Expected VELK2_FXP_NAME(%u) packet, got %u", SSH_FXP_NAME, type);
    uint32_t count = buffer_get_int(&msg);
    // One path must give one name. Zero fails this test as well, so the reads below always have an
    // entry to take.
    if (count != 1) fatal("Got multiple names (%d) from VELK_FXP_REALPATH", static_cast<int>(count));
    char* filename = buffer_get_cstring(&msg, nullptr);  // filename
    char* longname = buffer_get_cstring(&msg, nullptr);  // longname
    // Decoded for the debug line alone and not freed, since the record is shared.
    FileAttributes* a = decode_attrib(&msg);             // attrs
    debug3("VELK_FXP_REALPATH %s -> %s size %lu", path, filename, static_cast<unsigned long>(a->size));
    xfree(longname);
    buffer_free(&msg);
    return filename;
}

// Prefers the posix-rename extension when do_init saw it announced, and sends the standard RENAME
// otherwise. Both requests carry the same two paths and are answered by a STATUS, so only the code
// and the leading extension name differ.
int do_rename(PlimoConnection* conn, const char* oldpath, const char* newpath) {
    bool posix = (conn->extensions & PLIMO_EXT_POSIX_RENAME) != 0;
    uint32_t id = posix ? send_two_paths(conn, SSH_FXP_EXTENDED, "posix-rename" VELK_AT, oldpath, newpath)
                        : send_two_paths(conn, SSH_FXP_RENAME, nullptr, oldpath, newpath);
    debug3("Sent message %s \"%s\" -> \"%s\"", posix ? "posix-rename" VELK_AT : "VELK2_FXP_RENAME", oldpath,
           newpath);
    int status = static_cast<int>(expect_status(conn, id));
    if (status != static_cast<int>(SSH_FX_OK))
        error("Couldn't rename file \"%s\" to \"%s\": %s", oldpath, newpath, fx2txt(status));
    return status;
}

// The core protocol version used here has no hard link request, so without the extension nothing
// is sent and -1 is returned. Other failures come back as the server's positive status.
int do_hardlink(PlimoConnection* conn, const char* oldpath, const char* newpath) {
    if ((conn->extensions & PLIMO_EXT_HARDLINK) == 0) {
        error("Server does not support hardlink" VELK_AT " extension");
        return -1;
    }
    uint32_t id = send_two_paths(conn, SSH_FXP_EXTENDED, "hardlink" VELK_AT, oldpath, newpath);
    debug3("Sent message hardlink" VELK_AT " \"%s\" -> \"%s\"", oldpath, newpath);
    int status = static_cast<int>(expect_status(conn, id));
    if (status != static_cast<int>(SSH_FX_OK))
        error("Couldn't link file \"%s\" to \"%s\": %s", oldpath, newpath, fx2txt(status));
    return status;
}

// SYMLINK entered the protocol with version 3; older servers get no request, and the caller sees
// the same status code a server would use for an unsupported operation.
int do_symlink(PlimoConnection* conn, const char* oldpath, const char* newpath) {
    if (conn->server_version < 3) {
        error("This server does not support the symlink operation");
        return static_cast<int>(SSH_FX_OP_UNSUPPORTED);
    }
    uint32_t id = send_two_paths(conn, SSH_FXP_SYMLINK, nullptr, oldpath, newpath);
    debug3("Sent message VELK2_FXP_SYMLINK \"%s\" -> \"%s\"", oldpath, newpath);
    int status = static_cast<int>(expect_status(conn, id));
    if (status != static_cast<int>(SSH_FX_OK))
        error("Couldn't symlink file \"%s\" to \"%s\": %s", oldpath, newpath, fx2txt(status));
    return status;
}

// quiet applies to a failure reported by the server. The missing extension is logged as an error
// regardless, and in that case st is not touched.
int do_statvfs(PlimoConnection* conn, const char* path, PlimoStatvfs* st, int quiet) {
    if ((conn->extensions & PLIMO_EXT_STATVFS) == 0) {
        error("Server does not support statvfs" VELK_AT " extension");
        return -1;
    }
    uint32_t id = take_id(conn);
    ByteBuffer msg;
    buffer_init(&msg);
    buffer_put_char(&msg, SSH_FXP_EXTENDED);
    buffer_put_int(&msg, id);
    buffer_put_cstring(&msg, "statvfs" VELK_AT);
    buffer_put_cstring(&msg, path);
    send_message(conn, &msg);
    buffer_free(&msg);
    return receive_statvfs(conn, st, id, quiet);
}

// ---- Download ----

namespace {

// OPEN of a remote file; its handle (new string) or none after the message.
// *id is the OPEN's request id.
char* open_remote(PlimoConnection* conn, const char* remote_path, uint32_t pflags, const FileAttributes* a,
                  uint32_t* handle_len, uint32_t* id) {
    *id = take_id(conn);
    // The id is passed back because do_upload derives its WRITE ids from it. The attributes travel
    // with the OPEN so that the server can apply them when it creates the file; do_download sends
    // an empty set.
    ByteBuffer msg;
    buffer_init(&msg);
    buffer_put_char(&msg, SSH_FXP_OPEN);
    buffer_put_int(&msg, *id);
    buffer_put_cstring(&msg, remote_path);  // filename
    buffer_put_int(&msg, pflags);           // pflags
    encode_attrib(&msg, a);                 // attrs
    send_message(conn, &msg);
    buffer_free(&msg);
    debug3("Sent message VELK2_FXP_OPEN I:%u P:%s", *id, remote_path);
    return get_handle(conn, *id, handle_len, "remote open(\"%s\")", remote_path);
}

// A read that has not been fully answered. After a short reply the same record is rewritten to
// describe the missing tail under a new id.
struct ReadRequest {
    uint32_t id;
    uint32_t len;
    uint64_t offset;
};

void send_read_request(PlimoConnection* conn, uint32_t id, uint64_t offset, uint32_t len, const char* handle,
                       uint32_t handle_len) {
    ByteBuffer msg;
    buffer_init(&msg);
    buffer_put_char(&msg, SSH_FXP_READ);
    buffer_put_int(&msg, id);
    buffer_put_string(&msg, handle, handle_len);
    buffer_put_int64(&msg, offset);
    buffer_put_int(&msg, len);
    send_message(conn, &msg);
    buffer_free(&msg);
}

// Writes at an explicit offset, because replies may arrive in any order and the descriptor has no
// useful position of its own. Short writes continue where they stopped, and an interrupted call is
// repeated.
int write_at(int fd, const void* data, size_t len, off_t offset) {
    auto* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = pwrite(fd, p, len, offset);
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes leaves errno alone, so it is set here to give the caller a
            // meaningful reason, and the loop cannot spin.
            if (n == 0) errno = ENOSPC;
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
        offset += n;
    }
    return 0;
}

// State of one download pipeline.
struct DownloadState {
    PlimoConnection* conn;
    const char* handle;
    uint32_t handle_len;
    int local_fd;
    uint64_t size;  // expected size, 0 = unknown
    // Start of the next new request, which can be well ahead of the data received so far.
    uint64_t offset = 0;
    int num_req = 0;
    // The number of reads that may be outstanding. It starts at one and grows with the replies;
    // zero means that no new ranges are asked for and the pending ones are drained.
    int max_req = 1;
    uint32_t buflen;
    // Read and write failures are kept apart because do_download reports a remote status for one
    // and a saved errno for the other.
    int read_error = 0;
    int write_error = 0;
    int write_errno = 0;
    int status = -1;
    // The progress meter holds a pointer to this member, so the state must outlive the meter.
    off_t progress_counter = 0;
    std::deque<ReadRequest> queue;
};

void handle_data_reply(DownloadState* s, std::deque<ReadRequest>::iterator req, ByteBuffer* msg) {
    uint32_t len;
    const void* data = buffer_get_string_ptr(msg, &len);  // data
    debug3("Received data %llu -> %llu", static_cast<unsigned long long>(req->offset),
           static_cast<unsigned long long>(req->offset + len - 1));
    // More data than requested would overwrite a range that belongs to another read.
    if (len > req->len) fatal("Received more data than asked for %u > %u", len, req->len);
    // An empty block would be asked for again for ever.
    if (len == 0) fatal("Received empty data block for %u bytes", req->len);
    // After the first failed write, later blocks are still received but no longer stored. Setting
    // max_req to zero ends the transfer once the pending replies are in. errno is saved at once,
    // before other calls can change it.
    if (!s->write_error && write_at(s->local_fd, data, len, static_cast<off_t>(req->offset)) == -1) {
        s->write_errno = errno;
        s->write_error = 1;
        s->max_req = 0;
    }
    s->progress_counter += len;

    // The range is complete. Erasing from the deque invalidates req, so nothing after this branch
    // may use it.
    if (len == req->len) {
        s->queue.erase(req);
        s->num_req--;
    } else {
        debug3("Short data block, re-requesting %llu -> %llu (%2d)",
               static_cast<unsigned long long>(req->offset + len),
               static_cast<unsigned long long>(req->offset + req->len - 1), s->num_req);
        // The missing tail is requested again in place, and num_req stays as it is. If 32768 bytes
        // were asked for at offset 0 and 8192 arrived, the record becomes 24576 bytes at offset
        // 8192.
        req->id = take_id(s->conn);
        req->len -= len;
        req->offset += len;
        send_read_request(s->conn, req->id, req->offset, req->len, s->handle, s->handle_len);
        // A short reply suggests that the server limits its block size, so later requests shrink
        // to match, but not below MIN_READ_SIZE: a 100-byte reply gives 512. Requests already
        // queued keep their length.
        if (len < s->buflen) s->buflen = len > MIN_READ_SIZE ? len : MIN_READ_SIZE;
    }

    if (s->max_req > 0) {
        // Beyond the expected size only the end-of-file answer is likely to follow, so the window
        // drops to one request. With an unknown size this test is skipped and the window goes on
        // growing.
        if (s->size > 0 && s->offset > s->size) {
            debug3("Finish at %llu (%2d)", static_cast<unsigned long long>(s->offset), s->num_req);
            s->max_req = 1;
        } else if (s->max_req <= static_cast<int>(s->conn->max_requests)) {
            s->max_req++;
        }
    }
}

void download_pipeline(DownloadState* s) {
    ByteBuffer msg;
    buffer_init(&msg);
    // Runs until nothing is pending and nothing new is wanted. The end is recognised by a STATUS
    // reply and not by the expected size, so a file that has grown is still read to its real end.
    while (s->num_req > 0 || s->max_req > 0) {
        // Replies to requests already sent must still be read, or the next operation on this
        // connection would find them. So an interrupt only stops new ranges, and the loop ends
        // when the last reply is in.
        if (interrupted) {
            if (s->num_req == 0) break;
            s->max_req = 0;
        }
        // Fills the window before reading one reply. The first pass sends one request; its
        // complete answer raises the limit to two and frees a slot, so the next pass sends two.
        while (s->num_req < s->max_req) {
            debug3("Request range %llu -> %llu (%d/%d)", static_cast<unsigned long long>(s->offset),
                   static_cast<unsigned long long>(s->offset + s->buflen - 1), s->num_req, s->max_req);
            ReadRequest r{take_id(s->conn), s->buflen, s->offset};
            s->queue.push_back(r);
            s->offset += s->buflen;
            s->num_req++;
            send_read_request(s->conn, r.id, r.offset, r.len, s->handle, s->handle_len);
        }
        read_message(s->conn, &msg);
        uint32_t type = static_cast<uint8_t>(buffer_get_char(&msg));
        uint32_t id = buffer_get_int(&msg);
        debug3("Received reply T:%u I:%u R:%d", type, id, s->max_req);

        // Servers may answer out of order, so the id is looked up among the pending reads. One
        // that is not there belongs to no request, and its data would have no known offset.
        auto req = s->queue.begin();
        while (req != s->queue.end() && req->id != id) ++req;
        if (req == s->queue.end()) fatal("Unexpected reply %u", id);

        switch (type) {
            case SSH_FXP_STATUS:
                // A STATUS answers a READ that yielded no data. End of file is the normal finish
                // and anything else marks a read error; in both cases no further ranges are asked
                // for.
                s->status = static_cast<int>(buffer_get_int(&msg));
                if (s->status != static_cast<int>(SSH_FX_EOF)) s->read_error = 1;
                s->max_req = 0;
                s->queue.erase(req);
                s->num_req--;
                break;
            case SSH_FXP_DATA:
                handle_data_reply(s, req, &msg);
                break;
            default:
                fatal("Expected VELK2_FXP_DATA(%u) packet, got %u", SSH_FXP_DATA, type);
        }
        buffer_clear(&msg);
    }
    buffer_free(&msg);
}

// Sets the mode explicitly because the one given to open was widened for the owner and reduced by
// the umask. Times come after all data has been written, since a later write would change them
// again. Failures are logged and do not fail the transfer.
void preserve_local_file(int fd, const char* local_path, mode_t mode, const FileAttributes* a) {
    if (fchmod(fd, mode) == -1) error("Couldn't set mode on \"%s\": %s", local_path, strerror(errno));
    if (a->flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        struct timeval tv[2];
        tv[0].tv_sec = a->atime;
        tv[1].tv_sec = a->mtime;
        tv[0].tv_usec = tv[1].tv_usec = 0;
        if (utimes(local_path, tv) == -1) error("Can't set times on \"%s\": %s", local_path, strerror(errno));
    }
}

}  // namespace

int do_download(PlimoConnection* conn, const char* remote_path, const char* local_path, FileAttributes* a,
                int preserve_flag) {
    // Callers that already hold attributes, such as the directory download, save a round trip by
    // passing them in.
    if (a == nullptr && (a = do_stat(conn, remote_path, 0)) == nullptr) return -1;
    FileAttributes attrs = *a;  // the process-wide record is reused by the next request

    mode_t mode = 0666;
    if (attrs.flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
        // Only the nine permission bits are taken over; set-id and sticky bits are dropped.
        // Without permissions from the server the file type is unknown too, so the regular-file
        // test is skipped.
        mode = attrs.perm & 0777;
        if (!S_ISREG(attrs.perm)) {
            error("Cannot download non-regular file: %s", remote_path);
            return -1;
        }
    }
    // Zero stands for an empty file as well as an unknown size. Either way the data is read until
    // the server reports end of file, just without a progress meter.
    uint64_t size = (attrs.flags & SSH_FILEXFER_ATTR_SIZE) ? attrs.size : 0;

    FileAttributes junk;
    attrib_clear(&junk);
    uint32_t handle_len;
    uint32_t id;
    // The remote file is opened before the local one, so a source that cannot be opened leaves an
    // existing local file untruncated.
    char* handle = open_remote(conn, remote_path, SSH_FXF_READ, &junk, &handle_len, &id);
    if (handle == nullptr) return -1;

    // Owner write permission is added so that the copy can be overwritten later: a remote 0444 is
    // created as 0644 before the umask. With preserve_flag the exact mode is set at the end.
    int local_fd = open(local_path, O_WRONLY | O_CREAT | O_TRUNC, mode | S_IWUSR);
    if (local_fd == -1) {
        error("Couldn't open local file \"%s\" for writing: %s", local_path, strerror(errno));
        do_close(conn, handle, handle_len);
        xfree(handle);
        return -1;
    }

    DownloadState s;
    s.conn = conn;
    s.handle = handle;
    s.handle_len = handle_len;
    s.local_fd = local_fd;
    s.size = size;
    s.buflen = conn->buffer_length;

    bool meter = showprogress && size != 0;
    if (meter) start_progress_meter(remote_path, static_cast<off_t>(size), &s.progress_counter);
    download_pipeline(&s);
    if (meter) stop_progress_meter();

    // An entry left here would mean that num_req and the queue disagree and that a reply may still
    // be on its way.
    if (!s.queue.empty()) fatal("Transfer complete, but requests still in queue");

    int result;
    // Callers compare the result with 0 only: a remote failure gives the server's status, a local
    // one gives -1, and a clean transfer gives the status of the close. The remote handle is
    // closed in all three branches.
    if (s.read_error) {
        error("Couldn't read from remote file \"%s\" : %s", remote_path, fx2txt(s.status));
        do_close(conn, handle, handle_len);
        result = s.status;
    } else if (s.write_error) {
        error("Couldn't write to \"%s\": %s", local_path, strerror(s.write_errno));
        do_close(conn, handle, handle_len);
        result = -1;
    } else {
        result = do_close(conn, handle, handle_len);
        if (preserve_flag) preserve_local_file(local_fd, local_path, mode, &attrs);
    }
    // A partial file is no success: a batch must not go on to remove the source.
    if (interrupted && result == 0) result = -1;
    close(local_fd);
    xfree(handle);
    return result;
}

namespace {

// Copies one directory level and calls itself for subdirectories. A failed entry does not stop its
// siblings; the result turns to -1 and the walk goes on. depth starts at 0 and is bounded, which
// ends the recursion even if the remote tree loops.
int download_dir_internal(PlimoConnection* conn, const char* src, const char* dst, int depth,
                          FileAttributes* dirattrib, int preserve_flag, int print_flag) {
    if (depth >= MAX_DIR_DEPTH) {
        error("Maximum directory depth exceeded: %d levels", depth);
        return -1;
    }
    if (dirattrib == nullptr && (dirattrib = do_stat(conn, src, 1)) == nullptr) {
        error("Unable to stat remote directory \"%s\"", src);
        return -1;
    }
    // Copied before anything else is sent, because the do_stat result is overwritten by later
    // replies and these values are needed again after the directory has been filled.
    FileAttributes attrs = *dirattrib;
    if (!S_ISDIR(attrs.perm)) {
        error("\"%s\" is not a directory", src);
        return -1;
    }
    if (print_flag) printf("Retrieving %s\n", src);

    mode_t mode;
    if (attrs.flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
        // Unlike for files, the sticky bit is kept: 01777 stays 01777, while 02755 becomes 0755.
        mode = attrs.perm & 01777;
    } else {
        debug("Server did not send permissions for directory \"%s\"", dst);
        mode = 0777;
    }
    // Made writable for the owner while it is filled; its own mode comes after.
    bool created = true;
    // A remote 0555 directory is created as 0755, otherwise its own files could not be put into
    // it. An existing directory is merged into, and created then keeps its mode from being changed
    // at the end.
    if (mkdir(dst, mode | S_IRWXU) == -1) {
        if (errno != EEXIST) {
            error("mkdir %s: %s", dst, strerror(errno));
            return -1;
        }
        created = false;
    }

    PlimoDirEntry** dir_entries;
    // The whole listing is fetched and its handle closed before any entry is transferred, so deep
    // trees do not pile up open handles on the server. The list is freed on failure too, as
    // do_readdir fills it in either way.
    if (do_readdir(conn, src, &dir_entries) != 0) {
        error("%s: Failed to get directory contents", src);
        free_plimo_dirents(dir_entries);
        return -1;
    }

    int ret = 0;
    for (size_t i = 0; dir_entries[i] != nullptr && !interrupted; i++) {
        PlimoDirEntry* e = dir_entries[i];
        char* new_dst = path_append(dst, e->filename);
        char* new_src = path_append(src, e->filename);
        // The type comes from the attributes in the listing, without a stat for each entry. The
        // two dot entries are skipped, since following them would recurse into the same directory
        // or its parent.
        if (S_ISDIR(e->attrs.perm)) {
            if (strcmp(e->filename, ".") != 0 && strcmp(e->filename, "..") != 0 &&
                download_dir_internal(conn, new_src, new_dst, depth + 1, &e->attrs, preserve_flag,
                                      print_flag) != 0)
                ret = -1;
        } else if (S_ISREG(e->attrs.perm)) {
            if (do_download(conn, new_src, new_dst, &e->attrs, preserve_flag) != 0) {
                error("Download of file %s to %s failed", new_src, new_dst);
                ret = -1;
            }
        } else {
            // Links, devices and the like are skipped with a log line and do not count as a
            // failure.
            logit("%s: not a regular file\n", new_src);
        }
        xfree(new_dst);
        xfree(new_src);
    }

    // Has to follow the loop, because creating files inside the directory updates its modification
    // time.
    if (preserve_flag) {
        if (attrs.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
            struct timeval tv[2];
            tv[0].tv_sec = attrs.atime;
            tv[1].tv_sec = attrs.mtime;
            tv[0].tv_usec = tv[1].tv_usec = 0;
            if (utimes(dst, tv) == -1) error("Can't set times on \"%s\": %s", dst, strerror(errno));
        } else {
            debug("Server did not send times for directory \"%s\"", dst);
        }
    }
    if (created) {
        // POSIX offers no call that just reads the umask, so it is set to zero and put back at
        // once. chmod ignores the umask, so it is applied by hand: with 022, 0777 becomes 0755.
        mode_t mask = umask(0);
        umask(mask);
        if (chmod(dst, mode & ~mask) == -1) error("Couldn't set mode on \"%s\": %s", dst, strerror(errno));
    }
    if (interrupted) ret = -1;
    free_plimo_dirents(dir_entries);
    return ret;
}

}  // namespace

int download_dir(PlimoConnection* conn, const char* src, const char* dst, FileAttributes* dirattrib,
                 int preserve_flag, int print_flag) {
    // The remote paths below are built by appending to this prefix. The local destination is used
    // as given.
    char* src_canon = do_realpath(conn, src);
    if (src_canon == nullptr) {
        error("Unable to canonicalise path \"%s\"", src);
        return -1;
    }
    int ret = download_dir_internal(conn, src_canon, dst, 0, dirattrib, preserve_flag, print_flag);
    xfree(src_canon);
    return ret;
}

// ---- Upload ----

namespace {

// A block that was sent but not yet confirmed. Length and offset serve the debug output; the id is
// what finds the record again.
struct WriteAck {
    uint32_t id;
    uint32_t len;
    uint64_t offset;
};

// Returns 0 at end of file and may return fewer bytes than asked for. EAGAIN is retried at once,
// so a descriptor without data keeps this loop busy.
ssize_t read_retrying(int fd, void* buf, size_t len) {
    for (;;) {
        ssize_t n = read(fd, buf, len);
        if (n == -1 && (errno == EINTR || errno == EAGAIN)) continue;
        return n;
    }
}

void send_write_request(PlimoConnection* conn, uint32_t id, const char* handle, uint32_t handle_len,
                        uint64_t offset, const void* data, uint32_t len) {
    ByteBuffer msg;
    buffer_init(&msg);
    buffer_put_char(&msg, SSH_FXP_WRITE);
    buffer_put_int(&msg, id);
    buffer_put_string(&msg, handle, handle_len);
    buffer_put_int64(&msg, offset);
    buffer_put_string(&msg, data, len);
    send_message(conn, &msg);
    buffer_free(&msg);
}

// Reads one WRITE acknowledgement and drops its record; *status keeps the
// first failure.
void collect_write_ack(PlimoConnection* conn, std::deque<WriteAck>* acks, int* status) {
    ByteBuffer msg;
    uint32_t rid;
    uint32_t type = read_reply(conn, &msg, &rid);
    if (type != SSH_FXP_STATUS)
        fatal("Expected VELK2_FXP_STATUS(%d) packet, got %d", SSH_FXP_STATUS, static_cast<int>(type));
    int r = static_cast<int>(buffer_get_int(&msg));
    buffer_free(&msg);
    debug3("VELK2_FXP_STATUS %d", r);
    // Later failures are usually consequences of the first, so the first one is kept for the
    // message. do_upload sees the changed status and stops sending.
    if (r != static_cast<int>(SSH_FX_OK) && *status == static_cast<int>(SSH_FX_OK)) *status = r;
    // Acknowledgements may arrive in any order, so the record is found by id and can be removed
    // from the middle of the queue.
    auto ack = acks->begin();
    while (ack != acks->end() && ack->id != rid) ++ack;
    if (ack == acks->end()) fatal("Can't find request for ID %u", rid);
    debug3("In write loop, ack for %u %u bytes at %lld", ack->id, ack->len,
           static_cast<long long>(ack->offset));
    acks->erase(ack);
}

}  // namespace

int do_upload(PlimoConnection* conn, const char* local_path, const char* remote_path, int preserve_flag) {
    int local_fd = open(local_path, O_RDONLY);
    if (local_fd == -1) {
        error("Couldn't open local file \"%s\" for reading: %s", local_path, strerror(errno));
        return -1;
    }
    struct stat sb;
    if (fstat(local_fd, &sb) == -1) {
        error("Couldn't fstat local file \"%s\": %s", local_path, strerror(errno));
        close(local_fd);
        return -1;
    }
    if (!S_ISREG(sb.st_mode)) {
        error("%s is not a regular file", local_path);
        close(local_fd);
        return -1;
    }
    FileAttributes a;
    stat_to_attrib(&sb, &a);
    // The size is left out because the file is created empty, and the owner because local ids mean
    // little on another host. Times are only sent on request.
    a.flags &= ~SSH_FILEXFER_ATTR_SIZE;
    a.flags &= ~SSH_FILEXFER_ATTR_UIDGID;
    a.perm &= 0777;
    if (!preserve_flag) a.flags &= ~SSH_FILEXFER_ATTR_ACMODTIME;

    uint32_t handle_len;
    uint32_t id;
    char* handle =
        open_remote(conn, remote_path, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC, &a, &handle_len, &id);
    if (handle == nullptr) {
        close(local_fd);
        return -1;
    }

    // WRITE ids count up from the OPEN's id without take_id. If the OPEN was 5, the writes are 6,
    // 7 and so on, while next_id stays at 6. The loop must therefore collect every acknowledgement
    // before another request reuses those numbers.
    uint32_t startid = id + 1;
    uint32_t ackid = startid;
    std::deque<WriteAck> acks;
    auto* data = static_cast<char*>(xmalloc(conn->buffer_length));
    off_t offset = 0;
    int status = static_cast<int>(SSH_FX_OK);
    if (showprogress) start_progress_meter(local_path, sb.st_size, &offset);

    // Each pass sends at most one block and collects at most one acknowledgement. An empty file
    // leaves at once, having sent nothing.
    for (;;) {
        ssize_t len = 0;
        // After an interrupt or a failed write len stays 0, just as at end of file, so all three
        // endings drain the pending acknowledgements in the same way.
        if (!interrupted && status == static_cast<int>(SSH_FX_OK)) {
            len = read_retrying(local_fd, data, conn->buffer_length);
            if (len == -1) fatal("Couldn't read from \"%s\": %s", local_path, strerror(errno));
        }
        if (len != 0) {
            WriteAck ack{++id, static_cast<uint32_t>(len), static_cast<uint64_t>(offset)};
            acks.push_back(ack);
            send_write_request(conn, ack.id, handle, handle_len, ack.offset, data, ack.len);
            debug3("Sent message VELK2_FXP_WRITE I:%u O:%llu S:%u", ack.id,
                   static_cast<unsigned long long>(offset), ack.len);
        } else if (acks.empty()) {
            break;
        }
        // The first write is confirmed before more are sent, so an early failure such as a full
        // disk costs one block. With max_requests 3 and first id 6, writes 7 to 9 go out freely;
        // after write 10, 10 - 7 reaches 3 and one acknowledgement is read.
        if (id == startid || len == 0 || id - ackid >= conn->max_requests) {
            collect_write_ack(conn, &acks, &status);
            ackid++;
        }
        // The meter reads this variable directly, so it shows bytes sent and not bytes confirmed.
        offset += len;
        if (offset < 0) fatal("%s: offset < 0", "do_upload");
    }
    if (showprogress) stop_progress_meter();
    xfree(data);

    int result = 0;
    if (status != static_cast<int>(SSH_FX_OK)) {
        error("Couldn't write to remote file \"%s\": %s", remote_path, fx2txt(status));
        result = -1;
    }
    if (close(local_fd) == -1) {
        error("Couldn't close local file \"%s\": %s", local_path, strerror(errno));
        result = -1;
    }
    // Comes after the last write, which would change the times again, and before the close,
    // because it needs the handle. Its failure is logged but does not fail the upload.
    if (preserve_flag) do_fsetstat(conn, handle, handle_len, &a);
    if (do_close(conn, handle, handle_len) != static_cast<int>(SSH_FX_OK)) result = -1;
    // A partial file is no success: a batch must not go on to remove the source.
    if (interrupted) result = -1;
    xfree(handle);
    return result;
}

namespace {

// Mirrors download_dir_internal in the other direction, returning 0 or -1 and carrying on after a
// failed entry. The source is examined with stat, so the starting directory may be a symbolic
// link.
int upload_dir_internal(PlimoConnection* conn, const char* src, const char* dst, int depth, int preserve_flag,
                        int print_flag) {
    if (depth >= MAX_DIR_DEPTH) {
        error("Maximum directory depth exceeded: %d levels", depth);
        return -1;
    }
    struct stat sb;
    if (stat(src, &sb) == -1) {
        error("Couldn't stat directory \"%s\": %s", src, strerror(errno));
        return -1;
    }
    if (!S_ISDIR(sb.st_mode)) {
        error("\"%s\" is not a directory", src);
        return -1;
    }
    if (print_flag) printf("Entering %s\n", src);

    FileAttributes a;
    // Taken now because sb is reused for each entry in the loop below.
    stat_to_attrib(&sb, &a);
    a.flags &= ~SSH_FILEXFER_ATTR_SIZE;
    a.flags &= ~SSH_FILEXFER_ATTR_UIDGID;
    a.perm &= 01777;
    if (!preserve_flag) a.flags &= ~SSH_FILEXFER_ATTR_ACMODTIME;

    // Writable for the owner while it is filled; the SETSTAT below sets the mode.
    FileAttributes mkdir_attrs = a;
    mkdir_attrs.perm |= S_IRWXU;
    int status = do_mkdir(conn, dst, &mkdir_attrs, 0);
    if (status != static_cast<int>(SSH_FX_OK)) {
        // The protocol has no separate code for an existing directory, so servers answer with the
        // general failure. A successful stat of the same path is then taken to mean that it
        // already exists, and the upload continues into it.
        if (status != static_cast<int>(SSH_FX_FAILURE) || do_stat(conn, dst, 0) == nullptr) return -1;
    }

    DIR* dirp = opendir(src);
    if (dirp == nullptr) {
        error("Failed to open dir \"%s\": %s", src, strerror(errno));
        return -1;
    }
    int ret = 0;
    struct dirent* dp;
    while ((dp = readdir(dirp)) != nullptr && !interrupted) {
        // Some systems mark deleted entries with inode number 0.
        if (dp->d_ino == 0) continue;
        char* new_dst = path_append(dst, dp->d_name);
        char* new_src = path_append(src, dp->d_name);
        // lstat keeps symbolic links from being followed: they are logged below as not regular and
        // skipped, which also avoids loops through links to a parent directory.
        if (lstat(new_src, &sb) == -1) {
            logit("%s: lstat failed: %s", dp->d_name, strerror(errno));
            ret = -1;
        } else if (S_ISDIR(sb.st_mode)) {
            if (strcmp(dp->d_name, ".") != 0 && strcmp(dp->d_name, "..") != 0 &&
                upload_dir_internal(conn, new_src, new_dst, depth + 1, preserve_flag, print_flag) == -1)
                ret = -1;
        } else if (S_ISREG(sb.st_mode)) {
            if (do_upload(conn, new_src, new_dst, preserve_flag) == -1) {
                error("Uploading of file %s to %s failed!", new_src, new_dst);
                ret = -1;
            }
        } else {
            logit("%s: not a regular file\n", dp->d_name);
        }
        xfree(new_dst);
        xfree(new_src);
    }
    // Applied last, since a mode without write permission would block the files above and adding
    // them would alter the times. It is sent for a directory that existed before as well, giving
    // it the mode of the local one.
    do_setstat(conn, dst, &a);
    closedir(dirp);
    if (interrupted) ret = -1;
    return ret;
}

}  // namespace

namespace {

// The canonical form of a directory that upload_dir may still have to make:
// its parent's canonical path and its own last component.
char* canonical_new_dir(PlimoConnection* conn, const char* dst) {
    // An existing destination needs nothing more. For a missing /srv/new on a server that refuses
    // to resolve it, /srv is resolved instead and "new" is put back behind the result.
    char* canon = do_realpath(conn, dst);
    if (canon != nullptr) return canon;
    const char* slash = strrchr(dst, '/');
    // Without a slash there is no parent to split off, and an empty or dot component is no name
    // that could be created, so these cases give up.
    if (slash == nullptr || slash[1] == '\0' || strcmp(slash + 1, ".") == 0 || strcmp(slash + 1, "..") == 0)
        return nullptr;
    // For "/new" the text before the slash is empty, so the root is named explicitly.
    char* parent = slash == dst ? xstrdup("/") : xstrdup(dst);
    if (slash != dst) parent[slash - dst] = '\0';
    char* parent_canon = do_realpath(conn, parent);
    xfree(parent);
    if (parent_canon == nullptr) return nullptr;
    canon = path_append(parent_canon, slash + 1);
    xfree(parent_canon);
    return canon;
}

}  // namespace

int upload_dir(PlimoConnection* conn, const char* src, const char* dst, int preserve_flag, int print_flag) {
    // A directory that does not exist yet is made by the upload.
    char* dst_canon = canonical_new_dir(conn, dst);
    if (dst_canon == nullptr) {
        error("Unable to canonicalise path \"%s\"", dst);
        return -1;
    }
    // Starts at depth 0. The canonical path becomes the prefix of all remote paths below it and is
    // freed once the walk has returned.
    int ret = upload_dir_internal(conn, src, dst_canon, 0, preserve_flag, print_flag);
    xfree(dst_canon);
    return ret;
}

// Joins two path pieces into a new string that the caller frees; the two extra bytes are for a
// slash and the terminator.
char* path_append(const char* p1, const char* p2) {
    size_t len = strlen(p1) + strlen(p2) + 2;
    auto* ret = static_cast<char*>(xmalloc(len));
    // "a" and "b" give "a/b", "/" and "b" give "/b". An empty p1 gets no slash, so that "b" stays
    // relative and does not turn into "/b".
    bool slash = p1[0] != '\0' && p1[strlen(p1) - 1] != '/';
    snprintf(ret, len, "%s%s%s", p1, slash ? "/" : "", p2);
    return ret;
}

}  // namespace velk
