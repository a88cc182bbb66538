// KSzList: an indexed list of strings kept in one heap block. The header sits at
// the start, the slot array grows upward after it and the item texts grow
// downward from the end. Operations that may grow the list take the address of
// the caller's list pointer and store the moved block there.
#pragma once

// Order types: how a list keeps its items.
inline constexpr int KLIBC_SZLIST_UNORDERED = 0x0;
inline constexpr int KLIBC_SZLIST_ORDER_BYTE = 0x1;   // byte order
inline constexpr int KLIBC_SZLIST_ORDER_CASE = 0x10;  // Unicode case-insensitive order

// KLIBCSzListOr: build a new list instead of adding to A.
inline constexpr int KLIBC_SZLIST_OR_NEW_LIST = 0x1000;

// The block's header; `count` slots of `const char*` follow it directly.
struct KSzList {
    int alloc;          // size of the whole block in bytes, at least 512
    int count;          // slots in use, placeholders included
    int free;           // bytes between the slot array's end and the low mark
    int orderType;      // one of the order types above
    char* low;          // lowest byte used by item texts
    char* placeholder;  // the block's last byte, below which texts are stored: the
                        // shared empty text of unfilled slots
};

// New empty list of size bytes (below 512 means 512); null on allocation failure.
KSzList* KLIBCSzListAlloc(int size);
void KLIBCSzListFree(KSzList* list);

// Item text, valid until the list is next modified; null for a bad index.
const char* KLIBCSzListGet(const KSzList* list, int index);
// Stores a copy of text at index (ordered lists choose the position themselves);
// an index past the end fills the gap with placeholders. Index used, or -1.
int KLIBCSzListInsert(KSzList** list, int index, const char* text);
// Appends a copy of text; index of the new item, or -1.
int KLIBCSzListPush(KSzList** list, const char* text);
// Removes item index; its text stays readable until the list is next modified.
const char* KLIBCSzListRemove(KSzList* list, int index);
// Empties the list and reclaims its string area.
void KLIBCSzListRemoveAll(KSzList* list);

// Index of the first byte-equal item, -1 when absent or on bad arguments.
int KLIBCSzListFind(const KSzList* list, const char* text);
// Index of the first item equal ignoring case, -1 when absent or on bad arguments.
int KLIBCSzListCaseFind(const KSzList* list, const char* text);

// Block of twice the size with the same items; frees the old block. Null on
// failure, the old list then unchanged.
KSzList* KLIBCSzListExpand(KSzList* list);
// Joins the items with separator into buffer; length of the joined text, or -1.
int KLIBCSzListDump2Str(const KSzList* list, const char* separator, char* buffer, int size);
// Sorts an unordered list by the requested order type and records that type.
void KLIBCSzListSort(KSzList* list, int orderType);
// Drops placeholder slots, keeping the order of the others.
void KLIBCSzListCompact(KSzList* list);
// Union of A and B: in A itself (flags 0) or in a new list (KLIBC_SZLIST_OR_NEW_LIST)
// that the caller frees. Null on failure.
KSzList* KLIBCSzListOr(KSzList** listA, const KSzList* listB, int flags);
