// Service configuration records. Every service of the system is described by a
// JSON record named after its id: a shipped base file (validated against a
// fixed schema), an optional override and optional runtime state. The merged
// record is the base with the override's and then the runtime's top-level
// members copied over it (a member of the same name is replaced whole).
#pragma once

struct KSzList;
struct json_object;

// File types of a service's records ("%s" is the service id).
inline constexpr int SERVICECFG_TYPE_BASE = 0;      // "/usr/kavo/etc/kavoservice.d/%s.cfg"
inline constexpr int SERVICECFG_TYPE_OVERRIDE = 1;  // "/usr/kavo/etc/kavoservice.override/%s.cfg"
inline constexpr int SERVICECFG_TYPE_RUNTIME = 2;   // "/run/kavoservice/service/%s.cfg"

// Run keys, from the merged "auto_start" and "pause".
inline constexpr int RUNKEY_START = 1;
inline constexpr int RUNKEY_STOP = 2;
inline constexpr int RUNKEY_PAUSE = 3;

// List-valued configuration items (arrays of strings), named by bit value.
inline constexpr int SERVICECFG_ITEM_VOLUME = 1;                 // required_resource.volume
inline constexpr int SERVICECFG_ITEM_SHARE = 2;                  // required_resource.share
inline constexpr int SERVICECFG_ITEM_UPSTART = 4;                // init_job_map.upstart
inline constexpr int SERVICECFG_ITEM_SYSV = 8;                   // init_job_map.sysv
inline constexpr int SERVICECFG_ITEM_REQUIRED_KAVOSERVICE = 16;  // required_kavoservice
inline constexpr int SERVICECFG_ITEM_CONFLICT_KAVOSERVICE = 32;  // conflict_kavoservice
inline constexpr int SERVICECFG_ITEM_FIREWALL_SECTION_MAP = 64;  // firewall_section_map
inline constexpr int SERVICECFG_ITEM_CUSTOM = 128;               // custom (runtime record)
inline constexpr int SERVICECFG_ITEM_REQUEST_SERVICE = 256;      // request_service

// Appends the id of every service with a valid base file to *list. Invalid
// base files are moved to "/usr/kavo/etc/kavoservice.d/error/". 0 or -1.
int ServiceEnum(KSzList** list);
// Appends the full path of every valid base file to *list, moving invalid ones
// aside as ServiceEnum does. 0 or -1.
int ServiceCfgEnum(KSzList** list);
// 1 when the merged "is_package" is exactly "yes", else 0.
int ServiceIsPackage(const char* service);
// 1 when the run key is RUNKEY_START or RUNKEY_PAUSE, else 0.
int ServiceIsEnabled(const char* service);
// 0 with *runKey set, or -1.
int ServiceCfgRunkeyGet(const char* service, int* runKey);
// Copies the merged string member key into buffer (cut to size). 1 found, 0
// absent, -1 on failure or when the member is not a string.
int ServiceCfgStringValueGet(const char* service, const char* key, char* buffer, int size);
// Appends the strings of item from the merged record to *list, each once. 0 or -1.
int ServiceCfgConfigInfoGet(const char* service, int item, KSzList** list);
// Replaces item in the record of its file type with the strings of list, in
// order; an empty or null list removes the item. 0 or -1.
int ServiceCfgConfigInfoSet(const char* service, int item, const KSzList* list);
// The path of the record of type for service. 0, or -1 (also when it does not fit).
int ServiceCfgConfigPathGet(int type, const char* service, char* buffer, int size);
// The record of one file type, owned by the caller (json_object_put), or null.
// An absent or unparsable override or runtime file reads as an empty object;
// one that holds anything but an object is deleted and gives null.
struct json_object* ServiceCfgRootObjectLoad(const char* service, int type);
// The merged record, owned by the caller, or null.
struct json_object* ServiceCfgRootObjectGet(const char* service);
// Copies every member of source into target, replacing same-named members
// whole; the values are shared. Nothing unless both are objects.
void ServiceCfgRootObjectMerge(struct json_object* source, struct json_object* target);
// Writes object as the record of type for service. 0 or -1.
int ServiceCfgRootObjectSet(const char* service, struct json_object* object, int type);
// Replaces the file at path with object, pretty-printed, mode 0644, creating
// its directory. A failure leaves the previous file as it was. 0 or -1.
int ServiceCfgRootObjectWrite(const char* path, struct json_object* object);
// Appends the strings of the array member key of object that *list does not
// hold yet. The list's item count, or -1.
int ServiceCfgListGetFromArray(struct json_object* object, const char* key, KSzList** list);
// 0 when the file at path is a JSON object that passes the base-file schema, else -1.
int ServiceCfgValidate(const char* path);
