#include <atomic>

#include "klibc_error.h"
#include "klibc_string.h"
#include "unicode/unicode_internal.h"

namespace {
// Opened once and kept for the life of the process.
std::atomic<UCollator*> gRootCollator{nullptr};
}  // namespace

UCollator* KLIBCUnicodeOpenCollator() {
    UCollator* current = gRootCollator.load(std::memory_order_acquire);
    if (current != nullptr) {
        return current;
    }
    const kavo::detail::IcuApi* icu = kavo::detail::Icu();
    if (icu == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_OPEN_FAILED);  // the next call tries again
        return nullptr;
    }
    UErrorCode status = U_ZERO_ERROR;
    UCollator* opened = icu->collatorOpen("", &status);
    if (opened == nullptr || U_FAILURE(status)) {
        if (opened != nullptr) {
            icu->collatorClose(opened);
        }
        KLIBC_FAIL(KLIBC_ERR_OPEN_FAILED);  // the next call tries again
        return nullptr;
    }
    // Two threads opening at once: the first one stored wins, the other closes its own.
    if (!gRootCollator.compare_exchange_strong(current, opened, std::memory_order_acq_rel)) {
        icu->collatorClose(opened);
        return current;
    }
    return opened;
}
