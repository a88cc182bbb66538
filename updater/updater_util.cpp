/*
 * Writes short records to a file under an exclusive lock and formats lines for the update log.
 * Progress goes from UPDTProgressSet through UPDTFileWriteLocked, which opens, locks, writes and
 * unlocks in that order. Log messages get a local time stamp and a tab first.
 */
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "klibc_error.h"
#include "klibc_file.h"
#include "updater_report.h"
#include "util/bounded.h"
#include "util/unique.h"

namespace {

constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPauseUs = 337;

bool LockExclusive(FILE* file, int wait) {
    const int fd = fileno(file);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    if (wait == 0) {
        return false;
    }
    // Twenty retries 337 microseconds apart add about 6.7 ms of pauses before giving up.
    for (int attempt = 0; attempt < kLockRetries; ++attempt) {
        usleep(kLockRetryPauseUs);
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Returns 0, -1 when the file cannot be opened, -2 when the lock is not obtained and -3 when
// writing fails. An existing file is opened with "r+" and so not truncated: a shorter text leaves
// the old tail in place.
int UPDTFileWriteLocked(const char* path, const char* text, int wait) {
    // The progress file's name is in the world-writable /tmp: a link, FIFO or
    // another user's file planted there is never opened, but replaced.
    kavo::UniqueFile file(KLIBCFileFopenFixedTmp(path, "r+"));
    if (!file) {
        file.reset(KLIBCFileFopenFixedTmp(path, "w"));
    }
    if (!file) {
        return -1;
    }
    if (!LockExclusive(file.get(), wait)) {
        return -2;
    }
    // The flush must come before the unlock, or the buffered text would reach the file after the
    // lock is gone.
    const bool written = std::fputs(text, file.get()) != EOF && std::fflush(file.get()) == 0;
    flock(fileno(file.get()), LOCK_UN);
    return written ? 0 : -3;
}

int UPDTProgressSet(char stage, int value) {
    char record[24];
    // The trailing blanks cover what a longer record left behind: "b:5:" written over "b:100:"
    // would otherwise keep the old "0:" at its end.
    kavo::FormatBounded(record, "%c:%d:      ", stage, value > 100 ? 100 : value);
    return UPDTFileWriteLocked(kProgressPath, record, 1);
}

std::string UPDTLogLineFormat(time_t now, const char* message) {
    char stamp[64] = {};
    struct tm local {};
    if (localtime_r(&now, &local) != nullptr) {
        strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    }
    return std::string(stamp) + "\t" + message;
}

void UPDTLog(const char* message) {
    if (message == nullptr) {
        return;
    }
    KLIBCErrorLogSet(kUpdateLogPath, UPDTLogLineFormat(time(nullptr), message).c_str());
}
