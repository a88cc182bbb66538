// The backup of the boot images the flash stage replaces, on the data volume
// ("kavob@ckup"), and the restore from it.
//
// The backup says what it holds. Its manifest names each image the run may
// replace and whether the partition had it ("copied") or not ("absent"); the
// running system's VERSION record says whose images they are. A backup takes
// its name only once it is complete and on disk, and it loses that name
// before anything of it is removed, so whatever an interruption leaves under
// the name is complete. A backup kept from an interrupted run of this system
// is used for the images it covers; an image it does not cover is copied in,
// with the manifest, before that image is touched.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "kavo_log.h"
#include "updater_boot_patch.h"
#include "updater_durable.h"
#include "updater_shell.h"
#include "updater_state.h"
#include "util/unique.h"

namespace {

// Complete backups carry these two; other names there are images.
constexpr const char* kManifestName = ".manifest";
constexpr const char* kSystemMarkName = ".system";
// A backup being written, and one being removed.
constexpr const char* kWritingSuffix = ".new";
constexpr const char* kRemovingSuffix = ".gone";
constexpr const char* kRunningVersion = "/etc.defaults/VERSION";
constexpr const char* kCopied = "copied";
constexpr const char* kAbsent = "absent";

std::string BackupDir() {
    return std::string(g_UpdtState.szVolumePath) + "/" + kBootBackupDirName;
}

std::string OnPartition(const char* name) {
    return std::string(kBootMountPoint) + "/" + name;
}

std::string ReadWhole(const std::string& path) {
    std::string text;
    const kavo::UniqueFile file(std::fopen(path.c_str(), "re"));
    if (file) {
        char buffer[1024];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) {
            text.append(buffer, n);
        }
    }
    return text;
}

// Image name -> copied (true) or absent (false).
using Manifest = std::map<std::string, bool>;

std::string ManifestText(const Manifest& manifest) {
    std::string text;
    for (const auto& [name, copied] : manifest) {
        text += std::string(copied ? kCopied : kAbsent) + " " + name + "\n";
    }
    return text;
}

// False when the text is not a manifest (a backup without one is no backup).
bool ParseManifest(const std::string& text, Manifest* manifest) {
    std::istringstream lines(text);
    std::string state;
    std::string name;
    while (lines >> state >> name) {
        if (state != kCopied && state != kAbsent) {
            return false;
        }
        (*manifest)[name] = state == kCopied;
    }
    return lines.eof() && !manifest->empty();
}

// The images of the table the run may replace: every one the update carries.
bool MayReplace(const UPDT_PATCH_INFO& row) {
    return row.blPresent != 0;
}

// Copies one image of the partition into dir and notes what it did. An image
// the partition lacks is noted absent, unless it is required: then the
// partition is not one to patch, and the backup fails.
bool BackUpImage(const UPDT_PATCH_INFO& row, const std::string& dir, Manifest* manifest) {
    const std::string source = OnPartition(row.szBackupName);
    if (!row.blRequired && !kavo::Exists(source)) {
        (*manifest)[row.szBackupName] = false;
        return true;
    }
    const std::string command = "cp -f -- " + kavo::ShellQuote(source) + " " +
                                kavo::ShellQuote(dir + "/" + row.szBackupName);
    if (kavo::ShellExitStatus(command) != 0) {
        KAVO_LOG("fail to backup images. %s", command.c_str());
        return false;
    }
    (*manifest)[row.szBackupName] = true;
    return true;
}

// Backs up every image the run may replace that the manifest does not cover.
bool BackUpUncovered(const UPDT_PATCH_INFO* table, int count, const std::string& dir,
                     Manifest* manifest) {
    for (int i = 0; i < count; ++i) {
        const UPDT_PATCH_INFO& row = table[i];
        if (MayReplace(row) && manifest->count(row.szBackupName) == 0 &&
            !BackUpImage(row, dir, manifest)) {
            return false;
        }
    }
    return true;
}

// The copies on disk before the manifest that names them.
bool WriteManifest(const std::string& dir, const Manifest& manifest) {
    return kavo::SyncFileSystemOf(dir) &&
           kavo::ReplaceFileDurably(dir + "/" + kManifestName, [&](const std::string& temp) {
               return kavo::WriteWholeFile(temp, ManifestText(manifest));
           });
}

// The manifest of a backup that an interrupted run of this system left
// complete; false (and the backup removed) for anything else under the name.
bool LoadKeptBackup(const std::string& runningVersion, Manifest* manifest) {
    const std::string dir = BackupDir();
    if (!kavo::Exists(dir)) {
        return false;
    }
    const std::string mark = ReadWhole(dir + "/" + kSystemMarkName);
    if (!mark.empty() && mark == runningVersion &&
        ParseManifest(ReadWhole(dir + "/" + kManifestName), manifest)) {
        KAVO_LOG("keeping %s, the backup an interrupted update made of this system", dir.c_str());
        return true;
    }
    manifest->clear();
    KAVO_LOG("removing %s: no complete backup of the running system", dir.c_str());
    UPDTBootBackupRemove();
    return false;
}

