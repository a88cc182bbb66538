/*
 * Checks the KLIBCConf flag functions against settings and marker files written at the fixed
 * system paths they read. The fixture first enters a private mount namespace and lays fresh mounts
 * over those paths, so the tests can rewrite them freely. Flags that remember their answer are
 * called through RunInChild, which hands back the callable's integer, so an answer kept in one run
 * does not reach the next. Files are the state shared between a test and its children: what one
 * side writes, the other sees.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "klibc_conf.h"
#include "klibc_file.h"
#include "private_mounts.h"

namespace {

using kavo::test::RunInChild;

// Truncates and rewrites an existing file in place, so its inode stays the same. The unnamed
// stream is closed at the end of the statement, before the next line of a test runs.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// access follows links, so a link whose target is missing counts as absent.
bool Exists(const char* path) {
    return access(path, F_OK) == 0;
}

// The flags read fixed system paths; each test sees fresh, private copies of
// "/tmp", "/etc.defaults" and "/etc/kavoinfo.conf".
class ConfTest : public ::testing::Test {
  protected:
    static constexpr const char* kCurrentScratch = "/tmp/.conftest-etc/kavoinfo.conf";

    // The namespace comes first, so that the mounts stay private, and the scratch file comes after
    // the mount on /tmp, which would otherwise hide it.
    void SetUp() override {
        ASSERT_TRUE(kavo::test::EnterPrivateMountNamespace());
        ASSERT_TRUE(mounts_.Tmpfs("/tmp"));
        ASSERT_TRUE(mounts_.Tmpfs("/etc.defaults"));
        ASSERT_EQ(mkdir("/tmp/.conftest-etc", 0755), 0);
        WriteFile(kCurrentScratch, "");
        // A file can only be bound over an existing file, so the target has to be there before
        // Bind.
        ASSERT_TRUE(mounts_.EnsureFile(KLIBC_CONF_CURRENT_PATH));
        ASSERT_TRUE(mounts_.Bind(kCurrentScratch, KLIBC_CONF_CURRENT_PATH));
    }
    // GoogleTest calls this even after a failed assertion in SetUp, when just part of the mounts
    // may exist.
    void TearDown() override { mounts_.UnmountAll(); }

    static void Defaults(const std::string& content) {
        WriteFile(KLIBC_CONF_DEFAULTS_PATH, content);
    }
    static void Current(const std::string& content) {
        // Rewritten in place: the bind mount holds on to this very file.
        WriteFile(KLIBC_CONF_CURRENT_PATH, content);
    }

    kavo::test::MountStack mounts_;
};

// The flag is called in this process with new content for each row, so the expected results hold
// only if it reads the file again. The whole value counts: "yess" gives 0, while quotes and
// surrounding blanks are dropped first.
TEST_F(ConfTest, DefaultKeyIsYesIgnoresAsciiCase) {
    const struct {
        const char* content;
        int result;
    } cases[] = {
        {"support_emmc_boot=yes\n", 1},    {"support_emmc_boot=\"YeS\"\n", 1},
        {"support_emmc_boot = yes \n", 1}, {"support_emmc_boot=no\n", 0},
        {"support_emmc_boot=yess\n", 0},   {"support_emmc_boot=\n", 0},
        {"#support_emmc_boot=yes\n", 0},   {"other=yes\n", 0},
    };
    for (const auto& c : cases) {
        Defaults(c.content);
        EXPECT_EQ(KLIBCConfDefaultKeyIsYes("support_emmc_boot"), c.result) << c.content;
    }
    EXPECT_EQ(KLIBCConfDefaultKeyIsYes(nullptr), 0);
    // A missing settings file gives the same 0 as a setting of "no".
    unlink(KLIBC_CONF_DEFAULTS_PATH);
    EXPECT_EQ(KLIBCConfDefaultKeyIsYes("support_emmc_boot"), 0);
}

TEST_F(ConfTest, RememberedFlagsKeepTheirFirstAnswer) {
    const struct {
        const char* name;
        int (*flag)();
        const char* content;
        int result;
    } cases[] = {
        {"ali_ovx yes", KLIBCConfIsAliOvx, "ali_ovx=\"yes\"\n", 1},
        {"ali_ovx YES", KLIBCConfIsAliOvx, "ali_ovx=YES\n", 0},  // case-sensitive here only
        {"ali_ovx absent", KLIBCConfIsAliOvx, "", 0},
        {"minidock YES", KLIBCConfIsMiniDock, "minidock=YES\n", 1},
        {"minidock no", KLIBCConfIsMiniDock, "minidock=no\n", 0},
        {"supportraid yes", KLIBCConfSupportRaid, "supportraid=yes\n", 1},
        {"supportraid absent", KLIBCConfSupportRaid, "", 0},
    };
    for (const auto& c : cases) {
        Defaults(c.content);
        // Several rows call the same flag with different settings. Without a new child for each
        // row, the answer remembered for the first would be returned for the others.
        const int verdict = RunInChild([&c] {
            const int first = c.flag();
            // The settings change, the process keeps its answer.
            WriteFile(KLIBC_CONF_DEFAULTS_PATH, first == 1 ? ""
                                                           : "ali_ovx=yes\nminidock=yes\n"
                                                             "supportraid=yes\n");
            // 99 is no valid answer, so a flag that changes its mind fails the row whatever result
            // was expected. A first answer of 1 is tested against an emptied file, a first 0
            // against a file that says yes to all three.
            return c.flag() == first ? first : 99;
        });
        EXPECT_EQ(verdict, c.result) << c.name;
    }
}

// In both halves the marker contradicts the setting, so the answer shows which of the two was
// used.
TEST_F(ConfTest, DualHeadMarkerFilesDecideFirst) {
    Defaults("support_dual_head=no\n");
    WriteFile("/tmp/.dualhead", "");
    EXPECT_EQ(RunInChild(KLIBCConfSupportDualHead), 1);
    unlink("/tmp/.dualhead");

    Defaults("support_dual_head=yes\n");
    WriteFile("/tmp/.not.dualhead", "");
    EXPECT_EQ(RunInChild(KLIBCConfSupportDualHead), 0);
}

TEST_F(ConfTest, DualHeadWritesTheMatchingMarker) {
    Defaults("");
    EXPECT_EQ(RunInChild(KLIBCConfSupportDualHead), 0);
    EXPECT_TRUE(Exists("/tmp/.not.dualhead"));
    EXPECT_FALSE(Exists("/tmp/.dualhead"));
    // The marker left by the first child would decide the second half before the new setting was
    // read.
    unlink("/tmp/.not.dualhead");

    Defaults("support_dual_head=\"Yes\"\n");
    // The second call finds the yes marker gone and a no marker in its place, so only the
    // remembered answer can still give 1.
    EXPECT_EQ(RunInChild([] {
                  const int first = KLIBCConfSupportDualHead();
                  // Remembered in the process even when the marker goes away.
                  unlink("/tmp/.dualhead");
                  WriteFile("/tmp/.not.dualhead", "");
                  return first == 1 && KLIBCConfSupportDualHead() == 1 ? 1 : 0;
              }),
              1);
}

TEST_F(ConfTest, DualHeadAnswersWhenTheMarkerCannotBeMade) {
    Defaults("");
    // A link planted at the marker's name is never followed.
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/.not.dualhead"), 0);
    // The link's target does not exist beforehand, so finding it afterwards would mean that the
    // marker was created through the link. The answer still comes from the settings.
    EXPECT_EQ(RunInChild(KLIBCConfSupportDualHead), 0);
    EXPECT_FALSE(Exists("/tmp/victim"));
}

// Anyone may create names in /tmp: a marker another user planted, or a link
// to some file, never decides the answer and is replaced by the real marker.
TEST_F(ConfTest, PlantedMarkersDoNotDecide) {
    WriteFile("/tmp/victim", "x");
    // Each planted name contradicts the settings in its row: with "no" and a planted yes marker,
    // an answer of 1 would mean that the plant was believed.
    const struct {
        const char* what;
        const char* settings;
        const char* planted;
        bool link;
        int answer;
        const char* marker;
    } cases[] = {
        {"another user's yes marker", "support_dual_head=no\n", "/tmp/.dualhead", false, 0,
         "/tmp/.not.dualhead"},
        {"a link as yes marker", "support_dual_head=no\n", "/tmp/.dualhead", true, 0,
         "/tmp/.not.dualhead"},
        {"another user's no marker", "support_dual_head=yes\n", "/tmp/.not.dualhead", false, 1,
         "/tmp/.dualhead"},
        {"a link as no marker", "support_dual_head=yes\n", "/tmp/.not.dualhead", true, 1,
         "/tmp/.dualhead"},
    };
    for (const auto& c : cases) {
        // Both names are cleared, because the previous row's child leaves a real marker that would
        // decide this row.
        unlink("/tmp/.dualhead");
        unlink("/tmp/.not.dualhead");
        Defaults(c.settings);
        if (c.link) {
            ASSERT_EQ(symlink("/tmp/victim", c.planted), 0);
        } else {
            WriteFile(c.planted, "");
            // Giving the file to another user id takes root rights. The ownership is what sets
            // this file apart from a marker that counts.
            ASSERT_EQ(chown(c.planted, 4242, 4242), 0);
        }
        EXPECT_EQ(RunInChild(KLIBCConfSupportDualHead), c.answer) << c.what;
        EXPECT_EQ(KLIBCFileExistFixedTmp(c.marker), 1) << c.what;
    }
    // Written once before the loop and read after it, so this covers both link rows: neither wrote
    // through the link.
    EXPECT_EQ(ReadFile("/tmp/victim"), "x");
}

TEST_F(ConfTest, SystemDrIsReadAgainOnEveryCall) {
    Current("runsystemdr=yes\n");
    // All steps share one child, so a remembered first answer would show up in the second step.
    // The codes 10 and 11 tell which step failed, as the parent sees just one integer.
    EXPECT_EQ(RunInChild([] {
                  if (KLIBCConfSystemDrRunning() != 1 || !Exists("/tmp/.systemdr.running")) {
                      return 10;
                  }
                  // Another program clears the marker and the setting changes.
                  unlink("/tmp/.systemdr.running");
                  WriteFile(KLIBC_CONF_CURRENT_PATH, "runsystemdr=no\n");
                  if (KLIBCConfSystemDrRunning() != 0 || !Exists("/tmp/.systemdr.not.running")) {
                      return 11;
                  }
                  WriteFile(KLIBC_CONF_CURRENT_PATH, "runsystemdr=yes\n");
                  return KLIBCConfSystemDrRunning();  // the marker still says no
              }),
              0);
}

}  // namespace
