// Boot partition access on the appliance: the real boot lock semaphore shared
// by several processes, real mounts of the loop-backed boot partitions and the
// install flag references. Each scenario runs inside the appliance and writes a
// trace to its standard output, which the test compares as a whole.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "appliance_fixture.h"
#include "kavo_boot.h"

namespace {

constexpr key_t kBootLockKey = 0x09335808;
constexpr const char* kInstallFlag = "/proc/sys/kernel/kavo_install_flag";

// Every appliance starts without the boot lock; the cases of one test share an
// appliance, so each case removes it first.
void RemoveBootLock() {
    const int id = semget(kBootLockKey, 0, 0);
    if (id >= 0) {
        semctl(id, 0, IPC_RMID);
    }
}

// The semaphore's value, or -1 while it does not exist.
int BootLockValue() {
    const int id = semget(kBootLockKey, 0, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// Number of processes blocked waiting for the boot lock.
int BootLockWaiters() {
    const int id = semget(kBootLockKey, 0, 0);
    return id < 0 ? 0 : semctl(id, 0, GETNCNT);
}

std::string Field(const char* name, int value) {
    return std::string(name) + "=" + std::to_string(value) + " ";
}

// 0 when the whole text was written.
int WriteText(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return -1;
    }
    const bool written = std::fputs(text.c_str(), file) >= 0;
    return std::fclose(file) == 0 && written ? 0 : -1;
}

bool IsMountPoint(const std::string& path) {
    struct stat here {
    }, parent{};
    return stat(path.c_str(), &here) == 0 && stat((path + "/..").c_str(), &parent) == 0 &&
           here.st_dev != parent.st_dev;
}

// Replaces the install flag by a FIFO that keeps every byte written to it, so
// the scenario can read the exact sequence of references taken and dropped.
class InstallFlagRecorder {
  public:
    InstallFlagRecorder() {
        unlink(kInstallFlag);
        mkfifo(kInstallFlag, 0644);
        fd_ = open(kInstallFlag, O_RDWR | O_NONBLOCK);
    }
    ~InstallFlagRecorder() { close(fd_); }
    // The bytes written since the last call.
    std::string Take() {
        std::string bytes;
        char buffer[64];
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
            bytes.append(buffer, size_t(n));
        }
        return bytes;
    }

  private:
    int fd_ = -1;
};

// Waits until the child blocks on the boot lock; false when it ended instead.
bool WaitUntilBlockedOnLock(pid_t child) {
    while (BootLockWaiters() < 1) {
        if (waitpid(child, nullptr, WNOHANG) != 0) {
            return false;
        }
        usleep(1000);
    }
    return true;
}

int ExitStatusOf(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, size_t(n));
    }
    return text;
}

void Say(int fd, const std::string& event) {
    write(fd, event.data(), event.size());
}

// Syslog texts of one module, without the "<module>:<line> " prefix check.
std::vector<std::string> LinesOf(const sim::RunResult& result, const std::string& module) {
    std::vector<std::string> lines;
    for (const sim::SyslogLine& line : result.syslog) {
        if (line.text.rfind(module + ":", 0) == 0) {
            lines.push_back(line.text);
        }
    }
    return lines;
}

class BootTest : public ApplianceTest {
  protected:
    sim::RunResult RunInside(std::function<std::string()> scenario) {
        sim::RunOptions options;
        options.function = [&scenario] {
            std::fputs(scenario().c_str(), stdout);
            return 0;
        };
        return appliance_->Run(options);
    }
};

struct Wrapper {
    const char* name;
    int (*mount)();
    int (*umount)();
    const char* mountPoint;
    int partition;
};

int EfiMount() {
    return KAVOBootEfiMount(1);
}
int EfiUmount() {
    return KAVOBootEfiMount(0);
}

const Wrapper kWrappers[] = {
    {"Boot1", KAVOBoot1Mount, KAVOBoot1Umount, "/tmp/bootmnt", 1},
    {"Boot2", KAVOBoot2Mount, KAVOBoot2Umount, "/tmp/bootmnt", 2},
    {"Efi", EfiMount, EfiUmount, "/boot/efi", 1},
};

