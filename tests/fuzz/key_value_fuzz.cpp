// Key-value files: arbitrary file bytes are read with the library and with a
// reference reader written from the file format (first and last match, every
// buffer size, the multi-key reader); then a key is set and must read back as
// written while every other key keeps its value.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "klibc_file.h"
#include "klibc_hash.h"
#include "klibc_list.h"

namespace {

using kavo::fuzz::Input;
using kavo::fuzz::Quote;

// Set once at start-up. Each input rewrites this one file, and the check functions read it through
// the library, so the content they are given must be what it holds at that moment.
std::string gPath;

// Cuts outer blanks first and then at most one pair of double quotes, so blanks inside the quotes
// survive: `" a "` in quotes gives ` a ` with both spaces.
std::string Trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return "";
    }
    std::string_view result = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
    // The size test keeps a lone quote character, which is both front and back, from counting as a
    // pair.
    if (result.size() >= 2 && result.front() == '"' && result.back() == '"') {
        result = result.substr(1, result.size() - 2);
    }
    return std::string(result);
}

// Each line keeps its newline, and a last line without one is still returned. No line is ever
// empty, which lets callers look at line[0] without a test.
std::vector<std::string> Lines(const std::string& content) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        const size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        lines.push_back(content.substr(start, end + 1 - start));
        start = end + 1;
    }
    return lines;
}

struct KeyLine {
    std::string key;                   // trimmed
    std::optional<std::string> value;  // trimmed; none when the line has no value
};

// A line as the key operations see it: up to its first NUL. The key field is
// split off the line with its newline (a blank line holds the empty key), the
// value ends before the newline.
std::optional<KeyLine> ParseKeyLine(std::string line) {
    line = line.substr(0, line.find('\0'));
    if (line.empty() || line[0] == '#' || line[0] == ';') {
        return std::nullopt;
    }
    // Leading equals signs are skipped, so "==a=b" has the key a and the value b; a line of
    // nothing but equals signs holds no key at all.
    const size_t keyStart = line.find_first_not_of('=');
    if (keyStart == std::string::npos) {
        return std::nullopt;
    }
    const size_t keyEnd = line.find('=', keyStart);
    KeyLine parsed{Trim(std::string_view(line).substr(keyStart, keyEnd - keyStart)), std::nullopt};
    if (keyEnd == std::string::npos) {
        return parsed;
    }
    // The newline has to go before the emptiness test: "a=\n" then has no value, while "a= \n" has
    // one that trims to the empty string.
    std::string_view raw = std::string_view(line).substr(keyEnd + 1);
    if (raw.ends_with('\n')) {
        raw.remove_suffix(1);
    }
    if (!raw.empty()) {
        parsed.value = Trim(raw);
    }
    return parsed;
}

// The value of key as the reader must find it; none when absent or without value.
std::optional<std::string> ReferenceValue(const std::string& content, const std::string& key,
                                          bool lastMatch) {
    std::optional<std::string> found;
    for (const std::string& line : Lines(content)) {
        const auto parsed = ParseKeyLine(line);
        if (!parsed || parsed->key != key) {
            continue;
        }
        // A matching line without a value does not clear an earlier find: for the last match,
        // "a=1\na\n" still gives 1.
        if (parsed->value) {
            found = parsed->value;
        }
        // The first matching line decides even when it has no value, so the first match in
        // "a\na=1\n" is none.
        if (!lastMatch) {
            break;
        }
    }
    return found;
}

// Measures the value with a null buffer, then reads it into a buffer whose size the input picks,
// for the first and the last match. gPath must already hold content.
void CheckRead(const std::string& content, const std::string& key, int sizeChoice) {
    for (const bool last : {false, true}) {
        const int flags = last ? KLIBC_FILE_LAST_MATCH : 0;
        const auto expected = ReferenceValue(content, key, last);
        // The length counts the terminating NUL, which tells an empty value (1) from an absent one
        // (0).
        const int wanted = expected ? static_cast<int>(expected->size()) + 1 : 0;
        const std::string what =
            std::string(last ? "last " : "") + "value of " + Quote(key) + " in " + Quote(content);
        FUZZ_CHECK(KLIBCFileGetKeyValue(gPath.c_str(), key.c_str(), nullptr, 0, flags) == wanted,
                   what + ": measured length");
        // Sizes run from 1 to wanted + 2, covering too small, exact and roomy. For "abc" wanted is
        // 4: a choice of 8 gives size 3, which must fail, and 9 gives size 4, which just fits.
        const int size = 1 + sizeChoice % (wanted + 2);
        const auto buffer = std::make_unique<char[]>(static_cast<size_t>(size));
        // make_unique zeroes the array, which would hide a terminator the library failed to write.
        std::memset(buffer.get(), 'Z', static_cast<size_t>(size));
        const int got = KLIBCFileGetKeyValue(gPath.c_str(), key.c_str(), buffer.get(), size, flags);
        if (wanted > size) {
            FUZZ_CHECK(got == -1, what + ": too small a buffer gave " + std::to_string(got));
        } else if (wanted == 0) {
            FUZZ_CHECK(got == 0, what + ": absent key gave " + std::to_string(got));
        } else {
            FUZZ_CHECK(got == wanted && *expected == std::string_view(buffer.get()),
                       what + " is " +
                           Quote(std::string(buffer.get(), strnlen(buffer.get(), size))) +
                           ", reference " + Quote(*expected));
        }
    }
}

