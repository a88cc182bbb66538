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

// Whole lines of any length; NUL bytes inside a line are kept.
class LineReader {
  public:
    explicit LineReader(FILE* file) : file_(file) {}
    // False at the end of the file or on a failure; End() tells which.
    bool Next();
    // The whole line with its newline.
    std::string_view Line() const { return {buffer_.get(), static_cast<size_t>(length_)}; }
    // The line as a C string sees it: up to its first NUL byte.
    std::string_view Text() const;
    ReadEnd End() const { return end_; }

  private:
    FILE* file_;
    UniqueMalloc<char> buffer_;
    size_t capacity_ = 0;
    ssize_t length_ = 0;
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

// Heap copy of text trimmed like KLIBCStrTrimSpace; null when allocation fails.
UniqueMalloc<char> TrimmedCopy(std::string_view text);

enum class KeyMatch { kNo, kYes, kNoMemory };

// Whether the trimmed key field of parts equals key byte for byte.
KeyMatch MatchKeyField(const KeyLine& parts, std::string_view key);

}  // namespace kavo::detail