TEST_F(BootTest, FirstMountCreatesTheLockAndHoldsItWithAnInstallReferenceUntilUnmount) {
    for (const Wrapper& wrapper : kWrappers) {
        SCOPED_TRACE(wrapper.name);
        RemoveBootLock();
        const sim::RunResult result = RunInside([&wrapper] {
            InstallFlagRecorder flag;
            std::string trace = Field("before", BootLockValue());
            trace += Field("mount", wrapper.mount());
            trace += Field("lock", BootLockValue()) + "flag=" + flag.Take() + " ";
            const std::string written = std::string(wrapper.mountPoint) + "/written";
            trace += Field("write", WriteText(written, "new\n"));
            trace += Field("umount", wrapper.umount());
            trace += Field("lock", BootLockValue()) + "flag=" + flag.Take() + " ";
            return trace + Field("mounted", IsMountPoint(wrapper.mountPoint));
        });
        EXPECT_EQ(result.output,
                  "before=-1 mount=0 lock=0 flag=1 write=0 umount=0 lock=1 flag=0 mounted=0 ");
        EXPECT_EQ(appliance_->BootPartitionFiles(wrapper.partition)["written"], "new\n");
        EXPECT_TRUE(appliance_->ForeignMounts().empty());
        EXPECT_TRUE(result.syslog.empty());

        semid_ds info{};
        ASSERT_EQ(semctl(semget(kBootLockKey, 0, 0), 0, IPC_STAT, &info), 0);
        EXPECT_EQ(info.sem_perm.mode & 0777, 0666u);
        EXPECT_EQ(info.sem_nsems, 1u);
    }
}

TEST_F(BootTest, SecondProcessMountsOnlyAfterTheFirstUnmounts) {
    const sim::RunResult result = RunInside([] {
        int events[2];
        pipe(events);
        std::string trace = Field("first", KAVOBoot2Mount());
        const pid_t second = fork();
        if (second == 0) {
            const int mounted = KAVOBoot2Mount();
            Say(events[1], "second mounted\n");
            _exit(mounted == 0 && KAVOBoot2Umount() == 0 ? 0 : 1);
        }
        trace += Field("blocked", WaitUntilBlockedOnLock(second));
        Say(events[1], "first unmounts\n");
        KAVOBoot2Umount();
        trace += Field("second", ExitStatusOf(second));
        close(events[1]);
        return trace + Field("lock", BootLockValue()) + "\n" + ReadAll(events[0]);
    });
    EXPECT_EQ(result.output,
              "first=0 blocked=1 second=0 lock=1 \nfirst unmounts\nsecond mounted\n");
    EXPECT_TRUE(appliance_->ForeignMounts().empty());
}

TEST_F(BootTest, HolderKilledWhileMountedLeavesTheLockFree) {
    const sim::RunResult result = RunInside([] {
        int ready[2];
        pipe(ready);
        const pid_t holder = fork();
        if (holder == 0) {
            Say(ready[1], KAVOBoot2Mount() == 0 ? "m" : "f");
            pause();
            _exit(0);
        }
        char mounted = 0;
        read(ready[0], &mounted, 1);
        std::string trace = std::string("holder=") + mounted + " " + Field("lock", BootLockValue());
        kill(holder, SIGKILL);
        // Separate statements: the lock is read only after the child has ended.
        trace += Field("holder", ExitStatusOf(holder));
        trace += Field("lock", BootLockValue());
        // The dead holder's mount stays; take it away for the next user.
        trace += Field("leftover", umount("/tmp/bootmnt"));
        return trace;
    });
    EXPECT_EQ(result.output, "holder=m lock=0 holder=137 lock=1 leftover=0 ");
    EXPECT_TRUE(appliance_->ForeignMounts().empty());
}

