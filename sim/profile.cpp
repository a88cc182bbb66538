#include "profile.h"

#include <charconv>
#include <cstdio>
#include <functional>
#include <map>

#include "host.h"
#include "package.h"

namespace sim {

namespace {

// The HA package's settings of a pair whose other node is "nodeB".
constexpr const char* kHaConf = "/usr/kavo/etc/packages/Failover/ha.conf";
constexpr const char* kHaPairSettings =
    "host0=\"nodeA\"\nhost1=\"nodeB\"\nha_sn=\"HAPAIR0001\"\nha_ip2=\"10.0.0.2\"\n";
// The VM cluster's switch and the system's own preparation tool.
constexpr const char* kCccInfo = "/usr/kavo/etc/ccc/cccinfo.conf";
constexpr const char* kCccPrepare = "/usr/kavo/bin/kavocccupgradeprepare";

// Starts from Profile's own defaults and lets change alter what differs; the default nullptr makes
// an empty function, which the test skips.
Profile Make(std::string name, std::string description,
             const std::function<void(Profile&)>& change = nullptr) {
    Profile profile;
    profile.name = std::move(name);
    profile.description = std::move(description);
    if (change) {
        change(profile);
    }
    return profile;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    // A "\r" is cut at the end too, so files with CRLF line ends parse like others.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// Refuses an empty text, trailing characters and negative numbers, though *value may already be
// overwritten when it does.
bool ParseInt(std::string_view text, int* value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size() && *value >= 0;
}

// A two-way setting: the word for off or the word for on.
bool ParseChoice(std::string_view text, std::string_view off, std::string_view on, bool* value) {
    if (text != off && text != on) {
        return false;
    }
    *value = text == on;
    return true;
}

// One of the words, as its index.
bool ParseWord(std::string_view text, std::initializer_list<std::string_view> words, int* index) {
    int i = 0;
    for (const std::string_view word : words) {
        if (text == word) {
            *index = i;
            return true;
        }
        ++i;
    }
    return false;
}

// "6.2": major and minor.
bool ParseVersion(std::string_view text, Profile* profile) {
    // Splits at the first dot: "6.2" gives 6 and 2, while "6.2.1" fails because "2.1" is not a
    // whole number. major may be set even when minor fails.
    const size_t dot = text.find('.');
    return dot != std::string_view::npos && ParseInt(text.substr(0, dot), &profile->major) &&
           ParseInt(text.substr(dot + 1), &profile->minor);
}

bool ParseVolumes(std::string_view text, Profile* profile, std::string* why) {
    // Starting empty makes a volumes key replace the base's volumes instead of adding to them.
    profile->volumes.clear();
    while (!text.empty()) {
        const size_t comma = text.find(',');
        if (!ApplyVolumeSize(Trim(text.substr(0, comma)), profile, why)) {
            return false;
        }
        // In "/volume1=4G, /volume2=8G" the blank after the comma is trimmed on the next round. A
        // comma at the very end leaves an empty text and is accepted, while an empty item before a
        // comma is refused.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    if (profile->volumes.empty()) {
        *why = "no volume";
        return false;
    }
    return true;
}

// Sets one key; false with the reason when the key or its value is not known.
bool SetKey(std::string_view key, std::string_view value, Profile* profile, std::string* why) {
    bool ok = true;
    if (key == "name") {
        profile->name = value;
    } else if (key == "description") {
        profile->description = value;
    } else if (key == "model") {
        profile->model = value;
        ok = !value.empty();
    } else if (key == "version") {
        ok = ParseVersion(value, profile);
    } else if (key == "build") {
        ok = ParseInt(value, &profile->build);
    } else if (key == "system") {
        ok = ParseChoice(value, "disk", "raid", &profile->raid);
    } else if (key == "boot") {
        ok = ParseChoice(value, "disk", "emmc", &profile->emmcBoot);
    } else if (key == "install") {
        ok = ParseChoice(value, "installed", "network", &profile->networkInstall);
    } else if (key == "ha") {
        int index = 0;
        ok = ParseWord(value, {"none", "active", "passive"}, &index);
        // The cast takes the word's index, so the words above must stand in the order of HaRole's
        // values.
        profile->ha = static_cast<HaRole>(index);
    } else if (key == "dual-head") {
        ok = ParseChoice(value, "no", "yes", &profile->dualHead);
    } else if (key == "vm-cluster") {
        ok = ParseChoice(value, "none", "running", &profile->vmCluster);
    } else if (key == "volumes") {
        // Returns directly because ParseVolumes writes its own reason, which the general message
        // below would replace.
        return ParseVolumes(value, profile, why);
    } else if (key == "system-partition") {
        ok = ParseSize(value, &profile->systemPartitionBytes);
    } else if (key == "boot-partition") {
        ok = ParseSize(value, &profile->bootPartitionBytes);
    } else {
        *why = "unknown key \"" + std::string(key) + "\"";
        return false;
    }
    if (!ok) {
        *why = "bad value \"" + std::string(value) + "\" for " + std::string(key);
    }
    return ok;
}

// A value's text without a comment after it: after the closing quote of a
// quoted value, or from a "#" after a blank in a bare one.
std::string_view WithoutComment(std::string_view value) {
    size_t end = std::string_view::npos;
    // A quoted value is cut only behind its closing quote, so "a # b" keeps its #. Without a
    // closing quote end stays npos, the value comes back whole and SplitLine refuses it.
    if (!value.empty() && value.front() == '"') {
        const size_t close = value.find('"', 1);
        end = close == std::string_view::npos ? close : close + 1;
    } else if (const size_t hash = value.find(" #"); hash != std::string_view::npos) {
        end = hash;
    } else if (const size_t tab = value.find("\t#"); tab != std::string_view::npos) {
        end = tab;
    }
    if (end == std::string_view::npos) {
        return value;
    }
    const std::string_view rest = Trim(value.substr(end));
    // Only a comment may follow the cut. For "a" b the value comes back whole, and SplitLine then
    // refuses it for its stray quote.
    return rest.empty() || rest.front() == '#' ? Trim(value.substr(0, end)) : value;
}

// key="value" or key=value, maybe followed by a comment; false when the line
// is neither.
bool SplitLine(std::string_view line, std::string_view* key, std::string_view* value) {
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) {
        return false;
    }
    *key = Trim(line.substr(0, equals));
    *value = WithoutComment(Trim(line.substr(equals + 1)));
    if (value->size() >= 2 && value->front() == '"' && value->back() == '"') {
        *value = value->substr(1, value->size() - 2);
    } else if (value->find('"') != std::string_view::npos) {
        return false;
    }
    return !key->empty();
}

// The "base" key picks the profile the others change; it may stand anywhere.
const Profile* FindBuiltin(std::string_view name) {
    // The returned pointer stays valid because the built-in profiles live in a static vector that
    // is const once built.
    for (const Profile& builtin : BuiltinProfiles()) {
        if (builtin.name == name) {
            return &builtin;
        }
    }
    return nullptr;
}

bool ApplyBase(std::string_view text, Profile* profile, std::string* why) {
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string_view key, value;
        // A line that does not split is passed over here, since the second pass reports it with
        // its number. A commented "# base=raid" yields the key "# base" and is not taken. The
        // first base line decides.
        if (SplitLine(Trim(text.substr(start, end - start)), &key, &value) && key == "base") {
            if (const Profile* builtin = FindBuiltin(value)) {
                *profile = *builtin;
                return true;
            }
            *why = "unknown base profile \"" + std::string(value) + "\"";
            return false;
        }
        start = end + 1;
    }
    *profile = BuiltinProfiles().front();
    return true;
}

std::string VersionText(const Profile& profile) {
    const std::string product = std::to_string(profile.major) + "." + std::to_string(profile.minor);
    return KeyValueText({{"majorversion", std::to_string(profile.major)},
                         {"minorversion", std::to_string(profile.minor)},
                         {"productversion", product},
                         {"buildphase", "GM"},
                         {"buildnumber", std::to_string(profile.build)},
                         {"builddate", "2026/10/01"}});
}

std::string KavoinfoText(const Profile& profile) {
    // support_emmc_boot is written either way, as yes or no; the RAID, dual-head and HA keys
    // appear only when they are on.
    std::map<std::string, std::string> keys = {
        {"unique", profile.model},
        {"os_name", "OVX"},
        {"support_emmc_boot", profile.emmcBoot ? "yes" : "no"}};
    if (profile.raid) {
        keys["supportraid"] = "yes";
    }
    if (profile.dualHead) {
        keys["support_dual_head"] = "yes";
    }
    if (profile.ha != HaRole::kNone) {
        keys["support_ha"] = "yes";
    }
    return KeyValueText(keys);
}

// What sfdisk lists for the system partition and the one after the swap area.
std::string PartitionListing(const Profile& profile) {
    // The listing counts 512-byte sectors and its end is inclusive. A system partition of 1 GiB
    // has 2097152 sectors and runs from 2048 to 2099199; the swap area takes the next 4194304, so
    // the other partition starts at 6293504 and ends at 10487807.
    const uint64_t sectors = profile.systemPartitionBytes / 512;
    const uint64_t dataStart = 2048 + sectors + 4194304;  // after a 2 GB swap area
    // The script looks at its third argument alone: another value than these four prints nothing
    // and still exits 0.
    return "case \"$3\" in\n"
           "  -N1|-N5) echo '/dev/sata1p1 2048 " +
           std::to_string(2048 + sectors - 1) + " " + std::to_string(sectors) +
           " 83 Linux' ;;\n"
           "  -N3|-N7) echo '/dev/sata1p3 " +
           std::to_string(dataStart) + " " + std::to_string(dataStart + 4194303) +
           " 4194304 83 Linux' ;;\n"
           "esac\nexit 0\n";
}

}  // namespace

