// The update run: analysis, the flash stage, staging and their tails.
#pragma once

#include "updater_options.h"

// Runs the update from the package beside argv0 (or in the volume's "upd@te"
// directory): 0 with the completion record, or the exit code with its
// failure record.
int UPDTRunUpdate(const char* argv0, const RunFlags& flags);
