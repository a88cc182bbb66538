// The full-volume precheck's checks: the first hard finding blocks the update,
// soft findings are gathered into one report (its words and writer are in
// updater_precheck_report). Logged as "updater_util.c".
#include "updater_precheck.h"

#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kavo_ccc.h"
#include "kavo_fs.h"
#include "kavo_ha.h"
#include "kavo_log.h"
#include "kavo_service.h"
#include "kavo_volume.h"
#include "klibc_conf.h"
#include "klibc_file.h"
#include "klibc_proc.h"
#include "klibc_string.h"
#include "updater_precheck_report.h"
#include "updater_space.h"
#include "updater_state.h"
#include "updater_version.h"
#include "util/bounded.h"
#include "util/sz_list.h"
#include "util/unique.h"

namespace {

using kavo::CopyBounded;
using kavo::FormatBounded;
using kavo::detail::BlockWithText;
using kavo::detail::ReadText;
using kavo::detail::Substitute;
using kavo::detail::WriteBlockReport;
using Finding = std::optional<int>;  // set: the check ends the run with this result

// An empty Finding lets the next check run. A Finding that holds a value ends the run, even if
// that value were 0.
constexpr Finding kGoOn = std::nullopt;
constexpr size_t kPathSize = 1024;
constexpr size_t kTextSize = kavo::detail::kPrecheckTextSize;
constexpr size_t kReasonSize = 8192;

constexpr int kOldestUpdatableBuild = 7321;
// 100 * 1024 * 1024 bytes, that is 100 MiB.
constexpr uint64_t kIscsiFreeLimitBytes = 104857600;
constexpr int kLdapCheckLastBuild = 15016;
constexpr const char* kLdapService = "ldap-server";
constexpr const char* kPackageTool = "/usr/kavo/bin/kavopkg";
constexpr const char* kHaConflictingPackages[] = {"Rondelux"};
constexpr const char* kSkipDrCheckPath = "/tmp/.skip_dr_upgrade_check";
constexpr const char* kQuillaryInfo = "/var/packages/Ledgerwick/INFO";
constexpr const char* kFennmoorInfo = "/var/packages/Fennmoor/INFO";
constexpr const char* kFunctionName = "CheckPackageSizeFullVolume";

struct PackageRow {
    // The id builds the path that is tested, while the display name appears in the report; the two
    // can differ, as with "Cinderholt" and "Cinder Holt".
    const char* id;  // its directory under "/var/packages"
    const char* displayName;
};
constexpr PackageRow kIncompatiblePackages[] = {{"Ketterlin", "Ketterlin"}, {"Ormvane", "Ormvane"}};
constexpr PackageRow kNeverSupportedPackages[] = {{"Bellcove", "Bellcove"},
                                                  {"Tundravale", "Tundravale"},
                                                  {"Cinderholt", "Cinder Holt"},
                                                  {"Quarnwell", "Quarn Well"},
                                                  {"Garrowmere", "Garrow Mere"}};

// ---- hard checks --------------------------------------------------------------

Finding CheckClusterHard(const char* strings) {
    // With no cluster running there is nothing to ask, and the update is not held up.
    if (!CCCIsRunning()) {
        return kGoOn;
    }
    const int result = CCCHostUpgradePreHardCheck();
    // Just these two results block the update. They share one text, so the log line with the
    // number is what tells them apart.
    if (result == CCC_HARD_CHECK_UNHEALTHY || result == CCC_HARD_CHECK_VM_RUNNING) {
        char text[kReasonSize];
        ReadText(strings, "vmm_incompatible_upgrade_suggest", text);
        WriteBlockReport(text);
        KAVO_LOG("vmm related check fail %d.", result);
        return UPDT_PRECHECK_REPORTED;
    }
    // Any other nonzero result is logged and does not block.
    if (result != 0) {
        KAVO_LOG("Unknown error %d when precheck", result);
    }
    return kGoOn;
}

Finding CheckRunningVersion(const char* strings) {
    UPDT_SYS_VERSION system{};
    int error = 0;
    // A version that cannot be read ends the run as well, since the build comparison below would
    // have nothing to work on.
    if (UPDTSysVersionGet("/", &system, &error) != 0) {
        KAVO_LOG("Failed to get system info, errorNum = %d", error);
        KAVO_LOG("Failed to parse version to update");
        return UPDT_PRECHECK_REPORTED;
    }
    // The limit itself passes: build 7321 goes on, build 7320 is refused.
    if (system.build >= kOldestUpdatableBuild) {
        return kGoOn;
    }
    KAVO_LOG("orgOVXVersion=%d", system.versionNumber);
    char text[kTextSize];
    ReadText(strings, "not_enough_version", text);
    char required[128];
    // The system's own name and the version it needs are joined here and then put into the
    // package's text.
    FormatBounded(required, "%s %s", system.szOsName, UPDTRequiredVersion(&system));
    char reason[kReasonSize];
    Substitute(reason, text, required);
    WriteBlockReport(reason);
    if (reason[0] == '\0') {
        return kGoOn;  // the package has no words for it
    }
    KAVO_LOG("Version not enough");
    return UPDT_PRECHECK_REPORTED;
}

// Lack of memory has its own value so that the caller does not mistake it for a volume without
// LUNs.
enum class LunConfig { kAbsent, kPresent, kNoMemory };

// A LUN configuration counts when it is a file with at least one section.
LunConfig ReadLunConfig(const char* path) {
    if (KLIBCFileExist(path) != 1) {
        return LunConfig::kAbsent;
    }
    kavo::UniqueSzList sections(1024);
    if (!sections) {
        KAVO_LOG_SLOT("Failed to allocate memory for list. ");
        return LunConfig::kNoMemory;
    }
    // A count of zero and a negative result both read as absent, so an empty configuration file
    // does not hold up the update.
    return KLIBCFileEnumSection(path, sections.address()) > 0 ? LunConfig::kPresent
                                                              : LunConfig::kAbsent;
}

// Looks in two places under the mount. The second is read only when the first is absent; running
// out of memory on the first ends the search at once, because the answer is then unknown.
LunConfig VolumeLunConfig(const char* mountPath) {
    char target[kPathSize];
    FormatBounded(target, "%s/@iSCSITrg/iscsi_lun.conf", mountPath);
    const LunConfig found = ReadLunConfig(target);
    if (found != LunConfig::kAbsent) {
        return found;
    }
    char lun[kPathSize];
    FormatBounded(lun, "%s/@iSCSI/LUN/iscsi_lun.conf", mountPath);
    return ReadLunConfig(lun);
}

void BlockForFullIscsiVolume(const char* strings, const char* mountPath) {
    KAVO_LOG("Out of free space for iSCSI LUN updater. root path: %s", mountPath);
    char name[32];
    CopyBounded(name, mountPath);
    char text[kTextSize];
    ReadText(strings, "full_volume_desc", text);
    char reason[kTextSize];
    FormatBounded(reason, "%s<br>[%s]", text, name);
    WriteBlockReport(reason);
}

// A volume with LUNs and (nearly) no free space cannot take the update.
Finding CheckIscsiVolumes(const char* strings) {
    // The holder owns the whole linked list, so the volume pointers are valid only inside this
    // function.
    const kavo::UniqueVolInfoList volumes(VolumeMountVolAllEnum(0, VOLTAB_LOC_MASK_INTERNAL, 0));
    for (const VOL_INFO* volume = volumes.get(); volume != nullptr; volume = volume->pNext) {
        // Free space is tested first, so configurations are read just for nearly full volumes.
        // Exactly 104857600 free bytes still counts as too little; one byte more passes.
        if (FSGetFsAvailSize(volume->szMountPath) > kIscsiFreeLimitBytes) {
            continue;
        }
        const LunConfig luns = VolumeLunConfig(volume->szMountPath);
        if (luns == LunConfig::kAbsent) {
            continue;
        }
        // Only a confirmed LUN configuration gets the report naming the volume. When memory ran
        // out, the run still ends with the same result, because LUNs on this full volume could not
        // be ruled out.
        if (luns == LunConfig::kPresent) {
            BlockForFullIscsiVolume(strings, volume->szMountPath);
        }
        KAVO_LOG("Failed to pass free volume space hard check for iSCSI LUN updater.");
        return UPDT_PRECHECK_REPORTED;
    }
    return kGoOn;
}

Finding CheckLdapOnHa(const char* strings) {
    // This check matters only while high availability runs, so the version is not even read
    // otherwise.
    if (HAIsRunning() == 0) {
        return kGoOn;
    }
    UPDT_SYS_VERSION system{};
    int error = 0;
    if (UPDTSysVersionGet("/", &system, &error) != 0) {
        KAVO_LOG("Failed to get system info, errorNum = %d", error);
        KAVO_LOG("Failed to check ldap server enable state.");
        return UPDT_PRECHECK_REPORTED;
    }
    // Build 15016 is still checked and 15017 is not. Any answer but 1 from the service query, an
    // error included, counts as not enabled and lets the update go on.
    if (system.build > kLdapCheckLastBuild || ServiceIsEnabled(kLdapService) != 1) {
        return kGoOn;
    }
    const int result = BlockWithText(strings, "ldap_with_kha_desc");
    KAVO_LOG("Failed to check ldap server enable state.");
    return result;
}

// Builds a comma-separated list in place: adding "A" to an empty list gives "A", and adding "B"
// then gives "A, B". The result is put together in a second buffer because list is also an input
// of the formatting, and the two must not overlap.
void AppendListText(std::span<char> list, const char* id) {
    char joined[kTextSize];
    if (list[0] == '\0') {
        CopyBounded(joined, id);
    } else {
        FormatBounded(joined, "%s, %s", list.data(), id);
    }
    CopyBounded(list, joined);
}

Finding CheckConflictingPackages(const char* strings) {
    if (HAIsRunning() == 0) {
        return kGoOn;
    }
    char installed[kTextSize] = "";
    for (const char* id : kHaConflictingPackages) {
        // Exit status 0 from the package tool is taken to mean that the package is installed; any
        // other status leaves it off the list.
        if (KLIBCProcExec(kPackageTool, "version", id) == 0) {
            AppendListText(installed, id);
        }
    }
    if (installed[0] == '\0') {
        return kGoOn;
    }
    char text[kTextSize];
    ReadText(strings, "not_supported_pkg_for_kha", text);
    char reason[kTextSize];
    // All the packages found are named in a single report, which is why the loop above does not
    // stop at the first.
    Substitute(reason, text, installed);
    WriteBlockReport(reason);
    KAVO_LOG("Failed to check if any conflict pkg exists.");
    return UPDT_PRECHECK_REPORTED;
}

// Anyone may create a name in /tmp: only root's own override lifts the block,
// whatever kind of object root put there.
bool DrCheckSkipped() {
    struct stat st {};
    // lstat looks at the name itself and does not follow links, so another user's link to a file
    // owned by root does not count.
    return lstat(kSkipDrCheckPath, &st) == 0 && st.st_uid == 0;
}

Finding CheckDisasterRecovery(const char* strings) {
    // Only an answer of exactly 1 counts as running; an error from the query does not block.
    if (KLIBCConfSystemDrRunning() != 1 || DrCheckSkipped()) {
        return kGoOn;
    }
    const int result = BlockWithText(strings, "block_new_ovx_dr_desc");
    KAVO_LOG("Failed to upgrade due to some reason in VexaDR.");
    return result;
}

// ---- soft checks --------------------------------------------------------------

struct SoftTexts {
    // Each field stays empty when its check has nothing to say, and the caller's zero
    // initialisation provides that starting state.
    char packages[kReasonSize];
    // The extra 8 bytes hold the "<br>" added after a text: up to kTextSize - 1 characters, 4 for
    // the tag and the final zero still fit.
    char fullVolume[kTextSize + 8];
    char quillary[kTextSize + 8];
    char cluster[kTextSize + 8];
};

// Adds one HTML list item for each row whose "enabled" file exists. A package that is installed
// but lacks that file is passed over.
void CollectPackages(std::span<const PackageRow> rows, kavo::UniqueSzList* list) {
    for (const PackageRow& row : rows) {
        char enabled[kPathSize];
        FormatBounded(enabled, "/var/packages/%s/enabled", row.id);
        if (KLIBCFileExist(enabled) != 1) {
            continue;
        }
        char item[kTextSize];
        FormatBounded(item, "<li style=\"list-style-position: inside;\">%s</li>", row.displayName);
        // A failed push costs only this entry; the remaining rows are still looked at.
        if (KLIBCSzListPush(list->address(), item) < 0) {
            KAVO_LOG("Failed to append %s to list", item);
        }
    }
}

void ComposePackageText(const char* strings, const kavo::UniqueSzList& incompatible,
                        const kavo::UniqueSzList& neverSupported, std::span<char> text) {
    // Returning without touching text leaves it empty, which the final report reads as no finding.
    if (incompatible.count() == 0 && neverSupported.count() == 0) {
        return;
    }
    char incompatibleHeading[kTextSize];
    char neverSupportedHeading[kTextSize];
    ReadText(strings, "incompatible_desc", incompatibleHeading);
    ReadText(strings, "never_support_desc", neverSupportedHeading);
    char incompatibleItems[2048];
    char neverSupportedItems[2048];
    if (KLIBCSzListDump2Str(incompatible.get(), "", incompatibleItems, sizeof incompatibleItems) <
        0) {
        KAVO_LOG("Failed to dump incompatible list to string");
    }
    if (KLIBCSzListDump2Str(neverSupported.get(), "", neverSupportedItems,
                            sizeof neverSupportedItems) < 0) {
        KAVO_LOG("Failed to dump never_support list to string");
    }
    // A heading is printed only together with items of its own list, so a single kind of package
    // never brings the other kind's heading along.
    if (incompatible.count() != 0 && neverSupported.count() != 0) {
        FormatBounded(text, "%s%s<br>%s%s<br>", incompatibleHeading, incompatibleItems,
                      neverSupportedHeading, neverSupportedItems);
    } else if (incompatible.count() != 0) {
        FormatBounded(text, "%s%s<br>", incompatibleHeading, incompatibleItems);
    } else {
        FormatBounded(text, "%s%s<br>", neverSupportedHeading, neverSupportedItems);
    }
}

bool ReadPackageRecord(const char* programPath, UPDT_PATCH_VERSION* patch) {
    const kavo::UniqueMalloc<char> copy = kavo::detail::CopyProgramPath(programPath);
    if (!copy) {
        return false;
    }
    int error = 0;
    // dirname may write into the string it is given, so it gets a private copy and the path in the
    // shared state stays whole. The copy must outlive this call, as the result can point into it.
    if (UPDTPatchVersionGet(dirname(copy.get()), patch, &error) != 0) {
        KAVO_LOG("Failed to get patch info, errorNum = %d", error);
        return false;
    }
    return true;
}

// Room for the packages on a plain "/volume" mount; with only mounts of other
// kinds there is nothing to warn about.
bool HasRoomForPackages(int64_t requiredKb) {
    kavo::UniqueSzList paths(1024);
    const FS_PATH_FILTER filter{"/volume", FS_PATH_MODE_RW};
    // When the mounts cannot be listed the answer is "no room", so the user gets the warning
    // instead of silence.
    if (!paths || FSPathEnum(&filter, paths.address()) != 0) {
        KAVO_LOG("Failed to enumerate file system path, errno=%d \n", errno);
        return false;
    }
    const VolumeWalk walk = WalkVolumes(paths.get(), requiredKb);
    if (paths.count() != walk.external) {
        KAVO_LOG("[%s] Find [%d] internal volume, external volume count= [%d]", kFunctionName,
                 paths.count(), walk.external);
    }
    // True if a volume with enough space was found or if every listed path is external. Two paths
    // of which one is external, with nothing found, give false; two paths that are both external
    // give true.
    return walk.found || walk.external == paths.count();
}

void CheckFreeSpace(const char* strings, const UPDT_PATCH_VERSION& patch, std::span<char> text) {
    // Asks for twice the extracted size: a record of 300000 KB needs 600000 KB free on a volume.
    if (HasRoomForPackages(2 * patch.packageExtractSize)) {
        KAVO_LOG("%s, err=%d", kFunctionName, 0);
        return;
    }
    KAVO_LOG("%s, err=%d", kFunctionName, -1);
    char description[kTextSize];
    ReadText(strings, "full_volume_desc", description);
    FormatBounded(text, "%s<br>", description);
}

// Decimal value at the start of text; 0 when there is none.
int LeadingNumber(const char* text) {
    // strtol stops at the first character that is not a digit, so "2-0731" gives 2. The limits
    // below matter where long is wider than int: 4294967298 would otherwise typically narrow to 2
    // and pass for an old version.
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    return value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// The first part of the Quillary package's version; 0 when it cannot be
// read (logged).
int QuillaryMajorVersion() {
    char version[32] = {};
    // Zero is a failure here too, so an empty version value is logged and not split.
    if (KLIBCFileGetKeyValue(kQuillaryInfo, "version", version, sizeof version, 0) <= 0) {
        KAVO_LOG_SLOT("Failed to get Quillary version ");
        return 0;
    }
    kavo::UniqueSzList parts(32);
    if (!parts) {
        KAVO_LOG_SLOT("Failed to allocate memory ");
        return 0;
    }
    // Splits at the dots: "2.3.1" gives "2", "3" and "1", and only the first part is used.
    if (KLIBCStrTok(version, ".", parts.address()) < 0) {
        KAVO_LOG_SLOT("Failed to get Quillary token from %s. ", version);
        return 0;
    }
    const char* major = KLIBCSzListGet(parts.get(), 0);
    if (major == nullptr) {
        KAVO_LOG("Failed to get Quillary version from %s", version);
        return 0;
    }
    return LeadingNumber(major);
}

void CheckQuillary(const char* strings, std::span<char> text) {
    // Without the INFO file the package is taken as not installed, and no version error is logged.
    if (access(kQuillaryInfo, F_OK) != 0) {
        return;
    }
    const int major = QuillaryMajorVersion();
    // Major versions 1 and 2 get the notice, 3 and later do not. An unreadable version arrives as
    // 0 and also stays silent, having been logged already.
    if (major == 0 || major > 2) {
        return;
    }
    // The wording depends on whether Fennmoor is present too, since that text also covers its
    // replacement.
    const char* key = KLIBCFileExist(kFennmoorInfo) == 1
                          ? "update_to_quillary3_and_replace_fennmoor"
                          : "update_to_quillary3";
    char description[kTextSize];
    ReadText(strings, key, description);
    FormatBounded(text, "%s<br>", description);
}

void CheckClusterSoft(const char* strings, std::span<char> text) {
    if (!CCCIsRunning()) {
        return;
    }
    const int result = CCCHostUpgradePreSoftCheck();
    // Only result 1 adds a warning for the user; other nonzero results go to the log and leave the
    // text empty.
    if (result == 1) {
        char description[kTextSize];
        ReadText(strings, "vmm_will_enter_incompatible_after_update_desc", description);
        FormatBounded(text, "%s<br>", description);
    } else if (result != 0) {
        KAVO_LOG("VMM precheck softcheck error: [%d].", result);
    }
}

// A soft check that cannot be carried out ends with the same result as one that found something,
// so callers cannot tell them apart by the number.
int SoftCheckFailed() {
    KAVO_LOG("soft check failed");
    return UPDT_PRECHECK_REPORTED;
}

// Unlike the hard checks, these do not stop at the first finding. Each one fills its own text, and
// the texts are joined in a fixed order: packages, free space, Quillary, cluster.
int RunSoftChecks(const char* programPath, const char* strings) {
    kavo::UniqueSzList incompatible(512);
    kavo::UniqueSzList neverSupported(512);
    if (!incompatible || !neverSupported) {
        KAVO_LOG("Failed to allocate list");
        return SoftCheckFailed();
    }
    SoftTexts texts{};
    CollectPackages(kIncompatiblePackages, &incompatible);
    CollectPackages(kNeverSupportedPackages, &neverSupported);
    ComposePackageText(strings, incompatible, neverSupported, texts.packages);
    UPDT_PATCH_VERSION patch{};
    // The space check needs the extracted size from this record. Without it the run ends here, and
    // package texts already composed are not reported.
    if (!ReadPackageRecord(programPath, &patch)) {
        return SoftCheckFailed();
    }
    CheckFreeSpace(strings, patch, texts.fullVolume);
    CheckQuillary(strings, texts.quillary);
    CheckClusterSoft(strings, texts.cluster);

    char reason[kReasonSize];
    FormatBounded(reason, "%s%s%s%s", texts.packages, texts.fullVolume, texts.quillary,
                  texts.cluster);
    // The writer is called for an empty reason as well; whether there is any text decides only the
    // result below.
    kavo::detail::WriteSoftReport(strings, reason);
    if (reason[0] == '\0') {
        return 0;
    }
    KAVO_LOG("Inform user or block update flow");
    return UPDT_PRECHECK_REPORTED;
}

// Any nonzero role answer counts as active, so the checks are skipped only on a node that clearly
// reports 0 while high availability runs.
bool IsPassiveHaNode() {
    return HAIsRunning() != 0 && HAIsRoleActive() == 0;
}

}  // namespace

// Returns 0 when nothing stands against the update, otherwise the result of the check that ended
// it. The program path and language must be in g_UpdtState before the call; the option parser
// stores them for -p and -l.
int CheckPackageSizeFullVolume() {
    if (IsPassiveHaNode()) {
        return 0;  // the active node answers for the pair
    }
    const UPDT_RUN_STATE& state = g_UpdtState;
    char strings[kPathSize];
    // Fills strings with the path of the text file that every check below reads its wording from,
    // so it has to succeed before the first of them runs.
    if (!kavo::detail::PrepareStringsFile(state.szProgramPath, state.szLanguage, strings)) {
        return UPDT_PRECHECK_REPORTED;
    }
    // The order decides which report the user sees when several checks would block, because the
    // first finding returns. The soft checks run only after all six have passed.
    for (Finding (*check)(const char*) :
         {CheckClusterHard, CheckRunningVersion, CheckIscsiVolumes, CheckLdapOnHa,
          CheckConflictingPackages, CheckDisasterRecovery}) {
        // The condition tests whether a result is present, not whether it is nonzero.
        if (const Finding end = check(strings)) {
            return *end;
        }
    }
    return RunSoftChecks(state.szProgramPath, strings);
}
