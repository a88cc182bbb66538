#pragma once

namespace kavo::detail {

struct ErrorSlot {
    int code = 0;
    const char* file = nullptr;
    int line = 0;
};

// One per thread, so concurrent threads never see each other's failures.
extern thread_local ErrorSlot tlsErrorSlot;

}  // namespace kavo::detail
