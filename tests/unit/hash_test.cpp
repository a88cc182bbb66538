/*
 * Checks the C string hash by storing, reading, removing and enumerating through its functions,
 * then looking straight at its header fields and slots. The Hash wrapper hands over the address of
 * its pointer when storing, since a store may move the block, and HomeSlot works out the expected
 * slot independently. Fixed cases pin down slot numbers, byte counts and growth sizes, and a final
 * random run is compared with std::unordered_map. Texts and slots are read through the current
 * pointer, because one taken before a store may belong to a replaced block.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "klibc_error.h"
#include "klibc_hash.h"
#include "klibc_list.h"

namespace {

// Owns a hash through a plain pointer that storing may replace.
class Hash {
  public:
    explicit Hash(int size = 0) : hash_(KLIBCSzHashAlloc(size)) {}
    ~Hash() { KLIBCSzHashFree(hash_); }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;

    // Returns a reference, so that &hash.ptr() is the KSzHash** the storing function needs to put
    // a moved block back into this owner.
    KSzHash*& ptr() { return hash_; }
    KSzHash* operator->() { return hash_; }
    // Returns the slot index of the stored key, or a negative number on failure. The index holds
    // only until the slot table is rebuilt.
    int Set(const std::string& key, const std::string& value) {
        return KLIBCSzHashSetValue(&hash_, key.c_str(), value.c_str());
    }
    const char* Get(const std::string& key) { return KLIBCSzHashGetValue(hash_, key.c_str()); }
    // The slot table starts right behind the header, so hash_ + 1 is slot 0. There is no range
    // check; index bucketCount gives the address just past the table, where the string area
    // begins.
    const KSzHashSlot& Slot(int i) const {
        return reinterpret_cast<const KSzHashSlot*>(hash_ + 1)[i];
    }

  private:
    KSzHash* hash_;
};

// The defined home slot: little-endian 32-bit words added up, modulo the bucket count.
int HomeSlot(const std::string& key, int buckets) {
    // Unsigned, so the sum wraps modulo 2^32. The three words of "majorversion" add up to
    // 0x1503F4152, which wraps to 0x503F4152 and gives slot 24 of 31.
    uint32_t sum = 0;
    for (size_t i = 0; i < key.size(); i += 4) {
        uint32_t word = 0;
        // A last piece shorter than four bytes fills only the low bytes and the rest stay zero:
        // "abcde" is 0x64636261 + 0x65, slot 21 of 31. The length limit keeps the copy inside the
        // key.
        std::memcpy(&word, key.data() + i, std::min<size_t>(4, key.size() - i));
        sum += word;  // this machine is little-endian
    }
    return static_cast<int>(sum % static_cast<uint32_t>(buckets));
}

TEST(SzHash, AllocStartsEmptyWith31Slots) {
    // The requested size counts string bytes only, not the header or slots. The three requests
    // below 512 are raised to it, and 4096 is taken as given.
    const struct {
        int requested;
        int dataSize;
    } cases[] = {{0, 512}, {-1, 512}, {100, 512}, {4096, 4096}};
    for (const auto& c : cases) {
        Hash hash(c.requested);
        ASSERT_NE(hash.ptr(), nullptr);
        EXPECT_EQ(hash->dataSize, c.dataSize);
        EXPECT_EQ(hash->free, c.dataSize);
        EXPECT_EQ(hash->bucketCount, 31);
        EXPECT_EQ(hash->count, 0);
        EXPECT_EQ(hash->next, reinterpret_cast<const char*>(&hash.Slot(31)));
        // Null key and null value together mark a slot never used. A removed entry differs by
        // keeping its value pointer.
        for (int i = 0; i < 31; ++i) {
            EXPECT_EQ(hash.Slot(i).key, nullptr);
            EXPECT_EQ(hash.Slot(i).value, nullptr);
        }
    }
}

TEST(SzHash, KeysLandInTheirHomeSlot) {
    Hash hash;
    // These six keys have different home slots (0, 1, 13, 21, 24 and 3). A new key that shared one
    // with an earlier key would be stored further along and fail the comparison.
    for (const std::string key :
         {"", "\x01", "abcd", "abcde", "majorversion", "\xff\xff\xff\xff"}) {
        EXPECT_EQ(hash.Set(key, "v"), HomeSlot(key, 31)) << key;
        EXPECT_STREQ(hash.Get(key), "v");
    }
    EXPECT_EQ(HomeSlot("", 31), 0);
    EXPECT_EQ(HomeSlot("abcd", 31), static_cast<int>(0x64636261u % 31));
    EXPECT_EQ(hash->count, 6);
    // An entry costs the key and the value, each with its terminator. "v" takes 2 bytes and "abcd"
    // 5, and the six entries together use 44 of the 512.
    EXPECT_EQ(hash->free, 512 - (1 + 2) - (2 + 2) - (5 + 2) - (6 + 2) - (13 + 2) - (5 + 2));
}

TEST(SzHash, ReplacingAValueReusesItsTextWhenNotLonger) {
    Hash hash;
    const int slot = hash.Set("key", "value");
    const int free = hash->free;
    const char* stored = hash.Get("key");

    EXPECT_EQ(hash.Set("key", "short"), slot);
    EXPECT_EQ(hash.Get("key"), stored);
    EXPECT_EQ(hash->free, free);
    // A shorter text is written over the old one, and the bytes it no longer needs are not
    // returned to free.
    EXPECT_EQ(hash.Set("key", "v"), slot);
    EXPECT_STREQ(hash.Get("key"), "v");
    EXPECT_EQ(hash->free, free);

    EXPECT_EQ(hash.Set("key", "much longer"), slot);
    EXPECT_STREQ(hash.Get("key"), "much longer");
    // Eleven characters and a terminator are taken from the string area. The key is already there
    // and costs nothing again.
    EXPECT_EQ(hash->free, free - 12);
    EXPECT_STREQ(stored, "v") << "the old text stays in the string area";
    EXPECT_EQ(hash->count, 1);
}

TEST(SzHash, SlotTableGrowsWhenFewerThanAQuarterIsFree) {
    Hash hash;
    // 24 entries leave 7 of 31 slots free, less than a quarter (7.75). The test is made before
    // storing, so the 24th key still saw 8 free slots and the 25th is the first to trigger growth.
    for (int i = 0; i < 24; ++i) {
        ASSERT_GE(hash.Set("k" + std::to_string(i), "v"), 0);
    }
    EXPECT_EQ(hash->bucketCount, 31);
    const KSzHash* before = hash.ptr();
    hash.Set("k24", "v");
    EXPECT_NE(hash.ptr(), before);
    EXPECT_EQ(hash->bucketCount, 119);
    EXPECT_EQ(hash->dataSize, 512) << "the string area had room";
    EXPECT_EQ(hash->count, 25);
    for (int i = 0; i < 25; ++i) {
        EXPECT_STREQ(hash.Get("k" + std::to_string(i)), "v") << i;
    }
    // 31 -> 119 -> 471: the next growth comes past three quarters of 119.
    for (int i = 25; i < 90; ++i) {
        hash.Set("k" + std::to_string(i), "v");
    }
    // The string area had to grow on the way here: k0 to k86 fill exactly 10 * 5 + 77 * 6 = 512
    // bytes. That growth leaves the slot count alone. With 90 keys, 29 slots are free, below
    // 29.75, so k90 enlarges the table.
    EXPECT_EQ(hash->bucketCount, 119);
    hash.Set("k90", "v");
    EXPECT_EQ(hash->bucketCount, 471);
}

TEST(SzHash, StringAreaGrowsByTheEstimateForTheFreeSlots) {
    const std::string big(600, 'v');
    Hash empty;
    empty.Set("k", big);  // empty hash: each free slot is estimated at this need
    // Key "k" and its terminator, then 600 value bytes and theirs: 603. The new size is 512 + 603
    // + 603 * 31 = 19808.
    const int need = 1 + 1 + 600 + 1;
    EXPECT_EQ(empty->dataSize, 512 + need + need * 31);
    EXPECT_EQ(empty->bucketCount, 31);

    Hash filled;
    for (int i = 0; i < 10; ++i) {
        filled.Set("key" + std::to_string(i), std::string(40, 'x'));
    }
    // Ten entries of 5 + 41 bytes use 460, leaving 52, far too little for 603.
    const int freeBefore = filled->free;
    ASSERT_LT(freeBefore, need);
    filled.Set("k", big);
    // Estimate: the average bytes per key (512 / 10, truncated) for each of the 21 free slots.
    EXPECT_EQ(filled->dataSize, 512 + need + (512 / 10) * 21);
    // The size is 512 + 603 + 51 * 21 = 2186, of which 460 + 603 are in use, so 1123 remain free.
    EXPECT_EQ(filled->free, filled->dataSize - 10 * (5 + 41) - need);
    EXPECT_STREQ(filled.Get("key3"), std::string(40, 'x').c_str());
}

TEST(SzHash, RemovedEntriesKeepProbeChainsReachable) {
    // Permutations of the same four-byte words share a home slot.
    const std::string first = "aaaabbbbcccc", second = "bbbbccccaaaa", third = "ccccaaaabbbb";
    Hash hash;
    // Addition ignores the order of the words, so the three keys have the same sum and must probe
    // the same chain.
    const int home = HomeSlot(first, 31);
    ASSERT_EQ(HomeSlot(second, 31), home);
    ASSERT_EQ(HomeSlot(third, 31), home);
    EXPECT_EQ(hash.Set(first, "1"), home);
    EXPECT_EQ(hash.Set(second, "2"), (home + 1) % 31);

    // The returned text still lies in the hash's string area after the removal, so it can be read
    // here without being freed.
    EXPECT_STREQ(KLIBCSzHashRemoveKey(hash.ptr(), first.c_str()), "1");
    EXPECT_EQ(hash->count, 1);
    EXPECT_EQ(hash.Slot(home).key, nullptr);
    // A lookup stops at an empty slot. The leftover value pointer tells it to go on, without which
    // the second key would become unreachable.
    EXPECT_NE(hash.Slot(home).value, nullptr) << "a removed entry, not an empty slot";
    EXPECT_EQ(hash.Get(first), nullptr);
    EXPECT_STREQ(hash.Get(second), "2") << "found past the removed entry";
    EXPECT_EQ(KLIBCSzHashRemoveKey(hash.ptr(), first.c_str()), nullptr);

    // Stored again: the first null-key slot after home, never the removed home slot.
    EXPECT_EQ(hash.Set(first, "again"), (home + 2) % 31);
    EXPECT_STREQ(hash.Get(first), "again");

    // A removed slot after home is reused by the next key of that chain.
    EXPECT_STREQ(KLIBCSzHashRemoveKey(hash.ptr(), second.c_str()), "2");
    // The chain now has home removed, home + 1 removed and home + 2 holding the first key. Home is
    // passed over, so home + 1 is taken.
    EXPECT_EQ(hash.Set(third, "3"), (home + 1) % 31);
    EXPECT_STREQ(hash.Get(first), "again");
    EXPECT_STREQ(hash.Get(third), "3");
    EXPECT_EQ(hash->count, 2);
}

TEST(SzHash, EnumKeyAppendsKeysInSlotOrder) {
    Hash hash;
    // With a null list address the function only counts the keys.
    EXPECT_EQ(KLIBCSzHashEnumKey(hash.ptr(), nullptr), 0);
    // Pairs sort by slot first, giving the order enumeration must follow. Four keys do not enlarge
    // the table, so the recorded slots stay valid.
    std::set<std::pair<int, std::string>> bySlot;
    for (const std::string key : {"zeta", "alpha", "mid", "q"}) {
        bySlot.emplace(hash.Set(key, "v"), key);
    }
    KLIBCSzHashRemoveKey(hash.ptr(), "mid");
    bySlot.erase(std::find_if(bySlot.begin(), bySlot.end(),
                              [](const auto& p) { return p.second == "mid"; }));
    KSzList* list = KLIBCSzListAlloc(0);
    KLIBCSzListPush(&list, "before");
    EXPECT_EQ(KLIBCSzHashEnumKey(hash.ptr(), &list), 3);
    ASSERT_EQ(list->count, 4);
    // Index 0 still holds "before", since enumeration appends and leaves earlier items alone.
    int i = 1;
    for (const auto& [slot, key] : bySlot) {
        EXPECT_STREQ(KLIBCSzListGet(list, i++), key.c_str());
    }
    EXPECT_EQ(KLIBCSzHashEnumKey(hash.ptr(), nullptr), 3);
    KLIBCSzListFree(list);

    KSzList* none = nullptr;
    // An address that holds a null list is an error, unlike a null address, which asks for the
    // count.
    EXPECT_EQ(KLIBCSzHashEnumKey(hash.ptr(), &none), -1);
    EXPECT_EQ(KLIBCSzHashEnumKey(nullptr, nullptr), -1);
}

TEST(SzHash, NullArgumentsGiveTheStatedResults) {
    Hash hash;
    KSzHash* none = nullptr;
    // Clears the recorded error first, so that the later check for 0 shows these calls recorded
    // nothing.
    KLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(KLIBCSzHashSetValue(nullptr, "k", "v"), -1);
    EXPECT_EQ(KLIBCSzHashSetValue(&none, "k", "v"), -1);
    EXPECT_EQ(KLIBCSzHashSetValue(&hash.ptr(), nullptr, "v"), -1);
    EXPECT_EQ(KLIBCSzHashSetValue(&hash.ptr(), "k", nullptr), -1);
    EXPECT_EQ(KLIBCErrGet(), 0) << "storing records no code for bad arguments";
    EXPECT_EQ(KLIBCSzHashGetValue(nullptr, "k"), nullptr);
    EXPECT_EQ(KLIBCSzHashGetValue(hash.ptr(), nullptr), nullptr);
    EXPECT_EQ(KLIBCSzHashRemoveKey(nullptr, "k"), nullptr);
    EXPECT_EQ(KLIBCSzHashRemoveKey(hash.ptr(), nullptr), nullptr);
    EXPECT_EQ(hash->count, 0);
    KLIBCSzHashFree(nullptr);
}

TEST(SzHash, StoringTextsTakenFromTheHashSurvivesARebuild) {
    Hash hash;
    hash.Set("a", std::string(300, 'x'));
    // Points into the hash's own string area. The first entry used 303 of 512 bytes and the next
    // needs 303 with 209 left, so the block is replaced while its own text is the source.
    const char* value = hash.Get("a");
    const KSzHash* before = hash.ptr();
    EXPECT_GE(KLIBCSzHashSetValue(&hash.ptr(), "b", value), 0);
    EXPECT_NE(hash.ptr(), before);
    EXPECT_STREQ(hash.Get("b"), std::string(300, 'x').c_str());
}

// Random set/get/remove checked step by step against std::unordered_map.
TEST(SzHash, BehavesLikeAMapUnderRandomOperations) {
    // A fixed seed makes a failing step number repeatable.
    std::mt19937 rng(7);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) {
        // Short keys from a small alphabet collide often on their byte sums.
        std::string key;
        // Lengths run from 1 to 9, so the empty key does not occur here. Repeated keys in the pool
        // are harmless.
        for (int n = pick(9); n >= 0; --n) {
            key += static_cast<char>('a' + pick(3));
        }
        keys.push_back(key);
    }
    Hash hash;
    std::unordered_map<std::string, std::string> model;
    for (int step = 0; step < 6000; ++step) {
        const std::string& key = keys[pick(static_cast<int>(keys.size()))];
        switch (pick(4)) {
            // Two of four choices store, so the hash tends to fill up and rebuild while removals
            // go on.
            case 0:
            case 1: {
                const std::string value(pick(30), static_cast<char>('A' + pick(26)));
                const int slot = hash.Set(key, value);
                ASSERT_GE(slot, 0);
                // Reads the slot through the current block, which shows that the returned index is
                // right even after a rebuild.
                ASSERT_STREQ(hash.Slot(slot).key, key.c_str());
                model[key] = value;
                break;
            }
            case 2: {
                const char* removed = KLIBCSzHashRemoveKey(hash.ptr(), key.c_str());
                const auto it = model.find(key);
                if (it == model.end()) {
                    ASSERT_EQ(removed, nullptr) << step;
                } else {
                    ASSERT_STREQ(removed, it->second.c_str()) << step;
                    model.erase(it);
                }
                break;
            }
            default: {
                const char* value = hash.Get(key);
                const auto it = model.find(key);
                ASSERT_EQ(value == nullptr, it == model.end()) << step;
                if (value != nullptr) {
                    ASSERT_STREQ(value, it->second.c_str()) << step;
                }
            }
        }
        ASSERT_EQ(hash->count, static_cast<int>(model.size())) << step;
        ASSERT_GE(hash->free, 0);
        // At least one slot is without a live key after every step.
        ASSERT_LT(hash->count, hash->bucketCount);
        // Other steps look only at the key they touched. This full pass finds entries lost by a
        // rebuild or a broken chain.
        if (step % 500 == 0) {
            for (const auto& [k, v] : model) {
                ASSERT_STREQ(hash.Get(k), v.c_str()) << step << " " << k;
            }
        }
    }
    KSzList* list = KLIBCSzListAlloc(0);
    // The set below hides duplicates, so the returned count has to match as well to show that each
    // key came out once.
    ASSERT_EQ(KLIBCSzHashEnumKey(hash.ptr(), &list), static_cast<int>(model.size()));
    std::set<std::string> enumerated;
    for (int i = 0; i < list->count; ++i) {
        enumerated.insert(KLIBCSzListGet(list, i));
    }
    KLIBCSzListFree(list);
    std::set<std::string> expected;
    for (const auto& [k, v] : model) {
        expected.insert(k);
    }
    EXPECT_EQ(enumerated, expected);
}

}  // namespace
