/*
 * Gives 1 when the service's run key is RUNKEY_START or RUNKEY_PAUSE; a null name or a failed
 * lookup gives 0, just like a service that is not enabled.
 */
#include "klibc_error.h"
#include "service/service_internal.h"

int ServiceIsEnabled(const char* service) {
    if (service == nullptr) {
        SERVICE_LOG_INVALID_ARGUMENT("((void *)0) != szService");
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return 0;
    }
    int runKey = 0;
    if (ServiceCfgRunkeyGet(service, &runKey) != 0) {
        return 0;
    }
    return runKey == RUNKEY_START || runKey == RUNKEY_PAUSE ? 1 : 0;
}
