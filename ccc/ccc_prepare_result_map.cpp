/*
 * Turns a prepare result into an update error code; being incompatible already counts as success,
 * and values not listed become the general failure.
 */
#include "kavo_ccc.h"

int CCCPrepareResultMap(int prepareResult) {
    switch (prepareResult) {
        case CCC_PREPARE_DONE:
        case CCC_PREPARE_ALREADY_INCOMPATIBLE:
            return 0;
        case 2:
            return CCC_UPDT_ERR_PREPARE_2;
        case 3:
            return CCC_UPDT_ERR_PREPARE_3;
        default:
            return CCC_UPDT_ERR_PREPARE_FAILED;
    }
}
