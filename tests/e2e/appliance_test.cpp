// The simulated appliance itself: what it captures and what it leaves behind.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "appliance_fixture.h"
#include "updater_report.h"

namespace {

// Reads the mount table of the calling process's own mount namespace in one piece, so a search in
// it finds only mounts the test process can see.
std::string HostMounts() {
    std::ifstream in("/proc/self/mounts");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Loop devices whose backing file lies below dir.
std::vector<std::string> LoopDevicesBackedFrom(const std::string& dir) {
    std::vector<std::string> devices;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block")) {
        // A block device without an attached file has no backing_file to read: the getline below
        // fails and the device is passed over.
        std::ifstream backing(entry.path() / "loop" / "backing_file");
        std::string file;
        // The added slash makes this a match on a whole directory: with dir "/tmp/a",
        // "/tmp/a/disk" counts and "/tmp/ab/disk" does not.
        if (std::getline(backing, file) && file.rfind(dir + "/", 0) == 0) {
            devices.push_back(entry.path().filename());
        }
    }
    return devices;
}

int LoopsBackedFrom(const std::string& dir) {
    return static_cast<int>(LoopDevicesBackedFrom(dir).size());
}

// The script is one argument to sh -c, so quoting inside it is the appliance shell's business. The
// run's exit status is that of the script's last command unless it calls exit.
sim::RunResult RunShell(sim::Appliance& appliance, const std::string& script) {
    sim::RunOptions options;
    options.argv = {"/bin/sh", "-c", script};
    return appliance.Run(options);
}

TEST_F(ApplianceTest, EveryProgressRecordArrivesInOrder) {
    // Each printf opens and truncates the file again, so each loop turn is a separate record of
    // its own.
    const sim::RunResult result =
        RunShell(*appliance_,
                 "i=0; while [ $i -le 300 ]; do printf 'C:%d:      ' $i > /tmp/update.progress; "
                 "i=$((i+1)); done; printf 'R:0:      ' > /tmp/update.progress");
    // C:0 to C:300 are 301 records and R:0 is one more. The loop below indexes up to 300, so a
    // shorter list has to end the test here.
    ASSERT_EQ(result.progress.size(), 302u);
    for (int i = 0; i <= 300; ++i) {
        EXPECT_EQ(result.progress[size_t(i)], (sim::ProgressRecord{'C', i}));
    }
    EXPECT_EQ(result.progress.back(), (sim::ProgressRecord{'R', 0}));
}

// The updater's own writer, as fast as it goes: records of every length,
// the same record twice in a row, and one record the writer drops because the
// file's lock is held. The capture gets each written record once, in order,
// and never makes the writer miss the lock.
TEST_F(ApplianceTest, CaptureGetsEveryRecordOfTheWriterExactlyOnce) {
    std::vector<sim::ProgressRecord> records;
    for (int i = 0; i < 1500; ++i) {
        // The stage letter changes every 7 steps and starts over after 35: i = 0 to 6 give A, 7 to
        // 13 give P. Multiples of 13 give negative values, the others 0 to 100: i = 13 gives -13,
        // 104 gives -104, 150 gives 49. The texts thus vary in length from one record to the next.
        const sim::ProgressRecord record{"APCRS"[(i / 7) % 5], i % 13 == 0 ? -(i % 256) : i % 101};
        records.push_back(record);
        // Every tenth record is doubled, 150 of them, for 1650 in all. A capture that only noticed
        // changed contents would lose the second of each pair.
        if (i % 10 == 0) {
            records.push_back(record);
        }
    }
    // The function's return value becomes the run's exit status, which is how its count of
    // failures gets back to the test.
    sim::RunOptions options;
    options.function = [&records] {
        int failures = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            // Halfway, at index 825, the lock is held through a separate open. flock locks belong
            // to the open file, so the writer is refused even though the same process holds the
            // lock. It must answer -2, and as C:55 is not in records, capturing it would break the
            // comparisons below. The close gives the lock back before the regular record is
            // written.
            if (i == records.size() / 2) {
                const int holder = open(kProgressPath, O_RDONLY | O_CLOEXEC);
                flock(holder, LOCK_EX);
                failures += UPDTProgressSet('C', 55) != -2;
                close(holder);
            }
            failures += UPDTProgressSet(records[i].stage, records[i].value) != 0;
        }
        return failures;
    };
    std::vector<sim::ProgressRecord> seen;
    // The records are collected a second time as they are handed out during the run; both lists
    // must equal what was written.
    options.onProgress = [&seen](const sim::ProgressRecord& record) { seen.push_back(record); };
    const sim::RunResult result = appliance_->Run(options);
    EXPECT_EQ(result.exitStatus, 0) << "writes that failed or were not refused";
    EXPECT_EQ(result.progress, records);
    EXPECT_EQ(seen, records);
}

