// The checksum list verifier on fuzzed list content, hermetic: a private /tmp
// and the stand-in checksum tool of the unit tests (a copy of the host's POSIX
// cksum). The directory holds known files; a reference verifier written from
// the list format decides whether the list truly matches them, and the
// library must succeed exactly for the lists that do.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../unit/cksum_stand_in.h"
#include "fuzz_support.h"
#include "kavo_cksum.h"

namespace {

using kavo::fuzz::Quote;

struct KnownFile {
    std::string checksum;  // the tool's first token ("0" for a link)
    std::string size;      // the tool's second token (the link's length for a link)
    std::string content;   // empty for a link
    bool link = false;
};

std::string gDir;
std::map<std::pair<dev_t, ino_t>, KnownFile> gKnown;

// The files of the directory: sizes around the four-byte sample, a nested
// file, links inside and outside, and a file outside the directory.
void CreateFiles() {
    const std::string outside = kavo::fuzz::MakeTempDir("outside");
    kavo::fuzz::WriteFile(outside + "/secret", "outside the directory\n");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a", "hello world\n"}, {"b", std::string(1000, 'b') + "\x01\x80\xff"},
        {"empty", ""},          {"three", "xyz"},
        {"d/c", "nested file"},
    };
    ::mkdir((gDir + "/d").c_str(), 0755);
    for (const auto& [name, content] : files) {
        kavo::fuzz::WriteFile(gDir + "/" + name, content);
    }
    FUZZ_CHECK(::symlink("a", (gDir + "/l").c_str()) == 0, "link");
    FUZZ_CHECK(::symlink((outside + "/secret").c_str(), (gDir + "/out").c_str()) == 0, "link");
    for (const auto& [name, content] : files) {
        const std::string path = gDir + "/" + name;
        FILE* tool = ::popen((std::string(kavo::test::kGnuCksum) + " " + path).c_str(), "r");
        char checksum[64] = {};
        char size[64] = {};
        FUZZ_CHECK(tool && std::fscanf(tool, "%63s %63s", checksum, size) == 2, "cksum of " + name);
        ::pclose(tool);
        struct stat st {};
        ::lstat(path.c_str(), &st);
        gKnown[{st.st_dev, st.st_ino}] = {checksum, size, content, false};
    }
    struct stat st {};
    ::lstat((gDir + "/l").c_str(), &st);
    gKnown[{st.st_dev, st.st_ino}] = {"0", "1", "", true};
}

// The list as the verifier reads it: pieces of at most 511 bytes ending at a
// newline, each seen as a C string.
struct Piece {
    std::string text;
    bool last;  // the list ends inside this piece without a newline
};

std::vector<Piece> Pieces(const std::string& list) {
    std::vector<Piece> pieces;
    size_t at = 0;
    while (at < list.size()) {
        size_t end = std::min(list.size(), at + 511);
        const size_t newline = list.find('\n', at);
        if (newline != std::string::npos && newline < end) {
            end = newline + 1;
        }
        const std::string raw = list.substr(at, end - at);
        pieces.push_back({raw.substr(0, raw.find('\0')), end == list.size() && raw.back() != '\n'});
        at = end;
    }
    return pieces;
}

// Tokens of a line up to its newline, split at blanks and tabs.
std::vector<std::string> Tokens(std::string text) {
    text = text.substr(0, text.find('\n'));
    std::vector<std::string> tokens;
    std::string token;
    for (const char c : text) {
        if (c == ' ' || c == '\t') {
            if (!token.empty()) {
                tokens.push_back(token);
            }
            token.clear();
        } else {
            token += c;
        }
    }
    if (!token.empty()) {
        tokens.push_back(token);
    }
    return tokens;
}

struct Totals {
    uint64_t size = 0;
    uint64_t position = 0;
    uint64_t sample = 0;
};