// The next holder of the lock finds the dead holder's mount: the reference
// the dead holder took is given back, the mount is removed, and the mount
// goes on.
TEST_F(BootTest, NextHolderRemovesTheMountOfADeadHolder) {
    for (const Wrapper& wrapper : kWrappers) {
        SCOPED_TRACE(wrapper.name);
        RemoveBootLock();
        const sim::RunResult result = RunInside([&wrapper] {
            InstallFlagRecorder flag;
            const pid_t holder = fork();
            if (holder == 0) {
                wrapper.mount();
                raise(SIGKILL);
            }
            std::string trace = Field("holder", ExitStatusOf(holder));
            trace += "flag=" + flag.Take() + " ";
            trace += Field("mount", wrapper.mount());
            trace += "flag=" + flag.Take() + " ";
            trace += Field("umount", wrapper.umount());
            trace += Field("lock", BootLockValue()) + "flag=" + flag.Take() + " ";
            return trace + Field("mounted", IsMountPoint(wrapper.mountPoint));
        });
        EXPECT_EQ(result.output,
                  "holder=137 flag=1 mount=0 flag=01 umount=0 lock=1 flag=0 mounted=0 ");
        EXPECT_TRUE(appliance_->ForeignMounts().empty());
        EXPECT_TRUE(HasLine(result, "boot_internal.c",
                            std::string("removed a boot partition mount left at ") +
                                wrapper.mountPoint + " by a dead holder"));
    }
}

// A holder that dies between taking its reference and giving it back, with
// or without a mount (killed in the pause before a verification, or right
// after its unmount): the next process to take the lock gives the reference
// back, once; a process after that finds nothing to give back.
TEST_F(BootTest, ADeadHoldersReferenceIsGivenBackOnceAlsoWithoutAMount) {
    const sim::RunResult result = RunInside([] {
        InstallFlagRecorder flag;
        const pid_t holder = fork();
        if (holder == 0) {
            KAVOBootLock();
            raise(SIGKILL);
        }
        std::string trace = Field("holder", ExitStatusOf(holder));
        trace += Field("lock", BootLockValue()) + "flag=" + flag.Take() + " ";
        for (int i = 0; i < 2; ++i) {
            trace += Field("mount", KAVOBoot2Mount());
            trace += Field("umount", KAVOBoot2Umount());
            trace += "flag=" + flag.Take() + " ";
        }
        return trace;
    });
    EXPECT_EQ(result.output,
              "holder=137 lock=1 flag=1 mount=0 umount=0 flag=010 mount=0 umount=0 flag=10 ");
    EXPECT_TRUE(HasLine(result, "boot_internal.c",
                        "gave back the reference a dead holder of the boot lock held on "
                        "/proc/sys/kernel/kavo_install_flag"));
}

// An unmount that fails (the partition is busy) is logged and reported, and
// the lock and the reference are given back all the same. A mount while the
// leftover is still busy fails as busy; once it is not, the next mount of the
// same process takes its own leftover away without a second "0".
TEST_F(BootTest, FailedUnmountIsReportedAndStillReleases) {
    const sim::RunResult result = RunInside([] {
        InstallFlagRecorder flag;
        std::string trace = Field("mount", KAVOBoot2Mount());
        const int busy = open("/tmp/bootmnt/zImage", O_RDONLY);
        trace += Field("umount", KAVOBoot2Umount());
        trace += Field("lock", BootLockValue()) + "flag=" + flag.Take() + " ";
        trace += Field("busy-mount", KAVOBoot2Mount());
        close(busy);
        trace += Field("mount", KAVOBoot2Mount());
        trace += "flag=" + flag.Take() + " ";
        trace += Field("umount", KAVOBoot2Umount());
        trace += "flag=" + flag.Take() + " ";
        // Another process after a failed unmount: the reference is back already.
        KAVOBoot2Mount();
        const int held = open("/tmp/bootmnt/zImage", O_RDONLY);
        KAVOBoot2Umount();
        close(held);
        const pid_t other = fork();
        if (other == 0) {
            _exit(KAVOBoot2Mount() == 0 && KAVOBoot2Umount() == 0 ? 0 : 1);
        }
        trace += Field("other", ExitStatusOf(other));
        trace += "flag=" + flag.Take() + " ";
        return trace + Field("mounted", IsMountPoint("/tmp/bootmnt"));
    });
    EXPECT_EQ(result.output,
              "mount=0 umount=-1 lock=1 flag=10 busy-mount=-1 mount=0 flag=101 umount=0 "
              "flag=0 other=0 flag=1010 mounted=0 ");
    EXPECT_TRUE(HasLine(result, "boot_internal.c", "fail to umount /tmp/bootmnt (errno:16)"));
    EXPECT_TRUE(HasLine(result, "boot_internal.c",
                        "removed the boot partition mount left at /tmp/bootmnt"));
    EXPECT_TRUE(appliance_->ForeignMounts().empty());
}

