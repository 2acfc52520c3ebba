/*
 * Builds the queue of user keys for protocol 2 and turns it into public-key and host-based
 * requests signed over the session identifier, so key exchange must be done first.
 * collect_identities fills the queue in the context, userauth_pubkey sends at most one request per
 * call while rotating it, and release_identities gives back the entries and the agent connection.
 * A key whose public part is known is first offered unsigned; the server's reply reaches
 * input_userauth_pk_ok, which finds the entry again and sends the signed request. A bare private
 * key file is signed at once. Host-based requests instead use up the host key slots, signing in
 * this process or through a helper program.
 */
#include "client/sshconnect2_pubkey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/readconf.h"
#include "crypto/authfile.h"
#include "crypto/fingerprint.h"
#include "protocol/compat.h"
#include "protocol/dispatch.h"
#include "protocol/kex.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "support/bufaux.h"
#include "support/buffer.h"
#include "support/canohost.h"
#include "support/config.h"
#include "support/log.h"
#include "support/msg.h"
#include "support/readpass.h"
#include "support/uidswap.h"
#include "support/xmalloc.h"
#include "tools/authfd.h"

// Trailing bytes are reported under the user-authentication module's name.
#define pubkey_check_eom() ::velk::packet_check_eom_at("velkconnect2", __LINE__)