TEST_F(ApplianceTest, ProgramSeesAPlainProgressFileOfRoot) {
    // The first stat expects owner 0, one link and mode 644. The record is 10 bytes, "A:5:" and
    // six spaces, and the program must still find them in the file after the capture has taken the
    // record.
    const sim::RunResult result =
        RunShell(*appliance_,
                 "stat -c '%F %u %h %a' /tmp/update.progress; printf 'A:5:      ' > "
                 "/tmp/update.progress; stat -c '%F %s' /tmp/update.progress");
    EXPECT_EQ(result.output, "regular empty file 0 1 644\nregular file 10\n");
    EXPECT_EQ(result.progress, (std::vector<sim::ProgressRecord>{{'A', 5}}));
}

TEST_F(ApplianceTest, CapturesSyslogOutputAndExitStatus) {
    const sim::RunResult result =
        RunShell(*appliance_, "logger -t updater -p user.info 'hello from pid' ; echo out; exit 7");
    EXPECT_EQ(result.exitStatus, 7);
    EXPECT_EQ(result.output, "out\n");
    ASSERT_EQ(result.syslog.size(), 1u);
    // A syslog priority is facility times 8 plus severity: user is 1 and info is 6, hence 14.
    EXPECT_EQ(result.syslog[0].priority, 14);
    EXPECT_EQ(result.syslog[0].text, "hello from pid");
}

TEST_F(ApplianceTest, ProgramRunsUnderTheAppliancesInitOnItsKernelFiles) {
    // The arithmetic comparison prints 1 when the shell's own pid equals the one in the pid file,
    // so "1 1" means that the parent is pid 1 and the file names this program.
    const sim::RunResult result =
        RunShell(*appliance_,
                 "echo $PPID $(($$ == $(cat /var/lib/kavosim/program.pid))); "
                 "cat /proc/sys/kernel/kavo_serial; ls /dev/kavoboot2");
    EXPECT_EQ(result.output, "1 1\n2150ABC123456\n/dev/kavoboot2\n");
    // The pid file is there only while a program runs; it must be gone once Run has returned.
    EXPECT_FALSE(appliance_->Exists(sim::kProgramPidFile));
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
    // 1219131554 is the POSIX cksum of the three bytes "abc", followed by the byte count and the
    // path; the options -o 3 do not change the algorithm.
    EXPECT_EQ(result.output, "1219131554 3 /tmp/data\n");
}

TEST_F(ApplianceTest, MountsLeftByTheProgramAreReportedAndStillCleanedUp) {
    // Taken while the appliance still exists, because the checks after the reset need the path.
    const std::string base = std::filesystem::path(appliance_->HostPath("")).parent_path();
    const sim::RunResult result = RunShell(
        *appliance_, "mkdir -p /tmp/bootmnt && mount /dev/kavoboot2 /tmp/bootmnt && echo ok");
    EXPECT_EQ(result.output, "ok\n");
    EXPECT_EQ(appliance_->ForeignMounts(), (std::vector<std::string>{"/tmp/bootmnt"}));
    // The program's mount of /dev/kavoboot2 adds no loop device: the count stays at the
    // appliance's own three.
    EXPECT_EQ(LoopsBackedFrom(base), 3);

    // Ends the appliance here instead of in TearDown, so that its cleanup can be checked. The
    // reset in TearDown then finds an empty pointer and does nothing.
    appliance_.reset();
    EXPECT_EQ(HostMounts().find(base), std::string::npos);
    EXPECT_EQ(LoopsBackedFrom(base), 0);
    EXPECT_FALSE(std::filesystem::exists(base));
}

