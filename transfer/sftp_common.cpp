// SFTP attribute encoding, status texts and listing lines.
#include "transfer/sftp_common.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "support/bufaux.h"
#include "support/bsd_string.h"
#include "support/log.h"
#include "support/pwcache.h"
#include "support/scaled.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// One row per SFTP status code. The two texts differ where the wording for the peer and for the
// user differ: code SSH_FX_OK is "Success" on the wire but "No error" to the user.
struct StatusText {
    int code;
    const char* server_text;  // sent in STATUS messages
    const char* client_text;  // what fx2txt shows the user
};

// Rows are matched by code, not by position, so their order is free except for the -1 row. That
// row ends the search and must stay last.
constexpr StatusText status_texts[] = {
    {static_cast<int>(SSH_FX_OK), "Success", "No error"},
    {static_cast<int>(SSH_FX_EOF), "End of file", "End of file"},
    {static_cast<int>(SSH_FX_NO_SUCH_FILE), "No such file", "No such file or directory"},
    {static_cast<int>(SSH_FX_PERMISSION_DENIED), "Permission denied", "Permission denied"},
    {static_cast<int>(SSH_FX_FAILURE), "Failure", "Failure"},
    {static_cast<int>(SSH_FX_BAD_MESSAGE), "Bad message", "Bad message"},
    {static_cast<int>(SSH_FX_NO_CONNECTION), "No connection", "No connection"},
    {static_cast<int>(SSH_FX_CONNECTION_LOST), "Connection lost", "Connection lost"},
    {static_cast<int>(SSH_FX_OP_UNSUPPORTED), "Operation unsupported", "Operation unsupported"},
    {-1, "Unknown status", "Unknown status"},
};

// Linear search that never returns null: an unlisted code, or -1 itself, stops on the closing row
// and yields "Unknown status".
const StatusText* find_status(int code) {
    const StatusText* row = status_texts;
    while (row->code != -1 && row->code != code) row++;
    return row;
}

// Half a year: newer files show the time of day, older ones the year.
constexpr time_t RECENT_SECONDS = 365 * 24 * 60 * 60 / 2;
// snprintf cuts a longer listing line to 1023 characters plus the terminator.
constexpr size_t LS_LINE_MAX = 1024;

// The modification time as ls shows it, cut to 12 characters; empty when it
// cannot be computed.
void format_mtime(time_t mtime, char* out, size_t outlen) {
    // Set first, so both early returns below leave a valid empty string.
    out[0] = '\0';
    struct tm tm;
    if (localtime_r(&mtime, &tm) == nullptr) return;
    time_t now = time(nullptr);
    // A time in the future gives a negative difference and so also counts as recent, showing the
    // time of day.
    const char* fmt = now - mtime < RECENT_SECONDS ? "%b %e %H:%M" : "%b %e  %Y";
    char buf[64];
    if (strftime(buf, sizeof(buf), fmt, &tm) == 0) return;
    snprintf(out, outlen, "%.12s", buf);
}

}  // namespace

void attrib_clear(FileAttributes* a) {
    a->flags = 0;
    a->size = 0;
    a->uid = 0;
    a->gid = 0;
    a->perm = 0;
    a->atime = 0;
    a->mtime = 0;
}

void stat_to_attrib(const struct stat* st, FileAttributes* a) {
    attrib_clear(a);
    a->flags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_PERMISSIONS |
               SSH_FILEXFER_ATTR_ACMODTIME;
    a->size = static_cast<uint64_t>(st->st_size);
    a->uid = st->st_uid;
    a->gid = st->st_gid;
    a->perm = st->st_mode;
    // The protocol fields hold 32 bits, so the casts keep only the low 32 bits of each time.
    a->atime = static_cast<uint32_t>(st->st_atime);
    a->mtime = static_cast<uint32_t>(st->st_mtime);
}

// Fields whose flag is unset stay zero, as do those with no attribute counterpart, such as
// st_nlink, which ls_file then prints as 0.
void attrib_to_stat(const FileAttributes* a, struct stat* st) {
    memset(st, 0, sizeof(*st));
    if (a->flags & SSH_FILEXFER_ATTR_SIZE) st->st_size = static_cast<off_t>(a->size);
    if (a->flags & SSH_FILEXFER_ATTR_UIDGID) {
        st->st_uid = a->uid;
        st->st_gid = a->gid;
    }
    if (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) st->st_mode = a->perm;
    if (a->flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        st->st_atime = a->atime;
        st->st_mtime = a->mtime;
    }
}

