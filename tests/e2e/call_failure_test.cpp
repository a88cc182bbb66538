// System calls of an update failed on purpose, one at a time, with strace's
// fault injection: the call fails once, in the one process named, the updater
// sees the failure, and strace's following changes nothing else about the
// updater. And the update's fault points as a traced run lists them.
#include <algorithm>
#include <optional>

#include "fault_points.h"
#include "update_fixture.h"

namespace {

using sim::CallFailure;
using sim::FaultPoint;
using sim::ProgressRecord;
using update_test::kUpdateDir;

CallFailure Fail(std::string call, std::string path, int occurrence, int error,
                 std::string program = "updater", int instance = 1, int child = 0) {
    return {.call = std::move(call),
            .path = std::move(path),
            .occurrence = occurrence,
            .error = error,
            .program = std::move(program),
            .instance = instance,
            .child = child};
}

class CallFailureTest : public update_test::UpdateTest {
  protected:
    void Configure(sim::ApplianceConfig&, sim::PackageConfig& package) override {
        package.packages = {{"Sample.kpk", "sample package archive\n"}};
        // A file cp copies into the recover patch in many blocks.
        package.extras = {{"manual.pdf", std::string(1u << 20, 'm')}};
    }

    // The fixture checks what the run left: no mount, the boot lock free,
    // every install-flag reference given back, and, when it failed, the old
    // system exactly.
    sim::RunResult RunFailing(const std::vector<CallFailure>& failures) {
        sim::RunOptions options;
        options.failCalls = failures;
        return Run({}, options);
    }
};

struct Injection {
    std::string name;
    CallFailure failure;
    std::string failedCall;  // a part of strace's record of the failed call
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
    EXPECT_EQ(outcome.line.rfind(injection.failure.call + "(", 0), 0u) << outcome.line;
    EXPECT_NE(outcome.line.find(injection.failedCall), std::string::npos) << outcome.line;
    EXPECT_NE(outcome.line.find(" (INJECTED)"), std::string::npos) << outcome.line;
    EXPECT_EQ(result.exitStatus, injection.exitStatus) << result.output;
    ASSERT_FALSE(result.progress.empty());
    EXPECT_EQ(result.progress.back(), injection.last);
    EXPECT_TRUE(BootHasOldImages());
    EXPECT_FALSE(OnVolume("KavoUpgrade.tar"));
    EXPECT_FALSE(OnVolume("checksum.kavo"));
    EXPECT_TRUE(OnVolume("upd@te/packages/Sample.kpk"));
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
    // A full or failing volume under the list: no temporary list stays.
    {"write_of_the_volume_list",
     Fail("write", "/volume1/checksum.kavo.tmp", 1, ENOSPC),
     "</volume1/checksum.kavo.tmp>, ",
     26,
     {'C', -26}},
    {"close_of_the_volume_list",
     Fail("close", "/volume1/checksum.kavo.tmp", 1, EIO),
     "</volume1/checksum.kavo.tmp>",
     26,
     {'C', -26}},
    {"write_of_the_second_backup_copy",
     Fail("write", "/volume1/kavob@ckup.new/rd.gz", 1, ENOSPC, "cp", 2),
     "</volume1/kavob@ckup.new/rd.gz>, ",
     15,
     {'P', -15}},
    {"output_of_the_decompressor_opened_by_its_child",
     Fail("openat", "/volume1/KavoUpgrade.tar", 1, ENOSPC, "updater", 1, 1),
     "\"/volume1/KavoUpgrade.tar\", O_WRONLY|O_CREAT",
     26,
     {'C', -26}},
    // The fifth mount of the boot partition: the one that verifies it.
    {"fifth_mount_of_the_boot_partition",
     Fail("mount", "/tmp/bootmnt", 5, EIO),
     "mount(\"/dev/kavoboot2\", \"/tmp/bootmnt\", ",
     21,
     {'P', -21}},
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
                                "another failure or the trace already follows that process"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(result.callFailures[i].fired) << i;
        EXPECT_EQ(result.callFailures[i].why, whys[i]);
    }
    EXPECT_FALSE(withoutStrace.empty());
    EXPECT_EQ(appliance_->ReadFile("/var/lib/kavosim/parent"), withoutStrace);
}

