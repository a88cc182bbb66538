// The progress file's fixed name in the world-writable /tmp, with whatever a
// local user left there before the updater (root) runs: the updater neither
// follows nor blocks on it, never writes into a file of that user, and the
// upgrade service still finds the record in a regular file of root.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "appliance_fixture.h"

namespace {

constexpr const char* kProgress = "/tmp/update.progress";
constexpr const char* kRootOnly = "/etc/root-only.conf";
constexpr const char* kRootOnlyText = "secret=\"first line\"\nsecond=\"line\"\n";
constexpr const char* kCreatedByLink = "/etc/created-by-link";
constexpr uid_t kUser = 1000;
const std::string kRecord = "A:-21:      ";  // what "-z" writes
const std::string kForged = "R:0:        ";

struct Plant {
    const char* what;
    std::function<void(sim::Appliance&, const std::string& hostPath)> make;
    // A process of the user holds the file's lock while the updater runs.
    bool lockedByUser = false;
};

void Own(const std::string& hostPath) {
    ASSERT_EQ(lchown(hostPath.c_str(), kUser, kUser), 0);
}

const Plant kPlants[] = {
    {"link to a root-only file",
     [](sim::Appliance&, const std::string& at) {
         ASSERT_EQ(symlink(kRootOnly, at.c_str()), 0);
         Own(at);
     }},
    {"dangling link",
     [](sim::Appliance&, const std::string& at) {
         ASSERT_EQ(symlink(kCreatedByLink, at.c_str()), 0);
         Own(at);
     }},
    {"FIFO",
     [](sim::Appliance&, const std::string& at) {
         ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
         ASSERT_EQ(chmod(at.c_str(), 0666), 0);
         Own(at);
     }},
    {"file of another user with a forged record",
     [](sim::Appliance& appliance, const std::string& at) {
         appliance.WriteFile(kProgress, kForged, 0666);
         Own(at);
     }},
    {"file of another user who holds its lock",
     [](sim::Appliance& appliance, const std::string& at) {
         appliance.WriteFile(kProgress, kForged, 0666);
         Own(at);
     },
     true},
};

// The updater run with an invalid option, as the upgrade service starts it;
// the user's lock holder, when there is one, runs beside it as that user.
sim::RunResult RunInvalidOption(sim::Appliance& appliance, bool lockedByUser) {
    const std::string updater = std::string(sim::kUpdateDirectory) + "/updater";
    sim::RunOptions options;
    options.captureProgress = false;  // the planted entry stays as the test made it
    if (!lockedByUser) {
        options.argv = {updater, "-z"};
        return appliance.Run(options);
    }
    options.argv = {"/bin/sh", "-c",
                    "setpriv --reuid=1000 --regid=1000 --clear-groups flock -x " +
                        std::string(kProgress) +
                        " sh -c 'touch /tmp/locked; exec sleep 60' &\n"
                        "while [ ! -e /tmp/locked ]; do sleep 0.01; done\n"
                        "exec " +
                        updater + " -z\n"};
    return appliance.Run(options);
}

TEST_F(ApplianceTest, PlantedProgressEntryIsReplacedNeverFollowedOrWrittenInto) {
    appliance_->WriteFile(kRootOnly, kRootOnlyText, 0600);
    const std::string progress = appliance_->HostPath(kProgress);
    for (const Plant& plant : kPlants) {
        SCOPED_TRACE(plant.what);
        unlink(progress.c_str());
        unlink(appliance_->HostPath("/tmp/locked").c_str());
        plant.make(*appliance_, progress);

        const sim::RunResult result = RunInvalidOption(*appliance_, plant.lockedByUser);
        EXPECT_EQ(result.exitStatus, 255) << result.output;  // ended, never blocked

        struct stat st {};
        ASSERT_EQ(lstat(progress.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_nlink, 1u);
        if (S_ISREG(st.st_mode)) {  // reading a FIFO would block the test
            EXPECT_EQ(appliance_->ReadFile(kProgress), kRecord);
        } else {
            ADD_FAILURE() << "not a regular file: " << std::oct << st.st_mode;
        }
        EXPECT_EQ(appliance_->ReadFile(kRootOnly), kRootOnlyText);
        EXPECT_FALSE(appliance_->Exists(kCreatedByLink));
    }
}

}  // namespace
