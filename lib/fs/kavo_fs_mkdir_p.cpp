#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "kavo_fs.h"
#include "kavo_log.h"
#include "klibc_error.h"
#include "util/unique.h"

namespace {

constexpr int kModeUnderUmask = -1;
constexpr uid_t kAnyUid = static_cast<uid_t>(-1);
constexpr gid_t kAnyGid = static_cast<gid_t>(-1);

struct Owner {
    bool change;
    uid_t uid;
    gid_t gid;
};

Owner ResolveOwner(uid_t uid, gid_t gid) {
    if (uid == kAnyUid && gid == kAnyGid) {
        return {false, uid, gid};
    }
    return {true, uid == kAnyUid ? ::getuid() : uid, gid == kAnyGid ? ::getgid() : gid};
}

struct WalkOptions {
    bool overwrite;
    mode_t mode;
    Owner owner;
};

bool IsDirectory(const char* path) {
    struct stat status {};
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

bool CreateDirectory(const char* prefix, const WalkOptions& options) {
    if (::mkdir(prefix, options.mode) != 0) {
        const int mkdirErrno = errno;
        // Someone else may have created it meanwhile; that is as good.
        if (mkdirErrno == EEXIST && IsDirectory(prefix)) {
            return true;
        }
        errno = mkdirErrno;
        KLIBC_FAIL(KLIBC_ERR_MKDIR_FAILED);
        return false;
    }
    if (options.owner.change && ::chown(prefix, options.owner.uid, options.owner.gid) != 0) {
        // The directory is usable as it is; a wrong owner does not undo it.
    }
    return true;
}

// Makes sure prefix is a directory, replacing a non-directory when allowed.
bool EnsureDirectory(const char* prefix, bool lastComponent, const WalkOptions& options) {
    struct stat status {};
    if (::stat(prefix, &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            return true;
        }
        if (!options.overwrite) {
            if (lastComponent) {
                KLIBC_FAIL(KLIBC_ERR_EXISTS);
                errno = EEXIST;
            } else {
                KLIBC_FAIL(KLIBC_ERR_NOT_DIR);
                errno = ENOTDIR;
            }
            return false;
        }
        // A failed removal shows up as the creation failing below.
        ::unlink(prefix);
    }
    return CreateDirectory(prefix, options);
}

// Walks the components of the writable copy of the path, cutting it at each
// slash in turn. Offset of the end of the failing component, or of the walk.
size_t WalkComponents(char* copy, const WalkOptions& options, bool* ok) {
    const std::string_view path(copy);
    size_t start = path.starts_with('/') ? 1 : 0;
    size_t end = path.size();
    *ok = true;
    while (start < path.size()) {
        end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        // A trailing slash ends the walk: the component before it is the last.
        const bool last = end + 1 >= path.size();
        const char cut = copy[end];
        copy[end] = '\0';
        *ok = EnsureDirectory(copy, last, options);
        copy[end] = cut;
        if (!*ok || last) {
            break;
        }
        start = end + 1;
    }
    return end;
}

}  // namespace

int KAVOFSMkdirP(const char* path, const char** position, int overwrite, uid_t uid, gid_t gid,
                 int mode) {
    if (path == nullptr) {
        KAVO_LOG("Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (*path == '\0') {
        KAVO_LOG("Invaild Argument (%s)=[%d]\n", "0 != *szPath", 0);
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const kavo::UniqueMalloc<char> copy(::strdup(path));
    if (!copy) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }

    // An explicit mode is applied exactly, so the umask is off during the walk.
    const bool exactMode = mode != kModeUnderUmask;
    const mode_t savedUmask = exactMode ? ::umask(0) : 0;
    kavo::ScopeGuard restoreUmask([exactMode, savedUmask] {
        if (exactMode) {
            ::umask(savedUmask);
        }
    });

    const WalkOptions options{overwrite != 0, exactMode ? static_cast<mode_t>(mode) : 0777,
                              ResolveOwner(uid, gid)};
    bool ok = false;
    const size_t end = WalkComponents(copy.get(), options, &ok);
    if (position != nullptr) {
        *position = path + end;
    }
    return ok ? 0 : -1;
}
