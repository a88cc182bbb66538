// The program entry as the upgrade service sees it: options, modes, exit
// status, progress records, update log and syslog.
#include <regex>

#include "appliance_fixture.h"

namespace {

using sim::ProgressRecord;

// Used with regex_match, which must consume the whole text, so a log with a second line fails the
// check.
const std::regex kStartLogLine(
    "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\tStart of the update\\.\\.\\.\n");

TEST_F(ApplianceTest, HelpPrintsTheNineLinesAndTouchesNoProgress) {
    const sim::RunResult result = RunUpdater({"-h"});
    EXPECT_EQ(result.exitStatus, 0);
    const std::string nineLines =
        "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
        " -g: for group update\n"
        " -v: specify an avaible volume for upgrade task.\n"
        " -x: decompress hda1.tgz to KavoUpgrade.tar, default to mv hda1.tgz to "
        "KavoUpgrade.tar.gz\n"
        " -d: specify an upd@ter path and check version of system on disk.\n"
        " -a: check the recover patch is available or not.\n"
        " -k: execute pre/post hook\n"
        " -f: update factory partition.\n"
        " -b: update bios.\n";
    // This has to be an ASSERT: with shorter output the size subtraction below would wrap around
    // and substr would throw. Only the tail is compared, so the banner in front may change freely.
    ASSERT_GT(result.output.size(), nineLines.size());
    EXPECT_EQ(result.output.substr(result.output.size() - nineLines.size()), nineLines);
    EXPECT_NE(result.output.substr(0, result.output.size() - nineLines.size()), "");  // banner
    EXPECT_TRUE(result.progress.empty());
    EXPECT_TRUE(std::regex_match(result.updateLog, kStartLogLine)) << result.updateLog;
    EXPECT_TRUE(HasLine(result, "updater.c", "Start of the updater..."));
}

TEST_F(ApplianceTest, InvalidOptionsEndWithA21AndExit255) {
    const struct {
        std::vector<std::string> args;
        std::string syslog;
    } cases[] = {
        {{"-z"}, "updater: invalid option [?]"},
        {{"-v"}, "updater: invalid option [?]"},
        {{"-k", "foo"}, "updater: invalid option for -k [pre/post]"},
        {{"-k", "PRE"}, "updater: invalid option for -k [pre/post]"},
    };
    for (const auto& c : cases) {
        const sim::RunResult result = RunUpdater(c.args);
        EXPECT_EQ(result.exitStatus, 255) << c.args[0];
        // Comparing the whole vector also proves that no other record was written before or after
        // the -21.
        EXPECT_EQ(result.progress, (std::vector<ProgressRecord>{{'A', -21}})) << c.args[0];
        EXPECT_TRUE(HasLine(result, "updater.c", c.syslog)) << c.args[0];
    }
}

// The -d mode is refused on an installed system, and the 0 in the log line is the state it saw.
// The refusal comes without a progress record, unlike an invalid option, and must leave no mount
// behind.
TEST_F(ApplianceTest, DiskCheckOnInstalledSystemMountsNothing) {
    const sim::RunResult result = RunUpdater({"-d", sim::kUpdateDirectory});
    EXPECT_EQ(result.exitStatus, 255);
    EXPECT_TRUE(HasLine(result, "updater.c", "Bad parameters: is network install: 0"));
    EXPECT_TRUE(result.progress.empty());
    EXPECT_TRUE(appliance_->ForeignMounts().empty());
}

TEST_F(ApplianceTest, UpdateCompletesAndSaysSo) {
    const sim::RunResult result = RunUpdater({});
    EXPECT_EQ(result.exitStatus, 0);
    // Stops the test before back() is called on an empty vector, which would be undefined. It also
    // demands at least one record ahead of the final one.
    ASSERT_GE(result.progress.size(), 2u);
    EXPECT_EQ(result.progress.back(), (ProgressRecord{'R', 0}));
    EXPECT_NE(result.updateLog.find("\tCongratulations!! The update has been completed!! Do "
                                    "configupdate when next bootup.\n"),
              std::string::npos);
    EXPECT_EQ(result.updateLog.find("Failed to accomplish"), std::string::npos);
}

class BareProgramNameTest : public ApplianceTest {
  protected:
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig& package) override {
        // Two volumes of 64 MiB each (64 << 20 is 67108864 bytes), with the package only on the
        // second. The first is a valid volume that has no update directory.
        config.volumes = {{"/volume1", 64ull << 20}, {"/volume2", 64ull << 20}};
        package.directory = "/volume2/upd@te";
        package.extras["noflashupdate"] = "";  // only the way in matters here
    }

    sim::RunResult RunBare(const std::string& volume) {
        sim::RunOptions options;
        // The real program path and argv[0] differ on purpose: "updater" carries no directory, so
        // the location has to come from the -v volume, as that path plus "/upd@te".
        options.program = "/volume2/upd@te/updater";
        options.argv = {"updater", "-v", volume};
        return appliance_->Run(options);
    }
};

