// Payload staging as an administrator sees it: when the system image is
// decompressed or moved, the decompression progress, and an update directory
// whose file names are hostile or too many.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "update_fixture.h"

namespace {

using sim::ProgressRecord;
using update_test::kUpdateDir;
using Keys = std::map<std::string, std::string>;

void SkipFlashStage(sim::PackageConfig& package) {
    package.extras["noflashupdate"] = "";
}

// The package record with these four extract sizes (KB).
void WriteSizes(sim::Appliance& appliance, long extract, long packages, long indexdb, long hdpack) {
    Keys keys = sim::DefaultPackageVersion();
    keys["extractsize"] = std::to_string(extract);
    keys["packageextractsize"] = std::to_string(packages);
    keys["indexdbextractsize"] = std::to_string(indexdb);
    keys["kavohdpackimgextractsize"] = std::to_string(hdpack);
    appliance.WriteFile(kUpdateDir + "/VERSION", sim::KeyValueText(keys));
}

long FreeKb(const sim::Appliance& appliance, const std::string& volume) {
    struct statvfs fs {};
    statvfs(appliance.HostPath(volume).c_str(), &fs);
    return static_cast<long>(fs.f_bsize * fs.f_bavail / 1024);
}

class StagingTest : public update_test::UpdateTest {
  protected:
    void Configure(sim::ApplianceConfig&, sim::PackageConfig& package) override {
        SkipFlashStage(package);
    }
};

// An xz that takes its time: half the image, then nine tenths, then done.
TEST_F(StagingTest, DecompressionReportsItsProgressOnceASecond) {
    WriteSizes(*appliance_, 1024, 2048, 512, 256);
    appliance_->InstallStandInScript("/usr/bin/xz",
                                     "head -c 524288 /dev/zero\n"
                                     "sleep 1.5\n"
                                     "head -c 419840 /dev/zero\n"
                                     "sleep 1.5\n");
    const sim::RunResult result = Run({});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(appliance_->StandInCalls("/usr/bin/xz"),
              (std::vector<std::vector<std::string>>{{"-cd", "--", kUpdateDir + "/hda1.tgz"}}));
    ASSERT_GE(result.progress.size(), 5u);
    EXPECT_EQ(result.progress.front(), (ProgressRecord{'C', 0}));
    const std::vector<ProgressRecord> tail(result.progress.end() - 4, result.progress.end());
    EXPECT_EQ(tail, (std::vector<ProgressRecord>{{'C', 70}, {'C', 100}, {'R', 0}, {'R', 0}}));
    std::vector<int> during;
    for (auto it = result.progress.begin() + 1; it != result.progress.end() - 4; ++it) {
        EXPECT_EQ(it->stage, 'C');
        during.push_back(it->value);
    }
    EXPECT_TRUE(std::is_sorted(during.begin(), during.end()));
    EXPECT_NE(std::find(during.begin(), during.end(), 35), during.end());
    EXPECT_NE(std::find(during.begin(), during.end(), 62), during.end());
    EXPECT_EQ(appliance_->ReadFile("/volume1/KavoUpgrade.tar").size(), 944128u);
}

// With -x the package record's extract size may be far below the image's:
// the progress stays in the stage's range all the same.
TEST_F(StagingTest, DecompressionProgressStaysInItsRange) {
    WriteSizes(*appliance_, 1, 0, 0, 0);
    // A sparse 64 GB target for a while (6.7 billion percent of one KB), then
    // a small one for the checksum list.
    appliance_->InstallStandInScript(
        "/usr/bin/xz",
        "truncate -s 64G /proc/self/fd/1\nsleep 1.5\ntruncate -s 1024 /proc/self/fd/1\n");
    const sim::RunResult result = Run({"-x"});
    EXPECT_EQ(result.exitStatus, 0);
    ASSERT_GE(result.progress.size(), 5u);
    for (const ProgressRecord& record : result.progress) {
        if (record.stage == 'C') {
            EXPECT_GE(record.value, 0);
            EXPECT_LE(record.value, 100);
        }
    }
    // At the top of the range while decompressing, and once done.
    EXPECT_GE(update_test::Count(result.progress, {'C', 70}), 2);
}

TEST_F(StagingTest, WithoutASystemImageGoesStraightToSeventy) {
    unlink(appliance_->HostPath(kUpdateDir + "/hda1.tgz").c_str());
    const sim::RunResult result = Run({});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.progress,
              (std::vector<ProgressRecord>{{'C', 0}, {'C', 70}, {'C', 100}, {'R', 0}, {'R', 0}}));
    EXPECT_FALSE(OnVolume("checksum.kavo"));
    EXPECT_FALSE(OnVolume("KavoUpgrade.tar"));
    EXPECT_FALSE(OnVolume("KavoUpgrade.tar.gz"));
}

