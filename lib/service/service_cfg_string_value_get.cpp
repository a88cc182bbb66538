/*
 * Looks up one string member of a service's root configuration object and copies it into the
 * caller's buffer. The result is 1 when copied, 0 when the key is absent and -1 on failure.
 */
#include <span>
#include <string_view>

#include "klibc_error.h"
#include "service/service_internal.h"
#include "util/bounded.h"

int ServiceCfgStringValueGet(const char* service, const char* key, char* buffer, int size) {
    using namespace kavo::detail;
    if (service == nullptr || key == nullptr || buffer == nullptr || size <= 0) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const JsonRef record(ServiceCfgRootObjectGet(service));
    if (!record) {
        return -1;
    }
    std::string_view text;
    switch (ReadStringMember(record.get(), key, &text)) {
        case StringMember::kAbsent:
            return 0;
        case StringMember::kString:
            // A value longer than size - 1 bytes is cut and still gives 1: with size 4, "start"
            // arrives as "sta".
            kavo::CopyBounded(std::span<char>(buffer, static_cast<size_t>(size)), text);
            return 1;
        case StringMember::kOther:
            break;
    }
    KLIBC_FAIL(KLIBC_ERR_SERVICE_CONFIG);
    return -1;
}
