#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "cksum/cksum_internal.h"
#include "file/file_fixed_tmp_internal.h"
#include "kavo_cksum.h"
#include "klibc_error.h"
#include "klibc_file.h"
#include "klibc_proc.h"
#include "util/bounded.h"
#include "util/retry_io.h"
#include "util/unique.h"

namespace {

using namespace kavo;
using namespace kavo::detail;

using LineBuffer = std::array<char, kLineBufferSize>;

// The last of the pieces a reader taking a line, at most 511 characters at a
// time, sees in output, up to its newline.
std::string_view LastPiece(std::string_view output) {
    std::string_view last;
    while (!output.empty()) {
        size_t length = std::min(output.size(), kLineBufferSize - 1);
        if (const size_t newline = output.substr(0, length).find('\n');
            newline != std::string_view::npos) {
            length = newline + 1;
        }
        last = output.substr(0, length);
        output.remove_prefix(length);
    }
    return last.substr(0, last.find_first_of(std::string_view("\n\0", 2)));
}

// The tool's last output line without its newline; empty when the tool could
// not run, failed or printed nothing, since no entry can be formed then. The
// pipe is read directly: a read interrupted by a signal is tried again.
bool LastToolLine(const char* file, LineBuffer& last) {
    UniquePopen tool = RunCksumTool(file);
    if (!tool) {
        return false;
    }
    std::string output;
    std::array<char, 4096> chunk;
    ssize_t got = 0;
    while ((got = ReadRetrying(fileno(tool.get()), chunk.data(), chunk.size())) > 0) {
        output.append(chunk.data(), static_cast<size_t>(got));
    }
    const bool ended = tool.Close() == 0 && got == 0;
    const std::string_view line = LastPiece(output);
    CopyBounded(last, line);
    return ended && !line.empty();
}

// A list written into a shared sticky directory (the volume path is "/tmp" on
// some models) goes where nothing another user planted can redirect it.
UniqueFile CreateList(const char* listPath) {
    if (InSharedStickyDirectory(listPath)) {
        return UniqueFile(KLIBCFileFopenFixedTmp(listPath, "w"));
    }
    return UniqueFile(std::fopen(listPath, "we"));
}

}  // namespace

int KAVOCksumListWriteOne(const char* file, const char* listPath) {
    if (file == nullptr || listPath == nullptr) {
        return KLIBC_ERR_BAD_PARAM;
    }
    LineBuffer toolLine;
    if (!LastToolLine(file, toolLine)) {
        return KLIBC_ERR_SYSCALL;
    }
    int64_t position = -1;
    int64_t sample = 0;
    int64_t size = 0;
    if (const int rc = KAVOCksumSampleGet(file, &position, &sample, &size); rc != 0) {
        return rc;
    }
    std::array<char, kPathBufferSize> entry;
    FormatBounded(entry, "%s %ld %ld\n", toolLine.data(), static_cast<long>(size + position),
                  static_cast<long>(sample));
    UniqueFile list = CreateList(listPath);
    if (!list) {
        return KLIBC_ERR_OPEN_FAILED;
    }
    if (std::fputs(entry.data(), list.get()) < 0 || !CloseChecked(std::move(list))) {
        return KLIBC_ERR_WRITE_FAILED;
    }
    return 0;
}
