/*
 * Loads a PKCS#11 library with dlopen, opens a session on its tokens and turns their RSA public
 * keys into KeyRecords whose private operation runs on the token. Each key carries a binding with
 * the slot index, the object id and a counted reference to the library record. A signature follows
 * that binding back, logs in if still needed, finds the private object by the same id and has the
 * token sign. Unloading closes the library at once, while its record lives on until the last bound
 * key lets go. The provider list is shared by the whole process and used without a lock.
 */
#include "tools/pkcs11.h"

#include <dlfcn.h>

#include <cstring>

#include <p11-kit/pkcs11.h>

#include "crypto/rsa_method.h"
#include "support/log.h"
#include "support/readpass.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// Entry i belongs to slotlist[i]. The array comes zeroed from xcalloc, so session 0, which PKCS#11
// reserves as the invalid handle, means that none was opened.
struct Pkcs11Slot {
    CK_TOKEN_INFO token;
    CK_SESSION_HANDLE session;
    int logged_in;
};

// The record can outlive the loaded library: once valid is 0, handle and function_list must not be
// used. refcount is one for each bound key plus one for the list. With three keys it is 4;
// unloading leaves 3, and releasing the third key frees the record.
struct Pkcs11Library {
    Pkcs11Library* next;
    char* name;  // the provider path
    void* handle;
    CK_FUNCTION_LIST* function_list;
    CK_INFO info;
    CK_ULONG nslots;
    CK_SLOT_ID* slotlist;
    Pkcs11Slot* slotinfo;
    int valid;
    int refcount;
};

// Belongs to one RSA key and is released by token_rsa_finish. keyid is an own copy; slotidx
// indexes slotinfo and slotlist and is not the slot id the library knows.
struct Pkcs11KeyBinding {
    Pkcs11Library* provider;
    CK_ULONG slotidx;
    unsigned char* keyid;
    CK_ULONG keyid_len;
    CK_ULONG modulus_len;  // room of the signature output
};

Pkcs11Library* pkcs11_providers = nullptr;
int pkcs11_interactive = 0;

// Frees memory only and does not close the handle: pkcs11_provider_finalize does that on
// unloading, and a failed load does it from its local copy, since p is gone by then.
void pkcs11_provider_free(Pkcs11Library* p) {
    if (p->valid) error("pkcs11_provider_unref: %p still valid", static_cast<void*>(p));
    if (p->slotlist != nullptr) xfree(p->slotlist);
    if (p->slotinfo != nullptr) xfree(p->slotinfo);
    xfree(p->name);
    xfree(p);
}

// p may be freed on return, so a caller must not touch it afterwards.
void pkcs11_provider_unref(Pkcs11Library* p) {
    debug("pkcs11_provider_unref: %p refcount %d", static_cast<void*>(p), p->refcount);
    if (--p->refcount <= 0) pkcs11_provider_free(p);
}

// The valid flag makes a second call return at once, so C_Finalize and dlclose run once per load.
// No reference is dropped here; callers follow up with pkcs11_provider_unref.
void pkcs11_provider_finalize(Pkcs11Library* p) {
    debug("pkcs11_provider_finalize: %p refcount %d valid %d", static_cast<void*>(p), p->refcount, p->valid);
    if (!p->valid) return;
    for (CK_ULONG i = 0; i < p->nslots; i++) {
        // Slots passed over while loading, for instance after a failed login, never got a session.
        if (p->slotinfo[i].session == 0) continue;
        CK_RV rv = p->function_list->C_CloseSession(p->slotinfo[i].session);
        if (rv != CKR_OK) error("C_CloseSession failed: %lu", rv);
    }
    CK_RV rv = p->function_list->C_Finalize(nullptr);
    if (rv != CKR_OK) error("C_Finalize failed: %lu", rv);
    // Keys may still point to this record, and they test valid before each signature.
    // function_list points into the library, which dlclose may unmap, so both are cleared first.
    p->valid = 0;
    p->function_list = nullptr;
    dlclose(p->handle);
}

