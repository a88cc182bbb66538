// The full-volume precheck behind -p: hard checks that block an update and
// soft checks that inform, reported to the upgrade page in the package's own
// language through "/tmp/customized_reason".
#pragma once

// The report the upgrade page reads after the precheck.
inline constexpr const char* kCustomizedReasonPath = "/tmp/customized_reason";
// Result of a precheck that wrote a report or could not check.
inline constexpr int UPDT_PRECHECK_REPORTED = 62;

// 0 when the update may go ahead without remark (or the check does not apply
// on this node), UPDT_PRECHECK_REPORTED otherwise. Reads the program path and
// the language of the run state.
int CheckPackageSizeFullVolume();
