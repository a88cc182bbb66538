// Virtual-machine cluster compatibility on the appliance: the versions and the
// compatibility record, the cluster package's tools as stand-ins answering
// each status, the two hooks, and step 4 of the update run.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "appliance_fixture.h"
#include "kavo_ccc.h"
#include "updater_hook_lib.h"

namespace {

// SetUp writes this file with a running cluster for each test; the hook tests overwrite it per
// case and also expect an upper-case YES to count as running.
constexpr const char* kCccInfo = "/usr/kavo/etc/ccc/cccinfo.conf";
// Presence is what the tests vary here: Marker writes the file empty or deletes it.
constexpr const char* kUpgradingMarker = "/usr/kavo/etc/ccc/incompatible.upgrading";
// With this marker in place, a compatible version is expected to take the incompatible path.
constexpr const char* kForceMarker = "/tmp/.ccc.force.incompatible.upgrade";
// Apply leaves this file alone, so a test that loops over override cases has to write or remove it
// for each case.
constexpr const char* kOverride = "/tmp/ccc.compatibility.record.overwrite.qc";
constexpr const char* kClusterTool = "/var/packages/GuestHost/target/bin/kavoccctool";
constexpr const char* kGuestTool = "/var/packages/GuestHost/target/bin/kavocccguest";
// The Prepare cases expect this program to be tried first, then kPackagePrepare, then the cluster
// tool's own prepare option.
constexpr const char* kSystemPrepare = "/usr/kavo/bin/kavocccupgradeprepare";
constexpr const char* kPackagePrepare = "/var/packages/GuestHost/target/bin/kavocccupgradeprepare";
// Apply empties this directory, so Calls() reports the current case and nothing from the one
// before.
constexpr const char* kCallLog = "/var/lib/kavosim/calls";
// Inside() writes this path from within the appliance and reads it back afterwards through the
// appliance object.
constexpr const char* kResult = "/tmp/ccc.result";

// Stand-in answers besides an exit status.
constexpr int kMissing = -1000;  // not installed
constexpr int kKilled = -9;      // dies by SIGKILL

// Builds the text of a VERSION file. The build is inserted unchecked, which lets cases pass words
// or overlong digit strings.
std::string Version(const std::string& build, const std::string& smallfix = "") {
    std::string text =
        "majorversion=\"6\"\nminorversion=\"2\"\nproductversion=\"6.2\"\n"
        "buildphase=\"GM\"\nbuildnumber=\"" +
        build + "\"\n";
    // Without a smallfix the key is left out altogether rather than written empty; the version
    // cases expect the missing key to read as 0.
    return smallfix.empty() ? text : text + "smallfixnumber=\"" + smallfix + "\"\n";
}

// The appliance's own system (6.2-7321) is older than the built-in record.
const std::string kIncompatible = Version("7321");
// This equals the built-in record 23527 with critical number 0, so it sits exactly on the boundary
// and still counts as compatible.
const std::string kCompatible = Version("23527");
const std::string kUnreadable;  // no /etc.defaults/VERSION at all

std::string Act(int answer) {
    return answer == kKilled ? "kill -KILL $$\n" : "exit " + std::to_string(answer) + "\n";
}

// Everything the cluster operations look at.
struct Cluster {
    // A default Cluster is an incompatible system with a guest tool but neither a cluster tool nor
    // a prepare program. The case tables use designated initializers, which must follow the
    // declaration order of these fields.
    std::string version = kIncompatible;
    bool upgrading = false;
    bool force = false;
    // The tool gives the host count as its exit status. The cases treat 1 as a single host, 0 as
    // size not found and 255 as a package too old to know the option.
    int size = kMissing;  // "--cluster-size"; kMissing: no cluster tool at all
    // Expected meanings are 0 all stopped, 1 unhealthy cluster, 2 guests running and 255 option
    // unknown. This and the next two answers have no effect while size is kMissing, because then
    // no tool is installed to give them.
    int vmStop = 0;       // "--is-all-vm-stop-in-cluster"
    int toolPrepare = 0;  // "--ovx-upgrade-prepare"
    int rollback = 0;     // "--ovx-upgrade-prepare-rollback"
    // Unlike the tool's own answers, each prepare program is a separate file, so kMissing here
    // removes that file and lets the next candidate be tried.
    int systemPrepare = kMissing;
    int packagePrepare = kMissing;
    int guest = 0;  // "-S"
};

// Base for the cluster tests. A test describes a state as a Cluster, Apply() puts it on the
// appliance, Inside() runs one operation there, and Calls() tells which programs that operation
// started.
class CccTest : public ApplianceTest {
  protected:
    // A skip or fatal failure in the base SetUp returns from that function alone, so control still
    // arrives here; the check keeps the appliance from being used when it may not have been set
    // up.
    void SetUp() override {
        ApplianceTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) {
            appliance_->WriteFile(kCccInfo, "runccc=\"yes\"\n");
        }
    }

    // A path that does not exist is no error here, so callers need not check first. For a symbolic
    // link the link itself goes and its target stays, which the planted-link cases depend on.
    void Remove(const std::string& path) { std::filesystem::remove(appliance_->HostPath(path)); }

    void Tool(const char* path, int answer) {
        if (answer == kMissing) {
            Remove(path);
        } else {
            appliance_->InstallStandInScript(path, Act(answer));
        }
    }

