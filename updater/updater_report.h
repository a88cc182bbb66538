// The updater's three reports: progress record, update log and message file.
#pragma once

#include <ctime>
#include <string>

inline constexpr const char* kProgressPath = "/tmp/update.progress";
inline constexpr const char* kMessagePath = "/tmp/update.message";
inline constexpr const char* kUpdateLogPath = "/var/log/kavoupdate.log";

// Writes text at offset 0 of path under an exclusive flock, never truncating.
// Never follows a link, opens a FIFO or device, or writes into a file another
// user owns: such an entry is replaced by a new file of this user.
// 0, or -1 (cannot open or create), -2 (lock not had), -3 (write failed).
int UPDTFileWriteLocked(const char* path, const char* text, int wait);
// One "%c:%d:      " record; values above 100 are written as 100.
int UPDTProgressSet(char stage, int value);
// Appends "<local time>\t<message>" to the update log; NULL writes nothing.
void UPDTLog(const char* message);

// The update log line for a moment: "%Y/%m/%d %H:%M:%S" local time, a tab and
// the message; the time stamp is empty when the local time is unknown.
std::string UPDTLogLineFormat(time_t now, const char* message);
