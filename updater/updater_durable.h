// Making what the run wrote survive a power cut: fsync of files and
// directories, a rename that is on disk once it returns, and one syncfs of a
// whole file system. Each answers false when the system call failed.
#pragma once

#include <string>

namespace kavo {

bool SyncPath(const std::string& path);
// fsync of from, rename, then fsync of the directory that holds to.
bool RenameDurably(const std::string& from, const std::string& to);
// syncfs of the file system that holds path: everything below a directory
// tree, however deep, in one call.
bool SyncFileSystemOf(const std::string& path);

}  // namespace kavo
