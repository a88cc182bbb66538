// The staging helpers on a private /tmp: the recover patch's name list, the
// shell-command runner, checksum lines collected into a fixed /tmp name, and
// the small file writer of the firmware step.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "private_mounts.h"
#include "updater_execute.h"
#include "updater_firmware.h"
#include "updater_stage.h"

namespace {

// A file that can't be opened yields an empty string, so a failed read shows up as a text mismatch
// in the caller.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream truncates the file and is closed when the statement ends, so the text is on
// disk before the next call reads it.
void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class StageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // GoogleTest still calls TearDown after a skip, which is why start_ begins at -1 and is
        // checked there.
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root for a private /tmp";
        }
        // The namespace has to come first, so that the tmpfs covers /tmp for this process alone
        // and the fixed names used below can't touch the host's files.
        ASSERT_TRUE(kavo::test::EnterPrivateMountNamespace());
        ASSERT_TRUE(mounts_.Tmpfs("/tmp"));
        ASSERT_EQ(mkdir(kDir, 0755), 0);
        // Keeps a handle on the starting directory, because a test may chdir into the tmpfs and
        // TearDown must bring the process back out.
        start_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    void TearDown() override {
        if (start_ >= 0) {
            fchdir(start_);
            close(start_);
        }
    }

    static constexpr const char* kDir = "/tmp/update";
    kavo::test::MountStack mounts_;
    int start_ = -1;
};

using Names = char[UPDT_PATH_INFO_SLOTS][UPDT_PATH_INFO_SLOT_SIZE];

// Each row converts to a string up to its NUL. The set drops directory order, which isn't fixed,
// but would also hide duplicate names.
std::set<std::string> Listed(const Names& names, int count) {
    return std::set<std::string>(names, names + count);
}

TEST_F(StageTest, RecoverPatchNamesAreFilesAndTheSasToolOnly) {
    const std::string dir = kDir;
    for (const char* file :
         {"updater", "VERSION", "zImage", "hda1.tgz", "indexdb.txz", "kavohdpack_img.txz",
          "checksum.kavo", "Kavotek.sig", "RedBoot.msys", "-rf", "with space"}) {
        Write(dir + "/" + file, "x");
    }
    // Two directories, of which only the tool's is expected in the result; the link and the fifo
    // are neither regular files nor that directory.
    mkdir((dir + "/sas_fw_upgrade_tool").c_str(), 0755);
    mkdir((dir + "/packages").c_str(), 0755);
    symlink("/etc/passwd", (dir + "/link").c_str());
    mkfifo((dir + "/fifo").c_str(), 0644);

    Names names{};
    int count = -1;
    ASSERT_EQ(UPDTPathInfoGet(kDir, names, sizeof names, &count), 0);
    EXPECT_EQ(Listed(names, count), (std::set<std::string>{"updater", "VERSION", "zImage", "-rf",
                                                           "with space", "sas_fw_upgrade_tool"}));
}

TEST_F(StageTest, RecoverPatchNamesFailAsStated) {
    Names names{};
    int count = 0;
    EXPECT_EQ(UPDTPathInfoGet(nullptr, names, sizeof names, &count), -1);
    EXPECT_EQ(UPDTPathInfoGet(kDir, names, 0, &count), -1);
    EXPECT_EQ(UPDTPathInfoGet("/tmp/none", names, sizeof names, &count), -5);
    // The directory starts empty, so file0 to file31 give exactly 32 entries, which still fit;
    // file32 is the 33rd and turns the result into -7.
    for (int i = 0; i < 32; ++i) {
        Write(std::string(kDir) + "/file" + std::to_string(i), "x");
    }
    EXPECT_EQ(UPDTPathInfoGet(kDir, names, sizeof names, &count), 0);
    EXPECT_EQ(count, 32);
    Write(std::string(kDir) + "/file32", "x");
    EXPECT_EQ(UPDTPathInfoGet(kDir, names, sizeof names, &count), -7);
}

TEST_F(StageTest, ShellCommandsFailOnAStatusOrASignal) {
    const struct {
        const char* command;
        int result;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", -1},
        {"kill -9 $$", -1},  // killed: the work was not done
        {nullptr, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UPDTExecute(c.command), c.result) << (c.command ? c.command : "null");
    }
}

TEST_F(StageTest, CollectedLinesGoIntoAFreshFileNeverThroughALink) {
    // The grep command names checksum.kavo without a directory, so it must run from the one
    // holding that file.
    ASSERT_EQ(chdir(kDir), 0);
    Write("checksum.kavo", "1 4 zImage 6 100\n2 3 rd.gz 5 90\n3 2 -e 3 80\n4 1 ZIMAGE.old 2 70\n");
    Write("/tmp/victim", "victim\n");
    const char* path = "/tmp/collected";
    ASSERT_EQ(symlink("/tmp/victim", path), 0);

    UPDTChecksumCollector collector(path);
    collector.Restart();
    EXPECT_EQ(collector.Collect("zImage"), 0);
    EXPECT_EQ(collector.Collect("-e"), 0);  // a pattern, not an option
    // No line matches, so grep's status 1 comes back and the collected text stays unchanged.
    EXPECT_EQ(collector.Collect("vendor"), 1);
    EXPECT_EQ(Slurp(path), "1 4 zImage 6 100\n4 1 ZIMAGE.old 2 70\n3 2 -e 3 80\n");
    EXPECT_EQ(Slurp("/tmp/victim"), "victim\n");
    EXPECT_EQ(collector.CommandText("-e"), "/bin/grep -i -- '-e' checksum.kavo >> /tmp/collected");

    // A link planted after a restart is replaced, not followed.
    collector.Restart();
    // symlink fails if the name exists, so this also proves that Restart removed the earlier file.
    ASSERT_EQ(symlink("/tmp/victim", path), 0);
    EXPECT_EQ(collector.Collect("rd.gz"), 0);
    EXPECT_EQ(Slurp(path), "2 3 rd.gz 5 90\n");
    EXPECT_EQ(Slurp("/tmp/victim"), "victim\n");
    // lstat looks at the name itself; stat would follow a link and report its regular target.
    struct stat st {};
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(StageTest, StringWriterWritesTheTextAlone) {
    const std::string path = std::string(kDir) + "/setting";
    EXPECT_EQ(UPDTFileWriteString(path.c_str(), "0"), 0);
    EXPECT_EQ(Slurp(path), "0");
    // Appending would leave "01" here, so the second write must replace the first.
    EXPECT_EQ(UPDTFileWriteString(path.c_str(), "1"), 0);
    EXPECT_EQ(Slurp(path), "1");
    EXPECT_EQ(UPDTFileWriteString(nullptr, "1"), -1);
    EXPECT_EQ(UPDTFileWriteString(path.c_str(), nullptr), -1);
    EXPECT_EQ(UPDTFileWriteString("/tmp/none/setting", "1"), -1);
}

}  // namespace
