// Boot partition access under the system-wide boot lock. The lock is a System V
// semaphore shared with every other program that touches the boot partitions;
// while a partition is mounted through here the kernel's install flag also
// holds a reference. Every successful op-1 call must be paired with exactly one
// op-0 call of the same operation; a failed op-1 call has already released.
#pragma once

#include <utility>

// Gets the boot lock's semaphore, creating it (value 1) on first use.
// 1 when the id was stored, 0 on failure or a null out argument.
int KAVOBootSemGet(int* semId);
// Waits for the boot lock, then adds a reference to the install flag.
// 1 when both succeeded; 0 otherwise, and then the lock is not held.
int KAVOBootLock();
// Removes a reference from the install flag, then gives the boot lock back,
// when this process holds the lock; a process that holds nothing changes
// nothing. 0 when the install flag could not be written, 1 otherwise.
int KAVOBootUnlock();
// Creates the mount point and mounts the device on it as ext2, else vfat. A
// mount point directly in /tmp is made a directory of root's own first (a link,
// file or empty directory of another user there is removed). 0, or -1 when the
// mount point cannot be made or both mounts failed.
int KAVOBootMount(const char* device, const char* mountPoint);
// op 1: take the boot lock and mount device ("/dev/kavoboot2" when null) at
// "/tmp/bootmnt"; a boot partition found mounted there once the lock is held
// was left by a holder that died, and is unmounted first (its install-flag
// reference given back). Other op: unmount "/tmp/bootmnt" (only a mount this
// process made, never through a link) and release the lock this process
// holds, even when the unmount fails. 0, or -1 when the mount or the unmount
// failed (logged; the lock is released in either case).
int KAVOBootMountDev(const char* device, int op);
int KAVOBoot1Mount();
int KAVOBoot1Umount();
int KAVOBoot2Mount();
int KAVOBoot2Umount();
// As KAVOBootMountDev for "/dev/kavoboot1" at "/boot/efi".
int KAVOBootEfiMount(int op);

namespace kavo {

// Owns one boot partition mount: unmounts it and releases the boot lock when it
// goes out of scope, so no path of the caller can keep the lock.
class ScopedBootMount {
  public:
    // The device (the second boot partition when null) at "/tmp/bootmnt".
    static ScopedBootMount AtBootMnt(const char* device = nullptr) {
        return ScopedBootMount(KAVOBootMountDev(device, 1) == 0 ? &UnmountBootMnt : nullptr);
    }
    static ScopedBootMount Second() { return AtBootMnt(nullptr); }
    static ScopedBootMount First() { return AtBootMnt("/dev/kavoboot1"); }
    // The EFI partition at "/boot/efi".
    static ScopedBootMount AtEfi() {
        return ScopedBootMount(KAVOBootEfiMount(1) == 0 ? &UnmountEfi : nullptr);
    }

    ScopedBootMount() = default;  // holds nothing
    ScopedBootMount(ScopedBootMount&& other) noexcept
        : unmount_(std::exchange(other.unmount_, nullptr)) {}
    ScopedBootMount& operator=(ScopedBootMount&& other) noexcept {
        if (this != &other) {
            Unmount();
            unmount_ = std::exchange(other.unmount_, nullptr);
        }
        return *this;
    }
    ScopedBootMount(const ScopedBootMount&) = delete;
    ScopedBootMount& operator=(const ScopedBootMount&) = delete;
    ~ScopedBootMount() { Unmount(); }

    bool Mounted() const { return unmount_ != nullptr; }
    // Unmounts and releases now: the unmount's result (0 when nothing was
    // mounted); later calls do nothing.
    int Unmount() {
        const UnmountFn unmount = std::exchange(unmount_, nullptr);
        return unmount != nullptr ? unmount() : 0;
    }

  private:
    using UnmountFn = int (*)();
    explicit ScopedBootMount(UnmountFn unmount) : unmount_(unmount) {}
    static int UnmountBootMnt() { return KAVOBootMountDev(nullptr, 0); }
    static int UnmountEfi() { return KAVOBootEfiMount(0); }

    UnmountFn unmount_ = nullptr;
};

}  // namespace kavo
