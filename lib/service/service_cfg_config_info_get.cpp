/*
 * Looks an item up in the item table, loads the service's merged record and adds the strings
 * stored under the item's key to the caller's list.
 */
#include "klibc_error.h"
#include "service/service_internal.h"

int ServiceCfgConfigInfoGet(const char* service, int item, KSzList** list) {
    using namespace kavo::detail;
    if (service == nullptr || list == nullptr || *list == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const ServiceConfigItem* info = FindServiceConfigItem(item);
    if (info == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const JsonRef record(ServiceCfgRootObjectGet(service));
    if (!record) {
        return -1;
    }
    if (!IsJsonObject(record.get())) {
        KLIBC_FAIL(KLIBC_ERR_SERVICE_CONFIG);
        return -1;
    }
    json_object* parent = record.get();
    // Without a parent key the item sits in the root; a named parent that is absent means nothing
    // is configured, a success that leaves the list untouched.
    if (info->parent != nullptr &&
        !json_object_object_get_ex(record.get(), info->parent, &parent)) {
        return 0;
    }
    if (!IsJsonObject(parent)) {
        KLIBC_FAIL(KLIBC_ERR_SERVICE_CONFIG);
        return -1;
    }
    return ServiceCfgListGetFromArray(parent, info->key, list) < 0 ? -1 : 0;
}
