// Shared by the checksum list modules: line and token rules, the checksum
// tool's pipe and the fixed reference file.
#pragma once

#include "klibc_proc.h"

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
// the limit asked for reads as no token at all: a list with an oversized field
// fails to match instead of being misread (the number fields are read with
// strtoll, so a cut field and the spilled rest could otherwise still match).
class TokenReader {
  public:
    explicit TokenReader(std::string_view line) : rest_(line) {}
    // Null when the line ends before another token or that token is too long.
    std::optional<std::string_view> Next(size_t limit);

  private:
    std::string_view rest_;
};

// Decimal value of a token as strtoll reads it (0 when it holds no number).
int64_t ParseDecimal(std::string_view token);

// Runs the checksum tool on path with its output on a pipe; check the result.
UniquePopen RunCksumTool(const char* path);

// The reference file lives in world-writable /tmp and is written as root:
// whatever another user planted at its name (a link, a FIFO that would block
// the open, a file of theirs) is replaced, never followed or opened.
UniqueFile CreateReferenceFile();
UniqueFile OpenReferenceFile();

// fclose that reports whether everything buffered reached the file.
bool CloseChecked(UniqueFile file);

}  // namespace kavo::detail
