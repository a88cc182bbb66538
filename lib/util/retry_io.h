// System calls that a signal may interrupt, retried until they are done: a
// caller with a timer signal installed without SA_RESTART must see the same
// results as one without.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kavo {

// read(2), retried while interrupted before any byte arrived.
inline ssize_t ReadRetrying(int fd, void* buffer, size_t size) {
    ssize_t got;
    do {
        got = ::read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Sleeps the whole pause, however often a signal interrupts it.
inline void SleepFully(long microseconds) {
    timespec left{microseconds / 1000000, (microseconds % 1000000) * 1000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace kavo
