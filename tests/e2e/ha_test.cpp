// HA status and configuration, run inside the appliance on its own /tmp, /etc
// and pid files.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "appliance_fixture.h"
#include "kavo_ha.h"
#include "klibc_error.h"
#include "klibc_lock.h"

namespace {

// HAConfGet turns to this file for a value that its cache does not hold yet. A test that rewrites
// it after a query must also remove kConfCache, or the older value keeps coming back.
constexpr const char* kHaConf = "/usr/kavo/etc/packages/Failover/ha.conf";
constexpr const char* kConfCache = "/tmp/.ha.conf";
constexpr const char* kNodeStatus = "/tmp/ha/ha_node_status";
// An exit status carries one number from 0 to 255, so -1 would arrive as 255 and text not at all.
// Functions run by Inside write such answers here.
constexpr const char* kOut = "/tmp/test.out";
constexpr const char* kCorosyncKey = "c0r0sync-s3cret-key";

const std::string kPairConf =
    std::string("host0=\"nodeA\"\nhost1=\"nodeB\"\nha_sn=\"HAPAIR0001\"\n") +
    "ha_ip2=\"10.0.0.2\"\ncorosync_key=\"" + kCorosyncKey + "\"\n";

// For code running inside the appliance, where path is taken as it stands. The temporary stream
// closes at the end of the statement, so the text is in the file before the next line runs; a
// failed open goes unreported.
void WriteText(const char* path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

// Both cluster daemons count as alive while the test function runs: their pid
// files name the function's own process.
void DaemonsAlive() {
    WriteText("/var/run/corosync.pid", std::to_string(getpid()) + "\n");
    WriteText("/var/run/pacemaker.pid", std::to_string(getpid()) + "\n");
}

void MakeLockFiles() {
    std::filesystem::create_directories("/run/kavosdk/lock");
    KLIBCFileLockCheckDir();
}

// Reads the lock table of the calling process, so it has to run in the process that took the lock.
// The table ends with an entry whose bit is 0, and a lock counts as held while its entry has a
// stream.
bool HostLockHeld() {
    for (const KLIBC_LOCK_ENTRY* entry = KLIBCFileLockTableGet(); entry->bit != 0; ++entry) {
        if (entry->bit == KLIBC_LOCK_HOST) {
            return entry->stream != nullptr;
        }
    }
    return false;
}

// Fixture for questions to the HA library. A test prepares files from outside through appliance_,
// then Inside runs a function in the appliance that calls the library, and the result returns as
// exit status or as text in kOut. Files in /tmp outlive a run, so a marker or cache left by one
// query affects the next one in the same test until it is removed.
class HaTest : public ApplianceTest {
  protected:
    // The test starts on node nodeA of a pair with HA running. The saved host name has no line
    // end, because a line end would count as part of the name and match neither host0 nor host1.
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig&) override {
        config.files[kHaConf] = kPairConf;
        config.files["/tmp/.ha.running"] = "";
        config.files["/tmp/.ha.hostname.original"] = "nodeA";
    }

    // Runs fn inside the appliance; what it writes to kOut comes back in out.
    sim::RunResult Inside(std::function<int()> fn, std::string* out = nullptr) {
        // Without this, a function that ends before writing would leave the previous run's answer
        // in place, and a comparison could pass on old text.
        Remove(kOut);
        sim::RunOptions options;
        options.function = std::move(fn);
        options.captureProgress = false;
        sim::RunResult result = appliance_->Run(options);
        if (out != nullptr) {
            *out = appliance_->ReadFile(kOut);
        }
        return result;
    }

    // Takes the path as the appliance sees it. A missing file is no error, so tests may call this
    // without knowing whether a marker exists.
    void Remove(const std::string& path) { std::filesystem::remove(appliance_->HostPath(path)); }
};

// Checks the order in which the sources answer: a marker file first, then support_ha from the
// defaults together with runha from /etc. A "no" worked out from the settings is saved as the
// not-running marker.
TEST_F(HaTest, RunningAnswerFollowsTheCacheFiles) {
    struct Case {
        const char* name;
        bool runningMarker;
        bool notRunningMarker;
        const char* supportHa;
        const char* runha;
        int running;
        // Whether the not-running marker exists after the query. With support_ha yes and runha no
        // it is absent before and present after, which shows that the answer was saved.
        bool notRunningAfter;
    };
    const Case cases[] = {
        {"running marker beats settings", true, false, "no", "no", 1, false},
        {"not-running marker beats settings", false, true, "yes", "yes", 0, true},
        {"both settings yes, nothing cached", false, false, "yes", "yes", 1, false},
        {"HA switched off is remembered", false, false, "yes", "no", 0, true},
        {"model without HA is remembered", false, false, "no", "YES", 0, true},
        {"settings compared ignoring case", false, false, "Yes", "YES", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both markers go before each row. The fourth and fifth rows' queries create the
        // not-running marker; left in place, it would give the sixth row 0 instead of 1.
        Remove("/tmp/.ha.running");
        Remove("/tmp/.ha.not.running");
        if (c.runningMarker) {
            appliance_->WriteFile("/tmp/.ha.running", "");
        }
        if (c.notRunningMarker) {
            appliance_->WriteFile("/tmp/.ha.not.running", "");
        }
        appliance_->WriteFile("/etc.defaults/kavoinfo.conf",
                              std::string("support_ha=\"") + c.supportHa + "\"\n");
        appliance_->WriteFile("/etc/kavoinfo.conf", std::string("runha=\"") + c.runha + "\"\n");
        EXPECT_EQ(Inside([] { return HAIsRunning(); }).exitStatus, c.running);
        EXPECT_EQ(appliance_->Exists("/tmp/.ha.not.running"), c.notRunningAfter);
    }
}

// The saved answer outlives the setting it came from: the three queries give 0, 0 and 1, and the
// changed setting counts only once the marker is gone.
TEST_F(HaTest, NotRunningAnswerStaysUntilTheMarkerGoes) {
    Remove("/tmp/.ha.running");
    appliance_->WriteFile("/etc.defaults/kavoinfo.conf", "support_ha=\"yes\"\n");
    appliance_->WriteFile("/etc/kavoinfo.conf", "runha=\"no\"\n");
    ASSERT_EQ(Inside([] { return HAIsRunning(); }).exitStatus, 0);
    appliance_->WriteFile("/etc/kavoinfo.conf", "runha=\"yes\"\n");
    EXPECT_EQ(Inside([] { return HAIsRunning(); }).exitStatus, 0);
    Remove("/tmp/.ha.not.running");
    EXPECT_EQ(Inside([] { return HAIsRunning(); }).exitStatus, 1);
}

TEST_F(HaTest, ActiveRoleNeedsHaRunningAndTheRoleFile) {
    appliance_->WriteFile("/tmp/ha_role_active", "");
    EXPECT_EQ(Inside([] { return HAIsRoleActive(); }).exitStatus, 1);
    Remove("/tmp/.ha.running");
    EXPECT_EQ(Inside([] { return HAIsRoleActive(); }).exitStatus, 0);
    appliance_->WriteFile("/tmp/.ha.running", "");
    Remove("/tmp/ha_role_active");
    EXPECT_EQ(Inside([] { return HAIsRoleActive(); }).exitStatus, 0);
}

TEST_F(HaTest, DaemonsMustBothBeAliveAndADifferenceIsLogged) {
    const sim::RunResult both = Inside([] {
        DaemonsAlive();
        return HADaemonsAlive();
    });
    EXPECT_EQ(both.exitStatus, 1);
    EXPECT_FALSE(both.HasSyslog("ERROR. corosync"));
    const sim::RunResult one = Inside([] {
        DaemonsAlive();
        std::remove("/var/run/pacemaker.pid");
        return HADaemonsAlive();
    });
    EXPECT_EQ(one.exitStatus, 0);
    // The loop below checks nothing when no line matches, so the presence of the line is required
    // first.
    ASSERT_TRUE(one.HasSyslog("ERROR. corosync:1. pcmk:0."));
    for (const sim::SyslogLine& line : one.syslog) {
        if (line.text.find("pcmk:0") != std::string::npos) {
            EXPECT_EQ(line.priority, LOG_USER | LOG_ERR);
            // rfind with position 0 matches at the start of the text only. The prefix stops before
            // the line number, so moving the logging statement within its source does not break
            // the test.
            EXPECT_EQ(line.text.rfind("[HA-ERROR] ha_util_daemons_alive.c:", 0), 0u) << line.text;
        }
    }
}

// Each row asks for the bits set by the words and for the state drawn from them. ONFAIL gives an
// error whatever stands beside it here; STANDBY turns online and offline into warnings; UNCLEAN
// warns on an online node but leaves an offline one plainly offline. Without ONLINE or OFFLINE the
// state is unknown. Words match in capitals, so "online" sets no bit.
TEST_F(HaTest, NodeStateFollowsTheWordsOfItsStatusText) {
    struct Case {
        const char* status;
        int bits;
        int state;
    };
    const Case cases[] = {
        {"ONLINE", HA_CRM_ONLINE, HA_NODE_ONLINE},
        {"OFFLINE", HA_CRM_OFFLINE, HA_NODE_OFFLINE},
        {"OFFLINE UNCLEAN", HA_CRM_OFFLINE | HA_CRM_UNCLEAN, HA_NODE_OFFLINE},
        {"OFFLINE STANDBY", HA_CRM_OFFLINE | HA_CRM_STANDBY, HA_NODE_WARNING_OFFLINE},
        {"ONLINE STANDBY", HA_CRM_ONLINE | HA_CRM_STANDBY, HA_NODE_WARNING_ONLINE},
        {"ONLINE UNCLEAN", HA_CRM_ONLINE | HA_CRM_UNCLEAN, HA_NODE_WARNING_ONLINE},
        {"ONLINE ONFAIL", HA_CRM_ONLINE | HA_CRM_ONFAIL, HA_NODE_ERROR},
        {"OFFLINE ONFAIL", HA_CRM_OFFLINE | HA_CRM_ONFAIL, HA_NODE_ERROR},
        {"PENDING", HA_CRM_PENDING, HA_NODE_UNKNOWN},
        {"UNCLEAN", HA_CRM_UNCLEAN, HA_NODE_UNKNOWN},
        {"online", 0, HA_NODE_UNKNOWN},
        {"", 0, HA_NODE_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        appliance_->WriteFile(kNodeStatus, std::string("nodeA:") + c.status + "\nnodeB:ONLINE\n");
        std::string out;
        Inside(
            [] {
                DaemonsAlive();
                std::ofstream(kOut)
                    << HANodeCrmStateGet("nodeA") << " " << HANodeStatusGet(HA_NODE_HOST0);
                return 0;
            },
            &out);
        EXPECT_EQ(out, std::to_string(c.bits) + " " + std::to_string(c.state));
    }
}

// The name is the text before the first colon, leading space included, and a later line replaces
// an earlier one for the same name. "nodeB ONFAIL" has no colon and so changes nothing for nodeB.
TEST_F(HaTest, LastLineOfANodeWinsAndItsNameIsTakenExactly) {
    appliance_->WriteFile(kNodeStatus,
                          "nodeA:OFFLINE\nnodeB:ONLINE\nnodeA:ONLINE\n nodeB:OFFLINE\n"
                          "nodeB ONFAIL\nnodeC:PENDING:ONLINE\n");
    std::string out;
    Inside(
        [] {
            std::ofstream(kOut) << HANodeCrmStateGet("nodeA") << " " << HANodeCrmStateGet("nodeB")
                                << " " << HANodeCrmStateGet(" nodeB") << " "
                                << HANodeCrmStateGet("nodeC") << " " << HANodeCrmStateGet("nodeD")
                                << " " << HANodeCrmStateGet(nullptr);
            return 0;
        },
        &out);
    // nodeA ends with 4, online, from its last line, and nodeB keeps 4. " nodeB" has 8, offline.
    // nodeC gets 64 + 4 = 68 from PENDING and ONLINE. The unlisted nodeD and a null name both give
    // 0.
    EXPECT_EQ(out, "4 4 8 68 0 0");
}

TEST_F(HaTest, ClusterStatusAndPassiveServer) {
    struct Case {
        const char* name;
        bool haRunning;
        const char* conf;
        const char* nodeStatus;  // null: no node-status file
        int cluster;
        // 1 when a second node is configured, 0 when host1 is empty, -1 when a node is in error or
        // HA is not running.
        int passive;
    };
    const Case cases[] = {
        {"both online", true, "host0=nodeA\nhost1=nodeB\n", "nodeA:ONLINE\nnodeB:ONLINE\n", 1, 1},
        {"one offline", true, "host0=nodeA\nhost1=nodeB\n", "nodeA:ONLINE\nnodeB:OFFLINE\n", 2, 1},
        {"no node-status file", true, "host0=nodeA\nhost1=nodeB\n", nullptr, 2, 1},
        {"a node in error", true, "host0=nodeA\nhost1=nodeB\n", "nodeA:ONLINE\nnodeB:ONFAIL\n", 3,
         -1},
        {"HA not running", false, "host0=nodeA\nhost1=nodeB\n", "nodeA:ONLINE\nnodeB:ONLINE\n", 4,
         -1},
        {"second node absent", true, "host0=nodeA\nhost1=\n", "nodeA:ONLINE\n", 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the host1 value cached by an earlier row would still answer in the last
        // row, whose host1 is empty.
        Remove(kConfCache);
        Remove("/tmp/.ha.running");
        Remove(kNodeStatus);
        if (c.haRunning) {
            appliance_->WriteFile("/tmp/.ha.running", "");
        }
        appliance_->WriteFile(kHaConf, c.conf);
        if (c.nodeStatus != nullptr) {
            appliance_->WriteFile(kNodeStatus, c.nodeStatus);
        }
        std::string out;
        Inside(
            [] {
                // The daemons are alive in each row, so a result of 4 comes from the missing
                // running marker.
                DaemonsAlive();
                std::ofstream(kOut) << HAClusterStatusGet() << " " << HAHasPassiveServer();
                return 0;
            },
            &out);
        EXPECT_EQ(out, std::to_string(c.cluster) + " " + std::to_string(c.passive));
    }
}

TEST_F(HaTest, DeadDaemonsMakeTheClusterNotRunning) {
    appliance_->WriteFile(kNodeStatus, "nodeA:ONLINE\nnodeB:ONLINE\n");
    std::string out;
    Inside(
        [] {
            DaemonsAlive();
            std::remove("/var/run/corosync.pid");
            std::ofstream(kOut) << HAClusterStatusGet() << " " << HANodeStatusGet(HA_NODE_SELF)
                                << " " << HANodeStatusGet(HA_NODE_OTHER) << " "
                                << HANodeStatusGet(HA_NODE_HOST1);
            return 0;
        },
        &out);
    // 4 is the cluster that is not running. With live daemons an online node reads as 3, but here
    // the node itself gives 1 and its peer 2. The last two values match because host1 is nodeB,
    // the other node as seen from nodeA.
    EXPECT_EQ(out, "4 1 2 2");
}

// Which configured node is "self" depends on the saved host name alone: the status file stays as
// it is while the answers swap from "3 6" to "6 3".
TEST_F(HaTest, SelfAndOtherNodeFollowTheSavedHostname) {
    appliance_->WriteFile(kNodeStatus, "nodeA:ONLINE\nnodeB:OFFLINE\n");
    const auto selfAndOther = [this](std::string* out) {
        return Inside(
            [] {
                DaemonsAlive();
                std::ofstream(kOut)
                    << HANodeStatusGet(HA_NODE_SELF) << " " << HANodeStatusGet(HA_NODE_OTHER);
                return 0;
            },
            out);
    };
    std::string out;
    selfAndOther(&out);
    EXPECT_EQ(out, "3 6");
    appliance_->WriteFile("/tmp/.ha.hostname.original", "nodeB");
    selfAndOther(&out);
    EXPECT_EQ(out, "6 3");
    // The saved line keeps its newline, so it names neither configured node.
    appliance_->WriteFile("/tmp/.ha.hostname.original", "nodeB\n");
    const sim::RunResult result = selfAndOther(&out);
    EXPECT_EQ(out, "0 0");
    EXPECT_TRUE(result.HasSyslog("Failed to check node 1"));
    EXPECT_TRUE(result.HasSyslog("Failed to check node 2"));
}

// Three sources are tried in turn: the name saved in /tmp, the one kept in /var/lib/ha, and at
// last the kernel's. Each step removes or empties the source that answered before.
TEST_F(HaTest, HostnameComesFromTheSavedFilesThenTheKernel) {
    char kernelName[HA_HOSTNAME_SIZE] = {};
    // The name is read in the test process and compared with the answer from the appliance, which
    // holds as long as both see the same kernel host name.
    ASSERT_EQ(gethostname(kernelName, sizeof kernelName - 1), 0);
    // The expected name ends before its first dot: "box.lan" gives "box". Without a dot, find
    // returns npos and substr keeps the whole name.
    const std::string shortName =
        std::string(kernelName).substr(0, std::string(kernelName).find('.'));
    const auto hostname = [this](std::string* out) {
        return Inside(
            [] {
                // The kernel's name is read under the host lock, so the last step fails unless the
                // lock directory exists.
                MakeLockFiles();
                char name[HA_HOSTNAME_SIZE] = {};
                const int result = HAHostnameGet(name);
                std::ofstream(kOut) << name;
                return result;
            },
            out);
    };
    std::string out;
    appliance_->WriteFile("/tmp/.ha.hostname.original", "saved-name\nsecond line\n");
    EXPECT_EQ(hostname(&out).exitStatus, 1);
    EXPECT_EQ(out, "saved-name\n");
    Remove("/tmp/.ha.hostname.original");
    appliance_->WriteFile("/var/lib/ha/ha.hostname.original", "kept-name");
    EXPECT_EQ(hostname(&out).exitStatus, 1);
    EXPECT_EQ(out, "kept-name");
    appliance_->WriteFile("/var/lib/ha/ha.hostname.original", "");
    EXPECT_EQ(hostname(&out).exitStatus, 1);
    EXPECT_EQ(out, shortName);
}

// Any local user may create names in /tmp. What another user planted at the
// HA library's fixed names there never answers a question, never blocks a
// read and is never written into.
TEST_F(HaTest, EntriesPlantedInTmpByAnotherUserAreIgnored) {
    // These are the answers that root's own files give. With runha set to no, a foreign running
    // marker that counted would turn the expected 0 into 1.
    appliance_->WriteFile("/var/lib/ha/ha.hostname.original", "kept-name");
    appliance_->WriteFile("/etc.defaults/kavoinfo.conf", "support_ha=\"yes\"\n");
    appliance_->WriteFile("/etc/kavoinfo.conf", "runha=\"no\"\n");
    const auto plantForeign = [this](const std::string& path, const std::string& content) {
        appliance_->WriteFile(path, content);
        // The assertion returns from this lambda only: after a failed chown the row still runs,
        // but the test is marked as failed.
        ASSERT_EQ(chown(appliance_->HostPath(path).c_str(), 4242, 4242), 0);
    };
    const struct {
        const char* what;
        std::function<void()> plant;
        std::function<int()> query;  // writes its answer to kOut
        // Where a call also delivers a text, its return value stands directly before it: "0nodeA"
        // is 0 and then nodeA.
        std::string answer;
    } cases[] = {
        {"running marker", [&] { plantForeign("/tmp/.ha.running", ""); },
         [] {
             std::ofstream(kOut) << HAIsRunning();
             return 0;
         },
         "0"},
        {"conf cache naming another host", [&] { plantForeign(kConfCache, "host0=evil\n"); },
         [] {
             char host[64] = {};
             std::ofstream(kOut) << HAConfGet(HA_CONF_HOST0, 0, host, sizeof host) << host;
             return 0;
         },
         "0nodeA"},
        {"FIFO as saved host name",
         [&] {
             Remove("/tmp/.ha.hostname.original");
             // mkfifo fails on an existing name, so the file from Configure was removed first.
             // Opening a FIFO for reading waits for a writer, and none comes here.
             ASSERT_EQ(mkfifo(appliance_->HostPath("/tmp/.ha.hostname.original").c_str(), 0666), 0);
         },
         [] {
             // A blocked open would hold the test up. The function runs as
             // the appliance's pid 1, which only a handled signal can end.
             signal(SIGALRM, [](int) { _exit(99); });
             // After ten seconds the handler ends the function with 99, so a blocked read fails
             // the exit status check instead of hanging the test.
             alarm(10);
             char name[HA_HOSTNAME_SIZE] = {};
             std::ofstream(kOut) << HAHostnameGet(name) << name;
             return 0;
         },
         "1kept-name"},
        {"another user's saved host name",
         [&] {
             // The row before left a FIFO at this name, and opening that for writing could block
             // for lack of a reader.
             Remove("/tmp/.ha.hostname.original");
             plantForeign("/tmp/.ha.hostname.original", "evil");
         },
         [] {
             char name[HA_HOSTNAME_SIZE] = {};
             std::ofstream(kOut) << HAHostnameGet(name) << name;
             return 0;
         },
         "1kept-name"},
        {"another user's node status", [&] { plantForeign(kNodeStatus, "nodeA:ONLINE\n"); },
         [] {
             std::ofstream(kOut) << HANodeCrmStateGet("nodeA");
             return 0;
         },
         "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The running marker from Configure is root's own and would answer the first row with 1.
        Remove("/tmp/.ha.running");
        Remove("/tmp/.ha.not.running");
        c.plant();
        std::string out;
        EXPECT_EQ(Inside(c.query, &out).exitStatus, 0);
        EXPECT_EQ(out, c.answer);
    }
    // The cache was replaced by one of root's holding the package's value.
    struct stat st {};
    ASSERT_EQ(lstat(appliance_->HostPath(kConfCache).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(appliance_->ReadFile(kConfCache), "host0=nodeA\n");
}

// HANetGetHostname fails without the host lock and gives the lock back after success. Both calls
// run in one process, so the table that HostLockHeld examines is the one they used.
TEST_F(HaTest, KernelHostnameNeedsTheHostLock) {
    std::string out;
    const sim::RunResult result = Inside(
        [] {
            // Without the lock directory the host lock cannot be taken.
            std::filesystem::remove_all("/run/kavosdk");
            char name[HA_HOSTNAME_SIZE] = "untouched";
            const int withoutLock = HANetGetHostname(name);
            // Read at once, because a later library call may set another code.
            const int code = KLIBCErrGet();
            MakeLockFiles();
            const int withLock = HANetGetHostname(name);
            std::ofstream(kOut) << withoutLock << " " << code << " " << withLock << " " << name
                                << " " << HostLockHeld();
            return 0;
        },
        &out);
    char kernelName[HA_HOSTNAME_SIZE] = {};
    ASSERT_EQ(gethostname(kernelName, sizeof kernelName - 1), 0);
    const std::string shortName =
        std::string(kernelName).substr(0, std::string(kernelName).find('.'));
    EXPECT_EQ(out, "-1 " + std::to_string(KLIBC_ERR_LOCK_FAILED) + " 1 " + shortName + " 0");
}

// Values enter the cache one by one as they are asked for. The corosync key is answered like the
// others but must appear neither in the cache file nor in the log.
TEST_F(HaTest, ConfValuesAreCachedExceptTheCorosyncKey) {
    std::string out;
    const sim::RunResult first = Inside(
        [] {
            char key[128] = {};
            const int result = HAConfGet(HA_CONF_COROSYNC_KEY, 0, key, sizeof key);
            std::ofstream(kOut) << result << " " << key;
            return 0;
        },
        &out);
    EXPECT_EQ(out, std::string("0 ") + kCorosyncKey);
    EXPECT_FALSE(appliance_->Exists(kConfCache));
    EXPECT_FALSE(first.HasSyslog(kCorosyncKey));

    Inside(
        [] {
            char host[64] = {};
            char ip[64] = {};
            char key[128] = {};
            std::ofstream(kOut) << HAConfGet(HA_CONF_HOST0, 5, host, sizeof host) << host << " "
                                << HAConfGet(HA_CONF_HA_IP, 2, ip, sizeof ip) << ip << " "
                                << HAConfGet(HA_CONF_COROSYNC_KEY, 0, key, sizeof key);
            return 0;
        },
        &out);
    EXPECT_EQ(out, "0nodeA 010.0.0.2 0");
    EXPECT_EQ(appliance_->ReadFile(kConfCache), "host0=nodeA\nha_ip2=10.0.0.2\n");

    // Cached values win over later changes of the package's file.
    appliance_->WriteFile(kHaConf, "host0=\"nodeZ\"\nhost1=\"nodeY\"\n");
    Inside(
        [] {
            char host0[64] = {};
            char host1[64] = {};
            std::ofstream(kOut) << HAConfGet(HA_CONF_HOST0, 0, host0, sizeof host0) << host0 << " "
                                << HAConfGet(HA_CONF_HOST1, 0, host1, sizeof host1) << host1;
            return 0;
        },
        &out);
    // host0 comes from the cache and stays nodeA. host1 was not asked for before, so it is read
    // from the changed file and then appended to the cache.
    EXPECT_EQ(out, "0nodeA 0nodeY");
    EXPECT_EQ(appliance_->ReadFile(kConfCache), "host0=nodeA\nha_ip2=10.0.0.2\nhost1=nodeY\n");
}

TEST_F(HaTest, EveryKeyNumberNamesItsKeyInHaConf) {
    struct Key {
        int number;
        int index;
        const char* name;
    };
    // Static, so the function passed to Inside can use the table without capturing it. The rows
    // cover the ways an index enters a name: not at all, as in ha_sn_custom for index 7; directly,
    // as in ha_if_enabled11; or after an underscore, as in mac0_10.
    static constexpr Key kKeys[] = {
        {HA_CONF_DRBD_IF, 0, "drbd_if"},
        {HA_CONF_DRBD_MTU_ORIGIN, 0, "drbd_mtu_origin"},
        {HA_CONF_PING_SERV_IP, 0, "ping_serv_ip"},
        {HA_CONF_HA_SN_CUSTOM, 7, "ha_sn_custom"},
        {HA_CONF_HA_GATEWAY, 0, "ha_gateway"},
        {HA_CONF_LAN_NUM, 0, "lan_num"},
        {HA_CONF_HA_IF, 0, "ha_if0"},
        {HA_CONF_HA_IF_ENABLED, 11, "ha_if_enabled11"},
        {HA_CONF_HA_BOND_IF_ENABLED, 3, "ha_bond_if_enabled3"},
        {HA_CONF_HA_MAC, 1, "ha_mac_1"},
        {HA_CONF_MAC0, 10, "mac0_10"},
        {HA_CONF_MAC1, 2, "mac1_2"},
    };
    std::string conf;
    std::string expected;
    for (const Key& key : kKeys) {
        conf += std::string(key.name) + "=\"value of " + key.name + "\"\n";
        expected += std::string("value of ") + key.name + "|";
    }
    appliance_->WriteFile(kHaConf, conf);
    std::string out;
    Inside(
        [] {
            std::ostringstream text;
            for (const Key& key : kKeys) {
                char value[64] = {};
                // A failed question adds nothing, which leaves the text shorter than expected.
                // Each value repeats its key's name, so a wrong mapping shows as well.
                if (HAConfGet(key.number, key.index, value, sizeof value) == 0) {
                    text << value << "|";
                }
            }
            std::ofstream(kOut) << text.str();
            return 0;
        },
        &out);
    EXPECT_EQ(out, expected);
}

TEST_F(HaTest, ConfRefusesBadRequestsAndCutsLongValues) {
    std::string out;
    const sim::RunResult result = Inside(
        [] {
            char value[6] = {};
            std::ostringstream text;
            // In order: an index past the end, a negative index, an unknown key number, a null
            // buffer, a buffer of size 0 and a key missing from ha.conf. Each gives -1. The last
            // call succeeds with 0 although HAPAIR0001 is cut to the five characters that fit
            // before the terminator.
            text << HAConfGet(HA_CONF_HA_IP, 12, value, sizeof value) << " "
                 << HAConfGet(HA_CONF_HA_IP, -1, value, sizeof value) << " "
                 << HAConfGet(41, 0, value, sizeof value) << " "
                 << HAConfGet(HA_CONF_HOST0, 0, nullptr, 8) << " "
                 << HAConfGet(HA_CONF_HOST0, 0, value, 0) << " "
                 << HAConfGet(HA_CONF_MODEL0, 0, value, sizeof value) << " "
                 << HAConfGet(HA_CONF_HA_SN, 0, value, sizeof value) << value;
            std::ofstream(kOut) << text.str();
            return 0;
        },
        &out);
    EXPECT_EQ(out, "-1 -1 -1 -1 -1 -1 0HAPAI");
    EXPECT_TRUE(result.HasSyslog("Failed to get the key of conf type 31, idx 12"));
    EXPECT_TRUE(result.HasSyslog(std::strerror(EINVAL)));
}

TEST_F(HaTest, SerialNumberFromConfElseFromTheKernel) {
    std::string out;
    Inside(
        [] {
            char serial[36] = {};
            const int result = HASerialNumberGet(0, serial, sizeof serial);
            std::ofstream(kOut) << result << " " << serial;
            return 0;
        },
        &out);
    EXPECT_EQ(out, "0 HAPAIR0001");

    appliance_->WriteFile(kHaConf, "host0=nodeA\n");
    // The first query cached ha_sn, and that line would still answer although ha.conf no longer
    // has the key.
    Remove(kConfCache);
    const sim::RunResult fallback = Inside(
        [] {
            char serial[36] = {};
            char custom[36] = "x";
            char small[5] = "full";
            // Since C++17 the operands of << are evaluated from left to right, so KLIBCErrGet
            // reads the code of the call just before it. custom and small start with text, which
            // shows whether a call cleared them.
            std::ofstream(kOut) << HASerialNumberGet(0, serial, sizeof serial) << " " << serial
                                << "|" << HASerialNumberGet(1, custom, sizeof custom) << " "
                                << custom << "|" << HASerialNumberGet(0, small, sizeof small) << " "
                                << small << " " << KLIBCErrGet() << "|"
                                << HASerialNumberGet(0, nullptr, 36);
            return 0;
        },
        &out);
    // The kernel's number has 13 characters and does not fit in 5 bytes: that call fails and
    // empties its buffer, which gives the two spaces. Asking with 1 succeeds with an empty text.
    EXPECT_EQ(out, "0 2150ABC123456|0 |-1  " + std::to_string(KLIBC_ERR_BAD_PARAM) + "|-1");
    EXPECT_TRUE(fallback.HasSyslog("Failed to get HA serial number from conf."));
}

// Raising the OOM adjustment needs no capability, so the effects are visible
// wherever the tests run.
TEST_F(HaTest, PrioritySetChangesTheProcessAndGetReadsItBack) {
    std::string out;
    Inside(
        [] {
            std::ostringstream text;
            // Reads the effects from the kernel, not through HAPriorityGet. glibc has no wrapper
            // for ioprio_get; 1 and 0 ask about the calling process. Streaming into the buffer
            // copies the whole file, line end included, hence the "\n" in the expected text.
            const auto effects = [&text] {
                text << getpriority(PRIO_PROCESS, 0) << " " << syscall(SYS_ioprio_get, 1, 0) << " ";
                std::ifstream("/proc/self/oom_score_adj") >> text.rdbuf();
            };
            HAPrioritySet(-15, 8192, 300, -13);
            effects();
            int nice = 0, io = 0, score = 0, adj = 0;
            text << HAPriorityGet(&nice, &io, &score, &adj) << " " << nice << " " << io << " "
                 << score << " " << (adj == INT_MIN) << "|";
            // A level without class gets best effort; an INT_MIN score falls back to oom_adj.
            HAPrioritySet(3, 4, INT_MIN, 8);
            // An I/O priority holds its class from bit 13 up: best effort is class 2, so level 4
            // reads as 2 * 8192 + 4 = 16388. The kernel turns oom_adj 8 into the score 8 * 1000 /
            // 17 = 470, which is above the 300 set before and so still a raise.
            effects();
            text << "|";
            HAPrioritySet(3, 4, INT_MIN, INT_MIN);
            text << KLIBCErrGet() << " ";
            // One null pointer is enough to refuse the request, with 0 and a parameter error.
            text << HAPriorityGet(&nice, nullptr, &score, &adj) << " " << KLIBCErrGet();
            std::ofstream(kOut) << text.str();
            return 0;
        },
        &out);
    EXPECT_EQ(out, "-15 8192 300\n1 -15 8192 300 1|3 16388 470\n|" +
                       std::to_string(KLIBC_ERR_WRITE_FAILED) + " 0 " +
                       std::to_string(KLIBC_ERR_BAD_PARAM));
}

// Renames the calling process as /proc/<pid>/cmdline shows it, by writing over
// its argument area. False when the area is too short for the name.
bool PoseAs(const std::string& program) {
    std::ifstream cmdline("/proc/self/cmdline");
    const std::string area((std::istreambuf_iterator<char>(cmdline)), {});
    // At least one zero byte must remain after the name to end it.
    if (area.size() <= program.size()) {
        return false;
    }
    // program_invocation_name points at argv[0], where the argument area starts. Clearing the
    // whole area first removes the old arguments, which would otherwise follow the new name. The
    // change is lasting, so this belongs in a function passed to Inside, not in the test process.
    std::memset(program_invocation_name, 0, area.size());
    std::memcpy(program_invocation_name, program.data(), program.size());
    return true;
}

TEST_F(HaTest, PriorityIsRaisedOnlyForStorageProgramsAndRestoredAfterTheQuery) {
    std::string out;
    Inside(
        [] {
            std::ostringstream text;
            text << HACheckIfChangePriority() << " ";
            // Each group prints the result of PoseAs and then the answer, so "111110" reads as 11,
            // 11 and 10. The last name stops one letter short of "Storage.CGI" and does not count
            // as a storage program.
            text << PoseAs("kavoscgi_KAVO.Core.Storage.status") << HACheckIfChangePriority()
                 << PoseAs("kavoscgi_KAVO.Storage.CGI.x") << HACheckIfChangePriority()
                 << PoseAs("kavoscgi_KAVO.Storage.CG") << HACheckIfChangePriority() << " ";
            PoseAs("kavoscgi_KAVO.Storage.CGI.x");
            // Known values to come back to. The raise itself is not visible in this test; it
            // checks that nice 5 and I/O priority 16388 hold again after the query.
            HAPrioritySet(5, 4, 200, INT_MIN);
            char serial[36] = {};
            text << HASerialNumberGet(0, serial, sizeof serial) << " " << serial << " "
                 << getpriority(PRIO_PROCESS, 0) << " " << syscall(SYS_ioprio_get, 1, 0);
            std::ofstream(kOut) << text.str();
            return 0;
        },
        &out);
    EXPECT_EQ(out, "0 111110 0 HAPAIR0001 5 16388");
}

TEST_F(HaTest, LogLinesCarryLevelModuleAndLine) {
    const sim::RunResult result = Inside([] {
        HALog(LOG_INFO, "[HA-%s] %s:%d: %s", "INFO", "caller.c", 12, "hello");
        char buffer[8];
        // The terminator counts: seven characters fill the eight bytes and give 7, while eight
        // characters give -1, where plain snprintf would return 8.
        return HASnprintf(buffer, sizeof buffer, "%s", "1234567") == 7 &&
                       HASnprintf(buffer, sizeof buffer, "%s", "12345678") == -1
                   ? 0
                   : 1;
    });
    EXPECT_EQ(result.exitStatus, 0);
    ASSERT_EQ(result.syslog.size(), 1u);
    EXPECT_EQ(result.syslog[0].priority, LOG_USER | LOG_INFO);
    EXPECT_EQ(result.syslog[0].text, "[HA-INFO] caller.c:12: hello");
}

}  // namespace
