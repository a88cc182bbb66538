// Service records on fuzzed file content, in a private /run: the loader must
// take what json-c reads from the same bytes (an object as it is, anything
// unparsable as an empty object, a non-object refused and its file removed),
// and a loaded record written back and loaded again must be equal.
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "kavo_service.h"
#include "util/json_ref.h"

namespace {

using kavo::fuzz::Quote;

constexpr const char* kService = "fuzzed";
constexpr const char* kRewritten = "rewritten";
std::string gPath;

using Json = kavo::JsonRef;

// json-c's own reading of the whole content; null when it is not JSON.
// Strictly: only standard JSON, which json-c writes back as it read it (its
// lenient reading takes "5e" for a number that it then writes as "5").
Json Reference(const std::string& content, bool strict = false) {
    json_tokener* tokener = json_tokener_new();
    if (strict) {
        json_tokener_set_flags(tokener, JSON_TOKENER_STRICT);
    }
    Json object(json_tokener_parse_ex(tokener, content.data(), static_cast<int>(content.size())));
    const bool complete = json_tokener_get_error(tokener) == json_tokener_success;
    json_tokener_free(tokener);
    return complete ? std::move(object) : nullptr;
}

// NaN never equals itself: such a record cannot compare equal to its copy.
bool HoldsNan(json_object* object) {
    switch (json_object_get_type(object)) {
        case json_type_double:
            return json_object_get_double(object) != json_object_get_double(object);
        case json_type_object: {
            json_object_object_foreach(object, key, value) {
                (void)key;
                if (HoldsNan(value)) {
                    return true;
                }
            }
            return false;
        }
        case json_type_array:
            for (size_t i = 0; i < json_object_array_length(object); ++i) {
                if (HoldsNan(json_object_array_get_idx(object, i))) {
                    return true;
                }
            }
            return false;
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavo::fuzz::QuietLogs();
    kavo::fuzz::EnterPrivateMounts({"/run"});
    char path[256];
    FUZZ_CHECK(ServiceCfgConfigPathGet(SERVICECFG_TYPE_RUNTIME, kService, path, sizeof path) == 0,
               "record path");
    gPath = path;
    ::mkdir("/run/kavoservice", 0755);
    ::mkdir("/run/kavoservice/service", 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    kavo::fuzz::WriteFile(gPath, content);
    const int valid = ServiceCfgValidate(gPath.c_str());
    const Json loaded(ServiceCfgRootObjectLoad(kService, SERVICECFG_TYPE_RUNTIME));
    const Json expected = Reference(content);
    const bool comparable = content.find('\0') == std::string::npos;
    if (valid == 0) {
        FUZZ_CHECK(expected && json_object_is_type(expected.get(), json_type_object),
                   "validated a record that is not an object: " + Quote(content));
    }
    if (!loaded) {
        FUZZ_CHECK(::access(gPath.c_str(), F_OK) != 0, "refused record left in place");
        FUZZ_CHECK(
            !comparable || (expected && !json_object_is_type(expected.get(), json_type_object)),
            "refused " + Quote(content));
        return 0;
    }
    FUZZ_CHECK(json_object_is_type(loaded.get(), json_type_object), "loaded a non-object");
    if (comparable) {
        if (!expected) {
            FUZZ_CHECK(json_object_object_length(loaded.get()) == 0,
                       "unparsable record did not load as empty: " + Quote(content));
        } else {
            FUZZ_CHECK(
                json_object_is_type(expected.get(), json_type_object) &&
                    (HoldsNan(loaded.get()) || json_object_equal(loaded.get(), expected.get())),
                "loaded record differs from json-c's reading of " + Quote(content));
        }
    }
    FUZZ_CHECK(ServiceCfgRootObjectSet(kRewritten, loaded.get(), SERVICECFG_TYPE_RUNTIME) == 0,
               "writing a loaded record failed");
    // Types survive the round trip only for standard JSON. json-c reads no
    // further than a NUL byte, so strictness is judged on the text before it.
    if (!Reference(content.substr(0, content.find('\0')), true)) {
        return 0;
    }
    const Json reloaded(ServiceCfgRootObjectLoad(kRewritten, SERVICECFG_TYPE_RUNTIME));
    FUZZ_CHECK(
        reloaded && (HoldsNan(loaded.get()) || json_object_equal(loaded.get(), reloaded.get())),
        "record changed through write and load: " +
            Quote(json_object_to_json_string(loaded.get())));
    return 0;
}
