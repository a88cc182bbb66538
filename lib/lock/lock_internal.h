#pragma once

#include <array>
#include <cstddef>

namespace kavo::detail {

// The named locks of the table, without its end entry.
inline constexpr size_t kLockCount = 28;

// Registers the fork handlers that make every child start with an empty lock
// table. Returns 0, or -1 (logged) when the registration failed.
int RegisterLockForkHandler();

// The descriptors of the lock files the calling thread holds, one per table
// entry (-1 where none is open), read before a fork: the child drops its
// inherited lock files with close(2) alone. Their streams belong to stdio, and
// another thread may hold a stream's own lock at the fork, held in the child
// for ever by a thread the child does not have.
struct HeldLockFiles {
    HeldLockFiles() { fds.fill(-1); }
    std::array<int, kLockCount> fds;
};
HeldLockFiles CollectHeldLockFiles();

// In a child, between fork and exec: closes the inherited lock files named in
// held and empties the table, with system calls only. The streams themselves
// are abandoned, never closed: exec discards them, and a child that goes on
// keeps a few bytes of memory it never uses.
void DropInheritedLockFiles(const HeldLockFiles& held);

}  // namespace kavo::detail
