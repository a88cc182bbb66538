/*
 * Gives 1 only when the service's is_package member is exactly "yes"; an absent key, a failed
 * lookup and other text give 0.
 */
#include <string_view>

#include "klibc_error.h"
#include "service/service_internal.h"

namespace {
// Cutting a longer value to 31 characters cannot make it equal "yes".
constexpr int kValueSize = 32;
}

int ServiceIsPackage(const char* service) {
    if (service == nullptr) {
        SERVICE_LOG_INVALID_ARGUMENT("((void *)0) != szService");
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return 0;
    }
    char value[kValueSize] = "";
    return ServiceCfgStringValueGet(service, "is_package", value, sizeof value) == 1 &&
                   std::string_view(value) == "yes"
               ? 1
               : 0;
}
