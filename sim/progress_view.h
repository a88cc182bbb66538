// Shows progress records as they arrive: a bar per stage redrawn with carriage
// returns on a terminal, one line per record anywhere else (logs, pipes, CI).
#pragma once

#include <cstdio>

#include "appliance.h"

namespace sim {

const char* StageName(char stage);

class ProgressView {
  public:
    // Bars when out is a terminal.
    explicit ProgressView(FILE* out);
    void Show(const ProgressRecord& record);
    // Ends the last bar's line.
    void End();

  private:
    FILE* out_;
    bool terminal_;
    char stage_ = 0;
};

}  // namespace sim
