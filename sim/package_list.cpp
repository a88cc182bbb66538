/*
 * Writes a package directory's checksum list and holds an existing list against the files. Both
 * ways meet in SumFile, which reads a file through for its CRC and then samples up to four bytes:
 * packing starts from the middle, checking from the position the line names. Checking parses the
 * text into lines, keeps entries and results in two parallel vectors, and lets a closing # line
 * compare its totals with both. A fault of one entry stays with that entry, while an empty line or
 * a wrong trailer is a fault of the whole list and ends the reading.
 */
#include "package_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "host.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

constexpr int kFields = 5;
// An empty file has no bytes to add up, so this takes the place of its sample; four bytes sum to
// at most 1020, so no real sample can equal it.
constexpr int64_t kEmptyFileSample = 2767;

// Built once, on first use: entry i is what eight shifts make of i in the top byte, with the
// polynomial XORed in whenever a 1 leaves at the top. Entry 1 is thus 0x04C11DB7 itself, since its
// bit leaves only at the eighth shift.
const std::array<uint32_t, 256>& CrcTable() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t crc = i << 24;
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
            }
            t[i] = crc;
        }
        return t;
    }();
    return table;
}

uint32_t FeedByte(uint32_t crc, unsigned char byte) {
    return (crc << 8) ^ CrcTable()[(crc >> 24) ^ byte];
}

// The product's rule: a position with fewer than four bytes after it moves
// back, so that a stored position is sampled again at the same place.
int64_t AdjustPosition(int64_t position, int64_t size) {
    // Size 10 keeps position 5, as bytes 5 to 8 exist, but moves 7 back to 3. Size 6 turns its
    // middle 3 into 2. A position far past the end, such as 100 in 10 bytes, is still past it
    // after the step back, and ReadSample then fails.
    if (position + 3 < size) {
        return position;
    }
    return position > 3 ? position - 4 : (size >= 4 ? size - 4 : 0);
}

bool ReadSample(int fd, int64_t position, int64_t size, int64_t* sample) {
    unsigned char bytes[4] = {};
    // A file of one to three bytes is read whole, and the untouched zeros of the array add nothing
    // to the sum.
    const size_t want = static_cast<size_t>(std::min<int64_t>(size, 4));
    if (pread(fd, bytes, want, position) != static_cast<ssize_t>(want)) {
        return false;
    }
    *sample = bytes[0] + bytes[1] + bytes[2] + bytes[3];
    return true;
}

// Takes the text only when the number fills it: "12x", "+5" and "" are refused, "-5" is not. A
// refused text may still have changed *value, so callers use it only after true.
bool ParseNumber(const std::string& text, int64_t* value) {
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, *value);
    return error == std::errc() && stop == end;
}

std::string LineName(const ListLine& line) {
    return line.fields.size() >= 3 ? line.fields[2] : "line " + std::to_string(line.number);
}

std::string Incomplete(const ListLine& line) {
    return "line " + std::to_string(line.number) +
           " is incomplete: " + std::to_string(line.fields.size()) +
           " of the 5 fields (cksum, size, name, sample position + size, sample); "
           "kavosim pack writes them";
}

// What is wrong with a complete line against the file's sums; "" when nothing.
std::string Mismatch(const ListLine& line, const FileSums& sums) {
    // The first difference found is the one reported. A position field below the size comes before
    // the sums, because ListedPosition then fell back to the middle and the sample was not taken
    // where the line meant. Size and cksum are compared as text, so a listed "010" does not match
    // 10.
    const std::vector<std::string>& f = line.fields;
    int64_t positionField = 0, listedSample = 0;
    if (!ParseNumber(f[3], &positionField) || !ParseNumber(f[4], &listedSample)) {
        return "line " + std::to_string(line.number) +
               ": fields 4 and 5 (sample position + size, sample) must be numbers";
    }
    const std::string size = std::to_string(sums.size);
    if (positionField < static_cast<int64_t>(sums.size)) {
        return "the sample position field " + f[3] + " is smaller than the size " + size;
    }
    if (f[1] != size) {
        return "size " + size + ", listed " + f[1];
    }
    if (f[0] != std::to_string(sums.crc)) {
        return "cksum " + std::to_string(sums.crc) + ", listed " + f[0];
    }
    if (listedSample != sums.sample) {
        return "sample " + std::to_string(sums.sample) + " at byte " +
               std::to_string(sums.position) + ", listed " + f[4];
    }
    return "";
}

// The position the line asks to sample at; -1 (the middle) when it names none.
int64_t ListedPosition(const ListLine& line, int64_t size) {
    int64_t positionField = 0;
    return line.fields.size() >= kFields && ParseNumber(line.fields[3], &positionField) &&
                   positionField >= size
               ? positionField - size
               : -1;
}

