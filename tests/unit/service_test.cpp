// Service configuration records on real files. The record directories are
// fixed system paths, so each test runs on private tmpfs mounts over
// "/usr/kavo", "/run" and "/tmp" and never sees or touches the host's.
#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavo_service.h"
#include "klibc_error.h"
#include "klibc_list.h"
#include "private_mounts.h"
#include "syslog_capture.h"
#include "util/json_ref.h"

namespace {

namespace fs = std::filesystem;

// The directories stand in merge order: base, override, runtime. ConfigPathOfEachType ties them to
// the record types 0, 1 and 2.
constexpr const char* kBaseDir = "/usr/kavo/etc/kavoservice.d";
constexpr const char* kOverrideDir = "/usr/kavo/etc/kavoservice.override";
constexpr const char* kRuntimeDir = "/run/kavoservice/service";
// Lies inside kBaseDir, so an enumeration of the base directory meets it as an entry and has to
// pass over it.
constexpr const char* kErrorDir = "/usr/kavo/etc/kavoservice.d/error";

// The smallest base record that passes validation.
constexpr const char* kMinimalBase = R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}})";

// A base record with every member of the schema, of the right type.
constexpr const char* kFullBase = R"({
  "service_name": "svc", "user_controllable": "yes", "support_one_click_enable": "no",
  "auto_start": "yes",
  "required_resource": {"volume": ["v"], "share": ["s"], "custom": ["c"]},
  "init_job_map": {"upstart": ["u"], "sysv": ["x"]},
  "required_kavoservice": ["a"], "conflict_kavoservice": ["b"], "firewall_section_map": ["f"],
  "status_hook": "h", "start_hook": "h", "stop_hook": "h", "restart_hook": "h",
  "reload_hook": "h", "display_name": "d", "skip_bootup_check": "no", "request_service": ["r"],
  "set_start_on_bootup": "yes", "set_stop_on_bootup": "no", "is_package": "yes", "extra": 5
})";

// The three path helpers join the strings themselves and do not call ServiceCfgConfigPathGet, so a
// wrong path from that function shows up as a missing file and cannot cancel itself out.
std::string BasePath(const std::string& id) {
    return std::string(kBaseDir) + "/" + id + ".cfg";
}
std::string OverridePath(const std::string& id) {
    return std::string(kOverrideDir) + "/" + id + ".cfg";
}
std::string RuntimePath(const std::string& id) {
    return std::string(kRuntimeDir) + "/" + id + ".cfg";
}

// The temporary stream is destroyed at the end of the statement, so the content is flushed and the
// file closed before the next line runs. Parent directories are not created; the caller has to
// provide them.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A missing file reads as an empty string, so tests that care about the difference ask Exists or
// DirEntries.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// lstat does not follow links, so a dangling link would count as present.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Sorted because a directory hands out its entries in no fixed order. A missing directory throws,
// which fails the test.
std::vector<std::string> DirEntries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The slot holds the last error, so this has to follow the failing call directly. The module name
// tells which layer gave up: a call may report the source file of a helper further down, as
// ServiceCfgRootObjectSet does for an unknown type.
void ExpectSlot(int code, const char* module) {
    EXPECT_EQ(KLIBCErrGet(), code);
    EXPECT_STREQ(KLIBCErrFileGet(), module);
}

using Json = kavo::JsonRef;

// The wrapper takes over the reference that json_tokener_parse returns. Text that does not parse
// gives an empty wrapper, and so does the text "null", because json-c represents JSON null as a
// null pointer.
Json Parse(const std::string& text) {
    return Json(json_tokener_parse(text.c_str()));
}

// Whether the file holds JSON equal to text.
bool HoldsJson(const std::string& path, const std::string& text) {
    const Json actual(json_object_from_file(path.c_str()));
    const Json expected = Parse(text);
    // json_object_equal ignores the order of members and the layout of the text. Both sides are
    // tested for null first, since it calls two null pointers equal and an unreadable file would
    // then match a mistyped expectation.
    return actual && expected && json_object_equal(actual.get(), expected.get());
}

// The string json-c returns belongs to the object, so it is copied into a std::string that can
// outlive it.
std::string Text(json_object* object) {
    return object == nullptr ? "(null)" : json_object_to_json_string(object);
}

// Gives each test empty mounts, a fresh string list and the base and override directories. The
// runtime and error directories are left out on purpose: several tests check that the code creates
// them when it needs them.
class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root for private mounts";
        }
        ASSERT_TRUE(kavo::test::EnterPrivateMountNamespace());
        ASSERT_TRUE(mounts_.Tmpfs("/tmp", "mode=1777"));
        ASSERT_TRUE(mounts_.Tmpfs("/run", "mode=0755"));
        ASSERT_TRUE(mounts_.Tmpfs("/usr/kavo", "mode=0755"));
        // Has to come after the mounts, or the directories would be made in the host's /usr/kavo
        // and then be covered by the tmpfs.
        fs::create_directories(kBaseDir);
        fs::create_directories(kOverrideDir);
        list_ = KLIBCSzListAlloc(0);
        ASSERT_NE(list_, nullptr);
    }
    void TearDown() override {
        KLIBCSzListFree(list_);
        mounts_.UnmountAll();
    }

    // Copies the strings in list order, so the result stays valid after ResetList empties the
    // list.
    std::vector<std::string> Items() const {
        std::vector<std::string> items;
        for (int i = 0; i < list_->count; ++i) {
            items.emplace_back(KLIBCSzListGet(list_, i));
        }
        return items;
    }
    // Empties the list and refills it, keeping the order and any duplicates in items. The push
    // gets the address of list_, so the pointer may change; use list_ afresh afterwards and keep
    // no copy of it. ASSERT_GE returns from this helper alone, not from the calling test.
    void ResetList(const std::vector<std::string>& items = {}) {
        KLIBCSzListRemoveAll(list_);
        for (const std::string& item : items) {
            ASSERT_GE(KLIBCSzListPush(&list_, item.c_str()), 0);
        }
    }
    // Creates the directory first, because the fixture does not.
    static void RuntimeRecord(const std::string& id, const std::string& content) {
        fs::create_directories(kRuntimeDir);
        WriteFile(RuntimePath(id), content);
    }

    KSzList* list_ = nullptr;
    kavo::test::MountStack mounts_;
};

// ---- validation ----

enum class Kind { kString, kArray, kObject };

// One row for each member whose type is checked. A row with a parent lies one level down in that
// object. "init_job_map" is both a row and a parent, while "required_resource" is just a parent;
// its own type is covered by RequiredKeysAndParents.
struct SchemaRow {
    const char* key;
    const char* parent;  // null: the root
    Kind kind;
};

// The schema as an administrator reads it in the documentation of the records.
constexpr SchemaRow kSchema[] = {
    {"service_name", nullptr, Kind::kString},
    {"user_controllable", nullptr, Kind::kString},
    {"support_one_click_enable", nullptr, Kind::kString},
    {"auto_start", nullptr, Kind::kString},
    {"volume", "required_resource", Kind::kArray},
    {"share", "required_resource", Kind::kArray},
    {"custom", "required_resource", Kind::kArray},
    {"init_job_map", nullptr, Kind::kObject},
    {"upstart", "init_job_map", Kind::kArray},
    {"sysv", "init_job_map", Kind::kArray},
    {"required_kavoservice", nullptr, Kind::kArray},
    {"conflict_kavoservice", nullptr, Kind::kArray},
    {"firewall_section_map", nullptr, Kind::kArray},
    {"status_hook", nullptr, Kind::kString},
    {"start_hook", nullptr, Kind::kString},
    {"stop_hook", nullptr, Kind::kString},
    {"restart_hook", nullptr, Kind::kString},
    {"reload_hook", nullptr, Kind::kString},
    {"display_name", nullptr, Kind::kString},
    {"skip_bootup_check", nullptr, Kind::kString},
    {"request_service", nullptr, Kind::kArray},
    {"set_start_on_bootup", nullptr, Kind::kString},
    {"set_stop_on_bootup", nullptr, Kind::kString},
};

