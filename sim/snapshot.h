// The oracle of a failed update: what the appliance holds that an update may
// change, taken before a run and compared after it. A failed update must leave
// every entry as it was, apart from a short list of allowed differences, each
// with the reason the updater's own rules give for it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "appliance.h"

namespace sim {

// Everything an administrator would compare, by key: every entry of both boot
// partitions ("kavoboot1:zImage") and of the system partition's "/.kavo"
// ("system:/.kavo/patch/VERSION"), every entry of each data volume
// ("/volume1/upd@te/hda1.tgz", payloads by digest), the install flag, the boot
// lock, and the mounts the appliance did not make.
struct Snapshot {
    std::map<std::string, std::string> entries;
};

Snapshot TakeSnapshot(Appliance& appliance);
// Takes the entry at a path of a data volume into the snapshot as it is now:
// for a test that changes the package between runs.
void UpdateEntry(Snapshot& snapshot, const Appliance& appliance, const std::string& insidePath);

// One key whose description differs; "" stands for an entry that is absent.
struct Difference {
    std::string key;
    std::string before;
    std::string after;
};

std::vector<Difference> Compare(const Snapshot& before, const Snapshot& after);

// A difference a failed update may leave, and why.
struct Allowance {
    std::string reason;
    std::function<bool(const Difference&, const Snapshot& before)> allows;
};

// What every failed update may leave: the staged image's checksum list on the
// volume, the network tool archives taken off the second boot partition, a
// backup directory that holds the running system's boot images, and none of
// what an interrupted run left half-written or half-removed.
const std::vector<Allowance>& FailedUpdateAllowances();
// A group update keeps no backup and restores nothing: both boot partitions
// may hold what it copied.
const std::vector<Allowance>& GroupUpdateAllowances();

// Two clean runs of one update differ only where the volume's checksum list
// samples its image: a place the updater chooses at random.
const std::vector<Allowance>& RepeatedRunAllowances();

// The differences no allowance explains, one line each ("key: before -> after").
std::vector<std::string> Unexplained(const Snapshot& before, const Snapshot& after,
                                     const std::vector<Allowance>& allowances);

// The boot lock's value in the calling process's IPC namespace (an appliance's
// own), or -1 while nobody has created it.
int BootLockValue();

}  // namespace sim
