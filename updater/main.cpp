#include "klibc_proc.h"
#include "updater.h"

int main(int argc, char** argv) {
    KLIBCProcForkHandlersInstall();
    return UPDTMain(argc, argv);
}