namespace velk {

namespace {

// Ample for the prompt: 26 fixed characters, at most 100 of the file name through "%.100s", and 3
// closing characters make 129 plus the terminator.
constexpr size_t PASSPHRASE_PROMPT_SIZE = 300;


// ---- The queue ----

struct IdentityList {
    // Both ends are null in an empty list. The links live inside the entries, so an entry can be
    // in one list at a time and must be removed from its old list before it is appended to
    // another.
    IdentityEntry* first = nullptr;
    IdentityEntry* last = nullptr;
};

void list_append(IdentityList* l, IdentityEntry* id) {
    id->next = nullptr;
    id->prev = l->last;
    if (l->last != nullptr)
        l->last->next = id;
    else
        l->first = id;
    l->last = id;
}

// The entry must be in this very list: a missing neighbour is taken to mean that it is the first
// or last one, and the matching end of l is then overwritten.
void list_remove(IdentityList* l, IdentityEntry* id) {
    if (id->prev != nullptr)
        id->prev->next = id->next;
    else
        l->first = id->next;
    if (id->next != nullptr)
        id->next->prev = id->prev;
    else
        l->last = id->prev;
    id->next = id->prev = nullptr;
}

// Moves every entry of from to the end of to.
void list_concat(IdentityList* to, IdentityList* from) {
    // Taking the first entry each time keeps the order: [C, D] moved onto [A, B] gives [A, B, C,
    // D] and leaves from empty.
    while (from->first != nullptr) {
        IdentityEntry* id = from->first;
        list_remove(from, id);
        list_append(to, id);
    }
}

// Copies just the two end pointers; the entries stay shared. After a change to the copy,
// set_context_queue has to store it back, or the context keeps ends that no longer match the
// links.
IdentityList context_queue(const ClientAuthContext* ctx) {
    IdentityList l;
    l.first = ctx->identities_first;
    l.last = ctx->identities_last;
    return l;
}

void set_context_queue(ClientAuthContext* ctx, const IdentityList& l) {
    ctx->identities_first = l.first;
    ctx->identities_last = l.last;
}

// Takes over key (which may be null) and filename, both freed later by free_entry; ac is only
// borrowed. The zeroed allocation makes the entry start as untried and without a private key.
IdentityEntry* new_entry(KeyRecord* key, char* filename, AgentConnection* ac, int userprovided) {
    auto* id = static_cast<IdentityEntry*>(xcalloc(1, sizeof(IdentityEntry)));
    id->key = key;
    id->filename = filename;
    id->ac = ac;
    id->userprovided = userprovided;
    return id;
}

// Leaves id->ac alone, since many entries share one connection, and does not unlink the entry: the
// caller removes it from its list first.
void free_entry(IdentityEntry* id) {
    if (id->key != nullptr) key_free(id->key);
    xfree(id->filename);
    xfree(id);
}

// ---- Building the queue ----

// The identity files whose keys may serve protocol 2, their keys moved out
// of the configuration.
void collect_file_identities(IdentityList* files) {
    // Protocol 1 keys and certificates that are not user certificates are passed over and stay in
    // their slots. A file without a loaded public key still gets an entry, with a null key, so
    // that offer_identity can try its private key later.
    for (int i = 0; i < options.num_identityfile; i++) {
        KeyRecord* key = options.identity_keys[i];
        if (key != nullptr && key->type == KEY_RSA1) continue;
        if (key != nullptr && key_is_cert(key) && key->cert->type != CERT_TYPE_USER) continue;
        // The entry now owns the key; clearing the slot keeps it from having two owners.
        options.identity_keys[i] = nullptr;
        list_append(files, new_entry(key, xstrdup(options.identityfile[i]), nullptr,
                                     options.identityfile_userprovided[i]));
    }
}

// Token keys that a key file names go first.
void prefer_named_token_keys(IdentityList* files, IdentityList* result) {
    // With files [A, T, U], where T and U are on a token and T equals the file key A, T moves to
    // result. U stays in files, or is dropped when identitiesonly is set, because no key file
    // names it.
    IdentityEntry* next = nullptr;
    for (IdentityEntry* id = files->first; id != nullptr; id = next) {
        // Read before the body runs, because list_remove clears id->next and free_entry releases
        // the entry.
        next = id->next;
        if (id->key == nullptr || (id->key->flags & KEY_FLAG_ON_TOKEN) == 0) continue;
        bool found = false;
        for (IdentityEntry* id2 = files->first; id2 != nullptr && !found; id2 = id2->next)
            found = id2->key != nullptr && (id2->key->flags & KEY_FLAG_ON_TOKEN) == 0 &&
                    key_equal(id->key, id2->key);
        if (found) {
            list_remove(files, id);
            list_append(result, id);
        } else if (options.identitiesonly) {
            list_remove(files, id);
            free_entry(id);
        }
    }
}

IdentityEntry* find_equal_entry(IdentityList* l, const KeyRecord* key) {
    for (IdentityEntry* id = l->first; id != nullptr; id = id->next)
        if (key_equal(key, id->key)) return id;
    return nullptr;
}

// The agent's keys in its order: those a key file names join the result at
// once, the others follow them (unless only the files may be used).
AgentConnection* collect_agent_identities(IdentityList* files, IdentityList* result) {
    // Without an agent the files are left untouched, and collect_identities appends them all in
    // their configured order.
    AgentConnection* ac = velk_get_authentication_connection();
    if (ac == nullptr) return nullptr;
    IdentityList agent;
    char* comment = nullptr;
    for (KeyRecord* key = velk_get_first_identity(ac, &comment, 2); key != nullptr;
         key = velk_get_next_identity(ac, &comment, 2)) {
        IdentityEntry* id = find_equal_entry(files, key);
        // The file's entry is kept, with its own key and name, and the agent's copy is freed.
        // Setting ac below makes sign_with_identity ask the agent, so the private key file need
        // not be opened.
        if (id != nullptr) {
            key_free(key);
            xfree(comment);
            list_remove(files, id);
            list_append(result, id);
            id->ac = ac;
        } else if (!options.identitiesonly) {
            // The new entry takes over both key and comment; the comment serves as its file name
            // in log lines.
            list_append(&agent, new_entry(key, comment, ac, 0));
        } else {
            key_free(key);
            xfree(comment);
        }
        // The string was freed or handed to an entry in every branch, so the pointer must not be
        // carried into the next round.
        comment = nullptr;
    }
    list_concat(result, &agent);
    return ac;
}

// ---- Private keys ----

KeyRecord* load_private_identity(const char* filename, int userprovided) {
    // Returns a key the caller must free, or null. userprovided only decides how loudly a missing
    // file is logged: a file the user named is reported at info level, others at debug level.
    struct stat st;
    if (stat(filename, &st) < 0) {
        do_log2(userprovided ? SYSLOG_LEVEL_INFO : SYSLOG_LEVEL_DEBUG3, "no such identity: %s: %s", filename,
                strerror(errno));
        return nullptr;
    }
    int perm_ok = 0;
    KeyRecord* private_key = key_load_private_type(KEY_UNSPEC, filename, "", nullptr, &perm_ok);
    // A file that fails the permission check is refused even if a key was read from it, and no
    // passphrase is asked for.
    if (!perm_ok) {
        if (private_key != nullptr) key_free(private_key);
        return nullptr;
    }
    // The first load runs without asking the user. In batch mode a failure ends here, since nobody
    // is there to answer a prompt.
    if (private_key != nullptr || options.batchmode) return private_key;

    char prompt[PASSPHRASE_PROMPT_SIZE];
    snprintf(prompt, sizeof(prompt), "Enter passphrase for key '%.100s': ", filename);
    // Each wrong passphrase uses up one of the numberofpasswordprompts tries; an empty answer
    // gives up on this key at once. With a setting of 0 no prompt appears and the result is null.
    for (int i = 0; i < options.numberofpasswordprompts; i++) {
        char* passphrase = read_passphrase(prompt, 0);
        // Must be worked out before the wipe below, which overwrites the first character it looks
        // at.
        const bool given = *passphrase != '\0';
        if (given)
            private_key = key_load_private_type(KEY_UNSPEC, filename, passphrase, nullptr, nullptr);
        else
            debug2("no passphrase given, try next key");
        // Wiped before the memory is released, on every path, so the passphrase does not linger in
        // freed heap memory.
        explicit_bzero(passphrase, strlen(passphrase));
        xfree(passphrase);
        if (private_key != nullptr || !given) break;
        debug2("bad passphrase given, try again...");
    }
    return private_key;
}

// Returns 0 on success and hands the signature to the caller, who frees it. The agent comes first,
// because an entry matched to an agent key has only its public part here.
int sign_with_identity(IdentityEntry* id, unsigned char** sigp, uint32_t* lenp, const unsigned char* data,
                       uint32_t datalen) {
    if (id->ac != nullptr) return velk_agent_sign(id->ac, id->key, sigp, lenp, data, datalen);
    // A token key signs on its token; a loaded private key signs itself.
    if (id->isprivate || (id->key->flags & KEY_FLAG_ON_TOKEN) != 0)
        return key_sign(id->key, sigp, lenp, data, datalen);
    // The entry holds just a public key, so the private one is loaded for this single signature
    // and freed right after. This may prompt the user, which therefore happens only once the
    // server has accepted the key.
    KeyRecord* private_key = load_private_identity(id->filename, id->userprovided);
    if (private_key == nullptr) return -1;
    int ret = key_sign(private_key, sigp, lenp, data, datalen);
    key_free(private_key);
    return ret;
}

// ---- Public-key requests ----

int send_pubkey_test(ClientAuthContext* ctx, IdentityEntry* id);
int sign_and_send_pubkey(ClientAuthContext* ctx, IdentityEntry* id);

// Handles the server's answer to send_pubkey_test. Every outcome must move authentication on:
// either a signed request goes out, or userauth starts the next method, as otherwise both sides
// would wait for each other.
void input_userauth_pk_ok(int, uint32_t, void* ctxt) {
    if (ctxt == nullptr) fatal("%s: no authentication context", "input_userauth_pk_ok");
    auto* ctx = static_cast<ClientAuthContext*>(ctxt);
    char* pkalg = nullptr;
    unsigned char* pkblob = nullptr;
    uint32_t blen = 0;
    if (datafellows & VELK_BUG_PKOK) {
        // Such peers send the blob alone; its first string names the algorithm.
        debug2("input_userauth_pk_ok: VELK_BUG_PKOK");
        pkblob = static_cast<unsigned char*>(packet_get_string(&blen));  // public key blob
        ScopedBuffer b;
        buffer_append(&b.b, pkblob, blen);
        pkalg = static_cast<char*>(buffer_get_string_ret(&b.b, nullptr));
        // Keeps pkalg a heap string even when the blob yields no name, so the log lines and xfree
        // below work unchanged.
        if (pkalg == nullptr) pkalg = xstrdup("");
    } else {
        pkalg = static_cast<char*>(packet_get_string(nullptr));          // public key algorithm name
        pkblob = static_cast<unsigned char*>(packet_get_string(&blen));  // public key blob
    }
    pubkey_check_eom();
    debug("Server accepts key: pkalg %s blen %u", pkalg, blen);

    int sent = 0;
    KeyRecord* key = nullptr;
    // The name and the blob both state a key type, and the two must agree before the key is looked
    // up. The decoded key serves only for that lookup; signing uses the queue's own entry, so a
    // key that is not in the queue gets no signature.
    KeyType pktype = key_type_from_name(pkalg);
    if (pktype == KEY_UNSPEC) {
        debug("unknown pkalg %s", pkalg);
    } else if ((key = key_from_blob(pkblob, blen)) == nullptr) {
        debug("no key from blob. pkalg %s", pkalg);
    } else if (key->type != pktype) {
        error("input_userauth_pk_ok: type mismatch for decoded key (received %d, expected %d)", key->type,
              pktype);
    } else {
        char* fp = key_fingerprint(key, FP_MD5, FP_HEX);
        debug2("input_userauth_pk_ok: fp %s", fp);
        xfree(fp);
        // The latest offer is the likeliest one: search from the end.
        for (IdentityEntry* id = ctx->identities_last; id != nullptr; id = id->prev) {
            if (key_equal(key, id->key)) {
                sent = sign_and_send_pubkey(ctx, id);
                break;
            }
        }
    }
    if (key != nullptr) key_free(key);
    xfree(pkalg);
    xfree(pkblob);
    // Nothing sent: the server waits for the next method.
    if (!sent) userauth(ctx, nullptr);
}

// Returns 1 once the query is sent, 0 when the key cannot be encoded. The entry is not remembered
// anywhere: the reply carries the key blob, by which the handler finds it again.
int send_pubkey_test(ClientAuthContext* ctx, IdentityEntry* id) {
    debug3("send_pubkey_test");
    unsigned char* blob = nullptr;
    uint32_t blen = 0;
    if (key_to_blob(id->key, &blob, &blen) == 0) {
        debug3("send_pubkey_test: cannot handle key");
        return 0;
    }
    // Registered before the request leaves, so the handler is in place when the reply is
    // dispatched.
    dispatch_set(SSH2_MSG_USERAUTH_PK_OK, input_userauth_pk_ok);
    userauth_request_start(ctx);
    packet_put_char(0);                                                                // no signature
    if (!(datafellows & VELK_BUG_PKAUTH)) packet_put_cstring(key_velk_name(id->key));  // algorithm name
    packet_put_string(blob, blen);                                                     // public key blob
    packet_send();
    xfree(blob);
    return 1;
}

// The session identifier as the peer expects it in signed data: as a
// string, or its bare bytes for peers with the raw-session-id bug.
void put_session_id(ByteBuffer* b, bool raw) {
    // The string form puts a four-byte length in front: a 20-byte identifier takes 24 bytes as a
    // string and 20 raw. The signature covers these bytes, so the form must match what the peer
    // verifies.
    if (raw)
        buffer_append(b, session_id2, session_id2_len);
    else
        buffer_put_string(b, session_id2, session_id2_len);
}

// The request fields after the service, as signed or as sent.
void put_pubkey_fields(ByteBuffer* b, const ClientAuthContext* ctx, const IdentityEntry* id,
                       const unsigned char* blob, uint32_t blen) {
    // These peers take neither the method name nor the algorithm name in the signed data, just the
    // flag and the blob.
    if (datafellows & VELK_BUG_PKAUTH) {
        buffer_put_char(b, 1);  // have signature
    } else {
        buffer_put_cstring(b, ctx->method->name);       // method name
        buffer_put_char(b, 1);                          // have signature
        buffer_put_cstring(b, key_velk_name(id->key));  // algorithm name
    }
    buffer_put_string(b, blob, blen);  // public key blob
}

// Builds the data to sign, signs it, appends the signature and sends the same buffer without its
// front part. Returns 0 if the key cannot be encoded or signed; the outgoing packet is not started
// until the signature exists, so a failure leaves no partial message.
int sign_and_send_pubkey(ClientAuthContext* ctx, IdentityEntry* id) {
    char* fp = key_fingerprint(id->key, FP_MD5, FP_HEX);
    debug3("sign_and_send_pubkey: %s %s", key_type(id->key), fp);
    xfree(fp);
    unsigned char* blob = nullptr;
    uint32_t blen = 0;
    if (key_to_blob(id->key, &blob, &blen) == 0) {
        debug3("sign_and_send_pubkey: cannot handle key");
        return 0;
    }
    ScopedBuffer b;
    put_session_id(&b.b, (datafellows & VELK_BUG_RAW_SESSION_ID) != 0);
    // Length of the session identifier part, which is signed but not sent. With a 20-byte
    // identifier as a string, skip is 24 and 25 bytes are dropped before sending, the last being
    // the message type that packet_start supplies itself.
    uint32_t skip = buffer_len(&b.b);
    buffer_put_char(&b.b, SSH2_MSG_USERAUTH_REQUEST);
    buffer_put_cstring(&b.b, ctx->server_user);  // user name
    buffer_put_cstring(
        &b.b, (datafellows & VELK_BUG_PK_FIXED_SERVICE) ? "ssh-userauth" : ctx->service);  // service name
    put_pubkey_fields(&b.b, ctx, id, blob, blen);

    unsigned char* signature = nullptr;
    uint32_t slen = 0;
    if (sign_with_identity(id, &signature, &slen, static_cast<const unsigned char*>(buffer_ptr(&b.b)),
                           buffer_len(&b.b)) != 0) {
        xfree(blob);
        return 0;
    }
    if (datafellows & VELK_BUG_PK_FIXED_SERVICE) {
        // Signed under the fixed service; sent under the real one.
        buffer_clear(&b.b);
        // This part is cut off again before sending, so its form no longer matters, but skip has
        // to be reset to the raw length to match it.
        put_session_id(&b.b, true);
        skip = session_id2_len;
        buffer_put_char(&b.b, SSH2_MSG_USERAUTH_REQUEST);
        buffer_put_cstring(&b.b, ctx->server_user);   // user name
        buffer_put_cstring(&b.b, ctx->service);       // service name
        buffer_put_cstring(&b.b, ctx->method->name);  // method name
        buffer_put_char(&b.b, 1);                     // have signature
        if (!(datafellows & VELK_BUG_PKAUTH)) buffer_put_cstring(&b.b, key_velk_name(id->key));
        buffer_put_string(&b.b, blob, blen);  // public key blob
    }
    xfree(blob);
    // Added only after signing, since the signature cannot cover itself.
    buffer_put_string(&b.b, signature, slen);  // signature
    xfree(signature);

    // What follows the session identifier and the message type is the body.
    if (buffer_len(&b.b) < skip + 1) fatal("userauth_pubkey: internal error");
    buffer_consume(&b.b, skip + 1);
    packet_start(SSH2_MSG_USERAUTH_REQUEST);
    packet_put_raw(buffer_ptr(&b.b), buffer_len(&b.b));
    packet_send();
    return 1;
}

// Offers one entry: a query for a known public key, or a signed request
// straight from the private key file when the public part is unknown.
int offer_identity(ClientAuthContext* ctx, IdentityEntry* id) {
    // A return of 0 means nothing was sent, and userauth_pubkey goes on to the next entry.
    if (id->key != nullptr) {
        if (id->key->type == KEY_RSA1) return 0;
        debug("Offering %s public key: %s", key_type(id->key), id->filename);
        return send_pubkey_test(ctx, id);
    }
    debug("Trying private key: %s", id->filename);
    id->key = load_private_identity(id->filename, id->userprovided);
    if (id->key == nullptr) return 0;
    // Tells sign_with_identity that id->key can sign by itself; without it the file would be
    // loaded again, perhaps with a second passphrase prompt.
    id->isprivate = 1;
    int sent = sign_and_send_pubkey(ctx, id);
    // The private key is held only for this one request; the entry goes back to having no key.
    key_free(id->key);
    id->key = nullptr;
    id->isprivate = 0;
    return sent;
}

// ---- Host-based signatures ----

// Takes the next host key out of its slot: each is offered once per process.
KeyRecord* take_hostbased_key(HostbasedKeys* sensitive) {
    // The caller owns the returned key. Emptied slots are skipped on later calls, so slots [RSA1,
    // A, B] give A, then B, then null, while the protocol 1 key stays where it is.
    if (sensitive == nullptr || sensitive->keys == nullptr) return nullptr;
    for (int i = 0; i < sensitive->nkeys; i++) {
        KeyRecord* key = sensitive->keys[i];
        if (key == nullptr || key->type == KEY_RSA1) continue;
        sensitive->keys[i] = nullptr;
        return key;
    }
    return nullptr;
}

// First byte of the messages exchanged with the signer; a reply with another value is rejected.
constexpr int KEYSIGN_VERSION = 2;

void wait_for_child(pid_t pid) {
    // A signal can interrupt the wait, which is then repeated so that the child is still reaped.
    // The exit status is ignored: success is judged by the reply alone.
    while (waitpid(pid, nullptr, 0) < 0) {
        if (errno != EINTR) {
            error("velk_keysign: waitpid %ld: %s", static_cast<long>(pid), strerror(errno));
            return;
        }
    }
}

// The child: the request pipe as standard input, the reply pipe as standard
// output, the connection left open for the signer to name; never returns.
[[noreturn]] void exec_keysign(int to[2], int from[2]) {
    // Clears close-on-exec; otherwise the connection would be closed by execl and the descriptor
    // number in the request would mean nothing to the signer.
    if (fcntl(packet_get_connection_in(), F_SETFD, 0) < 0) error("velk_keysign: fcntl: %s", strerror(errno));
    permanently_drop_suid(getuid());
    // The parent's ends must go: holding to[1] open, the signer would never see end of file on its
    // own standard input.
    close(from[0]);
    close(to[1]);
    if (dup2(to[0], STDIN_FILENO) < 0 || dup2(from[1], STDOUT_FILENO) < 0)
        fatal("velk_keysign: dup2: %s", strerror(errno));
    // If the pipe end already had the standard number, dup2 changed nothing and closing it would
    // close the stream itself.
    if (to[0] != STDIN_FILENO) close(to[0]);
    if (from[1] != STDOUT_FILENO) close(from[1]);
    execl(VELK_KEYSIGN_DEFAULT, VELK_KEYSIGN_DEFAULT, static_cast<char*>(nullptr));
    // Reached only when execl failed, as a successful call does not return.
    fatal("velk_keysign: exec(%s): %s", VELK_KEYSIGN_DEFAULT, strerror(errno));
}

// One signature from the set-uid signer, for a client that cannot read the
// host keys itself.
int velk_keysign(const KeyRecord*, unsigned char** sigp, uint32_t* lenp, const unsigned char* data,
                 uint32_t datalen) {
    // The key argument is unused: the data to sign already contains the public host key. Returns 0
    // with a signature the caller frees, or -1.
    debug2("velk_keysign called");
    struct stat st;
    if (stat(VELK_KEYSIGN_DEFAULT, &st) < 0) {
        error("velk_keysign: not installed: %s", strerror(errno));
        return -1;
    }
    // Output still buffered at the fork would exist in both processes and could be written twice.
    if (fflush(stdout) != 0) error("velk_keysign: fflush: %s", strerror(errno));
    int to[2], from[2];
    if (pipe(to) < 0) {
        error("velk_keysign: pipe: %s", strerror(errno));
        return -1;
    }
    if (pipe(from) < 0) {
        error("velk_keysign: pipe: %s", strerror(errno));
        close(to[0]);
        close(to[1]);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        error("velk_keysign: fork: %s", strerror(errno));
        close(to[0]);
        close(to[1]);
        close(from[0]);
        close(from[1]);
        return -1;
    }
    if (pid == 0) exec_keysign(to, from);
    // With the parent's copy of the reply pipe's write end closed, the read below meets end of
    // file if the child dies, instead of blocking forever.
    close(from[1]);
    close(to[0]);

    ScopedBuffer b;
    // The child inherits the descriptor under the same number, so the number is enough to name the
    // connection.
    buffer_put_int(&b.b, static_cast<uint32_t>(packet_get_connection_in()));  // connection descriptor
    buffer_put_string(&b.b, data, datalen);                                   // data to sign
    if (velk_msg_send(to[1], KEYSIGN_VERSION, &b.b) == -1) fatal("velk_keysign: couldn't send request");
    buffer_clear(&b.b);
    int got = velk_msg_recv(from[0], &b.b);
    // Both pipes are closed before waiting, so a signer still reading or writing sees the end and
    // can exit rather than keep the parent in waitpid.
    close(from[0]);
    close(to[1]);
    wait_for_child(pid);
    if (got < 0) {
        error("velk_keysign: no reply");
        return -1;
    }
    if (buffer_get_char(&b.b) != KEYSIGN_VERSION) {
        error("velk_keysign: bad version");
        return -1;
    }
    *sigp = static_cast<unsigned char*>(buffer_get_string(&b.b, lenp));  // signature
    return 0;
}

// The client host's name as the server checks it: the local name of the
// connection followed by "."; null when there is none.
char* client_host_name() {
    // A local name of "alpha" gives "alpha."; the caller frees the result.
    char* name = get_local_name(packet_get_connection_in());
    if (name == nullptr) return nullptr;
    char* chost = nullptr;
    xasprintf(&chost, "%s.", name);
    xfree(name);
    debug2("userauth_hostbased: chost %s", chost);
    return chost;
}

}  // namespace

// ---- Interface ----

void collect_identities(ClientAuthContext* ctx) {
    // The steps' order sets the preference. With files A, B and token key T equal to A, an agent
    // holding C and B, and identitiesonly off, the queue becomes T, B, C, A: named token keys,
    // agent keys that a file names, other agent keys, remaining files.
    IdentityList files, result;
    collect_file_identities(&files);
    prefer_named_token_keys(&files, &result);
    ctx->agent = collect_agent_identities(&files, &result);
    list_concat(&result, &files);
    set_context_queue(ctx, result);
    for (IdentityEntry* id = result.first; id != nullptr; id = id->next)
        debug2("key: %s (%p),%s", id->filename, static_cast<void*>(id->key),
               id->userprovided ? " explicit" : "");
}

void release_identities(ClientAuthContext* ctx) {
    // Entries still point to the connection after this, but they are freed below without using it.
    if (ctx->agent != nullptr) velk_close_authentication_connection(ctx->agent);
    ctx->agent = nullptr;
    IdentityList queue = context_queue(ctx);
    while (queue.first != nullptr) {
        IdentityEntry* id = queue.first;
        list_remove(&queue, id);
        free_entry(id);
    }
    // Stores the now empty ends, so the context keeps no pointers to freed entries.
    set_context_queue(ctx, queue);
}

int userauth_pubkey(ClientAuthContext* ctx) {
    // Take [A, B, C] where A cannot be sent: the first call passes over A, sends B and leaves [C,
    // A, B]; the second sends C; the third finds A already tried at the front and returns 0, which
    // ends the method.
    IdentityList queue = context_queue(ctx);
    int sent = 0;
    while (!sent && queue.first != nullptr) {
        IdentityEntry* id = queue.first;
        // The queue has come round once: every key was offered.
        if (id->tried != 0) break;
        id->tried++;
        // Moving the entry to the end before it is offered brings untried keys to the front and
        // puts the latest offer where input_userauth_pk_ok looks first.
        list_remove(&queue, id);
        list_append(&queue, id);
        // Stored in every round, since the reply handler later reads the queue from the context
        // and not from this local copy.
        set_context_queue(ctx, queue);
        sent = offer_identity(ctx, id);
    }
    return sent;
}

int userauth_hostbased(ClientAuthContext* ctx) {
    // The key belongs to this function from here on and is freed on every path; a failed attempt
    // uses it up too, as its slot is already empty.
    KeyRecord* key = take_hostbased_key(ctx->sensitive);
    if (key == nullptr) {
        debug("No more client hostkeys for hostbased authentication.");
        return 0;
    }
    unsigned char* blob = nullptr;
    uint32_t blen = 0;
    if (key_to_blob(key, &blob, &blen) == 0) {
        key_free(key);
        return 0;
    }
    char* chost = client_host_name();
    if (chost == nullptr) {
        error("userauth_hostbased: cannot get local ipaddr/name");
        key_free(key);
        xfree(blob);
        return 0;
    }
    char* pkalg = xstrdup(key_velk_name(key));
    const char* service = (datafellows & VELK_BUG_HB_FIXED_SERVICE) ? "ssh-userauth" : ctx->service;

    ScopedBuffer b;
    // Signed but not sent. The fields after it must have the same contents and order as those in
    // the packet below, since the server rebuilds this data to check the signature.
    buffer_put_string(&b.b, session_id2, session_id2_len);  // session identifier
    buffer_put_char(&b.b, SSH2_MSG_USERAUTH_REQUEST);
    buffer_put_cstring(&b.b, ctx->server_user);   // user name
    buffer_put_cstring(&b.b, service);            // service name
    buffer_put_cstring(&b.b, ctx->method->name);  // method name
    buffer_put_cstring(&b.b, pkalg);              // public key algorithm
    buffer_put_string(&b.b, blob, blen);          // public host key
    buffer_put_cstring(&b.b, chost);              // client host name
    buffer_put_cstring(&b.b, ctx->local_user);    // local user name

    unsigned char* signature = nullptr;
    uint32_t slen = 0;
    const auto* data = static_cast<const unsigned char*>(buffer_ptr(&b.b));
    int ok = ctx->sensitive->external_keysign ? velk_keysign(key, &signature, &slen, data, buffer_len(&b.b))
                                              : key_sign(key, &signature, &slen, data, buffer_len(&b.b));
    // Not needed after signing: the blob and the algorithm name were copied out of it earlier.
    key_free(key);
    if (ok != 0) {
        error("key_sign failed");
        xfree(chost);
        xfree(pkalg);
        xfree(blob);
        return 0;
    }
    // The packet is started only now that a signature exists, so the failures above leave no
    // half-built request behind.
    userauth_request_start(ctx);
    packet_put_cstring(pkalg);            // public key algorithm
    packet_put_string(blob, blen);        // public host key
    packet_put_cstring(chost);            // client host name
    packet_put_cstring(ctx->local_user);  // local user name
    packet_put_string(signature, slen);   // signature
    packet_send();
    memset(signature, 's', slen);
    xfree(signature);
    xfree(chost);
    xfree(pkalg);
    xfree(blob);
    return 1;
}

}  // namespace velk
