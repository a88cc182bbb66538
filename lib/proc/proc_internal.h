#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>

#include "util/unique.h"

namespace kavo::detail {

// Registers the fork handler that frees the pipe runner's list lock in every
// child. Returns 0, or -1 (logged) when the registration failed.
int RegisterPopenForkHandler();

// Opens /dev/null read-write onto standard input, output and error. When it
// cannot be opened the streams stay as they are.
void RedirectStdioToDevNull();

// waitpid retried while interrupted by a signal; its result, errno on failure.
pid_t WaitForChild(pid_t pid, int* status);

// {path, arguments from args up to a null, null} in one calloc block: a program
// sees its own path as argument 0. Null when out of memory.
kavo::UniqueMalloc<char*> BuildArgumentVector(const char* path, va_list args);

// Log priority of every credential message.
constexpr int kAuthError = (4 << 3) | 3;  // LOG_AUTH | LOG_ERR

// A buffer for the getpw*_r lookups, its size stored in *size. Null (logged) when out of memory.
kavo::UniqueMalloc<char> AllocPasswdBuffer(size_t* size);

// Applies a passwd entry: supplementary groups, then group and user ids; with
// effectiveOnly only the effective ids. Logs (auth facility) and returns false on failure.
bool ApplyPasswdEntry(const struct passwd& entry, bool effectiveOnly);

// Makes the effective user and group id 0 again after an effective-only switch.
bool RegainEffectiveRoot();

}  // namespace kavo::detail
