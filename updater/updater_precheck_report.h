// The precheck's words and its report: the package's strings file in the
// chosen language, the package's texts with their one argument, and the report
// "/tmp/customized_reason" that the upgrade page reads afterwards.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "util/unique.h"

namespace kavo::detail {

// The buffer of most texts of the strings file.
inline constexpr size_t kPrecheckTextSize = 512;

// A copy of the program path, whose directory is the update package; null
// after logging when it cannot be made.
UniqueMalloc<char> CopyProgramPath(const char* programPath);

// Puts the path of the strings file of language, in the package that holds
// programPath, into strings, and removes the report of an earlier run. False
// (logged) when there is no such file; a language that is not a plain name
// (letters, digits, "_", "-") has none.
bool PrepareStringsFile(const char* programPath, const char* language, std::span<char> strings);

// The text of key in the strings file, cut to text's size; empty (logged) when
// it cannot be read.
void ReadText(const char* strings, const char* key, std::span<char> text);

// The package's text with its first "%s" replaced by argument, "%%" read as
// "%" and every other "%" kept as it stands. The text belongs to the package,
// so it is never handed to printf as a format.
void Substitute(std::span<char> out, std::string_view text, std::string_view argument);

// Sets one key of the report; a failure is logged and otherwise ignored.
void ReportSet(const char* key, const char* value);
// A hard finding's report: "can_continue" "no", then the reason.
void WriteBlockReport(const char* reason);
// Blocks with "%s<br>" of the text of key; the result the precheck ends with.
// The caller logs its step's message.
int BlockWithText(const char* strings, const char* key);
// The soft report: the leading note of the strings file, "can_continue"
// "yes", then the reason (empty when nothing was found).
void WriteSoftReport(const char* strings, const char* reason);

}  // namespace kavo::detail