class RaidApplianceTest : public ApplianceTest {
  protected:
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig&) override {
        config.raidModel = true;
        // 2097152 KiB are 2147483648 bytes, one more than a 32-bit int holds; the ull suffix makes
        // the multiplication 64 bits wide.
        config.systemPartitionBytes = 2097152ull * 1024;
        config.volumes = {{"/volume1", 64ull << 20}, {"/volumeUSB1/usbshare", 8ull << 20}};
    }
};

TEST_F(RaidApplianceTest, DevicesAndVolumesHaveTheirConfiguredSizes) {
    const sim::RunResult result =
        RunShell(*appliance_,
                 "blockdev --getsize64 /dev/md0; test -e /dev/sata1p1 || echo no-sata; "
                 "stat -f -c '%b %S' /volume1 /volumeUSB1/usbshare");
    // The volume sizes are in blocks of 4096 bytes: 64 MiB are 16384 blocks and 8 MiB are 2048. A
    // RAID model has no /dev/sata1p1.
    EXPECT_EQ(result.output, "2147483648\nno-sata\n16384 4096\n2048 4096\n");
}

}  // namespace

namespace {

TEST_F(ApplianceTest, FunctionsOfTheTestRunInsideTheAppliance) {
    sim::RunOptions options;
    options.function = [] {
        syslog(LOG_ERR, "inside as pid %d", getpid());
        // 3 means that both paths exist, 4 that one is missing; neither can be taken for a plain
        // 0.
        return access("/initrd", F_OK) == 0 && access("/etc.defaults/VERSION", F_OK) == 0 ? 3 : 4;
    };
    const sim::RunResult result = appliance_->Run(options);
    EXPECT_EQ(result.exitStatus, 3);
    // Pid 1 is the appliance's init, so the function runs as pid 2.
    EXPECT_TRUE(result.HasSyslog("inside as pid 2"));
}

// A shell that reports records until it is killed: "A:<n>" for n = 1, 2, ...
constexpr const char* kEndlessReporter =
    "trap 'echo caught; exit 5' TERM; i=1; while :; do "
    "printf 'A:%d:      ' $i > /tmp/update.progress; i=$((i+1)); done";

// The signal reaches the program while it waits to open the progress file for
// the record after the chosen one: nothing after that record is reported.
TEST_F(ApplianceTest, KillsTheProgramRightAfterTheChosenRecord) {
    sim::RunOptions options;
    options.argv = {"/bin/sh", "-c", kEndlessReporter};
    // No killSignal is set, and the default is SIGKILL, which the reporter's TERM trap cannot
    // catch.
    options.killWhen = [](const sim::ProgressRecord& record) { return record.value == 25; };
    const sim::RunResult result = appliance_->Run(options);
    EXPECT_TRUE(result.signaled);
    EXPECT_EQ(result.exitStatus, 128 + SIGKILL);
    ASSERT_FALSE(result.progress.empty());
    EXPECT_EQ(result.progress.back(), (sim::ProgressRecord{'A', 25}));
    EXPECT_TRUE(result.survivors.empty());
}

TEST_F(ApplianceTest, ACaughtSignalLetsTheProgramGoOnAsItChooses) {
    sim::RunOptions options;
    options.argv = {"/bin/sh", "-c", kEndlessReporter};
    options.killWhen = [](const sim::ProgressRecord& record) { return record.value == 3; };
    options.killSignal = SIGTERM;
    const sim::RunResult result = appliance_->Run(options);
    // The trap ends the shell through exit 5, so the run counts as a normal exit although a signal
    // was sent.
    EXPECT_FALSE(result.signaled);
    EXPECT_EQ(result.exitStatus, 5);
    EXPECT_EQ(result.output, "caught\n");
    // Records 1, 2 and 3 lead up to the signal; a fourth shows that the capture goes on after it.
    EXPECT_GE(result.progress.size(), 4u);
}

// A stand-in can stop the program while the program waits for it; whatever
// the program started and did not take with it is reported, then ended.
TEST_F(ApplianceTest, StandInKillsTheProgramAndSurvivorsAreReported) {
    appliance_->InstallStandInScript(
        "/sbin/insmod", "sleep 600 &\n" + sim::SignalProgramCommand(SIGKILL) + "\nexit 0\n");
    const sim::RunResult result = RunShell(*appliance_, "/sbin/insmod; echo not reached");
    EXPECT_EQ(result.exitStatus, 128 + SIGKILL);
    EXPECT_EQ(result.output, "");
    EXPECT_NE(std::find(result.survivors.begin(), result.survivors.end(), "sleep"),
              result.survivors.end());
    // pgrep compares process names, not command lines, so the shell running this script does not
    // count itself. 0 shows that the survivor was ended before the next run.
    const sim::RunResult next = RunShell(*appliance_, "pgrep -c sleep");
    EXPECT_EQ(next.output, "0\n");
}

// A child that dies with its parent is no survivor.
TEST_F(ApplianceTest, ChildrenThatDieWithTheProgramAreNoSurvivors) {
    sim::RunOptions options;
    options.function = [] {
        int armed[2];
        // The pipe orders the two processes: the child closes its write end only after prctl, and
        // the parent's read returns at end of file. Without it the parent could die before the
        // child had armed its signal, and the child would live on.
        pipe(armed);
        if (fork() == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(armed[1]);
            pause();
            _exit(0);
        }
        // The parent's own copy has to be closed first, or the read below would never see end of
        // file.
        close(armed[1]);
        char none;
        read(armed[0], &none, 1);  // the child has set its signal
        raise(SIGKILL);
        return 0;
    };
    const sim::RunResult result = appliance_->Run(options);
    EXPECT_EQ(result.exitStatus, 128 + SIGKILL);
    EXPECT_TRUE(result.survivors.empty());
}

// What a run left behind, and what a restart takes away and keeps.
TEST_F(ApplianceTest, RestartResetsWhatARebootResets) {
    const sim::RunResult result = RunShell(
        *appliance_,
        "mkdir -p /tmp/bootmnt && mount /dev/kavoboot2 /tmp/bootmnt && "
        "echo new > /tmp/bootmnt/zImage && echo kept > /volume1/file && echo gone > /run/file && "
        "printf 1 > /proc/sys/kernel/kavo_install_flag && "
        "ipcmk -S 1 >/dev/null && echo ok");
    // The && chain prints ok only when each step worked. Without this check, the later tests for
    // absence could pass because nothing had been set up.
    ASSERT_EQ(result.output, "ok\n");
    ASSERT_EQ(appliance_->ForeignMounts(), (std::vector<std::string>{"/tmp/bootmnt"}));

    appliance_->Restart();
    EXPECT_TRUE(appliance_->ForeignMounts().empty());
    // The mount is gone, but what was written through it stays on the partition.
    EXPECT_EQ(appliance_->BootPartitionFiles(2)["zImage"], "new\n");
    EXPECT_EQ(appliance_->ReadFile("/volume1/file"), "kept\n");
    EXPECT_FALSE(appliance_->Exists("/run/file"));
    EXPECT_FALSE(appliance_->Exists("/tmp/bootmnt"));
    // /run is emptied by the restart, yet this entry is there again, as on a fresh start.
    EXPECT_TRUE(appliance_->Exists("/run/kavosdk/lock"));
    const sim::RunResult after =
        RunShell(*appliance_, "cat /proc/sys/kernel/kavo_install_flag; ipcs -s | grep -c ^0x");
    // The first 0 is the install flag, printed without a newline; the second is the number of
    // semaphore sets, so the one made by ipcmk is gone.
    EXPECT_EQ(after.output, "00\n");
}

}  // namespace

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The host's /tmp, taken before any test moves this process into namespaces
// of its own (and a /tmp of its own).
const int kHostTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);

