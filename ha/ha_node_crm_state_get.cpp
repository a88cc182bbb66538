#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "ha_internal.h"
#include "klibc_file.h"
#include "util/unique.h"

namespace {

struct CrmWord {
    std::string_view word;
    int bit;
};

constexpr CrmWord kCrmWords[] = {
    {"UNCLEAN", HA_CRM_UNCLEAN}, {"ONLINE", HA_CRM_ONLINE}, {"OFFLINE", HA_CRM_OFFLINE},
    {"STANDBY", HA_CRM_STANDBY}, {"ONFAIL", HA_CRM_ONFAIL}, {"PENDING", HA_CRM_PENDING},
};

int CrmBits(std::string_view status) {
    int bits = 0;
    for (const CrmWord& entry : kCrmWords) {
        if (status.find(entry.word) != std::string_view::npos) {
            bits |= entry.bit;
        }
    }
    return bits;
}

// One whole line of any length, newline included; false at the end.
bool ReadLine(FILE* file, std::string& line) {
    line.clear();
    int c;
    while ((c = std::fgetc(file)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') {
            break;
        }
    }
    return !line.empty();
}

}  // namespace

int HANodeCrmStateGet(const char* node) {
    if (node == nullptr) {
        HA_LOG(LOG_ERR, "%s", std::strerror(EINVAL));
        return 0;
    }
    // Under /tmp: never a link, a FIFO or another user's file.
    const kavo::UniqueFile file(KLIBCFileFopenFixedTmp(kavo::ha::kNodeStatusFile, "r"));
    if (!file) {
        HA_LOG(LOG_ERR, "Failed to open /tmp/ha/ha_node_status: %m");
        return 0;
    }
    // A node named on several lines takes its last line.
    int bits = 0;
    std::string line;
    while (ReadLine(file.get(), line)) {
        const std::string_view text(line);
        const size_t colon = text.find(':');
        if (colon != std::string_view::npos && text.substr(0, colon) == node) {
            bits = CrmBits(text.substr(colon + 1));
        }
    }
    return bits;
}
