// The precheck (-p) as the upgrade page sees it: the exit status and the report
// "/tmp/customized_reason" in the package's own language, for each hard block,
// the soft report's composition, the passive HA node and bad input.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "appliance_fixture.h"
#include "kavo_volume.h"
#include "klibc_file.h"

namespace {

using Texts = std::map<std::string, std::string>;
// The keys of a report in file order, with their values.
using Report = std::vector<std::pair<std::string, std::string>>;

// The name lies in a directory where other users may create entries too, which is why one test
// below plants links, a FIFO and directories here.
constexpr const char* kReport = "/tmp/customized_reason";
constexpr const char* kModule = "updater_util.c";
// Free space on the test volumes falls in steps of this size: even a LUN file of a few bytes takes
// a whole page, and LunVolume counts on that.
constexpr uint64_t kPage = 4096;
// This is 100 MiB (100 * 1024 * 1024). A volume with LUNs and exactly this much free is still
// blocked; one page more passes.
constexpr uint64_t kIscsiLimit = 104857600;
constexpr const char* kCccInfo = "/usr/kavo/etc/ccc/cccinfo.conf";
constexpr const char* kClusterTool = "/var/packages/GuestHost/target/bin/kavoccctool";
constexpr const char* kPackageTool = "/usr/kavo/bin/kavopkg";
constexpr const char* kLdapService = "/usr/kavo/etc/kavoservice.d/ldap-server.cfg";

// Texts with quotes, "=" and HTML: the page must read back what was written.
const Texts kEnglish = {
    {"vmm_incompatible_upgrade_suggest", "Stop every virtual machine of the cluster first."},
    {"not_enough_version", "Please install %s first."},
    {"full_volume_desc", "Free some space on <b class=\"vol\">the volume</b> = 2x the package."},
    {"ldap_with_kha_desc", "Disable the LDAP server of the HA pair."},
    {"not_supported_pkg_for_kha", "Remove %s from the HA pair."},
    {"block_new_ovx_dr_desc", "Stop VexaDR first."},
    {"incompatible_desc", "Will not work after the update:"},
    {"never_support_desc", "Will be removed by the update:"},
    {"update_to_quillary3", "Update Quillary to 3.0."},
    {"update_to_quillary3_and_replace_fennmoor", "Update Quillary to 3.0 and replace Fennmoor."},
    {"vmm_will_enter_incompatible_after_update_desc", "The cluster becomes incompatible."},
    {"must_read_description_short", "\"Must read\""},
};

// The keys must match those of kEnglish: expectations read both tables with at(), which throws on
// a missing key. The texts differ for each key, so a report in the wrong language cannot pass.
const Texts kChinese = {
    {"vmm_incompatible_upgrade_suggest", "請先停止叢集的所有虛擬機。"},
    {"not_enough_version", "請先安裝 %s。"},
    {"full_volume_desc", "請釋放磁碟區空間。"},
    {"ldap_with_kha_desc", "請停用 HA 的 LDAP 伺服器。"},
    {"not_supported_pkg_for_kha", "請從 HA 移除 %s。"},
    {"block_new_ovx_dr_desc", "請先停止 VexaDR。"},
    {"incompatible_desc", "更新後無法使用："},
    {"never_support_desc", "更新後將移除："},
    {"update_to_quillary3", "請將 Quillary 更新至 3.0。"},
    {"update_to_quillary3_and_replace_fennmoor", "請將 Quillary 更新至 3.0 並取代 Fennmoor。"},
    {"vmm_will_enter_incompatible_after_update_desc", "叢集將變為不相容。"},
    {"must_read_description_short", "更新前請先閱讀"},
};

// Nothing is escaped, so a text with quotes of its own gives a line such as
// must_read_description_short=""Must read"". A reader that stopped at the first inner quote would
// return an empty text and fail the cases. The map sorts the keys, so the file's order is not the
// order of the table above.
std::string StringsFile(const Texts& texts) {
    std::string file = "# texts of the update package\n";
    for (const auto& [key, text] : texts) {
        file += key + "=\"" + text + "\"\n";
    }
    return file;
}

// Reports are compared byte for byte, so the style attribute and the absence of any separator
// between items count as well.
std::string Li(const std::string& name) {
    return "<li style=\"list-style-position: inside;\">" + name + "</li>";
}

// A hard block carries no leading note; a note written beside it would fail the comparison of the
// whole file.
Report Hard(const std::string& reason) {
    return {{"can_continue", "no"}, {"reason", reason}};
}

// The texts parameter selects the language of the leading note alone. The reason arrives ready
// made, so a Chinese case must build its reason from kChinese and pass kChinese here as well. An
// empty reason is still written, as reason="".
Report Soft(const std::string& reason, const Texts& texts = kEnglish) {
    return {{"leading_note", texts.at("must_read_description_short")},
            {"can_continue", "yes"},
            {"reason", reason}};
}

// Follows the order of the vector, so an expectation fixes the order of the keys as well as their
// values. Quotes inside a value stay as they are, as in the package's strings files.
std::string ReportText(const Report& report) {
    std::string text;
    for (const auto& [key, value] : report) {
        text += key + "=\"" + value + "\"\n";
    }
    return text;
}

// The product version is put together from the two numbers: "6", "0" and "7000" give
// productversion 6.0 with build 7000. Cases for a damaged record write the file themselves
// instead.
std::string SystemVersion(const std::string& major, const std::string& minor,
                          const std::string& build) {
    return sim::KeyValueText({{"majorversion", major},
                              {"minorversion", minor},
                              {"productversion", major + "." + minor},
                              {"buildphase", "GM"},
                              {"buildnumber", build}});
}

// Cases hold their setup as lambdas that receive this fixture by reference, which is why the
// helpers are public while Configure stays protected. A helper changes files of an appliance that
// is already set up, and the next run of the updater finds them, so one test can stage, run and
// stage again.
class PrecheckTest : public ApplianceTest {
  protected:
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig& package) override {
        // volume2 holds LUNs: two pages above the limit, so that a LUN file and
        // one page of data leave exactly the limit free.
        config.volumes = {{"/volume1", 512ull << 20}, {"/volume2", kIscsiLimit + 2 * kPage}};
        // Both volumes are listed as internal, which the free space case relies on: its log line
        // counts two internal volumes and no external one. A fixture with other volumes has to
        // replace or erase this table.
        config.files[VOLTAB_PATH] =
            "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
            "/dev/md3 /volume2 normal none loc-internal cnr-internal\n";
        package.extras["texts/enu/strings"] = StringsFile(kEnglish);
        package.extras["texts/cht/strings"] = StringsFile(kChinese);
    }