// The full base record with the row's member replaced by value (null: removed).
std::string FullBaseWith(const SchemaRow& row, const char* value) {
    const Json record = Parse(kFullBase);
    json_object* parent = record.get();
    // The parent starts as the root and moves to the nested object for a row such as "volume". The
    // pointer is borrowed from the record, so it must not be released here.
    if (row.parent != nullptr) {
        json_object_object_get_ex(record.get(), row.parent, &parent);
    }
    json_object_object_del(parent, row.key);
    if (value != nullptr) {
        // The text "null" parses to a null pointer, which json-c stores as a member holding JSON
        // null. That is a different case from a null value argument, for which the member stays
        // deleted.
        json_object_object_add(parent, row.key, json_tokener_parse(value));
    }
    return json_object_to_json_string(record.get());
}

// Gives JSON texts whose type differs from the one the row wants. JSON null is in each list,
// because a member that is present but null must be refused, unlike an optional member that is
// absent.
std::vector<const char*> WrongValues(Kind kind) {
    switch (kind) {
        case Kind::kString:
            return {"5", "[\"yes\"]", "{}", "null", "true"};
        case Kind::kArray:
            return {"\"x\"", "{}", "null", "1.5"};
        case Kind::kObject:
            return {"[\"u\"]", "\"x\"", "null"};
    }
    // Reached just for a value outside the enumerators; it keeps the function from ending without
    // a return.
    return {};
}

TEST_F(ServiceTest, FullAndMinimalBaseRecordsPass) {
    WriteFile(BasePath("full"), kFullBase);
    WriteFile(BasePath("min"), kMinimalBase);
    EXPECT_EQ(ServiceCfgValidate(BasePath("full").c_str()), 0);
    EXPECT_EQ(ServiceCfgValidate(BasePath("min").c_str()), 0);
}

TEST_F(ServiceTest, EachSchemaRowRefusesAWrongTypeAndAnEmptyArray) {
    kavo::test::SyslogCapture log;
    ASSERT_TRUE(log.ok());
    const std::string path = BasePath("svc");
    for (const SchemaRow& row : kSchema) {
        // The expected message travels with its value, since a wrong type and an empty array are
        // reported differently. The rest of the record is valid, so exactly one member is at fault
        // in each round.
        std::vector<std::pair<const char*, std::string>> cases;
        for (const char* wrong : WrongValues(row.kind)) {
            cases.emplace_back(wrong, "json type is not correct");
        }
        if (row.kind == Kind::kArray) {
            cases.emplace_back("[]", "json array is empty");
        }
        for (const auto& [value, message] : cases) {
            SCOPED_TRACE(std::string(row.key) + " = " + value);
            WriteFile(path, FullBaseWith(row, value));
            EXPECT_EQ(ServiceCfgValidate(path.c_str()), -1);
            ExpectSlot(KLIBC_ERR_SERVICE_CONFIG, "service_cfg_validate.c");
            // Lines() hands over what was logged since the last call, so each round sees its own
            // two lines: the member, named without its parent, and then the file. The texts are
            // compared byte for byte, spelling included. The leading <11> is the syslog priority,
            // 8 * 1 + 3: facility user, severity error.
            EXPECT_EQ(log.Lines(),
                      (std::vector<std::string>{
                          "<11>service_cfg_validate.c [" + std::string(row.key) + "] " + message,
                          "<11>service_cfg_validate.c [" + path + "] CheckFromat failed",
                      }));
        }
    }
}

TEST_F(ServiceTest, RequiredKeysAndParents) {
    kavo::test::SyslogCapture log;
    ASSERT_TRUE(log.ok());
    const std::string path = BasePath("svc");
    // "upstart" is required inside "init_job_map", while "required_resource" may be absent or
    // empty but not null. The elements of an array are not checked, so [1, {}] passes, and neither
    // are unknown members, so "pause": 7 passes here although ServiceCfgRunkeyGet refuses a number
    // there. A root that is no object has no key to name, hence the empty brackets.
    const struct {
        std::string content;
        std::string message;  // empty: valid
    } cases[] = {
        {R"({"init_job_map": {"upstart": ["u"]}})", "required key [auto_start] not exist"},
        {R"({"auto_start": "yes"})", "required key [init_job_map] not exist"},
        {R"({"auto_start": "yes", "init_job_map": {}})", "required key [upstart] not exist"},
        {R"({"auto_start": "yes", "init_job_map": {"sysv": ["s"]}})",
         "required key [upstart] not exist"},
        {R"({"auto_start": "yes", "init_job_map": "u"})",
         "[init_job_map] json type is not correct"},
        {R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}, "required_resource": "v"})",
         "[required_resource] is not a json type object"},
        {R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}, "required_resource": null})",
         "[required_resource] is not a json type object"},
        {R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}, "required_resource": {}})",
         ""},
        {R"({"auto_start": "no", "init_job_map": {"upstart": [1, {}]}, "pause": 7})", ""},
        {R"(["auto_start", "init_job_map"])", "[] is not a json type object"},
        {R"("auto_start")", "[] is not a json type object"},
        {"5\n", "[] is not a json type object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        WriteFile(path, c.content);
        // A valid record must also be silent, so the log is compared with an empty list and not
        // just skipped.
        if (c.message.empty()) {
            EXPECT_EQ(ServiceCfgValidate(path.c_str()), 0);
            EXPECT_EQ(log.Lines(), std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(ServiceCfgValidate(path.c_str()), -1);
        ExpectSlot(KLIBC_ERR_SERVICE_CONFIG, "service_cfg_validate.c");
        EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                                   "<11>service_cfg_validate.c " + c.message,
                                   "<11>service_cfg_validate.c [" + path + "] CheckFromat failed",
                               }));
    }
}

TEST_F(ServiceTest, ValidationOfFilesThatHoldNoRecord) {
    kavo::test::SyslogCapture log;
    ASSERT_TRUE(log.ok());
    // Opening a FIFO for reading normally waits for a writer. There is none here, so a plain
    // blocking open would hang the test.
    ASSERT_EQ(mkfifo("/tmp/fifo.cfg", 0644), 0);
    ASSERT_EQ(mkdir("/tmp/dir.cfg", 0755), 0);
    // What exists but holds no record is a configuration error and is logged. A missing file is
    // reported as not existing and without a log line, so a caller can tell the two apart. The
    // text "null" belongs to the first group, because its parse result cannot be told from a
    // failed parse.
    const struct {
        std::string path;
        const char* content;  // null: leave the path as it is
        int code;
        bool logged;
    } cases[] = {
        {"/tmp/empty.cfg", "", KLIBC_ERR_SERVICE_CONFIG, true},
        {"/tmp/text.cfg", "auto_start=yes\n", KLIBC_ERR_SERVICE_CONFIG, true},
        {"/tmp/cut.cfg", R"({"auto_start": "yes", )", KLIBC_ERR_SERVICE_CONFIG, true},
        {"/tmp/null.cfg", "null", KLIBC_ERR_SERVICE_CONFIG, true},
        {"/tmp/dir.cfg", nullptr, KLIBC_ERR_SERVICE_CONFIG, true},
        {"/tmp/fifo.cfg", nullptr, KLIBC_ERR_SERVICE_CONFIG, true},  // never blocks
        {"/tmp/missing.cfg", nullptr, KLIBC_ERR_NOT_EXIST, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.content != nullptr) {
            WriteFile(c.path, c.content);
        }
        EXPECT_EQ(ServiceCfgValidate(c.path.c_str()), -1);
        ExpectSlot(c.code, "service_cfg_validate.c");
        const std::vector<std::string> expected =
            c.logged ? std::vector<std::string>{"<11>service_cfg_validate.c [" + c.path +
                                                "] is not a json format file."}
                     : std::vector<std::string>{};
        // Comparing the whole list also proves the silence for the missing file.
        EXPECT_EQ(log.Lines(), expected);
    }
    // Nesting deeper than the parser goes is no record either.
    WriteFile("/tmp/deep.cfg", std::string(100000, '[') + std::string(100000, ']'));
    // The 100,000 nested arrays are well-formed JSON, but the json-c parser stops at a fixed
    // depth, 32 by default. The result is then the same as for broken text, without the stack
    // growing with the input.
    EXPECT_EQ(ServiceCfgValidate("/tmp/deep.cfg"), -1);
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{
                  "<11>service_cfg_validate.c [/tmp/deep.cfg] is not a json format file."});

    // A null path is caught as a bad parameter, with a message of its own that names no file.
    EXPECT_EQ(ServiceCfgValidate(nullptr), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_cfg_validate.c");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"<11>service_cfg_validate.c Bad Parameters."});
}

