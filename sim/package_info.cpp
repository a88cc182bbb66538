/*
 * Builds one table of an unpacked package's files and renders it as text or JSON. ReadPackageInfo
 * gathers rows from the directory, the role table and the checksum list in turn, so a file that is
 * required or listed but absent still gets a row. Describe then measures each row against the
 * disk, and the faults found set the exit status. InfoText and InfoJson render the finished
 * PackageInfo and judge nothing themselves.
 */
#include "package_info.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "host.h"
#include "kavosim_status.h"
#include "report_json.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

// What the updater does with each file it knows by name: the boot images of
// the flash stage (three of them required), the system image and the archives
// that staging moves to the volume, and the records it reads.
struct FileRole {
    const char* name;
    bool required;
    const char* use;
};

constexpr const char* kFlashed = "flashed to the second boot partition";

// Names match exactly, including case, and a name without an entry counts as optional. The
// required flag does more than label a row: a package without that file gets a row for it, a
// problem and a failing exit status.
constexpr FileRole kRoles[] = {
    {"VERSION", true, "the package's version record, read by the analysis"},
    {kChecksumList, true, "the checksum list; its boot image lines are flashed with them"},
    {"zImage", true, kFlashed},
    {"rd.gz", true, kFlashed},
    {"grub_cksum.kavo", true, kFlashed},
    {"vender", false, "flashed to the second boot partition as \"vendor\""},
    {"model.dtb", false, kFlashed},
    {"hda1.tgz", true,
     "staged on the volume as KavoUpgrade.tar or KavoUpgrade.tar.gz (flashed too on eMMC boot)"},
    {"updater", false, "the program the upgrade service starts"},
    {"uboot_do_upd.sh", false, "run by the flash stage (boot loader update)"},
    {"indexdb.txz", false, "staged on the volume as KavoUpgradeIndexdb.txz"},
    {"kavohdpack_img.txz", false, "staged on the volume as KavoUpgradeKavohdpackImg.txz"},
};

const FileRole* RoleOf(const std::string& name) {
    for (const FileRole& role : kRoles) {
        if (name == role.name) {
            return &role;
        }
    }
    return nullptr;
}

// Fills in what the name and the disk tell and leaves the list fields alone. A file without a role
// is judged by its path: "packages/x.kpk" begins with "packages/" and is staged, while "notes.txt"
// goes to the recover patch. Size and crc count only when exists is true, so test that first.
void Describe(const std::string& dir, PackageFile* file) {
    const FileRole* role = RoleOf(file->name);
    file->required = role != nullptr && role->required;
    file->use = role != nullptr ? role->use
                : file->name.rfind("packages/", 0) == 0
                    ? "staged on the volume in KavoUpgradePackages"
                    : "copied to the recover patch";
    FileSums sums;
    std::string why;
    file->exists = SumFile(dir + "/" + file->name, -1, &sums, &why);
    file->size = sums.size;
    file->crc = sums.crc;
}

