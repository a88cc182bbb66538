#include "updater_execute.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kavo_log.h"
#include "klibc_file.h"
#include "klibc_proc.h"
#include "updater_shell.h"

namespace {

constexpr const char* kChecksumList = "checksum.kavo";

// Writes all of data to fd, going on after short writes.
bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t written = KLIBCProcWrite(fd, data, length);
        if (written <= 0) {
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

int UPDTExecute(const char* command) {
    if (command == nullptr) {
        return -1;
    }
    const int status = KLIBCProcShell(command);
    if (status == -1) {
        KAVO_LOG("%s(%d): failed to execute cmd=[%s]", "UPDTExecute", __LINE__, command);
        return -1;
    }
    // A command killed by a signal did not do its work either: its raw status is shown.
    if (const int exitStatus = KLIBCProcExitStatus(status); exitStatus != 0) {
        KAVO_LOG("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, command,
                 exitStatus < 0 ? status : exitStatus);
        return -1;
    }
    return 0;
}

void UPDTChecksumCollector::Restart() {
    fd_.reset();
    unlink(path_);
}

bool UPDTChecksumCollector::Open() {
    if (!fd_) {
        // Created afresh and owned by root: in sticky /tmp nobody else can
        // replace it while the collection goes on.
        fd_.reset(KLIBCFileOpenFixedTmp(path_, O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0644));
    }
    return static_cast<bool>(fd_);
}

int UPDTChecksumCollector::Collect(const char* pattern) {
    if (!Open()) {
        return -1;
    }
    kavo::UniquePopen grep(KLIBCProcPopen("/bin/grep", "r", "-i", "--", pattern, kChecksumList,
                                          static_cast<char*>(nullptr)));
    if (!grep) {
        return -1;
    }
    char buffer[4096];
    bool appended = true;
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, grep.get())) > 0) {
        appended = appended && WriteAll(fd_.get(), buffer, n);
    }
    const int status = KLIBCProcExitStatus(grep.Close());
    return appended ? status : -1;
}

std::string UPDTChecksumCollector::CommandText(const char* pattern) const {
    return "/bin/grep -i -- " + kavo::ShellQuote(pattern) + " " + kChecksumList + " >> " + path_;
}