// ---- enumeration ----

TEST_F(ServiceTest, EnumerationMovesInvalidBaseFilesToTheErrorDirectory) {
    kavo::test::SyslogCapture log;
    ASSERT_TRUE(log.ok());
    // A std::map iterates in name order. The list of moved names built from it below is therefore
    // already sorted and can be compared with DirEntries as it is.
    const std::map<std::string, std::string> bad = {
        {"emptyvolume.cfg",
         R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]},
             "required_resource": {"volume": []}})"},
        {"nojobs.cfg", R"({"auto_start": "yes"})"},
        {"notjson.cfg", "auto_start=yes\n"},
        {"array.cfg", "[1, 2]"},
        {"empty.cfg", ""},
    };
    WriteFile(BasePath("a"), kMinimalBase);
    WriteFile(BasePath("b"), kFullBase);
    for (const auto& [name, content] : bad) {
        WriteFile(std::string(kBaseDir) + "/" + name, content);
    }
    // A directory with the right suffix and a file with another suffix are neither records nor
    // invalid records: they must be missing from the result and still be in their place
    // afterwards.
    ASSERT_EQ(mkdir((std::string(kBaseDir) + "/dir.cfg").c_str(), 0755), 0);
    WriteFile(std::string(kBaseDir) + "/readme.txt", "not a record");

    ASSERT_EQ(ServiceEnum(&list_), 0);
    std::vector<std::string> ids = Items();
    // The order of enumeration follows the directory and is not fixed, so it is sorted before the
    // comparison. The ids are the file names without ".cfg".
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
    // The five invalid files are gone from here, and "error" has been created by the enumeration
    // itself.
    EXPECT_EQ(DirEntries(kBaseDir),
              (std::vector<std::string>{"a.cfg", "b.cfg", "dir.cfg", "error", "readme.txt"}));
    std::vector<std::string> moved;
    for (const auto& [name, content] : bad) {
        moved.push_back(name);
        // The file must arrive unchanged, so an administrator can still repair it.
        EXPECT_EQ(ReadFile(std::string(kErrorDir) + "/" + name), content) << name;
    }
    EXPECT_EQ(DirEntries(kErrorDir), moved);
    struct stat st {};
    ASSERT_EQ(stat(kErrorDir, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The order of the messages depends on the order of the directory, so two typical lines are
    // searched for and the whole list is not compared. Taking the lines also empties the capture
    // for the second pass.
    const std::vector<std::string> lines = log.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "<11>service_cfg_validate.c [volume] json array is empty"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "<11>service_cfg_validate.c required key [init_job_map] not exist"),
              lines.end());

    // A second pass finds only the valid files; their full paths for ServiceCfgEnum.
    ResetList();
    ASSERT_EQ(ServiceCfgEnum(&list_), 0);
    std::vector<std::string> paths = Items();
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{BasePath("a"), BasePath("b")}));
    // Silence proves that the files in the error directory are not validated again.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

TEST_F(ServiceTest, InvalidBaseFileStaysWhereItIsWhenItCannotBeMoved) {
    kavo::test::SyslogCapture log;
    ASSERT_TRUE(log.ok());
    // A regular file in the directory's place makes mkdir fail with EEXIST, 17, and the move to a
    // path below it with ENOTDIR, 20.
    WriteFile(kErrorDir, "a file where the error directory belongs");
    WriteFile(BasePath("bad"), "[]");
    WriteFile(BasePath("good"), kMinimalBase);
    // One file that cannot be moved does not fail the enumeration; it is just left out of the
    // result.
    ASSERT_EQ(ServiceEnum(&list_), 0);
    EXPECT_EQ(Items(), std::vector<std::string>{"good"});
    EXPECT_EQ(ReadFile(BasePath("bad")), "[]");
    const std::vector<std::string> lines = log.Lines();
    // The first two lines come from the validation of "bad", the root type and the closing line
    // with its path. The other two are the failed mkdir and the failed move. "good" logs nothing,
    // so the indexes hold in whichever order the files are read.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "<11>service_cfg_enum.c Failed to mkdir [" + std::string(kErrorDir) +
                            "] errno=17/File exists");
    EXPECT_EQ(lines[3], "<11>service_cfg_enum.c Failed to move file [" + BasePath("bad") +
                            "] to [" + kErrorDir + "/bad.cfg] errno=20/Not a directory");
}

TEST_F(ServiceTest, EnumerationFailures) {
    // A null address and the address of a null list are both refused, since there is no list to
    // append to in either case.
    EXPECT_EQ(ServiceEnum(nullptr), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_enum.c");
    EXPECT_EQ(ServiceCfgEnum(nullptr), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_cfg_enum.c");
    KSzList* none = nullptr;
    EXPECT_EQ(ServiceEnum(&none), -1);
    EXPECT_EQ(ServiceCfgEnum(&none), -1);

    fs::remove_all(kBaseDir);
    EXPECT_EQ(ServiceEnum(&list_), -1);
    // The slot names the directory reader below ServiceEnum, not ServiceEnum itself. The list
    // given by the caller stays empty.
    ExpectSlot(KLIBC_ERR_OPEN_FAILED, "file_enum_dir.c");
    EXPECT_EQ(list_->count, 0);
}

// ---- the merged record ----

TEST_F(ServiceTest, MergeOrderIsBaseThenOverrideThenRuntimeReplacingTopLevelMembers) {
    // Each k_ member is named after the topmost layer that sets it, so its final value shows where
    // the merge stopped. "from" is set in all three layers and must end as the runtime's.
    WriteFile(BasePath("svc"), R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]},
        "from": "base", "k_base": "b", "k_override": "b", "k_runtime": "b",
        "required_resource": {"volume": ["v1"], "share": ["s1"]}})");
    // Names "share" but not "volume". A merge that went into nested objects would keep the base's
    // volume "v1".
    WriteFile(OverridePath("svc"), R"({"k_override": "o", "k_runtime": "o", "from": "override",
        "required_resource": {"share": ["s2"]}})");
    RuntimeRecord("svc", R"({"k_runtime": "r", "from": "runtime"})");

    const struct {
        const char* key;
        const char* value;
    } cases[] = {{"k_base", "b"}, {"k_override", "o"}, {"k_runtime", "r"}, {"from", "runtime"}};
    for (const auto& c : cases) {
        char value[16] = "";
        EXPECT_EQ(ServiceCfgStringValueGet("svc", c.key, value, sizeof value), 1) << c.key;
        EXPECT_STREQ(value, c.value) << c.key;
    }
    // "required_resource" of the override replaces the base's whole: no volume left.
    EXPECT_EQ(ServiceCfgConfigInfoGet("svc", SERVICECFG_ITEM_VOLUME, &list_), 0);
    EXPECT_EQ(Items(), std::vector<std::string>{});
    EXPECT_EQ(ServiceCfgConfigInfoGet("svc", SERVICECFG_ITEM_SHARE, &list_), 0);
    EXPECT_EQ(Items(), std::vector<std::string>{"s2"});

    // The single lookups above would miss a member too many or too few, so the merged record is
    // compared as a whole too.
    const Json merged(ServiceCfgRootObjectGet("svc"));
    const Json expected = Parse(R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]},
        "from": "runtime", "k_base": "b", "k_override": "o", "k_runtime": "r",
        "required_resource": {"share": ["s2"]}})");
    ASSERT_TRUE(merged);
    EXPECT_TRUE(json_object_equal(merged.get(), expected.get())) << Text(merged.get());
}