ListedFile CheckLine(const std::string& dir, const ListLine& line) {
    ListedFile file;
    file.name = LineName(line);
    file.line = line.number;
    const std::vector<std::string>& f = line.fields;
    file.listedCrc = f.empty() ? "" : f[0];
    file.listedSize = f.size() > 1 ? f[1] : "";
    const std::string path = dir + "/" + file.name;
    struct stat st {};
    file.exists = f.size() >= 3 && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!file.exists) {
        file.problem = f.size() < 3 ? Incomplete(line)
                                    : "listed on line " + std::to_string(line.number) +
                                          " but not in the package";
        return file;
    }
    std::string why;
    if (!SumFile(path, ListedPosition(line, st.st_size), &file.actual, &why)) {
        file.problem = why;
    } else {
        // A line of three or four fields still gets its file summed, so that actual is filled, but
        // it is reported as incomplete because Mismatch would read fields it lacks.
        file.problem = f.size() < kFields ? Incomplete(line) : Mismatch(line, file.actual);
    }
    return file;
}

// A "#" line: the optional trailer "# Kavocksum SIZES POSITIONS SAMPLES" with
// the totals over the entries before it.
std::string CheckTrailer(const ListLine& line, const std::vector<ListLine>& entries,
                         const std::vector<ListedFile>& files) {
    // Needs a first field that begins with #, and entries and files of equal length, since both
    // are read at the same index.
    std::vector<std::string> f = line.fields;
    if (f[0].size() > 1) {  // "#Kavocksum": the word right after the "#"
        f.insert(f.begin() + 1, f[0].substr(1));
        f[0] = "#";
    }
    int64_t sizes = 0, positions = 0, samples = 0, position = 0;
    // Sizes and samples come from the files themselves, positions from the fourth fields as
    // listed. Files of 10 and 20 bytes listed with 15 and 30 need a trailer that starts "#
    // Kavocksum 30 45".
    for (size_t i = 0; i < files.size(); ++i) {
        sizes += static_cast<int64_t>(files[i].actual.size);
        samples += files[i].actual.sample;
        positions +=
            entries[i].fields.size() >= kFields && ParseNumber(entries[i].fields[3], &position)
                ? position
                : 0;
    }
    const std::string where = "line " + std::to_string(line.number);
    if (f[0] != "#" || f.size() < 5 || f[1] != "Kavocksum") {
        return where + " starts with # but is no Kavocksum trailer";
    }
    if (f[2] != std::to_string(sizes) || f[3] != std::to_string(positions) ||
        f[4] != std::to_string(samples)) {
        return where + ": the trailer's totals are not those of the lines before it (" +
               std::to_string(sizes) + " " + std::to_string(positions) + " " +
               std::to_string(samples) + ")";
    }
    return "";
}

}  // namespace

// May be called again for the next piece: crc_ and length_ carry over, so pieces give the same
// result as one call with all the bytes.
void PosixCrc::Feed(const char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        crc_ = FeedByte(crc_, static_cast<unsigned char>(bytes[i]));
    }
    length_ += count;
}

uint32_t PosixCrc::Finish() const {
    // Works on a copy, so the object can take more bytes afterwards. A length of 300 (0x12C) feeds
    // 0x2C and then 0x01; empty content feeds nothing and gives 4294967295.
    uint32_t crc = crc_;
    // The length follows the data, low byte first, without its leading zeros.
    for (uint64_t length = length_; length != 0; length >>= 8) {
        crc = FeedByte(crc, static_cast<unsigned char>(length & 0xff));
    }
    return ~crc;
}

uint32_t PosixCksum(const std::string& content) {
    PosixCrc crc;
    crc.Feed(content.data(), content.size());
    return crc.Finish();
}

bool SumFile(const std::string& path, int64_t position, FileSums* sums, std::string* why) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG
    // test then refuses it.
    const host::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = path + ": " + (fd ? "not a regular file" : strerror(errno));
        return false;
    }
    PosixCrc crc;
    std::vector<char> buffer(1 << 16);
    for (ssize_t n; (n = read(fd.get(), buffer.data(), buffer.size())) != 0;) {
        if (n < 0) {
            *why = path + ": " + strerror(errno);
            return false;
        }
        crc.Feed(buffer.data(), static_cast<size_t>(n));
    }
    const int64_t size = st.st_size;
    *sums = {crc.Finish(), static_cast<uint64_t>(size), 0, kEmptyFileSample};
    // Position 0 and the fixed sample stay as set above, so an empty file's entry reads
    // "4294967295 0 NAME 0 2767".
    if (size == 0) {
        return true;
    }
    sums->position = AdjustPosition(position < 0 ? size / 2 : position, size);
    if (!ReadSample(fd.get(), sums->position, size, &sums->sample)) {
        *why = path + ": the sample cannot be read";
        return false;
    }
    return true;
}

