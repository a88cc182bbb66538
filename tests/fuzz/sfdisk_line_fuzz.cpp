// The sfdisk listing line against a reference written as a regular
// expression: device, start, end, sectors and type id separated by runs of
// blanks and tabs after leading blanks, the id followed by a blank or tab.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "fuzz_support.h"
#include "updater_space_internal.h"

namespace {

using kavo::fuzz::Quote;

struct Fields {
    bool ok = false;
    uint64_t start = 0;
    int64_t sectors = 0;
    uint64_t typeId = 0;
};

Fields Reference(const std::string& line) {
    // Leading blanks are skipped whole: never taken for the first separator.
    static const std::regex kLine(
        "^ *(?! )([^ \\t]*)[ \\t]+([^ \\t]+)[ \\t]+([^ \\t]+)[ \\t]+([^ \\t]+)[ \\t]+([^ \\t]+)[ "
        "\\t]");
    std::smatch match;
    if (!std::regex_search(line, match, kLine)) {
        return {};
    }
    // The numbers as the C library reads them: decimal start and sectors,
    // hexadecimal id.
    return {true, std::strtoull(match[2].str().c_str(), nullptr, 10),
            std::strtoll(match[4].str().c_str(), nullptr, 10),
            std::strtoull(match[5].str().c_str(), nullptr, 16)};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavo::fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // What the pipe reader hands over: at most 255 characters, a C string.
    std::string line(reinterpret_cast<const char*>(data), std::min<size_t>(size, 255));
    line = line.substr(0, line.find('\0'));
    Fields got;
    got.ok = kavo::detail::ParsePartitionLine(line, &got.start, &got.sectors, &got.typeId);
    const Fields expected = Reference(line);
    FUZZ_CHECK(got.ok == expected.ok, "acceptance of " + Quote(line));
    if (got.ok) {
        FUZZ_CHECK(got.start == expected.start && got.sectors == expected.sectors &&
                       got.typeId == expected.typeId,
                   "fields of " + Quote(line) + ": " + std::to_string(got.start) + " " +
                       std::to_string(got.sectors) + " " + std::to_string(got.typeId) +
                       ", reference " + std::to_string(expected.start) + " " +
                       std::to_string(expected.sectors) + " " + std::to_string(expected.typeId));
    }
    return 0;
}