    // Sets each field of the Cluster anew, deleting what the case does not want, so nothing from
    // an earlier case shines through. The cluster info file, the override file and the HA markers
    // are outside its reach and belong to the tests.
    void Apply(const Cluster& c) {
        if (c.version.empty()) {
            Remove("/etc.defaults/VERSION");
        } else {
            appliance_->WriteFile("/etc.defaults/VERSION", c.version);
        }
        Marker(kUpgradingMarker, c.upgrading);
        Marker(kForceMarker, c.force);
        // Removed first so that a case with size kMissing really has no tool, even when the
        // previous case installed one.
        Remove(kClusterTool);
        if (c.size != kMissing) {
            // One script answers four options, each branch ending the script itself. With size 3
            // and vmStop 2, "--cluster-size" exits 3 and "--is-all-vm-stop-in-cluster" exits 2. An
            // option outside the four falls through to status 99, which no case table uses as an
            // answer.
            appliance_->InstallStandInScript(
                kClusterTool, "case \"$1\" in\n  --cluster-size) " + Act(c.size) +
                                  "  ;;\n  --is-all-vm-stop-in-cluster) " + Act(c.vmStop) +
                                  "  ;;\n  --ovx-upgrade-prepare) " + Act(c.toolPrepare) +
                                  "  ;;\n  --ovx-upgrade-prepare-rollback) " + Act(c.rollback) +
                                  "  ;;\nesac\nexit 99\n");
        }
        Tool(kSystemPrepare, c.systemPrepare);
        Tool(kPackagePrepare, c.packagePrepare);
        Tool(kGuestTool, c.guest);
        // Clearing the log comes last, just before the case runs its operation. The directory must
        // already exist, because directory_iterator throws on a missing one.
        for (const auto& entry :
             std::filesystem::directory_iterator(appliance_->HostPath(kCallLog))) {
            std::filesystem::remove(entry.path());
        }
    }

    void Marker(const char* path, bool present) {
        if (present) {
            appliance_->WriteFile(path, "");
        } else {
            Remove(path);
        }
    }

    // Every stand-in call of the cluster programs, tool by tool, e.g.
    // "tool --cluster-size", "guest -S", "system", "package".
    std::vector<std::string> Calls() const {
        // The list is grouped by program and not by time: the cluster tool's calls come before the
        // guest tool's whichever ran first. Comparing against it proves which programs ran and
        // with what arguments, but not the order between different programs.
        std::vector<std::string> calls;
        // The order of this table is the order in which the expected call lists must be written.
        const std::pair<const char*, const char*> tools[] = {{"tool", kClusterTool},
                                                             {"guest", kGuestTool},
                                                             {"system", kSystemPrepare},
                                                             {"package", kPackagePrepare}};
        for (const auto& [label, path] : tools) {
            for (const std::vector<std::string>& args : appliance_->StandInCalls(path)) {
                // A call with the single argument -S becomes "guest -S"; a prepare program started
                // without arguments is just its label, such as "system".
                std::string call = label;
                for (const std::string& arg : args) {
                    call += " " + arg;
                }
                calls.push_back(call);
            }
        }
        return calls;
    }

    // Runs op inside the appliance; its result comes back whole, negative
    // values included.
    struct Outcome {
        // Kept apart from the run's exit status, which has room for 0..255 only and would turn -1
        // into 255.
        int result = 0;
        sim::RunResult run;
    };
    // Runs op on the appliance and carries its return value out through kResult. An op that has
    // more to report, such as several numbers, writes a file of its own there.
    Outcome Inside(std::function<int()> op) {
        // A leftover file would pass for this run's result if op died early. It would also block
        // an op that gives up root, since that op writes the file as an ordinary user.
        Remove(kResult);
        sim::RunOptions options;
        options.function = [op] {
            const int result = op();
            // The path is used as is because this runs inside the appliance. The temporary stream
            // is destroyed at the end of the statement, so the number is flushed before the
            // function returns.
            std::ofstream(kResult) << result;
            return 0;
        };
        options.captureProgress = false;
        Outcome outcome;
        outcome.run = appliance_->Run(options);
        const std::string text = appliance_->ReadFile(kResult);
        // EXPECT is used because the ASSERT macros cannot appear in a function that returns a
        // value; the code below must therefore cope with an empty text itself.
        EXPECT_FALSE(text.empty()) << "the operation did not finish: " << outcome.run.output;
        // stoi throws on an empty string. INT_MIN stands in for the lost result and matches no
        // value the tests expect, so the caller's comparison fails as well.
        outcome.result = text.empty() ? INT_MIN : std::stoi(text);
        return outcome;
    }
};

// One operation against one state of the cluster.
struct ToolCase {
    const char* name;
    Cluster cluster;
    int result;
    // Each listed line has to appear, but further lines do not fail the case, so a table entry
    // names just the lines that tell its path apart.
    std::vector<std::string> lines;  // lines the operation logs (module "ccc.c")
    // Compared as a whole: an empty list demands that none of the four programs ran.
    std::vector<std::string> calls;  // the cluster programs it ran, as Calls() lists them
};

// Checks presence and neither order nor completeness. The failing line is added to the message
// because the whole list shares one call site.
void ExpectLines(const sim::RunResult& run, const std::string& module,
                 const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        EXPECT_TRUE(HasLine(run, module, line)) << module << " " << line;
    }
}

