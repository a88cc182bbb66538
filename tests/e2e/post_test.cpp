// The update's own extras: the manufacturer utility a package may carry and
// the PostgreSQL dump of old systems.
#include <unistd.h>

#include "update_fixture.h"

namespace {

using update_test::kUpdateDir;

// The dump script takes this path when no S20pgsql.sh lies beside it, so one script installed here
// receives both its start and its stop call.
constexpr const char* kServiceScript = "/usr/kavo/etc.defaults/rc.sysv/pgsql.sh";

// The dump script as the new system expects it: eleven lines, each ending with
// a blank, two of them indented with a tab.
std::string ExpectedDumpScript() {
    const char* lines[] = {
        "#!/bin/sh",
        "_PGDATA=/var/services/pgsql",
        "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\"",
        "if [ -f /usr/kavo/etc.defaults/rc.sysv/S20pgsql.sh ]; then",
        "\tPGSQL_SCRIPT=\"/usr/kavo/etc.defaults/rc.sysv/S20pgsql.sh\"",
        "else",
        "\tPGSQL_SCRIPT=\"/usr/kavo/etc.defaults/rc.sysv/pgsql.sh\"",
        "fi",
        "${PGSQL_SCRIPT} start",
        ("/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
         "${PGDATA}/pg_upgrade_dump.log 2>&1"),
        "${PGSQL_SCRIPT} stop",
    };
    std::string script;
    for (const char* line : lines) {
        // The blank before the newline is part of the comparison: the eleven lines hold 409
        // characters, and two more for each line give the 431 checked below.
        script += std::string(line) + " \n";
    }
    return script;
}

class ManufacturerUtilityTest : public update_test::UpdateTest {
  protected:
    // The script writes its argument count, two arguments and its working directory to a file the
    // test can read. Its exit status comes from another file, so a test changes the outcome
    // between runs without a new package; with no such file it exits 0.
    void Configure(sim::ApplianceConfig&, sim::PackageConfig& package) override {
        package.extras["noflashupdate"] = "";
        package.programs["updater_manutil"] =
            "#!/bin/sh\necho \"$# $1 $2 $(pwd)\" > /tmp/manutil.seen\n"
            "exit $(cat /tmp/manutil.status 2>/dev/null || echo 0)\n";
    }
};

TEST_F(ManufacturerUtilityTest, RunsByItsPathWithTheUpdateDirectoryAndVolume) {
    for (const int status : {0, 3}) {
        appliance_->WriteFile("/tmp/manutil.status", std::to_string(status));
        const sim::RunResult result = Run({"-v", "/volume1"});
        EXPECT_EQ(result.exitStatus, 0) << status;
        // The leading 2 is the argument count, so a third argument would show although the script
        // prints two; the last field is the working directory.
        EXPECT_EQ(appliance_->ReadFile("/tmp/manutil.seen"), "2 " + kUpdateDir + " /volume1 /\n");
        EXPECT_TRUE(HasLine(result, "updater.c", "updater_manutil exist, execute updater_manutil"));
        EXPECT_EQ(
            HasLine(result, "updater.c", "Fail to execute " + kUpdateDir + "/updater_manutil"),
            status != 0)
            << status;
    }
}

// Old systems are only updated from the installer (network install).
struct DumpCase {
    std::string name;
    std::string build;
    int serviceStopStatus;
    bool dumped;         // the script ran and dumped the databases
    std::string syslog;  // "" for none
};

void PrintTo(const DumpCase& c, std::ostream* out) {
    *out << c.name;
}

class DatabaseDumpTest : public update_test::UpdateTest,
                         public ::testing::WithParamInterface<DumpCase> {
  protected:
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig& package) override {
        config.installedSystem = false;
        config.files["/etc.defaults/VERSION"] =
            sim::KeyValueText({{"majorversion", "5"},
                               {"minorversion", "2"},
                               {"buildphase", "GM"},
                               {"buildnumber", GetParam().build}});
        package.extras["noflashupdate"] = "";
    }
};

TEST_P(DatabaseDumpTest, RunsTheScriptOnOldSystemsOnly) {
    const DumpCase& c = GetParam();
    // On start the script copies the dump script, which is gone by the end of the run. Stop
    // returns the case's status. The closing exit 0 is needed because after start the false test
    // before && would otherwise leave status 1.
    appliance_->InstallStandInScript(kServiceScript,
                                     "[ \"$1\" = start ] && cp /tmp/.@DDPGDUMP.sh /tmp/dump.seen\n"
                                     "[ \"$1\" = stop ] && exit " +
                                         std::to_string(c.serviceStopStatus) + "\nexit 0\n");
    appliance_->InstallStandIn("/usr/bin/pg_dumpall");
    appliance_->WriteFile("/var/services/.keep", "");
    appliance_->WriteFile("/volume1/@pgsql/PG_VERSION", "9\n");
    // The link is created through the host path, but its target is a path inside the appliance,
    // which readlink prints unchanged; the dump is therefore expected under /volume1/@pgsql.
    symlink("/volume1/@pgsql", appliance_->HostPath("/var/services/pgsql").c_str());
    appliance_->WriteFile("/tmp/.@DDPGDUMP.sh", "left by an earlier run\n");

    const sim::RunResult result = Run({});
    EXPECT_EQ(result.exitStatus, 0);
    // Holds for build 5874 too, where no dump is made: the leftover written above has to go either
    // way.
    EXPECT_FALSE(appliance_->Exists("/tmp/.@DDPGDUMP.sh"));
    if (!c.syslog.empty()) {
        EXPECT_TRUE(result.HasSyslog(c.syslog)) << c.syslog;
    }
    if (!c.dumped) {
        EXPECT_TRUE(appliance_->StandInCalls(kServiceScript).empty());
        return;
    }
    EXPECT_EQ(appliance_->ReadFile("/tmp/dump.seen"), ExpectedDumpScript());
    EXPECT_EQ(ExpectedDumpScript().size(), 431u);
    EXPECT_EQ(appliance_->StandInCalls(kServiceScript),
              (std::vector<std::vector<std::string>>{{"start"}, {"stop"}}));
    EXPECT_EQ(appliance_->StandInCalls("/usr/bin/pg_dumpall"),
              (std::vector<std::vector<std::string>>{{"-U", "postgres", "--disable-triggers", "-f",
                                                      "/volume1/@pgsql/pgsql-32bit.sql"}}));
    // Stop is the script's last command, so its status becomes the script's: with 1 the failure is
    // logged although pg_dumpall ran, and the updater still exits 0.
    EXPECT_EQ(result.HasSyslog("Failed to dump pgsql database."), c.serviceStopStatus != 0);
}

// Builds 5873 and 5874 lie on the two sides of the limit; a change of the limit by one build
// breaks a row.
const DumpCase kDumpCases[] = {
    {"build_5873_dumps", "5873", 0, true, ""},
    {"failed_dump_is_logged_only", "5873", 1, true, "failed to dump database[0x"},
    {"build_5874_needs_no_dump", "5874", 0, false, ""},
};

INSTANTIATE_TEST_SUITE_P(Dump, DatabaseDumpTest, ::testing::ValuesIn(kDumpCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
