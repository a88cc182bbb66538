#pragma once

namespace kavo::detail {

// Registers the fork handler that makes every child start with an empty lock
// table. Returns 0, or -1 (logged) when the registration failed.
int RegisterLockForkHandler();

}  // namespace kavo::detail
