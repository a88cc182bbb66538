// Who holds something that outlives a process that dies holding it (a kernel
// reference, a mount): a small file naming the holder by pid and start time,
// so that the next process can tell a dead holder from a live one, also when
// the pid has been reused. The records live in /run, which a restart empties
// just as it undoes what they record.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "util/unique.h"

namespace kavo {

struct ProcessIdentity {
    pid_t pid = 0;
    unsigned long long startTime = 0;  // clock ticks after boot
    bool operator==(const ProcessIdentity&) const = default;
};

// The start time of pid, 0 when it does not exist.
inline unsigned long long ProcessStartTime(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const UniqueFile stat(std::fopen(path, "re"));
    char line[1024];
    if (!stat || std::fgets(line, sizeof line, stat.get()) == nullptr) {
        return 0;
    }
    // The name may hold spaces and parentheses: the fields follow its last ')'.
    const std::string text = line;
    const size_t close = text.rfind(')');
    unsigned long long start = 0;
    if (close == std::string::npos ||
        std::sscanf(text.c_str() + close + 1,
                    " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d "
                    "%*d %llu",
                    &start) != 1) {
        return 0;
    }
    return start;
}

inline ProcessIdentity SelfIdentity() {
    return {getpid(), ProcessStartTime(getpid())};
}

inline bool IsAlive(const ProcessIdentity& process) {
    return process.pid > 0 && ProcessStartTime(process.pid) == process.startTime;
}

class OwnerRecord {
  public:
    enum class Holder { kNone, kSelf, kLive, kDead };

    explicit OwnerRecord(const char* path) : path_(path) {}

    // Names this process as the holder. False when the record could not be
    // written (logged by the caller).
    bool Claim() const {
        const ProcessIdentity self = SelfIdentity();
        char text[64];
        const int length = std::snprintf(text, sizeof text, "%d %llu\n", static_cast<int>(self.pid),
                                         self.startTime);
        unlink(path_);
        const UniqueFd fd(open(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return fd && write(fd.get(), text, static_cast<size_t>(length)) == length;
    }
    // Nobody holds it any more.
    void Drop() const { unlink(path_); }

    Holder Read() const {
        const UniqueFile record(std::fopen(path_, "re"));
        ProcessIdentity holder;
        int pid = 0;
        if (!record || std::fscanf(record.get(), "%d %llu", &pid, &holder.startTime) != 2) {
            return Holder::kNone;
        }
        holder.pid = pid;
        if (holder == SelfIdentity()) {
            return Holder::kSelf;
        }
        return IsAlive(holder) ? Holder::kLive : Holder::kDead;
    }

  private:
    const char* path_;
};

}  // namespace kavo
