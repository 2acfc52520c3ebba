/*
 * Drives challenge-response logins through a table of devices that produce prompts and judge
 * answers. In protocol 2 a request starts the first matching device, sends its prompts and
 * postpones the attempt; the response handler then accepts, asks again or moves to the next
 * device, and reports to userauth_finish. Protocol 1 uses only the table's first device, in one
 * get_challenge and verify_response pair. Both keep their progress in authctxt->kbdint_state but
 * store different things there, so the cleanup functions of one must not be used on the other's
 * state.
 */
#include "server/auth/auth2_chall.h"

#include <cstring>

#include "protocol/dispatch.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "server/auth/auth.h"
#include "server/auth/auth2.h"
#include "server/auth/auth2_methods.h"
#include "server/auth/auth_pam.h"
#include "server/base/servconf.h"
#include "support/buffer.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

// The null at the end bounds the loops over this table. Removal shifts entries in place, so the
// table can shrink to the null alone, and callers must cope with finding no device.
KeyboardInteractiveDevice* devices[] = {&velkpam_device, nullptr};

namespace {

// Responses one INFO_RESPONSE may carry at most.
constexpr uint32_t KBDINT_MAX_RESPONSES = 100;

// One protocol-2 exchange. ctxt belongs to device and is released through it, so device must stay
// set as long as ctxt is; device itself points into the table and is never freed. nreq is the
// prompt count of the last request sent, which the answer must match.
struct KeyboardInteractiveState {
    char* devices;  // the client's remaining device names, or null
    void* ctxt;
    KeyboardInteractiveDevice* device;
    uint32_t nreq;
};

// Protocol 1 keeps its device here and its context in kbdint_state.
KeyboardInteractiveDevice* device = nullptr;

// Declared early because auth2_challenge_start installs this handler, and the handler in turn
// calls auth2_challenge_start to try the next device.
void input_userauth_info_response(int type, uint32_t seq, void* ctxt);

KeyboardInteractiveState* kbdint_alloc(const char* devs) {
    // This must come before the default list is built below, or a switched-off PAM device would be
    // offered and matched.
    if (!options.use_pam) remove_kbdint_device("pam");
    auto* kbdintctxt = static_cast<KeyboardInteractiveState*>(xcalloc(1, sizeof(KeyboardInteractiveState)));
    // An empty submethod list leaves the choice to the server and is replaced by the names of all
    // devices in table order. If the table is empty the list stays "", and kbdint_next_device then
    // finds nothing.
    if (strcmp(devs, "") == 0) {
        ByteBuffer b;
        buffer_init(&b);
        for (int i = 0; devices[i] != nullptr; i++) {
            if (buffer_len(&b) > 0) buffer_append(&b, ",", 1);
            buffer_append(&b, devices[i]->name, static_cast<uint32_t>(strlen(devices[i]->name)));
        }
        buffer_append(&b, "", 1);
        kbdintctxt->devices = xstrdup(static_cast<const char*>(buffer_ptr(&b)));
        buffer_free(&b);
    } else {
        kbdintctxt->devices = xstrdup(devs);
    }
    debug("kbdint_alloc: devices '%s'", kbdintctxt->devices);
    return kbdintctxt;
}

void kbdint_drop_device(KeyboardInteractiveState* kbdintctxt) {
    if (kbdintctxt->ctxt != nullptr) {
        // The context is freed before the device pointer is cleared, since free_ctx is reached
        // through that pointer.
        kbdintctxt->device->free_ctx(kbdintctxt->ctxt);
        kbdintctxt->ctxt = nullptr;
    }
    kbdintctxt->device = nullptr;
}

void kbdint_release(KeyboardInteractiveState* kbdintctxt) {
    kbdint_drop_device(kbdintctxt);
    if (kbdintctxt->devices != nullptr) xfree(kbdintctxt->devices);
    xfree(kbdintctxt);
}

// Every device whose name begins with name; the last one found wins.
KeyboardInteractiveDevice* kbdint_match(const char* name, size_t len) {
    KeyboardInteractiveDevice* found = nullptr;
    for (int i = 0; devices[i] != nullptr; i++)
        if (strncmp(name, devices[i]->name, len) == 0) found = devices[i];
    return found;
}

// Consumes names from the front of the list until one matches a device. With "foo,pam", "foo"
// matches nothing and leaves "pam"; that matches, devices becomes null and the result is 1. The
// next call then returns 0, so a device that failed is not tried again unless the client listed it
// twice.
int kbdint_next_device(KeyboardInteractiveState* kbdintctxt) {
    kbdint_drop_device(kbdintctxt);
    do {
        if (kbdintctxt->devices == nullptr) break;
        size_t len = strcspn(kbdintctxt->devices, ",");
        // An empty name ends the search, so nothing after a leading or doubled comma is looked at:
        // ",pam" gives no device.
        if (len == 0) break;
        kbdintctxt->device = kbdint_match(kbdintctxt->devices, len);
        const char* rest = kbdintctxt->devices + len;
        char* t = kbdintctxt->devices;
        // The rest is copied before the old string is freed, because rest points into it.
        kbdintctxt->devices = *rest != '\0' ? xstrdup(rest + 1) : nullptr;
        xfree(t);
        debug2("kbdint_next_device: devices %s",
               kbdintctxt->devices != nullptr ? kbdintctxt->devices : "<empty>");
    } while (kbdintctxt->devices != nullptr && kbdintctxt->device == nullptr);
    return kbdintctxt->device != nullptr ? 1 : 0;
}

// Accepts the partly filled results of a failed query. The callers start with null pointers and a
// count of 0, so whatever the device did not set is skipped.
void free_prompts(char* name, char* instr, uint32_t numprompts, char** prompts, uint32_t* echo_on) {
    if (name != nullptr) xfree(name);
    if (instr != nullptr) xfree(instr);
    for (uint32_t i = 0; i < numprompts; i++) xfree(prompts[i]);
    if (prompts != nullptr) xfree(prompts);
    if (echo_on != nullptr) xfree(echo_on);
}

// Asks the current device for its prompts and sends them as one INFO_REQUEST. 0 means that the
// device gave none and nothing was sent, which leaves the caller free to stop or to try another
// device.
int kbdint_send_info_request(AuthContext* authctxt) {
    auto* kbdintctxt = static_cast<KeyboardInteractiveState*>(authctxt->kbdint_state);
    char *name = nullptr, *instr = nullptr;
    char** prompts = nullptr;
    uint32_t* echo_on = nullptr;
    uint32_t numprompts = 0;
    if (kbdintctxt->device->query(kbdintctxt->ctxt, &name, &instr, &numprompts, &prompts, &echo_on) != 0) {
        free_prompts(name, instr, numprompts, prompts, echo_on);
        return 0;
    }
    packet_start(SSH2_MSG_USERAUTH_INFO_REQUEST);
    packet_put_cstring(name);   // name
    packet_put_cstring(instr);  // instruction
    packet_put_cstring("");     // language tag
    packet_put_int(numprompts);
    for (uint32_t i = 0; i < numprompts; i++) {
        packet_put_cstring(prompts[i]);            // prompt
        packet_put_char(echo_on[i] != 0 ? 1 : 0);  // echo
    }
    packet_send();
    packet_write_wait();
    // Kept for the handler, which refuses an answer with any other count.
    kbdintctxt->nreq = numprompts;
    free_prompts(name, instr, numprompts, prompts, echo_on);
    return 1;
}

void auth2_challenge_start(AuthContext* authctxt) {
    auto* kbdintctxt = static_cast<KeyboardInteractiveState*>(authctxt->kbdint_state);
    debug2("auth2_challenge_start: devices %s",
           kbdintctxt->devices != nullptr ? kbdintctxt->devices : "<empty>");
    if (kbdint_next_device(kbdintctxt) == 0) {
        // Stopping frees kbdintctxt, so it must not be touched afterwards. postponed stays 0, and
        // the caller's userauth_finish then sends the failure.
        auth2_challenge_stop(authctxt);
        return;
    }
    debug("auth2_challenge_start: trying authentication method '%s'", kbdintctxt->device->name);
    kbdintctxt->ctxt = kbdintctxt->device->init_ctx(authctxt);
    if (kbdintctxt->ctxt == nullptr || kbdint_send_info_request(authctxt) == 0) {
        auth2_challenge_stop(authctxt);
        return;
    }
    dispatch_set(SSH2_MSG_USERAUTH_INFO_RESPONSE, &input_userauth_info_response);
    // The INFO_REQUEST stands in for the reply: with postponed set, userauth_finish returns
    // without sending a success or failure.
    authctxt->postponed = 1;
}

char** read_responses(uint32_t nresp) {
    // No answers means no array; wipe_responses accepts the null with a count of 0.
    if (nresp == 0) return nullptr;
    auto* response = static_cast<char**>(xcalloc(nresp, sizeof(char*)));
    for (uint32_t i = 0; i < nresp; i++) response[i] = packet_get_cstring(nullptr);  // response
    return response;
}

void wipe_responses(char** response, uint32_t nresp) {
    for (uint32_t i = 0; i < nresp; i++) {
        memset(response[i], 'r', strlen(response[i]));
        xfree(response[i]);
    }
    if (response != nullptr) xfree(response);
}

void input_userauth_info_response(int, uint32_t, void* ctxt) {
    auto* authctxt = static_cast<AuthContext*>(ctxt);
    if (authctxt == nullptr) fatal("input_userauth_info_response: no authctxt");
    auto* kbdintctxt = static_cast<KeyboardInteractiveState*>(authctxt->kbdint_state);
    // The handler is installed only once a context exists and is removed when the exchange stops,
    // so missing state here is an internal error.
    if (kbdintctxt == nullptr || kbdintctxt->ctxt == nullptr)
        fatal("input_userauth_info_response: no kbdintctxt");
    if (kbdintctxt->device == nullptr) fatal("input_userauth_info_response: no device");

    // The attempt counts as decided unless a further INFO_REQUEST, from this device or the next,
    // sets this again below.
    authctxt->postponed = 0;
    uint32_t nresp = packet_get_int();  // number of responses
    // Both limits are checked before read_responses allocates an array of the client's count. A
    // device that asks more than 100 questions therefore cannot be answered.
    if (nresp != kbdintctxt->nreq) fatal("input_userauth_info_response: wrong number of replies");
    if (nresp > KBDINT_MAX_RESPONSES) fatal("input_userauth_info_response: too many replies");
    char** response = read_responses(nresp);
    packet_check_eom();

    int res = kbdintctxt->device->respond(kbdintctxt->ctxt, nresp, response);
    wipe_responses(response, nresp);

    int authenticated = 0;
    switch (res) {
        case 0:
            // A device's approval does not help an invalid user: the attempt becomes a plain
            // failure, where a 1 would make userauth_finish end the process.
            authenticated = authctxt->valid ? 1 : 0;
            break;
        case 1:
            // The same device wants another round. If its prompts cannot be produced, postponed
            // stays 0 and the code below moves on to the next device.
            if (kbdint_send_info_request(authctxt) == 1) authctxt->postponed = 1;
            break;
        default:
            break;
    }
    // The device's name outlives a drop: the table holds it.
    const char* devicename = kbdintctxt->device->name;
    // Both calls may free kbdintctxt, which is why the name was read before them. After a failure,
    // starting the next device can postpone the attempt again, so the client sees new prompts
    // instead of a failure while devices remain.
    if (!authctxt->postponed) {
        if (authenticated)
            auth2_challenge_stop(authctxt);
        else
            auth2_challenge_start(authctxt);
    }
    userauth_finish(authctxt, authenticated, "keyboard-interactive", devicename);
}

}  // namespace

