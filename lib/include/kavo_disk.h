// Device identity: serial numbers, hardware version and the system partition.
#pragma once

// Serial numbers are at most 35 characters; callers pass a buffer of this size.
inline constexpr int KAVO_SERIAL_SIZE = 36;

// KAVOSerialNumberRead sources.
enum : int {
    KAVO_SERIAL_DEVICE = 0,
    KAVO_SERIAL_CUSTOM = 1,
};

// The kernel's serial number without its trailing newline. 0, or -1 (buffer
// cleared when the text does not fit).
int KAVOSerialNumberRead(char* buffer, int size, int which);
// The device serial number.
int KAVOSerialNumberGet(char* buffer, int size);
// The HA pair's serial number while HA runs; fails on a dual-head model
// without HA; otherwise the device serial number. Built in the HA library.
int KAVOSerialNumberGetEx(char* buffer, int size);
// First line of the kernel's hardware version, cut before "-j". 0, or -1.
int KAVOHwVersionGet(char* buffer, int size);
// The system partition's device path cut to size. 0, or -1.
int KAVODiskSysDevicePathGet(char* buffer, int size);
