#include <algorithm>
#include <climits>
#include <new>
#include <string>
#include <vector>

#include "klibc_error.h"
#include "klibc_list.h"
#include "list/list_internal.h"
#include "util/sz_list.h"

namespace {

using namespace kavo::detail;

// B's items without placeholders, copied so that adding to A can never leave
// them dangling (B may be A itself).
std::vector<std::string> ItemsOf(const KSzList* list) {
    std::vector<std::string> items;
    items.reserve(static_cast<size_t>(list->count));
    const char* const* slots = ListSlots(list);
    for (int i = 0; i < list->count; ++i) {
        if (!ListIsPlaceholder(list, slots[i])) {
            items.emplace_back(slots[i]);
        }
    }
    return items;
}

bool PushAll(KSzList** list, const std::vector<std::string>& items) {
    return std::all_of(items.begin(), items.end(), [list](const std::string& item) {
        return KLIBCSzListPush(list, item.c_str()) >= 0;
    });
}

long long UsedBytes(const KSzList* list) {
    return static_cast<long long>(list->alloc) - list->free;
}

bool IsOrdered(const KSzList* list) {
    return list->orderType != KLIBC_SZLIST_UNORDERED;
}

// Items of `candidates` that `haystack` holds (want true) or lacks (want false),
// searched as `kind` compares. False when a case-insensitive comparison failed.
bool Select(const std::vector<std::string>& candidates, const KSzList* haystack, TextCompare kind,
            bool want, std::vector<std::string>* selected) {
    for (const std::string& item : candidates) {
        const ListSearch found = ListLookup(haystack, item.c_str(), kind);
        if (found.failed && !found.found) {
            return false;
        }
        if (found.found == want) {
            selected->push_back(item);
        }
    }
    return true;
}

// Adds every item of `items` that `list` does not hold yet, testing against the
// list as it grows so repeated items are added once.
bool AddMissing(KSzList** list, const std::vector<std::string>& items, TextCompare kind) {
    for (const std::string& item : items) {
        const ListSearch found = ListLookup(*list, item.c_str(), kind);
        if (found.failed && !found.found) {
            return false;
        }
        if (!found.found && KLIBCSzListPush(list, item.c_str()) < 0) {
            return false;
        }
    }
    return true;
}

// A unordered, B ordered, in A: B's items follow A's, then A's own items that B
// holds are dropped from the A part.
bool OrUnorderedWithOrderedInPlace(KSzList** a, const KSzList* b) {
    const int ownCount = (*a)->count;
    if (!PushAll(a, ItemsOf(b))) {
        return false;
    }
    const TextCompare kind = ListCompareKind(b->orderType);
    for (int i = ownCount - 1; i >= 0; --i) {
        const ListSearch found = ListLookup(b, ListSlots(*a)[i], kind);
        if (found.failed && !found.found) {
            return false;
        }
        if (found.found) {
            KLIBCSzListRemove(*a, i);
        }
    }
    return true;
}

KSzList* OrInPlace(KSzList** listA, const KSzList* b) {
    KLIBCSzListCompact(*listA);
    const std::vector<std::string> itemsB = ItemsOf(b);
    const KSzList* a = *listA;
    bool ok = false;
    if (!IsOrdered(a) && !IsOrdered(b)) {
        ok = AddMissing(listA, itemsB, TextCompare::kBytes);
    } else if (!IsOrdered(a)) {
        ok = OrUnorderedWithOrderedInPlace(listA, b);
    } else if (!IsOrdered(b)) {
        // Pushing into an ordered list inserts at the item's sorted place.
        ok = AddMissing(listA, itemsB, ListCompareKind(a->orderType));
    } else {
        std::vector<std::string> missing;
        ok = Select(itemsB, a, ListCompareKind(a->orderType), false, &missing) &&
             PushAll(listA, missing);
    }
    return ok ? *listA : nullptr;
}

KSzList* OrIntoNewList(const KSzList* a, const KSzList* b) {
    const long long size = UsedBytes(a) + UsedBytes(b);
    if (size > INT_MAX) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    const std::vector<std::string> itemsA = ItemsOf(a);
    const std::vector<std::string> itemsB = ItemsOf(b);
    std::vector<std::string> extra;
    // Pushing may move the new list; the owner follows it and frees it on failure.
    kavo::UniqueSzList list(std::max(static_cast<int>(size), kListMinAlloc));
    if (!list) {
        return nullptr;
    }
    KSzList** raw = list.address();
    bool ok = false;
    if (!IsOrdered(a) && !IsOrdered(b)) {
        // Only A's items count as already present.
        ok = Select(itemsB, a, TextCompare::kBytes, false, &extra) && PushAll(raw, itemsA) &&
             PushAll(raw, extra);
    } else if (!IsOrdered(a)) {
        ok = Select(itemsA, b, ListCompareKind(b->orderType), false, &extra) &&
             PushAll(raw, itemsB) && PushAll(raw, extra);
    } else if (!IsOrdered(b)) {
        ok = PushAll(raw, itemsA) && AddMissing(raw, itemsB, ListCompareKind(a->orderType));
    } else {
        ok =
            Select(itemsB, a, ListCompareKind(a->orderType), false, &extra) && PushAll(raw, itemsA);
        (*raw)->orderType = a->orderType;  // A's items are already in that order
        ok = ok && PushAll(raw, extra);
    }
    return ok ? list.release() : nullptr;
}

}  // namespace

KSzList* KLIBCSzListOr(KSzList** listA, const KSzList* listB, int flags) {
    if (listA == nullptr || *listA == nullptr || listB == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return nullptr;
    }
    const KSzList* a = *listA;
    if (IsOrdered(a) && IsOrdered(listB) && a->orderType != listB->orderType) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return nullptr;
    }
    try {
        return flags == KLIBC_SZLIST_OR_NEW_LIST ? OrIntoNewList(a, listB)
                                                 : OrInPlace(listA, listB);
    } catch (const std::bad_alloc&) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);  // copying B's items failed
        return nullptr;
    }
}