constexpr uid_t kOtherUser = 65534;

// Another user's directory at /tmp/bootmnt, holding a file when nonEmpty: the
// one thing there that root may neither take away nor mount over.
void PlantOtherUsersDirectory(bool nonEmpty) {
    mkdir("/tmp/bootmnt", 0755);
    if (nonEmpty) {
        WriteText("/tmp/bootmnt/keep", "theirs\n");
        chown("/tmp/bootmnt/keep", kOtherUser, kOtherUser);
    }
    chown("/tmp/bootmnt", kOtherUser, kOtherUser);
}

void RemoveOtherUsersDirectory() {
    unlink("/tmp/bootmnt/keep");
    rmdir("/tmp/bootmnt");
}

void IgnoreSignal(int) {}

struct ReleaseCase {
    const char* name;
    std::function<std::string()> scenario;
    std::string expected;
    std::vector<std::string> expectedLockLines;  // boot_lock.c texts after "<line> "
};

// Each scenario ends with nobody holding the lock: its value must be 1 then.
const ReleaseCase kReleaseCases[] = {
    {"unmount without mount",
     [] {
         int id = -1;
         std::string trace = Field("created", KAVOBootSemGet(&id));
         trace += Field("umount", KAVOBoot2Umount());
         return trace + Field("lock", BootLockValue());
     },
     "created=1 umount=0 lock=1 ",
     {}},
    {"unmount in a forked child of the holder",
     [] {
         std::string trace = Field("mount", KAVOBoot2Mount());
         const pid_t child = fork();
         if (child == 0) {
             _exit(KAVOBoot2Umount() == 0 ? 0 : 1);
         }
         trace += Field("child", ExitStatusOf(child));
         trace += Field("lock", BootLockValue());
         trace += Field("umount", KAVOBoot2Umount());
         return trace + Field("lock", BootLockValue());
     },
     "mount=0 child=0 lock=0 umount=0 lock=1 ",
     {}},
    {"a signal while waiting",
     [] {
         std::string trace = Field("mount", KAVOBoot2Mount());
         const pid_t waiter = fork();
         if (waiter == 0) {
             struct sigaction action {};
             action.sa_handler = IgnoreSignal;
             sigaction(SIGUSR1, &action, nullptr);
             // The signal interrupts the wait, which goes on: never a mount
             // without the lock.
             const int mounted = KAVOBootEfiMount(1);
             _exit(mounted == 0 && KAVOBootEfiMount(0) == 0 ? 0 : 1);
         }
         trace += Field("blocked", WaitUntilBlockedOnLock(waiter));
         kill(waiter, SIGUSR1);
         usleep(100000);
         trace += Field("still", WaitUntilBlockedOnLock(waiter));
         trace += Field("umount", KAVOBoot2Umount());
         trace += Field("waiter", ExitStatusOf(waiter));
         return trace + Field("lock", BootLockValue());
     },
     "mount=0 blocked=1 still=1 umount=0 waiter=0 lock=1 ",
     {}},
};

