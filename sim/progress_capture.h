// Collects every record written to the appliance's progress file while a
// program runs, leaving the program a plain root-owned regular file there.
//
// Records are rewritten at offset 0, often in quick succession, so reading the
// file now and then would miss some. Instead every open of the file waits for
// the capture's leave (a fanotify permission event), and the capture reads the
// file each time a writer that changed it closes it. The next open is answered
// only after that read, so no record is overwritten unseen and none is read
// twice. Opens wait before the writer asks for the file's lock, and the
// capture never takes that lock, so the writer's lock tries are never spent
// waiting for the capture.
#pragma once

#include <sys/fanotify.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appliance.h"
#include "host.h"

namespace sim {

class ProgressCapture {
  public:
    // Puts an empty regular file at hostPath (whatever stood there is
    // removed) and watches it. Null with a reason when it cannot.
    static std::unique_ptr<ProgressCapture> Start(const std::string& hostPath, std::string* why);
    // Stops watching (opens still waiting go ahead) and removes the file.
    ~ProgressCapture();
    ProgressCapture(const ProgressCapture&) = delete;
    ProgressCapture& operator=(const ProgressCapture&) = delete;

    // Readable when opens wait or records are ready.
    int fd() const { return group_.get(); }
    // Called while the events are handled: onRecord for each record as it is
    // read, beforeOpen right before a waiting open is let go. What they do
    // happens while the writer still waits for that open.
    struct Hooks {
        std::function<void(const ProgressRecord&)> onRecord;
        std::function<void()> beforeOpen;
    };
    // Answers the opens waiting now and returns the records completed since
    // the last call, in the order they were written.
    std::vector<ProgressRecord> Collect(const Hooks& hooks = {});

  private:
    ProgressCapture(std::string path, host::UniqueFd group)
        : path_(std::move(path)), group_(std::move(group)) {}
    void Handle(const fanotify_event_metadata& event, std::vector<ProgressRecord>* records,
                const Hooks& hooks);
    void Allow(int eventFd);

    std::string path_;
    host::UniqueFd group_;
    bool changed_ = false;  // written since the last record was read
};

}  // namespace sim
