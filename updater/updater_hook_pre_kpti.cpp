// The KPTI pre hook: the active node of an HA pair hands its Spectre/Meltdown
// mitigation setting to the passive node through the cluster's message
// channel and waits for the peer's answer file.
#include <json-c/json.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "kavo_ha.h"
#include "kavo_log.h"
#include "klibc_file.h"
#include "klibc_proc.h"
#include "updater_hook_lib.h"
#include "updater_hook_pre_internal.h"
#include "util/json_ref.h"
#include "util/unique.h"

namespace {

constexpr const char* kWebApi = "/usr/kavo/bin/kavowebapi";
constexpr const char* kSettingKey = "enable_spectre_meltdown_mitigation";
constexpr int kAnswerLooks = 42;
constexpr useconds_t kAnswerPauseUs = 250000;

// The boolean member name of object, when object is a JSON object holding one.
bool BooleanMember(json_object* object, const char* name, bool* value) {
    json_object* member = nullptr;
    // The type test comes first because the lookup needs a JSON object; the null pointer left by a
    // failed parse counts as JSON null and is turned away here too. The member must be a real
    // boolean: a number 1 or a string "true" gives false and leaves *value as it was.
    if (!json_object_is_type(object, json_type_object) ||
        !json_object_object_get_ex(object, name, &member) ||
        !json_object_is_type(member, json_type_boolean)) {
        return false;
    }
    *value = json_object_get_boolean(member) != 0;
    return true;
}

// The whole stream as text; null when it could not be read.
kavo::UniqueMalloc<char> ReadAll(FILE* stream) {
    // Must start as null, since UPDTStreamReadAll refuses an out pointer that already holds
    // something. An empty stream is no failure: it gives a string of length zero, so callers test
    // the first character as well as the pointer.
    char* text = nullptr;
    UPDTStreamReadAll(stream, &text);
    return kavo::UniqueMalloc<char>(text);
}

// Expects the setting inside the answer's "data" object, as in
// {"data":{"enable_spectre_meltdown_mitigation":true}}. data is borrowed from answer, so it may be
// used only while answer lives.
bool ParseLocalSetting(const char* text, bool* enabled) {
    const kavo::JsonRef answer(json_tokener_parse(text));
    json_object* data = nullptr;
    return json_object_is_type(answer.get(), json_type_object) &&
           json_object_object_get_ex(answer.get(), "data", &data) &&
           BooleanMember(data, kSettingKey, enabled);
}

// The tool is judged by its output alone: no output, text that does not parse or a missing setting
// all give false, and *enabled is written only on success.
bool LocalSetting(bool* enabled) {
    KAVO_LOG("Retrieving KPTI setting");
    const kavo::UniquePopen reader(KLIBCProcPopen(kWebApi, "r", "--exec",
                                                  "api=KAVO.Core.Hardware.SpectreMeltdown",
                                                  "method=get", "version=1", nullptr));
    if (!reader) {
        KAVO_LOG("Failed to get KPTI setting");
        return false;
    }
    const kavo::UniqueMalloc<char> output = ReadAll(reader.get());
    if (!output || output.get()[0] == '\0') {
        KAVO_LOG("Failed to read process output");
        return false;
    }
    if (!ParseLocalSetting(output.get(), enabled)) {
        KAVO_LOG("Failed to check KPTI resposne");
        return false;
    }
    return true;
}

// The peer's node name without the line end the tool prints; a name printed
// without one keeps its last letter.
bool PeerName(char (&name)[1024]) {
    const char* tool = kavo::detail::FailoverPackageInstalled() ? "/usr/local/bin/kavoha"
                                                                : "/usr/kavo/kavoha/sbin/kavoha";
    kavo::UniquePopen stream(KLIBCProcPopen(tool, "r", "--remote-name", nullptr));
    if (!stream || KLIBCProcFgets(name, sizeof name, stream.get()) == nullptr || name[0] == '\0' ||
        name[0] == '\n') {
        KAVO_LOG("Failed to get remote host name");
        return false;
    }
    // The checks above rule out an empty name, so length is at least 1 and the index cannot wrap
    // below zero.
    const size_t length = std::strlen(name);
    if (name[length - 1] == '\n') {
        name[length - 1] = '\0';
    }
    return true;
}

bool SendRequest(const char* peer, const char* request) {
    const char* sender =
        kavo::detail::FailoverPackageInstalled() ? "/usr/local/bin/crm_node" : "/usr/bin/crm_node";
    // Only a negative result fails here. A sender that ran but did not deliver shows up later as
    // an answer that does not arrive.
    if (KLIBCProcExec(sender, "--node", peer, "--mesg", request) < 0) {
        KAVO_LOG("Command failure");
        return false;
    }
    return true;
}

// Looks for the answer 42 times, 250 ms apart.
bool AnswerArrived(const char* path) {
    for (int look = 1; look <= kAnswerLooks; ++look) {
        if (KLIBCFileExist(path) == 1) {
            return true;
        }
        // No pause follows the last look, so a silent peer costs 41 pauses of 250 ms, about 10.25
        // seconds.
        if (look < kAnswerLooks) {
            usleep(kAnswerPauseUs);
        }
    }
    KAVO_LOG("No response: %s", path);
    return false;
}

bool AnswerIsSuccess(const char* path) {
    // A fixed name in /tmp: never a planted link, FIFO or foreign file.
    const kavo::UniqueFile file(KLIBCFileFopenFixedTmp(path, "r"));
    if (!file) {
        KAVO_LOG("Can't open remote response file: %s", path);
        return false;
    }
    const kavo::UniqueMalloc<char> text = ReadAll(file.get());
    if (!text || text.get()[0] == '\0') {
        KAVO_LOG("Can't read remote response: %s", path);
        return false;
    }
    const kavo::JsonRef answer(json_tokener_parse(text.get()));
    bool success = false;
    // A missing or non-boolean "success" is treated like false, so only an explicit true counts as
    // the peer having applied the setting.
    if (!BooleanMember(answer.get(), "success", &success) || !success) {
        KAVO_LOG("WebAPI failure: %s", path);
        return false;
    }
    return true;
}

}  // namespace