// A kept backup extended by the images this run may replace beyond it.
bool ExtendKeptBackup(const UPDT_PATCH_INFO* table, int count, Manifest manifest) {
    const Manifest kept = manifest;
    const std::string dir = BackupDir();
    if (!BackUpUncovered(table, count, dir, &manifest)) {
        return false;
    }
    if (manifest != kept && !WriteManifest(dir, manifest)) {
        KAVO_LOG("fail to complete %s [%m]", dir.c_str());
        return false;
    }
    return true;
}

// A new backup: the copies, the mark of the system they belong to and the
// manifest, all on disk, then the one rename that gives it its name.
bool TakeNewBackup(const UPDT_PATCH_INFO* table, int count, const std::string& runningVersion) {
    const std::string temp = BackupDir() + kWritingSuffix;
    if (kavo::ShellExitStatus("/bin/mkdir -p -- " + kavo::ShellQuote(temp)) != 0) {
        KAVO_LOG("fail to create %s.", kBootBackupDirName);
        return false;
    }
    Manifest manifest;
    if (!BackUpUncovered(table, count, temp, &manifest)) {
        return false;
    }
    if (!kavo::WriteWholeFile(temp + "/" + kSystemMarkName, runningVersion) ||
        !WriteManifest(temp, manifest) || !kavo::RenameDurably(temp, BackupDir())) {
        KAVO_LOG("fail to complete %s [%m]", BackupDir().c_str());
        return false;
    }
    return true;
}

// What interrupted runs left of a backup being written or being removed.
bool RemoveUnfinishedBackups() {
    for (const char* suffix : {kWritingSuffix, kRemovingSuffix}) {
        const std::string dir = BackupDir() + suffix;
        if (!kavo::RemoveTree(dir)) {
            KAVO_LOG("fail to remove %s", dir.c_str());
            return false;
        }
    }
    return true;
}

// Puts one image back as the manifest has it: the copy, or no file where
// there was none. A required image is never taken away.
int RestoreImage(const UPDT_PATCH_INFO& row, bool copied) {
    const std::string backup = BackupDir() + "/" + row.szBackupName;
    const std::string target = OnPartition(row.szBackupName);
    int result = 0;
    if (copied) {
        result = kavo::ShellExitStatus("/bin/cp -f -- " + kavo::ShellQuote(backup) + " " +
                                       kavo::ShellQuote(target));
        KAVO_LOG("Copying file [%s] as [%s], result[%d]", backup.c_str(), target.c_str(), result);
    } else if (row.blRequired) {
        KAVO_LOG("Keeping file [%s]: the partition cannot be without it", target.c_str());
    } else {
        result = unlink(target.c_str()) == 0 || errno == ENOENT ? 0 : -1;
        KAVO_LOG("Removing file [%s], result[%d]", target.c_str(), result);
    }
    return result;
}

}  // namespace

int KAVOBootBackupPatch(UPDT_PATCH_INFO* table, int count) {
    const std::string runningVersion = ReadWhole(kRunningVersion);
    if (!RemoveUnfinishedBackups()) {
        return -1;
    }
    Manifest kept;
    const bool backedUp = LoadKeptBackup(runningVersion, &kept)
                              ? ExtendKeptBackup(table, count, kept)
                              : TakeNewBackup(table, count, runningVersion);
    if (!backedUp) {
        kavo::RemoveTree(BackupDir() + kWritingSuffix);
        return -1;
    }
    return 0;
}

int KAVOBootRestorePatch(UPDT_PATCH_INFO* table, int count) {
    Manifest manifest;
    if (!ParseManifest(ReadWhole(BackupDir() + "/" + kManifestName), &manifest)) {
        KAVO_LOG("no manifest in %s: nothing can be restored", BackupDir().c_str());
        return -1;
    }
    int result = 0;
    unlink(OnPartition("checksum.kavo.tmp").c_str());
    for (int i = 0; i < count; ++i) {
        const UPDT_PATCH_INFO& row = table[i];
        const auto entry = manifest.find(row.szBackupName);
        if (entry == manifest.end()) {
            KAVO_LOG("Skip restoring [%s]", row.szBackupName);
            continue;
        }
        KAVO_LOG("Restoring [%s]", row.szBackupName);
        if (RestoreImage(row, entry->second) != 0) {
            KAVO_LOG("Restore [%s] fail, remove it from kavoboot", row.szBackupName);
            result = -1;
        }
    }
    if (!kavo::SyncFileSystemOf(kBootMountPoint)) {
        KAVO_LOG("failed to sync %s [%m]", kBootMountPoint);
        result = -1;
    }
    return result;
}

int UPDTBootBackupRetire() {
    const std::string dir = BackupDir();
    if (kavo::Exists(dir) && !kavo::MoveDurably(dir, dir + kRemovingSuffix)) {
        KAVO_LOG("fail to remove %s [%d]", dir.c_str(), -1);
        return -1;
    }
    return 0;
}

int UPDTBootBackupReinstate() {
    const std::string dir = BackupDir();
    const std::string retired = dir + kRemovingSuffix;
    if (kavo::Exists(retired) && !kavo::MoveDurably(retired, dir)) {
        KAVO_LOG("fail to put back %s [%m]", dir.c_str());
        return -1;
    }
    return 0;
}

int UPDTBootBackupRemove() {
    const std::string dir = BackupDir();
    if (!kavo::DiscardTree(dir, dir + kRemovingSuffix)) {
        KAVO_LOG("fail to remove %s [%d]", dir.c_str(), -1);
        return -1;
    }
    return 0;
}