void remove_kbdint_device(const char* name) {
    for (int i = 0; devices[i] != nullptr;) {
        if (strcmp(devices[i]->name, name) == 0) {
            // The shift also moves the terminating null down. i is not advanced afterwards,
            // because the next entry has just moved into its place and still has to be compared.
            for (int j = i; devices[j] != nullptr; j++) devices[j] = devices[j + 1];
        } else {
            i++;
        }
    }
}

// The result is 0 even when prompts were sent: success can come only from a later response. The
// caller tells a pending exchange from a failure by authctxt->postponed.
int auth2_challenge(AuthContext* authctxt, const char* devs) {
    debug("auth2_challenge: user=%s devs=%s", authctxt->user != nullptr ? authctxt->user : "<nouser>",
          devs != nullptr ? devs : "<no devs>");
    if (authctxt->user == nullptr || devs == nullptr) return 0;
    if (authctxt->kbdint_state == nullptr) authctxt->kbdint_state = kbdint_alloc(devs);
    auth2_challenge_start(authctxt);
    return 0;
}

// Can be called with no exchange running, as input_userauth_request does. It removes the handler
// together with the state, because a response arriving after the state is gone would be fatal in
// that handler.
void auth2_challenge_stop(AuthContext* authctxt) {
    dispatch_set(SSH2_MSG_USERAUTH_INFO_RESPONSE, nullptr);
    if (authctxt->kbdint_state != nullptr) {
        kbdint_release(static_cast<KeyboardInteractiveState*>(authctxt->kbdint_state));
        authctxt->kbdint_state = nullptr;
    }
}

