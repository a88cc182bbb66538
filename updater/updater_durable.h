// Making what the run wrote survive a power cut: fsync of files and
// directories, a rename that is on disk once it returns, and one syncfs of a
// whole file system. Each answers false when the system call failed.
#pragma once

#include <string>

namespace kavo {

bool SyncPath(const std::string& path);
// fsync of every entry directly in dir, then of dir itself.
bool SyncDirectoryTree(const std::string& dir);
// rename, then fsync of the directory that holds to.
bool RenameDurably(const std::string& from, const std::string& to);
bool SyncFileSystemOf(const std::string& path);
// The directory part of path ("." when it has none).
std::string ParentOf(const std::string& path);

}  // namespace kavo