  public:
    // ---- the appliance's state (cases stage it through these) ---------------

    void Write(const std::string& path, const std::string& content) {
        appliance_->WriteFile(path, content);
    }
    void Remove(const std::string& path) {
        // remove_all takes a file or a whole tree and accepts a path that does not exist, so
        // helpers can call it without asking first.
        std::filesystem::remove_all(appliance_->HostPath(path));
    }
    void MakeDirectory(const std::string& path) {
        std::filesystem::create_directories(appliance_->HostPath(path));
    }
    void Chown(const std::string& path, uid_t owner) {
        // lchown changes a link itself and not its target. ASSERT_EQ leaves just this helper when
        // it fails; the calling case records the failure and goes on.
        ASSERT_EQ(lchown(appliance_->HostPath(path).c_str(), owner, owner), 0);
    }

    void System(const std::string& major, const std::string& minor, const std::string& build) {
        Write("/etc.defaults/VERSION", SystemVersion(major, minor, build));
    }

    // The pair is marked by one file and the active role by a second one. Without the second the
    // node counts as passive and the precheck does nothing. Passing false does not take away an
    // active marker that an earlier call has written.
    void HaPair(bool active) {
        Write("/tmp/.ha.running", "");
        if (active) {
            Write("/tmp/ha_role_active", "");
        }
    }

    // A running cluster of an incompatible version (the appliance's 6.2-7321
    // is older than the built-in record); the cluster tool answers the two
    // questions of the checks.
    void Cluster(const std::string& sizeAnswer, const std::string& vmStopAnswer) {
        // The answers are shell text, so a case can put other commands before the exit, as the
        // planting test does. With a size answer of 3, a stop answer of 1 or 2 blocks hard, while
        // 0 and the unknown 7 give a soft finding. A size answer of 1 means a single host and
        // reports nothing. Any other question, or an answer that does not exit, ends in 99.
        Write(kCccInfo, "runccc=\"yes\"\n");
        appliance_->InstallStandInScript(kClusterTool, "case \"$1\" in\n  --cluster-size) " +
                                                           sizeAnswer +
                                                           " ;;\n  --is-all-vm-stop-in-cluster) " +
                                                           vmStopAnswer + " ;;\nesac\nexit 99\n");
    }

    // A stand-in at path that runs body.
    void Tool(const std::string& path, const std::string& body) {
        appliance_->InstallStandInScript(path, body);
    }
    std::vector<std::vector<std::string>> Calls(const std::string& path) const {
        return appliance_->StandInCalls(path);
    }

    // The cases show "yes" and "Pause" both counting as enabled and "no" as stopped. The value
    // goes into the JSON unescaped, so it must not hold a quote.
    void LdapServer(const std::string& autoStart) {
        Write(kLdapService, "{\"auto_start\": \"" + autoStart +
                                "\", \"init_job_map\": {\"upstart\": [\"ldap-server\"]}}");
    }

    void DisasterRecoveryRunning() {
        // This replaces the whole file, so the unique line has to be written again next to the
        // switch.
        Write("/etc/kavoinfo.conf", "unique=\"kavo_x86_ts451\"\nrunsystemdr=\"yes\"\n");
        Remove("/tmp/.systemdr.not.running");  // an earlier run's answer
    }

    // The precheck looks for a regular file of this name; its content does not matter, and a
    // directory in its place does not count as enabled.
    void Enable(const std::string& package) { Write("/var/packages/" + package + "/enabled", ""); }

    // The package's directory is named Ledgerwick, while the report's texts speak of Quillary. The
    // whole INFO text comes from the caller, so that cases can write broken version lines.
    void Quillary(const std::string& info) { Write("/var/packages/Ledgerwick/INFO", info); }

    // Starts from the default record, so the other keys stay readable and one value alone differs.
    // For the same reason a second call undoes the change of the first.
    void PackageVersion(const std::string& key, const std::string& value) {
        std::map<std::string, std::string> version = sim::DefaultPackageVersion();
        version[key] = value;
        Write(std::string(sim::kUpdateDirectory) + "/VERSION", sim::KeyValueText(version));
    }

    void Strings(const std::string& language, const std::string& content) {
        Write(std::string(sim::kUpdateDirectory) + "/texts/" + language + "/strings", content);
    }

    // Each call starts again from kEnglish and rewrites the whole file, so of two calls in one
    // case just the later one has an effect.
    void SetText(const std::string& key, const std::string& text) {
        Texts texts = kEnglish;
        texts[key] = text;
        Strings("enu", StringsFile(texts));
    }

    // f_bavail leaves out blocks reserved for root, unlike f_bfree. The block size is widened
    // before the multiplication so that large volumes do not overflow. A failed statfs is reported
    // and gives 0, as the struct starts zeroed; ASSERT_EQ cannot be used in a function that
    // returns a value.
    uint64_t FreeBytes(const std::string& volume) const {
        struct statfs figures {};
        EXPECT_EQ(statfs(appliance_->HostPath(volume).c_str(), &figures), 0);
        return static_cast<uint64_t>(figures.f_bsize) * figures.f_bavail;
    }

    // A LUN configuration on volume2; with fill, one page of data more, which
    // leaves exactly the limit free.
    void LunVolume(const std::string& file, const std::string& content, bool fill) {
        Write("/volume2/" + file, content);
        if (fill) {
            Write("/volume2/data", std::string(kPage, 'd'));
        }
        // Checks the setup before the precheck runs. The volume starts with 104857600 + 2 * 4096 =
        // 104865792 bytes; the LUN file takes one page and leaves 104861696, and the data page
        // brings it down to 104857600. If the file took two pages, a case would test the wrong
        // side of the limit, and this line shows it.
        EXPECT_EQ(FreeBytes("/volume2"), fill ? kIscsiLimit : kIscsiLimit + kPage);
    }

    // ---- running and judging ------------------------------------------------

    sim::RunResult Precheck(const std::vector<std::string>& args = {"-p"}) {
        return RunUpdater(args);
    }

    // The report exactly as written, and each value as the page's reader gets it.
    void ExpectReport(const std::optional<Report>& expected) {
        // With nullopt the report must be gone, not just empty; its content is printed when it is
        // still there.
        if (!expected) {
            EXPECT_FALSE(appliance_->Exists(kReport)) << appliance_->ReadFile(kReport);
            return;
        }
        EXPECT_EQ(appliance_->ReadFile(kReport), ReportText(*expected));
        const std::string path = appliance_->HostPath(kReport);
        for (const auto& [key, value] : *expected) {
            std::vector<char> read(16384);
            // The expected return value is the length plus one: "no" gives 3 and an empty reason
            // gives 1. Comparing it as well as the text catches a value that was cut or that holds
            // a zero byte. The buffer is far larger than the longest value the cases expect.
            EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), key.c_str(), read.data(),
                                           static_cast<int>(read.size()), 0),
                      static_cast<int>(value.size() + 1))
                << key;
            EXPECT_EQ(std::string(read.data()), value) << key;
        }
        struct stat st {};
        // lstat looks at the name itself. With stat, a link to a regular file of root's would pass
        // both checks below.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
    }
};

