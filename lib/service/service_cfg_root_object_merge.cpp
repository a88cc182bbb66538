#include "service/service_internal.h"

void ServiceCfgRootObjectMerge(json_object* source, json_object* target) {
    using kavo::detail::IsJsonObject;
    // Merging an object into itself changes nothing, and would re-add each
    // member while walking the same table.
    if (!IsJsonObject(source) || !IsJsonObject(target) || source == target) {
        return;
    }
    // Held for the walk: the source may itself be a member that the first
    // replacement in the target drops.
    const kavo::detail::JsonRef hold(json_object_get(source));
    json_object_object_foreach(source, key, value) {
        json_object_object_del(target, key);
        json_object* shared = json_object_get(value);
        if (json_object_object_add(target, key, shared) != 0) {
            json_object_put(shared);
        }
    }
}
