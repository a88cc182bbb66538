// A failed update run on a system of build 7135 takes the reason "ovx-upgrade"
// out of every package service's "custom" list on its way out; every other
// build leaves the service records alone.
#include <json-c/json.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "appliance_fixture.h"

namespace {

// The trailing slash here and in kRuntimeDir is needed: service ids are appended directly to form
// the record paths.
constexpr const char* kBaseDir = "/usr/kavo/etc/kavoservice.d/";
constexpr const char* kRuntimeDir = "/run/kavoservice/service/";

// Builds a base record as JSON text. An empty isPackage leaves the "is_package" key out
// altogether, and extra is spliced in unchanged before the closing brace, so it has to start with
// its own comma.
std::string Base(const std::string& isPackage, const std::string& extra = "") {
    return "{\"auto_start\": \"yes\", \"init_job_map\": {\"upstart\": [\"job\"]}" +
           (isPackage.empty() ? "" : ", \"is_package\": \"" + isPackage + "\"") + extra + "}";
}

// Services by id: base record and runtime record ("" for none).
const std::map<std::string, std::pair<std::string, std::string>> kServices = {
    {"keeper", {Base("yes"), R"({"custom": ["first", "ovx-upgrade", "last"], "state": "up"})"}},
    {"other", {Base("yes"), R"({"custom": ["other"]})"}},
    {"only", {Base("yes"), R"({"custom": ["ovx-upgrade"]})"}},
    {"system", {Base(""), R"({"custom": ["ovx-upgrade"]})"}},
    {"capital", {Base("YES"), R"({"custom": ["ovx-upgrade"]})"}},
    // Its runtime record cannot be replaced: the name is taken by a directory.
    {"stuck", {Base("yes", R"(, "custom": ["ovx-upgrade", "kept"])"), ""}},
};

// Everything but the build number is fixed, so two systems made with this differ in that text
// alone.
std::string SystemVersion(const std::string& build) {
    return sim::KeyValueText({{"majorversion", "6"},
                              {"minorversion", "2"},
                              {"productversion", "6.2"},
                              {"buildphase", "GM"},
                              {"buildnumber", build}});
}

// Configure seeds the records before the appliance runs. Tests then read them back in two ways:
// Runtime for a byte-for-byte comparison, CustomList for the parsed content where the file may be
// rewritten in another layout.
class ReasonResetTest : public ApplianceTest {
  protected:
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig&) override {
        for (const auto& [id, records] : kServices) {
            config.files[kBaseDir + id + ".cfg"] = records.first;
            // "stuck" has an empty runtime text and is skipped here; a regular file of that name
            // would clash with the directory made below.
            if (!records.second.empty()) {
                config.files[kRuntimeDir + id + ".cfg"] = records.second;
            }
        }
        // A file placed beneath "stuck.cfg" turns that name into a directory.
        config.files[std::string(kRuntimeDir) + "stuck.cfg/placeholder"] = "";
    }

    std::string Runtime(const std::string& id) const {
        return appliance_->ReadFile(kRuntimeDir + id + ".cfg");
    }

    // The "custom" list of a runtime record; nullopt when it has none.
    std::optional<std::vector<std::string>> CustomList(const std::string& id) const {
        json_object* root =
            json_object_from_file(appliance_->HostPath(kRuntimeDir + id + ".cfg").c_str());
        // A failed parse is reported but does not end the function, so the null root has to be
        // tested again before it is used.
        EXPECT_NE(root, nullptr) << id;
        json_object* custom = nullptr;
        std::optional<std::vector<std::string>> list;
        // A missing key gives nullopt while an empty array gives an empty list, so a caller can
        // tell a removed "custom" from an emptied one.
        if (root != nullptr && json_object_object_get_ex(root, "custom", &custom)) {
            list.emplace();
            for (size_t i = 0; i < json_object_array_length(custom); ++i) {
                list->push_back(json_object_get_string(json_object_array_get_idx(custom, i)));
            }
        }
        // Releases root and with it custom, which is only borrowed from it; the strings were
        // already copied into list.
        json_object_put(root);
        return list;
    }

