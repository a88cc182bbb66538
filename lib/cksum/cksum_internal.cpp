/*
 * Holds the token rules, the tool's pipe and the reference file access that list writing and list
 * checking build on.
 */
#include "cksum/cksum_internal.h"

#include <cstdlib>
#include <string>

#include "klibc_file.h"
#include "klibc_proc.h"

namespace kavo::detail {

namespace {

bool IsSeparator(char c) {
    return c == ' ' || c == '\t';
}

// Newline and NUL end a token but are not skipped as separators, so Next keeps returning null at
// the line's end.
bool EndsToken(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\0';
}

}  // namespace

std::optional<std::string_view> TokenReader::Next(size_t limit) {
    while (!rest_.empty() && IsSeparator(rest_.front())) {
        rest_.remove_prefix(1);
    }
    size_t length = 0;
    while (length < rest_.size() && !EndsToken(rest_[length])) {
        ++length;
    }
    // An oversized token is not consumed; the next call meets it again.
    if (length == 0 || length > limit) {
        return std::nullopt;
    }
    const std::string_view token = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return token;
}

int64_t ParseDecimal(std::string_view token) {
    // strtoll needs a terminator, which a view lacks.
    const std::string text(token);
    return std::strtoll(text.c_str(), nullptr, 10);
}

UniquePopen RunCksumTool(const char* path) {
    return UniquePopen(KLIBCProcPopen(kCksumTool, "r", "-o", "3", path, nullptr));
}

UniqueFile CreateReferenceFile() {
    return UniqueFile(KLIBCFileFopenFixedTmp(kReferencePath, "w"));
}

UniqueFile OpenReferenceFile() {
    return UniqueFile(KLIBCFileFopenFixedTmp(kReferencePath, "r"));
}

bool CloseChecked(UniqueFile file) {
    // release() gives up ownership first, so the file is not closed twice.
    return std::fclose(file.release()) == 0;
}

}  // namespace kavo::detail
