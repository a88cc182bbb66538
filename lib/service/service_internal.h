// Shared pieces of the service configuration records: the base-file schema,
// the table of list-valued items, the record directories, an owner for json-c
// references and one for string lists.
#pragma once

#include <json-c/json.h>

#include <array>
#include <memory>
#include <string_view>

#include "kavo_log.h"
#include "kavo_service.h"
#include "klibc_list.h"
#include "util/json_ref.h"

// "Invaild" is how the system's logs have always spelled it.
#define SERVICE_LOG_INVALID_ARGUMENT(condition) \
    KAVO_LOG("Invaild Argument (%s)=[%d]\n", (condition), 0)

namespace kavo::detail {

inline constexpr const char* kServiceBaseDir = "/usr/kavo/etc/kavoservice.d/";
inline constexpr const char* kServiceErrorDir = "/usr/kavo/etc/kavoservice.d/error";
// Record paths are at most 4094 characters.
inline constexpr int kServicePathSize = 4095;
// Names of base files are taken up to this many characters.
inline constexpr size_t kServiceFileNameMax = 254;

// One row of the base-file schema. A null parent means the root object.
struct ServiceSchemaRow {
    const char* key;
    const char* parent;
    json_type type;
    bool required;
};
extern const std::array<ServiceSchemaRow, 23> SERVICECFG_SCHEMA;

// One list-valued item: an array of strings under key in parent (null: the
// root), written to the record of fileType.
struct ServiceConfigItem {
    int item;
    const char* key;
    const char* parent;
    int fileType;
};
extern const std::array<ServiceConfigItem, 9> SERVICECFG_CONFIG_INFO;

// The row of item, or null when the table has none.
const ServiceConfigItem* FindServiceConfigItem(int item);

// The directory that holds the records of type, with its final "/", or null.
const char* ServiceRecordDir(int type);

using kavo::JsonRef;

inline bool IsJsonObject(const json_object* value) {
    return json_object_is_type(value, json_type_object) != 0;
}

// The JSON text of the regular file at path, or null when it is no regular
// file or holds no JSON value. Never blocks on a FIFO or device.
JsonRef ParseRecordFile(const char* path);

// A member read as a string: kString with text set, kAbsent, or kOther when
// present with another JSON type (null included).
enum class StringMember { kString, kAbsent, kOther };
StringMember ReadStringMember(json_object* record, const char* key, std::string_view* text);

}  // namespace kavo::detail
