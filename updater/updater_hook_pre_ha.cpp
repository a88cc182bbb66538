// The HA peer preparation hooks: the message handler script gains a branch and
// goes to the peer (built-in HA function or the HA package), and the peer's
// disk information file is copied into place.
#include <cstdio>
#include <cstring>

#include "kavo_ha.h"
#include "kavo_log.h"
#include "klibc_file.h"
#include "klibc_proc.h"
#include "updater_hook_lib.h"
#include "updater_hook_pre_internal.h"
#include "util/bounded.h"

namespace {

constexpr const char* kHaDirectory = "/tmp/ha";
constexpr const char* kHandlerScript = "/tmp/ha/handle_ais.sh";
constexpr const char* kSed = "/bin/sed";
constexpr const char* kRsync = "/usr/bin/rsync";
constexpr const char* kMessageSender = "/bin/crm_node";

// Inserts an "UPDT_PRE" branch in front of the "STRUCT  " branch: on the peer
// it waits until this node is on standby with an update pending, then until
// it is back online.
constexpr const char kBuiltInSedExpression[] =
    R"SED(/"STRUCT  ")/ i "UPDT_PRE")\n)SED"
    R"SED(log "[UPDT_PRE]"\n)SED"
    R"SED({\n)SED"
    R"SED(while [ 1 ]; do\n)SED"
    R"SED(if ([ -f /upd@te.pat ] || [ -f /upd@te_passv.pat ]) && [ "" != "$(/bin/crm status|grep standby|grep "\\<$($HA_PREFIX/sbin/kavoha --local-name)\\>")" ]; then\n)SED"
    R"SED(break\n)SED"
    R"SED(fi\n)SED"
    R"SED(sleep 1\n)SED"
    R"SED(done\n)SED"
    R"SED(count=0\n)SED"
    R"SED(while [ 1 ]; do\n)SED"
    R"SED(if [ -f /tmp/ha/ha_remote_busy ]; then\n)SED"
    R"SED(/bin/rm /tmp/ha/ha_remote_busy\n)SED"
    R"SED(fi\n)SED"
    R"SED(if [ $count -ge 10 ]; then\n)SED"
    R"SED(if [ "" != "$(/bin/crm status|grep Online|grep "\\<$($HA_PREFIX/sbin/kavoha --local-name)\\>")" ]; then\n)SED"
    R"SED(break\n)SED"
    R"SED(fi\n)SED"
    R"SED(count=0\n)SED"
    R"SED(else\n)SED"
    R"SED(count=$(( count + 1 ))\n)SED"
    R"SED(sleep 1\n)SED"
    R"SED(fi\n)SED"
    R"SED(done\n)SED"
    R"SED(}&\n)SED"
    R"SED(;;)SED";

// Inserts a patch-check branch in front of the existing "P_CHKREQ" branch, so
// the peer checks an update package with the new system's rules.
constexpr const char kPackageSedExpression[] =
    R"SED(/"P_CHKREQ")/ i "P_CHKREQ")\n)SED"
    R"SED(log "[check patch_new]"\n)SED"
    R"SED({\n)SED"
    R"SED(err_msg="kavoupgrade --check-pat fail"\n)SED"
    R"SED(pid=$(cut -b 9-16 "$1" | tr -d " ")\n)SED"
    R"SED(patch_path=$(cut -b 17-512 "$1")\n)SED"
    R"SED(resp_file=/tmp/ha/.ha.patch.check.$$\n)SED"
    R"SED(echo "P_CHKRES" > $resp_file\n)SED"
    R"SED(echo "$pid" >> $resp_file\n)SED"
    R"SED(ret=0\n)SED"
    R"SED(patch_size=$(/bin/stat --printf="%s" "$patch_path")\n)SED"
    R"SED(if [ "6.2.2" = "$(/usr/kavo/bin/kavogetkeyvalue /etc.defaults/VERSION productversion)" ]; then\n)SED"
    R"SED(/bin/echo $patch_size > /tmp/server.pat.size\n)SED"
    R"SED(else\n)SED"
    R"SED(/bin/echo $((patch_size/2)) > /tmp/server.pat.size\n)SED"
    R"SED(fi \n)SED"
    R"SED(response=$(kavowebapi --exec api=KAVO.Core.Upgrade method=status 2>/dev/null | jq -c '.' -)\n)SED"
    R"SED(rm -f /tmp/server.pat.size\n)SED"
    R"SED(allow_upgrade=$(echo $response | jq -c '.data.allow_upgrade')\n)SED"
    R"SED(if [ "true" != "$allow_upgrade" ]; then\n)SED"
    R"SED(kavoha_log error "$response"\n)SED"
    R"SED(if echo "$response" | grep "no enough volume space"; then\n)SED"
    R"SED(/bin/df -h | kavoha_log notice\n)SED"
    R"SED(ret=2\n)SED"
    R"SED(else\n)SED"
    R"SED(ret=1\n)SED"
    R"SED(fi\n)SED"
    R"SED(else\n)SED"
    R"SED(response=$(/usr/kavo/sbin/kavoupgrade --check-pat "$patch_path")\n)SED"
    R"SED(if [ "0" != "$?" ]; then\n)SED"
    R"SED(kavoha_log notice "check patch failed"\n)SED"
    R"SED(kavoha_log notice "$response"\n)SED"
    R"SED(ret=3\n)SED"
    R"SED(fi\n)SED"
    R"SED(fi\n)SED"
    R"SED(if [ "$ret" != "0" ]; then\n)SED"
    R"SED(kavoha_log notice "check-pat failed: $err_msg"\n)SED"
    R"SED(/bin/df -h | kavoha_log notice\n)SED"
    R"SED(rm -f "$patch_path"\n)SED"
    R"SED(fi\n)SED"
    R"SED(echo -n "$ret" >> $resp_file\n)SED"
    R"SED(crm_node --node="$REMOTE_HOST" --mesg="-fIlE-:$resp_file"\n)SED"
    R"SED(rm -f "$resp_file"\n)SED"
    R"SED(rm -f "$1"\n)SED"
    R"SED(}&\n)SED"
    R"SED(;;)SED";

// Where the two HA functions keep their tool and rsync password file.
struct HaFunction {
    const char* tool;
    const char* passwordFileOption;
    const char* sedExpression;
};

constexpr HaFunction kBuiltIn{
    "/usr/kavo/kavoha/sbin/kavoha",
    "--password-file=/usr/kavo/kavoha/etc/confsync/rsync.pw",
    kBuiltInSedExpression,
};
constexpr HaFunction kPackage{
    "/var/packages/Failover/target/sbin/kavoha",
    "--password-file=/var/packages/Failover/etc/confsync/rsync.pw",
    kPackageSedExpression,
};

// What the HA tool tells about the peer.
struct Peer {
    char name[1024] = {};
    char drbdIp[1024] = {};  // as the tool printed it, without its line end
};

enum class Outcome { kDone, kSkipped, kFailed };

bool ActiveNode() {
    return HAIsRunning() == 1 && HAIsRoleActive() == 1;
}

kavo::UniquePopen RunTool(const char* tool, const char* option) {
    return kavo::UniquePopen(KLIBCProcPopen(tool, "r", option, nullptr));
}

// Only a pair that calls itself exactly "healthy" is prepared.
Outcome CheckPairHealthy(const char* tool) {
    char status[64] = {};
    const kavo::UniquePopen stream = RunTool(tool, "--status");
    if (!stream || std::fscanf(stream.get(), "%63s\n", status) != 1) {
        KAVO_LOG("Failed to get HA status");
        return Outcome::kFailed;
    }
    if (std::strcmp(status, "healthy") != 0) {
        KAVO_LOG("HA is not healthy(%s), skip run pre hook", status);
        return Outcome::kSkipped;
    }
    return Outcome::kDone;
}

// One line of at most size - 1 characters. The line end the tool prints is no
// part of the address: left in, it would make the rsync destination a host
// name nobody can resolve. False when nothing is left.
bool ReadAddressLine(FILE* stream, char* line, size_t size) {
    if (KLIBCProcFgets(line, static_cast<int>(size), stream) == nullptr) {
        return false;
    }
    line[std::strcspn(line, "\n")] = '\0';
    return line[0] != '\0';
}

bool ReadPeer(const char* tool, Peer* peer) {
    {
        const kavo::UniquePopen stream = RunTool(tool, "--remote-name");
        if (!stream || std::fscanf(stream.get(), "%1023s\n", peer->name) != 1 ||
            peer->name[0] == '\0') {
            KAVO_LOG("Failed to get remote host name");
            return false;
        }
    }
    const kavo::UniquePopen stream = RunTool(tool, "--remote-drbdip");
    if (!stream || !ReadAddressLine(stream.get(), peer->drbdIp, sizeof peer->drbdIp)) {
        KAVO_LOG("Failed to get remote drbd ip");
        return false;
    }
    return true;
}

// "/tmp/ha" sits where any local user may create it: what it holds goes to
// the peer, where it runs as root, or into the system. It is used only when
// it is root's own directory that nobody else can write (logged otherwise).
bool HaDirectoryTrusted() {
    if (KLIBCFileDirExistFixedTmp(kHaDirectory) == 1) {
        return true;
    }
    KAVO_LOG("Not using %s: not a directory of root's own that only root may write", kHaDirectory);
    return false;
}

// Adds the branch to the local script and sends the script to the peer. Only
// a sed that could not be run counts: its exit status is not judged. An
// untrusted script directory fails as a copy that did not reach the peer.
bool EditAndSendScript(const HaFunction& ha, const Peer& peer) {
    if (!HaDirectoryTrusted()) {
        KAVO_LOG("Failed to sync the updated handle ais file to remote");
        return false;
    }
    if (KLIBCProcExec(kSed, "-i", ha.sedExpression, kHandlerScript) < 0) {
        KAVO_LOG("Failed to sed file: %s", kHandlerScript);
        return false;
    }
    char destination[1024];
    kavo::FormatBounded(destination, "root@%s::kavoha_root", peer.drbdIp);
    if (KLIBCProcExecl(kRsync, KLIBC_FORK_FLAGS_COMMAND, "--port=874", "-ltsRcp",
                       ha.passwordFileOption, kHandlerScript, destination, nullptr) != 0) {
        KAVO_LOG("Failed to sync the updated handle ais file to remote");
        return false;
    }
    return true;
}

Outcome PrepareHandlerScript(const HaFunction& ha, Peer* peer) {
    const Outcome health = CheckPairHealthy(ha.tool);
    if (health != Outcome::kDone) {
        return health;
    }
    if (!ReadPeer(ha.tool, peer) || !EditAndSendScript(ha, *peer)) {
        return Outcome::kFailed;
    }
    return Outcome::kDone;
}

bool NotifyPeer(const Peer& peer) {
    char node[1024];
    char message[1024];
    kavo::FormatBounded(node, "--node=%s", peer.name);
    kavo::FormatBounded(message, "--mesg=%s", "UPDT_PRE");
    if (KLIBCProcExec(kMessageSender, node, message) < 0) {
        KAVO_LOG("Failed to send ais to remote");
        return false;
    }
    return true;
}

}  // namespace

int UPDTPreHookHAAis() {
    if (!ActiveNode() || kavo::detail::FailoverPackageInstalled()) {
        return 0;
    }
    Peer peer;
    switch (PrepareHandlerScript(kBuiltIn, &peer)) {
        case Outcome::kSkipped:
            return 0;
        case Outcome::kFailed:
            return -1;
        case Outcome::kDone:
            break;
    }
    return NotifyPeer(peer) ? 0 : -1;
}

int UPDTPreHookHAPkgAis() {
    if (!ActiveNode() || !kavo::detail::FailoverPackageInstalled()) {
        return 0;
    }
    Peer peer;
    return PrepareHandlerScript(kPackage, &peer) == Outcome::kFailed ? -1 : 0;
}

int UPDTPreHookHAInfoHd() {
    if (HAIsRunning() == 1 &&
        (!HaDirectoryTrusted() ||
         KLIBCProcExec("/bin/cp", "/tmp/ha/info_hd.remote", "/var/lib/ha/info_hd.remote") != 0)) {
        KAVO_LOG("Failed to copy /tmp/ha/info_hd.remote");
    }
    return 0;
}
