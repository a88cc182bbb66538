// A fresh tmpfs over /tmp, in a mount namespace the caller made private, for
// code that uses fixed names in /tmp. A checkout that itself lives under /tmp
// stays in sight: the top directory of the running program and of the working
// directory ("/tmp/ci/build/..." -> "/tmp/ci") is bound from the host's /tmp,
// so inputs read from the source tree afterwards are still found.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace kavo::test {

inline std::vector<std::string> CheckoutEntriesInTmp() {
    std::vector<std::string> entries;
    std::error_code ignored;
    for (const std::filesystem::path& path :
         {std::filesystem::read_symlink("/proc/self/exe", ignored),
          std::filesystem::current_path(ignored)}) {
        auto part = path.begin();
        if (path.is_absolute() && ++part != path.end() && *part == "tmp" && ++part != path.end() &&
            std::find(entries.begin(), entries.end(), part->string()) == entries.end()) {
            entries.push_back(part->string());
        }
    }
    return entries;
}

inline bool MountPrivateTmp() {
    const std::vector<std::string> checkout = CheckoutEntriesInTmp();
    const int hostTmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool ok = hostTmp >= 0 && ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
    for (const std::string& entry : checkout) {
        const std::string from = "/proc/self/fd/" + std::to_string(hostTmp) + "/" + entry;
        const std::string to = "/tmp/" + entry;
        ok = ok && ::mkdir(to.c_str(), 0755) == 0 &&
             ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    }
    if (hostTmp >= 0) {
        ::close(hostTmp);
    }
    return ok;
}

}  // namespace kavo::test
