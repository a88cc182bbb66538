#include "updater_post.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kavo_log.h"
#include "klibc_file.h"
#include "klibc_proc.h"
#include "updater_state.h"
#include "util/unique.h"

// Every line ends with a blank before its newline; lines 5 and 7 begin with a tab.
const char kUPDTDumpScript[] =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/kavo/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/kavo/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/kavo/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";

namespace {

constexpr const char* kManufacturerUtility = "updater_manutil";
constexpr const char* kDumpScriptPath = "/tmp/.@DDPGDUMP.sh";
constexpr long kLastBuildWithDump = 5873;

// The script is run as root: it is created afresh, never through a link or
// into a file someone else placed there.
bool WriteDumpScript() {
    unlink(kDumpScriptPath);
    kavo::UniqueFd fd(KLIBCFileOpenFixedTmp(kDumpScriptPath, O_WRONLY | O_CREAT | O_EXCL, 0644));
    kavo::UniqueFile script(fd ? fdopen(fd.get(), "w") : nullptr);
    if (!script) {
        KAVO_LOG("failed to create script for upgrading PostgreSQL [%m]");
        return false;
    }
    fd.release();  // the stream closes it
    const size_t length = sizeof kUPDTDumpScript - 1;
    const bool written = std::fwrite(kUPDTDumpScript, 1, length, script.get()) == length;
    if (std::fclose(script.release()) != 0 || !written) {
        // A script cut short is never run.
        KAVO_LOG("failed to create script for upgrading PostgreSQL [%m]");
        return false;
    }
    return true;
}

bool RunDumpScript() {
    if (access(kDumpScriptPath, F_OK) != 0 || KLIBCProcExec("/bin/sh", kDumpScriptPath) != 0) {
        KAVO_LOG_SLOT("failed to dump database");
        return false;
    }
    return true;
}

}  // namespace

void UPDTRunManufacturerUtility() {
    if (access(kManufacturerUtility, F_OK) != 0) {
        return;
    }
    KAVO_LOG("%s exist, execute %s", kManufacturerUtility, kManufacturerUtility);
    // The runner starts the child in "/": the utility is named by its full path.
    const std::string path = std::string(g_UpdtState.szUpdateDir) + "/" + kManufacturerUtility;
    if (KLIBCProcExec(path.c_str(), g_UpdtState.szUpdateDir, g_UpdtState.szVolumePath) != 0) {
        KAVO_LOG("Fail to execute %s", path.c_str());
    }
}

void UPDTDumpDatabases() {
    char build[256] = {};
    if (KLIBCFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", build, sizeof build, 0) < 0) {
        KAVO_LOG("Failed to get build number");
    } else if (std::strtol(build, nullptr, 10) > kLastBuildWithDump) {
        unlink(kDumpScriptPath);
        return;
    } else if (WriteDumpScript() && RunDumpScript()) {
        unlink(kDumpScriptPath);
        return;
    }
    unlink(kDumpScriptPath);
    KAVO_LOG("Failed to dump pgsql database.");
}
