#include "updater_durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "util/unique.h"

namespace kavo {

bool SyncPath(const std::string& path) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    return fd && fsync(fd.get()) == 0;
}

namespace {

// The directory part of path ("." when it has none).
std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool RenameDurably(const std::string& from, const std::string& to) {
    return SyncPath(from) && std::rename(from.c_str(), to.c_str()) == 0 && SyncPath(ParentOf(to));
}

bool SyncFileSystemOf(const std::string& path) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && syncfs(fd.get()) == 0;
}

}  // namespace kavo