int auth2_try_kbdint(AuthContext* authctxt) {
    char* lang = packet_get_cstring(nullptr);  // language tag
    char* devs = packet_get_cstring(nullptr);  // submethods
    packet_check_eom();
    debug("keyboard-interactive devs %s", devs);
    // Two options govern this method: the table entry's flag decides whether it can be chosen, and
    // this one whether prompts are started. With this one off the request is still read in full
    // and fails.
    int authenticated = options.challenge_response_authentication ? auth2_challenge(authctxt, devs) : 0;
    xfree(devs);
    xfree(lang);
    return authenticated;
}

Proto2MethodEntry method_kbdint = {"keyboard-interactive", &auth2_try_kbdint,
                                   &options.kbd_interactive_authentication};

// ---- Protocol 1 ----

char* get_challenge(AuthContext* authctxt) {
    debug("get_challenge: user=%s", authctxt->user != nullptr ? authctxt->user : "<nouser>");
    if (!options.use_pam) remove_kbdint_device("pam");
    // There is no submethod list in protocol 1, so only the first entry is used. With PAM off and
    // no other device the table is empty and there is no challenge.
    device = devices[0];
    if (device == nullptr) return nullptr;
    // Here kbdint_state holds the device's own context, not a KeyboardInteractiveState. After a
    // returned challenge it stays in place until verify_response or abandon_challenge_response
    // frees it.
    authctxt->kbdint_state = device->init_ctx(authctxt);
    if (authctxt->kbdint_state == nullptr) return nullptr;
    char *name = nullptr, *info = nullptr;
    char** prompts = nullptr;
    uint32_t* echo_on = nullptr;
    uint32_t numprompts = 0;
    if (device->query(authctxt->kbdint_state, &name, &info, &numprompts, &prompts, &echo_on) != 0) {
        free_prompts(name, info, numprompts, prompts, echo_on);
        device->free_ctx(authctxt->kbdint_state);
        authctxt->kbdint_state = nullptr;
        return nullptr;
    }
    // A stack that failed with a message, or needs no answer, offers no
    // challenge: the attempt fails instead of ending the connection.
    if (numprompts < 1) {
        debug("get_challenge: no prompt from device %s", device->name);
        free_prompts(name, info, numprompts, prompts, echo_on);
        device->free_ctx(authctxt->kbdint_state);
        authctxt->kbdint_state = nullptr;
        return nullptr;
    }
    // Only the first prompt's text reaches the client. It is copied because free_prompts releases
    // the original.
    char* challenge = xstrdup(prompts[0]);
    free_prompts(name, info, numprompts, prompts, echo_on);
    return challenge;
}

