/*
 * Verifies a directory against the checksum list stored in it. KAVOCksumCheckDir reads the list
 * and passes entry lines to VerifyEntry, which writes a reference text, compares the first two
 * fields with it and checks the position and sample fields through KAVOCksumSampleGet. Entries
 * that pass add to the running totals, which a "#" trailer must match. The first failure ends the
 * check with its code. The entries share one reference file, so each must write it before
 * comparing.
 */
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cksum/cksum_internal.h"
#include "kavo_cksum.h"
#include "kavo_log.h"
#include "klibc_error.h"
#include "util/bounded.h"
#include "util/retry_io.h"
#include "util/unique.h"

namespace {

using namespace kavo;
using namespace kavo::detail;

using LineBuffer = std::array<char, kLineBufferSize>;

// Sums over the entries verified so far, compared with a trailer. Unsigned so
// that a list of absurd numbers wraps instead of overflowing.
struct Totals {
    uint64_t size = 0;
    uint64_t position = 0;
    uint64_t sample = 0;
};

// The resolved entry must be the directory itself or lie below it; a bare
// prefix test would let "/tmp/bootmnt2/x" pass for "/tmp/bootmnt".
bool IsSameOrBelow(std::string_view resolved, std::string_view directory) {
    if (!resolved.starts_with(directory)) {
        return false;
    }
    // The size test comes first, so the index stays in range. With "/tmp/bootmnt" (12 characters),
    // "/tmp/bootmnt/x" has '/' at index 12 and passes, while "/tmp/bootmnt2/x" has '2' and fails.
    // A directory of "/" already ends in the slash, so "/etc" passes too.
    return resolved.size() == directory.size() || directory.ends_with('/') ||
           resolved[directory.size()] == '/';
}

bool EntryInsideDirectory(const char* dir, const char* entryPath) {
    // Both sides are resolved, so neither ".." in a listed name nor a link can lead outside
    // unnoticed. A missing entry or a dangling link does not resolve and is refused here.
    const UniqueMalloc<char> dirResolved(::realpath(dir, nullptr));
    const UniqueMalloc<char> entryResolved(::realpath(entryPath, nullptr));
    if (!dirResolved || !entryResolved) {
        KAVO_LOG_SLOT("Failed to get realpath");
        return false;
    }
    if (!IsSameOrBelow(entryResolved.get(), dirResolved.get())) {
        KAVO_LOG("Realpath is not compatible with input path");
        return false;
    }
    return true;
}

int WriteFixedReference(UniqueFile out, const char* text) {
    // The text may sit in the buffer until the close, so a full disk can show up only there; both
    // results count.
    if (std::fputs(text, out.get()) < 0 || !CloseChecked(std::move(out))) {
        return KLIBC_ERR_SYSCALL;
    }
    return 0;
}

// The tool's output is read from the pipe itself: a read interrupted by a
// signal is tried again, never taken for the end of the output.
int CopyToolOutput(const char* entryPath, UniqueFile out) {
    UniquePopen tool = RunCksumTool(entryPath);
    if (!tool) {
        return KLIBC_ERR_SYSCALL;
    }
    std::array<char, 4096> chunk;
    ssize_t got = 0;
    while ((got = ReadRetrying(fileno(tool.get()), chunk.data(), chunk.size())) > 0) {
        const auto size = static_cast<size_t>(got);
        if (std::fwrite(chunk.data(), 1, size, out.get()) != size) {
            tool.Close();
            return KLIBC_ERR_WRITE_FAILED;
        }
    }
    // Zero is the end of the output, a negative count a failed read.
    if (got < 0) {
        tool.Close();
        return KLIBC_ERR_SYSCALL;
    }
    // Output from a tool that exits with an error is refused, even if all of it was copied.
    if (tool.Close() != 0) {
        return KLIBC_ERR_SYSCALL;
    }
    return CloseChecked(std::move(out)) ? 0 : KLIBC_ERR_WRITE_FAILED;
}

// The text fields 1 and 2 are compared with, by the kind lstat reports.
int WriteReference(const char* entryPath, const struct stat& st) {
    // Opened before the kind is looked at, so an earlier entry's text is never compared with this
    // one.
    UniqueFile out = CreateReferenceFile();
    if (!out) {
        return KLIBC_ERR_SYSCALL;
    }
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        return WriteFixedReference(std::move(out), "0 0\n");
    }
    // For a link, lstat's size is the length of the target path: a link to "boot.img" gives "0 8".
    if (S_ISLNK(st.st_mode)) {
        std::array<char, 32> text;
        FormatBounded(text, "0 %ld\n", static_cast<long>(st.st_size));
        return WriteFixedReference(std::move(out), text.data());
    }
    return CopyToolOutput(entryPath, std::move(out));
}

