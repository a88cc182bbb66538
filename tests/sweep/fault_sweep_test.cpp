// Every fault point of a full update, one test each: the update runs with
// that one system call failed, then once more without the fault, and the
// oracle judges both (see sim/fault_sweep.h). The points are not written down
// here: they come from strace's record of a clean run of the same update,
// traced when the tests are listed and kept beside the build, so that every
// state-changing call the updater and its programs make is a case.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../e2e/appliance_fixture.h"
#include "fault_sweep.h"
#include "host.h"

namespace {

const char* const kCleanRunFile = KAVO_BUILD_DIR "/fault_sweep.clean";

// An installed system with the recover patch of an earlier update, and a
// package with one package archive: every kind of thing an update stages.
std::unique_ptr<sim::Appliance> BuildAppliance(std::string* why) {
    sim::ApplianceConfig config;
    config.boot2Files = InstalledBootImages();
    config.systemPartitionFiles = {{".kavo/patch/VERSION", "buildnumber=\"7321\"\n"},
                                   {".kavo/patch/zImage", "old kernel"}};
    sim::PackageConfig package;
    package.updaterBinary = UPDATER_BINARY;
    package.packages = {{"Sample.kpk", "sample package archive\n"}};
    std::unique_ptr<sim::Appliance> appliance = sim::Appliance::Create(config, why);
    if (appliance && !sim::BuildPackage(*appliance, package, why)) {
        appliance.reset();
    }
    return appliance;
}

sim::SweepTarget Target() {
    sim::SweepTarget target;
    target.build = BuildAppliance;
    target.argv = {std::string(sim::kUpdateDirectory) + "/updater"};
    return target;
}

// Which updater the kept record is of.
std::string UpdaterKey() {
    struct stat st {};
    stat(UPDATER_BINARY, &st);
    return "updater " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + "\n";
}

// The clean run of this updater: the one kept, or traced now and kept.
bool CleanRunOfThisUpdater(sim::CleanRun* clean, std::string* why) {
    std::string kept;
    if (sim::host::ReadFile(kCleanRunFile, &kept) && kept.rfind(UpdaterKey(), 0) == 0 &&
        sim::ParseCleanRunText(kept.substr(UpdaterKey().size()), clean)) {
        return true;
    }
    *clean = {};
    if (!sim::TraceCleanRun(Target(), clean, why)) {
        return false;
    }
    sim::host::WriteFile(kCleanRunFile, UpdaterKey() + sim::CleanRunText(*clean));
    return true;
}

class FaultPointTest : public ::testing::Test {
  public:
    FaultPointTest(const sim::CleanRun* clean, sim::FaultPoint point)
        : clean_(clean), point_(std::move(point)) {}

    void TestBody() override {
        const sim::PointTrial trial = sim::TryFaultPoint(Target(), *clean_, point_);
        std::string findings;
        for (const std::string& finding : trial.findings) {
            findings += "\n  " + finding;
        }
        EXPECT_TRUE(sim::Passes(trial.verdict))
            << sim::Describe(point_.failure) << " (" << point_.call
            << "): " << sim::VerdictName(trial.verdict) << ", exit " << trial.exitStatus
            << findings;
    }

  private:
    const sim::CleanRun* clean_;
    sim::FaultPoint point_;
};

// The oracle's own check: judged against a clean run whose record of the
// new system was altered, a point that passes must not pass any more. A
// failed progress write is ignored by the update (true success); a failed
// first mount of the boot partition fails it cleanly.
class AlteredCleanRunTest : public ::testing::Test {
  public:
    AlteredCleanRunTest(const sim::CleanRun* clean, std::vector<sim::FaultPoint> points)
        : clean_(clean), points_(std::move(points)) {}

