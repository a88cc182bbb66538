/*
 * Answers the "minidock" default as 1 or 0, evaluated once per process.
 */
#include "conf/conf_internal.h"
#include "klibc_conf.h"

namespace {

kavo::detail::RememberedAnswer miniDock;

}  // namespace

int KLIBCConfIsMiniDock() {
    return miniDock.Get([] { return KLIBCConfDefaultKeyIsYes("minidock"); });
}
