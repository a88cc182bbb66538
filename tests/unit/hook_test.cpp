// The text helpers of the pre hooks.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "updater_hook_lib.h"

namespace {

TEST(HookBufPrintf, TextMustFitIn511Characters) {
    for (const size_t length : {0u, 1u, 510u, 511u, 512u, 513u, 2000u}) {
        const std::string text(length, 'x');
        char buffer[UPDT_BUF_PRINTF_SIZE];
        const int result = UPDTBufPrintf(buffer, "%s", text.c_str());
        if (length < UPDT_BUF_PRINTF_SIZE) {
            EXPECT_EQ(result, static_cast<int>(length));
            EXPECT_EQ(std::string(buffer), text);
        } else {
            EXPECT_EQ(result, -1) << length;
        }
    }
    char buffer[UPDT_BUF_PRINTF_SIZE];
    EXPECT_EQ(UPDTBufPrintf(buffer, "API_REQ %8d--exec", 4711), 22);
    EXPECT_STREQ(buffer, "API_REQ     4711--exec");
}

TEST(HookStreamReadAll, WholeStreamInOneTerminatedString) {
    // Around the 1024-byte chunks, with zero bytes inside the data.
    for (const size_t size : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 5000u}) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            data[i] = static_cast<char>(i * 7 % 251);
        }
        FILE* stream = std::tmpfile();
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(std::fwrite(data.data(), 1, size, stream), size);
        std::rewind(stream);
        char* out = nullptr;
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
    char held[] = "already here";
    out = held;
    EXPECT_EQ(UPDTStreamReadAll(stream, &out), 0u);
    EXPECT_EQ(out, held);
    std::fclose(stream);

    FILE* writeOnly = std::fopen("/dev/null", "w");
    ASSERT_NE(writeOnly, nullptr);
    out = nullptr;
    EXPECT_EQ(UPDTStreamReadAll(writeOnly, &out), 0u);
    EXPECT_EQ(out, nullptr);
    std::fclose(writeOnly);
}

}  // namespace