int verify_response(AuthContext* authctxt, const char* response) {
    if (device == nullptr || authctxt->kbdint_state == nullptr) return 0;
    int authenticated = 0;
    char* resp[1] = {const_cast<char*>(response)};
    int res = device->respond(authctxt->kbdint_state, 1, resp);
    if (res == 0) {
        authenticated = 1;
    } else if (res == 1) {
        char *name = nullptr, *info = nullptr;
        char** prompts = nullptr;
        uint32_t* echo_on = nullptr;
        uint32_t numprompts = 0;
        // One answer is all protocol 1 can carry, so a second round passes only if it asks
        // nothing: with 0 prompts an empty answer is given at once, and the device must then
        // accept. With 1 or more prompts the attempt fails.
        if (device->query(authctxt->kbdint_state, &name, &info, &numprompts, &prompts, &echo_on) == 0) {
            if (numprompts == 0 && device->respond(authctxt->kbdint_state, 0, nullptr) == 0)
                authenticated = 1;
        }
        free_prompts(name, info, numprompts, prompts, echo_on);
    }
    // The context serves one answer, right or wrong. A second call without a new get_challenge
    // finds null and returns 0.
    device->free_ctx(authctxt->kbdint_state);
    authctxt->kbdint_state = nullptr;
    return authenticated;
}

// For a challenge that was issued but will not be answered; calling it after verify_response does
// nothing, as the context is already null.
void abandon_challenge_response(AuthContext* authctxt) {
    if (authctxt->kbdint_state == nullptr) return;
    if (device != nullptr) device->free_ctx(authctxt->kbdint_state);
    authctxt->kbdint_state = nullptr;
}

}  // namespace velk
