/*
 * Reads the node's role number in three steps, each needed for the next: cluster membership, a
 * gluster_id, then the role itself. A failed or empty lookup ends it with that lookup's own
 * result.
 */
#include <array>

#include "kavo_volume.h"
#include "klibc_file.h"
#include "volume/volume_internal.h"

namespace {

constexpr int kMinRole = 1;
constexpr int kMaxRole = 15;

}  // namespace

int KavoGlusterfsRoleGet() {
    if (KLIBCFileCheckKeyValue(kavo::detail::kCurrentSettingsPath, "join_ovx_cms", "yes", 0) != 1) {
        return 0;  // not part of the cluster management
    }
    std::array<char, 64> glusterId{};
    int found = KavoGlusterfsConfGet("gluster_id", glusterId.data(), glusterId.size());
    if (found < 1) {
        return found;
    }
    std::array<char, 8> roleText{};
    found = KavoGlusterfsConfGet("role", roleText.data(), roleText.size());
    if (found < 1) {
        return found;
    }
    // Text without a number reads as 0, which like 16 is out of range and yields 0.
    const int role = kavo::detail::LeadingInt(roleText.data());
    return role >= kMinRole && role <= kMaxRole ? role : 0;
}
