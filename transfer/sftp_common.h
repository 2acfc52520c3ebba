// SFTP version 3: protocol numbers, the in-memory file attributes with their
// wire encoding, status texts and the ls -l style listing line.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "support/buffer.h"

namespace velk {

constexpr uint32_t SSH2_FILEXFER_VERSION = 3;
// Largest message (type byte and body) either side accepts.
constexpr uint32_t SFTP_MAX_MSG_LENGTH = 256 * 1024;

// Message types.
constexpr uint8_t SSH_FXP_INIT = 1;
constexpr uint8_t SSH_FXP_VERSION = 2;
constexpr uint8_t SSH_FXP_OPEN = 3;
constexpr uint8_t SSH_FXP_CLOSE = 4;
constexpr uint8_t SSH_FXP_READ = 5;
constexpr uint8_t SSH_FXP_WRITE = 6;
constexpr uint8_t SSH_FXP_LSTAT = 7;
constexpr uint8_t SSH_FXP_FSTAT = 8;
constexpr uint8_t SSH_FXP_SETSTAT = 9;
constexpr uint8_t SSH_FXP_FSETSTAT = 10;
constexpr uint8_t SSH_FXP_OPENDIR = 11;
constexpr uint8_t SSH_FXP_READDIR = 12;
constexpr uint8_t SSH_FXP_REMOVE = 13;
constexpr uint8_t SSH_FXP_MKDIR = 14;
constexpr uint8_t SSH_FXP_RMDIR = 15;
constexpr uint8_t SSH_FXP_REALPATH = 16;
constexpr uint8_t SSH_FXP_STAT = 17;
constexpr uint8_t SSH_FXP_RENAME = 18;
constexpr uint8_t SSH_FXP_READLINK = 19;
constexpr uint8_t SSH_FXP_SYMLINK = 20;
constexpr uint8_t SSH_FXP_STATUS = 101;
constexpr uint8_t SSH_FXP_HANDLE = 102;
constexpr uint8_t SSH_FXP_DATA = 103;
constexpr uint8_t SSH_FXP_NAME = 104;
constexpr uint8_t SSH_FXP_ATTRS = 105;
constexpr uint8_t SSH_FXP_EXTENDED = 200;
constexpr uint8_t SSH_FXP_EXTENDED_REPLY = 201;

// Attribute groups.
constexpr uint32_t SSH_FILEXFER_ATTR_SIZE = 0x00000001;
constexpr uint32_t SSH_FILEXFER_ATTR_UIDGID = 0x00000002;
constexpr uint32_t SSH_FILEXFER_ATTR_PERMISSIONS = 0x00000004;
constexpr uint32_t SSH_FILEXFER_ATTR_ACMODTIME = 0x00000008;
constexpr uint32_t SSH_FILEXFER_ATTR_EXTENDED = 0x80000000;

// Open flags.
constexpr uint32_t SSH_FXF_READ = 0x01;
constexpr uint32_t SSH_FXF_WRITE = 0x02;
constexpr uint32_t SSH_FXF_APPEND = 0x04;
constexpr uint32_t SSH_FXF_CREAT = 0x08;
constexpr uint32_t SSH_FXF_TRUNC = 0x10;
constexpr uint32_t SSH_FXF_EXCL = 0x20;

// Flag word of the statvfs extension replies.
constexpr uint64_t SSH_FXE_STATVFS_ST_RDONLY = 0x1;
constexpr uint64_t SSH_FXE_STATVFS_ST_NOSUID = 0x2;

// Status codes.
constexpr uint32_t SSH_FX_OK = 0;
constexpr uint32_t SSH_FX_EOF = 1;
constexpr uint32_t SSH_FX_NO_SUCH_FILE = 2;
constexpr uint32_t SSH_FX_PERMISSION_DENIED = 3;
constexpr uint32_t SSH_FX_FAILURE = 4;
constexpr uint32_t SSH_FX_BAD_MESSAGE = 5;
constexpr uint32_t SSH_FX_NO_CONNECTION = 6;
constexpr uint32_t SSH_FX_CONNECTION_LOST = 7;
constexpr uint32_t SSH_FX_OP_UNSUPPORTED = 8;
constexpr uint32_t SSH_FX_MAX = 8;

// One set of file attributes; fields whose group is absent carry no meaning.
struct FileAttributes {
    uint32_t flags;  // SSH_FILEXFER_ATTR_* groups present
    uint64_t size;
    uint32_t uid;
    uint32_t gid;
    uint32_t perm;  // whole st_mode, file type included
    uint32_t atime;
    uint32_t mtime;
};

void attrib_clear(FileAttributes* a);
// All four groups from a stat record (times cut to 32 bits).
void stat_to_attrib(const struct stat* st, FileAttributes* a);
// A zeroed stat record with the groups present copied in.
void attrib_to_stat(const FileAttributes* a, struct stat* st);

// Reads an attribute encoding into a process-wide record that the next call
// overwrites. Extended pairs are read and discarded. Too short: fatal.
FileAttributes* decode_attrib(ByteBuffer* b);
// Appends the flag word and the groups of the four known bits that are set.
void encode_attrib(ByteBuffer* b, const FileAttributes* a);

// The client's text of a status code ("Unknown status" beyond the table).
const char* fx2txt(int status);
// The text the server sends in a STATUS message for a code.
const char* status_to_message(uint32_t status);

// One "ls -l" style line for name (new string, caller frees). remote: owner
// and group as numbers; human: size with a binary unit suffix.
char* ls_file(const char* name, const struct stat* st, int remote, int human);

}  // namespace velk
