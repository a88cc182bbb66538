/*
 * Readies the cluster for a host upgrade. A compatible version only has its guests shut down. An
 * incompatible one is first judged by cluster size, where a single host also stops at the guest
 * shutdown; what remains runs one prepare program, whose status shapes the result.
 */
#include <optional>

#include "ccc_internal.h"
#include "kavo_ccc.h"
#include "kavo_log.h"

namespace {

using namespace kavo::ccc;

// A single host only needs its guests shut down; the others go on to the
// preparation.
constexpr ClusterSizeRules kClusterSizeRules = {
    .singleHost = {"New version OVX is incompatible but is in single host mode", CCC_PREPARE_DONE},
    .oldPackage = {"Old package version, skip check cluster size", kGoOn},
    .notFound = {"Failed to check cluster size", -1},
    .severalHosts = "need to do upgrade prepare",
    .severalResult = kGoOn,
};

struct PrepareCommand {
    const char* program;
    const char* option;  // null: run without arguments
};

// The system's own prepare program comes first, then the package's, then the
// cluster tool's option. Null when none is installed.
const PrepareCommand* ChoosePrepareCommand() {
    // Static, because the caller gets a pointer into this table that must outlive the call.
    static constexpr PrepareCommand kCommands[] = {
        {kSystemPrepareProgram, nullptr},
        {kPackagePrepareProgram, nullptr},
        {kClusterTool, kOptPrepare},
    };
    for (const PrepareCommand& command : kCommands) {
        if (KLIBCFileExist(command.program) == 1) {
            return &command;
        }
    }
    return nullptr;
}

int RunPrepare() {
    const PrepareCommand* command = ChoosePrepareCommand();
    if (command == nullptr) {
        KAVO_LOG("Failed to find upgrade prepare binary");
        KAVO_LOG("CCC upgrade prepare failed");
        return CCC_PREPARE_NOT_RUN;
    }
    // Negative counts as not run and 0 as done; a positive status goes to the caller unchanged, so
    // 3 returns 3.
    const int status = KLIBCProcExec(command->program, command->option);
    if (status < 0) {
        KAVO_LOG("CCC upgrade prepare failed");
        return CCC_PREPARE_NOT_RUN;
    }
    if (status == 0) {
        KAVO_LOG("CCC upgrade prepare success");
        return CCC_PREPARE_DONE;
    }
    KAVO_LOG("CCC upgrade prepare result[%d]", status);
    return status;
}

}  // namespace

int CCCHostUpgradePrepare() {
    int compare = 0;
    const std::optional<Verdict> verdict =
        BeginEntry("CCC host upgrade preparing...",
                   "Cluster is already under incompatible upgrading...", &compare);
    if (!verdict) {
        return CCC_PREPARE_ALREADY_INCOMPATIBLE;
    }
    switch (*verdict) {
        case Verdict::kCompatible:
            KAVO_LOG("New version OVX is compatible with current cluster");
            CCCGuestsShutdown();
            return CCC_PREPARE_DONE;
        case Verdict::kUndecidable:
            KAVO_LOG("Failed to check compatible version");
            return -1;
        case Verdict::kIncompatible:
            break;
    }
    KAVO_LOG("New version OVX is INCOMPATIBLE");
    // Without the cluster tool the size is not asked, yet preparation goes on, as either of the
    // other two programs may be installed.
    if (ClusterToolExists()) {
        if (const std::optional<int> result = JudgeClusterSize(kClusterSizeRules)) {
            // Among the rules only singleHost gives CCC_PREPARE_DONE, so the value identifies that
            // case; notFound returns its -1 with no guest shutdown.
            if (*result == CCC_PREPARE_DONE) {
                CCCGuestsShutdown();  // a single host
            }
            return *result;
        }
    }
    return RunPrepare();
}
