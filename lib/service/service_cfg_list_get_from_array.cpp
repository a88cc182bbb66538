/*
 * Adds the strings of a JSON array to a list, leaving out those it already holds, and returns the
 * list's total count.
 */
#include "klibc_error.h"
#include "service/service_internal.h"

int ServiceCfgListGetFromArray(json_object* object, const char* key, KSzList** list) {
    if (object == nullptr || key == nullptr || list == nullptr || *list == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    json_object* array = nullptr;
    if (!json_object_object_get_ex(object, key, &array) ||
        !json_object_is_type(array, json_type_array)) {
        // A missing key or another type counts as an empty array, not as an error.
        return (*list)->count;
    }
    const size_t length = json_object_array_length(array);
    for (size_t i = 0; i < length; ++i) {
        json_object* element = json_object_array_get_idx(array, i);
        if (!json_object_is_type(element, json_type_string)) {
            continue;
        }
        const char* text = json_object_get_string(element);
        // A string that cannot be added would go missing from an answer that looks complete.
        if (KLIBCSzListFind(*list, text) < 0 && KLIBCSzListPush(list, text) < 0) {
            return -1;
        }
    }
    // Earlier entries count too: a list holding "a", given ["a", "b", 3], ends with 2.
    return (*list)->count;
}