// Unlinks p from the list; 1 when it was there.
int unlink_provider(Pkcs11Library* p) {
    // Following the links instead of the records lets the head be removed like any later entry.
    for (Pkcs11Library** pp = &pkcs11_providers; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp != p) continue;
        *pp = p->next;
        return 1;
    }
    return 0;
}

// ---- Token-held RSA keys ----

int find_token_object(Pkcs11Library* p, CK_ULONG slotidx, CK_ATTRIBUTE* attr, CK_ULONG nattr,
                      CK_OBJECT_HANDLE* obj) {
    CK_FUNCTION_LIST* f = p->function_list;
    CK_SESSION_HANDLE session = p->slotinfo[slotidx].session;
    // A session allows one search at a time. Each path after a successful start therefore reaches
    // C_FindObjectsFinal, or the next search would fail as already active.
    CK_RV rv = f->C_FindObjectsInit(session, attr, nattr);
    if (rv != CKR_OK) {
        error("C_FindObjectsInit failed (nattr %lu): %lu", nattr, rv);
        return -1;
    }
    CK_ULONG nfound = 0;
    // Room for one handle: if several objects fit, the first one reported is used. Finding none is
    // logged at debug level only, because the caller may try again with a looser filter.
    rv = f->C_FindObjects(session, obj, 1, &nfound);
    int ret = -1;
    if (rv != CKR_OK || nfound != 1)
        debug("C_FindObjects failed (nfound %lu nattr %lu): %lu", nfound, nattr, rv);
    else
        ret = 0;
    if ((rv = f->C_FindObjectsFinal(session)) != CKR_OK) error("C_FindObjectsFinal failed: %lu", rv);
    return ret;
}

// Logs in at the first signature when the token wants it.
int login_for_signature(Pkcs11Library* p, Pkcs11Slot* si) {
    // logged_in is also set when the provider was loaded with a PIN, so the user is not asked
    // again. A failed attempt leaves it at 0 and the next signature asks anew.
    if ((si->token.flags & CKF_LOGIN_REQUIRED) == 0 || si->logged_in) return 0;
    if (!pkcs11_interactive) {
        error("need pin");
        return -1;
    }
    char prompt[1024];
    // The library delivers the label padded with blanks and unterminated; read_slot_keys has
    // already run trim_padded_field on it, without which %s could read past the field.
    snprintf(prompt, sizeof(prompt), "Enter PIN for '%s': ", reinterpret_cast<const char*>(si->token.label));
    char* pin = read_passphrase(prompt, RP_ALLOW_EOF);
    if (pin == nullptr) return -1;
    CK_RV rv =
        p->function_list->C_Login(si->session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin), strlen(pin));
    // Wiped before the result is looked at, so a refused PIN is cleared from the buffer too.
    explicit_bzero(pin, strlen(pin));
    xfree(pin);
    // PKCS#11 keeps the login state per token for the whole process, not per session, so another
    // session may have logged in already.
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
        error("C_Login failed: %lu", rv);
        return -1;
    }
    si->logged_in = 1;
    return 0;
}