// One precheck: the state it finds, the options it gets, and what the upgrade
// page and the administrator see afterwards.
struct PrecheckCase {
    // Becomes part of the test's name through CaseName, so it must be unique within its suite and
    // made of letters, digits and underscores.
    std::string name;
    // May be empty, as for a case that runs on the appliance as configured. It runs after the old
    // report has been written, so it could replace that too.
    std::function<void(PrecheckTest&)> stage;
    // In the cases below this is 0 when the update may go on without a word and 62 when there is
    // anything to tell, even where the report says can_continue="yes". The exit status alone
    // therefore does not tell a hard block from a soft finding.
    int exitStatus;
    std::optional<Report> report;             // nullopt: no report at all
    std::vector<std::string> lines = {};      // lines logged by the precheck
    std::vector<std::string> fragments = {};  // texts some syslog line holds
    std::vector<std::string> args = {"-p"};
    std::vector<std::string> absent = {};  // texts no syslog line holds
    std::function<void(PrecheckTest&)> verify = {};
};

// GoogleTest finds this by the argument's type and uses it in failure messages; without it the
// case would be shown as raw bytes.
void PrintTo(const PrecheckCase& c, std::ostream* os) {
    *os << c.name;
}

class PrecheckCaseTest : public PrecheckTest, public ::testing::WithParamInterface<PrecheckCase> {};

// One body serves all the suites below. It leaves an old report behind, stages the case, runs the
// updater once and then compares status, report and log, with the case's own check last because
// that one may look at calls the run has made.
TEST_P(PrecheckCaseTest, AnswersAndReports) {
    const PrecheckCase& c = GetParam();
    // The old report says "no", so a case that expects another report shows that it was replaced,
    // and a case that expects none shows that it was removed.
    appliance_->WriteFile(kReport, "can_continue=\"no\"\nreason=\"from an earlier run\"\n");
    // Calling an empty std::function throws, so both hooks are tested before use.
    if (c.stage) {
        c.stage(*this);
    }
    const sim::RunResult result = Precheck(c.args);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    // A precheck reports no progress, whether it passes, blocks or fails on bad input.
    EXPECT_TRUE(result.progress.empty());
    ExpectReport(c.report);
    for (const std::string& line : c.lines) {
        // These must come from the precheck's own module. The fragments below are looked for in
        // any syslog line, which suits messages that carry a source position in brackets.
        EXPECT_TRUE(HasLine(result, kModule, line)) << line;
    }
    for (const std::string& fragment : c.fragments) {
        EXPECT_TRUE(result.HasSyslog(fragment)) << fragment;
    }
    // An absent text is how a case shows that a later check was not reached or that a message was
    // left out.
    for (const std::string& fragment : c.absent) {
        EXPECT_FALSE(result.HasSyslog(fragment)) << fragment;
    }
    if (c.verify) {
        c.verify(*this);
    }
}

std::string CaseName(const ::testing::TestParamInfo<PrecheckCase>& info) {
    return info.param.name;
}

using T = PrecheckTest;

// Copied from kEnglish while the program starts, so these constants must stay below that table in
// the same source file; above it they would read a map that is not built yet.
const std::string kFullVolume = kEnglish.at("full_volume_desc");
const std::string kNoteOfLanguage = kEnglish.at("must_read_description_short");
// The bracketed header is what makes the file count as holding LUNs. The case without sections has
// the same free space and passes.
const std::string kLunSection = "[iSCSI_LUN_1]\nname=lun1\n";

// Triggers five findings at once, not in the order in which the report lists them. An empty INFO
// is enough for Fennmoor to count as present. The English and the Chinese case share this setup,
// so between them just the language differs.
void StageEverySoftFinding(T& t) {
    t.Enable("Ormvane");
    t.Enable("Garrowmere");
    t.PackageVersion("packageextractsize", "300000");
    t.Quillary("version=\"2.10.3\"\n");
    t.Write("/var/packages/Fennmoor/INFO", "");
    t.Cluster("exit 3", "exit 0");
}

