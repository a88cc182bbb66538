/*
 * Tests the KLIBCFile functions on real files: reading and writing one key, listing sections,
 * keys, lines and directories, and checking or creating files. The fixture gives each test its own
 * temporary directory and list; a test writes content there, calls the library, then compares the
 * return value, the buffer or list and the bytes on disk. Failures are also checked in the error
 * slot, which has to be read before another failing call overwrites it. Many tests are tables
 * whose rows each pin down one rule of the file format.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "klibc_error.h"
#include "klibc_file.h"
#include "klibc_hash.h"
#include "klibc_list.h"
#include "private_mounts.h"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// Writes by the string's length, so NUL bytes inside the content reach the file.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Binary mode keeps carriage returns and NUL bytes as they are. A file that cannot be opened reads
// as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Copies the entries, so the result stays valid after the list is emptied or freed.
std::vector<std::string> Items(const KSzList* list) {
    std::vector<std::string> items;
    for (int i = 0; i < list->count; ++i) {
        items.emplace_back(KLIBCSzListGet(list, i));
    }
    return items;
}

// Call this straight after the failing call: a success does not clear the slot, so an old failure
// could otherwise satisfy the check. The module is compared exactly, as a bare file name without a
// directory.
void ExpectSlot(int code, const char* module) {
    EXPECT_EQ(KLIBCErrGet(), code);
    EXPECT_STREQ(KLIBCErrFileGet(), module);
}

class FileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it has to be writable and is copied to
        // dir_ only afterwards.
        char pattern[] = "/tmp/kvtestXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        list_ = KLIBCSzListAlloc(512);
        ASSERT_NE(list_, nullptr);
    }
    void TearDown() override {
        KLIBCSzListFree(list_);
        // Unmounting has to precede remove_all, because a directory that is still a mount point
        // cannot be removed and a read-only mount would refuse the deletion.
        mounts_.UnmountAll();
        fs::remove_all(dir_);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // Truncates a file of the same name, so loops that keep the default name start each row from
    // that row's content alone.
    std::string WithContent(const std::string& content, const std::string& name = "f.conf") {
        WriteFile(Path(name), content);
        return Path(name);
    }
    // Lists hidden names too, so a leftover temporary file shows up whatever it is called. Sorting
    // is needed because directory order is unspecified.
    std::vector<std::string> DirEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_;
    // Passed by address to the calls that fill it, so this variable holds whatever list they
    // leave, and TearDown frees that one.
    KSzList* list_ = nullptr;
    kavo::test::MountStack mounts_;
};

// ---- reading one key ----

TEST_F(FileTest, GetKeyValueFollowsTheLineGrammar) {
    const struct {
        // A std::string rather than a C string, so that a row can hold a NUL byte.
        std::string content;
        const char* key;
        int result;  // 0 = absent or no value
        std::string value;
    } cases[] = {
        {"key=value\n", "key", 6, "value"},
        {"a=1\n  key  =  \"quoted value\"  \n", "key", 13, "quoted value"},
        {"\"key\"=v", "key", 2, "v"},  // quoted key, no final newline
        {"key==a=b\n", "key", 5, "=a=b"},
        {"==key=a=b\n", "key", 4, "a=b"},  // empty leading fields are skipped
        {"key=\"\"\n", "key", 1, ""},
        {"key=   \n", "key", 1, ""},
        {"key='v'\n", "key", 4, "'v'"},
        {"key=\"v\n", "key", 3, "\"v"},
        {"key=v\\n\r\n", "key", 4, "v\\n"},
        {"key=\n", "key", 0, ""},
        {"key=", "key", 0, ""},
        {"key\n", "key", 0, ""},
        {"#key=v\n", "key", 0, ""},
        {";key=v\n", "key", 0, ""},
        {" #key=v\n", "#key", 2, "v"},  // only the first column makes a comment
        {"Key=v\n", "key", 0, ""},
        {"key=first\nkey=second\n", "key", 6, "first"},
        {"[section]\nkey=v\n", "key", 2, "v"},
        {"other=x\0y\nkey=a\0b\n"s, "key", 2, "a"},  // a value ends at a NUL byte
        {"", "key", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string path = WithContent(c.content);
        char value[64];
        // No expected value contains "@", so the first byte reveals a write to the buffer in the
        // rows that should leave it alone.
        std::memset(value, '@', sizeof value);
        EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), c.key, value, sizeof value, 0), c.result);
        if (c.result > 0) {
            EXPECT_EQ(value, c.value);
        } else {
            // A result of 0 is not -1, yet it still records a failure in the slot.
            ExpectSlot(KLIBC_ERR_KEY_NOT_FOUND, "file_get_key_value.c");
            EXPECT_EQ(value[0], '@');  // untouched
        }
    }
}

// The value "12345" needs 6 bytes with its terminator: size 5 is refused without writing a
// shortened value, and size 6 fits exactly.
TEST_F(FileTest, GetKeyValueBufferRules) {
    const std::string path = WithContent("key=12345\nlong=" + std::string(100000, 'x'));
    char value[8];
    std::memset(value, '@', sizeof value);
    EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "key", value, 5, 0), -1);
    ExpectSlot(KLIBC_ERR_BUF_TOO_SMALL, "file_get_key_value.c");
    EXPECT_EQ(value[0], '@');
    EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "key", value, 6, 0), 6);
    EXPECT_STREQ(value, "12345");
    // Size 0 measures only together with a null buffer. With a real buffer it is an error.
    EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "key", value, 0, 0), -1);
    // Measuring mode: no buffer, size 0.
    EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "key", nullptr, 0, 0), 6);
    EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "long", nullptr, 0, 0), 100001);
}

// Files are read in large blocks: lines that straddle a block, or are longer
// than one, read the same as any other.
TEST_F(FileTest, LinesOfAnyLengthAndPlaceAreRead) {
    std::string content;
    std::vector<std::pair<std::string, std::string>> keys;
    // The comment lines push the keys to chosen offsets. The first takes 65530 characters and a
    // newline, so "k0=v65530" starts at offset 65531 and runs across 65536. Later paddings shift
    // the following keys or exceed that length by themselves.
    for (const size_t padding : {65530u, 65531u, 65534u, 65535u, 200000u, 3u}) {
        const std::string key = "k" + std::to_string(keys.size());
        content += std::string(padding, '#') + "\n" + key + "=v" + std::to_string(padding) + "\n";
        keys.emplace_back(key, "v" + std::to_string(padding));
    }
    // The last line has no newline, which tests the end of the file as well.
    content += "big=" + std::string(300000, 'b') + "\nlast=end";
    const std::string path = WithContent(content);
    for (const auto& [key, value] : keys) {
        char buffer[32] = {};
        EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), key.c_str(), buffer, sizeof buffer, 0),
                  static_cast<int>(value.size()) + 1)
            << key;
        EXPECT_EQ(buffer, value) << key;
    }
    // 300000 characters plus the terminator, so the buffer has no byte to spare.
    std::vector<char> big(300001);
    EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "big", big.data(), 300001, 0), 300001);
    EXPECT_EQ(std::string(big.data()), std::string(300000, 'b'));
    char last[8] = {};
    EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "last", last, sizeof last, 0), 4);
    EXPECT_STREQ(last, "end");
    // The writer copies every line of such a file unchanged.
    EXPECT_EQ(KLIBCFileSetKeyValue(path.c_str(), "last", "new", nullptr), 1);
    // Dropping the last 3 bytes removes "end". The rewritten line gains the final newline that the
    // old one lacked.
    EXPECT_EQ(ReadFile(path), content.substr(0, content.size() - 3) + "new\n");
}

// Flag 1 picks the last occurrence that has a value. The third line has none, so "bbb" from the
// second is returned, with a result of 3 + 1 = 4.
TEST_F(FileTest, GetKeyValueLastMatchFlag) {
    const std::string path = WithContent("key=a\nkey=bbb\nkey=\n");
    char value[8] = {};
    EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "key", value, sizeof value, 1), 4);
    EXPECT_STREQ(value, "bbb");
}

TEST_F(FileTest, GetKeyValueRejectsBadInput) {
    const std::string path = WithContent("key=v\n");
    char value[8];
    // Each row spoils one argument of an otherwise valid call, so the expected code belongs to
    // that argument. A directory given as the path counts as a failure to open, like a missing
    // file.
    const struct {
        const char* path;
        const char* key;
        char* buffer;
        int size;
        int flags;
        int code;
    } cases[] = {
        {path.c_str(), "key", value, 8, -1, KLIBC_ERR_BAD_PARAM},
        {nullptr, "key", value, 8, 0, KLIBC_ERR_BAD_PARAM},
        {path.c_str(), nullptr, value, 8, 0, KLIBC_ERR_BAD_PARAM},
        {path.c_str(), "key", nullptr, 8, 0, KLIBC_ERR_BAD_PARAM},
        {"/nonexistent/f.conf", "key", value, 8, 0, KLIBC_ERR_OPEN_FAILED},
        {dir_.c_str(), "key", value, 8, 0, KLIBC_ERR_OPEN_FAILED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KLIBCFileGetKeyValue(c.path, c.key, c.buffer, c.size, c.flags), -1);
        ExpectSlot(c.code, "file_get_key_value.c");
    }
}

// The function edits the line it is given, ending it at the first "=", even when the key does not
// match: "keys=v" becomes "keys". Comment lines are left whole, and a line without "=" can still
// match.
TEST(FileLineKeyMatch, MatchesAndCutsAtTheFirstEquals) {
    const struct {
        const char* line;
        const char* key;
        int result;
        const char* cut;
    } cases[] = {
        {"key=v\n", "key", 1, "key"},   {" \"key\" = v", "key", 1, " \"key\" "},
        {"key\n", "key", 1, "key\n"},   {"=key=v", "key", 1, ""},
        {"keys=v", "key", 0, "keys"},   {"#key=v", "key", 0, "#key=v"},
        {";key=v", "key", 0, ";key=v"},
    };
    for (const auto& c : cases) {
        // A writable copy is needed, because the function changes the line and string literals
        // must not be modified.
        std::string line = c.line;
        EXPECT_EQ(KLIBCFileLineKeyMatch(line.data(), c.key), c.result) << c.line;
        // c_str makes the comparison stop at the first NUL, which is where the function cut the
        // line.
        EXPECT_STREQ(line.c_str(), c.cut);
    }
    char line[] = "key=v";
    EXPECT_EQ(KLIBCFileLineKeyMatch(nullptr, "key"), 0);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "file_line_key_match.c");
    EXPECT_EQ(KLIBCFileLineKeyMatch(line, nullptr), 0);
}

// The last argument is the answer for an absent key and nothing else: "off" differs from "yes" and
// gives 0 although 1 was passed, and an unreadable file gives 0 as well.
TEST_F(FileTest, CheckKeyValueComparesIgnoringAsciiCase) {
    const std::string path =
        WithContent("on=\"YES\"\noff=no\nhuge=" + std::string(600, 'y') + "\n");
    EXPECT_EQ(KLIBCFileCheckKeyValue(path.c_str(), "on", "yes", 0), 1);
    EXPECT_EQ(KLIBCFileCheckKeyValue(path.c_str(), "off", "yes", 1), 0);
    EXPECT_EQ(KLIBCFileCheckKeyValue(path.c_str(), "absent", "yes", 7), 7);
    // A value of 600 characters does not match even when the expected text is identical.
    EXPECT_EQ(KLIBCFileCheckKeyValue(path.c_str(), "huge", std::string(600, 'y').c_str(), 1), 0);
    EXPECT_EQ(KLIBCFileCheckKeyValue("/nonexistent", "on", "yes", 1), 0);
    EXPECT_EQ(KLIBCFileCheckKeyValue(path.c_str(), "on", nullptr, 1), 0);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "file_check_key_value.c");
}

// ---- writing one key ----

TEST_F(FileTest, SetKeyValueRewritesTheFile) {
    // Longer than 65536 bytes, to show that a long line before the key is copied whole.
    const std::string longLine = "long=" + std::string(70000, 'z') + "\n";
    const struct {
        std::string before;
        // Receives the key and then the value, and has to supply its own newline. Null gives the
        // plain key=value form.
        const char* format;
        std::string after;
    } cases[] = {
        {"a=1\nkey=old\nb=2\n", nullptr, "a=1\nkey=new\nb=2\n"},
        {"key=1\nx=2\nkey=3\nkey\n", nullptr, "key=new\nx=2\n"},  // later duplicates dropped
        {" key = \"old\"\n", "%s=\"%s\"\n", " key =\"new\"\n"},   // key kept as spelled
        {"#key=old\n", nullptr, "#key=old\nkey=new\n"},
        {"a=1", nullptr, "a=1\nkey=new\n"},
        {"", nullptr, "key=new\n"},
        {"key\n", nullptr, "key=new\n"},
        {"=key=old\n", nullptr, "=key=new\n"},  // the key survives a leading "="
        {"a=x\0y\nkey=1"s, nullptr, "a=x\0y\nkey=new\n"s},
        {longLine + "key=1\n", nullptr, longLine + "key=new\n"},
    };
    for (const auto& c : cases) {
        // Shortened, because one row holds a line of 70000 characters.
        SCOPED_TRACE(c.before.substr(0, 40));
        const std::string path = WithContent(c.before);
        EXPECT_EQ(KLIBCFileSetKeyValue(path.c_str(), "key", "new", c.format), 1);
        EXPECT_EQ(ReadFile(path), c.after);
        char value[8] = {};
        // Reading the key back works for every row, whatever the format or the spelling kept in
        // the file: "new" and its terminator make 4.
        EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "key", value, sizeof value, 0), 4);
        EXPECT_EQ(DirEntries(), std::vector<std::string>{"f.conf"});  // no temporary left
    }
}

TEST_F(FileTest, SetKeyValueCreatesAMissingFile) {
    const std::string path = Path("new.conf");
    // The mask decides the mode of a new file, so it is fixed here to make 0644 predictable
    // whatever mask the caller has. It belongs to the whole process and is restored before an
    // assertion can end the test.
    const mode_t oldMask = umask(022);
    EXPECT_EQ(KLIBCFileSetKeyValue(path.c_str(), "key", "v", "%s=\"%s\"\n"), 1);
    umask(oldMask);
    EXPECT_EQ(ReadFile(path), "key=\"v\"\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(FileTest, SetKeyValueKeepsOwnerGroupAndMode) {
    const std::string path = WithContent("key=old\n");
    // Assigning foreign ids takes root rights. chown can clear set-id bits, so chmod has to come
    // after it.
    ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(path.c_str(), 02640), 0);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    EXPECT_EQ(KLIBCFileSetKeyValue(path.c_str(), "key", "new", nullptr), 1);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not rewritten in place
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 5678u);
    EXPECT_EQ(after.st_mode & 07777, 02640u);
}

// Makes the writer fail at two points, when creating its temporary copy and when filling it. In
// both cases the target has to keep its old content.
TEST_F(FileTest, SetKeyValueFailureLeavesTheTargetAlone) {
    // Needed before the first mount, so that the mounts below stay out of the rest of the system.
    ASSERT_TRUE(kavo::test::EnterPrivateMountNamespace());
    const std::string content = "a=1\nkey=old\n";
    // A read-only directory: no temporary copy can be made beside the target.
    ASSERT_EQ(mkdir(Path("ro").c_str(), 0755), 0);
    // Written before the mount below makes the directory read-only.
    WriteFile(Path("ro/f.conf"), content);
    // The directory is bound onto itself, so the file stays visible under the same path but
    // nothing can be created beside it.
    ASSERT_TRUE(mounts_.Bind(Path("ro"), Path("ro"), true));
    EXPECT_EQ(KLIBCFileSetKeyValue(Path("ro/f.conf").c_str(), "key", "new", nullptr), -1);
    ExpectSlot(KLIBC_ERR_OPEN_FAILED, "file_set_key_value.c");
    EXPECT_EQ(ReadFile(Path("ro/f.conf")), content);

    // A full file system: the copy cannot be completed.
    ASSERT_EQ(mkdir(Path("full").c_str(), 0755), 0);
    // The file takes 40013 bytes (40005 for the big line, 8 for the key), so one fits into 64 KiB
    // but a second copy beside it does not.
    ASSERT_TRUE(mounts_.Tmpfs(Path("full"), "size=64k"));
    const std::string big = "big=" + std::string(40000, 'b') + "\nkey=old\n";
    WriteFile(Path("full/f.conf"), big);
    // WriteFile reports no errors, so this makes sure that the original fitted before the writer
    // is tried.
    ASSERT_EQ(ReadFile(Path("full/f.conf")), big);
    EXPECT_EQ(KLIBCFileSetKeyValue(Path("full/f.conf").c_str(), "key", "new", nullptr), -1);
    ExpectSlot(KLIBC_ERR_WRITE_FAILED, "file_set_key_value.c");
    EXPECT_EQ(ReadFile(Path("full/f.conf")), big);
    EXPECT_EQ(fs::directory_iterator(Path("full"))->path().filename(), "f.conf");
    // Exactly one entry means that the unfinished copy was removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(Path("full")), fs::directory_iterator()), 1);
}

TEST_F(FileTest, SetKeyValueRejectsBadInput) {
    const std::string path = WithContent("key=v\n");
    EXPECT_EQ(KLIBCFileSetKeyValue(nullptr, "k", "v", nullptr), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "file_set_key_value.c");
    EXPECT_EQ(KLIBCFileSetKeyValue(path.c_str(), nullptr, "v", nullptr), -1);
    EXPECT_EQ(KLIBCFileSetKeyValue(path.c_str(), "k", nullptr, nullptr), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "file_set_key_value.c");
    // A directory cannot be the target, and although a missing file is created, a missing parent
    // directory is not.
    EXPECT_EQ(KLIBCFileSetKeyValue(dir_.c_str(), "k", "v", nullptr), -1);
    ExpectSlot(KLIBC_ERR_OPEN_FAILED, "file_set_key_value.c");
    EXPECT_EQ(KLIBCFileSetKeyValue(Path("missing/f.conf").c_str(), "k", "v", nullptr), -1);
    ExpectSlot(KLIBC_ERR_OPEN_FAILED, "file_set_key_value.c");
    // None of the refused calls changed the file or left another one beside it.
    EXPECT_EQ(ReadFile(path), "key=v\n");
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"f.conf"});
}

// ---- sections, key sets, lines, directories ----

TEST_F(FileTest, EnumSectionListsHeaders) {
    // The entry already in the list stays and is counted: the result is 5 for four headers found.
    // A header has to start in the first column with nothing but white space after the bracket,
    // which rules out "[indented]" and "[x]y"; blanks inside the brackets are kept.
    ASSERT_GE(KLIBCSzListPush(&list_, "earlier"), 0);
    const std::string path =
        WithContent("[one]\nk=v\n[ two ]  \t\n  [indented]\nkey=[value]\n[x]y\n[three]\r\n[four]");
    EXPECT_EQ(KLIBCFileEnumSection(path.c_str(), &list_), 5);
    EXPECT_EQ(Items(list_), (std::vector<std::string>{"earlier", "one", " two ", "three", "four"}));

    // 1022 characters and two brackets make a header of 1024, which fails the call instead of
    // being shortened.
    const std::string tooLong = WithContent("[" + std::string(1022, 's') + "]\n", "long.conf");
    EXPECT_EQ(KLIBCFileEnumSection(tooLong.c_str(), &list_), -1);
    EXPECT_EQ(KLIBCFileEnumSection(nullptr, &list_), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "file_enum_section.c");
    EXPECT_EQ(KLIBCFileEnumSection(Path("none").c_str(), &list_), -1);
    ExpectSlot(KLIBC_ERR_OPEN_FAILED, "file_enum_section.c");
}

TEST_F(FileTest, GetKeysReadsPairs) {
    // Lines without a separator or without a key are skipped, as are comments, so "#c=0" does not
    // count. That leaves a, b and c, with a and b set twice to tell the first occurrence from the
    // last.
    const std::string path = WithContent("#c=0\na=1\nb = \"2\"\nnodelimiter\n=\na=4\nc=x=y\nb=5\n");
    KSzHash* hash = KLIBCSzHashAlloc(512);
    ASSERT_NE(hash, nullptr);
    // Every key: the last occurrence wins.
    EXPECT_EQ(KLIBCFileGetKeys(path.c_str(), nullptr, &hash, "="), 3);
    EXPECT_STREQ(KLIBCSzHashGetValue(hash, "a"), "4");
    EXPECT_STREQ(KLIBCSzHashGetValue(hash, "b"), "5");
    EXPECT_STREQ(KLIBCSzHashGetValue(hash, "c"), "x=y");
    // The next call gets a new hash, so values stored here cannot pass for its results.
    KLIBCSzHashFree(hash);

    // Listed keys: the first occurrence wins.
    hash = KLIBCSzHashAlloc(512);
    ASSERT_GE(KLIBCSzListPush(&list_, "a"), 0);
    ASSERT_GE(KLIBCSzListPush(&list_, "b"), 0);
    // "a" is listed twice but counted once: the call returns 2 although the list has 3 entries.
    ASSERT_GE(KLIBCSzListPush(&list_, "a"), 0);
    EXPECT_EQ(KLIBCFileGetKeys(path.c_str(), list_, &hash, "="), 2);
    EXPECT_STREQ(KLIBCSzHashGetValue(hash, "a"), "1");
    EXPECT_STREQ(KLIBCSzHashGetValue(hash, "b"), "2");
    EXPECT_EQ(list_->count, 3);  // the caller's list is not consumed

    EXPECT_EQ(KLIBCFileGetKeys(path.c_str(), nullptr, &hash, nullptr), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "file_get_keys.c");
    EXPECT_EQ(KLIBCFileGetKeys(dir_.c_str(), nullptr, &hash, "="), -1);
    ExpectSlot(KLIBC_ERR_OPEN_FAILED, "file_get_keys.c");
    KLIBCSzHashFree(hash);
}

// A key list whose first key is "" still limits the keys read: "" is never a
// key of a line, so nothing is stored.
TEST_F(FileTest, GetKeysWithAnEmptyFirstKeyReadsOnlyListedKeys) {
    const struct {
        const char* content;
        const char* separators;
    } cases[] = {
        {"a=1\nb=2\n", "="}, {"\r\n\n\n\n% ", " "},  // the fuzzer's 7-byte file
    };
    for (const auto& c : cases) {
        const std::string path = WithContent(c.content);
        // Uses a list of its own rather than list_, so that "" is the first and only key in each
        // row.
        KSzList* keys = KLIBCSzListAlloc(512);
        ASSERT_GE(KLIBCSzListPush(&keys, ""), 0);
        KSzHash* hash = KLIBCSzHashAlloc(512);
        // The first file holds two pairs, so a result of 2 here would mean that the list was
        // treated as if no list had been given.
        EXPECT_EQ(KLIBCFileGetKeys(path.c_str(), keys, &hash, c.separators), 0) << c.content;
        KLIBCSzHashFree(hash);
        KLIBCSzListFree(keys);
    }
}

// The rows show the flags: 0x2 ties the pattern to the start of the line, 0x4 to its end before
// the newline, and 0x400 ignores case; 0x402 and 0x404 combine them. With 0 the pattern may stand
// anywhere. Comment lines do not match, not even with an empty pattern.
TEST(FileLineMatch, MatchesWhereTheFlagsAsk) {
    const struct {
        const char* line;
        const char* pattern;
        int flags;
        int result;
    } cases[] = {
        {"name=value", "=val", 0, 1},
        {"name=value", "nope", 0, 0},
        {"name=value", "name", 0x2, 1},
        {"a name", "name", 0x2, 0},
        {"file.conf\n", ".conf", 0x4, 1},
        {"file.conf.bak", ".conf", 0x4, 0},
        {"f", ".conf", 0x4, 0},
        {"Größe=1", "GRÖSSE", 0x402, 1},
        {"prefix TAIL\n", "tail", 0x404, 1},
        {"name", "NAME", 0, 0},
        {"#name", "name", 0, 0},
        {";name", "", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KLIBCFileLineMatch(c.line, c.pattern, c.flags), c.result)
            << c.line << " / " << c.pattern << " / " << c.flags;
    }
    EXPECT_EQ(KLIBCFileLineMatch("x", "x", -1), 0);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "file_line_match.c");
    EXPECT_EQ(KLIBCFileLineMatch(nullptr, "x", 0), 0);
}

// Success returns 0, not a line count. A piece holds at most 1023 characters, so the line of 1500
// and its newline becomes one entry of 1023 and one of 477 plus the newline. An entry without a
// newline is therefore either a cut piece or the end of the file.
TEST_F(FileTest, ReadLinesKeepsNewlinesAndSplitsLongLines) {
    const std::string longLine(1500, 'l');
    const std::string path = WithContent("one\n\n" + longLine + "\nlast");
    EXPECT_EQ(KLIBCFileReadLines(path.c_str(), &list_), 0);
    EXPECT_EQ(Items(list_), (std::vector<std::string>{"one\n", "\n", longLine.substr(0, 1023),
                                                      longLine.substr(1023) + "\n", "last"}));
    EXPECT_EQ(KLIBCFileReadLines(nullptr, &list_), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "file_read_lines.c");
    EXPECT_EQ(KLIBCFileReadLines(dir_.c_str(), &list_), -1);
    ExpectSlot(KLIBC_ERR_OPEN_FAILED, "file_read_lines.c");
}

TEST_F(FileTest, EnumDirSelectsByKindAndPattern) {
    WithContent("", "a.conf");
    WithContent("", "b.txt");
    ASSERT_EQ(mkdir(Path("sub.conf").c_str(), 0755), 0);
    // The relative target is resolved from the link's own directory, so this link leads to an
    // ordinary file.
    ASSERT_EQ(symlink("b.txt", Path("link").c_str()), 0);
    // 0x40 keeps directories and 0x80 everything else here, including the link. The pattern flags
    // are those of line matching, so 0x80 with 0x4 leaves out "sub.conf" although its name fits
    // the pattern. The entries "." and ".." are not listed.
    const struct {
        const char* pattern;
        int flags;
        std::vector<std::string> names;
    } cases[] = {
        {nullptr, 0, {"a.conf", "b.txt", "link", "sub.conf"}},
        {nullptr, 0x40, {"sub.conf"}},
        {nullptr, 0x80, {"a.conf", "b.txt", "link"}},
        {".conf", 0x80 | 0x4, {"a.conf"}},
        {"A.", 0x402, {"a.conf"}},
    };
    for (const auto& c : cases) {
        // Emptied so that the names compared below come from this row alone.
        KLIBCSzListRemoveAll(list_);
        EXPECT_EQ(KLIBCFileEnumDir(dir_.c_str(), c.pattern, &list_, c.flags),
                  static_cast<int>(c.names.size()));
        std::vector<std::string> names = Items(list_);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names);
    }
    EXPECT_EQ(KLIBCFileEnumDir(dir_.c_str(), nullptr, &list_, -1), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "file_enum_dir.c");
    EXPECT_EQ(KLIBCFileEnumDir(Path("a.conf").c_str(), nullptr, &list_, 0), -1);
    ExpectSlot(KLIBC_ERR_OPEN_FAILED, "file_enum_dir.c");
}

// ---- existence and touch ----

TEST_F(FileTest, ExistMeansARegularFile) {
    const std::string file = WithContent("x");
    ASSERT_EQ(symlink(file.c_str(), Path("link").c_str()), 0);
    ASSERT_EQ(symlink("missing", Path("dangling").c_str()), 0);
    EXPECT_EQ(KLIBCFileExist(file.c_str()), 1);
    EXPECT_EQ(KLIBCFileExist(Path("link").c_str()), 1);
    EXPECT_EQ(KLIBCFileExist(Path("dangling").c_str()), 0);
    EXPECT_EQ(KLIBCFileExist(dir_.c_str()), 0);
    EXPECT_EQ(KLIBCFileExist(nullptr), 0);
}

TEST_F(FileTest, TouchCreatesOnlyWhatIsMissing) {
    const std::string file = WithContent("keep");
    // Access and modification time are both set to 1000 seconds after the epoch, far from the
    // present, so any update by the call would show.
    const timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    EXPECT_EQ(KLIBCFileTouch(file.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Unlike the touch command, the call leaves the times of an existing file alone.
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);
    EXPECT_EQ(ReadFile(file), "keep");

    EXPECT_EQ(KLIBCFileTouch(Path("new").c_str()), 0);
    EXPECT_EQ(KLIBCFileExist(Path("new").c_str()), 1);

    // An existing directory is an error, not a file that is already there.
    EXPECT_EQ(KLIBCFileTouch(dir_.c_str()), -1);
    // A link planted at the name is not followed.
    ASSERT_EQ(symlink(Path("target").c_str(), Path("planted").c_str()), 0);
    EXPECT_EQ(KLIBCFileTouch(Path("planted").c_str()), -1);
    // The link's target did not exist before, so its absence shows that nothing was created
    // through the link.
    EXPECT_FALSE(fs::exists(Path("target")));

    EXPECT_EQ(KLIBCFileTouch(nullptr), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "file_touch.c");
}

}  // namespace