    // Index of the first syslog line holding text, or -1.
    static int LineIndex(const sim::RunResult& result, const std::string& text) {
        for (size_t i = 0; i < result.syslog.size(); ++i) {
            if (result.syslog[i].text.find(text) != std::string::npos) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
};

TEST_F(ReasonResetTest, FailedRunOfBuild7135ResetsPackageServicesOnly) {
    appliance_->WriteFile("/etc.defaults/VERSION", SystemVersion("7135"));
    const std::string unchanged[] = {"other", "system", "capital"};
    std::map<std::string, std::string> before;
    // These copies have to be taken before the run, as they are what the records are compared with
    // afterwards.
    for (const std::string& id : unchanged) {
        before[id] = Runtime(id);
    }

    const sim::RunResult result = RunUpdater({});
    EXPECT_EQ(result.exitStatus, 20);
    EXPECT_EQ(CustomList("keeper"), (std::vector<std::string>{"first", "last"}));
    EXPECT_NE(Runtime("keeper").find("\"state\""), std::string::npos);  // the rest stays
    // The reason was the sole entry, so the whole key is expected to go, not just its content.
    EXPECT_EQ(CustomList("only"), std::nullopt);
    // "other" lacks the reason, "system" has no "is_package" and "capital" spells it "YES", which
    // does not count as "yes".
    for (const std::string& id : unchanged) {
        EXPECT_EQ(Runtime(id), before[id]) << id;
    }
    EXPECT_TRUE(HasLine(result, "updater.c", "Start reset reason for v.7135"));
    EXPECT_TRUE(result.HasSyslog("Failed to reset stuck [0x"));
    // The reset is the first step of the failure tail.
    const int reset = LineIndex(result, "Start reset reason for v.7135");
    const int failed = LineIndex(result, "Failed to accomplish the update! (errno = 20)");
    // Without this check a missing reset line, index -1, would pass the order test below. A
    // missing failure line fails that test by itself.
    EXPECT_GE(reset, 0);
    EXPECT_LT(reset, failed);
}

TEST_F(ReasonResetTest, OtherBuildTextsLeaveTheRecordsAlone) {
    // The texts are near misses: "71350" begins with 7135 and "07135" equals it as a number, so
    // neither a prefix match nor a numeric one would pass. The sixteen digits make reading the
    // build number itself fail.
    const struct {
        std::string build;
        int exitStatus;
        std::string line;
    } cases[] = {
        {"71350", 10, "No need to reset reason for v.71350"},
        {"07135", 20, "No need to reset reason for v.07135"},
        {"7321", 10, "No need to reset reason for v.7321"},
        {std::string(16, '7'), 6, "Failed to get build number [0x0100 file_get_key_value.c:"},
    };
    // Read once ahead of the loop: the cases share one appliance, so each pass is compared with
    // the records as first seeded.
    const std::string keeper = Runtime("keeper");
    const std::string only = Runtime("only");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build);
        appliance_->WriteFile("/etc.defaults/VERSION", SystemVersion(c.build));
        // The package's build stays at 7321 in every case, leaving the system's build as the only
        // input that varies.
        appliance_->WriteFile(std::string(sim::kUpdateDirectory) + "/VERSION",
                              sim::KeyValueText([] {
                                  auto version = sim::DefaultPackageVersion();
                                  version["buildnumber"] = "7321";
                                  return version;
                              }()));
        const sim::RunResult result = RunUpdater({});
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_TRUE(result.HasSyslog(c.line)) << c.line;
        EXPECT_FALSE(result.HasSyslog("Start reset reason"));
        EXPECT_EQ(Runtime("keeper"), keeper);
        EXPECT_EQ(Runtime("only"), only);
    }
}

}  // namespace