// Every case here ends in 62 with can_continue="no". The logged version is major * 100 + minor, so
// 5.2 gives 502 and 6.0 gives 600. The version named in the text is the next step and not the
// final one: 2.0 is sent to 2.1, 4.2 to 4.3, 4.3 to 5.0, 5.2-5000 to 5.2-5565, and 5.2-5565 on to
// 6.0-7321. Each boundary needs a case on both sides to stay pinned down.
INSTANTIATE_TEST_SUITE_P(
    HardBlocks, PrecheckCaseTest,
    ::testing::Values(
        PrecheckCase{"ClusterNotHealthy",
                     [](T& t) { t.Cluster("exit 3", "exit 1"); },
                     62,
                     Hard(kEnglish.at("vmm_incompatible_upgrade_suggest")),
                     {"vmm related check fail 1."}},
        PrecheckCase{"ClusterVmsStillRunning",
                     [](T& t) { t.Cluster("exit 3", "exit 2"); },
                     62,
                     Hard(kEnglish.at("vmm_incompatible_upgrade_suggest")),
                     {"vmm related check fail 2."}},
        PrecheckCase{"ClusterVmsStillRunningInChinese",
                     [](T& t) { t.Cluster("exit 3", "exit 2"); },
                     62,
                     Hard(kChinese.at("vmm_incompatible_upgrade_suggest")),
                     {"vmm related check fail 2."},
                     {},
                     {"-l", "cht", "-p"}},
        PrecheckCase{"Version60Build7000",
                     [](T& t) { t.System("6", "0", "7000"); },
                     62,
                     Hard("Please install OVX 6.0-7321 first."),
                     {"orgOVXVersion=600", "Version not enough"}},
        PrecheckCase{"Version52Build5000",
                     [](T& t) { t.System("5", "2", "5000"); },
                     62,
                     Hard("Please install OVX 5.2-5565 first."),
                     {"orgOVXVersion=502", "Version not enough"}},
        PrecheckCase{"Version52Build5565",
                     [](T& t) { t.System("5", "2", "5565"); },
                     62,
                     Hard("Please install OVX 6.0-7321 first."),
                     {"orgOVXVersion=502"}},
        PrecheckCase{"Version43",
                     [](T& t) { t.System("4", "3", "4000"); },
                     62,
                     Hard("Please install OVX 5.0 first."),
                     {"orgOVXVersion=403"}},
        PrecheckCase{"Version42",
                     [](T& t) { t.System("4", "2", "4000"); },
                     62,
                     Hard("Please install OVX 4.3 first."),
                     {"orgOVXVersion=402"}},
        PrecheckCase{"Version20",
                     [](T& t) { t.System("2", "0", "2000"); },
                     62,
                     Hard("Please install OVX 2.1 first."),
                     {"orgOVXVersion=200"}},
        PrecheckCase{"Build7320WithTheSystemsOsName",
                     [](T& t) {
                         // One build below 7321, so a system of version 6.2 is refused with the
                         // text for 6.0-7321.
                         t.System("6", "2", "7320");
                         // The name in the text comes from os_name in this file: KVX here, where
                         // the other cases get OVX.
                         t.Write("/etc.defaults/kavoinfo.conf",
                                 "unique=\"kavo_x86_ts451\"\nos_name=\"KVX\"\n");
                     },
                     62,
                     Hard("Please install KVX 6.0-7321 first."),
                     {"orgOVXVersion=602"}},
        PrecheckCase{"VersionInChinese",
                     [](T& t) { t.System("6", "0", "7000"); },
                     62,
                     Hard("請先安裝 OVX 6.0-7321。"),
                     {"Version not enough"},
                     {},
                     {"-p", "-l", "cht"}},
        PrecheckCase{"IscsiTargetLunsOnAVolumeWithExactlyTheLimitFree",
                     [](T& t) { t.LunVolume("@iSCSITrg/iscsi_lun.conf", kLunSection, true); },
                     62,
                     Hard(kFullVolume + "<br>[/volume2]"),
                     {"Out of free space for iSCSI LUN updater. root path: /volume2",
                      "Failed to pass free volume space hard check for iSCSI LUN updater."}},
        PrecheckCase{"IscsiLunsOnAVolumeWithExactlyTheLimitFree",
                     [](T& t) { t.LunVolume("@iSCSI/LUN/iscsi_lun.conf", kLunSection, true); },
                     62,
                     Hard(kFullVolume + "<br>[/volume2]"),
                     {"Out of free space for iSCSI LUN updater. root path: /volume2"}},
        PrecheckCase{"LdapServerOnAnHaPairAtBuild15016",
                     [](T& t) {
                         // All three conditions are needed for this block. The suite of passing
                         // cases drops them one at a time: build 15017, a stopped server, and no
                         // HA pair.
                         t.HaPair(true);
                         t.System("6", "2", "15016");
                         t.LdapServer("yes");
                     },
                     62,
                     Hard(kEnglish.at("ldap_with_kha_desc") + "<br>"),
                     {"Failed to check ldap server enable state."}},
        PrecheckCase{"PausedLdapServerCountsAsEnabled",
                     [](T& t) {
                         t.HaPair(true);
                         t.System("6", "2", "15016");
                         // The value is neither "yes" nor "no", so this shows that a paused server
                         // is treated like a running one.
                         t.LdapServer("Pause");
                     },
                     62,
                     Hard(kEnglish.at("ldap_with_kha_desc") + "<br>"),
                     {"Failed to check ldap server enable state."}},
        PrecheckCase{"RondeluxOnAnHaPair",
                     [](T& t) {
                         t.HaPair(true);
                         // Status 0 from the package tool means that the package is installed.
                         // Status 1, a missing tool and a killed one all count as not installed.
                         t.Tool(kPackageTool, "exit 0\n");
                     },
                     62,
                     Hard("Remove Rondelux from the HA pair."),
                     {"Failed to check if any conflict pkg exists."},
                     {},
                     {"-p"},
                     {},
                     [](T& t) {
                         // The tool is asked once, and for this package alone. The comparison
                         // covers the whole list of calls, so a further question would fail it.
                         EXPECT_EQ(
                             t.Calls(kPackageTool),
                             (std::vector<std::vector<std::string>>{{"version", "Rondelux"}}));
                     }},
        PrecheckCase{"RondeluxOnAnHaPairInChinese",
                     [](T& t) {
                         t.HaPair(true);
                         // Same finding as above; here the package name must land in the Chinese
                         // text, where the placeholder stands at another place.
                         t.Tool(kPackageTool, "exit 0\n");
                     },
                     62,
                     Hard("請從 HA 移除 Rondelux。"),
                     {"Failed to check if any conflict pkg exists."},
                     {},
                     {"-l", "cht", "-p"}},
        PrecheckCase{"DisasterRecoveryRunning",
                     [](T& t) { t.DisasterRecoveryRunning(); },
                     62,
                     Hard(kEnglish.at("block_new_ovx_dr_desc") + "<br>"),
                     {"Failed to upgrade due to some reason in VexaDR."}},
        // Anyone may create a name in /tmp: another user's override lifts nothing.
        PrecheckCase{"DisasterRecoveryOverrideOfAnotherUser",
                     [](T& t) {
                         t.DisasterRecoveryRunning();
                         t.Write("/tmp/.skip_dr_upgrade_check", "");
                         // The file has to exist before its owner can change. The owner is the one
                         // difference from the passing case with the override file.
                         t.Chown("/tmp/.skip_dr_upgrade_check", 1000);
                     },
                     62,
                     Hard(kEnglish.at("block_new_ovx_dr_desc") + "<br>"),
                     {"Failed to upgrade due to some reason in VexaDR."}},
        PrecheckCase{"FirstHardFindingEndsTheRun",
                     [](T& t) {
                         // Three hard findings are staged together. The cluster is checked first
                         // and ends the run, so neither the version line nor the VexaDR line may
                         // appear in the log.
                         t.Cluster("exit 3", "exit 2");
                         t.System("6", "0", "7000");
                         t.DisasterRecoveryRunning();
                     },
                     62,
                     Hard(kEnglish.at("vmm_incompatible_upgrade_suggest")),
                     {"vmm related check fail 2."},
                     {},
                     {"-p"},
                     {"orgOVXVersion", "VexaDR"}}),
    CaseName);

