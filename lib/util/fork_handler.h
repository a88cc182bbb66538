// Fork handlers that modules register at program start.
#pragma once

#include <pthread.h>

#include <cerrno>

#include "kavo_log.h"

namespace kavo {

// Registers handler to run in the child of every fork, and prepare (when
// given) in the forking thread right before it. A failure is logged in the
// registering module's name. 0, or -1.
inline int RegisterChildForkHandler(void (*handler)(), const char* module, int line,
                                    void (*prepare)() = nullptr) {
    const int rc = pthread_atfork(prepare, nullptr, handler);
    if (rc != 0) {
        errno = rc;
        KavoLogLine(LOG_ERR, module, line, "Failed to register fork handler (%m)");
        return -1;
    }
    return 0;
}

}  // namespace kavo
