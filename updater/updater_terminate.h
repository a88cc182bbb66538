// Termination signals (SIGTERM, SIGHUP, SIGINT) during the flash stage and
// staging. A step there must not be cut in half (a copy without its
// verification, a move without its list), so while a UPDTTerminationHold
// lives such a signal is only noted; each step asks at its end and then fails
// as it would on its own, so that its owner rolls the update back.
#pragma once

#include <csignal>
#include <iterator>

#include "updater_step.h"

class UPDTTerminationHold {
  public:
    UPDTTerminationHold();
    ~UPDTTerminationHold();  // the earlier dispositions come back
    UPDTTerminationHold(const UPDTTerminationHold&) = delete;
    UPDTTerminationHold& operator=(const UPDTTerminationHold&) = delete;

    static constexpr int kHeldSignals[] = {SIGTERM, SIGHUP, SIGINT};

  private:
    struct sigaction previous_[std::size(kHeldSignals)];
};

// The end of a step that succeeded: kStepOk, or, when a termination signal
// came while it ran, the failure (code, stage) of that step (logged).
StepResult UPDTStepEnd(int code, char stage);
