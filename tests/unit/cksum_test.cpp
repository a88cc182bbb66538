// Directory checksum lists against real files, devices, FIFOs and links, with
// a stand-in checksum tool on a private /tmp (see cksum_stand_in.h).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cksum_stand_in.h"
#include "interrupting_timer.h"
#include "kavo_cksum.h"

namespace {

using kavo::test::kGnuCksum;
using kavo::test::kStandInFailFlag;

constexpr const char* kDir = "/tmp/cksumdir";
// After a check this holds the reference for the last entry; the tests read it, and also plant
// things at this name beforehand.
constexpr const char* kReference = "/tmp/cksum.tmp";
constexpr int kMismatch = 0x3800;

// A file that cannot be opened yields "", the same as an empty one. Links are followed, and a FIFO
// without a writer would block the open.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates or truncates the file, and writes through a link if one stands at path.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The values run through the whole byte range, so summing them as signed chars would give other
// results. Bytes 10 to 13 are 14, 21, 28 and 35, with sum 98. Moving a four-byte window by one
// changes its sum by 28 or by -228, so a position that is off by one shows.
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + 200) & 0xff);
    }
    return bytes;
}

// The real tool's whole output for path.
std::string ToolOutput(const std::string& path) {
    // Runs the copied tool directly and not the script bound over /usr/bin/cksum, so expected
    // values can be computed even while the fail flag exists. The path is put in single quotes and
    // must not contain one itself.
    std::string output;
    FILE* pipe = popen((std::string(kGnuCksum) + " '" + path + "'").c_str(), "r");
    std::array<char, 512> chunk;
    size_t got = 0;
    while ((got = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        output.append(chunk.data(), got);
    }
    pclose(pipe);
    return output;
}

// "checksum size" as the tool prints them for path.
std::string ToolFields(const std::string& path) {
    // Drops the name the tool prints after the two numbers, since a list names its files relative
    // to kDir.
    std::istringstream in(ToolOutput(path));
    std::string checksum, size;
    in >> checksum >> size;
    return checksum + " " + size;
}

// Sums up to four bytes as unsigned values and stops at the end: "abc" at 0 gives 97 + 98 + 99 =
// 294, and a position past the end gives 0.
int64_t SampleAt(const std::string& bytes, size_t position) {
    int64_t sum = 0;
    for (size_t i = position; i < position + 4 && i < bytes.size(); ++i) {
        sum += static_cast<unsigned char>(bytes[i]);
    }
    return sum;
}

// An entry line for a file below kDir sampled at position.
std::string Entry(const std::string& name, const std::string& bytes, size_t position) {
    // The third field is the file size plus the position, not the position alone: "a" sampled at
    // 10 is stored as 1010, and "b" at 0 as 3.
    return ToolFields(std::string(kDir) + "/" + name) + " " + name + " " +
           std::to_string(bytes.size() + position) + " " +
           std::to_string(SampleAt(bytes, position));
}

// Receives syslog lines on a private /dev that holds only null and log.
class SyslogCapture {
  public:
    // The null device is first bound to a place under /tmp, because the tmpfs mounted on /dev
    // hides the original, and is then bound back into the new /dev. The empty files written on the
    // way are mount points, as a file can only be bound over an existing one.
    SyslogCapture() {
        mkdir("/tmp/devkeep", 0755);
        WriteFile("/tmp/devkeep/null", "");
        ok_ = mount("/dev/null", "/tmp/devkeep/null", nullptr, MS_BIND, nullptr) == 0 &&
              mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") == 0;
        WriteFile("/dev/null", "");
        ok_ = ok_ && mount("/tmp/devkeep/null", "/dev/null", nullptr, MS_BIND, nullptr) == 0;
        // Non-blocking, so that Lines() ends once the queue is empty instead of waiting for
        // another message.
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path at which the C library's syslog() looks for its socket.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
        ok_ = ok_ && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        closelog();  // reconnect to this socket on the next line
    }
    ~SyslogCapture() {
        // Drops the connection to this socket, so that a later message connects to whatever
        // /dev/log is there after the unmount.
        closelog();
        close(fd_);
        umount2("/dev", MNT_DETACH);
        umount2("/tmp/devkeep/null", MNT_DETACH);
    }
    bool ok() const { return ok_; }
    // Takes out what has been queued so far, one datagram per line, so a second call returns only
    // newer messages.
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        std::array<char, 2048> datagram;
        ssize_t got = 0;
        while ((got = recv(fd_, datagram.data(), datagram.size(), 0)) > 0) {
            lines.emplace_back(datagram.data(), got);
        }
        return lines;
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

class CksumTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root for a private /tmp and the tool stand-in";
        }
        const std::string why = kavo::test::MountCksumStandIn();
        ASSERT_EQ(why, "");
        ASSERT_EQ(mkdir(kDir, 0755), 0);
        WriteFile(Path("a"), a_);
        // Sizes 3, 4 and 0 lie around the four-byte sample: shorter than it, exactly as long, and
        // empty.
        WriteFile(Path("b"), "abc");
        WriteFile(Path("four"), "wxyz");
        WriteFile(Path("empty"), "");
        ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
        // Device numbers 1:3 and 7:0 are Linux's null and first loop device. The nodes serve as
        // entries of their type; the expected size is 0 for both.
        ASSERT_EQ(mknod(Path("chr").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
        ASSERT_EQ(mknod(Path("blk").c_str(), S_IFBLK | 0644, makedev(7, 0)), 0);
        ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
        ASSERT_EQ(symlink("./a", Path("in").c_str()), 0);
        // Outside: a plain other directory, and a sibling whose name extends kDir's.
        ASSERT_EQ(mkdir("/tmp/outside", 0755), 0);
        ASSERT_EQ(mkdir("/tmp/cksumdir2", 0755), 0);
        WriteFile("/tmp/outside/x", a_);
        WriteFile("/tmp/cksumdir2/x", a_);
        // A link's size is the length of its target text, which the lists must state: 14 here, 16
        // for the sibling below and 3 for "./a". Comparing paths as plain text would take
        // /tmp/cksumdir2 to be inside /tmp/cksumdir.
        ASSERT_EQ(symlink("/tmp/outside/x", Path("out").c_str()), 0);
        ASSERT_EQ(symlink("/tmp/cksumdir2/x", Path("sib").c_str()), 0);
    }
    void TearDown() override { kavo::test::UnmountCksumStandIn(); }

    static std::string Path(const std::string& name) { return std::string(kDir) + "/" + name; }
    // Replaces the list that KAVOCksumCheckDir reads from the directory it is given.
    static void WriteList(const std::string& text) { WriteFile(Path("checksum.kavo"), text); }

    const std::string a_ = Pattern(1000);
};

TEST_F(CksumTest, ListsAreJudgedLineByLine) {
    const std::string entryA = Entry("a", a_, 10);
    const std::string entryB = Entry("b", "abc", 0);
    // Totals over entryA and entryB: sizes 1000 + 3, stored positions 1010 + 3, and samples 98 +
    // 294 = 392.
    const std::string sizes = "1003", positions = "1013";
    const std::string samples = std::to_string(SampleAt(a_, 10) + 294);
    const std::string trailer = "# Kavocksum " + sizes + " " + positions + " " + samples + "\n";
    const std::string both = entryA + "\n" + entryB + "\n";
    // A valid entry padded with blanks. Extra fields after an entry are accepted in another case,
    // so the length alone is what makes this one fail.
    const std::string tooLong = entryA + std::string(600, ' ') + "\n";
    struct stat dirStat {};
    // A directory's size depends on the file system, so it is read here; used as the position
    // field, it stands for position 0.
    ASSERT_EQ(stat(Path("sub").c_str(), &dirStat), 0);
    const int64_t dirSize = dirStat.st_size;
    // Rows differ from a good list in one respect where possible. The trailer is optional, but its
    // three totals must match when present, and text after a matching trailer is ignored. A
    // trailer without entries fails even with zero totals. Two position errors have their own
    // codes: 999 is below the file's 1000 bytes and gives 0x3200, while stored position 6000 means
    // 5000, past the end, and gives 0x0a00. For the link "in", stored 5 less its length 3 is
    // position 2, which is also its sample.
    const struct {
        const char* what;
        std::string list;
        int code;
    } cases[] = {
        {"matching, no trailer", both, 0},
        {"matching trailer", both + trailer, 0},
        {"trailer without blank, tab separated", both + "#Kavocksum\t1003\t1013\t" + samples, 0},
        {"wrong size total", both + "# Kavocksum 1004 1013 " + samples + "\n", kMismatch},
        {"wrong position total", both + "# Kavocksum 1003 1012 " + samples + "\n", kMismatch},
        {"wrong sample total", both + "# Kavocksum 1003 1013 1\n", kMismatch},
        {"trailer lacks a total", both + "# Kavocksum 1003 1013\n", kMismatch},
        {"other word in trailer", both + "# Kavocksums 1003 1013 " + samples + "\n", kMismatch},
        {"comment line", entryA + "\n# a comment\n", kMismatch},
        {"trailer only", "# Kavocksum 0 0 0\n", kMismatch},
        {"empty list", "", kMismatch},
        {"empty line between entries", entryA + "\n\n" + entryB + "\n", kMismatch},
        {"last line without newline", entryA + "\n" + entryB, 0},
        {"lines after a matching trailer", both + trailer + "\ngarbage\n# x\n", 0},
        {"leading blanks and tabs, extra fields", " \t" + entryA + " extra fields\n", 0},
        {"line longer than a read", tooLong, kMismatch},
        {"three-byte file, stored past its end", Entry("b", "abc", 0) + "\n", 0},
        {"three-byte file, other stored position", ToolFields(Path("b")) + " b 5 294\n", 0},
        {"FIFO", "0 0 fifo 12345 1824\n# Kavocksum 0 12345 1824\n", 0},
        {"FIFO with a wrong sample", "0 0 fifo 51 1825\n", kMismatch},
        {"FIFO with a non-zero size", "0 1 fifo 51 1824\n", kMismatch},
        {"character device", "0 0 chr 7 1814\n", 0},
        {"block device", "0 0 blk 7 2552\n", 0},
        {"empty file, any position", ToolFields(Path("empty")) + " empty 999 2767\n", 0},
        {"empty file, wrong sample", ToolFields(Path("empty")) + " empty 0 2766\n", kMismatch},
        {"link inside, sampled by position", "0 3 in 5 2\n", 0},
        {"link with a wrong length", "0 4 in 5 1\n", kMismatch},
        {"position field smaller than the size", ToolFields(Path("a")) + " a 999 0\n", 0x3200},
        {"position past the end", Entry("a", a_, 5000) + "\n", 0x0a00},
        {"wrong sample", ToolFields(Path("a")) + " a 1010 1\n", kMismatch},
        {"wrong checksum", "1 1000 a 1010 " + std::to_string(SampleAt(a_, 10)) + "\n", kMismatch},
        {"oversized checksum spills", "1234567890123456 1000 a 1010 1\n", kMismatch},
        {"oversized position spills into the sample field",
         ToolFields(Path("a")) + " a 1010xxxxxxxxxxx" + std::to_string(SampleAt(a_, 10)) + "\n",
         kMismatch},
        {"oversized sample field", Entry("a", a_, 10) + "xxxxxxxxxxxxxxxxxxxx\n", kMismatch},
        {"missing sample field", ToolFields(Path("a")) + " a 1010\n", kMismatch},
        {"missing name", ToolFields(Path("a")) + "\n", kMismatch},
        {"entry that does not exist", "1 1 nothere 1 1\n", kMismatch},
        {"out through ..", Entry("../outside/x", a_, 10) + "\n", kMismatch},
        {"link pointing outside", "0 14 out 14 0\n", kMismatch},
        {"into a sibling whose name extends the directory's",
         Entry("../cksumdir2/x", a_, 10) + "\n", kMismatch},
        {"link into that sibling", "0 16 sib 16 0\n", kMismatch},
        {"directory entry: its sample cannot be read",
         ToolFields(Path("sub")) + " sub " + std::to_string(dirSize) + " 0\n", 0x0a00},
    };
    for (const auto& c : cases) {
        WriteList(c.list);
        // Compares the exact code, so that a list refused for another reason than the row intends
        // does not pass.
        EXPECT_EQ(KAVOCksumCheckDir(kDir), c.code) << c.what;
    }
}

TEST_F(CksumTest, ReferenceOfTheLastEntryIsLeftBehind) {
    // The FIFO comes first, so the file that remains must be the tool's output for "a". The link
    // checked afterwards leaves a checksum of 0 and its length instead.
    WriteList("0 0 fifo 0 1824\n" + Entry("a", a_, 10) + "\n");
    ASSERT_EQ(KAVOCksumCheckDir(kDir), 0);
    EXPECT_EQ(Slurp(kReference), ToolOutput(Path("a")));
    WriteList("0 3 in 5 2\n");
    ASSERT_EQ(KAVOCksumCheckDir(kDir), 0);
    EXPECT_EQ(Slurp(kReference), "0 3\n");
}

TEST_F(CksumTest, ArgumentsAndMissingList) {
    EXPECT_EQ(KAVOCksumCheckDir(nullptr), 0x3100);
    EXPECT_EQ(KAVOCksumCheckDir(""), 0x3100);
    // SetUp writes no list, so the directory exists but has nothing to check against.
    EXPECT_EQ(KAVOCksumCheckDir(kDir), 0x0900);
}

TEST_F(CksumTest, FailingToolFailsTheCheck) {
    WriteList(Entry("a", a_, 10) + "\n");
    // The entry itself is correct, so the code can only come from the tool's exit status, and it
    // differs from a mismatch.
    WriteFile(kStandInFailFlag, "");
    EXPECT_EQ(KAVOCksumCheckDir(kDir), 0x8100);
}

// The check in a child that a blocked open() cannot hold up: its result, or
// -1 when it had to be killed.
int CheckDirGuarded() {
    const pid_t pid = fork();
    if (pid == 0) {
        // Without a handler SIGALRM ends the child, which the parent then reports as -1.
        alarm(10);
        // An exit status keeps only the low eight bits, so 0x3800 would arrive as 0 and look like
        // success; the result is therefore reduced to 0 or 1. _exit also keeps the child from
        // running the test program's exit handlers and flushing its buffers.
        _exit(KAVOCksumCheckDir(kDir) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(CksumTest, WhateverIsPlantedAtTheReferenceNameIsReplacedNeverUsed) {
    const std::string victim = "/tmp/victim";
    // Each plant would do its own harm if the name were simply opened for writing: overwrite the
    // victim, create a new file through the link, block on the FIFO, or leave the file with its
    // other owner or second name.
    const struct {
        const char* what;
        std::function<void()> plant;
    } plants[] = {
        {"link to a root file", [&] { ASSERT_EQ(symlink(victim.c_str(), kReference), 0); }},
        {"dangling link", [&] { ASSERT_EQ(symlink((victim + ".new").c_str(), kReference), 0); }},
        {"FIFO nobody reads", [] { ASSERT_EQ(mkfifo(kReference, 0666), 0); }},
        {"file of another user",
         [] {
             WriteFile(kReference, "0 0\n");
             ASSERT_EQ(chown(kReference, 4242, 4242), 0);
         }},
        {"hard link to a root file", [&] { ASSERT_EQ(link(victim.c_str(), kReference), 0); }},
    };
    WriteList(Entry("a", a_, 10) + "\n");
    for (const auto& p : plants) {
        SCOPED_TRACE(p.what);
        // Clears the previous round's file, since symlink, mkfifo and link fail when the name
        // already exists.
        std::filesystem::remove(kReference);
        WriteFile(victim, "precious");
        p.plant();
        EXPECT_EQ(CheckDirGuarded(), 0);
        EXPECT_EQ(Slurp(victim), "precious");
        // Would exist if the dangling link had been followed when the file was created.
        EXPECT_FALSE(std::filesystem::exists(victim + ".new"));
        struct stat st {};
        // lstat, because stat would follow a link left at the name and describe its target.
        ASSERT_EQ(lstat(kReference, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        // A count of 2 would mean that the hard link was kept and not replaced by a new file.
        EXPECT_EQ(st.st_nlink, 1u);
        if (S_ISREG(st.st_mode)) {  // never open a FIFO left there
            EXPECT_EQ(Slurp(kReference), ToolOutput(Path("a")));
        }
    }
}

// A caller's timer signal, installed without SA_RESTART, interrupts the reads
// of the tool's output and the waits for it: the results stay the same.
TEST_F(CksumTest, TimerSignalsOfTheCallerChangeNoResult) {
    WriteList(Entry("a", a_, 10) + "\n");
    // The start directory may lie under the /tmp this test hides: return by descriptor.
    const int start = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(start, 0);
    // The writer gets the bare name "a" and puts it into the list as given, so the working
    // directory must be kDir.
    ASSERT_EQ(chdir(kDir), 0);
    int failedChecks = 0;
    int failedWrites = 0;
    {
        // The timer lives for this block only, so the result files are read and judged after its
        // end. Failures are counted in the loops and reported once below.
        kavo::test::InterruptingTimer timer;
        ASSERT_TRUE(timer.armed());
        for (int i = 0; i < 100; ++i) {
            failedChecks += KAVOCksumCheckDir(kDir) != 0 ? 1 : 0;
        }
        for (int i = 0; i < 20; ++i) {
            failedWrites += KAVOCksumListWriteOne("a", "one.kavo") != 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(failedChecks, 0);
    EXPECT_EQ(failedWrites, 0);
    // The position is picked by the writer, so it and the sample can be matched only by form;
    // checksum and size are fixed.
    EXPECT_TRUE(std::regex_match(Slurp(Path("one.kavo")),
                                 std::regex(ToolFields(Path("a")) + " a [0-9]+ [0-9]+\n")));
    // Leaves the private /tmp before TearDown detaches it.
    EXPECT_EQ(fchdir(start), 0);
    close(start);
}

TEST_F(CksumTest, PathFailuresAreLogged) {
    // A local object, so its mounts are undone before TearDown detaches the /tmp on which it keeps
    // the null device.
    SyslogCapture log;
    ASSERT_TRUE(log.ok());
    // Messages are regular expressions matched up to the end of the line. The first two cases
    // leave the directory, by a link and by "..", and the third has no file to resolve.
    const struct {
        std::string list;
        const char* message;
    } cases[] = {
        {"0 14 out 14 0\n", "Realpath is not compatible with input path$"},
        {Entry("../cksumdir2/x", a_, 10) + "\n", "Realpath is not compatible with input path$"},
        {"1 1 nothere 1 1\n", "Failed to get realpath\\[0x[0-9A-F]{4} .*:-?[0-9]+\\]$"},
    };
    for (const auto& c : cases) {
        WriteList(c.list);
        EXPECT_EQ(KAVOCksumCheckDir(kDir), kMismatch) << c.list;
        const auto lines = log.Lines();
        // Exactly one message per failed check. Lines() has emptied the queue, so the next case
        // starts without leftovers.
        ASSERT_EQ(lines.size(), 1u) << c.list;
        // A search and not a full match, because text that syslog() adds precedes the message.
        EXPECT_TRUE(std::regex_search(
            lines[0], std::regex(std::string(" cksum_check_dir\\.c:[0-9]+ ") + c.message)))
            << lines[0];
    }
}

// positionIn has the list's form, size plus position, or is -1 to let the function choose. For the
// 1000-byte file, 1996 means 996, the last place with four bytes left; 1997 means 997, which has
// three left and comes back as 993. Files of up to four bytes are sampled from 0 whatever was
// asked. The FIFO and the devices return a fixed position and sample for their type.
TEST_F(CksumTest, SampleRules) {
    const struct {
        const char* name;
        int64_t positionIn;
        int rc;
        int64_t position;
        int64_t sample;
        int64_t size;
    } cases[] = {
        {"a", 1010, 0, 10, SampleAt(a_, 10), 1000},
        {"a", 1996, 0, 996, SampleAt(a_, 996), 1000},
        {"a", 1997, 0, 993, SampleAt(a_, 993), 1000},
        {"a", 1993, 0, 993, SampleAt(a_, 993), 1000},
        {"a", 999, 0x3200, 0, 0, 0},
        {"b", -1, 0, 0, 294, 3},
        {"b", 5, 0, 0, 294, 3},
        {"four", 5, 0, 0, 'w' + 'x' + 'y' + 'z', 4},
        {"empty", 12345, 0, 0, 2767, 0},
        {"fifo", -1, 0, 51, 1824, 0},
        {"chr", 3, 0, 130, 1814, 0},
        {"blk", 3, 0, 117, 2552, 0},
        {"in", 5, 0, 2, 2, 3},
        {"nothere", 5, 0x2700, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // The outputs start at -7, which no row expects, so one left unset is noticed. position is
        // both input and output.
        int64_t position = c.positionIn, sample = -7, size = -7;
        const int rc = KAVOCksumSampleGet(Path(c.name).c_str(), &position, &sample, &size);
        ASSERT_EQ(rc, c.rc) << c.name << " " << c.positionIn;
        // Outputs are compared on success only; the zeros in the two failing rows are fillers.
        if (rc == 0) {
            EXPECT_EQ(position, c.position) << c.name << " " << c.positionIn;
            EXPECT_EQ(sample, c.sample) << c.name << " " << c.positionIn;
            EXPECT_EQ(size, c.size) << c.name << " " << c.positionIn;
        }
    }
}

TEST_F(CksumTest, RandomPositionKeepsFourBytesAndResamplesInPlace) {
    // Repeated because a chosen position may differ from call to call, and a single round could
    // miss one too close to the end.
    for (int round = 0; round < 50; ++round) {
        int64_t position = -1, sample = 0, size = 0;
        ASSERT_EQ(KAVOCksumSampleGet(Path("a").c_str(), &position, &sample, &size), 0);
        ASSERT_GE(position, 0);
        // The largest permitted position is 996, so four whole bytes remain.
        ASSERT_LE(position + 4, 1000);
        EXPECT_EQ(sample, SampleAt(a_, position));
        // Adding the size gives the form stored in a list, for example 10 + 1000 = 1010; sampling
        // again must then find the same position.
        int64_t again = position + size, resample = 0;
        ASSERT_EQ(KAVOCksumSampleGet(Path("a").c_str(), &again, &resample, &size), 0);
        EXPECT_EQ(again, position);
    }
}

TEST_F(CksumTest, OneEntryListVerifies) {
    // The start directory may lie under the /tmp this test hides: return by descriptor.
    const int start = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(start, 0);
    ASSERT_EQ(chdir(kDir), 0);
    EXPECT_EQ(KAVOCksumListWriteOne("a", "checksum.kavo"), 0);
    const std::string list = Slurp(Path("checksum.kavo"));
    EXPECT_TRUE(std::regex_match(list, std::regex("[0-9]+ 1000 a [0-9]+ [0-9]+\n"))) << list;
    // Closes the circle: the checker accepts what the writer produced, including the position it
    // picked.
    EXPECT_EQ(KAVOCksumCheckDir(kDir), 0);

    WriteFile(kStandInFailFlag, "");
    // With the tool failing, the write must report the error and leave the earlier list as it was.
    EXPECT_EQ(KAVOCksumListWriteOne("b", "checksum.kavo"), 0x8100);
    EXPECT_EQ(Slurp(Path("checksum.kavo")), list);
    EXPECT_EQ(KAVOCksumListWriteOne(nullptr, "checksum.kavo"), 0x0D00);
    // The write below needs a working tool again.
    std::filesystem::remove(kStandInFailFlag);

    // Written into /tmp itself, the list never follows a link planted at its name.
    WriteFile("/tmp/victim", "precious");
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/checksum.kavo"), 0);
    EXPECT_EQ(KAVOCksumListWriteOne("a", "/tmp/checksum.kavo"), 0);
    EXPECT_EQ(Slurp("/tmp/victim"), "precious");
    // Slurp follows links, but the victim was just seen to hold "precious", so this text must come
    // from a new file at the name itself.
    EXPECT_TRUE(
        std::regex_match(Slurp("/tmp/checksum.kavo"), std::regex("[0-9]+ 1000 a [0-9]+ [0-9]+\n")));
    EXPECT_EQ(fchdir(start), 0);
    close(start);
}

}  // namespace
