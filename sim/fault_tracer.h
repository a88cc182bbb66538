// strace on the processes of a run, started from the host.
//
// Each program that a failure (or the whole-run trace) names is marked for
// fanotify's execution permission: a process that executes it waits in its
// execve until the tracer has counted it and, when it is the wanted one, until
// strace has seized it (its TracerPid is strace). strace therefore sees the
// first system call of the new program, and the process keeps its pid, parent,
// session, arguments, directory and environment: nothing runs between it and
// its parent. strace lives outside the appliance, so it is never one of the
// run's processes. A failure's strace follows one process only (no -f) unless
// the failure is in that process's children, so strace's per-process count of
// --inject's "when=N" is the count in that one process and the call fails once;
// the whole-run trace follows everything the program starts (-f).
#pragma once

#include <sys/fanotify.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "appliance.h"
#include "host.h"

namespace sim {

class FaultTracer {
  public:
    struct Request {
        std::string root;     // the appliance's root directory on the host
        std::string workDir;  // a host directory for strace's records
        std::string program;  // the run's program, as a path inside the appliance
        bool traceAll = false;
        std::vector<CallFailure> failures;
    };

    // Marks the programs to follow; null with a reason when fanotify cannot.
    static std::unique_ptr<FaultTracer> Start(const Request& request, std::string* why);
    ~FaultTracer();
    FaultTracer(const FaultTracer&) = delete;
    FaultTracer& operator=(const FaultTracer&) = delete;

    // Readable while an execution of a marked program waits.
    int fd() const { return group_.get(); }
    // Counts the waiting executions, attaches strace where asked, lets them go.
    void HandleExecutions();
    // Once every process of the run has ended: waits for strace and fills
    // the result's outcomes and trace from what strace recorded.
    void Finish(RunResult* result);

    struct Follower;  // one strace, for the trace or one failure
    struct Watched;   // a marked program and how often it was executed

  private:
    FaultTracer() = default;
    Follower& Follow(const std::string& program, int instance, std::vector<std::string> options,
                     int failure);
    void FollowFailure(size_t index);
    bool Watch(const std::string& name, std::string* why);
    void OnExecution(const fanotify_event_metadata& event);
    void Attach(Follower& follower, pid_t pid);

    Request request_;
    host::UniqueFd group_;
    std::vector<std::unique_ptr<Watched>> watched_;
    std::vector<std::unique_ptr<Follower>> followers_;
};

}  // namespace sim
