// The analysis step of an update as the upgrade service sees it: refusals with
// their exit codes, messages and log lines, and the accepted upgrade path.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <functional>

#include "appliance_fixture.h"

namespace {

using Keys = std::map<std::string, std::string>;

// The product version is derived from the first two arguments: "6", "2", "7321" gives
// productversion "6.2" with buildnumber "7321".
std::string SystemVersion(const std::string& major, const std::string& minor,
                          const std::string& build) {
    return sim::KeyValueText({{"majorversion", major},
                              {"minorversion", minor},
                              {"productversion", major + "." + minor},
                              {"buildphase", "GM"},
                              {"buildnumber", build}});
}

// The analysis tests skip the flash stage of an accepted update.
void SkipFlashStage(sim::PackageConfig& package) {
    package.extras["noflashupdate"] = "";
}

// The analysis passed when the run got past the analysis stage.
bool PassedAnalysis(const sim::RunResult& result) {
    // One record of a stage other than 'A' is enough. A run without progress records counts as not
    // passed, so this cannot judge the disk check mode, which reports none.
    for (const sim::ProgressRecord& record : result.progress) {
        if (record.stage != 'A') {
            return true;
        }
    }
    return false;
}

// One system version and the package keys that differ from the default, with the outcome expected
// of the gate. For an accepted case the message and syslog fields are not looked at.
struct GateCase {
    std::string name;
    std::string systemVersion;
    Keys package;
    int exitStatus;       // 0: accepted
    std::string message;  // extramsg written, "" for none
    std::string syslog;   // a line the refusal logs
};

class GateTest : public ApplianceTest {
  protected:
    void Configure(sim::ApplianceConfig&, sim::PackageConfig& package) override {
        SkipFlashStage(package);
    }
    // Sets up both version records, runs the updater and checks the result. All cases of a test
    // share one appliance, so everything a case depends on is written anew here.
    void Run(const GateCase& c) {
        SCOPED_TRACE(c.name);
        appliance_->WriteFile("/etc.defaults/VERSION", c.systemVersion);
        // Starting from the defaults each time keeps a key changed by one case, such as "unique",
        // out of the next.
        Keys package = sim::DefaultPackageVersion();
        for (const auto& [key, value] : c.package) {
            package[key] = value;
        }
        appliance_->WriteFile(std::string(sim::kUpdateDirectory) + "/VERSION",
                              sim::KeyValueText(package));
        // Emptied so that the text of an earlier refusal cannot be taken for this run's message.
        appliance_->WriteFile("/tmp/update.message", "");
        const sim::RunResult result = RunUpdater({});
        // Acceptance means that the run left stage 'A' and wrote no message. The exit status is
        // not checked, since it also depends on the stages that follow.
        if (c.exitStatus == 0) {
            EXPECT_TRUE(PassedAnalysis(result));
            EXPECT_EQ(result.message, "");
            return;
        }
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        // A refusal reports exactly one progress record, the exit code negated: code 20 gives
        // {'A', -20}.
        EXPECT_EQ(result.progress, (std::vector<sim::ProgressRecord>{{'A', -c.exitStatus}}));
        EXPECT_EQ(result.message, c.message.empty() ? "" : "extramsg=\"" + c.message + "\"\n");
        EXPECT_TRUE(result.HasSyslog(c.syslog)) << c.syslog;
        EXPECT_TRUE(
            result.HasSyslog("fail to analyze, error = " + std::to_string(c.exitStatus) + ", "));
        // The other refusals must come before the upgrade path is logged. Code 12 is left out
        // because that line may already be in the log when the model is compared.
        if (c.exitStatus != 12) {  // the model is checked after an accepted gate
            EXPECT_EQ(result.updateLog.find("Upgrade from version"), std::string::npos);
        }
    }
};

// The default package is 6.2 build 7400. Versions that need a step in between give 20, a build
// equal to or above the package's gives 10, and another model gives 12. The system 1.9 has build
// 7400 as well, yet must give 13, so its major version has to be judged before its build.
TEST_F(GateTest, VersionAndBuildBands) {
    // The orgOVXVersion expected in the log is the major version times 100 plus the last two
    // digits of the minor: 6.2 gives 602, and 4.105 gives 405, which is why it is treated like
    // 4.5.
    const GateCase cases[] = {
        {"6.2-7000 needs 6.0-7321",
         SystemVersion("6", "2", "7000"),
         {},
         20,
         "Please upgrade to OVX 6.0-7321 first.",
         "orgOVXVersion=602"},
        {"5.2-5500 needs 5.2-5565",
         SystemVersion("5", "2", "5500"),
         {},
         20,
         "Please upgrade to OVX 5.2-5565 first.",
         "orgOVXVersion=502"},
        {"4.3 needs 5.0",
         SystemVersion("4", "3", "4000"),
         {},
         20,
         "Please upgrade to OVX 5.0 first.",
         "orgOVXVersion=403"},
        {"minor 105 counts as 5",
         SystemVersion("4", "105", "4000"),
         {},
         20,
         "Please upgrade to OVX 5.0 first.",
         "orgOVXVersion=405"},
        {"4.2 needs 4.3",
         SystemVersion("4", "2", "4000"),
         {},
         20,
         "Please upgrade to OVX 4.3 first.",
         "orgOVXVersion=402"},
        {"2.0 needs 2.1",
         SystemVersion("2", "0", "2000"),
         {},
         20,
         "Please upgrade to OVX 2.1 first.",
         "orgOVXVersion=200"},
        {"major 1",
         SystemVersion("1", "9", "7400"),
         {},
         13,
         "",
         "orgMajorVersion=1, patch version: 6"},
        {"same build",
         SystemVersion("7", "0", "7400"),
         {},
         10,
         "",
         "orgBuildNumber = 7400, newBuildNumber=7400"},
        {"older package",
         SystemVersion("7", "0", "7500"),
         {},
         10,
         "",
         "orgBuildNumber = 7500, newBuildNumber=7400"},
        {"other model",
         SystemVersion("6", "2", "7321"),
         {{"unique", "kavo_arm_ts131"}},
         12,
         "",
         "Org Unique = [kavo_x86_ts451], New Unique=[kavo_arm_ts131]"},
        {"unique differs in case only",
         SystemVersion("6", "2", "7321"),
         {{"unique", "KAVO_X86_TS451"}},
         0,
         "",
         ""},
        {"newer build", SystemVersion("6", "2", "7321"), {}, 0, "", ""},
    };
    for (const GateCase& c : cases) {
        Run(c);
    }
}

// The first run uses the fixture's own system, 6.2 build 7321, against the default package.
TEST_F(GateTest, AcceptedUpgradeIsLogged) {
    const sim::RunResult result = RunUpdater({});
    EXPECT_TRUE(PassedAnalysis(result));
    EXPECT_NE(result.updateLog.find("\tUpgrade from version 6.2.7321 to version 6.2.7400\n"),
              std::string::npos)
        << result.updateLog;
    EXPECT_TRUE(HasLine(result, "updater_util.c", "orgBuildNumber = 7321, newBuildNumber=7400"));

    // Without a productversion key the logged version is put together from major, minor and build
    // phase: 6, 2 and 3 with build 7330 give "6.2.3.7330".
    appliance_->WriteFile("/etc.defaults/VERSION", sim::KeyValueText({{"majorversion", "6"},
                                                                      {"minorversion", "2"},
                                                                      {"buildphase", "3"},
                                                                      {"buildnumber", "7330"}}));
    const sim::RunResult noProduct = RunUpdater({});
    EXPECT_NE(noProduct.updateLog.find("\tUpgrade from version 6.2.3.7330 to version 6.2.7400\n"),
              std::string::npos)
        << noProduct.updateLog;
}

// Each case spoils the package's VERSION in one way and expects the analysis to stop with a single
// record. The cases run in the order of the table and some undo what the one before left at the
// path, so they cannot be reordered freely.
TEST_F(GateTest, UnreadablePackageRecordsAreRefused) {
    const std::string versionPath = std::string(sim::kUpdateDirectory) + "/VERSION";
    struct Case {
        std::string name;
        std::function<void()> prepare;
        int exitStatus;
        std::string syslog;
    };
    const auto withKeys = [&](Keys changes, std::vector<std::string> removed = {}) {
        // The returned function runs later, in the loop below, when the parameters of withKeys are
        // gone; it therefore holds copies of them. It writes a complete default record with just
        // the given changes, whatever the previous case wrote.
        return [this, changes, removed, versionPath] {
            Keys keys = sim::DefaultPackageVersion();
            for (const auto& [key, value] : changes)
                keys[key] = value;
            for (const auto& key : removed)
                keys.erase(key);
            appliance_->WriteFile(versionPath, sim::KeyValueText(keys));
        };
    };
    const std::string fileLine = "the file [" + versionPath + "]";
    // Sizes are signed 64-bit numbers, at most 9223372036854775807. 4611686018427387904 is 2^62,
    // so doubling it gives 2^63, one too many. 3000000000000000000 can be doubled, but four of
    // them add up to 12000000000000000000, which no longer fits. The largest extract size fits by
    // itself and leaves no room for adding anything.
    const Case cases[] = {
        {"empty", [&] { appliance_->WriteFile(versionPath, ""); }, 7, fileLine},
        {"owner cannot read",
         [&] {
             // A valid record first: the case before left an empty file, which would be refused
             // whatever its mode.
             withKeys({})();
             // Mode 0244 takes the read bit from the owner alone; group and others could still
             // read the file, and it is refused all the same.
             chmod(appliance_->HostPath(versionPath).c_str(), 0244);
         },
         7, fileLine},
        {"directory",
         [&] {
             // The file has to make way, or mkdir would fail and the case would test the file of
             // the previous one.
             unlink(appliance_->HostPath(versionPath).c_str());
             mkdir(appliance_->HostPath(versionPath).c_str(), 0755);
         },
         7, fileLine},
        {"fifo",
         [&] {
             // Removes the directory of the previous case. Nobody writes to the fifo, so an
             // updater that simply opened it for reading would hang here instead of giving 7.
             rmdir(appliance_->HostPath(versionPath).c_str());
             mkfifo(appliance_->HostPath(versionPath).c_str(), 0644);
         },
         7, fileLine},
        {"no unique",
         [&] {
             // The fifo goes before the record is written, since opening a fifo for writing can
             // block while nobody reads it.
             unlink(appliance_->HostPath(versionPath).c_str());
             withKeys({}, {"unique"})();
         },
         9, "fail to analyze, error = 9"},
        {"no build number", withKeys({}, {"buildnumber"}), 7, "Fail to read new build number"},
        {"no extract size", withKeys({}, {"extractsize"}), 7, "Fail to get patch size"},
        {"build not a number", withKeys({{"buildnumber", "next"}}), 7,
         "bad buildnumber or version of patch in [" + versionPath + "]: next, 6, 2"},
        {"major too long for its buffer", withKeys({{"majorversion", "10000"}}), 7,
         "Fail to read new major version"},
        {"truncated",
         [&] { appliance_->WriteFile(versionPath, "unique=\"kavo_x86_ts451\"\nmajorver"); }, 7,
         "Fail to read new major version"},
        // Sizes whose room could not be computed must never pass a space check.
        {"largest extract size", withKeys({{"extractsize", "9223372036854775807"}}), 7,
         "Patch sizes out of range in [" + versionPath + "]"},
        {"negative extract size", withKeys({{"extractsize", "-5000000"}}), 7,
         "Bad extractsize [-5000000]"},
        {"package size beyond 64 bits", withKeys({{"packageextractsize", "99999999999999999999"}}),
         7, "Bad packageextractsize [99999999999999999999]"},
        {"negative kavohdpack size", withKeys({{"kavohdpackimgextractsize", "-1"}}), 7,
         "Bad kavohdpackimgextractsize [-1]"},
        {"size that cannot be doubled", withKeys({{"packageextractsize", "4611686018427387904"}}),
         7, "Patch sizes out of range in [" + versionPath + "]"},
        {"sizes whose sum overflows",
         withKeys({{"extractsize", "3000000000000000000"},
                   {"packageextractsize", "3000000000000000000"},
                   {"indexdbextractsize", "3000000000000000000"},
                   {"kavohdpackimgextractsize", "3000000000000000000"}}),
         7, "Patch sizes out of range in [" + versionPath + "]"},
    };
    // The preparation runs right before its own run, never ahead for the whole table, because all
    // cases use the same path.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const sim::RunResult result = RunUpdater({});
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_EQ(result.progress, (std::vector<sim::ProgressRecord>{{'A', -c.exitStatus}}));
        EXPECT_TRUE(result.HasSyslog(c.syslog)) << c.syslog;
        EXPECT_FALSE(PassedAnalysis(result));
    }
}

