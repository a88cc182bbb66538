#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <span>

#include "file/file_fixed_tmp_internal.h"
#include "file/file_internal.h"
#include "klibc_error.h"
#include "klibc_file.h"
#include "util/bounded.h"

namespace {

using namespace kavo;
using namespace kavo::detail;

constexpr const char* kDefaultFormat = "%s=%s\n";
constexpr size_t kTempNameSize = 4096;

// The caller chooses between the two line formats; both take (key, value).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
bool WriteKeyLine(FILE* out, const char* format, const char* key, const char* value) {
    return std::fprintf(out, format, key, value) >= 0;
}
#pragma GCC diagnostic pop

bool WriteRaw(FILE* out, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

// Writes, syncs and closes a stream; false when any step failed.
bool FinishStream(UniqueFile file) {
    const bool synced = std::fflush(file.get()) == 0 && fsync(fileno(file.get())) == 0;
    return std::fclose(file.release()) == 0 && synced;
}

// A missing file becomes a file of just the new line. It is created
// exclusively so that nothing that appeared meanwhile is truncated, and
// removed again when it could not be completed. In a shared sticky directory
// whatever another user planted at the name is replaced first.
int CreateWithLine(const char* path, bool shared, const char* format, const char* key,
                   const char* value) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL;
    UniqueFd fd(shared ? KLIBCFileOpenFixedTmp(path, kFlags, 0666)
                       : open(path, kFlags | O_CLOEXEC, 0666));
    if (!fd) {
        KLIBC_FAIL(KLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    ScopeGuard removeIncomplete([path] { unlink(path); });
    UniqueFile out(fdopen(fd.get(), "w"));
    if (!out) {
        KLIBC_FAIL(KLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    fd.release();
    if (!WriteKeyLine(out.get(), format, key, value) || !FinishStream(std::move(out))) {
        KLIBC_FAIL(KLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    removeIncomplete.Dismiss();
    return 1;
}

// Copies in to out with the first definition of key set to value and every
// later one dropped; appends the definition when there was none. Records the
// failure and returns false.
bool CopyWithValue(FILE* in, FILE* out, const char* key, const char* value, const char* format) {
    LineReader reader(in);
    bool replaced = false;
    bool endsWithNewline = true;
    bool empty = true;
    while (reader.Next()) {
        const std::string_view line = reader.Line();
        empty = false;
        endsWithNewline = line.back() == '\n';
        const auto parts = SplitKeyLine(reader.Text());
        const bool matches = parts && KeyFieldIs(*parts, key);
        bool written = true;
        if (!matches) {
            written = WriteRaw(out, line);
        } else if (!replaced) {
            // Keep the key exactly as the file spells it.
            const UniqueMalloc<char> spelledKey = CopyText(parts->spelledKey);
            if (!spelledKey) {
                KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
                return false;
            }
            written = WriteKeyLine(out, format, spelledKey.get(), value);
            replaced = true;
        }
        if (!written) {
            KLIBC_FAIL(KLIBC_ERR_WRITE_FAILED);
            return false;
        }
    }
    if (reader.End() != ReadEnd::kEndOfFile) {
        KLIBC_FAIL(reader.End() == ReadEnd::kNoMemory ? KLIBC_ERR_OUT_OF_MEMORY
                                                      : KLIBC_ERR_WRITE_FAILED);
        return false;
    }
    if (!replaced && ((!empty && !endsWithNewline && !WriteRaw(out, "\n")) ||
                      !WriteKeyLine(out, format, key, value))) {
        KLIBC_FAIL(KLIBC_ERR_WRITE_FAILED);
        return false;
    }
    return true;
}

// Syncs the copy and gives it the old file's owner, group and permission bits.
bool SealCopy(UniqueFile out, const struct stat& old) {
    const int fd = fileno(out.get());
    const bool sealed = std::fflush(out.get()) == 0 && fsync(fd) == 0 &&
                        fchown(fd, old.st_uid, old.st_gid) == 0 &&
                        fchmod(fd, old.st_mode & 07777) == 0;
    if (!sealed) {
        KLIBC_FAIL(KLIBC_ERR_WRITE_FAILED);
        return false;
    }
    if (std::fclose(out.release()) != 0) {
        KLIBC_FAIL(KLIBC_ERR_WRITE_FAILED);
        return false;
    }
    return true;
}

enum class Target { kMissing, kOpened, kPlanted, kUnusable };

// Opens the file to rewrite. In a shared sticky directory (/tmp) only a plain
// file of this user is read: a link, FIFO, device or another user's file there
// is kPlanted, never opened, and its owner and contents are not carried over.
Target OpenTarget(const char* path, bool shared, UniqueFile* in) {
    if (shared) {
        struct stat st {};
        if (lstat(path, &st) != 0) {
            return errno == ENOENT ? Target::kMissing : Target::kUnusable;
        }
        if (S_ISDIR(st.st_mode)) {
            return Target::kUnusable;
        }
        if (!IsOwnPlainFile(st)) {
            return Target::kPlanted;
        }
        in->reset(KLIBCFileFopenFixedTmp(path, "r"));
        return *in ? Target::kOpened : Target::kUnusable;
    }
    in->reset(std::fopen(path, "re"));
    if (*in) {
        return Target::kOpened;
    }
    // Only a missing file is created; any other failure must not touch the target.
    return errno == ENOENT ? Target::kMissing : Target::kUnusable;
}

}  // namespace

int KLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* format) {
    if (path == nullptr || key == nullptr || value == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (format == nullptr) {
        format = kDefaultFormat;
    }
    const bool shared = InSharedStickyDirectory(path);
    UniqueFile in;
    switch (OpenTarget(path, shared, &in)) {
        case Target::kMissing:
        case Target::kPlanted:
            return CreateWithLine(path, shared, format, key, value);
        case Target::kUnusable:
            KLIBC_FAIL(KLIBC_ERR_OPEN_FAILED);
            return -1;
        case Target::kOpened:
            break;
    }
    struct stat old {};
    if (fstat(fileno(in.get()), &old) != 0) {
        KLIBC_FAIL(KLIBC_ERR_STAT_FAILED);
        return -1;
    }
    if (S_ISDIR(old.st_mode)) {
        KLIBC_FAIL(KLIBC_ERR_OPEN_FAILED);
        return -1;
    }

    // The copy lives beside the target so that the final rename replaces it atomically.
    char tempName[kTempNameSize];
    if (!FormatBounded(tempName, "%s.XXXXXX", path)) {
        KLIBC_FAIL(KLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    UniqueFd tempFd(mkostemp(tempName, O_CLOEXEC));
    if (!tempFd) {
        KLIBC_FAIL(KLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    ScopeGuard removeTemp([&tempName] { unlink(tempName); });
    UniqueFile out(fdopen(tempFd.get(), "w"));
    if (!out) {
        KLIBC_FAIL(KLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    tempFd.release();

    if (!CopyWithValue(in.get(), out.get(), key, value, format) || !SealCopy(std::move(out), old)) {
        return -1;
    }
    if (rename(tempName, path) != 0) {
        KLIBC_FAIL(KLIBC_ERR_RENAME_FAILED);
        return -1;
    }
    removeTemp.Dismiss();
    return 1;
}