const std::vector<Profile>& BuiltinProfiles() {
    // Built on first use and shared from then on. ApplyBase falls back on the front entry, so the
    // profile with the plain defaults must stay first.
    static const std::vector<Profile> profiles = {
        Make("single-disk", "installed system on one disk (/dev/sata1p1)"),
        Make("raid", "system partition on a RAID array (/dev/md0)",
             [](Profile& p) { p.raid = true; }),
        Make("emmc", "boots from eMMC: the system image goes to the boot partition too",
             [](Profile& p) { p.emmcBoot = true; }),
        Make("network-install", "installer running; the installed system is on the disk",
             [](Profile& p) { p.networkInstall = true; }),
        Make("ha-active", "active node of a running HA pair",
             [](Profile& p) { p.ha = HaRole::kActive; }),
        Make("ha-passive", "passive node of a running HA pair",
             [](Profile& p) { p.ha = HaRole::kPassive; }),
        Make("dual-head", "dual-head model: the recover patch copy must succeed",
             [](Profile& p) { p.dualHead = true; }),
        Make("vm-cluster", "host of a running VM cluster, prepared by the system's tool",
             [](Profile& p) { p.vmCluster = true; }),
    };
    return profiles;
}

bool ParseSize(std::string_view text, uint64_t* bytes) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || value == 0) {
        return false;
    }
    int shift = 0;
    if (stop != end) {
        // Exactly one upper-case unit letter may follow the number: "4G" passes, "4GB" and "4g" do
        // not.
        if (stop + 1 != end) {
            return false;
        }
        int index = 0;
        if (!ParseWord(std::string_view(stop, 1), {"K", "M", "G", "T"}, &index)) {
            return false;
        }
        // K, M, G and T have the indexes 0 to 3, hence shifts of 10 to 40: "4G" becomes 4 << 30,
        // which is 4294967296.
        shift = 10 * (index + 1);
    }
    // Tested before the shift, which would drop the top bits silently. With T the largest number
    // is 16777215, so "16777216T" is refused and *bytes stays as it was.
    if (value > (UINT64_MAX >> shift)) {
        return false;
    }
    *bytes = value << shift;
    return true;
}