// The process id ties request and answer together: it is sent in the message and ends the name of
// the awaited file, so both must be built in the same process. Under the dispatcher that is the
// hook's child.
int HARemoteKPTISet(bool enable) {
    char peer[1024] = {};
    if (!PeerName(peer)) {
        KAVO_LOG("Failed to get remote hostname");
        return 0;
    }
    char request[UPDT_BUF_PRINTF_SIZE];
    // The id is padded to eight columns after the eight characters of "API_REQ ", so it fills
    // bytes 9 to 16 and the command starts at byte 17; id 4321 is sent as four spaces and 4321.
    if (UPDTBufPrintf(request,
                      "API_REQ %8d--exec api=KAVO.Core.Hardware.SpectreMeltdown method=set "
                      "version=1 enable_spectre_meltdown_mitigation=%s",
                      static_cast<int>(getpid()), enable ? "true" : "false") < 0) {
        KAVO_LOG("Buffer too small");
        return 0;
    }
    if (!SendRequest(peer, request)) {
        return 0;
    }
    char answerPath[UPDT_BUF_PRINTF_SIZE];
    if (UPDTBufPrintf(answerPath, "/tmp/ha/ha.webapi.return.%d", static_cast<int>(getpid())) < 0) {
        KAVO_LOG("Buffer too small");
        return 0;
    }
    return AnswerArrived(answerPath) && AnswerIsSuccess(answerPath) ? 1 : 0;
}

// Cases where there is nothing to synchronize return 0, because this is a hard pre hook and any
// failure stops the upgrade: a -1 leaves the child as exit status 255, which ends the pre walk.
int UPDTPreHookKPTI() {
    if (HAIsRunning() == 0 || HAIsRoleActive() == 0) {
        return 0;
    }
    KAVO_LOG("Start synchronizing KPTI setting");
    if (HAHasPassiveServer() == 0) {
        KAVO_LOG("Cluster without passive server, skip synchronizing KPTI setting");
        return 0;
    }
    if (KLIBCFileCheckKeyValue("/etc.defaults/kavoinfo.conf", "support_spectre_meltdown_mitigation",
                               "yes", 0) != 1) {
        KAVO_LOG("Do not support KPTI");
        return 0;
    }
    // The local setting is read before anything is sent, so a failed read cannot pass this initial
    // false on to the peer as a real choice.
    bool enabled = false;
    if (!LocalSetting(&enabled)) {
        KAVO_LOG("Failed to get local KPTI setting");
        return -1;
    }
    KAVO_LOG("KPTI setting: %s", enabled ? "enabled" : "disabled");
    KAVO_LOG("Setting remote KPTI");
    // Zero means failure here, the reverse of the hook's own result. A peer that refuses and one
    // that does not answer in time are treated alike.
    if (HARemoteKPTISet(enabled) == 0) {
        KAVO_LOG("Failed to set remote KPTI");
        return -1;
    }
    KAVO_LOG("Succeeded in synchronizing KPTI setting");
    return 0;
}
