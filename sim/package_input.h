// A release engineer's unpacked update package on the host, and the updater
// binary that runs it: checked before any appliance is built, then copied into
// the appliance's update directory as the upgrade service leaves it.
#pragma once

#include <cstdint>
#include <string>

#include "appliance.h"
#include "host.h"
#include "kavosim_status.h"

namespace sim {

// The package directory exists, can be listed (else kMissingInput) and holds
// a readable "VERSION" (else kBadPackage). Sets the absolute path.
Refusal CheckPackageDirectory(const std::string& dir, std::string* absolute);

// "OVX 6.2-7400 for kavo_x86_ts451", from the package's VERSION as it reads
// on the host; "" when it lacks a key.
std::string PackageVersionText(const std::string& dir);

// Bytes of every file under dir, to see before an appliance is built whether
// a volume can hold the package.
uint64_t TreeBytes(const std::string& dir);

// The updater a run starts, and where it was found.
struct UpdaterChoice {
    std::string path;    // host path; "" for the package's own copy
    std::string source;  // "option", "package" or "installed"
};

// --updater when given; else the package's own "updater" (what the upgrade
// service would start); else the one installed beside kavosim (or in the
// build tree). False with a reason when none is an executable file.
bool ChooseUpdater(const std::string& option, const std::string& packageDir, UpdaterChoice* choice,
                   std::string* why);

// Copies the package into the appliance's update directory (modes kept) and
// puts the chosen updater there. False with a reason (e.g. the volume is full).
bool InstallPackage(Appliance& appliance, const std::string& packageDir,
                    const UpdaterChoice* updater, std::string* why);

// A host file or directory held open, so that it stays in reach when the
// process moves into its private namespaces (where /tmp is private): its path
// "/proc/<pid>/fd/<n>" names it for this process and the programs it starts.
class PinnedPath {
  public:
    PinnedPath() = default;
    // Opens path (O_PATH); false with a reason when it cannot.
    bool Pin(const std::string& path, std::string* why);
    const std::string& path() const { return path_; }
    explicit operator bool() const { return static_cast<bool>(fd_); }

  private:
    host::UniqueFd fd_;
    std::string path_;
};

}  // namespace sim
