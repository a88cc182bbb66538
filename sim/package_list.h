// An update package's checksum list "checksum.kavo" on the host: its entry
// lines in the product's format, made for a directory (kavosim pack), read
// back, and each listed file compared with what lies in the directory, with
// the reason when one does not match (kavosim check and info).
//
// An entry line has five fields separated by blanks:
//   <POSIX cksum> <size> <name> <sample position + size> <sample>
// where the sample is the sum of the four bytes at the sample position (2767
// for an empty file), the check of the checksum list re-reads them there.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

inline constexpr const char* kChecksumList = "checksum.kavo";

// The POSIX CRC that "cksum" prints, over a string or fed piece by piece.
class PosixCrc {
  public:
    void Feed(const char* bytes, size_t count);
    uint32_t Finish() const;

  private:
    uint32_t crc_ = 0;
    uint64_t length_ = 0;
};
uint32_t PosixCksum(const std::string& content);

// A file's whole-file checksum, size and four-byte sample.
struct FileSums {
    uint32_t crc = 0;
    uint64_t size = 0;
    int64_t position = 0;  // where the sample was taken
    int64_t sample = 0;
};

// Sums a host file, sampled at position as the product moves a position too
// close to the end; a negative position takes the middle. False with a reason.
bool SumFile(const std::string& path, int64_t position, FileSums* sums, std::string* why);
// The entry line for a file, newline included.
std::string EntryLine(const std::string& name, const FileSums& sums);

// One line of a list as written; fields are its blank-separated tokens.
struct ListLine {
    int number = 0;  // 1-based
    std::vector<std::string> fields;
};
std::vector<ListLine> ParseList(const std::string& text);

// A listed file compared with the directory's copy.
struct ListedFile {
    std::string name;
    int line = 0;
    bool exists = false;
    FileSums actual;         // valid when exists
    std::string listedCrc;   // field 1 as written ("" when the line lacks it)
    std::string listedSize;  // field 2
    std::string problem;     // "" when the line matches the file
};

struct ListCheck {
    bool readable = false;  // the list exists and can be read
    std::string problem;    // a fault of the list as a whole (unreadable, no entry)
    std::vector<ListedFile> files;
};

// Every line of dir's checksum list against dir's files.
ListCheck CheckList(const std::string& dir);

// Writes dir's checksum list: one entry per regular file directly in dir
// (not the list itself), by name. An existing list's files are re-summed and
// keep their order; files it did not name follow. Returns the names written
// and which of them changed, or false with a reason.
struct PackResult {
    std::vector<std::string> listed;
    std::vector<std::string> changed;  // re-summed with other sums than the old list's
    std::vector<std::string> dropped;  // named by the old list, no longer in dir
};
bool PackDirectory(const std::string& dir, PackResult* result, std::string* why);

// A key="value" record as the appliance writes it (VERSION): key -> value.
std::map<std::string, std::string> ParseKeyValues(const std::string& text);

}  // namespace sim
