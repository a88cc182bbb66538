// Interrupted updates, finished or undone by running the same update again.
// The updater is killed in each distinct state of the flash stage and the
// staging; then the same update runs again on the same appliance ("crash":
// /tmp, mounts and IPC as the killed run left them) or after a simulated
// restart ("reboot"). Whatever the state, the second run must finish the
// update, and leave nothing held: no mount, the boot lock free and every
// install-flag reference given back.
#include <signal.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "host.h"
#include "update_fixture.h"

namespace {

using sim::ProgressRecord;
using update_test::CheckListInside;
using update_test::kUpdateDir;

enum class Mode { kCrash, kReboot };

constexpr const char* kKilledMark = "/var/lib/kavosim/killed";

enum class Tool { kNotRun, kRunFirst };

// A stand-in at tool that, the first time condition (a shell test on its
// arguments) holds, runs before (shell text), or the original tool when
// asked, then kills the updater and fails; otherwise it runs the original.
void KillInside(sim::Appliance& appliance, const std::string& tool, const std::string& condition,
                Tool run = Tool::kNotRun, const std::string& before = ":") {
    const std::string original = appliance.PreserveOriginal(tool);
    const std::string first = run == Tool::kRunFirst ? original + " \"$@\"" : before;
    appliance.InstallStandInScript(tool, "if [ ! -e " + std::string(kKilledMark) + " ] && " +
                                             condition + "; then\n  : > " + kKilledMark + "\n  " +
                                             first + "\n  " + sim::SignalProgramCommand(SIGKILL) +
                                             "\n  exit 1\nfi\nexec " + original + " \"$@\"\n");
}

// A stand-in at tool that, the first time condition holds, sends sig to the
// updater and then does its work; the updater goes on as it chooses.
void SignalInside(sim::Appliance& appliance, const std::string& tool, const std::string& condition,
                  int sig) {
    const std::string original = appliance.PreserveOriginal(tool);
    appliance.InstallStandInScript(tool, "if [ ! -e " + std::string(kKilledMark) + " ] && " +
                                             condition + "; then\n  : > " + kKilledMark + "\n  " +
                                             sim::SignalProgramCommand(sig) + "\nfi\nexec " +
                                             original + " \"$@\"\n");
}

// The shell test "one of the arguments is arg".
std::string HasArgument(const std::string& arg) {
    return "case \" $* \" in *\" " + arg + " \"*) true ;; *) false ;; esac";
}

// An xz that, the first time, writes without end (with shell builtins only,
// so that it is the one process to stop); later calls are the real xz.
void EndlessDecompressor(sim::Appliance& appliance) {
    const std::string original = appliance.PreserveOriginal("/usr/bin/xz");
    appliance.InstallStandInScript(
        "/usr/bin/xz", "if [ ! -e " + std::string(kKilledMark) + " ]; then\n  : > " + kKilledMark +
                           "\n  while :; do echo system image block; done\nfi\nexec " + original +
                           " \"$@\"\n");
}

// A package whose four extract sizes add up to 0: "hda1.tgz" is moved.
void MoveSystemImage(sim::ApplianceConfig&, sim::PackageConfig& package) {
    package.version = sim::DefaultPackageVersion();
    for (const char* key :
         {"extractsize", "packageextractsize", "indexdbextractsize", "kavohdpackimgextractsize"}) {
        package.version[key] = "0";
    }
}

constexpr int kAnyValue = -1000;

// The nth record of a stage with that value (any value: kAnyValue).
struct Trigger {
    char stage = 0;  // 0: no progress trigger, a stand-in kills
    int value = kAnyValue;
    int nth = 1;
    // A predicate of its own, counting from the run's start.
    std::function<bool(const ProgressRecord&)> Predicate() const {
        if (stage == 0) {
            return nullptr;
        }
        return [*this, seen = 0](const ProgressRecord& record) mutable {
            return record.stage == stage && (value == kAnyValue || record.value == value) &&
                   ++seen == nth;
        };
    }
};

Trigger After(char stage, int value) {
    return {stage, value, 1};
}

struct KillPoint {
    std::string name;
    std::function<void(sim::ApplianceConfig&, sim::PackageConfig&)> configure;
    // Stand-ins that kill the updater, or make the state to kill in.
    std::function<void(sim::Appliance&)> arm;
    // Killed at the first progress write after this record.
    Trigger killAfter;
    int killDelayMilliseconds = 0;
};

const KillPoint kKillPoints[] = {
    {"nic_archive_removal",
     [](sim::ApplianceConfig& config, sim::PackageConfig&) {
         config.boot2Files["i211Tools.tgz"] = "nic";
     },
     [](sim::Appliance& a) { KillInside(a, "/bin/rm", HasArgument("/tmp/bootmnt/i211Tools.tgz")); },
     {}},
    {"mounted_before_backup", nullptr, nullptr, After('P', 10)},
    {"backed_up", nullptr, nullptr, After('P', 30)},
    {"between_image_copies",
     nullptr,
     [](sim::Appliance& a) {
         KillInside(a, "/bin/cp", HasArgument("rd.gz") + " && " + HasArgument("/tmp/bootmnt"));
     },
     {}},
    {"during_list_write",
     nullptr,
     [](sim::Appliance& a) {
         // Part of the list reaches the partition.
         KillInside(a, "/bin/cp", HasArgument("/tmp/checksum.kavo.tmp"), Tool::kNotRun,
                    "for t; do :; done; head -c 40 /tmp/checksum.kavo.tmp > \"$t\"");
     },
     {}},
    {"installed_not_verified", nullptr, nullptr, After('P', 40)},
    {"in_the_settle", nullptr, nullptr, After('P', 60), 1000},
    {"between_verifications", nullptr,
     [](sim::Appliance& a) { update_test::FailKernelChecksum(a, 1); }, After('P', 60)},
    {"flash_stage_done", nullptr, nullptr, After('P', 80)},
    {"mid_decompression", nullptr, EndlessDecompressor, {'C', kAnyValue, 2}},
    {"moved_before_its_list",
     MoveSystemImage,
     [](sim::Appliance& a) { KillInside(a, "/usr/bin/cksum", HasArgument("KavoUpgrade.tar.gz")); },
     {}},
    {"between_moves",
     nullptr,
     [](sim::Appliance& a) { KillInside(a, "/bin/mv", HasArgument(kUpdateDir + "/indexdb.txz")); },
     {}},
    {"recover_patch_copy",
     nullptr,
     [](sim::Appliance& a) {
         KillInside(a, "/bin/cp", HasArgument("/tmpRoot/.kavo/patch.new"), Tool::kRunFirst);
     },
     {}},
};

struct Case {
    KillPoint point;
    Mode mode;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.point.name << (c.mode == Mode::kCrash ? " (crash)" : " (reboot)");
}

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (const KillPoint& point : kKillPoints) {
        cases.push_back({point, Mode::kCrash});
        cases.push_back({point, Mode::kReboot});
    }
    return cases;
}

