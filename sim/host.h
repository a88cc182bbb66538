// Host-side helpers of the simulated appliance: running host tools, files,
// loop devices and mounts.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace sim::host {

// Owns a descriptor: closed when destroyed or reset.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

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
