/*
 * Reads the build and smallfix numbers from the version file. Both outputs are written only after
 * the build number has been read, so a failing call leaves them untouched.
 */
#include "ccc_internal.h"
#include "kavo_ccc.h"
#include "kavo_log.h"
#include "klibc_file.h"

int CCCVersionGet(int* build, int* smallfix) {
    if (build == nullptr || smallfix == nullptr) {
        KAVO_LOG("error parameter");
        return -1;
    }
    char buildText[64] = {};
    if (KLIBCFileGetKeyValue(kavo::ccc::kVersionPath, "buildnumber", buildText, sizeof buildText,
                             0) < 0) {
        KAVO_LOG_SLOT("Get buildnumber fail");
        return -1;
    }
    char smallfixText[16] = {};
    if (KLIBCFileGetKeyValue(kavo::ccc::kVersionPath, "smallfixnumber", smallfixText,
                             sizeof smallfixText, 0) < 0) {
        KAVO_LOG_SLOT("Get smallfixnumber fail");
        // A missing smallfix is not fatal; the text is cut to nothing in case the failed read left
        // something in it.
        smallfixText[0] = '\0';
    }
    *build = kavo::ccc::DecimalValue(buildText);
    *smallfix = kavo::ccc::DecimalValue(smallfixText);
    return 0;
}
