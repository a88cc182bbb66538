// Failures of a normal update at each step, run through the same scenario:
// the exit code and stage the upgrade service reads, what is undone on the
// boot partition and the data volume, and the log line that says why.
#include <syslog.h>
#include <unistd.h>

#include <functional>

#include "update_fixture.h"

namespace {

using sim::ProgressRecord;
using update_test::kUpdateDir;

enum class Boot { kUnchanged, kNew };

struct Fault {
    std::string name;
    std::vector<std::string> args;
    std::function<void(sim::ApplianceConfig&, sim::PackageConfig&)> configure;
    std::function<void(sim::Appliance&)> prepare;
    int exitStatus;
    ProgressRecord last;
    int installs;        // P:60 records
    Boot boot;           // second boot partition afterwards
    bool backupLeft;     // "kavob@ckup" still on the volume
    bool stagedRemoved;  // what the run staged on the volume taken away
    std::string syslog;  // text of a line the run logs
    std::string volume = "/volume1";
};

void PrintTo(const Fault& fault, std::ostream* out) {
    *out << fault.name;
}

// A BIOS image with what the flash tool needs; the tool exits with status.
void ShipBios(sim::PackageConfig& package, int status, bool withPlatformFile = true) {
    package.extras["bios.ROM"] = "bios image";
    if (withPlatformFile) {
        package.extras["platform.ini"] = "[platform]\n";
    }
    package.programs["H2OFFT-Lx64"] = "#!/bin/sh\nexit " + std::to_string(status) + "\n";
}

void InstallFlashModule(sim::Appliance& appliance) {
    appliance.WriteFile("/lib/modules/phy_alloc.ko", "module");
}

void BreakKernelListLine(sim::Appliance& appliance) {
    const std::string path = kUpdateDir + "/checksum.kavo";
    std::string list = appliance.ReadFile(path);
    const size_t line = list.find(" zImage ");
    const size_t start =
        list.rfind('\n', line) == std::string::npos ? 0 : list.rfind('\n', line) + 1;
    list.replace(start, list.find(' ', start) - start, "12345");
    appliance.WriteFile(path, list);
}

void DualHead(sim::ApplianceConfig& config, sim::PackageConfig&) {
    config.files["/etc.defaults/kavoinfo.conf"] =
        "unique=\"kavo_x86_ts451\"\nos_name=\"OVX\"\nsupport_dual_head=\"yes\"\n";
}

void NoSystemPartition(sim::Appliance& appliance) {
    unlink(appliance.HostPath("/dev/sata1p1").c_str());
}

const Fault kFaults[] = {
    {"verification_fails_once",
     {},
     nullptr,
     [](sim::Appliance& a) { update_test::FailKernelChecksum(a, 1); },
     0,
     {'R', 0},
     2,
     Boot::kNew,
     false,
     false,
     "failed to verify images, retry 0"},
    {"verification_fails_twice",
     {},
     nullptr,
     [](sim::Appliance& a) { update_test::FailKernelChecksum(a, 2); },
     0,
     {'R', 0},
     3,
     Boot::kNew,
     false,
     false,
     "failed to verify images, retry 1"},
    {"verification_fails_four_times",
     {},
     nullptr,
     [](sim::Appliance& a) { update_test::FailKernelChecksum(a, 4); },
     0,
     {'R', 0},
     5,
     Boot::kNew,
     false,
     false,
     "failed to verify images, retry 3"},
    {"checksum_list_does_not_match",
     {},
     nullptr,
     BreakKernelListLine,
     21,
     {'P', -21},
     5,
     Boot::kUnchanged,
     false,
     true,
     "failed to verify images, retry 4"},
    {"required_image_missing",
     {},
     [](sim::ApplianceConfig&, sim::PackageConfig& package) {
         package.bootImages = {{"zImage", "new kernel"}, {"rd.gz", "new ramdisk"}};
     },
     nullptr,
     19,
     {'P', -19},
     0,
     Boot::kUnchanged,
     false,
     false,
     "Lake of grub_cksum.kavo for upgrade"},
    {"backup_fails",
     {},
     [](sim::ApplianceConfig& config, sim::PackageConfig&) { config.boot2Files.erase("rd.gz"); },
     nullptr,
     15,
     {'P', -15},
     0,
     Boot::kUnchanged,
     false,  // a backup that is not complete never takes the backup's name
     false,
     "fail to backup images. cp -f -- '/tmp/bootmnt/rd.gz' '/volume1/kavob@ckup.new/rd.gz'"},
    {"install_fails",
     {},
     [](sim::ApplianceConfig&, sim::PackageConfig& package) {
         package.extras["vender"] = "new vendor data";  // its lines are looked up as "vendor"
     },
     nullptr,
     16,
     {'P', -16},
     0,
     Boot::kUnchanged,
     false,  // every image is back: the backup has served
     false,
     "Fail to get checksum. [/bin/grep -i -- 'vendor' checksum.kavo >> /tmp/checksum.kavo.tmp]"},
    {"volume_fills_up_while_decompressing",
     {"-x", "-v", "/volume2"},
     [](sim::ApplianceConfig& config, sim::PackageConfig& package) {
         config.volumes = {{"/volume1", 512ull << 20}, {"/volume2", 2ull << 20}};
         // Not zeros: xz would write those as a sparse file.
         std::string image;
         while (image.size() < (8u << 20)) {
             image += "system image block ";
         }
         package.systemImageFiles = {{"big.img", image}};
     },
     nullptr,
     26,
     {'C', -26},
     1,
     Boot::kUnchanged,
     false,
     true,
     "Fail to move/extract hda1 and packages!!",
     "/volume2"},
    {"flash_tool_exits_1",
     {},
     [](sim::ApplianceConfig&, sim::PackageConfig& package) { ShipBios(package, 1); },
     InstallFlashModule,
     21,
     {'P', -21},
     1,
     Boot::kUnchanged,
     false,
     true,
     "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed! 1"},
    {"flash_tool_exits_4",
     {},
     [](sim::ApplianceConfig&, sim::PackageConfig& package) { ShipBios(package, 4); },
     InstallFlashModule,
     0,
     {'R', 0},
     1,
     Boot::kNew,
     false,
     false,
     "==== Finish flash update ===="},
    {"flash_tool_exits_5",
     {},
     [](sim::ApplianceConfig&, sim::PackageConfig& package) { ShipBios(package, 5); },
     InstallFlashModule,
     21,
     {'P', -21},
     1,
     Boot::kUnchanged,
     false,
     true,
     "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed! 5"},
    {"bios_image_without_platform_file",
     {},
     [](sim::ApplianceConfig&, sim::PackageConfig& package) { ShipBios(package, 0, false); },
     InstallFlashModule,
     21,
     {'P', -21},
     1,
     Boot::kUnchanged,
     false,
     true,
     "Bios upgrade needed file not exist, skip BIOS updating"},
    {"recover_patch_fails_on_dual_head",
     {},
     DualHead,
     NoSystemPartition,
     61,
     {'C', -61},
     1,
     Boot::kUnchanged,
     false,
     true,
     "Failed to backup image"},
    {"recover_patch_fails_on_single_head",
     {},
     nullptr,
     NoSystemPartition,
     0,
     {'R', 0},
     1,
     Boot::kNew,
     false,
     false,
     "fail to mount root partition at /tmpRoot"},
    {"group_update_with_a_refused_version",
     {"-g"},
     nullptr,
     [](sim::Appliance& a) { a.WriteFile(kUpdateDir + "/VERSION", ""); },
     16,
     {'P', -16},
     0,
     Boot::kUnchanged,
     false,
     false,
     "Failed to get patch (/volume1/upd@te) info"},
};

class FaultTest : public update_test::UpdateTest, public ::testing::WithParamInterface<Fault> {
  protected:
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig& package) override {
        if (GetParam().configure) {
            GetParam().configure(config, package);
        }
    }
};

