// The fault points of an update: every call of the updater and of the
// programs it runs that changes what the update leaves behind, read from
// strace's record of one run (RunOptions::traceCalls), each with the failure
// that tests it.
//
// Listed are the calls on the boot partitions ("/tmp/bootmnt", "/boot/efi"),
// the data volumes ("/volume*"), the system partition ("/tmpRoot"), the
// kernel's install flag, the update's own files in "/tmp", the update log and
// the boot lock's semaphore: opens that create or write, writes, renames,
// fsync, fdatasync, syncfs and sync, unlinks, mkdir, mount, umount2,
// truncation, the close of a descriptor written to, and the semaphore calls.
// The stand-ins' bookkeeping under "/var/lib/kavosim" is left out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fault_call.h"

namespace sim {

struct FaultPoint {
    // The call in the form strace fails it, with the errno it gets by
    // default: ENOSPC for an open that creates, a write and a mkdir; EINTR
    // for the semaphore; EBUSY for umount2; EIO for the rest.
    CallFailure failure;
    std::string where;  // the file it changes, as a full appliance path ("" for sync)
    std::string call;   // the call as strace recorded it
    // Of a row of the same call on the same file in one process, only the
    // first, the middle and the last are points; each says how long the row
    // was (1: not in a row).
    int row = 1;
};

// The points of a run, in the order the calls were made.
std::vector<FaultPoint> ListFaultPoints(const std::string& callTrace);

// A failure named as a person names it, in the form strace fails it: the
// Nth call named `call` of the process (program, instance, child) that
// touches `path` or a file below it (full appliance paths; "" for any call),
// as the record of a run of the same update shows it. A path the process
// passed relative to its directory, or a call counted with other paths by
// strace, is named and counted as strace will. None when there is no such call.
std::optional<CallFailure> FindCallFailure(const std::string& callTrace, const CallFailure& wanted);

}  // namespace sim