// Every case here ends in 0 and still writes a report, with can_continue="yes" and an empty
// reason. Most are the counterpart of a blocking case with one condition changed, so a check that
// became too strict shows up here. The cluster and Quillary cases also show that a tool or a
// version that gives no usable answer does not stop the update.
INSTANTIATE_TEST_SUITE_P(
    NothingToReport, PrecheckCaseTest,
    ::testing::Values(
        PrecheckCase{"NothingFound",
                     nullptr,
                     0,
                     Soft(""),
                     {"CheckPackageSizeFullVolume, err=0"},
                     {},
                     {"-p"},
                     {"Inform user or block update flow"}},
        PrecheckCase{
            "NothingFoundInChinese", nullptr, 0, Soft("", kChinese), {}, {}, {"-l", "cht", "-p"}},
        PrecheckCase{"IscsiLunsOnAVolumeWithOnePageMoreThanTheLimit",
                     [](T& t) { t.LunVolume("@iSCSITrg/iscsi_lun.conf", kLunSection, false); }, 0,
                     Soft("")},
        PrecheckCase{"IscsiConfigurationWithoutSections",
                     [](T& t) {
                         // The volume is filled to the limit, so just the missing section keeps it
                         // from being blocked. The second line opens a bracket without closing it
                         // and must not be taken for a header.
                         t.LunVolume("@iSCSITrg/iscsi_lun.conf", "name=lun1\n[not a header\n",
                                     true);
                     },
                     0,
                     Soft(""),
                     {},
                     {},
                     {"-p"},
                     {"Out of free space for iSCSI"}},
        PrecheckCase{"FullVolumeWithoutLuns",
                     [](T& t) { t.Write("/volume2/data", std::string(2 * kPage, 'd')); }, 0,
                     Soft("")},
        PrecheckCase{"LdapServerOnAnHaPairAtBuild15017",
                     [](T& t) {
                         t.HaPair(true);
                         // The first build at which an enabled LDAP server on an HA pair no longer
                         // blocks; 15016 is the last that does.
                         t.System("6", "2", "15017");
                         t.LdapServer("yes");
                     },
                     0, Soft("")},
        PrecheckCase{"StoppedLdapServerAtBuild15016",
                     [](T& t) {
                         t.HaPair(true);
                         t.System("6", "2", "15016");
                         t.LdapServer("no");
                     },
                     0, Soft("")},
        PrecheckCase{"LdapServerWithoutHa",
                     [](T& t) {
                         t.System("6", "2", "15016");
                         // The server and the build would block on an HA pair; without the marker
                         // of a running pair the check does not apply.
                         t.LdapServer("yes");
                     },
                     0, Soft("")},
        PrecheckCase{"RondeluxNotInstalled",
                     [](T& t) {
                         t.HaPair(true);
                         t.Tool(kPackageTool, "exit 1\n");
                     },
                     0, Soft("")},
        PrecheckCase{"PackageToolMissing", [](T& t) { t.HaPair(true); }, 0, Soft("")},
        PrecheckCase{"PackageToolKilled",
                     [](T& t) {
                         t.HaPair(true);
                         // The tool dies by a signal and so has no exit status of its own; that
                         // must not be read as the 0 of an installed package.
                         t.Tool(kPackageTool, "kill -KILL $$\n");
                     },
                     0, Soft("")},
        PrecheckCase{"RondeluxWithoutHa",
                     [](T& t) { t.Tool(kPackageTool, "exit 0\n"); },
                     0,
                     Soft(""),
                     {},
                     {},
                     {"-p"},
                     {},
                     [](T& t) { EXPECT_TRUE(t.Calls(kPackageTool).empty()); }},
        PrecheckCase{"DisasterRecoveryWithTheOverrideFile",
                     [](T& t) {
                         t.DisasterRecoveryRunning();
                         // The file keeps the owner it was created with; handing it to user 1000
                         // is what makes the same override fail among the hard blocks.
                         t.Write("/tmp/.skip_dr_upgrade_check", "");
                     },
                     0, Soft("")},
        PrecheckCase{"DisasterRecoveryOverrideOfAnyKind",
                     [](T& t) {
                         t.DisasterRecoveryRunning();
                         // A directory of this name lifts the block just as a file does: the kind
                         // of entry does not matter, while its owner does.
                         t.MakeDirectory("/tmp/.skip_dr_upgrade_check");
                     },
                     0, Soft("")},
        PrecheckCase{"CompatibleCluster",
                     [](T& t) {
                         // These answers would block hard if the tool were asked. Build 23527
                         // counts as compatible, so the check ends before that, and the empty list
                         // of calls proves it.
                         t.Cluster("exit 3", "exit 2");
                         t.System("6", "2", "23527");
                     },
                     0,
                     Soft(""),
                     {},
                     {},
                     {"-p"},
                     {},
                     [](T& t) { EXPECT_TRUE(t.Calls(kClusterTool).empty()); }},
        PrecheckCase{"SingleHostCluster", [](T& t) { t.Cluster("exit 1", "exit 2"); }, 0, Soft("")},
        PrecheckCase{"ClusterToolMissing",
                     [](T& t) { t.Write(kCccInfo, "runccc=\"yes\"\n"); },
                     0,
                     Soft(""),
                     {"Unknown error -1 when precheck", "VMM precheck softcheck error: [-1]."}},
        PrecheckCase{"ClusterToolTooOld",
                     [](T& t) { t.Cluster("exit 255", "exit 255"); },
                     0,
                     Soft(""),
                     {"VMM precheck softcheck error: [-1]."},
                     {},
                     {"-p"},
                     {"Unknown error"}},
        PrecheckCase{"EnabledMarkerMustBeAFile",
                     [](T& t) { t.MakeDirectory("/var/packages/Bellcove/enabled"); }, 0, Soft("")},
        PrecheckCase{"Quillary3", [](T& t) { t.Quillary("version=\"3.0.0\"\n"); }, 0, Soft("")},
        PrecheckCase{"QuillaryVersionNotANumber", [](T& t) { t.Quillary("version=\"abc.2\"\n"); },
                     0, Soft("")}),
    CaseName);

