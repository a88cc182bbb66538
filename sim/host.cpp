/*
 * Runs host tools as child processes, writes and reads whole files, and turns image files into
 * block devices. MakeFilesystemImage has mke2fs fill an image through Run, and LoopDevice::Attach
 * can bind such an image to a free loop device. A LoopDevice owns the open descriptor of its
 * device: moving hands the descriptor on, and destruction or being assigned to detaches what it
 * held. The operations that take a reason string set it when they return false.
 */
#include "host.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace sim::host {

namespace {

// The pointers borrow the strings of argv, so argv must stay alive and unchanged until the spawn.
// The closing null ends the vector as exec expects.
std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
    std::vector<char*> ptrs;
    ptrs.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        ptrs.push_back(const_cast<char*>(arg.c_str()));
    }
    ptrs.push_back(nullptr);
    return ptrs;
}

}  // namespace

// A host tool is spawned, not forked: copying the page tables of a test
// process (large under AddressSanitizer) for each tool was most of the cost.
int Run(const std::vector<std::string>& argv, std::string* output) {
    int pipeFds[2];
    if (argv.empty() || pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    std::vector<char*> ptrs = ArgvPointers(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both streams share one pipe, so errors and normal output arrive in the order written. The
    // duplicates lose close-on-exec, while the original pipe descriptors close in the tool.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, ptrs[0], &actions, nullptr, ptrs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        // A program that is not found gives 127, as a shell would report it; other spawn errors
        // give -1.
        return spawned == ENOENT ? 127 : -1;
    }
    // The parent's write end must go first, or the read loop below would never see end of file.
    close(pipeFds[1]);
    char buf[4096];
    ssize_t n;
    // Drained even when the output is discarded, and before waitpid: a tool facing a full pipe
    // would block and never exit.
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0 && output != nullptr) {
            output->append(buf, static_cast<size_t>(n));
        }
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WriteFile(const std::string& path, const std::string& content, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // The state is tested after close, so a failed flush counts too. The chmod sets the exact mode
    // whatever the umask took away.
    return out.good() && chmod(path.c_str(), mode) == 0;
}

bool ReadFile(const std::string& path, std::string* content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    *content = ss.str();
    return true;
}

bool MakeDirs(const std::string& path, mode_t mode) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // Only the last directory gets the mode; parents made on the way keep the default one.
    return !ec && chmod(path.c_str(), mode) == 0;
}

// A path that does not exist counts as removed, since remove_all reports no error for it.
bool RemoveTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return !ec;
}

bool LoopDevice::Attach(const std::string& image, LoopDevice* out, std::string* why) {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        *why = "cannot open /dev/loop-control: " + std::string(strerror(errno));
        return false;
    }
    const int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (backing < 0) {
        close(control);
        *why = "cannot open image " + image;
        return false;
    }
    // Another process may take the free device first; try again then. Each
    // lost race means another attach succeeded, so the tests that run side
    // by side bound the number of tries.
    for (int attempt = 0; attempt < 128; ++attempt) {
        const int index = ioctl(control, LOOP_CTL_GET_FREE);
        if (index < 0) {
            break;
        }
        const std::string path = "/dev/loop" + std::to_string(index);
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        loop_config config{};
        config.fd = static_cast<__u32>(backing);
        // Autoclear frees the device even when this process dies unexpectedly.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            struct stat st {};
            fstat(fd, &st);
            close(backing);
            close(control);
            // The target may still hold an earlier device, which is let go only now that the new
            // one is configured. A failed attach thus leaves it untouched.
            out->Detach();
            out->fd_ = fd;
            out->path_ = path;
            out->device_ = st.st_rdev;
            return true;
        }
        close(fd);
    }
    close(backing);
    close(control);
    *why = "no free loop device for " + image;
    return false;
}

// The source is left with -1, so its destructor does not detach the device that has moved here.
LoopDevice::LoopDevice(LoopDevice&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), device_(other.device_) {}

LoopDevice& LoopDevice::operator=(LoopDevice&& other) noexcept {
    if (this != &other) {
        Detach();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        device_ = other.device_;
    }
    return *this;
}

LoopDevice::~LoopDevice() {
    Detach();
}

void LoopDevice::Detach() {
    if (fd_ >= 0) {
        ioctl(fd_, LOOP_CLR_FD, 0);
        close(fd_);
        fd_ = -1;
    }
}

bool MakeFilesystemImage(const std::string& image, unsigned long long bytes,
                         const std::string& type, const std::string& sourceDir, std::string* why) {
    const int fd = open(image.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        *why = "cannot create image " + image;
        return false;
    }
    close(fd);
    std::string output;
    // No size is passed: mke2fs takes it from the file, which ftruncate has just stretched to the
    // wanted length.
    const int status = Run({"mke2fs", "-q", "-F", "-t", type, "-d", sourceDir, image}, &output);
    if (status != 0) {
        *why = "mke2fs failed for " + image + ": " + output;
        return false;
    }
    return true;
}

}  // namespace sim::host
