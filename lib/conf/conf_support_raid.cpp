/*
 * Answers the "supportraid" default as 1 or 0, evaluated once per process.
 */
#include "conf/conf_internal.h"
#include "klibc_conf.h"

namespace {

kavo::detail::RememberedAnswer supportRaid;

}  // namespace

int KLIBCConfSupportRaid() {
    return supportRaid.Get([] { return KLIBCConfDefaultKeyIsYes("supportraid"); });
}
