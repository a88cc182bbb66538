// Firmware-level steps of an update, also run alone by -f and -b: the factory
// partition and the BIOS. Both work in the current directory.
#pragma once

// Always 0: no model needs its factory partition updated (logged).
int UPDTFactoryUpgradeNeeded();
// 0.
int UPDTFactoryUpgrade();
// Flashes "bios.ROM" with the update's flash tool. 0 when flashed or when no
// image was provided, -1 on any failure.
int UPDTBiosUpgrade();
// Writes text to path (no newline added). 0, or -1 (logged).
int UPDTFileWriteString(const char* path, const char* text);