// The line "<crc> <size>" the host's POSIX checksum gives for a file.
std::string HostChecksum(const std::string& path) {
    std::string output;
    sim::host::Run({"cksum", path}, &output);
    std::istringstream fields(output);
    std::string crc, size;
    fields >> crc >> size;
    return crc + " " + size;
}

class RecoveryTest : public update_test::UpdateTest {
  protected:
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig& package) override {
        // The recover patch an earlier update left.
        config.systemPartitionFiles = {{".kavo/patch/VERSION", "buildnumber=\"7321\"\n"},
                                       {".kavo/patch/zImage", "old kernel"}};
        package.packages = {{"Sample.kpk", "sample package archive\n"}};
        package.extras = {{"indexdb.txz", "index database"},
                          {"kavohdpack_img.txz", "hard-disk pack image"}};
        if (configure_) {
            configure_(config, package);
        }
    }

    // The run that is killed: it must really have been killed.
    sim::RunResult RunKilled(const KillPoint& point) {
        sim::RunOptions options;
        options.killWhen = point.killAfter.Predicate();
        options.killDelayMilliseconds = point.killDelayMilliseconds;
        const sim::RunResult result = Run({}, options);
        EXPECT_EQ(result.exitStatus, 128 + SIGKILL) << result.output;
        return result;
    }

    // What an administrator checks after the run that went through.
    void ExpectFinished(const sim::RunResult& result, int references) {
        EXPECT_EQ(result.exitStatus, 0);
        ASSERT_FALSE(result.progress.empty());
        EXPECT_EQ(result.progress.back(), (ProgressRecord{'R', 0}));
        std::map<std::string, std::string> boot = appliance_->BootPartitionFiles(2);
        EXPECT_TRUE(BootHasNewImages());
        EXPECT_EQ(boot["checksum.kavo"], PackageListLine("zImage") + PackageListLine("rd.gz") +
                                             PackageListLine("grub_cksum.kavo"));
        EXPECT_EQ(boot.count("checksum.kavo.tmp"), 0u);
        ExpectPayloadStaged();
        EXPECT_EQ(CheckListInside(*appliance_, "/.kavo/patch", true), 0);
        EXPECT_FALSE(OnVolume("kavob@ckup"));
        const int lock = update_test::BootLockValue();
        EXPECT_TRUE(lock == 1 || lock == -1) << lock;
        EXPECT_EQ(references, 0);
        EXPECT_TRUE(appliance_->ForeignMounts().empty());
        EXPECT_TRUE(result.survivors.empty());
    }

    void ExpectPayloadStaged() {
        const std::string list = appliance_->ReadFile("/volume1/checksum.kavo");
        std::istringstream fields(list);
        std::string crc, size, name;
        fields >> crc >> size >> name;
        ASSERT_TRUE(name == "KavoUpgrade.tar" || name == "KavoUpgrade.tar.gz") << list;
        EXPECT_EQ(crc + " " + size, HostChecksum(appliance_->HostPath("/volume1/" + name)));
        EXPECT_EQ(CheckListInside(*appliance_, "/volume1", false), 0);
        EXPECT_EQ(appliance_->ReadFile("/volume1/KavoUpgradeIndexdb.txz"), "index database");
        EXPECT_EQ(appliance_->ReadFile("/volume1/KavoUpgradePackages/Sample.kpk"),
                  "sample package archive\n");
    }

    std::function<void(sim::ApplianceConfig&, sim::PackageConfig&)> configure_;
};

