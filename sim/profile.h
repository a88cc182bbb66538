// Appliance profiles: the kinds of appliance a release engineer ships to
// (single disk, RAID system partition, eMMC boot, network install, HA nodes,
// dual head, a running VM cluster) with their model, running build and volume
// sizes. Built in by name, or read from a small key-value file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "appliance.h"
#include "kavosim_status.h"

namespace sim {

enum class HaRole { kNone, kActive, kPassive };

struct Profile {
    std::string name;
    std::string description;
    std::string source = "built-in";       // or the profile file it was read from
    std::string model = "kavo_x86_ts451";  // kavoinfo.conf "unique"
    int major = 6;
    int minor = 2;
    int build = 7321;
    bool raid = false;            // system partition on /dev/md0
    bool emmcBoot = false;        // support_emmc_boot
    bool networkInstall = false;  // no "/initrd"; the installed system is on the disk
    HaRole ha = HaRole::kNone;
    bool dualHead = false;
    bool vmCluster = false;  // a running VM cluster that the system's tool prepares
    std::vector<VolumeConfig> volumes = {{"/volume1", 4ull << 30}};
    // The sfdisk listing of the default appliance: 4980480 sectors.
    uint64_t systemPartitionBytes = 4980480ull * 512;
    uint64_t bootPartitionBytes = 16ull << 20;
};

const std::vector<Profile>& BuiltinProfiles();

// A built-in profile by name, else a profile file at that path. Refuses an
// unknown name (kUsageError), a file that cannot be read (kMissingInput) or a
// malformed one (kBadPackage) with a one-line reason.
Refusal LoadProfile(const std::string& nameOrPath, Profile* profile);

// Reads a profile file's text: key="value" lines, "#" comments (on a line of
// their own or after a value). "base" names the built-in profile the other
// keys change. The name is the file's "name" key, else empty.
bool ParseProfileText(std::string_view text, const std::string& origin, Profile* profile,
                      std::string* why);

// "512M", "4G", "1048576" (bytes; K, M, G and T are powers of 1024).
bool ParseSize(std::string_view text, uint64_t* bytes);
std::string FormatSize(uint64_t bytes);

// "/volume1=4G": changes that volume's size, or adds the volume.
bool ApplyVolumeSize(std::string_view setting, Profile* profile, std::string* why);

// One line: "build 6.2-7321, kavo_x86_ts451, RAID, /volume1 4G".
std::string Summary(const Profile& profile);

// The appliance a profile describes, and what must be placed in it once built.
ApplianceConfig ApplianceConfigFor(const Profile& profile);
// Returns the stand-in tools it installed.
std::vector<std::string> InstallProfileTools(Appliance& appliance, const Profile& profile);

}  // namespace sim
