// The progress record, the update log and the locked writer, on a private /tmp
// and /var/log so the host's files are never touched.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "updater_report.h"

namespace {

// Reads in binary mode, so padding blanks and newlines compare byte for byte. A path that cannot
// be opened gives an empty string, which then fails the comparison with the expected record.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root for a private /tmp";
        }
        // The static runs this once per process; later tests reuse the namespace and just stack
        // new tmpfs mounts in it. Without the recursive MS_PRIVATE, mounts copied as shared would
        // pass the tmpfs mounts on to the host.
        static const bool entered = unshare(CLONE_NEWNS) == 0 &&
                                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        ASSERT_TRUE(entered);
        ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, nullptr), 0);
        ASSERT_EQ(mount("tmpfs", "/var/log", "tmpfs", 0, nullptr), 0);
    }
    void TearDown() override {
        // A lazy unmount succeeds even while a descriptor into the mount is still open.
        umount2("/tmp", MNT_DETACH);
        umount2("/var/log", MNT_DETACH);
    }
};

TEST_F(ReportTest, ShorterRecordOverwritesLongerOneWithBlanks) {
    UPDTProgressSet('C', 100);
    EXPECT_EQ(Slurp(kProgressPath), "C:100:      ");
    UPDTProgressSet('R', 0);
    // The second record is 10 characters, "R:0:" and six blanks, written over one of 12. The file
    // is not shortened, so two old blanks remain: 4 + 8.
    EXPECT_EQ(Slurp(kProgressPath), "R:0:" + std::string(8, ' '));
}

TEST_F(ReportTest, ValuesAbove100AreCappedAndNegativesKept) {
    const struct {
        char stage;
        int value;
        const char* record;
    } cases[] = {{'C', 250, "C:100:      "},
                 {'P', 100, "P:100:      "},
                 {'A', -21, "A:-21:      "},
                 {'C', 70, "C:70:      "}};
    for (const auto& c : cases) {
        // A leftover record would lengthen the next one: "C:70:" with six blanks has 11
        // characters, the record for -21 has 12.
        unlink(kProgressPath);
        EXPECT_EQ(UPDTProgressSet(c.stage, c.value), 0);
        EXPECT_EQ(Slurp(kProgressPath), c.record) << c.value;
    }
}

TEST_F(ReportTest, UnwritableProgressFileGivesMinusOne) {
    std::ofstream(kProgressPath) << "A:10:      ";
    ASSERT_EQ(mount(kProgressPath, kProgressPath, nullptr, MS_BIND, nullptr), 0);
    // Root ignores permission bits, so a read-only mount is what makes the file unwritable. The
    // flag needs this second call, because the first bind takes over the options of its source.
    ASSERT_EQ(mount(nullptr, kProgressPath, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    EXPECT_EQ(UPDTProgressSet('P', 10), -1);
    EXPECT_EQ(Slurp(kProgressPath), "A:10:      ");
    umount2(kProgressPath, MNT_DETACH);
}

TEST_F(ReportTest, LockHeldElsewhereGivesMinusTwoAndDropsTheRecord) {
    std::ofstream(kProgressPath) << "A:10:      ";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = open(kProgressPath, O_RDONLY);
        flock(fd, LOCK_EX);
        // The byte tells the parent that the lock is held; without it the writer could run first
        // and succeed.
        write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(UPDTFileWriteLocked(kProgressPath, "P:0:      ", 0), -2);
    EXPECT_EQ(UPDTProgressSet('P', 0), -2);
    EXPECT_EQ(Slurp(kProgressPath), "A:10:      ");
    // The child sleeps in pause() until killed, and its death releases the lock.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

// What a local user may plant at the fixed name: it is replaced by a file of
// root holding the record, and never followed, opened or locked through.
TEST_F(ReportTest, PlantedProgressEntryIsReplacedByAFileOfRoot) {
    const std::string victim = "/var/log/root-only";
    const std::string missing = "/var/log/created-by-link";
    const struct {
        const char* what;
        int (*plant)(const std::string& victim, const std::string& missing);
    } cases[] = {
        {"link to a root-only file",
         [](const std::string& v, const std::string&) {
             return symlink(v.c_str(), kProgressPath);
         }},
        {"dangling link", [](const std::string&,
                             const std::string& m) { return symlink(m.c_str(), kProgressPath); }},
        {"FIFO",
         [](const std::string&, const std::string&) { return mkfifo(kProgressPath, 0666); }},
        {"file of another user",
         [](const std::string&, const std::string&) {
             std::ofstream(kProgressPath) << "R:0:      ";
             return 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The victim is rewritten in each round, so a change made through one planted entry cannot
        // hide in the next.
        std::ofstream(victim) << "root only\n";
        chmod(victim.c_str(), 0600);
        unlink(kProgressPath);
        ASSERT_EQ(c.plant(victim, missing), 0);
        // lchown changes a link itself and leaves its target with root.
        ASSERT_EQ(lchown(kProgressPath, 1000, 1000), 0);
        // The owner holds the lock of what it planted, as long as it likes.
        const int held = open(kProgressPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (held >= 0) {
            flock(held, LOCK_EX);
        }

        EXPECT_EQ(UPDTProgressSet('A', -21), 0);
        struct stat st {};
        ASSERT_EQ(lstat(kProgressPath, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1);
        // Guarded because Slurp would block on a FIFO and read through a link.
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(Slurp(kProgressPath), "A:-21:      ");
        }
        EXPECT_EQ(Slurp(victim), "root only\n");
        EXPECT_NE(access(missing.c_str(), F_OK), 0);
        if (held >= 0) {
            close(held);
        }
    }
}

TEST_F(ReportTest, WriterCreatesMissingFileAndNeverTruncates) {
    const std::string path = "/tmp/written";
    EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), "abcdef", 1), 0);
    EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), "XY", 1), 0);
    // Truncation would leave "XY" alone.
    EXPECT_EQ(Slurp(path), "XYcdef");
    EXPECT_EQ(UPDTFileWriteLocked("/tmp/no/such/dir", "x", 1), -1);
}

TEST_F(ReportTest, LogLinesAreAppendedWithLocalTimeStamp) {
    UPDTLog("Start of the update...");
    UPDTLog(nullptr);
    UPDTLog("Failed to accomplish the update! (errno = 16)");
    const std::string log = Slurp(kUpdateLogPath);
    const std::regex lines(
        "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\tStart of the update\\.\\.\\.\n"
        "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\tFailed to accomplish the update! "
        "\\(errno = 16\\)\n");
    // regex_match must cover the whole log, so a line written for the null message would fail it.
    EXPECT_TRUE(std::regex_match(log, lines)) << log;
}

// Needs no fixture and so no root. LLONG_MAX seconds lie in a year that struct tm cannot hold, so
// there is no time to print.
TEST(ReportFormat, UnknownLocalTimeLeavesOnlyTheTab) {
    EXPECT_EQ(UPDTLogLineFormat(LLONG_MAX, "Start of the update..."), "\tStart of the update...");
}

}  // namespace
