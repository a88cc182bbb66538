#include "conf/conf_internal.h"

#include "kavo_log.h"
#include "klibc_file.h"

namespace kavo::detail {

int CachedYesNo(const char* yesFile, const char* noFile, const char* settingsPath, const char* key,
                const char* module, int line) {
    // A marker counts only as this user made it: anyone may plant a name in /tmp.
    if (KLIBCFileExistFixedTmp(yesFile) == 1) {
        return 1;
    }
    if (KLIBCFileExistFixedTmp(noFile) == 1) {
        return 0;
    }
    const int answer = KLIBCFileCheckKeyValue(settingsPath, key, "yes", 0) == 1 ? 1 : 0;
    const char* marker = answer == 1 ? yesFile : noFile;
    if (KLIBCFileTouch(marker) != 0) {
        KavoLogLine(LOG_ERR, module, line, "Failed to touch '%s'", marker);
    }
    return answer;
}

}  // namespace kavo::detail
