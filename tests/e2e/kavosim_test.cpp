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

// Drives the kavosim binary through its commands and judges it by exit status, both output streams
// and the JSON and JUnit files it writes. A typical test writes a sample package into the scratch
// directory, perhaps damages it, runs a command and reads the result through small helpers that
// turn JSON lists into maps and vectors. The parameterised suites take their cases from tables or
// short value lists, and a field of each case becomes the test's name. The records here are the
// progress of an undisturbed run as stage:value: RunTest expects all of them, KillTest the first
// five.
const std::vector<std::string> kFullUpdate = {"A:10", "P:0",   "P:10", "P:30",  "P:40",
                                              "P:60", "P:70",  "P:80", "P:100", "C:0",
                                              "C:70", "C:100", "R:0",  "R:0"};

// The keys of a report and their JSON types; a report lacking one, or holding
// one of another type, does not follow the documented schema.
using Schema = std::vector<std::pair<const char*, json_type>>;
// Names the required keys alone. ExpectSchema looks up what is listed and ignores the rest, so
// optional keys such as package_version, which RunTest reads by itself, need no entry here.
const Schema kReportSchema = {
    {"schema", json_type_string},  {"package", json_type_string},
    {"updater", json_type_object}, {"profile", json_type_object},
    {"faults", json_type_array},   {"boot_partitions_before", json_type_object},
    {"runs", json_type_array},     {"exit_status", json_type_int},
    {"duration_ms", json_type_int}};
// Holds for a killed run as well as for a completed one. killed_at is left out because KillTest
// expects it in the first run and its absence in the second.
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
// Cksums applies this to each entry it reads, so a file list that is turned into a map has its
// types checked on the way.
const Schema kFileSchema = {{"file", json_type_string},
                            {"size", json_type_int},
                            {"cksum", json_type_int},
                            {"sha256", json_type_string}};

// The assertion returns from this helper alone, and the calling test goes on. A key whose value is
// JSON null counts as missing, since json-c represents null as a null pointer.
void ExpectSchema(json_object* object, const Schema& schema, const std::string& where) {
    ASSERT_NE(object, nullptr) << where;
    for (const auto& [key, type] : schema) {
        json_object* value = Field(object, key);
        EXPECT_TRUE(value != nullptr && json_object_is_type(value, type)) << where << "." << key;
    }
}

// Turns each record into text such as "P:40", or "A:-56" for a failure, so that a whole run
// compares with a list of strings. A missing progress array gives an empty vector, and a record
// without a stage gives "<missing stage>:..." which shows up in the failed comparison.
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
    // A missing list yields an empty map. Callers that then use count see 0, and those that use at
    // get an exception, which googletest reports as a failure of that test. If a name came twice,
    // the later entry would win.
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
    // Only the first three fields are wanted. getline swallows the others up to the line's end;
    // without it the fourth field would be read as the next line's checksum. The checksum is
    // parsed as a 64-bit number because a 32-bit CRC can be as large as 4294967295.
    while (lines >> crc >> size >> name && std::getline(lines, rest)) {
        sums[name] = std::stoll(crc);
    }
    return sums;
}

size_t CallCount(json_object* run, const char* tool) {
    // Field accepts a null object, so the nested lookup also works when tool_calls is missing. A
    // tool without an entry counts as 0 calls, the answer the raid profile expects for sfdisk.
    json_object* calls = Field(Field(run, "tool_calls"), tool);
    return calls == nullptr ? 0 : json_object_array_length(calls);
}

// Text and priority must match on the same line: the text as a substring, the priority exactly.
// The right message logged at another priority is therefore not found.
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

// googletest finds this overload through the parameter's namespace and uses it to print the
// parameter. Without it a failure would show the struct as raw bytes. The other parameter types
// have one for the same reason.
void PrintTo(const ProfileRun& run, std::ostream* out) {
    *out << run.profile;
}

class RunTest : public KavosimTest, public ::testing::WithParamInterface<ProfileRun> {};

TEST_P(RunTest, ReportsTheWholeUpdate) {
    const std::string package = DemoPackage();
    // Read before the run and kept as the source of the expected checksums for the boot partition
    // and the recover patch below.
    const std::string list = ReadText(package + "/checksum.kavo");
    const auto before = Tree(package);
    const Outcome outcome = Kavosim({"run", "--package", package, "--profile", GetParam().profile,
                                     "--report", dir_ + "/report.json"});
    // Asserted and not merely expected, because the steps below read a report that a failed run
    // may not have written.
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(Tree(package), before);  // the run used a copy
    // Not a terminal: one line per record, no carriage returns.
    EXPECT_EQ(outcome.out.find('\r'), std::string::npos);
    for (const std::string& record : kFullUpdate) {
        // The surrounding characters delimit the record: with the trailing space, P:10 is not
        // satisfied by a line for P:100. R:0 is in the list twice, but one line would satisfy both
        // searches here; the comparison with ProgressOf below checks the repetition.
        EXPECT_NE(outcome.out.find("] " + record + " "), std::string::npos) << record;
    }

    // The Json object owns the whole document. The pointers that Field and
    // json_object_array_get_idx hand out below are borrowed from it, so it has to outlive them.
    const Json report(ValidJson(dir_ + "/report.json"));
    ExpectSchema(report.get(), kReportSchema, "report");
    EXPECT_EQ(Str(report.get(), "schema"), "kavosim-report/3");
    EXPECT_EQ(Str(Field(report.get(), "profile"), "name"), GetParam().profile);
    EXPECT_EQ(Str(Field(report.get(), "profile"), "source"), "built-in");
    EXPECT_EQ(Str(report.get(), "package_version"), "OVX 6.2-7400 for kavo_x86_ts451");
    // Compared as text, which gives the order in time for timestamps of one fixed-width format
    // with the largest unit first.
    EXPECT_LE(Str(report.get(), "started_at"), Str(report.get(), "finished_at"));
    EXPECT_EQ(Str(Field(report.get(), "updater"), "source"), "package");
    EXPECT_EQ(Int(report.get(), "exit_status"), 0);
    json_object* runs = Field(report.get(), "runs");
    // Without --then there is a single run. The assertion protects the index 0 below.
    ASSERT_EQ(json_object_array_length(runs), 1u);
    json_object* run = json_object_array_get_idx(runs, 0);
    ExpectSchema(run, kRunSchema, "run");
    EXPECT_EQ(Int(run, "exit_status"), 0);
    EXPECT_EQ(Str(run, "stage"), "R");
    EXPECT_EQ(Str(run, "meaning"), "update completed, reboot to finish");
    // Compares the complete sequence, so a missing, additional, repeated or reordered record
    // fails.
    EXPECT_EQ(ProgressOf(run), kFullUpdate);
    json_object* progress = Field(run, "progress");
    // Starts at 1 to compare each record with the one before it. Equal times are accepted, as two
    // records can fall in the same millisecond.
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
    // The same partition before and after the run. An image must equal the listed checksum
    // afterwards and differ from it beforehand; without the second condition, a partition that
    // held the new images from the start would pass although the run had copied nothing.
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
    // The staged list is parsed like the package's own and compared with the checksum the report
    // gives for the staged file, so the list and the file beside it have to agree.
    EXPECT_EQ(ListedCksums(Str(Field(volume, "lists"), "checksum.kavo")).at("KavoUpgrade.tar"),
              staged.at("KavoUpgrade.tar"));
    json_object* patch = Field(run, "recover_patch");
    const auto patchFiles = Cksums(Field(patch, "files"));
    for (const char* name : {"updater", "VERSION", "zImage", "checksum.kavo"}) {
        EXPECT_EQ(patchFiles.count(name), 1u) << name;
    }
    // The system image must stay out of the recover patch, while the boot image in it is listed
    // with the same checksum as in the package.
    EXPECT_EQ(patchFiles.count("hda1.tgz"), 0u);
    EXPECT_EQ(ListedCksums(Str(patch, "list")).at("zImage"), listed.at("zImage"));
    // The stand-ins' calls: the checksum tool verified the partition.
    EXPECT_GE(CallCount(run, "/usr/bin/cksum"), 3u);
    // An exact count, unlike the lower bound above: 2 calls for single-disk and 0 for raid.
    EXPECT_EQ(CallCount(run, "/sbin/sfdisk"), GetParam().sfdiskCalls);
}