TEST_F(ServiceTest, UnreadableLayersCountAsEmpty) {
    kavo::test::SyslogCapture log;
    ASSERT_TRUE(log.ok());
    WriteFile(BasePath("svc"), R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]},
        "from": "base"})");
    // The dividing line is whether parsing yields a value. Text that does not parse, "null" and a
    // directory are left in place in silence; an array, a string or a number is parsed, found to
    // be no object, logged and deleted. Seven contents on two layers make 14 rounds.
    const struct {
        const char* name;
        const char* content;  // null: a directory at the path
        bool removed;         // JSON, but no object: deleted by the read
    } contents[] = {
        {"empty", "", false},          {"not JSON", "from=x", false}, {"null", "null", false},
        {"directory", nullptr, false}, {"array", "[\"x\"]", true},    {"string", "\"from\"", true},
        {"number", "42\n", true},
    };
    const struct {
        int type;
        std::string path;
    } layers[] = {{1, OverridePath("svc")}, {2, RuntimePath("svc")}};
    // The runtime records below are written straight into this directory, which the fixture does
    // not create.
    fs::create_directories(kRuntimeDir);
    for (const auto& layer : layers) {
        for (const auto& c : contents) {
            SCOPED_TRACE(layer.path + ": " + c.name);
            if (c.content == nullptr) {
                ASSERT_EQ(mkdir(layer.path.c_str(), 0755), 0);
            } else {
                WriteFile(layer.path, c.content);
            }
            char value[16] = "";
            EXPECT_EQ(ServiceCfgStringValueGet("svc", "from", value, sizeof value), 1);
            // Whatever lies in the layer, the read succeeds with the value of the base.
            EXPECT_STREQ(value, "base");
            EXPECT_EQ(Exists(layer.path), !c.removed);
            const std::vector<std::string> expected =
                c.removed
                    ? std::vector<std::string>{"<11>service_cfg_root_object_load.c Incorrect "
                                               "object format on service [svc] type [" +
                                               std::to_string(layer.type) + "] config, remove file [" +
                                               layer.path + "]"}
                    : std::vector<std::string>{};
            EXPECT_EQ(log.Lines(), expected);
            // Takes away a file or a directory and does nothing if the read has already deleted
            // it. The next round needs the path free, or its mkdir would fail.
            fs::remove_all(layer.path);
        }
    }
}

TEST_F(ServiceTest, BaseRecordLoadFailures) {
    kavo::test::SyslogCapture log;
    ASSERT_TRUE(log.ok());
    WriteFile(BasePath("array"), "[]");
    WriteFile(BasePath("nojobs"), R"({"auto_start": "yes"})");
    WriteFile(BasePath("notjson"), "{");
    ASSERT_EQ(mkdir(BasePath("dir").c_str(), 0755), 0);
    // A directory in the place of the record counts as missing, although ServiceCfgValidate calls
    // it a configuration error. For "array" there is no line of the validator, so the loader
    // itself refuses the root type. "nojobs" and "notjson" are reported twice, by the validator
    // with the reason and then by the loader.
    const struct {
        const char* id;
        int code;
        std::vector<std::string> lines;
    } cases[] = {
        {"missing",
         KLIBC_ERR_NOT_EXIST,
         {"<11>service_cfg_root_object_load.c service config for service [missing] is not exist"}},
        {"dir",
         KLIBC_ERR_NOT_EXIST,
         {"<11>service_cfg_root_object_load.c service config for service [dir] is not exist"}},
        {"array",
         KLIBC_ERR_SERVICE_CONFIG,
         {"<11>service_cfg_root_object_load.c Incorrect object format on service [array]"}},
        {"nojobs",
         KLIBC_ERR_SERVICE_CONFIG,
         {"<11>service_cfg_validate.c required key [init_job_map] not exist",
          "<11>service_cfg_validate.c [" + BasePath("nojobs") + "] CheckFromat failed",
          "<11>service_cfg_root_object_load.c Failed to validate service file [" +
              BasePath("nojobs") + "]"}},
        {"notjson",
         KLIBC_ERR_SERVICE_CONFIG,
         {"<11>service_cfg_validate.c [" + BasePath("notjson") + "] is not a json format file.",
          "<11>service_cfg_root_object_load.c Failed to validate service file [" +
              BasePath("notjson") + "]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(ServiceCfgRootObjectLoad(c.id, SERVICECFG_TYPE_BASE), nullptr);
        EXPECT_EQ(KLIBCErrGet(), c.code);
        // The lines have to be taken before the readers below add their own.
        EXPECT_EQ(log.Lines(), c.lines);
        // Nothing that reads the record crashes or answers yes on it.
        char value[8];
        int runKey = 0;
        // Each reader fails in its own way on a base that cannot be loaded: a null object, -1, or
        // 0 for the two yes-or-no questions. An unusable override or runtime record, in contrast,
        // is treated as empty.
        EXPECT_EQ(ServiceCfgRootObjectGet(c.id), nullptr);
        EXPECT_EQ(ServiceCfgStringValueGet(c.id, "auto_start", value, sizeof value), -1);
        EXPECT_EQ(ServiceCfgRunkeyGet(c.id, &runKey), -1);
        EXPECT_EQ(ServiceIsEnabled(c.id), 0);
        EXPECT_EQ(ServiceIsPackage(c.id), 0);
        EXPECT_EQ(ServiceCfgConfigInfoGet(c.id, SERVICECFG_ITEM_UPSTART, &list_), -1);
        EXPECT_EQ(list_->count, 0);
        // Throws away what the readers logged, so the next round starts with an empty capture.
        log.Lines();
    }
    // There is no record type 3, so the load fails although the id is usable.
    EXPECT_EQ(ServiceCfgRootObjectLoad("svc", 3), nullptr);
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{
                  "<11>service_cfg_root_object_load.c Fail to get config for service [svc]"});
    EXPECT_EQ(ServiceCfgRootObjectLoad(nullptr, SERVICECFG_TYPE_BASE), nullptr);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_cfg_root_object_load.c");
    EXPECT_EQ(ServiceCfgRootObjectGet(nullptr), nullptr);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_cfg_root_object_get.c");
    EXPECT_EQ(
        log.Lines(),
        (std::vector<std::string>{
            "<11>service_cfg_root_object_load.c Invaild Argument (((void *)0) != szServ)=[0]\n",
            "<11>service_cfg_root_object_get.c Invaild Argument (((void *)0) != szServ)=[0]\n",
        }));
}

// An absent override or runtime record is an empty object, not an error, so the merge has
// something to work with. The runtime directory does not exist here at all, which must make no
// difference.
TEST_F(ServiceTest, AbsentLayersLoadAsEmptyObjects) {
    for (const int type : {SERVICECFG_TYPE_OVERRIDE, SERVICECFG_TYPE_RUNTIME}) {
        const Json record(ServiceCfgRootObjectLoad("svc", type));
        ASSERT_TRUE(record) << type;
        // json-c prints an empty object with a space between the braces in its default format.
        EXPECT_EQ(Text(record.get()), "{ }");
    }
}

// ---- run keys, package and string values ----

TEST_F(ServiceTest, RunKeyFromAutoStartAndPause) {
    WriteFile(BasePath("svc"), kMinimalBase);
    // Both members are compared without regard to case but otherwise exactly: " yes" and "pauses"
    // are errors for "auto_start", while an unknown text such as "yess" in "pause" counts as no
    // pause. "pause" turns a start into a pause and never wakes a stopped service, so "No" with
    // "yes" stays RUNKEY_STOP. A "pause" that is no string fails the call, even next to a good
    // "auto_start".
    const struct {
        const char* members;  // of the override
        int result;
        int runKey;
    } cases[] = {
        {R"("auto_start": "yes")", 0, RUNKEY_START},
        {R"("auto_start": "yes", "pause": "no")", 0, RUNKEY_START},
        {R"("auto_start": "yes", "pause": "yess")", 0, RUNKEY_START},
        {R"("auto_start": "YES", "pause": "YeS")", 0, RUNKEY_PAUSE},
        {R"("auto_start": "Pause")", 0, RUNKEY_PAUSE},
        {R"("auto_start": "pause", "pause": "no")", 0, RUNKEY_PAUSE},
        {R"("auto_start": "no")", 0, RUNKEY_STOP},
        {R"("auto_start": "No", "pause": "yes")", 0, RUNKEY_STOP},
        {R"("auto_start": "maybe")", -1, 0},
        {R"("auto_start": "")", -1, 0},
        {R"("auto_start": " yes")", -1, 0},
        {R"("auto_start": "pauses")", -1, 0},  // not cut down to "pause"
        {R"("auto_start": "yes", "pause": 1)", -1, 0},
        {R"("auto_start": "yes", "pause": null)", -1, 0},
        {R"("auto_start": 1)", -1, 0},
        {R"("auto_start": ["yes"])", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        WriteFile(OverridePath("svc"), std::string("{") + c.members + "}");
        // A value that is no run key, so the test can see that a failed call leaves the caller's
        // variable alone.
        int runKey = -7;
        EXPECT_EQ(ServiceCfgRunkeyGet("svc", &runKey), c.result);
        if (c.result == 0) {
            EXPECT_EQ(runKey, c.runKey);
        } else {
            EXPECT_EQ(runKey, -7);
            ExpectSlot(KLIBC_ERR_SERVICE_CONFIG, "service_cfg_runkey_get.c");
        }
        // A paused service still counts as enabled. A record without a usable run key counts as
        // disabled, since ServiceIsEnabled has no way to return an error.
        const bool enabled = c.result == 0 && c.runKey != RUNKEY_STOP;
        EXPECT_EQ(ServiceIsEnabled("svc"), enabled ? 1 : 0);
    }
    // The runtime record has the last word.
    WriteFile(OverridePath("svc"), R"({"auto_start": "no"})");
    // Override says no and runtime says yes, so the base's own "yes" is not what decides: without
    // the runtime record the answer would be 0.
    RuntimeRecord("svc", R"({"auto_start": "yes"})");
    EXPECT_EQ(ServiceIsEnabled("svc"), 1);

    int runKey = 0;
    EXPECT_EQ(ServiceCfgRunkeyGet(nullptr, &runKey), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_cfg_runkey_get.c");
    EXPECT_EQ(ServiceCfgRunkeyGet("svc", nullptr), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_cfg_runkey_get.c");
}

TEST_F(ServiceTest, OverrideCanDisableAService) {
    WriteFile(BasePath("svc"), kMinimalBase);
    EXPECT_EQ(ServiceIsEnabled("svc"), 1);
    // The answer changes as soon as the file does, so the record has to be read anew for each
    // question and not be kept from the first one.
    WriteFile(OverridePath("svc"), R"({"auto_start": "no"})");
    EXPECT_EQ(ServiceIsEnabled("svc"), 0);
}

TEST_F(ServiceTest, PackageOnlyWhenIsPackageIsExactlyYes) {
    WriteFile(BasePath("svc"), kMinimalBase);
    // Unlike the run key, this comparison minds the case. The long value begins with "yes", so a
    // comparison of the first characters alone would wrongly accept it. A boolean or an array is
    // answered with 0 and not with an error.
    const struct {
        const char* override;
        int result;
    } cases[] = {
        {R"({"is_package": "yes"})", 1},
        {R"({"is_package": "Yes"})", 0},
        {R"({"is_package": "YES"})", 0},
        {R"({"is_package": "yes "})", 0},
        {R"({"is_package": "no"})", 0},
        {R"({"is_package": true})", 0},
        {R"({"is_package": ["yes"]})", 0},
        {R"({"is_package": "yesyesyesyesyesyesyesyesyesyesyes"})", 0},
        {"{}", 0},
    };
    for (const auto& c : cases) {
        WriteFile(OverridePath("svc"), c.override);
        EXPECT_EQ(ServiceIsPackage("svc"), c.result) << c.override;
    }
    // A service without a base record gets the same 0, so the return value does not tell "no" from
    // "unknown".
    EXPECT_EQ(ServiceIsPackage("missing"), 0);
}

TEST_F(ServiceTest, NullServiceIdsAreRefusedWithTheArgumentMessage) {
    kavo::test::SyslogCapture log;
    ASSERT_TRUE(log.ok());
    // The return value is the same as for a service that is no package or is disabled. The error
    // slot and the log line are what set a null id apart.
    EXPECT_EQ(ServiceIsPackage(nullptr), 0);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_is_package.c");
    EXPECT_EQ(ServiceIsEnabled(nullptr), 0);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_is_enabled.c");
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{
                  "<11>service_is_package.c Invaild Argument (((void *)0) != szService)=[0]\n",
                  "<11>service_is_enabled.c Invaild Argument (((void *)0) != szService)=[0]\n",
              }));
}

TEST_F(ServiceTest, StringValueIsCutToTheBuffer) {
    WriteFile(BasePath("svc"), R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]},
        "display_name": "Media Server", "port": 80})");
    // Room for five characters and the terminator, so "Media Server" becomes "Media". The filler
    // has no terminator but its last byte, so a copy that forgot to end the string would show in
    // the comparison.
    char value[6] = "@@@@@";
    EXPECT_EQ(ServiceCfgStringValueGet("svc", "display_name", value, sizeof value), 1);
    EXPECT_STREQ(value, "Media");
    // A buffer of one byte holds nothing but the terminator. The call still returns 1: a cut value
    // is not reported, so a caller that needs the whole text must bring a buffer that is large
    // enough.
    EXPECT_EQ(ServiceCfgStringValueGet("svc", "display_name", value, 1), 1);
    EXPECT_STREQ(value, "");
    // The three results are 1 for found, 0 for absent and -1 for a member that is no string.
    EXPECT_EQ(ServiceCfgStringValueGet("svc", "absent", value, sizeof value), 0);
    EXPECT_EQ(ServiceCfgStringValueGet("svc", "port", value, sizeof value), -1);
    ExpectSlot(KLIBC_ERR_SERVICE_CONFIG, "service_cfg_string_value_get.c");
    EXPECT_EQ(ServiceCfgStringValueGet("svc", "init_job_map", value, sizeof value), -1);

    // A size of 0 or below is refused like a null pointer, since even an empty string needs one
    // byte.
    const struct {
        const char* service;
        const char* key;
        char* buffer;
        int size;
    } bad[] = {
        {nullptr, "k", value, 6}, {"svc", nullptr, value, 6}, {"svc", "k", nullptr, 6},
        {"svc", "k", value, 0},   {"svc", "k", value, -1},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(ServiceCfgStringValueGet(b.service, b.key, b.buffer, b.size), -1);
        ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_cfg_string_value_get.c");
    }
}