// Looks up the last part of path relative to the saved descriptor, because "/tmp" by name may by
// now be a private one. The path must lie directly in /tmp: "/tmp/x" is looked up as "x". A link
// counts as present even when its target is missing.
bool OnHostTmp(const std::string& path) {
    struct stat st {};
    return fstatat(kHostTmp, fs::path(path).filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Waits up to half a minute for a condition the kernel brings about on its own
// time (namespaces and loop devices are released after the last process).
bool Eventually(const std::function<bool()>& condition) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    // The condition is tested before the clock, so it gets at least one try, and one that already
    // holds returns without a pause.
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The error code overload yields an empty string when the link cannot be read, for instance
// because the process has just ended, where the other overload would throw.
std::string ReadLink(const std::string& path) {
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
}

// Processes in a mount namespace, with their command names.
std::vector<std::pair<pid_t, std::string>> ProcessesIn(const std::string& mountNamespace) {
    std::vector<std::pair<pid_t, std::string>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        // Only the all-digit names in /proc are processes. A process whose namespace link cannot
        // be read gives an empty text, which matches no real namespace.
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            ReadLink(entry.path() / "ns" / "mnt") != mountNamespace) {
            continue;
        }
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        std::getline(comm, command);
        found.emplace_back(std::stoi(name), command);
    }
    return found;
}

