// Test helpers for code that touches fixed system paths: the test process is
// moved into its own mount namespace, and fresh tmpfs mounts hide the host's
// directories while a test runs.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kavo::test {

// Once per process: later mounts stay invisible to the host.
inline bool EnterPrivateMountNamespace() {
    static const bool entered = unshare(CLONE_NEWNS) == 0 &&
                                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return entered;
}

// Mounts stacked by a test, undone in reverse order; mount points it had to
// create on the host are removed again. Test processes running side by side
// share such mount points: each holds a shared lock on "/" while it uses them,
// and a creator removes them only under the exclusive lock, once nobody else
// can still be mounting on them (removing a mount point detaches the mounts
// other namespaces have on it).
class MountStack {
  public:
    MountStack() = default;
    MountStack(const MountStack&) = delete;
    MountStack& operator=(const MountStack&) = delete;
    ~MountStack() { UnmountAll(); }

    bool Tmpfs(const std::string& dir, const char* options = nullptr) {
        return EnsureDir(dir) && Mount("tmpfs", dir, "tmpfs", 0, options);
    }
    // Binds source over target (a file or directory), read-only when asked.
    bool Bind(const std::string& source, const std::string& target, bool readOnly = false) {
        if (!Mount(source.c_str(), target, nullptr, MS_BIND, nullptr)) {
            return false;
        }
        return !readOnly || mount(nullptr, target.c_str(), nullptr,
                                  MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    // An empty file to bind over, created on the host when absent.
    bool EnsureFile(const std::string& path) {
        HoldSharedLock();
        struct stat st {};
        if (stat(path.c_str(), &st) == 0) {
            return true;
        }
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) {
            // A test running beside this one made it first: it is there to bind over.
            return errno == EEXIST;
        }
        close(fd);
        createdFiles_.push_back(path);
        return true;
    }
    void UnmountAll() {
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
            umount2(it->c_str(), MNT_DETACH);
        }
        mounted_.clear();
        if (sharedLock_ >= 0) {
            close(sharedLock_);
            sharedLock_ = -1;
        }
        if (createdFiles_.empty() && createdDirs_.empty()) {
            return;
        }
        const int exclusive = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        flock(exclusive, LOCK_EX);
        for (const std::string& file : createdFiles_) {
            unlink(file.c_str());
        }
        createdFiles_.clear();
        for (auto it = createdDirs_.rbegin(); it != createdDirs_.rend(); ++it) {
            rmdir(it->c_str());
        }
        createdDirs_.clear();
        close(exclusive);
    }

  private:
    void HoldSharedLock() {
        if (sharedLock_ < 0) {
            sharedLock_ = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            flock(sharedLock_, LOCK_SH);
        }
    }
    bool EnsureDir(const std::string& dir) {
        HoldSharedLock();
        if (mkdir(dir.c_str(), 0755) == 0) {
            createdDirs_.push_back(dir);
            return true;
        }
        return errno == EEXIST;
    }
    bool Mount(const char* source, const std::string& target, const char* type, unsigned long flags,
               const char* options) {
        if (mount(source, target.c_str(), type, flags, options) != 0) {
            return false;
        }
        mounted_.push_back(target);
        return true;
    }

    std::vector<std::string> mounted_;
    std::vector<std::string> createdDirs_;
    std::vector<std::string> createdFiles_;
    int sharedLock_ = -1;
};

// Runs check in a forked child and gives its result (0..255), or -1 when the
// child did not end normally. Keeps per-process memory out of the parent.
template <typename Check>
int RunInChild(Check check) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(check());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace kavo::test