// The counterpart for the installed system's own records: a fault in kavoinfo.conf gives 8, one in
// VERSION gives 6. A build number of 0 is refused like a missing one, though with another log
// line.
TEST_F(GateTest, BrokenSystemRecordsAreRefused) {
    const struct {
        std::string name;
        std::string file;
        std::string content;
        int exitStatus;
        std::string syslog;
    } cases[] = {
        {"no unique", "/etc.defaults/kavoinfo.conf", "os_name=\"OVX\"\n", 8,
         "fail to read company in //etc.defaults/kavoinfo.conf"},
        {"no build", "/etc.defaults/VERSION",
         "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"1\"\n", 6,
         "fail to read buildnumber in //etc.defaults/VERSION"},
        {"build zero", "/etc.defaults/VERSION", SystemVersion("6", "2", "0"), 6,
         "bad buildnumber or version of system in [/]: 0, 6, 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept and put back after the run, so that each case has one broken file. Otherwise the
        // missing "unique" of the first case would still be missing in the other two.
        const std::string saved = appliance_->ReadFile(c.file);
        appliance_->WriteFile(c.file, c.content);
        const sim::RunResult result = RunUpdater({});
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_TRUE(result.HasSyslog(c.syslog)) << c.syslog;
        appliance_->WriteFile(c.file, saved);
    }
}

class RaidSpaceTest : public ApplianceTest {
  protected:
    // Gives the system partition 2097152 KB, which is 2 GiB. The test's limits are worked out from
    // this number, so both must change together.
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig& package) override {
        SkipFlashStage(package);
        config.raidModel = true;
        config.systemPartitionBytes = 2097152ull * 1024;
        config.files["/etc.defaults/kavoinfo.conf"] =
            "unique=\"kavo_x86_ts451\"\nsupportraid=\"yes\"\n";
    }
};