// Returns the length of the signature, or -1. to needs room for modulus_len bytes.
int token_rsa_private_encrypt(void* app, int flen, const unsigned char* from, unsigned char* to, int) {
    auto* k11 = static_cast<Pkcs11KeyBinding*>(app);
    if (k11 == nullptr) {
        error("RSA_get_app_data failed for rsa %p", app);
        return -1;
    }
    // A key may outlive its provider; function_list is null by then, so this test has to come
    // before any call through it.
    if (k11->provider == nullptr || !k11->provider->valid) {
        error("no pkcs11 (valid) provider for rsa %p", app);
        return -1;
    }
    Pkcs11Library* p = k11->provider;
    Pkcs11Slot* si = &p->slotinfo[k11->slotidx];
    if (login_for_signature(p, si) != 0) return -1;

    CK_OBJECT_CLASS private_key_class = CKO_PRIVATE_KEY;
    CK_BBOOL true_val = CK_TRUE;
    // CKA_SIGN must stay last: the second search passes a count of 2 instead of 3 to leave it out.
    CK_ATTRIBUTE key_filter[] = {
        {CKA_CLASS, &private_key_class, sizeof(private_key_class)},
        {CKA_ID, k11->keyid, k11->keyid_len},
        {CKA_SIGN, &true_val, sizeof(true_val)},
    };
    CK_OBJECT_HANDLE obj;
    // A private key without CKA_SIGN set is still found by the second search.
    if (find_token_object(p, k11->slotidx, key_filter, 3, &obj) < 0 &&
        find_token_object(p, k11->slotidx, key_filter, 2, &obj) < 0) {
        error("cannot find private key");
        return -1;
    }
    // With this mechanism the token adds the PKCS#1 v1.5 padding but no digest header, so the
    // bytes in from are padded and signed as they stand.
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = p->function_list->C_SignInit(si->session, &mech, obj);
    if (rv != CKR_OK) {
        error("C_SignInit failed: %lu", rv);
        return -1;
    }
    // Goes in as the room at to and comes back as the number of bytes written.
    CK_ULONG tlen = k11->modulus_len;
    rv = p->function_list->C_Sign(si->session, const_cast<CK_BYTE*>(from), static_cast<CK_ULONG>(flen), to,
                                  &tlen);
    if (rv != CKR_OK) {
        error("C_Sign failed: %lu", rv);
        return -1;
    }
    return static_cast<int>(tlen);
}

// Reverses bind_rsa_to_token and also serves as its failure path. It makes no call into the
// library, so it works after unloading, when releasing the last key frees the provider record.
void token_rsa_finish(void* app) {
    auto* k11 = static_cast<Pkcs11KeyBinding*>(app);
    if (k11 == nullptr) return;
    if (k11->provider != nullptr) pkcs11_provider_unref(k11->provider);
    if (k11->keyid != nullptr) xfree(k11->keyid);
    xfree(k11);
}

constexpr ExternalRsaOps token_rsa_ops = {"pkcs11", token_rsa_private_encrypt, token_rsa_finish};

// A key of the token's public numbers bound to the slot and id; null on failure.
KeyRecord* bind_rsa_to_token(Pkcs11Library* p, CK_ULONG slotidx, const CK_ATTRIBUTE* keyid, const BIGNUM* n,
                             const BIGNUM* e) {
    auto* k11 = static_cast<Pkcs11KeyBinding*>(xcalloc(1, sizeof(Pkcs11KeyBinding)));
    k11->provider = p;
    // Taken before the step that can fail, so that token_rsa_finish, which drops one reference,
    // undoes exactly what was done.
    p->refcount++;
    k11->slotidx = slotidx;
    k11->keyid_len = keyid->ulValueLen;
    k11->keyid = static_cast<unsigned char*>(xmalloc(k11->keyid_len));
    memcpy(k11->keyid, keyid->pValue, k11->keyid_len);
    // An RSA signature is as long as the modulus: 2048 bits give 256 bytes.
    k11->modulus_len = static_cast<CK_ULONG>(BN_num_bytes(n));
    EVP_PKEY* pkey = rsa_external_pkey_new(n, e, &token_rsa_ops, k11);
    if (pkey == nullptr) {
        error("RSA_new failed");
        token_rsa_finish(k11);
        return nullptr;
    }
    KeyRecord* key = key_new(KEY_RSA);
    key->rsa = pkey;
    key->flags |= KEY_FLAG_ON_TOKEN;
    return key;
}

// The array may move with each added key, so no copy of *keysp can be kept across a call.
void append_key(KeyRecord*** keysp, int* nkeys, KeyRecord* key) {
    *keysp = static_cast<KeyRecord**>(xrealloc(*keysp, *nkeys + 1, sizeof(KeyRecord*)));
    (*keysp)[*nkeys] = key;
    (*nkeys)++;
    debug("have %d keys", *nkeys);
}

