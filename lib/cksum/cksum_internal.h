// Shared by the checksum list modules: line and token rules, the checksum
// tool's pipe and the fixed reference file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "util/unique.h"

namespace kavo::detail {

inline constexpr const char* kCksumTool = "/usr/bin/cksum";
inline constexpr const char* kReferencePath = "/tmp/cksum.tmp";
inline constexpr const char* kListName = "checksum.kavo";
// Lists are read 511 characters at a time; a longer line reads as several.
inline constexpr size_t kLineBufferSize = 512;
inline constexpr size_t kPathBufferSize = 256;
inline constexpr size_t kNumberFieldLimit = 15;
inline constexpr size_t kNameFieldLimit = 255;

// Splits a line into tokens separated by blanks and tabs. A token longer than
// the limit asked for is cut there, and its rest is the next token: a list
// with an oversized field then fails to match instead of being misread.
class TokenReader {
  public:
    explicit TokenReader(std::string_view line) : rest_(line) {}
    // Null when the line ends before another token.
    std::optional<std::string_view> Next(size_t limit);

  private:
    std::string_view rest_;
};

// Decimal value of a token as strtoll reads it (0 when it holds no number).
int64_t ParseDecimal(std::string_view token);

// A stream of the pipe runner; the child is reaped on every path.
class ToolPipe {
  public:
    explicit ToolPipe(FILE* stream) : stream_(stream) {}
    ToolPipe(const ToolPipe&) = delete;
    ToolPipe& operator=(const ToolPipe&) = delete;
    ~ToolPipe() { Close(); }

    FILE* get() const { return stream_; }
    explicit operator bool() const { return stream_ != nullptr; }
    // The child's raw wait status (-1 when it could not be reaped).
    int Close();

  private:
    FILE* stream_;
};

// Runs the checksum tool on path with its output on a pipe; check the result.
ToolPipe RunCksumTool(const char* path);

// Opens path without following a symbolic link planted at its name: the
// reference file lives in world-writable /tmp and is written as root.
UniqueFile CreateReferenceFile();
UniqueFile OpenReferenceFile();

// fclose that reports whether everything buffered reached the file.
bool CloseChecked(UniqueFile file);

}  // namespace kavo::detail
