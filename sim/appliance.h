// The simulated appliance: a private root (overlay over the host root) with the
// appliance's own /tmp, /run, /var/log, /etc.defaults, /dev and kernel files,
// loop-backed boot and system partitions, tmpfs data volumes, a syslog socket
// and stand-ins for the appliance's own tools. It runs the real updater binary
// in a fresh PID namespace and captures what the upgrade service and an
// administrator would see.
//
// The calling process must call EnterPrivateNamespaces() once, while it is
// still single-threaded, before creating an appliance: every mount, semaphore
// and file of an appliance then stays inside it and vanishes with it. Pid 1 of
// a run dies with the process that runs it, so a test killed halfway (SIGKILL,
// Ctrl-C) leaves no process, mount, loop device or directory behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fault_call.h"
#include "util/unique.h"

namespace sim {

// Moves the process into private mount and IPC namespaces with a private /tmp
// (where the appliances are built). False with a reason when the machine does
// not allow it (not root, no namespaces).
bool EnterPrivateNamespaces(std::string* why);

// A run still going after this long is killed (SIGKILL of the appliance's
// pid 1 takes all its processes with it) and reports signal 9. ctest gives
// each end-to-end test longer than this, so this kill comes first.
inline constexpr int kRunTimeoutSeconds = 180;

struct VolumeConfig {
    std::string mountPoint;  // e.g. "/volume1", "/volumeUSB1/usbshare"
    uint64_t sizeBytes = 512ull << 20;
};

struct ApplianceConfig {
    bool installedSystem = true;  // "/initrd" present; absent means network install
    bool raidModel = false;       // system partition is /dev/md0 instead of /dev/sata1p1
    uint64_t systemPartitionBytes = 64ull << 20;
    uint64_t bootPartitionBytes = 16ull << 20;
    std::vector<VolumeConfig> volumes = {{"/volume1", 512ull << 20}};
    // Files placed in the appliance before it starts: appliance path -> content.
    // Defaults cover "/etc.defaults/VERSION" and "/etc.defaults/kavoinfo.conf".
    std::map<std::string, std::string> files;
    // Kernel files under /proc/sys/kernel: name -> content (defaults provided).
    std::map<std::string, std::string> kernelFiles;
    // Initial contents of the two boot partitions: file name -> content.
    std::map<std::string, std::string> boot1Files;
    std::map<std::string, std::string> boot2Files;
    // Files on the system partition (what a network install finds on the disk).
    std::map<std::string, std::string> systemPartitionFiles;
};

// What a stand-in tool does when called. By default it records the call and
// exits 0 without output (cksum delegates to the host's POSIX checksum).
struct StandInAnswer {
    int status = 0;
    std::string output;
};

struct ProgressRecord {
    char stage = 0;
    int value = 0;
    bool operator==(const ProgressRecord&) const = default;
};

// A record as the updater writes it, without the padding: "P:40".
inline std::string RecordText(const ProgressRecord& record) {
    return std::string(1, record.stage) + ":" + std::to_string(record.value);
}

struct SyslogLine {
    int priority = 0;  // facility | level, as sent
    std::string text;  // the message after "updater: "
};

struct RunResult {
    int exitStatus = -1;  // exit code, or 128 + signal number
    bool signaled = false;
    bool timedOut = false;  // killed for taking longer than RunOptions::timeoutSeconds
    std::vector<ProgressRecord> progress;  // every record written, in order
    std::vector<SyslogLine> syslog;
    std::string message;    // /tmp/update.message after the run ("" when absent)
    std::string updateLog;  // /var/log/kavoupdate.log after the run
    std::string output;     // what the program wrote to stdout and stderr
    // Processes of the run still alive when the program ended, by command
    // name: its children that outlived it (a child that was already dying,
    // for example from its parent-death signal, is not counted). They are
    // killed before Run() returns.
    std::vector<std::string> survivors;
    // One per RunOptions::failCalls, in order.
    std::vector<CallFailureOutcome> callFailures;
    // With RunOptions::traceCalls: strace's record of the program and every
    // process it started ("PID call(args) = result" lines, strace -f -y, the
    // paths of descriptors as the appliance names them).
    std::string callTrace;
    bool HasSyslog(const std::string& fragment) const;
};

struct RunOptions {
    std::vector<std::string> argv;  // argv[0] is the program path inside the appliance
    std::string program;            // the file executed when argv[0] is not its path
    std::string cwd = "/";
    // When set, runs this function of the calling program inside the appliance
    // instead of executing a file; its result is the exit status. This lets
    // tests call library operations on the appliance's files and devices.
    std::function<int()> function;
    // Off: /tmp/update.progress is left as the test prepared it and no
    // records are collected.
    bool captureProgress = true;
    // Called for every progress record as it arrives. The program's next
    // open of the progress file waits until it returns, so it must not open
    // that file itself.
    std::function<void(const ProgressRecord&)> onProgress;
    // Interrupting the program. Once a record for which killWhen answers true
    // has been written, killSignal goes to the program (not to the appliance's
    // init) when it next opens the progress file, while that open waits: the
    // program stops before it does anything past its next report. With
    // killDelay, the signal goes that long after the record instead, wherever
    // the program is then. A caught signal (SIGTERM, SIGHUP, SIGINT) is
    // delivered the same way and the program goes on as it chooses.
    std::function<bool(const ProgressRecord&)> killWhen;
    int killSignal = 9;  // SIGKILL
    int killDelayMilliseconds = 0;
    // System calls of the program or of the programs it runs to fail, each
    // once (strace, from the host; see fault_call.h). A process is followed by
    // one strace: two failures in one process, or a failure in the program
    // together with traceCalls, leave the later one unarmed.
    std::vector<CallFailure> failCalls;
    // Records the calls of the program and its children in RunResult::callTrace.
    bool traceCalls = false;
    // The run is killed after this long (it then reports signal 9).
    int timeoutSeconds = kRunTimeoutSeconds;
};

// The program of the current run is not pid 1 of the appliance but the only
// child of a small init, which reaps orphans and reports survivors. Its pid
// inside the appliance is in this file while it runs, so that a stand-in can
// signal it at an exact point of its own (see SignalProgramCommand).
inline constexpr const char* kProgramPidFile = "/var/lib/kavosim/program.pid";

// Shell text for a stand-in body that sends signal number sig to the program
// of the current run.
std::string SignalProgramCommand(int sig);

class Appliance {
  public:
    // Builds a fresh appliance; null with a reason when it cannot be built.
    static std::unique_ptr<Appliance> Create(const ApplianceConfig& config, std::string* why);
    ~Appliance();
    Appliance(const Appliance&) = delete;
    Appliance& operator=(const Appliance&) = delete;

