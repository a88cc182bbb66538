/*
 * Turns the command line into settings for one run. Values that other code reads go into
 * g_UpdtState, while switches for this run alone go into the caller's RunFlags. Options take
 * effect from left to right, so a later one can overwrite what an earlier one stored, and one that
 * ends the program stops those after it from being read.
 */
#include "updater_options.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "kavo_log.h"
#include "updater_modes.h"
#include "updater_report.h"
#include "updater_state.h"
#include "util/bounded.h"

namespace {

// A colon after a letter means that option needs an argument: v, r, d, a, f, b, k and l have one,
// the others stand alone.
constexpr const char* kOptionString = "hgxspv:ir:d:a:f:b:k:l:";
constexpr int kInvalidOptionProgress = -21;

void PrintHelp() {
    std::puts("updater: installs an operating-system update from an update directory");
    std::puts("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]");
    std::puts(" -g: for group update");
    std::puts(" -v: specify an avaible volume for upgrade task.");
    std::puts(
        " -x: decompress hda1.tgz to KavoUpgrade.tar, default to mv hda1.tgz to "
        "KavoUpgrade.tar.gz");
    std::puts(" -d: specify an upd@ter path and check version of system on disk.");
    std::puts(" -a: check the recover patch is available or not.");
    std::puts(" -k: execute pre/post hook");
    std::puts(" -f: update factory partition.");
    std::puts(" -b: update bios.");
}

// Records the failure as progress before handing back the exit code, both for an unknown option
// and for a bad -k word.
int RefuseOptions() {
    UPDTProgressSet('A', kInvalidOptionProgress);
    return -1;
}

}  // namespace

bool UPDTParseOptions(int argc, char** argv, RunFlags* flags, int* exitCode) {
    int option;
    while ((option = getopt(argc, argv, kOptionString)) != -1) {
        switch (option) {
            case 'h':
                PrintHelp();
                *exitCode = 0;
                return false;
            case 'g':
                g_UpdtState.blGroupUpdate = 1;
                // blEmmcBoot must already be set when parsing starts. On such a system "-v
                // /volume1 -g" ends with /tmp as the volume path, but "-g -v /volume1" ends with
                // /volume1.
                if (g_UpdtState.blEmmcBoot) {
                    kavo::CopyBounded(g_UpdtState.szVolumePath, "/tmp");
                }
                break;
            case 'x':
                flags->decompress = true;
                break;
            case 's':
                flags->finishWithS = true;
                break;
            case 'p':
                flags->precheck = true;
                // The precheck later takes the directory part of this path to find the package's
                // version record.
                kavo::CopyBounded(g_UpdtState.szProgramPath, argv[0]);
                break;
            case 'v':
                kavo::CopyBounded(g_UpdtState.szVolumePath, optarg);
                break;
            case 'i':
                flags->migrationCopy = true;
                break;
            case 'r':
                // -v, -r and -d share this one field, so the last of them on the command line
                // decides the path.
                kavo::CopyBounded(g_UpdtState.szVolumePath, optarg);
                flags->smallUpdate = true;
                break;
            case 'd':
                kavo::CopyBounded(g_UpdtState.szVolumePath, optarg);
                flags->diskCheck = true;
                break;
            case 'a':
                kavo::CopyBounded(flags->recoverRoot, optarg);
                flags->recoverCheck = true;
                break;
            // The mode receives argv, not optarg, and reads its directory from argv[2]. That fits
            // "updater -f DIR", with -f first and DIR as a separate word; -b works the same way.
            case 'f':
                *exitCode = UPDTFactoryUpdateOnly(argv);
                return false;
            case 'b':
                *exitCode = UPDTBiosUpdateOnly(argv);
                return false;
            case 'k':
                if (std::strcmp(optarg, "pre") == 0) {
                    flags->hook = HookKind::kPre;
                } else if (std::strcmp(optarg, "post") == 0) {
                    flags->hook = HookKind::kPost;
                } else {
                    KAVO_LOG("updater: invalid option for -k [pre/post]");
                    *exitCode = RefuseOptions();
                    return false;
                }
                break;
            case 'l':
                // An empty argument keeps the language already held in the state.
                if (optarg[0] != '\0') {
                    kavo::CopyBounded(g_UpdtState.szLanguage, optarg);
                }
                break;
            default:
                // getopt returns '?' for an unknown letter and for a missing argument alike, so
                // that is the character logged here.
                KAVO_LOG("updater: invalid option [%c]", option);
                *exitCode = RefuseOptions();
                return false;
        }
    }
    // *exitCode is left untouched on this path; the caller may read it only after false.
    return true;
}
