// System feature flags: yes/no keys of the factory and current settings files.
// Every flag answers 1 (yes) or 0 (no); absent or unreadable counts as no.
#pragma once

// Settings files the flags are read from.
inline constexpr const char* KLIBC_CONF_DEFAULTS_PATH = "/etc.defaults/kavoinfo.conf";
inline constexpr const char* KLIBC_CONF_CURRENT_PATH = "/etc/kavoinfo.conf";

// "yes" (ignoring ASCII case) for key in the factory settings; 0 for a null key.
int KLIBCConfDefaultKeyIsYes(const char* key);
// Answers remembered for the life of the process.
int KLIBCConfIsAliOvx();
int KLIBCConfIsMiniDock();
int KLIBCConfSupportRaid();
// Remembered in "/tmp/.dualhead" / "/tmp/.not.dualhead" and for the process.
int KLIBCConfSupportDualHead();
// Remembered only in "/tmp/.systemdr.running" / "/tmp/.systemdr.not.running".
int KLIBCConfSystemDrRunning();
