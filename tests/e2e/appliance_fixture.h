// The fixture every end-to-end test uses: a fresh simulated appliance with an
// update package in /volume1/upd@te holding the real updater binary.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance.h"
#include "package.h"
#include "snapshot.h"

// The second boot partition of an installed system: the images an update
// replaces, with their checksum list.
inline std::map<std::string, std::string> InstalledBootImages() {
    return {{"zImage", "old kernel"},
            {"rd.gz", "old ramdisk"},
            {"vendor", "old vendor data"},
            {"grub_cksum.kavo", "old grub checksum"},
            {"checksum.kavo", "3466158101 10 zImage 15 422\n"}};
}

class ApplianceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static std::string failure;
        static const bool entered = sim::EnterPrivateNamespaces(&failure);
        namespacesReady_ = entered;
        namespaceFailure_ = failure;
    }

    // Tests adjust the appliance and the package before SetUp builds them.
    virtual void Configure(sim::ApplianceConfig& config, sim::PackageConfig& package) {}

    void SetUp() override {
        if (!namespacesReady_) {
            // CI has root, loop devices and namespaces: there these tests never skip.
            if (std::getenv("CI") != nullptr) {
                FAIL() << namespaceFailure_;
            }
            GTEST_SKIP() << namespaceFailure_;
        }
        sim::ApplianceConfig config;
        config.boot2Files = InstalledBootImages();
        sim::PackageConfig package;
        package.updaterBinary = UPDATER_BINARY;
        Configure(config, package);
        std::string why;
        appliance_ = sim::Appliance::Create(config, &why);
        ASSERT_TRUE(appliance_) << why;
        ASSERT_TRUE(sim::BuildPackage(*appliance_, package, &why)) << why;
    }

    void TearDown() override { appliance_.reset(); }

    // Runs the updater as the upgrade service does: by its full path in the
    // update directory, with the given options. A run that fails must leave
    // the old system exactly (see ExpectOldSystem); a run killed by SIGKILL is
    // an interruption, and the run after it is held to the system the
    // interrupted run found.
    sim::RunResult RunUpdater(const std::vector<std::string>& args, sim::RunOptions options = {}) {
        options.argv = {std::string(sim::kUpdateDirectory) + "/updater"};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        if (!interrupted_) {
            oldSystem_ = sim::TakeSnapshot(*appliance_);
        }
        const sim::RunResult result = appliance_->Run(options);
        interrupted_ = result.signaled && result.exitStatus == 128 + 9;
        if (!interrupted_ && result.exitStatus != 0) {
            ExpectOldSystem(result, args);
        }
        return result;
    }

    // The oracle of a failed run: the boot partitions, the recover patch, the
    // volumes, the install flag, the boot lock and the mounts are as the run
    // found them (apart from what a failure may leave), and none of its
    // processes is left.
    void ExpectOldSystem(const sim::RunResult& result, const std::vector<std::string>& args) {
        const bool group = std::find(args.begin(), args.end(), "-g") != args.end();
        const std::vector<sim::Allowance>& allowances =
            group ? sim::GroupUpdateAllowances() : sim::FailedUpdateAllowances();
        const std::vector<std::string> unexplained =
            sim::Unexplained(oldSystem_, sim::TakeSnapshot(*appliance_), allowances);
        std::string lines;
        for (const std::string& line : unexplained) {
            lines += "  " + line + "\n";
        }
        EXPECT_TRUE(unexplained.empty()) << "the failed run changed the old system:\n" << lines;
        EXPECT_TRUE(result.survivors.empty()) << result.survivors.front();
    }

    std::unique_ptr<sim::Appliance> appliance_;

    // A test that changes the package between runs: the change is part of
    // what a failed run must leave.
    void NoteChangeByTest(const std::string& insidePath) {
        sim::UpdateEntry(oldSystem_, *appliance_, insidePath);
    }

    // What the last run that was not interrupted found: a failed run must
    // leave exactly this.
    sim::Snapshot oldSystem_;
    bool interrupted_ = false;

  private:
    static inline bool namespacesReady_ = false;
    static inline std::string namespaceFailure_;
};

// Syslog lines carry "<module>:<line> "; tests match the text after it.
// Where in the run's syslog the module first logged text; npos when never.
inline size_t LineIndex(const sim::RunResult& result, const std::string& module,
                        const std::string& text) {
    for (size_t i = 0; i < result.syslog.size(); ++i) {
        const std::string& line = result.syslog[i].text;
        const size_t space = line.find(' ');
        if (line.rfind(module + ":", 0) == 0 && space != std::string::npos &&
            line.substr(space + 1) == text) {
            return i;
        }
    }
    return std::string::npos;
}

inline bool HasLine(const sim::RunResult& result, const std::string& module,
                    const std::string& text) {
    return LineIndex(result, module, text) != std::string::npos;
}
