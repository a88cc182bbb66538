// The single-purpose modes: -b flashes a BIOS, -f updates the factory
// partition, -a checks a recover patch; each in the directory it is given.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>

#include "host.h"
#include "update_fixture.h"

namespace {

constexpr const char* kFirmwareDir = "/volume1/fw";

// One row of the BIOS table. An empty `syslog` means that no particular message is checked, and an
// `exitStatus` of 21 also makes the test expect the general "fail to upgrade BIOS" line.
struct BiosCase {
    std::string name;
    // The table is built before any appliance exists, so a row stores the work to do and the test
    // calls it once its own appliance is up.
    std::function<void(sim::Appliance&)> prepare;
    int exitStatus;
    bool flashed;  // the flash tool ran
    std::string syslog;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages; without it the struct would be shown as raw bytes.
void PrintTo(const BiosCase& c, std::ostream* out) {
    *out << c.name;
}

// A firmware directory with everything; the flash tool notes what it sees.
void FullKit(sim::Appliance& appliance, int toolStatus) {
    const std::string dir = kFirmwareDir;
    appliance.WriteFile(dir + "/bios.ROM", "bios image");
    appliance.WriteFile(dir + "/platform.ini", "[platform]\n");
    appliance.WriteFile(dir + "/H2OFFT-Lx64",
                        "#!/bin/sh\n"
                        "echo \"$@\" > /tmp/flash.args\n"
                        "cat /proc/sys/kernel/hardlockup_panic > /tmp/flash.lockup\n"
                        "grep -q ' /boot/efi ' /proc/mounts && echo mounted > /tmp/flash.efi\n"
                        "stat -c '%F %t:%T %a' /dev/mem > /tmp/flash.mem\n"
                        "exit " +
                            std::to_string(toolStatus) + "\n",
                        0755);
    appliance.WriteFile("/lib/modules/phy_alloc.ko", "module");
}

// `removed` is a path as the appliance sees it, and HostPath maps it to the real file. Only the
// pointer is captured, so it must outlive the returned function, as the string literals in the
// table do.
std::function<void(sim::Appliance&)> Kit(int toolStatus, const char* removed = nullptr) {
    return [toolStatus, removed](sim::Appliance& appliance) {
        FullKit(appliance, toolStatus);
        if (removed != nullptr) {
            unlink(appliance.HostPath(removed).c_str());
        }
    };
}

// Tool statuses 0 and 4 both count as success, while 1 and 5 end in 21. A missing image is a skip
// with status 0, but a missing platform file or kernel module is an error, even though its message
// also says skip.
const BiosCase kBiosCases[] = {
    {"flashed", Kit(0), 0, true, ""},
    {"tool_status_4_is_success", Kit(4), 0, true, ""},
    {"tool_status_1", Kit(1), 21, true, "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed! 1"},
    {"tool_status_5", Kit(5), 21, true, "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed! 5"},
    {"no_image", Kit(0, "/volume1/fw/bios.ROM"), 0, false,
     "No image provided, skip BIOS updating. System updating sequence continue..."},
    {"no_platform_file", Kit(0, "/volume1/fw/platform.ini"), 21, false,
     "Bios upgrade needed file not exist, skip BIOS updating"},
    {"no_kernel_module", Kit(0, "/lib/modules/phy_alloc.ko"), 21, false,
     "Bios upgrade needed file not exist, skip BIOS updating"},
    {"module_not_loaded",
     [](sim::Appliance& appliance) {
         FullKit(appliance, 0);
         appliance.InstallStandIn("/sbin/insmod", {1, ""});
     },
     21, false, "insert module failed!"},
};

class BiosTest : public update_test::UpdateTest, public ::testing::WithParamInterface<BiosCase> {};

TEST_P(BiosTest, FlashesWithTheEfiPartitionMountedAndTheLockupPanicOff) {
    const BiosCase& c = GetParam();
    c.prepare(*appliance_);
    const sim::RunResult result = Run({"-b", kFirmwareDir});
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_TRUE(result.progress.empty());
    if (!c.syslog.empty()) {
        EXPECT_TRUE(HasLine(result, "updater.c", c.syslog)) << c.syslog;
    }
    EXPECT_EQ(HasLine(result, "updater.c", "fail to upgrade BIOS"), c.exitStatus == 21);
    // Exactly one rmmod is expected in every row, including those where the module was never
    // loaded or its file is missing.
    EXPECT_EQ(appliance_->StandInCalls("/sbin/rmmod"),
              (std::vector<std::vector<std::string>>{{"phy_alloc"}}));
    EXPECT_EQ(appliance_->Exists("/tmp/flash.args"), c.flashed);
    if (!c.flashed) {
        // Without a flash no boot mount may be left. These rows stop here because the tool's
        // record files do not exist for them.
        EXPECT_EQ(BootMounts(), 0u);
        return;
    }
    EXPECT_EQ(appliance_->StandInCalls("/sbin/insmod"),
              (std::vector<std::vector<std::string>>{{"/lib/modules/phy_alloc.ko"}}));
    EXPECT_EQ(appliance_->ReadFile("/tmp/flash.args"), "bios.ROM -BIOS -ALL -N\n");
    // The tool must see 0, and the kernel file must read 1 again after the run, even when the tool
    // failed. Both readings are needed, as either one alone would miss a switch that is never
    // turned off or never restored.
    EXPECT_EQ(appliance_->ReadFile("/tmp/flash.lockup"), "0");
    EXPECT_EQ(appliance_->ReadFile("/tmp/flash.efi"), "mounted\n");
    // The fields are file type, device major and minor in hex, and permissions. Mode 640 belongs
    // to a node made during the run, as the kit creates none.
    EXPECT_EQ(appliance_->ReadFile("/tmp/flash.mem"), "character special file 1:1 640\n");
    std::string lockup;
    sim::host::ReadFile(appliance_->KernelFilePath("hardlockup_panic"), &lockup);
    EXPECT_EQ(lockup, "1");
    // The mount the tool relied on is still there after the run, whatever status the tool
    // returned.
    EXPECT_EQ(BootMounts(), 1u);
}

// The row names become part of the test names, so they must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Bios, BiosTest, ::testing::ValuesIn(kBiosCases),
                         [](const auto& info) { return info.param.name; });

using FirmwareTest = update_test::UpdateTest;

TEST_F(FirmwareTest, AnExistingMemDeviceIsUsedAsItIs) {
    FullKit(*appliance_, 0);
    const std::string mem = appliance_->HostPath("/dev/mem");
    // The node gets mode 600 so that it can be told apart from one the updater creates with 640.
    // Creating a device node needs privileges and fails if the path exists, hence the ASSERT.
    ASSERT_EQ(mknod(mem.c_str(), S_IFCHR | 0600, makedev(1, 1)), 0);
    const sim::RunResult result = Run({"-b", kFirmwareDir});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(appliance_->ReadFile("/tmp/flash.mem"), "character special file 1:1 600\n");
}

TEST_F(FirmwareTest, FactoryPartitionNeedsNoUpdateOnAnyModel) {
    // The order matters: removing the version file is not undone, so the readable pass has to come
    // first. Failing to read the model is logged but still ends with status 0.
    for (const bool readable : {true, false}) {
        if (!readable) {
            unlink(appliance_->KernelFilePath("kavo_hw_version").c_str());
        }
        const sim::RunResult result = Run({"-f", "/volume1"});
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_TRUE(result.progress.empty());
        EXPECT_TRUE(HasLine(
            result, "updater.c",
            readable ? "This model TS451 needs no factory upgrade" : "Failed to get HW version"));
        EXPECT_EQ(BootMounts(), 0u);
    }
}

// A recover patch as an update leaves it: files and the list of their lines.
TEST_F(FirmwareTest, RecoverPatchCheckFollowsItsChecksumList) {
    const std::string patch = "/volume1/sys/.kavo/patch";
    std::string list;
    // The map is sorted by name, so VERSION is listed before zImage. Each entry is computed from
    // the file on the host but records only the bare name, relative to the patch directory.
    for (const auto& [name, content] : std::map<std::string, std::string>{
             {"zImage", "kernel of the patch"}, {"VERSION", "buildnumber=\"7400\"\n"}}) {
        appliance_->WriteFile(patch + "/" + name, content);
        list += sim::ChecksumEntry(appliance_->HostPath(patch + "/" + name), name);
    }
    appliance_->WriteFile(patch + "/checksum.kavo", list);
    const sim::RunResult good = Run({"-a", "/volume1/sys"});
    EXPECT_EQ(good.exitStatus, 0);
    EXPECT_TRUE(good.progress.empty());

    // Only the case of the last letter changes, so the length stays the same and a size comparison
    // could not notice the damage. The list is left as it was, which makes its entry for zImage
    // wrong.
    appliance_->WriteFile(patch + "/zImage", "kernel of the patcH");
    const sim::RunResult damaged = Run({"-a", "/volume1/sys"});
    EXPECT_EQ(damaged.exitStatus, 255);
    EXPECT_TRUE(damaged.progress.empty());
    EXPECT_TRUE(HasLine(damaged, "updater.c", "fail to verify recover patch at " + patch));
    // The message is matched in two pieces around the part in the parentheses, which the test
    // leaves open.
    EXPECT_TRUE(damaged.HasSyslog("KAVOBootVerifyPatch("));
    EXPECT_TRUE(damaged.HasSyslog("): fail to copy checksum file."));
}

}  // namespace
