/*
 * Takes a small fingerprint of a file: a position and the sum of up to four bytes found there.
 * KAVOCksumSampleGet examines the path itself with lstat, answers devices, FIFOs, empty files and
 * links without opening them, and sends the rest through KeepFourBytesAfter and ReadSample. The
 * position is both input and output: negative asks for a random place, otherwise it must arrive
 * with the file size already added. The three outputs are written only on success.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <numeric>
#include <optional>

#include "kavo_cksum.h"
#include "klibc_error.h"
#include "util/retry_io.h"
#include "util/unique.h"

namespace {

using kavo::ReadRetrying;
using kavo::UniqueFd;

constexpr int64_t kSampleBytes = 4;
constexpr int64_t kEmptyFileSample = 2767;

struct FixedSample {
    int64_t position;
    int64_t sample;
};

// Devices and FIFOs have no content worth sampling; lists carry these constants.
std::optional<FixedSample> DeviceOrFifoSample(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return FixedSample{51, 1824};
    }
    if (S_ISCHR(mode)) {
        return FixedSample{130, 1814};
    }
    if (S_ISBLK(mode)) {
        return FixedSample{117, 2552};
    }
    return std::nullopt;
}

// Keeps four bytes after the position where the file has them. An adjusted
// position stays put, so a stored position is re-sampled at the same place.
int64_t KeepFourBytesAfter(int64_t position, int64_t size) {
    // With size 100, position 96 stays because 99 is inside the file, while 98 becomes 94. With
    // size 5, position 2 becomes 1. Files shorter than four bytes are sampled from 0.
    if (position + 3 < size) {
        return position;
    }
    if (position > 3) {
        return position - kSampleBytes;
    }
    return size < kSampleBytes ? 0 : size - kSampleBytes;
}

int ReadSample(const char* path, int64_t position, int64_t size, int64_t* sample) {
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return KLIBC_ERR_OPEN_FAILED;
    }
    if (::lseek(fd.get(), position, SEEK_SET) < 0) {
        return KAVO_CKSUM_ERR_SEEK;
    }
    // The zero fill lets a file shorter than four bytes be summed over the whole array. Four bytes
    // add up to at most 1020, below each of the fixed samples.
    std::array<unsigned char, kSampleBytes> bytes{};
    const auto wanted = static_cast<ssize_t>(std::min(size, kSampleBytes));
    if (ReadRetrying(fd.get(), bytes.data(), static_cast<size_t>(wanted)) < wanted) {
        return KLIBC_ERR_READ_FAILED;
    }
    *sample = std::accumulate(bytes.begin(), bytes.end(), int64_t{0});
    return 0;
}

}  // namespace

int KAVOCksumSampleGet(const char* path, int64_t* position, int64_t* sample, int64_t* size) {
    struct stat st {};
    if (::lstat(path, &st) != 0) {
        return KLIBC_ERR_STAT_FAILED;
    }
    // Must come before the size test: a device or FIFO usually reports size 0 and would get the
    // empty-file sample instead.
    if (const auto fixed = DeviceOrFifoSample(st.st_mode)) {
        *position = fixed->position;
        *sample = fixed->sample;
        *size = 0;
        return 0;
    }
    if (st.st_size == 0) {
        *position = 0;
        *sample = kEmptyFileSample;
        *size = 0;
        return 0;
    }
    int64_t at = 0;
    if (*position < 0) {
        // The remainder needs a non-zero size, which the empty-file return above guarantees.
        at = ::random() % st.st_size;
    } else {
        // For size 100, stored position 42 must be passed as 142. A bare 42 gives -58 and is
        // refused.
        at = *position - st.st_size;
        if (at < 0) {
            return KAVO_CKSUM_ERR_POSITION;
        }
    }
    // A link is recorded by its length only; its target is not read.
    if (S_ISLNK(st.st_mode)) {
        *position = at;
        *sample = at;
        *size = st.st_size;
        return 0;
    }
    at = KeepFourBytesAfter(at, st.st_size);
    if (const int rc = ReadSample(path, at, st.st_size, sample); rc != 0) {
        return rc;
    }
    *position = at;
    *size = st.st_size;
    return 0;
}
