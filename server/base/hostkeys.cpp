/*
 * Loads the daemon's host keys and certificates and hands them out by type or index. Everything
 * lives in the shared sensitive_data, where host_keys and host_certs run in parallel: the
 * certificate at an index belongs to the private key at the same index. load_host_keys must run
 * before the lookups. demote_sensitive_data later swaps the private keys for public ones, and
 * destroy_sensitive_data frees keys and certificates.
 */
#include "server/base/hostkeys.h"

#include <cstring>

#include "crypto/authfile.h"
#include "protocol/compat.h"
#include "server/base/servconf.h"
#include "support/buffer.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

HostKeyStore sensitive_data;

namespace {

// Frees the arrays but not the keys they point to, so destroy_sensitive_data has to come first if
// the store is loaded again.
void release_store_arrays() {
    if (sensitive_data.host_keys != nullptr) xfree(sensitive_data.host_keys);
    if (sensitive_data.host_certs != nullptr) xfree(sensitive_data.host_certs);
    sensitive_data.host_keys = nullptr;
    sensitive_data.host_certs = nullptr;
    sensitive_data.num_host_keys = 0;
}

// Slot i always stands for host_key_files[i]. A file that fails to load leaves a null slot instead
// of shifting the others, so code walking the array must expect nulls. The one extra element keeps
// the allocation from being empty when no files are configured.
void load_private_keys(ServerConfig* o) {
    release_store_arrays();
    sensitive_data.num_host_keys = o->num_host_key_files;
    sensitive_data.host_keys =
        static_cast<KeyRecord**>(xcalloc(static_cast<size_t>(o->num_host_key_files) + 1, sizeof(KeyRecord*)));
    for (int i = 0; i < o->num_host_key_files; i++) {
        KeyRecord* key = key_load_private(o->host_key_files[i], "", nullptr);
        sensitive_data.host_keys[i] = key;
        if (key == nullptr) {
            error("Could not load host key: %s", o->host_key_files[i]);
            continue;
        }
        switch (key->type) {
            case KEY_RSA1:
                // A second pointer to a key owned by host_keys, not to be freed on its own. With
                // several RSA1 keys, the last one loaded is used.
                sensitive_data.v1_host_key = key;
                sensitive_data.has_v1_key = 1;
                break;
            case KEY_RSA:
            case KEY_DSA:
            case KEY_ECDSA:
                sensitive_data.has_v2_key = 1;
                break;
            default:
                break;
        }
        debug("private host key: #%d type %d %s", i, static_cast<int>(key->type), key_type(key));
    }
}

// Clears protocol bits in the configuration itself. With both versions enabled and only an RSA1
// key loaded, version 2 is switched off and startup goes on with version 1; with neither left, the
// process exits.
void check_protocols(ServerConfig* o) {
    if ((o->protocol & VELK_PROTO_1) && !sensitive_data.has_v1_key) {
        logit("Disabling protocol version 1. Could not load host key");
        o->protocol &= ~VELK_PROTO_1;
    }
    if ((o->protocol & VELK_PROTO_2) && !sensitive_data.has_v2_key) {
        logit("Disabling protocol version 2. Could not load host key");
        o->protocol &= ~VELK_PROTO_2;
    }
    if (!(o->protocol & (VELK_PROTO_1 | VELK_PROTO_2))) {
        logit("velkd: no hostkeys available -- exiting.");
        exit(1);
    }
}

int matching_host_key(const KeyRecord* cert) {
    for (int i = 0; i < sensitive_data.num_host_keys; i++)
        if (key_equal_public(cert, sensitive_data.host_keys[i])) return i;
    return -1;
}

// Needs the private keys in place, since each certificate is stored at the index of the key it
// matches: one for the third key goes to slot 2. A certificate that cannot be used is logged and
// skipped, and startup continues.
void load_certificates(ServerConfig* o) {
    sensitive_data.host_certs = static_cast<KeyRecord**>(
        xcalloc(static_cast<size_t>(sensitive_data.num_host_keys) + 1, sizeof(KeyRecord*)));
    for (int i = 0; i < o->num_host_certificate_files; i++) {
        const char* file = o->host_certificate_files[i];
        KeyRecord* cert = key_load_public(file, nullptr);
        if (cert == nullptr) {
            error("Could not load host certificate: %s", file);
            continue;
        }
        if (!key_is_cert(cert)) {
            error("Certificate file is not a certificate: %s", file);
            key_free(cert);
            continue;
        }
        int j = matching_host_key(cert);
        if (j < 0) {
            error("No matching private key for certificate: %s", file);
            key_free(cert);
            continue;
        }
        // A later certificate for the same key replaces the earlier one.
        if (sensitive_data.host_certs[j] != nullptr) key_free(sensitive_data.host_certs[j]);
        sensitive_data.host_certs[j] = cert;
        debug("host certificate: #%d type %d %s", j, static_cast<int>(cert->type), key_type(cert));
    }
}

// Depends on the numeric order of the key type constants; a certificate type added outside this
// range would be looked up among the plain keys.
bool is_cert_type(int type) {
    return type >= KEY_RSA_CERT && type <= KEY_DSA_CERT_V00;
}

void append_name(ByteBuffer* b, const char* name) {
    if (buffer_len(b) > 0) buffer_append(b, ",", 1);
    buffer_append(b, name, static_cast<uint32_t>(strlen(name)));
}

// Returns the first match. A nid of -1 accepts any curve, and other values are compared only for
// ECDSA types. For a certificate type, need_private selects the private key at the matching index
// instead of the certificate. Certificate lookups need host_certs to be allocated.
KeyRecord* find_hostkey_by_type(int type, int nid, int need_private) {
    for (int i = 0; i < sensitive_data.num_host_keys; i++) {
        KeyRecord* key = is_cert_type(type) ? sensitive_data.host_certs[i] : sensitive_data.host_keys[i];
        if (key == nullptr || key->type != type) continue;
        if (nid != -1 && key_type_plain(type) == KEY_ECDSA && key->ecdsa_nid != nid) continue;
        return need_private ? sensitive_data.host_keys[i] : key;
    }
    return nullptr;
}

// The old key is freed, so any other pointer to it becomes invalid; see v1_host_key in
// demote_sensitive_data.
void replace_by_public(KeyRecord** slot) {
    if (*slot == nullptr) return;
    KeyRecord* pub = key_demote(*slot);
    key_free(*slot);
    *slot = pub;
}

}  // namespace

