// The process state the updater starts from, whatever its parent left.
#pragma once

// Restores the default SIGCHLD disposition and an empty signal mask. A parent
// that ignores SIGCHLD hands that on across exec, and then the kernel reaps
// every child before the updater can learn how it ended.
void UPDTResetInheritedProcessState();
