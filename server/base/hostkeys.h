// The daemon's key material: host keys with their certificates, the
// protocol-1 host and server keys and the protocol-1 secret, with the lookups
// that key exchange and the monitor use.
#pragma once

#include <cstdint>

#include "crypto/key.h"

namespace velk {

struct ServerConfig;

struct HostKeyStore {
    KeyRecord* ephemeral_key;  // protocol-1 server key (RSA1)
    KeyRecord* v1_host_key;    // the RSA1 entry of host_keys, not owned separately
    KeyRecord** host_keys;     // one entry per hostkey file; null when it did not load
    KeyRecord** host_certs;    // same length; the certificate of host_keys[i]
    int num_host_keys;
    int has_v1_key;
    int has_v2_key;
    uint8_t v1_secret[32];
};

extern HostKeyStore sensitive_data;

// Loads every hostkey and hostcertificate file of o. Protocols without a
// usable key are switched off in o->protocol; with none left the process
// exits 1.
void load_host_keys(ServerConfig* o);

// New text: the algorithm names of the loaded keys, each followed by its certificate's.
char* list_hostkey_types();
// nid picks the curve of an ECDSA type; -1 takes the first key of the type.
KeyRecord* get_hostkey_public_by_type(int type, int nid = -1);
// For a certificate type: the private key the certificate belongs to.
KeyRecord* get_hostkey_private_by_type(int type, int nid = -1);
KeyRecord* get_hostkey_by_index(int ind);
// Index of that very record among the certificates (for a certificate) or
// the host keys; -1 when it is not in the store.
int get_hostkey_index(KeyRecord* key);

// Replaces every private key by its public part.
void demote_sensitive_data();
// Releases every key and certificate and wipes the protocol-1 secret.
void destroy_sensitive_data();

}  // namespace velk
