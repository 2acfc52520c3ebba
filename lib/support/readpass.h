// Asking the user for a secret or a yes/no answer: on the terminal, on
// standard input, or through the graphical prompt program.
#pragma once

namespace velk {

enum PassphraseFlags : int {
    RP_ECHO = 1,         // show the typed characters
    RP_ALLOW_STDIN = 2,  // no terminal required
    RP_ALLOW_EOF = 4,    // a missing answer is null instead of ""
    RP_USE_ASKPASS = 8,  // always use the prompt program
};

// New text with the answer (without line end); "" when there is none, or
// null with RP_ALLOW_EOF. The caller wipes and frees it.
char* read_passphrase(const char* prompt, int flags);

// Asks through the prompt program; 1 for yes, 0 for no.
int ask_permission(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace velk
