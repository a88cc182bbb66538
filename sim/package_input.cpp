/*
 * Brings an update package from the host into an appliance: vets the directory, picks the updater
 * program and copies both into the update directory. ChooseUpdater and InstallPackage meet in
 * UpdaterChoice, where an empty path means the package's own updater, which the package copy
 * already brings along. Other functions total the tree's size, compose the version line and pin a
 * path by an open descriptor.
 */
#include "package_input.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "host.h"
#include "package_list.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

// The regular file test matters because access also grants X_OK on a searchable directory.
// Symbolic links are followed.
bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Where an installed kavosim's updater lies: beside it, in ../sbin of an
// installed tree, or in the build tree's updater directory.
std::string InstalledUpdater() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    // For a program at /usr/bin/kavosim this tries /usr/bin/updater, /usr/sbin/updater and
    // /usr/updater/updater, and the first executable one wins.
    const fs::path dir = self.parent_path();
    for (const fs::path& candidate :
         {dir / "updater", dir / ".." / "sbin" / "updater", dir / ".." / "updater" / "updater"}) {
        if (IsExecutableFile(candidate.string())) {
            return fs::weakly_canonical(candidate, error).string();
        }
    }
    return {};
}

}  // namespace

Refusal CheckPackageDirectory(const std::string& dir, std::string* absolute) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        return {kMissingInput, "package " + dir + ": " + strerror(errno)};
    }
    if (!S_ISDIR(st.st_mode)) {
        return {kMissingInput, "package " + dir + ": not a directory"};
    }
    // stat succeeds without read permission on the directory itself, so only opening it shows that
    // it can be listed.
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) {
        return {kMissingInput, "package " + dir + ": cannot be read: " + strerror(errno)};
    }
    closedir(listing);
    const std::string version = dir + "/VERSION";
    // O_NONBLOCK keeps the open from waiting for a writer should VERSION be a FIFO.
    const host::UniqueFd fd(open(version.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return {kBadPackage, "package " + dir + ": no readable VERSION (" + strerror(errno) +
                                 "): not an unpacked update package"};
    }
    std::error_code error;
    *absolute = fs::canonical(dir, error).string();
    return {};
}

std::string PackageVersionText(const std::string& dir) {
    std::string text;
    host::ReadFile(dir + "/VERSION", &text);
    std::map<std::string, std::string> keys = ParseKeyValues(text);
    if (keys["unique"].empty() || keys["buildnumber"].empty()) {
        return "";
    }
    return "OVX " + keys["productversion"] + "-" + keys["buildnumber"] + " for " + keys["unique"];
}

uint64_t TreeBytes(const std::string& dir) {
    uint64_t bytes = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(dir, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // lstat keeps symbolic links out of the sum, while a hard-linked file counts once per
        // name. An error ends the walk with the sum so far.
        struct stat st {};
        if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            bytes += static_cast<uint64_t>(st.st_size);
        }
    }
    return bytes;
}

// Prefers the option, then the package's updater, then the installed one. An unusable file in
// either of the first two places stops the search with a reason, so no other updater silently
// takes its place. An empty packageDir skips the package steps.
bool ChooseUpdater(const std::string& option, const std::string& packageDir, UpdaterChoice* choice,
                   std::string* why) {
    if (!option.empty()) {
        if (!IsExecutableFile(option)) {
            *why = "updater " + option + ": not an executable file";
            return false;
        }
        std::error_code error;
        *choice = {fs::absolute(option, error).string(), "option"};
        return true;
    }
    const std::string own = packageDir + "/updater";
    if (!packageDir.empty() && IsExecutableFile(own)) {
        *choice = {"", "package"};
        return true;
    }
    if (!packageDir.empty() && access(own.c_str(), F_OK) == 0) {
        *why = "the package's updater " + own + " is not an executable file (give --updater PATH)";
        return false;
    }
    const std::string installed = InstalledUpdater();
    if (installed.empty()) {
        *why =
            "no updater: the package carries none and none is installed beside kavosim "
            "(give --updater PATH)";
        return false;
    }
    *choice = {installed, "installed"};
    return true;
}

bool InstallPackage(Appliance& appliance, const std::string& packageDir,
                    const UpdaterChoice* updater, std::string* why) {
    const std::string target = appliance.HostPath(kUpdateDirectory);
    host::MakeDirs(target);
    std::string output;
    // The trailing "/." copies the contents, hidden files included, instead of nesting the
    // directory inside the target.
    if (host::Run({"cp", "-a", "--", packageDir + "/.", target}, &output) != 0) {
        // cp names each file it could not copy: its first line says why.
        *why = "cannot copy the package into " + std::string(kUpdateDirectory) + ": " +
               output.substr(0, output.find('\n'));
        return false;
    }
    if (updater != nullptr && !updater->path.empty()) {
        const std::string inside = std::string(kUpdateDirectory) + "/updater";
        // The copied updater may be a link, and cp would write through it; with the name removed,
        // cp creates a new file. Its mode would follow the source and the umask, hence the chmod.
        unlink(appliance.HostPath(inside).c_str());
        if (host::Run({"cp", "--", updater->path, appliance.HostPath(inside)}, &output) != 0 ||
            chmod(appliance.HostPath(inside).c_str(), 0755) != 0) {
            *why = "cannot install the updater: " + output;
            return false;
        }
    }
    return true;
}

// O_PATH needs no read permission on the file, and the descriptor stays with that file even if the
// path is renamed or replaced. With pid 4321 and descriptor 7, path_ is "/proc/4321/fd/7", usable
// only while fd_ stays open.
bool PinnedPath::Pin(const std::string& path, std::string* why) {
    fd_.reset(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd_) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    // Through this process's fd table: the tools it starts reach it too.
    path_ = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_.get());
    return true;
}

}  // namespace sim
