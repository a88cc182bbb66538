#include "updater_durable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "util/unique.h"

namespace kavo {

bool SyncPath(const std::string& path) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    return fd && fsync(fd.get()) == 0;
}

bool SyncDirectoryTree(const std::string& dir) {
    const UniqueDir stream(opendir(dir.c_str()));
    if (!stream) {
        return false;
    }
    bool synced = true;
    while (const dirent* entry = readdir(stream.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            synced = SyncPath(dir + "/" + entry->d_name) && synced;
        }
    }
    return SyncPath(dir) && synced;
}

std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool RenameDurably(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 && SyncPath(ParentOf(to));
}

bool SyncFileSystemOf(const std::string& path) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && syncfs(fd.get()) == 0;
}

}  // namespace kavo
