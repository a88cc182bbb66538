// The calling thread's error slot: the last failure a library call recorded.
#pragma once

#ifndef KAVO_MODULE
#define KAVO_MODULE "unknown.c"
#endif

enum KLIBCErrorCode : int {
    KLIBC_ERR_NONE = 0x0000,
    KLIBC_ERR_BUF_TOO_SMALL = 0x0100,
    KLIBC_ERR_OUT_OF_MEMORY = 0x0200,
    KLIBC_ERR_LOCK_FAILED = 0x0400,
    KLIBC_ERR_UNLOCK_FAILED = 0x0500,
    KLIBC_ERR_NOT_EXIST = 0x0700,
    KLIBC_ERR_EXISTS = 0x0800,
    KLIBC_ERR_OPEN_FAILED = 0x0900,
    KLIBC_ERR_READ_FAILED = 0x0A00,
    KLIBC_ERR_WRITE_FAILED = 0x0B00,
    KLIBC_ERR_BAD_PARAM = 0x0D00,
    KLIBC_ERR_KEY_NOT_FOUND = 0x2000,
    KLIBC_ERR_STAT_FAILED = 0x2700,
    KLIBC_ERR_RENAME_FAILED = 0x2800,
    KLIBC_ERR_EXEC_FAILED = 0x2A00,
    KLIBC_ERR_MKDIR_FAILED = 0x3C00,
    KLIBC_ERR_SERVICE_CONFIG = 0x4000,
    KLIBC_ERR_UNICODE = 0x8000,
    KLIBC_ERR_SYSCALL = 0x8100,
    KLIBC_ERR_VOLUME_INFO = 0x8300,
    KLIBC_ERR_FORK_FAILED = 0x9700,
    KLIBC_ERR_NOT_DIR = 0xA100,
    KLIBC_ERR_LIST_DUMP_OVERFLOW = 0xBF00,
    KLIBC_ERR_NOT_POPEN_STREAM = 0xE300,
    KLIBC_ERR_VOLTAB_COLUMN = 0xF100,
};

// Overwrites code, module and line of the calling thread's slot.
void KLIBCErrSet(int code, const char* file, int line);
int KLIBCErrGet();
// Null while the thread has recorded nothing.
const char* KLIBCErrFileGet();
int KLIBCErrLineGet();

// Appends text and a newline to path and forces it to disk. 0 or -1.
int KLIBCErrorLogSet(const char* path, const char* text);

// Records code in the slot with this module's name and the current line.
#define KLIBC_FAIL(code) KLIBCErrSet((code), KAVO_MODULE, __LINE__)
