/*
 * Compares a key's value with an expected one, ignoring letter case. Only an absent value yields
 * absentResult; bad parameters and failed reads yield 0.
 */
#include <strings.h>

#include "kavo_log.h"
#include "klibc_error.h"
#include "klibc_file.h"

namespace {

// Longer values count as a failure to read.
constexpr int kValueSize = 512;

}  // namespace

int KLIBCFileCheckKeyValue(const char* path, const char* key, const char* expected,
                           int absentResult) {
    if (path == nullptr || key == nullptr || expected == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return 0;
    }
    char value[kValueSize] = {};
    const int found = KLIBCFileGetKeyValue(path, key, value, sizeof value, 0);
    if (found < 0) {
        KavoLogLineWithSlot(LOG_DEBUG, KAVO_MODULE, __LINE__, "KLIBCFileGetKeyValue(%s) failed ",
                            key);
        return 0;
    }
    // "key=" with nothing after it also lands here, but "key= " has an empty value of length 1 and
    // is compared.
    if (found == 0) {
        return absentResult;
    }
    return strcasecmp(value, expected) == 0 ? 1 : 0;
}
