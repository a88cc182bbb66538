#include <cstring>
#include <string_view>

#include "hash/hash_internal.h"
#include "klibc_error.h"
#include "klibc_hash.h"
#include "util/unique.h"

namespace {

using namespace kavo::detail;

// Grows for `need` bytes and finds the key's slot again if the block moved.
// -1 when growing fails (the old hash stays valid) or no slot is left.
int ReserveAndRechoose(KSzHash** hash, const char* key, int slot, long long need) {
    const KSzHash* before = *hash;
    if (!HashReserve(hash, need)) {
        return -1;  // the allocator recorded why
    }
    return *hash == before ? slot : HashChooseSlot(*hash, key);
}

int ReplaceValue(KSzHash** hash, const char* key, int slot, std::string_view value) {
    char* stored = HashSlots(*hash)[slot].value;
    if (value.size() <= std::strlen(stored)) {
        std::memmove(stored, value.data(), value.size() + 1);  // in place, no new space
        return slot;
    }
    slot = ReserveAndRechoose(hash, key, slot, static_cast<long long>(value.size()) + 1);
    if (slot >= 0) {
        HashSlots(*hash)[slot].value = HashStoreText(*hash, value);
    }
    return slot;
}

int AddKey(KSzHash** hash, std::string_view key, int slot, std::string_view value) {
    const long long need = static_cast<long long>(key.size()) + 1 + value.size() + 1;
    slot = ReserveAndRechoose(hash, key.data(), slot, need);
    if (slot >= 0) {
        KSzHashSlot& entry = HashSlots(*hash)[slot];
        entry.key = HashStoreText(*hash, key);
        entry.value = HashStoreText(*hash, value);
        ++(*hash)->count;
    }
    return slot;
}

// A text taken from this very hash would dangle once the block is rebuilt.
bool CopyIfInside(const KSzHash* hash, const char** text, kavo::UniqueMalloc<char>* copy) {
    if (!HashOwnsText(hash, *text)) {
        return true;
    }
    copy->reset(strdup(*text));
    *text = copy->get();
    return *copy != nullptr;
}

}  // namespace

int KLIBCSzHashSetValue(KSzHash** hash, const char* key, const char* value) {
    if (hash == nullptr || *hash == nullptr || key == nullptr || value == nullptr) {
        return -1;
    }
    kavo::UniqueMalloc<char> keyCopy;
    kavo::UniqueMalloc<char> valueCopy;
    if (!CopyIfInside(*hash, &key, &keyCopy) || !CopyIfInside(*hash, &value, &valueCopy)) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    const int slot = HashChooseSlot(*hash, key);
    if (slot < 0) {
        return -1;
    }
    // HashReserve stores a moved block in *hash itself, so the caller's pointer
    // is current on every path.
    if (SlotIsUsed(HashSlots(*hash)[slot])) {
        return ReplaceValue(hash, key, slot, value);
    }
    return AddKey(hash, key, slot, value);
}