TEST_P(FaultTest, EndsWithItsCodeAndUndo) {
    const Fault& fault = GetParam();
    if (fault.prepare) {
        fault.prepare(*appliance_);
    }
    // Left by an earlier update, and this one carries no index database: not
    // this run's to take away.
    appliance_->WriteFile(fault.volume + "/KavoUpgradeIndexdb.txz", "staged before");
    const auto bootBefore = appliance_->BootPartitionFiles(2);

    const sim::RunResult result = Run(fault.args);
    EXPECT_EQ(result.exitStatus, fault.exitStatus);
    ASSERT_FALSE(result.progress.empty());
    EXPECT_EQ(result.progress.back(), fault.last);
    EXPECT_EQ(update_test::Count(result.progress, {'P', 60}), fault.installs);
    if (fault.boot == Boot::kNew) {
        EXPECT_TRUE(BootHasNewImages());
    } else {
        EXPECT_EQ(appliance_->BootPartitionFiles(2), bootBefore);
    }
    EXPECT_EQ(OnVolume("kavob@ckup", fault.volume), fault.backupLeft);
    EXPECT_EQ(appliance_->ReadFile(fault.volume + "/KavoUpgradeIndexdb.txz"), "staged before");
    EXPECT_FALSE(fault.stagedRemoved && OnVolume("KavoUpgrade.tar", fault.volume));
    EXPECT_TRUE(result.HasSyslog(fault.syslog)) << fault.syslog;
    // Images the update brought but the partition never had leave nothing to
    // restore: that is no failure of the rollback.
    EXPECT_FALSE(result.HasSyslog("fail to rollback flash"));
    EXPECT_FALSE(result.HasSyslog("remove it from kavoboot"));
    const std::string failed =
        "Failed to accomplish the update! (errno = " + std::to_string(fault.exitStatus) + ")";
    EXPECT_EQ(result.updateLog.find(failed) != std::string::npos, fault.exitStatus != 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return info.param.name; });

using FirstBootPartitionTest = update_test::UpdateTest;

// A group update that cannot copy to the first boot partition (no "grub.conf")
// tries five times, then fails; the second boot partition keeps its new images.
TEST_F(FirstBootPartitionTest, IsTriedFiveTimesAtInfoPriority) {
    appliance_->WriteFile(kUpdateDir + "/.update_kavoboot1", "");
    const sim::RunResult result = Run({"-g"});
    EXPECT_EQ(result.exitStatus, 21);
    EXPECT_EQ(result.progress.back(), (ProgressRecord{'P', -21}));
    EXPECT_TRUE(BootHasNewImages());
    EXPECT_FALSE(OnVolume("kavob@ckup"));
    EXPECT_TRUE(HasLine(result, "updater.c", "Failed to update grub.conf on kavoboot1"));
    EXPECT_TRUE(HasLine(result, "updater.c", "fail to specially upgrade factory partition"));
    std::vector<std::string> retries;
    for (const sim::SyslogLine& line : result.syslog) {
        if ((line.priority & 7) == LOG_INFO) {
            retries.push_back(line.text.substr(line.text.find(' ') + 1));
        }
    }
    EXPECT_EQ(retries,
              (std::vector<std::string>{"failed to specially update factory partition, retry 0",
                                        "failed to specially update factory partition, retry 1",
                                        "failed to specially update factory partition, retry 2",
                                        "failed to specially update factory partition, retry 3",
                                        "failed to specially update factory partition, retry 4"}));
    // Five attempts on the first boot partition after the second's two mounts.
    EXPECT_EQ(BootMounts(), 5u + 5u);
}

}  // namespace
