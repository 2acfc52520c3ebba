// Key files: private keys in the protocol-1 file format or the crypto
// library's PEM encoding, public keys and certificates as one text line, and
// lists of keys searched for a given key.
#pragma once

#include "crypto/key.h"
#include "support/buffer.h"

namespace velk {

// Largest key file read into memory (exactly this much is accepted).
constexpr uint32_t MAX_KEY_FILE_SIZE = 1024 * 1024;

// Saving. 1 when the file was written (mode 0600), 0 otherwise; an existing
// file is not touched when the key cannot be encoded.
int key_save_private(const KeyRecord* key, const char* filename, const char* passphrase, const char* comment);
// Appends the private key file of the key to blob: 1, or 0.
int key_private_to_blob(const KeyRecord* key, ByteBuffer* blob, const char* passphrase, const char* comment);

// Loading private keys: a new key or null. Comments handed out are new
// (release with xfree) and are only set when a key results.
KeyRecord* key_load_private(const char* filename, const char* passphrase, char** commentp);
// type is KEY_RSA1, KEY_RSA, KEY_DSA, KEY_ECDSA, or KEY_UNSPEC for any PEM key.
// *perm_ok (optional) becomes 1 when the file was opened and its permissions
// passed, else 0.
KeyRecord* key_load_private_type(int type, const char* filename, const char* passphrase, char** commentp,
                                 int* perm_ok);
KeyRecord* key_load_private_pem(int fd, int type, const char* passphrase, char** commentp);
// The private key of the file joined with the certificate in filename plus
// "-cert.pub" (type KEY_RSA, KEY_DSA or KEY_ECDSA).
KeyRecord* key_load_private_cert(int type, const char* filename, const char* passphrase, int* perm_ok);
KeyRecord* key_parse_private(ByteBuffer* blob, const char* filename, const char* passphrase, char** commentp);
KeyRecord* key_parse_private_type(ByteBuffer* blob, int type, const char* passphrase, char** commentp);
// 1 when the file may hold a private key of the current user, 0 when it is
// open to group or others (logged with the warning block).
int key_perm_ok(int fd, const char* filename);
// Reads the whole file (at most MAX_KEY_FILE_SIZE bytes) into blob: 1, or 0
// with blob emptied. filename may be null.
int key_load_file(int fd, const char* filename, ByteBuffer* blob);

// Loading public keys and certificates: a new key or null.
KeyRecord* key_load_public(const char* filename, char** commentp);
// Only KEY_RSA1 is served: the public half of a protocol-1 private key file.
KeyRecord* key_load_public_type(int type, const char* filename, char** commentp);
// The certificate in filename plus "-cert.pub".
KeyRecord* key_load_cert(const char* filename);
// 1 when a line of the file holds the key (strict: key_equal, else
// key_equal_public), 0 when none does or the file is missing, -1 when it
// cannot be opened.
int key_in_file(const KeyRecord* key, const char* filename, int strict_type);

}  // namespace velk
