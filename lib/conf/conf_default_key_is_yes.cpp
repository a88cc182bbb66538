#include <strings.h>

#include "klibc_conf.h"
#include "klibc_file.h"

int KLIBCConfDefaultKeyIsYes(const char* key) {
    // Room for "yes" in any letter case; anything longer is not yes.
    char value[5] = {};
    if (KLIBCFileGetKeyValue(KLIBC_CONF_DEFAULTS_PATH, key, value, sizeof value, 0) < 0) {
        return 0;
    }
    return strcasecmp(value, "yes") == 0 ? 1 : 0;
}