// Decompressing needs the four extract sizes plus 10240 KB free on the volume.
struct RoomCase {
    std::string name;
    long missingKb;  // need + 10240 - free
    std::vector<std::string> args;
    bool decompressed;
    std::string syslog;
};

void PrintTo(const RoomCase& c, std::ostream* out) {
    *out << c.name;
}

class RoomTest : public StagingTest, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(RoomTest, DecidesBetweenDecompressingAndMoving) {
    const RoomCase& c = GetParam();
    const long freeKb = FreeKb(*appliance_, "/volume1");
    std::string syslog = c.syslog;
    if (c.missingKb == 0 || c.missingKb == 1) {
        // Four different sizes: a size read in place of another moves the boundary.
        const long need = freeKb - 10240 + c.missingKb;
        WriteSizes(*appliance_, 1000, need - 1000 - 300 - 7, 300, 7);
        if (c.missingKb == 1 && c.args.empty()) {
            syslog = "Require " + std::to_string(need + 10240) + " KB > free space " +
                     std::to_string(freeKb) + " KB";
        }
    } else {
        WriteSizes(*appliance_, 0, 0, 0, 0);
    }
    const sim::RunResult result = Run(c.args);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(HasLine(result, "updater.c", syslog)) << syslog;
    const std::string produced = c.decompressed ? "KavoUpgrade.tar" : "KavoUpgrade.tar.gz";
    EXPECT_TRUE(OnVolume(produced));
    EXPECT_EQ(OnVolume("upd@te/hda1.tgz"), c.decompressed);
    EXPECT_NE(appliance_->ReadFile("/volume1/checksum.kavo").find(" " + produced + " "),
              std::string::npos);
}

const RoomCase kRoomCases[] = {
    {"exactly_enough", 0, {}, true, "Decompress hda1.tgz to KavoUpgrade.tar"},
    {"one_KB_short", 1, {}, false, ""},
    {"one_KB_short_with_x", 1, {"-x"}, true, "Decompress hda1.tgz to KavoUpgrade.tar"},
    {"sizes_adding_up_to_0", -1, {}, false, "Bad parameters 0"},
};

INSTANTIATE_TEST_SUITE_P(Room, RoomTest, ::testing::ValuesIn(kRoomCases),
                         [](const auto& info) { return info.param.name; });

// Names a package may carry: each must stay one file name, never a piece of
// a command or an option.
std::vector<std::string> HostileNames() {
    return {"$(touch pwned)",
            "`touch pwned`",
            "; touch pwned",
            "| touch pwned",
            "&& touch pwned",
            "> pwned",
            "with space",
            "two  blanks",
            "tab\there",
            "new\nline",
            "it's",
            "double\"quote",
            "-rf",
            "--help",
            "-e",
            "-i",
            "--target-directory=..",
            "*star",
            "?mark",
            "$HOME",
            "#hash",
            "%s%n",
            std::string(255, 'L')};
}

class HostileNamesTest : public update_test::UpdateTest {
  protected:
    void Configure(sim::ApplianceConfig&, sim::PackageConfig& package) override {
        for (const std::string& name : HostileNames()) {
            package.extras[name] = "content of " + name;
        }
    }

    void Plant(const std::string& name, bool fifo) {
        const std::string path = appliance_->HostPath(name);
        if (fifo) {
            mkfifo(path.c_str(), 0666);
        } else {
            symlink(("/etc/victim" + std::to_string(++victims_)).c_str(), path.c_str());
            appliance_->WriteFile("/etc/victim" + std::to_string(victims_), "victim\n");
        }
        lchown(path.c_str(), 65534, 65534);  // planted by an ordinary user
    }