// What the test process reports about its appliance: one line each.
struct Footprint {
    std::string base;            // the appliance's directory
    std::string mountNamespace;  // where its mounts live
    // Names as in /sys/block, without a directory.
    std::vector<std::string> loops;
};

// The test process: builds an appliance, tells where it lives, then runs a
// stand-in that sleeps far longer than the test waits.
[[noreturn]] void RunLongTestProcess(int report) {
    // Runs in a forked child, so each way out is _exit: returning or calling exit would run the
    // parent's copied test framework and exit handlers. The codes 2, 3 and 4 tell which step
    // failed.
    std::string why;
    if (!sim::EnterPrivateNamespaces(&why)) {
        _exit(2);
    }
    auto appliance = sim::Appliance::Create({}, &why);
    if (!appliance) {
        _exit(3);
    }
    appliance->InstallStandInScript("/sbin/long-task", "exec sleep 600\n");
    const std::string base = fs::path(appliance->HostPath("")).parent_path();
    // Three lines in the order ReadFootprint expects: base, mount namespace, then the loop names
    // separated by spaces.
    std::string text = base + "\n" + ReadLink("/proc/self/ns/mnt") + "\n";
    for (const std::string& loop : LoopDevicesBackedFrom(base)) {
        text += loop + " ";
    }
    text += "\n";
    if (write(report, text.data(), text.size()) != ssize_t(text.size())) {
        _exit(4);
    }
    // The reader collects until end of file, so this end is closed before the long run; otherwise
    // the parent would wait for the sleep.
    close(report);
    sim::RunOptions options;
    options.argv = {"/sbin/long-task"};
    appliance->Run(options);
    _exit(0);
}

