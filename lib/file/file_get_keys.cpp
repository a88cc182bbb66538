/*
 * Loads key and value pairs from a file into the caller's hash, either all of them or just the
 * listed keys. The listed keys are copied into a private work list, from which TakeLine strikes
 * each one found, so reading can stop early and the caller's list stays unchanged.
 */
#include "file/file_internal.h"
#include "kavo_log.h"
#include "klibc_error.h"
#include "klibc_file.h"
#include "klibc_hash.h"
#include "klibc_list.h"
#include "klibc_string.h"
#include "util/sz_list.h"

namespace {

using namespace kavo;
using namespace kavo::detail;

constexpr int kWorkListSize = 512;

// Stores the line's pair when wanted. Returns false once every listed key was found.
bool TakeLine(std::string_view text, const char* separators, KSzList* wanted, KSzHash** hash) {
    if (IsCommentLine(text)) {
        return true;
    }
    // Splitting and trimming write into the text, so they work on a copy, not on the reader's
    // block.
    const UniqueMalloc<char> line = CopyText(text);
    if (!line) {
        return true;
    }
    char* cursor = line.get();
    char* key = KLIBCStrSepNonEmpty(&cursor, separators);
    if (key == nullptr || cursor == nullptr) {
        return true;
    }
    char* value = cursor;
    KLIBCStrTrimSpace(key, nullptr);
    KLIBCStrTrimSpace(value, nullptr);
    if (wanted == nullptr) {
        KLIBCSzHashSetValue(hash, key, value);
        return true;
    }
    // A found key leaves the list, so its first occurrence wins: with "a" and "b" wanted, a second
    // "a" line is passed over.
    const int index = KLIBCSzListFind(wanted, key);
    if (index < 0) {
        return true;
    }
    KLIBCSzHashSetValue(hash, key, value);
    KLIBCSzListRemove(wanted, index);
    return wanted->count > 0;
}

}  // namespace

int KLIBCFileGetKeys(const char* path, const KSzList* keys, KSzHash** hash,
                     const char* separators) {
    if (path == nullptr || hash == nullptr || *hash == nullptr || separators == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    kavo::UniqueSzList work(kWorkListSize);
    if (!work) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    const UniqueFile file = KAVO_OPEN_FOR_READING(path);
    if (!file) {
        return -1;
    }
    // The union may move the list; the owner follows it.
    if (keys != nullptr) {
        if (KLIBCSzListOr(work.address(), keys, 0) == nullptr) {
            KAVO_LOG("KLIBCSzListOr() failed!! kavoerr=[0x%04X]", KLIBCErrGet());
            return -1;
        }
    }
    // Taken only after the union, which may have moved the list. Null means no filter, so an empty
    // key list loads every pair, just as a null one does.
    KSzList* wanted = work.count() > 0 ? work.get() : nullptr;
    LineReader reader(file.get());
    while (reader.Next()) {
        if (!TakeLine(reader.Text(), separators, wanted, hash)) {
            break;
        }
    }
    // Counts the whole hash, including pairs the caller had put there before.
    return (*hash)->count;
}
