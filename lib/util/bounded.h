// Fixed-size text buffers: the size is behaviour, and cutting is explicit.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

namespace kavo {

// Copies at most dst.size()-1 bytes of src and terminates. Returns false when cut.
inline bool CopyBounded(std::span<char> dst, std::string_view src) {
    if (dst.empty()) {
        return src.empty();
    }
    const size_t n = src.size() < dst.size() - 1 ? src.size() : dst.size() - 1;
    if (n > 0) {  // an empty view may have no data at all
        std::memcpy(dst.data(), src.data(), n);
    }
    dst[n] = '\0';
    return n == src.size();
}

// snprintf into dst. Returns false when the text was cut or could not be formatted.
inline bool FormatBounded(std::span<char> dst, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
inline bool FormatBounded(std::span<char> dst, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(dst.data(), dst.size(), fmt, ap);
    va_end(ap);
    return n >= 0 && static_cast<size_t>(n) < dst.size();
}

}  // namespace kavo