// Every case here ends in 62 with can_continue="yes": the page has something to show but may go
// on. Each part of the reason ends with a line break tag, also the last one. The parts come in one
// order: incompatible packages, packages that will be removed, free space, Quillary, cluster.
INSTANTIATE_TEST_SUITE_P(
    SoftFindings, PrecheckCaseTest,
    ::testing::Values(
        PrecheckCase{
            "PackagesOfBothTablesInTableOrder",
            [](T& t) {
                // Enabled in another order than the report lists them, so that the order must come
                // from the updater's tables. The directory Cinderholt appears under its display
                // name "Cinder Holt", while the other three look the same in both places.
                t.Enable("Cinderholt");
                t.Enable("Ormvane");
                t.Enable("Bellcove");
                t.Enable("Ketterlin");
            },
            62,
            Soft(kEnglish.at("incompatible_desc") + Li("Ketterlin") + Li("Ormvane") + "<br>" +
                 kEnglish.at("never_support_desc") + Li("Bellcove") + Li("Cinder Holt") + "<br>"),
            {"Inform user or block update flow"}},
        PrecheckCase{"OnlyNeverSupportedPackages",
                     [](T& t) {
                         // Again enabled in reverse of the expected list. With no incompatible
                         // package enabled, that heading must be left out together with its list.
                         t.Enable("Garrowmere");
                         t.Enable("Quarnwell");
                         t.Enable("Tundravale");
                     },
                     62,
                     Soft(kEnglish.at("never_support_desc") + Li("Tundravale") + Li("Quarn Well") +
                          Li("Garrow Mere") + "<br>")},
        PrecheckCase{"OnlyIncompatiblePackages", [](T& t) { t.Enable("Ormvane"); }, 62,
                     Soft(kEnglish.at("incompatible_desc") + Li("Ormvane") + "<br>")},
        PrecheckCase{"NoRoomForThePackagesOnAnyVolume",
                     [](T& t) { t.PackageVersion("packageextractsize", "300000"); },
                     62,
                     Soft(kFullVolume + "<br>"),
                     {"CheckPackageSizeFullVolume, err=-1",
                      "[CheckPackageSizeFullVolume] Find [2] internal volume, external volume "
                      "count= [0]"}},
        PrecheckCase{"Quillary2", [](T& t) { t.Quillary("version=\"2.10.3\"\n"); }, 62,
                     Soft(kEnglish.at("update_to_quillary3") + "<br>")},
        PrecheckCase{"Quillary2WithFennmoor",
                     [](T& t) {
                         t.Quillary("version=\"2.10.3\"\n");
                         // The presence of this package switches to the text that also speaks of
                         // replacing it. The version in its INFO plays no visible part, since the
                         // combined case gets the same text with an empty file.
                         t.Write("/var/packages/Fennmoor/INFO", "version=\"1.0\"\n");
                     },
                     62, Soft(kEnglish.at("update_to_quillary3_and_replace_fennmoor") + "<br>")},
        PrecheckCase{"Quillary1", [](T& t) { t.Quillary("version=\"1\"\n"); }, 62,
                     Soft(kEnglish.at("update_to_quillary3") + "<br>")},
        PrecheckCase{"ClusterWillBecomeIncompatible", [](T& t) { t.Cluster("exit 3", "exit 0"); },
                     62,
                     Soft(kEnglish.at("vmm_will_enter_incompatible_after_update_desc") + "<br>")},
        PrecheckCase{"ClusterVmStopUnknownAnswer",
                     [](T& t) { t.Cluster("exit 3", "exit 7"); },
                     62,
                     Soft(kEnglish.at("vmm_will_enter_incompatible_after_update_desc") + "<br>"),
                     {"Unknown error -1 when precheck"}},
        PrecheckCase{"ClusterToolKilled",
                     [](T& t) { t.Cluster("kill -KILL $$", "kill -KILL $$"); },
                     62,
                     Soft(kEnglish.at("vmm_will_enter_incompatible_after_update_desc") + "<br>"),
                     {"Unknown error -1 when precheck"}},
        PrecheckCase{
            "EveryFindingInOrder", StageEverySoftFinding, 62,
            Soft(kEnglish.at("incompatible_desc") + Li("Ormvane") + "<br>" +
                 kEnglish.at("never_support_desc") + Li("Garrow Mere") + "<br>" + kFullVolume +
                 "<br>" + kEnglish.at("update_to_quillary3_and_replace_fennmoor") + "<br>" +
                 kEnglish.at("vmm_will_enter_incompatible_after_update_desc") + "<br>")},
        PrecheckCase{"EveryFindingInChinese",
                     StageEverySoftFinding,
                     62,
                     Soft(kChinese.at("incompatible_desc") + Li("Ormvane") + "<br>" +
                              kChinese.at("never_support_desc") + Li("Garrow Mere") + "<br>" +
                              kChinese.at("full_volume_desc") + "<br>" +
                              kChinese.at("update_to_quillary3_and_replace_fennmoor") + "<br>" +
                              kChinese.at("vmm_will_enter_incompatible_after_update_desc") + "<br>",
                          kChinese),
                     {},
                     {},
                     {"-l", "cht", "-p"}}),
    CaseName);

// erase ignores a key that is not there, so a misspelt key would return a complete record and the
// case using it would no longer test a missing value.
std::map<std::string, std::string> VersionWithout(const std::string& key) {
    std::map<std::string, std::string> version = sim::DefaultPackageVersion();
    version.erase(key);
    return version;
}