TEST_F(RaidSpaceTest, SystemPartitionMustHoldExtractSizePlusReserve) {
    const std::string versionPath = std::string(sim::kUpdateDirectory) + "/VERSION";
    // The need is the extract size plus a reserve of 10240 KB. 2086912 + 10240 is 2097152, exactly
    // the partition, and fits; one KB more needs 2097153 and does not. These are the two numbers
    // in the expected log line.
    for (const auto& [extract, fits] : {std::pair{"2086912", true}, std::pair{"2086913", false}}) {
        Keys keys = sim::DefaultPackageVersion();
        keys["extractsize"] = extract;
        appliance_->WriteFile(versionPath, sim::KeyValueText(keys));
        const sim::RunResult result = RunUpdater({});
        EXPECT_EQ(PassedAnalysis(result), fits) << extract;
        if (!fits) {
            EXPECT_EQ(result.exitStatus, 16);
            EXPECT_EQ(result.progress, (std::vector<sim::ProgressRecord>{{'A', -16}}));
            EXPECT_EQ(result.message,
                      "extramsg=\"System volume is insufficient to extract upgrade patch, please "
                      "backup all files and restore to factory default.\"\n");
            EXPECT_TRUE(HasLine(result, "updater_util.c",
                                "System Partition is not sufficient. (2097152 < 2097153)"));
        }
    }
}