TEST_F(BootTest, ReleaseWithoutHoldingTheLockNeverLiftsItAboveOneNorAWaitGoesWithoutIt) {
    for (const ReleaseCase& release : kReleaseCases) {
        SCOPED_TRACE(release.name);
        RemoveBootLock();
        const sim::RunResult result = RunInside(release.scenario);
        EXPECT_EQ(result.output, release.expected);
        const std::vector<std::string> lines = LinesOf(result, "boot_lock.c");
        ASSERT_EQ(lines.size(), release.expectedLockLines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(std::regex_match(
                lines[i], std::regex("boot_lock\\.c:\\d+ " + release.expectedLockLines[i])))
                << lines[i];
        }
        EXPECT_TRUE(appliance_->ForeignMounts().empty());
    }
}

struct MountFailure {
    const char* name;
    const char* device;
    std::function<void()> prepare;  // runs inside the appliance first
    std::function<void()> cleanUp;
    // boot_mount.c text after "KAVOBootMount(<line>): "; %d stands for the
    // errno of a vfat mount of the device. Empty: the module logs nothing.
    std::string expectedLog;
};

int mountInUse = -1;

const MountFailure kMountFailures[] = {
    {"mount point cannot be made", "/dev/kavoboot2", [] { PlantOtherUsersDirectory(true); },
     [] { RemoveOtherUsersDirectory(); }, "failed to mkdir\\."},
    {"device neither ext2 nor vfat", "/dev/sata1p1", [] {}, [] {},
     "failed to mount boot device /dev/sata1p1 /tmp/bootmnt \\(errno:%d\\)"},
    // In use: a boot partition found mounted and idle under the lock is a
    // dead holder's and would be taken away.
    {"device already mounted at the mount point", "/dev/kavoboot2",
     [] {
         mkdir("/tmp/bootmnt", 0755);
         mount("/dev/kavoboot2", "/tmp/bootmnt", "ext2", 0, nullptr);
         mountInUse = open("/tmp/bootmnt", O_RDONLY | O_DIRECTORY);
     },
     [] {
         close(mountInUse);
         umount("/tmp/bootmnt");
     },
     ""},
};

int VfatErrnoOf(const char* device) {
    mkdir("/tmp/probe", 0755);
    const int result = mount(device, "/tmp/probe", "vfat", MS_SILENT, nullptr);
    const int error = errno;
    if (result == 0) {
        umount("/tmp/probe");
    }
    rmdir("/tmp/probe");
    return result == 0 ? 0 : error;
}

TEST_F(BootTest, FailedMountReleasesTheLockAndTheInstallReference) {
    for (const MountFailure& failure : kMountFailures) {
        SCOPED_TRACE(failure.name);
        RemoveBootLock();
        const sim::RunResult result = RunInside([&failure] {
            failure.prepare();
            InstallFlagRecorder flag;
            std::string trace = Field("mount", KAVOBootMountDev(failure.device, 1));
            trace += Field("lock", BootLockValue()) + "flag=" + flag.Take() + " ";
            failure.cleanUp();
            return trace + Field("vfat", VfatErrnoOf(failure.device));
        });
        const std::string fields = "mount=-1 lock=1 flag=10 vfat=";
        ASSERT_EQ(result.output.substr(0, fields.size()), fields);
        const int vfatErrno = std::stoi(result.output.substr(fields.size()));

        EXPECT_TRUE(appliance_->ForeignMounts().empty());
        const std::vector<std::string> lines = LinesOf(result, "boot_mount.c");
        if (failure.expectedLog.empty()) {
            EXPECT_TRUE(result.syslog.empty());
            continue;
        }
        char expected[256];
        std::snprintf(expected, sizeof expected, failure.expectedLog.c_str(), vfatErrno);
        ASSERT_EQ(lines.size(), 1u);
        // The operation's line and the module's line are the same call site.
        EXPECT_TRUE(std::regex_match(
            lines[0],
            std::regex("boot_mount\\.c:(\\d+) KAVOBootMount\\(\\1\\): " + std::string(expected))))
            << lines[0];
    }
}

