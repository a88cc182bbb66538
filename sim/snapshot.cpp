/*
 * Turns the state of an appliance into one sorted map of text descriptions and reports what
 * changed between two such maps. TakeSnapshot fills the map; Compare turns two of them into
 * differences, in which an empty text means absent; Unexplained drops the differences that some
 * predicate of an allowance list accepts and prints the rest. The allowance lists are built on
 * first use and handed out by reference. Descriptions are compared as plain text, so their format
 * decides what counts as a change.
 */
#include "snapshot.h"

#include <fnmatch.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <set>
#include <sstream>
#include <string_view>

namespace sim {

namespace {

constexpr key_t kBootLockKey = 0x09335808;
constexpr const char* kBackupDir = "kavob@ckup";

// The prefix is joined to the path as it stands, so the caller supplies the ":" or "/" between
// them.
void AddTree(Snapshot& snapshot, const std::string& prefix,
             const std::map<std::string, std::string>& entries) {
    for (const auto& [path, description] : entries) {
        snapshot.entries[prefix + path] = description;
    }
}

std::string JoinMounts(const std::vector<std::string>& mounts) {
    std::string text;
    for (const std::string& mount : mounts) {
        text += (text.empty() ? "" : " ") + mount;
    }
    return text.empty() ? "none" : text;
}

std::string InstallFlagState(Appliance& appliance) {
    if (appliance.RecordsInstallFlag()) {
        return std::to_string(appliance.InstallFlagReferences()) + " references";
    }
    // The quotes make an empty file read as two quote marks; a bare empty description would be
    // printed as "absent".
    std::string quoted = "\"";
    quoted += appliance.ReadFile("/proc/sys/kernel/kavo_install_flag");
    return quoted + "\"";
}

// Creating the lock is no change: free is free.
std::string BootLockState() {
    const int value = BootLockValue();
    return value == 1 || value == -1 ? "free" : "taken (value " + std::to_string(value) + ")";
}

// "file 0644 0:0 <content>" -> "<content>"
std::string ContentOf(const std::string& description) {
    if (description.rfind("file ", 0) != 0) {
        return {};
    }
    // In "file 0644 0:0 abc" the search from 5 finds the space after the mode (9), the next one
    // the space after the owner (13), and the content starts at 14. Later spaces belong to the
    // content.
    const size_t owner = description.find(' ', 5);
    const size_t content = owner == std::string::npos ? owner : description.find(' ', owner + 1);
    return content == std::string::npos ? std::string() : description.substr(content + 1);
}

// "checksum.kavo" at the top of a data volume.
bool IsVolumeChecksumList(const Difference& difference) {
    // FNM_PATHNAME keeps "*" from matching a slash: "/volume1/checksum.kavo" matches,
    // "/volume1/sub/checksum.kavo" does not.
    return fnmatch("/volume*/checksum.kavo", difference.key.c_str(), FNM_PATHNAME) == 0;
}

// A name ending in ".new" or ".gone", or an entry below one.
bool IsUnderHalfDoneName(const std::string& key) {
    // Tests each leading part of the key that ends before a slash, then the whole key. For
    // "/volume1/a.new/b" these are "", "/volume1" and "/volume1/a.new", which ends the search.
    for (size_t end = key.find('/');; end = key.find('/', end + 1)) {
        const std::string_view head(key.data(), end == std::string::npos ? key.size() : end);
        if (head.ends_with(".new") || head.ends_with(".gone")) {
            return true;
        }
        // The whole key has been tested by now. Going on would wrap end + 1 to 0 and start over
        // without end.
        if (end == std::string::npos) {
            return false;
        }
    }
}

// The name below a volume's backup directory ("" for the directory itself);
// false for an entry elsewhere.
bool BackupEntryName(const std::string& key, std::string* name) {
    const std::string directory = std::string("/") + kBackupDir;
    // The search skips the leading slash, so "/volume1/kavob@ckup/zImage" gives slash 8, rest 19
    // and the name "zImage".
    const size_t slash = key.find('/', 1);
    if (key.rfind("/volume", 0) != 0 || slash == std::string::npos ||
        key.compare(slash, directory.size(), directory) != 0) {
        return false;
    }
    const size_t rest = slash + directory.size();
    if (rest == key.size()) {
        name->clear();
        return true;
    }
    // Keeps out a sibling that merely starts with the same letters, such as
    // "/volume1/kavob@ckup2".
    if (key[rest] != '/') {
        return false;
    }
    *name = key.substr(rest + 1);
    return true;
}

// An entry of a backup directory on a volume that holds the running system's
// images: the directory, its bookkeeping (names beginning with "."), or a
// copy of the image of that name on the second boot partition.
bool IsBackupOfRunningSystem(const Difference& difference, const Snapshot& before) {
    std::string name;
    if (!BackupEntryName(difference.key, &name)) {
        return false;
    }
    // The directory may appear or change but not vanish: an empty description does not start with
    // "dir ".
    if (name.empty()) {
        return difference.after.rfind("dir ", 0) == 0;
    }
    if (name[0] == '.' || difference.after.empty()) {
        return true;
    }
    // The copy is held against the boot partition as it was before the run, not against what the
    // update wrote there. Only contents count; mode and owner may differ. The last test is needed
    // because ContentOf gives "" for anything but a file, and two such results would be equal.
    const auto image = before.entries.find("kavoboot2:" + name);
    return image != before.entries.end() &&
           ContentOf(image->second) == ContentOf(difference.after) &&
           !ContentOf(difference.after).empty();
}

}  // namespace

int BootLockValue() {
    // With no count and no flags semget only looks the lock up, so taking a snapshot never creates
    // it.
    const int id = semget(kBootLockKey, 0, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

Snapshot TakeSnapshot(Appliance& appliance) {
    Snapshot snapshot;
    AddTree(snapshot, "kavoboot1:", appliance.DescribePartition("kavoboot1"));
    AddTree(snapshot, "kavoboot2:", appliance.DescribePartition("kavoboot2"));
    AddTree(snapshot, "system:/.kavo/", appliance.DescribePartition("system", "/.kavo"));
    for (const std::string& volume : appliance.VolumeMountPoints()) {
        AddTree(snapshot, volume + "/", appliance.DescribeDirectory(volume));
    }
    snapshot.entries["install flag"] = InstallFlagState(appliance);
    snapshot.entries["boot lock"] = BootLockState();
    snapshot.entries["mounts"] = JoinMounts(appliance.ForeignMounts());
    return snapshot;
}

void UpdateEntry(Snapshot& snapshot, const Appliance& appliance, const std::string& insidePath) {
    // "/volume1/upd@te/VERSION" is split into its directory, which is listed afresh, and the name
    // sought there. Only this one key is refreshed; entries below it keep their old descriptions.
    const size_t slash = insidePath.rfind('/');
    const std::map<std::string, std::string> siblings =
        appliance.DescribeDirectory(insidePath.substr(0, slash));
    const auto entry = siblings.find(insidePath.substr(slash + 1));
    if (entry == siblings.end()) {
        snapshot.entries.erase(insidePath);
    } else {
        snapshot.entries[insidePath] = entry->second;
    }
}

// Removed and changed keys come first, in key order, followed by the added ones.
std::vector<Difference> Compare(const Snapshot& before, const Snapshot& after) {
    std::vector<Difference> differences;
    for (const auto& [key, description] : before.entries) {
        const auto now = after.entries.find(key);
        if (now == after.entries.end()) {
            differences.push_back({key, description, ""});
        } else if (now->second != description) {
            differences.push_back({key, description, now->second});
        }
    }
    for (const auto& [key, description] : after.entries) {
        if (before.entries.count(key) == 0) {
            differences.push_back({key, "", description});
        }
    }
    return differences;
}

const std::vector<Allowance>& FailedUpdateAllowances() {
    static const std::vector<Allowance> allowances = {
        {"the checksum list of the staged system image stays on the volume",
         [](const Difference& d, const Snapshot&) { return IsVolumeChecksumList(d); }},
        {"the network tool archives are taken off the second boot partition before its backup",
         [](const Difference& d, const Snapshot&) {
             static const std::set<std::string> archives = {"kavoboot2:i211Tools.tgz",
                                                            "kavoboot2:i211-tools.txz",
                                                            "kavoboot2:realtek-r8168-pg-tools.txz"};
             // Only the removal is allowed; an archive that changes or appears is still reported.
             return d.after.empty() && archives.count(d.key) != 0;
         }},
        {"a failed installation may keep the backup of the running system's images",
         IsBackupOfRunningSystem},
        {"what an interrupted run left half-written or half-removed is taken away",
         [](const Difference& d, const Snapshot&) {
             return d.after.empty() && IsUnderHalfDoneName(d.key);
         }},
    };
    return allowances;
}

// Each line of a checksum list without its last two fields (the sample).
std::string WithoutSamples(const std::string& description) {
    std::istringstream lines(ContentOf(description));
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        // Declared inside the loop so that a line with fewer fields leaves empty strings, not the
        // values of the line before.
        std::string crc, size, name;
        fields >> crc >> size >> name;
        kept += crc + " " + size + " " + name + "\n";
    }
    return kept;
}

const std::vector<Allowance>& RepeatedRunAllowances() {
    static const std::vector<Allowance> allowances = {
        {"the volume's checksum list samples its image at a place chosen at random",
         [](const Difference& d, const Snapshot&) {
             // Both lists must exist: one that appears or vanishes between the runs is not a
             // matter of sampling.
             return IsVolumeChecksumList(d) && !d.before.empty() && !d.after.empty() &&
                    WithoutSamples(d.before) == WithoutSamples(d.after);
         }},
    };
    return allowances;
}

const std::vector<Allowance>& GroupUpdateAllowances() {
    static const std::vector<Allowance> allowances = [] {
        // A copy, so the extra allowance does not leak into the list for failed updates.
        std::vector<Allowance> all = FailedUpdateAllowances();
        all.push_back({"a group update restores neither boot partition",
                       [](const Difference& d, const Snapshot&) {
                           return d.key.rfind("kavoboot1:", 0) == 0 ||
                                  d.key.rfind("kavoboot2:", 0) == 0;
                       }});
        return all;
    }();
    return allowances;
}

std::vector<std::string> Unexplained(const Snapshot& before, const Snapshot& after,
                                     const std::vector<Allowance>& allowances) {
    std::vector<std::string> lines;
    for (const Difference& difference : Compare(before, after)) {
        bool allowed = false;
        for (const Allowance& allowance : allowances) {
            // One accepting allowance is enough, and the predicates after it are not called. They
            // see the earlier snapshot only.
            allowed = allowed || allowance.allows(difference, before);
        }
        if (!allowed) {
            lines.push_back(difference.key + ": " +
                            (difference.before.empty() ? "absent" : difference.before) + " -> " +
                            (difference.after.empty() ? "absent" : difference.after));
        }
    }
    return lines;
}

}  // namespace sim
