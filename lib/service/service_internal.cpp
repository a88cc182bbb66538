/*
 * Holds the tables that describe service configuration records and the helpers that locate, parse
 * and read them. SERVICECFG_SCHEMA lists what a base file must satisfy, while
 * SERVICECFG_CONFIG_INFO ties an item number to its place in the JSON and to a record type, which
 * ServiceRecordDir turns into a directory. ParseRecordFile gives the caller an owned JSON tree,
 * and ReadStringMember hands out views into such a tree, so the tree must outlive them.
 */
#include "service/service_internal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "util/unique.h"

namespace kavo::detail {

// Applied row by row in this order: a parent's own row comes before its children's.
const std::array<ServiceSchemaRow, 23> SERVICECFG_SCHEMA = {{
    {"service_name", nullptr, json_type_string, false},
    {"user_controllable", nullptr, json_type_string, false},
    {"support_one_click_enable", nullptr, json_type_string, false},
    {"auto_start", nullptr, json_type_string, true},
    {"volume", "required_resource", json_type_array, false},
    {"share", "required_resource", json_type_array, false},
    {"custom", "required_resource", json_type_array, false},
    {"init_job_map", nullptr, json_type_object, true},
    {"upstart", "init_job_map", json_type_array, true},
    {"sysv", "init_job_map", json_type_array, false},
    {"required_kavoservice", nullptr, json_type_array, false},
    {"conflict_kavoservice", nullptr, json_type_array, false},
    {"firewall_section_map", nullptr, json_type_array, false},
    {"status_hook", nullptr, json_type_string, false},
    {"start_hook", nullptr, json_type_string, false},
    {"stop_hook", nullptr, json_type_string, false},
    {"restart_hook", nullptr, json_type_string, false},
    {"reload_hook", nullptr, json_type_string, false},
    {"display_name", nullptr, json_type_string, false},
    {"skip_bootup_check", nullptr, json_type_string, false},
    {"request_service", nullptr, json_type_array, false},
    {"set_start_on_bootup", nullptr, json_type_string, false},
    {"set_stop_on_bootup", nullptr, json_type_string, false},
}};

// A place here can differ from the one in the base-file schema: "custom" sits at the root of the
// runtime record, but under required_resource in the schema.
const std::array<ServiceConfigItem, 9> SERVICECFG_CONFIG_INFO = {{
    {SERVICECFG_ITEM_VOLUME, "volume", "required_resource", SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_ITEM_SHARE, "share", "required_resource", SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_ITEM_CUSTOM, "custom", nullptr, SERVICECFG_TYPE_RUNTIME},
    {SERVICECFG_ITEM_UPSTART, "upstart", "init_job_map", SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_ITEM_SYSV, "sysv", "init_job_map", SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_ITEM_REQUIRED_KAVOSERVICE, "required_kavoservice", nullptr,
     SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_ITEM_CONFLICT_KAVOSERVICE, "conflict_kavoservice", nullptr,
     SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_ITEM_FIREWALL_SECTION_MAP, "firewall_section_map", nullptr,
     SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_ITEM_REQUEST_SERVICE, "request_service", nullptr, SERVICECFG_TYPE_OVERRIDE},
}};

// The result points into the constant table, so it stays valid for the life of the program and
// must not be freed.
const ServiceConfigItem* FindServiceConfigItem(int item) {
    const auto row = std::find_if(SERVICECFG_CONFIG_INFO.begin(), SERVICECFG_CONFIG_INFO.end(),
                                  [item](const ServiceConfigItem& r) { return r.item == item; });
    return row == SERVICECFG_CONFIG_INFO.end() ? nullptr : &*row;
}

// An unknown type gives null, so check the result before building a path from it.
const char* ServiceRecordDir(int type) {
    switch (type) {
        case SERVICECFG_TYPE_BASE:
            return kServiceBaseDir;
        case SERVICECFG_TYPE_OVERRIDE:
            return "/usr/kavo/etc/kavoservice.override/";
        case SERVICECFG_TYPE_RUNTIME:
            return "/run/kavoservice/service/";
        default:
            return nullptr;
    }
}

JsonRef ParseRecordFile(const char* path) {
    // Non-blocking, so a FIFO put at the name cannot hold the caller up.
    const UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    // The type is tested on the open descriptor, not on the path, so the file tested is the one
    // parsed even if the name is replaced in between. A directory can be opened for reading too,
    // and is turned away here.
    if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return nullptr;
    }
    // The parsed tree holds its own copy of the data, so the descriptor can close on return. A
    // parse failure gives a null reference, the same result as a file that cannot be opened.
    return JsonRef(json_object_from_fd(fd.get()));
}

// text is written only for kString. It then points into memory owned by record, and is valid only
// while that member is neither changed nor freed.
StringMember ReadStringMember(json_object* record, const char* key, std::string_view* text) {
    json_object* value = nullptr;
    if (!json_object_object_get_ex(record, key, &value)) {
        return StringMember::kAbsent;
    }
    // json-c represents a JSON null by a null pointer, whose type is json_type_null, so a key set
    // to null ends up as kOther and not as kAbsent.
    if (!json_object_is_type(value, json_type_string)) {
        return StringMember::kOther;
    }
    *text = json_object_get_string(value);
    return StringMember::kString;
}

}  // namespace kavo::detail
