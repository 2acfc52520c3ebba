// The SFTP server: one session on descriptors 0 (requests) and 1 (replies),
// run as plimo-server and inside the daemon as internal-plimo.
#pragma once

#include <cstdint>

#include "support/buffer.h"
#include "transfer/sftp_common.h"

struct passwd;

namespace velk {

// Parses the options of argv (the caller resets BSDgetopt first), opens the
// session and serves it until the process ends.
[[noreturn]] void plimo_server_main(int argc, char** argv, struct passwd* user_pw);

// Logs the handles still open and the session's end, then _exit(code).
[[noreturn]] void plimo_server_cleanup_exit(int code);

// Moves the next complete message (type byte and body, without its length)
// from iqueue into the cleared msg: 1 when moved, 0 when more input is
// needed, -1 when the declared length is above SFTP_MAX_MSG_LENGTH.
int sftp_take_message(ByteBuffer* iqueue, ByteBuffer* msg);

struct SftpExtension;

// One request as read from its message.
struct SftpRequest {
    uint8_t type;              // message type
    uint32_t id;               // request id (0 for INIT)
    char* str[2];              // paths, handles, data in wire order (NUL added)
    uint32_t str_len[2];       // their lengths on the wire
    uint32_t num;              // version, open flags or read length
    uint64_t offset;           // file offset
    FileAttributes attrs;      // attributes, when the message has them
    char* ext_name;            // name of an EXTENDED request
    const SftpExtension* ext;  // the extension of that name, null when unknown
    bool bad_path;             // a path holds a NUL before its last byte
};

// Reads the request that fills msg (from its type byte on) into req, which it
// overwrites: 0, or -1 for a message type the server does not know (only
// req->type is set). Fields missing from the message are fatal. Free req
// with sftp_request_free.
int sftp_parse_request(ByteBuffer* msg, SftpRequest* req);
// Frees what req holds and clears it; a cleared request may be freed again.
void sftp_request_free(SftpRequest* req);

}  // namespace velk