class CccToolTest : public CccTest {
  protected:
    // Works through the table with one operation. The checks here do not stop at a mismatch, so
    // one run shows the outcome of each case, labelled by its name.
    void RunCases(const std::vector<ToolCase>& cases, int (*op)()) {
        for (const ToolCase& c : cases) {
            SCOPED_TRACE(c.name);
            Apply(c.cluster);
            const Outcome outcome = Inside(op);
            EXPECT_EQ(outcome.result, c.result);
            ExpectLines(outcome.run, "ccc.c", c.lines);
            // An exact match, which also catches a program that was run although the result came
            // out right.
            EXPECT_EQ(Calls(), c.calls);
        }
    }
};

// Feeds pairs of VERSION and override texts to the two getters and the comparison. The comparison
// is expected to give 0 when the version meets the record, 2 when it is below and 1 when the build
// cannot be read.
TEST_F(CccTest, VersionsAndCompatibilityRecord) {
    struct Case {
        const char* name;
        std::string version;                     // "" for no VERSION file
        std::string override;                    // "" for no override file
        std::string answer;                      // "get build smallfix|get vernum critnum|compare"
        std::vector<std::string> lines;          // exact lines of "ccc.c"
        // Such a line carries a source position after the error code, so the test matches the
        // start of the slot and the file name but leaves the number after it open.
        std::vector<std::string> slotFragments;  // lines with an error slot
    };
    // The build decides first: 23526 with smallfix 9 stays below 23527:0. An override counts only
    // with both values present: with vernum 7000 alone, build 23526 would pass if the file were
    // used, yet 2 is expected. With equal builds the critical number decides, so 7000:4 is below
    // 7000:5 and 7000:5 meets it. A missing or non-numeric build reads as 0, whereas a missing
    // file or an overlong build is an error.
    const Case cases[] = {
        {"at the built-in record", Version("23527", "0"), "", "0 23527 0|0 23527 0|0", {}, {}},
        {"one build below", Version("23526", "9"), "", "0 23526 9|0 23527 0|2", {}, {}},
        {"newer build", Version("30000"), "", "0 30000 0|0 23527 0|0", {}, {}},
        {"override with vernum only",
         Version("23526"),
         "vernum_compatible=\"7000\"\n",
         "0 23526 0|0 23527 0|2",
         {},
         {}},
        {"override with critnum only",
         Version("23527"),
         "critnum_compatible=\"4\"\n",
         "0 23527 0|0 23527 0|0",
         {},
         {}},
        {"override with a vernum without value",
         Version("7000"),
         "vernum_compatible=\ncritnum_compatible=\"1\"\n",
         "0 7000 0|0 23527 0|2",
         {},
         {}},
        {"override, critical fix below",
         Version("7000", "4"),
         "vernum_compatible=\"7000\"\ncritnum_compatible=\"5\"\n",
         "0 7000 4|0 7000 5|2",
         {"use compatibility.record.overwrite.qc 7000:5"},
         {}},
        {"override, critical fix reached",
         Version("7000", "5"),
         "critnum_compatible = 5\nvernum_compatible = \"7000\"\n",
         "0 7000 5|0 7000 5|0",
         {"use compatibility.record.overwrite.qc 7000:5"},
         {}},
        {"override, older build",
         Version("6999", "99"),
         "vernum_compatible=\"7000\"\ncritnum_compatible=\"0\"\n",
         "0 6999 99|0 7000 0|2",
         {"use compatibility.record.overwrite.qc 7000:0"},
         {}},
        {"no build number reads as 0", "majorversion=\"6\"\n", "", "0 0 0|0 23527 0|2", {}, {}},
        {"build number not a number", Version("next"), "", "0 0 0|0 23527 0|2", {}, {}},
        {"unreadable build", "", "", "-1 -7 -7|0 23527 0|1", {}, {"Get buildnumber fail[0x0900 "}},
        {"build number too long",
         Version(std::string(64, '7')),
         "",
         "-1 -7 -7|0 23527 0|1",
         {},
         {"Get buildnumber fail[0x0100 "}},
        {"critical fix too long counts as 0",
         Version("23527", std::string(16, '1')),
         "",
         "0 23527 0|0 23527 0|0",
         {},
         {"Get smallfixnumber fail[0x0100 "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Apply({.version = c.version});
        // Apply() does not manage the override, so the previous case's file must be cleared here
        // or it would change this comparison.
        if (c.override.empty()) {
            Remove(kOverride);
        } else {
            appliance_->WriteFile(kOverride, c.override);
        }
        // Ensures that an answer read below was written by this case.
        Remove("/tmp/ccc.answer");
        const Outcome outcome = Inside([] {
            // The value -7 is one the getters are not expected to produce, so "-1 -7 -7" shows
            // that a failing getter left both outputs untouched.
            int build = -7, smallfix = -7, vernum = -7, critnum = -7;
            const int got = CCCVersionGet(&build, &smallfix);
            const int record = CCCCompatibilityRecordGet(&vernum, &critnum);
            std::ofstream("/tmp/ccc.answer")
                << got << " " << build << " " << smallfix << "|" << record << " " << vernum << " "
                << critnum << "|" << CCCVersionCompare();
            return 0;
        });
        EXPECT_EQ(appliance_->ReadFile("/tmp/ccc.answer"), c.answer);
        ExpectLines(outcome.run, "ccc.c", c.lines);
        // The log line marks that an override was taken. Cases listing no lines must lack it,
        // which covers incomplete override files whose result alone might look plausible.
        if (c.lines.empty()) {
            EXPECT_FALSE(outcome.run.HasSyslog("use compatibility.record"));
        }
        for (const std::string& fragment : c.slotFragments) {
            EXPECT_TRUE(outcome.run.HasSyslog(fragment + "file_get_key_value.c:")) << fragment;
        }
    }
}

// Tries each output pointer of both getters as null in turn and folds the four answers into one: 0
// when each call returned -1, else 1.
TEST_F(CccTest, NullOutputsAreRefused) {
    const Outcome outcome = Inside([] {
        int value = 0;
        return (CCCVersionGet(nullptr, &value) == -1 && CCCVersionGet(&value, nullptr) == -1 &&
                CCCCompatibilityRecordGet(&value, nullptr) == -1 &&
                CCCCompatibilityRecordGet(nullptr, &value) == -1)
                   ? 0
                   : 1;
    });
    EXPECT_EQ(outcome.result, 0);
    EXPECT_TRUE(HasLine(outcome.run, "ccc.c", "error parameter"));
}

// The override file sits in /tmp, where anyone may put a file of that name:
// only root's own plain file counts.
TEST_F(CccTest, OverrideCountsOnlyAsRootsOwnFile) {
    // The system's own build 7321 meets 7000 but not the built-in 23527. A comparison of 0
    // therefore means the file was used, and 2 means it was ignored.
    const std::string record = "vernum_compatible=\"7000\"\ncritnum_compatible=\"0\"\n";
    // The planting below uses plain system calls from the test itself, outside the appliance, so
    // it needs the host's view of the path.
    const std::string host = appliance_->HostPath(kOverride);
    const struct {
        const char* name;
        // An ASSERT inside such a lambda leaves the lambda and not the test, so the loop still
        // goes on to its checks after a failed plant.
        std::function<void()> plant;
        int compare;
    } cases[] = {
        {"root's file", [&] { appliance_->WriteFile(kOverride, record); }, 0},
        {"another user's file",
         [&] {
             appliance_->WriteFile(kOverride, record);
             ASSERT_EQ(chown(host.c_str(), 1000, 1000), 0);
         },
         2},
        {"link to root's file",
         [&] {
             appliance_->WriteFile("/etc/ccc.record", record);
             // The link is created at the host path, but its target is written as the appliance
             // sees it. The target belongs to root, so a check that followed the link would accept
             // it.
             ASSERT_EQ(symlink("/etc/ccc.record", host.c_str()), 0);
         },
         2},
        {"hard link to root's file",
         [&] {
             appliance_->WriteFile("/tmp/ccc.record", record);
             // A hard link is a regular file with root as owner, just like the original; what sets
             // it apart is a link count of 2. Both names are in /tmp because a hard link cannot
             // cross file systems.
             ASSERT_EQ(link(appliance_->HostPath("/tmp/ccc.record").c_str(), host.c_str()), 0);
         },
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Apply({});
        // Both symlink() and link() fail when the name exists, and writing through a leftover link
        // would change its target instead of creating a new file.
        Remove(kOverride);
        c.plant();
        EXPECT_EQ(Inside(CCCVersionCompare).result, c.compare);
        // Whether taken or ignored, the file must still be there afterwards: reading the record
        // does not clean it up.
        EXPECT_TRUE(appliance_->Exists(kOverride));
    }
}

// The force marker is a fixed name in /tmp as well: one another user planted,
// or a link, never makes a compatible version incompatible.
TEST_F(CccTest, ForceMarkerCountsOnlyAsRootsOwnFile) {
    const std::string host = appliance_->HostPath(kForceMarker);
    // This log line is what shows that the force marker was honoured.
    const std::string incompatible = "New version OVX is INCOMPATIBLE";
    const struct {
        const char* name;
        std::function<void()> plant;
        bool forced;
    } cases[] = {
        {"root's marker", [&] { appliance_->WriteFile(kForceMarker, ""); }, true},
        {"another user's marker",
         [&] {
             appliance_->WriteFile(kForceMarker, "");
             ASSERT_EQ(chown(host.c_str(), 1000, 1000), 0);
         },
         false},
        {"link to a root file",
         [&] {
             appliance_->WriteFile("/etc/ccc.marker", "");
             ASSERT_EQ(symlink("/etc/ccc.marker", host.c_str()), 0);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A compatible version passes with 0, and an incompatible one on a single host passes with
        // 0 too. The result is thus the same in each case and the log line alone separates forced
        // from not forced. Leaving force unset also clears the marker before the next one is
        // planted.
        Apply({.version = kCompatible, .size = 1});
        c.plant();
        const Outcome outcome = Inside(CCCHostUpgradePreHardCheck);
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(HasLine(outcome.run, "ccc.c", incompatible), c.forced);
    }
}

// The table follows the order of the decisions: an upgrade under way, then compatibility, then the
// tool's presence, the cluster size and last the guests. Cases that should stop early carry
// answers such as vmStop 2 that would change the result if the check went further.
TEST_F(CccToolTest, HardCheck) {
    const std::string incompatible = "New version OVX is INCOMPATIBLE";
    const std::string first = "CCC host upgrade pre-hardchecking...";
    const std::vector<std::string> sizeCall = {"tool --cluster-size"};
    // The guest question comes after the size and is expected only when the size is not 0, 1 or
    // 255.
    const std::vector<std::string> vmCalls = {"tool --cluster-size",
                                              "tool --is-all-vm-stop-in-cluster"};
    // A killed tool reads as -1. For the size that is none of the special values, so the check
    // goes on to ask about the guests and can still pass; for the guest question it is an unknown
    // answer and gives -1.
    RunCases(
        {
            {"already upgrading",
             {.upgrading = true, .size = 3, .vmStop = 2},
             0,
             {first, "Cluster is already under incompatible upgrading during pre-hardcheck"},
             {}},
            {"compatible", {.version = kCompatible, .size = 3, .vmStop = 2}, 0, {first}, {}},
            {"unreadable version",
             {.version = kUnreadable, .size = 3},
             -1,
             {"Failed to check compatible version [1]"},
             {}},
            {"no cluster tool", {}, -1, {incompatible}, {}},
            {"single host", {.size = 1, .vmStop = 2}, 0, {incompatible}, sizeCall},
            {"forced on a compatible system",
             {.version = kCompatible, .force = true, .size = 1},
             0,
             {incompatible},
             sizeCall},
            {"forced, vm running",
             {.version = kCompatible, .force = true, .size = 3, .vmStop = 2},
             2,
             {"Some vm are still running during precheck"},
             vmCalls},
            {"package too old for the size",
             {.size = 255, .vmStop = 2},
             0,
             {"Old package version, skip check cluster size"},
             sizeCall},
            {"size not found", {.size = 0}, -1, {"Failed to check cluster size"}, sizeCall},
            {"three hosts, all stopped",
             {.size = 3, .vmStop = 0},
             0,
             {"Cluster has 3 member, need to check all vm stop"},
             vmCalls},
            {"unhealthy",
             {.size = 3, .vmStop = 1},
             1,
             {"Cluster is not health during precheck"},
             vmCalls},
            {"vm running",
             {.size = 3, .vmStop = 2},
             2,
             {"Some vm are still running during precheck"},
             vmCalls},
            {"package too old for the vm check",
             {.size = 3, .vmStop = 255},
             0,
             {"Old package version, skip check all vm stop"},
             vmCalls},
            {"unknown vm answer",
             {.size = 3, .vmStop = 7},
             -1,
             {"Unknown error 7 during precheck vm stop"},
             vmCalls},
            {"vm check killed",
             {.size = 3, .vmStop = kKilled},
             -1,
             {"Unknown error -1 during precheck vm stop"},
             vmCalls},
            {"size tool killed",
             {.size = kKilled, .vmStop = 0},
             0,
             {"Cluster has -1 member, need to check all vm stop"},
             vmCalls},
        },
        CCCHostUpgradePreHardCheck);
}

// The soft check reads the same sizes differently from the hard check: 255 gives -1 instead of 0,
// size 0 gives 1 instead of -1, and three hosts give 1 at once without a look at the guests.
TEST_F(CccToolTest, SoftCheck) {
    const std::string first = "CCC host upgrade pre-softchecking...";
    const std::vector<std::string> sizeCall = {"tool --cluster-size"};
    RunCases(
        {
            {"already upgrading",
             {.upgrading = true, .size = 3},
             0,
             {first, "Cluster is already under incompatible upgrading during pre-softcheck"},
             {}},
            {"compatible", {.version = kCompatible, .size = 3}, 0, {first}, {}},
            {"unreadable version",
             {.version = kUnreadable, .size = 3},
             -1,
             {"Failed to check compatible version [1]"},
             {}},
            {"no cluster tool", {}, -1, {first}, {}},
            {"single host", {.size = 1}, 0, {}, sizeCall},
            {"forced, three hosts",
             {.version = kCompatible, .force = true, .size = 3},
             1,
             {"Cluster has 3 member, need to softcheck"},
             sizeCall},
            {"package too old",
             {.size = 255},
             -1,
             {"Old package version, skip softcheck cluster size"},
             sizeCall},
            {"size not found", {.size = 0}, 1, {"Failed to softcheck cluster size"}, sizeCall},
            {"three hosts", {.size = 3}, 1, {"Cluster has 3 member, need to softcheck"}, sizeCall},
            {"size tool killed",
             {.size = kKilled},
             1,
             {"Cluster has -1 member, need to softcheck"},
             sizeCall},
        },
        CCCHostUpgradePreSoftCheck);
    // The soft check never asks the tool for more than the size.
    Apply({.size = 3, .vmStop = 2});
    // The result is dropped because the table above already covers three hosts; this run is about
    // the calls.
    Inside(CCCHostUpgradePreSoftCheck);
    EXPECT_EQ(Calls(), sizeCall);
}

// A compatible version or a single host leads to shutting down the guests and a result of 0, even
// if the guest tool is missing, fails or is killed. Otherwise the first prepare program found
// decides, and its exit status becomes the result. The function's own answers are 1 for an upgrade
// already under way, 4 when no program is found or it is killed, and -1 when the version or size
// cannot be told.
TEST_F(CccToolTest, Prepare) {
    const std::string first = "CCC host upgrade preparing...";
    const std::string incompatible = "New version OVX is INCOMPATIBLE";
    const std::string shutdown = "Start to shutdown guests before upgrading";
    const std::string success = "CCC upgrade prepare success";
    // Candidates get different answers so the result names the one used: package 3 beside tool 2
    // must give 3. A missing cluster tool does not stop the preparation here, although it makes
    // both checks return -1.
    RunCases(
        {
            {"already upgrading",
             {.upgrading = true, .size = 3, .systemPrepare = 0},
             1,
             {first, "Cluster is already under incompatible upgrading..."},
             {}},
            {"compatible",
             {.version = kCompatible, .size = 3, .systemPrepare = 2},
             0,
             {"New version OVX is compatible with current cluster", shutdown},
             {"guest -S"}},
            {"compatible, guest tool missing",
             {.version = kCompatible, .guest = kMissing},
             0,
             {shutdown,
              "Failed to exec /var/packages/GuestHost/target/bin/kavocccguest, file not exist"},
             {}},
            {"compatible, guest tool killed",
             {.version = kCompatible, .guest = kKilled},
             0,
             {"Failed to shutdown guests before upgrading"},
             {"guest -S"}},
            {"compatible, guest tool fails",
             {.version = kCompatible, .guest = 1},
             0,
             {shutdown},
             {"guest -S"}},
            {"unreadable version",
             {.version = kUnreadable, .size = 3, .systemPrepare = 0},
             -1,
             {"Failed to check compatible version"},
             {}},
            {"single host",
             {.size = 1, .systemPrepare = 2},
             0,
             {incompatible, "New version OVX is incompatible but is in single host mode", shutdown},
             {"tool --cluster-size", "guest -S"}},
            {"size not found",
             {.size = 0, .systemPrepare = 0},
             -1,
             {"Failed to check cluster size"},
             {"tool --cluster-size"}},
            {"package too old for the size, tool prepares",
             {.size = 255},
             0,
             {"Old package version, skip check cluster size", success},
             {"tool --cluster-size", "tool --ovx-upgrade-prepare"}},
            {"system program first",
             {.size = 3, .systemPrepare = 0, .packagePrepare = 3},
             0,
             {"Cluster has 3 member, need to do upgrade prepare", success},
             {"tool --cluster-size", "system"}},
            {"package program next",
             {.size = 3, .toolPrepare = 2, .packagePrepare = 3},
             3,
             {"CCC upgrade prepare result[3]"},
             {"tool --cluster-size", "package"}},
            {"cluster tool last",
             {.size = 3, .toolPrepare = 2},
             2,
             {"CCC upgrade prepare result[2]"},
             {"tool --cluster-size", "tool --ovx-upgrade-prepare"}},
            {"forced on a compatible system",
             {.version = kCompatible, .force = true, .size = 3, .systemPrepare = 0},
             0,
             {incompatible, success},
             {"tool --cluster-size", "system"}},
            {"no cluster tool, system program",
             {.systemPrepare = 0},
             0,
             {incompatible, success},
             {"system"}},
            {"nothing to prepare with",
             {},
             4,
             {"Failed to find upgrade prepare binary", "CCC upgrade prepare failed"},
             {}},
            {"prepare program killed",
             {.systemPrepare = kKilled},
             4,
             {"CCC upgrade prepare failed"},
             {"system"}},
            {"prepare program answers 255",
             {.systemPrepare = 255},
             255,
             {"CCC upgrade prepare result[255]"},
             {"system"}},
        },
        CCCHostUpgradePrepare);
}

// A file that is present but cannot be started still ends the search. The cluster tool is
// installed and would have answered 0, so 255 shows that there is no falling back to it.
TEST_F(CccToolTest, PrepareProgramThatCannotBeExecutedAnswers255) {
    Apply({.size = 3});
    appliance_->WriteFile(kSystemPrepare, "not a program\n", 0644);
    const Outcome outcome = Inside(CCCHostUpgradePrepare);
    EXPECT_EQ(outcome.result, 255);
    EXPECT_TRUE(HasLine(outcome.run, "ccc.c", "CCC upgrade prepare result[255]"));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"tool --cluster-size"}));
}

// One hook run against a cluster state plus the two things Apply() does not set: whether the
// cluster runs and the node's HA role.
struct HookCase {
    const char* name;
    bool cccRunning;
    std::string ha;  // "", "passive" or "active"
    Cluster cluster;
    int result;
    // Which module that is depends on the hook, so RunCases takes its name; cccLines are looked
    // for under "ccc.c".
    std::vector<std::string> hookLines;  // lines of the hook's own module
    std::vector<std::string> cccLines;
    std::vector<std::string> calls;
};

class CccHookTest : public CccTest {
  protected:
    // Works like the tool tests' runner, with the cluster info and HA markers added to each case's
    // state.
    void RunCases(const std::vector<HookCase>& cases, int (*hook)(), const std::string& module) {
        for (const HookCase& c : cases) {
            SCOPED_TRACE(c.name);
            Apply(c.cluster);
            // Comes after SetUp's default and replaces it, so a case with cccRunning false really
            // has the cluster switched off.
            appliance_->WriteFile(kCccInfo, c.cccRunning ? "runccc=\"YES\"\n" : "runccc=\"no\"\n");
            // Both roles have the running marker and the active one has the role marker as well.
            // "passive" therefore means the first file without the second, and an empty string
            // means neither.
            Marker("/tmp/.ha.running", !c.ha.empty());
            Marker("/tmp/ha_role_active", c.ha == "active");
            Remove("/tmp/.ha.not.running");
            const Outcome outcome = Inside(hook);
            EXPECT_EQ(outcome.result, c.result);
            ExpectLines(outcome.run, module, c.hookLines);
            ExpectLines(outcome.run, "ccc.c", c.cccLines);
            EXPECT_EQ(Calls(), c.calls);
        }
    }
};

// The hook turns prepare results into its own codes: 0 and 1 become 0, 2 becomes 56, 3 becomes 58,
// and the rest tried here (4, 5 and -1) become 57. The cases expected to skip the preparation have
// a program answering 3, which would show up as 58 if it were run.
TEST_F(CccHookTest, PreHookPreparesAndMapsTheResult) {
    RunCases(
        {
            {"no cluster", false, "", {.systemPrepare = 3}, 0, {}, {}, {}},
            {"passive HA node",
             true,
             "passive",
             {.systemPrepare = 3},
             0,
             {"Passvie node for KHA, skip guesthost analyze"},
             {},
             {}},
            {"active HA node",
             true,
             "active",
             {.systemPrepare = 3},
             58,
             {},
             {"CCC upgrade prepare result[3]"},
             {"system"}},
            {"prepared",
             true,
             "",
             {.systemPrepare = 0},
             0,
             {},
             {"CCC upgrade prepare success"},
             {"system"}},
            {"already upgrading", true, "", {.upgrading = true, .systemPrepare = 3}, 0, {}, {}, {}},
            {"refused with 2", true, "", {.systemPrepare = 2}, 56, {}, {}, {"system"}},
            {"nothing to prepare with", true, "", {}, 57, {}, {"CCC upgrade prepare failed"}, {}},
            {"prepare program killed",
             true,
             "",
             {.systemPrepare = kKilled},
             57,
             {},
             {},
             {"system"}},
            {"prepare program answers 5", true, "", {.systemPrepare = 5}, 57, {}, {}, {"system"}},
            {"cluster size not found",
             true,
             "",
             {.size = 0, .systemPrepare = 0},
             57,
             {},
             {"Failed to check cluster size"},
             {"tool --cluster-size"}},
        },
        UPDTPreHookCCC, "updater_hook_pre_lib.c");
}

// What counts is that the tool ran to its end: status 3 still gives 0, while a missing or killed
// tool gives -1. A size of 3 serves here to get the tool installed; the hook is not expected to
// ask for the size.
TEST_F(CccHookTest, PostHookRollsBackThePreparation) {
    const std::vector<std::string> rollbackCall = {"tool --ovx-upgrade-prepare-rollback"};
    RunCases(
        {
            {"no cluster", false, "", {.size = 3}, 0, {}, {}, {}},
            {"rolled back",
             true,
             "",
             {.size = 3},
             0,
             {},
             {"CCC upgrade prepare rollback result[0]"},
             rollbackCall},
            {"tool answers 3 after running",
             true,
             "",
             {.size = 3, .rollback = 3},
             0,
             {},
             {"CCC upgrade prepare rollback result[3]"},
             rollbackCall},
            {"no cluster tool",
             true,
             "",
             {},
             -1,
             {"Failed to rollback upgrade prepare, ret: -1"},
             {"Failed to exec /var/packages/GuestHost/target/bin/kavoccctool, file not exist"},
             {}},
            {"tool killed",
             true,
             "",
             {.size = 3, .rollback = kKilled},
             -1,
             {"Failed to rollback upgrade prepare, ret: -1"},
             {"CCC upgrade prepare rollback failed"},
             rollbackCall},
        },
        UPDTPostHookCCC, "updater_hook_post_lib.c");
}

// The cluster's marker files are looked at as root whatever effective ids the
// caller runs with, and the caller's ids come back afterwards.
TEST_F(CccTest, RootSectionLooksAsRootAndRestoresTheIds) {
    // Mode 0600 shuts out the ordinary user, so reading the file succeeds only with root's
    // effective id.
    appliance_->WriteFile(kCccInfo, "runccc=\"yes\"\n", 0600);
    appliance_->WriteFile(kUpgradingMarker, "");
    // Closes the directory as well, because the upgrading marker is found by its name and its own
    // mode would not hide it.
    chmod(appliance_->HostPath("/usr/kavo/etc/ccc").c_str(), 0700);
    const Outcome outcome = Inside([] {
        // The group goes first, since changing it needs the root id that the second call gives up.
        // Passing -1 keeps the real and saved ids, and that is what makes the way back to root
        // possible.
        if (setresgid(-1, 100, -1) != 0 || setresuid(-1, 1000, -1) != 0) {
            return -100;
        }
        const int fd = open(kCccInfo, O_RDONLY);
        // Proves the premise: if the user could open the file, a correct answer below would say
        // nothing about a switch to root.
        const bool deniedToTheUser = fd < 0;
        if (fd >= 0) {
            close(fd);
        }
        const int running = CCCIsRunning();
        const int upgrading = CCCIsIncompatibleUpgrading();
        // Checked after both calls, so ids left behind by either one are noticed.
        const bool idsBack = geteuid() == 1000 && getegid() == 100 && getuid() == 0;
        // Packs two flags into one number: 11 means both were seen, 10 running alone and 1
        // upgrading alone. The negative values tell a failed setup (-100) from a broken premise or
        // ids not restored (-200).
        return deniedToTheUser && idsBack ? running * 10 + upgrading : -200;
    });
    EXPECT_EQ(outcome.result, 11);
    const std::vector<std::pair<int, std::string>> expected = {
        {LOG_AUTH | LOG_INFO, "WARNING: setresgid(-1, 0, -1)"},
        {LOG_AUTH | LOG_INFO, "WARNING: setresuid(-1, 0, -1)"},
    };
    int authLines = 0;
    for (const sim::SyslogLine& line : outcome.run.syslog) {
        // The priority holds facility and level together; the mask isolates the facility so that
        // other log lines are left out of the count.
        if ((line.priority & LOG_FACMASK) != LOG_AUTH) {
            continue;
        }
        ++authLines;
        EXPECT_EQ(line.priority, LOG_AUTH | LOG_INFO) << line.text;
        // A search from the end limited to position 0 is a starts-with test.
        EXPECT_EQ(line.text.rfind("ccc.c:", 0), 0u) << line.text;
    }
    // Per call: group and user to root on entry, the user to root again on the
    // way out before the group is given back.
    EXPECT_EQ(authLines, 6);
    for (const auto& [priority, text] : expected) {
        EXPECT_TRUE(HasLine(outcome.run, "ccc.c", text)) << text;
    }
}

// Setting real, effective and saved ids together leaves no root id to return to. The lookup then
// runs as the user, cannot read the 0600 file and is expected to report 0, with the ids unchanged.
TEST_F(CccTest, RootSectionThatCannotBecomeRootLooksAsTheCaller) {
    appliance_->WriteFile(kCccInfo, "runccc=\"yes\"\n", 0600);
    const Outcome outcome = Inside([] {
        if (setresgid(100, 100, 100) != 0 || setresuid(1000, 1000, 1000) != 0) {
            return -100;
        }
        const int running = CCCIsRunning();
        return geteuid() == 1000 && getegid() == 100 ? running : -200;
    });
    EXPECT_EQ(outcome.result, 0);
    bool denied = false;
    bool abandoned = false;
    for (const sim::SyslogLine& line : outcome.run.syslog) {
        const size_t space = line.text.find(' ');
        // Cuts off the first word, the source position, so that messages can be compared exactly
        // whatever position they were logged from. A line without a space gives an empty text and
        // matches nothing.
        const std::string text = space == std::string::npos ? "" : line.text.substr(space + 1);
        if (text == "ERROR: setresgid(-1, 0, -1) [Operation not permitted]") {
            denied = line.priority == (LOG_AUTH | LOG_ERR);
        }
        if (text == "ERROR: ENTERCriticalSection") {
            abandoned = line.priority == (LOG_AUTH | LOG_ERR);
        }
        // Once the group change is refused the user change must not be attempted, so the name may
        // not occur in any line.
        EXPECT_EQ(text.find("setresuid"), std::string::npos) << line.text;
    }
    EXPECT_TRUE(denied);
    EXPECT_TRUE(abandoned);
}

// Step 4 of the update run on a host of a running cluster.
class CccUpdateRunTest : public CccTest {
  protected:
    // A progress record of a stage other than 'A' shows that the run moved on, and the failure
    // line must be missing too. A run that stops without such a record counts as not passed, even
    // if nothing was logged.
    static bool PassedClusterStep(const sim::RunResult& result) {
        for (const sim::ProgressRecord& record : result.progress) {
            if (record.stage != 'A') {
                return !result.HasSyslog("fail to analyze ccc");
            }
        }
        return false;
    }
};

// The whole updater maps prepare results to exit statuses as the pre hook does: 2 to 56, 3 to 58,
// other failures to 57. Results 0 and 1 let it go on. With HA running, no cluster program is
// expected to run at all.
TEST_F(CccUpdateRunTest, PrepareResultDecidesWhetherTheUpdateGoesOn) {
    struct Case {
        const char* name;
        Cluster cluster;
        // Done through an override of 7000:0, which build 7321 meets, so the VERSION file stays
        // the same in each case.
        bool compatible;  // a compatibility record the running system meets
        bool haRunning;
        int exitStatus;  // 0: the run goes on past the cluster step
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"prepared (0)", {.systemPrepare = 0}, false, false, 0, {"system"}},
        {"already upgrading (1)", {.upgrading = true, .systemPrepare = 2}, false, false, 0, {}},
        {"compatible", {.systemPrepare = 2}, true, false, 0, {"guest -S"}},
        {"HA node leaves it to the hooks", {.systemPrepare = 2}, false, true, 0, {}},
        {"prepare result 2", {.systemPrepare = 2}, false, false, 56, {"system"}},
        {"prepare result 3", {.packagePrepare = 3}, false, false, 58, {"package"}},
        {"no prepare program (4)", {}, false, false, 57, {}},
        {"cluster size not found (-1)",
         {.size = 0, .systemPrepare = 0},
         false,
         false,
         57,
         {"tool --cluster-size"}},
        {"prepare program killed (4)", {.systemPrepare = kKilled}, false, false, 57, {"system"}},
        {"prepare result 255", {.systemPrepare = 255}, false, false, 57, {"system"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Apply(c.cluster);
        if (c.compatible) {
            appliance_->WriteFile(kOverride,
                                  "vernum_compatible=\"7000\"\ncritnum_compatible=\"0\"\n");
        } else {
            // Without this, the override from the "compatible" case would make the later cases
            // compatible too and no prepare program would run.
            Remove(kOverride);
        }
        Marker("/tmp/.ha.running", c.haRunning);
        Remove("/tmp/.ha.not.running");
        const sim::RunResult result = RunUpdater({});
        EXPECT_EQ(Calls(), c.calls);
        if (c.exitStatus == 0) {
            EXPECT_TRUE(PassedClusterStep(result));
            // For a run that goes on, its final status is left unchecked; getting past the step
            // and the exact calls are what matter here.
            continue;
        }
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        // The failed run reports exactly one record, with the status negated: 56 is reported as
        // stage 'A' with -56.
        EXPECT_EQ(result.progress, (std::vector<sim::ProgressRecord>{{'A', -c.exitStatus}}));
        EXPECT_TRUE(HasLine(result, "updater.c",
                            "fail to analyze ccc, error = " + std::to_string(c.exitStatus)));
        EXPECT_NE(result.updateLog.find("Failed to accomplish the update! (errno = " +
                                        std::to_string(c.exitStatus) + ")"),
                  std::string::npos);
    }
}

}  // namespace