std::vector<FaultPoint> PointsAt(const std::vector<FaultPoint>& points, const std::string& call,
                                 const std::string& where) {
    std::vector<FaultPoint> found;
    std::copy_if(points.begin(), points.end(), std::back_inserter(found),
                 [&](const FaultPoint& p) { return p.failure.call == call && p.where == where; });
    return found;
}

TEST_F(CallFailureTest, TracedUpdateListsItsFaultPoints) {
    sim::RunOptions options;
    options.argv = {kUpdateDir + "/updater"};
    options.traceCalls = true;
    const sim::RunResult result = appliance_->Run(options);
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    const std::vector<FaultPoint> points = sim::ListFaultPoints(result.callTrace);

    const std::vector<FaultPoint> listRename = PointsAt(points, "rename", "/volume1/checksum.kavo");
    ASSERT_EQ(listRename.size(), 1u);
    EXPECT_EQ(sim::Describe(listRename[0].failure), "updater#1 rename checksum.kavo.tmp #1 EIO");
    const std::vector<FaultPoint> flag =
        PointsAt(points, "write", "/proc/sys/kernel/kavo_install_flag");
    ASSERT_FALSE(flag.empty());
    EXPECT_EQ(sim::Describe(flag[0].failure),
              "updater#1 write /proc/sys/kernel/kavo_install_flag #1 ENOSPC");
    const std::vector<FaultPoint> lock = PointsAt(points, "semtimedop", "boot lock");
    ASSERT_GE(lock.size(), 2u);  // taken and given back around each mount
    EXPECT_EQ(sim::Describe(lock[1].failure), "updater#1 semtimedop * #2 EINTR");
    const std::vector<FaultPoint> unmounts = PointsAt(points, "umount2", "/tmpRoot");
    ASSERT_EQ(unmounts.size(), 2u);  // after the copy, and after it is swapped in
    EXPECT_EQ(sim::Describe(unmounts[0].failure), "umount#1 umount2 /tmpRoot #1 EBUSY");
    const std::vector<FaultPoint> output = PointsAt(points, "openat", "/volume1/KavoUpgrade.tar");
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(sim::Describe(output[0].failure),
              "updater#1 child openat /volume1/KavoUpgrade.tar #1 ENOSPC");

    // cp writes the manual into the recover patch in many blocks.
    const std::vector<FaultPoint> copy =
        PointsAt(points, "write", "/tmpRoot/.kavo/patch.new/manual.pdf");
    ASSERT_EQ(copy.size(), 3u);
    const int row = copy[0].row;
    EXPECT_GT(row, 3);
    EXPECT_EQ(copy[0].failure.occurrence, 1);
    EXPECT_EQ(copy[1].failure.occurrence, (row + 1) / 2);
    EXPECT_EQ(copy[2].failure.occurrence, row);
    for (const FaultPoint& point : points) {
        EXPECT_EQ(point.where.find("/var/lib/kavosim"), std::string::npos) << point.call;
        EXPECT_EQ(point.where.find("pipe:"), std::string::npos) << point.call;
    }
}

// A record as strace -f -y writes it: a call cut by another process's, a
// child before and after it executes a program, a relative path, calls that
// change nothing listed, and a row of writes.
constexpr const char* kRecord =
    "100   openat(AT_FDCWD</>, \"/var/log/kavoupdate.log\", O_RDONLY) = "
    "3</var/log/kavoupdate.log>\n"
    "100   close(3</var/log/kavoupdate.log>) = 0\n"
    "100   openat(AT_FDCWD</>, \"/var/log/kavoupdate.log\", O_RDWR|O_CREAT|O_APPEND, 0666) = "
    "3</var/log/kavoupdate.log>\n"
    "100   write(3</var/log/kavoupdate.log>, \"\"..., 43) = 43\n"
    "100   close(3</var/log/kavoupdate.log>) = 0\n"
    "100   chdir(\"/volume1\") = 0\n"
    "100   rename(\"list.tmp\", \"list\") = 0\n"
    "100   clone(child_stack=NULL, flags=SIGCHLD <unfinished ...>\n"
    "101   openat(AT_FDCWD</volume1>, \"/volume1/out\", O_WRONLY|O_CREAT|O_TRUNC, 0644) = "
    "1</volume1/out>\n"
    "101   execve(\"/usr/bin/xz\", [...], 0x7ffd /* 2 vars */ <unfinished ...>\n"
    "100   <... clone resumed>) = 7 /* 101 in strace's PID NS */\n"
    "101   <... execve resumed>) = 0\n"
    "101   write(1</volume1/out>, \"\"..., 8192) = 8192\n"
    "101   write(1</volume1/out>, \"\"..., 8192) = 8192\n"
    "101   write(2<pipe:[5]>, \"\"..., 3) = 3\n"
    "101   write(1</volume1/out>, \"\"..., 8192) = 8192\n"
    "101   write(1</volume1/out>, \"\"..., 8192) = 8192\n"
    "101   write(1</volume1/out>, \"\"..., 100) = 100\n"
    "101   openat(AT_FDCWD</volume1>, \"/var/lib/kavosim/calls/x\", O_WRONLY|O_APPEND) = "
    "3</var/lib/kavosim/calls/x>\n"
    "101   +++ exited with 0 +++\n"
    "100   semget(0x9335808, 1, 0666) = 0\n"
    "100   semtimedop(0, [...], 1, NULL) = 0\n"
    "100   semget(0x1234, 1, 0666) = 1\n"
    "100   semtimedop(1, [...], 1, NULL) = 0\n"
    "100   semtimedop(0, [...], 1, NULL) = -1 EAGAIN (Resource temporarily unavailable)\n";