// The result is one static object, overwritten by the next call. Callers must not free it and must
// copy what they need to keep.
FileAttributes* decode_attrib(ByteBuffer* b) {
    static FileAttributes a;
    attrib_clear(&a);
    // The flags word comes first because it decides which fields follow. Reading a field whose bit
    // is unset would shift everything after it.
    a.flags = buffer_get_int(b);                                         // flags
    if (a.flags & SSH_FILEXFER_ATTR_SIZE) a.size = buffer_get_int64(b);  // size
    if (a.flags & SSH_FILEXFER_ATTR_UIDGID) {
        a.uid = buffer_get_int(b);  // uid
        a.gid = buffer_get_int(b);  // gid
    }
    if (a.flags & SSH_FILEXFER_ATTR_PERMISSIONS) a.perm = buffer_get_int(b);  // permissions
    if (a.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        a.atime = buffer_get_int(b);  // atime
        a.mtime = buffer_get_int(b);  // mtime
    }
    if (a.flags & SSH_FILEXFER_ATTR_EXTENDED) {
        // A count of 2^31 or more reads no pairs.
        int count = static_cast<int>(buffer_get_int(b));  // extended_count
        for (int i = 0; i < count; i++) {
            // Read in place: nothing to release if the message ends early.
            uint32_t tlen;
            uint32_t dlen;
            auto* type = static_cast<const char*>(buffer_get_string_ptr(b, &tlen));  // extended_type
            // The data is unused but must still be read, or the next pair would start in the wrong
            // place.
            buffer_get_string_ptr(b, &dlen);                                         // extended_data
            debug3("Got file attribute \"%.*s\"", static_cast<int>(strnlen(type, tlen)), type);
        }
    }
    return &a;
}

// Writes the fields in the order decode_attrib reads them, so the two must change together. With
// only the size and permissions flags set, the output is 4 + 8 + 4 = 16 bytes.
void encode_attrib(ByteBuffer* b, const FileAttributes* a) {
    buffer_put_int(b, a->flags);
    if (a->flags & SSH_FILEXFER_ATTR_SIZE) buffer_put_int64(b, a->size);
    if (a->flags & SSH_FILEXFER_ATTR_UIDGID) {
        buffer_put_int(b, a->uid);
        buffer_put_int(b, a->gid);
    }
    if (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) buffer_put_int(b, a->perm);
    if (a->flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        buffer_put_int(b, a->atime);
        buffer_put_int(b, a->mtime);
    }
}

const char* fx2txt(int status) {
    return find_status(status)->client_text;
}

const char* status_to_message(uint32_t status) {
    // Compared while still unsigned, so a value of 2^31 or more is caught here before the cast
    // could turn it negative.
    if (status > SSH_FX_MAX) return find_status(-1)->server_text;
    return find_status(static_cast<int>(status))->server_text;
}

// Builds one line in the style of ls -l and returns it as a new string that the caller must free.
char* ls_file(const char* name, const struct stat* st, int remote, int human) {
    char mode[12];
    strmode(st->st_mode, mode);

    char ubuf[12];
    char gbuf[12];
    const char* user = ubuf;
    const char* group = gbuf;
    // Remote ids belong to the server's accounts, so they are printed as numbers instead of being
    // looked up in the local user database.
    if (remote) {
        snprintf(ubuf, sizeof(ubuf), "%u", static_cast<unsigned>(st->st_uid));
        snprintf(gbuf, sizeof(gbuf), "%u", static_cast<unsigned>(st->st_gid));
    } else {
        user = user_from_uid(st->st_uid, 0);
        group = group_from_gid(st->st_gid, 0);
    }

    // Room for the 12 characters format_mtime keeps, plus the terminator.
    char tbuf[13];
    format_mtime(st->st_mtime, tbuf, sizeof(tbuf));

    int ulen = static_cast<int>(strlen(user));
    int glen = static_cast<int>(strlen(group));
    // Eight is the least column width: "root" is padded to 8, while an 11-character name widens
    // its column to 11 and is not cut.
    if (ulen < 8) ulen = 8;
    if (glen < 8) glen = 8;

    char buf[LS_LINE_MAX];
    auto nlink = static_cast<unsigned>(st->st_nlink);
    if (human) {
        char sbuf[FMT_SCALED_STRSIZE] = "";
        // If scaling fails, the size column is left blank but keeps its width of 8, so the date
        // stays aligned.
        if (fmt_scaled(static_cast<long long>(st->st_size), sbuf) == -1) sbuf[0] = '\0';
        snprintf(buf, sizeof(buf), "%s %3u %-*s %-*s %8s %s %s", mode, nlink, ulen, user, glen, group, sbuf,
                 tbuf, name);
    } else {
        snprintf(buf, sizeof(buf), "%s %3u %-*s %-*s %8llu %s %s", mode, nlink, ulen, user, glen, group,
                 static_cast<unsigned long long>(st->st_size), tbuf, name);
    }
    return xstrdup(buf);
}

}  // namespace velk
