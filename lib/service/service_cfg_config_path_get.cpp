/*
 * Builds the path of a service's record file from the directory of its type, the service name and
 * ".cfg", and fails rather than return a shortened path.
 */
#include <span>

#include "klibc_error.h"
#include "service/service_internal.h"
#include "util/bounded.h"

int ServiceCfgConfigPathGet(int type, const char* service, char* buffer, int size) {
    if (service == nullptr) {
        SERVICE_LOG_INVALID_ARGUMENT("((void *)0) != szServ");
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (buffer == nullptr) {
        SERVICE_LOG_INVALID_ARGUMENT("((void *)0) != szPath");
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    // Has to come before the cast to size_t below, which would turn a negative size into a huge
    // span.
    if (size <= 0) {
        SERVICE_LOG_INVALID_ARGUMENT("0 < cbPath");
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    // The format puts no separator between directory and name, so the directory has to end in a
    // slash.
    const char* dir = kavo::detail::ServiceRecordDir(type);
    if (dir == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    // A cut path would name some other file, to be read or replaced instead.
    if (!kavo::FormatBounded(std::span<char>(buffer, static_cast<size_t>(size)), "%s%s.cfg", dir,
                             service)) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    return 0;
}