class KillPointTest : public RecoveryTest, public ::testing::WithParamInterface<Case> {
  protected:
    void SetUp() override {
        configure_ = GetParam().point.configure;
        RecoveryTest::SetUp();
    }
};

TEST_P(KillPointTest, RunningTheUpdateAgainFinishesIt) {
    const Case& c = GetParam();
    if (c.point.arm) {
        c.point.arm(*appliance_);
    }
    const sim::RunResult killed = RunKilled(c.point);
    if (c.point.killAfter.stage != 0) {
        // Nothing the killed run started goes on writing.
        EXPECT_TRUE(killed.survivors.empty()) << killed.survivors.front();
    }
    if (c.mode == Mode::kReboot) {
        appliance_->Restart();
    }
    const sim::RunResult again = Run({});
    ExpectFinished(again, appliance_->InstallFlagReferences());
}

INSTANTIATE_TEST_SUITE_P(KillPoints, KillPointTest, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) {
                             return info.param.point.name +
                                    (info.param.mode == Mode::kCrash ? "_crash" : "_reboot");
                         });

// The backup a killed run made is the only copy of the old images once it had
// begun to copy the new ones: a run again that fails must restore from it,
// never from the half-patched partition.
TEST_F(RecoveryTest, RunAgainThatFailsRestoresTheOldImagesOfTheKilledRun) {
    KillInside(*appliance_, "/bin/cp", HasArgument("rd.gz") + " && " + HasArgument("/tmp/bootmnt"));
    RunKilled({});
    update_test::FailKernelChecksum(*appliance_, 5);
    const sim::RunResult again = Run({});
    EXPECT_EQ(again.exitStatus, 21);
    EXPECT_EQ(again.progress.back(), (ProgressRecord{'P', -21}));
    EXPECT_TRUE(BootHasOldImages());
}

