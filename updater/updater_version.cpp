// Version records and the upgrade-path gate. Logged as "updater_util.c".
#include "updater_version.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "kavo_log.h"
#include "klibc_file.h"
#include "updater_report.h"
#include "util/bounded.h"
#include "util/checked.h"

namespace {

// The limit is inclusive: build 7320 still needs an intermediate version, while 7321, the build
// named in the last answer of UPDTRequiredVersion, passes.
constexpr int kLastBuildNeedingIntermediate = 7320;
// One less than the 129 bytes of szUnique, so the whole stored text takes part in the comparison.
constexpr size_t kUniqueCompareLength = 128;

// A key is there when the reader reports a value that fitted the buffer.
template <size_t N>
bool ReadKey(const std::string& path, const char* key, char (&buffer)[N]) {
    // Emptied first, so that a read that stores nothing leaves an empty text and not the buffer's
    // earlier content.
    buffer[0] = '\0';
    return KLIBCFileGetKeyValue(path.c_str(), key, buffer, static_cast<int>(N), 0) > 0;
}

// The system's lines name the file ("... in <path>"), the package's do not.
enum class Record { kSystem, kPackage };

void LogMissing(Record record, const std::string& path, const char* text) {
    if (record == Record::kSystem) {
        KAVO_LOG("%s %s", text, path.c_str());
    } else {
        KAVO_LOG("%s", text);
    }
}

// The buffer size N is deduced from the array, so the limit given to the reader cannot drift from
// the real size when a field of VersionTexts is resized.
template <size_t N>
bool ReadRequired(Record record, const std::string& path, const char* key, char (&buffer)[N],
                  const char* missingText) {
    if (ReadKey(path, key, buffer)) {
        return true;
    }
    LogMissing(record, path, missingText);
    return false;
}

// productversion may be absent; only a failing read is worth a line.
template <size_t N>
void ReadProductVersion(Record record, const std::string& path, char (&buffer)[N],
                        const char* readErrorText) {
    buffer[0] = '\0';
    if (KLIBCFileGetKeyValue(path.c_str(), "productversion", buffer, static_cast<int>(N), 0) < 0) {
        LogMissing(record, path, readErrorText);
        // Whatever a failed read left is dropped, so callers see the same empty text as for an
        // absent key.
        buffer[0] = '\0';
    }
}

// A size in KB as strtol reads it; none for a negative value or one strtol
// had to saturate.
std::optional<int64_t> ParseSize(const char* text) {
    // strtol does not reset errno on success, so an old ERANGE would make a good size look
    // saturated.
    errno = 0;
    const long value = std::strtol(text, nullptr, 10);
    if (errno == ERANGE || value < 0) {
        return std::nullopt;
    }
    return value;
}

// The space checks add the four sizes to a 10240 KB reserve and double each
// one: a record whose sizes cannot take that arithmetic is not a package.
bool SizesComputable(const UPDT_PATCH_VERSION& patch) {
    constexpr int64_t kReserveKb = 10240;
    // Becomes empty once a sum overflows. Sizes of 1000, 2000, 0 and 500 give 10240 + 3500 =
    // 13740.
    std::optional<int64_t> total = kReserveKb;
    for (const int64_t size : {patch.extractSize, patch.packageExtractSize,
                               patch.indexdbExtractSize, patch.kavohdpackExtractSize}) {
        // The test of total catches an overflow from the previous round before it is dereferenced
        // below. The last sum has no following round, so the return value covers that one.
        if (!kavo::CheckedMul(size, 2) || !total) {
            return false;
        }
        total = kavo::CheckedAdd(*total, size);
    }
    return total.has_value();
}

// Text that does not start with a number gives 0. For the build and the major version the later
// range checks reject that; a build phase of 0 is accepted.
int ToInt(const char* text) {
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

// The remainder keeps a large minor version from spilling into the major part: 6 and 2 give 602,
// and 6 and 112 give 612, not 712.
int VersionNumber(int major, int minor) {
    return major * 100 + minor % 100;
}

// Stores the code and hands back -1, so that a failing branch can do both in its return statement.
// The pointer must already have been checked for null.
int Fail(int* error, int code) {
    *error = code;
    return -1;
}

// The texts of the four version keys both records share.
struct VersionTexts {
    // Each size includes the closing NUL, so a major or minor version has at most four characters.
    // productVersion is as large as szProductVersion in both records, so the later copy fits.
    char major[5];
    char minor[5];
    char buildPhase[17];
    char productVersion[33];
    char build[9];
};

bool IsReadableRegularFile(const std::string& path) {
    struct stat st {};
    // The mask keeps the file type and the owner's read bit. Mode 0100644 is 0x81A4 and gives
    // 0x8100, which passes; a directory with 0755 is 0x41ED and gives 0x4100. stat follows a link,
    // so its target is what counts, and an empty file is refused.
    return stat(path.c_str(), &st) == 0 && st.st_size > 0 && (st.st_mode & 0xF100) == 0x8100;
}

void LogUpgradePath(const UPDT_SYS_VERSION& system, const UPDT_PATCH_VERSION& patch) {
    char line[1024];
    // An absent productversion was stored as an empty text, so the system is then named by its
    // numbers: 6, 2, phase 4 and build 8000 are logged as "6.2.4.8000".
    if (system.szProductVersion[0] != '\0') {
        kavo::FormatBounded(line, "Upgrade from version %s.%d to version %s.%d",
                            system.szProductVersion, system.build, patch.szProductVersion,
                            patch.build);
    } else {
        kavo::FormatBounded(line, "Upgrade from version %d.%d.%d.%d to version %s.%d", system.major,
                            system.minor, system.buildPhase, system.build, patch.szProductVersion,
                            patch.build);
    }
    UPDTLog(line);
}

}  // namespace

// Cleared first and assigned only after the last check, *version is either zero or complete. With
// a null argument the function returns -1 before touching any output, so *error has a meaning only
// when the arguments were valid.
int UPDTSysVersionGet(const char* root, UPDT_SYS_VERSION* version, int* error) {
    if (root == nullptr || version == nullptr || error == nullptr) {
        KAVO_LOG("bad parameters");
        return -1;
    }
    *version = {};
    char infoPath[128];
    char versionPath[128];
    kavo::FormatBounded(infoPath, "%s/%s", root, "etc.defaults/kavoinfo.conf");
    kavo::FormatBounded(versionPath, "%s/%s", root, "etc.defaults/VERSION");

    UPDT_SYS_VERSION found{};
    if (!ReadKey(infoPath, "unique", found.szUnique)) {
        KAVO_LOG("fail to read company in %s", infoPath);
        return Fail(error, UPDT_ERR_SYS_UNIQUE);
    }
    // Unlike the other required keys, a missing os_name is no error: the default name takes its
    // place.
    if (!ReadKey(infoPath, "os_name", found.szOsName)) {
        kavo::CopyBounded(found.szOsName, "OVX");
    }
    VersionTexts texts{};
    if (!ReadRequired(Record::kSystem, versionPath, "majorversion", texts.major,
                      "fail to read major version in") ||
        !ReadRequired(Record::kSystem, versionPath, "minorversion", texts.minor,
                      "fail to read minor version in") ||
        !ReadRequired(Record::kSystem, versionPath, "buildphase", texts.buildPhase,
                      "fail to read buildphase in")) {
        return Fail(error, UPDT_ERR_SYS_VERSION);
    }
    ReadProductVersion(Record::kSystem, versionPath, texts.productVersion,
                       "fail to read porduct version in");
    if (!ReadRequired(Record::kSystem, versionPath, "buildnumber", texts.build,
                      "fail to read buildnumber in")) {
        return Fail(error, UPDT_ERR_SYS_VERSION);
    }
    found.major = ToInt(texts.major);
    found.minor = ToInt(texts.minor);
    found.versionNumber = VersionNumber(found.major, found.minor);
    found.build = ToInt(texts.build);
    found.buildPhase = ToInt(texts.buildPhase);
    kavo::CopyBounded(found.szProductVersion, texts.productVersion);
    // A version number below 100 means a major version below 1. Major version 1 gives at least 100
    // and passes here; UPDTVersionCheck is what turns it away.
    if (found.build == 0 || found.versionNumber < 100) {
        KAVO_LOG("bad buildnumber or version of system in [%s]: %s, %s, %s", root, texts.build,
                 texts.major, texts.minor);
        return Fail(error, UPDT_ERR_SYS_VERSION);
    }
    *version = found;
    return 0;
}

// Works like UPDTSysVersionGet, but everything comes from one VERSION file, and the four sizes
// must be present and usable as well. *version stays zero on failure.
int UPDTPatchVersionGet(const char* dir, UPDT_PATCH_VERSION* version, int* error) {
    if (dir == nullptr || version == nullptr || error == nullptr) {
        KAVO_LOG("bad parameters");
        return -1;
    }
    *version = {};
    char path[512];
    kavo::FormatBounded(path, "%s/%s", dir, "VERSION");
    // Checked before any key is read, so an absent or empty file is reported as a bad VERSION and
    // not as a missing unique.
    if (!IsReadableRegularFile(path)) {
        KAVO_LOG("the file [%s]", path);
        return Fail(error, UPDT_ERR_PATCH_VERSION);
    }
    UPDT_PATCH_VERSION found{};
    if (!ReadKey(path, "unique", found.szUnique)) {
        return Fail(error, UPDT_ERR_PATCH_UNIQUE);
    }
    VersionTexts texts{};
    if (!ReadRequired(Record::kPackage, path, "majorversion", texts.major,
                      "Fail to read new major version") ||
        !ReadRequired(Record::kPackage, path, "minorversion", texts.minor,
                      "Fail to read new minor version") ||
        !ReadRequired(Record::kPackage, path, "buildphase", texts.buildPhase,
                      "Fail to read new build phase")) {
        return Fail(error, UPDT_ERR_PATCH_VERSION);
    }
    ReadProductVersion(Record::kPackage, path, texts.productVersion,
                       "Fail to read new product version");
    if (!ReadRequired(Record::kPackage, path, "buildnumber", texts.build,
                      "Fail to read new build number")) {
        return Fail(error, UPDT_ERR_PATCH_VERSION);
    }
    // Pairs each key with the field it fills and the line logged when it is absent. The pointers
    // lead into found, so found must outlive the table.
    const struct {
        const char* key;
        int64_t* size;
        const char* missing;
    } sizeKeys[] = {
        {"extractsize", &found.extractSize, "Fail to get patch size"},
        {"packageextractsize", &found.packageExtractSize, "Fail to get package size"},
        {"indexdbextractsize", &found.indexdbExtractSize, "Fail to get indexdb size"},
        {"kavohdpackimgextractsize", &found.kavohdpackExtractSize, "Fail to get kavohdpack size"},
    };
    for (const auto& key : sizeKeys) {
        char text[128];
        if (!ReadKey(path, key.key, text)) {
            KAVO_LOG("%s", key.missing);
            return Fail(error, UPDT_ERR_PATCH_VERSION);
        }
        // A size is stored only once it has parsed: "2048" gives 2048, while "-1" ends the whole
        // read with the package version error.
        const std::optional<int64_t> size = ParseSize(text);
        if (!size) {
            KAVO_LOG("Bad %s [%s]", key.key, text);
            return Fail(error, UPDT_ERR_PATCH_VERSION);
        }
        *key.size = *size;
    }
    // Needs all four sizes, since each may be fine alone while their sum is not.
    if (!SizesComputable(found)) {
        KAVO_LOG("Patch sizes out of range in [%s]", path);
        return Fail(error, UPDT_ERR_PATCH_VERSION);
    }
    kavo::CopyBounded(found.szProductVersion, texts.productVersion);
    found.major = ToInt(texts.major);
    found.minor = ToInt(texts.minor);
    found.buildPhase = ToInt(texts.buildPhase);
    found.build = ToInt(texts.build);
    found.versionNumber = VersionNumber(found.major, found.minor);
    if (found.build == 0 || found.versionNumber < 100) {
        KAVO_LOG("bad buildnumber or version of patch in [%s]: %s, %s, %s", path, texts.build,
                 texts.major, texts.minor);
        return Fail(error, UPDT_ERR_PATCH_VERSION);
    }
    *version = found;
    return 0;
}

// The limits are tested in ascending order, so each answer covers the range above the previous
// limit: 402 gives "4.3" and 403 gives "5.0". system must not be null. The result is a string
// literal, which the caller must not free.
const char* UPDTRequiredVersion(const UPDT_SYS_VERSION* system) {
    if (system->versionNumber <= 200)
        return "2.1";
    if (system->versionNumber <= 402)
        return "4.3";
    if (system->versionNumber <= 499)
        return "5.0";
    // From version number 500 on, the build decides: 5564 must first reach 5565, and 5565 must
    // first reach 7321. Later builds would get the same last answer, so the caller tests the build
    // beforehand.
    if (system->build <= 5564)
        return "5.2-5565";
    return "6.0-7321";
}

// The tests run from major version through age to build order, and the first that fails sets the
// error code. Null arguments return -1 with *error untouched.
int UPDTVersionCheck(const UPDT_SYS_VERSION* system, const UPDT_PATCH_VERSION* patch, int lenient,
                     int equalAllowed, int* error) {
    if (system == nullptr || patch == nullptr || error == nullptr) {
        KAVO_LOG("bad parameters");
        return -1;
    }
    // Applies to lenient installs too, as it comes before lenient is looked at.
    if (system->major <= 1 || patch->major <= 1) {
        KAVO_LOG("orgMajorVersion=%d, patch version: %d", system->major, patch->major);
        return Fail(error, UPDT_ERR_MAJOR_VERSION);
    }
    if (lenient == 0 && system->build <= kLastBuildNeedingIntermediate) {
        KAVO_LOG("orgOVXVersion=%d", system->versionNumber);
        char message[64];
        kavo::FormatBounded(message, "Please upgrade to OVX %s first.",
                            UPDTRequiredVersion(system));
        // Leaves the advice in the message file under "extramsg". Failing to write it is only
        // logged, and the caller still gets UPDT_ERR_TOO_OLD.
        if (KLIBCFileSetKeyValue(kMessagePath, "extramsg", message, "%s=\"%s\"\n") < 0) {
            KAVO_LOG_SLOT("Failed to KLIBCFileSetKeyValue");
        }
        return Fail(error, UPDT_ERR_TOO_OLD);
    }
    // Either flag admits an equal build, but neither admits an older one: over build 8000, a
    // package of build 8000 needs a flag, 8001 needs none and 7999 is refused.
    const bool sameBuildAccepted = lenient != 0 || equalAllowed != 0;
    const bool accepted =
        patch->build > system->build || (sameBuildAccepted && patch->build == system->build);
    KAVO_LOG("orgBuildNumber = %d, newBuildNumber=%d", system->build, patch->build);
    if (!accepted) {
        return Fail(error, UPDT_ERR_NOT_NEWER);
    }
    LogUpgradePath(*system, *patch);
    return 0;
}

int UPDTUniqueMatch(const UPDT_SYS_VERSION* system, const UPDT_PATCH_VERSION* patch) {
    if (strncasecmp(system->szUnique, patch->szUnique, kUniqueCompareLength) == 0) {
        return 1;
    }
    KAVO_LOG("Org Unique = [%s], New Unique=[%s]", system->szUnique, patch->szUnique);
    return 0;
}

// Reads only the package's unique, so its version and size keys may be absent. The system record
// must still be complete, because UPDTSysVersionGet also fails on a missing build number.
int UPDTSmallUpdateUniqueCheck(const char* dir) {
    UPDT_SYS_VERSION system{};
    UPDT_PATCH_VERSION patch{};
    int error = 0;
    char path[512];
    kavo::FormatBounded(path, "%s/%s", dir, "VERSION");
    bool matched = false;
    if (UPDTSysVersionGet("/", &system, &error) == 0) {
        if (!IsReadableRegularFile(path)) {
            KAVO_LOG("the file [%s] is not exist", path);
        } else if (!ReadKey(path, "unique", patch.szUnique)) {
            KAVO_LOG("Fail to Read Patch Unique");
        } else {
            matched = UPDTUniqueMatch(&system, &patch) == 1;
        }
    }
    // Every failure above ends here with the same code; the particular one that UPDTSysVersionGet
    // put into error is not passed on.
    if (!matched) {
        KAVO_LOG("fail to analyze smallupdate Unique");
        return UPDT_ERR_UNIQUE;
    }
    return 0;
}
