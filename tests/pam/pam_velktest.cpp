// A PAM module for the daemon's tests. Arguments, acted on in order:
//   exit=N         ends the calling process at once with status N
//   setenv=N       puts N variables VELKTEST_<i>=x into the process environment
//   putenv=NAME=V  adds NAME=V to PAM's environment
//   info=TEXT      sends TEXT as an informational message
//   many=N         sends N informational messages "line <i>" in one call
//   prompt=TEXT    asks TEXT without echo (echo_prompt=TEXT: with echo) ...
//   answer=VALUE   ... and fails unless the answer was VALUE
//   record=PATH    appends the last answer and a line feed to PATH
//   result=NAME    returns "success" (the default), "fail" or "newtok"
//   hold=N         ignores SIGTERM from then on and waits N seconds
#include <security/pam_appl.h>
#include <security/pam_modules.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

int converse(pam_handle_t* pamh, int style, const char* text, std::string* answer) {
    const void* item = nullptr;
    if (pam_get_item(pamh, PAM_CONV, &item) != PAM_SUCCESS || item == nullptr) return PAM_CONV_ERR;
    const auto* conv = static_cast<const struct pam_conv*>(item);
    struct pam_message msg = {style, text};
    const struct pam_message* msgs[1] = {&msg};
    struct pam_response* resp = nullptr;
    int r = conv->conv(1, msgs, &resp, conv->appdata_ptr);
    if (r != PAM_SUCCESS) return r;
    if (resp != nullptr) {
        if (answer != nullptr && resp[0].resp != nullptr) *answer = resp[0].resp;
        free(resp[0].resp);
        free(resp);
    }
    return PAM_SUCCESS;
}

int converse_many(pam_handle_t* pamh, int n) {
    const void* item = nullptr;
    if (pam_get_item(pamh, PAM_CONV, &item) != PAM_SUCCESS || item == nullptr) return PAM_CONV_ERR;
    const auto* conv = static_cast<const struct pam_conv*>(item);
    std::vector<std::string> texts;
    std::vector<struct pam_message> msgs(static_cast<size_t>(n));
    std::vector<const struct pam_message*> ptrs;
    for (int i = 0; i < n; i++) texts.push_back("line " + std::to_string(i));
    for (int i = 0; i < n; i++) {
        msgs[static_cast<size_t>(i)] = {PAM_TEXT_INFO, texts[static_cast<size_t>(i)].c_str()};
        ptrs.push_back(&msgs[static_cast<size_t>(i)]);
    }
    struct pam_response* resp = nullptr;
    int r = conv->conv(n, ptrs.data(), &resp, conv->appdata_ptr);
    if (resp != nullptr) {
        for (int i = 0; i < n; i++) free(resp[i].resp);
        free(resp);
    }
    return r;
}

bool arg_is(const char* arg, const char* key, const char** value) {
    size_t n = strlen(key);
    if (strncmp(arg, key, n) != 0) return false;
    *value = arg + n;
    return true;
}

int run(pam_handle_t* pamh, int argc, const char** argv) {
    std::string answer;
    bool answered = false;
    int result = PAM_SUCCESS;
    for (int i = 0; i < argc; i++) {
        const char* v = nullptr;
        if (arg_is(argv[i], "exit=", &v)) {
            _exit(atoi(v));
        } else if (arg_is(argv[i], "setenv=", &v)) {
            for (int k = 0; k < atoi(v); k++) setenv(("VELKTEST_" + std::to_string(k)).c_str(), "x", 1);
        } else if (arg_is(argv[i], "putenv=", &v)) {
            pam_putenv(pamh, v);
        } else if (arg_is(argv[i], "info=", &v)) {
            converse(pamh, PAM_TEXT_INFO, v, nullptr);
        } else if (arg_is(argv[i], "many=", &v)) {
            int r = converse_many(pamh, atoi(v));
            if (r != PAM_SUCCESS) return r;
        } else if (arg_is(argv[i], "prompt=", &v) || arg_is(argv[i], "echo_prompt=", &v)) {
            int style = argv[i][0] == 'e' ? PAM_PROMPT_ECHO_ON : PAM_PROMPT_ECHO_OFF;
            int r = converse(pamh, style, v, &answer);
            if (r != PAM_SUCCESS) return r;
            answered = true;
        } else if (arg_is(argv[i], "answer=", &v)) {
            if (!answered || answer != v) result = PAM_AUTH_ERR;
        } else if (arg_is(argv[i], "record=", &v)) {
            FILE* f = fopen(v, "a");
            if (f != nullptr) {
                fprintf(f, "%s\n", answer.c_str());
                fclose(f);
            }
        } else if (arg_is(argv[i], "hold=", &v)) {
            signal(SIGTERM, SIG_IGN);
            for (unsigned int left = static_cast<unsigned int>(atoi(v)); left > 0;) left = sleep(left);
        } else if (arg_is(argv[i], "result=", &v)) {
            if (strcmp(v, "fail") == 0) result = PAM_AUTH_ERR;
            if (strcmp(v, "newtok") == 0) result = PAM_NEW_AUTHTOK_REQD;
        }
    }
    return result;
}

}  // namespace

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int, int argc, const char** argv) {
    return run(pamh, argc, argv);
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**) {
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int, int argc, const char** argv) {
    return run(pamh, argc, argv);
}

PAM_EXTERN int pam_sm_chauthtok(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    // The first pass only asks whether a change is possible.
    if (flags & PAM_PRELIM_CHECK) return PAM_SUCCESS;
    return run(pamh, argc, argv);
}

PAM_EXTERN int pam_sm_open_session(pam_handle_t* pamh, int, int argc, const char** argv) {
    return run(pamh, argc, argv);
}

PAM_EXTERN int pam_sm_close_session(pam_handle_t*, int, int, const char**) {
    return PAM_SUCCESS;
}
}
