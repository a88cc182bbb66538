// The service reason reset: the first step of a failed run's tail. Logged as
// "updater.c", the run it belongs to.
#include "updater_post_reason.h"

#include <cstring>

#include "kavo_log.h"
#include "kavo_service.h"
#include "klibc_file.h"
#include "klibc_list.h"
#include "util/sz_list.h"

namespace {

constexpr const char* kSystemVersionPath = "/etc.defaults/VERSION";
constexpr const char* kResetBuild = "7135";
constexpr const char* kUpgradeReason = "ovx-upgrade";

// Takes the reason out of one package service's "custom" list, keeping the
// other entries in their order. custom is the caller's work list.
void ResetServiceReason(const char* service, kavo::UniqueSzList* custom) {
    KLIBCSzListRemoveAll(custom->get());
    if (ServiceCfgConfigInfoGet(service, SERVICECFG_ITEM_CUSTOM, custom->address()) != 0) {
        KAVO_LOG_SLOT("Failed to get info of %s ", service);
        return;
    }
    const int index = KLIBCSzListFind(custom->get(), kUpgradeReason);
    if (index < 0) {
        return;
    }
    if (KLIBCSzListRemove(custom->get(), index) == nullptr ||
        ServiceCfgConfigInfoSet(service, SERVICECFG_ITEM_CUSTOM, custom->get()) != 0) {
        KAVO_LOG_SLOT("Failed to reset %s ", service);
    }
}

void ResetPackageReasons() {
    kavo::UniqueSzList services(1024);
    kavo::UniqueSzList custom(1024);
    if (!services || !custom) {
        KAVO_LOG_SLOT("Failed to alloc list ");
        return;
    }
    if (ServiceEnum(services.address()) != 0) {
        KAVO_LOG_SLOT("Failed to enum service ");
        return;
    }
    for (int i = 0; i < services.count(); ++i) {
        const char* service = KLIBCSzListGet(services.get(), i);
        if (service != nullptr && ServiceIsPackage(service) == 1) {
            ResetServiceReason(service, &custom);
        }
    }
}

}  // namespace

void UPDTPostReasonReset() {
    char build[16] = {};
    if (KLIBCFileGetKeyValue(kSystemVersionPath, "buildnumber", build, sizeof build, 0) < 0) {
        KAVO_LOG_SLOT("Failed to get build number ");
        return;
    }
    if (std::strcmp(build, kResetBuild) != 0) {
        KAVO_LOG("No need to reset reason for v.%s", build);
        return;
    }
    KAVO_LOG("Start reset reason for v.%s", build);
    ResetPackageReasons();
}
