/*
 * Derives a service's run key from the "auto_start" and "pause" members of its merged record. A
 * missing or unknown "auto_start" is a configuration error, and runKey is written only on success.
 */
#include <strings.h>

#include <string>
#include <string_view>

#include "klibc_error.h"
#include "service/service_internal.h"

namespace {

using namespace kavo::detail;

// Run-key words are read through 6-byte buffers: a longer text is no word at
// all (cutting "pauses" would make it "pause").
constexpr size_t kWordMax = 5;

// The lengths are compared first, so strncasecmp stays within text and a mere prefix such as "ye"
// does not match "yes".
bool IsWord(std::string_view text, const char* word) {
    return text.size() <= kWordMax && text.size() == std::char_traits<char>::length(word) &&
           strncasecmp(text.data(), word, text.size()) == 0;
}

// The pause flag matters only beside "yes": "no" with paused set still gives RUNKEY_STOP.
int RunKeyOf(std::string_view autoStart, bool paused) {
    if (IsWord(autoStart, "yes")) {
        return paused ? RUNKEY_PAUSE : RUNKEY_START;
    }
    if (IsWord(autoStart, "pause")) {
        return RUNKEY_PAUSE;
    }
    if (IsWord(autoStart, "no")) {
        return RUNKEY_STOP;
    }
    return -1;
}

}  // namespace

int ServiceCfgRunkeyGet(const char* service, int* runKey) {
    if (service == nullptr || runKey == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const JsonRef record(ServiceCfgRootObjectGet(service));
    if (!record) {
        return -1;
    }
    std::string_view autoStart;
    if (ReadStringMember(record.get(), "auto_start", &autoStart) != StringMember::kString) {
        KLIBC_FAIL(KLIBC_ERR_SERVICE_CONFIG);
        return -1;
    }
    std::string_view pause;
    const StringMember pauseRead = ReadStringMember(record.get(), "pause", &pause);
    // Only kOther is an error; without a string, the service counts as not paused.
    if (pauseRead == StringMember::kOther) {
        KLIBC_FAIL(KLIBC_ERR_SERVICE_CONFIG);
        return -1;
    }
    const int key = RunKeyOf(autoStart, pauseRead == StringMember::kString && IsWord(pause, "yes"));
    if (key < 0) {
        KLIBC_FAIL(KLIBC_ERR_SERVICE_CONFIG);
        return -1;
    }
    *runKey = key;
    return 0;
}
