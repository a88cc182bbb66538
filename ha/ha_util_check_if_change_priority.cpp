/*
 * Decides whether this process gets raised priority for its HA query. The cluster must be running,
 * and the process's own command line must begin with one of the listed prefixes. If the command
 * line cannot be read the answer is no.
 */
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "ha_internal.h"
#include "util/bounded.h"
#include "util/unique.h"

namespace {

// Matched as prefixes, so one entry covers a family: "kavoscgi_KAVO.Core.Storage.Volume" matches
// the second.
constexpr std::string_view kRaisedPrograms[] = {"kavoscgi_KAVO.Storage.CGI.",
                                                "kavoscgi_KAVO.Core.Storage."};

}  // namespace

int HACheckIfChangePriority() {
    if (HAIsRunning() != 1) {
        return 0;
    }
    char path[64] = {};
    kavo::FormatBounded(path, "/proc/%d/cmdline", static_cast<int>(getpid()));
    const kavo::UniqueFile file(std::fopen(path, "r"));
    if (!file) {
        HA_LOG(LOG_ERR, "Failed to open %s", path);
        return 0;
    }
    char line[1024] = {};
    // fgets does not stop at NUL bytes, so line can hold several arguments; the view built from it
    // ends at the first one.
    if (std::fgets(line, sizeof line, file.get()) == nullptr) {
        HA_LOG(LOG_ERR, "Failed to get cmdline");
        return 0;
    }
    // Arguments are separated by NUL bytes; the program name is what counts.
    const std::string_view program(line);
    for (std::string_view prefix : kRaisedPrograms) {
        if (program.starts_with(prefix)) {
            return 1;
        }
    }
    return 0;
}