void load_host_keys(ServerConfig* o) {
    load_private_keys(o);
    check_protocols(o);
    load_certificates(o);
}

// Names come in index order, each key followed by its certificate. RSA1 keys are left out, and
// without usable keys the result is an empty string. The caller owns the returned string.
char* list_hostkey_types() {
    ByteBuffer b;
    buffer_init(&b);
    for (int i = 0; i < sensitive_data.num_host_keys; i++) {
        const KeyRecord* key = sensitive_data.host_keys[i];
        if (key == nullptr) continue;
        if (key->type == KEY_RSA || key->type == KEY_DSA || key->type == KEY_ECDSA)
            append_name(&b, key_velk_name(key));
        const KeyRecord* cert = sensitive_data.host_certs != nullptr ? sensitive_data.host_certs[i] : nullptr;
        if (cert != nullptr && is_cert_type(cert->type)) append_name(&b, key_velk_name(cert));
    }
    // The buffer holds bare bytes, so xstrdup needs this terminator.
    buffer_append(&b, "\0", 1);
    char* ret = xstrdup(static_cast<const char*>(buffer_ptr(&b)));
    buffer_free(&b);
    debug("list_hostkey_types: %s", ret);
    return ret;
}

KeyRecord* get_hostkey_public_by_type(int type, int nid) {
    return find_hostkey_by_type(type, nid, 0);
}

KeyRecord* get_hostkey_private_by_type(int type, int nid) {
    return find_hostkey_by_type(type, nid, 1);
}

// Null can also mean a valid index whose key file failed to load.
KeyRecord* get_hostkey_by_index(int ind) {
    if (ind < 0 || ind >= sensitive_data.num_host_keys) return nullptr;
    return sensitive_data.host_keys[ind];
}

// Compares pointers, not key contents: only a key or certificate obtained from this store is
// found, and an equal copy gives -1.
int get_hostkey_index(KeyRecord* key) {
    for (int i = 0; i < sensitive_data.num_host_keys; i++) {
        if (key_is_cert(key)) {
            if (sensitive_data.host_certs != nullptr && sensitive_data.host_certs[i] == key) return i;
        } else if (sensitive_data.host_keys[i] == key) {
            return i;
        }
    }
    return -1;
}

// Indexes stay the same, but key pointers taken earlier are no longer valid, and
// get_hostkey_private_by_type returns public keys from here on. Certificates are left alone, as
// they were loaded as public keys.
void demote_sensitive_data() {
    replace_by_public(&sensitive_data.ephemeral_key);
    for (int i = 0; i < sensitive_data.num_host_keys; i++) {
        replace_by_public(&sensitive_data.host_keys[i]);
        KeyRecord* key = sensitive_data.host_keys[i];
        // The key v1_host_key pointed to was just freed, so it must move to the replacement.
        if (key != nullptr && key->type == KEY_RSA1) sensitive_data.v1_host_key = key;
    }
}

// Leaves the arrays allocated with null slots, so a later lookup finds no key and a second call
// frees nothing twice.
void destroy_sensitive_data() {
    if (sensitive_data.ephemeral_key != nullptr) {
        key_free(sensitive_data.ephemeral_key);
        sensitive_data.ephemeral_key = nullptr;
    }
    for (int i = 0; i < sensitive_data.num_host_keys; i++) {
        if (sensitive_data.host_keys[i] != nullptr) key_free(sensitive_data.host_keys[i]);
        sensitive_data.host_keys[i] = nullptr;
        if (sensitive_data.host_certs != nullptr && sensitive_data.host_certs[i] != nullptr) {
            key_free(sensitive_data.host_certs[i]);
            sensitive_data.host_certs[i] = nullptr;
        }
    }
    // Only cleared, because the loop above already freed the key through host_keys.
    sensitive_data.v1_host_key = nullptr;
    // Unlike a plain memset, explicit_bzero is not optimized away when the memory is not read
    // again.
    explicit_bzero(sensitive_data.v1_secret, sizeof(sensitive_data.v1_secret));
}

}  // namespace velk
