// Shared reading and line grammar of the key-value file operations.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string_view>

#include "util/unique.h"

namespace kavo::detail {

// Opens path for reading; a directory counts as a failure to open. Records
// 0x0900 (with the caller's module) and gives null on failure.
UniqueFile OpenForReading(const char* path, const char* module, int line);
#define KAVO_OPEN_FOR_READING(path) ::kavo::detail::OpenForReading((path), KAVO_MODULE, __LINE__)

enum class ReadEnd { kNone, kEndOfFile, kError, kNoMemory };

// Whole lines of any length; NUL bytes inside a line are kept. The file is
// read through its descriptor in large blocks, and each line is a view into
// that block: nothing is copied or allocated per line. The stream must not
// have been read through stdio.
class LineReader {
  public:
    explicit LineReader(FILE* file) : fd_(fileno(file)) {}
    // False at the end of the file or on a failure; End() tells which.
    bool Next();
    // The whole line with its newline; valid until the next call of Next().
    std::string_view Line() const { return line_; }
    // The line as a C string sees it: up to its first NUL byte.
    std::string_view Text() const;
    ReadEnd End() const { return end_; }

  private:
    // Reads more of the file behind the unread bytes; false at its end or on a failure.
    bool Fill();

    int fd_;
    UniqueMalloc<char> block_;
    size_t capacity_ = 0;
    size_t begin_ = 0;    // first unread byte
    size_t scanned_ = 0;  // unread bytes already searched for a newline
    size_t filled_ = 0;   // end of the bytes read
    bool atEnd_ = false;
    std::string_view line_;
    ReadEnd end_ = ReadEnd::kNone;
};

bool IsCommentLine(std::string_view text);

// A key line split at the "=" that ends its first non-empty "="-field.
struct KeyLine {
    std::string_view spelledKey;  // the line up to the end of the key field, newline excluded
    std::string_view keyField;    // the key field, not yet trimmed
    std::string_view rawValue;    // after that "=", final newline excluded; empty = no value
};

// Null for comments and for lines without a non-empty field.
std::optional<KeyLine> SplitKeyLine(std::string_view text);

// Zero-terminated heap copy of text; null when allocation fails.
UniqueMalloc<char> CopyText(std::string_view text);

// Whether the key field of parts, trimmed like KLIBCStrTrimSpace, equals key
// byte for byte. Compared in place: reading a file allocates nothing per line.
bool KeyFieldIs(const KeyLine& parts, std::string_view key);

}  // namespace kavo::detail