INSTANTIATE_TEST_SUITE_P(Profiles, RunTest,
                         ::testing::Values(ProfileRun{"single-disk", 2}, ProfileRun{"raid", 0}),
                         [](const auto& info) {
                             // googletest allows letters, digits and underscores in a test name,
                             // so "single-disk" has to become "single_disk".
                             std::string name = info.param.profile;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Two runs of one package, each with a single setting changed. In the first, the tool's answer 2
// ends the update with exit status 56, and the same number comes back negated in the only progress
// record, A:-56. The second shows that a volume's size decides in which form the system image is
// staged.
TEST_F(KavosimTest, ToolAnswerAndVolumeSizeChangeTheRun) {
    const std::string package = DemoPackage();
    // The VM cluster's preparation refuses (2 -> 56).
    Outcome outcome =
        Kavosim({"run", "--package", package, "--profile", "vm-cluster", "--tool-exit",
                 "/usr/kavo/bin/kavocccupgradeprepare=2", "--report", dir_ + "/refused.json"});
    EXPECT_EQ(outcome.status, 56) << outcome.err;
    {
        // The inner block releases this report before the second run, which declares a report and
        // a run of the same names.
        const Json report(ValidJson(dir_ + "/refused.json"));
        json_object* run = json_object_array_get_idx(Field(report.get(), "runs"), 0);
        EXPECT_EQ(ProgressOf(run), (std::vector<std::string>{"A:-56"}));
        EXPECT_EQ(CallCount(run, "/usr/kavo/bin/kavocccupgradeprepare"), 1u);
        EXPECT_EQ(Str(run, "meaning"),
                  "the virtual-machine cluster preparation refused the update");
        json_object* faults = Field(report.get(), "faults");
        ASSERT_EQ(json_object_array_length(faults), 1u);
        // An exit status of 56 alone would not show that the requested answer was the cause; the
        // fired flag ties the two together.
        EXPECT_TRUE(json_object_get_boolean(Field(json_object_array_get_idx(faults, 0), "fired")));
    }
    // A volume too small to decompress the system image: it is moved.
    outcome = Kavosim({"run", "--package", package, "--profile", "single-disk", "--volume-size",
                       "/volume1=16M", "--report", dir_ + "/moved.json"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const Json report(ValidJson(dir_ + "/moved.json"));
    json_object* run = json_object_array_get_idx(Field(report.get(), "runs"), 0);
    const auto staged = Cksums(Field(Field(Field(run, "staged"), "/volume1"), "files"));
    // The name tells the two ways apart: KavoUpgrade.tar is the decompressed image,
    // KavoUpgrade.tar.gz the one moved as it is. Exactly one of them may be there.
    EXPECT_EQ(staged.count("KavoUpgrade.tar.gz"), 1u);
    EXPECT_EQ(staged.count("KavoUpgrade.tar"), 0u);
    // The suffix M counts in powers of two: 16M is 16 << 20, or 16777216 bytes.
    EXPECT_EQ(Int(json_object_array_get_idx(Field(Field(report.get(), "profile"), "volumes"), 0),
                  "bytes"),
              16 << 20);
}

// ---- check ----------------------------------------------------------------------

struct CheckCase {
    const char* name;
    // Gets the path of a freshly written package and edits it in place. It is null where the
    // package stays whole, and the test checks for that, since calling an empty std::function
    // throws.
    std::function<void(const std::string& package)> damage;
    int status;
    const char* failing;  // the check that fails first; "" when none
    const char* detail;   // part of its text
};

// Replaces the quoted value wherever key="..." occurs and leaves the rest of the file alone. The
// key becomes part of the pattern as written and is not tied to the start of a line: "version"
// would also change majorversion. The callers pass "unique" and "buildnumber".
void SetKey(const std::string& file, const std::string& key, const std::string& value) {
    const std::string text = ReadText(file);
    WriteText(file, std::regex_replace(text, std::regex(key + "=\"[^\"]*\""),
                                       key + "=\"" + value + "\""));
}

// Each row gives the damage, the exit status and the first check expected to fail. Damage can
// touch more than one check: changing the model in VERSION also makes that file differ from the
// checksum list. Such a row is judged by the first failing finding alone, so the order of the
// findings matters.
const CheckCase kCheckCases[] = {
    {"good", nullptr, 0, "", ""},
    {"wrong_model",
     [](const std::string& package) { SetKey(package + "/VERSION", "unique", "kavo_arm_ts131"); },
     12, "model", "the package is for kavo_arm_ts131, the appliance is kavo_x86_ts451"},
    {"damaged_image",
     [](const std::string& package) {
         // Opened for reading and writing so that the file is not truncated. One byte is
         // overwritten at offset 100 and the size stays the same, which leaves the checksum to
         // reveal the damage.
         std::fstream image(package + "/rd.gz", std::ios::in | std::ios::out | std::ios::binary);
         image.seekp(100);
         image.put('X');
     },
     21, "boot images", "rd.gz"},
    {"damaged_xz",
     [](const std::string& package) {
         // An xz stream ends with a 12-byte footer. Cutting 20 bytes removes it and some of what
         // comes before, so the stream has no proper end.
         std::filesystem::resize_file(package + "/hda1.tgz",
                                      std::filesystem::file_size(package + "/hda1.tgz") - 20);
     },
     26, "hda1.tgz", "not a complete xz stream"},
    {"too_old_a_system",  // through a profile file, see the test
     nullptr, 20, "upgrade path", "Please upgrade to OVX 6.0-7321 first."},
    // Files the updater does not verify, edited after the list was made: the
    // updater would go through, kavosim refuses the package.
    {"stale_VERSION",
     [](const std::string& package) {
         // The appended line is 23 bytes long with its newline, which turns the listed 215 bytes
         // into the 238 of the expected detail. Changing this text changes that number.
         std::ofstream(package + "/VERSION", std::ios::app) << "# edited after packing\n";
     },
     65, "checksum list", "VERSION (size 238, listed 215)"},
    {"stale_hda1_tgz",  // xz stream padding: still a complete stream
     [](const std::string& package) {
         // Padding after an xz stream must be a multiple of four zero bytes, so a count such as 3
         // would make the stream itself invalid and another check would fail first. The string is
         // built with a count because a literal of zero bytes would be cut off at the first one.
         std::ofstream(package + "/hda1.tgz", std::ios::app | std::ios::binary)
             << std::string(4, '\0');
     },
     65, "checksum list", "hda1.tgz (size"},
    {"missing_hda1_tgz",
     [](const std::string& package) { std::filesystem::remove(package + "/hda1.tgz"); }, 65,
     "hda1.tgz", "missing: the update would go through and stage no new system"},
    {"list_made_with_plain_cksum",
     [](const std::string& package) {
         std::string list;
         for (const char* name : {"zImage", "rd.gz", "grub_cksum.kavo", "VERSION"}) {
             // Plain cksum prints the checksum, the size and the name, hence 3 of the 5 fields. It
             // runs inside the package directory so that the names come out bare, without a path.
             list += kavosim_test::RunProgram({"/usr/bin/cksum", name}, package).out;
         }
         WriteText(package + "/checksum.kavo", list);
     },
     21, "boot images", "zImage (line 1 is incomplete: 3 of the 5 fields"},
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
    // This case needs a profile file, which the damage function cannot supply because it has no
    // say in the profile argument. The file keeps the raid profile and changes the build to 7000,
    // below the 7321 that the expected message asks for.
    if (std::string(c.name) == "too_old_a_system") {
        profile = dir_ + "/old.profile";
        WriteText(profile,
                  "# an appliance left at 6.2-7000\n"
                  "base=\"raid\"      # the built-in profile the other keys change\n"
                  "build=\"7000\"\n");
    }
    // Taken after the damage, so that the comparison below shows the effect of the two check
    // commands and not that of the test's own edit.
    const auto before = Tree(package);
    const Outcome text = Kavosim({"check", "--package", package, "--profile", profile});
    EXPECT_EQ(text.status, c.status) << text.out << text.err;
    EXPECT_NE(text.out.find("Nothing was changed"), std::string::npos) << text.out;
    // The same check again in its JSON form. Both forms must end with the same status, and the
    // tree is compared once after the two of them.
    const Outcome json = Kavosim({"check", "--package", package, "--profile", profile, "--json"});
    EXPECT_EQ(json.status, c.status);
    EXPECT_EQ(Tree(package), before);

    const Json findings(ValidJsonText(json.out));
    EXPECT_EQ(Str(findings.get(), "schema"), "kavosim-check/2");
    EXPECT_EQ(Str(findings.get(), "profile"), profile);
    EXPECT_EQ(Int(findings.get(), "exit_status"), c.status);
    EXPECT_EQ(json_object_array_length(Field(findings.get(), "side_effects")), 0u);
    json_object* list = Field(findings.get(), "findings");
    std::string firstFailing;
    std::set<std::string> checks;
    for (size_t i = 0; i < json_object_array_length(list); ++i) {
        json_object* finding = json_object_array_get_idx(list, i);
        checks.insert(Str(finding, "check"));
        // Remembers the first failing finding and compares its code and detail; later failures are
        // passed over. A finding without an ok key reads as false and so counts as failing. For
        // the good package the name stays empty, which equals the empty string in its row.
        if (json_object_get_boolean(Field(finding, "ok")) == 0 && firstFailing.empty()) {
            firstFailing = Str(finding, "check");
            EXPECT_EQ(Int(finding, "exit_code"), c.status);
            EXPECT_NE(Str(finding, "detail").find(c.detail), std::string::npos)
                << Str(finding, "detail");
        }
    }
    EXPECT_EQ(firstFailing, c.failing);
    for (const char* check : {"VERSION", "model", "upgrade path", "system partition", "analysis",
                              "boot images", "hda1.tgz", "checksum list"}) {
        // Expected in each case, broken packages included: a failing check must not keep the
        // remaining ones out of the list.
        EXPECT_EQ(checks.count(check), 1u) << check;
    }
}

INSTANTIATE_TEST_SUITE_P(Packages, CheckTest, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- bad input --------------------------------------------------------------------

struct BadInput {
    const char* name;
    // A function and not a fixed list, because the scratch directory is known only once the test
    // runs. It may also prepare files there or alter the package before it returns the arguments.
    std::function<std::vector<std::string>(const std::string& dir, const std::string& package)>
        args;
    int status;         // kavosim's own: 64 usage, 65 bad package, 66 missing input, ...
    const char* error;  // part of the one line on standard error
};

const BadInput kBadInputs[] = {
    {"no_such_package",
     [](const std::string& dir, const std::string&) {
         return std::vector<std::string>{"run", "--package", dir + "/none", "--profile", "raid"};
     },
     66, "No such file or directory"},
    {"package_is_a_file",
     [](const std::string&, const std::string& package) {
         return std::vector<std::string>{"check", "--package", package + "/VERSION", "--profile",
                                         "raid"};
     },
     66, "not a directory"},
    {"package_without_VERSION",
     [](const std::string& dir, const std::string&) {
         // The directory exists but is empty, which separates this case from the one where the
         // path itself is missing: 65 here, 66 there.
         std::filesystem::create_directory(dir + "/empty");
         return std::vector<std::string>{"check", "--package", dir + "/empty", "--profile", "raid"};
     },
     65, "no readable VERSION"},
    {"unknown_profile",
     [](const std::string&, const std::string& package) {
         return std::vector<std::string>{"run", "--package", package, "--profile", "ts-9999"};
     },
     64, "unknown profile \"ts-9999\""},
    {"malformed_profile_file",
     [](const std::string& dir, const std::string& package) {
         // The first line is valid and the second is not, which is why the expected message says
         // bad.profile:2.
         WriteText(dir + "/bad.profile", "base=\"raid\"\nha=\"sometimes\"\n");
         return std::vector<std::string>{"check", "--package", package, "--profile",
                                         dir + "/bad.profile"};
     },
     65, "bad.profile:2: bad value \"sometimes\" for ha"},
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
     73, "report "},
    {"updater_not_executable",
     [](const std::string& dir, const std::string& package) {
         WriteText(dir + "/updater", "#!/bin/sh\nexit 0\n");
         // The mode is set explicitly so that it does not depend on the umask. On Linux even root
         // cannot execute a file that has no execute bit at all, so the case holds although the
         // tests run as root.
         chmod((dir + "/updater").c_str(), 0644);
         return std::vector<std::string>{"run",  "--package", package,         "--profile",
                                         "raid", "--updater", dir + "/updater"};
     },
     66, "not an executable file"},
    {"then_without_kill_at",
     [](const std::string&, const std::string& package) {
         return std::vector<std::string>{"run",  "--package", package,  "--profile",
                                         "raid", "--then",    "restart"};
     },
     64, "--then takes rerun or restart, after --kill-at"},
    {"package_updater_not_executable",
     [](const std::string&, const std::string& package) {
         chmod((package + "/updater").c_str(), 0644);
         return std::vector<std::string>{"run", "--package", package, "--profile", "raid"};
     },
     66, "the package's updater"},
    {"check_takes_no_tool_exit",
     [](const std::string&, const std::string& package) {
         // Joins the option and its value with an equals sign, whereas the other rows pass them as
         // two arguments.
         return std::vector<std::string>{"check",       "--package",
                                         package,       "--profile",
                                         "single-disk", "--tool-exit=/usr/bin/cksum=1"};
     },
     64, "check does not take --tool-exit (an option of run)"},
    {"check_takes_no_report",
     [](const std::string& dir, const std::string& package) {
         return std::vector<std::string>{"check", "--package", package,        "--profile",
                                         "raid",  "--report",  dir + "/x.json"};
     },
     64, "check does not take --report (an option of run, faults)"},
    {"fail_call_without_a_full_path",
     [](const std::string&, const std::string& package) {
         return std::vector<std::string>{
             "run",         "--package",   package,           "--profile",
             "single-disk", "--fail-call", "rename:volume1/x"};
     },
     64, "--fail-call rename:volume1/x: want CALL:PATH[:N[:ERRNO[:PROGRAM[#K]]]]"},
    {"check_takes_no_kill_at",
     [](const std::string&, const std::string& package) {
         return std::vector<std::string>{"check",     "--package", package,  "--profile", "raid",
                                         "--kill-at", "P:40",      "--then", "restart"};
     },
     64, "check does not take --kill-at"},
    {"volume_too_small_for_the_package",
     [](const std::string&, const std::string& package) {
         return std::vector<std::string>{"run",          "--package",   package,
                                         "--profile",    "single-disk", "--volume-size",
                                         "/volume1=100K"};
     },
     64, "/volume1 (100K) cannot hold the package"},
    {"json_error_on_standard_output",
     [](const std::string& dir, const std::string&) {
         // With --json the error is expected twice: as a JSON document on standard output and as
         // the usual line on standard error.
         return std::vector<std::string>{"check",       "--json",    "--package",
                                         dir + "/none", "--profile", "raid"};
     },
     66, "No such file or directory"},
    {"pack_of_no_directory",
     [](const std::string& dir, const std::string&) {
         return std::vector<std::string>{"pack", dir + "/none"};
     },
     66, "not a directory"},
};

void PrintTo(const BadInput& c, std::ostream* out) {
    *out << c.name;
}

class BadInputTest : public KavosimTest, public ::testing::WithParamInterface<BadInput> {};

// kavosim runs with a private /dev/loop-control that the test watches: an
// appliance (its loop devices) would open it first.
TEST_P(BadInputTest, OneLineOwnExitStatusAndNoAppliance) {
    const std::string package = DemoPackage();
    const std::vector<std::string> args = GetParam().args(dir_, package);
    const std::string control = dir_ + "/loop-control";
    WriteText(control, "");
    // Non-blocking, so that the read at the end returns at once with an error when there are no
    // events instead of waiting for one.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Placed after the file is written, so the test's own open is not counted, and before kavosim
    // starts, so that none of its opens is missed. The watch follows the file itself, and
    // therefore also sees it opened under the name it is bind-mounted on.
    ASSERT_GE(inotify_add_watch(watch, control.c_str(), IN_OPEN), 0);
    const Outcome outcome = Kavosim(args, [&control] {
        // The child gets a mount namespace of its own, and the mounts in it are made private
        // before the bind mount. Without the second step a shared root would pass the mount on to
        // the host's /dev/loop-control.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(control.c_str(), "/dev/loop-control", nullptr, MS_BIND, nullptr) != 0) {
            // Differs from the 126 and 127 of RunProgram, so the status in a failed test tells
            // which preparation step went wrong.
            _exit(125);
        }
    });
    EXPECT_EQ(outcome.status, GetParam().status);
    if (std::find(args.begin(), args.end(), "--json") == args.end()) {
        EXPECT_EQ(outcome.out, "");
    } else {
        const Json error(ValidJsonText(outcome.out));
        EXPECT_EQ(Int(error.get(), "exit_status"), GetParam().status);
        EXPECT_NE(Str(error.get(), "error").find(GetParam().error), std::string::npos);
    }
    // regex_match has to cover the whole text: one line that begins with the program's name and
    // ends with a newline, with nothing before or after it.
    EXPECT_TRUE(std::regex_match(outcome.err, std::regex("kavosim: [^\n]+\n"))) << outcome.err;
    EXPECT_NE(outcome.err.find(GetParam().error), std::string::npos) << outcome.err;
    char events[256];
    // A negative result means that no open was recorded. An event would give a positive byte
    // count.
    EXPECT_LT(read(watch, events, sizeof events), 0) << "an appliance was started";
    close(watch);
    // Matters for the case whose report goes into this directory: kavosim must refuse the path and
    // not create it.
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
        for (const char* word :
             {"run", "check", "info", "pack", "profiles", "demo-package", "demo", "--package",
              "--profile", "--updater", "--report", "--keep", "--kill-at", "--then", "--tool-exit",
              "--volume-size", "--json", "--junit", "--version"}) {
            // The spaces on both sides make it a search for whole words, so demo-package does not
            // stand in for demo. They also require the help text to put a space after each word,
            // not a line end or a comma.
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
    EXPECT_EQ(unknown.status, 64);
    EXPECT_EQ(unknown.err, "kavosim: unknown command frobnicate (see kavosim --help)\n");
}

// ---- interrupted runs ---------------------------------------------------------------

struct Interruption {
    const char* then;
    // The option's value and the label need not be equal: restart is shown as "after restart".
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
    // The exit status is not checked first, because it is that of the second run, whatever that
    // came to. It is compared with the report near the end of the test.
    const Json report(ValidJson(dir_ + "/report.json"));
    ExpectSchema(report.get(), kReportSchema, "report");
    json_object* runs = Field(report.get(), "runs");
    ASSERT_EQ(json_object_array_length(runs), 2u) << outcome.out << outcome.err;
    json_object* killed = json_object_array_get_idx(runs, 0);
    json_object* second = json_object_array_get_idx(runs, 1);
    ExpectSchema(killed, kRunSchema, "killed run");
    ExpectSchema(second, kRunSchema, "second run");
    EXPECT_EQ(Str(killed, "killed_at"), "P:40");
    // A process ended by a signal is reported as 128 plus the signal's number, here 137 for
    // SIGKILL.
    EXPECT_EQ(Int(killed, "exit_status"), 128 + 9);
    EXPECT_EQ(Str(killed, "meaning"), "killed by --kill-at");
    // P:40 is at index 4, so the end iterator has to be begin() + 5 for the record itself to be
    // included.
    const std::vector<std::string> upToTheKill(kFullUpdate.begin(), kFullUpdate.begin() + 5);
    EXPECT_EQ(ProgressOf(killed), upToTheKill);
    // Killed as it went to report P:60: the images are installed, the
    // partition is still mounted, and the settle and verification never came.
    const auto listed = ListedCksums(ReadText(package + "/checksum.kavo"));
    EXPECT_EQ(Cksums(Field(Field(killed, "boot_partitions_after"), "kavoboot2")).at("zImage"),
              listed.at("zImage"));
    json_object* mounts = Field(killed, "mounts_left");
    ASSERT_EQ(json_object_array_length(mounts), 1u);
    // Compares the characters. EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(mounts, 0)), "/tmp/bootmnt");
    EXPECT_EQ(Str(second, "label"), GetParam().label);
    EXPECT_EQ(Field(second, "killed_at"), nullptr);
    const std::vector<std::string> again = ProgressOf(second);
    ASSERT_FALSE(again.empty());
    // The second run begins again with stage A and does not resume at the record where the first
    // was killed.
    EXPECT_EQ(again.front().substr(0, 2), "A:");
    // After a restart the run must reach P:10 and leave nothing mounted. For a plain rerun, which
    // finds the partition still mounted, the test leaves both points open.
    if (GetParam().mountsTheBoot) {
        EXPECT_NE(std::find(again.begin(), again.end(), "P:10"), again.end());
        EXPECT_EQ(json_object_array_length(Field(second, "mounts_left")), 0u);
    }
    EXPECT_EQ(Int(second, "exit_status"), outcome.status);
    EXPECT_EQ(Int(report.get(), "exit_status"), outcome.status);
    json_object* faults = Field(report.get(), "faults");
    // The kill and its continuation are two separate faults, in the order they were given, so
    // --then is at index 1.
    ASSERT_EQ(json_object_array_length(faults), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(json_object_get_boolean(Field(json_object_array_get_idx(faults, i), "fired")));
    }
    EXPECT_EQ(Str(json_object_array_get_idx(faults, 1), "option"),
              std::string("--then ") + GetParam().then);
}

INSTANTIATE_TEST_SUITE_P(Then, KillTest,
                         ::testing::Values(Interruption{"rerun", "rerun", false},
                                           Interruption{"restart", "after restart", true}),
                         [](const auto& info) { return std::string(info.param.then); });

// ---- faults that do not happen -------------------------------------------------------

struct Unfired {
    const char* name;
    // Inserted into the command line as they are. The report joins an option and its value with a
    // space, which gives the text in requested.
    std::vector<std::string> options;
    std::vector<std::string> requested;  // as the report names them, none fired
};

void PrintTo(const Unfired& c, std::ostream* out) {
    *out << c.name;
}

// The package is for another model: the updater stops at once (12, stage A),
// so no later record comes and no tool of the flash stage runs.
const Unfired kUnfired[] = {
    {"record_never_written",
     {"--kill-at", "P:45", "--then", "restart"},
     {"--kill-at P:45", "--then restart"}},
    {"failure_record_of_another_code", {"--kill-at", "A:-10"}, {"--kill-at A:-10"}},
    {"tool_that_does_not_exist",
     {"--tool-exit", "/usr/bin/nosuchtool=3"},
     {"--tool-exit /usr/bin/nosuchtool=3"}},
    {"call_never_made",
     {"--fail-call", "rename:/volume1/checksum.kavo.tmp"},
     {"--fail-call rename:/volume1/checksum.kavo.tmp"}},
    {"tool_of_another_profile",
     {"--tool-exit", "/usr/kavo/bin/kavocccupgradeprepare=2"},
     {"--tool-exit /usr/kavo/bin/kavocccupgradeprepare=2"}},
};

class UnfiredFaultTest : public KavosimTest, public ::testing::WithParamInterface<Unfired> {};

TEST_P(UnfiredFaultTest, ExitsWithItsOwnStatusAndTheReportSaysWhich) {
    const std::string package = DemoPackage();
    SetKey(package + "/VERSION", "unique", "kavo_arm_ts131");
    std::vector<std::string> args = {
        "run", "--package", package, "--profile", "single-disk", "--junit", dir_ + "/junit.xml"};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    args.push_back("--json");
    const Outcome outcome = Kavosim(args);
    // The unfired fault decides kavosim's own exit status, while the updater's 12 is kept in the
    // entry of the run. The two expectations on the report below hold these apart.
    EXPECT_EQ(outcome.status, 69) << outcome.err;
    // The newline at the front requires earlier output on standard error, and the end anchor makes
    // this message the last line.
    EXPECT_TRUE(std::regex_search(
        outcome.err, std::regex("\nkavosim: a requested fault did not happen: [^\n]+\n$")))
        << outcome.err;
    const Json report(ValidJsonText(outcome.out));
    EXPECT_EQ(Int(report.get(), "exit_status"), 69);
    EXPECT_EQ(Int(json_object_array_get_idx(Field(report.get(), "runs"), 0), "exit_status"), 12);
    json_object* faults = Field(report.get(), "faults");
    ASSERT_EQ(json_object_array_length(faults), GetParam().requested.size());
    std::set<std::string> failedCases;
    for (const auto& test : kavosim_test::ReadJUnit(dir_ + "/junit.xml")) {
        // Keeps only the fault cases that failed for this reason. The names are the option texts,
        // which lets the loop below look up each requested fault.
        if (test.classname == "kavosim.fault" && test.outcome.rfind("did not happen: ", 0) == 0) {
            failedCases.insert(test.name);
        }
    }
    for (size_t i = 0; i < GetParam().requested.size(); ++i) {
        json_object* fault = json_object_array_get_idx(faults, i);
        EXPECT_EQ(Str(fault, "option"), GetParam().requested[i]);
        EXPECT_FALSE(json_object_get_boolean(Field(fault, "fired")));
        // The line on standard error must carry the option followed by the report's own detail in
        // brackets, so the two outputs cannot give different reasons.
        EXPECT_NE(outcome.err.find(GetParam().requested[i] + " (" + Str(fault, "detail") + ")"),
                  std::string::npos);
        EXPECT_EQ(failedCases.count(GetParam().requested[i]), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, UnfiredFaultTest, ::testing::ValuesIn(kUnfired),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- failed system calls ---------------------------------------------------------------

// A small update in place of the updater: one file on the volume, put in
// place under a temporary name. It reports every failure, but a failed
// write leaves the temporary file behind.
constexpr const char* kNoteUpdater = R"sh(#!/bin/sh
fail() {
    printf 'A:-%s:      ' "$1" > /tmp/update.progress
    echo "Failed to accomplish the update! (errno = $1)" >> /var/log/kavoupdate.log
    exit "$1"
}
printf 'P:10:      ' > /tmp/update.progress
printf new > /volume1/note.tmp || fail 26
mv -T /volume1/note.tmp /volume1/note || { rm -f /volume1/note.tmp; fail 26; }
printf 'R:0:      ' > /tmp/update.progress
)sh";

class FailedCallTest : public KavosimTest {
  protected:
    std::string NoteUpdater() const {
        const std::string path = dir_ + "/note-updater";
        WriteText(path, kNoteUpdater);
        // WriteText creates a file without execute permission, and kavosim refuses an updater that
        // is not executable.
        chmod(path.c_str(), 0755);
        return path;
    }
};

TEST_F(FailedCallTest, FailCallFailsTheNamedCallOfTheNamedProgramOnce) {
    // The fault reads as call, path, number, error and program. The number is left empty, the
    // error is EROFS and the program is mv. When the rename to /volume1/note fails, the script
    // removes its temporary file and calls fail 26, hence the exit status and the record A:-26 in
    // place of R:0.
    const Outcome outcome = Kavosim(
        {"run", "--package", DemoPackage(), "--profile", "single-disk", "--updater", NoteUpdater(),
         "--fail-call", "renameat2:/volume1/note::EROFS:mv", "--report", dir_ + "/report.json"});
    EXPECT_EQ(outcome.status, 26) << outcome.err;
    const Json report(ValidJson(dir_ + "/report.json"));
    json_object* run = json_object_array_get_idx(Field(report.get(), "runs"), 0);
    EXPECT_EQ(ProgressOf(run), (std::vector<std::string>{"P:10", "A:-26"}));
    // The text for EROFS, as mv prints it. It shows that mv met the requested error and not some
    // other failure.
    EXPECT_NE(Str(run, "output").find("Read-only file system"), std::string::npos);
    json_object* faults = Field(report.get(), "faults");
    ASSERT_EQ(json_object_array_length(faults), 1u);
    json_object* fault = json_object_array_get_idx(faults, 0);
    EXPECT_EQ(Str(fault, "option"), "--fail-call renameat2:/volume1/note::EROFS:mv");
    EXPECT_TRUE(json_object_get_boolean(Field(fault, "fired")));
}

// Each point is judged by itself: a failure that leaves a file behind is
// dirty, one that removes what it made is clean, a lost progress record of a
// run that goes on is no failure at all.
TEST_F(FailedCallTest, FaultsJudgesEveryPointAndExitsBadWhenOneIsDirty) {
    const Outcome outcome =
        Kavosim({"faults", "--package", DemoPackage(), "--profile", "single-disk", "--updater",
                 NoteUpdater(), "--jobs", "2", "--report", dir_ + "/faults.json", "--junit",
                 dir_ + "/faults.xml"});
    EXPECT_EQ(outcome.status, 65) << outcome.err;
    EXPECT_NE(outcome.out.find("7 points: 2 clean failure, 3 dirty failure, 2 true success"),
              std::string::npos)
        << outcome.out;
    const Json report(ValidJson(dir_ + "/faults.json"));
    EXPECT_EQ(Int(report.get(), "exit_status"), 65);
    EXPECT_EQ(Str(report.get(), "package_version"), "OVX 6.2-7400 for kavo_x86_ts451");
    std::map<std::string, std::string> verdicts;
    json_object* points = Field(report.get(), "points");
    for (size_t i = 0; i < json_object_array_length(points); ++i) {
        json_object* point = json_object_array_get_idx(points, i);
        // A map filled by name, so the order of the points does not matter. A point that is absent
        // reads as an empty verdict below and fails the comparison without an exception.
        verdicts[Str(point, "point")] = Str(point, "verdict");
    }
    // The open fails before a file exists, so nothing is left. When the write fails instead, the
    // file has already been created and stays behind empty. A failed rename is cleaned up by the
    // script's rm. The progress write has no failure branch, so the script goes on and still puts
    // the note in place.
    EXPECT_EQ(verdicts["updater#1 openat /volume1/note.tmp #1 ENOSPC"], "clean failure");
    EXPECT_EQ(verdicts["updater#1 write /volume1/note.tmp #1 ENOSPC"], "dirty failure");
    EXPECT_EQ(verdicts["mv#1 renameat2 /volume1/note #1 EIO"], "clean failure");
    EXPECT_EQ(verdicts["updater#1 write /tmp/update.progress #1 ENOSPC"], "true success");
    // The evidence for the dirty verdict: the temporary file was absent before and is there
    // afterwards, with no content.
    EXPECT_NE(outcome.out.find("/volume1/note.tmp: absent -> file 0644 0:0 \"\""),
              std::string::npos);
    std::set<std::string> failing;
    for (const auto& test : kavosim_test::ReadJUnit(dir_ + "/faults.xml")) {
        if (test.outcome != "pass") {
            failing.insert(test.name);
        }
    }
    // In the JUnit file the dirty point has to be a failed case, while the clean failure of mv
    // must not be one.
    EXPECT_EQ(failing.count("updater#1 write /volume1/note.tmp #1 ENOSPC"), 1u);
    EXPECT_EQ(failing.count("mv#1 renameat2 /volume1/note #1 EIO"), 0u);
}

// ---- info: each file altered or missing ------------------------------------------------

struct InfoCase {
    const char* name;
    std::function<void(const std::string& package)> damage;
    const char* file;     // the file shown failing; "" when none
    const char* problem;  // part of its problem
};

void PrintTo(const InfoCase& c, std::ostream* out) {
    *out << c.name;
}

// Inverts the lowest bit, so the byte changes whatever its value was, 'a' (0x61) becoming 0x60,
// and the size stays the same. Reading moves the stream's position, so it is set again before the
// write. The offset must lie inside the file.
void FlipByte(const std::string& file, long at) {
    std::fstream image(file, std::ios::in | std::ios::out | std::ios::binary);
    image.seekg(at);
    const char old = static_cast<char>(image.get());
    image.seekp(at);
    image.put(static_cast<char>(old ^ 1));
}

// Each row damages one file, or one line of the list, and expects exactly one file with a problem.
const InfoCase kInfoCases[] = {
    {"good", nullptr, "", ""},
    {"altered_zImage", [](const std::string& p) { FlipByte(p + "/zImage", 10); }, "zImage",
     "cksum "},
    {"altered_rd_gz_in_its_sample",  // the sample is taken in the middle
     [](const std::string& p) { FlipByte(p + "/rd.gz", 2059 / 2); }, "rd.gz", "cksum "},
    {"altered_grub_cksum", [](const std::string& p) { FlipByte(p + "/grub_cksum.kavo", 0); },
     "grub_cksum.kavo", "cksum "},
    {"altered_VERSION", [](const std::string& p) { SetKey(p + "/VERSION", "buildnumber", "7401"); },
     "VERSION", "cksum "},
    {"altered_hda1_tgz", [](const std::string& p) { FlipByte(p + "/hda1.tgz", 40); }, "hda1.tgz",
     "cksum "},
    {"altered_updater", [](const std::string& p) { FlipByte(p + "/updater", 1000); }, "updater",
     "cksum "},
    {"missing_zImage", [](const std::string& p) { std::filesystem::remove(p + "/zImage"); },
     "zImage", "required, missing"},
    {"missing_hda1_tgz", [](const std::string& p) { std::filesystem::remove(p + "/hda1.tgz"); },
     "hda1.tgz", "required, missing"},
    {"missing_checksum_list",
     [](const std::string& p) { std::filesystem::remove(p + "/checksum.kavo"); }, "checksum.kavo",
     "required, missing"},
    {"line_without_its_sample",
     [](const std::string& p) {
         const std::string list = ReadText(p + "/checksum.kavo");
         const size_t end = list.find('\n');
         // Cuts the last field from the first line: rfind finds the last space before the newline,
         // and the text from the newline on is put back. "1 2 a 3 4" becomes "1 2 a 3", four
         // fields of five. The expected file is grub_cksum.kavo because that is what the first
         // line lists.
         WriteText(p + "/checksum.kavo", list.substr(0, list.rfind(' ', end)) + list.substr(end));
     },
     "grub_cksum.kavo", "line 1 is incomplete: 4 of the 5 fields"},
};

class InfoTest : public KavosimTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(InfoTest, ShowsEveryFileAndWhichIsNotAsListed) {
    const InfoCase& c = GetParam();
    const std::string package = DemoPackage();
    if (c.damage) {
        c.damage(package);
    }
    // An empty file name marks the undamaged package. The other rows expect 65, also where a file
    // is missing altogether.
    const int status = *c.file == '\0' ? 0 : 65;
    const Outcome text = Kavosim({"info", package});
    EXPECT_EQ(text.status, status) << text.out << text.err;
    // The build number is left out of the search, because one case changes it in VERSION from 7400
    // to 7401.
    EXPECT_NE(text.out.find("Package " + package + ": OVX 6.2-"), std::string::npos) << text.out;
    const Outcome json = Kavosim({"info", package, "--json"});
    EXPECT_EQ(json.status, status);
    const Json info(ValidJsonText(json.out));
    std::map<std::string, std::string> problems;
    std::set<std::string> files;
    json_object* list = Field(info.get(), "files");
    for (size_t i = 0; i < json_object_array_length(list); ++i) {
        json_object* file = json_object_array_get_idx(list, i);
        files.insert(Str(file, "file"));
        // A file in order has no problem key, so the map ends up with the faulty ones alone, while
        // the set above collects each file shown.
        if (Field(file, "problem") != nullptr) {
            problems[Str(file, "file")] = Str(file, "problem");
        }
    }
    for (const char* name : {"VERSION", "checksum.kavo", "zImage", "rd.gz", "grub_cksum.kavo",
                             "hda1.tgz", "updater", "packages/Sample.kpk"}) {
        // Holds for the damaged packages too: a file that has been removed must still be shown.
        EXPECT_EQ(files.count(name), 1u) << name;
    }
    if (status == 0) {
        // The streamed text is evaluated only when the expectation fails, that is, when the map
        // has a first element to show.
        EXPECT_TRUE(problems.empty()) << problems.begin()->first;
        return;
    }
    // Asserted because the lines below dereference begin(), which an empty map does not allow.
    ASSERT_EQ(problems.size(), 1u) << json.out;
    EXPECT_EQ(problems.begin()->first, c.file);
    EXPECT_NE(problems.begin()->second.find(c.problem), std::string::npos)
        << problems.begin()->second;
    EXPECT_NE(text.out.find(std::string("  FAIL ") + c.file + ": " + c.problem), std::string::npos)
        << text.out;
}

INSTANTIATE_TEST_SUITE_P(Packages, InfoTest, ::testing::ValuesIn(kInfoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a package made from the documentation ----------------------------------------------

// The files kavo-package(5) names, made by hand, listed by kavosim pack; then
// checked and run to the end, with the JUnit file a CI system reads.
TEST_F(KavosimTest, PackedFromTheDocsChecksAndRuns) {
    const std::string package = dir_ + "/made";
    // A small tree that becomes the system image. It gets the same VERSION text as the package
    // itself.
    std::filesystem::create_directories(package + "/system/etc.defaults");
    const std::string version =
        "unique=\"kavo_x86_ts451\"\nmajorversion=\"6\"\nminorversion=\"2\"\n"
        "productversion=\"6.2\"\nbuildphase=\"0\"\nbuildnumber=\"7500\"\n"
        "extractsize=\"1024\"\npackageextractsize=\"0\"\nindexdbextractsize=\"0\"\n"
        "kavohdpackimgextractsize=\"0\"\n";
    WriteText(package + "/VERSION", version);
    WriteText(package + "/system/etc.defaults/VERSION", version);
    WriteText(package + "/zImage", std::string(5000, 'k'));
    WriteText(package + "/rd.gz", std::string(3000, 'r'));
    WriteText(package + "/grub_cksum.kavo", "grub\n");
    // The J option makes tar compress with xz, whatever the .tgz in the name suggests; an xz
    // stream is what the check of this file asks for.
    ASSERT_EQ(
        kavosim_test::RunProgram(
            {"/usr/bin/tar", "-C", package + "/system", "-cJf", package + "/hda1.tgz", "."}, dir_)
            .status,
        0);
    // Removed before packing, so that the directory holds just the five files that pack is
    // expected to list.
    std::filesystem::remove_all(package + "/system");
    const Outcome packed = Kavosim({"pack", package});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.out, package + "/checksum.kavo lists 5 files\n");
    // Edited after packing: pack again re-sums it.
    WriteText(package + "/grub_cksum.kavo", "grub 2\n");
    // The list still has the old checksum of the edited file, so info reports 65 until pack has
    // run again.
    EXPECT_EQ(Kavosim({"info", package}).status, 65);
    const Outcome repacked = Kavosim({"pack", package});
    EXPECT_NE(repacked.out.find("re-summed grub_cksum.kavo"), std::string::npos) << repacked.out;
    EXPECT_EQ(Kavosim({"info", package}).status, 0);

    const Outcome checked = Kavosim({"check", "--package", package, "--profile", "single-disk",
                                     "--junit", dir_ + "/check.xml"});
    EXPECT_EQ(checked.status, 0) << checked.out;
    std::set<std::string> checkedFiles;
    for (const auto& test : kavosim_test::ReadJUnit(dir_ + "/check.xml")) {
        EXPECT_EQ(test.outcome, "pass") << test.name;
        if (test.classname == "kavosim.check.file") {
            checkedFiles.insert(test.name);
        }
    }
    // Equality of the sets means that each listed file has a case of its own and that no other
    // file has one.
    EXPECT_EQ(checkedFiles,
              (std::set<std::string>{"VERSION", "zImage", "rd.gz", "grub_cksum.kavo", "hda1.tgz"}));

    // This package was made without an updater, so the built one is named explicitly. With "-" as
    // its path the report goes to standard output, which must then parse as one JSON document.
    const Outcome run =
        Kavosim({"run", "--package", package, "--profile", "single-disk", "--updater",
                 UPDATER_BINARY, "--report", "-", "--junit", dir_ + "/run.xml"});
    EXPECT_EQ(run.status, 0) << run.err;
    const Json report(ValidJsonText(run.out));
    EXPECT_EQ(Str(report.get(), "package_version"), "OVX 6.2-7500 for kavo_x86_ts451");
    std::vector<std::string> stages;
    for (const auto& test : kavosim_test::ReadJUnit(dir_ + "/run.xml")) {
        EXPECT_EQ(test.outcome, "pass") << test.name;
        stages.push_back(test.classname + " " + test.name);
    }
    // A vector, so the order counts: the stages as they ran, and then the case for the exit
    // status.
    EXPECT_EQ(stages, (std::vector<std::string>{
                          "kavosim.run.update A analysis", "kavosim.run.update P boot partition",
                          "kavosim.run.update C copying payload",
                          "kavosim.run.update R done, reboot", "kavosim.run.update exit status"}));
}

}  // namespace
