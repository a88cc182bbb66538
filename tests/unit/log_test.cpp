// The syslog line helper, read back from a syslog socket of the test's own.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "kavo_log.h"

namespace {

// Runs body in a child whose /dev holds only a syslog socket the child reads;
// returns the text of the one message body sent, after "<pri>timestamp tag: ".
std::string CaptureSyslog(void (*body)()) {
    // The namespace, the mounts and the socket live in the child alone, so the captured text comes
    // back to the parent through this pipe.
    int result[2];
    if (pipe(result) != 0) {
        return "pipe failed";
    }
    const pid_t child = fork();
    if (child == 0) {
        std::string text = "no namespace";
        // Making every mount private before covering /dev keeps the tmpfs from spreading to the
        // host. If one of the three steps fails, the text stays "no namespace" and the caller's
        // comparison fails.
        if (unshare(CLONE_NEWNS) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", "/dev", "tmpfs", 0, nullptr) == 0) {
            const int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "/dev/log");
            bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
            // Drops a syslog connection inherited through the fork, so the next message connects
            // to the socket just bound.
            closelog();
            body();
            char buffer[4096] = {};
            // A local datagram is already queued when the sender returns, so not waiting is
            // enough, and a body that logs nothing cannot hang the test.
            const ssize_t n = recv(sock, buffer, sizeof buffer - 1, MSG_DONTWAIT);
            text = n > 0 ? std::string(buffer, size_t(n)) : "nothing received";
        }
        write(result[1], text.data(), text.size());
        _exit(0);
    }
    // Without this close the parent would itself keep the pipe open and the read loop would not
    // see its end.
    close(result[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(result[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, size_t(n));
    }
    close(result[0]);
    waitpid(child, nullptr, 0);
    const size_t tag = text.find(": ");
    return text.substr(0, 1) == "<" && tag != std::string::npos
               ? text.substr(0, text.find('>') + 1) + text.substr(tag + 2)
               : text;
}

TEST(LogLine, PrefixesModuleAndLine) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a private /dev";
    }
    const std::string line = CaptureSyslog([] {
        KavoLogLine(LOG_ERR, "updater.c", 42, "fail to chdir, errno = %d, %s", 2, "No such file");
    });
    // The 11 is facility user, 1 * 8, plus LOG_ERR, 3.
    EXPECT_EQ(line, "<11>updater.c:42 fail to chdir, errno = 2, No such file");
}

TEST(LogLine, FailedLibraryCallEndsWithTheSlot) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a private /dev";
    }
    const std::string line = CaptureSyslog([] {
        KLIBCErrSet(KLIBC_ERR_OPEN_FAILED, "file_set_key_value.c", 131);
        KavoLogLineWithSlot(LOG_ERR, "updater_util.c", 77, "Failed to KLIBCFileSetKeyValue");
    });
    EXPECT_EQ(
        line,
        "<11>updater_util.c:77 Failed to KLIBCFileSetKeyValue[0x0900 file_set_key_value.c:131]");
}

}  // namespace