// One public-key object: its id, modulus and exponent, bound as a key.
void fetch_one_key(Pkcs11Library* p, CK_ULONG slotidx, CK_OBJECT_HANDLE obj, KeyRecord*** keysp, int* nkeys) {
    CK_FUNCTION_LIST* f = p->function_list;
    CK_SESSION_HANDLE session = p->slotinfo[slotidx].session;
    // The order matters: the code below takes the id from index 0, the modulus from 1 and the
    // exponent from 2.
    CK_ATTRIBUTE attribs[] = {
        {CKA_ID, nullptr, 0}, {CKA_MODULUS, nullptr, 0}, {CKA_PUBLIC_EXPONENT, nullptr, 0}};
    // First of two passes: with null pointers the library reports only the lengths, and the second
    // pass fills buffers of that size. An object without a modulus, such as an EC key, fails here
    // and is passed over.
    CK_RV rv = f->C_GetAttributeValue(session, obj, attribs, 3);
    if (rv != CKR_OK) {
        error("C_GetAttributeValue failed: %lu", rv);
        return;
    }
    // The lengths come from the library and are bounded before they reach xmalloc and the casts to
    // int. A key with an empty id is dropped too, as the id is what leads to its private half.
    // Nothing is allocated yet, so a plain return is enough.
    for (const CK_ATTRIBUTE& a : attribs)
        if (a.ulValueLen == 0 || a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > 65536) return;
    for (CK_ATTRIBUTE& a : attribs) a.pValue = xmalloc(a.ulValueLen);
    rv = f->C_GetAttributeValue(session, obj, attribs, 3);
    if (rv != CKR_OK) {
        error("C_GetAttributeValue failed: %lu", rv);
    } else {
        BIGNUM* n = BN_bin2bn(static_cast<unsigned char*>(attribs[1].pValue),
                              static_cast<int>(attribs[1].ulValueLen), nullptr);
        BIGNUM* e = BN_bin2bn(static_cast<unsigned char*>(attribs[2].pValue),
                              static_cast<int>(attribs[2].ulValueLen), nullptr);
        if (n != nullptr && e != nullptr) {
            KeyRecord* key = bind_rsa_to_token(p, slotidx, &attribs[0], n, e);
            if (key != nullptr) append_key(keysp, nkeys, key);
        }
        // Both numbers remain this function's to free whether or not a key was made; BN_free
        // accepts null.
        BN_free(n);
        BN_free(e);
    }
    for (CK_ATTRIBUTE& a : attribs) xfree(a.pValue);
}

int fetch_token_keys(Pkcs11Library* p, CK_ULONG slotidx, KeyRecord*** keysp, int* nkeys) {
    CK_FUNCTION_LIST* f = p->function_list;
    CK_SESSION_HANDLE session = p->slotinfo[slotidx].session;
    CK_OBJECT_CLASS pubkey_class = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE pubkey_filter[] = {{CKA_CLASS, &pubkey_class, sizeof(pubkey_class)}};
    CK_RV rv = f->C_FindObjectsInit(session, pubkey_filter, 1);
    if (rv != CKR_OK) {
        error("C_FindObjectsInit failed: %lu", rv);
        return -1;
    }
    // fetch_one_key reads attributes while this search is still open, which PKCS#11 permits; a
    // second search on the session would be refused.
    for (;;) {
        CK_OBJECT_HANDLE obj;
        CK_ULONG nfound = 0;
        rv = f->C_FindObjects(session, &obj, 1, &nfound);
        // An error ends the loop like the end of the list, and the keys gathered so far are kept.
        if (rv != CKR_OK || nfound == 0) break;
        fetch_one_key(p, slotidx, obj, keysp, nkeys);
    }
    if ((rv = f->C_FindObjectsFinal(session)) != CKR_OK) error("C_FindObjectsFinal failed: %lu", rv);
    return 0;
}

int open_token_session(Pkcs11Library* p, CK_ULONG slotidx, const char* pin) {
    Pkcs11Slot* si = &p->slotinfo[slotidx];
    CK_FUNCTION_LIST* f = p->function_list;
    int login_required = (si->token.flags & CKF_LOGIN_REQUIRED) != 0;
    // A null pin puts the login off until the first signature, whereas an empty one is refused
    // before a session is opened. A token that needs no login ignores the pin.
    if (pin != nullptr && login_required && pin[0] == '\0') {
        error("pin required");
        return -1;
    }
    CK_SESSION_HANDLE session;
    CK_RV rv = f->C_OpenSession(p->slotlist[slotidx], CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr,
                                &session);
    if (rv != CKR_OK) {
        error("C_OpenSession failed: %lu", rv);
        return -1;
    }
    if (login_required && pin != nullptr) {
        rv = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)),
                        strlen(pin));
        if (rv != CKR_OK) {
            error("C_Login failed: %lu", rv);
            // The session is not yet stored in the slot, so unloading would not find it to close.
            if ((rv = f->C_CloseSession(session)) != CKR_OK) error("C_CloseSession failed: %lu", rv);
            return -1;
        }
        si->logged_in = 1;
    }
    si->session = session;
    return 0;
}

