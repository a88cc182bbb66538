/*
 * Cuts a byte stream into progress records: Feed appends to the pending bytes and takes records
 * off the front until what is left does not parse, so a record split over two calls comes out once
 * its last blank has arrived.
 */
#include "progress_stream.h"

#include <cctype>
#include <string>

namespace sim {

namespace {
constexpr std::string_view kPadding = "      ";
}

bool ProgressStream::ParseRecord(std::string_view text, ProgressRecord* record, size_t* length) {
    if (text.size() < 2 || text[1] != ':') {
        return false;
    }
    size_t pos = 2;
    const size_t digitsStart = pos;
    if (pos < text.size() && text[pos] == '-') {
        ++pos;
    }
    const size_t numberStart = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        ++pos;
    }
    // "P:-21:" and six blanks give stage P, value -21 and length 12; a minus without digits is
    // refused.
    if (pos == numberStart || pos >= text.size() || text[pos] != ':' ||
        text.substr(pos + 1, kPadding.size()) != kPadding) {
        return false;
    }
    record->stage = text[0];
    record->value = std::stoi(std::string(text.substr(digitsStart, pos - digitsStart)));
    *length = pos + 1 + kPadding.size();
    return true;
}

std::vector<ProgressRecord> ProgressStream::Feed(std::string_view bytes) {
    pending_.append(bytes);
    std::vector<ProgressRecord> records;
    ProgressRecord record;
    size_t length = 0;
    while (ParseRecord(pending_, &record, &length)) {
        records.push_back(record);
        pending_.erase(0, length);
    }
    return records;
}

}  // namespace sim
