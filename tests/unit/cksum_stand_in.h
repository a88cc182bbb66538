// A private mount namespace with a fresh /tmp and a stand-in for the
// appliance's "/usr/bin/cksum -o 3": a shell script that runs a copy of the
// host's GNU cksum (the same POSIX checksum) on the remaining arguments. The
// host's files are never touched; everything lives on the private /tmp.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "private_tmp.h"

namespace kavo::test {

inline constexpr const char* kStandInDir = "/tmp/cksum-stand-in";
inline constexpr const char* kGnuCksum = "/tmp/cksum-stand-in/gnu-cksum";
inline constexpr const char* kStandInScript = "/tmp/cksum-stand-in/cksum";
// While this file exists the stand-in exits 3 without output.
inline constexpr const char* kStandInFailFlag = "/tmp/cksum-stand-in/fail";
inline constexpr const char* kToolPath = "/usr/bin/cksum";

// Once per process: later mounts stay invisible to the host.
inline bool EnterPrivateMountNamespace() {
    static const bool entered = ::unshare(CLONE_NEWNS) == 0 &&
                                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return entered;
}

// Mounts a fresh /tmp and binds the stand-in over the tool. "" or the reason.
inline std::string MountCksumStandIn() {
    if (!EnterPrivateMountNamespace()) {
        return "cannot enter a private mount namespace";
    }
    if (!MountPrivateTmp()) {
        return "cannot mount a tmpfs on /tmp";
    }
    std::error_code ec;
    std::filesystem::create_directory(kStandInDir, ec);
    std::filesystem::copy_file(kToolPath, kGnuCksum, ec);
    if (ec) {
        return "cannot copy the host's cksum: " + ec.message();
    }
    std::ofstream(kStandInScript) << "#!/bin/sh\n"
                                  << "[ -e " << kStandInFailFlag << " ] && exit 3\n"
                                  << "[ \"$1\" = -o ] && [ \"$2\" = 3 ] || exit 2\n"
                                  << "shift 2\n"
                                  << "exec " << kGnuCksum << " \"$@\"\n";
    ::chmod(kStandInScript, 0755);
    if (::mount(kStandInScript, kToolPath, nullptr, MS_BIND, nullptr) != 0) {
        return "cannot bind the stand-in over /usr/bin/cksum";
    }
    return "";
}

inline void UnmountCksumStandIn() {
    ::umount2(kToolPath, MNT_DETACH);
    ::umount2("/tmp", MNT_DETACH);
}

}  // namespace kavo::test