// Replaces sfdisk by a script, so the tests choose the partition layout the updater sees without
// changing the disk.
class DiskSpaceTest : public ApplianceTest {
  protected:
    void Configure(sim::ApplianceConfig&, sim::PackageConfig& package) override {
        SkipFlashStage(package);
    }
    // sfdisk lists the system partition with the given sectors and the
    // partition after the swap area at the given start.
    void Partitions(const std::string& sectors, const std::string& thirdStart) {
        // The script answers by its third argument, as in "-l -uS -N1 /dev/sata1"; for anything
        // but -N1 and -N3 it prints nothing. A change in the order of the updater's arguments
        // would therefore look like an unreadable listing.
        appliance_->InstallStandInScript("/sbin/sfdisk",
                                         "case \"$3\" in\n"
                                         "  -N1) echo '/dev/sata1p1 2048 532129 " +
                                             sectors +
                                             " 83 Linux' ;;\n"
                                             "  -N3) echo '/dev/sata1p3 " +
                                             thirdStart +
                                             " 9175039 4194304 83 Linux' ;;\n"
                                             "esac\n");
    }
    // Only the extract size differs from the default package. The layout stays as last set by
    // Partitions, so that has to be called first.
    sim::RunResult RunWithExtract(const std::string& extract) {
        Keys keys = sim::DefaultPackageVersion();
        keys["extractsize"] = extract;
        appliance_->WriteFile(std::string(sim::kUpdateDirectory) + "/VERSION",
                              sim::KeyValueText(keys));
        return RunUpdater({});
    }
};

