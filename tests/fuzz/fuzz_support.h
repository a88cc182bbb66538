// Shared by the fuzz targets: reading the input as a stream of choices, a
// failure that stops the fuzzer with the reason, and a private /tmp so that
// nothing a target writes reaches the host.
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "../unit/private_tmp.h"

// A mismatch with the reference is a finding like a crash: say what differed
// and stop, so libFuzzer keeps the input.
#define FUZZ_CHECK(cond, detail)                                                                   \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "FUZZ CHECK FAILED %s:%d: %s\n  %s\n", __FILE__, __LINE__, #cond, \
                         std::string(detail).c_str());                                             \
            __builtin_trap();                                                                      \
        }                                                                                          \
    } while (0)

namespace kavo::fuzz {

class Input {
  public:
    explicit Input(std::span<const uint8_t> bytes) : rest_(bytes) {}
    bool Empty() const { return rest_.empty(); }
    // 0 once the input is used up.
    uint8_t Byte() {
        if (rest_.empty()) {
            return 0;
        }
        const uint8_t b = rest_.front();
        rest_ = rest_.subspan(1);
        return b;
    }
    // A value in [0, limit).
    int Pick(int limit) { return limit <= 0 ? 0 : Byte() % limit; }
    // Raw bytes: a length byte (cut to maxLength), then that many bytes.
    std::string Bytes(size_t maxLength) {
        const size_t wanted = std::min<size_t>(Byte(), maxLength);
        const size_t length = std::min(wanted, rest_.size());
        std::string text(reinterpret_cast<const char*>(rest_.data()), length);
        rest_ = rest_.subspan(length);
        return text;
    }
    // Bytes without NUL, usable as a C string.
    std::string Text(size_t maxLength) {
        std::string text = Bytes(maxLength);
        std::replace(text.begin(), text.end(), '\0', 'x');
        return text;
    }
    std::string Rest() {
        std::string text(reinterpret_cast<const char*>(rest_.data()), rest_.size());
        rest_ = {};
        return text;
    }

  private:
    std::span<const uint8_t> rest_;
};

// The library logs through syslog(3); a fuzzer must not flood the host's log.
inline void QuietLogs() {
    setlogmask(LOG_MASK(LOG_EMERG));
}

// A private mount namespace with fresh tmpfs mounts on /tmp and on the other
// directories named: fixed names there ("/tmp/cksum.tmp", "/run/...") are the
// fuzzer's own and vanish with it. A checkout under /tmp stays in sight (its
// top directory is bound from the host's /tmp). Needs root; stops the fuzzer
// otherwise.
inline void EnterPrivateMounts(std::initializer_list<const char*> extraTmpfs = {}) {
    bool ok = ::unshare(CLONE_NEWNS) == 0 &&
              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    ok = ok && kavo::test::MountPrivateTmp();
    for (const char* dir : extraTmpfs) {
        ok = ok && ::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") == 0;
    }
    if (!ok) {
        std::perror("fuzz target: private mounts (run as root)");
        std::abort();
    }
}

// A fresh directory on the private /tmp.
inline std::string MakeTempDir(const char* stem) {
    std::string pattern = std::string("/tmp/") + stem + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Printable form of a text for failure messages.
inline std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out + "\"";
}

}  // namespace kavo::fuzz
