// The flash stage of an update: the second boot partition patched and
// verified, the factory partition, the first boot partition of a group update
// and the BIOS. Runs in the update directory; the driver enters it again
// between the first two parts.
#pragma once

#include "updater_step.h"

// Removes the network tool archives from the partition and copies the boot
// image table into the run state.
StepResult UPDTFlashPrepare();
// Boot-loader script, then backup, installation and verification of the boot
// images on the second boot partition.
StepResult UPDTFlashBootPartition(bool smallUpdate);
// Factory partition, first boot partition (group update) and BIOS.
StepResult UPDTFlashFirmware();
