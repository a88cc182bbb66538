#include "klibc_error.h"
#include "service/service_internal.h"

namespace {

using namespace kavo::detail;

// The object that holds the item: the root, or the named member, made a new
// empty object when it is missing or of another type. Null when out of memory.
json_object* ParentForWrite(json_object* root, const char* parentKey) {
    if (parentKey == nullptr) {
        return root;
    }
    json_object* parent = nullptr;
    if (json_object_object_get_ex(root, parentKey, &parent) && IsJsonObject(parent)) {
        return parent;
    }
    json_object_object_del(root, parentKey);
    JsonRef fresh(json_object_new_object());
    if (!fresh || json_object_object_add(root, parentKey, fresh.get()) != 0) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return fresh.release();
}

// A JSON array of the list's items in list order, or null when out of memory.
JsonRef ArrayOf(const KSzList* list) {
    JsonRef array(json_object_new_array());
    for (int i = 0; array && i < list->count; ++i) {
        JsonRef text(json_object_new_string(KLIBCSzListGet(list, i)));
        if (!text || json_object_array_add(array.get(), text.get()) != 0) {
            array.reset();
            break;
        }
        text.release();
    }
    if (!array) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
    }
    return array;
}

// Replaces key in parent by the list's strings; an empty or null list removes it.
bool PutItem(json_object* parent, const char* key, const KSzList* list) {
    json_object_object_del(parent, key);
    if (list == nullptr || list->count == 0) {
        return true;
    }
    JsonRef array = ArrayOf(list);
    if (!array) {
        return false;
    }
    if (json_object_object_add(parent, key, array.get()) != 0) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
        return false;
    }
    array.release();
    return true;
}

}  // namespace

int ServiceCfgConfigInfoSet(const char* service, int item, const KSzList* list) {
    if (service == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const ServiceConfigItem* info = FindServiceConfigItem(item);
    if (info == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const JsonRef record(ServiceCfgRootObjectLoad(service, info->fileType));
    if (!record) {
        KAVO_LOG("Failed to get json object for set service config info");
        return -1;
    }
    if (!IsJsonObject(record.get())) {
        KLIBC_FAIL(KLIBC_ERR_SERVICE_CONFIG);
        return -1;
    }
    json_object* parent = ParentForWrite(record.get(), info->parent);
    if (parent == nullptr || !PutItem(parent, info->key, list)) {
        return -1;
    }
    return ServiceCfgRootObjectSet(service, record.get(), info->fileType);
}
