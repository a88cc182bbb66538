#include <cstdio>
#include <cstring>

#include "ha_internal.h"
#include "util/bounded.h"
#include "util/unique.h"

namespace {

constexpr const char* kSavedHostnameFiles[] = {"/tmp/.ha.hostname.original",
                                               "/var/lib/ha/ha.hostname.original"};

kavo::UniqueFile OpenSavedHostname() {
    for (const char* path : kSavedHostnameFiles) {
        if (kavo::UniqueFile file{std::fopen(path, "r")}) {
            return file;
        }
    }
    return nullptr;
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