// ---- list items ----

TEST_F(ServiceTest, ConfigInfoGetAppendsEachStringOnce) {
    // Traced with the list holding "b": "a" is added, "b" is there already, the second "a" is a
    // duplicate, the number, the null and the object are no strings, "c" is added and the last "b"
    // is skipped. That leaves b, a, c.
    WriteFile(BasePath("svc"), R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]},
        "required_kavoservice": ["a", "b", "a", 1, null, {"a": "c"}, "c", "b"]})");
    ResetList({"b"});
    EXPECT_EQ(ServiceCfgConfigInfoGet("svc", SERVICECFG_ITEM_REQUIRED_KAVOSERVICE, &list_), 0);
    EXPECT_EQ(Items(), (std::vector<std::string>{"b", "a", "c"}));

    // Every item reads its own member.
    WriteFile(BasePath("all"), kFullBase);
    // In the full record these members hold a different letter each, so an item that read another
    // one's member would give the wrong letter.
    const struct {
        int item;
        const char* value;
    } items[] = {
        {SERVICECFG_ITEM_VOLUME, "v"},
        {SERVICECFG_ITEM_SHARE, "s"},
        {SERVICECFG_ITEM_UPSTART, "u"},
        {SERVICECFG_ITEM_SYSV, "x"},
        {SERVICECFG_ITEM_REQUIRED_KAVOSERVICE, "a"},
        {SERVICECFG_ITEM_CONFLICT_KAVOSERVICE, "b"},
        {SERVICECFG_ITEM_FIREWALL_SECTION_MAP, "f"},
        {SERVICECFG_ITEM_REQUEST_SERVICE, "r"},
    };
    for (const auto& i : items) {
        ResetList();
        EXPECT_EQ(ServiceCfgConfigInfoGet("all", i.item, &list_), 0) << i.item;
        EXPECT_EQ(Items(), std::vector<std::string>{i.value}) << i.item;
    }
    // "custom" of the item table lives at the root, not in "required_resource".
    ResetList();
    // The full record has "custom" just below "required_resource". The item finds nothing at the
    // root, which is a success without strings.
    EXPECT_EQ(ServiceCfgConfigInfoGet("all", SERVICECFG_ITEM_CUSTOM, &list_), 0);
    EXPECT_EQ(Items(), std::vector<std::string>{});
}

