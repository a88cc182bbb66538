#include <climits>
#include <cstring>
#include <span>
#include <string_view>

#include "file/file_internal.h"
#include "klibc_error.h"
#include "klibc_file.h"
#include "string/string_internal.h"

namespace {

using namespace kavo;
using namespace kavo::detail;

// What the matching lines left: the needed length (0 = none) and whether the
// caller's buffer already holds that value.
struct Found {
    long long length = 0;
    bool stored = false;
};

// Takes the trimmed value straight from the line buffer.
void TakeValue(std::string_view rawValue, std::span<char> buffer, Found& found) {
    const std::string_view value = TrimSpaceView(rawValue);
    found.length = static_cast<long long>(value.size()) + 1;
    found.stored = value.size() < buffer.size();
    if (found.stored) {
        if (!value.empty()) {  // an empty view may have no data at all
            std::memcpy(buffer.data(), value.data(), value.size());
        }
        buffer[value.size()] = '\0';
    }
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
    const std::string_view wanted(key);
    Found found;
    // Lines are read into one reused buffer and compared in place: nothing is
    // allocated per line.
    LineReader reader(file.get());
    while (reader.Next()) {
        const auto parts = SplitKeyLine(reader.Text());
        if (!parts || !KeyFieldIs(*parts, wanted)) {
            continue;
        }
        // A matching line without a value leaves what an earlier match found.
        if (!parts->rawValue.empty()) {
            TakeValue(parts->rawValue, out, found);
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
