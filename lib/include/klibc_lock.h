// Named file locks: advisory flock locks on the shared lock files that all
// programs of the appliance take before touching the resources they guard.
#pragma once

#include <cstdint>
#include <cstdio>

// One lock of the calling thread's lock table.
struct KLIBC_LOCK_ENTRY {
    FILE* stream;       // the open lock file while this thread holds the lock
    const char* path;   // the lock file
    uint32_t bit;       // selector bit; 0 marks the end of the table
    int32_t holdCount;  // nested holds by this thread
    int32_t mode;       // flock operation used when the lock was first taken
};

// Selector bits, shared with every other user of the lock files.
enum : uint32_t {
    KLIBC_LOCK_KAVOINFO = 0x800,
    KLIBC_LOCK_PW = 0x10,
    KLIBC_LOCK_GR = 0x20,
    KLIBC_LOCK_RC = 0x80,
    KLIBC_LOCK_HOST = 0x100,
    KLIBC_LOCK_SMB = 0x40,
    KLIBC_LOCK_EXPORTS = 0x200,
    KLIBC_LOCK_NW = 0x400,
    KLIBC_LOCK_APPLE = 0x1000,
    KLIBC_LOCK_SNMP = 0x2000,
    KLIBC_LOCK_WIN = 0x4000,
    KLIBC_LOCK_TAPEBKP = 0x8000,
    KLIBC_LOCK_CONNECT = 0x10000,
    KLIBC_LOCK_USBIDMAP = 0x20000,
    KLIBC_LOCK_DUSERUID = 0x40000,
    KLIBC_LOCK_DUSERGID = 0x80000,
    KLIBC_LOCK_FSTAB = 0x100000,
    KLIBC_LOCK_HOTSWAP = 0x200000,
    KLIBC_LOCK_SPACE = 0x400000,
    KLIBC_LOCK_TTYS1 = 0x800000,
    KLIBC_LOCK_SRVMGR = 0x1000000,
    KLIBC_LOCK_KAVOMOUNT = 0x2000000,
    KLIBC_LOCK_LUNBKPTASK = 0x4000000,
    KLIBC_LOCK_LUNBKP_ENV = 0x8000000,
    KLIBC_LOCK_PKG = 0x10000000,
    KLIBC_LOCK_FTP_CURRLOG = 0x20000000,
    KLIBC_LOCK_SSHD_REFERNCE = 0x40000000,
    KLIBC_LOCK_SFTP_CURRLOG = 0x80000000,
};

// The low four bits of the lock flags carry the flock operation
// (LOCK_SH 1, LOCK_EX 2, optionally with LOCK_NB 4).
constexpr uint32_t KLIBC_LOCK_OP_MASK = 0xF;

// The calling thread's lock table, in acquisition order, ended by an entry whose bit is 0.
KLIBC_LOCK_ENTRY* KLIBCFileLockTableGet();
// 0 when every lock file exists as a regular file (missing ones are created 0444), else -1.
int KLIBCFileLockCheckDir();
// Takes every lock selected in flags with the flock operation in its low four bits.
// limit: seconds to keep retrying (0 = one attempt, -1 = no limit). 0 or -1 (0x0400).
int KLIBCFileLock(uint32_t flags, int limit);
// Drops one hold of every selected lock; the last hold unlocks and closes. 0 or -1 (0x0500).
int KLIBCFileUnlock(uint32_t bits);
// Forgets every lock of the calling thread's table without unlocking. 0, or -1 when a close failed.
int KLIBCFileLockTableReset();
