#include "file/file_internal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "klibc_error.h"
#include "klibc_string.h"

namespace kavo::detail {

UniqueFile OpenForReading(const char* path, const char* module, int line) {
    UniqueFile file(std::fopen(path, "re"));
    struct stat st {};
    if (file && (fstat(fileno(file.get()), &st) != 0 || S_ISDIR(st.st_mode))) {
        file.reset();
    }
    if (!file) {
        KLIBCErrSet(KLIBC_ERR_OPEN_FAILED, module, line);
    }
    return file;
}

bool LineReader::Next() {
    char* raw = buffer_.release();
    errno = 0;
    length_ = getline(&raw, &capacity_, file_);
    buffer_.reset(raw);
    if (length_ >= 0) {
        return true;
    }
    length_ = 0;
    if (std::feof(file_)) {
        end_ = ReadEnd::kEndOfFile;
    } else {
        end_ = errno == ENOMEM ? ReadEnd::kNoMemory : ReadEnd::kError;
    }
    return false;
}

std::string_view LineReader::Text() const {
    const std::string_view line = Line();
    return line.substr(0, line.find('\0'));
}

bool IsCommentLine(std::string_view text) {
    return !text.empty() && (text.front() == ';' || text.front() == '#');
}

namespace {

std::string_view WithoutFinalNewline(std::string_view text) {
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::optional<KeyLine> SplitKeyLine(std::string_view text) {
    if (IsCommentLine(text)) {
        return std::nullopt;
    }
    const size_t fieldStart = text.find_first_not_of('=');
    if (fieldStart == std::string_view::npos) {
        return std::nullopt;
    }
    const size_t fieldEnd = text.find('=', fieldStart);
    KeyLine parts;
    if (fieldEnd == std::string_view::npos) {
        parts.keyField = text.substr(fieldStart);
        parts.spelledKey = WithoutFinalNewline(text);
        return parts;
    }
    parts.keyField = text.substr(fieldStart, fieldEnd - fieldStart);
    // Leading "=" stay part of the spelling so that a rewritten line keeps its key.
    parts.spelledKey = text.substr(0, fieldEnd);
    parts.rawValue = WithoutFinalNewline(text.substr(fieldEnd + 1));
    return parts;
}

UniqueMalloc<char> CopyText(std::string_view text) {
    UniqueMalloc<char> copy(static_cast<char*>(std::malloc(text.size() + 1)));
    if (copy) {
        std::memcpy(copy.get(), text.data(), text.size());
        copy.get()[text.size()] = '\0';
    }
    return copy;
}

UniqueMalloc<char> TrimmedCopy(std::string_view text) {
    UniqueMalloc<char> copy = CopyText(text);
    if (copy) {
        KLIBCStrTrimSpace(copy.get(), nullptr);
    }
    return copy;
}

KeyMatch MatchKeyField(const KeyLine& parts, std::string_view key) {
    const UniqueMalloc<char> trimmed = TrimmedCopy(parts.keyField);
    if (!trimmed) {
        return KeyMatch::kNoMemory;
    }
    return key == trimmed.get() ? KeyMatch::kYes : KeyMatch::kNo;
}

}  // namespace kavo::detail
