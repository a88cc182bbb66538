#include <climits>
#include <cstring>
#include <span>

#include "file/file_internal.h"
#include "klibc_error.h"
#include "klibc_file.h"
#include "klibc_string.h"

namespace {

using namespace kavo;
using namespace kavo::detail;

// What the matching lines left: the needed length (0 = none) and whether the
// caller's buffer already holds that value.
struct Found {
    long long length = 0;
    bool stored = false;
};

// Returns false only when the trimmed value cannot be held (allocation failure).
bool TakeValue(std::string_view rawValue, std::span<char> buffer, Found& found) {
    const UniqueMalloc<char> value = TrimmedCopy(rawValue);
    if (!value) {
        return false;
    }
    const size_t length = std::strlen(value.get());
    found.length = static_cast<long long>(length) + 1;
    found.stored = length < buffer.size();
    if (found.stored) {
        std::memcpy(buffer.data(), value.get(), length + 1);
    }
    return true;
}

}  // namespace

int KLIBCFileGetKeyValue(const char* path, const char* key, char* buffer, int size, int flags) {
    if (flags < 0 || path == nullptr || key == nullptr || (buffer == nullptr && size != 0)) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const UniqueFile file = KAVO_OPEN_FOR_READING(path);
    if (!file) {
        return -1;
    }
    // A negative size holds nothing.
    const std::span<char> out(buffer,
                              buffer != nullptr && size > 0 ? static_cast<size_t>(size) : 0);
    const bool lastMatchWins = (flags & KLIBC_FILE_LAST_MATCH) != 0;
    Found found;
    LineReader reader(file.get());
    while (reader.Next()) {
        const auto parts = SplitKeyLine(reader.Text());
        const KeyMatch match = parts ? MatchKeyField(*parts, key) : KeyMatch::kNo;
        if (match == KeyMatch::kNoMemory) {
            KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (match == KeyMatch::kNo) {
            continue;
        }
        // A matching line without a value leaves what an earlier match found.
        if (!parts->rawValue.empty() && !TakeValue(parts->rawValue, out, found)) {
            KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (!lastMatchWins) {
            break;
        }
    }
    if (reader.End() == ReadEnd::kNoMemory) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // A file that cannot be read to its end must not pass for one without the key.
    if (reader.End() == ReadEnd::kError) {
        KLIBC_FAIL(KLIBC_ERR_READ_FAILED);
        return -1;
    }
    if (found.length > INT_MAX || (buffer != nullptr && !found.stored && found.length > 0)) {
        KLIBC_FAIL(KLIBC_ERR_BUF_TOO_SMALL);
        return -1;
    }
    if (found.length == 0) {
        KLIBC_FAIL(KLIBC_ERR_KEY_NOT_FOUND);
        return 0;
    }
    return static_cast<int>(found.length);
}
