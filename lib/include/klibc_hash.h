// KSzHash: a string-to-string hash in one heap block: the header, an
// open-addressing slot table and a string area holding copies of keys and
// values. Storing may move the block; KLIBCSzHashSetValue takes the address of
// the caller's hash pointer and stores the moved block there.
#pragma once

struct KSzList;

// One slot of the table: empty (both null), removed (key null, value not) or used.
struct KSzHashSlot {
    char* key;
    char* value;
};

// The block's header; `bucketCount` slots follow it, then `dataSize` bytes of strings.
struct KSzHash {
    int dataSize;     // size of the string area, at least 512
    int free;         // bytes of the string area not yet used
    int bucketCount;  // slots in the table
    int count;        // keys stored
    char* next;       // first free byte of the string area
};

// New empty hash with 31 slots and a string area of size bytes (below 512
// means 512); null on allocation failure.
KSzHash* KLIBCSzHashAlloc(int size);
void KLIBCSzHashFree(KSzHash* hash);

// Value of key, valid until the hash is next modified; null when absent.
const char* KLIBCSzHashGetValue(const KSzHash* hash, const char* key);
// Stores a copy of key and value; slot index used, or -1.
int KLIBCSzHashSetValue(KSzHash** hash, const char* key, const char* value);
// Removes key; its value text stays readable until the hash is next modified.
const char* KLIBCSzHashRemoveKey(KSzHash* hash, const char* key);
// Number of keys; with a list, each key is appended to it in slot order. -1 on failure.
int KLIBCSzHashEnumKey(const KSzHash* hash, KSzList** list);
