// Shared reading and caching of the feature flags.
#pragma once

#include <atomic>

namespace kavo::detail {

// A process-wide answer: -1 until the first evaluation. Every thread computes
// the same value, so a race only repeats the work.
class RememberedAnswer {
  public:
    template <typename Evaluate>
    int Get(Evaluate evaluate) {
        int answer = value_.load(std::memory_order_relaxed);
        if (answer < 0) {
            answer = evaluate();
            value_.store(answer, std::memory_order_relaxed);
        }
        return answer;
    }

  private:
    std::atomic<int> value_{-1};
};

// Answer cached across processes in two marker files: yesFile when the
// setting is "yes", noFile otherwise. Reads the settings file only when
// neither marker exists, then creates the matching one; a failure to create
// it is logged under the calling module and line.
int CachedYesNo(const char* yesFile, const char* noFile, const char* settingsPath, const char* key,
                const char* module, int line);
#define KAVO_CACHED_YES_NO(yesFile, noFile, settingsPath, key) \
    ::kavo::detail::CachedYesNo((yesFile), (noFile), (settingsPath), (key), KAVO_MODULE, __LINE__)

}  // namespace kavo::detail
