#include <sys/statfs.h>

#include <cstdlib>
#include <span>
#include <string_view>

#include "fs/fs_internal.h"
#include "kavo_fs.h"
#include "kavo_log.h"
#include "klibc_error.h"
#include "util/bounded.h"
#include "util/unique.h"

namespace {

using namespace kavo::detail;

// The result array and its records, freed together unless handed to the caller.
class InfoArray {
  public:
    explicit InfoArray(int slots)
        : size_(slots > 0 ? static_cast<size_t>(slots) : 0),
          // One slot at least, so an empty request is not mistaken for a failure.
          array_(static_cast<FS_INFO**>(std::calloc(size_ > 0 ? size_ : 1, sizeof(FS_INFO*)))) {}
    ~InfoArray() {
        for (FS_INFO* info : Slots()) {
            FSInfoFree(info);
        }
    }
    InfoArray(const InfoArray&) = delete;
    InfoArray& operator=(const InfoArray&) = delete;

    explicit operator bool() const { return array_ != nullptr; }
    std::span<FS_INFO*> Slots() { return {array_.get(), array_ ? size_ : 0}; }
    FS_INFO** Release() { return array_.release(); }

  private:
    size_t size_;
    kavo::UniqueMalloc<FS_INFO*> array_;
};

// An empty slot asking for dir. The search starts after the slot filled last
// and wraps around, so paths requested in mount-table order match at once.
int FindEmptySlot(const KSzList* paths, std::span<FS_INFO* const> slots, int start,
                  std::string_view dir) {
    const int count = static_cast<int>(slots.size());
    for (int step = 0; step < count; ++step) {
        const int index = (start + step) % count;
        const char* path = KLIBCSzListGet(paths, index);
        if (slots[index] == nullptr && path != nullptr && dir == path) {
            return index;
        }
    }
    return -1;
}

void FillSizes(FS_INFO& info, const struct statfs& figures) {
    info.availBytes = AvailableBytes(figures);
    info.totalBytes = static_cast<uint64_t>(figures.f_bsize) * figures.f_blocks;
    info.freeInodes = figures.f_ffree;
    info.totalInodes = figures.f_files;
}

enum class RecordResult { kMade, kDropped, kOutOfMemory };

// A record for the mount entry at path. Mounts that cannot be measured or are
// of an unknown type are dropped rather than failing the whole query.
RecordResult MakeRecord(const char* path, const mntent& entry, FS_INFO** slot) {
    kavo::UniqueMalloc<FS_INFO> info(static_cast<FS_INFO*>(std::calloc(1, sizeof(FS_INFO))));
    if (!info) {
        KAVO_LOG("Failed to calloc for %s", path);
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
        return RecordResult::kOutOfMemory;
    }
    kavo::CopyBounded(info->szMountPath, path);
    kavo::CopyBounded(info->szDevice, entry.mnt_fsname);
    info->roFlag = RoFlagFromOptions(entry.mnt_opts);

    struct statfs figures {};
    if (::statfs(path, &figures) != 0) {
        KAVO_LOG("Failed to statfs %s", path);
        return RecordResult::kDropped;
    }
    FillSizes(*info, figures);

    const auto type = FsTypeCode(entry.mnt_type, static_cast<uint32_t>(figures.f_type));
    if (!type) {
        return RecordResult::kDropped;
    }
    info->fsType = *type;
    *slot = info.release();
    return RecordResult::kMade;
}

}  // namespace

int FSInfoGetAll(const KSzList* paths, FS_INFO*** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (paths == nullptr || out == nullptr) {
        KAVO_LOG("null input found in FSInfoGetAll()");
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    MountTableReader table;
    if (!table) {
        KAVO_LOG("Failed to open /proc/mounts, errno=%m");
        KLIBC_FAIL(KLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    InfoArray array(paths->count);
    if (!array) {
        KAVO_LOG("Failed to calloc for FS_INFO pointer array");
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }

    const std::span<FS_INFO*> slots = array.Slots();
    int made = 0;
    int lastFilled = -1;
    while (const mntent* entry = table.Next()) {
        if (IsSkippedMountType(entry->mnt_type)) {
            continue;
        }
        const int index = FindEmptySlot(paths, slots, lastFilled + 1, entry->mnt_dir);
        if (index < 0) {
            continue;
        }
        lastFilled = index;
        switch (MakeRecord(KLIBCSzListGet(paths, index), *entry, &slots[index])) {
            case RecordResult::kMade:
                ++made;
                break;
            case RecordResult::kDropped:
                break;
            case RecordResult::kOutOfMemory:
                return -1;  // the array owner frees every record made so far
        }
    }
    *out = array.Release();
    return made;
}
