/*
 * Formats into a fixed buffer and treats truncation as failure: with size 4, "abc" returns 3,
 * while "abcd" returns -1 and leaves the cut text in the buffer.
 */
#include <cstdarg>
#include <cstdio>

#include "kavo_ha.h"

int HASnprintf(char* buffer, size_t size, const char* format, ...) {
    if (buffer == nullptr || size == 0 || format == nullptr) {
        return -1;
    }
    va_list ap;
    va_start(ap, format);
    const int length = std::vsnprintf(buffer, size, format, ap);
    va_end(ap);
    if (length < 0 || static_cast<size_t>(length) >= size) {
        return -1;
    }
    return length;
}