// Checks both sides of the limit for two layouts that differ only in where the third partition
// starts. The reserve of 10240 KB counts here too.
TEST_F(DiskSpaceTest, LegacyPartitionCountsAsResizedOnlyAfterAHighThirdPartition) {
    // With the third partition this far out the limit is 361431 KB, more than the partition holds
    // now: 351191 + 10240 just fits, 351192 does not.
    Partitions("530082", "4980736");
    EXPECT_TRUE(PassedAnalysis(RunWithExtract("351191")));
    const sim::RunResult tooBig = RunWithExtract("351192");
    EXPECT_EQ(tooBig.exitStatus, 16);
    EXPECT_TRUE(
        HasLine(tooBig, "updater_util.c", "System Partition is not sufficient. (361431 < 361432)"));

    // With a third partition this near, the present size counts: 530082 sectors of 512 bytes are
    // 265041 KB. 254802 + 10240 is 265042, one too many.
    Partitions("530082", "1333331");
    const sim::RunResult notResizable = RunWithExtract("254802");
    EXPECT_EQ(notResizable.exitStatus, 16);
    EXPECT_TRUE(
        HasLine(notResizable, "updater_util.c", "System Partition is not resizeable. (1333331)"));
    EXPECT_TRUE(HasLine(notResizable, "updater_util.c",
                        "System Partition is not sufficient. (265041 < 265042)"));
    // One KB less needs exactly 265041 KB, so the update goes on although the partition cannot be
    // resized.
    EXPECT_TRUE(PassedAnalysis(RunWithExtract("254801")));

    const std::vector<std::vector<std::string>> calls = appliance_->StandInCalls("/sbin/sfdisk");
    // Must stop the test when it fails, because front() of an empty vector is undefined.
    ASSERT_FALSE(calls.empty());
    // The first call asks for partition 1 alone, in sectors; the sizes above rest on that unit.
    EXPECT_EQ(calls.front(), (std::vector<std::string>{"-l", "-uS", "-N1", "/dev/sata1"}));
}

