// kavosim info: what an unpacked update package holds and what the updater
// does with each file, read on the host without an appliance: the model and
// version from VERSION, and every file with its size, listed and actual
// checksum, whether the package must carry it, and where it goes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "package_list.h"

namespace sim {

struct PackageFile {
    std::string name;  // relative to the package ("packages/x.kpk" below its directory)
    bool exists = false;
    uint64_t size = 0;
    bool listed = false;
    std::string listedCrc;  // "" when not listed
    uint32_t crc = 0;       // when it exists
    bool required = false;
    std::string use;      // "flashed to the second boot partition", ...
    std::string problem;  // "" when it is as listed (or needs no line) and present when required
};

struct PackageInfo {
    std::string dir;
    std::string version;  // "OVX 6.2-7400 for kavo_x86_ts451"; "" when incomplete
    std::map<std::string, std::string> keys;  // VERSION
    std::string listProblem;                  // a fault of the checksum list as a whole
    std::vector<PackageFile> files;
    int exitStatus = 0;  // 0, or kBadPackage when a file is missing or not as listed
};

PackageInfo ReadPackageInfo(const std::string& dir);
std::string InfoText(const PackageInfo& info);
std::string InfoJson(const PackageInfo& info);

}  // namespace sim
