/*
 * Tests the node's role bits against a mask, passing 0 and errors through.
 */
#include "kavo_volume.h"

int KavoGlusterfsIsRole(int roleMask) {
    const int role = KavoGlusterfsRoleGet();
    if (role <= 0) {
        return role;
    }
    return (role & roleMask) != 0 ? 1 : 0;
}