    // Host path of a path inside the appliance.
    std::string HostPath(const std::string& insidePath) const;
    void WriteFile(const std::string& insidePath, const std::string& content, mode_t mode = 0644);
    std::string ReadFile(const std::string& insidePath) const;  // "" when absent
    bool Exists(const std::string& insidePath) const;

    // Installs (or replaces) a stand-in at an appliance path.
    void InstallStandIn(const std::string& insidePath, const StandInAnswer& answer = {});
    // Installs a stand-in that records its calls and then runs this shell body.
    void InstallStandInScript(const std::string& insidePath, const std::string& body);
    // The argument lists (without argv[0]) of every call of that stand-in, in order.
    std::vector<std::vector<std::string>> StandInCalls(const std::string& insidePath) const;

    // Files on a boot partition (1 or 2) as they are now: name -> content.
    std::map<std::string, std::string> BootPartitionFiles(int which) const;
    // Files on the system partition as they are now: name -> content.
    std::map<std::string, std::string> SystemPartitionFiles() const;
    // Host path of a kernel file of /proc/sys/kernel (valid between runs too).
    std::string KernelFilePath(const std::string& name) const;
    // Mount points inside the appliance that the appliance itself did not make.
    std::vector<std::string> ForeignMounts() const;
    // Where the data volumes are mounted, as configured.
    const std::vector<std::string>& VolumeMountPoints() const { return volumes_; }

    // Every entry below dir of a partition ("kavoboot1", "kavoboot2" or
    // "system"), or below an appliance directory, by its path relative to
    // there: "file 0644 0:0 <content or digest>", "dir 0755 0:0", "link -> x".
    // What an administrator would compare after an update; "lost+found" and
    // times are left out. Empty when the partition cannot be read.
    std::map<std::string, std::string> DescribePartition(const std::string& name,
                                                         const std::string& dir = "") const;
    std::map<std::string, std::string> DescribeDirectory(const std::string& insidePath) const;

    // The kernel's install flag counts references: each "1" written adds
    // one, each "0" removes one. Once recording, the flag is a FIFO whose
    // bytes are kept, so that the count can be told.
    void RecordInstallFlag();
    bool RecordsInstallFlag() const { return static_cast<bool>(flagRecorder_); }
    // Every byte written to the flag since recording began, in order.
    const std::string& InstallFlagWrites();
    // The references held now: a restart starts the kernel again at 0.
    int InstallFlagReferences();

    // Runs a program inside the appliance, as the only child of pid 1 of a
    // new PID namespace.
    RunResult Run(const RunOptions& options);

    // A simulated restart between runs, as a reboot or power cut leaves the
    // appliance. Reset: processes (none outlive a run), /tmp and /run (empty
    // again, with what the system makes at boot), every mount a run made
    // (boot partitions, "/tmpRoot", ...), System V IPC (the boot lock) and the
    // kernel's install flag ("0"; a FIFO a test put there to record writes is
    // left as it is). Kept: the partitions, the volumes, /var/log, every other
    // file and the stand-ins.
    void Restart();

    // Copies the file now at insidePath (a host tool or an earlier stand-in)
    // to a private place and returns that place's appliance path, so that a
    // stand-in installed at insidePath can still run the original.
    std::string PreserveOriginal(const std::string& insidePath);

    // Installs a copy of a host binary at an appliance path.
    void InstallHostFile(const std::string& hostPath, const std::string& insidePath, mode_t mode);

  private:
    Appliance() = default;
    bool Build(const ApplianceConfig& config, std::string* why);
    bool MakeDevices();
    bool AddBlockDevice(const std::string& name, const std::string& image, unsigned long long bytes,
                        const std::string& type, const std::map<std::string, std::string>& files,
                        std::string* why);
    bool MakeBlockDevices(const ApplianceConfig& config, std::string* why);
    bool MakeVolumes(const ApplianceConfig& config, std::string* why);
    bool MountOwnTmpfs(const std::string& dir, const char* options, std::string* why);
    void PlaceFiles(const ApplianceConfig& config);
    void InstallDefaultStandIns();
    void TearDown();
    std::map<std::string, std::string> DeviceFiles(const std::string& device,
                                                   const char* type) const;

    struct Loop;
    std::string base_;
    std::string root_;
    std::vector<std::string> ownMounts_;  // appliance paths mounted by Build()
    std::vector<std::unique_ptr<Loop>> loops_;
    std::map<std::string, std::string> devices_;  // "kavoboot2" -> host loop device
    std::vector<std::string> volumes_;
    kavo::UniqueFd flagRecorder_;
    std::string flagWrites_;
    size_t flagWritesAtRestart_ = 0;
};

// The default program path of the upgrade service's update directory.
inline constexpr const char* kUpdateDirectory = "/volume1/upd@te";

}  // namespace sim
