// The pre-update and post-update hooks as the upgrade service runs them:
// "updater -k pre" and "updater -k post" on the appliance, with the HA tools,
// rsync, crm_node and the web API tool as stand-ins.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_fixture.h"

namespace {

using Calls = std::vector<std::vector<std::string>>;

// Built-in HA and the HA package each have a tool of this name. The update hooks pick one by
// whether kFailoverInfo exists, and the tests expect the other to stay uncalled.
constexpr const char* kBuiltInTool = "/usr/kavo/kavoha/sbin/kavoha";
constexpr const char* kPackageTool = "/var/packages/Failover/target/sbin/kavoha";
constexpr const char* kFailoverInfo = "/var/packages/Failover/INFO";
constexpr const char* kHandlerScript = "/tmp/ha/handle_ais.sh";
constexpr const char* kSed = "/bin/sed";
constexpr const char* kRsync = "/usr/bin/rsync";
constexpr const char* kAisSender = "/bin/crm_node";
constexpr const char* kInfoHdRemote = "/tmp/ha/info_hd.remote";
constexpr const char* kInfoHdLocal = "/var/lib/ha/info_hd.remote";
constexpr const char* kCccInfo = "/usr/kavo/etc/ccc/cccinfo.conf";
constexpr const char* kCccUpgrading = "/usr/kavo/etc/ccc/incompatible.upgrading";
constexpr const char* kCccSystemPrepare = "/usr/kavo/bin/kavocccupgradeprepare";
constexpr const char* kCccTool = "/var/packages/GuestHost/target/bin/kavoccctool";
// RunHooks empties this directory before each run, and kRsyncArgs lies in it too, so recorded
// calls belong to the latest run.
constexpr const char* kCallLog = "/var/lib/kavosim/calls";
// Tells SetBuild to remove VERSION altogether, while "" keeps the file and leaves out its build
// number.
constexpr const char* kNoVersion = "no VERSION";

const std::string kHookModule = "updater_hook.c";
const std::string kPreLib = "updater_hook_pre_lib.c";

// The two sed expressions as the peer's message handler must receive them.
const std::string kBuiltInSed =
    R"X(/"STRUCT  ")/ i "UPDT_PRE")\nlog "[UPDT_PRE]"\n{\nwhile [ 1 ]; do\nif ([ -f /upd@te.pat ] || [ -f /upd@te_passv.pat ]) && [ "" != "$(/bin/crm status|grep standby|grep "\\<$($HA_PREFIX/sbin/kavoha --local-name)\\>")" ]; then\nbreak\nfi\nsleep 1\ndone\ncount=0\nwhile [ 1 ]; do\nif [ -f /tmp/ha/ha_remote_busy ]; then\n/bin/rm /tmp/ha/ha_remote_busy\nfi\nif [ $count -ge 10 ]; then\nif [ "" != "$(/bin/crm status|grep Online|grep "\\<$($HA_PREFIX/sbin/kavoha --local-name)\\>")" ]; then\nbreak\nfi\ncount=0\nelse\ncount=$(( count + 1 ))\nsleep 1\nfi\ndone\n}&\n;;)X";
// This branch goes before the P_CHKREQ line, the other one before the STRUCT line. Each \n here is
// a backslash and a letter, and sed makes the line break. The raw string needs the delimiter X
// because its text contains a closing parenthesis followed by a quote, which would end a plain raw
// string early.
const std::string kPackageSed =
    R"X(/"P_CHKREQ")/ i "P_CHKREQ")\nlog "[check patch_new]"\n{\nerr_msg="kavoupgrade --check-pat fail"\npid=$(cut -b 9-16 "$1" | tr -d " ")\npatch_path=$(cut -b 17-512 "$1")\nresp_file=/tmp/ha/.ha.patch.check.$$\necho "P_CHKRES" > $resp_file\necho "$pid" >> $resp_file\nret=0\npatch_size=$(/bin/stat --printf="%s" "$patch_path")\nif [ "6.2.2" = "$(/usr/kavo/bin/kavogetkeyvalue /etc.defaults/VERSION productversion)" ]; then\n/bin/echo $patch_size > /tmp/server.pat.size\nelse\n/bin/echo $((patch_size/2)) > /tmp/server.pat.size\nfi \nresponse=$(kavowebapi --exec api=KAVO.Core.Upgrade method=status 2>/dev/null | jq -c '.' -)\nrm -f /tmp/server.pat.size\nallow_upgrade=$(echo $response | jq -c '.data.allow_upgrade')\nif [ "true" != "$allow_upgrade" ]; then\nkavoha_log error "$response"\nif echo "$response" | grep "no enough volume space"; then\n/bin/df -h | kavoha_log notice\nret=2\nelse\nret=1\nfi\nelse\nresponse=$(/usr/kavo/sbin/kavoupgrade --check-pat "$patch_path")\nif [ "0" != "$?" ]; then\nkavoha_log notice "check patch failed"\nkavoha_log notice "$response"\nret=3\nfi\nfi\nif [ "$ret" != "0" ]; then\nkavoha_log notice "check-pat failed: $err_msg"\n/bin/df -h | kavoha_log notice\nrm -f "$patch_path"\nfi\necho -n "$ret" >> $resp_file\ncrm_node --node="$REMOTE_HOST" --mesg="-fIlE-:$resp_file"\nrm -f "$resp_file"\nrm -f "$1"\n}&\n;;)X";

std::string Version(const std::string& build) {
    std::string text = "majorversion=\"6\"\nminorversion=\"2\"\nproductversion=\"6.2\"\n";
    return build.empty() ? text : text + "buildnumber=\"" + build + "\"\n";
}

// The text as one single-quoted shell word.
std::string Quoted(const std::string& text) {
    return "'" + std::regex_replace(text, std::regex("'"), "'\\''") + "'";
}

// What a stand-in HA tool prints for each of its options.
struct HaTool {
    // The line ends are part of the answers. The hooks must cut them off before using a name or an
    // address, and some cases leave them out to check that no real character is lost.
    std::string status = "healthy\n";
    std::string remoteName = "nodeB\n";
    std::string drbdIp = "169.254.1.2\n";
};

// A stand-in body that does action when called with the first argument option.
std::string OnOption(const std::string& option, const std::string& action) {
    return "if [ \"$1\" = " + option + " ]; then " + action + "; fi\n";
}

// rsync's destination may end in a line break, which the stand-ins' call log
// cannot hold: this rsync keeps its arguments whole, one call after another.
constexpr const char* kRsyncArgs = "/var/lib/kavosim/calls/rsync.args";

std::string RsyncBody(int status) {
    const std::string log = kRsyncArgs;
    // Octal 036 ends each argument and 035 each call. Neither occurs in the arguments, so an
    // address that still carried its line end would come back from RsyncCalls with it and fail the
    // comparison.
    return "for a in \"$@\"; do printf '%s\\036' \"$a\"; done >> " + log + "\nprintf '\\035' >> " +
           log + "\nexit " + std::to_string(status) + "\n";
}

std::string HaToolBody(const HaTool& tool) {
    // printf '%s' adds no line end of its own, so the hook receives just the bytes of the case. An
    // option not listed prints nothing and succeeds.
    return "case \"$1\" in\n"
           "  --status) printf '%s' " +
           Quoted(tool.status) +
           " ;;\n"
           "  --remote-name) printf '%s' " +
           Quoted(tool.remoteName) +
           " ;;\n"
           "  --remote-drbdip) printf '%s' " +
           Quoted(tool.drbdIp) +
           " ;;\n"
           "esac\n";
}

class HookTest : public ApplianceTest {
  protected:
    void SetUp() override {
        ApplianceTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function only, so it has to
        // be checked here before appliance_ is used.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The HA function's own directory: root's, written by root alone.
        std::filesystem::create_directories(appliance_->HostPath("/tmp/ha"));
        // create_directories leaves the mode to the umask. The hooks refuse /tmp/ha when others
        // may write to it, so the mode is set outright.
        ASSERT_EQ(chmod(appliance_->HostPath("/tmp/ha").c_str(), 0755), 0);
        std::filesystem::create_directories(appliance_->HostPath("/var/lib/ha"));
        appliance_->InstallStandIn(kSed);
        appliance_->InstallStandIn(kRsync);
        appliance_->InstallStandIn(kAisSender);
    }

