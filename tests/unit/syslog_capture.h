// Receives the test process's syslog lines on a private /dev that holds only
// "null" and "log". Needs a private mount namespace and a private /tmp (the
// real /dev/null is kept reachable through "/tmp/.syslog-capture-null").
// A datagram socket queues only a few messages before senders block, so a
// thread keeps taking them off while the test runs.
#pragma once

#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavo::test {

class SyslogCapture {
  public:
    SyslogCapture() {
        std::ofstream(kNullKeep).flush();
        ok_ = mount("/dev/null", kNullKeep, nullptr, MS_BIND, nullptr) == 0 &&
              mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") == 0;
        std::ofstream("/dev/null").flush();
        ok_ = ok_ && mount(kNullKeep, "/dev/null", nullptr, MS_BIND, nullptr) == 0;
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
        ok_ = ok_ && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        closelog();  // reconnect to this socket on the next line
        if (ok_) {
            reader_ = std::thread([this] { Drain(); });
        }
    }
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;
    ~SyslogCapture() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        closelog();
        close(fd_);
        umount2("/dev", MNT_DETACH);
        umount2(kNullKeep, MNT_DETACH);
        unlink(kNullKeep);
    }
    bool ok() const { return ok_; }

    // The texts received since the last call, each as "<pri>module.c text":
    // the header up to the tag is dropped, and so is the source line number,
    // which moves with every edit.
    std::vector<std::string> Lines() {
        const std::lock_guard<std::mutex> lock(mutex_);
        Receive();
        return std::exchange(lines_, {});
    }

  private:
    static constexpr const char* kNullKeep = "/tmp/.syslog-capture-null";
    void Drain() {
        for (;;) {
            pollfd ready{fd_, POLLIN, 0};
            poll(&ready, 1, 20);
            const std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) {
                return;
            }
            Receive();
        }
    }
    // Takes every queued datagram; called with the mutex held.
    void Receive() {
        static const std::regex sourceLine("^(\\S+\\.c):[0-9]+ ");
        std::array<char, 4096> datagram;
        ssize_t got = 0;
        while ((got = recv(fd_, datagram.data(), datagram.size(), 0)) > 0) {
            const std::string raw(datagram.data(), static_cast<size_t>(got));
            const size_t tag = raw.find(": ");
            const std::string priority = raw.substr(0, raw.find('>') + 1);
            const std::string text = tag == std::string::npos ? raw : raw.substr(tag + 2);
            lines_.push_back(priority + std::regex_replace(text, sourceLine, "$1 "));
        }
    }

    int fd_ = -1;
    bool ok_ = false;
    std::mutex mutex_;
    bool stop_ = false;
    std::vector<std::string> lines_;
    std::thread reader_;
};

}  // namespace kavo::test
