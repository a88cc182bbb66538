/*
 * Looks for runccc set to yes in the info file, inside a root section.
 */
#include "ccc_root_section.h"
#include "kavo_ccc.h"
#include "klibc_file.h"

int CCCIsRunning() {
    return kavo::ccc::InRootSection(
        [] { return KLIBCFileCheckKeyValue(kCccInfoPath, "runccc", "yes", 0); });
}