    void Remove(const std::string& path) { std::filesystem::remove(appliance_->HostPath(path)); }

    void Marker(const std::string& path, bool present) {
        if (present) {
            appliance_->WriteFile(path, "");
        } else {
            Remove(path);
        }
    }

    void SetBuild(const std::string& build) {
        if (build == kNoVersion) {
            Remove("/etc.defaults/VERSION");
        } else {
            appliance_->WriteFile("/etc.defaults/VERSION", Version(build));
        }
    }

    // role: "" (no HA), "passive" or "active".
    void SetRole(const std::string& role, bool failover = false) {
        // One of the two markers is always present, so the role never depends on the HA settings.
        // A passive node is one with HA running but without the active file. failover sets whether
        // the HA package counts as installed.
        Marker("/tmp/.ha.running", !role.empty());
        Marker("/tmp/.ha.not.running", role.empty());
        Marker("/tmp/ha_role_active", role == "active");
        Marker(kFailoverInfo, failover);
    }

    void InstallHaTool(const char* path, const HaTool& tool) {
        appliance_->InstallStandInScript(path, HaToolBody(tool));
    }

    Calls RsyncCalls() const {
        Calls calls;
        std::istringstream log(appliance_->ReadFile(kRsyncArgs));
        // Reverses RsyncBody. The separators end their items instead of standing between them, so
        // no empty call or argument appears at the end. A run without rsync calls gives an empty
        // list.
        for (std::string call; std::getline(log, call, '\035');) {
            std::istringstream args(call);
            calls.emplace_back();
            for (std::string arg; std::getline(args, arg, '\036');) {
                calls.back().push_back(arg);
            }
        }
        return calls;
    }

    sim::RunResult RunHooks(const std::string& which) {
        // Done before the run and not after it, so a test can still read the calls once RunHooks
        // has returned.
        for (const auto& entry :
             std::filesystem::directory_iterator(appliance_->HostPath(kCallLog))) {
            std::filesystem::remove(entry.path());
        }
        return RunUpdater({"-k", which});
    }

