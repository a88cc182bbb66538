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
         KillInside(a, "/bin/cp", HasArgument("/tmpRoot/.kavo/patch"), Tool::kRunFirst);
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

int References(const std::string& flagWrites) {
    return static_cast<int>(std::count(flagWrites.begin(), flagWrites.end(), '1') -
                            std::count(flagWrites.begin(), flagWrites.end(), '0'));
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
        options.argv = {kUpdateDir + "/updater"};
        options.killWhen = point.killAfter.Predicate();
        options.killDelayMilliseconds = point.killDelayMilliseconds;
        const sim::RunResult result = appliance_->Run(options);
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
    std::string flagWrites = flag_->Take();
    if (c.mode == Mode::kReboot) {
        appliance_->Restart();
        flagWrites.clear();  // the kernel starts without references
    }
    const sim::RunResult again = RunUpdater({});
    flagWrites += flag_->Take();
    ExpectFinished(again, References(flagWrites));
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
    const sim::RunResult again = RunUpdater({});
    EXPECT_EQ(again.exitStatus, 21);
    EXPECT_EQ(again.progress.back(), (ProgressRecord{'P', -21}));
    EXPECT_TRUE(BootHasOldImages());
    EXPECT_TRUE(appliance_->ForeignMounts().empty());
    EXPECT_EQ(References(flag_->Take()), 0);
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
};

const Termination kTerminations[] = {
    {"term_while_installing", SIGTERM, After('P', 40), 16, {'P', -16}},
    {"int_while_backing_up", SIGINT, After('P', 10), 19, {'P', -19}},
    {"hup_while_decompressing", SIGHUP, After('C', 0), 26, {'C', -26}},
};

void PrintTo(const Termination& t, std::ostream* out) {
    *out << t.name;
}

class TerminationTest : public RecoveryTest, public ::testing::WithParamInterface<Termination> {};

TEST_P(TerminationTest, EndsTheStepThenRollsBack) {
    const Termination& t = GetParam();
    sim::RunOptions options;
    options.argv = {kUpdateDir + "/updater"};
    options.killWhen = t.when.Predicate();
    options.killSignal = t.signal;
    const sim::RunResult result = appliance_->Run(options);
    EXPECT_EQ(result.exitStatus, t.exitStatus);
    ASSERT_FALSE(result.progress.empty());
    EXPECT_EQ(result.progress.back(), t.last);
    EXPECT_TRUE(result.HasSyslog("terminated by signal " + std::to_string(t.signal)));
    EXPECT_TRUE(BootHasOldImages());
    EXPECT_FALSE(OnVolume("KavoUpgrade.tar"));
    EXPECT_FALSE(OnVolume("kavob@ckup"));
    EXPECT_TRUE(appliance_->ForeignMounts().empty());
    EXPECT_EQ(References(flag_->Take()), 0);

    const sim::RunResult again = RunUpdater({});
    ExpectFinished(again, References(flag_->Take()));
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationTest, ::testing::ValuesIn(kTerminations),
                         [](const auto& info) { return info.param.name; });

}  // namespace