TEST_F(ServiceTest, ConfigInfoGetFailures) {
    WriteFile(BasePath("svc"), kMinimalBase);
    // None of these is the number of an item. They are refused as bad parameters although the
    // service and the list are fine.
    for (const int item : {0, 3, 512, -1}) {
        EXPECT_EQ(ServiceCfgConfigInfoGet("svc", item, &list_), -1) << item;
        ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_cfg_config_info_get.c");
    }
    EXPECT_EQ(ServiceCfgConfigInfoGet(nullptr, SERVICECFG_ITEM_VOLUME, &list_), -1);
    EXPECT_EQ(ServiceCfgConfigInfoGet("svc", SERVICECFG_ITEM_VOLUME, nullptr), -1);
    // The address is valid but the list it points to is null, which is refused like a null
    // address.
    KSzList* none = nullptr;
    EXPECT_EQ(ServiceCfgConfigInfoGet("svc", SERVICECFG_ITEM_VOLUME, &none), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_cfg_config_info_get.c");

    // A missing parent adds nothing; a parent of another type is an error.
    EXPECT_EQ(ServiceCfgConfigInfoGet("svc", SERVICECFG_ITEM_VOLUME, &list_), 0);
    EXPECT_EQ(list_->count, 0);
    // The wrong type sits in the override, which replaces the base's member and is not validated
    // against the schema. The lookup therefore has to check the parent itself.
    WriteFile(OverridePath("svc"), R"({"required_resource": ["volume"]})");
    EXPECT_EQ(ServiceCfgConfigInfoGet("svc", SERVICECFG_ITEM_VOLUME, &list_), -1);
    ExpectSlot(KLIBC_ERR_SERVICE_CONFIG, "service_cfg_config_info_get.c");
    // A member that is no array adds nothing.
    WriteFile(OverridePath("svc"), R"({"request_service": "r"})");
    EXPECT_EQ(ServiceCfgConfigInfoGet("svc", SERVICECFG_ITEM_REQUEST_SERVICE, &list_), 0);
    EXPECT_EQ(list_->count, 0);
}

TEST_F(ServiceTest, CustomItemSetWithAnEmptyListCreatesTheRuntimeRecord) {
    WriteFile(BasePath("svc"), R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]},
        "custom": ["from-base"]})");
    // Makes sure the directories checked below are created by the call and do not come from the
    // fixture.
    ASSERT_FALSE(Exists("/run/kavoservice"));
    ResetList();
    // An empty list means that the item is removed, not that an empty array is stored. The record
    // is written even if nothing is left in it, hence the bare {}.
    EXPECT_EQ(ServiceCfgConfigInfoSet("svc", SERVICECFG_ITEM_CUSTOM, list_), 0);
    EXPECT_TRUE(HoldsJson(RuntimePath("svc"), "{}")) << ReadFile(RuntimePath("svc"));
    // Both levels are missing before the call, so both must be created with the same mode and
    // belong to root.
    for (const char* dir : {"/run/kavoservice", kRuntimeDir}) {
        struct stat st {};
        ASSERT_EQ(stat(dir, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
    // The runtime record has no "custom", so the base's shows through.
    EXPECT_EQ(ServiceCfgConfigInfoGet("svc", SERVICECFG_ITEM_CUSTOM, &list_), 0);
    // A consequence to keep in mind: an empty list takes back the runtime's own value but cannot
    // hide one from a lower layer.
    EXPECT_EQ(Items(), std::vector<std::string>{"from-base"});
}

TEST_F(ServiceTest, ConfigInfoSetReplacesOnlyItsItem) {
    WriteFile(BasePath("svc"), kMinimalBase);
    // "keep" stands for a member that the call does not know and must carry over from the old
    // record.
    RuntimeRecord("svc", R"({"keep": "1", "custom": ["old"]})");
    // A set stores the list as it is, so the second "x" stays. Duplicates are dropped when the
    // strings are read back, not here.
    ResetList({"x", "y", "x"});
    EXPECT_EQ(ServiceCfgConfigInfoSet("svc", SERVICECFG_ITEM_CUSTOM, list_), 0);
    EXPECT_TRUE(HoldsJson(RuntimePath("svc"), R"({"keep": "1", "custom": ["x", "y", "x"]})"))
        << ReadFile(RuntimePath("svc"));
    // A null list removes the item, just as an empty one does.
    EXPECT_EQ(ServiceCfgConfigInfoSet("svc", SERVICECFG_ITEM_CUSTOM, nullptr), 0);
    EXPECT_TRUE(HoldsJson(RuntimePath("svc"), R"({"keep": "1"})")) << ReadFile(RuntimePath("svc"));

    // Items of the override: a parent of the wrong type is replaced by an object.
    WriteFile(OverridePath("svc"), R"({"auto_start": "no", "required_resource": "v"})");
    ResetList({"v1", "v2"});
    // The item decides which record is written: "custom" goes to the runtime, these go to the
    // override. The string "v" gives way to an object holding "volume", which "share" then joins.
    // For "sysv" the missing "init_job_map" is created.
    EXPECT_EQ(ServiceCfgConfigInfoSet("svc", SERVICECFG_ITEM_VOLUME, list_), 0);
    ResetList({"s1"});
    EXPECT_EQ(ServiceCfgConfigInfoSet("svc", SERVICECFG_ITEM_SHARE, list_), 0);
    ResetList({"j"});
    EXPECT_EQ(ServiceCfgConfigInfoSet("svc", SERVICECFG_ITEM_SYSV, list_), 0);
    EXPECT_TRUE(HoldsJson(OverridePath("svc"), R"({"auto_start": "no",
        "required_resource": {"volume": ["v1", "v2"], "share": ["s1"]},
        "init_job_map": {"sysv": ["j"]}})"))
        << ReadFile(OverridePath("svc"));
    // Removing "volume" leaves its sibling "share" and the parent object in place.
    EXPECT_EQ(ServiceCfgConfigInfoSet("svc", SERVICECFG_ITEM_VOLUME, nullptr), 0);
    EXPECT_TRUE(HoldsJson(OverridePath("svc"), R"({"auto_start": "no",
        "required_resource": {"share": ["s1"]}, "init_job_map": {"sysv": ["j"]}})"))
        << ReadFile(OverridePath("svc"));
    // Nothing was written to the runtime record or the base.
    EXPECT_TRUE(HoldsJson(RuntimePath("svc"), R"({"keep": "1"})"));
    // The base is compared as text, so even a rewrite with the same content in another layout
    // would be noticed.
    EXPECT_EQ(ReadFile(BasePath("svc")), kMinimalBase);

    // The checks of a read are repeated for a write, where an unknown item would have no record to
    // go to.
    for (const int item : {0, 3, 1024}) {
        EXPECT_EQ(ServiceCfgConfigInfoSet("svc", item, list_), -1) << item;
        ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_cfg_config_info_set.c");
    }
    EXPECT_EQ(ServiceCfgConfigInfoSet(nullptr, SERVICECFG_ITEM_CUSTOM, list_), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_cfg_config_info_set.c");
}

TEST_F(ServiceTest, RuntimeRecordHoldingAnArrayIsDeletedByTheNextLoad) {
    kavo::test::SyslogCapture log;
    ASSERT_TRUE(log.ok());
    WriteFile(BasePath("svc"), R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]},
        "custom": ["from-base"]})");
    // The type in brackets is 2, the runtime record, as in ConfigPathOfEachType.
    const std::string removed =
        "<11>service_cfg_root_object_load.c Incorrect object format on service [svc] type [2] "
        "config, remove file [" +
        RuntimePath("svc") + "]";

    // A read treats it as empty.
    RuntimeRecord("svc", R"(["custom"])");
    // The read itself succeeds and shows the base's value; deleting the file is a side effect.
    EXPECT_EQ(ServiceCfgConfigInfoGet("svc", SERVICECFG_ITEM_CUSTOM, &list_), 0);
    EXPECT_EQ(Items(), std::vector<std::string>{"from-base"});
    EXPECT_FALSE(Exists(RuntimePath("svc")));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{removed});

    // A set fails that once, then starts afresh.
    RuntimeRecord("svc", R"(["custom"])");
    ResetList({"x"});
    // A set needs the old record to carry over its other members, so it fails when the load
    // returns none. That load has already deleted the file, which is why the same call succeeds
    // below: an absent record loads as an empty object.
    EXPECT_EQ(ServiceCfgConfigInfoSet("svc", SERVICECFG_ITEM_CUSTOM, list_), -1);
    EXPECT_FALSE(Exists(RuntimePath("svc")));
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{removed,
                                        "<11>service_cfg_config_info_set.c Failed to get json "
                                        "object for set service config info"}));
    EXPECT_EQ(ServiceCfgConfigInfoSet("svc", SERVICECFG_ITEM_CUSTOM, list_), 0);
    EXPECT_TRUE(HoldsJson(RuntimePath("svc"), R"({"custom": ["x"]})"));
}

