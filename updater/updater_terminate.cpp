/*
 * Holds termination signals back while a step runs. The constructor puts a noting handler in place
 * of the earlier dispositions and the destructor restores them. In between, the handler shares one
 * flag with UPDTStepEnd, which turns a finished step into a failure once a signal is noted.
 */
#include "updater_terminate.h"

#include <unistd.h>

#include "kavo_log.h"

namespace {

volatile sig_atomic_t noted = 0;

// Only the first signal is kept. A handler may interrupt any code, so it does no more than set the
// flag.
void Note(int sig) {
    if (noted == 0) {
        noted = sig;
    }
}

}  // namespace

UPDTTerminationHold::UPDTTerminationHold() {
    // Cleared before the handlers go in, so a signal noted under an earlier hold cannot fail this
    // one's steps.
    noted = 0;
    struct sigaction action {};
    action.sa_handler = Note;
    // System calls that a held signal interrupts are resumed where the kernel allows it, instead
    // of failing with EINTR in mid-step.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kHeldSignals); ++i) {
        sigaction(kHeldSignals[i], &action, &previous_[i]);
    }
}

UPDTTerminationHold::~UPDTTerminationHold() {
    for (size_t i = 0; i < std::size(kHeldSignals); ++i) {
        sigaction(kHeldSignals[i], &previous_[i], nullptr);
    }
}

StepResult UPDTStepEnd(int code, char stage) {
    const int sig = noted;
    if (sig == 0) {
        return kStepOk;
    }
    KAVO_LOG("terminated by signal %d: the update is rolled back", sig);
    return StepFailure(code, stage);
}
