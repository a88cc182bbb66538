// Update runs on the appliance, checked the way an administrator would after
// every case: the boot partitions are unmounted, every mount of one was paired
// with one unmount (the install flag got a "1" and then a "0" for each), and
// the boot lock is free.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_fixture.h"
#include "kavo_cksum.h"

namespace sim {
inline void PrintTo(const ProgressRecord& record, std::ostream* out) {
    *out << record.stage << ':' << record.value;
}
}  // namespace sim

namespace update_test {

const std::string kUpdateDir = sim::kUpdateDirectory;
using sim::BootLockValue;

inline int Count(const std::vector<sim::ProgressRecord>& progress, sim::ProgressRecord record) {
    return static_cast<int>(std::count(progress.begin(), progress.end(), record));
}

// The checksum tool fails for the partition's kernel the first n times it is
// asked about it, so that many verifications of the partition fail.
inline void FailKernelChecksum(sim::Appliance& appliance, int n) {
    appliance.InstallStandInScript("/usr/bin/cksum",
                                   "if [ \"$3\" = /tmp/bootmnt/zImage ]; then\n"
                                   "  n=$(cat /tmp/.kernel-cksum 2>/dev/null || echo 0)\n"
                                   "  echo $((n + 1)) > /tmp/.kernel-cksum\n"
                                   "  [ \"$n\" -lt " +
                                       std::to_string(n) +
                                       " ] && exit 1\n"
                                       "fi\n"
                                       "shift 2\n"
                                       "exec /var/lib/kavosim/bin/gnu-cksum \"$@\"\n");
}

// KAVOCksumCheckDir on a directory of the appliance, or on one of the system
// partition (mounted for the check) when onSystemPartition.
inline int CheckListInside(sim::Appliance& appliance, const std::string& dir,
                           bool onSystemPartition) {
    sim::RunOptions options;
    options.function = [dir, onSystemPartition] {
        if (!onSystemPartition) {
            return KAVOCksumCheckDir(dir.c_str()) == 0 ? 0 : 1;
        }
        mkdir("/mnt/sys", 0755);
        if (mount("/dev/sata1p1", "/mnt/sys", "ext4", MS_RDONLY, nullptr) != 0) {
            return 2;
        }
        const int result = KAVOCksumCheckDir(("/mnt/sys" + dir).c_str());
        umount("/mnt/sys");
        return result == 0 ? 0 : 1;
    };
    return appliance.Run(options).exitStatus;
}

// Install-flag writes of runs that each raised the flag and lowered it again:
// "10" repeated.
inline bool RaisedThenLowered(const std::string& writes) {
    for (size_t i = 0; i < writes.size(); i += 2) {
        if (writes.compare(i, 2, "10") != 0) {
            return false;
        }
    }
    return true;
}

class UpdateTest : public ApplianceTest {
  protected:
    void SetUp() override {
        ApplianceTest::SetUp();
        if (appliance_) {
            appliance_->RecordInstallFlag();
            newImages_ = PackageImages();
        }
    }

    // Runs the updater with args and checks that it left the boot partitions
    // as it found them: not mounted, every mount undone, the lock free (unless
    // it was killed).
    sim::RunResult Run(const std::vector<std::string>& args, sim::RunOptions options = {}) {
        const bool afterInterruption = interrupted_;
        const size_t written = appliance_->InstallFlagWrites().size();
        const sim::RunResult result = RunUpdater(args, std::move(options));
        flagWrites_ = appliance_->InstallFlagWrites().substr(written);
        if (interrupted_) {
            return result;  // what a killed run holds is the next run's to settle
        }
        if (!afterInterruption) {  // a dead holder's reference may be given back first
            EXPECT_TRUE(RaisedThenLowered(flagWrites_)) << flagWrites_;
        }
        EXPECT_EQ(appliance_->InstallFlagReferences(), 0) << flagWrites_;
        const int lock = BootLockValue();
        EXPECT_TRUE(lock == 1 || lock == -1) << lock;
        EXPECT_TRUE(appliance_->ForeignMounts().empty());
        return result;
    }

    // Boot partition mounts of the last run.
    size_t BootMounts() const { return flagWrites_.size() / 2; }

    // The boot images the package carries, as they were before the run.
    std::map<std::string, std::string> PackageImages() const {
        std::map<std::string, std::string> images;
        for (const char* name : {"zImage", "rd.gz", "grub_cksum.kavo"}) {
            images[name] = appliance_->ReadFile(kUpdateDir + "/" + name);
        }
        return images;
    }

    bool BootHasOldImages() const {
        return appliance_->BootPartitionFiles(2) == InstalledBootImages();
    }
    bool BootHasNewImages() const {
        std::map<std::string, std::string> files = appliance_->BootPartitionFiles(2);
        for (const auto& [name, content] : newImages_) {
            if (files[name] != content) {
                return false;
            }
        }
        return true;
    }

    bool OnVolume(const std::string& name, const std::string& volume = "/volume1") const {
        return appliance_->Exists(volume + "/" + name);
    }

    // Lines of the package's checksum list whose name field is name.
    std::string PackageListLine(const std::string& name) const {
        std::istringstream lines(appliance_->ReadFile(kUpdateDir + "/checksum.kavo"));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string crc, size, field;
            if (fields >> crc >> size >> field && field == name) {
                return line + "\n";
            }
        }
        return {};
    }

    std::string flagWrites_;
    std::map<std::string, std::string> newImages_;
};

}  // namespace update_test
