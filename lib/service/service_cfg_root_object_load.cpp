/*
 * Loads one layer of a service's record from the file its type selects and hands the caller a JSON
 * object to release. The base has to exist and pass validation, while an absent override or
 * runtime file yields an empty object.
 */
#include <unistd.h>

#include "klibc_error.h"
#include "klibc_file.h"
#include "service/service_internal.h"

namespace {

using namespace kavo::detail;

// The parsed file, or a new empty object when the file is absent or holds no JSON.
JsonRef ParseOrEmpty(const char* path, const char* service) {
    JsonRef record;
    if (KLIBCFileExist(path) == 1) {
        record = ParseRecordFile(path);
    }
    if (!record) {
        record.reset(json_object_new_object());
        if (!record) {
            KAVO_LOG("Failed to create json object for service [%s]", service);
            KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
        }
    }
    return record;
}

json_object* LoadBase(const char* path, const char* service) {
    // Tested before parsing, because ParseOrEmpty would turn an absent base into an empty record
    // and hide that the service does not exist.
    if (KLIBCFileExist(path) != 1) {
        KAVO_LOG("service config for service [%s] is not exist", service);
        KLIBC_FAIL(KLIBC_ERR_NOT_EXIST);
        return nullptr;
    }
    JsonRef record = ParseOrEmpty(path, service);
    if (!record) {
        return nullptr;
    }
    if (!IsJsonObject(record.get())) {
        KAVO_LOG("Incorrect object format on service [%s]", service);
        KLIBC_FAIL(KLIBC_ERR_SERVICE_CONFIG);
        return nullptr;
    }
    // A base without usable JSON has become an empty object by now and passed the type test, so
    // only this check of the file itself can still reject it.
    if (ServiceCfgValidate(path) != 0) {
        KAVO_LOG("Failed to validate service file [%s]", path);
        return nullptr;
    }
    return record.release();
}

// An override or runtime record that is not an object is of no use to anyone:
// it is removed so that the next writer starts afresh.
json_object* LoadLayer(const char* path, const char* service, int type) {
    JsonRef record = ParseOrEmpty(path, service);
    if (!record) {
        return nullptr;
    }
    // Only a file that parsed as something else, such as [1], gets here; one holding no JSON is
    // already an empty object.
    if (!IsJsonObject(record.get())) {
        KAVO_LOG("Incorrect object format on service [%s] type [%d] config, remove file [%s]",
                 service, type, path);
        // This call still fails; once the file is gone, the next load starts from an empty object.
        unlink(path);
        KLIBC_FAIL(KLIBC_ERR_SERVICE_CONFIG);
        return nullptr;
    }
    return record.release();
}

}  // namespace

json_object* ServiceCfgRootObjectLoad(const char* service, int type) {
    if (service == nullptr) {
        SERVICE_LOG_INVALID_ARGUMENT("((void *)0) != szServ");
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return nullptr;
    }
    char path[kServicePathSize];
    if (ServiceCfgConfigPathGet(type, service, path, sizeof path) != 0) {
        KAVO_LOG("Fail to get config for service [%s]", service);
        return nullptr;
    }
    return type == SERVICECFG_TYPE_BASE ? LoadBase(path, service) : LoadLayer(path, service, type);
}
