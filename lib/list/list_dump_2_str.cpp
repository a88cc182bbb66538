/*
 * Joins the item texts, in slot order, into the caller's buffer and returns the length without the
 * final zero. An unfilled slot adds empty text but still gets its separator.
 */
#include <cstring>
#include <string_view>

#include "kavo_log.h"
#include "klibc_error.h"
#include "klibc_list.h"
#include "list/list_internal.h"

int KLIBCSzListDump2Str(const KSzList* list, const char* separator, char* buffer, int size) {
    if (list == nullptr || separator == nullptr || buffer == nullptr || size <= 0) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        KAVO_LOG("Parameter error");
        return -1;
    }
    // The loop writes no terminator; this fill supplies it, even for an empty list.
    std::memset(buffer, 0, static_cast<size_t>(size));
    const std::string_view sep(separator);
    const char* const* slots = kavo::detail::ListSlots(list);
    long long total = 0;
    for (int i = 0; i < list->count; ++i) {
        const std::string_view item(slots[i]);
        const std::string_view gap = i > 0 ? sep : std::string_view("");
        const long long joined = total + static_cast<long long>(gap.size() + item.size());
        // Equality fails too, as the zero needs a byte: "ab" and "cd" joined by "," take 5, so
        // size 5 fails and 6 works.
        if (joined >= size) {
            KLIBC_FAIL(KLIBC_ERR_LIST_DUMP_OVERFLOW);  // the buffer keeps what fitted
            return -1;
        }
        char* out = buffer + total;
        std::memcpy(out, gap.data(), gap.size());
        std::memcpy(out + gap.size(), item.data(), item.size());
        total = joined;
    }
    return static_cast<int>(total);
}
