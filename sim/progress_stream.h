// Splits the bytes written to the progress file into records. Each record is
// "<stage>:<value>:" followed by six blanks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "appliance.h"

namespace sim {

class ProgressStream {
  public:
    // Returns the records completed by these bytes.
    std::vector<ProgressRecord> Feed(std::string_view bytes);

    // Parses one record at the start of text; false when it is not one.
    static bool ParseRecord(std::string_view text, ProgressRecord* record, size_t* length);

  private:
    std::string pending_;
};

}  // namespace sim
