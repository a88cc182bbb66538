// The package and system VERSION readers on arbitrary file content: no crash,
// and an accepted record holds what its keys say, with texts terminated inside
// their buffers and sizes that the space checks can add and double.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "klibc_file.h"
#include "updater_version.h"

namespace {

using kavo::fuzz::Input;

// Set once in LLVMFuzzerInitialize and shared by both checks, which write their files below it
// under fixed names, so it must be filled before the first input runs.
std::string gDir;

// N is deduced from the field itself, so the scan stops at the field's declared size and does not
// run on into the next member. A pointer would not bind here.
template <size_t N>
bool Terminated(const char (&text)[N]) {
    return std::memchr(text, '\0', N) != nullptr;
}

// The value of key when it fits a buffer of size bytes, as the readers take it.
bool KeyText(const std::string& path, const char* key, int size, std::string* value) {
    std::string buffer(static_cast<size_t>(size), '\0');
    // A result of zero or below counts as no value. The buffer starts zero-filled, and the copy
    // through c_str() ends at its first zero byte.
    if (KLIBCFileGetKeyValue(path.c_str(), key, buffer.data(), size, 0) <= 0) {
        return false;
    }
    *value = buffer.c_str();
    return true;
}

// For use after a record was accepted: a key that cannot be read is then a failure of the reader
// under test, not a bad input. Text without leading digits counts as 0.
long KeyNumber(const std::string& path, const char* key, int size) {
    std::string text;
    FUZZ_CHECK(KeyText(path, key, size, &text), std::string("accepted without ") + key);
    return std::strtol(text.c_str(), nullptr, 10);
}

void CheckPatch(const std::string& content) {
    const std::string path = gDir + "/VERSION";
    kavo::fuzz::WriteFile(path, content);
    UPDT_PATCH_VERSION patch;
    // The fill makes a field the reader left unset show up as an unterminated text or a wrong
    // number, where zeroed memory could pass for a real value.
    std::memset(&patch, 0x5a, sizeof patch);
    int error = 0;
    if (UPDTPatchVersionGet(gDir.c_str(), &patch, &error) != 0) {
        FUZZ_CHECK(error == UPDT_ERR_PATCH_VERSION || error == UPDT_ERR_PATCH_UNIQUE,
                   "package refusal code " + std::to_string(error));
        return;
    }
    FUZZ_CHECK(Terminated(patch.szUnique) && Terminated(patch.szProductVersion),
               "package texts not terminated");
    std::string unique;
    // The file is read a second time and compared with the record. The comparison reads szUnique
    // up to its zero byte, so the termination check has to come first.
    FUZZ_CHECK(KeyText(path, "unique", 129, &unique) && unique == patch.szUnique, "package unique");
    FUZZ_CHECK(patch.major == static_cast<int>(KeyNumber(path, "majorversion", 5)) &&
                   patch.minor == static_cast<int>(KeyNumber(path, "minorversion", 5)) &&
                   patch.build == static_cast<int>(KeyNumber(path, "buildnumber", 9)),
               "package version numbers");
    // Only the last two digits of minor count: major 7 with minor 2 gives 702, and so does minor
    // 102.
    FUZZ_CHECK(patch.build != 0 && patch.versionNumber >= 100 &&
                   patch.versionNumber == patch.major * 100 + patch.minor % 100,
               "accepted package version " + std::to_string(patch.versionNumber) + " build " +
                   std::to_string(patch.build));
    const struct {
        const char* key;
        int64_t size;
    } sizes[] = {{"extractsize", patch.extractSize},
                 {"packageextractsize", patch.packageExtractSize},
                 {"indexdbextractsize", patch.indexdbExtractSize},
                 {"kavohdpackimgextractsize", patch.kavohdpackExtractSize}};
    // Each size must survive doubling by itself, and the running total must survive adding them in
    // turn. Two sizes of 2^62 - 1 both double without overflow, yet together with the starting
    // 10240 they exceed int64_t, so neither check replaces the other.
    int64_t total = 10240;
    for (const auto& entry : sizes) {
        FUZZ_CHECK(entry.size >= 0, std::string("negative ") + entry.key);
        // strtol pins an out-of-range number to LONG_MAX. Where long has 64 bits, a reader that
        // does the same agrees here but is caught by the doubling below.
        FUZZ_CHECK(entry.size == KeyNumber(path, entry.key, 128),
                   std::string("value of ") + entry.key);
        int64_t doubled = 0;
        FUZZ_CHECK(!__builtin_mul_overflow(entry.size, 2, &doubled) &&
                       !__builtin_add_overflow(total, entry.size, &total),
                   std::string("size out of range accepted: ") + entry.key);
    }
}

void CheckSystem(const std::string& info, const std::string& version) {
    // The directories outlive an input, so from the second system input on both mkdir calls fail
    // with EEXIST; their results are ignored for that reason.
    const std::string root = gDir + "/root";
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/etc.defaults").c_str(), 0755);
    const std::string infoPath = root + "/etc.defaults/kavoinfo.conf";
    const std::string versionPath = root + "/etc.defaults/VERSION";
    kavo::fuzz::WriteFile(infoPath, info);
    kavo::fuzz::WriteFile(versionPath, version);
    UPDT_SYS_VERSION system;
    std::memset(&system, 0x5a, sizeof system);
    int error = 0;
    if (UPDTSysVersionGet(root.c_str(), &system, &error) != 0) {
        FUZZ_CHECK(error == UPDT_ERR_SYS_VERSION || error == UPDT_ERR_SYS_UNIQUE,
                   "system refusal code " + std::to_string(error));
        return;
    }
    FUZZ_CHECK(Terminated(system.szUnique) && Terminated(system.szProductVersion) &&
                   Terminated(system.szOsName),
               "system texts not terminated");
    std::string unique;
    // The unique text is looked up in kavoinfo.conf, while the three numbers below come from
    // VERSION.
    FUZZ_CHECK(KeyText(infoPath, "unique", 129, &unique) && unique == system.szUnique,
               "system unique");
    FUZZ_CHECK(system.major == static_cast<int>(KeyNumber(versionPath, "majorversion", 5)) &&
                   system.minor == static_cast<int>(KeyNumber(versionPath, "minorversion", 5)) &&
                   system.build == static_cast<int>(KeyNumber(versionPath, "buildnumber", 9)),
               "system version numbers");
    FUZZ_CHECK(system.build != 0 && system.versionNumber >= 100 &&
                   system.versionNumber == system.major * 100 + system.minor % 100,
               "accepted system version " + std::to_string(system.versionNumber));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavo::fuzz::QuietLogs();
    kavo::fuzz::EnterPrivateMounts();
    gDir = kavo::fuzz::MakeTempDir("version");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in({data, size});
    if (in.Pick(2) == 0) {
        CheckPatch(in.Rest());
        return 0;
    }
    // Taken in a statement of its own because the order in which call arguments are evaluated is
    // unspecified: Rest() could otherwise run before Bytes() and change which bytes go to which
    // file.
    const std::string info = in.Bytes(255);
    CheckSystem(info, in.Rest());
    return 0;
}
