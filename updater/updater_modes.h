// The updater's single-purpose modes: each does one job and ends the program
// with its result, without an update run.
#pragma once

// -b DIR: flashes the BIOS in the package at DIR; 0, or the exit code.
int UPDTBiosUpdateOnly(char** argv);
// -f DIR: updates the first boot partition from the package at DIR.
int UPDTFactoryUpdateOnly(char** argv);
// -a ROOT: 0 when the recover patch under ROOT matches its checksum list, else -1.
int UPDTRecoverPatchCheck(const char* root);
// -d: 0 when the package in the volume-path argument is at least as new as
// the system on the disk (or there is none), else the version gate's code.
int UPDTDiskVersionCheck();