// Bad input ends in one of two ways. Without a readable strings file or version record the answer
// is 62 and there is no report at all, as for the code chineset, which is cut to chinese and finds
// no file. Single texts that are missing or too long, and a Quillary version that cannot be read,
// are logged and the run goes on to a report.
INSTANTIATE_TEST_SUITE_P(
    BadInput, PrecheckCaseTest,
    ::testing::Values(
        PrecheckCase{"NoStringsFileForTheLanguage",
                     nullptr,
                     62,
                     std::nullopt,
                     {},
                     {"Failed to get strings! /volume1/upd@te/texts/xyz/strings[0x"},
                     {"-l", "xyz", "-p"}},
        PrecheckCase{"StringsFileIsADirectory",
                     [](T& t) {
                         // The file has to go first, because a directory cannot be created over a
                         // regular file of the same name.
                         t.Remove("/volume1/upd@te/texts/enu/strings");
                         t.MakeDirectory("/volume1/upd@te/texts/enu/strings");
                     },
                     62,
                     std::nullopt,
                     {},
                     {"Failed to get strings! /volume1/upd@te/texts/enu/strings[0x"}},
        PrecheckCase{"LanguageCutToSevenCharacters",
                     [](T& t) { t.Strings("chineset", StringsFile(kEnglish)); },
                     62,
                     std::nullopt,
                     {},
                     {"Failed to get strings! /volume1/upd@te/texts/chinese/strings[0x"},
                     {"-l", "chineset", "-p"}},
        PrecheckCase{"EmptyLanguageKeepsEnglish", nullptr, 0, Soft(""), {}, {}, {"-l", "", "-p"}},
        // A code names one directory under "texts": one that would climb out of
        // it, or name it by another way, finds no strings file, even where one
        // stands at the place it points to.
        PrecheckCase{"LanguageLeavingThePackageIsMissing",
                     [](T& t) { t.Write("/volume1/x/strings", StringsFile(kEnglish)); },
                     62,
                     std::nullopt,
                     {},
                     {"Failed to get strings! /volume1/upd@te/texts/../../x/strings[0x"},
                     {"-l", "../../x", "-p"}},
        PrecheckCase{"LanguageThroughADotDirectoryIsMissing",
                     nullptr,
                     62,
                     std::nullopt,
                     {},
                     {"Failed to get strings! /volume1/upd@te/texts/./enu/strings[0x"},
                     {"-l", "./enu", "-p"}},
        PrecheckCase{"LanguageOfLettersDigitsUnderscoreAndDashIsRead",
                     [](T& t) { t.Strings("zh_TW-1", StringsFile(kChinese)); },
                     0,
                     Soft("", kChinese),
                     {},
                     {},
                     {"-l", "zh_TW-1", "-p"}},
        PrecheckCase{"MissingKeysGiveEmptyTexts",
                     [](T& t) {
                         // The file can be read but holds no key. The hard block still stands: its
                         // text is empty, and the line break added to it is the whole reason.
                         t.Strings("enu", "# no texts at all\n");
                         t.DisasterRecoveryRunning();
                     },
                     62,
                     Hard("<br>"),
                     {"Failed to upgrade due to some reason in VexaDR."},
                     {"Failed to find key [0x2000 file_get_key_value.c:"}},
        PrecheckCase{
            "MissingVersionTextLetsTheRunGoOn",
            [](T& t) {
                Texts texts = kEnglish;
                // Without its text the version check has nothing to show, so version 6.0 build
                // 7000, which is blocked elsewhere, passes here. The leading note then comes last
                // in the file, unlike in Soft, and therefore the report is spelled out in full.
                texts.erase("not_enough_version");
                t.Strings("enu", StringsFile(texts));
                t.System("6", "0", "7000");
            },
            0,
            Report{{"can_continue", "yes"}, {"reason", ""}, {"leading_note", kNoteOfLanguage}},
            {"orgOVXVersion=600"},
            {"Failed to find key [0x2000 file_get_key_value.c:"},
            {"-p"},
            {"Version not enough"}},
        PrecheckCase{"OverLongTextIsCutToItsBuffer",
                     [](T& t) {
                         // The text is cut to 511 bytes, which with the terminating zero fills a
                         // buffer of 512. The line break is added after the cut and is not lost.
                         t.SetText("block_new_ovx_dr_desc", std::string(600, 'x'));
                         t.DisasterRecoveryRunning();
                     },
                     62,
                     Hard(std::string(511, 'x') + "<br>"),
                     {"Text of block_new_ovx_dr_desc cut to 511 bytes"}},
        PrecheckCase{"OverLongIscsiReasonIsCutToItsBuffer",
                     [](T& t) {
                         // The text itself fits, but the whole reason would be 505 + 4 + 10 = 519
                         // bytes with the tag and "[/volume2]". It is cut at 511, which leaves six
                         // characters after the text: the tag, the bracket and the slash.
                         t.SetText("full_volume_desc", std::string(505, 'y'));
                         t.LunVolume("@iSCSITrg/iscsi_lun.conf", kLunSection, true);
                     },
                     62,
                     Hard(std::string(505, 'y') + "<br>[/"),
                     {"Out of free space for iSCSI LUN updater. root path: /volume2"}},
        PrecheckCase{
            "OverLongNoteIsCutToItsBuffer",
            [](T& t) { t.SetText("must_read_description_short", std::string(1500, 'n')); },
            0,
            Report{
                {"leading_note", std::string(1023, 'n')}, {"can_continue", "yes"}, {"reason", ""}},
            {"Text of must_read_description_short cut to 1023 bytes"}},
        PrecheckCase{"VersionTextWithOtherConversions",
                     [](T& t) {
                         // The first %s takes the version and "%%" becomes "%". All other
                         // conversions, the later %s and the lone % at the end stay as they are. A
                         // real printf with this text would read arguments that were not passed.
                         t.SetText("not_enough_version", "Need %s now: %n %x %s%s 100%% %d %");
                         t.System("6", "0", "7000");
                     },
                     62,
                     Hard("Need OVX 6.0-7321 now: %n %x %s%s 100% %d %"),
                     {"Version not enough"}},
        PrecheckCase{"VersionTextWithoutPlaceholder",
                     [](T& t) {
                         // A text with no place for the version is used as it stands, and the
                         // block still holds.
                         t.SetText("not_enough_version", "Too old.");
                         t.System("6", "0", "7000");
                     },
                     62, Hard("Too old.")},
        PrecheckCase{"PackageTextWithOtherConversions",
                     [](T& t) {
                         // Read from left to right, "%%" becomes "%" and the s after it is plain
                         // text. The next %s is the first real placeholder and takes the name, and
                         // the last one stays.
                         t.SetText("not_supported_pkg_for_kha", "%x%n%%s%s%s");
                         t.HaPair(true);
                         t.Tool(kPackageTool, "exit 0\n");
                     },
                     62, Hard("%x%n%sRondelux%s")},
        PrecheckCase{
            "UnreadableSystemRecord",
            [](T& t) {
                // The build number is among the keys left out, so the system's version cannot be
                // told. This ends the run with no report, unlike a version that is merely too old.
                t.Write("/etc.defaults/VERSION", "majorversion=\"6\"\nminorversion=\"2\"\n");
            },
            62,
            std::nullopt,
            {"Failed to get system info, errorNum = 6", "Failed to parse version to update"}},
        PrecheckCase{"UnreadablePackageRecord",
                     [](T& t) {
                         // One missing key makes the package's whole record unreadable, although
                         // the other values are present.
                         t.Write(std::string(sim::kUpdateDirectory) + "/VERSION",
                                 sim::KeyValueText(VersionWithout("packageextractsize")));
                     },
                     62,
                     std::nullopt,
                     {"Failed to get patch info, errorNum = 7", "soft check failed"}},
        PrecheckCase{"QuillaryVersionWithoutValue",
                     [](T& t) { t.Quillary("version=\n"); },
                     0,
                     Soft(""),
                     {},
                     {"Failed to get Quillary version [0x2000 file_get_key_value.c:"}},
        PrecheckCase{"QuillaryVersionTooLong",
                     [](T& t) { t.Quillary("version=\"2." + std::string(40, '1') + "\"\n"); },
                     0,
                     Soft(""),
                     {},
                     {"Failed to get Quillary version [0x0100 file_get_key_value.c:"}},
        PrecheckCase{"QuillaryVersionEmpty",
                     [](T& t) { t.Quillary("version=\"\"\n"); },
                     0,
                     Soft(""),
                     {},
                     {"Failed to get Quillary version from"}},
        PrecheckCase{"QuillaryVersionOnlyDots",
                     [](T& t) { t.Quillary("version=\"...\"\n"); },
                     0,
                     Soft(""),
                     {"Failed to get Quillary version from ..."}},
        PrecheckCase{"QuillaryInfoIsADirectory",
                     [](T& t) { t.MakeDirectory("/var/packages/Ledgerwick/INFO"); },
                     0,
                     Soft(""),
                     {},
                     {"Failed to get Quillary version [0x0900 file_get_key_value.c:"}}),
    CaseName);

