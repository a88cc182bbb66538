// The hook dispatcher's rows and child processes, and the text helpers of the
// pre hooks.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "updater_hook.h"
#include "updater_hook_lib.h"

namespace {

// Set only inside a hook's child process, so the parent's copy must still be 0 at the end.
int g_changedByHook = 0;

// 0 when the standard streams are all /dev/null.
int StreamsOnDevNull() {
    // The exit status is all the parent gets back, so different numbers tell what failed: 100 for
    // stat itself, 101 to 103 for descriptors 0 to 2.
    struct stat null {};
    if (stat("/dev/null", &null) != 0) {
        return 100;
    }
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        // Compares the device number, which identifies /dev/null however the descriptor was
        // opened.
        if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != null.st_rdev) {
            return 101 + fd;
        }
    }
    return 0;
}

// Each action runs in a child process, and the parent sees only its exit status, cut to eight
// bits: -1 arrives as 255 and 259 as 3. A child ended by a signal is reported as 0.
TEST(HookActionFork, OnlyTheChildsExitStatusComesBack) {
    const struct {
        const char* name;
        int (*action)();
        int status;
    } cases[] = {
        {"success", [] { return 0; }, 0},
        {"cluster refused", [] { return 56; }, 56},
        {"-1 becomes 255", [] { return -1; }, 255},
        {"only the low eight bits", [] { return 256 + 3; }, 3},
        {"aborted hook counts as done", []() -> int { std::abort(); }, 0},
        {"killed hook counts as done",
         [] {
             // SIGKILL cannot be caught, so the return below is not reached. A result of 1 would
             // mean that the signal had not ended the child.
             std::raise(SIGKILL);
             return 1;
         },
         0},
        {"standard streams on /dev/null", StreamsOnDevNull, 0},
        {"the hook's memory is its own",
         [] {
             g_changedByHook = 1;
             // A value of its own proves that the assignment above ran in the child, so the zero
             // checked later is not due to a skipped hook.
             return 9;
         },
         9},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UPDTHookActionFork(c.action), c.status) << c.name;
    }
    EXPECT_EQ(g_changedByHook, 0);
}

TEST(HookEntryRun, VersionedRowRunsUpToItsBuild) {
    // Returns neither 0 nor -1, so a row that ran can be told from a skipped row and from a bad
    // argument.
    const auto fails = [] { return 7; };
    // A row runs when its version is 0, meaning no limit, or when the build is not above it.
    // Equality still runs: 23722 with build 23722 does, build 23723 does not.
    const struct {
        uint32_t version;
        uint32_t build;
        int result;  // 7: the row ran; 0: it was skipped
    } cases[] = {
        {0, 0, 7},
        {0, 4000000000u, 7},
        {23722, 0, 7},
        {23722, 23721, 7},
        {23722, 23722, 7},
        {23722, 23723, 0},
        {25000, 25001, 0},
        // Compared as unsigned numbers: a version above 2^31 is not negative.
        {0x80000000u, 0x7FFFFFFFu, 7},
        {0x7FFFFFFFu, 0x80000000u, 0},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 7},
    };
    for (const auto& c : cases) {
        const UPDT_HOOK_ENTRY entry{c.version, fails, HOOK_TYPE_HARD};
        EXPECT_EQ(UPDTHookEntryRun(&entry, c.build), c.result)
            << "version " << c.version << ", build " << c.build;
    }
    const UPDT_HOOK_ENTRY succeeds{23722, [] { return 0; }, HOOK_TYPE_SOFT};
    // Build 100 is within the limit, so the action runs; its success gives the same 0 as a skipped
    // row.
    EXPECT_EQ(UPDTHookEntryRun(&succeeds, 100), 0);
    EXPECT_EQ(UPDTHookEntryRun(nullptr, 100), -1);
}

TEST(HookBufPrintf, TextMustFitIn511Characters) {
    for (const size_t length : {0u, 1u, 510u, 511u, 512u, 513u, 2000u}) {
        const std::string text(length, 'x');
        char buffer[UPDT_BUF_PRINTF_SIZE];
        const int result = UPDTBufPrintf(buffer, "%s", text.c_str());
        // The terminator needs a place too, so 511 characters fit and 512 give -1. The buffer's
        // content is not checked after a failure.
        if (length < UPDT_BUF_PRINTF_SIZE) {
            EXPECT_EQ(result, static_cast<int>(length));
            EXPECT_EQ(std::string(buffer), text);
        } else {
            EXPECT_EQ(result, -1) << length;
        }
    }
    char buffer[UPDT_BUF_PRINTF_SIZE];
    // 8 characters up to the blank, 8 for the padded number and 6 for "--exec" make 22.
    EXPECT_EQ(UPDTBufPrintf(buffer, "API_REQ %8d--exec", 4711), 22);
    EXPECT_STREQ(buffer, "API_REQ     4711--exec");
}

TEST(HookStreamReadAll, WholeStreamInOneTerminatedString) {
    // Around the 1024-byte chunks, with zero bytes inside the data.
    for (const size_t size : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 5000u}) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            // Gives a zero byte at index 0 and at every multiple of 251, so code that measured the
            // data with strlen would stop at once.
            data[i] = static_cast<char>(i * 7 % 251);
        }
        FILE* stream = std::tmpfile();
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(std::fwrite(data.data(), 1, size, stream), size);
        // Moves back to the start; C also requires repositioning between writing to a stream and
        // reading from it.
        std::rewind(stream);
        char* out = nullptr;
        // The count includes the added terminator, so an empty stream gives 1 and 0 is left to
        // mean failure.
        EXPECT_EQ(UPDTStreamReadAll(stream, &out), size + 1) << size;
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out, size), data) << size;
        EXPECT_EQ(out[size], '\0');
        std::free(out);
        std::fclose(stream);
    }
}

TEST(HookStreamReadAll, RefusesBadArgumentsAndReadErrors) {
    FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    char* out = nullptr;
    EXPECT_EQ(UPDTStreamReadAll(nullptr, &out), 0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(UPDTStreamReadAll(stream, nullptr), 0u);
    // An output pointer that is not null is refused and left as it was, so a buffer the caller
    // still holds is not lost.
    char held[] = "already here";
    out = held;
    EXPECT_EQ(UPDTStreamReadAll(stream, &out), 0u);
    EXPECT_EQ(out, held);
    std::fclose(stream);

    // Reading a stream opened for writing only is an error, which must not look like an empty
    // stream: the result is 0, not 1.
    FILE* writeOnly = std::fopen("/dev/null", "w");
    ASSERT_NE(writeOnly, nullptr);
    out = nullptr;
    EXPECT_EQ(UPDTStreamReadAll(writeOnly, &out), 0u);
    EXPECT_EQ(out, nullptr);
    std::fclose(writeOnly);
}

}  // namespace
