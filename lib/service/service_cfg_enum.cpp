#include <cerrno>
#include <cstdio>
#include <string_view>

#include "kavo_fs.h"
#include "klibc_error.h"
#include "klibc_file.h"
#include "service/service_internal.h"
#include "util/bounded.h"
#include "util/sz_list.h"

namespace {

using namespace kavo::detail;

constexpr int kNameListSize = 1024;

bool IsRecordName(std::string_view name) {
    return name.ends_with(".cfg");
}

// Moves an invalid base file into the error directory under its own name; a
// file that cannot be moved stays where it is.
void MoveToErrorDir(const char* path, const char* name) {
    if (KAVOFSMkdirP(kServiceErrorDir, nullptr, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1),
                     0755) != 0) {
        KAVO_LOG("Failed to mkdir [%s] errno=%d/%m", kServiceErrorDir, errno);
    }
    char target[kServicePathSize];
    if (!kavo::FormatBounded(target, "%s/%s", kServiceErrorDir, name)) {
        return;
    }
    if (std::rename(path, target) != 0) {
        KAVO_LOG("Failed to move file [%s] to [%s] errno=%d/%m", path, target, errno);
    }
}

// Appends the path of a valid base file to list, or moves an invalid one
// aside. False only when a valid path could not be appended.
bool TakeBaseFile(std::string_view entry, KSzList** list) {
    char name[kServiceFileNameMax + 1];
    kavo::CopyBounded(name, entry);
    char path[kServicePathSize];
    if (!kavo::FormatBounded(path, "%s%s", kServiceBaseDir, name)) {
        return true;
    }
    if (ServiceCfgValidate(path) != 0) {
        MoveToErrorDir(path, name);
        return true;
    }
    return KLIBCSzListPush(list, path) >= 0;
}

}  // namespace

int ServiceCfgEnum(KSzList** list) {
    if (list == nullptr || *list == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    kavo::UniqueSzList names(kNameListSize);
    if (!names) {
        return -1;
    }
    if (KLIBCFileEnumDir(kServiceBaseDir, nullptr, names.address(), KLIBC_ENUM_DIR_FILES) < 0) {
        return -1;
    }
    for (int i = 0; i < names.get()->count; ++i) {
        const std::string_view name = KLIBCSzListGet(names.get(), i);
        // A service left out silently would look uninstalled to the caller.
        if (IsRecordName(name) && !TakeBaseFile(name, list)) {
            return -1;
        }
    }
    return 0;
}
