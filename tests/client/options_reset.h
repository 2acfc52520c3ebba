// Tests reset the process-wide configuration record between cases: what a
// record holds is released before it is initialised again.
#pragma once

#include "client/readconf.h"
#include "crypto/key.h"
#include "support/xmalloc.h"

namespace velk {

// Sets the pointer to null after the free, so releasing the same field twice does nothing the
// second time.
inline void release_string(char** s) {
    if (*s != nullptr) xfree(*s);
    *s = nullptr;
}

// Frees the host strings of the entries before the array that holds their pointers; the other way
// round they could no longer be reached. A null list with count 0 passes through untouched.
inline void release_forwards(ForwardSpec** list, int* count) {
    for (int i = 0; i < *count; i++) {
        release_string(&(*list)[i].listen_host);
        release_string(&(*list)[i].connect_host);
    }
    if (*list != nullptr) xfree(*list);
    *list = nullptr;
    *count = 0;
}

// Releases what the record owns and initialises it again.
inline void reset_options(ClientConfig* o) {
    char** strings[] = {&o->xauthlocation, &o->kbdinteractivedevices,
                        &o->macs,          &o->hostkeyalgorithms,
                        &o->kexalgorithms, &o->hostname,
                        &o->hostkeyalias,  &o->proxycommand,
                        &o->user,          &o->preferredauthentications,
                        &o->bindaddress,   &o->pkcs11provider,
                        &o->controlpath,   &o->localcommand};
    for (char** s : strings) release_string(s);
    // CIPHERS_SSH2_INVALID is a marker compared by address, not a string the record owns, so it
    // must not reach xfree. That is why ciphers is missing from the list above.
    if (o->ciphers != CIPHERS_SSH2_INVALID) release_string(&o->ciphers);
    for (uint32_t i = 0; i < o->num_globalknownhostsfile; i++) release_string(&o->globalknownhostsfile[i]);
    for (uint32_t i = 0; i < o->num_userknownhostsfile; i++) release_string(&o->userknownhostsfile[i]);
    for (int i = 0; i < o->num_identityfile; i++) {
        release_string(&o->identityfile[i]);
        if (o->identity_keys[i] != nullptr) key_free(o->identity_keys[i]);
    }
    for (int i = 0; i < o->num_sendenv; i++) release_string(&o->sendenv[i]);
    release_forwards(&o->localforward, &o->num_localforward);
    release_forwards(&o->remoteforward, &o->num_remoteforward);
    // Has to come last: the loops above still need the counts, and identity_keys keeps pointers to
    // freed keys until this call.
    initialize_options(o);
}

}  // namespace velk
