// Virtual-machine cluster compatibility: whether this host takes part in a
// running virtual-machine cluster (CCC) and how the new version fits it.
#pragma once

inline constexpr const char* kCccInfoPath = "/usr/kavo/etc/ccc/cccinfo.conf";

// Non-zero when "runccc" in the cluster settings is "yes" (any case).
int CCCIsRunning();