// A creator that ended between creating the lock and making it free left it
// taken with nobody to give it back: the next program makes it free (after a
// moment's grace for a creator still at it) instead of waiting for ever.
TEST_F(BootTest, LockItsCreatorNeverMadeFreeIsMadeFree) {
    RemoveBootLock();
    const sim::RunResult result = RunInside([] {
        semget(kBootLockKey, 1, IPC_CREAT | IPC_EXCL | 0666);  // value 0, never set
        sleep(2);
        std::string trace = Field("mount", KAVOBoot2Mount());
        trace += Field("umount", KAVOBoot2Umount());
        return trace + Field("lock", BootLockValue());
    });
    EXPECT_EQ(result.output, "mount=0 umount=0 lock=1 ");
    EXPECT_TRUE(
        HasLine(result, "boot_sem_get.c", "made free the boot lock its creator left taken"));
}

TEST_F(BootTest, LockSetThisUserMayNotUseIsAFailureNotAnId) {
    const sim::RunResult result = RunInside([] {
        const int id = semget(kBootLockKey, 1, IPC_CREAT | 0600);
        semctl(id, 0, SETVAL, 1);
        const pid_t user = fork();
        if (user == 0) {
            setresgid(65534, 65534, 65534);
            setresuid(65534, 65534, 65534);
            int found = -1;
            const int got = KAVOBootSemGet(&found);
            _exit(got * 10 + KAVOBootLock());
        }
        const std::string trace = Field("user", ExitStatusOf(user));
        return trace + Field("lock", BootLockValue());
    });
    EXPECT_EQ(result.output, "user=0 lock=1 ");
    std::vector<std::string> texts;
    for (const std::string& line : LinesOf(result, "boot_lock.c")) {
        texts.push_back(line.substr(line.find(' ') + 1));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"KAVOBootSemGet fail", "Wait fail"}));
}

TEST_F(BootTest, ScopedMountReleasesOnceWhereverItEnds) {
    const sim::RunResult result = RunInside([] {
        InstallFlagRecorder flag;
        std::string trace;
        {
            kavo::ScopedBootMount efi = kavo::ScopedBootMount::AtEfi();
            kavo::ScopedBootMount owner = std::move(efi);
            trace += Field("moved", efi.Mounted()) + Field("owner", owner.Mounted());
            trace += Field("lock", BootLockValue());
        }
        trace += Field("lock", BootLockValue()) + Field("mounted", IsMountPoint("/boot/efi"));
        trace += "flag=" + flag.Take() + " ";
        // A mount that failed owns nothing: its end writes no second release.
        PlantOtherUsersDirectory(true);
        {
            kavo::ScopedBootMount failed = kavo::ScopedBootMount::AtBootMnt();
            trace += Field("failed", failed.Mounted());
        }
        RemoveOtherUsersDirectory();
        return trace + Field("lock", BootLockValue()) + "flag=" + flag.Take();
    });
    EXPECT_EQ(result.output,
              "moved=0 owner=1 lock=0 lock=1 mounted=0 flag=10 failed=0 lock=1 flag=10");
    EXPECT_TRUE(appliance_->ForeignMounts().empty());
}

// Kind, owner, mode and contents of whatever stands at path, without following
// a link there.
std::string Describe(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return "absent";
    }
    std::string text = std::to_string(st.st_mode) + ":" + std::to_string(st.st_uid) + ":";
    if (S_ISLNK(st.st_mode)) {
        char target[256] = {};
        readlink(path.c_str(), target, sizeof target - 1);
        return text + "link to " + target;
    }
    if (S_ISDIR(st.st_mode)) {
        for (const char* name : {"keep", "written"}) {
            text += std::string(" ") + name + "=" + Describe(path + "/" + name);
        }
        return text;
    }
    std::string content;
    const int fd = open(path.c_str(), O_RDONLY);
    content = ReadAll(fd);
    close(fd);
    return text + content;
}

// The cases of one test share an appliance: each starts without a mount point.
void ClearBootMnt() {
    unlink("/tmp/bootmnt");
    rmdir("/tmp/bootmnt");
}

