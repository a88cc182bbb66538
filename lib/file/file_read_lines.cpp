/*
 * Appends the lines of a file to the caller's list, newlines included.
 */
#include <cstdio>

#include "file/file_internal.h"
#include "klibc_error.h"
#include "klibc_file.h"
#include "klibc_list.h"

namespace {

// Longer lines arrive as several items.
constexpr int kPieceSize = 1024;

}  // namespace

int KLIBCFileReadLines(const char* path, KSzList** list) {
    if (path == nullptr || list == nullptr || *list == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const kavo::UniqueFile file = KAVO_OPEN_FOR_READING(path);
    if (!file) {
        return -1;
    }
    char piece[kPieceSize];
    // A 1500-byte line gives items of 1023 and 477 bytes, as fgets reserves one byte for the NUL.
    while (std::fgets(piece, sizeof piece, file.get()) != nullptr) {
        if (KLIBCSzListPush(list, piece) < 0) {
            return -1;
        }
    }
    // fgets also gives null on a read error; items already pushed then stay in the list.
    return std::feof(file.get()) ? 0 : -1;
}
