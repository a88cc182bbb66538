// What the cluster modules share: the package's files and tools, and how a
// new version is judged before a check or a preparation.
#pragma once

#include <climits>
#include <cstdlib>
#include <optional>

#include "kavo_ccc.h"
#include "kavo_log.h"
#include "klibc_file.h"
#include "klibc_proc.h"

namespace kavo::ccc {

inline constexpr const char* kIncompatibleUpgradingPath =
    "/usr/kavo/etc/ccc/incompatible.upgrading";
inline constexpr const char* kForceIncompatiblePath = "/tmp/.ccc.force.incompatible.upgrade";
inline constexpr const char* kCompatibilityOverridePath =
    "/tmp/ccc.compatibility.record.overwrite.qc";
inline constexpr const char* kVersionPath = "/etc.defaults/VERSION";

inline constexpr const char* kClusterTool = "/var/packages/GuestHost/target/bin/kavoccctool";
inline constexpr const char* kGuestTool = "/var/packages/GuestHost/target/bin/kavocccguest";
inline constexpr const char* kSystemPrepareProgram = "/usr/kavo/bin/kavocccupgradeprepare";
inline constexpr const char* kPackagePrepareProgram =
    "/var/packages/GuestHost/target/bin/kavocccupgradeprepare";

inline constexpr const char* kOptClusterSize = "--cluster-size";
inline constexpr const char* kOptAllVmStopped = "--is-all-vm-stop-in-cluster";
inline constexpr const char* kOptPrepare = "--ovx-upgrade-prepare";
inline constexpr const char* kOptPrepareRollback = "--ovx-upgrade-prepare-rollback";

// How the cluster tool answers: "--cluster-size" gives 0 when it found no
// size, 1 for a single host, else the number of hosts; "--is-all-vm-stop-in-
// cluster" gives 0 (all stopped), 1 (unhealthy) or 2 (some run). A package too
// old to know an option answers 255.
inline constexpr int kSizeNotFound = 0;
inline constexpr int kSingleHost = 1;
inline constexpr int kAllVmStopped = 0;
inline constexpr int kClusterUnhealthy = 1;
inline constexpr int kSomeVmRunning = 2;
inline constexpr int kOptionUnknown = 255;

// Decimal text as the records hold it: anything unparsable reads as 0, values
// beyond an int are held at its limits.
inline int DecimalValue(const char* text) {
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    return value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

inline bool ClusterToolExists() {
    return KLIBCFileExist(kClusterTool) == 1;
}

inline int RunClusterTool(const char* option) {
    return KLIBCProcExec(kClusterTool, option);
}

enum class Verdict { kCompatible, kIncompatible, kUndecidable };

// The new version as the checks and the preparation see it: the force marker
// makes it incompatible whatever the versions say. It lives in /tmp, so only
// root's own plain file counts. *compare gets CCCVersionCompare's answer.
inline Verdict JudgeNewVersion(int* compare) {
    *compare = CCCVersionCompare();
    if (KLIBCFileExistFixedTmp(kForceIncompatiblePath) == 1 ||
        *compare == CCC_VERSION_INCOMPATIBLE) {
        return Verdict::kIncompatible;
    }
    return *compare == CCC_VERSION_COMPATIBLE ? Verdict::kCompatible : Verdict::kUndecidable;
}

// What an entry point does with each answer of "--cluster-size": the line it
// logs (none when null) and the result it returns, or kGoOn to go on.
inline constexpr int kGoOn = INT_MIN;
struct ClusterSizeRule {
    const char* text;
    int result;
};
struct ClusterSizeRules {
    ClusterSizeRule singleHost;
    ClusterSizeRule oldPackage;  // the option unknown
    ClusterSizeRule notFound;
    const char* severalHosts;  // logged after "Cluster has %d member, "
    int severalResult;
};

// Asks the cluster tool for its size and applies the rules: nullopt to go on,
// else the entry point's result.
inline std::optional<int> JudgeClusterSize(const ClusterSizeRules& rules) {
    const int size = RunClusterTool(kOptClusterSize);
    const ClusterSizeRule* rule = nullptr;
    switch (size) {
        case kSingleHost:
            rule = &rules.singleHost;
            break;
        case kOptionUnknown:
            rule = &rules.oldPackage;
            break;
        case kSizeNotFound:
            rule = &rules.notFound;
            break;
        default:
            KAVO_LOG("Cluster has %d member, %s", size, rules.severalHosts);
            return rules.severalResult == kGoOn ? std::nullopt
                                                : std::optional<int>(rules.severalResult);
    }
    if (rule->text != nullptr) {
        KAVO_LOG("%s", rule->text);
    }
    return rule->result == kGoOn ? std::nullopt : std::optional<int>(rule->result);
}

// How every entry point begins: its first line, then an upgrade already
// under way (logged with underWay: nullopt), else the verdict on the new
// version with *compare holding CCCVersionCompare's answer.
inline std::optional<Verdict> BeginEntry(const char* starting, const char* underWay, int* compare) {
    KAVO_LOG("%s", starting);
    if (CCCIsIncompatibleUpgrading()) {
        KAVO_LOG("%s", underWay);
        return std::nullopt;
    }
    return JudgeNewVersion(compare);
}

// What tells the hard check and the soft check apart up to the cluster's size.
struct CheckSteps {
    const char* starting;
    const char* underWay;
    bool logsIncompatible;  // "New version OVX is INCOMPATIBLE" before the cluster tool
    ClusterSizeRules sizeRules;
};

// The hard check: a single host, or a package too old to tell, needs no look
// at the virtual machines; several hosts go on to them.
inline constexpr CheckSteps kHardCheck = {
    .starting = "CCC host upgrade pre-hardchecking...",
    .underWay = "Cluster is already under incompatible upgrading during pre-hardcheck",
    .logsIncompatible = true,
    .sizeRules = {.singleHost = {nullptr, 0},
                  .oldPackage = {"Old package version, skip check cluster size", 0},
                  .notFound = {"Failed to check cluster size", -1},
                  .severalHosts = "need to check all vm stop",
                  .severalResult = kGoOn},
};

// The soft check: 1 when the other hosts of the cluster will be left
// incompatible; every answer of the cluster's size ends the check.
inline constexpr CheckSteps kSoftCheck = {
    .starting = "CCC host upgrade pre-softchecking...",
    .underWay = "Cluster is already under incompatible upgrading during pre-softcheck",
    .logsIncompatible = false,
    .sizeRules = {.singleHost = {nullptr, 0},
                  .oldPackage = {"Old package version, skip softcheck cluster size", -1},
                  .notFound = {"Failed to softcheck cluster size", 1},
                  .severalHosts = "need to softcheck",
                  .severalResult = 1},
};

// A check up to the cluster's size: its result when it ends there (0 for an
// upgrade under way or a compatible version, -1 when undecidable or without
// the cluster tool, else as the size rules say), nullopt to go on.
inline std::optional<int> CheckUpToClusterSize(const CheckSteps& steps) {
    int compare = 0;
    const std::optional<Verdict> verdict = BeginEntry(steps.starting, steps.underWay, &compare);
    if (!verdict || *verdict == Verdict::kCompatible) {
        return 0;
    }
    if (*verdict == Verdict::kUndecidable) {
        KAVO_LOG("Failed to check compatible version [%d]", compare);
        return -1;
    }
    if (steps.logsIncompatible) {
        KAVO_LOG("New version OVX is INCOMPATIBLE");
    }
    if (!ClusterToolExists()) {
        return -1;
    }
    return JudgeClusterSize(steps.sizeRules);
}

}  // namespace kavo::ccc
