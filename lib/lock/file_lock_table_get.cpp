/*
 * Gives each thread its own copy of the lock table and hooks forks so that a child does not go on
 * with locks it merely inherited. Just before a fork the forking thread's lock descriptors are
 * noted in a thread-local; in the child they are closed, and streams, hold counts and modes are
 * cleared. Callers walk the table from the returned pointer until they meet an entry whose bit is
 * 0.
 */
#include <pthread.h>

#include <array>
#include <cerrno>

#include "kavo_log.h"
#include "klibc_lock.h"
#include "lock/lock_internal.h"
#include "util/fork_handler.h"

namespace {

#define KAVO_LOCK_DIR "/run/kavosdk/lock/"

using LockTable = std::array<KLIBC_LOCK_ENTRY, kavo::detail::kLockCount + 1>;

// The order is the acquisition order every program follows, so it must not change.
constexpr LockTable kInitialTable = {{
    {nullptr, KAVO_LOCK_DIR "lock_kavoinfo", KLIBC_LOCK_KAVOINFO, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_pw", KLIBC_LOCK_PW, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_gr", KLIBC_LOCK_GR, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_rc", KLIBC_LOCK_RC, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_host", KLIBC_LOCK_HOST, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_smb", KLIBC_LOCK_SMB, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_exports", KLIBC_LOCK_EXPORTS, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_nw", KLIBC_LOCK_NW, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_apple", KLIBC_LOCK_APPLE, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_snmp", KLIBC_LOCK_SNMP, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_win", KLIBC_LOCK_WIN, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_tapebkp", KLIBC_LOCK_TAPEBKP, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_connect", KLIBC_LOCK_CONNECT, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_usbidmap", KLIBC_LOCK_USBIDMAP, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_duseruid", KLIBC_LOCK_DUSERUID, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_dusergid", KLIBC_LOCK_DUSERGID, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_fstab", KLIBC_LOCK_FSTAB, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_hotswap", KLIBC_LOCK_HOTSWAP, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_space", KLIBC_LOCK_SPACE, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_ttys1", KLIBC_LOCK_TTYS1, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_srvmgr", KLIBC_LOCK_SRVMGR, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_kavomount", KLIBC_LOCK_KAVOMOUNT, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_lunbkptask", KLIBC_LOCK_LUNBKPTASK, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_lunbkp_env", KLIBC_LOCK_LUNBKP_ENV, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_pkg", KLIBC_LOCK_PKG, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_ftp_currlog", KLIBC_LOCK_FTP_CURRLOG, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_sshd_refernce", KLIBC_LOCK_SSHD_REFERNCE, 0, 0},
    {nullptr, KAVO_LOCK_DIR "lock_sftp_currlog", KLIBC_LOCK_SFTP_CURRLOG, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
}};

// Streams and hold counts are kept per thread, so a lock taken in one thread does not show as held
// in another's table. A pointer from KLIBCFileLockTableGet refers to the calling thread's copy and
// dies with that thread.
thread_local LockTable tlsLockTable = kInitialTable;

// What the forking thread held, read in the parent right before the fork.
thread_local kavo::detail::HeldLockFiles tlsHeldAtFork;

// Runs on the forking thread, the one thread that exists in the child, so the child reads back the
// same thread-local.
void NoteHeldLocksBeforeFork() {
    tlsHeldAtFork = kavo::detail::CollectHeldLockFiles();
}

// A child inherits the forking thread's table but not its right to the locks:
// closing the copies leaves the parent's locks in place.
void ForgetInheritedLocks() {
    // Clears streams and hold counts but leaves mode alone, which is why the loop below follows.
    kavo::detail::DropInheritedLockFiles(tlsHeldAtFork);
    for (KLIBC_LOCK_ENTRY* entry = KLIBCFileLockTableGet(); entry->bit != 0; ++entry) {
        entry->mode = 0;
    }
}

}  // namespace

KLIBC_LOCK_ENTRY* KLIBCFileLockTableGet() {
    return tlsLockTable.data();
}

namespace kavo::detail {

// The two handlers belong together: without the one before the fork, tlsHeldAtFork would keep its
// initial -1 entries and the child would close nothing.
int RegisterLockForkHandler() {
    return kavo::RegisterChildForkHandler(ForgetInheritedLocks, KAVO_MODULE, __LINE__,
                                          NoteHeldLocksBeforeFork);
}

}  // namespace kavo::detail