// A termination signal from the service is held until the step in progress
// ends; the run then fails as that step would, undoes what it did and leaves
// nothing held, and a run again finishes the update.
struct Termination {
    std::string name;
    int signal;
    Trigger when;
    int exitStatus;
    ProgressRecord last;
    std::vector<std::string> args = {};
    bool rolledBack = true;  // the old images back on the partition
};

const Termination kTerminations[] = {
    {"term_while_installing", SIGTERM, After('P', 40), 16, {'P', -16}},
    {"int_while_backing_up", SIGINT, After('P', 10), 19, {'P', -19}},
    {"hup_while_decompressing", SIGHUP, After('C', 0), 26, {'C', -26}},
    // The last step of these runs ends without staging "hda1.tgz".
    {"term_after_the_flash_stage_of_a_group_update",
     SIGTERM,
     After('P', 100),
     26,
     {'C', -26},
     {"-g"},
     false},
    {"term_after_the_flash_stage_of_a_smallupdate",
     SIGTERM,
     After('P', 100),
     26,
     {'C', -26},
     {"-r", "/volume1"}},
};

void PrintTo(const Termination& t, std::ostream* out) {
    *out << t.name;
}

class TerminationTest : public RecoveryTest, public ::testing::WithParamInterface<Termination> {};

TEST_P(TerminationTest, EndsTheStepThenRollsBack) {
    const Termination& t = GetParam();
    sim::RunOptions options;
    options.killWhen = t.when.Predicate();
    options.killSignal = t.signal;
    const sim::RunResult result = Run(t.args, options);  // the oracle checks what it left
    EXPECT_EQ(result.exitStatus, t.exitStatus);
    ASSERT_FALSE(result.progress.empty());
    EXPECT_EQ(result.progress.back(), t.last);
    EXPECT_TRUE(result.HasSyslog("terminated by signal " + std::to_string(t.signal)));
    EXPECT_EQ(BootHasOldImages(), t.rolledBack);
    EXPECT_FALSE(OnVolume("KavoUpgrade.tar"));
    EXPECT_FALSE(OnVolume("kavob@ckup"));

    const sim::RunResult again = Run(t.args);
    EXPECT_EQ(again.exitStatus, 0);
    if (t.args.empty()) {
        ExpectFinished(again, appliance_->InstallFlagReferences());
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationTest, ::testing::ValuesIn(kTerminations),
                         [](const auto& info) { return info.param.name; });

}  // namespace

// ---- A failed update leaves the old system exactly ---------------------------
//
// Whatever came before (nothing, a run killed at any point of the table above,
// names an earlier update left on the volume), a run of the update that fails
// leaves the appliance as it was before the first of them: the fixture's
// oracle compares every file of the boot partitions, the recover patch and
// the volumes, the install flag, the boot lock and the mounts.

// How the run that fails is made to fail, armed after what came before.
struct Failure {
    std::string name;
    std::function<void(sim::Appliance&)> arm;
    int exitStatus;
    ProgressRecord last;
};

// The update now carries "vender", whose lines it looks up as "vendor": its
// list has none, so the installation fails.
const std::string kVendor = kUpdateDir + "/vender";
void FailInstallation(sim::Appliance& appliance) {
    appliance.WriteFile(kVendor, "new vendor data");
}

// The checksum tool fails on the staged system image, decompressed or moved.
void FailStaging(sim::Appliance& appliance) {
    appliance.InstallStandInScript("/usr/bin/cksum",
                                   "case \" $* \" in *KavoUpgrade.tar*) exit 1 ;; esac\n"
                                   "shift 2\nexec /var/lib/kavosim/bin/gnu-cksum \"$@\"\n");
}

const Failure kFailures[] = {
    {"installation_fails", FailInstallation, 16, {'P', -16}},
    {"staging_fails", FailStaging, 26, {'C', -26}},
};

