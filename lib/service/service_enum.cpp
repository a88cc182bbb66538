/*
 * Lists service ids: ServiceCfgEnum collects the base file paths in a temporary list, and the id
 * cut from each path is appended to the caller's list. Ids appended before a failed push stay
 * there.
 */
#include <string_view>

#include "klibc_error.h"
#include "service/service_internal.h"
#include "util/bounded.h"
#include "util/sz_list.h"

namespace {

using namespace kavo::detail;

constexpr int kPathListSize = 512;
constexpr size_t kRecordSuffixLength = 4;  // ".cfg"

// The service id of a base file path: its file name, cut as names are, less ".cfg".
std::string_view ServiceIdOf(std::string_view path) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    std::string_view name = path.substr(path.rfind('/') + 1);
    name = name.substr(0, kServiceFileNameMax);
    // The suffix goes by length, not by content: "ssh.cfg" gives "ssh", and a name shorter than
    // four characters gives an empty id.
    return name.substr(0,
                       name.size() >= kRecordSuffixLength ? name.size() - kRecordSuffixLength : 0);
}

}  // namespace

int ServiceEnum(KSzList** list) {
    if (list == nullptr || *list == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    kavo::UniqueSzList paths(kPathListSize);
    if (!paths || ServiceCfgEnum(paths.address()) != 0) {
        return -1;
    }
    for (int i = 0; i < paths.get()->count; ++i) {
        char id[kServiceFileNameMax + 1];
        kavo::CopyBounded(id, ServiceIdOf(KLIBCSzListGet(paths.get(), i)));
        if (KLIBCSzListPush(list, id) < 0) {
            return -1;
        }
    }
    return 0;
}
