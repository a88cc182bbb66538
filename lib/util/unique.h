// Owners for the resources the library and the driver hold, so every path
// releases them. release() hands a resource on explicitly.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace kavo {

// Sole owner of a descriptor. A negative value means empty, so the result of a failed open can be
// stored as it is and is never passed to close.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        // release() runs before reset(), so a self-move finds fd_ at -1, closes nothing and gets
        // the same descriptor back.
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

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// For malloc and calloc blocks. No destructor of T runs, so T must be a plain C struct.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using UniqueMalloc = std::unique_ptr<T, FreeDeleter>;

// Runs an undo action at scope exit unless dismissed.
template <typename F>
class ScopeGuard {
  public:
    explicit ScopeGuard(F action) : action_(std::move(action)) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    // The action must not throw: a destructor is noexcept by default, so an exception would end
    // the program.
    ~ScopeGuard() {
        if (armed_) {
            action_();
        }
    }
    void Dismiss() { armed_ = false; }

  private:
    F action_;
    bool armed_ = true;
};

}  // namespace kavo
