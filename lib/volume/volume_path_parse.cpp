/*
 * Splits a volume path into its type, fixed by the prefix, and the number that follows. The result
 * is 1 for a supported path, 0 for any other and -1 for a null argument; *pOut is written only
 * with 1. "/volume12/data" gives number 12.
 */
#include <array>
#include <string_view>

#include "kavo_log.h"
#include "kavo_volume.h"
#include "klibc_error.h"
#include "volume/volume_internal.h"

namespace {

struct PathPrefix {
    std::string_view text;
    uint32_t type;
};

// Tested in this order: each longer prefix comes before "/volume", which
// begins all of them.
constexpr std::array<PathPrefix, 5> kPrefixes = {{
    {"/volumeX", VOL_PATH_TYPE_X},
    {"/volumeUSB", VOL_PATH_TYPE_USB},
    {"/volumeSATA", VOL_PATH_TYPE_SATA},
    {"/volumeGluster", VOL_PATH_TYPE_GLUSTER},
    {"/volume", VOL_PATH_TYPE_VOLUME},
}};

// The result points into the constant table, so it stays valid after the call.
const PathPrefix* FindPrefix(std::string_view path) {
    for (const PathPrefix& prefix : kPrefixes) {
        if (path.starts_with(prefix.text)) {
            return &prefix;
        }
    }
    return nullptr;
}

// "/volume" and "/volumeX" paths name their volume by digits alone.
bool HasOnlyDigitsInFirstComponent(std::string_view rest) {
    // Without a slash, substr() takes the whole rest. An empty component passes too, so "/volume"
    // alone is accepted with number 0.
    const std::string_view component = rest.substr(0, rest.find('/'));
    return component.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

int VolumePathParse(const char* szPath, VOL_PATH_NUM* pOut) {
    if (szPath == nullptr || pOut == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const std::string_view path(szPath);
    const PathPrefix* prefix = FindPrefix(path);
    const std::string_view rest = prefix != nullptr ? path.substr(prefix->text.size()) : "";
    // The digit rule turns away "/volume1.snap_2". The other types skip it, since
    // "/volumeSATA/satashare" has no number and reads as 0.
    const bool digitsRequired = prefix != nullptr && (prefix->type == VOL_PATH_TYPE_X ||
                                                      prefix->type == VOL_PATH_TYPE_VOLUME);
    if (prefix == nullptr || (digitsRequired && !HasOnlyDigitsInFirstComponent(rest))) {
        KAVO_LOG_AT(LOG_DEBUG, "NOT supported volume path: %s", szPath);
        return 0;
    }
    pOut->number = kavo::detail::LeadingInt(rest);
    pOut->type = static_cast<int>(prefix->type);
    return 1;
}
