/*
 * Answers "support_dual_head" through two caches: the process's remembered value first, then the
 * marker files in /tmp.
 */
#include "conf/conf_internal.h"
#include "klibc_conf.h"

namespace {

kavo::detail::RememberedAnswer dualHead;

}  // namespace

int KLIBCConfSupportDualHead() {
    return dualHead.Get([] {
        return KAVO_CACHED_YES_NO("/tmp/.dualhead", "/tmp/.not.dualhead", KLIBC_CONF_DEFAULTS_PATH,
                                  "support_dual_head");
    });
}
