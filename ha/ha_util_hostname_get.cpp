#include <cstdio>
#include <cstring>

#include "ha_internal.h"
#include "klibc_file.h"
#include "util/bounded.h"
#include "util/unique.h"

namespace {

constexpr const char* kSavedHostnameInTmp = "/tmp/.ha.hostname.original";
constexpr const char* kSavedHostname = "/var/lib/ha/ha.hostname.original";

// The copy in /tmp is read only when this user wrote it: a FIFO planted there
// would block the read, another user's file would name another host.
kavo::UniqueFile OpenSavedHostname() {
    if (kavo::UniqueFile file{KLIBCFileFopenFixedTmp(kSavedHostnameInTmp, "r")}) {
        return file;
    }
    return kavo::UniqueFile(std::fopen(kSavedHostname, "re"));
}

}  // namespace

int HAHostnameGet(char* buffer) {
    if (buffer == nullptr) {
        HA_LOG(LOG_ERR, "Bad parameter.");
        return -1;
    }
    // The saved name is the one the pair was configured with; the line end
    // is kept as the file has it.
    if (const kavo::UniqueFile file = OpenSavedHostname()) {
        char line[HA_HOSTNAME_SIZE] = {};
        if (std::fgets(line, sizeof line, file.get()) != nullptr && line[0] != '\0') {
            kavo::CopyBounded({buffer, HA_HOSTNAME_SIZE}, line);
            return 1;
        }
    }
    const int result = HANetGetHostname(buffer);
    if (result != 1) {
        const char* slotFile = KLIBCErrFileGet();
        HA_LOG(LOG_ERR, "Failed to get hostname.[0x%04X %s:%d]", KLIBCErrGet(),
               slotFile != nullptr ? slotFile : "(null)", KLIBCErrLineGet());
    }
    return result;
}
