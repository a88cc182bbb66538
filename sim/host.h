// Host-side helpers of the simulated appliance: running host tools, files,
// loop devices and mounts.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "util/unique.h"

namespace sim::host {

// The library's descriptor owner: closed when destroyed or reset.
using UniqueFd = kavo::UniqueFd;

// Runs a host program with an argument vector (no shell). Returns its exit
// status, or -1 when it could not be run or died by a signal. Output is
// appended to *output when given, else discarded.
int Run(const std::vector<std::string>& argv, std::string* output = nullptr);

bool WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
bool ReadFile(const std::string& path, std::string* content);
bool MakeDirs(const std::string& path, mode_t mode = 0755);
bool RemoveTree(const std::string& path);

// A loop device attached to an image file; detached when destroyed.
class LoopDevice {
  public:
    static bool Attach(const std::string& image, LoopDevice* out, std::string* why);
    LoopDevice() = default;
    LoopDevice(LoopDevice&& other) noexcept;
    LoopDevice& operator=(LoopDevice&& other) noexcept;
    ~LoopDevice();
    const std::string& path() const { return path_; }
    dev_t device() const { return device_; }

  private:
    void Detach();
    int fd_ = -1;
    std::string path_;
    dev_t device_ = 0;
};

// Makes an ext2/ext4 image of the given size holding the files of sourceDir.
bool MakeFilesystemImage(const std::string& image, unsigned long long bytes,
                         const std::string& type, const std::string& sourceDir, std::string* why);

}  // namespace sim::host