std::string FormatSize(uint64_t bytes) {
    static constexpr const char* kUnits[] = {"", "K", "M", "G", "T"};
    int unit = 0;
    // Divides only while nothing is lost, so ParseSize reads a nonzero result back to the same
    // bytes: 4294967296 gives "4G" and 1610612736 gives "1536M". The lower bound keeps 0 from
    // running on to "0T".
    while (unit < 4 && bytes % 1024 == 0 && bytes >= 1024) {
        bytes /= 1024;
        ++unit;
    }
    return std::to_string(bytes) + kUnits[unit];
}

bool ApplyVolumeSize(std::string_view setting, Profile* profile, std::string* why) {
    const size_t equals = setting.find('=');
    uint64_t bytes = 0;
    // A missing = must be ruled out first, as equals cuts the text in the later tests. Blanks
    // around this = are refused, unlike those around the = of a profile line.
    if (equals == std::string_view::npos || setting.substr(0, 7) != "/volume" ||
        setting.substr(0, equals).find_first_of(" \t") != std::string_view::npos ||
        !ParseSize(setting.substr(equals + 1), &bytes)) {
        *why = "bad volume \"" + std::string(setting) + "\" (want /volumeN=SIZE, e.g. /volume1=4G)";
        return false;
    }
    const std::string mountPoint(setting.substr(0, equals));
    // A known mount point keeps its place and takes the new size, so /volume1 stays first when
    // only its size changes.
    for (VolumeConfig& volume : profile->volumes) {
        if (volume.mountPoint == mountPoint) {
            volume.sizeBytes = bytes;
            return true;
        }
    }
    profile->volumes.push_back({mountPoint, bytes});
    return true;
}