    void TestBody() override {
        const std::string key = "kavoboot2:zImage";
        sim::CleanRun altered = *clean_;
        ASSERT_EQ(altered.after.entries.count(key), 1u);
        altered.after.entries[key] = "file 0755 0:0 \"an altered kernel\"";
        const std::string difference = key + ": " + altered.after.entries[key] + " -> ";
        const std::string rerun = "after the run without the fault: ";
        struct Control {
            const char* call;
            const char* where;
            bool succeeds;  // the run with the fault reports success, judged as a clean run
        };
        for (const Control& control : {Control{"write", "/tmp/update.progress", true},
                                       Control{"mount", "/tmp/bootmnt", false}}) {
            const sim::FaultPoint* point = First(control.call, control.where);
            ASSERT_NE(point, nullptr) << control.call << " " << control.where;
            const sim::PointTrial trial = sim::TryFaultPoint(Target(), altered, *point);
            EXPECT_FALSE(sim::Passes(trial.verdict)) << sim::Describe(point->failure);
            EXPECT_EQ(trial.exitStatus == 0, control.succeeds) << trial.exitStatus;
            EXPECT_EQ(Found(trial.findings, difference), control.succeeds);
            EXPECT_TRUE(Found(trial.findings, rerun + difference));
        }
    }

  private:
    static bool Found(const std::vector<std::string>& findings, const std::string& start) {
        return std::any_of(findings.begin(), findings.end(), [&](const std::string& finding) {
            return finding.rfind(start, 0) == 0;
        });
    }

    const sim::FaultPoint* First(const std::string& call, const std::string& where) const {
        for (const sim::FaultPoint& point : points_) {
            if (point.failure.call == call && point.where == where) {
                return &point;
            }
        }
        return nullptr;
    }

    const sim::CleanRun* clean_;
    std::vector<sim::FaultPoint> points_;
};

// A test name of letters, digits and underscores.
std::string TestName(size_t index, const sim::FaultPoint& point) {
    std::string name = std::to_string(1000 + index).substr(1) + "_" + sim::Describe(point.failure);
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

// Stands for the whole table when it cannot be made here.
class UnavailableTest : public ::testing::Test {
  public:
    explicit UnavailableTest(std::string why) : why_(std::move(why)) {}
    void TestBody() override {
        // CI has root, loop devices, namespaces and strace: there it never skips.
        if (std::getenv("CI") == nullptr) {
            GTEST_SKIP() << why_;
        }
        FAIL() << why_;
    }

  private:
    std::string why_;
};

void RegisterUnavailable(const std::string& why) {
    ::testing::RegisterTest("FaultPoints", "Unavailable", nullptr, nullptr, __FILE__, __LINE__,
                            [why]() -> ::testing::Test* { return new UnavailableTest(why); });
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    static sim::CleanRun clean;
    std::string why;
    if (!sim::EnterPrivateNamespaces(&why) || !CleanRunOfThisUpdater(&clean, &why)) {
        RegisterUnavailable(why);
        return RUN_ALL_TESTS();
    }
    const std::vector<sim::FaultPoint> points = sim::ListFaultPoints(clean.trace);
    for (size_t i = 0; i < points.size(); ++i) {
        const sim::FaultPoint& point = points[i];
        ::testing::RegisterTest(
            "FaultPoints", TestName(i, point).c_str(), nullptr, nullptr, __FILE__, __LINE__,
            [point]() -> ::testing::Test* { return new FaultPointTest(&clean, point); });
    }
    ::testing::RegisterTest("FaultSweepControl", "AlteredCleanRunShowsDifferences", nullptr,
                            nullptr, __FILE__, __LINE__, [points]() -> ::testing::Test* {
                                return new AlteredCleanRunTest(&clean, points);
                            });
    const int status = RUN_ALL_TESTS();
    // A name ctest listed for another updater is no pass.
    if (!::testing::GTEST_FLAG(list_tests) &&
        ::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        std::fprintf(stderr, "no fault point of that name: the list is of another updater\n");
        return 1;
    }
    return status;
}