// Every name the staging puts on the volume, left there by an earlier update.
void PlaceStaleStagingNames(sim::Appliance& appliance) {
    appliance.WriteFile("/volume1/KavoUpgradePackages/Old.kpk", "old package archive\n");
    for (const char* name : {"KavoUpgrade.tar", "KavoUpgrade.tar.gz", "KavoUpgradeIndexdb.txz",
                             "KavoUpgradeKavohdpackImg.txz"}) {
        appliance.WriteFile(std::string("/volume1/") + name, std::string("old ") + name);
    }
    appliance.WriteFile("/volume1/sas_fw_upgrade_tool/tool", "old sas tool\n", 0755);
}

struct RollbackCase {
    std::string before;
    const KillPoint* kill = nullptr;
    bool staleNames = false;
    Failure failure;
};

void PrintTo(const RollbackCase& c, std::ostream* out) {
    *out << c.before << " then " << c.failure.name;
}

std::vector<RollbackCase> AllRollbackCases() {
    std::vector<RollbackCase> cases;
    for (const Failure& failure : kFailures) {
        cases.push_back({"nothing", nullptr, false, failure});
        cases.push_back({"stale_staging_names", nullptr, true, failure});
        for (const KillPoint& point : kKillPoints) {
            cases.push_back({"killed_" + point.name, &point, false, failure});
        }
    }
    return cases;
}

class RollbackTest : public RecoveryTest, public ::testing::WithParamInterface<RollbackCase> {
  protected:
    void SetUp() override {
        if (GetParam().kill != nullptr) {
            configure_ = GetParam().kill->configure;
        }
        RecoveryTest::SetUp();
    }
};

TEST_P(RollbackTest, LeavesTheOldSystemExactly) {
    const RollbackCase& c = GetParam();
    if (c.staleNames) {
        PlaceStaleStagingNames(*appliance_);
    }
    if (c.kill != nullptr) {
        if (c.kill->arm) {
            c.kill->arm(*appliance_);
        }
        RunKilled(*c.kill);
    }
    c.failure.arm(*appliance_);
    NoteChangeByTest(kVendor);
    const sim::RunResult failed = Run({});  // the fixture's oracle checks what it left
    EXPECT_EQ(failed.exitStatus, c.failure.exitStatus);
    ASSERT_FALSE(failed.progress.empty());
    EXPECT_EQ(failed.progress.back(), c.failure.last);
}

INSTANTIATE_TEST_SUITE_P(BeforeAndFailure, RollbackTest, ::testing::ValuesIn(AllRollbackCases()),
                         [](const auto& info) {
                             return info.param.before + "_then_" + info.param.failure.name;
                         });

class DeviceTreeTest : public RecoveryTest {
  protected:
    void SetUp() override {
        configure_ = [](sim::ApplianceConfig& config, sim::PackageConfig&) {
            config.boot2Files["model.dtb"] = "old device tree";
        };
        RecoveryTest::SetUp();
    }
};

// A backup kept from a killed run covers the images that run's package
// replaces. The package re-issued with one more image, which the partition
// also has: that image is backed up before it is touched, and a failure puts
// it back instead of removing it.
TEST_F(DeviceTreeTest, KeptBackupIsExtendedByAnImageItDoesNotCover) {
    RunKilled({"installed", nullptr, nullptr, After('P', 40)});
    appliance_->WriteFile(kUpdateDir + "/model.dtb", "new device tree");
    appliance_->WriteFile(
        kUpdateDir + "/checksum.kavo",
        appliance_->ReadFile(kUpdateDir + "/checksum.kavo") +
            sim::ChecksumEntry(appliance_->HostPath(kUpdateDir + "/model.dtb"), "model.dtb"));
    NoteChangeByTest(kUpdateDir + "/model.dtb");
    NoteChangeByTest(kUpdateDir + "/checksum.kavo");
    FailStaging(*appliance_);
    const sim::RunResult failed = Run({});
    EXPECT_EQ(failed.exitStatus, 26);
    EXPECT_EQ(appliance_->BootPartitionFiles(2)["model.dtb"], "old device tree");
}