bool ReadFootprint(int report, Footprint* footprint) {
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(report, buffer, sizeof buffer)) > 0) {
        text.append(buffer, size_t(n));
    }
    std::istringstream lines(text);
    std::string loops;
    // A child that gave up early has written nothing, so a missing line means failure. An empty
    // third line is accepted and leaves loops empty.
    if (!std::getline(lines, footprint->base) || !std::getline(lines, footprint->mountNamespace) ||
        !std::getline(lines, loops)) {
        return false;
    }
    std::istringstream names(loops);
    for (std::string name; names >> name;) {
        footprint->loops.push_back(name);
    }
    return true;
}

// A freed loop number can be given to another user at once, so the device's mere existence proves
// nothing: it counts as held only while its backing file lies below base.
bool LoopHeldFrom(const std::string& loop, const std::string& base) {
    std::ifstream backing("/sys/block/" + loop + "/loop/backing_file");
    std::string file;
    return std::getline(backing, file) && file.rfind(base + "/", 0) == 0;
}

struct Kill {
    const char* how;
    std::function<void(pid_t testProcess)> kill;
};

// A negative pid addresses a whole process group. That works because the child makes itself a
// group leader, so its group has the number of its pid. Neither signal lets the child's
// destructors run, so the cleanup cannot depend on them.
const Kill kKills[] = {
    {"SIGKILL of the test process", [](pid_t test) { kill(test, SIGKILL); }},
    {"Ctrl-C of its process group", [](pid_t test) { kill(-test, SIGINT); }},
};

// A plain TEST without the fixture: the appliance has to belong to a child process that can be
// killed while this process stays to look at what is left.
TEST(KilledTest, LeavesNoProcessMountLoopDeviceOrDirectory) {
    if (geteuid() != 0) {
        if (std::getenv("CI") != nullptr) {
            FAIL() << "needs root";
        }
        GTEST_SKIP() << "needs root";
    }
    for (const Kill& k : kKills) {
        SCOPED_TRACE(k.how);
        int report[2];
        // Close-on-exec keeps programs started by the child from holding the pipe open and
        // delaying the end of file.
        ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
        const pid_t test = fork();
        if (test == 0) {
            setpgid(0, 0);  // a process group of its own, as a shell gives a test
            close(report[0]);
            RunLongTestProcess(report[1]);
        }
        // While the parent holds a write end itself, ReadFootprint would never reach end of file.
        close(report[1]);
        Footprint footprint;
        const bool reported = ReadFootprint(report[0], &footprint);
        close(report[0]);
        ASSERT_TRUE(reported);
        EXPECT_EQ(footprint.loops.size(), 3u);
        const auto standInRuns = [&] {
            for (const auto& [pid, command] : ProcessesIn(footprint.mountNamespace)) {
                if (command == "sleep") {
                    return true;
                }
            }
            return false;
        };
        EXPECT_TRUE(Eventually(standInRuns));

        k.kill(test);
        int status = 0;
        // Reaps the child, which would otherwise stay as a zombie, and tells whether the signal
        // ended it.
        waitpid(test, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status));

        // A mount namespace with no process left in it is released by the kernel together with its
        // mounts, so an empty list stands for the mounts too.
        EXPECT_TRUE(Eventually([&] { return ProcessesIn(footprint.mountNamespace).empty(); }))
            << "the appliance outlived its test, and with it its mounts";
        EXPECT_TRUE(Eventually([&] {
            return std::none_of(
                footprint.loops.begin(), footprint.loops.end(),
                [&](const std::string& loop) { return LoopHeldFrom(loop, footprint.base); });
        }));
        // Looked up in the host's /tmp through the saved descriptor, since the child's own /tmp
        // went with its namespace.
        EXPECT_FALSE(OnHostTmp(footprint.base)) << footprint.base;

        // Whatever a failure above left: gone before the next case.
        for (const auto& [pid, command] : ProcessesIn(footprint.mountNamespace)) {
            kill(pid, SIGKILL);
        }
        // Removes only an empty directory; after a passing case there is none, so the result is
        // not looked at.
        unlinkat(kHostTmp, fs::path(footprint.base).filename().c_str(), AT_REMOVEDIR);
    }
}

}  // namespace