// The fourth field is position plus size: 10 bytes sampled at byte 5 give 15, which ListedPosition
// turns back into 5.
std::string EntryLine(const std::string& name, const FileSums& sums) {
    return std::to_string(sums.crc) + " " + std::to_string(sums.size) + " " + name + " " +
           std::to_string(sums.position + static_cast<int64_t>(sums.size)) + " " +
           std::to_string(sums.sample) + "\n";
}

std::vector<ListLine> ParseList(const std::string& text) {
    std::vector<ListLine> lines;
    std::istringstream input(text);
    int number = 0;
    for (std::string line; std::getline(input, line);) {
        // Empty lines are kept, without fields, because CheckList has to see them and the numbers
        // have to match the text.
        ListLine parsed{++number, {}};
        std::istringstream tokens(line);
        for (std::string token; tokens >> token;) {
            parsed.fields.push_back(token);
        }
        lines.push_back(std::move(parsed));
    }
    return lines;
}

ListCheck CheckList(const std::string& dir) {
    ListCheck check;
    std::string text;
    if (!host::ReadFile(dir + "/" + kChecksumList, &text)) {
        check.problem = std::string(kChecksumList) + " is missing or cannot be read";
        return check;
    }
    check.readable = true;
    std::vector<ListLine> entries;
    for (const ListLine& line : ParseList(text)) {
        if (line.fields.empty()) {
            check.problem = "line " + std::to_string(line.number) +
                            " is empty: the updater refuses the whole list";
            break;
        }
        if (line.fields[0][0] == '#') {
            check.problem = CheckTrailer(line, entries, check.files);
            break;  // lines after the trailer are never read
        }
        // Both vectors must grow together, as CheckTrailer pairs them by index.
        entries.push_back(line);
        check.files.push_back(CheckLine(dir, line));
    }
    if (check.problem.empty() && check.files.empty()) {
        check.problem = std::string(kChecksumList) + " lists no file";
    }
    return check;
}

bool PackDirectory(const std::string& dir, PackResult* result, std::string* why) {
    std::map<std::string, std::string> oldLines;  // name -> the line as it was
    std::vector<std::string> order;
    std::string text;
    if (host::ReadFile(dir + "/" + kChecksumList, &text)) {
        for (const ListLine& line : ParseList(text)) {
            // For a name listed twice the first line counts, so order holds each name once.
            // Without a readable old list, both start out empty.
            if (line.fields.size() >= 3 && line.fields[0][0] != '#' &&
                oldLines.count(line.fields[2]) == 0) {
                order.push_back(line.fields[2]);
                // Only cksum and size are kept, so a different sample or sample position alone
                // does not make a file count as changed.
                oldLines[line.fields[2]] = line.fields[0] + " " + line.fields[1];
            }
        }
    }
    std::set<std::string> present;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name != kChecksumList) {
            present.insert(name);
        }
    }
    if (error) {
        *why = dir + ": " + error.message();
        return false;
    }
    // The set is sorted, so files new to the list follow the old ones in name order.
    for (const std::string& name : present) {
        if (oldLines.count(name) == 0) {
            order.push_back(name);
        }
    }
    std::string list;
    for (const std::string& name : order) {
        if (present.count(name) == 0) {
            result->dropped.push_back(name);
            continue;
        }
        FileSums sums;
        // The -1 samples from the middle again, whatever position the old list had.
        if (!SumFile(dir + "/" + name, -1, &sums, why)) {
            return false;
        }
        list += EntryLine(name, sums);
        result->listed.push_back(name);
        const auto old = oldLines.find(name);
        if (old != oldLines.end() &&
            old->second != std::to_string(sums.crc) + " " + std::to_string(sums.size)) {
            result->changed.push_back(name);
        }
    }
    if (result->listed.empty()) {
        *why = dir + ": no file to list";
        return false;
    }
    const std::string target = dir + "/" + kChecksumList;
    // Written beside the target and renamed over it, so that a reader finds either the old list or
    // the new one, and a failed write leaves the old one in place.
    const std::string temporary = target + ".tmp";
    if (!host::WriteFile(temporary, list) || rename(temporary.c_str(), target.c_str()) != 0) {
        *why = "cannot write " + target + ": " + strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::map<std::string, std::string> ParseKeyValues(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The first = ends the key, so a value may contain more of them. Key text is not trimmed,
        // and a key that comes twice keeps its last value.
        const size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || line[0] == ';' || equals == std::string::npos) {
            continue;
        }
        std::string value = line.substr(equals + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        keys[line.substr(0, equals)] = value;
    }
    return keys;
}

}  // namespace sim