// The files in the package: those directly in it and those of "packages/".
std::vector<std::string> PresentFiles(const std::string& dir) {
    // The error code keeps a directory that cannot be opened from throwing: the iterator then
    // starts at its end, so a package without "packages/" adds no names. Deeper directories are
    // not entered. Directory order is unspecified, hence the sort.
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        if (entry.is_regular_file()) {
            names.push_back(entry.path().filename().string());
        }
    }
    for (const auto& entry : fs::directory_iterator(dir + "/packages", error)) {
        if (entry.is_regular_file()) {
            names.push_back("packages/" + entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

PackageFile Named(const std::string& name) {
    PackageFile file;
    file.name = name;
    return file;
}

PackageFile* Find(std::vector<PackageFile>& files, const std::string& name) {
    for (PackageFile& file : files) {
        if (file.name == name) {
            return &file;
        }
    }
    return nullptr;
}

// Keeps at least one space after text that is too long: a 25-character name in width 20 becomes 26
// characters, which shifts its row but does not run into the next column.
std::string Column(std::string text, size_t width) {
    text.resize(std::max(width, text.size() + 1), ' ');
    return text;
}

}  // namespace

PackageInfo ReadPackageInfo(const std::string& dir) {
    PackageInfo info;
    info.dir = dir;
    std::string text;
    host::ReadFile(dir + "/VERSION", &text);
    info.keys = ParseKeyValues(text);
    if (!info.keys["unique"].empty() && !info.keys["buildnumber"].empty()) {
        info.version = "OVX " + info.keys["productversion"] + "-" + info.keys["buildnumber"] +
                       " for " + info.keys["unique"];
    }
    for (const std::string& name : PresentFiles(dir)) {
        info.files.push_back(Named(name));
    }
    for (const FileRole& role : kRoles) {  // a required file that is missing shows too
        if (role.required && Find(info.files, role.name) == nullptr) {
            info.files.push_back(Named(role.name));
        }
    }
    const ListCheck list = CheckList(dir);
    // An unreadable list leaves no problem here; a missing one fails through its own row, since
    // the role table requires it.
    info.listProblem = list.readable ? list.problem : "";
    for (const ListedFile& listed : list.files) {
        PackageFile* file = Find(info.files, listed.name);
        if (file == nullptr) {
            info.files.push_back(Named(listed.name));
            // Taken only after the push_back, which may move the rows and invalidate earlier
            // pointers into the vector.
            file = &info.files.back();
        }
        file->listed = true;
        file->listedCrc = listed.listedCrc;
        file->problem = listed.problem;
    }
    // Runs once all rows are gathered. For a required file that is missing, the plain reason
    // replaces whatever the list check said; other rows keep the list's problem.
    for (PackageFile& file : info.files) {
        Describe(dir, &file);
        if (file.required && !file.exists) {
            file.problem = "required, missing";
        }
        if (!file.problem.empty()) {
            info.exitStatus = kBadPackage;
        }
    }
    if (!info.listProblem.empty()) {
        info.exitStatus = kBadPackage;
    }
    return info;
}

std::string InfoText(const PackageInfo& info) {
    std::string text = "Package " + info.dir + ": " +
                       (info.version.empty() ? "VERSION incomplete" : info.version) + "\n";
    for (const char* key : {"productversion", "buildnumber", "buildphase", "unique"}) {
        const auto found = info.keys.find(key);
        text += "  " + Column(key, 26) + (found == info.keys.end() ? "(missing)" : found->second) +
                "\n";
    }
    // These widths must equal those of the rows below (20, 11, 12, 12, 9), or the titles drift
    // from their values.
    text += "\n" + Column("file", 20) + Column("size", 11) + Column("listed", 12) +
            Column("cksum", 12) + Column("", 9) + "use\n";
    for (const PackageFile& file : info.files) {
        text += Column(file.name, 20) +
                Column(file.exists ? std::to_string(file.size) : "missing", 11) +
                Column(file.listed ? file.listedCrc : "-", 12) +
                Column(file.exists ? std::to_string(file.crc) : "-", 12) +
                Column(file.required ? "required" : "optional", 9) + file.use + "\n";
        if (!file.problem.empty()) {
            text += "  FAIL " + file.name + ": " + file.problem + "\n";
        }
    }
    if (!info.listProblem.empty()) {
        text += "  FAIL " + std::string(kChecksumList) + ": " + info.listProblem + "\n";
    }
    return text + (info.exitStatus == 0 ? "Every file is present and as listed.\n"
                                        : "The package is not as listed (exit " +
                                              std::to_string(info.exitStatus) + ").\n");
}

std::string InfoJson(const PackageInfo& info) {
    using namespace json;
    json_object* root = json_object_new_object();
    Put(root, "schema", Text("kavosim-info/1"));
    Put(root, "package", Text(info.dir));
    Put(root, "package_version", Text(info.version));
    json_object* keys = json_object_new_object();
    for (const auto& [key, value] : info.keys) {
        Put(keys, key.c_str(), Text(value));
    }
    // "version" holds the separate keys and values, while "package_version" is the composed line,
    // empty when unique or buildnumber is.
    Put(root, "version", keys);
    Put(root, "files", ArrayOf(info.files, [](const PackageFile& file) {
            json_object* entry = json_object_new_object();
            Put(entry, "file", Text(file.name));
            Put(entry, "exists", Bool(file.exists));
            // A null marks a value that does not exist, so a missing file is not mistaken for an
            // empty one of size 0.
            Put(entry, "size", file.exists ? Int(static_cast<int64_t>(file.size)) : nullptr);
            Put(entry, "listed_cksum", file.listed ? Text(file.listedCrc) : nullptr);
            Put(entry, "cksum", file.exists ? Int(file.crc) : nullptr);
            Put(entry, "required", Bool(file.required));
            Put(entry, "use", Text(file.use));
            Put(entry, "problem", file.problem.empty() ? nullptr : Text(file.problem));
            return entry;
        }));
    Put(root, "list_problem", info.listProblem.empty() ? nullptr : Text(info.listProblem));
    Put(root, "exit_status", Int(info.exitStatus));
    return Print(root);
}

}  // namespace sim
