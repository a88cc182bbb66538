/*
 * Checks for the incompatible-upgrade marker file from inside a root section.
 */
#include "ccc_internal.h"
#include "ccc_root_section.h"
#include "kavo_ccc.h"
#include "klibc_file.h"

int CCCIsIncompatibleUpgrading() {
    return kavo::ccc::InRootSection(
        [] { return KLIBCFileExist(kavo::ccc::kIncompatibleUpgradingPath); });
}