TEST_F(BareProgramNameTest, UpdateDirectoryIsTheVolumePathsUpdate) {
    const sim::RunResult found = RunBare("/volume2");
    // The rest of the run may end in any other way. Only status 3 and the chdir message would mean
    // that the directory was not found.
    EXPECT_NE(found.exitStatus, 3);
    EXPECT_FALSE(found.HasSyslog("fail to chdir"));

    const sim::RunResult missing = RunBare("/volume1");
    EXPECT_EQ(missing.exitStatus, 3);
    // One failure is visible in three forms that must agree: exit status 3, progress value -3 and
    // "errno = 3" in the closing log line. The errno 2 in the chdir message is the system's own
    // code and is unrelated to them.
    EXPECT_EQ(missing.progress, (std::vector<ProgressRecord>{{'A', -3}}));
    EXPECT_TRUE(
        HasLine(missing, "updater.c", "fail to chdir, errno = 2, No such file or directory"));
    EXPECT_TRUE(HasLine(missing, "updater.c", "Failed to accomplish the update! (errno = 3)"));
}

class NetworkInstallTest : public ApplianceTest {
  protected:
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig& package) override {
        config.installedSystem = false;
        package.extras["noflashupdate"] = "";  // only the mode selection matters here
    }
};

TEST_F(NetworkInstallTest, HookAndPrecheckOptionsAreIgnoredAndTheUpdateRuns) {
    // The first element names its type so that the loop can deduce the list's type; the bare
    // {"-p"} then converts to it.
    for (const auto& args : {std::vector<std::string>{"-k", "pre"}, {"-p"}}) {
        const sim::RunResult result = RunUpdater(args);
        // Some progress shows that the update went ahead, since the hook modes on an installed
        // system write none. The two log checks rule out that hook or precheck work was done on
        // the way.
        EXPECT_FALSE(result.progress.empty()) << args[0];
        EXPECT_FALSE(result.HasSyslog("updater_hook.c:")) << args[0];
        EXPECT_FALSE(result.HasSyslog("Failed to get strings")) << args[0];
    }
}

TEST_F(NetworkInstallTest, NcqScriptIsRunAndOnlySuccessIsLogged) {
    const std::string script = "/usr/kavo/etc/rc.d/J30DisableNCQ.sh";
    for (const int status : {0, 1}) {
        appliance_->InstallStandIn(script, {status, ""});
        const sim::RunResult result = RunUpdater({});
        // Comparing with `status == 0` checks both directions: the line must appear after success
        // and must be absent after a failure.
        EXPECT_EQ(HasLine(result, "updater.c", "Disable NCQ done"), status == 0) << status;
    }
    EXPECT_EQ(appliance_->StandInCalls(script).size(), 2u);
}

TEST_F(ApplianceTest, InstalledSystemModesThatCannotRunYetFailPlainly) {
    const struct {
        std::vector<std::string> args;
        std::string syslog;
    } cases[] = {
        {{"-a", "/mnt"}, "fail to verify recover patch at /mnt/.kavo/patch"},
    };
    for (const auto& c : cases) {
        const sim::RunResult result = RunUpdater(c.args);
        EXPECT_EQ(result.exitStatus, 255) << c.args[0];
        EXPECT_TRUE(result.progress.empty()) << c.args[0];
        EXPECT_TRUE(HasLine(result, "updater.c", c.syslog)) << c.args[0];
    }
}

// The hook modes exit with the walk's result and write no progress. On this
// build (7321) the vault row is due; it finds no vault, which is a soft failure.
TEST_F(ApplianceTest, HookModesExitWithTheWalkResultAndWriteNoProgress) {
    for (const char* which : {"pre", "post"}) {
        const sim::RunResult result = RunUpdater({"-k", which});
        EXPECT_EQ(result.exitStatus, 0) << which;
        EXPECT_TRUE(result.progress.empty()) << which;
        // The failed action must be logged for "pre" and must not be logged for "post", yet both
        // exit with 0. A soft failure is therefore visible only in the log.
        EXPECT_EQ(HasLine(result, "updater_hook.c", "failed to execute action: 23722"),
                  std::string(which) == "pre")
            << which;
    }
}

// A missing directory gives status 3, as in a normal update, but no progress record goes with it.
// The last two cases show that an existing directory with nothing to flash or upgrade counts as
// success.
TEST_F(ApplianceTest, BiosAndFactoryModesEnterTheirDirectoryFirst) {
    const struct {
        std::vector<std::string> args;
        int exitStatus;
        std::string syslog;
    } cases[] = {
        {{"-b", "/volume1/nowhere"}, 3, "fail to chdir, errno = 2, No such file or directory"},
        {{"-f", "/volume1/nowhere"}, 3, "fail to chdir, errno = 2, No such file or directory"},
        {{"-b", sim::kUpdateDirectory},
         0,
         "No image provided, skip BIOS updating. System updating sequence continue..."},
        {{"-f", sim::kUpdateDirectory}, 0, "This model TS451 needs no factory upgrade"},
    };
    for (const auto& c : cases) {
        const sim::RunResult result = RunUpdater(c.args);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << c.args[0] << c.args[1];
        EXPECT_TRUE(result.progress.empty());
        EXPECT_TRUE(HasLine(result, "updater.c", c.syslog)) << c.args[0] << c.args[1];
    }
}

}  // namespace
