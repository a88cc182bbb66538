#include "progress_capture.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "progress_stream.h"

namespace sim {

namespace {

constexpr uint64_t kWatched = FAN_OPEN_PERM | FAN_MODIFY | FAN_CLOSE_WRITE;

// The records the file holds now, read through the event's own descriptor
// (opens by the capture itself are never held).
std::vector<ProgressRecord> ReadRecords(int eventFd) {
    char buffer[4096];
    ssize_t n;
    do {
        n = pread(eventFd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        return {};
    }
    return ProgressStream().Feed({buffer, size_t(n)});
}

}  // namespace

std::unique_ptr<ProgressCapture> ProgressCapture::Start(const std::string& hostPath,
                                                        std::string* why) {
    unlink(hostPath.c_str());
    host::UniqueFd file(
        open(hostPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file || fchmod(file.get(), 0644) != 0) {
        *why = "cannot create " + hostPath + ": " + strerror(errno);
        return nullptr;
    }
    file.reset();
    host::UniqueFd group(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                                       O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!group ||
        fanotify_mark(group.get(), FAN_MARK_ADD, kWatched, AT_FDCWD, hostPath.c_str()) != 0) {
        *why = "cannot watch " + hostPath + " (fanotify): " + strerror(errno);
        unlink(hostPath.c_str());
        return nullptr;
    }
    return std::unique_ptr<ProgressCapture>(new ProgressCapture(hostPath, std::move(group)));
}

ProgressCapture::~ProgressCapture() {
    group_.reset();  // the kernel lets any open still waiting go ahead
    unlink(path_.c_str());
}

std::vector<ProgressRecord> ProgressCapture::Collect(const Hooks& hooks) {
    std::vector<ProgressRecord> records;
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
        const ssize_t n = read(group_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return records;  // EAGAIN: nothing more for now
        }
        ssize_t left = n;
        for (auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
             FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            Handle(*event, &records, hooks);
        }
    }
}

// Events come in the order they happened; one event may carry a change and
// the close that followed it. An open for writing that changed nothing (a
// writer that did not get the lock) gives no record.
void ProgressCapture::Handle(const fanotify_event_metadata& event,
                             std::vector<ProgressRecord>* records, const Hooks& hooks) {
    host::UniqueFd file(event.fd);
    if ((event.mask & FAN_Q_OVERFLOW) != 0) {
        std::fprintf(stderr, "kavosim: progress events were lost\n");
    }
    if ((event.mask & FAN_MODIFY) != 0) {
        changed_ = true;
    }
    if ((event.mask & FAN_CLOSE_WRITE) != 0 && changed_ && file) {
        changed_ = false;
        for (const ProgressRecord& record : ReadRecords(file.get())) {
            records->push_back(record);
            if (hooks.onRecord) {
                hooks.onRecord(record);
            }
        }
    }
    if ((event.mask & FAN_OPEN_PERM) != 0) {
        if (hooks.beforeOpen) {
            hooks.beforeOpen();
        }
        Allow(file.get());
    }
}

void ProgressCapture::Allow(int eventFd) {
    const fanotify_response response{eventFd, FAN_ALLOW};
    while (write(group_.get(), &response, sizeof response) < 0 && errno == EINTR) {
    }
}

}  // namespace sim
