// The updater's command line: what each option asks of the run, and the
// options that end the program on their own (-h, -b, -f, and a bad option).
#pragma once

enum class HookKind { kNone, kPre, kPost };

// Flags that only this run needs; the rest of the options go to g_UpdtState.
struct RunFlags {
    bool recoverCheck = false;
    char recoverRoot[32] = {};
    bool diskCheck = false;
    bool decompress = false;
    bool finishWithS = false;
    bool migrationCopy = false;
    bool precheck = false;
    HookKind hook = HookKind::kNone;
    bool smallUpdate = false;
};

// Applies the options in order. Returns true to go on to mode selection, or
// false with *exitCode set when an option ends the program.
bool UPDTParseOptions(int argc, char** argv, RunFlags* flags, int* exitCode);
