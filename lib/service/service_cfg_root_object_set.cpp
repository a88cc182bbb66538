/*
 * Stores a record in the file that its type selects for the service; the caller keeps its
 * reference to object throughout.
 */
#include "klibc_error.h"
#include "service/service_internal.h"

int ServiceCfgRootObjectSet(const char* service, json_object* object, int type) {
    if (service == nullptr || object == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    char path[kavo::detail::kServicePathSize];
    if (ServiceCfgConfigPathGet(type, service, path, sizeof path) != 0) {
        return -1;
    }
    return ServiceCfgRootObjectWrite(path, object);
}
