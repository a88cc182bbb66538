// What the HA pre hooks share.
#pragma once

#include <unistd.h>

namespace kavo::detail {

// The HA function comes from the package "Failover" when its INFO file exists
// (any kind of file), else it is built into the system.
inline bool FailoverPackageInstalled() {
    return access("/var/packages/Failover/INFO", F_OK) == 0;
}

}  // namespace kavo::detail