    // The texts a module logged, in order, without the "<module>:<line> " prefix.
    static std::vector<std::string> Lines(const sim::RunResult& result, const std::string& module) {
        std::vector<std::string> lines;
        for (const sim::SyslogLine& line : result.syslog) {
            const size_t space = line.text.find(' ');
            // The colon belongs to the match, so a module whose name merely begins the same way is
            // not picked. "updater_hook.c:120 failed" gives "failed".
            if (line.text.rfind(module + ":", 0) == 0 && space != std::string::npos) {
                lines.push_back(line.text.substr(space + 1));
            }
        }
        return lines;
    }
};

TEST(HookSedExpressions, AreTheStatedLengths) {
    // The expressions must reach sed character for character. The fixed lengths catch a character
    // lost or added in the long literals, which other tests would not notice because they compare
    // against the same constants.
    EXPECT_EQ(kBuiltInSed.size(), 561u);
    EXPECT_EQ(kPackageSed.size(), 1342u);
    EXPECT_NE(kBuiltInSed.find("[ -f /upd@te.pat ] || [ -f /upd@te_passv.pat ]"),
              std::string::npos);
}

// Every pre row leaves a trace: the cluster row its log line, the built-in HA
// row its status question, the disk information row its copy, the vault row
// and the KPTI row their log lines.
TEST_F(HookTest, DuePreRowsFollowTheRunningBuild) {
    appliance_->WriteFile(kCccInfo, "runccc=\"yes\"\n");
    appliance_->WriteFile(kCccUpgrading, "");
    SetRole("active");
    // An unhealthy status stops the HA row after its first question. It leaves a log line and one
    // recorded call, but edits and sends nothing.
    InstallHaTool(kBuiltInTool, {.status = "standby\n"});
    const std::string vaultDue = "execute hook action for version: 23722";
    // The vault row fails on this appliance, yet the KPTI row still follows it and the run ends
    // with 0, so this failure does not stop the walk.
    const std::string vaultFailed = "failed to execute action: 23722";
    const std::string kptiDue = "execute hook action for version: 25000";
    const std::string noBuild = "Failed to get buildnum from /etc.defaults/VERSION";
    // A row is due while the running build is not above the row's version: 23722 still gets the
    // vault row and 23723 does not; 25000 still gets the KPTI row and 25001 does not. A missing,
    // empty or non-numeric build makes both rows due, and a missing VERSION is logged as well.
    const struct {
        std::string build;
        std::vector<std::string> dispatcherLines;
    } cases[] = {
        {"23722", {vaultDue, vaultFailed, kptiDue}},
        {"7321", {vaultDue, vaultFailed, kptiDue}},
        {"23723", {kptiDue}},
        {"25000", {kptiDue}},
        {"25001", {}},
        {"40000", {}},
        {kNoVersion, {noBuild, vaultDue, vaultFailed, kptiDue}},
        {"", {vaultDue, vaultFailed, kptiDue}},  // VERSION without a build number
        {"latest", {vaultDue, vaultFailed, kptiDue}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("build " + c.build);
        SetBuild(c.build);
        appliance_->WriteFile(kInfoHdRemote, "disks of the peer\n");
        // The copy from the previous case would otherwise pass for a new one.
        Remove(kInfoHdLocal);
        const sim::RunResult result = RunHooks("pre");
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_TRUE(result.progress.empty());
        EXPECT_EQ(Lines(result, kHookModule), c.dispatcherLines);
        EXPECT_TRUE(HasLine(result, "ccc.c", "CCC host upgrade preparing..."));
        EXPECT_EQ(appliance_->StandInCalls(kBuiltInTool), (Calls{{"--status"}}));
        EXPECT_TRUE(HasLine(result, kPreLib, "HA is not healthy(standby), skip run pre hook"));
        EXPECT_EQ(appliance_->ReadFile(kInfoHdLocal), "disks of the peer\n");
        // KPTI is due in each case that expects any dispatcher line, so an empty list means it
        // must not have started. When started it ends at once, because this model does not support
        // the setting.
        const bool kptiRan = HasLine(result, kPreLib, "Start synchronizing KPTI setting");
        EXPECT_EQ(kptiRan, HasLine(result, kPreLib, "Do not support KPTI"));
        EXPECT_EQ(kptiRan, !c.dispatcherLines.empty());
        // The rows act in the table's order: cluster, HA, vault, KPTI.
        std::vector<size_t> order = {
            LineIndex(result, "ccc.c", "CCC host upgrade preparing..."),
            LineIndex(result, kPreLib, "HA is not healthy(standby), skip run pre hook")};
        // Only the lines that announce a row tell its position; the failure line in between is
        // left out of the order.
        for (const std::string& line : c.dispatcherLines) {
            if (line == vaultDue || line == kptiDue) {
                order.push_back(LineIndex(result, kHookModule, line));
            }
        }
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        // npos marks a line that was not found. As the largest size_t it could stand last and
        // still count as sorted, so it is ruled out separately.
        EXPECT_EQ(std::count(order.begin(), order.end(), std::string::npos), 0);
    }
}

TEST_F(HookTest, FirstFailingHardHookEndsThePreWalkWithItsStatus) {
    // The cluster refuses its preparation (56): nothing after it runs, not
    // even the vault row that is due on this build.
    appliance_->WriteFile(kCccInfo, "runccc=\"yes\"\n");
    // The preparation tool exits with 2, and the hook turns that into 56, the status with which
    // the updater ends.
    appliance_->InstallStandIn(kCccSystemPrepare, {2, ""});
    SetRole("");
    const sim::RunResult refused = RunHooks("pre");
    EXPECT_EQ(refused.exitStatus, 56);
    EXPECT_TRUE(refused.progress.empty());
    EXPECT_EQ(Lines(refused, kHookModule),
              (std::vector<std::string>{"failed to execute action: 0",
                                        "upgrade flow is interruptted by hard type pre-hook, "
                                        "err=56"}));
    EXPECT_TRUE(Lines(refused, kPreLib).empty());

    // The HA row fails (-1): the disk information row after it never runs.
    appliance_->WriteFile(kCccInfo, "runccc=\"no\"\n");
    SetRole("active");
    appliance_->WriteFile(kInfoHdRemote, "disks of the peer\n");
    // An empty status is a failure, unlike "standby", which is an answer that merely skips the
    // hook. The hook's -1 arrives as 255, the low eight bits of the number.
    InstallHaTool(kBuiltInTool, {.status = ""});
    const sim::RunResult failed = RunHooks("pre");
    EXPECT_EQ(failed.exitStatus, 255);
    EXPECT_EQ(Lines(failed, kHookModule),
              (std::vector<std::string>{"failed to execute action: 0",
                                        "upgrade flow is interruptted by hard type pre-hook, "
                                        "err=255"}));
    EXPECT_EQ(Lines(failed, kPreLib), (std::vector<std::string>{"Failed to get HA status"}));
    // The copy belongs to the row after HA, so its absence shows that the walk stopped.
    EXPECT_FALSE(appliance_->Exists(kInfoHdLocal));
}

// Each hook runs in a process of its own: when one dies, the walk goes on and
// the hook counts as done.
TEST_F(HookTest, HookKilledBySignalCountsAsDone) {
    // Above both versioned rows, so the dispatcher has no due rows to log and an empty list means
    // that no failure was logged either.
    SetBuild("25001");
    SetRole("active");
    for (const char* signal : {"KILL", "ABRT"}) {
        SCOPED_TRACE(signal);
        // The status question kills the process that asks it: the HA hook's own.
        appliance_->InstallStandInScript(
            kBuiltInTool, OnOption("--status", "kill -" + std::string(signal) + " $PPID"));
        appliance_->WriteFile(kInfoHdRemote, "disks of the peer\n");
        Remove(kInfoHdLocal);
        const sim::RunResult result = RunHooks("pre");
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_TRUE(Lines(result, kHookModule).empty());
        EXPECT_EQ(appliance_->StandInCalls(kBuiltInTool), (Calls{{"--status"}}));
        // The hook died while waiting for its status and never reached the edit. The copy below
        // still happens, because it belongs to the next row.
        EXPECT_TRUE(appliance_->StandInCalls(kSed).empty());
        EXPECT_EQ(appliance_->ReadFile(kInfoHdLocal), "disks of the peer\n");
    }
}

// A failing post hook differs from a hard pre hook: the third row logs err=255, yet the exit
// status stays 0. The rollback is tried only when runccc is yes, and it fails there because the
// cluster tool is missing.
TEST_F(HookTest, PostHookFailureIsLoggedAndThePostRunSucceeds) {
    const struct {
        const char* name;
        bool cccRunning;
        bool clusterTool;
        std::vector<std::string> dispatcherLines;
        std::vector<std::string> postLines;
        Calls toolCalls;
    } cases[] = {
        {"no cluster", false, false, {}, {}, {}},
        {"rolled back", true, true, {}, {}, {{"--ovx-upgrade-prepare-rollback"}}},
        {"rollback cannot run",
         true,
         false,
         {"failed to execute action: 0", "post-hook of version 0 failed, err=255"},
         {"Failed to rollback upgrade prepare, ret: -1"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        appliance_->WriteFile(kCccInfo, c.cccRunning ? "runccc=\"yes\"\n" : "runccc=\"no\"\n");
        if (c.clusterTool) {
            appliance_->InstallStandIn(kCccTool);
        } else {
            Remove(kCccTool);
        }
        const sim::RunResult result = RunHooks("post");
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_TRUE(result.progress.empty());
        EXPECT_EQ(Lines(result, kHookModule), c.dispatcherLines);
        EXPECT_EQ(Lines(result, "updater_hook_post_lib.c"), c.postLines);
        EXPECT_EQ(appliance_->StandInCalls(kCccTool), c.toolCalls);
    }
}

// The defaults describe answers with which nothing goes wrong, and no expected calls. A row names
// just what differs, which means that the calls it expects have to be listed.
struct HaCase {
    const char* name;
    std::string role;
    bool failover = false;
    HaTool tool = {};
    int rsyncStatus = 0;
    std::string senderAction = "exit 0";
    int exitStatus = 0;
    std::vector<std::string> lines = {};  // of the HA hooks' module
    Calls toolCalls = {};
    Calls sedCalls = {};
    Calls rsyncCalls = {};
    Calls senderCalls = {};
    // The copy is the row after the HA hook. It is missing when that hook fails and stops the
    // walk, and when there is no HA at all.
    bool diskInfoCopied = true;
};

// The hook asks in this order and stops at the first missing answer. Editing and sending start
// only after the third, so a failed question leaves the handler script as it was.
const Calls kAllQuestions = {{"--status"}, {"--remote-name"}, {"--remote-drbdip"}};
const Calls kBuiltInSedCall = {{"-i", kBuiltInSed, kHandlerScript}};
// The tool prints the address with a line end, and the expected destination has none. The same
// call is expected when the address comes without one.
const Calls kBuiltInRsyncCall = {{"--port=874", "-ltsRcp",
                                  "--password-file=/usr/kavo/kavoha/etc/confsync/rsync.pw",
                                  kHandlerScript, "root@169.254.1.2::kavoha_root"}};
// Sent for built-in HA only: with the HA package the script is edited and copied, but no message
// follows.
const Calls kNotifyCall = {{"--node=nodeB", "--mesg=UPDT_PRE"}};
const std::vector<std::string> kWalkStopped = {
    "failed to execute action: 0", "upgrade flow is interruptted by hard type pre-hook, err=255"};

// The active node's work runs in steps: ask the three questions, edit the local handler script
// with sed, copy it to the peer with rsync, then notify the peer through crm_node. Rows break one
// step at a time and list the calls made up to that point, so a step that runs after a failure
// shows up as an unexpected call.
TEST_F(HookTest, HaPeerHooksEditTheHandlerSendItAndNotifyThePeer) {
    const HaCase cases[] = {
        {.name = "not an HA node", .role = "", .diskInfoCopied = false},
        {.name = "passive node copies the disk information only", .role = "passive"},
        {.name = "active node, built-in HA",
         .role = "active",
         .toolCalls = kAllQuestions,
         .sedCalls = kBuiltInSedCall,
         .rsyncCalls = kBuiltInRsyncCall,
         .senderCalls = kNotifyCall},
        {.name = "active node, HA package",
         .role = "active",
         .failover = true,
         .toolCalls = kAllQuestions,
         .sedCalls = {{"-i", kPackageSed, kHandlerScript}},
         .rsyncCalls = {{"--port=874", "-ltsRcp",
                         "--password-file=/var/packages/Failover/etc/confsync/rsync.pw",
                         kHandlerScript, "root@169.254.1.2::kavoha_root"}}},
        {.name = "address printed without a line end",
         .role = "active",
         .tool = {.drbdIp = "169.254.1.2"},
         .toolCalls = kAllQuestions,
         .sedCalls = kBuiltInSedCall,
         .rsyncCalls = {{"--port=874", "-ltsRcp",
                         "--password-file=/usr/kavo/kavoha/etc/confsync/rsync.pw", kHandlerScript,
                         "root@169.254.1.2::kavoha_root"}},
         .senderCalls = kNotifyCall},
        {.name = "status with a trailing comma",
         .role = "active",
         .tool = {.status = "healthy,\n"},
         .lines = {"HA is not healthy(healthy,), skip run pre hook"},
         .toolCalls = {{"--status"}}},
        {.name = "status with a capital letter, HA package",
         .role = "active",
         .failover = true,
         .tool = {.status = "Healthy\n"},
         .lines = {"HA is not healthy(Healthy), skip run pre hook"},
         .toolCalls = {{"--status"}}},
        {.name = "no status",
         .role = "active",
         .tool = {.status = ""},
         .exitStatus = 255,
         .lines = {"Failed to get HA status"},
         .toolCalls = {{"--status"}},
         .diskInfoCopied = false},
        {.name = "no peer name",
         .role = "active",
         .tool = {.remoteName = "\n"},
         .exitStatus = 255,
         .lines = {"Failed to get remote host name"},
         .toolCalls = {{"--status"}, {"--remote-name"}},
         .diskInfoCopied = false},
        {.name = "no DRBD address",
         .role = "active",
         .failover = true,
         .tool = {.drbdIp = ""},
         .exitStatus = 255,
         .lines = {"Failed to get remote drbd ip"},
         .toolCalls = kAllQuestions,
         .diskInfoCopied = false},
        {.name = "a DRBD address that is only a line end",
         .role = "active",
         .tool = {.drbdIp = "\n"},
         .exitStatus = 255,
         .lines = {"Failed to get remote drbd ip"},
         .toolCalls = kAllQuestions,
         .diskInfoCopied = false},
        {.name = "rsync fails",
         .role = "active",
         .rsyncStatus = 10,
         .exitStatus = 255,
         .lines = {"Failed to sync the updated handle ais file to remote"},
         .toolCalls = kAllQuestions,
         .sedCalls = kBuiltInSedCall,
         .rsyncCalls = kBuiltInRsyncCall,
         .diskInfoCopied = false},
        {.name = "crm_node answers 1",
         .role = "active",
         .senderAction = "exit 1",
         .toolCalls = kAllQuestions,
         .sedCalls = kBuiltInSedCall,
         .rsyncCalls = kBuiltInRsyncCall,
         .senderCalls = kNotifyCall},
        {.name = "crm_node killed",
         .role = "active",
         .senderAction = "kill -KILL $$",
         .exitStatus = 255,
         .lines = {"Failed to send ais to remote"},
         .toolCalls = kAllQuestions,
         .sedCalls = kBuiltInSedCall,
         .rsyncCalls = kBuiltInRsyncCall,
         .senderCalls = kNotifyCall,
         .diskInfoCopied = false},
    };
    SetBuild("25001");
    for (const HaCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetRole(c.role, c.failover);
        const char* tool = c.failover ? kPackageTool : kBuiltInTool;
        const char* otherTool = c.failover ? kBuiltInTool : kPackageTool;
        InstallHaTool(tool, c.tool);
        // The tool that must not be used gets good answers too. Asking it would not fail by
        // itself, but its recorded call would.
        InstallHaTool(otherTool, {});
        appliance_->InstallStandInScript(kRsync, RsyncBody(c.rsyncStatus));
        // A crm_node that exits with 1 still counts as having sent the message. One that is killed
        // makes the hook fail with 255.
        appliance_->InstallStandInScript(kAisSender, c.senderAction + "\n");
        appliance_->WriteFile(kInfoHdRemote, "disks of the peer\n");
        Remove(kInfoHdLocal);
        const sim::RunResult result = RunHooks("pre");
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_EQ(Lines(result, kHookModule),
                  c.exitStatus == 0 ? std::vector<std::string>{} : kWalkStopped);
        EXPECT_EQ(Lines(result, kPreLib), c.lines);
        EXPECT_EQ(appliance_->StandInCalls(tool), c.toolCalls);
        EXPECT_TRUE(appliance_->StandInCalls(otherTool).empty());
        EXPECT_EQ(appliance_->StandInCalls(kSed), c.sedCalls);
        EXPECT_EQ(RsyncCalls(), c.rsyncCalls);
        EXPECT_EQ(appliance_->StandInCalls(kAisSender), c.senderCalls);
        // A missing file reads as empty text, which is the expected value when nothing was copied.
        EXPECT_EQ(appliance_->ReadFile(kInfoHdLocal),
                  c.diskInfoCopied ? "disks of the peer\n" : "");
    }
}

// "/tmp/ha" is a fixed name in a directory anyone may write: a script found
// there goes to the peer and runs as root, so the hooks use it only when it is
// root's own directory that nobody else can write. Anything else is a failed
// copy: the active node's hook fails, the passive node's copy is left out.
TEST_F(HookTest, HaPeerHooksUseTmpHaOnlyWhenItIsRootsOwn) {
    const std::string refused =
        "Not using /tmp/ha: not a directory of root's own that only root may write";
    const std::string script = "case \"$1\" in\n\"STRUCT  \")\n;;\nesac\n";
    const struct {
        const char* name;
        // Runs in the test process and gets the host's path of /tmp/ha, already filled with the
        // script and the disk information.
        std::function<void(const std::string& hostPath)> plant;
    } plantings[] = {
        {"another user's directory",
         [](const std::string& dir) { ASSERT_EQ(lchown(dir.c_str(), 1000, 1000), 0); }},
        {"a link to root's directory",
         [](const std::string& dir) {
             // The link's target is relative, so it leads to the same directory on the host and
             // inside the appliance, where the host's path would not exist. The target stays
             // root's; lchown gives away the link itself, so a check that followed the link would
             // be fooled.
             const std::string target = dir + ".real";
             std::filesystem::rename(dir, target);
             std::filesystem::create_directory_symlink("ha.real", dir);
             ASSERT_EQ(lchown(dir.c_str(), 1000, 1000), 0);
         }},
        {"root's directory that others may write",
         [](const std::string& dir) { ASSERT_EQ(chmod(dir.c_str(), 0777), 0); }},
    };
    SetBuild("25001");
    InstallHaTool(kBuiltInTool, {});
    InstallHaTool(kPackageTool, {});
    const std::string dir = appliance_->HostPath("/tmp/ha");
    for (const auto& planting : plantings) {
        for (const bool failover : {false, true}) {
            SCOPED_TRACE(std::string(planting.name) + (failover ? ", HA package" : ", built-in"));
            // The previous planting may have left a link, another owner or an open mode.
            // remove_all deletes a link without following it, so the renamed directory needs its
            // own call.
            std::filesystem::remove_all(dir);
            std::filesystem::remove_all(dir + ".real");
            std::filesystem::create_directory(dir);
            appliance_->WriteFile(kHandlerScript, script, 0755);
            appliance_->WriteFile(kInfoHdRemote, "disks of the peer\n");
            planting.plant(dir);
            Remove(kInfoHdLocal);

            SetRole("active", failover);
            const sim::RunResult active = RunHooks("pre");
            EXPECT_EQ(active.exitStatus, 255);
            EXPECT_EQ(Lines(active, kPreLib),
                      (std::vector<std::string>{
                          refused, "Failed to sync the updated handle ais file to remote"}));
            // The questions are asked before the directory is looked at, so all three are recorded
            // although nothing is edited, copied or sent.
            EXPECT_EQ(appliance_->StandInCalls(failover ? kPackageTool : kBuiltInTool),
                      kAllQuestions);
            EXPECT_TRUE(appliance_->StandInCalls(kSed).empty());
            EXPECT_TRUE(appliance_->StandInCalls(kRsync).empty());
            EXPECT_TRUE(appliance_->StandInCalls(kAisSender).empty());
            // The script must be unchanged, whichever way the directory was altered.
            EXPECT_EQ(appliance_->ReadFile(kHandlerScript), script);

            SetRole("passive", failover);
            const sim::RunResult passive = RunHooks("pre");
            // The same refusal costs the passive node its copy only: it is logged twice, once with
            // the reason and once as a failed copy, and the update goes on.
            EXPECT_EQ(passive.exitStatus, 0);
            EXPECT_EQ(Lines(passive, kPreLib),
                      (std::vector<std::string>{refused, "Failed to copy /tmp/ha/info_hd.remote"}));
            EXPECT_FALSE(appliance_->Exists(kInfoHdLocal));
        }
    }
}

TEST_F(HookTest, DiskInformationCopyFailureIsLoggedOnly) {
    SetBuild("25001");
    SetRole("passive");
    Remove(kInfoHdRemote);
    const sim::RunResult result = RunHooks("pre");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(Lines(result, kPreLib),
              (std::vector<std::string>{"Failed to copy /tmp/ha/info_hd.remote"}));
    // The row counts as done for the dispatcher: the failed copy appears in the hook's own log and
    // nowhere else.
    EXPECT_TRUE(Lines(result, kHookModule).empty());
}

// The system's own sed edits the script: each hook's branch lands before its
// line, and the script stays valid shell.
TEST_F(HookTest, RealSedInsertsEachBranchBeforeItsLine) {
    appliance_->InstallHostFile("/usr/bin/sed", kSed, 0755);
    const std::string head = "#!/bin/sh\nlog() { :; }\ncase \"$TYPE\" in\n";
    const std::string chkreq = "\"P_CHKREQ\")\n  check_patch\n;;\n";
    const std::string structLine = "\"STRUCT  \")\n  handle_struct\n;;\n";
    const std::string tail = "esac\n";
    appliance_->WriteFile(kHandlerScript, head + chkreq + structLine + tail, 0755);
    SetBuild("25001");
    InstallHaTool(kBuiltInTool, {});
    InstallHaTool(kPackageTool, {});

    SetRole("active", false);
    ASSERT_EQ(RunHooks("pre").exitStatus, 0);
    SetRole("active", true);
    ASSERT_EQ(RunHooks("pre").exitStatus, 0);

    // sed turns "\n" into a line break and "\\" into one backslash.
    const auto inserted = [](std::string expression) {
        // Works out by hand what sed should insert. The text starts three characters after the
        // first " i ", which is sed's insert command. The expressions hold doubled backslashes
        // only before < and >, so replacing \n first cannot split one of them. sed ends the
        // inserted text with a line break, added here last.
        expression = expression.substr(expression.find(" i ") + 3);
        expression = std::regex_replace(expression, std::regex(R"(\\n)"), "\n");
        return std::regex_replace(expression, std::regex(R"(\\\\)"), "\\") + "\n";
    };
    const std::string expected =
        head + inserted(kPackageSed) + chkreq + inserted(kBuiltInSed) + structLine + tail;
    const std::string edited = appliance_->ReadFile(kHandlerScript);
    EXPECT_EQ(edited, expected);
    // grep must see one backslash before < and >, its marks for word edges. With two, the node's
    // name would not be matched as a word.
    EXPECT_NE(edited.find(R"(grep "\<$($HA_PREFIX/sbin/kavoha --local-name)\>")"),
              std::string::npos);
    sim::RunOptions check;
    // sh -n reads the script without running it and fails on a syntax error.
    check.argv = {"/bin/sh", "-n", kHandlerScript};
    check.captureProgress = false;
    EXPECT_EQ(appliance_->Run(check).exitStatus, 0);
}

// ---- KPTI setting synchronisation ------------------------------------------

constexpr const char* kWebApi = "/usr/kavo/bin/kavowebapi";
// A different path from kAisSender, so requests for the KPTI setting are recorded apart from the
// update notice.
constexpr const char* kKptiSender = "/usr/bin/crm_node";
constexpr const char* kPackageKptiTool = "/usr/local/bin/kavoha";
constexpr const char* kPackageKptiSender = "/usr/local/bin/crm_node";
// The answer file's name ends in a process id that is known only after the run. Check puts the
// real name in its place.
constexpr const char* kAnswerPlaceholder = "{answer}";

const std::string kEnabled =
    R"({"data":{"enable_spectre_meltdown_mitigation":true},"success":true})";
const std::string kDisabled = R"({"data":{"enable_spectre_meltdown_mitigation":false}})";
const std::string kPeerSuccess = R"({"success":true})";

// The peer's handler as a stand-in crm_node: it finds the answer file's name
// from the process id in the request ("API_REQ " and eight characters).
std::string SenderBody(const std::string& action) {
    // The fourth argument is the message. "API_REQ " fills columns 1 to 8 and the padded process
    // id columns 9 to 16; tr removes the padding. Process 42 is sent as six spaces and 42, and its
    // answer goes to ha.webapi.return.42.
    return "pid=$(printf '%s' \"$4\" | cut -c9-16 | tr -d ' ')\n"
           "answer=/tmp/ha/ha.webapi.return.$pid\n" +
           action + "\n";
}
std::string Answer(const std::string& json) {
    return "printf '%s' " + Quoted(json) + " > \"$answer\"";
}
// Written in the background after a while, in one step.
std::string LateAnswer(const std::string& json, int seconds) {
    // The text is written under another name and then renamed, so the hook never finds a
    // half-written answer. The group runs in the background, which lets crm_node return at once
    // while the answer is still to come.
    return "( sleep " + std::to_string(seconds) + "; printf '%s' " + Quoted(json) +
           " > \"$answer.part\"; mv \"$answer.part\" \"$answer\" ) &";
}

// The first line comes from the HA row, which runs earlier in the same walk and logs under the
// same module.
const std::vector<std::string> kKptiStart = {"HA is not healthy(standby), skip run pre hook",
                                             "Start synchronizing KPTI setting"};
const std::vector<std::string> kKptiFailed = {"execute hook action for version: 25000",
                                              "failed to execute action: 25000",
                                              "upgrade flow is interruptted by hard type "
                                              "pre-hook, err=255"};

std::vector<std::string> Join(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The lines of a run that reached the peer, up to its outcome.
std::vector<std::string> ReachedPeer(const char* setting, const std::vector<std::string>& outcome) {
    return Join(Join(kKptiStart, {"Retrieving KPTI setting",
                                  std::string("KPTI setting: ") + setting, "Setting remote KPTI"}),
                outcome);
}

// The defaults describe an active pair whose peer accepts the setting. A row states what it
// changes, the lines it expects and, when a request goes out, the value asked for.
struct KptiCase {
    const char* name;
    std::string role = "active";
    bool failover = false;
    bool support = true;
    bool passiveServer = true;
    std::string peerName = "nodeB\n";
    std::string local = kEnabled;
    std::string senderAction = Answer(kPeerSuccess);
    int exitStatus = 0;
    std::vector<std::string> lines = {};  // "{answer}" stands for the answer file's name
    std::string request = {};             // what the request asks to set; "" for no request
    std::string node = "nodeB";
};

class KptiTest : public HookTest {
  protected:
    void SetUp() override {
        HookTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        SetBuild("23723");
        // Both cluster daemons are the updater itself, pid 1 of the appliance.
        appliance_->WriteFile("/run/corosync.pid", "1\n");
        appliance_->WriteFile("/run/pacemaker.pid", "1\n");
        appliance_->WriteFile("/tmp/.ha.hostname.original", "nodeA");
        appliance_->WriteFile("/tmp/ha/ha_node_status", "nodeA:ONLINE\nnodeB:ONLINE\n");
        appliance_->WriteFile(kInfoHdRemote, "disks of the peer\n");
        // Kept once, so Apply can write the original text with or without the support line.
        // Appending to the current file would carry the line into later cases.
        defaults_ = appliance_->ReadFile("/etc.defaults/kavoinfo.conf");
    }

    void Apply(const KptiCase& c) {
        SetRole(c.role, c.failover);
        // A cached host1 would hide the change between a pair with a passive server and one
        // without.
        Remove("/tmp/.ha.conf");
        appliance_->WriteFile("/usr/kavo/etc/packages/Failover/ha.conf",
                              c.passiveServer ? "host0=\"nodeA\"\nhost1=\"nodeB\"\n"
                                              : "host0=\"nodeA\"\nhost1=\"\"\n");
        appliance_->WriteFile(
            "/etc.defaults/kavoinfo.conf",
            defaults_ + (c.support ? "support_spectre_meltdown_mitigation=\"Yes\"\n" : ""));
        // The update hooks' own HA tools find the pair on standby and leave it.
        InstallHaTool(kBuiltInTool, {.status = "standby\n", .remoteName = c.peerName});
        // This tool keeps the default name nodeB, while kPackageKptiTool gives the case's name. In
        // the "HA package" row the request goes to peer-of-package, which shows that the second
        // tool was asked.
        InstallHaTool(kPackageTool, {.status = "standby\n"});
        InstallHaTool(kPackageKptiTool, {.status = "", .remoteName = c.peerName});
        appliance_->InstallStandIn(kWebApi, {0, c.local});
        appliance_->InstallStandInScript(Sender(c), SenderBody(c.senderAction));
        for (const auto& entry :
             std::filesystem::directory_iterator(appliance_->HostPath("/tmp/ha"))) {
            // The names end in process ids, which can come round again. A left-over answer would
            // then be read as the reply to a new request, even in a case where the peer never
            // answers.
            if (entry.path().filename().string().rfind("ha.webapi.return.", 0) == 0) {
                std::filesystem::remove(entry.path());
            }
        }
    }

    static const char* Sender(const KptiCase& c) {
        return c.failover ? kPackageKptiSender : kKptiSender;
    }

    // Runs the pre hooks and checks what the case expects.
    void Check(const KptiCase& c) {
        const sim::RunResult result = RunHooks("pre");
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        const Calls sent = appliance_->StandInCalls(Sender(c));
        std::string answerPath = "(no request)";
        if (c.request.empty()) {
            EXPECT_TRUE(sent.empty());
        } else {
            // The elements below are read by index, so the counts are required and not merely
            // expected.
            ASSERT_EQ(sent.size(), 1u);
            ASSERT_EQ(sent[0].size(), 4u);
            EXPECT_EQ(sent[0][0], "--node");
            EXPECT_EQ(sent[0][1], c.node);
            EXPECT_EQ(sent[0][2], "--mesg");
            // The process id stands right-aligned in eight characters, straight
            // before "--exec".
            const std::regex request(
                "API_REQ ( *([0-9]+))--exec api=KAVO\\.Core\\.Hardware\\.SpectreMeltdown "
                "method=set version=1 enable_spectre_meltdown_mitigation=" +
                c.request);
            std::smatch match;
            ASSERT_TRUE(std::regex_match(sent[0][3], match, request)) << sent[0][3];
            EXPECT_EQ(match[1].length(), 8);
            answerPath = "/tmp/ha/ha.webapi.return." + match[2].str();
        }
        std::vector<std::string> lines = c.lines;
        for (std::string& line : lines) {
            const size_t at = line.find(kAnswerPlaceholder);
            if (at != std::string::npos) {
                line.replace(at, std::string(kAnswerPlaceholder).size(), answerPath);
            }
        }
        EXPECT_EQ(Lines(result, kPreLib), lines);
        if (c.exitStatus != 0) {
            EXPECT_EQ(Lines(result, kHookModule), kKptiFailed);
        }
        // The local setting must be read exactly once when the log announces it, and not at all in
        // cases that end earlier, such as a passive node or a model without support.
        const bool readLocal =
            std::find(c.lines.begin(), c.lines.end(), "Retrieving KPTI setting") != c.lines.end();
        const Calls localReads = {
            {"--exec", "api=KAVO.Core.Hardware.SpectreMeltdown", "method=get", "version=1"}};
        EXPECT_EQ(appliance_->StandInCalls(kWebApi), readLocal ? localReads : Calls{});
    }

    std::string defaults_;
};

// The peer's answer counts as success only when it is JSON whose success is the boolean true:
// false, the string "true", a missing field and text that is not JSON all fail alike. An empty
// file and a link are told apart by their own log lines. A failure makes the pre run end with 255.
TEST_F(KptiTest, SettingGoesToThePeerAndItsAnswerDecides) {
    const std::string webApiFailure = "WebAPI failure: {answer}";
    const std::string setFailed = "Failed to set remote KPTI";
    const std::string succeeded = "Succeeded in synchronizing KPTI setting";
    const KptiCase cases[] = {
        {.name = "peer answers success",
         .lines = ReachedPeer("enabled", {succeeded}),
         .request = "true"},
        {.name = "mitigation off",
         .local = kDisabled,
         .lines = ReachedPeer("disabled", {succeeded}),
         .request = "false"},
        {.name = "peer name without a line end keeps its last letter",
         .peerName = "nodeB",
         .lines = ReachedPeer("enabled", {succeeded}),
         .request = "true"},
        {.name = "HA package",
         .failover = true,
         .peerName = "peer-of-package\n",
         .lines = ReachedPeer("enabled", {succeeded}),
         .request = "true",
         .node = "peer-of-package"},
        {.name = "peer answers success false",
         .senderAction = Answer(R"({"success":false})"),
         .exitStatus = 255,
         .lines = ReachedPeer("enabled", {webApiFailure, setFailed}),
         .request = "true"},
        {.name = "answer is not JSON",
         .senderAction = Answer("<html>busy</html>"),
         .exitStatus = 255,
         .lines = ReachedPeer("enabled", {webApiFailure, setFailed}),
         .request = "true"},
        {.name = "answer without success",
         .senderAction = Answer(R"({"data":{}})"),
         .exitStatus = 255,
         .lines = ReachedPeer("enabled", {webApiFailure, setFailed}),
         .request = "true"},
        {.name = "success as a string",
         .senderAction = Answer(R"({"success":"true"})"),
         .exitStatus = 255,
         .lines = ReachedPeer("enabled", {webApiFailure, setFailed}),
         .request = "true"},
        {.name = "empty answer is nothing read",
         .senderAction = "printf '' > \"$answer\"",
         .exitStatus = 255,
         .lines = ReachedPeer("enabled", {"Can't read remote response: {answer}", setFailed}),
         .request = "true"},
        {.name = "answer planted as a link is not followed",
         .senderAction = "printf '%s' '{\"success\":true}' > /tmp/ha/elsewhere; "
                         "ln -s /tmp/ha/elsewhere \"$answer\"",
         .exitStatus = 255,
         .lines = ReachedPeer("enabled", {"Can't open remote response file: {answer}", setFailed}),
         .request = "true"},
        {.name = "request cannot be delivered",
         .senderAction = "kill -KILL $$",
         .exitStatus = 255,
         .lines = ReachedPeer("enabled", {"Command failure", setFailed}),
         .request = "true"},
        {.name = "no peer name",
         .peerName = "",
         .exitStatus = 255,
         .lines = ReachedPeer("enabled", {"Failed to get remote host name",
                                          "Failed to get remote hostname", setFailed})},
        {.name = "peer name is an empty line",
         .peerName = "\n",
         .exitStatus = 255,
         .lines = ReachedPeer("enabled", {"Failed to get remote host name",
                                          "Failed to get remote hostname", setFailed})},
        {.name = "local setting is a string",
         .local = R"({"data":{"enable_spectre_meltdown_mitigation":"true"}})",
         .exitStatus = 255,
         .lines = Join(kKptiStart, {"Retrieving KPTI setting", "Failed to check KPTI resposne",
                                    "Failed to get local KPTI setting"})},
        {.name = "local setting without data",
         .local = R"({"enable_spectre_meltdown_mitigation":true})",
         .exitStatus = 255,
         .lines = Join(kKptiStart, {"Retrieving KPTI setting", "Failed to check KPTI resposne",
                                    "Failed to get local KPTI setting"})},
        {.name = "local reader prints nothing",
         .local = "",
         .exitStatus = 255,
         .lines = Join(kKptiStart, {"Retrieving KPTI setting", "Failed to read process output",
                                    "Failed to get local KPTI setting"})},
        {.name = "model without the mitigation",
         .support = false,
         .lines = Join(kKptiStart, {"Do not support KPTI"})},
        {.name = "pair without passive server",
         .passiveServer = false,
         .lines =
             Join(kKptiStart, {"Cluster without passive server, skip synchronizing KPTI setting"})},
        {.name = "passive node", .role = "passive"},
        {.name = "no HA", .role = ""},
    };
    for (const KptiCase& c : cases) {
        SCOPED_TRACE(c.name);
        Apply(c);
        Check(c);
    }
}

// The sender returns at once and the answer appears three seconds later, so the hook has to look
// more than once before it gives up.
TEST_F(KptiTest, LateAnswerIsFoundWithinTheLooks) {
    const KptiCase c{.name = "answer after 3 s",
                     .senderAction = LateAnswer(kPeerSuccess, 3),
                     .lines = ReachedPeer("enabled", {"Succeeded in synchronizing KPTI setting"}),
                     .request = "true"};
    Apply(c);
    Check(c);
}

TEST_F(KptiTest, MissingAnswerFailsAfterTheLastLook) {
    // The sender succeeds but does nothing, so a delivered request without an answer fails as "No
    // response", apart from the "Command failure" of a request that was not delivered. The test
    // lasts as long as the hook keeps looking.
    const KptiCase c{
        .name = "never answered",
        .senderAction = ":",
        .exitStatus = 255,
        .lines = ReachedPeer("enabled", {"No response: {answer}", "Failed to set remote KPTI"}),
        .request = "true"};
    Apply(c);
    Check(c);
}

}  // namespace
