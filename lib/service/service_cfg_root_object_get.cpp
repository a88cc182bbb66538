/*
 * Builds a service's effective record on top of its base, which has to load; a key in the override
 * replaces the base's, and one in the runtime layer replaces both. The caller owns the result.
 */
#include "klibc_error.h"
#include "service/service_internal.h"

json_object* ServiceCfgRootObjectGet(const char* service) {
    if (service == nullptr) {
        SERVICE_LOG_INVALID_ARGUMENT("((void *)0) != szServ");
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return nullptr;
    }
    kavo::detail::JsonRef merged(ServiceCfgRootObjectLoad(service, SERVICECFG_TYPE_BASE));
    if (!merged) {
        return nullptr;
    }
    // A layer that cannot be read counts as empty.
    for (const int type : {SERVICECFG_TYPE_OVERRIDE, SERVICECFG_TYPE_RUNTIME}) {
        // A failed load gives null, which the merge ignores.
        const kavo::detail::JsonRef layer(ServiceCfgRootObjectLoad(service, type));
        ServiceCfgRootObjectMerge(layer.get(), merged.get());
    }
    return merged.release();
}