// Another user's directory elsewhere in /tmp, with a file of theirs in it.
void PlantVictimDirectory() {
    mkdir("/tmp/victim", 0700);
    WriteText("/tmp/victim/keep", "theirs\n");
    chown("/tmp/victim/keep", kOtherUser, kOtherUser);
    chown("/tmp/victim", kOtherUser, kOtherUser);
}

struct PlantedMountPoint {
    const char* name;
    std::function<void()> plant;  // what another user left at /tmp/bootmnt
    const char* victim;           // what the plant points at, or null
    std::string expected;
};

const PlantedMountPoint kPlantedMountPoints[] = {
    {"link to another user's directory",
     [] {
         PlantVictimDirectory();
         symlink("/tmp/victim", "/tmp/bootmnt");
     },
     "/tmp/victim", "mount=0 rootdir=1 victim-mounted=0 umount=0 lock=1 flag=10 victim-same=1 "},
    {"dangling link", [] { symlink("/tmp/made-by-root", "/tmp/bootmnt"); }, "/tmp/made-by-root",
     "mount=0 rootdir=1 victim-mounted=0 umount=0 lock=1 flag=10 victim-same=1 "},
    {"another user's empty directory", [] { PlantOtherUsersDirectory(false); }, nullptr,
     "mount=0 rootdir=1 umount=0 lock=1 flag=10 "},
    {"another user's file",
     [] {
         WriteText("/tmp/bootmnt", "theirs\n");
         chown("/tmp/bootmnt", kOtherUser, kOtherUser);
     },
     nullptr, "mount=0 rootdir=1 umount=0 lock=1 flag=10 "},
    {"another user's directory that is not empty", [] { PlantOtherUsersDirectory(true); },
     "/tmp/bootmnt", "mount=-1 rootdir=0 victim-mounted=0 umount=0 lock=1 flag=10 victim-same=1 "},
};

TEST_F(BootTest, MountPointPlantedByAnotherUserIsNeverFollowedNorMountedOver) {
    for (const PlantedMountPoint& planted : kPlantedMountPoints) {
        SCOPED_TRACE(planted.name);
        RemoveBootLock();
        const sim::RunResult result = RunInside([&planted] {
            ClearBootMnt();
            planted.plant();
            const std::string victimBefore = planted.victim ? Describe(planted.victim) : "";
            InstallFlagRecorder flag;
            const int mounted = KAVOBoot2Mount();
            std::string trace = Field("mount", mounted);
            struct stat st {};
            trace += Field("rootdir", lstat("/tmp/bootmnt", &st) == 0 && S_ISDIR(st.st_mode) &&
                                          st.st_uid == 0 && IsMountPoint("/tmp/bootmnt"));
            if (planted.victim != nullptr) {
                trace += Field("victim-mounted", IsMountPoint(planted.victim));
            }
            if (mounted == 0) {
                WriteText("/tmp/bootmnt/written", std::string(planted.name) + "\n");
            }
            trace += Field("umount", KAVOBoot2Umount());
            trace += Field("lock", BootLockValue()) + "flag=" + flag.Take() + " ";
            if (planted.victim != nullptr) {
                trace += Field("victim-same", Describe(planted.victim) == victimBefore);
            }
            for (const char* path : {"/tmp/victim/keep", "/tmp/victim", "/tmp/bootmnt/keep",
                                     "/tmp/bootmnt", "/tmp/made-by-root"}) {
                unlink(path);
                rmdir(path);
            }
            return trace;
        });
        EXPECT_EQ(result.output, planted.expected);
        if (planted.expected.rfind("mount=0 ", 0) == 0) {
            EXPECT_EQ(appliance_->BootPartitionFiles(2)["written"],
                      std::string(planted.name) + "\n");
            EXPECT_TRUE(result.syslog.empty());
        } else {
            const std::vector<std::string> lines = LinesOf(result, "boot_mount.c");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(std::regex_match(
                lines[0],
                std::regex("boot_mount\\.c:(\\d+) KAVOBootMount\\(\\1\\): failed to mkdir\\.")))
                << lines[0];
        }
        EXPECT_TRUE(appliance_->ForeignMounts().empty());
    }
}

