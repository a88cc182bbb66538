// String hash against std::map: sets, lookups, removals and key enumeration
// decoded from the input; every result and the whole content afterwards must
// agree with the model.
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "klibc_hash.h"
#include "klibc_list.h"

namespace {

using kavo::fuzz::Input;
using kavo::fuzz::Quote;

// Short colliding keys: four-byte words in different orders share a home
// slot, and the empty key lives in slot 0.
const char* const kWords[] = {
    "",     "abcd", "efgh", "a", "b", "ab", "ba", "\x01\x02\x03\x04", "\x04\x03\x02\x01",
    "\xff", "key",  "KEY"};
constexpr int kWordCount = sizeof kWords / sizeof kWords[0];

// Joins up to three words from the table unless the first pick asks for free text. Different draws
// can meet in one key, "ab" as a word or as "a" and "b", so overwriting and removing existing keys
// stay common.
std::string DrawKey(Input& in) {
    if (in.Pick(8) == 0) {
        return in.Text(40);  // anything at all
    }
    std::string key;
    for (int i = in.Pick(4); i > 0; --i) {
        key += kWords[in.Pick(kWordCount)];
    }
    return key;
}

std::string DrawValue(Input& in) {
    switch (in.Pick(4)) {
        case 0:
            return "";
        case 1:
            // Up to 199 * 3 = 597 characters.
            return std::string(static_cast<size_t>(in.Pick(200)) * 3, 'v');  // grows the area
        default:
            return in.Text(24);
    }
}

// Equal counts and a correct value for every key of the model together show that nothing was lost,
// changed or left over in the count.
void Verify(const KSzHash* hash, const std::map<std::string, std::string>& model, int step) {
    const std::string where = "step " + std::to_string(step);
    FUZZ_CHECK(hash->count == static_cast<int>(model.size()),
               where + ": count " + std::to_string(hash->count) + ", model " +
                   std::to_string(model.size()));
    for (const auto& [key, value] : model) {
        const char* got = KLIBCSzHashGetValue(hash, key.c_str());
        FUZZ_CHECK(got != nullptr && value == got, where + ": value of " + Quote(key) + " is " +
                                                       Quote(got ? got : "(null)") + ", model " +
                                                       Quote(value));
    }
}

void CheckEnum(const KSzHash* hash, const std::map<std::string, std::string>& model) {
    // A null list asks for the number of keys alone.
    FUZZ_CHECK(KLIBCSzHashEnumKey(hash, nullptr) == static_cast<int>(model.size()),
               "key count without a list");
    KSzList* list = KLIBCSzListAlloc(0);
    const int n = KLIBCSzHashEnumKey(hash, &list);
    FUZZ_CHECK(n == static_cast<int>(model.size()) && list->count == n, "enumerated key count");
    // Keys come in no particular order, hence the sorted containers. A multiset also keeps
    // repeats, so a key enumerated twice shows up as a difference.
    std::multiset<std::string> keys;
    for (int i = 0; i < list->count; ++i) {
        keys.insert(KLIBCSzListGet(list, i));
    }
    KLIBCSzListFree(list);
    std::multiset<std::string> expected;
    for (const auto& entry : model) {
        expected.insert(entry.first);
    }
    FUZZ_CHECK(keys == expected, "enumerated keys differ from the model");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavo::fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in({data, size});
    // Starting sizes of 0, 400 and 800, so growth is met at different points.
    KSzHash* hash = KLIBCSzHashAlloc(in.Pick(3) * 400);
    FUZZ_CHECK(hash != nullptr, "alloc");
    std::map<std::string, std::string> model;
    // Stops when the input is used up, or after 300 steps to bound the time, as each step checks
    // the whole content.
    for (int step = 0; step < 300 && !in.Empty(); ++step) {
        const std::string key = DrawKey(in);
        switch (in.Pick(5)) {
            // Two of the five picks set a value, against one that removes, so the hash tends to
            // fill up.
            case 0:
            case 1: {
                const std::string value = DrawValue(in);
                // Setting may replace the hash, hence the address. The slot is checked in a
                // separate statement, against the bucket count of the hash as it is after the
                // call.
                const int slot = KLIBCSzHashSetValue(&hash, key.c_str(), value.c_str());
                FUZZ_CHECK(slot >= 0 && slot < hash->bucketCount,
                           "set " + Quote(key) + " gave slot " + std::to_string(slot));
                model[key] = value;
                break;
            }
            // Only presence is compared, since Verify compares the values. Verify asks for keys
            // the model has, so this is where absent keys are looked up.
            case 2: {
                const char* got = KLIBCSzHashGetValue(hash, key.c_str());
                const auto it = model.find(key);
                FUZZ_CHECK((got != nullptr) == (it != model.end()), "presence of " + Quote(key));
                break;
            }
            case 3: {
                // Removing returns the old value, or null for an absent key. The text is compared
                // at once, before another call on the hash can disturb it.
                const char* removed = KLIBCSzHashRemoveKey(hash, key.c_str());
                const auto it = model.find(key);
                FUZZ_CHECK(it == model.end() ? removed == nullptr
                                             : removed != nullptr && it->second == removed,
                           "remove " + Quote(key));
                // Erased only after the comparison above, which still needs the stored value.
                if (it != model.end()) {
                    model.erase(it);
                }
                break;
            }
            default:
                CheckEnum(hash, model);
                break;
        }
        // Runs after lookups and enumerations too, which must leave the content as it was.
        Verify(hash, model, step);
    }
    KLIBCSzHashFree(hash);
    return 0;
}
