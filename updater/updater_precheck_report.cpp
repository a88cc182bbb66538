// The precheck's strings file, text substitution and report writer. Logged as
// "updater_util.c".
#include "updater_precheck_report.h"

#include <fcntl.h>
#include <libgen.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kavo_log.h"
#include "klibc_error.h"
#include "klibc_file.h"
#include "updater_precheck.h"
#include "util/bounded.h"

namespace kavo::detail {

namespace {

// One line format for every key, value in double quotes: the page's reader
// strips exactly that pair again, so any text, an empty one included, reads
// back as it was written.
constexpr const char* kReportLineFormat = "%s=\"%s\"\n";

// A language code names one directory under "texts": letters, digits, "_"
// and "-" only, so that no code can reach a file outside the package.
bool IsPlainLanguage(std::string_view code) {
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    };
    return !code.empty() && std::all_of(code.begin(), code.end(), plain);
}

// A text longer than its buffer is cut to it rather than lost.
bool ReadTextCut(const char* strings, const char* key, std::span<char> text) {
    const int needed = KLIBCFileGetKeyValue(strings, key, nullptr, 0, 0);
    if (needed <= 0) {
        return false;
    }
    const UniqueMalloc<char> whole(static_cast<char*>(std::malloc(needed)));
    if (!whole || KLIBCFileGetKeyValue(strings, key, whole.get(), needed, 0) <= 0) {
        return false;
    }
    CopyBounded(text, whole.get());
    KAVO_LOG("Text of %s cut to %zu bytes", key, text.size() - 1);
    return true;
}

}  // namespace

UniqueMalloc<char> CopyProgramPath(const char* programPath) {
    UniqueMalloc<char> copy(strdup(programPath));
    if (!copy) {
        KAVO_LOG("Failed to strdup, err=%m");
    }
    return copy;
}

// unlink never follows a link planted at the report's name.
bool PrepareStringsFile(const char* programPath, const char* language, std::span<char> strings) {
    const UniqueMalloc<char> copy = CopyProgramPath(programPath);
    if (!copy) {
        return false;
    }
    FormatBounded(strings, "%s/texts/%s/strings", dirname(copy.get()), language);
    unlink(kCustomizedReasonPath);
    if (!IsPlainLanguage(language) || KLIBCFileExist(strings.data()) != 1) {
        KAVO_LOG_SLOT("Failed to get strings! %s", strings.data());
        return false;
    }
    return true;
}

void ReadText(const char* strings, const char* key, std::span<char> text) {
    const int read =
        KLIBCFileGetKeyValue(strings, key, text.data(), static_cast<int>(text.size()), 0);
    if (read > 0 ||
        (read < 0 && KLIBCErrGet() == KLIBC_ERR_BUF_TOO_SMALL && ReadTextCut(strings, key, text))) {
        return;
    }
    KAVO_LOG_SLOT("Failed to find key ");
    text[0] = '\0';
}

void Substitute(std::span<char> out, std::string_view text, std::string_view argument) {
    std::string result;
    bool substituted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (text[i] == '%' && next == '%') {
            result += '%';
            ++i;
        } else if (text[i] == '%' && next == 's' && !substituted) {
            result += argument;
            substituted = true;
            ++i;
        } else {
            result += text[i];
        }
    }
    CopyBounded(out, result);
}

// The report's name is fixed in /tmp, where any user may plant a link, FIFO or
// file of their own between its removal and this write; root takes the name
// first, and once root owns the entry of the sticky /tmp nobody else can swap
// it before the writer renames its copy over it.
void ReportSet(const char* key, const char* value) {
    const UniqueFd claimed(KLIBCFileOpenFixedTmp(kCustomizedReasonPath, O_RDONLY | O_CREAT, 0666));
    if (!claimed ||
        KLIBCFileSetKeyValue(kCustomizedReasonPath, key, value, kReportLineFormat) < 0) {
        KAVO_LOG_SLOT("Failed to set key value ");
    }
}

void WriteBlockReport(const char* reason) {
    ReportSet("can_continue", "no");
    ReportSet("reason", reason);
}

int BlockWithText(const char* strings, const char* key) {
    char text[kPrecheckTextSize];
    ReadText(strings, key, text);
    char reason[kPrecheckTextSize + 8];
    FormatBounded(reason, "%s<br>", text);
    WriteBlockReport(reason);
    return UPDT_PRECHECK_REPORTED;
}

void WriteSoftReport(const char* strings, const char* reason) {
    char note[1024];
    ReadText(strings, "must_read_description_short", note);
    ReportSet("leading_note", note);
    ReportSet("can_continue", "yes");
    ReportSet("reason", reason);
}

}  // namespace kavo::detail