    int victims_ = 0;
};

TEST_F(HostileNamesTest, StayFileNamesAndPlantedTmpNamesAreNeverFollowed) {
    const std::vector<std::string> tmpNames = {"/tmp/checksum.kavo.tmp",
                                               "/tmp/checksum.kavo.recover", "/tmp/.@DDPGDUMP.sh"};
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFOs planted" : "links planted");
        for (const std::string& name : tmpNames) {
            Plant(name, fifo);
        }
        const sim::RunResult result = Run({});
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_TRUE(HasLine(result, "updater.c",
                            "successfully backup image for System Migration in path "
                            "(/tmpRoot/.kavo/patch)."));
        const std::map<std::string, std::string> disk = appliance_->SystemPartitionFiles();
        for (const std::string& name : HostileNames()) {
            const auto copy = disk.find(".kavo/patch/" + name);
            ASSERT_NE(copy, disk.end()) << name;
            EXPECT_EQ(copy->second, "content of " + name);
        }
        for (const std::string dir : {"/", "/tmp", "/volume1", "/volume1/upd@te", "/etc"}) {
            EXPECT_FALSE(appliance_->Exists(dir + "/pwned")) << dir;
        }
        for (int i = 1; i <= victims_; ++i) {
            EXPECT_EQ(appliance_->ReadFile("/etc/victim" + std::to_string(i)), "victim\n");
        }
        for (const std::string& name : tmpNames) {
            struct stat st {};
            if (lstat(appliance_->HostPath(name).c_str(), &st) == 0) {
                EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
                EXPECT_EQ(st.st_uid, 0u) << name;
            }
        }
    }
}

// The recover patch holds at most 32 names, each with its checksum line.
TEST_F(StagingTest, RecoverPatchOfThirtyTwoNamesButNotThirtyThree) {
    // VERSION, updater, three boot images and the marker: 6 names so far.
    std::string list = appliance_->ReadFile(kUpdateDir + "/checksum.kavo");
    for (int i = 0; i < 26; ++i) {
        const std::string name = "extra" + std::to_string(i);
        appliance_->WriteFile(kUpdateDir + "/" + name, "extra");
        list += sim::ChecksumEntry(appliance_->HostPath(kUpdateDir + "/" + name), name);
    }
    appliance_->WriteFile(kUpdateDir + "/checksum.kavo", list);
    const sim::RunResult full = Run({});
    EXPECT_EQ(full.exitStatus, 0);
    EXPECT_EQ(appliance_->SystemPartitionFiles().count(".kavo/patch/extra25"), 1u);

    appliance_->WriteFile(kUpdateDir + "/extra26", "extra");
    const sim::RunResult tooMany = Run({});
    EXPECT_EQ(tooMany.exitStatus, 0);
    EXPECT_TRUE(HasLine(tooMany, "updater.c", "not enough space for rgszPathInfo[][]"));
    EXPECT_TRUE(HasLine(tooMany, "updater.c", "fail to get system patch file names"));
    EXPECT_FALSE(tooMany.HasSyslog("successfully backup image for System Migration"));
}

}  // namespace

namespace {

// A mount of the system partition that another program holds at "/tmpRoot":
// the recover patch is made on it, and it is left to that program.
TEST_F(StagingTest, AnotherProgramsMountOfTheSystemPartitionIsUsedAndLeft) {
    sim::RunOptions shell;
    shell.argv = {"/bin/sh", "-c", "mkdir -p /tmpRoot && mount /dev/sata1p1 /tmpRoot"};
    shell.captureProgress = false;
    ASSERT_EQ(appliance_->Run(shell).exitStatus, 0);
    const sim::RunResult result = RunUpdater({});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(
        HasLine(result, "updater_util.c", "already mounted. dev=/dev/sata1p1, path=/tmpRoot"));
    EXPECT_EQ(appliance_->SystemPartitionFiles().count(".kavo/patch/VERSION"), 1u);
    EXPECT_EQ(appliance_->ForeignMounts(), std::vector<std::string>{"/tmpRoot"});
}

}  // namespace