// The multi-key reader without and with a key list.
void CheckGetKeys(const std::string& content, const std::string& separators,
                  const std::vector<std::string>& keys) {
    if (separators.empty() || content.find('\0') != std::string::npos) {
        return;
    }
    for (const bool withList : {false, true}) {
        std::map<std::string, std::string> expected;
        // Keys still to be found. Each is erased at its first hit, so with a list the first line
        // for a key wins, while without one later lines overwrite: "a=1\na=2" split at "=" gives 1
        // and 2 respectively.
        std::set<std::string> wanted(keys.begin(), keys.end());
        for (const std::string& line : Lines(content)) {
            if (withList && wanted.empty()) {
                break;
            }
            if (line[0] == '#' || line[0] == ';') {
                continue;
            }
            const size_t start = line.find_first_not_of(separators);
            const size_t end =
                start == std::string::npos ? start : line.find_first_of(separators, start);
            // Without a separator after the key the line is skipped. "a=\n" does count here, with
            // an empty value, unlike in ParseKeyLine.
            if (end == std::string::npos) {
                continue;
            }
            const std::string key = Trim(line.substr(start, end - start));
            const std::string value = Trim(line.substr(end + 1));
            if (!withList) {
                expected[key] = value;
            } else if (wanted.erase(key) == 1) {
                expected[key] = value;
            }
        }
        KSzList* list = nullptr;
        if (withList) {
            list = KLIBCSzListAlloc(0);
            for (const std::string& key : keys) {
                KLIBCSzListPush(&list, key.c_str());
            }
        }
        KSzHash* hash = KLIBCSzHashAlloc(0);
        const int n = KLIBCFileGetKeys(gPath.c_str(), list, &hash, separators.c_str());
        const std::string what =
            std::string("keys ") + (withList ? "of a list " : "") + "split at " + Quote(separators);
        // The counts must agree as well as the values below, since the loop over the expected
        // entries alone would not notice a surplus one.
        FUZZ_CHECK(n == static_cast<int>(expected.size()) && hash->count == n,
                   what + ": " + std::to_string(n) + " entries, reference " +
                       std::to_string(expected.size()));
        for (const auto& [key, value] : expected) {
            const char* got = KLIBCSzHashGetValue(hash, key.c_str());
            FUZZ_CHECK(got != nullptr && value == got, what + ": value of " + Quote(key) + " is " +
                                                           Quote(got ? got : "(null)") +
                                                           ", reference " + Quote(value));
        }
        KLIBCSzHashFree(hash);
        KLIBCSzListFree(list);
    }
}

// Whether the writer's line for key and value reads back as exactly value.
bool Representable(const std::string& key, const std::string& value, bool quoted) {
    const auto clean = [](const std::string& text) {
        // The explicit length 2 is needed because a plain C string would end at the NUL and leave
        // only the newline in the set.
        return text.find_first_of(std::string("\n\0", 2)) == std::string::npos;
    };
    if (key.empty() || !clean(key) || key.find('=') != std::string::npos || Trim(key) != key ||
        key[0] == '#' || key[0] == ';' || !clean(value)) {
        return false;
    }
    // Quotes protect outer blanks and the empty value; unquoted, "k=" reads as having no value and
    // " v" would lose its blank.
    return quoted || (!value.empty() && Trim(value) == value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavo::fuzz::QuietLogs();
    // Must come before the directory is made, so that it lands on the private /tmp.
    kavo::fuzz::EnterPrivateMounts();
    gPath = kavo::fuzz::MakeTempDir("kv") + "/settings.conf";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in({data, size});
    // The order of these reads is the input layout. Changing it gives saved inputs another
    // meaning. Bytes 9, 1, 1, 'a', 1, 'b', 1, '=' mean size choice 9, quoted, key a, value b and
    // separator "="; the rest is the file.
    const int sizeChoice = in.Byte();
    const bool quoted = in.Pick(2) == 1;
    const std::string setKey = in.Text(16);
    const std::string setValue = in.Text(32);
    const std::string separators = in.Text(3);
    const std::string content = in.Rest();
    kavo::fuzz::WriteFile(gPath, content);

    // Every key the file spells, the key to set and one that is absent.
    std::vector<std::string> probes = {setKey, "absent-key"};
    for (const std::string& line : Lines(content)) {
        // The limit includes the two fixed probes, so at most ten keys come from the file, repeats
        // included.
        if (const auto parsed = ParseKeyLine(line); parsed && probes.size() < 12) {
            probes.push_back(parsed->key);
        }
    }
    for (const std::string& key : probes) {
        CheckRead(content, key, sizeChoice);
    }
    // Skips the two fixed probes, leaving only keys the file spells.
    CheckGetKeys(content, separators, {probes.begin() + 2, probes.end()});

    if (!Representable(setKey, setValue, quoted)) {
        return 0;
    }
    const int set = KLIBCFileSetKeyValue(gPath.c_str(), setKey.c_str(), setValue.c_str(),
                                         quoted ? "%s=\"%s\"\n" : nullptr);
    FUZZ_CHECK(set == 1, "set " + Quote(setKey) + " failed");
    const std::string written = kavo::fuzz::ReadFile(gPath);
    // Both modes must give the new value, even where the key stood on several lines before.
    for (const bool last : {false, true}) {
        const auto value = ReferenceValue(written, setKey, last);
        FUZZ_CHECK(value && *value == setValue,
                   "after setting " + Quote(setKey) + " to " + Quote(setValue) + " it reads " +
                       Quote(value.value_or("(none)")) + "; file " + Quote(written));
        for (const std::string& key : probes) {
            // Other keys are compared by the reference reader on both texts, so an error in the
            // library's reader cannot mask damage done by its writer.
            FUZZ_CHECK(
                key == setKey ||
                    ReferenceValue(written, key, last) == ReferenceValue(content, key, last),
                "setting " + Quote(setKey) + " changed " + Quote(key) + "; file " + Quote(written));
        }
    }
    CheckRead(written, setKey, sizeChoice);
    return 0;
}
