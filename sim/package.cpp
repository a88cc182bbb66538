/*
 * Writes an update package into a host directory from a PackageConfig, filling in default boot
 * images and VERSION keys where the config gives none. Files are written one after another while
 * their checksum lines gather in one string, which becomes checksum.kavo at the end. The system
 * image is packed by tar from a scratch tree that is cleared before and after use. BuildPackage is
 * the same job with both directories placed inside an appliance.
 */
#include "package.h"

#include <sys/stat.h>

#include "host.h"
#include "package_list.h"

namespace sim {

namespace {

// The required images. Vendor data ("vender") is optional and left out: the
// installer looks its checksum lines up as "vendor".
const std::map<std::string, std::string>& DefaultBootImages() {
    static const std::map<std::string, std::string> images = {
        {"zImage", std::string(4096, 'K') + "new kernel"},
        {"rd.gz", std::string(2048, 'R') + "new ramdisk"},
        {"grub_cksum.kavo", "grub checksum of the new build\n"},
    };
    return images;
}

}  // namespace

std::map<std::string, std::string> DefaultPackageVersion() {
    return {
        {"unique", "kavo_x86_ts451"},
        {"majorversion", "6"},
        {"minorversion", "2"},
        {"productversion", "6.2"},
        {"buildphase", "0"},
        {"buildnumber", "7400"},
        // Four different sizes, so that a size read in place of another shows.
        {"extractsize", "5120"},
        {"packageextractsize", "4096"},
        {"indexdbextractsize", "1536"},
        {"kavohdpackimgextractsize", "512"},
    };
}

// The map's order sorts the lines by key, so equal keys and values always give equal text.
std::string KeyValueText(const std::map<std::string, std::string>& keys) {
    std::string text;
    for (const auto& [key, value] : keys) {
        text += key + "=\"" + value + "\"\n";
    }
    return text;
}

// Gives an empty string when the file cannot be summed, which adds no line to the list; the reason
// is not passed on.
std::string ChecksumEntry(const std::string& hostFile, const std::string& name) {
    FileSums sums;
    std::string why;
    return SumFile(hostFile, -1, &sums, &why) ? EntryLine(name, sums) : std::string();
}

bool WritePackage(const std::string& dir, const std::string& scratch, const PackageConfig& config,
                  std::string* why) {
    // Every file of the update is listed in its "checksum.kavo", written last.
    std::string checksums;
    // The file is written first because the entry is computed from what lies on the disk.
    const auto place = [&](const std::string& name, const std::string& content, mode_t mode) {
        host::WriteFile(dir + "/" + name, content, mode);
        checksums += ChecksumEntry(dir + "/" + name, name);
    };
    // A config with any boot image replaces the default set as a whole; the two are not merged.
    const auto& images = config.bootImages.empty() ? DefaultBootImages() : config.bootImages;
    for (const auto& [name, content] : images) {
        place(name, content, 0644);
    }
    std::map<std::string, std::string> version = config.version;
    const auto defaults = DefaultPackageVersion();
    // insert leaves existing keys alone, so the config wins: a given buildnumber "9000" stays, and
    // the missing keys come from the defaults.
    version.insert(defaults.begin(), defaults.end());
    place("VERSION", KeyValueText(version), 0644);

    if (config.withSystemImage) {
        const std::string& tree = scratch;
        host::RemoveTree(tree);
        host::MakeDirs(tree);
        auto files = config.systemImageFiles;
        // The image carries the same version record as the package, unless systemImageFiles
        // already has this path: emplace does not replace it.
        files.emplace("etc.defaults/VERSION", KeyValueText(version));
        for (const auto& [name, content] : files) {
            host::WriteFile(tree + "/" + name, content);
        }
        std::string output;
        // The same files make the same image, byte for byte.
        if (host::Run({"tar", "--sort=name", "--mtime=@0", "--owner=0", "--group=0",
                       "--numeric-owner", "-C", tree, "-cJf", dir + "/hda1.tgz", "."},
                      &output) != 0) {
            *why = "cannot build hda1.tgz: " + output;
            return false;
        }
        host::RemoveTree(tree);
        // tar wrote this file itself, so its line is added here, after the archive is complete.
        checksums += ChecksumEntry(dir + "/hda1.tgz", "hda1.tgz");
    }
    for (const auto& [name, content] : config.packages) {
        host::WriteFile(dir + "/packages/" + name, content);
    }
    for (const auto& [name, content] : config.extras) {
        place(name, content, 0644);
    }
    for (const auto& [name, content] : config.programs) {
        place(name, content, 0755);
    }
    if (!config.updaterBinary.empty()) {
        std::string binary;
        host::ReadFile(config.updaterBinary, &binary);
        host::WriteFile(dir + "/updater", binary, 0755);
        checksums += ChecksumEntry(dir + "/updater", "updater");
    }
    // Written last, so it holds no line for itself.
    host::WriteFile(dir + "/checksum.kavo", checksums);
    return true;
}

bool BuildPackage(Appliance& appliance, const PackageConfig& config, std::string* why) {
    return WritePackage(appliance.HostPath(config.directory),
                        appliance.HostPath("/var/lib/kavosim/hda1"), config, why);
}

}  // namespace sim