// Reads the library information and the slots with a token: 0, or -1.
int read_slots(Pkcs11Library* p) {
    CK_FUNCTION_LIST* f = p->function_list;
    CK_RV rv = f->C_GetInfo(&p->info);
    if (rv != CKR_OK) {
        error("C_GetInfo failed: %lu", rv);
        return -1;
    }
    trim_padded_field(p->info.manufacturerID, sizeof(p->info.manufacturerID));
    trim_padded_field(p->info.libraryDescription, sizeof(p->info.libraryDescription));
    debug("manufacturerID <%s> cryptokiVersion %d.%d libraryDescription <%s> libraryVersion %d.%d",
          reinterpret_cast<char*>(p->info.manufacturerID), p->info.cryptokiVersion.major,
          p->info.cryptokiVersion.minor, reinterpret_cast<char*>(p->info.libraryDescription),
          p->info.libraryVersion.major, p->info.libraryVersion.minor);
    // The count is asked for first and the ids second; CK_TRUE limits both to slots with a token
    // present.
    if ((rv = f->C_GetSlotList(CK_TRUE, nullptr, &p->nslots)) != CKR_OK) {
        error("C_GetSlotList failed: %lu", rv);
        return -1;
    }
    if (p->nslots == 0) {
        error("no slots");
        return -1;
    }
    p->slotlist = static_cast<CK_SLOT_ID*>(xcalloc(p->nslots, sizeof(CK_SLOT_ID)));
    // nslots goes in as the room of slotlist and comes back as the number of ids written. slotinfo
    // is sized only afterwards, so the later loops stay within both arrays.
    if ((rv = f->C_GetSlotList(CK_TRUE, p->slotlist, &p->nslots)) != CKR_OK) {
        error("C_GetSlotList failed: %lu", rv);
        return -1;
    }
    p->slotinfo = static_cast<Pkcs11Slot*>(xcalloc(p->nslots, sizeof(Pkcs11Slot)));
    p->valid = 1;
    return 0;
}

// A slot that fails is skipped and the others are still read. The same pin is tried on each slot
// whose token requires a login.
void read_slot_keys(Pkcs11Library* p, const char* pin, KeyRecord*** keysp, int* nkeys) {
    for (CK_ULONG i = 0; i < p->nslots; i++) {
        CK_TOKEN_INFO* token = &p->slotinfo[i].token;
        CK_RV rv = p->function_list->C_GetTokenInfo(p->slotlist[i], token);
        if (rv != CKR_OK) {
            error("C_GetTokenInfo failed: %lu", rv);
            continue;
        }
        trim_padded_field(token->label, sizeof(token->label));
        trim_padded_field(token->manufacturerID, sizeof(token->manufacturerID));
        trim_padded_field(token->model, sizeof(token->model));
        trim_padded_field(token->serialNumber, sizeof(token->serialNumber));
        debug("label <%s> manufacturerID <%s> model <%s> serial <%s> flags 0x%lx",
              reinterpret_cast<char*>(token->label), reinterpret_cast<char*>(token->manufacturerID),
              reinterpret_cast<char*>(token->model), reinterpret_cast<char*>(token->serialNumber),
              token->flags);
        // A slot whose token was never initialised holds no keys.
        if ((token->flags & CKF_TOKEN_INITIALIZED) == 0) {
            debug("%s: token in slot %lu is not initialised", "pkcs11_add_provider", i);
            continue;
        }
        if (open_token_session(p, i, pin) == 0) fetch_token_keys(p, i, keysp, nkeys);
    }
}

}  // namespace

