#include "klibc_proc.h"
#include "proc/proc_internal.h"

namespace {

// Files of group 1 are run with the owner's rights but keep the real ids.
constexpr gid_t kEffectiveOnlyGroup = 1;

}  // namespace

int KLIBCCredResetByExecutable(const char* path, int followLinks) {
    const auto owner = kavo::detail::LookUpExecutableOwner(path, followLinks != 0);
    return owner && kavo::detail::ApplyPasswdEntry(owner->entry,
                                                   owner->fileGroup == kEffectiveOnlyGroup)
               ? 1
               : 0;
}
