/*
 * Exercises file locks that are tracked per thread, in a table with one entry per lock file that
 * records an open stream, a mode and a hold count. The tests compare that bookkeeping with what
 * the kernel reports: probes open the file anew, a forked helper holds locks from outside, and
 * inotify counts the attempts. Tests built on the fixture run over an empty /run, and several
 * first have the lock files created because the helper and the inotify watch need an existing
 * file. Results from forked children come back as exit codes, since a failed expectation inside a
 * child would not reach the parent.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "interrupting_timer.h"
#include "klibc_error.h"
#include "klibc_lock.h"
#include "klibc_proc.h"
#include "private_mounts.h"

namespace {

constexpr const char* kRunDir = "/run/kavosdk";
constexpr const char* kLockDir = "/run/kavosdk/lock";
constexpr const char* kHostLock = "/run/kavosdk/lock/lock_host";
constexpr const char* kSmbLock = "/run/kavosdk/lock/lock_smb";

bool IsDirectory(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// True when a new open of the file can take the lock with op now.
bool CanLock(const char* path, int op) {
    // flock belongs to the open file description, so this fresh descriptor conflicts even with a
    // lock that the calling thread itself holds. A missing file counts as not lockable.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool free = flock(fd, op | LOCK_NB) == 0;
    // Closing the descriptor also drops the lock the probe may just have taken, so probing leaves
    // nothing behind.
    close(fd);
    return free;
}

// Searches the calling thread's own table. The bit must be present, because the loop does not stop
// at the terminating entry.
KLIBC_LOCK_ENTRY& EntryFor(uint32_t bit) {
    KLIBC_LOCK_ENTRY* entry = KLIBCFileLockTableGet();
    while (entry->bit != bit) {
        ++entry;
    }
    return *entry;
}

// The exit status of a child that ran check; 100 when it ended otherwise.
int RunInChild(pid_t pid, const std::function<bool()>& check) {
    // Both sides of the fork come through here. The child leaves with _exit, so it never returns
    // into the test runner and runs on with the remaining tests.
    if (pid == 0) {
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Another process holding a lock file until released.
class OtherProcessLock {
  public:
    // Returns once the child has reported the outcome, so a test can rely on the lock being held
    // as soon as locked() is true. The file must already exist, since the child opens it without
    // O_CREAT.
    OtherProcessLock(const char* path, int op) {
        int ready[2];
        int release[2];
        EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(release, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(path, O_RDONLY);
            const char ok = fd >= 0 && flock(fd, op) == 0 ? 1 : 0;
            // The child must drop its own copy of the write end; otherwise its read below would
            // not see end of file when the parent closes the other copy.
            close(release[1]);
            (void)!write(ready[1], &ok, 1);
            char byte;
            (void)!read(release[0], &byte, 1);  // returns when the parent lets go
            _exit(0);
        }
        // With the parent's write end closed, the read below returns 0 if the child dies before
        // reporting, and locked_ becomes false instead of the test hanging.
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char ok = 0;
        locked_ = read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
    }
    ~OtherProcessLock() { Release(); }
    bool locked() const { return locked_; }
    // Closing the pipe ends the child's read, and the child's exit drops its lock. Waiting for
    // that exit means the lock is free on return. Resetting pid_ turns a later call, including the
    // destructor's, into a no-op.
    void Release() {
        if (pid_ > 0) {
            close(release_);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

// How many times the file was opened while action ran: one per lock attempt.
// Closes are watched too: identical events in a row would be merged into one.
int CountOpens(const char* path, const std::function<void()>& action) {
    // IN_NONBLOCK lets the read loop end with an error once the queue is empty. The watch is set
    // before the action, so opens made earlier, such as the helper process's, are not counted.
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_GE(inotify_add_watch(fd, path, IN_OPEN | IN_CLOSE_NOWRITE), 0);
    action();
    int opens = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        for (ssize_t off = 0; off < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buf + off);
            opens += (event->mask & IN_OPEN) ? 1 : 0;
            // Records vary in size: a fixed header followed by len bytes of name.
            off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(fd);
    return opens;
}

// Provides the lock directory and removes whatever the test added to it.
// Each test gets a fresh, private /run: lock files of other test processes
// running side by side, or of the host, never interfere.
class LockTest : public ::testing::Test {
  protected:
    // The namespace must come first so that the tmpfs is mounted inside it, and the directories
    // last so that they land on that tmpfs.
    void SetUp() override {
        ASSERT_TRUE(kavo::test::EnterPrivateMountNamespace());
        ASSERT_TRUE(mounts_.Tmpfs("/run"));
        ASSERT_EQ(mkdir(kRunDir, 0755), 0);
        ASSERT_EQ(mkdir(kLockDir, 0755), 0);
    }
    // Some tests end while still holding a lock, and the thread's table outlives the fixture, so
    // the next test would otherwise start with those holds.
    void TearDown() override { KLIBCFileLockTableReset(); }

    // Destroyed after TearDown has run, so the table is reset while the mounts are still in place.
    kavo::test::MountStack mounts_;
};

// The order is part of the contract and does not follow the bit values: smb (0x40) comes after
// host (0x100).
TEST(LockTable, NamesAndBitsInAcquisitionOrder) {
    const struct {
        const char* name;
        uint32_t bit;
    } expected[] = {
        {"kavoinfo", 0x800},
        {"pw", 0x10},
        {"gr", 0x20},
        {"rc", 0x80},
        {"host", 0x100},
        {"smb", 0x40},
        {"exports", 0x200},
        {"nw", 0x400},
        {"apple", 0x1000},
        {"snmp", 0x2000},
        {"win", 0x4000},
        {"tapebkp", 0x8000},
        {"connect", 0x10000},
        {"usbidmap", 0x20000},
        {"duseruid", 0x40000},
        {"dusergid", 0x80000},
        {"fstab", 0x100000},
        {"hotswap", 0x200000},
        {"space", 0x400000},
        {"ttys1", 0x800000},
        {"srvmgr", 0x1000000},
        {"kavomount", 0x2000000},
        {"lunbkptask", 0x4000000},
        {"lunbkp_env", 0x8000000},
        {"pkg", 0x10000000},
        {"ftp_currlog", 0x20000000},
        {"sshd_refernce", 0x40000000},
        {"sftp_currlog", 0x80000000},
    };
    const KLIBC_LOCK_ENTRY* table = KLIBCFileLockTableGet();
    size_t i = 0;
    for (const auto& [name, bit] : expected) {
        EXPECT_EQ(table[i].path, "/run/kavosdk/lock/lock_" + std::string(name));
        EXPECT_EQ(table[i].bit, bit);
        EXPECT_EQ(table[i].stream, nullptr);
        ++i;
    }
    // A zero bit ends the table; loops elsewhere in these tests stop on it.
    EXPECT_EQ(table[i].bit, 0u);
}

// The main thread's shared hold stays in place throughout, so the second thread is refused an
// exclusive lock but can share. Its unlock must leave the main thread's count at 1.
TEST_F(LockTest, EachThreadHasItsOwnTable) {
    ASSERT_EQ(KLIBCFileLock(KLIBC_LOCK_HOST | LOCK_SH | LOCK_NB, 0), 0);
    KLIBC_LOCK_ENTRY* mine = KLIBCFileLockTableGet();
    std::thread([mine] {
        EXPECT_NE(KLIBCFileLockTableGet(), mine);
        EXPECT_EQ(EntryFor(KLIBC_LOCK_HOST).stream, nullptr);
        // A thread opens its own lock file, so an exclusive request conflicts.
        EXPECT_EQ(KLIBCFileLock(KLIBC_LOCK_HOST | LOCK_EX | LOCK_NB, 0), -1);
        EXPECT_EQ(KLIBCFileLock(KLIBC_LOCK_HOST | LOCK_SH | LOCK_NB, 0), 0);
        EXPECT_EQ(KLIBCFileUnlock(KLIBC_LOCK_HOST), 0);
    }).join();
    EXPECT_EQ(EntryFor(KLIBC_LOCK_HOST).holdCount, 1);
}

TEST_F(LockTest, MissingLockFilesAreCreatedReadOnly) {
    ASSERT_EQ(KLIBCFileLockCheckDir(), 0);
    for (const KLIBC_LOCK_ENTRY* e = KLIBCFileLockTableGet(); e->bit != 0; ++e) {
        struct stat st {};
        ASSERT_EQ(stat(e->path, &st), 0) << e->path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << e->path;
        // The mask takes in the setuid, setgid and sticky bits too, so none of them may be set
        // either.
        EXPECT_EQ(st.st_mode & 07777, 0444u) << e->path;
    }
}

TEST_F(LockTest, LockPathThatIsNotAFileFailsEveryRequest) {
    // On Linux a directory can be opened read-only, so a successful open alone would not show that
    // the path is a usable lock file.
    ASSERT_EQ(mkdir(kHostLock, 0755), 0);
    EXPECT_EQ(KLIBCFileLockCheckDir(), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OPEN_FAILED);
    EXPECT_EQ(KLIBCFileLock(KLIBC_LOCK_HOST | LOCK_EX | LOCK_NB, 0), -1);
    EXPECT_EQ(EntryFor(KLIBC_LOCK_HOST).stream, nullptr);
}

TEST_F(LockTest, BusyLockIsTriedTwentyTimesASecondPlusOnce) {
    ASSERT_EQ(KLIBCFileLockCheckDir(), 0);
    OtherProcessLock other(kHostLock, LOCK_EX);
    ASSERT_TRUE(other.locked());
    // The expected attempts are 1, 21 and 101: one immediate try plus twenty for each second of
    // the limit.
    for (const int limit : {0, 1, 5}) {
        int result = 0;
        const int attempts = CountOpens(
            kHostLock, [&] { result = KLIBCFileLock(KLIBC_LOCK_HOST | LOCK_SH | LOCK_NB, limit); });
        EXPECT_EQ(result, -1) << limit;
        EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_LOCK_FAILED) << limit;
        EXPECT_EQ(attempts, 20 * limit + 1) << limit;
        EXPECT_EQ(EntryFor(KLIBC_LOCK_HOST).stream, nullptr);
    }
    // Only -1 is used in these tests as a limit without end; -2 must fail while the lock is busy
    // rather than wait.
    EXPECT_EQ(KLIBCFileLock(KLIBC_LOCK_HOST | LOCK_SH | LOCK_NB, -2), -1);
}

TEST_F(LockTest, LockFreedWithinTheLimitIsTaken) {
    ASSERT_EQ(KLIBCFileLockCheckDir(), 0);
    // Non-blocking requests retry until the other process lets go; a blocking one waits in flock.
    const struct {
        int op;
        int limit;
    } cases[] = {{LOCK_EX | LOCK_NB, 10}, {LOCK_EX | LOCK_NB, -1}, {LOCK_EX, 0}};
    for (const auto& c : cases) {
        OtherProcessLock other(kHostLock, LOCK_EX);
        ASSERT_TRUE(other.locked());
        // The lock comes free after 0.3 seconds, well inside the ten-second limit, so the first
        // tries fail and a later one succeeds.
        std::thread releaser([&other] {
            usleep(300000);
            other.Release();
        });
        EXPECT_EQ(KLIBCFileLock(KLIBC_LOCK_HOST | c.op, c.limit), 0) << c.op << " " << c.limit;
        // Joining first ensures the thread is done with the helper object before it goes out of
        // scope.
        releaser.join();
        // A refused shared probe shows that the lock is held exclusively, and a granted exclusive
        // probe after the unlock shows that nobody holds it.
        EXPECT_FALSE(CanLock(kHostLock, LOCK_SH));
        EXPECT_EQ(KLIBCFileUnlock(KLIBC_LOCK_HOST), 0);
        EXPECT_TRUE(CanLock(kHostLock, LOCK_EX));
    }
}

// A caller's timer signal, installed without SA_RESTART, neither shortens
// the pauses between attempts nor ends a blocking wait early.
TEST_F(LockTest, TimerSignalsOfTheCallerDoNotShortenTheWait) {
    ASSERT_EQ(KLIBCFileLockCheckDir(), 0);
    // A limit of 2 allows 41 attempts. If signals cut the pauses short, these would be used up
    // before the release at 0.3 seconds and the request would fail.
    const struct {
        int op;
        int limit;
    } cases[] = {{LOCK_EX | LOCK_NB, 2}, {LOCK_EX, 0}};
    for (const auto& c : cases) {
        OtherProcessLock other(kHostLock, LOCK_EX);
        ASSERT_TRUE(other.locked());
        std::thread releaser([&other] {
            usleep(300000);
            other.Release();
        });
        int result = -1;
        {
            kavo::test::InterruptingTimer timer;
            ASSERT_TRUE(timer.armed());
            result = KLIBCFileLock(KLIBC_LOCK_HOST | c.op, c.limit);
        }
        releaser.join();
        EXPECT_EQ(result, 0) << c.op << " " << c.limit;
        if (result == 0) {
            // A hold left over here would stall the next case, whose helper process waits for an
            // exclusive lock while its constructor waits for the helper.
            EXPECT_EQ(KLIBCFileUnlock(KLIBC_LOCK_HOST), 0);
        }
    }
}

TEST_F(LockTest, NestedHoldsKeepTheLockUntilTheLastUnlock) {
    ASSERT_EQ(KLIBCFileLock(KLIBC_LOCK_HOST | KLIBC_LOCK_PW | LOCK_EX | LOCK_NB, 0), 0);
    ASSERT_EQ(KLIBCFileLock(KLIBC_LOCK_HOST | LOCK_EX | LOCK_NB, 0), 0);
    EXPECT_EQ(EntryFor(KLIBC_LOCK_HOST).holdCount, 2);
    // The mode keeps the flock bits of the request, LOCK_NB included, without the bits that select
    // the lock.
    EXPECT_EQ(EntryFor(KLIBC_LOCK_HOST).mode, LOCK_EX | LOCK_NB);

    // Host drops from 2 to 1 and stays locked, while pw drops from 1 to 0 and is freed.
    EXPECT_EQ(KLIBCFileUnlock(KLIBC_LOCK_HOST | KLIBC_LOCK_PW), 0);
    EXPECT_FALSE(CanLock(kHostLock, LOCK_SH));
    EXPECT_TRUE(CanLock("/run/kavosdk/lock/lock_pw", LOCK_EX));
    EXPECT_EQ(EntryFor(KLIBC_LOCK_HOST).holdCount, 1);

    EXPECT_EQ(KLIBCFileUnlock(KLIBC_LOCK_HOST), 0);
    EXPECT_TRUE(CanLock(kHostLock, LOCK_EX));
    EXPECT_EQ(EntryFor(KLIBC_LOCK_HOST).stream, nullptr);
    EXPECT_EQ(KLIBCFileUnlock(KLIBC_LOCK_HOST), 0);  // nothing held: nothing to do
}

TEST_F(LockTest, FailedRequestReleasesWhatItTook) {
    ASSERT_EQ(KLIBCFileLockCheckDir(), 0);
    OtherProcessLock other(kSmbLock, LOCK_EX);  // smb comes after host in the table
    ASSERT_TRUE(other.locked());

    const int attempts = CountOpens(kHostLock, [] {
        EXPECT_EQ(KLIBCFileLock(KLIBC_LOCK_HOST | KLIBC_LOCK_SMB | LOCK_EX | LOCK_NB, 1), -1);
    });
    EXPECT_EQ(attempts, 21);  // host was taken and given back in every attempt
    EXPECT_TRUE(CanLock(kHostLock, LOCK_EX));
    EXPECT_EQ(EntryFor(KLIBC_LOCK_HOST).stream, nullptr);

    // A hold the thread had before the failed request survives it.
    ASSERT_EQ(KLIBCFileLock(KLIBC_LOCK_HOST | LOCK_EX | LOCK_NB, 0), 0);
    // Host is already held and smb is still busy, so the failure may undo only the count this
    // request added, leaving 1.
    EXPECT_EQ(KLIBCFileLock(KLIBC_LOCK_HOST | KLIBC_LOCK_SMB | LOCK_EX | LOCK_NB, 0), -1);
    EXPECT_EQ(EntryFor(KLIBC_LOCK_HOST).holdCount, 1);
    EXPECT_FALSE(CanLock(kHostLock, LOCK_SH));
    EXPECT_EQ(KLIBCFileUnlock(KLIBC_LOCK_HOST), 0);
    EXPECT_TRUE(CanLock(kHostLock, LOCK_EX));
}

TEST_F(LockTest, SharedNonBlockingHoldIsNotUpgradedToExclusive) {
    ASSERT_EQ(KLIBCFileLock(KLIBC_LOCK_HOST | LOCK_SH | LOCK_NB, 0), 0);
    EXPECT_EQ(KLIBCFileLock(KLIBC_LOCK_HOST | LOCK_EX | LOCK_NB, 5), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_LOCK_FAILED);
    EXPECT_EQ(EntryFor(KLIBC_LOCK_HOST).holdCount, 1);
    // Shared granted and exclusive refused together show that the file is still under a shared
    // lock.
    EXPECT_TRUE(CanLock(kHostLock, LOCK_SH));
    EXPECT_FALSE(CanLock(kHostLock, LOCK_EX));

    // Any other request on a held lock only counts; the flock mode stays.
    EXPECT_EQ(KLIBCFileLock(KLIBC_LOCK_HOST | LOCK_EX, 0), 0);
    EXPECT_EQ(EntryFor(KLIBC_LOCK_HOST).holdCount, 2);
    EXPECT_EQ(EntryFor(KLIBC_LOCK_HOST).mode, LOCK_SH | LOCK_NB);
    EXPECT_TRUE(CanLock(kHostLock, LOCK_SH));
}

// A forked child inherits the parent's open file descriptions, and an explicit LOCK_UN through one
// of them would release the parent's lock too. The child must therefore forget its holds without
// unlocking.
TEST_F(LockTest, ForkedChildHoldsNoneOfItsParentsLocks) {
    ASSERT_EQ(KLIBCProcForkHandlersInstall(), 0);
    ASSERT_EQ(KLIBCProcForkHandlersInstall(), 0);  // a second call changes nothing
    ASSERT_EQ(KLIBCFileLock(KLIBC_LOCK_HOST | KLIBC_LOCK_RC | LOCK_EX | LOCK_NB, 0), 0);
    ASSERT_EQ(KLIBCFileLock(KLIBC_LOCK_HOST | LOCK_EX | LOCK_NB, 0), 0);

    const auto childHoldsNone = [] {
        for (const KLIBC_LOCK_ENTRY* e = KLIBCFileLockTableGet(); e->bit != 0; ++e) {
            if (e->stream != nullptr || e->holdCount != 0) {
                return false;
            }
        }
        // Unlocking is a no-op, and the parent's lock still excludes the child.
        return KLIBCFileUnlock(KLIBC_LOCK_HOST | KLIBC_LOCK_RC) == 0 &&
               KLIBCFileLock(KLIBC_LOCK_HOST | LOCK_EX | LOCK_NB, 0) == -1;
    };
    // Plain fork() depends on the handlers installed above; the other two cases go through
    // KLIBCProcFork with one flag each.
    const struct {
        const char* how;
        std::function<pid_t()> fork;
    } children[] = {
        {"fork", [] { return fork(); }},
        {"KLIBCProcFork 0x02", [] { return KLIBCProcFork(KLIBC_FORK_DROP_LOCKS); }},
        {"KLIBCProcFork 0x04", [] { return KLIBCProcFork(KLIBC_FORK_CLOSE_FDS); }},
    };
    for (const auto& child : children) {
        EXPECT_EQ(RunInChild(child.fork(), childHoldsNone), 0) << child.how;
        // Checked in the parent after the child has exited, so neither the child's unlock call nor
        // its exit may have released the lock.
        EXPECT_FALSE(CanLock(kHostLock, LOCK_SH)) << child.how;
        EXPECT_FALSE(CanLock("/run/kavosdk/lock/lock_rc", LOCK_SH)) << child.how;
    }
    EXPECT_EQ(EntryFor(KLIBC_LOCK_HOST).holdCount, 2);
}

TEST(LockDirectory, MissingDirectoryFailsEveryRequest) {
    // A private mount namespace hides the machine's /run from the child only.
    const pid_t pid = fork();
    if (pid == 0) {
        // Mounts are made private before the tmpfs goes on, so that it does not propagate out of
        // the child's namespace. The empty tmpfs leaves /run without a lock directory.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, "size=64k") != 0) {
            // Status 77 reports that the setup was not possible, which the parent turns into a
            // skip rather than a failure.
            _exit(77);
        }
        // The last condition also checks that the failed request did not create the directory
        // itself.
        const bool failed = KLIBCFileLock(KLIBC_LOCK_HOST | LOCK_SH | LOCK_NB, 1) == -1 &&
                            KLIBCErrGet() == KLIBC_ERR_OPEN_FAILED && !IsDirectory(kLockDir);
        _exit(failed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no mount namespace here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
