// Key-value configuration files ("key=value" lines, "#"/";" comments in the
// first column, optional double quotes) and small file and directory helpers.
#pragma once

#include <sys/types.h>

#include <cstdio>

struct KSzList;
struct KSzHash;

// KLIBCFileGetKeyValue flags.
inline constexpr int KLIBC_FILE_LAST_MATCH = 0x1;  // the last matching line wins

// KLIBCFileLineMatch flags (also accepted by KLIBCFileEnumDir for its pattern).
inline constexpr int KLIBC_LINE_MATCH_START = 0x2;          // pattern at the start of the line
inline constexpr int KLIBC_LINE_MATCH_END = 0x4;            // pattern at the end (before "\n")
inline constexpr int KLIBC_LINE_MATCH_IGNORE_CASE = 0x400;  // Unicode upper-cased comparison

// KLIBCFileEnumDir flags; neither means both.
inline constexpr int KLIBC_ENUM_DIR_DIRS = 0x40;
inline constexpr int KLIBC_ENUM_DIR_FILES = 0x80;

// Reads the trimmed value of key into buffer (null only with size 0, which
// measures). Value length + 1 when found; 0 when absent or without a value
// (0x2000); -1 on failure (0x0100 when the buffer is too small).
int KLIBCFileGetKeyValue(const char* path, const char* key, char* buffer, int size, int flags);
// 1 when the value of key equals expected ignoring ASCII case, 0 when it
// differs or on failure, absentResult when the key is absent.
int KLIBCFileCheckKeyValue(const char* path, const char* key, const char* expected,
                           int absentResult);
// Sets key to value (format null = "%s=%s\n") by writing a complete copy and
// renaming it over path; owner, group and mode are kept. In a world-writable
// sticky directory (/tmp) an entry that is not a plain file of this user (a
// link, FIFO, another user's file) is never read or followed: it is replaced by
// a new file holding just the line. 1, or -1 with the file unchanged.
int KLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* format);
// 1 when line is a key line for key. The line is cut at its first "=".
int KLIBCFileLineKeyMatch(char* line, const char* key);
// Appends the name of every "[section]" header to *list; item count, or -1.
int KLIBCFileEnumSection(const char* path, KSzList** list);
// Stores the pairs of the keys in keys (null: every key), split at any of
// separators, in *hash; entry count, or -1.
int KLIBCFileGetKeys(const char* path, const KSzList* keys, KSzHash** hash, const char* separators);
// 1 when line matches pattern as flags ask, 0 otherwise. Comments never match.
int KLIBCFileLineMatch(const char* line, const char* pattern, int flags);
// Appends the file to *list in pieces of at most 1023 bytes, newlines kept.
// 0 when the whole file was read, -1 otherwise.
int KLIBCFileReadLines(const char* path, KSzList** list);
// Appends the names of the qualifying entries of dir to *list; item count, or -1.
int KLIBCFileEnumDir(const char* dir, const char* pattern, KSzList** list, int flags);
// 1 when path (following symbolic links) is a regular file, else 0.
int KLIBCFileExist(const char* path);
// Creates an empty regular file at path unless one exists. In a world-writable
// sticky directory only a plain file of this user counts as existing; anything
// else planted there (a link, FIFO, another user's file) is replaced. 0, or -1.
int KLIBCFileTouch(const char* path);

// Fixed names in /tmp ("/tmp/update.progress", "/tmp/cksum.tmp", ...) can be
// planted by any local user, and root opens them. These never follow a
// symbolic link, never open (so never block on) a FIFO or device, and never
// read or write a file another user owns or that has a second name.
//
// Opens path with open(2) flags (access mode, O_CREAT, O_EXCL, O_TRUNC,
// O_APPEND). With O_CREAT, whatever else stands at the name (a link, FIFO,
// device, foreign file, empty directory) is removed and the file is created
// exclusively with mode; without it, such an entry is refused (EPERM).
// O_TRUNC truncates only after the file has been checked. A blocking,
// close-on-exec descriptor, or -1 with errno set (0x0900).
int KLIBCFileOpenFixedTmp(const char* path, int flags, mode_t mode);
// The same for an fopen mode ("r", "r+", "w", "w+", "a", "a+"); files are
// created with 0666 less the umask, as fopen does. Null with errno set.
FILE* KLIBCFileFopenFixedTmp(const char* path, const char* mode);
// 1 when path is a regular file of this user with no second name (a link is
// never followed), else 0: the only entries at fixed /tmp names that count.
int KLIBCFileExistFixedTmp(const char* path);
// 1 when path is a directory of this user (a link is never followed) that no
// other user may write, else 0: only then may what it holds be trusted, since
// nobody else can have put, replaced or linked anything there.
int KLIBCFileDirExistFixedTmp(const char* path);
// Makes path a directory of this user (mode when created): a link, file or
// another user's empty directory there is removed first. 0, or -1 with errno
// set (0x3C00), e.g. for another user's directory that is not empty.
int KLIBCFileMkdirFixedTmp(const char* path, mode_t mode);
