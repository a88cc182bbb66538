// Shared by the boot modules: the boot lock's identity, which process holds it,
// the install flag and the mount steps common to the boot partition wrappers.
#pragma once

#include <sys/types.h>

#include "kavo_log.h"

// "<operation>(<line>): <text>", after the usual "<module>:<line> " prefix. Call
// it in the body of the public operation so __func__ names the operation.
#define KAVO_BOOT_OP_LOG(fmt, ...) \
    KAVO_LOG("%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace kavo::detail {

// Every program that touches the boot partitions uses this key and one semaphore.
inline constexpr key_t kBootLockKey = 0x09335808;
inline constexpr int kBootLockMode = 0666;
inline constexpr const char* kInstallFlagPath = "/proc/sys/kernel/kavo_install_flag";
// Names the process that holds a reference on the install flag: one that dies
// holding it cannot give it back, so the next holder of the lock does.
inline constexpr const char* kInstallReferenceRecord = "/run/kavo_install_flag.holder";
inline constexpr const char* kBoot1Device = "/dev/kavoboot1";
inline constexpr const char* kBoot2Device = "/dev/kavoboot2";
inline constexpr const char* kBootMountPoint = "/tmp/bootmnt";
inline constexpr const char* kEfiMountPoint = "/boot/efi";

// The longest wait for the boot lock. Another program may hold it across a
// long job (a BIOS flash holds the EFI partition); one that holds it longer
// than this is taken for stuck.
inline constexpr int kBootLockWaitSeconds = 600;
// Semaphore operations on the boot lock; false with errno set when they
// failed (EAGAIN: the wait took longer than kBootLockWaitSeconds). Both carry
// SEM_UNDO so the kernel gives the lock back when the holder dies, and both
// go on after a signal interrupts them.
bool WaitBootLock(int semId);
bool SignalBootLock(int semId);

// KAVOBootLock, telling a wait that failed (the lock not had, and another
// program perhaps holding it) from a lock that cannot be had at all.
enum class LockTaken { kHeld, kUnavailable, kWaitFailed };
LockTaken TakeBootLock();
// True when this very process took the lock and has not given it back. A forked
// child is never the holder: the kernel does not pass undo records on.
bool BootLockHeldHere();
// The id of the set this process holds the lock of; -1 when it holds none.
int HeldBootLockId();

// The mounts this process made through the library, by mount point. A forked
// child has made none of them: it must not take its parent's mount away.
void NoteMountedHere(const char* mountPoint);
// True when this process mounted there and has not unmounted since; forgets it.
bool TakeMountedHere(const char* mountPoint);

enum class FlagWrite { kDone, kOpenFailed, kWriteFailed };
// Writes one byte ('1' adds a reference, '0' removes one) to the install flag.
FlagWrite WriteInstallFlag(char value);
// The holder's reference: taken with the record that names this process,
// given back with it. A reference whose holder died is given back by the next
// process that takes the lock (logged), once.
FlagWrite TakeInstallReference();
FlagWrite GiveBackInstallReference();
void GiveBackReferenceOfDeadHolder();

// The op-1 and op-0 halves shared by the boot partition and EFI mounts.
int LockAndMount(const char* device, const char* mountPoint);
int UnmountAndUnlock(const char* mountPoint);

}  // namespace kavo::detail
