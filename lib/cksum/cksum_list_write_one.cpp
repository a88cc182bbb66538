#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cksum/cksum_internal.h"
#include "kavo_cksum.h"
#include "klibc_error.h"
#include "klibc_proc.h"
#include "util/bounded.h"
#include "util/unique.h"

namespace {

using namespace kavo;
using namespace kavo::detail;

using LineBuffer = std::array<char, kLineBufferSize>;

// The tool's last output line without its newline; empty when the tool could
// not run, failed or printed nothing, since no entry can be formed then.
bool LastToolLine(const char* file, LineBuffer& last) {
    UniquePopen tool = RunCksumTool(file);
    if (!tool) {
        return false;
    }
    last[0] = '\0';
    LineBuffer line;
    while (KLIBCProcFgets(line.data(), static_cast<int>(line.size()), tool.get()) != nullptr) {
        line[std::strcspn(line.data(), "\n")] = '\0';
        last = line;
    }
    return tool.Close() == 0 && last[0] != '\0';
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
    UniqueFile list(std::fopen(listPath, "we"));
    if (!list) {
        return KLIBC_ERR_OPEN_FAILED;
    }
    if (std::fputs(entry.data(), list.get()) < 0 || !CloseChecked(std::move(list))) {
        return KLIBC_ERR_WRITE_FAILED;
    }
    return 0;
}
