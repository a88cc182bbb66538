/*
 * Resets inherited signal state before anything forks, then runs the updater.
 */
#include "klibc_proc.h"
#include "updater.h"
#include "updater_start.h"

int main(int argc, char** argv) {
    UPDTResetInheritedProcessState();
    KLIBCProcForkHandlersInstall();
    return UPDTMain(argc, argv);
}
