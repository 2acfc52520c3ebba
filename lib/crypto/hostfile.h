// Known-hosts files: lines of host patterns (or one hashed name) and a public
// key, optionally marked as a certificate authority or as revoked; loading the
// entries that apply to one host, looking keys up among them, and appending.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/key.h"

namespace velk {

enum HostKeyMarker : int {
    MRK_ERROR = 0,  // unknown or malformed marker
    MRK_NONE = 1,
    MRK_REVOKE = 2,  // "@revoked"
    MRK_CA = 3,      // "@cert-authority"
};

enum HostKeyStatus : int {
    HOST_OK = 0,       // the key (or the authority of the certificate) is listed
    HOST_NEW = 1,      // no entry applies
    HOST_CHANGED = 2,  // entries for the host list other keys
    HOST_REVOKED = 3,
    HOST_FOUND = 4,  // lookup by type found an entry
};

struct HostKeyEntry {
    char* host;  // the name that was looked up, not the line's pattern
    char* file;
    uint64_t line;  // counted from 1
    KeyRecord* key;
    HostKeyMarker marker;
};

struct HostKeyList {
    HostKeyEntry* items;  // in loading order
    uint32_t count;
};

// Length in characters of a hashed name: "|1|", base64 of 20 bytes, "|", base64 of 20 bytes.
constexpr size_t HOSTFILE_HASHED_LEN = 60;

HostKeyList* init_hostkeys();
// Appends the file's entries for the host; an unreadable file adds nothing.
void load_hostkeys(HostKeyList* hostkeys, const char* host, const char* path);
void free_hostkeys(HostKeyList* hostkeys);

// Status of the key; *found (when given) gets the deciding entry or null.
HostKeyStatus check_key_in_hostkeys(HostKeyList* hostkeys, const KeyRecord* key, const HostKeyEntry** found);
// 1 when an unmarked, unrevoked entry of exactly that key type is listed.
int lookup_key_in_hostkeys_by_type(HostKeyList* hostkeys, int keytype, const HostKeyEntry** found);

// The hashed form of host in a process-wide buffer (overwritten by the next
// call). With an existing hashed name its salt is reused, else a fresh one is
// drawn. Null when the existing name holds no usable salt.
char* host_hash(const char* host, const char* name_from_hostfile, unsigned int src_len);
// 0 and the 20-byte salt of a well-formed hashed name, else -1.
int extract_salt(const char* s, unsigned int l, unsigned char* salt, size_t salt_len);

// Reads a key (protocol-2 text or protocol-1 numbers) at *cpp, skipping blanks
// around it; *bitsp (when given) gets its size. 1 on success, 0 otherwise.
int hostfile_read_key(char** cpp, unsigned int* bitsp, KeyRecord* ret);
// Marker at the start of *cpp (after blanks); moves past it and the blanks after it.
HostKeyMarker hostfile_parse_marker(const char** cpp);

// Appends "host key" (host hashed when store_hash is set); 1 on success, 0 on
// failure, 1 without writing when there is no key.
int add_host_to_hostfile(const char* filename, const char* host, const KeyRecord* key, int store_hash);

}  // namespace velk
