// The version-keyed hook tables behind -k pre and -k post and the dispatcher
// that walks them, each hook in a child process of its own.
#pragma once

#include <cstdint>

enum : int {
    HOOK_TYPE_SOFT = 1,  // a failure is logged and the walk goes on
    HOOK_TYPE_HARD = 2,  // a failure of a pre hook stops the walk
};

// UPDTHookRun's table selector: 1 the pre hooks, anything else the post hooks.
inline constexpr int UPDT_HOOK_PRE = 1;
inline constexpr int UPDT_HOOK_POST = 0;

struct UPDT_HOOK_ENTRY {
    uint32_t version;  // 0: always; else the highest running build it runs on
    int (*action)();   // 0 is success; a null action ends the table
    int type;          // HOOK_TYPE_SOFT or HOOK_TYPE_HARD
};

extern const UPDT_HOOK_ENTRY rgPreHook[];
extern const UPDT_HOOK_ENTRY rgPostHook[];

// Walks one table against the running build. 0 when every hook succeeded or
// only soft ones failed; for the pre table the exit status of the first
// failing hard hook. The post walk always gives 0.
int UPDTHookRun(int type);
// Runs one row when it is due for build: 0 (succeeded or not due), the
// hook's non-zero exit status, or -1 for a null entry.
int UPDTHookEntryRun(const UPDT_HOOK_ENTRY* entry, uint32_t build);
// Runs action in a child: its exit status (a child ended by a signal counts
// as 0), or -1 when no child could be created.
int UPDTHookActionFork(int (*action)());