// The backup's removal at the end of a run that went through, cut short
// after the kernel's copy went: what is left never passes for a backup, and
// a run that fails afterwards puts back what it found, kernel included.
TEST_F(RecoveryTest, BackupWhoseRemovalWasCutShortIsNeverTakenForOne) {
    KillInside(*appliance_, "/bin/rm",
               "for t; do :; done; case \"$t\" in */kavob@ckup*) [ -e \"$t\" ] ;; *) false ;; esac",
               Tool::kNotRun, "for t; do :; done; rm -f \"$t/zImage\"");
    RunKilled({});
    ASSERT_TRUE(BootHasNewImages());
    oldSystem_ = sim::TakeSnapshot(*appliance_);  // the update had gone through
    FailStaging(*appliance_);
    const sim::RunResult failed = Run({});
    EXPECT_EQ(failed.exitStatus, 26);
    EXPECT_TRUE(BootHasNewImages());
}

// Names an earlier update left on the volume: the new payload takes their
// place (never lands inside them), and they are gone once it has. The SAS
// tool is replaced only by an update that carries one.
TEST_F(RecoveryTest, StalePayloadOnTheVolumeMakesRoomForTheNewOne) {
    PlaceStaleStagingNames(*appliance_);
    const sim::RunResult result = Run({});
    ExpectFinished(result, appliance_->InstallFlagReferences());
    const std::map<std::string, std::string> staged =
        appliance_->DescribeDirectory("/volume1/KavoUpgradePackages");
    EXPECT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged.count("Sample.kpk"), 1u);
    EXPECT_FALSE(OnVolume("KavoUpgrade.tar.gz"));
    EXPECT_EQ(appliance_->ReadFile("/volume1/sas_fw_upgrade_tool/tool"), "old sas tool\n");
    EXPECT_FALSE(OnVolume("KavoUpgrade.prev"));
}

// A termination signal while the archives are moved: they all go back where
// they came from, and so does what the volume held under their names.
TEST_F(RecoveryTest, TermWhileMovingPutsEveryArchiveBack) {
    PlaceStaleStagingNames(*appliance_);
    SignalInside(*appliance_, "/bin/mv", HasArgument(kUpdateDir + "/packages"), SIGTERM);
    const sim::RunResult failed = Run({});  // the fixture's oracle checks what it left
    EXPECT_EQ(failed.exitStatus, 26);
    EXPECT_TRUE(failed.HasSyslog("terminated by signal 15"));
}

// ---- No child outlives the updater ------------------------------------------

// A program the updater started, at work when only the updater is killed:
// the stand-in kills the updater, then goes on as a program that would write
// for a minute more. It must die with the updater, whichever runner started
// it (an argument vector or a shell line).
struct ChildAtWork {
    std::string name;
    std::string tool;
    std::string condition;
};

const ChildAtWork kChildrenAtWork[] = {
    {"cp_of_the_recover_patch", "/bin/cp", HasArgument("/tmpRoot/.kavo/patch.new")},
    {"cp_of_the_backup", "/bin/cp", "case \"$*\" in *kavob@ckup.new*) true ;; *) false ;; esac"},
    {"mv_of_the_packages", "/bin/mv", HasArgument(kUpdateDir + "/packages")},
    {"mount_of_the_system_partition", "/bin/mount", "true"},
};

void PrintTo(const ChildAtWork& c, std::ostream* out) {
    *out << c.name;
}

class ChildAtWorkTest : public RecoveryTest, public ::testing::WithParamInterface<ChildAtWork> {};

TEST_P(ChildAtWorkTest, DiesWithTheUpdater) {
    const ChildAtWork& c = GetParam();
    const std::string original = appliance_->PreserveOriginal(c.tool);
    appliance_->InstallStandInScript(
        c.tool, "if [ ! -e " + std::string(kKilledMark) + " ] && " + c.condition +
                    "; then\n  : > " + kKilledMark + "\n  " + sim::SignalProgramCommand(SIGKILL) +
                    "\n  exec sleep 60\nfi\nexec " + original + " \"$@\"\n");
    const sim::RunResult killed = RunKilled({});
    EXPECT_TRUE(appliance_->Exists(kKilledMark));
    EXPECT_TRUE(killed.survivors.empty()) << killed.survivors.front();
}

INSTANTIATE_TEST_SUITE_P(Children, ChildAtWorkTest, ::testing::ValuesIn(kChildrenAtWork),
                         [](const auto& info) { return info.param.name; });
