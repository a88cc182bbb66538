/*
 * Checks that a service configuration file is readable, parses as JSON and meets the rows of
 * SERVICECFG_SCHEMA, giving 0 or -1. The checks run in that order and the first to fail decides
 * the error code. CheckRow only logs which row was not met; ServiceCfgValidate records the error
 * for its caller.
 */
#include <unistd.h>

#include <cerrno>

#include "klibc_error.h"
#include "service/service_internal.h"

namespace {

using kavo::detail::ServiceSchemaRow;

// Checks one schema row against the record; logs the reason and returns false
// when the row is not met.
bool CheckRow(json_object* root, const ServiceSchemaRow& row) {
    json_object* parent = root;
    // With the parent missing, the row's own required flag decides: without init_job_map the
    // optional "sysv" row passes, but the required "upstart" row fails.
    if (row.parent != nullptr && !json_object_object_get_ex(root, row.parent, &parent)) {
        if (!row.required) {
            return true;
        }
        KAVO_LOG("required object [%s] is not exist", row.parent);
        return false;
    }
    // Rows without a parent test the root itself here, so a file holding just [1] is refused
    // although it is valid JSON.
    if (!kavo::detail::IsJsonObject(parent)) {
        KAVO_LOG("[%s] is not a json type object", row.parent != nullptr ? row.parent : "");
        return false;
    }
    json_object* value = nullptr;
    if (!json_object_object_get_ex(parent, row.key, &value)) {
        if (!row.required) {
            return true;
        }
        KAVO_LOG("required key [%s] not exist", row.key);
        return false;
    }
    if (!json_object_is_type(value, row.type)) {
        KAVO_LOG("[%s] json type is not correct", row.key);
        return false;
    }
    // Being optional does not excuse an empty array: leaving "volume" out passes, while "volume":
    // [] fails.
    if (row.type == json_type_array && json_object_array_length(value) == 0) {
        KAVO_LOG("[%s] json array is empty", row.key);
        return false;
    }
    return true;
}

bool MeetsSchema(json_object* root) {
    for (const ServiceSchemaRow& row : kavo::detail::SERVICECFG_SCHEMA) {
        if (!CheckRow(root, row)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int ServiceCfgValidate(const char* path) {
    if (path == nullptr) {
        KAVO_LOG("Bad Parameters.");
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (access(path, R_OK) != 0) {
        KLIBC_FAIL(errno == ENOENT ? KLIBC_ERR_NOT_EXIST : KLIBC_ERR_SYSCALL);
        return -1;
    }
    const kavo::detail::JsonRef root = kavo::detail::ParseRecordFile(path);
    if (!root) {
        KAVO_LOG("[%s] is not a json format file.", path);
        KLIBC_FAIL(KLIBC_ERR_SERVICE_CONFIG);
        return -1;
    }
    if (!MeetsSchema(root.get())) {
        KAVO_LOG("[%s] CheckFromat failed", path);
        KLIBC_FAIL(KLIBC_ERR_SERVICE_CONFIG);
        return -1;
    }
    return 0;
}