bool ParseProfileText(std::string_view text, const std::string& origin, Profile* profile,
                      std::string* why) {
    // The base has to be copied before any key is set, as the copy replaces the whole profile.
    if (!ApplyBase(text, profile, why)) {
        *why = origin + ": " + *why;
        return false;
    }
    profile->name.clear();  // a file's profile is its own, not its base's
    int number = 0;
    // number also rises on blank and comment lines, so number + 1 in a message is the line's place
    // in the text.
    for (size_t start = 0; start < text.size(); ++number) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = Trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::string_view key, value;
        std::string reason = "not key=\"value\"";
        // The base key was handled by ApplyBase and is skipped here. reason keeps its first text
        // when the line does not split; otherwise SetKey fills it.
        if (!SplitLine(line, &key, &value) ||
            (key != "base" && !SetKey(key, value, profile, &reason))) {
            *why = origin + ":" + std::to_string(number + 1) + ": " + reason;
            return false;
        }
    }
    // ParseVolumes refuses an empty list, so front() has an entry whenever the file sets volumes;
    // without that key it relies on the base having one.
    if (profile->volumes.front().mountPoint != "/volume1") {
        *why = origin + ": the first volume must be /volume1 (the update directory's)";
        return false;
    }
    return true;
}

Refusal LoadProfile(const std::string& nameOrPath, Profile* profile) {
    // A built-in name wins over a file of the same name in the working directory; "./raid" still
    // reaches the file.
    if (const Profile* builtin = FindBuiltin(nameOrPath)) {
        *profile = *builtin;
        return {};
    }
    std::string text, why;
    if (!host::ReadFile(nameOrPath, &text)) {
        // Text without a slash is answered as a mistyped profile name, text with one as a file
        // that cannot be read.
        return nameOrPath.find('/') == std::string::npos
                   ? Refusal{kUsageError,
                             "unknown profile \"" + nameOrPath + "\" (see: kavosim profiles)"}
                   : Refusal{kMissingInput, "cannot read profile file " + nameOrPath};
    }
    if (!ParseProfileText(text, nameOrPath, profile, &why)) {
        return {kBadPackage, why};
    }
    // ParseProfileText cleared the base's name, so an empty one means the file sets none and its
    // path serves instead.
    if (profile->name.empty()) {
        profile->name = nameOrPath;
    }
    profile->source = nameOrPath;
    return {};
}

