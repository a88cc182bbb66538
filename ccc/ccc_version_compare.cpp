/*
 * Compares the version numbers with the compatibility record, build first and smallfix only on a
 * tie: build 100 fix 9 against record 101 fix 0 is incompatible.
 */
#include "kavo_ccc.h"

int CCCVersionCompare() {
    int build = 0;
    int smallfix = 0;
    int vernum = 0;
    int critnum = 0;
    if (CCCVersionGet(&build, &smallfix) != 0 ||
        CCCCompatibilityRecordGet(&vernum, &critnum) != 0) {
        return CCC_VERSION_UNREADABLE;
    }
    if (build != vernum) {
        return build < vernum ? CCC_VERSION_INCOMPATIBLE : CCC_VERSION_COMPATIBLE;
    }
    return smallfix < critnum ? CCC_VERSION_INCOMPATIBLE : CCC_VERSION_COMPATIBLE;
}