// ---- writing records ----

TEST_F(ServiceTest, WrittenRecordIsPrettyPrintedWithMode0644) {
    const Json record = Parse(R"({"custom": ["x"], "keep": {"a": 1}})");
    WriteFile("/tmp/old.cfg", "old");
    // The inode number is kept to find out below whether the file was replaced.
    struct stat before {};
    ASSERT_EQ(stat("/tmp/old.cfg", &before), 0);
    // With this umask a plain create would end at 0600 for a file asked for as 0644, and at 0700
    // for a directory asked for as 0755. The modes checked below hold only if the writer sets them
    // itself.
    const mode_t savedUmask = umask(077);
    EXPECT_EQ(ServiceCfgRootObjectWrite("/tmp/old.cfg", record.get()), 0);
    EXPECT_EQ(ServiceCfgRootObjectWrite("/tmp/new/dir/new.cfg", record.get()), 0);
    // The umask belongs to the whole process, so it is put back before other files are made.
    umask(savedUmask);
    const std::string pretty =
        json_object_to_json_string_ext(record.get(), JSON_C_TO_STRING_PRETTY);
    // Makes sure that the expected text really spans several lines; otherwise a writer using the
    // compact format could pass.
    EXPECT_NE(pretty.find("\n  \"custom\""), std::string::npos) << pretty;
    for (const char* path : {"/tmp/old.cfg", "/tmp/new/dir/new.cfg"}) {
        EXPECT_EQ(ReadFile(path), pretty) << path;
        struct stat st {};
        ASSERT_EQ(stat(path, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
    }
    struct stat after {};
    ASSERT_EQ(stat("/tmp/old.cfg", &after), 0);
    // The old file still exists while its successor is written, so the two cannot share an inode
    // number. A reader that has the old file open keeps seeing a complete record.
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not rewritten in place
    // The writer's temporary file has been renamed and has left nothing behind.
    EXPECT_EQ(DirEntries("/tmp/new/dir"), std::vector<std::string>{"new.cfg"});
    struct stat dir {};
    ASSERT_EQ(stat("/tmp/new", &dir), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0755u);
}

TEST_F(ServiceTest, FailedWriteLeavesTheOldRecordAndNoTemporaryFile) {
    WriteFile(BasePath("svc"), kMinimalBase);
    const std::string big(8192, 'x');
    // Four strings of 8192 characters make a record of more than 32 KiB, too large for the little
    // space that the full directory below may have left.
    ResetList({big, big, big, big});

    // The runtime directory read-only: no temporary file can be made.
    const std::string oldRuntime = "{\n  \"custom\": [\"old\"]\n}";
    RuntimeRecord("svc", oldRuntime);
    // A read-only mount, because root would get past missing write permission.
    ASSERT_TRUE(mounts_.Bind(kRuntimeDir, kRuntimeDir, true));
    EXPECT_EQ(ServiceCfgConfigInfoSet("svc", SERVICECFG_ITEM_CUSTOM, list_), -1);
    // The failure is an open and not a write: the old record is untouched because the new text
    // goes to another file first.
    ExpectSlot(KLIBC_ERR_OPEN_FAILED, "service_cfg_root_object_write.c");
    EXPECT_EQ(ReadFile(RuntimePath("svc")), oldRuntime);
    EXPECT_EQ(DirEntries(kRuntimeDir), std::vector<std::string>{"svc.cfg"});

    // The override directory full: the record cannot be written out.
    const std::string oldOverride = R"({"required_resource": {"volume": ["old"]}})";
    // The new tmpfs covers the override directory with an empty one of 64 KiB. The old record has
    // to be written before the filler takes the rest.
    ASSERT_TRUE(mounts_.Tmpfs(kOverrideDir, "size=64k"));
    WriteFile(OverridePath("svc"), oldOverride);
    {
        std::ofstream filler(std::string(kOverrideDir) + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        // Flushing each block makes a full disk show at once, since the stream would otherwise
        // keep the data in its buffer and carry on. The loop ends at the first block that does not
        // fit.
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    EXPECT_EQ(ServiceCfgConfigInfoSet("svc", SERVICECFG_ITEM_VOLUME, list_), -1);
    // An empty file can still be created on the full mount, so this failure comes later than the
    // one above, when the data has no room.
    ExpectSlot(KLIBC_ERR_WRITE_FAILED, "service_cfg_root_object_write.c");
    EXPECT_EQ(ReadFile(OverridePath("svc")), oldOverride);
    // The half-written temporary file must be removed again, or each failed attempt would leave
    // one more.
    EXPECT_EQ(DirEntries(kOverrideDir), (std::vector<std::string>{"filler", "svc.cfg"}));

    // A directory in the record's place: the rename fails.
    const Json record = Parse("{}");
    // A file cannot be renamed over a directory. The entry inside shows afterwards that the
    // directory was not cleared away to make room.
    fs::create_directories("/tmp/w/target.cfg/inner");
    EXPECT_EQ(ServiceCfgRootObjectWrite("/tmp/w/target.cfg", record.get()), -1);
    ExpectSlot(KLIBC_ERR_RENAME_FAILED, "service_cfg_root_object_write.c");
    EXPECT_EQ(DirEntries("/tmp/w"), std::vector<std::string>{"target.cfg"});
    EXPECT_EQ(DirEntries("/tmp/w/target.cfg"), std::vector<std::string>{"inner"});
}

TEST_F(ServiceTest, WriteFailuresAreLogged) {
    kavo::test::SyslogCapture log;
    ASSERT_TRUE(log.ok());
    const Json record = Parse("{}");
    ASSERT_EQ(mkdir("/tmp/ro", 0755), 0);
    ASSERT_TRUE(mounts_.Bind("/tmp/ro", "/tmp/ro", true));
    // The missing "sub" has to be created first, which fails on the read-only mount. The slot
    // names the directory helper, while the log line comes from the writer.
    EXPECT_EQ(ServiceCfgRootObjectWrite("/tmp/ro/sub/x.cfg", record.get()), -1);
    ExpectSlot(KLIBC_ERR_MKDIR_FAILED, "kavo_fs_mkdir_p.c");
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // A regular expression because the message contains a source line number of the helper, which
    // may change with an edit there. The rest is matched literally.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(<11>service_cfg_root_object_write\.c )"
                                                      R"(KAVOFSMkdirP\(/tmp/ro/sub\) failed\. )"
                                                      R"(\[0x3C00 kavo_fs_mkdir_p\.c:[0-9]+\] )"
                                                      R"(\(Read-only file system\))")))
        << lines[0];

    // Syslog cuts the line; its start tells enough.
    const std::string tooLong = "/tmp/" + std::string(4100, 'd') + "/x.cfg";
    // The path has 5 + 4100 + 6 = 4111 characters, more than the 4096 of PATH_MAX on Linux. It is
    // refused as a bad parameter before a directory is created.
    EXPECT_EQ(ServiceCfgRootObjectWrite(tooLong.c_str(), record.get()), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_cfg_root_object_write.c");
    lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The message text takes 59 of the 70 characters, so 11 of the path are compared: "/tmp/" and
    // six times "d".
    EXPECT_EQ(
        lines[0].substr(0, 70),
        ("<11>service_cfg_root_object_write.c faild to get dir path [" + tooLong).substr(0, 70));

    EXPECT_EQ(ServiceCfgRootObjectWrite(nullptr, record.get()), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_cfg_root_object_write.c");
    EXPECT_EQ(ServiceCfgRootObjectWrite("/tmp/x.cfg", nullptr), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_cfg_root_object_write.c");
    EXPECT_EQ(
        log.Lines(),
        (std::vector<std::string>{
            "<11>service_cfg_root_object_write.c Invaild Argument (((void *)0) != szPath)=[0]\n",
            "<11>service_cfg_root_object_write.c Invaild Argument (NULL != pObj)=[0]\n",
        }));
    // The path was good and the object missing, so the object must be checked before a file is
    // made.
    EXPECT_FALSE(Exists("/tmp/x.cfg"));
}

TEST_F(ServiceTest, RootObjectSetWritesTheRecordOfItsType) {
    const Json record = Parse(R"({"auto_start": "no"})");
    // Writes the given object as the whole record of that type, where ServiceCfgConfigInfoSet
    // changes one item of it.
    EXPECT_EQ(ServiceCfgRootObjectSet("svc", record.get(), SERVICECFG_TYPE_OVERRIDE), 0);
    EXPECT_TRUE(HoldsJson(OverridePath("svc"), R"({"auto_start": "no"})"));
    // Works although the runtime directory does not exist yet; the writer creates it.
    EXPECT_EQ(ServiceCfgRootObjectSet("svc", record.get(), SERVICECFG_TYPE_RUNTIME), 0);
    EXPECT_TRUE(HoldsJson(RuntimePath("svc"), R"({"auto_start": "no"})"));
    EXPECT_EQ(ServiceCfgRootObjectSet("svc", record.get(), 3), -1);
    // The unknown type is found when the path is built, so the slot names that module. Null
    // arguments, below, are caught by the function itself.
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_cfg_config_path_get.c");
    EXPECT_EQ(ServiceCfgRootObjectSet(nullptr, record.get(), 1), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_cfg_root_object_set.c");
    EXPECT_EQ(ServiceCfgRootObjectSet("svc", nullptr, 1), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_cfg_root_object_set.c");
}

// ---- paths, merging, arrays ----

TEST_F(ServiceTest, ConfigPathOfEachType) {
    kavo::test::SyslogCapture log;
    ASSERT_TRUE(log.ok());
    const struct {
        int type;
        const char* path;
    } cases[] = {
        {0, "/usr/kavo/etc/kavoservice.d/svc.cfg"},
        {1, "/usr/kavo/etc/kavoservice.override/svc.cfg"},
        {2, "/run/kavoservice/service/svc.cfg"},
    };
    for (const auto& c : cases) {
        char path[64] = "";
        EXPECT_EQ(ServiceCfgConfigPathGet(c.type, "svc", path, sizeof path), 0);
        EXPECT_STREQ(path, c.path);
        // Exactly fitting works; a path that would be cut is refused.
        const int exact = static_cast<int>(std::strlen(c.path)) + 1;
        // The size includes the terminator. The runtime path has 32 characters, so 33 bytes are
        // enough and 32 are refused. A cut path would name a different file, which is why it is an
        // error here, while ServiceCfgStringValueGet just shortens its value.
        EXPECT_EQ(ServiceCfgConfigPathGet(c.type, "svc", path, exact), 0);
        EXPECT_EQ(ServiceCfgConfigPathGet(c.type, "svc", path, exact - 1), -1);
        ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_cfg_config_path_get.c");
    }
    char path[64];
    for (const int type : {-1, 3}) {
        EXPECT_EQ(ServiceCfgConfigPathGet(type, "svc", path, sizeof path), -1);
        ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_cfg_config_path_get.c");
    }
    // A buffer that is too small and an unknown type set the error slot without logging. Null
    // pointers and a size of 0, below, are logged as well.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{});
    EXPECT_EQ(ServiceCfgConfigPathGet(0, nullptr, path, sizeof path), -1);
    EXPECT_EQ(ServiceCfgConfigPathGet(0, "svc", nullptr, sizeof path), -1);
    EXPECT_EQ(ServiceCfgConfigPathGet(0, "svc", path, 0), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_cfg_config_path_get.c");
    const std::string prefix = "<11>service_cfg_config_path_get.c Invaild Argument (";
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               prefix + "((void *)0) != szServ)=[0]\n",
                               prefix + "((void *)0) != szPath)=[0]\n",
                               prefix + "0 < cbPath)=[0]\n",
                           }));
}

TEST_F(ServiceTest, MergeCopiesTopLevelMembersOfObjectsOnly) {
    // The source is copied into the target. In the first case "n" is replaced whole, so its "y" is
    // lost, while "b" stays because the source has none. A null is copied like any other value. If
    // either side is no object, the target is left as it was.
    const struct {
        const char* source;
        const char* target;
        const char* result;
    } cases[] = {
        {R"({"a": 1, "n": {"x": 1}})", R"({"a": 0, "b": 2, "n": {"y": 2}})",
         R"({"a": 1, "b": 2, "n": {"x": 1}})"},
        {R"({})", R"({"b": 2})", R"({"b": 2})"},
        {R"({"z": null})", R"({"z": 1})", R"({"z": null})"},
        {R"([{"a": 1}])", R"({"b": 2})", R"({"b": 2})"},
        {R"({"a": 1})", R"(["b"])", R"(["b"])"},
        {R"("a")", R"("b")", R"("b")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        Json source = Parse(c.source);
        const Json target = Parse(c.target);
        ServiceCfgRootObjectMerge(source.get(), target.get());
        // Releasing the source first makes the comparison fail, or crash, if the target had taken
        // the values without references of its own.
        source.reset();  // the copied values live on in the target
        EXPECT_TRUE(json_object_equal(target.get(), Parse(c.result).get())) << Text(target.get());
    }
    const Json self = Parse(R"({"a": 1, "b": [2]})");
    // Source and target are the same object here, so members are replaced while they are being
    // walked through.
    ServiceCfgRootObjectMerge(self.get(), self.get());
    EXPECT_TRUE(json_object_equal(self.get(), Parse(R"({"a": 1, "b": [2]})").get()));
    // Null on either side does nothing; the function returns no result that could report it.
    ServiceCfgRootObjectMerge(nullptr, self.get());
    ServiceCfgRootObjectMerge(self.get(), nullptr);

    // A source held only by the target survives its own replacement.
    const Json target = Parse(R"({"s": {"s": 5, "t": 6}})");
    // A borrowed pointer: the target holds the one reference to this object. Merging its "s"
    // replaces the target's "s", which is the source itself, so the merge must hold a reference
    // until "t" has been copied too. Otherwise it would go on reading freed memory.
    json_object* source = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(target.get(), "s", &source));
    ServiceCfgRootObjectMerge(source, target.get());
    EXPECT_TRUE(json_object_equal(target.get(), Parse(R"({"s": 5, "t": 6})").get()))
        << Text(target.get());
}

TEST_F(ServiceTest, ListFromArrayTakesNewStringsOnly) {
    const Json record = Parse(R"({"a": ["x", 1, "y", "x", true, null, ""], "s": "x", "o": {}})");
    ResetList({"y"});
    // The result is the length of the list, not the number of strings added: "y" was there before,
    // "x" and the empty string are new, which makes 3. The empty string counts as a string like
    // any other.
    EXPECT_EQ(ServiceCfgListGetFromArray(record.get(), "a", &list_), 3);
    EXPECT_EQ(Items(), (std::vector<std::string>{"y", "x", ""}));
    // A string, an object and a missing member add nothing, so the length stays at 3 and no error
    // is returned.
    for (const char* key : {"s", "o", "missing"}) {
        EXPECT_EQ(ServiceCfgListGetFromArray(record.get(), key, &list_), 3) << key;
    }
    const Json array = Parse(R"(["x"])");
    // A root that is an array has no members to look up, and "0" is not taken as an index. It
    // counts as a missing member, while a null root, below, is an error.
    EXPECT_EQ(ServiceCfgListGetFromArray(array.get(), "0", &list_), 3);

    KSzList* none = nullptr;
    EXPECT_EQ(ServiceCfgListGetFromArray(nullptr, "a", &list_), -1);
    EXPECT_EQ(ServiceCfgListGetFromArray(record.get(), nullptr, &list_), -1);
    EXPECT_EQ(ServiceCfgListGetFromArray(record.get(), "a", nullptr), -1);
    EXPECT_EQ(ServiceCfgListGetFromArray(record.get(), "a", &none), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "service_cfg_list_get_from_array.c");

    // Pushing past the list's first block keeps every string.
    Json many(json_object_new_array());
    std::vector<std::string> expected = Items();
    for (int i = 0; i < 200; ++i) {
        const std::string text = "item-" + std::to_string(i);
        // The array takes over the reference to the new string, so there is nothing to release
        // here.
        json_object_array_add(many.get(), json_object_new_string(text.c_str()));
        expected.push_back(text);
    }
    const Json holder(json_object_new_object());
    // The holder takes over the array, so the wrapper has to let go of it; otherwise both would
    // release the same reference.
    json_object_object_add(holder.get(), "many", many.release());
    // The three strings from above and 200 new ones. The list may have to grow on the way, which
    // is why the function is given its address.
    EXPECT_EQ(ServiceCfgListGetFromArray(holder.get(), "many", &list_), 203);
    EXPECT_EQ(Items(), expected);
}

}  // namespace