TEST(FaultPointListTest, CountsAsStraceCountsAndKeepsTheEndsOfRows) {
    struct Expected {
        std::string failure;
        std::string where;
        int row;
    };
    const Expected expected[] = {
        // The read-only open counts: strace counts every openat of the path.
        {"updater#1 openat /var/log/kavoupdate.log #2 ENOSPC", "/var/log/kavoupdate.log", 1},
        {"updater#1 write /var/log/kavoupdate.log #1 ENOSPC", "/var/log/kavoupdate.log", 1},
        {"updater#1 close /var/log/kavoupdate.log #2 EIO", "/var/log/kavoupdate.log", 1},
        {"updater#1 rename list.tmp #1 EIO", "/volume1/list", 1},
        {"updater#1 child openat /volume1/out #1 ENOSPC", "/volume1/out", 1},
        {"xz#1 write /volume1/out #1 ENOSPC", "/volume1/out", 5},
        {"xz#1 write /volume1/out #3 ENOSPC", "/volume1/out", 5},
        {"xz#1 write /volume1/out #5 ENOSPC", "/volume1/out", 5},
        {"updater#1 semget * #1 EINTR", "boot lock", 1},
        {"updater#1 semtimedop * #1 EINTR", "boot lock", 2},
        // The semaphore calls have no path: strace counts them all.
        {"updater#1 semtimedop * #3 EINTR", "boot lock", 2},
    };
    const std::vector<FaultPoint> points = sim::ListFaultPoints(kRecord);
    ASSERT_EQ(points.size(), std::size(expected));
    for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(sim::Describe(points[i].failure), expected[i].failure) << i;
        EXPECT_EQ(points[i].where, expected[i].where) << i;
        EXPECT_EQ(points[i].row, expected[i].row) << i;
    }
}

// A failure named by the file it changes, or a directory above it, is found
// in the record in the form strace needs.
TEST(FaultPointListTest, FindsAFailureByTheFileItChanges) {
    const struct {
        CallFailure wanted;
        std::string found;  // "" when there is none
    } cases[] = {
        {Fail("openat", "/var/log", 2, ENOSPC),
         "updater#1 openat /var/log/kavoupdate.log #2 ENOSPC"},
        {Fail("rename", "/volume1/list", 1, EIO), "updater#1 rename list.tmp #1 EIO"},
        {Fail("write", "/volume1", 4, EIO, "xz"), "xz#1 write /volume1/out #4 EIO"},
        {Fail("openat", "/volume1", 1, EIO, "updater", 1, 1),
         "updater#1 child openat /volume1/out #1 EIO"},
        {Fail("semtimedop", "", 2, EINTR), "updater#1 semtimedop * #2 EINTR"},
        {Fail("rename", "/volume1/list", 2, EIO), ""},
        {Fail("write", "/volume1", 1, EIO, "cp"), ""},
    };
    for (const auto& c : cases) {
        const std::optional<CallFailure> found = sim::FindCallFailure(kRecord, c.wanted);
        EXPECT_EQ(found ? sim::Describe(*found) : "", c.found) << sim::Describe(c.wanted);
    }
}

}  // namespace
