// Directory checksum lists: a "checksum.kavo" file inside a directory names
// files below it, each with the checksum tool's checksum text, its size and a
// four-byte sample. The boot partition patching, the recover patch check and
// the payload staging rely on these to decide that what they wrote is intact.
#pragma once

#include <cstdint>

// Result codes of this module beside the library's own (0x0900 open, 0x0A00
// read, 0x0B00 write, 0x2700 lstat, 0x8100 create / tool failure). They are
// returned, never put into the error slot.
enum KAVOCksumResult : int {
    KAVO_CKSUM_OK = 0,
    KAVO_CKSUM_ERR_NO_DIR = 0x3100,    // directory argument null or empty
    KAVO_CKSUM_ERR_SEEK = 0x2600,      // seeking to the sample position failed
    KAVO_CKSUM_ERR_POSITION = 0x3200,  // stored position field smaller than the size
    KAVO_CKSUM_ERR_MISMATCH = 0x3800,  // malformed list, path outside, any mismatch
};

// Verifies dir's "checksum.kavo" against the files on disk: 0 when it holds at
// least one entry and every entry read (and the trailer, if any) matches,
// otherwise the code of the first failure. Writes each entry's reference text
// to "/tmp/cksum.tmp", so two checks must not run at the same time.
int KAVOCksumCheckDir(const char* dir);

// The size and four-byte sample part of an entry for path. *position on entry:
// negative for a random position, or a stored position field (position plus
// size); on return the position actually sampled. 0 or a result code.
int KAVOCksumSampleGet(const char* path, int64_t* position, int64_t* sample, int64_t* size);

// Writes listPath as a one-entry list (no trailer) for file: the checksum
// tool's last output line for file, size plus a random sample position, and
// the sample. The tool's line names file exactly as given, so pass it relative
// to the list's directory (run from there). 0, 0x0D00 for a null argument,
// 0x8100 when the tool fails or prints nothing, 0x0900 / 0x0B00 when the list
// cannot be opened / written, or a code of KAVOCksumSampleGet.
int KAVOCksumListWriteOne(const char* file, const char* listPath);