// The passive node leaves the precheck to the active one: nothing is read,
// written or removed.
TEST_F(PrecheckTest, PassiveHaNodeAnswersZeroAndLeavesTheReportAlone) {
    const std::string earlier = "can_continue=\"no\"\nreason=\"from the active node\"\n";
    // The content differs from what the precheck would write, so an unchanged file shows that it
    // was neither rewritten nor removed.
    Write(kReport, earlier);
    HaPair(false);
    // An active node would stop at this block or at the missing texts below. Answering 0 without
    // either message shows that the passive node looks at neither.
    DisasterRecoveryRunning();
    Remove(std::string(sim::kUpdateDirectory) + "/texts");
    const sim::RunResult passive = Precheck();
    EXPECT_EQ(passive.exitStatus, 0);
    EXPECT_EQ(appliance_->ReadFile(kReport), earlier);
    EXPECT_FALSE(passive.HasSyslog("Failed to get strings"));

    // Just the role changes. The same state now gives 62, the old report is removed, and none
    // replaces it because the texts are gone.
    Write("/tmp/ha_role_active", "");
    const sim::RunResult active = Precheck();
    EXPECT_EQ(active.exitStatus, 62);
    EXPECT_FALSE(appliance_->Exists(kReport));
    EXPECT_TRUE(active.HasSyslog("Failed to get strings"));
}

// Between the removal of the report and its writes, anyone may plant an
// entry at its name in /tmp: the report still ends up root's own file holding
// exactly the report, and nothing the entry pointed to is read or changed.
TEST_F(PrecheckTest, ReportIsWrittenOverWhateverWasPlantedAtItsName) {
    // Two of the cases link to places under /etc: one to this file, which must keep its content,
    // and one to a name that does not exist and must not be created.
    const std::string secret = "secret=\"s3cret\"\n";
    Write("/etc/kavo.secret", secret);
    const struct {
        const char* name;
        std::string plant;
    } cases[] = {
        {"link to root's file", "ln -s /etc/kavo.secret " + std::string(kReport)},
        {"link to a missing file", "ln -s /etc/kavo.planted " + std::string(kReport)},
        {"another user's file", "printf 'extra=\"planted\"\\n' > " + std::string(kReport) +
                                    "; chown 1000:1000 " + kReport},
        {"FIFO", "mkfifo " + std::string(kReport)},
        {"another user's empty directory",
         "mkdir " + std::string(kReport) + "; chown 1000:1000 " + kReport},
    };
    // All cases run on one appliance, so each finds the report of the one before. The updater has
    // to remove it before it asks the cluster tool, or ln, mkfifo and mkdir would fail on the name
    // and nothing would be planted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cluster tool plants the entry while it is asked, just before the block.
        Cluster("exit 3", c.plant + "\nexit 2");
        const sim::RunResult result = Precheck();
        EXPECT_EQ(result.exitStatus, 62);
        // Also checks that the entry is a regular file owned by root, which none of the planted
        // entries is.
        ExpectReport(Hard(kEnglish.at("vmm_incompatible_upgrade_suggest")));
        EXPECT_EQ(appliance_->ReadFile("/etc/kavo.secret"), secret);
        EXPECT_FALSE(appliance_->Exists("/etc/kavo.planted"));
        // Looks for temporary files left beside the report. rfind with position 0 matches at the
        // start of the name alone, and the dot keeps the report itself from matching.
        for (const auto& entry :
             std::filesystem::directory_iterator(appliance_->HostPath("/tmp"))) {
            EXPECT_EQ(entry.path().filename().string().rfind("customized_reason.", 0),
                      std::string::npos)
                << entry.path();
        }
    }
}

// A report that cannot be written is logged; the answer stands.
TEST_F(PrecheckTest, UnwritableReportIsLoggedAndTheAnswerStands) {
    // A directory with something in it can be neither removed by rmdir nor replaced by a rename.
    // The empty directory in the test above is no such obstacle.
    MakeDirectory(std::string(kReport) + "/kept");
    const sim::RunResult nothing = Precheck();
    EXPECT_EQ(nothing.exitStatus, 0);
    EXPECT_TRUE(nothing.HasSyslog("Failed to set key value [0x0900 file_open_fixed_tmp.c:"));

    // The directory is still in place, so the second run fails to write in the same way, this time
    // with a hard block to report. Its status must come from the finding and not from the write.
    DisasterRecoveryRunning();
    const sim::RunResult blocked = Precheck();
    EXPECT_EQ(blocked.exitStatus, 62);
    EXPECT_TRUE(HasLine(blocked, kModule, "Failed to upgrade due to some reason in VexaDR."));
    EXPECT_TRUE(blocked.HasSyslog("Failed to set key value [0x0900 file_open_fixed_tmp.c:"));
    // The obstacle and its content must survive both runs; clearing the name by deleting the whole
    // tree would fail here.
    EXPECT_TRUE(appliance_->Exists(std::string(kReport) + "/kept"));
}

// Packages have no room to ask for when no plain "/volume" mount exists.
class UsbOnlyPrecheckTest : public PrecheckTest {
  protected:
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig& package) override {
        // The base runs first so that its texts stay in the package; then the volumes are replaced
        // by a single USB one.
        PrecheckTest::Configure(config, package);
        config.volumes = {{"/volumeUSB1/usbshare", 64ull << 20}};
        // The table lists /volume1 and /volume2, which this appliance does not have.
        config.files.erase(VOLTAB_PATH);
        package.directory = "/volumeUSB1/usbshare/upd@te";
        package.version["packageextractsize"] = "10000000";
    }
};

TEST_F(UsbOnlyPrecheckTest, FreeSpaceCheckPasses) {
    // The updater is started by its full path on the USB volume, where this fixture has placed the
    // package.
    sim::RunOptions options;
    options.argv = {"/volumeUSB1/usbshare/upd@te/updater", "-p"};
    const sim::RunResult result = appliance_->Run(options);
    EXPECT_EQ(result.exitStatus, 0);
    ExpectReport(Soft(""));
    // The package asks for 10000000 here, while 300000 was already too much for the two plain
    // volumes. Passing therefore shows that the demand is not held against the USB volume, and the
    // missing count line shows that the volumes were not searched for room.
    EXPECT_TRUE(HasLine(result, kModule, "CheckPackageSizeFullVolume, err=0"));
    EXPECT_FALSE(result.HasSyslog("external volume count"));
}

}  // namespace
