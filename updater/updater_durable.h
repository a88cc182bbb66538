// Making what the run wrote survive a power cut: fsync of files and
// directories, a rename that is on disk once it returns, and one syncfs of a
// whole file system. Each answers false when the system call failed.
#pragma once

#include <functional>
#include <string>

namespace kavo {

bool SyncPath(const std::string& path);
// fsync of from, rename, then fsync of the directory that holds to.
bool RenameDurably(const std::string& from, const std::string& to);
// syncfs of the file system that holds path: everything below a directory
// tree, however deep, in one call.
bool SyncFileSystemOf(const std::string& path);

// Replaces the file at path whole or not at all: fill writes the new content
// under path + ".tmp" (whatever an interrupted run left there is removed
// first), which is synced and renamed over path, and the directory synced.
// The temporary name is never left behind. True when path holds what fill
// wrote, on disk.
bool ReplaceFileDurably(const std::string& path,
                        const std::function<bool(const std::string& temp)>& fill);
// The whole text as a file (fopen "w" semantics); false on any failed write.
bool WriteWholeFile(const std::string& path, const std::string& text);

// True when something (a link included) is at path.
bool Exists(const std::string& path);
// rm -rf of path ("--": never an option), tried again once when something
// is left: true when nothing of it is left.
bool RemoveTree(const std::string& path);
// RenameDurably, tried again once; a rename that took place but whose sync
// failed is synced again. True when to is in place, on disk.
bool MoveDurably(const std::string& from, const std::string& to);
// Takes a tree away so that no run can mistake what an interruption leaves of
// it for the whole: renamed durably to graveyard (whatever an earlier
// removal left there is removed first), then removed. True when path is gone.
bool DiscardTree(const std::string& path, const std::string& graveyard);

}  // namespace kavo
