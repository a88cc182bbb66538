// System calls of an update failed on purpose, one at a time, with strace's
// fault injection: the call fails once, in the one process named, the updater
// sees the failure, and strace's following changes nothing else about the
// updater.
#include <algorithm>
#include <map>
#include <set>

#include "update_fixture.h"

namespace {

using sim::CallFailure;
using sim::ProgressRecord;
using update_test::kUpdateDir;

CallFailure Fail(std::string call, std::string path, int occurrence, int error,
                 std::string program = "updater", int instance = 1, int child = 0) {
    return {std::move(call),    std::move(path), occurrence, error,
            std::move(program), instance,        child};
}

class CallFailureTest : public update_test::UpdateTest {
  protected:
    void Configure(sim::ApplianceConfig&, sim::PackageConfig& package) override {
        package.packages = {{"Sample.kpk", "sample package archive\n"}};
    }

    sim::RunResult RunFailing(const std::vector<CallFailure>& failures) {
        sim::RunOptions options;
        options.argv = {kUpdateDir + "/updater"};
        options.failCalls = failures;
        return appliance_->Run(options);
    }
};

struct Injection {
    std::string name;
    CallFailure failure;
    std::string failedCall;  // how strace's record of the failed call begins
    int exitStatus;
    ProgressRecord last;
};

void PrintTo(const Injection& injection, std::ostream* out) {
    *out << injection.name;
}

class InjectionTest : public CallFailureTest, public ::testing::WithParamInterface<Injection> {};

TEST_P(InjectionTest, FailsTheCallOnceAndTheUpdateFailsCleanly) {
    const Injection& injection = GetParam();
    const sim::RunResult result = RunFailing({injection.failure});
    ASSERT_EQ(result.callFailures.size(), 1u);
    const sim::CallFailureOutcome& outcome = result.callFailures[0];
    EXPECT_TRUE(outcome.fired) << outcome.why;
    EXPECT_EQ(outcome.times, 1);
    EXPECT_EQ(outcome.line.rfind(injection.failedCall, 0), 0u) << outcome.line;
    EXPECT_NE(outcome.line.find(" (INJECTED)"), std::string::npos) << outcome.line;
    EXPECT_EQ(result.exitStatus, injection.exitStatus) << result.output;
    ASSERT_FALSE(result.progress.empty());
    EXPECT_EQ(result.progress.back(), injection.last);
    EXPECT_TRUE(BootHasOldImages());
    EXPECT_FALSE(OnVolume("KavoUpgrade.tar"));
    EXPECT_FALSE(OnVolume("kavob@ckup"));
}

const Injection kInjections[] = {
    // The updater renames the volume's list in place by relative names:
    // strace compares a rename by its first path, as the process passed it.
    {"rename_of_the_volume_list",
     Fail("rename", "checksum.kavo.tmp", 1, EIO),
     "rename(\"checksum.kavo.tmp\", \"checksum.kavo\") = -1 EIO",
     26,
     {'C', -26}},
    {"write_of_the_second_backup_copy",
     Fail("write", "/volume1/kavob@ckup.new/rd.gz", 1, ENOSPC, "cp", 2),
     "write(4</volume1/kavob@ckup.new/rd.gz>, ",
     15,
     {'P', -15}},
    {"output_of_the_decompressor_opened_by_its_child",
     Fail("openat", "/volume1/KavoUpgrade.tar", 1, ENOSPC, "updater", 1, 1),
     "openat(AT_FDCWD</volume1/upd@te>, \"/volume1/KavoUpgrade.tar\", O_WRONLY|O_CREAT",
     26,
     {'C', -26}},
    // The second fsync of the volume's directory: the staged list's (the
    // first one is the backup's).
    {"second_fsync_of_the_volume",
     Fail("fsync", "/volume1", 2, EIO),
     "fsync(5</volume1>)",
     26,
     {'C', -26}},
};

INSTANTIATE_TEST_SUITE_P(Calls, InjectionTest, ::testing::ValuesIn(kInjections),
                         [](const auto& info) { return info.param.name; });

// A failed progress write is ignored by the updater: the record it would
// have written is the only one missing, so it shows which call failed.
TEST_F(CallFailureTest, FailsTheNthCallAndNoOther) {
    const sim::RunResult result = RunFailing({Fail("write", "/tmp/update.progress", 4, ENOSPC)});
    ASSERT_EQ(result.callFailures.size(), 1u);
    EXPECT_TRUE(result.callFailures[0].fired) << result.callFailures[0].why;
    EXPECT_EQ(result.callFailures[0].times, 1);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    const std::vector<ProgressRecord> expected = {
        {'A', 10},  {'P', 0}, {'P', 10}, /* P:30 */ {'P', 40}, {'P', 60}, {'P', 70}, {'P', 80},
        {'P', 100}, {'C', 0}, {'C', 70}, {'C', 100},           {'R', 0},  {'R', 0}};
    EXPECT_EQ(result.progress, expected);
}

// What a stand-in called by the updater itself sees of its parent: pid,
// parent, process group, session, directory, arguments and environment. (A
// sanitized build's options are the suite's: a followed program leaves leaks
// unchecked, see LeaveLeaksUnchecked in the appliance.)
void RecordParentFacts(sim::Appliance& appliance) {
    const std::string original = appliance.PreserveOriginal("/sbin/sfdisk");
    appliance.InstallStandInScript(
        "/sbin/sfdisk",
        "{ cut -d' ' -f1,4,5,6 /proc/$PPID/stat; readlink /proc/$PPID/cwd\n"
        "  tr '\\0' ' ' < /proc/$PPID/cmdline; echo\n"
        "  tr '\\0' '\\n' < /proc/$PPID/environ | grep -v '^ASAN_OPTIONS='\n"
        "} >> /var/lib/kavosim/parent\nexec " +
            original + " \"$@\"\n");
}

// Failures that do not fire leave the run as it would be: one whose call
// never comes, one whose process never runs, and one not armed because its
// process is already followed for another.
TEST_F(CallFailureTest, UnfiredFailuresLeaveTheUpdaterAsWithoutStrace) {
    RecordParentFacts(*appliance_);
    const sim::RunResult plain = RunUpdater({});
    ASSERT_EQ(plain.exitStatus, 0) << plain.output;
    const std::string withoutStrace = appliance_->ReadFile("/var/lib/kavosim/parent");

    SetUp();  // a fresh appliance
    RecordParentFacts(*appliance_);
    const sim::RunResult result = RunFailing({Fail("openat", "/volume1/no-such-file", 1, EIO),
                                              Fail("write", "/tmp/x", 1, EIO, "cp", 99),
                                              Fail("rename", "checksum.kavo.tmp", 1, EIO)});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_EQ(result.progress.back(), (ProgressRecord{'R', 0}));
    ASSERT_EQ(result.callFailures.size(), 3u);
    const std::string whys[] = {"no matching call", "not reached: no process cp#99",
                                "another failure already follows that process"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(result.callFailures[i].fired) << i;
        EXPECT_EQ(result.callFailures[i].why, whys[i]);
    }
    EXPECT_FALSE(withoutStrace.empty());
    EXPECT_EQ(appliance_->ReadFile("/var/lib/kavosim/parent"), withoutStrace);
}

}  // namespace
