// Builds an unpacked update package inside a simulated appliance, as the
// upgrade service leaves it before starting the updater.
#pragma once

#include <map>
#include <string>

#include "appliance.h"

namespace sim {

struct PackageConfig {
    std::string directory = kUpdateDirectory;
    // Keys of the package's VERSION record; defaults describe a newer build
    // for the default appliance's model.
    std::map<std::string, std::string> version;
    // Boot images in the update directory: name -> content. They, and every
    // other file of the update, are listed with size and sample in the
    // package's "checksum.kavo".
    std::map<std::string, std::string> bootImages;
    bool withSystemImage = true;  // an xz-compressed "hda1.tgz"
    std::map<std::string, std::string> systemImageFiles;
    std::map<std::string, std::string> packages;  // files under "packages/"
    std::map<std::string, std::string> extras;    // any other file in the update directory
    std::map<std::string, std::string> programs;  // executable files in the update directory
    std::string updaterBinary;                    // host path of the program to install
};

std::map<std::string, std::string> DefaultPackageVersion();

bool BuildPackage(Appliance& appliance, const PackageConfig& config, std::string* why);
// The same package in a host directory; scratch is a directory it may use
// (and removes) while it builds "hda1.tgz".
bool WritePackage(const std::string& dir, const std::string& scratch, const PackageConfig& config,
                  std::string* why);

// One checksum-list entry for a host file: "<crc> <size> <name> <position+size> <sample>".
std::string ChecksumEntry(const std::string& hostFile, const std::string& name);

// A key-value record in the appliance's format: key="value" lines.
std::string KeyValueText(const std::map<std::string, std::string>& keys);

}  // namespace sim
