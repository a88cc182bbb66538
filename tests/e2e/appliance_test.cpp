// The simulated appliance itself: what it captures and what it leaves behind.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <syslog.h>
#include <unistd.h>

#include "appliance_fixture.h"

namespace {

std::string HostMounts() {
    std::ifstream in("/proc/self/mounts");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Loop devices whose backing file lies below dir.
int LoopsBackedFrom(const std::string& dir) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block")) {
        std::ifstream backing(entry.path() / "loop" / "backing_file");
        std::string file;
        if (std::getline(backing, file) && file.rfind(dir, 0) == 0) {
            ++count;
        }
    }
    return count;
}

sim::RunResult RunShell(sim::Appliance& appliance, const std::string& script) {
    sim::RunOptions options;
    options.argv = {"/bin/sh", "-c", script};
    return appliance.Run(options);
}

TEST_F(ApplianceTest, EveryProgressRecordArrivesInOrder) {
    const sim::RunResult result =
        RunShell(*appliance_,
                 "i=0; while [ $i -le 300 ]; do printf 'C:%d:      ' $i > /tmp/update.progress; "
                 "i=$((i+1)); done; printf 'R:0:      ' > /tmp/update.progress");
    ASSERT_EQ(result.progress.size(), 302u);
    for (int i = 0; i <= 300; ++i) {
        EXPECT_EQ(result.progress[size_t(i)], (sim::ProgressRecord{'C', i}));
    }
    EXPECT_EQ(result.progress.back(), (sim::ProgressRecord{'R', 0}));
}

TEST_F(ApplianceTest, CapturesSyslogOutputAndExitStatus) {
    const sim::RunResult result =
        RunShell(*appliance_, "logger -t updater -p user.info 'hello from pid' ; echo out; exit 7");
    EXPECT_EQ(result.exitStatus, 7);
    EXPECT_EQ(result.output, "out\n");
    ASSERT_EQ(result.syslog.size(), 1u);
    EXPECT_EQ(result.syslog[0].priority, 14);
    EXPECT_EQ(result.syslog[0].text, "hello from pid");
}

TEST_F(ApplianceTest, ProgramRunsAsPidOneOnTheAppliancesKernelFiles) {
    const sim::RunResult result =
        RunShell(*appliance_, "echo $$; cat /proc/sys/kernel/kavo_serial; ls /dev/kavoboot2");
    EXPECT_EQ(result.output, "1\n2150ABC123456\n/dev/kavoboot2\n");
}

TEST_F(ApplianceTest, StandInsRecordTheirCallsAndAnswerAsTold) {
    appliance_->InstallStandIn("/sbin/sfdisk", {3, "sfdisk says hi\n"});
    const sim::RunResult result = RunShell(*appliance_, "/sbin/sfdisk -l 'two words'; echo $?");
    EXPECT_EQ(result.output, "sfdisk says hi\n3\n");
    EXPECT_EQ(appliance_->StandInCalls("/sbin/sfdisk"),
              (std::vector<std::vector<std::string>>{{"-l", "two words"}}));
}

TEST_F(ApplianceTest, ChecksumStandInComputesThePosixChecksum) {
    appliance_->WriteFile("/tmp/data", "abc");
    const sim::RunResult result = RunShell(*appliance_, "/usr/bin/cksum -o 3 /tmp/data");
    EXPECT_EQ(result.output, "1219131554 3 /tmp/data\n");
}

TEST_F(ApplianceTest, MountsLeftByTheProgramAreReportedAndStillCleanedUp) {
    const std::string base = std::filesystem::path(appliance_->HostPath("")).parent_path();
    const sim::RunResult result = RunShell(
        *appliance_, "mkdir -p /tmp/bootmnt && mount /dev/kavoboot2 /tmp/bootmnt && echo ok");
    EXPECT_EQ(result.output, "ok\n");
    EXPECT_EQ(appliance_->ForeignMounts(), (std::vector<std::string>{"/tmp/bootmnt"}));
    EXPECT_EQ(LoopsBackedFrom(base), 3);

    appliance_.reset();
    EXPECT_EQ(HostMounts().find(base), std::string::npos);
    EXPECT_EQ(LoopsBackedFrom(base), 0);
    EXPECT_FALSE(std::filesystem::exists(base));
}

class RaidApplianceTest : public ApplianceTest {
  protected:
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig&) override {
        config.raidModel = true;
        config.systemPartitionBytes = 2097152ull * 1024;
        config.volumes = {{"/volume1", 64ull << 20}, {"/volumeUSB1/usbshare", 8ull << 20}};
    }
};

TEST_F(RaidApplianceTest, DevicesAndVolumesHaveTheirConfiguredSizes) {
    const sim::RunResult result =
        RunShell(*appliance_,
                 "blockdev --getsize64 /dev/md0; test -e /dev/sata1p1 || echo no-sata; "
                 "stat -f -c '%b %S' /volume1 /volumeUSB1/usbshare");
    EXPECT_EQ(result.output, "2147483648\nno-sata\n16384 4096\n2048 4096\n");
}

}  // namespace

namespace {

TEST_F(ApplianceTest, FunctionsOfTheTestRunInsideTheAppliance) {
    sim::RunOptions options;
    options.function = [] {
        syslog(LOG_ERR, "inside as pid %d", getpid());
        return access("/initrd", F_OK) == 0 && access("/etc.defaults/VERSION", F_OK) == 0 ? 3 : 4;
    };
    const sim::RunResult result = appliance_->Run(options);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_TRUE(result.HasSyslog("inside as pid 1"));
}

}  // namespace