int CompareReference(std::string_view checksum, std::string_view size) {
    const UniqueFile in = OpenReferenceFile();
    if (!in) {
        return KLIBC_ERR_OPEN_FAILED;
    }
    LineBuffer line;
    if (std::fgets(line.data(), line.size(), in.get()) == nullptr || line[0] == '\n' ||
        line[0] == '\0') {
        return KAVO_CKSUM_ERR_MISMATCH;
    }
    TokenReader tokens(line.data());
    // Compared as text, so "007" does not match "7". A missing or oversized token is null and
    // differs from any field. Further tokens on the line are ignored.
    if (tokens.Next(kNumberFieldLimit) != checksum || tokens.Next(kNumberFieldLimit) != size) {
        return KAVO_CKSUM_ERR_MISMATCH;
    }
    return 0;
}

int VerifyEntry(const char* dir, std::string_view line, Totals& totals) {
    // Fields stand in the order checksum, size, name, position, sample, as in "123 10 a.bin 4 77".
    // A name cannot hold a blank, which would end its token.
    TokenReader fields(line);
    const auto checksum = fields.Next(kNumberFieldLimit);
    const auto size = fields.Next(kNumberFieldLimit);
    const auto name = fields.Next(kNameFieldLimit);
    if (!checksum || !size || !name) {
        return KAVO_CKSUM_ERR_MISMATCH;
    }
    std::array<char, kPathBufferSize> entryPath;
    // The name is a view into the line with no terminator of its own, so its length is passed
    // along.
    FormatBounded(entryPath, "%s/%.*s", dir, static_cast<int>(name->size()), name->data());
    if (!EntryInsideDirectory(dir, entryPath.data())) {
        return KAVO_CKSUM_ERR_MISMATCH;
    }
    const auto positionField = fields.Next(kNumberFieldLimit);
    const auto sampleField = fields.Next(kNumberFieldLimit);
    if (!positionField || !sampleField) {
        return KAVO_CKSUM_ERR_MISMATCH;
    }
    struct stat st {};
    if (::lstat(entryPath.data(), &st) != 0) {
        return KLIBC_ERR_STAT_FAILED;
    }
    if (const int rc = WriteReference(entryPath.data(), st); rc != 0) {
        return rc;
    }
    int64_t position = ParseDecimal(*positionField);
    // Added before the call below, which gets position by pointer: the total is over the positions
    // as listed.
    totals.position += static_cast<uint64_t>(position);
    int64_t sample = 0;
    int64_t fileSize = 0;
    if (const int rc = KAVOCksumSampleGet(entryPath.data(), &position, &sample, &fileSize);
        rc != 0) {
        return rc;
    }
    // The size is checked twice: here as a number against the sampled file, and in
    // CompareReference as text.
    if (ParseDecimal(*sampleField) != sample || ParseDecimal(*size) != fileSize) {
        return KAVO_CKSUM_ERR_MISMATCH;
    }
    totals.sample += static_cast<uint64_t>(sample);
    if (const int rc = CompareReference(*checksum, *size); rc != 0) {
        return rc;
    }
    totals.size += static_cast<uint64_t>(fileSize);
    return 0;
}

// afterHash: the trailer line without its leading "#".
int VerifyTrailer(std::string_view afterHash, const Totals& totals, bool anyEntry) {
    TokenReader tokens(afterHash);
    // The limit is the whole text, so the word is never too long to read; blanks after the "#" are
    // skipped.
    if (tokens.Next(afterHash.size()) != "Kavocksum") {
        return KAVO_CKSUM_ERR_MISMATCH;
    }
    for (const uint64_t total : {totals.size, totals.position, totals.sample}) {
        const auto token = tokens.Next(kNumberFieldLimit);
        // The parsed value is cast as the sums were, so a negative or wrapped total still compares
        // equal. Sizes 10 and 20 need 30 as the first number.
        if (!token || static_cast<uint64_t>(ParseDecimal(*token)) != total) {
            return KAVO_CKSUM_ERR_MISMATCH;
        }
    }
    // A trailer with no entry before it fails, even if its numbers are all zero.
    return anyEntry ? 0 : KAVO_CKSUM_ERR_MISMATCH;
}

}  // namespace

int KAVOCksumCheckDir(const char* dir) {
    if (dir == nullptr || dir[0] == '\0') {
        return KAVO_CKSUM_ERR_NO_DIR;
    }
    std::array<char, kPathBufferSize> listPath;
    FormatBounded(listPath, "%s/%s", dir, kListName);
    const UniqueFile list(std::fopen(listPath.data(), "re"));
    if (!list) {
        return KLIBC_ERR_OPEN_FAILED;
    }
    Totals totals;
    bool anyEntry = false;
    LineBuffer line;
    while (std::fgets(line.data(), line.size(), list.get()) != nullptr) {
        const std::string_view text(line.data());
        if (text.empty() || text.front() == '\n') {
            return KAVO_CKSUM_ERR_MISMATCH;
        }
        // The trailer decides the result; lines after it are not read.
        if (text.front() == '#') {
            return VerifyTrailer(text.substr(1), totals, anyEntry);
        }
        if (const int rc = VerifyEntry(dir, text, totals); rc != 0) {
            return rc;
        }
        // A last line without newline ends the list here.
        if (std::feof(list.get())) {
            return 0;
        }
        anyEntry = true;
    }
    // Reached at the end of the file when no trailer came; an empty list fails here.
    return anyEntry ? 0 : KAVO_CKSUM_ERR_MISMATCH;
}
