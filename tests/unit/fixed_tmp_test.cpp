// Fixed names in a world-writable sticky directory, with whatever a local
// user may have planted there: links, FIFOs, devices, foreign files.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "klibc_file.h"
#include "private_mounts.h"

namespace {

namespace fs = std::filesystem;

// Any id but 0 serves here. The tests run as root, since chown() to this id needs privilege and
// new entries are expected to have uid 0.
constexpr uid_t kOtherUser = 4242;

// Follows links and blocks on a FIFO that has no writer. A file that cannot be opened yields an
// empty string, the same as an empty file.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a plain file holds; never opens (and so never blocks on) anything else.
std::string SlurpPlain(const std::string& path) {
    // lstat() judges the entry itself, so a link gives the marker text even when it leads to a
    // plain file.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return "<not a plain file>";
    }
    return Slurp(path);
}

// Writes through links and truncates first. The temporary stream closes at the end of the
// statement, so the content is in the file before the next call looks at it.
void Put(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class FixedTmpTest : public ::testing::Test {
  protected:
    // Puts the entry under test inside the sticky tmp_ and victim_ outside it, so that a link
    // followed by mistake shows up as a change to victim_.
    void SetUp() override {
        char pattern[] = "/tmp/fixedtmpXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        tmp_ = base_ + "/tmp";
        ASSERT_EQ(mkdir(tmp_.c_str(), 01777), 0);
        // The umask cuts the mode given to mkdir(): with 022 the directory would end up 01755 and
        // not be writable by others. chmod() is not subject to it.
        ASSERT_EQ(chmod(tmp_.c_str(), 01777), 0);
        victim_ = base_ + "/victim";
        Put(victim_, "root only\n");
        name_ = tmp_ + "/update.progress";
    }
    void TearDown() override { fs::remove_all(base_); }

    // Opens in a child that a stuck open() cannot hold up: -2 when it blocked.
    int OpenGuarded(int flags) {
        return kavo::test::RunInChild([&] {
            // By default SIGALRM ends the process, so an open() stuck on a FIFO costs one failed
            // expectation after five seconds, not a hung test run.
            alarm(5);
            const int fd = KLIBCFileOpenFixedTmp(name_.c_str(), flags, 0644);
            if (fd < 0) {
                return 1;
            }
            // O_RDONLY is no bit of its own, hence the mask. A read-only descriptor skips the
            // write and counts as success; the others leave four bytes that show which file the
            // descriptor reached.
            const bool written = (flags & O_ACCMODE) == O_RDONLY || write(fd, "A:0:", 4) == 4;
            close(fd);
            return written ? 0 : 2;
        });
    }

    std::string base_, tmp_, victim_, name_;
};

// An ASSERT that fails inside make leaves only make, not the test that called it; the failure is
// still recorded.
struct Plant {
    const char* what;
    std::function<void(const std::string& name, const std::string& victim)> make;
};

// The hard link is the subtle case: a plain file of uid 0 whose link count of 2 is what gives it
// away. The dangling link points to victim_ plus ".new", a name that appears only if something
// creates a file through the link.
const Plant kPlants[] = {
    {"link to a root file", [](auto& n, auto& v) { ASSERT_EQ(symlink(v.c_str(), n.c_str()), 0); }},
    {"dangling link",
     [](auto& n, auto& v) { ASSERT_EQ(symlink((v + ".new").c_str(), n.c_str()), 0); }},
    {"FIFO", [](auto& n, auto&) { ASSERT_EQ(mkfifo(n.c_str(), 0666), 0); }},
    {"character device",
     [](auto& n, auto&) { ASSERT_EQ(mknod(n.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); }},
    {"file of another user",
     [](auto& n, auto&) {
         // Longer than the four bytes OpenGuarded writes. Had the old file been reused without
         // truncation, it would read "A:0::      " and not "A:0:".
         Put(n, "B:99:      ");
         ASSERT_EQ(chown(n.c_str(), kOtherUser, kOtherUser), 0);
     }},
    {"hard link to a root file",
     [](auto& n, auto& v) { ASSERT_EQ(link(v.c_str(), n.c_str()), 0); }},
    {"empty directory", [](auto& n, auto&) { ASSERT_EQ(mkdir(n.c_str(), 0777), 0); }},
};

TEST_F(FixedTmpTest, CreatingReplacesWhateverWasPlantedAndLeavesItsTargetAlone) {
    for (const Plant& plant : kPlants) {
        SCOPED_TRACE(plant.what);
        // Clears what the previous round left, as symlink(), mkfifo(), mkdir() and link() fail
        // with EEXIST on a name in use.
        fs::remove_all(name_);
        plant.make(name_, victim_);
        EXPECT_EQ(OpenGuarded(O_WRONLY | O_CREAT), 0);
        struct stat st {};
        ASSERT_EQ(lstat(name_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        // The planted hard link starts with two names on one inode, so a count of 1 shows that the
        // name no longer shares the inode of victim_.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(Slurp(name_), "A:0:");
        EXPECT_EQ(Slurp(victim_), "root only\n");
        EXPECT_FALSE(fs::exists(victim_ + ".new"));
    }
}

TEST_F(FixedTmpTest, WithoutCreateAPlantedEntryIsRefusedUntouched) {
    for (const Plant& plant : kPlants) {
        SCOPED_TRACE(plant.what);
        fs::remove_all(name_);
        plant.make(name_, victim_);
        struct stat before {};
        ASSERT_EQ(lstat(name_.c_str(), &before), 0);
        // 1 is the child's code for a negative descriptor, which rules out both a successful open
        // and one that blocked.
        EXPECT_EQ(OpenGuarded(O_RDWR), 1);
        struct stat after {};
        ASSERT_EQ(lstat(name_.c_str(), &after), 0);
        // The same inode number before and after is the sign that the entry was not swapped for a
        // new one.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(Slurp(victim_), "root only\n");
    }
}

// The key-value writer in a shared sticky directory ("/tmp/update.message"):
// a planted entry is replaced by a root-owned file holding just the new line,
// never read, followed or opened; a directory there is left alone.
TEST_F(FixedTmpTest, KeyValueWriterReplacesAPlantedEntry) {
    for (const Plant& plant : kPlants) {
        SCOPED_TRACE(plant.what);
        fs::remove_all(name_);
        plant.make(name_, victim_);
        // Must be read before the call, which may replace the entry. is_directory() follows links,
        // but the planted links lead to a file or to nothing, so this holds for the directory
        // alone.
        const bool directory = fs::is_directory(name_);
        const int result = kavo::test::RunInChild([&] {
            alarm(5);
            // The writer reports success as 1, which is turned into the exit code 0.
            return KLIBCFileSetKeyValue(name_.c_str(), "extramsg", "Hi", "%s=\"%s\"\n") == 1 ? 0
                                                                                             : 1;
        });
        EXPECT_EQ(result, directory ? 1 : 0);
        EXPECT_EQ(Slurp(victim_), "root only\n");
        EXPECT_FALSE(fs::exists(victim_ + ".new"));
        struct stat st {};
        ASSERT_EQ(lstat(name_.c_str(), &st), 0);
        if (directory) {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            continue;
        }
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_nlink, 1u);
        // The EXPECT on the file type does not stop the test, so a FIFO still in place could reach
        // this line; SlurpPlain would report it without opening it.
        EXPECT_EQ(SlurpPlain(name_), "extramsg=\"Hi\"\n");
    }
}

TEST_F(FixedTmpTest, KeyValueWriterRewritesItsOwnFileAsEverywhere) {
    // The last line has no newline on purpose: the rewrite has to change the one matching line and
    // carry the comment, the other key and the open end over unchanged.
    Put(name_, "# kept\nextramsg=\"old\"\nother=1");
    ASSERT_EQ(chmod(name_.c_str(), 0640), 0);
    EXPECT_EQ(KLIBCFileSetKeyValue(name_.c_str(), "extramsg", "new", "%s=\"%s\"\n"), 1);
    EXPECT_EQ(Slurp(name_), "# kept\nextramsg=\"new\"\nother=1");
    struct stat st {};
    ASSERT_EQ(stat(name_.c_str(), &st), 0);
    // A file recreated with a default mode would lose 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Cache markers ("/tmp/.not.dualhead", "/tmp/.ha.not.running"): only a plain
// file of this user counts, and touching replaces anything else.
TEST_F(FixedTmpTest, MarkersCountOnlyAsOwnPlainFiles) {
    for (const Plant& plant : kPlants) {
        SCOPED_TRACE(plant.what);
        fs::remove_all(name_);
        plant.make(name_, victim_);
        const bool directory = fs::is_directory(name_);
        // Before the touch no plant counts, not even the hard link, although it is a plain file of
        // uid 0.
        EXPECT_EQ(KLIBCFileExistFixedTmp(name_.c_str()), 0);
        EXPECT_EQ(kavo::test::RunInChild([&] {
                      alarm(5);
                      return KLIBCFileTouch(name_.c_str()) == 0 ? 0 : 1;
                  }),
                  directory ? 1 : 0);
        // After the touch each plant but the directory has become an own marker. The directory
        // stays and still does not count.
        EXPECT_EQ(KLIBCFileExistFixedTmp(name_.c_str()), directory ? 0 : 1);
        EXPECT_EQ(Slurp(victim_), "root only\n");
        EXPECT_FALSE(fs::exists(victim_ + ".new"));
        if (!directory) {
            EXPECT_EQ(SlurpPlain(name_), "");
        }
    }
    fs::remove_all(name_);
    EXPECT_EQ(KLIBCFileExistFixedTmp(name_.c_str()), 0);
    EXPECT_EQ(KLIBCFileExistFixedTmp(nullptr), 0);
    Put(name_, "own");
    EXPECT_EQ(KLIBCFileTouch(name_.c_str()), 0);
    EXPECT_EQ(Slurp(name_), "own");  // an own marker is left as it is
    EXPECT_EQ(KLIBCFileExistFixedTmp(name_.c_str()), 1);
}

TEST_F(FixedTmpTest, OwnFileKeepsItsContentUnlessTruncated) {
    Put(name_, "C:100:      ");
    FILE* file = KLIBCFileFopenFixedTmp(name_.c_str(), "r+");
    ASSERT_NE(file, nullptr);
    // "r+" does not truncate, so four characters replace "C:10" and the rest, "0:" with its
    // spaces, stays behind.
    std::fputs("R:0:", file);
    std::fclose(file);
    EXPECT_EQ(Slurp(name_), "R:0:0:      ");

    file = KLIBCFileFopenFixedTmp(name_.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_EQ(Slurp(name_), "");
}

TEST_F(FixedTmpTest, MissingFileIsCreatedOnlyWhenAsked) {
    EXPECT_EQ(KLIBCFileFopenFixedTmp(name_.c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(KLIBCFileOpenFixedTmp(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600) >= 0, true);
    struct stat st {};
    ASSERT_EQ(stat(name_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // O_EXCL refuses even an own plain file, which the same call without it would open.
    EXPECT_EQ(KLIBCFileOpenFixedTmp(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600), -1);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(FixedTmpTest, ADirectoryWithContentIsNeverRemoved) {
    ASSERT_EQ(mkdir(name_.c_str(), 0777), 0);
    // Unlike the empty directory in kPlants, this one holds a file, so the open with O_CREAT has
    // to fail rather than clear the name.
    Put(name_ + "/kept", "x");
    EXPECT_EQ(KLIBCFileOpenFixedTmp(name_.c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(Slurp(name_ + "/kept"), "x");
}

// Only a directory of this user that nobody else may write can be trusted
// with what it holds; it is looked at, never changed.
TEST_F(FixedTmpTest, TrustedDirectoryIsOwnAndWrittenByItsOwnerAlone) {
    const std::string dir = tmp_ + "/ha";
    // Would pass as an own directory if it were named directly. The 0 expected for the link to it
    // therefore shows that the link itself is judged.
    const std::string elsewhere = base_ + "/roots-dir";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    const struct {
        const char* what;
        std::function<void()> make;
        int trusted;
    } cases[] = {
        {"own directory", [&] { ASSERT_EQ(mkdir(dir.c_str(), 0755), 0); }, 1},
        {"own directory others can write",
         [&] {
             ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
             // The write bits need chmod(): under a umask of 022, mkdir() with 0757 would give
             // 0755 and repeat the first case.
             ASSERT_EQ(chmod(dir.c_str(), 0757), 0);
         },
         0},
        {"own directory its group can write",
         [&] {
             ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
             ASSERT_EQ(chmod(dir.c_str(), 0775), 0);
         },
         0},
        {"another user's directory",
         [&] {
             ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
             ASSERT_EQ(chown(dir.c_str(), kOtherUser, kOtherUser), 0);
         },
         0},
        {"link to an own directory", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), dir.c_str()), 0); },
         0},
        {"own file", [&] { Put(dir, "file"); }, 0},
        {"nothing", [] {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all() deletes a link and not its target, so elsewhere outlives the link case and
        // can be checked at the end.
        fs::remove_all(dir);
        c.make();
        EXPECT_EQ(KLIBCFileDirExistFixedTmp(dir.c_str()), c.trusted);
    }
    EXPECT_EQ(KLIBCFileDirExistFixedTmp(nullptr), 0);
    EXPECT_TRUE(fs::is_directory(elsewhere));
}

TEST_F(FixedTmpTest, MountPointDirectoryBelongsToRootAndIsNeverALink) {
    const std::string dir = tmp_ + "/bootmnt";
    const std::string elsewhere = base_ + "/users-dir";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0777), 0);
    ASSERT_EQ(chown(elsewhere.c_str(), kOtherUser, kOtherUser), 0);
    const std::function<void()> plants[] = {
        [&] { ASSERT_EQ(symlink(elsewhere.c_str(), dir.c_str()), 0); },
        [&] {
            ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
            ASSERT_EQ(chown(dir.c_str(), kOtherUser, kOtherUser), 0);
        },
        [&] { Put(dir, "file"); },
        [&] { ASSERT_EQ(mkfifo(dir.c_str(), 0666), 0); },
        [] {},
    };
    for (const auto& plant : plants) {
        fs::remove_all(dir);
        plant();
        // Each plant, the missing entry included, must end in success, since none is a directory
        // with contents.
        ASSERT_EQ(KLIBCFileMkdirFixedTmp(dir.c_str(), 0755), 0);
        struct stat st {};
        // With stat() a link to elsewhere would pass as a directory; lstat() makes it fail the
        // next check.
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_TRUE(fs::exists(elsewhere));
    }
    // An own directory stays as it is, contents included.
    Put(dir + "/zImage", "k");
    // The last round began with no entry, so dir is now root's own and the call has nothing to
    // replace.
    EXPECT_EQ(KLIBCFileMkdirFixedTmp(dir.c_str(), 0755), 0);
    EXPECT_EQ(Slurp(dir + "/zImage"), "k");
    // Another user's directory with contents is refused, not emptied.
    fs::remove_all(dir);
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    Put(dir + "/theirs", "t");
    ASSERT_EQ(chown(dir.c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_EQ(KLIBCFileMkdirFixedTmp(dir.c_str(), 0755), -1);
    EXPECT_EQ(Slurp(dir + "/theirs"), "t");
}

}  // namespace
