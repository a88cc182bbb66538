// kavosim demo: the sample package on a default appliance, shown as it goes.
#pragma once

#include <string>

namespace sim {

// Runs a full update of the sample package with this updater (host path) and
// shows the progress and the outcome. The updater's exit status, or one of
// kavosim's own (kavosim_status.h) when the appliance cannot be built.
int RunDemo(const std::string& updaterBinary);

}  // namespace sim