struct HeldNothing {
    const char* name;
    std::function<std::string()> scenario;
    std::string expected;
};

// Another program's mount at the mount point, made without this library.
void MountAsAnotherProgram(const char* mountPoint) {
    mkdir(mountPoint, 0755);
    mount("/dev/kavoboot2", mountPoint, "ext2", 0, nullptr);
}

const HeldNothing kHeldNothing[] = {
    {"unmount after a failed mount",
     [] {
         // In use: a boot partition found mounted and idle under the lock
         // is a dead holder's and would be taken away.
         MountAsAnotherProgram("/tmp/bootmnt");
         const int inUse = open("/tmp/bootmnt", O_RDONLY | O_DIRECTORY);
         InstallFlagRecorder flag;
         std::string trace = Field("mount", KAVOBoot2Mount());
         trace += Field("umount", KAVOBoot2Umount());
         trace += Field("lock", BootLockValue()) + "flag=" + flag.Take() + " ";
         trace += Field("other-mounted", IsMountPoint("/tmp/bootmnt"));
         close(inUse);
         umount("/tmp/bootmnt");
         return trace;
     },
     "mount=-1 umount=0 lock=1 flag=10 other-mounted=1 "},
    {"unmount without any mount",
     [] {
         MountAsAnotherProgram("/tmp/bootmnt");
         InstallFlagRecorder flag;
         int id = -1;
         KAVOBootSemGet(&id);
         std::string trace = Field("umount", KAVOBoot2Umount());
         trace += Field("lock", BootLockValue()) + "flag=" + flag.Take() + " ";
         trace += Field("other-mounted", IsMountPoint("/tmp/bootmnt"));
         umount("/tmp/bootmnt");
         return trace;
     },
     "umount=0 lock=1 flag= other-mounted=1 "},
    {"unmount in a forked child of the holder",
     [] {
         InstallFlagRecorder flag;
         std::string trace = Field("mount", KAVOBoot2Mount());
         trace += "flag=" + flag.Take() + " ";
         const pid_t child = fork();
         if (child == 0) {
             _exit(KAVOBoot2Umount() == 0 ? 0 : 1);
         }
         trace += Field("child", ExitStatusOf(child));
         trace += Field("lock", BootLockValue()) + "flag=" + flag.Take() + " ";
         trace += Field("mounted", IsMountPoint("/tmp/bootmnt"));
         trace += Field("umount", KAVOBoot2Umount());
         return trace + Field("lock", BootLockValue()) + "flag=" + flag.Take() + " ";
     },
     "mount=0 flag=1 child=0 lock=0 flag= mounted=1 umount=0 lock=1 flag=0 "},
    {"unmount through a link to another user's mount",
     [] {
         PlantVictimDirectory();
         mount("tmpfs", "/tmp/victim", "tmpfs", 0, "mode=0700,uid=65534");
         symlink("/tmp/victim", "/tmp/bootmnt");
         InstallFlagRecorder flag;
         int id = -1;
         KAVOBootSemGet(&id);
         std::string trace = Field("umount", KAVOBoot2Umount());
         trace += Field("lock", BootLockValue()) + "flag=" + flag.Take() + " ";
         trace += Field("other-mounted", IsMountPoint("/tmp/victim"));
         umount("/tmp/victim");
         unlink("/tmp/bootmnt");
         unlink("/tmp/victim/keep");
         rmdir("/tmp/victim");
         return trace;
     },
     "umount=0 lock=1 flag= other-mounted=1 "},
};

TEST_F(BootTest, UnmountOfAProcessThatHoldsNothingChangesNothing) {
    for (const HeldNothing& held : kHeldNothing) {
        SCOPED_TRACE(held.name);
        RemoveBootLock();
        const sim::RunResult result = RunInside([&held] {
            ClearBootMnt();
            return held.scenario();
        });
        EXPECT_EQ(result.output, held.expected);
        EXPECT_TRUE(result.syslog.empty());
        EXPECT_TRUE(appliance_->ForeignMounts().empty());
    }
}

}  // namespace
