/*
 * Supplies the settings readers with file opening, line reading and key splitting.
 * LineReader::Next hands out views into one block and calls Fill when no complete line is left in
 * it; SplitKeyLine then cuts a line into views without copying. Such views last only until the
 * next call of Next, which may move or reallocate the block.
 */
#include "file/file_internal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "klibc_error.h"
#include "string/string_internal.h"
#include "util/retry_io.h"

namespace kavo::detail {

UniqueFile OpenForReading(const char* path, const char* module, int line) {
    UniqueFile file(std::fopen(path, "re"));
    struct stat st {};
    // Opening a directory for reading can succeed and fail only at the first read, so it is turned
    // away here.
    if (file && (fstat(fileno(file.get()), &st) != 0 || S_ISDIR(st.st_mode))) {
        file.reset();
    }
    if (!file) {
        KLIBCErrSet(KLIBC_ERR_OPEN_FAILED, module, line);
    }
    return file;
}

namespace {

constexpr size_t kReadBlockSize = 64 * 1024;

}  // namespace

bool LineReader::Next() {
    line_ = {};
    for (;;) {
        const char* unread = block_.get() + begin_;
        const size_t available = filled_ - begin_;
        // scanned_ counts the unread bytes already searched, so a long line is not searched from
        // its start after each Fill. It is relative to begin_ and so survives the move to the
        // front.
        const void* newline = available > scanned_
                                  ? std::memchr(unread + scanned_, '\n', available - scanned_)
                                  : nullptr;
        if (newline != nullptr) {
            const size_t length =
                static_cast<size_t>(static_cast<const char*>(newline) - unread) + 1;
            line_ = {unread, length};
            begin_ += length;
            scanned_ = 0;
            return true;
        }
        scanned_ = available;
        // The end is acted on only once no newline remains: leftover bytes form a last line, and
        // the next call reports the end.
        if (atEnd_) {
            if (available == 0) {
                end_ = ReadEnd::kEndOfFile;
                return false;
            }
            line_ = {unread, available};  // the last line, without a newline
            begin_ = filled_;
            scanned_ = 0;
            return true;
        }
        if (!Fill()) {
            return false;
        }
    }
}

bool LineReader::Fill() {
    // Unread bytes move to the front; a line longer than the block doubles it.
    const size_t unread = filled_ - begin_;
    if (begin_ > 0) {
        std::memmove(block_.get(), block_.get() + begin_, unread);
        begin_ = 0;
        filled_ = unread;
    }
    // Growing a full block, from 64 KiB to 128 KiB for instance, keeps the read size above zero,
    // so a result of 0 can only mean the end of the file.
    if (filled_ == capacity_) {
        const size_t grown = capacity_ == 0 ? kReadBlockSize : capacity_ * 2;
        char* larger = static_cast<char*>(std::realloc(block_.get(), grown));
        if (larger == nullptr) {
            end_ = ReadEnd::kNoMemory;
            return false;
        }
        // realloc has already disposed of the old block; reset without release would free it
        // again. When realloc fails, the old block stays owned.
        block_.release();
        block_.reset(larger);
        capacity_ = grown;
    }
    const ssize_t got = ReadRetrying(fd_, block_.get() + filled_, capacity_ - filled_);
    if (got < 0) {
        end_ = ReadEnd::kError;
        return false;
    }
    filled_ += static_cast<size_t>(got);
    atEnd_ = got == 0;
    return true;
}

std::string_view LineReader::Text() const {
    const std::string_view line = Line();
    // Cuts at an embedded NUL, as C string functions would; without one, find gives npos and the
    // whole line is kept.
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
    // "==a=b" gives key field "a", spelled key "==a" and value "b". An empty line or one made only
    // of "=" is no key line.
    const size_t fieldStart = text.find_first_not_of('=');
    if (fieldStart == std::string_view::npos) {
        return std::nullopt;
    }
    const size_t fieldEnd = text.find('=', fieldStart);
    KeyLine parts;
    // A line without a separator still names a key, with an empty value. keyField may keep the
    // newline here, which KeyFieldIs trims away.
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
    // The caller owns the copy and must check for null, the result when memory runs out.
    UniqueMalloc<char> copy(static_cast<char*>(std::malloc(text.size() + 1)));
    if (copy) {
        std::memcpy(copy.get(), text.data(), text.size());
        copy.get()[text.size()] = '\0';
    }
    return copy;
}

bool KeyFieldIs(const KeyLine& parts, std::string_view key) {
    // Only the file's side is trimmed, so a key passed with outer white space never matches.
    return TrimSpaceView(parts.keyField) == key;
}

}  // namespace kavo::detail
