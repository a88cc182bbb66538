// The reading of sfdisk's listing, apart from the pipe it comes through, so
// that it can be exercised with any line.
#pragma once

#include <cstdint>
#include <string_view>

namespace kavo::detail {

// sfdisk's first line: device, start, end, sectors, type id; the id must be
// followed by a blank or tab. False for a line without those five fields.
bool ParsePartitionLine(std::string_view line, uint64_t* start, int64_t* sectors, uint64_t* typeId);

}  // namespace kavo::detail
