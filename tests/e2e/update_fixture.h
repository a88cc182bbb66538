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
#include <regex>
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

constexpr key_t kBootLockKey = 0x09335808;
const std::string kUpdateDir = sim::kUpdateDirectory;

// The boot lock's value, or -1 while nobody has created it.
inline int BootLockValue() {
    const int id = semget(kBootLockKey, 0, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// The kernel's install flag as a FIFO that keeps every byte written to it.
class InstallFlagRecorder {
  public:
    explicit InstallFlagRecorder(const std::string& path) {
        unlink(path.c_str());
        mkfifo(path.c_str(), 0644);
        fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~InstallFlagRecorder() { close(fd_); }
    InstallFlagRecorder(const InstallFlagRecorder&) = delete;
    InstallFlagRecorder& operator=(const InstallFlagRecorder&) = delete;

    // The bytes written since the last call.
    std::string Take() {
        std::string bytes;
        char buffer[256];
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
            bytes.append(buffer, size_t(n));
        }
        return bytes;
    }

  private:
    int fd_ = -1;
};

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

class UpdateTest : public ApplianceTest {
  protected:
    void SetUp() override {
        ApplianceTest::SetUp();
        if (appliance_) {
            flag_ = std::make_unique<InstallFlagRecorder>(
                appliance_->KernelFilePath("kavo_install_flag"));
            newImages_ = PackageImages();
        }
    }

    // Runs the updater with args and checks that it left the boot partitions
    // as it found them: not mounted, every mount undone, the lock free.
    sim::RunResult Run(const std::vector<std::string>& args) {
        const sim::RunResult result = RunUpdater(args);
        flagWrites_ = flag_->Take();
        EXPECT_TRUE(std::regex_match(flagWrites_, std::regex("(10)*"))) << flagWrites_;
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

    std::unique_ptr<InstallFlagRecorder> flag_;
    std::string flagWrites_;
    std::map<std::string, std::string> newImages_;
};

}  // namespace update_test
