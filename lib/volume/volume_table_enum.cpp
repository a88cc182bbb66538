/*
 * Reads the volume table file into a list of entries that the caller must free. A line is split
 * into columns, turned into an entry and offered to the filter, whose verdict keeps it, drops it
 * or ends the walk. Kept entries go to the front, so the list runs from the last row to the first.
 * *ppHead is written only when the walk succeeds; a missing file returns 0 without touching it, so
 * callers must start it at null.
 */
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "kavo_log.h"
#include "kavo_volume.h"
#include "klibc_error.h"
#include "klibc_file.h"
#include "klibc_list.h"
#include "klibc_string.h"
#include "util/bounded.h"
#include "util/sz_list.h"
#include "util/unique.h"
#include "volume/volume_internal.h"

namespace {

using kavo::UniqueVolTabList;

constexpr int kListSize = 512;
constexpr int kColumnCount = 6;
constexpr const char* kSeparators = " \t\n";

uint32_t StatusFromWord(std::string_view word) {
    return word == "crashed" ? VOLTAB_STATUS_CRASHED : VOLTAB_STATUS_NORMAL;
}

uint32_t TaskFromWord(std::string_view word) {
    return word == "building" ? VOLTAB_TASK_BUILDING : VOLTAB_TASK_NONE;
}

// The one column without a default: an unknown word makes FillEntry refuse the row, where an
// unknown status, task or container word falls back to a fixed value.
std::optional<uint32_t> LocationFromWord(std::string_view word) {
    if (word == "loc-internal") {
        return VOLTAB_LOC_INTERNAL;
    }
    if (word == "loc-eunit") {
        return VOLTAB_LOC_EUNIT;
    }
    if (word == "loc-usb") {
        return VOLTAB_LOC_USB;
    }
    if (word == "loc-esata") {
        return VOLTAB_LOC_ESATA;
    }
    return std::nullopt;
}

uint32_t ContainerFromWord(std::string_view word) {
    if (word == "cnr-cross") {
        return VOLTAB_CNR_CROSS;
    }
    if (word == "cnr-internal") {
        return VOLTAB_CNR_INTERNAL;
    }
    if (word == "cnr-eunit") {
        return VOLTAB_CNR_EUNIT;
    }
    return VOLTAB_CNR_OTHER;
}

// The row as it stands in the file, for log lines.
std::string_view RowText(const char* line) {
    // The result is a view into line and lasts only as long as that text does.
    std::string_view row(line);
    while (row.ends_with('\n')) {
        row.remove_suffix(1);
    }
    return row;
}

// Fills entry from the six columns; false (logged) for an unknown location.
bool FillEntry(VOLTAB_ENTRY& entry, const KSzList* columns, std::string_view row) {
    // A row such as "/dev/md2 /volume1 normal none loc-internal cnr-internal" supplies columns 0
    // to 5 in that order. ParseRow has already checked the count, so each index exists.
    kavo::CopyBounded(entry.szDevPath, KLIBCSzListGet(columns, 0));
    kavo::CopyBounded(entry.szMountPath, KLIBCSzListGet(columns, 1));
    entry.status = StatusFromWord(KLIBCSzListGet(columns, 2));
    entry.task = TaskFromWord(KLIBCSzListGet(columns, 3));
    entry.cntrType = ContainerFromWord(KLIBCSzListGet(columns, 5));
    const char* locationWord = KLIBCSzListGet(columns, 4);
    const std::optional<uint32_t> location = LocationFromWord(locationWord);
    // The entry is partly filled by now, so on false it must be discarded, as ParseRow does.
    if (!location) {
        KAVO_LOG_AT(LOG_DEBUG, "Invalid location [%s] in volumetab column", locationWord);
        KLIBC_FAIL(KLIBC_ERR_VOLTAB_COLUMN);
        KAVO_LOG_AT(LOG_DEBUG, "Fail to parse volume table column from [%.*s]",
                    static_cast<int>(row.size()), row.data());
        return false;
    }
    entry.location = *location;
    return true;
}

// The entry of one table line, or null (logged) when the line cannot be parsed.
kavo::UniqueMalloc<VOLTAB_ENTRY> ParseRow(const char* line, kavo::UniqueSzList& columns) {
    if (line == nullptr) {
        KAVO_LOG_AT(LOG_DEBUG, "Null volume table row");
        return nullptr;
    }
    const std::string_view row = RowText(line);
    // One list serves all rows, so the words of the previous row are cleared before this one is
    // split.
    KLIBCSzListRemoveAll(columns.get());
    // Splitting may move the list's block, so columns.get() is called afresh afterwards instead of
    // being kept from before.
    if (KLIBCStrTok(line, kSeparators, columns.address()) != kColumnCount) {
        KAVO_LOG_AT(LOG_DEBUG, "Wrong volume table row format [%.*s]", static_cast<int>(row.size()),
                    row.data());
        return nullptr;
    }
    // Zeroed memory leaves pNext null, and the owner frees the entry if FillEntry refuses it.
    kavo::UniqueMalloc<VOLTAB_ENTRY> entry(
        static_cast<VOLTAB_ENTRY*>(std::calloc(1, sizeof(VOLTAB_ENTRY))));
    if (!entry) {
        KAVO_LOG_AT(LOG_DEBUG, "calloc failed. %m");
        return nullptr;
    }
    if (!FillEntry(*entry, columns.get(), row)) {
        return nullptr;
    }
    return entry;
}

}  // namespace

int VolumeTableEnum(VOLTAB_ENTRY** ppHead, VOLTAB_FILTER filter, void* filterData) {
    if (ppHead == nullptr) {
        KAVO_LOG("Bad parameters");
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (KLIBCFileExist(VOLTAB_PATH) != 1) {
        return 0;  // no volumes published yet
    }
    kavo::UniqueSzList lines(kListSize);
    kavo::UniqueSzList columns(kListSize);
    if (!lines || !columns) {
        return -1;  // the list recorded why
    }
    if (KLIBCFileReadLines(VOLTAB_PATH, lines.address()) != 0) {
        KAVO_LOG_AT(LOG_DEBUG, "Fail to open [%s]", VOLTAB_PATH);
        return -1;
    }

    // Owns the entries kept so far, so an abort in mid-walk frees them.
    UniqueVolTabList kept;
    for (int index = 0; index < lines.get()->count; ++index) {
        kavo::UniqueMalloc<VOLTAB_ENTRY> entry =
            ParseRow(KLIBCSzListGet(lines.get(), index), columns);
        if (!entry) {
            continue;  // a bad row never spoils the others
        }
        // The filter only borrows the entry. Unless it is kept, the entry is freed when this pass
        // of the loop ends.
        const int verdict =
            filter != nullptr ? filter(entry.get(), filterData) : VOLTAB_FILTER_KEEP;
        if (verdict == VOLTAB_FILTER_DROP) {
            continue;
        }
        if (verdict == VOLTAB_FILTER_ABORT) {
            return -1;
        }
        // The chain must be released before reset(), which would otherwise free it. It moves
        // behind the new entry, so rows A, B, C end up as C, B, A.
        entry->pNext = kept.release();
        kept.reset(entry.release());
        // Tested after the entry is linked in, because this verdict keeps the row it was given
        // for.
        if (verdict == VOLTAB_FILTER_KEEP_AND_STOP) {
            break;
        }
    }
    *ppHead = kept.release();
    return 0;
}
