/*
 * Resets signal state inherited through exec; call it before forking children.
 */
#include "updater_start.h"

#include <csignal>

void UPDTResetInheritedProcessState() {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(SIGCHLD, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    // SIG_SETMASK replaces the whole mask, unblocking whatever the parent blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
}
