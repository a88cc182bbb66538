#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <span>
#include <string_view>

#include "kavo_fs.h"
#include "klibc_error.h"
#include "service/service_internal.h"
#include "util/bounded.h"
#include "util/unique.h"

namespace {

using namespace kavo;

constexpr size_t kPathSize = 4096;
constexpr mode_t kRecordMode = 0644;
constexpr int kDirMode = 0755;

// The directory part of path: "." without a slash, "/" for a name at the top.
bool DirectoryOf(const char* path, std::span<char> dir) {
    const std::string_view whole(path);
    const size_t slash = whole.rfind('/');
    if (slash == std::string_view::npos) {
        return CopyBounded(dir, ".");
    }
    return CopyBounded(dir, slash == 0 ? "/" : whole.substr(0, slash));
}

bool MakeDirectory(const char* dir) {
    if (KAVOFSMkdirP(dir, nullptr, 1, 0, 0, kDirMode) == 0 || errno == EEXIST) {
        return true;
    }
    // The slot sits inside this line, before the errno text.
    const char* slotFile = KLIBCErrFileGet();
    KAVO_LOG("KAVOFSMkdirP(%s) failed. [0x%04X %s:%d] (%m)", dir, KLIBCErrGet(),
             slotFile != nullptr ? slotFile : "(null)", KLIBCErrLineGet());
    return false;
}

// Writes the record into the temporary file with its final mode and forces it
// to disk, so that the rename never publishes an empty or partial record.
bool FillTemporary(UniqueFd fd, json_object* object, const char* path) {
    if (json_object_to_fd(fd.get(), object, JSON_C_TO_STRING_PRETTY) != 0) {
        KLIBC_FAIL(KLIBC_ERR_WRITE_FAILED);
        return false;
    }
    if (fchmod(fd.get(), kRecordMode) != 0) {
        KAVO_LOG("Fail to chmod [%s]. errno=%m", path);
        KLIBC_FAIL(KLIBC_ERR_WRITE_FAILED);
        return false;
    }
    if (fsync(fd.get()) != 0 || close(fd.release()) != 0) {
        KLIBC_FAIL(KLIBC_ERR_WRITE_FAILED);
        return false;
    }
    return true;
}

// Makes the rename itself survive a power cut; the record is in place either way.
void SyncDirectory(const char* dir) {
    const UniqueFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        fsync(fd.get());
    }
}

}  // namespace

int ServiceCfgRootObjectWrite(const char* path, json_object* object) {
    if (path == nullptr) {
        SERVICE_LOG_INVALID_ARGUMENT("((void *)0) != szPath");
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (object == nullptr) {
        SERVICE_LOG_INVALID_ARGUMENT("NULL != pObj");
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    char dir[kPathSize];
    if (!DirectoryOf(path, dir)) {
        KAVO_LOG("faild to get dir path [%s]", path);
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (!MakeDirectory(dir)) {
        return -1;
    }
    char temporary[kPathSize];
    if (!FormatBounded(temporary, "%s.XXXXXX", path)) {
        KLIBC_FAIL(KLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    UniqueFd fd(mkostemp(temporary, O_CLOEXEC));
    if (!fd) {
        KLIBC_FAIL(KLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    ScopeGuard removeTemporary([&temporary] { unlink(temporary); });
    if (!FillTemporary(std::move(fd), object, path)) {
        return -1;
    }
    if (std::rename(temporary, path) != 0) {
        KLIBC_FAIL(KLIBC_ERR_RENAME_FAILED);
        return -1;
    }
    removeTemporary.Dismiss();
    SyncDirectory(dir);
    return 0;
}