TEST_F(DiskSpaceTest, UnreadablePartitionListingCountsAsNoRoom) {
    // The first line lacks only the last field, the second also lacks the size, and the third is
    // empty. The 4980480 sectors of the first would be 2490240 KB, ample for the 1024 KB asked
    // for, so the refusal can only come from the listing.
    for (const std::string line :
         {"/dev/sata1p1 2048 532129 4980480 83", "/dev/sata1p1 2048", ""}) {
        appliance_->InstallStandInScript("/sbin/sfdisk", "echo '" + line + "'\n");
        const sim::RunResult result = RunWithExtract("1024");
        EXPECT_EQ(result.exitStatus, 16) << line;
        EXPECT_TRUE(HasLine(result, "updater_util.c", "RCPartitionConfigs(/dev/sata1p1) failed"))
            << line;
    }
}

// Old systems are only analysed during a network install (an installed one of
// build 7320 or older is sent to an intermediate version first); the payload
// then needs room on a data volume.
class VolumeSpaceTest : public ApplianceTest {
  protected:
    // Reads volumes_ and build_ when it is called, so a derived class has to set them before it
    // calls this version; set afterwards they would have no effect.
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig& package) override {
        config.installedSystem = false;
        config.volumes = volumes_;
        config.files["/etc.defaults/VERSION"] = SystemVersion("6", "1", build_);
        package.directory = "/tmp/upd@te";
        SkipFlashStage(package);
    }
    // Starts the updater from the package directory that Configure chose; the two paths must stay
    // the same.
    sim::RunResult RunFromTmp() {
        sim::RunOptions options;
        options.argv = {"/tmp/upd@te/updater"};
        return appliance_->Run(options);
    }
    std::vector<sim::VolumeConfig> volumes_;
    // Old enough for the volume check to run. A derived class that wants it skipped sets a higher
    // build.
    std::string build_ = "7000";
};

// Twice 4096 KB is 8192 KB, the very 8 << 20 bytes given to the volume. The next test class adds
// one page, and together they pin the limit from both sides.
class ExactlyTwiceTheExtractSize : public VolumeSpaceTest {
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig& package) override {
        volumes_ = {{"/volume1", 8ull << 20}};  // the default package archives extract to 4096 KB
        VolumeSpaceTest::Configure(config, package);
    }
};

TEST_F(ExactlyTwiceTheExtractSize, IsNotEnough) {
    const sim::RunResult result = RunFromTmp();
    EXPECT_EQ(result.exitStatus, 16);
    EXPECT_EQ(result.message,
              "extramsg=\"Insufficient capacity for update. Please make sure the volume has at "
              "least 9.00 MB available.\"\n");
    EXPECT_TRUE(HasLine(result, "updater_util.c", "CheckPackageSize, err=-1"));
    // A refused network install must not leave anything mounted either.
    EXPECT_TRUE(appliance_->ForeignMounts().empty());
}

// Adds 4096 bytes to the size that was refused. The USB volume listed first has only 1 MB, so the
// test also shows that a small one ahead of a fitting data volume does no harm.
class OnePageMoreThanTwice : public VolumeSpaceTest {
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig& package) override {
        volumes_ = {{"/volumeUSB1/usbshare", 1ull << 20}, {"/volume1", (8ull << 20) + 4096}};
        VolumeSpaceTest::Configure(config, package);
    }
};

TEST_F(OnePageMoreThanTwice, IsEnough) {
    const sim::RunResult result = RunFromTmp();
    EXPECT_TRUE(PassedAnalysis(result));
    EXPECT_TRUE(HasLine(result, "updater_util.c", "CheckPackageSize, err=0"));
}

// The 1 MB here is far below the 8 MB needed, yet the check must end with err=0: with only USB
// volumes there is no data volume to hold to the limit.
class OnlyUsbVolumes : public VolumeSpaceTest {
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig& package) override {
        volumes_ = {{"/volumeUSB1/usbshare", 1ull << 20}};
        VolumeSpaceTest::Configure(config, package);
    }
};

TEST_F(OnlyUsbVolumes, PassTheCheck) {
    const sim::RunResult result = RunFromTmp();
    EXPECT_TRUE(PassedAnalysis(result));
    EXPECT_TRUE(HasLine(result, "updater_util.c", "CheckPackageSize, err=0"));
}

