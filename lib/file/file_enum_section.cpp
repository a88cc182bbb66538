#include <cctype>

#include "file/file_internal.h"
#include "klibc_error.h"
#include "klibc_file.h"
#include "klibc_list.h"
#include "klibc_string.h"
#include "util/bounded.h"

namespace {

using namespace kavo::detail;

// Header lines are examined in a buffer of this size; longer ones end the call.
constexpr size_t kHeaderSize = 1024;

// "[" first, and after the last "]" (not the first character) only white space.
bool IsSectionHeader(std::string_view text) {
    if (text.empty() || text.front() != '[') {
        return false;
    }
    const size_t close = text.rfind(']');
    if (close == 0 || close == std::string_view::npos) {
        return false;
    }
    for (const char c : text.substr(close + 1)) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace

int KLIBCFileEnumSection(const char* path, KSzList** list) {
    if (path == nullptr || list == nullptr || *list == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const kavo::UniqueFile file = KAVO_OPEN_FOR_READING(path);
    if (!file) {
        return -1;
    }
    // A read error ends the enumeration like the end of the file.
    LineReader reader(file.get());
    while (reader.Next()) {
        const std::string_view text = reader.Text();
        if (!IsSectionHeader(text)) {
            continue;
        }
        if (text.size() >= kHeaderSize) {
            return -1;
        }
        char header[kHeaderSize] = {};
        kavo::CopyBounded(header, text);
        KLIBCStrTrimSpace(header, nullptr);
        const std::string_view trimmed(header);
        const size_t open = trimmed.find('[');
        const size_t close = trimmed.rfind(']');
        // The header test guarantees both brackets, in this order.
        header[close] = '\0';
        if (KLIBCSzListPush(list, header + open + 1) < 0) {
            return -1;
        }
    }
    return (*list)->count;
}
