// kavosim as a release engineer uses it: the sample package run on appliance
// profiles with a JSON report, checked without side effects when good or
// broken, interrupted and continued, and refused with one clear line when an
// input is bad.
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>

#include "kavosim_fixture.h"

namespace {

using kavosim_test::Field;
using kavosim_test::Int;
using kavosim_test::Json;
using kavosim_test::KavosimTest;
using kavosim_test::Outcome;
using kavosim_test::ReadText;
using kavosim_test::Str;
using kavosim_test::Tree;
using kavosim_test::WriteText;

const std::vector<std::string> kFullUpdate = {"A:10", "P:0",   "P:10", "P:30",  "P:40",
                                              "P:60", "P:70",  "P:80", "P:100", "C:0",
                                              "C:70", "C:100", "R:0",  "R:0"};

// The keys of a report and their JSON types; a report lacking one, or holding
// one of another type, does not follow the documented schema.
using Schema = std::vector<std::pair<const char*, json_type>>;
const Schema kReportSchema = {
    {"schema", json_type_string},  {"package", json_type_string},
    {"updater", json_type_object}, {"profile", json_type_object},
    {"faults", json_type_array},   {"boot_partitions_before", json_type_object},
    {"runs", json_type_array},     {"exit_status", json_type_int},
    {"duration_ms", json_type_int}};
const Schema kRunSchema = {{"label", json_type_string},
                           {"argv", json_type_array},
                           {"exit_status", json_type_int},
                           {"meaning", json_type_string},
                           {"signaled", json_type_boolean},
                           {"duration_ms", json_type_int},
                           {"progress", json_type_array},
                           {"message", json_type_string},
                           {"update_log", json_type_string},
                           {"syslog", json_type_array},
                           {"output", json_type_string},
                           {"tool_calls", json_type_object},
                           {"boot_partitions_after", json_type_object},
                           {"staged", json_type_object},
                           {"recover_patch", json_type_object},
                           {"mounts_left", json_type_array}};
const Schema kFileSchema = {{"file", json_type_string},
                            {"size", json_type_int},
                            {"cksum", json_type_int},
                            {"sha256", json_type_string}};

void ExpectSchema(json_object* object, const Schema& schema, const std::string& where) {
    ASSERT_NE(object, nullptr) << where;
    for (const auto& [key, type] : schema) {
        json_object* value = Field(object, key);
        EXPECT_TRUE(value != nullptr && json_object_is_type(value, type)) << where << "." << key;
    }
}

std::vector<std::string> ProgressOf(json_object* run) {
    std::vector<std::string> records;
    json_object* progress = Field(run, "progress");
    for (size_t i = 0; progress != nullptr && i < json_object_array_length(progress); ++i) {
        json_object* record = json_object_array_get_idx(progress, i);
        records.push_back(Str(record, "stage") + ":" + std::to_string(Int(record, "value")));
    }
    return records;
}

// name -> cksum of a list of files in a report.
std::map<std::string, int64_t> Cksums(json_object* files) {
    std::map<std::string, int64_t> sums;
    for (size_t i = 0; files != nullptr && i < json_object_array_length(files); ++i) {
        json_object* file = json_object_array_get_idx(files, i);
        ExpectSchema(file, kFileSchema, "file");
        sums[Str(file, "file")] = Int(file, "cksum");
    }
    return sums;
}

// The checksum each name has in a checksum list's lines.
std::map<std::string, int64_t> ListedCksums(const std::string& list) {
    std::map<std::string, int64_t> sums;
    std::istringstream lines(list);
    std::string crc, size, name, rest;
    while (lines >> crc >> size >> name && std::getline(lines, rest)) {
        sums[name] = std::stoll(crc);
    }
    return sums;
}

size_t CallCount(json_object* run, const char* tool) {
    json_object* calls = Field(Field(run, "tool_calls"), tool);
    return calls == nullptr ? 0 : json_object_array_length(calls);
}

bool HasSyslog(json_object* run, const std::string& text, int priority) {
    json_object* lines = Field(run, "syslog");
    for (size_t i = 0; lines != nullptr && i < json_object_array_length(lines); ++i) {
        json_object* line = json_object_array_get_idx(lines, i);
        if (Str(line, "text").find(text) != std::string::npos &&
            Int(line, "priority") == priority) {
            return true;
        }
    }
    return false;
}

// ---- run -----------------------------------------------------------------------

struct ProfileRun {
    const char* profile;
    size_t sfdiskCalls;  // a single disk is measured through sfdisk, RAID through md0
};

void PrintTo(const ProfileRun& run, std::ostream* out) {
    *out << run.profile;
}

class RunTest : public KavosimTest, public ::testing::WithParamInterface<ProfileRun> {};

TEST_P(RunTest, ReportsTheWholeUpdate) {
    const std::string package = DemoPackage();
    const std::string list = ReadText(package + "/checksum.kavo");
    const auto before = Tree(package);
    const Outcome outcome = Kavosim({"run", "--package", package, "--profile", GetParam().profile,
                                     "--report", dir_ + "/report.json"});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(Tree(package), before);  // the run used a copy
    // Not a terminal: one line per record, no carriage returns.
    EXPECT_EQ(outcome.out.find('\r'), std::string::npos);
    for (const std::string& record : kFullUpdate) {
        EXPECT_NE(outcome.out.find("\n  " + record + " "), std::string::npos) << record;
    }

    const Json report(ReadText(dir_ + "/report.json"));
    ExpectSchema(report.get(), kReportSchema, "report");
    EXPECT_EQ(Str(report.get(), "schema"), "kavosim-report/1");
    EXPECT_EQ(Str(Field(report.get(), "profile"), "name"), GetParam().profile);
    EXPECT_EQ(Str(Field(report.get(), "updater"), "source"), "package");
    EXPECT_EQ(Int(report.get(), "exit_status"), 0);
    json_object* runs = Field(report.get(), "runs");
    ASSERT_EQ(json_object_array_length(runs), 1u);
    json_object* run = json_object_array_get_idx(runs, 0);
    ExpectSchema(run, kRunSchema, "run");
    EXPECT_EQ(Int(run, "exit_status"), 0);
    EXPECT_EQ(Str(run, "stage"), "R");
    EXPECT_EQ(Str(run, "meaning"), "update completed, reboot to finish");
    EXPECT_EQ(ProgressOf(run), kFullUpdate);
    json_object* progress = Field(run, "progress");
    for (size_t i = 1; i < json_object_array_length(progress); ++i) {
        EXPECT_LE(Int(json_object_array_get_idx(progress, i - 1), "ms"),
                  Int(json_object_array_get_idx(progress, i), "ms"));
    }
    EXPECT_NE(Str(run, "update_log").find("\tUpgrade from version 6.2.7321 to version 6.2.7400\n"),
              std::string::npos);
    EXPECT_EQ(Str(run, "message"), "");
    EXPECT_TRUE(HasSyslog(run, "Congratulations!! The update has been completed!!", 11));

    // The new images on the second boot partition, as the package lists them.
    const auto listed = ListedCksums(list);
    const auto before2 = Cksums(Field(Field(report.get(), "boot_partitions_before"), "kavoboot2"));
    const auto after2 = Cksums(Field(Field(run, "boot_partitions_after"), "kavoboot2"));
    for (const char* image : {"zImage", "rd.gz", "grub_cksum.kavo"}) {
        EXPECT_EQ(after2.at(image), listed.at(image)) << image;
        EXPECT_NE(before2.at(image), listed.at(image)) << image;
    }
    // The system image staged with its one-line list, and the recover patch.
    json_object* volume = Field(Field(run, "staged"), "/volume1");
    const auto staged = Cksums(Field(volume, "files"));
    EXPECT_EQ(staged.count("KavoUpgrade.tar"), 1u);
    EXPECT_EQ(staged.count("KavoUpgradePackages/Sample.kpk"), 1u);
    EXPECT_EQ(ListedCksums(Str(Field(volume, "lists"), "checksum.kavo")).at("KavoUpgrade.tar"),
              staged.at("KavoUpgrade.tar"));
    json_object* patch = Field(run, "recover_patch");
    const auto patchFiles = Cksums(Field(patch, "files"));
    for (const char* name : {"updater", "VERSION", "zImage", "checksum.kavo"}) {
        EXPECT_EQ(patchFiles.count(name), 1u) << name;
    }
    EXPECT_EQ(patchFiles.count("hda1.tgz"), 0u);
    EXPECT_EQ(ListedCksums(Str(patch, "list")).at("zImage"), listed.at("zImage"));
    // The stand-ins' calls: the checksum tool verified the partition.
    EXPECT_GE(CallCount(run, "/usr/bin/cksum"), 3u);
    EXPECT_EQ(CallCount(run, "/sbin/sfdisk"), GetParam().sfdiskCalls);
}

INSTANTIATE_TEST_SUITE_P(Profiles, RunTest,
                         ::testing::Values(ProfileRun{"single-disk", 2}, ProfileRun{"raid", 0}),
                         [](const auto& info) {
                             std::string name = info.param.profile;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST_F(KavosimTest, ToolAnswerAndVolumeSizeChangeTheRun) {
    const std::string package = DemoPackage();
    // The VM cluster's preparation refuses (2 -> 56).
    Outcome outcome =
        Kavosim({"run", "--package", package, "--profile", "vm-cluster", "--tool-exit",
                 "/usr/kavo/bin/kavocccupgradeprepare=2", "--report", dir_ + "/refused.json"});
    EXPECT_EQ(outcome.status, 56) << outcome.err;
    {
        const Json report(ReadText(dir_ + "/refused.json"));
        json_object* run = json_object_array_get_idx(Field(report.get(), "runs"), 0);
        EXPECT_EQ(ProgressOf(run), (std::vector<std::string>{"A:-56"}));
        EXPECT_EQ(CallCount(run, "/usr/kavo/bin/kavocccupgradeprepare"), 1u);
        EXPECT_EQ(Str(run, "meaning"),
                  "the virtual-machine cluster preparation refused the update");
        EXPECT_EQ(json_object_array_length(Field(report.get(), "faults")), 1u);
    }
    // A volume too small to decompress the system image: it is moved.
    outcome = Kavosim({"run", "--package", package, "--profile", "single-disk", "--volume-size",
                       "/volume1=16M", "--report", dir_ + "/moved.json"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const Json report(ReadText(dir_ + "/moved.json"));
    json_object* run = json_object_array_get_idx(Field(report.get(), "runs"), 0);
    const auto staged = Cksums(Field(Field(Field(run, "staged"), "/volume1"), "files"));
    EXPECT_EQ(staged.count("KavoUpgrade.tar.gz"), 1u);
    EXPECT_EQ(staged.count("KavoUpgrade.tar"), 0u);
    EXPECT_EQ(Int(json_object_array_get_idx(Field(Field(report.get(), "profile"), "volumes"), 0),
                  "bytes"),
              16 << 20);
}

// ---- check ----------------------------------------------------------------------

struct CheckCase {
    const char* name;
    std::function<void(const std::string& package)> damage;
    int status;
    const char* failing;  // the check that fails first; "" when none
    const char* detail;   // part of its text
};

void SetKey(const std::string& file, const std::string& key, const std::string& value) {
    const std::string text = ReadText(file);
    WriteText(file, std::regex_replace(text, std::regex(key + "=\"[^\"]*\""),
                                       key + "=\"" + value + "\""));
}

const CheckCase kCheckCases[] = {
    {"good", nullptr, 0, "", ""},
    {"wrong_model",
     [](const std::string& package) { SetKey(package + "/VERSION", "unique", "kavo_arm_ts131"); },
     12, "model", "the package is for kavo_arm_ts131, the appliance is kavo_x86_ts451"},
    {"damaged_image",
     [](const std::string& package) {
         std::fstream image(package + "/rd.gz", std::ios::in | std::ios::out | std::ios::binary);
         image.seekp(100);
         image.put('X');
     },
     21, "boot images", "rd.gz"},
    {"damaged_xz",
     [](const std::string& package) {
         std::filesystem::resize_file(package + "/hda1.tgz",
                                      std::filesystem::file_size(package + "/hda1.tgz") - 20);
     },
     26, "hda1.tgz", "not a complete xz stream"},
    {"too_old_a_system",  // through a profile file, see the test
     nullptr, 20, "upgrade path", "Please upgrade to OVX 6.0-7321 first."},
};

void PrintTo(const CheckCase& c, std::ostream* out) {
    *out << c.name;
}

class CheckTest : public KavosimTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckTest, FindsWhatTheUpdaterWouldAndChangesNothing) {
    const CheckCase& c = GetParam();
    const std::string package = DemoPackage();
    if (c.damage) {
        c.damage(package);
    }
    std::string profile = "single-disk";
    if (std::string(c.name) == "too_old_a_system") {
        profile = dir_ + "/old.profile";
        WriteText(profile, "# an appliance left at 6.2-7000\nbase=\"raid\"\nbuild=\"7000\"\n");
    }
    const auto before = Tree(package);
    const Outcome text = Kavosim({"check", "--package", package, "--profile", profile});
    EXPECT_EQ(text.status, c.status) << text.out << text.err;
    EXPECT_NE(text.out.find("Nothing was changed"), std::string::npos) << text.out;
    const Outcome json = Kavosim({"check", "--package", package, "--profile", profile, "--json"});
    EXPECT_EQ(json.status, c.status);
    EXPECT_EQ(Tree(package), before);

    const Json findings(json.out);
    EXPECT_EQ(Str(findings.get(), "schema"), "kavosim-check/1");
    EXPECT_EQ(Int(findings.get(), "exit_status"), c.status);
    EXPECT_EQ(json_object_array_length(Field(findings.get(), "side_effects")), 0u);
    json_object* list = Field(findings.get(), "findings");
    std::string firstFailing;
    std::set<std::string> checks;
    for (size_t i = 0; i < json_object_array_length(list); ++i) {
        json_object* finding = json_object_array_get_idx(list, i);
        checks.insert(Str(finding, "check"));
        if (json_object_get_boolean(Field(finding, "ok")) == 0 && firstFailing.empty()) {
            firstFailing = Str(finding, "check");
            EXPECT_EQ(Int(finding, "exit_code"), c.status);
            EXPECT_NE(Str(finding, "detail").find(c.detail), std::string::npos)
                << Str(finding, "detail");
        }
    }
    EXPECT_EQ(firstFailing, c.failing);
    for (const char* check : {"VERSION", "model", "upgrade path", "system partition", "analysis",
                              "boot images", "hda1.tgz"}) {
        EXPECT_EQ(checks.count(check), 1u) << check;
    }
}

INSTANTIATE_TEST_SUITE_P(Packages, CheckTest, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- bad input --------------------------------------------------------------------

struct BadInput {
    const char* name;
    std::function<std::vector<std::string>(const std::string& dir, const std::string& package)>
        args;
    const char* error;  // part of the one line on standard error
};

const BadInput kBadInputs[] = {
    {"no_such_package",
     [](const std::string& dir, const std::string&) {
         return std::vector<std::string>{"run", "--package", dir + "/none", "--profile", "raid"};
     },
     "No such file or directory"},
    {"package_is_a_file",
     [](const std::string&, const std::string& package) {
         return std::vector<std::string>{"check", "--package", package + "/VERSION", "--profile",
                                         "raid"};
     },
     "not a directory"},
    {"package_without_VERSION",
     [](const std::string& dir, const std::string&) {
         std::filesystem::create_directory(dir + "/empty");
         return std::vector<std::string>{"check", "--package", dir + "/empty", "--profile", "raid"};
     },
     "no readable VERSION"},
    {"unknown_profile",
     [](const std::string&, const std::string& package) {
         return std::vector<std::string>{"run", "--package", package, "--profile", "ts-9999"};
     },
     "unknown profile \"ts-9999\""},
    {"malformed_profile_file",
     [](const std::string& dir, const std::string& package) {
         WriteText(dir + "/bad.profile", "base=\"raid\"\nha=\"sometimes\"\n");
         return std::vector<std::string>{"check", "--package", package, "--profile",
                                         dir + "/bad.profile"};
     },
     "bad.profile:2: bad value \"sometimes\" for ha"},
    {"report_cannot_be_written",
     [](const std::string& dir, const std::string& package) {
         return std::vector<std::string>{"run",
                                         "--package",
                                         package,
                                         "--profile",
                                         "raid",
                                         "--report",
                                         dir + "/no/such/dir/report.json"};
     },
     "report "},
    {"updater_not_executable",
     [](const std::string& dir, const std::string& package) {
         WriteText(dir + "/updater", "#!/bin/sh\nexit 0\n");
         chmod((dir + "/updater").c_str(), 0644);
         return std::vector<std::string>{"run",  "--package", package,         "--profile",
                                         "raid", "--updater", dir + "/updater"};
     },
     "not an executable file"},
    {"then_without_kill_at",
     [](const std::string&, const std::string& package) {
         return std::vector<std::string>{"run",  "--package", package,  "--profile",
                                         "raid", "--then",    "restart"};
     },
     "--then takes rerun or restart, after --kill-at"},
    {"package_updater_not_executable",
     [](const std::string&, const std::string& package) {
         chmod((package + "/updater").c_str(), 0644);
         return std::vector<std::string>{"run", "--package", package, "--profile", "raid"};
     },
     "the package's updater"},
};

void PrintTo(const BadInput& c, std::ostream* out) {
    *out << c.name;
}

class BadInputTest : public KavosimTest, public ::testing::WithParamInterface<BadInput> {};

// kavosim runs with a private /dev/loop-control that the test watches: an
// appliance (its loop devices) would open it first.
TEST_P(BadInputTest, OneLineExitTwoAndNoAppliance) {
    const std::string package = DemoPackage();
    const std::vector<std::string> args = GetParam().args(dir_, package);
    const std::string control = dir_ + "/loop-control";
    WriteText(control, "");
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, control.c_str(), IN_OPEN), 0);
    const Outcome outcome = Kavosim(args, [&control] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(control.c_str(), "/dev/loop-control", nullptr, MS_BIND, nullptr) != 0) {
            _exit(125);
        }
    });
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(std::regex_match(outcome.err, std::regex("kavosim: [^\n]+\n"))) << outcome.err;
    EXPECT_NE(outcome.err.find(GetParam().error), std::string::npos) << outcome.err;
    char events[256];
    EXPECT_LT(read(watch, events, sizeof events), 0) << "an appliance was started";
    close(watch);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/no/such/dir"));
}

INSTANTIATE_TEST_SUITE_P(Inputs, BadInputTest, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- conventions --------------------------------------------------------------------

TEST_F(KavosimTest, HelpNamesEveryCommandAndOptionAndVersionAnswers) {
    for (const char* flag : {"--help", "-h"}) {
        const Outcome help = Kavosim({flag});
        EXPECT_EQ(help.status, 0) << flag;
        EXPECT_EQ(help.err, "");
        for (const char* word : {"run", "check", "profiles", "demo-package", "demo", "--package",
                                 "--profile", "--updater", "--report", "--keep", "--kill-at",
                                 "--then", "--tool-exit", "--volume-size", "--json", "--version"}) {
            EXPECT_NE(help.out.find(std::string(" ") + word + " "), std::string::npos) << word;
        }
    }
    const Outcome version = Kavosim({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("kavosim [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
    const Outcome profiles = Kavosim({"profiles"});
    EXPECT_EQ(profiles.status, 0);
    for (const char* name : {"single-disk", "raid", "emmc", "network-install", "ha-active",
                             "ha-passive", "dual-head", "vm-cluster"}) {
        EXPECT_NE(profiles.out.find(std::string(name) + " "), std::string::npos) << name;
    }
    const Outcome unknown = Kavosim({"frobnicate"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "kavosim: unknown command frobnicate (see kavosim --help)\n");
}

// ---- interrupted runs ---------------------------------------------------------------

struct Interruption {
    const char* then;
    const char* label;   // of the second run
    bool mountsTheBoot;  // the second run gets the boot partition (a restart unmounted it)
};

void PrintTo(const Interruption& c, std::ostream* out) {
    *out << c.then;
}

class KillTest : public KavosimTest, public ::testing::WithParamInterface<Interruption> {};

TEST_P(KillTest, KilledAtARecordAndContinued) {
    const std::string package = DemoPackage();
    const Outcome outcome =
        Kavosim({"run", "--package", package, "--profile", "single-disk", "--kill-at", "P:40",
                 "--then", GetParam().then, "--report", dir_ + "/report.json"});
    const Json report(ReadText(dir_ + "/report.json"));
    ExpectSchema(report.get(), kReportSchema, "report");
    json_object* runs = Field(report.get(), "runs");
    ASSERT_EQ(json_object_array_length(runs), 2u) << outcome.out << outcome.err;
    json_object* killed = json_object_array_get_idx(runs, 0);
    json_object* second = json_object_array_get_idx(runs, 1);
    ExpectSchema(killed, kRunSchema, "killed run");
    ExpectSchema(second, kRunSchema, "second run");
    EXPECT_EQ(Str(killed, "killed_at"), "P:40");
    EXPECT_EQ(Int(killed, "exit_status"), 128 + 9);
    EXPECT_EQ(Str(killed, "meaning"), "killed by --kill-at");
    const std::vector<std::string> upToTheKill(kFullUpdate.begin(), kFullUpdate.begin() + 5);
    EXPECT_EQ(ProgressOf(killed), upToTheKill);
    // Killed as it went to report P:60: the images are installed, the
    // partition is still mounted, and the settle and verification never came.
    const auto listed = ListedCksums(ReadText(package + "/checksum.kavo"));
    EXPECT_EQ(Cksums(Field(Field(killed, "boot_partitions_after"), "kavoboot2")).at("zImage"),
              listed.at("zImage"));
    json_object* mounts = Field(killed, "mounts_left");
    ASSERT_EQ(json_object_array_length(mounts), 1u);
    EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(mounts, 0)), "/tmp/bootmnt");
    EXPECT_EQ(Str(second, "label"), GetParam().label);
    EXPECT_EQ(Field(second, "killed_at"), nullptr);
    const std::vector<std::string> again = ProgressOf(second);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.front().substr(0, 2), "A:");
    if (GetParam().mountsTheBoot) {
        EXPECT_NE(std::find(again.begin(), again.end(), "P:10"), again.end());
        EXPECT_EQ(json_object_array_length(Field(second, "mounts_left")), 0u);
    }
    EXPECT_EQ(Int(second, "exit_status"), outcome.status);
    EXPECT_EQ(Int(report.get(), "exit_status"), outcome.status);
    json_object* faults = Field(report.get(), "faults");
    ASSERT_EQ(json_object_array_length(faults), 2u);
    EXPECT_EQ(std::string(json_object_get_string(json_object_array_get_idx(faults, 1))),
              std::string("--then ") + GetParam().then);
}

INSTANTIATE_TEST_SUITE_P(Then, KillTest,
                         ::testing::Values(Interruption{"rerun", "rerun", false},
                                           Interruption{"restart", "after restart", true}),
                         [](const auto& info) { return std::string(info.param.then); });

}  // namespace
