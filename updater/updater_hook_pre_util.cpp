// Text helpers of the pre hooks: a formatter into the fixed request buffer and
// a reader that takes a whole stream into one string.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "kavo_log.h"
#include "updater_hook_lib.h"
#include "util/unique.h"

namespace {

constexpr size_t kChunk = 1024;

// Resizes the block that owner holds; on failure owner still holds the old one.
bool Resize(kavo::UniqueMalloc<char>& owner, size_t size) {
    char* resized = static_cast<char*>(std::realloc(owner.get(), size));
    if (resized == nullptr) {
        return false;
    }
    owner.release();
    owner.reset(resized);
    return true;
}

}  // namespace

int UPDTBufPrintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, UPDT_BUF_PRINTF_SIZE, format, args);
    va_end(args);
    return length < 0 || static_cast<size_t>(length) >= UPDT_BUF_PRINTF_SIZE ? -1 : length;
}

size_t UPDTStreamReadAll(FILE* stream, char** out) {
    if (stream == nullptr || out == nullptr || *out != nullptr) {
        KAVO_LOG("Bad parameters");
        return 0;
    }
    kavo::UniqueMalloc<char> data(static_cast<char*>(std::calloc(1, kChunk)));
    if (!data) {
        KAVO_LOG("Can't calloc: %m");
        return 0;
    }
    size_t used = 0;
    for (;;) {
        const std::span<char> free = std::span<char>(data.get(), used + kChunk).subspan(used);
        const size_t got = std::fread(free.data(), 1, free.size(), stream);
        used += got;
        if (got < kChunk) {
            break;
        }
        if (!Resize(data, used + kChunk)) {
            KAVO_LOG("Can't realloc: %m");
            return 0;
        }
    }
    if (std::ferror(stream)) {
        KAVO_LOG("Can't read from pipe: %m");
        return 0;
    }
    data.get()[used] = '\0';
    if (!Resize(data, used + 1)) {
        KAVO_LOG("Can't realloc: %m");
        return 0;
    }
    *out = data.release();
    return used + 1;
}
