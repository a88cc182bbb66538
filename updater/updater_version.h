// Version records of the installed system and of an update package, and the
// gate that decides whether the package may be applied.
#pragma once

#include <cstdint>

// Error codes the readers and the gate put into the caller's error variable.
enum UPDTVersionError : int {
    UPDT_ERR_SYS_VERSION = 6,     // the system's VERSION is incomplete or invalid
    UPDT_ERR_PATCH_VERSION = 7,   // the package's VERSION is missing or invalid
    UPDT_ERR_SYS_UNIQUE = 8,      // the system's kavoinfo.conf has no unique
    UPDT_ERR_PATCH_UNIQUE = 9,    // the package's VERSION has no unique
    UPDT_ERR_NOT_NEWER = 10,      // the package's build is not newer
    UPDT_ERR_UNIQUE = 12,         // the package is for another model
    UPDT_ERR_MAJOR_VERSION = 13,  // a major version of 1 or less
    UPDT_ERR_TOO_OLD = 20,        // an intermediate version must be installed first
};

// The version record of an installed system; all zero until fully read.
struct UPDT_SYS_VERSION {
    int major;
    int minor;
    int versionNumber;  // major * 100 + minor % 100
    int build;
    int buildPhase;
    char szProductVersion[33];
    char szUnique[129];
    char szOsName[9];
};

// The version record of an update package, with the room its parts need (KB).
struct UPDT_PATCH_VERSION {
    char szUnique[129];
    char szProductVersion[33];
    int major;
    int minor;
    int buildPhase;
    int build;
    int versionNumber;
    int64_t extractSize;
    int64_t packageExtractSize;
    int64_t indexdbExtractSize;
    int64_t kavohdpackExtractSize;
};

// Reads root's "etc.defaults/kavoinfo.conf" and "etc.defaults/VERSION". 0, or -1.
int UPDTSysVersionGet(const char* root, UPDT_SYS_VERSION* version, int* error);
// Reads the package's "VERSION" in dir. 0, or -1.
int UPDTPatchVersionGet(const char* dir, UPDT_PATCH_VERSION* version, int* error);
// The version a system too old for a direct upgrade must be brought to
// first ("2.1" ... "6.0-7321").
const char* UPDTRequiredVersion(const UPDT_SYS_VERSION* system);
// 0 when the package may be applied over the system, else -1 with *error set.
// lenient: a network install; equalAllowed: the same build may be installed again.
int UPDTVersionCheck(const UPDT_SYS_VERSION* system, const UPDT_PATCH_VERSION* patch, int lenient,
                     int equalAllowed, int* error);
// 1 when both records name the same model (letter case ignored), else 0 (logged).
int UPDTUniqueMatch(const UPDT_SYS_VERSION* system, const UPDT_PATCH_VERSION* patch);
// The only check of a smallupdate: the package in dir is for this model. 0, or 12.
int UPDTSmallUpdateUniqueCheck(const char* dir);