std::string Summary(const Profile& profile) {
    std::string text = "build " + std::to_string(profile.major) + "." +
                       std::to_string(profile.minor) + "-" + std::to_string(profile.build) + ", " +
                       profile.model;
    text += profile.raid ? ", RAID system partition" : ", single-disk system partition";
    text += profile.emmcBoot ? ", eMMC boot" : "";
    text += profile.networkInstall ? ", network install" : "";
    text += profile.ha == HaRole::kActive    ? ", HA active"
            : profile.ha == HaRole::kPassive ? ", HA passive"
                                             : "";
    text += profile.dualHead ? ", dual head" : "";
    text += profile.vmCluster ? ", VM cluster running" : "";
    for (const VolumeConfig& volume : profile.volumes) {
        text += ", " + volume.mountPoint + " " + FormatSize(volume.sizeBytes);
    }
    return text;
}

ApplianceConfig ApplianceConfigFor(const Profile& profile) {
    ApplianceConfig config;
    config.installedSystem = !profile.networkInstall;
    config.raidModel = profile.raid;
    config.systemPartitionBytes = profile.systemPartitionBytes;
    config.bootPartitionBytes = profile.bootPartitionBytes;
    config.volumes = profile.volumes;
    config.files["/etc.defaults/VERSION"] = VersionText(profile);
    config.files["/etc.defaults/kavoinfo.conf"] = KavoinfoText(profile);
    config.files["/etc/kavoinfo.conf"] = "unique=\"" + profile.model + "\"\n";
    // The second boot partition of an installed system.
    config.boot2Files = {{"zImage", "old kernel"},
                         {"rd.gz", "old ramdisk"},
                         {"vendor", "old vendor data"},
                         {"grub_cksum.kavo", "old grub checksum"},
                         {"checksum.kavo", "3466158101 10 zImage 15 422\n"}};
    // The installed system on the disk is separate from the running installer here, so it gets its
    // own copies; these paths have no leading slash, unlike those in files.
    if (profile.networkInstall) {
        config.systemPartitionFiles["etc.defaults/VERSION"] = VersionText(profile);
        config.systemPartitionFiles["etc.defaults/kavoinfo.conf"] = KavoinfoText(profile);
    }
    // Both roles are set up as nodeA, which is host0 in the settings; only the ha_role_active
    // marker tells the active node from the passive one.
    if (profile.ha != HaRole::kNone) {
        config.files[kHaConf] = kHaPairSettings;
        config.files["/tmp/.ha.running"] = "";
        config.files["/tmp/.ha.hostname.original"] = "nodeA";
    }
    if (profile.ha == HaRole::kActive) {
        config.files["/tmp/ha_role_active"] = "";
    }
    if (profile.vmCluster) {
        config.files[kCccInfo] = "runccc=\"yes\"\n";
    }
    return config;
}

std::vector<std::string> InstallProfileTools(Appliance& appliance, const Profile& profile) {
    appliance.InstallStandInScript("/sbin/sfdisk", PartitionListing(profile));
    if (!profile.vmCluster) {
        return {"/sbin/sfdisk"};
    }
    appliance.InstallStandIn(kCccPrepare);
    return {"/sbin/sfdisk", kCccPrepare};
}

}  // namespace sim
