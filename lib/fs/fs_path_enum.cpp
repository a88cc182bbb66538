/*
 * Collects the mount directories that pass an optional filter on path prefix and read-only or
 * read-write mode. Entries are pushed in mount-table order, and union mounts are skipped whatever
 * the filter says.
 */
#include <string_view>

#include "fs/fs_internal.h"
#include "kavo_fs.h"
#include "kavo_log.h"
#include "klibc_error.h"
#include "klibc_list.h"

namespace {

using namespace kavo::detail;

bool ModeAccepts(uint32_t mode, std::string_view options) {
    // Mode 0 means no restriction, so even options starting with neither "ro" nor "rw" pass; a
    // nonzero mode rejects those.
    if (mode == 0) {
        return true;
    }
    // Only the leading option counts here: "rw,corrupt" is read-write, unlike in
    // RoFlagFromOptions.
    if (options.starts_with("ro")) {
        return (mode & FS_PATH_MODE_RO) != 0;
    }
    if (options.starts_with("rw")) {
        return (mode & FS_PATH_MODE_RW) != 0;
    }
    return false;
}

bool FilterAccepts(const FS_PATH_FILTER* filter, const mntent& entry) {
    if (filter == nullptr) {
        return true;
    }
    // Compared as plain text: the prefix "/volume1" also accepts "/volume10".
    if (filter->szPrefix != nullptr &&
        !std::string_view(entry.mnt_dir).starts_with(filter->szPrefix)) {
        return false;
    }
    return ModeAccepts(filter->mode, entry.mnt_opts);
}

}  // namespace

int FSPathEnum(const FS_PATH_FILTER* filter, KSzList** list) {
    if (list == nullptr || *list == nullptr) {
        KAVO_LOG_AT(LOG_DEBUG, "bad parameter");
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    MountTableReader table;
    if (!table) {
        KAVO_LOG_AT(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
        KLIBC_FAIL(KLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    while (const mntent* entry = table.Next()) {
        if (IsSkippedMountType(entry->mnt_type) || !FilterAccepts(filter, *entry)) {
            continue;
        }
        // A list that cannot take the directory would be an incomplete answer.
        if (KLIBCSzListPush(list, entry->mnt_dir) < 0) {
            // Directories pushed before the failure stay in the caller's list.
            return -1;
        }
    }
    return 0;
}