// The same kind of network install with a 1 MB data volume, which a system of build 7000 would be
// refused for. Only the build decides here.
class NewerSystemSkipsTheCheck : public VolumeSpaceTest {
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig& package) override {
        volumes_ = {{"/volume1", 1ull << 20}};
        build_ = "7278";
        VolumeSpaceTest::Configure(config, package);
    }
};

TEST_F(NewerSystemSkipsTheCheck, EvenWithATinyVolume) {
    const sim::RunResult result = RunFromTmp();
    EXPECT_TRUE(PassedAnalysis(result));
    // A check that ran and passed would log err=0. The missing line shows that it did not run at
    // all.
    EXPECT_FALSE(result.HasSyslog("CheckPackageSize, err="));
}

// During a network install the disk may already hold a system, mounted at
// "/tmpRoot" for the comparison and always unmounted again.
class DiskSystemTest : public ApplianceTest {
  protected:
    // No installed system means a network install, which makes the updater look for a system on
    // the disk.
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig& package) override {
        config.installedSystem = false;
        SkipFlashStage(package);
    }
    // Puts a system of this build on the disk's system partition.
    void InstallSystemOnDisk(const std::string& build) {
        const std::string version = SystemVersion("6", "2", build);
        sim::RunOptions options;
        // The function runs in place of the updater, and its return value arrives as the exit
        // status: 1 for a failed mount, 2 for a failed unmount. It may hold the version by
        // reference because Run is called before this method returns.
        options.function = [&version] {
            mkdir("/mnt/disk", 0755);
            if (mount("/dev/sata1p1", "/mnt/disk", "ext4", 0, nullptr) != 0)
                return 1;
            // The results of mkdir are ignored on purpose of reuse: a second installation in the
            // same test finds the directories in place, and "w" replaces the old files.
            mkdir("/mnt/disk/etc.defaults", 0755);
            FILE* f = fopen("/mnt/disk/etc.defaults/VERSION", "w");
            fputs(version.c_str(), f);
            fclose(f);
            f = fopen("/mnt/disk/etc.defaults/kavoinfo.conf", "w");
            fputs("unique=\"kavo_x86_ts451\"\n", f);
            fclose(f);
            // The partition has to be released again, so that the updater finds it unmounted as it
            // would on a real start.
            return umount("/mnt/disk") == 0 ? 0 : 2;
        };
        // A failed ASSERT leaves only this helper; the calling test goes on, already marked as
        // failed.
        ASSERT_EQ(appliance_->Run(options).exitStatus, 0);
    }
};

TEST_F(DiskSystemTest, NoSystemOnTheDiskLetsTheUpdateGoOn) {
    const sim::RunResult result = RunUpdater({});
    EXPECT_TRUE(PassedAnalysis(result));
    EXPECT_TRUE(appliance_->ForeignMounts().empty());
}

// Build 7400 equals the package's and is accepted here, while the gate for an installed system
// refuses the same build with 10. Only a newer system on the disk, 7500, stops the update.
TEST_F(DiskSystemTest, PackageMayNotBeOlderThanTheSystemOnTheDisk) {
    for (const auto& [build, accepted] : {std::pair{"7400", true}, std::pair{"7500", false}}) {
        InstallSystemOnDisk(build);
        const sim::RunResult result = RunUpdater({});
        EXPECT_EQ(PassedAnalysis(result), accepted) << build;
        if (!accepted) {
            EXPECT_EQ(result.exitStatus, 10);
            EXPECT_EQ(result.progress, (std::vector<sim::ProgressRecord>{{'A', -10}}));
        }
        // Checked after both outcomes, because the refusal leaves the analysis by another way than
        // the acceptance.
        EXPECT_TRUE(appliance_->ForeignMounts().empty()) << build;
    }
}