// Trailing blanks are cleared from the end, but never the first byte, so an all-blank field
// becomes a single blank. With width 4, "ab" and two blanks: byte 3 is cleared, byte 2 is a blank
// and cleared, byte 1 is 'b' and stops the loop.
void trim_padded_field(unsigned char* field, size_t width) {
    if (width == 0) return;
    field[width - 1] = '\0';
    for (size_t i = width - 1; i-- > 1;) {
        if (field[i] != ' ') break;
        field[i] = '\0';
    }
}

// Belongs before the first load, as it empties the list head without unloading anything.
int pkcs11_init(int interactive) {
    pkcs11_interactive = interactive;
    pkcs11_providers = nullptr;
    return 0;
}

int pkcs11_add_provider(char* provider_id, char* pin, KeyRecord*** keysp) {
    *keysp = nullptr;
    // Paths are compared as text. Another path to the same library passes this test, but then
    // fails at C_Initialize, which reports a library that is already initialised.
    for (Pkcs11Library* q = pkcs11_providers; q != nullptr; q = q->next) {
        debug("check %p %s", static_cast<void*>(q), q->name);
        if (strcmp(q->name, provider_id) == 0) {
            error("provider already registered: %s", provider_id);
            return -1;
        }
    }
    void* handle = dlopen(provider_id, RTLD_NOW);
    if (handle == nullptr) {
        error("dlopen %s failed: %s", provider_id, dlerror());
        return -1;
    }
    auto getfunctionlist =
        reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(handle, "C_GetFunctionList"));
    if (getfunctionlist == nullptr) {
        error("dlsym(C_GetFunctionList) failed: %s", dlerror());
        dlclose(handle);
        return -1;
    }
    auto* p = static_cast<Pkcs11Library*>(xcalloc(1, sizeof(Pkcs11Library)));
    p->name = xstrdup(provider_id);
    p->handle = handle;
    CK_RV rv = getfunctionlist(&p->function_list);
    if (rv != CKR_OK) {
        error("C_GetFunctionList failed: %lu", rv);
        pkcs11_provider_free(p);
        dlclose(handle);
        return -1;
    }
    // Null arguments tell the library that it will not be called from several threads at once.
    if ((rv = p->function_list->C_Initialize(nullptr)) != CKR_OK) {
        error("C_Initialize failed: %lu", rv);
        pkcs11_provider_free(p);
        dlclose(handle);
        return -1;
    }
    int nkeys = 0;
    if (read_slots(p) == 0) read_slot_keys(p, pin, keysp, &nkeys);
    if (nkeys > 0) {
        // Appended at the end: providers are kept in order of loading.
        Pkcs11Library** pp = &pkcs11_providers;
        while (*pp != nullptr) pp = &(*pp)->next;
        p->next = nullptr;
        *pp = p;
        // The list's own reference, on top of those the keys took while loading.
        p->refcount++;
        return nkeys;
    }
    // When read_slots failed, valid is still 0 and the cause has been logged already.
    if (p->valid) error("no keys");
    // Nothing is bound to a failed load: no key was made.
    if ((rv = p->function_list->C_Finalize(nullptr)) != CKR_OK) error("C_Finalize failed: %lu", rv);
    p->valid = 0;
    pkcs11_provider_free(p);
    dlclose(handle);
    return -1;
}

int pkcs11_del_provider(char* provider_id) {
    for (Pkcs11Library* p = pkcs11_providers; p != nullptr; p = p->next) {
        if (strcmp(p->name, provider_id) != 0) continue;
        // Unlinked first, so the list does not hold a dead provider; the reference goes last,
        // since dropping it may free p.
        unlink_provider(p);
        pkcs11_provider_finalize(p);
        pkcs11_provider_unref(p);
        return 0;
    }
    return -1;
}

void pkcs11_terminate() {
    while (pkcs11_providers != nullptr) {
        Pkcs11Library* p = pkcs11_providers;
        // The head moves on before p can be freed, and a second call finds an empty list.
        pkcs11_providers = p->next;
        pkcs11_provider_finalize(p);
        pkcs11_provider_unref(p);
    }
}

}  // namespace velk
