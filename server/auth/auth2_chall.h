// Keyboard-interactive authentication over the back-end devices: the device
// table, the choice of a device from the client's submethods, the
// INFO_REQUEST / INFO_RESPONSE rounds and the move to the next device after
// a failure; and the protocol-1 challenge-response built on the same devices.
#pragma once

#include <cstdint>

namespace velk {

struct AuthContext;

struct KeyboardInteractiveDevice {
    const char* name;
    // A new device context, or null.
    void* (*init_ctx)(AuthContext* authctxt);
    // 0 when a request was produced (its strings and arrays are the caller's).
    int (*query)(void* ctx, char** name, char** info, uint32_t* num, char*** prompts, uint32_t** echo_on);
    // 0 authenticated, 1 more prompts follow, -1 failed.
    int (*respond)(void* ctx, uint32_t num, char** responses);
    void (*free_ctx)(void* ctx);
};

// The devices of this process, ended by null.
extern KeyboardInteractiveDevice* devices[];

// The method "keyboard-interactive": reads the rest of the request.
int auth2_try_kbdint(AuthContext* authctxt);
int auth2_challenge(AuthContext* authctxt, const char* devs);
// Ends a running exchange; every new request calls it.
void auth2_challenge_stop(AuthContext* authctxt);

// Protocol 1: the challenge text (a new string) or null; the answer's check.
char* get_challenge(AuthContext* authctxt);
int verify_response(AuthContext* authctxt, const char* response);
void abandon_challenge_response(AuthContext* authctxt);

// Takes every device of that name out of the table for the process.
void remove_kbdint_device(const char* name);

}  // namespace velk