// With "-d" and a directory the updater only compares the package with the disk and answers by its
// exit status. The first run, before anything is installed, must give 0 like an older or equal
// build.
TEST_F(DiskSystemTest, DiskCheckModeReturnsTheGatesCode) {
    const std::vector<std::string> args = {"-d", sim::kUpdateDirectory};
    const sim::RunResult empty = RunUpdater(args);
    EXPECT_EQ(empty.exitStatus, 0);
    for (const auto& [build, exitStatus] :
         {std::pair{"7300", 0}, std::pair{"7400", 0}, std::pair{"7500", 10}}) {
        InstallSystemOnDisk(build);
        const sim::RunResult result = RunUpdater(args);
        EXPECT_EQ(result.exitStatus, exitStatus) << build;
        // Progress belongs to real updates; the disk check must report none, even when it refuses.
        EXPECT_TRUE(result.progress.empty()) << build;
        EXPECT_TRUE(appliance_->ForeignMounts().empty()) << build;
    }
}

// The upgrade service may start the updater with SIGCHLD ignored and every
// signal blocked. Children would then be reaped before the updater could see
// how they ended; its start-up restores both, so the disk check judges its
// mount commands as usual.
TEST_F(DiskSystemTest, DiskCheckStartedWithSigchldIgnoredStillSeesItsCommandsEnd) {
    const auto runIgnoringSigchld = [this] {
        sim::RunOptions options;
        options.function = [] {
            // An ignored signal stays ignored across execv and the blocked mask is kept too, so
            // both are set here and the updater starts with them.
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGCHLD, &ignore, nullptr);
            sigset_t all;
            sigfillset(&all);
            sigprocmask(SIG_SETMASK, &all, nullptr);
            const std::string program = std::string(sim::kUpdateDirectory) + "/updater";
            char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-d"),
                                  const_cast<char*>(sim::kUpdateDirectory), nullptr};
            execv(argv[0], argv);
            // Reached only if execv fails. The value is neither of the two expected ones, so a
            // program that did not start cannot pass the test.
            return 126;
        };
        return appliance_->Run(options);
    };
    EXPECT_EQ(runIgnoringSigchld().exitStatus, 0);  // nothing on the disk yet
    // The first run alone would prove little, as 0 could also come from a misjudged mount. A 10
    // needs the disk's version to have been mounted and read.
    InstallSystemOnDisk("7500");
    EXPECT_EQ(runIgnoringSigchld().exitStatus, 10);  // the gate's refusal
    EXPECT_TRUE(appliance_->ForeignMounts().empty());
}

// Without the device node the mount must fail, in the plain run as well as in the disk check. Both
// give 5, but the message is logged from updater_util.c in the first and from updater.c in the
// second, hence the choice by args.empty().
TEST_F(DiskSystemTest, UnmountableSystemPartitionGivesFive) {
    unlink(appliance_->HostPath("/dev/sata1p1").c_str());
    for (const auto& args : {std::vector<std::string>{}, {"-d", sim::kUpdateDirectory}}) {
        const sim::RunResult result = RunUpdater(args);
        EXPECT_EQ(result.exitStatus, 5);
        EXPECT_TRUE(HasLine(result, args.empty() ? "updater_util.c" : "updater.c",
                            "fail to mount root partition at /tmpRoot"));
        EXPECT_TRUE(appliance_->ForeignMounts().empty());
    }
}

// Build 7300 on the disk would be accepted, so the 7 can only come from the emptied package
// record. It is the same code and log line that the plain analysis gives for an empty file.
TEST_F(DiskSystemTest, DiskCheckOfABrokenPackageGivesTheReadersCode) {
    InstallSystemOnDisk("7300");
    appliance_->WriteFile(std::string(sim::kUpdateDirectory) + "/VERSION", "");
    const sim::RunResult result = RunUpdater({"-d", sim::kUpdateDirectory});
    EXPECT_EQ(result.exitStatus, 7);
    EXPECT_TRUE(HasLine(result, "updater_util.c",
                        "the file [" + std::string(sim::kUpdateDirectory) + "/VERSION]"));
}

}  // namespace
