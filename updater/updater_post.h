// Actions of the update run outside the boot partition and the staging: the
// manufacturer utility an update may carry, and the database dump of old
// systems.
#pragma once

// Runs "updater_manutil" of the update directory, when there is one, with the
// update directory and the volume path. Its failure is logged only.
void UPDTRunManufacturerUtility();

// On systems of build 5873 or older, writes and runs the script that dumps the
// PostgreSQL databases for the new system. Its failure is logged only.
void UPDTDumpDatabases();

// The dump script, byte for byte.
extern const char kUPDTDumpScript[];
