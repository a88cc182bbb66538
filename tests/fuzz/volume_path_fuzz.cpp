// Volume path parsing against a reference built on the C library's own sscanf
// and strtol: number, type and base path must agree, the base path must stay
// inside its buffer, and only "/volume..." paths may be accepted.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "kavo_volume.h"

namespace {

using kavo::fuzz::Quote;

// atoi's reading without its undefined overflow: values beyond int saturate.
int LeadingNumber(const char* text) {
    // Leading blanks and a sign are accepted and reading stops at the first other character:
    // "3/share" gives 3, "-3" gives -3, and text without a number gives 0. 99999999999 becomes
    // INT_MAX.
    const long long value = std::strtoll(text, nullptr, 10);
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

int Saturated(long value) {
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// num has a meaning only when result is 1; the caller does not compare it for a refused path.
struct Parsed {
    int result;
    VOL_PATH_NUM num;
};

Parsed ReferenceParse(const std::string& path) {
    struct Prefix {
        const char* text;
        int type;
    };
    // "/volume" begins all the other prefixes, so it must stay last. Placed first, it would claim
    // "/volumeUSB1" and then refuse it because "USB1" is not a number.
    constexpr Prefix kPrefixes[] = {{"/volumeX", 2},
                                    {"/volumeUSB", 4},
                                    {"/volumeSATA", 8},
                                    {"/volumeGluster", 64},
                                    {"/volume", 1}};
    for (const Prefix& prefix : kPrefixes) {
        if (path.rfind(prefix.text, 0) != 0) {
            continue;
        }
        const std::string rest = path.substr(std::strlen(prefix.text));
        // These two types need nothing but digits up to the next slash or the end. An empty run
        // passes, so "/volume/x" has number 0, while "/volume1.snap_2" is refused here although
        // ReferenceBase accepts it. The other types skip this test: "/volumeUSBx" is accepted with
        // number 0.
        if (prefix.type == 1 || prefix.type == 2) {
            const std::string run = rest.substr(0, rest.find('/'));
            if (run.find_first_not_of("0123456789") != std::string::npos) {
                return {0, {}};
            }
        }
        return {1, {LeadingNumber(rest.c_str()), prefix.type}};
    }
    return {0, {}};
}

// Fills out and returns true so that a matching pattern is a single return statement. snprintf
// cuts a long component to the buffer and still terminates it.
bool Base(VOL_PATH_BASE& out, uint32_t type, const char* format, auto... values) {
    std::snprintf(out.szPath, sizeof out.szPath, format, values...);
    out.type = type;
    return true;
}

// The ten patterns, first match wins; sscanf reads the numbers (as long, so
// that out-of-range numbers saturate instead of being undefined).
bool ReferenceBase(const char* path, VOL_PATH_BASE& out) {
    long n = 0, a = 0, b = 0;
    // Room for the 4095 characters that %4095[^/] may store, plus the terminating zero.
    const auto component = std::make_unique<char[]>(4096);
    // Must precede the plain number pattern, which also matches "/volume1.snap_2" and would reduce
    // it to "/volume1". For "/volume1.snap_x" the count is 1, so that path does fall through to
    // "/volume1".
    if (std::sscanf(path, "/volume%ld.snap_%ld", &n, &a) == 2) {
        return Base(out, 1, "%s%d.snap_%d", "/volume", Saturated(n), Saturated(a));
    }
    // Harmless this early, unlike the bare prefix in ReferenceParse: for "/volumeUSB1" the number
    // conversion meets "U" and the count stays 0.
    if (std::sscanf(path, "/volume%ld", &n) == 1) {
        return Base(out, 1, "%s%d", "/volume", Saturated(n));
    }
    if (std::sscanf(path, "/volumeGluster%ld", &n) == 1) {
        return Base(out, 64, "%s%d", "/volumeGluster", Saturated(n));
    }
    if (std::sscanf(path, "/volumeX%ld", &n) == 1) {
        return Base(out, 2, "%s%d", "/volumeX", Saturated(n));
    }
    // The numbers are printed anew and the tail is dropped, so "usbshare01-02x" becomes
    // "usbshare1-2".
    if (std::sscanf(path, "/volumeUSB%ld/usbshare%ld-%ld", &n, &a, &b) == 3) {
        return Base(out, 4, "%s%d/%s%d-%d", "/volumeUSB", Saturated(n), "usbshare", Saturated(a),
                    Saturated(b));
    }
    // A component that merely begins with "usbshare" is enough and is kept whole, as in
    // "/volumeUSB1/usbshare7".
    if (std::sscanf(path, "/volumeUSB%ld/%4095[^/]", &n, component.get()) == 2 &&
        std::strncmp(component.get(), "usbshare", 8) == 0) {
        return Base(out, 4, "%s%d/%s", "/volumeUSB", Saturated(n), component.get());
    }
    if (std::sscanf(path, "/volumeSATA%ld/satashare%ld-%ld", &n, &a, &b) == 3) {
        return Base(out, 8, "%s%d/%s%d-%d", "/volumeSATA", Saturated(n), "satashare", Saturated(a),
                    Saturated(b));
    }
    // Here the component must be exactly "satashare": "/volumeSATA1/satashare5" fails this and
    // both later patterns, so it has no base.
    if (std::sscanf(path, "/volumeSATA%ld/%4095[^/]", &n, component.get()) == 2 &&
        std::strcmp(component.get(), "satashare") == 0) {
        return Base(out, 8, "%s%d/%s", "/volumeSATA", Saturated(n), "satashare");
    }
    if (std::sscanf(path, "/volumeSATA/satashare%ld-%ld", &a, &b) == 2) {
        return Base(out, 8, "%s/%s%d-%d", "/volumeSATA", "satashare", Saturated(a), Saturated(b));
    }
    // 21 is the length of the literal without its zero, which makes this a prefix test:
    // "/volumeSATA/satashare5" is cut to "/volumeSATA/satashare".
    if (std::strncmp(path, "/volumeSATA/satashare", 21) == 0) {
        return Base(out, 8, "%s", "/volumeSATA/satashare");
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavo::fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path(reinterpret_cast<const char*>(data), size);
    // The parsers take C strings, so the reference must also see nothing beyond the first zero
    // byte.
    path = path.substr(0, path.find('\0'));
    // An exact-size copy: a read past the terminating zero is caught.
    const auto text = std::make_unique<char[]>(path.size() + 1);
    std::memcpy(text.get(), path.c_str(), path.size() + 1);

    // No reference type is -7, so an accepted path whose type was left unset fails the comparison.
    VOL_PATH_NUM num{-7, -7};
    const int parsed = VolumePathParse(text.get(), &num);
    const Parsed expected = ReferenceParse(path);
    FUZZ_CHECK(parsed == expected.result,
               "parse of " + Quote(path) + " gave " + std::to_string(parsed));
    if (parsed == 1) {
        FUZZ_CHECK(path.starts_with("/volume"), "accepted " + Quote(path));
        FUZZ_CHECK(num.number == expected.num.number && num.type == expected.num.type,
                   "parse of " + Quote(path) + " gave " + std::to_string(num.number) + "/" +
                       std::to_string(num.type) + ", reference " +
                       std::to_string(expected.num.number) + "/" +
                       std::to_string(expected.num.type));
    }

    VOL_PATH_BASE base;
    std::memset(&base, 0x5a, sizeof base);
    const int baseResult = VolumePathBaseParse(text.get(), &base);
    VOL_PATH_BASE reference{};
    const bool matched = ReferenceBase(text.get(), reference);
    // The two parsers report success differently: this one gives 0 or -1, VolumePathParse gives 1
    // or 0.
    FUZZ_CHECK(baseResult == (matched ? 0 : -1),
               "base parse of " + Quote(path) + " gave " + std::to_string(baseResult));
    if (matched) {
        // Comes before the prefix and equality checks because both read szPath up to its zero
        // byte.
        FUZZ_CHECK(std::memchr(base.szPath, '\0', sizeof base.szPath) != nullptr,
                   "base path not terminated inside its buffer");
        FUZZ_CHECK(std::string_view(base.szPath).starts_with("/volume"), "base path prefix");
        FUZZ_CHECK(std::strcmp(base.szPath, reference.szPath) == 0 && base.type == reference.type,
                   "base of " + Quote(path) + " is " + Quote(base.szPath) + " type " +
                       std::to_string(base.type) + ", reference " + Quote(reference.szPath) +
                       " type " + std::to_string(reference.type));
    }
    return 0;
}