const KnownFile* Resolve(const std::string& name) {
    const std::string path = gDir + "/" + name;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return nullptr;
    }
    const std::string real = resolved;
    std::free(resolved);
    if (!real.starts_with(gDir + "/")) {
        return nullptr;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return nullptr;
    }
    const auto it = gKnown.find({st.st_dev, st.st_ino});
    return it == gKnown.end() ? nullptr : &it->second;
}

int64_t Number(const std::string& token) {
    return std::strtoll(token.c_str(), nullptr, 10);
}

// Whether the entry matches its file, adding it to the totals.
bool EntryMatches(const std::vector<std::string>& fields, Totals& totals) {
    if (fields.size() < 5 || fields[0].size() > 15 || fields[1].size() > 15 ||
        fields[2].size() > 255 || fields[3].size() > 15 || fields[4].size() > 15) {
        return false;
    }
    const KnownFile* file = Resolve(fields[2]);
    if (file == nullptr || fields[0] != file->checksum || fields[1] != file->size) {
        return false;
    }
    const int64_t size = std::strtoll(file->size.c_str(), nullptr, 10);
    const int64_t positionField = Number(fields[3]);
    int64_t sample = 0;
    if (!file->link && size == 0) {
        sample = 2767;
    } else {
        int64_t at = positionField - size;
        if (at < 0) {
            return false;
        }
        if (file->link) {
            sample = at;
        } else {
            if (at + 3 >= size) {
                at = at > 3 ? at - 4 : (size < 4 ? 0 : size - 4);
            }
            if (at + std::min<int64_t>(size, 4) > size) {
                return false;  // the read comes up short
            }
            for (int64_t i = at; i < at + 4 && i < size; ++i) {
                sample += static_cast<unsigned char>(file->content[static_cast<size_t>(i)]);
            }
        }
    }
    if (Number(fields[4]) != sample || Number(fields[1]) != size) {
        return false;
    }
    totals.size += static_cast<uint64_t>(size);
    totals.position += static_cast<uint64_t>(positionField);
    totals.sample += static_cast<uint64_t>(sample);
    return true;
}

bool TrailerMatches(const std::string& afterHash, const Totals& totals) {
    const std::vector<std::string> tokens = Tokens(afterHash);
    if (tokens.size() < 4 || tokens[0] != "Kavocksum") {
        return false;
    }
    const uint64_t expected[] = {totals.size, totals.position, totals.sample};
    for (size_t i = 0; i < 3; ++i) {
        if (tokens[i + 1].size() > 15 ||
            static_cast<uint64_t>(Number(tokens[i + 1])) != expected[i]) {
            return false;
        }
    }
    return true;
}

bool ListMatches(const std::string& list) {
    Totals totals;
    bool anyEntry = false;
    for (const Piece& piece : Pieces(list)) {
        if (piece.text.empty() || piece.text[0] == '\n') {
            return false;
        }
        if (piece.text[0] == '#') {
            return TrailerMatches(piece.text.substr(1), totals) && anyEntry;
        }
        if (!EntryMatches(Tokens(piece.text), totals)) {
            return false;
        }
        if (piece.last) {
            return true;
        }
        anyEntry = true;
    }
    return anyEntry;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavo::fuzz::QuietLogs();
    const std::string failure = kavo::test::MountCksumStandIn();
    if (!failure.empty()) {
        std::fprintf(stderr, "cksum fuzz target: %s (run as root)\n", failure.c_str());
        std::abort();
    }
    gDir = kavo::fuzz::MakeTempDir("cksumdir");
    CreateFiles();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string list(reinterpret_cast<const char*>(data), size);
    kavo::fuzz::WriteFile(gDir + "/checksum.kavo", list);
    const int result = KAVOCksumCheckDir(gDir.c_str());
    const bool matches = ListMatches(list);
    FUZZ_CHECK((result == 0) == matches, "verifier gave " + std::to_string(result) +
                                             ", reference " + (matches ? "match" : "mismatch") +
                                             " for " + Quote(list));
    return 0;
}
